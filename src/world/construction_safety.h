#pragma once

// A cheap gate in front of bulk and automated builds: may this owner put
// solid cells on these coordinates now? A yes records a short-lived
// reservation of the footprint, so a second builder cannot claim an
// overlapping footprint while the first is still on its way through the build
// pipeline. It never edits the map. Gameplay thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "voxel/vxl.h"

namespace tf {

class TumbleforgeServer;

// The objective places of a mode that builders must keep clear. A mode that
// has them derives from this as well as from BaseMode; the gate looks it up
// at run time.
class ConstructionObjectiveSource {
 public:
  virtual ~ConstructionObjectiveSource() = default;
  // Team -> (x0, x1, y0, y1, ...); bounds with fewer than four values are skipped.
  virtual std::map<int, std::vector<double>> base_bounds() const { return {}; }
  // Team -> a point (x, y, z); absent points are skipped.
  virtual std::map<int, std::optional<std::array<double, 3>>> base_positions() const { return {}; }
  // Team -> where its carried objective is now.
  virtual std::map<int, std::optional<std::array<double, 3>>> intel_positions() const { return {}; }
};

struct ConstructionReservation {
  int token = 0;
  int owner_id = 0;
  std::unordered_set<std::uint32_t> cells;  // packed cell keys
  double expires_at = 0.0;
};

class ConstructionSafetyService {
 public:
  static constexpr std::size_t MAX_RESERVATIONS = 256;
  static constexpr std::size_t MAX_CELLS_PER_RESERVATION = 2048;
  static constexpr double DEFAULT_CONSTRUCTION_TTL = 1.5;
  static constexpr double MIN_CONSTRUCTION_TTL = 0.05;

  static constexpr const char* REASON_FOOTPRINT = "empty or oversized footprint";
  static constexpr const char* REASON_BODY = "player body overlap";
  static constexpr const char* REASON_ZONE = "spawn or objective zone";
  static constexpr const char* REASON_RESERVED = "reserved construction or friendly path";
  static constexpr const char* REASON_EXIT = "sole friendly exit";
  static constexpr const char* REASON_CAPACITY = "reservation capacity reached";

  // `clock` answers monotonic seconds; the server's monotonic clock by default.
  explicit ConstructionSafetyService(TumbleforgeServer& server, std::function<double()> clock = {});

  // (token, "") on success; (none, reason) and nothing stored otherwise.
  std::pair<std::optional<int>, std::string> reserve_construction(int owner_id, int team,
                                                                  std::span<const voxel::Cell> cells,
                                                                  double ttl = DEFAULT_CONSTRUCTION_TTL);
  // "" when the footprint is safe; stores nothing.
  std::string rejection_reason(int owner_id, int team, std::span<const voxel::Cell> cells);
  void release(std::optional<int> token);
  void clear() { _reservations.clear(); }
  // Whether any cell lies in the body of a living, spawned player.
  bool _overlaps_living_player(std::span<const voxel::Cell> cells) const;

  std::size_t reservation_count() const { return _reservations.size(); }
  int next_token() const { return _next_token; }

 private:
  using CellSet = std::unordered_set<std::uint32_t>;
  // The distinct cells, or none when the footprint is empty, holds a cell
  // outside the buildable volume or has too many cells.
  static std::optional<std::vector<voxel::Cell>> normalise(std::span<const voxel::Cell> cells);
  std::string reason_for(int owner_id, int team, const std::vector<voxel::Cell>& cells, const CellSet& keys);
  void drop_lapsed();
  bool body_overlaps(const CellSet& keys) const;
  bool column_protected(int x, int y) const;
  bool closes_sole_exit(int team, const std::vector<voxel::Cell>& cells, const CellSet& keys) const;
  double now() const;

  TumbleforgeServer& server_;
  std::function<double()> clock_;
  int _next_token = 1;
  tsl::ordered_map<int, ConstructionReservation> _reservations;
};

}  // namespace tf
