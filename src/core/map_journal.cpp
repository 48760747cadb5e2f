#include "core/map_journal.h"

#include <algorithm>
#include <exception>
#include <set>

#include "base/log.h"
#include "runtime/config.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

std::string_view or_default(std::string_view address, std::string_view fallback) {
  return address.empty() ? fallback : address;
}

}  // namespace

MapJournalSettings MapJournalSettings::from_config(const ServerConfig& config) {
  return {.max_journal = config.max_map_mutation_journal,
          .air_catchup_enabled = config.map_air_catchup_enabled,
          .air_batch_limit = config.map_air_catchup_batch_limit};
}

MapJournalOverflow::MapJournalOverflow()
    : std::runtime_error(
          "map mutation journal overflow; reconnect required for a contiguous terrain snapshot") {}

MapMutationJournal::MapMutationJournal(WorldManager& world, MapJournalSettings settings, MapJournalSink& sink,
                                       RuntimeMetrics* metrics)
    : settings_(settings), sink_(sink), metrics_(metrics) {
  bind(world);
}

MapMutationJournal::~MapMutationJournal() {
  unbind();
}

void MapMutationJournal::bind(WorldManager& world) {
  unbind();
  token_ = world.subscribe_mutations(
      [this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) { record(x, y, z, solid); });
  world_ = &world;
  sequence_ = 0;
  journal_.clear();
  clear_all_positions();
}

void MapMutationJournal::unbind() {
  if (world_ != nullptr && token_) world_->unsubscribe_mutations(*token_);
  world_ = nullptr;
  token_.reset();
}

// ---- recording --------------------------------------------------------------

void MapMutationJournal::record(int x, int y, int z, bool solid) {
  if (!solid) {
    // The world would swallow a throw here and the change would go
    // unnumbered, so a failing reaction must not stop the count.
    try {
      sink_.cell_removed({x, y, z});
    } catch (const std::exception& e) {
      log().error("Entity support reaction failed for removed cell ({}, {}, {})\n{}", x, y, z, e.what());
    }
  }
  ++sequence_;
  // A change made while nobody loads is part of every later snapshot.
  if (std::none_of(connections_.begin(), connections_.end(),
                   [](const auto& c) { return c.second.loading(); }))
    return;
  journal_.emplace_back(sequence_, voxel::Cell{x, y, z});
  enforce_limit();
}

void MapMutationJournal::enforce_limit() {
  const std::size_t limit =
      static_cast<std::size_t>(std::max(MapJournalSettings::MIN_JOURNAL, settings_.max_journal));
  while (journal_.size() > limit) {
    const std::uint64_t dropped = journal_.front().first;
    journal_.pop_front();
    for (auto& [id, state] : connections_)
      if (state.loading() && *state.cell_watermark < dropped) flag_overflow(state);
  }
}

void MapMutationJournal::flag_overflow(ConnectionState& state) {
  if (state.cell_overflow) return;
  state.cell_overflow = true;
  if (metrics_ != nullptr) ++metrics_->map_mutation_overflows;
}

void MapMutationJournal::prune() {
  std::optional<std::uint64_t> lowest;
  for (const auto& [id, state] : connections_)
    if (state.loading()) lowest = std::min(lowest.value_or(*state.cell_watermark), *state.cell_watermark);
  if (!lowest) {
    journal_.clear();
    return;
  }
  while (!journal_.empty() && journal_.front().first <= *lowest) journal_.pop_front();
}

// ---- snapshot mark ----------------------------------------------------------

void MapMutationJournal::mark_map_snapshot_complete(MapJournalConnectionId connection,
                                                    std::string_view address) {
  ConnectionState& state = connections_[connection];
  state.address = std::string(address);
  // Only a client that is loading a map receives a snapshot.
  state.in_game = false;
  state.cell_replay.reset();
  if (token_) {
    state.cell_watermark = sequence_;
    state.cell_overflow = false;
  }
  state.air_replay.reset();
  if (settings_.air_catchup_enabled && world_ != nullptr) {
    AirReplayLease lease;
    lease.columns = world_->snapshot_air_overrides();
    if (!lease.columns.empty()) {
      std::size_t cells = 0;
      for (const auto& column : lease.columns) cells += std::get<2>(column).count();
      log().info("Join air catch-up armed for {}: {} cells in {} columns", or_default(address, "?"), cells,
                 lease.columns.size());
      state.air_replay = std::move(lease);
    }
  }
  prune();
}

// ---- air catch-up -----------------------------------------------------------

