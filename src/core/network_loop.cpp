#include "core/network_loop.h"

#include <enet/enet.h>
#include <fmt/format.h>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/map_journal.h"
#include "runtime/metrics.h"
#include "core/network_thread.h"
#include "core/server.h"
#include "session/round_lifecycle.h"
#include "discovery/discovery_services.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

}  // namespace

// ------------------------------------------------------------------ one pass

int TumbleforgeServer::_net_update() {
  if (network_ && !network_->threaded()) network_->run_inline_pass();
  return _handle_network_events();
}

// Runs whenever the network thread has delivered something, between two
// steps, never inside one. Pre-join packets are handled right after the
// events that brought them, in arrival order.
int TumbleforgeServer::_handle_network_events() {
  if (!network_) return 0;
  std::vector<NetEvent> events = network_->take_events();
  for (NetEvent& event : events) {
    try {
      _handle_network_event(event);
    } catch (const std::exception& error) {
      log().error("Error in net_update: {}", error.what());
    }
  }
  drain_pre_join_queues();
  return static_cast<int>(events.size());
}

void TumbleforgeServer::_handle_network_event(NetEvent& event) {
  switch (event.kind) {
    case NetEvent::Kind::connect:
      log().info("ENET CONNECT from {} data={}", event.endpoint->address, event.data);
      _on_connect_event(event.endpoint, event.data);
      break;
    case NetEvent::Kind::disconnect: {
      const std::string address = event.endpoint ? event.endpoint->address : std::string("unknown");
      log().info("ENET DISCONNECT from {}", address);
      _log_disconnect_cause(address, event);
      _on_disconnect_sync(event.peer);
      break;
    }
    case NetEvent::Kind::receive:
      _on_receive_sync(event.peer, std::move(event.bytes));
      break;
    case NetEvent::Kind::release:
      release_reliable_packet(event.release.release());
      break;
    case NetEvent::Kind::query:
      _intercept(event.host, event.port, std::span<const std::uint8_t>(event.query.data(), event.query_size));
      break;
  }
}

// Every end the server or its transport makes is told with its cause; a
// client that leaves by itself needs no second line.
void TumbleforgeServer::_log_disconnect_cause(const std::string& address, const NetEvent& event) {
  switch (event.end) {
    case NetEvent::End::client:
      return;
    case NetEvent::End::timeout:
      log().info("Connection {} timed out: nothing acknowledged for {:.1f} s", address, event.silent_seconds);
      return;
    case NetEvent::End::server: {
      const int reason = static_cast<int>(event.data);
      const auto name = enum_name(static_cast<DISCONNECT>(reason));
      log().info("Connection {} ended by the server with reason {} ({})", address, reason,
                 name ? *name : std::string_view("unknown"));
      return;
    }
  }
}

// ------------------------------------------------------------------ connect

void TumbleforgeServer::_on_connect_sync(ENetPeer* peer, std::uint32_t data) {
  _accept_connect(peer, data, make_enet_peer_link(peer));
}

void TumbleforgeServer::_on_connect_event(const std::shared_ptr<const PeerEndpoint>& endpoint,
                                          std::uint32_t data) {
  _accept_connect(endpoint->peer, data, make_network_peer_link(*network_, endpoint));
}

void TumbleforgeServer::_accept_connect(ENetPeer* peer, std::uint32_t data, std::unique_ptr<PeerLink> link) {
  const std::string address = link->address();
  log().info("New connection from {} (proto_ver={})", address, data);

  if (config.require_protocol_version) {
    if (std::optional<int> reason = protocol_version_refusal(data)) {
      log().info("Rejected client {} with protocol {} (reason {})", address, data, *reason);
      link->disconnect(*reason);
      return;
    }
  }

  const std::string key = address_host(link.get(), this);
  if (std::optional<BanEntry> ban = ban_manager->is_banned(key)) {
    log().info("Rejected banned client {} ({})", address, escape_control(ban->reason));
    link->disconnect(ban->until != 0.0 ? ERROR_TEMP_BANNED : ERROR_BANNED);
    return;
  }
  if (std::optional<int> reason = vote_manager->match_kick_reason(key)) {
    log().info("Rejected vote-kicked client {} until the match ends", address);
    link->disconnect(*reason);
    return;
  }

  std::shared_ptr<Connection> connection;
  if (auto existing = connections.find(peer); existing != connections.end()) {
    connection = existing->second;
  } else {
    if (!_admit_pre_join(key, address)) {
      link->drop(ERROR_FULL);
      return;
    }
    // The network thread configures the throttle of the peers it serves.
    if (network_ == nullptr) _configure_peer_throttle(peer);
    connection = register_connection(std::move(link));
    connection->client_key = key;
    connection->connected_at = clock.monotonic();
    connection->unjoined_since = connection->connected_at;
    connections.emplace(peer, connection);
    _arm_ticket_deadline(*connection);
    _arm_join_deadline(*connection);
  }
  connection->on_connect(data);
}

// With 0, ENet never lowers the share of unreliable packets (world updates)
// it lets through to this peer.
void TumbleforgeServer::_configure_peer_throttle(ENetPeer* peer) {
  const int deceleration = std::clamp(config.unreliable_throttle_deceleration, 0,
                                      static_cast<int>(ENET_PEER_PACKET_THROTTLE_SCALE));
  peer->packetThrottleDeceleration = static_cast<enet_uint32>(deceleration);
}

// ------------------------------------------------------------------ disconnect

