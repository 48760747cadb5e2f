/*
 * Compares the edited columns of the live map with the map file and records the differences as
 * cell changes in a snapshot for the bot worker. The gameplay thread first fills a capture, which
 * is then moved into a build whose detached thread does the decoding and comparing. One
 * process-wide mutex lets a single build run at a time. The result comes back through an outcome
 * object shared by the build handle and the thread, guarded by its own mutex, so either side may
 * go away first.
 */
#include "bots/runtime/live_map_snapshot.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "bots/nav/compact_vxl.h"
#include "bots/runtime/background_thread.h"
#include "world/world_manager.h"

namespace tf::bots {
namespace {

Logger& live_map_log() {
  static Logger& logger = get_logger("bots.director");
  return logger;
}

// Packs x into bits 0-8, y into bits 9-17 and z from bit 18 up, so (1, 2, 3) gives 1 + 1024 +
// 786432 = 787457. Keys are unique only while x and y stay below 512, so coordinates must be on
// the map before they get here.
std::uint32_t cell_index(int x, int y, int z) {
  return static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 9) | (static_cast<std::uint32_t>(z) << 18);
}

// The bits of word `w` that stand for cells of the map (z below 240).
std::uint64_t word_cells(int w) {
  const int first = w * 64;
  const int count = std::clamp(MAP_HEIGHT - first, 0, 64);
  // A full word is handled apart because shifting a 64-bit value by 64 is undefined. With 240
  // levels, word 3 starts at 192 and keeps its low 48 bits.
  return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

bool column_bit(const std::array<std::uint64_t, 4>& words, int z) {
  return ((words[static_cast<std::size_t>(z >> 6)] >> (z & 63)) & 1U) != 0;
}

}  // namespace

// Leaves the header and the construct geometry as they are. The lights are cleared first, so a
// capture that is filled again does not gather them twice.
void capture_live_map(WorldManager& world, LiveMapCapture& capture) {
  capture.file = world.map_raw_bytes;
  capture.edits = world.map ? world.edited_columns.view() : EditedColumns::View{};
  const auto& lights = world.block_ledgers().static_light_cells;
  capture.lights.clear();
  capture.lights.reserve(lights.size());
  lights.for_each([&](CellKey key, std::uint32_t) {
    const tf::Cell cell = unpack_cell(key);
    capture.lights.push_back({cell.x, cell.y, cell.z});
  });
}

namespace {

struct EditedColumn {
  int x = 0;
  int y = 0;
  std::array<std::uint64_t, 4> solid{};  // bit z of word z / 64
};

// The view's edited columns, ordered by x, then y, and its recorded health.
void read_edits(const EditedColumns::View& edits, std::vector<EditedColumn>& columns,
                std::vector<std::pair<VoxelCoordinate, double>>& health) {
  // A view without its full tile table counts as having no edits, which keeps the indexing by tile
  // below in range.
  if (edits.tiles.size() != static_cast<std::size_t>(EditedColumns::TILE_COUNT)) return;
  // x must stay the outer loop: the binary search in build_live_map_snapshot relies on this order.
  for (int x = 0; x < MAP_SIZE; ++x) {
    for (int y = 0; y < MAP_SIZE; ++y) {
      const auto& tile = edits.tiles[static_cast<std::size_t>(EditedColumns::tile_of(x, y))];
      if (!tile) continue;
      const auto column = static_cast<std::size_t>(EditedColumns::column_in_tile(x, y));
      if (tile->edited.test(column)) columns.push_back({x, y, tile->solid[column]});
    }
  }
  for (const auto& tile : edits.tiles) {
    if (!tile) continue;
    for (const auto& [key, value] : tile->health) {
      const tf::Cell cell = unpack_cell(key);
      health.push_back({{cell.x, cell.y, cell.z}, value});
    }
  }
}

bool column_edited(const EditedColumns::View& edits, int x, int y) {
  if (edits.tiles.size() != static_cast<std::size_t>(EditedColumns::TILE_COUNT)) return false;
  const auto& tile = edits.tiles[static_cast<std::size_t>(EditedColumns::tile_of(x, y))];
  return tile && tile->edited.test(static_cast<std::size_t>(EditedColumns::column_in_tile(x, y)));
}

// The lights outside the edited columns, which the file alone does not show.
void append_lights(const LiveMapCapture& capture, std::vector<VoxelChange>& changes) {
  for (const VoxelCoordinate& light : capture.lights) {
    if (!CompactVoxelMap::in_map(light.x, light.y, light.z)) continue;
    // An edited column already carries the present state of this cell, so adding the light could
    // bring back one that was dug out.
    if (column_edited(capture.edits, light.x, light.y)) continue;
    changes.push_back({light.x, light.y, light.z, true, 0, 0.0});
  }
}

}  // namespace

MapSnapshot build_live_map_snapshot(const LiveMapCapture& capture) {
  MapSnapshot snapshot = capture.header;
  snapshot.raw_vxl.clear();
  snapshot.changed_cells.clear();
  if (capture.geometry) snapshot.prefab_geometry = *capture.geometry;
  if (capture.file) snapshot.raw_vxl.assign(capture.file->begin(), capture.file->end());
  if (snapshot.raw_vxl.empty()) return snapshot;
  // Without edits the file need not be decoded, and the lights are the only changes.
  if (!capture.edited()) {
    append_lights(capture, snapshot.changed_cells);
    return snapshot;
  }
  std::vector<EditedColumn> columns;
  std::vector<std::pair<VoxelCoordinate, double>> recorded;
  read_edits(capture.edits, columns, recorded);

  // Optional so that the map can be constructed inside the try block and still be used after it.
  std::optional<CompactVoxelMap> base;
  try {
    base.emplace(snapshot.raw_vxl);
  } catch (const std::exception& error) {
    live_map_log().warning("Bot map snapshot of {} carries no edits: the map file does not decode ({})",
                           escape_control(snapshot.map_name), error.what());
    return snapshot;
  }

  std::unordered_map<std::uint32_t, double> health;
  health.reserve(recorded.size());
  for (const auto& [cell, value] : recorded) {
    // Testing the bounds before packing keeps a stray coordinate from sharing a key with a real
    // cell.
    if (CompactVoxelMap::in_map(cell.x, cell.y, cell.z) && value > 0.0)
      health.insert_or_assign(cell_index(cell.x, cell.y, cell.z), value);
  }
  const auto health_of = [&](int x, int y, int z) {
    const auto found = health.find(cell_index(x, y, z));
    return found == health.end() ? 0.0 : found->second;
  };

  const std::span<const ColumnMask> file_columns = base->iter_column_masks();
  std::vector<VoxelChange>& changes = snapshot.changed_cells;
  for (const EditedColumn& column : columns) {
    // The file's columns are indexed with y as the major coordinate, unlike the edited list, which
    // runs by x first.
    const ColumnMask& was = file_columns[static_cast<std::size_t>(column.y * MAP_SIZE + column.x)];
    for (int w = 0; w < 4; ++w) {
      // XOR leaves a set bit wherever file and world disagree, whichever of the two is solid. The
      // mask drops bits above the top of the map.
      std::uint64_t differ = (was.words[static_cast<std::size_t>(w)] ^ column.solid[static_cast<std::size_t>(w)]) &
                             word_cells(w);
      while (differ != 0) {
        const int z = w * 64 + std::countr_zero(differ);
        // Clears the lowest set bit, so the loop runs once per differing cell, in rising z: 10100
        // in binary yields bit 2, then bit 4.
        differ &= differ - 1;
        const bool solid = column_bit(column.solid, z);
        changes.push_back({column.x, column.y, z, solid, 0, solid ? health_of(column.x, column.y, z) : 0.0});
      }
    }
  }

  // A user-built cell where the file had one too differs only in its health.
  const auto by_column = [](const EditedColumn& column, std::pair<int, int> key) {
    return std::pair(column.x, column.y) < key;
  };
  for (const auto& [cell, value] : recorded) {
    if (!(value > 0.0) || !CompactVoxelMap::in_map(cell.x, cell.y, cell.z)) continue;
    const auto column =
        std::lower_bound(columns.begin(), columns.end(), std::pair(cell.x, cell.y), by_column);
    if (column == columns.end() || column->x != cell.x || column->y != cell.y) continue;
    // A health record may remain for a cell that is now air; such a cell must not be reported as
    // solid.
    if (!column_bit(column->solid, cell.z)) continue;
    const ColumnMask& was = file_columns[static_cast<std::size_t>(cell.y * MAP_SIZE + cell.x)];
    if (!was.test(cell.z)) continue;  // already among the solidity changes
    changes.push_back({cell.x, cell.y, cell.z, true, 0, value});
  }
  // Only lights outside the edited columns are added, so none of them repeats a cell from the two
  // passes above.
  append_lights(capture, changes);
  return snapshot;
}

namespace {

std::atomic<int> running_builds{0};
std::atomic<int> waiting_builds{0};

// Whoever asked for them, the builds of the process take turns: a director
// dropped with its build under way and the one that replaces it never hold
// two copies of the map at once. Never destroyed, as a build may still wait
// for its turn while the process exits.
std::mutex& build_turn() {
  static std::mutex* const turn = new std::mutex;
  return *turn;
}

}  // namespace

LiveMapSnapshotBuild::LiveMapSnapshotBuild(LiveMapCapture capture, std::shared_ptr<const void> discard,
                                           std::function<void()> hook)
    : outcome_(std::make_shared<Outcome>()) {
  // Counted before the thread starts, so running() includes this build from the moment it is made.
  // Outcome::finish takes the count back, also when the thread could not start.
  running_builds.fetch_add(1);
  try {
    start_outliving_thread("bot map snapshot", [outcome = outcome_, capture = std::move(capture),
                                                discard = std::move(discard),
                                                hook = std::move(hook)]() mutable {
      yield_to_the_gameplay_thread();
      // Released before queueing for the turn, so the old snapshot is not kept alive by this build
      // while another one runs.
      discard.reset();
      std::shared_ptr<const MapSnapshot> built;
      {
        waiting_builds.fetch_add(1);
        const std::lock_guard turn(build_turn());
        waiting_builds.fetch_sub(1);
        if (hook) hook();
        try {
          // A failure leaves the pointer null, and finish is still reached below, so waiters wake
          // up either way.
          built = std::make_shared<const MapSnapshot>(build_live_map_snapshot(capture));
        } catch (const std::exception& error) {
          live_map_log().error("Bot map snapshot of {} could not be built: {}",
                               escape_control(capture.header.map_name), error.what());
        }
      }
      // The view's tiles go here, not on the gameplay thread.
      capture = LiveMapCapture{};
      outcome->finish(std::move(built));
    }).detach();
  } catch (const std::system_error& error) {
    live_map_log().error("Bot map snapshot could not start its thread: {}", error.what());
    // Reports a finished build without a snapshot; otherwise wait() would block forever.
    outcome_->finish(nullptr);
  }
}

void LiveMapSnapshotBuild::Outcome::finish(std::shared_ptr<const MapSnapshot> built) {
  {
    std::lock_guard lock(mutex);
    snapshot = std::move(built);
    // Counted out before anyone can see it finished.
    running_builds.fetch_sub(1);
    // Set under the mutex together with the snapshot, so a waiter that sees the flag also sees the
    // result and cannot miss the wake-up between its check and its sleep.
    finished = true;
  }
  done.notify_all();
}

int LiveMapSnapshotBuild::running() {
  return running_builds.load();
}

int LiveMapSnapshotBuild::waiting() {
  return waiting_builds.load();
}

bool LiveMapSnapshotBuild::finished() const {
  std::lock_guard lock(outcome_->mutex);
  return outcome_->finished;
}

// Null can mean still running, failed or already taken; finished() tells the first case from the
// other two. The exchange empties the outcome, so the caller becomes the owner of the snapshot.
std::shared_ptr<const MapSnapshot> LiveMapSnapshotBuild::take() {
  std::lock_guard lock(outcome_->mutex);
  if (!outcome_->finished) return nullptr;
  return std::exchange(outcome_->snapshot, nullptr);
}

void LiveMapSnapshotBuild::wait() const {
  std::unique_lock lock(outcome_->mutex);
  // The predicate is checked before sleeping, so a build that finished earlier returns at once,
  // and a spurious wake-up goes back to waiting.
  outcome_->done.wait(lock, [this] { return outcome_->finished; });
}

}  // namespace tf::bots
