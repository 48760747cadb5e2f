#pragma once

// The join catch-up of the terrain. A joiner's map snapshot and its entry
// into the game can be seconds apart, and the plain broadcast skips a client
// that is not yet in game. This journal numbers every committed cell change
// the world publishes, remembers for each joining connection the number its
// snapshot contains, keeps the changed cells while anyone is loading, and at
// the reveal re-sends the final state of every cell changed since that
// snapshot, once per cell, in the order of first change. A joiner whose
// records were dropped at the limit is disconnected instead of being left
// with a silently different map. A second lane re-sends cells destroyed
// before the snapshot (air catch-up), a bounded batch per client frame.
// Gameplay thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "voxel/vxl.h"
#include "world/world_manager.h"

namespace tf {

struct RuntimeMetrics;
struct ServerConfig;

using MapJournalConnectionId = std::uint32_t;

struct MapJournalSettings {
  static constexpr int MIN_JOURNAL = 64;

  int max_journal = 8192;  // records; never fewer than MIN_JOURNAL
  bool air_catchup_enabled = false;
  int air_batch_limit = 256;  // cells per client frame; never fewer than 1

  static MapJournalSettings from_config(const ServerConfig& config);
};

// Where the journal's output goes, so the journal itself needs no network.
class MapJournalSink {
 public:
  virtual ~MapJournalSink() = default;
  // Sends, reliably, the packets that bring this connection's copy of the
  // cell to the world's present state (read at send time, so a cell changed
  // many times goes out once, final). May throw: the replay keeps its place
  // and the next attempt resumes at this cell.
  virtual void send_cell_state(MapJournalConnectionId connection, const voxel::Cell& cell, int actor_id) = 0;
  virtual void disconnect(MapJournalConnectionId connection, int reason) = 0;
  // A cell became empty: entities resting on it react before the change is
  // numbered, whoever removed it.
  virtual void cell_removed(const voxel::Cell&) {}
};

// The catch-up of a connection can no longer be contiguous; the connection
// has already been told to disconnect.
class MapJournalOverflow : public std::runtime_error {
 public:
  MapJournalOverflow();
};

class MapMutationJournal {
 public:
  static constexpr int OVERFLOW_DISCONNECT_REASON = 13;

  // Subscribes to the world at once. The world must outlive the journal or
  // be left through bind() or unbind() before it goes away.
  MapMutationJournal(WorldManager& world, MapJournalSettings settings, MapJournalSink& sink,
                     RuntimeMetrics* metrics = nullptr);
  ~MapMutationJournal();
  MapMutationJournal(const MapMutationJournal&) = delete;
  MapMutationJournal& operator=(const MapMutationJournal&) = delete;

  // A new map's world: leaves the previous one, subscribes to this one and
  // starts numbering from 0 with every connection's position, flag and
  // replay cleared.
  void bind(WorldManager& world);
  void unbind();

  // Right after the connection's map snapshot was captured, under the
  // world's map-sync lock, so that the position and the snapshot describe
  // the same moment. `address` names the peer in log lines ("" for none).
  void mark_map_snapshot_complete(MapJournalConnectionId connection, std::string_view address);
  // One air catch-up batch; true once nothing is left to send.
  bool replay_map_air_overrides(MapJournalConnectionId connection, std::optional<int> player_id);
  // Sends every cell changed since the connection's snapshot. Throws
  // MapJournalOverflow (after disconnecting it) when records it needs are gone.
  void replay_map_mutations(MapJournalConnectionId connection, std::optional<int> player_id);

  // The connection is in game: it stops holding records.
  void connection_entered_game(MapJournalConnectionId connection);
  // A scene reload: back to no position until the next map transfer.
  void reset_connection(MapJournalConnectionId connection);
  void forget_connection(MapJournalConnectionId connection);

  // ---- read-only state ----
  std::uint64_t sequence() const { return sequence_; }
  std::size_t journal_size() const { return journal_.size(); }
  bool is_loading(MapJournalConnectionId connection) const;
  std::optional<std::uint64_t> cell_watermark(MapJournalConnectionId connection) const;
  bool overflowed(MapJournalConnectionId connection) const;

 private:
  struct CellReplayLease {
    std::uint64_t target_sequence = 0;
    std::vector<voxel::Cell> cells;
    std::size_t next_index = 0;
  };
  struct AirReplayLease {
    std::vector<std::tuple<int, int, WorldManager::AirMask>> columns;
    std::size_t column_index = 0;
    int current_x = 0;
    int current_y = 0;
    WorldManager::AirMask remaining_mask;
  };
  struct ConnectionState {
    std::string address;
    bool in_game = false;
    std::optional<std::uint64_t> cell_watermark;
    bool cell_overflow = false;
    std::optional<CellReplayLease> cell_replay;
    std::optional<AirReplayLease> air_replay;
    bool loading() const { return !in_game && cell_watermark.has_value(); }
  };

  void record(int x, int y, int z, bool solid);
  void enforce_limit();
  void prune();
  void flag_overflow(ConnectionState& state);
  [[noreturn]] void fail_catchup(MapJournalConnectionId connection, const ConnectionState& state);
  CellReplayLease build_lease(MapJournalConnectionId connection, ConnectionState& state);
  void clear_all_positions();

  WorldManager* world_ = nullptr;
  std::optional<int> token_;
  MapJournalSettings settings_;
  MapJournalSink& sink_;
  RuntimeMetrics* metrics_;

  std::uint64_t sequence_ = 0;
  std::deque<std::pair<std::uint64_t, voxel::Cell>> journal_;  // in sequence order
  std::map<MapJournalConnectionId, ConnectionState> connections_;
};

}  // namespace tf
