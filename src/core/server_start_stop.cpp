#include <arpa/inet.h>
#include <enet/enet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "admin/admin_services.h"
#include "admin/commands.h"
#include "admin/map_survey.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "combat/anticheat_report.h"
#include "constructs/prefab_actions.h"
#include "core/enet_compressor.h"
#include "core/network_thread.h"
#include "core/server.h"
#include "core/server_network_state.h"
#include "discovery/discovery_services.h"
#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "player/player.h"
#include "player/team.h"
#include "session/connection.h"
#include "session/dispatch.h"
#include "session/match_transition.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

void ensure_enet_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) throw std::runtime_error("ENet could not be initialised");
    std::atexit(enet_deinitialize);
  });
}

template <class Step>
void logged_step(std::string_view failure_text, Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    log().error("{}\n{}", failure_text, error.what());
  } catch (...) {
    log().error("{}", failure_text);
  }
}

}  // namespace

// ------------------------------------------------------------------ port and host

// ENet reports a taken address the same way as a shortage of memory, so the
// port is tried first with a plain socket.
void TumbleforgeServer::_assert_udp_port_available(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
    ::close(fd);
  }
  if (error == 0) return;
  if (error == EADDRINUSE || error == EACCES) {
    throw ServerBindError(
        fmt::format("Cannot start Tumbleforge: UDP port {} is already in use or reserved. Stop the other "
                    "server using that "
                    "port, change server.port in config.toml, or launch with --port {}.",
                    port, port + 1));
  }
  throw ServerBindError(fmt::format("Cannot start Tumbleforge: UDP port {} could not be bound: [Errno {}] {}",
                                    port, error, std::strerror(error)));
}

// The network shards' hosts, all on `port` (see NetworkThread); the first
// is the server's `host`.
std::vector<_ENetHost*> TumbleforgeServer::_create_enet_hosts(int port, int max_connections) {
  _assert_udp_port_available(port);
  ensure_enet_initialised();
  const int shards = max_connections > 0
                         ? NetworkThread::shard_count_for(max_connections, std::thread::hardware_concurrency())
                         : 0;
  std::vector<_ENetHost*> hosts;
  for (int i = 0; i < shards; ++i) {
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(port);
    ENetHost* created = create_network_shard_host(address, max_connections, shards > 1);
    if (created == nullptr) {
      for (ENetHost* made : hosts) enet_host_destroy(made);
      hosts.clear();
      break;
    }
    created->maximumPacketSize = ENET_MAX_PACKET_BYTES;
    hosts.push_back(created);
  }
  if (hosts.empty()) {
    throw std::runtime_error(fmt::format(
        "ENet could not create its UDP host on port {}. The port may have been taken after the availability "
        "check; verify the port is still free and that max_connections={} is valid.",
        port, max_connections));
  }
  return hosts;
}

bool TumbleforgeServer::_intercept(std::uint32_t address_host_value, std::uint16_t port,
                                   std::span<const std::uint8_t> data) {
  if (!a2s_handler) return false;
  return a2s_handler->intercept(DatagramAddress{address_host_value, port}, data);
}

// ------------------------------------------------------------------ start

void TumbleforgeServer::start() {
  if (_stopping || _stopped) throw std::runtime_error("a stopped TumbleforgeServer cannot be restarted");

  const std::optional<std::string> code = canonical_mode_code(config.game_mode());
  std::optional<ModeClass> mode_class = code ? get_mode_class(*code) : std::nullopt;
  if (!mode_class) {
    throw std::invalid_argument(
        fmt::format("game.default_mode {} is not a registered game mode; expected one of: {}",
                    py_repr(config.game_mode()), fmt::join(registered_mode_codes(), ", ")));
  }
  config.default_mode = *code;

  log().info("Starting Tumbleforge server on port {}", config.port);
  register_all_packet_handlers();
  register_all_commands();
  const std::vector<_ENetHost*> hosts = _create_enet_hosts(config.port, config.max_connections);
  host = hosts.front();
  for (_ENetHost* shard_host : hosts) {
    if (!use_selective_range_coder(shard_host)) {
      for (_ENetHost* made : hosts) enet_host_destroy(made);
      host = nullptr;
      throw std::runtime_error("ENet could not create its range coder");
    }
  }
  // From here the hosts belong to the network threads (or, until the loops
  // run, to the inline passes): the raw-datagram intercept is theirs.
  const int deceleration = std::clamp(config.unreliable_throttle_deceleration, 0,
                                      static_cast<int>(ENET_PEER_PACKET_THROTTLE_SCALE));
  network_ = std::make_unique<NetworkThread>(hosts, config.network_event_budget, deceleration,
                                             config.max_connections, clock);
  if (hosts.size() > 1) log().info("ENet served by {} network threads on port {}", hosts.size(), config.port);
  log().info("A2S/LAN intercept registered");

  _load_configured_map();

  mode = mode_class->create(*this);
  mode->on_mode_start();

  steam_master->start();
  renewal_master->start();
  steam_p2p->start();

  _load_plugins();
  _start_bots();

  running = true;
  log().info("Server started: {}", escape_control(config.server_name()));
}

