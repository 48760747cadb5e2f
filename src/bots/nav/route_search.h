#pragma once

// The reusable memory of the bounded route search: a node table addressed by
// (x, y, support z) and the open queue, sized once for the largest search, so
// a search allocates nothing in steady state. Entries of earlier searches are
// told apart by a search number instead of being cleared.

#include <array>
#include <cstdint>
#include <vector>

#include "bots/nav/route_plan.h"

namespace tf::bots {

inline constexpr int ROUTE_MAX_EXPANSIONS = 256;
inline constexpr int ROUTE_MAX_RADIUS = 64;

// A dig-through edge as the search carries it: at most three blockers.
struct InlineBreach {
  NavNode source;
  NavNode destination;
  VoxelCoordinate target;
  std::array<VoxelCoordinate, 3> blockers{};
  int blocker_count = 0;
  int swings = 0;
};

struct RouteSearchArena {
  // Four directions, each yielding at most a jump and three dig edges.
  static constexpr int MAX_PUSHES = ROUTE_MAX_EXPANSIONS * 16 + 1;
  static constexpr std::uint32_t TABLE_SIZE = 16384;  // a power of two, under half full

  struct NodeRecord {
    std::uint32_t key = 0;
    std::uint32_t search = 0;  // the search that wrote this slot
    NavNode node;
    double cost = 0.0;
    std::int32_t predecessor = -1;  // slot
    std::int32_t breach = -1;       // index into breaches
    MovementAffordance arrival = MovementAffordance::WALK;
  };
  struct OpenEntry {
    double priority;
    std::uint32_t sequence;
    std::int32_t slot;
  };

  RouteSearchArena() : table(TABLE_SIZE) {
    open.reserve(MAX_PUSHES);
    breaches.reserve(MAX_PUSHES);
  }

  std::vector<NodeRecord> table;
  std::vector<OpenEntry> open;
  std::vector<InlineBreach> breaches;
  std::uint32_t search = 0;
};

}  // namespace tf::bots
