/*
 * Queues cells whose client copies may differ from the map and later resends their state to
 * in-game clients. Recording puts a cell in one of two lanes with a due tick, evicts entries
 * beyond a shared limit and updates the peak metric. tick then takes a bounded batch of due cells
 * and builds their packets from the map as it stands at that moment, once per recipient. A cell
 * sits in at most one lane at a time; both record methods keep that rule by removing it from the
 * other lane or skipping it.
 */
#include "session/terrain_repair.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <exception>
#include <tuple>
#include <unordered_set>

#include "base/log.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/block_state_packets.h"
#include "protocol/packets.h"
#include "runtime/metrics.h"
#include "session/connection.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& repair_log() {
  static Logger& logger = get_logger("terrain_repair");
  return logger;
}

// Takes the low 24 bits as red, green, blue from high to low: 0xFF8000 becomes 255, 128, 0.
protocol::Color repair_color(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>((rgb >> 16) & 0xFF), static_cast<std::uint8_t>((rgb >> 8) & 0xFF),
          static_cast<std::uint8_t>(rgb & 0xFF)};
}

// Any whole-number cell, also one outside the map, packs without collision.
long long surface_key(int x, int y, int z) {
  // Each axis is shifted by 2^20 to make it non-negative and gets 21 bits, 63 in total.
  // Coordinates from -1048576 to 1048575 therefore keep separate fields: z = -1 becomes 1048575
  // and borrows nothing from y.
  constexpr long long SPAN = 1LL << 21;
  return ((static_cast<long long>(x) + SPAN / 2) * SPAN + (static_cast<long long>(y) + SPAN / 2)) * SPAN +
         (static_cast<long long>(z) + SPAN / 2);
}

// The limit leaves room beyond it, so a neighbour one step outside an accepted cell still packs to
// a key of its own.
bool surface_cell_usable(const voxel::Cell& c) {
  constexpr int LIMIT = 1 << 19;  // far outside the map, inside the packing
  return std::abs(c.x) < LIMIT && std::abs(c.y) < LIMIT && std::abs(c.z) < LIMIT;
}

constexpr std::array<std::array<int, 3>, 6> SURFACE_WALK = {{
    {-1, 0, 0},
    {1, 0, 0},
    {0, -1, 0},
    {0, 1, 0},
    {0, 0, -1},
    {0, 0, 1},
}};

}  // namespace

// ------------------------------------------------------------------ lanes

bool RepairLane::erase(const voxel::Cell& cell) {
  // The index holds list iterators, which stay valid while other entries come and go, so a cell in
  // the middle leaves without a scan.
  auto found = index_.find(key(cell));
  if (found == index_.end()) return false;
  entries_.erase(found->second);
  index_.erase(found);
  return true;
}

void RepairLane::push_back(const voxel::Cell& cell, long long due) {
  // Without this a repeated cell would leave a second list entry that the index no longer reaches.
  // The repeat moves to the back with its new due tick, which keeps the lane in due order as long
  // as the delay is constant.
  erase(cell);
  entries_.push_back({cell, due});
  index_[key(cell)] = std::prev(entries_.end());
}

void RepairLane::pop_front() {
  // Index first: the key is read from the entry that the pop destroys. The lane must not be empty.
  index_.erase(key(entries_.front().cell));
  entries_.pop_front();
}

void RepairLane::pop_back() {
  index_.erase(key(entries_.back().cell));
  entries_.pop_back();
}

void RepairLane::clear() {
  entries_.clear();
  index_.clear();
}

std::vector<voxel::Cell> RepairLane::cells() const {
  std::vector<voxel::Cell> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.cell);
  return out;
}

// ------------------------------------------------------------------ ordering

std::vector<voxel::Cell> repair_surface_first(std::span<const voxel::Cell> cells) {
  std::unordered_set<long long> members;
  std::vector<voxel::Cell> distinct;
  for (const voxel::Cell& c : cells) {
    if (!surface_cell_usable(c)) continue;
    if (members.insert(surface_key(c.x, c.y, c.z)).second) distinct.push_back(c);
  }
  std::vector<voxel::Cell> boundary;
  for (const voxel::Cell& c : distinct) {
    for (const auto& d : SURFACE_WALK) {
      if (!members.contains(surface_key(c.x + d[0], c.y + d[1], c.z + d[2]))) {
        boundary.push_back(c);
        break;
      }
    }
  }
  // Sorting the starting cells makes the result depend on the set of cells alone and not on the
  // order the caller listed them in.
  std::sort(boundary.begin(), boundary.end(), [](const voxel::Cell& a, const voxel::Cell& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  });
  std::vector<voxel::Cell> order;
  order.reserve(distinct.size());
  std::unordered_set<long long> seen;
  std::deque<voxel::Cell> queue;
  for (const voxel::Cell& c : boundary) {
    seen.insert(surface_key(c.x, c.y, c.z));
    queue.push_back(c);
  }
  // Breadth-first from the whole boundary at once, so cells come out by distance from it. A solid
  // 5x5x5 block gives its 98 outer cells, then 26, then the centre.
  while (!queue.empty()) {
    const voxel::Cell c = queue.front();
    queue.pop_front();
    order.push_back(c);
    for (const auto& d : SURFACE_WALK) {
      const voxel::Cell n{c.x + d[0], c.y + d[1], c.z + d[2]};
      const long long key = surface_key(n.x, n.y, n.z);
      if (!members.contains(key) || !seen.insert(key).second) continue;
      queue.push_back(n);
    }
  }
  return order;
}