void TumbleforgeServer::_load_plugins() {
  if (!config.plugins_enabled) {
    log().info("Plugin loading disabled by configuration");
    return;
  }
  int loaded = 0;
  try {
    loaded = load_external_plugins(*plugin_manager, config.plugins_path, config.plugin_allowlist,
                                   config.plugin_denylist);
  } catch (const std::exception& error) {
    // A plugin never stops the start.
    log().error("Plugin loading failed: {}", error.what());
  }
  if (loaded > 0) log().info("Loaded {} plugin(s)", loaded);
}

// With a [bots] table its `enabled` decides; without one the legacy
// `[game] bot_count` starts a fixed population of that size.
void TumbleforgeServer::_start_bots() {
  std::optional<int> initial_count;
  if (config.bots.configured) {
    if (!config.bots.enabled) return;
  } else {
    if (config.bot_count <= 0) return;
    config.bots.population_mode = "fixed";
    config.bots.max_bots = config.bot_count;
    initial_count = config.bot_count;
  }
  bots = std::make_unique<BotDirector>(*this);
  bots->start(initial_count);
  log().info("Bot runtime started with {} bot(s)", bots->bots.size());
}

// ------------------------------------------------------------------ stop

void TumbleforgeServer::stop_asked() {
  if (bots) bots->stop_asked();
}

void TumbleforgeServer::stop() {
  if (_stopped || _stopping) return;
  log().info("Stopping server...");
  _stopping = true;
  running = false;
  // A map or mode change caught by the stop is given up, noted before the
  // stop's last line; it says nothing after it.
  if (match_transition) match_transition->abandon_for_stop();
  // So is a look at the maps folder: its thread may be held by the device.
  if (vote_manager) vote_manager->survey().stop();

  _deactivate_mode_for_shutdown();
  _cancel_connection_tasks();
  if (bots) {
    logged_step("Bot runtime shutdown failed", [&] { bots->close(); });
    bots.reset();
  }
  if (steam_p2p) logged_step("Steam relay shutdown failed", [&] { steam_p2p->close(); });
  if (steam_master) logged_step("Steam master shutdown failed", [&] { steam_master->close(); });
  if (renewal_master) logged_step("Renewal master shutdown failed", [&] { renewal_master->close(); });
  if (debug_parity) logged_step("Debug parity shutdown failed", [&] { debug_parity->close(); });
  if (prefab_actions) logged_step("Prefab runtime shutdown failed", [&] { prefab_actions->close(); });

  _retire_network_for_shutdown();
  // The ban list and the anticheat report are written by workers: the newest
  // of each gets what is left of the stop's one bound, so a device that
  // stopped answering holds the stop no longer, and the log says what it
  // did not take.
  if (ban_manager) logged_step("Ban list flush failed", [&] { ban_manager->close(stop_deadline->left()); });
  if (anticheat_report)
    logged_step("Anticheat report flush failed", [&] { anticheat_report->close(stop_deadline->left()); });
  _stopped = true;
  log().info("Server stopped");
}

void TumbleforgeServer::_deactivate_mode_for_shutdown() {
  if (!mode) return;
  logged_step("Mode end-sequence cancellation failed", [&] { mode->cancel_end_sequence(); });
  logged_step("Mode deactivation failed", [&] { mode->deactivate(); });
}

// Pre-join work lives in the connections (their queues and waiters); it is
// retired with them in _retire_network_for_shutdown, before the host goes.
void TumbleforgeServer::_cancel_connection_tasks() {}

// No ENet peer may be used after its host is released, so the peers go first.
void TumbleforgeServer::_retire_network_for_shutdown() {
  std::vector<std::pair<ENetPeer*, std::shared_ptr<Connection>>> taken(connections.begin(),
                                                                       connections.end());
  connections.clear();
  _pending_ingame_packets.clear();
  _mode_events.clear();
  reserved_player_ids.clear();

  for (auto& [peer, connection] : taken) {
    Player* player = connection->player;
    if (player != nullptr && player->connection == connection.get()) player->connection = nullptr;
    logged_step("Connection retirement failed", [&] { connection->retire_for_server_shutdown(); });
    // From here a release notification of this connection's packets finds nothing.
    unregister_connection(*connection);
    // A network thread disconnects every peer it serves itself, right before its final flush.
    if (network_ == nullptr && peer != nullptr) enet_peer_disconnect(peer, 0);
  }

  players.clear();
  for (auto& [team_id, team] : teams) {
    team->players.clear();
    team->intel_holder = nullptr;
  }
  taken.clear();

  if (network_ != nullptr) {
    // Disconnects every peer, flushes and destroys the host, after the
    // thread (if any) has stopped.
    host = nullptr;
    network_->finish();
  } else if (host != nullptr) {
    // A host that never got its network thread (start failed before).
    enet_host_flush(host);
    ENetHost* released = host;
    host = nullptr;
    enet_host_destroy(released);
  }
}

}  // namespace tf