bool MapMutationJournal::replay_map_air_overrides(MapJournalConnectionId connection,
                                                  std::optional<int> player_id) {
  const auto it = connections_.find(connection);
  if (it == connections_.end() || !it->second.air_replay) return true;
  AirReplayLease& lease = *it->second.air_replay;
  if (!player_id) throw std::runtime_error("pre-snapshot terrain repair requires an admitted player id");
  const int batch = std::max(1, settings_.air_batch_limit);
  auto advance = [&lease] {
    // A column whose mask is empty has nothing to send and is skipped.
    while (lease.remaining_mask.none() && lease.column_index < lease.columns.size()) {
      const auto& [x, y, mask] = lease.columns[lease.column_index++];
      lease.current_x = x;
      lease.current_y = y;
      lease.remaining_mask = mask;
    }
    return lease.remaining_mask.any();
  };
  for (int sent = 0; sent < batch; ++sent) {
    if (!advance()) break;
    std::size_t z = 0;
    while (!lease.remaining_mask.test(z)) ++z;
    // Lowest z first; the bit clears only once its packets went out, so a
    // failed send is retried on the next frame.
    sink_.send_cell_state(connection, {lease.current_x, lease.current_y, static_cast<int>(z)}, *player_id);
    lease.remaining_mask.reset(z);
  }
  if (advance()) return false;
  it->second.air_replay.reset();
  return true;
}

// ---- cell replay ------------------------------------------------------------

void MapMutationJournal::fail_catchup(MapJournalConnectionId connection, const ConnectionState& state) {
  log().warning("Disconnecting {}: map mutation journal overflow during join",
                or_default(state.address, "<unknown>"));
  sink_.disconnect(connection, OVERFLOW_DISCONNECT_REASON);
  throw MapJournalOverflow();
}

MapMutationJournal::CellReplayLease MapMutationJournal::build_lease(MapJournalConnectionId connection,
                                                                    ConnectionState& state) {
  const std::uint64_t position = *state.cell_watermark;
  CellReplayLease lease;
  lease.target_sequence = sequence_;
  // Every record above the position must still be here; an empty journal
  // with changes outstanding is as much a gap as a late first record.
  if (lease.target_sequence > position && (journal_.empty() || journal_.front().first > position + 1)) {
    flag_overflow(state);
    fail_catchup(connection, state);
  }
  std::set<voxel::Cell> seen;
  for (const auto& [sequence, cell] : journal_) {
    if (sequence <= position) continue;
    if (sequence > lease.target_sequence) break;
    // The first change fixes the place: a multi-cell build arrives base first.
    if (seen.insert(cell).second) lease.cells.push_back(cell);
  }
  return lease;
}

void MapMutationJournal::replay_map_mutations(MapJournalConnectionId connection,
                                              std::optional<int> player_id) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  ConnectionState& state = it->second;
  while (state.cell_watermark && sequence_ > *state.cell_watermark) {
    if (state.cell_overflow) fail_catchup(connection, state);
    if (!state.cell_replay) state.cell_replay = build_lease(connection, state);
    CellReplayLease& lease = *state.cell_replay;
    if (!lease.cells.empty() && !player_id)
      throw std::runtime_error("canonical terrain catch-up requires an admitted player id");
    const int actor = player_id.value_or(0);
    for (; lease.next_index < lease.cells.size(); ++lease.next_index)
      sink_.send_cell_state(connection, lease.cells[lease.next_index], actor);
    state.cell_watermark = lease.target_sequence;
    state.cell_replay.reset();
    prune();
  }
  if (state.cell_overflow) fail_catchup(connection, state);
}

// ---- connection lifecycle ---------------------------------------------------

void MapMutationJournal::connection_entered_game(MapJournalConnectionId connection) {
  const auto it = connections_.find(connection);
  if (it != connections_.end()) it->second.in_game = true;
  prune();
}

void MapMutationJournal::reset_connection(MapJournalConnectionId connection) {
  const auto it = connections_.find(connection);
  if (it != connections_.end()) {
    ConnectionState fresh;
    fresh.address = std::move(it->second.address);
    it->second = std::move(fresh);
  }
  prune();
}

void MapMutationJournal::forget_connection(MapJournalConnectionId connection) {
  connections_.erase(connection);
  prune();
}

void MapMutationJournal::clear_all_positions() {
  for (auto& [id, state] : connections_) {
    state.cell_watermark.reset();
    state.cell_overflow = false;
    state.cell_replay.reset();
    state.air_replay.reset();
  }
}

bool MapMutationJournal::is_loading(MapJournalConnectionId connection) const {
  const auto it = connections_.find(connection);
  return it != connections_.end() && it->second.loading();
}

std::optional<std::uint64_t> MapMutationJournal::cell_watermark(MapJournalConnectionId connection) const {
  const auto it = connections_.find(connection);
  return it == connections_.end() ? std::nullopt : it->second.cell_watermark;
}

bool MapMutationJournal::overflowed(MapJournalConnectionId connection) const {
  const auto it = connections_.find(connection);
  return it != connections_.end() && it->second.cell_overflow;
}

}  // namespace tf
