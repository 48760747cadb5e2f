#include "bots/runtime/live_map_snapshot.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <unordered_map>

#include "base/log.h"
#include "bots/nav/compact_vxl.h"
#include "world/world_manager.h"

namespace tf::bots {
namespace {

Logger& live_map_log() {
  static Logger& logger = get_logger("bots.director");
  return logger;
}

std::uint32_t cell_index(int x, int y, int z) {
  return static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 9) | (static_cast<std::uint32_t>(z) << 18);
}

// The bits of word `w` that stand for cells of the map (z below 240).
std::uint64_t word_cells(int w) {
  const int first = w * 64;
  const int count = std::clamp(MAP_HEIGHT - first, 0, 64);
  return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

bool column_bit(const std::array<std::uint64_t, 4>& words, int z) {
  return ((words[static_cast<std::size_t>(z >> 6)] >> (z & 63)) & 1U) != 0;
}

}  // namespace

void capture_live_map(const WorldManager& world, LiveMapCapture& capture) {
  capture.file = world.map_raw_bytes;
  capture.columns.clear();
  capture.health.clear();
  if (!world.map) return;
  capture.columns.reserve(world.dirty_columns.size());
  for (const auto& [x, y] : world.dirty_columns) {
    if (x < 0 || y < 0 || x >= MAP_SIZE || y >= MAP_SIZE) continue;
    LiveMapCapture::Column column{x, y, {}};
    const std::uint64_t* words = world.map->column_bits(x, y);
    std::copy(words, words + column.solid.size(), column.solid.begin());
    capture.columns.push_back(column);
  }
  const auto& health = world.block_ledgers().block_health;
  capture.health.reserve(health.size());
  health.for_each([&](CellKey key, double value) {
    const tf::Cell cell = unpack_cell(key);
    capture.health.push_back({{cell.x, cell.y, cell.z}, value});
  });
}

MapSnapshot build_live_map_snapshot(const LiveMapCapture& capture) {
  MapSnapshot snapshot = capture.header;
  snapshot.raw_vxl.clear();
  snapshot.changed_cells.clear();
  if (capture.file) snapshot.raw_vxl.assign(capture.file->begin(), capture.file->end());
  if (!capture.edited() || snapshot.raw_vxl.empty()) return snapshot;

  std::optional<CompactVoxelMap> base;
  try {
    base.emplace(snapshot.raw_vxl);
  } catch (const std::exception& error) {
    live_map_log().warning("Bot map snapshot of {} carries no edits: the map file does not decode ({})",
                           snapshot.map_name, error.what());
    return snapshot;
  }

  std::unordered_map<std::uint32_t, double> health;
  health.reserve(capture.health.size());
  for (const auto& [cell, value] : capture.health) {
    if (CompactVoxelMap::in_map(cell.x, cell.y, cell.z) && value > 0.0)
      health.insert_or_assign(cell_index(cell.x, cell.y, cell.z), value);
  }
  const auto health_of = [&](int x, int y, int z) {
    const auto found = health.find(cell_index(x, y, z));
    return found == health.end() ? 0.0 : found->second;
  };

  const std::span<const ColumnMask> file_columns = base->iter_column_masks();
  std::vector<VoxelChange>& changes = snapshot.changed_cells;
  for (const LiveMapCapture::Column& column : capture.columns) {
    const ColumnMask& was = file_columns[static_cast<std::size_t>(column.y * MAP_SIZE + column.x)];
    for (int w = 0; w < 4; ++w) {
      std::uint64_t differ = (was.words[static_cast<std::size_t>(w)] ^ column.solid[static_cast<std::size_t>(w)]) &
                             word_cells(w);
      while (differ != 0) {
        const int z = w * 64 + std::countr_zero(differ);
        differ &= differ - 1;
        const bool solid = column_bit(column.solid, z);
        changes.push_back({column.x, column.y, z, solid, 0, solid ? health_of(column.x, column.y, z) : 0.0});
      }
    }
  }

  // A user-built cell where the file had one too differs only in its health.
  const auto by_column = [](const LiveMapCapture::Column& column, std::pair<int, int> key) {
    return std::pair(column.x, column.y) < key;
  };
  for (const auto& [cell, value] : capture.health) {
    if (!(value > 0.0) || !CompactVoxelMap::in_map(cell.x, cell.y, cell.z)) continue;
    const auto column = std::lower_bound(capture.columns.begin(), capture.columns.end(),
                                         std::pair(cell.x, cell.y), by_column);
    if (column == capture.columns.end() || column->x != cell.x || column->y != cell.y) continue;
    if (!column_bit(column->solid, cell.z)) continue;
    const ColumnMask& was = file_columns[static_cast<std::size_t>(cell.y * MAP_SIZE + cell.x)];
    if (!was.test(cell.z)) continue;  // already among the solidity changes
    changes.push_back({cell.x, cell.y, cell.z, true, 0, value});
  }
  return snapshot;
}

LiveMapSnapshotBuild::LiveMapSnapshotBuild(LiveMapCapture capture) {
  thread_ = std::thread([this, capture = std::move(capture)]() {
    std::shared_ptr<const MapSnapshot> built;
    try {
      built = std::make_shared<const MapSnapshot>(build_live_map_snapshot(capture));
    } catch (const std::exception& error) {
      live_map_log().error("Bot map snapshot of {} could not be built: {}", capture.header.map_name, error.what());
    }
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(built);
      finished_ = true;
    }
    done_.notify_all();
  });
}

LiveMapSnapshotBuild::~LiveMapSnapshotBuild() {
  if (thread_.joinable()) thread_.join();
}

bool LiveMapSnapshotBuild::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::shared_ptr<const MapSnapshot> LiveMapSnapshotBuild::take() {
  std::lock_guard lock(mutex_);
  if (!finished_) return nullptr;
  return std::exchange(result_, nullptr);
}

void LiveMapSnapshotBuild::wait() const {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return finished_; });
}

}  // namespace tf::bots