// The order lets every service release what belongs to the departing id
// before the id can be reused.
void TumbleforgeServer::_on_disconnect_sync(ENetPeer* peer) {
  auto found = connections.find(peer);
  if (found == connections.end()) {
    steam_p2p->forget_peer(peer);
    return;
  }
  std::shared_ptr<Connection> connection = found->second;
  connections.erase(found);

  _pending_ingame_packets.remove_connection(
      ConnectionRef{connection->connection_id(), connection->generation()});
  if (map_journal) map_journal->forget_connection(connection->connection_id());
  _prune_map_mutations();
  connection->release_reserved_player_id();

  // Held until the session has let go of it: the table's entry may be the
  // last owner of the player.
  std::shared_ptr<Player> player;
  if (Player* joined = connection->player) {
    if (auto entry = players.find(joined->id); entry != players.end() && entry->second.get() == joined) {
      player = entry->second;
    }
    log().info("Player {} disconnected", escape_control(joined->name));
    renewal_master->accumulate_departing_player(*joined);
    if (player) _run_player_leave_hooks(player);
    round_lifecycle->forget_player(joined->id);
    if (auto team = teams.find(joined->team); team != teams.end()) team->second->remove_player(*joined);
    if (player) players.erase(joined->id);
    _announce_player_left(*connection, *joined);
    broadcast_player_left(joined->id);
    _forget_departed_player_id(joined->id);
  } else if (!connection->carried_player_name.empty()) {
    // Taken off by a map change and gone before its next join.
    log().info("Player {} disconnected", escape_control(connection->carried_player_name));
  }

  connection->on_disconnect();
  player.reset();
  steam_p2p->forget_peer(peer);
  unregister_connection(*connection);
}

void TumbleforgeServer::_announce_player_left(Connection& connection, Player& player) {
  if (_stopping || player.is_bot) return;
  if (connection.disconnect_reason == ERROR_MATCH_ENDED) return;
  if (player.team != TEAM1 && player.team != TEAM2) return;
  if (!connection.in_game) return;
  if (!broadcast_localised_overlay("PLAYER_LEFT", {player.name}, false)) {
    log().debug("PLAYER_LEFT skipped for {}", py_repr(player.name));
  }
}

// ------------------------------------------------------------------ receive

void TumbleforgeServer::_on_receive_sync(ENetPeer* peer, std::vector<std::uint8_t> data) {
  auto found = connections.find(peer);
  if (found == connections.end()) return;
  const std::shared_ptr<Connection>& connection = found->second;
  if (connection->player != nullptr) {
    _queue_ingame_packet(connection, std::move(data));
    return;
  }
  // Before the join a peer's packets are handled in arrival order right after
  // this pass, from a short queue of its own: a peer that has not joined
  // cannot make unbounded work.
  connection->queue_pre_join_packet(std::move(data));
}

void TumbleforgeServer::drain_pre_join_queues() {
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& [peer, connection] : connections) {
    if (connection->pending_pre_join_packets() > 0) waiting.push_back(connection);
  }
  for (const std::shared_ptr<Connection>& connection : waiting) {
    if (get_connection(connection->peer()) != connection.get()) continue;
    try {
      connection->drain_pre_join_packets();
    } catch (const std::exception& error) {
      log().error("Error in net_update: {}", error.what());
    }
  }
}

bool TumbleforgeServer::_queue_ingame_packet(const std::shared_ptr<Connection>& connection,
                                             std::vector<std::uint8_t> data) {
  const ConnectionRef ref{connection->connection_id(), connection->generation()};
  if (!_pending_ingame_packets.push(ref, std::move(data))) {
    ++metrics->dropped_ingame_packets;
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ drain (first phase of every tick)

// Bounded by count and by time: after a stall the backlog is worked off over
// several ticks, in order, instead of making one very long tick.
void TumbleforgeServer::_drain_ingame_packets() {
  if (_pending_ingame_packets.empty()) return;
  const size_t budget = static_cast<size_t>(std::max(1, config.packet_drain_budget));
  const double deadline = clock.monotonic() + PACKET_DRAIN_TIME_BUDGET_SECONDS;
  QueuedPacket packet;
  for (size_t handled = 0; handled < budget; ++handled) {
    if (handled > 0 && clock.monotonic() >= deadline && !_pending_ingame_packets.empty()) {
      _note_deferred_drain(handled);
      return;
    }
    if (!_pending_ingame_packets.pop(packet)) return;
    _handle_ingame_packet(packet);
  }
}

void TumbleforgeServer::_handle_ingame_packet(const QueuedPacket& packet) {
  Connection* connection = find_connection(packet.connection);
  // A connection replaced on its peer, or gone, is skipped.
  if (connection == nullptr || get_connection(connection->peer()) != connection) return;
  if (Player* player = connection->player) {
    auto registered = players.find(player->id);
    if (registered == players.end() || registered->second.get() != player) return;
  }
  try {
    connection->on_receive(packet.data);
  } catch (const std::exception& error) {
    log().error("Error processing in-game packet: {}", error.what());
  }
}

void TumbleforgeServer::_note_deferred_drain(size_t handled) {
  LoopAccounting& loop = metrics->loop;
  ++loop.deferred_packet_drains;
  const double now = clock.monotonic();
  if (last_deferred_drain_log_ && now - *last_deferred_drain_log_ < DEFERRED_DRAIN_LOG_INTERVAL_SECONDS)
    return;
  last_deferred_drain_log_ = now;
  log().info(
      "Packet drain reached its time budget after {} packet(s); {} wait for the next tick ({} such drains)",
      handled, _pending_ingame_packets.size(), loop.deferred_packet_drains);
}

}  // namespace tf