// ------------------------------------------------------------------ recording

void TerrainRepairService::enforce_limit() {
  // Regular repairs give way first, oldest first. Once none are left the collapse lane loses its
  // newest entry, which keeps the surface cells queued ahead of it: with a limit of 64 and both
  // lanes empty, a 100-cell collapse keeps its first 64 cells and counts 36 as dropped.
  const std::size_t limit = static_cast<std::size_t>(std::max(64, server_.config.terrain_repair_queue_limit));
  while (_pending.size() + _collapse_pending.size() > limit) {
    if (!_pending.empty()) {
      _pending.pop_front();
    } else {
      _collapse_pending.pop_back();
    }
    if (server_.metrics != nullptr) ++server_.metrics->dropped_terrain_repairs;
  }
}

void TerrainRepairService::note_peak() {
  if (server_.metrics == nullptr) return;
  auto& peak = server_.metrics->terrain_repair_queue_peak;
  peak = std::max<std::int64_t>(peak, static_cast<std::int64_t>(pending_count()));
}

void TerrainRepairService::record_collapse_cells(std::span<const voxel::Cell> cells) {
  if (!server_.config.terrain_repair_enabled) return;
  // A delay of zero or less counts as one tick, so a cell does not come due in the tick that
  // recorded it.
  const long long due = server_.loop_count + std::max(1, server_.config.terrain_collapse_repair_delay_ticks);
  for (const voxel::Cell& cell : repair_surface_first(cells)) {
    // Tested before a lane is touched: the lane key gives x and y nine bits each, so x = 512 would
    // share its key with y = 1.
    if (!WorldManager::_valid_block_position(cell.x, cell.y, cell.z)) continue;
    _pending.erase(cell);
    _collapse_pending.push_back(cell, due);
    enforce_limit();
  }
  note_peak();
}

void TerrainRepairService::record_cells(std::span<const voxel::Cell> cells) {
  if (!server_.config.terrain_repair_enabled) return;
  const long long due = server_.loop_count + std::max(1, server_.config.terrain_repair_delay_ticks);
  const WorldManager* world = server_.world_manager.get();
  for (const voxel::Cell& cell : cells) {
    if (!WorldManager::_valid_block_position(cell.x, cell.y, cell.z)) continue;
    if (_collapse_pending.contains(cell)) {
      // The confirmation of the collapse already restates this air.
      if (world == nullptr || !world->get_solid(cell.x, cell.y, cell.z)) continue;
      // Solid again: take_due would discard it from the collapse lane unsent, so it moves to the
      // regular lane, which sends either state.
      _collapse_pending.erase(cell);
    }
    _pending.push_back(cell, due);
    enforce_limit();
  }
  note_peak();
}

void TerrainRepairService::reset() {
  _pending.clear();
  _collapse_pending.clear();
}

// ------------------------------------------------------------------ sending

std::vector<voxel::Cell> TerrainRepairService::take_due(long long now) {
  std::vector<voxel::Cell> taken;
  const std::size_t collapse_limit =
      static_cast<std::size_t>(std::max(1, server_.config.terrain_collapse_repair_batch_limit));
  const WorldManager* world = server_.world_manager.get();
  std::size_t collapse_taken = 0;
  while (!_collapse_pending.empty() && collapse_taken < collapse_limit) {
    const RepairLane::Entry entry = _collapse_pending.front();
    // Due ticks rise from front to back under a constant delay, so the first early entry ends the
    // scan.
    if (entry.due > now) break;
    // Popped before the solid test, so a rebuilt cell leaves the queue without using up the batch.
    _collapse_pending.pop_front();
    // A rebuilt cell: its own reliable build packet is authoritative.
    if (world != nullptr && world->get_solid(entry.cell.x, entry.cell.y, entry.cell.z)) continue;
    taken.push_back(entry.cell);
    ++collapse_taken;
  }
  const std::size_t regular_limit =
      static_cast<std::size_t>(std::max(1, server_.config.terrain_repair_batch_limit));
  // No solid test here: canonical_packets describes a filled cell as well as an empty one.
  std::size_t regular_taken = 0;
  while (!_pending.empty() && regular_taken < regular_limit) {
    const RepairLane::Entry entry = _pending.front();
    if (entry.due > now) break;
    _pending.pop_front();
    taken.push_back(entry.cell);
    ++regular_taken;
  }
  return taken;
}

