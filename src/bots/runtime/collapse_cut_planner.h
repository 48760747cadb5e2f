#pragma once

// Structural analysis for the zombie horde: whether a walker can reach a
// survivor's floor, and the cheapest set of voxels whose removal makes the
// world's collapse of unsupported blocks drop the structure carrying him.
// Everything is a pure function of a solid probe; the isolation flood and the
// cut search are resumable jobs that do a bounded piece of work per step.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "bots/nav/compact_vxl.h"
#include "bots/records/map_records.h"

namespace tf::bots {

// True for a solid voxel, false outside the map. An empty probe means none.
using SolidProbe = std::function<bool(int, int, int)>;
using Cell = VoxelCoordinate;
using CostFn = std::function<int(const Cell&)>;

inline constexpr int GROUND_Z = 238;
inline constexpr double PLAYER_SUPPORT_OFFSET = 2.25;
inline constexpr int CLAW_REACH = 3;
inline constexpr int UNREACHABLE_COST = 25;
inline constexpr std::int64_t INFINITE_CAPACITY = 1073741824;
inline constexpr int JOB_WORK_PER_STEP = 24;
inline constexpr int FLOW_SEARCH_STEPS = 192;
inline constexpr int ISOLATION_LIMIT = 400;
inline constexpr int COLLAPSE_NODE_LIMIT = 2500;
inline constexpr int COLLAPSE_MAX_COST = 48;

struct CollapsePlan {
  std::vector<Cell> support;
  std::vector<Cell> cut;
  std::vector<Cell> sites;
  int cost = 0;
  int falling = 0;
  int explored = 0;
};

struct Isolation {
  bool isolated = false;
  int standing_cells = 0;
  int support_z = 0;
};

// z + 2.25 to the nearest integer, a half going to the even neighbour.
int floor_of(double eye_z);

std::vector<Cell> support_cells(const SolidProbe& solid, const Vector3& position);

// The walk flood from a player's floor; finds the horde or open ground, or runs dry.
class IsolationJob {
 public:
  IsolationJob(SolidProbe solid, const Vector3& position, std::span<const Vector3> hunters = {},
               int limit = ISOLATION_LIMIT, double hunter_radius = 1.5);
  // One bounded piece of work; true once the result is ready.
  bool step();
  bool done() const { return done_; }
  const Isolation& result() const { return result_; }

 private:
  bool meets_hunter(const Cell& place) const;
  void finish(bool isolated);
  bool standable(int x, int y, int z) const;

  SolidProbe solid_;
  std::vector<Cell> hunter_places_;
  int limit_;
  double hunter_radius_;
  int floor_ = 0;
  std::set<Cell> seen_;
  std::deque<Cell> queue_;
  bool done_ = false;
  Isolation result_;
};

Isolation isolation(const SolidProbe& solid, const Vector3& position, std::span<const Vector3> hunters = {},
                    int limit = ISOLATION_LIMIT, double hunter_radius = 1.5);

int dig_cost(const SolidProbe& solid, const Cell& cell, std::optional<int> ground_floor_z = std::nullopt);

int horde_floor(const SolidProbe& solid, const Vector3& position, std::span<const Vector3> hunters = {},
                double radius = 32.0);

// The minimum vertex cut between a survivor's support and the ground.
class CollapsePlanJob {
 public:
  CollapsePlanJob(SolidProbe solid, std::span<const Cell> support,
                  std::optional<int> ground_floor_z = std::nullopt, int node_limit = COLLAPSE_NODE_LIMIT,
                  int max_cost = COLLAPSE_MAX_COST, CostFn cost_fn = {});
  bool step();
  bool done() const { return stage_ == Stage::DONE; }
  const std::optional<CollapsePlan>& result() const { return result_; }

 private:
  enum class Stage { EXPLORE, CAPACITIES, SYMMETRY, FLOW, DONE };
  struct Vertex {
    explicit Vertex(const Cell& at) : cell(at) {}
    Cell cell;
    bool expanded = false;
    bool touches_sink = false;
    std::int64_t capacity = 0;
    std::int64_t flow = 0;  // through the vertex edge
    std::vector<int> neighbours;
    std::vector<std::int64_t> edge_flow;  // exit of this vertex to the neighbour's entry
    std::vector<int> reverse;             // this vertex's index in the neighbour's list
  };

  void explore_step();
  void capacities_step();
  void symmetry_step();
  void flow_step();
  void start_search();
  void augment();
  void finish_cut();
  void deliver_nothing();
  bool is_ground_cell(const Cell& cell) const;

  SolidProbe solid_;
  std::optional<int> ground_floor_z_;
  int node_limit_;
  int max_cost_;
  CostFn cost_fn_;
  int deep_;
  Stage stage_ = Stage::EXPLORE;
  std::vector<Cell> sources_;
  int source_count_ = 0;
  std::vector<Vertex> vertices_;
  std::unordered_map<std::int64_t, int> index_;  // packed cell -> vertex
  std::set<std::int64_t> ground_;
  std::size_t cursor_ = 0;
  std::int64_t total_flow_ = 0;
  // Breadth-first search over entries (2v) and exits (2v + 1); -1 is no parent.
  bool searching_ = false;
  std::deque<int> search_queue_;
  std::vector<int> parent_;
  std::vector<char> reached_;
  int sink_parent_ = -1;
  std::optional<CollapsePlan> result_;
};

std::optional<CollapsePlan> plan_collapse(const SolidProbe& solid, std::span<const Cell> support,
                                          std::optional<int> ground_floor_z = std::nullopt,
                                          int node_limit = COLLAPSE_NODE_LIMIT,
                                          int max_cost = COLLAPSE_MAX_COST, const CostFn& cost_fn = {});

std::vector<Cell> claw_sites(std::span<const Cell> cut, const SolidProbe& solid = {});

// A reference of the world's rule: whether the structure on `support` falls once `removed` is gone.
bool falls_after(const SolidProbe& solid, std::span<const Cell> removed, std::span<const Cell> support,
                 int limit = 20000);

// Chebyshev distance between two cells.
int chebyshev(const Cell& a, const Cell& b);

}  // namespace tf::bots
