#pragma once

// Brings clients' copies of single cells back to the server's voxel state
// after a quiet period: cells whose predicted edit the server refused or
// cancelled (the regular lane), and cells a collapse removed, which clients
// derive themselves and may get wrong (the collapse lane, confirmed sooner).
// Cells are read from the map only when sent, so a waiting repair can never
// overwrite a later edit with stale data. Gameplay thread only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

class TumbleforgeServer;

// Cells in insertion order, each with its due tick; a cell appears once.
class RepairLane {
 public:
  struct Entry {
    voxel::Cell cell;
    long long due = 0;
  };
  bool contains(const voxel::Cell& cell) const { return index_.contains(key(cell)); }
  bool erase(const voxel::Cell& cell);
  void push_back(const voxel::Cell& cell, long long due);
  const Entry& front() const { return entries_.front(); }
  const Entry& back() const { return entries_.back(); }
  void pop_front();
  void pop_back();
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear();
  std::vector<voxel::Cell> cells() const;

 private:
  static std::uint32_t key(const voxel::Cell& c) {
    return static_cast<std::uint32_t>(c.x) | (static_cast<std::uint32_t>(c.y) << 9) |
           (static_cast<std::uint32_t>(c.z) << 18);
  }
  std::list<Entry> entries_;
  std::unordered_map<std::uint32_t, std::list<Entry>::iterator> index_;
};

class TerrainRepairService {
 public:
  // The amount of a removal packet: the largest the damage byte carries.
  static constexpr double _BLOCK_KILL_DAMAGE = 31.75;

  explicit TerrainRepairService(TumbleforgeServer& server) : server_(server) {}

  // Cells of a refused or cancelled predicted edit; a repeated cell restarts
  // its quiet period. Cells outside the map are ignored.
  void record_cells(std::span<const voxel::Cell> cells);
  // Cells a committed collapse removed, confirmed surface first.
  void record_collapse_cells(std::span<const voxel::Cell> cells);
  // Sends the due batch to every in-game client; answers the cells sent.
  int tick();
  // The packets that converge any client's copy of the cell to the map, with
  // `actor_id` as their player.
  std::vector<std::vector<std::uint8_t>> canonical_packets(int x, int y, int z, int actor_id) const;
  std::vector<std::uint8_t> canonical_packet(int x, int y, int z, int actor_id) const;
  std::vector<std::vector<std::uint8_t>> canonical_health_packets(int x, int y, int z) const;
  // A map change replaced the world: nothing queued applies any more.
  void reset();
  std::size_t pending_count() const { return _pending.size() + _collapse_pending.size(); }

  const RepairLane& regular_lane() const { return _pending; }
  const RepairLane& collapse_lane() const { return _collapse_pending; }

 private:
  void enforce_limit();
  void note_peak();
  std::vector<voxel::Cell> take_due(long long now);

  TumbleforgeServer& server_;
  RepairLane _pending;
  RepairLane _collapse_pending;
};

// The cells of a collapse ordered shell by shell from the outside in, so the
// visible surface is confirmed first; repeats and cells outside the map go.
std::vector<voxel::Cell> repair_surface_first(std::span<const voxel::Cell> cells);

}  // namespace tf