int TerrainRepairService::tick() {
  if (_pending.empty() && _collapse_pending.empty()) return 0;
  if (!server_.config.terrain_repair_enabled) {
    reset();
    return 0;
  }
  const long long interval = std::max(1, server_.config.terrain_repair_interval_ticks);
  // Due cells wait for the next multiple: with an interval of 10, a cell due at 123 goes out at
  // 130 at the earliest.
  if (server_.loop_count % interval != 0) return 0;
  std::vector<Connection*> recipients;
  for (const auto& [peer, connection] : server_.connections) {
    if (connection && connection->in_game && connection->player != nullptr)
      recipients.push_back(connection.get());
  }
  if (recipients.empty()) {
    // Joiners get the whole map and the catch-up journal instead.
    reset();
    return 0;
  }
  const std::vector<voxel::Cell> cells = take_due(server_.loop_count);
  if (cells.empty()) return 0;
  std::int64_t sends = 0;
  for (Connection* connection : recipients) {
    const int actor = connection->player->id;
    for (const voxel::Cell& cell : cells) {
      for (const auto& packet : canonical_packets(cell.x, cell.y, cell.z, actor)) {
        try {
          connection->send(packet, true);
          ++sends;
        } catch (const std::exception& error) {
          // A failure costs one packet; the loop goes on, and the cell is not queued again.
          repair_log().debug("terrain repair send failed: {}", error.what());
          if (server_.metrics != nullptr) ++server_.metrics->failed_terrain_repair_sends;
        }
      }
    }
  }
  if (server_.metrics != nullptr) {
    server_.metrics->terrain_repair_cells += static_cast<std::int64_t>(cells.size());
    server_.metrics->terrain_repair_sends += sends;
  }
  return static_cast<int>(cells.size());
}

// ------------------------------------------------------------------ canonical packets

std::vector<std::vector<std::uint8_t>> TerrainRepairService::canonical_health_packets(int x, int y,
                                                                                      int z) const {
  std::vector<std::vector<std::uint8_t>> out;
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr || !world->get_solid(x, y, z)) return out;
  const voxel::Cell cell{x, y, z};
  const std::span<const voxel::Cell> one(&cell, 1);
  const BlockManagerRows rows = world->block_manager_rows(one);
  out = protocol::block_state_packets(rows.user_rows, rows.damaged_rows);
  if (!rows.damaged_rows.empty()) {
    const auto shades = world->block_shade_rows(one);
    for (const auto& paint :
         protocol::block_shade_packets(shades, static_cast<std::int32_t>(server_.loop_count))) {
      out.push_back(paint.generate());
    }
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> TerrainRepairService::canonical_packets(int x, int y, int z,
                                                                               int actor_id) const {
  std::vector<std::vector<std::uint8_t>> out;
  const WorldManager* world = server_.world_manager.get();
  if (!WorldManager::_valid_block_position(x, y, z)) return out;
  const auto tick = static_cast<std::int32_t>(server_.loop_count);
  if (world != nullptr && world->get_solid(x, y, z)) {
    const protocol::Color color = repair_color(world->get_color(x, y, z) & 0xFFFFFFU);
    protocol::BlockBuildColored build;
    build.loop_count = tick;
    build.player_id = static_cast<std::uint8_t>(actor_id);
    build.x = static_cast<std::uint16_t>(x);
    build.y = static_cast<std::uint16_t>(y);
    build.z = static_cast<std::uint16_t>(z);
    build.color = color;
    out.push_back(build.generate());
    // The retail client ignores packet 33 on a voxel it already holds solid;
    // PaintBlock recolours a solid voxel exactly and does nothing on air.
    if (world->has_explicit_color(x, y, z)) {
      protocol::PaintBlockPacket paint;
      paint.loop_count = tick;
      paint.x = build.x;
      paint.y = build.y;
      paint.z = build.z;
      paint.color = color;
      out.push_back(paint.generate());
    }
    // Health goes last, after the build packet for the voxel it refers to.
    for (auto& packet : canonical_health_packets(x, y, z)) out.push_back(std::move(packet));
    return out;
  }
  protocol::Damage removal;
  removal.player_id = static_cast<std::uint8_t>(actor_id);
  removal.type = static_cast<std::uint8_t>(WEAPON_DAMAGE);
  removal.damage = static_cast<float>(_BLOCK_KILL_DAMAGE);
  removal.face = 0;
  removal.chunk_check = 0;  // an exact removal that starts no collapse on the client
  removal.seed = 0;
  removal.causer_id = protocol::wire_entity_id(actor_id);
  removal.position = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  out.push_back(removal.generate());
  return out;
}

std::vector<std::uint8_t> TerrainRepairService::canonical_packet(int x, int y, int z, int actor_id) const {
  auto packets = canonical_packets(x, y, z, actor_id);
  // The first packet is the build for a solid cell or the removal for air; paint and health are
  // left out. A cell outside the map gives an empty buffer.
  return packets.empty() ? std::vector<std::uint8_t>{} : std::move(packets.front());
}

}  // namespace tf
