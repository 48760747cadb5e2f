#include "session/loader_handshake.h"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "player/player_services.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "session/initial_info_builder.h"
#include "session/match_transition.h"
#include "session/roster_ledger.h"
#include "session/state_data_builder.h"
#include "session/terrain_repair.h"
#include "world/map_metadata.h"
#include "world/map_prefabs.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using Executor = asio::any_io_executor;

Logger& log() {
  static Logger& logger = get_logger("session.connection");
  return logger;
}

// Map-sync chunk building runs here, never on the gameplay thread.
constexpr double VALIDATION_WAIT_SLICE = 0.25;  // seconds
// Map-stream chunks one connection may have queued and unacknowledged, and
// how often a full window looks again.
constexpr std::size_t MAP_SYNC_WINDOW_CHUNKS = 64;
constexpr double MAP_SYNC_WINDOW_POLL = 0.005;  // seconds

asio::thread_pool& map_sync_workers() {
  static asio::thread_pool pool(2);
  return pool;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

asio::awaitable<void, Executor> sleep_for(double value) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(seconds(value));
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The running mode, asked through plain functions so the coroutines below
// only test a pointer.
BaseMode* handshake_mode(const TumbleforgeServer& server) {
  return server.mode.get();
}

bool mode_ships_own_map(const TumbleforgeServer& server) {
  return server.mode != nullptr && server.mode->offered_hooks.send_pre_validation_map_data;
}

// Holds the world's map-sync lock for one stream. A grant that comes after
// the stream gave up is passed straight on; the lock is released once, and
// only to the world it was taken from.
struct MapSyncLockClaim {
  bool granted = false;
  bool abandoned = false;
  std::shared_ptr<asio::steady_timer> wake;
};

class MapSyncLockHold {
 public:
  MapSyncLockHold(TumbleforgeServer& server, WorldManager* world) : server_(server), world_(world) {}
  ~MapSyncLockHold() { release(); }
  MapSyncLockHold(const MapSyncLockHold&) = delete;
  MapSyncLockHold& operator=(const MapSyncLockHold&) = delete;
  void hold() { held_ = true; }
  void release() {
    if (!held_) return;
    held_ = false;
    if (server_.world_manager.get() == world_) world_->map_sync_lock.unlock();
  }

 private:
  TumbleforgeServer& server_;
  WorldManager* world_;
  bool held_ = false;
};

struct ChunkBuild {
  bool finished = false;
  SharedMapSyncChunks chunks;
  std::shared_ptr<asio::steady_timer> wake;
};

// Hands a finished build back to its waiting stream (on the gameplay thread).
std::function<void(SharedMapSyncChunks)> finish(const std::shared_ptr<ChunkBuild>& build) {
  return [build](SharedMapSyncChunks built) {
    build->chunks = std::move(built);
    build->finished = true;
    build->wake->cancel();
  };
}

// Waits for the build. The worker is always waited for, so the map-sync lock
// is never released, nor the stream given up, while it still runs.
asio::awaitable<SharedMapSyncChunks, Executor> wait_for_build(const std::shared_ptr<ChunkBuild>& build) {
  while (!build->finished) {
    build->wake->expires_after(std::chrono::milliseconds(100));
    std::error_code ignored;
    co_await build->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return build->chunks;
}

using ChunkJob = std::function<SharedMapSyncChunks()>;

// Runs `job` on the map-sync workers and resumes with its chunks on the
// gameplay thread; a job that throws gives none. Callers pass named objects:
// a temporary in a co_await expression is not safe with every compiler.
asio::awaitable<SharedMapSyncChunks, Executor> build_on_workers(const ChunkJob& job) {
  auto build = std::make_shared<ChunkBuild>();
  build->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  const Executor gameplay = co_await asio::this_coro::executor;
  asio::post(map_sync_workers(), [job, gameplay, done = finish(build)]() mutable {
    SharedMapSyncChunks chunks;
    try {
      chunks = job();
    } catch (const std::exception& error) {
      log().warning("Map-sync fallback build failed: {}", error.what());
    }
    asio::post(gameplay, [done = std::move(done), chunks = std::move(chunks)] { done(chunks); });
  });
  co_return co_await wait_for_build(build);
}

void bind_to_journal(Connection& connection) {
  if (connection.server.map_journal) {
    connection.server.map_journal->mark_map_snapshot_complete(connection.connection_id(),
                                                              connection.address());
  }
}

// When the snapshot's stream could not be built: the full stream of the file
// once more, and failing that the live map's own chunker. Both are built on
// the workers from data frozen on the gameplay thread (the file bytes, a copy
// of the map), and the journal is bound in the turn that froze them. Null
// when the stream stopped being current or no chunks came out.
asio::awaitable<SharedMapSyncChunks, Executor> build_fallback_chunks(Connection& connection,
                                                                     WorldManager& world,
                                                                     const std::function<bool()>& current) {
  const std::shared_ptr<const MapSyncSnapshot> file_snapshot = world.capture_map_sync(ColumnSet{}, true);
  bind_to_journal(connection);
  const ChunkJob from_file = [file_snapshot] { return file_snapshot->build_chunks(); };
  SharedMapSyncChunks chunks = co_await build_on_workers(from_file);
  if (!current()) co_return nullptr;
  if (chunks) {
    world.cache_map_sync(*file_snapshot, chunks);
    co_return chunks;
  }
  if (!world.map) co_return nullptr;
  auto frozen = std::make_shared<const voxel::VXL>(static_cast<const voxel::VXL&>(*world.map));
  bind_to_journal(connection);
  const ChunkJob from_map = [frozen] {
    return std::make_shared<const MapSyncChunks>(frozen->get_chunker().iter());
  };
  chunks = co_await build_on_workers(from_map);
  if (!current()) co_return nullptr;
  co_return chunks;
}

}  // namespace

int map_sync_percent(std::size_t index, std::size_t count) {
  if (count == 0) return 1;
  return static_cast<int>(index * 100 / count) + 1;
}

void send_map_sync_stream(Connection& connection, const MapSyncChunks& chunks) {
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  protocol::MapSyncStart start;
  start.size = static_cast<std::int32_t>(total);
  connection.send(start.generate(), true, MAP_SYNC_START_FRAME_PREFIX);
  const std::size_t count = chunks.size();
  protocol::MapSyncChunk chunk_packet;
  for (std::size_t i = 0; i < count; ++i) {
    chunk_packet.percent_complete = static_cast<std::uint8_t>(map_sync_percent(i, count));
    chunk_packet.data = chunks[i];
    connection.send(chunk_packet.generate(), true, STATE_FRAME_PREFIX);
  }
  connection.send(protocol::MapSyncEnd{}.generate(), true, STATE_FRAME_PREFIX);
}

namespace {

// The stream over a real transport: at most MAP_SYNC_WINDOW_CHUNKS chunks
// queued and unacknowledged at once. False when the stream stopped being
// current on the way.
asio::awaitable<bool, Executor> send_map_sync_stream_paced(Connection& connection,
                                                           const MapSyncChunks& chunks, std::size_t total,
                                                           const std::function<bool()>& current) {
  protocol::MapSyncStart start;
  start.size = static_cast<std::int32_t>(total);
  connection.send(start.generate(), true, MAP_SYNC_START_FRAME_PREFIX);
  std::deque<std::int64_t> in_flight;
  protocol::MapSyncChunk chunk_packet;
  const std::size_t count = chunks.size();
  for (std::size_t i = 0; i < count; ++i) {
    while (in_flight.size() >= MAP_SYNC_WINDOW_CHUNKS) {
      if (!connection.reliable_unacked_through(in_flight.front())) {
        in_flight.pop_front();
        continue;
      }
      co_await sleep_for(MAP_SYNC_WINDOW_POLL);
      if (!current()) co_return false;
    }
    chunk_packet.percent_complete = static_cast<std::uint8_t>(map_sync_percent(i, count));
    chunk_packet.data = chunks[i];
    connection.send(chunk_packet.generate(), true, STATE_FRAME_PREFIX);
    in_flight.push_back(connection.reliable_send_index);
  }
  connection.send(protocol::MapSyncEnd{}.generate(), true, STATE_FRAME_PREFIX);
  co_return true;
}

}  // namespace

std::string skybox_for(const TumbleforgeServer& server) {
  if (server.world_manager && server.world_manager->map_metadata.skybox_name) {
    if (auto name = normalize_skybox_name(*server.world_manager->map_metadata.skybox_name)) return *name;
  }
  if (auto name = normalize_skybox_name(server.config.default_skybox)) return *name;
  log().warning("Invalid default_skybox; using {}", DEFAULT_SKYBOX_NAME);
  return DEFAULT_SKYBOX_NAME;
}

// ---------------------------------------------------------------- the handshake

asio::awaitable<bool, Executor> Connection::send_connection_data(bool require_map_validation) {
  // A joined client is past its handshake; a new one would stream the map
  // and StateData for another id into it.
  if (player != nullptr) co_return false;
  if (!_join_password_cleared()) {
    log().warning("Withheld connection data from {}: join password not given", address());
    co_return false;
  }
  // A kept connection gets the new scene from its reload, not from a
  // handshake of its own.
  if (scene_transition_armed) co_return false;
  // A map or mode change was accepted: this client waits for the new scene,
  // then claims a slot and is sent the new map and mode.
  if (MatchTransitionService* transition = server.match_transition.get();
      transition != nullptr && transition->holding_new_handshakes()) {
    if (const auto held = admit_pre_join_log("Holding the handshake for a map change"))
      log().info("Holding the handshake of {} until the map change has set up the new map{}", address(),
                 held_back_note(*held));
    if (!co_await transition->wait_for_new_scene(*this)) co_return false;
    if (player != nullptr) co_return false;
  }
  log().info("Sending connection data to {}", address());
  // Until this run has sent both, NewPlayerConnection waits.
  map_sent = false;
  state_sent = false;
  if (!_claim_player_slot()) co_return false;
  send_info();
  if (BaseMode* mode = handshake_mode(server)) mode->send_pre_validation_map_data(*this);
  if (!co_await send_map_data(require_map_validation)) co_return false;
  if (!_claim_player_slot()) co_return false;
  send_state_data(reserved_player_id.value_or(-1));
  send_skybox();
  send_existing_players();
  co_return true;
}

bool Connection::_claim_player_slot() {
  if (reserved_player_id) return true;
  // Nothing is held for a client on its way out: its departure has been
  // handled, or will be once, and would leave the id behind.
  if (leaving()) return false;
  int id = server.get_next_player_id();
  if (id < 0 && server.bots && server.bots->make_room_for_human()) id = server.get_next_player_id();
  if (id < 0) {
    log().warning("Server full, rejecting {}", address());
    disconnect(ERROR_FULL);
    return false;
  }
  reserved_player_id = id;
  server.reserved_player_ids.insert(id);
  return true;
}

// The field goes with the set's entry, so that no later release (a scene
// reset, a departure) takes back an id that has passed to a newcomer.
void Connection::release_reserved_player_id() {
  if (!reserved_player_id) return;
  server.reserved_player_ids.erase(*reserved_player_id);
  reserved_player_id.reset();
}

void Connection::send_info() {
  const InitialInfoContent info = initial_info_for(server, *this);
  const std::vector<std::uint8_t> trailer = initial_info_trailer(*this);
  send(info.to_packet(trailer).generate(), true, INFO_FRAME_PREFIX);
  log().info("Sent InitialInfo to {} map={} mode_key={} crc={}", address(), escape_control(info.map_name),
             info.mode_key, info.checksum);
}

asio::awaitable<bool, Executor> Connection::send_map_data(bool require_validation) {
  log().debug("Sending map data to {}", address());
  bump_epoch();
  const std::uint64_t stream_epoch = epoch();
  WorldManager* const world = server.world_manager.get();
  const std::weak_ptr<ServerVXL> stream_map = world != nullptr ? world->map : nullptr;
  const ServerVXL* const stream_map_ptr = world != nullptr ? world->map.get() : nullptr;
  const std::function<bool()> current = [&] {
    if (epoch() != stream_epoch || server._stopping || server.world_manager.get() != world) return false;
    if (world == nullptr) return true;
    // The weak reference tells a new map at the old address from the old map.
    return world->map.get() == stream_map_ptr && (stream_map_ptr == nullptr || !stream_map.expired());
  };

  const std::uint32_t server_crc = world != nullptr ? world->map_file_crc : 0U;

  // The wait goes in short slices so that a client that leaves (or a newer
  // stream) ends it at once instead of holding the task, and with it a
  // server stop, for the whole wait.
  std::optional<Bytes> reply;
  const double deadline = server.clock.monotonic() + MAP_VALIDATION_TIMEOUT;
  for (;;) {
    const double left = deadline - server.clock.monotonic();
    if (!(left > 0.0)) break;
    try {
      reply = co_await wait_for(protocol::MapDataValidation::ID, std::min(left, VALIDATION_WAIT_SLICE));
      break;
    } catch (const std::system_error& error) {
      // A stream overtaken while it waited (newer stream, disconnect, stop)
      // ends quietly, without a stray validation reply. A map change alone
      // is noticed after the reply, like every other check.
      if (error.code() == asio::error::operation_aborted) co_return false;
      if (epoch() != stream_epoch || server._stopping) co_return false;
    }
  }

  std::optional<std::uint32_t> client_crc;
  if (!reply) {
    log().warning("Client {} timed out sending MapDataValidation", address());
    if (require_validation) co_return false;
  } else {
    try {
      const auto validation = protocol::MapDataValidation::from_body(std::span(*reply).subspan(1));
      client_crc = static_cast<std::uint32_t>(validation.crc);
      log().info("Client sent map CRC: {}", validation.crc);
    } catch (const std::exception& error) {
      // An unreadable answer is no answer: the client gets the full stream.
      log().debug("Unreadable MapDataValidation from {}: {}", address(), error.what());
    }
  }

  protocol::MapDataValidation answer;
  answer.crc = static_cast<std::int32_t>(server_crc);
  send(answer.generate(), true, STATE_FRAME_PREFIX);
  co_await sleep_for(MAP_VALIDATION_SETTLE);
  if (!current()) co_return false;

  const bool ships_own_map = mode_ships_own_map(server);
  const bool crc_match = client_crc.has_value() && server_crc != 0 && *client_crc == server_crc;
  const bool delta = crc_match && server.config.map_sync_mode == "auto" && !ships_own_map;

  SharedMapSyncChunks chunks;
  if (world != nullptr) {
    // One joiner at a time captures and builds. A stream that gives up while
    // waiting passes a late grant straight on.
    auto claim = std::make_shared<MapSyncLockClaim>();
    claim->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    world->map_sync_lock.lock_async([claim, world, &server = server] {
      if (claim->abandoned) {
        if (server.world_manager.get() == world) world->map_sync_lock.unlock();
        return;
      }
      claim->granted = true;
      claim->wake->cancel();
    });
    while (!claim->granted) {
      if (!current()) {
        claim->abandoned = true;
        co_return false;
      }
      claim->wake->expires_after(std::chrono::milliseconds(100));
      std::error_code ignored;
      co_await claim->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    MapSyncLockHold lock(server, world);
    lock.hold();
    if (!current()) co_return false;

    // The snapshot and the journal position come from the same turn of the
    // event loop, so no terrain change can fall between them.
    const ColumnSet columns = world->dirty_columns;
    const std::shared_ptr<const MapSyncSnapshot> snapshot = world->capture_map_sync(columns, !delta);
    bind_to_journal(*this);

    auto build = std::make_shared<ChunkBuild>();
    build->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    const Executor gameplay = co_await asio::this_coro::executor;
    build_map_sync_chunks_async(
        snapshot, [](std::function<void()> task) { asio::post(map_sync_workers(), std::move(task)); },
        [gameplay](std::function<void()> task) { asio::post(gameplay, std::move(task)); }, finish(build));
    chunks = co_await wait_for_build(build);
    if (!current()) co_return false;
    if (chunks) {
      world->cache_map_sync(*snapshot, chunks);
    } else {
      // The fallback builds under the same lock: one joiner at a time.
      chunks = co_await build_fallback_chunks(*this, *world, current);
      if (!current()) co_return false;
      if (chunks && client_crc && *client_crc != server_crc) {
        log().warning(
            "Client/server map file CRC mismatch for {}: client={} server={} \u2014 streaming full world "
            "state",
            address(), *client_crc, server_crc);
      }
    }
    lock.release();
  }

  if (!chunks) {
    log().warning("No map chunker available for {}", address());
    co_return false;
  }

  std::size_t total = 0;
  for (const auto& chunk : *chunks) total += chunk.size();
  log().info("Prepared map sync for {}: chunks={} size={} server_file_crc={} mode={}", address(),
             chunks->size(), total, server_crc, delta ? "delta" : "full");

  if (link().enet_peer() == nullptr) {
    send_map_sync_stream(*this, *chunks);
  } else {
    // ENet walks a peer's whole send queue on every pass, so a mass join
    // that queued every chunk at once would stall the gameplay thread. Each
    // stream keeps a window of chunks in flight instead.
    if (!co_await send_map_sync_stream_paced(*this, *chunks, total, current)) co_return false;
  }
  map_sent = true;
  log().info("Map data sent to {} ({} chunks)", address(), chunks->size());
  co_return true;
}

void Connection::send_state_data(int player_id) {
  StateDataContent state = build_state_data(server, player_id);
  if (flight_profile_capable && state.prefabs.empty() && server.world_manager) {
    state.prefabs = map_prefabs(server.config, server.world_manager->map_name);
  }
  send(state.to_packet().generate(), true, STATE_FRAME_PREFIX);
  if (BaseMode* mode = handshake_mode(server)) mode->send_post_state_data(*this);
  state_sent = true;
}

void Connection::send_skybox() {
  protocol::SkyboxData skybox;
  skybox.value = skybox_for(server);
  send(skybox.generate(), true, INFO_FRAME_PREFIX);
}

void Connection::send_existing_players(Player* new_player) {
  for (const auto& [id, held] : server.players) {
    if (!held || held.get() == new_player) continue;
    Player& player = *held;
    const bool corpse = server.corpse_lifecycle && server.corpse_lifecycle->active_for_join(player);
    if (!((player.alive && player.spawned) || player.team == TEAM_SPECTATOR || corpse)) continue;
    send(build_create_player(player).generate(), true, INFO_FRAME_PREFIX);
    remember_player_life(*this, player);
    protocol::SetColor color;
    color.player_id = static_cast<std::uint8_t>(player.id);
    color.value = protocol::unpack_color(static_cast<std::uint32_t>(player.block_color) & 0xFFFFFFU);
    send(color.generate(), true, INFO_FRAME_PREFIX);
    if (corpse) send_player_death(*this, player, &server);
  }
}

// ---------------------------------------------------------------- the journal's sink

namespace {

class ConnectionJournalSink final : public MapJournalSink {
 public:
  explicit ConnectionJournalSink(TumbleforgeServer& server) : server_(server) {}

  void send_cell_state(MapJournalConnectionId id, const voxel::Cell& cell, int actor_id) override {
    Connection* connection = find(id);
    if (connection == nullptr || !server_.terrain_repair) return;
    for (const auto& packet : server_.terrain_repair->canonical_packets(cell.x, cell.y, cell.z, actor_id)) {
      connection->send(packet, true);
    }
  }
  void disconnect(MapJournalConnectionId id, int reason) override {
    if (Connection* connection = find(id)) connection->disconnect(reason);
  }
  // Entities attached to the voxel react to losing it.
  void cell_removed(const voxel::Cell& cell) override {
    if (!server_.entity_registry) return;
    const EntityCell key{cell.x, cell.y, cell.z};
    if (!server_.entity_registry->has_support_at(key)) return;
    server_.entity_registry->support_removed(key, server_._build_entity_ctx());
  }

 private:
  Connection* find(MapJournalConnectionId id) const {
    for (const auto& [peer, connection] : server_.connections) {
      if (connection && connection->connection_id() == id) return connection.get();
    }
    return nullptr;
  }
  TumbleforgeServer& server_;
};

}  // namespace

std::unique_ptr<MapJournalSink> make_map_journal_sink(TumbleforgeServer& server) {
  return std::make_unique<ConnectionJournalSink>(server);
}

}  // namespace tf
