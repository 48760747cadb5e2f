#pragma once

// A coarse, map-wide dry route between two standing places, found by a
// weighted A* over one support per column (flat) or per column and layer
// (layered) that can be resumed: every advance() spends at most one slice and
// keeps its open heap, costs and parents for the next call, so a long detour
// around a concave obstacle is found over several decisions. The result is a
// short list of corner points; the bounded route search decides every actual
// move toward them.
//
// Layered node ids reach column + 238 * area, about 63 M on the full map, so
// costs and parents live in an open-addressing table sized to the discovered
// limit instead of in dense arrays.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "bots/records/map_records.h"

namespace tf::bots {

inline constexpr int CORRIDOR_SLICE_EXPANSIONS = 512;
inline constexpr int CORRIDOR_MAX_EXPANSIONS = 32768;
inline constexpr int CORRIDOR_MAX_DISCOVERED = 32768;

// What a caller of the corridor work sees: the bare search, or the search
// behind a planning budget (simple_navigation.h).
class CorridorSearch {
 public:
  virtual ~CorridorSearch() = default;
  virtual void advance() = 0;
  virtual bool done() const = 0;
  // The corner points once done; empty while pending or after a failure.
  virtual const std::vector<Vector3>& path() const = 0;
  virtual int expansions() const = 0;
  virtual void exclude_edge(const VoxelCoordinate& source, const VoxelCoordinate& target) = 0;
  // Whether the last slice was refused admission (budgeted searches only).
  virtual bool deferred() const { return false; }
};

class SurfaceCorridorSearch final : public CorridorSearch {
 public:
  // The support of a column for a body standing at `level`, or nothing.
  using SurfaceAt = std::function<std::optional<int>(int x, int y, int level)>;
  // (source node, destination node).
  using NodeEdge = std::pair<std::int64_t, std::int64_t>;

  // Throws std::invalid_argument "invalid surface corridor dimensions/endpoints"
  // for a width or height below 1, supports of another length than
  // width * height, or a start or target that is no column index.
  SurfaceCorridorSearch(std::vector<std::uint8_t> supports, int width, int height, std::int64_t start,
                        std::int64_t target, std::span<const NodeEdge> blocked = {},
                        SurfaceAt surface_at = {}, int start_height = 0, int target_height = 0);
  ~SurfaceCorridorSearch() override;
  SurfaceCorridorSearch(SurfaceCorridorSearch&&) noexcept;
  SurfaceCorridorSearch& operator=(SurfaceCorridorSearch&&) noexcept;

  void advance() override;
  bool done() const override { return done_; }
  const std::vector<Vector3>& path() const override { return path_; }
  int expansions() const override { return expansions_; }
  void exclude_edge(const VoxelCoordinate& source, const VoxelCoordinate& target) override;

  bool layered() const { return static_cast<bool>(surface_at_); }
  std::int64_t start_node() const { return start_; }
  std::int64_t target_node() const { return target_; }
  // Nodes that hold a cost now; 0 once done.
  int discovered() const;
  std::size_t open_entries() const { return open_.size(); }
  std::optional<double> cost_of(std::int64_t node) const;
  bool is_blocked(std::int64_t source, std::int64_t target) const;

 private:
  struct OpenEntry {
    double priority;
    std::int64_t node;
    double cost;
  };
  struct NodeTable;

  int level_of(std::int64_t node) const;
  std::int64_t node_of(int x, int y, int support) const;
  std::optional<std::int64_t> node_of_cell(const VoxelCoordinate& cell) const;
  double heuristic(int x, int y, int support) const;
  void push(const OpenEntry& entry);
  OpenEntry pop();
  void finish(bool reached);
  void build_path();

  std::vector<std::uint8_t> supports_;
  int width_;
  int height_;
  std::int64_t start_;
  std::int64_t target_;
  std::set<NodeEdge> blocked_;
  SurfaceAt surface_at_;
  int target_x_ = 0;
  int target_y_ = 0;
  int target_level_ = 0;

  std::vector<OpenEntry> open_;  // a binary min-heap on (priority, node, cost)
  std::unique_ptr<NodeTable> table_;
  bool done_ = false;
  int expansions_ = 0;
  std::vector<Vector3> path_;
};

}  // namespace tf::bots
