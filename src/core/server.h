#pragma once

// The one object a running server consists of. Its constructor builds every
// long-lived service and keeps it as a public member; every service gets the
// server object and reaches the others through these members. The server also
// owns the players, the connections, player-id allocation and the mode event
// queue through which synchronous game code reaches the mode and plugins.
//
// Everything here belongs to the gameplay thread.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/deadline_timers.h"
#include "base/mt19937.h"
#include "base/random_source.h"
#include "base/stop_deadline.h"
#include "core/mode_event.h"
#include "core/network_loop.h"
#include "entities/attached_entities.h"
#include "runtime/config.h"

struct _ENetHost;
struct _ENetPeer;

namespace asio {
class io_context;
}

namespace tf {

class Clock;
class NetworkThread;
class PeerLink;
struct NetEvent;
struct PeerEndpoint;
class TelemetryService;
namespace hud {
struct HudState;
}
struct RuntimeMetrics;
class Connection;
class Player;
class Team;
class BaseMode;
class SimulationRuntime;
class EntityRegistry;
class PluginManager;
class BanManager;
class ProjectileEngine;
class RocketTurretController;
class FireController;
class ChemicalGooController;
class VoteManager;
class TeamBalancer;
class AnticheatReportState;
class EscapeWatchState;
struct SpawnIntel;
class BotSkillBalancer;
class BotStimulusBus;
class BotDirector;
class ReplicationService;
class RoundLifecycle;
class MatchTransitionService;
class WorldMutationService;
class WorldManager;
class MapJournalSink;
class MapMutationJournal;
class JoinPasswordGate;
class MapResourceService;
class TerrainRepairService;
class CorpseLifecycle;
class CombatSystem;
class TerrainActionSystem;
class ConstructionSafetyService;
class PrefabActionService;
class DeployableActionService;
class OrientedActionService;
class DebugParityManager;
class A2SHandler;
class SteamMasterService;
struct ObjectiveIdleBook;
struct AirstrikeWarnings;
class RenewalMasterService;
class SteamP2PService;
struct EntityContext;
struct MapEntity;
struct BlastRequest;
namespace protocol {
struct UseOrientedItem;
}  // namespace protocol

// The configured UDP game port cannot be bound; the message tells the operator what to do.
class ServerBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int CLIENT_PROTOCOL_VERSION = 168;

// Nothing when the connect data is the protocol version we speak; 10
// (client out of date) when it is lower or missing; 3 (server out of date)
// when it is higher.
std::optional<int> protocol_version_refusal(std::optional<std::int64_t> data);

class TumbleforgeServer {
 public:
  // Hook events that would re-bind a departed id once its leave hook ran.
  static constexpr std::string_view LEAVER_REACQUIRE_EVENTS[] = {"on_player_spawn", "on_player_team_change"};
  // Hook events of a leaver that are still settled before its leave hook:
  // after it, its id may already belong to a newcomer.
  static constexpr std::string_view LEAVER_SETTLE_EVENTS[] = {"on_player_death", "on_player_kill",
                                                              "on_blocks_destroyed", "on_blocks_built"};
  // Time one tick's packet drain may take before the rest waits for the next tick.
  static constexpr double PACKET_DRAIN_TIME_BUDGET_SECONDS = 0.004;
  static constexpr double DEFERRED_DRAIN_LOG_INTERVAL_SECONDS = 10.0;
  // Far below ENet's default: no client packet comes near it.
  static constexpr size_t ENET_MAX_PACKET_BYTES = 1 << 20;

  // `telemetry` may be null: the server then keeps one of its own without a
  // logging runtime. The clock must outlive the server.
  TumbleforgeServer(ServerConfig config, const Clock& clock, TelemetryService* telemetry = nullptr);
  ~TumbleforgeServer();
  TumbleforgeServer(const TumbleforgeServer&) = delete;
  TumbleforgeServer& operator=(const TumbleforgeServer&) = delete;

  // ------------------------------------------------------------ members, in construction order
  ServerConfig config;
  const Clock& clock;
  // Choices that need not reproduce anything on the client (music tracks and
  // the like). Seeded from the wall clock; tests put a fixed seed in.
  Mt19937 rng;
  // One-shot callbacks on the server's monotonic clock, run at the start of
  // every tick (a trailing colour relay, a retried spectator admission).
  DeadlineTimers timers;
  // Replaces `rng` for such choices when set (tests script their draws).
  RandomSource* random_source = nullptr;
  bool running = false;
  // Wall time the status publisher started; the console's `status` and the
  // final status file share it as their uptime base. None without a status file.
  std::optional<double> status_started_at;
  bool _stopping = false;
  bool _stopped = false;
  // The one bound of this server's stop for all it still writes; serve()
  // shares it with its caller, whose log's stop takes what is left of it.
  std::shared_ptr<StopDeadline> stop_deadline = std::make_shared<StopDeadline>();
  // The bound a writer closed now shares: stop_deadline at the stop, else
  // `own` (a writer closed at a mode's end, or by a server gone unstopped).
  StopDeadline& write_deadline(StopDeadline& own) { return _stopping ? *stop_deadline : own; }
  _ENetHost* host = nullptr;
  long long loop_count = 0;
  int tick_rate;
  double tick_interval;
  tsl::ordered_map<int, std::shared_ptr<Player>> players;
  tsl::ordered_map<_ENetPeer*, std::shared_ptr<Connection>> connections;
  std::set<int> reserved_player_ids;
  std::unique_ptr<EntityRegistry> entity_registry;
  std::map<int, int> _radar_station_counts;
  // Riot-shield anchors by bearer id (entities/attached_entities.h).
  std::map<int, RiotShieldRecord> _riot_shield_entities;
  std::unique_ptr<PluginManager> plugin_manager;
  std::unique_ptr<BanManager> ban_manager;
  // Failed admin credentials (/admin and /claimhost) per login key: the count
  // and the monotonic time of the latest; kept for the life of the process.
  std::map<std::string, std::pair<int, double>> admin_login_failures;
  // Set by the first successful /claimhost; never reset.
  bool room_host_claimed = false;
  std::unique_ptr<ProjectileEngine> projectile_engine;
  std::unique_ptr<RocketTurretController> rocket_turret_controller;
  std::unique_ptr<FireController> fire_controller;
  std::unique_ptr<ChemicalGooController> goo_controller;
  std::unique_ptr<VoteManager> vote_manager;
  std::unique_ptr<TeamBalancer> team_balance;
  std::unique_ptr<AnticheatReportState> anticheat_report;  // created on the first report tick
  std::unique_ptr<EscapeWatchState> escape_watch;          // made by the first watch pass
  // What threat-aware spawn selection remembers for the current mode and map.
  std::unique_ptr<SpawnIntel> _spawn_intel;
  std::unique_ptr<BotSkillBalancer> bot_skill_balance;
  InboundPacketQueue _pending_ingame_packets;
  std::unique_ptr<BotStimulusBus> bot_stimuli;
  TelemetryService* telemetry = nullptr;
  RuntimeMetrics* metrics = nullptr;
  std::unique_ptr<ReplicationService> replication;
  std::unique_ptr<RoundLifecycle> round_lifecycle;
  std::unique_ptr<MatchTransitionService> match_transition;
  std::unique_ptr<WorldMutationService> world_mutations;
  std::unique_ptr<SimulationRuntime> simulation_runtime;
  std::deque<ModeEvent> _mode_events;
  tsl::ordered_map<int, std::unique_ptr<Team>> teams;
  std::unique_ptr<WorldManager> world_manager;
  // The join catch-up journal of the world's terrain changes and where its
  // repairs go (the sink outlives the journal, the world outlives both).
  std::unique_ptr<MapJournalSink> map_journal_sink;
  std::unique_ptr<MapMutationJournal> map_journal;
  std::optional<Rgb> fog_color_override;
  std::unique_ptr<MapResourceService> map_resources;
  std::unique_ptr<TerrainRepairService> terrain_repair;
  std::unique_ptr<CorpseLifecycle> corpse_lifecycle;
  std::unique_ptr<CombatSystem> combat;
  // Building, digging and painting by hand (world/terrain_actions.h).
  std::unique_ptr<TerrainActionSystem> terrain_actions;
  std::unique_ptr<ConstructionSafetyService> construction;
  std::unique_ptr<PrefabActionService> prefab_actions;
  std::unique_ptr<DeployableActionService> deployable_actions;
  std::unique_ptr<OrientedActionService> oriented_actions;
  std::unique_ptr<DebugParityManager> debug_parity;
  std::unique_ptr<A2SHandler> a2s_handler;
  std::unique_ptr<SteamMasterService> steam_master;
  std::unique_ptr<RenewalMasterService> renewal_master;
  std::unique_ptr<SteamP2PService> steam_p2p;
  std::unique_ptr<BaseMode> mode;
  std::unique_ptr<BotDirector> bots;
  // The join password gate (lockout table); rebuilt by gate_for() when the
  // configuration object changes.
  std::unique_ptr<JoinPasswordGate> join_password_gate;

  // This round's award rows went out; their encoded packets, one per
  // playable team in team order, kept for joiners on the end screen.
  bool _game_stats_sent = false;
  std::vector<std::vector<std::uint8_t>> _game_stats_packets;
  // The music family last switched to for everyone; none after a stop.
  std::optional<std::string> audio_music_family;
  // Billboards and team rule flags for late joiners (session/hud_packets.h);
  // created on first use, forgotten by a rollover.
  std::shared_ptr<hud::HudState> hud_state;
  // Each player's last pose for the objective modes' idle test; created on first use.
  std::shared_ptr<ObjectiveIdleBook> objective_idle_book;
  // The objective airstrike targets whose siren already sounded; created on first use.
  std::shared_ptr<AirstrikeWarnings> airstrike_warned_targets;

  // A uniform draw in [0, 1) from `random_source`, else from `rng`.
  double random();

  // ------------------------------------------------------------ players and mode events
  // Lowest id below max_players that is neither a player nor reserved; -1 when none.
  int get_next_player_id() const;
  // How many ids below max_players are neither a player's nor reserved.
  int free_player_slots() const;
  // First player, in table order, whose lower-cased name begins with `name` lower-cased.
  Player* get_player_by_name(std::string_view name) const;
  // Queues a hook for the next mode phase; drops and counts it when the queue is full.
  void queue_mode_event(std::string name, std::vector<ModeEventArg> args = {});
  // Settles the leaver's queued events, then runs the mode's and the
  // plugins' leave hooks at once.
  void _run_player_leave_hooks(const std::shared_ptr<Player>& player);
  // Takes the leaver's queued events out of the queue: its deaths, kills and
  // block events are delivered now (mode, then plugins), its spawns and team
  // changes dropped. Every departure, a bot's too, runs it before the leave
  // hook: after that hook, and later on, the id may be a newcomer's.
  void _settle_leaver_events(const std::shared_ptr<Player>& player);
  // Runs one hook now; a failure is logged under "<label> failed" and swallowed.
  void _drive_hook_now(std::string_view label, const std::function<void()>& hook);
  void respawn_player(Player& player);
  void reset_round_runtime();
  EntityContext _build_entity_ctx() const;
  void _radar_station_added(int team);
  void _radar_station_removed(int team);

  // ------------------------------------------------------------ start and stop
  // Binds the port, installs the intercept, loads the map and starts the
  // mode, the outside services, plugins and bots; sets `running`. Throws on
  // any failure; stop() then cleans up whatever came up.
  void start();
  // Spawns the network loop and the game loop on `io`; `done` runs once both
  // have ended (after stop() cleared `running`), with the error of a loop
  // that failed, if any.
  void spawn_loops(asio::io_context& io, std::function<void(std::exception_ptr)> done);
  // Retires everything in order and releases the host last. Idempotent; it
  // runs to the end without waiting, so calls never interleave.
  void stop();
  // The stop is coming: nothing starts now only to be stopped (the bot
  // worker host starts no worker). Returns at once; stop() does the rest.
  void stop_asked();
  static void _assert_udp_port_available(int port);
  std::vector<_ENetHost*> _create_enet_hosts(int port, int max_connections);
  // A raw datagram on the game port; true when a service answered it.
  bool _intercept(std::uint32_t host, std::uint16_t port, std::span<const std::uint8_t> data);

  // ------------------------------------------------------------ network loop
  // Handles what the network thread delivered (connects, disconnects,
  // packets, release notifications, queries), in arrival order; answers how
  // many events it handled. Without a running network thread it first runs
  // one network pass (at most `network_event_budget` ENet events) itself.
  int _net_update();
  int _handle_network_events();
  // Connect of a peer that no network thread serves (its fields are read
  // here); the network thread's connects go through _on_connect_event.
  void _on_connect_sync(_ENetPeer* peer, std::uint32_t data);
  void _on_connect_event(const std::shared_ptr<const PeerEndpoint>& endpoint, std::uint32_t data);
  void _on_disconnect_sync(_ENetPeer* peer);
  void _on_receive_sync(_ENetPeer* peer, std::vector<std::uint8_t> data);
  void _configure_peer_throttle(_ENetPeer* peer);
  void _announce_player_left(Connection& connection, Player& player);
  bool _queue_ingame_packet(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t> data);
  // The first phase of every tick.
  void _drain_ingame_packets();
  void _handle_ingame_packet(const QueuedPacket& packet);
  void _note_deferred_drain(size_t handled);

  // ---- Connections that have not joined (pre_join_limits.cpp) ----
  // At most one line per this many seconds for each kind of drop below.
  static constexpr double PRE_JOIN_DROP_LOG_INTERVAL_SECONDS = 10.0;
  // How long a connection may take from its connect to its join, whatever
  // it sends. A full map streams as about a megabyte (1,046,273 bytes for a
  // generated 512 x 512 hills map), a little over a minute at 16 KB/s; five
  // minutes leave room for a bigger map on a poor link and a player who
  // lingers in the team menu. While the client is asked for the join
  // password, that time-out comes on top; the time starts again when the
  // password is given, when the first join of the way in makes it a player
  // (which then has as long again to send the first frame that brings it
  // into the game) and when a scene reload takes a client out of the game.
  // A client that was not in the game keeps its deadline through reloads.
  static constexpr double JOIN_DEADLINE_SECONDS = 300.0;
  // What the map stream of a scene reload adds to the deadline of a client
  // still on its way in: the time it took, at most this much per reload and
  // this much over all of them, so map changes never keep it for good.
  static constexpr double JOIN_RELOAD_ALLOWANCE_SECONDS = 30.0;
  static constexpr double JOIN_RELOAD_ALLOWANCE_TOTAL_SECONDS = 120.0;
  // Connections dropped for sending no session ticket in time, new
  // connections refused or old ones dropped at their address's share, and
  // connections dropped for not joining in time.
  std::int64_t ticket_timeouts = 0;
  std::int64_t pre_join_limit_drops = 0;
  std::int64_t join_timeouts = 0;
  // Whether a new connection from `client_key` may stay. At its address's
  // share of connections that have not joined, the oldest one that has sent
  // no ticket makes room; false when every one of them has.
  bool _admit_pre_join(const std::string& client_key, const std::string& address);
  // Drops the connection when its ticket has not come by the deadline.
  void _arm_ticket_deadline(Connection& connection);
  void _expire_ticketless(ConnectionRef ref);
  // (Re-)arms the connection's join deadline; it drops the connection,
  // whatever it sent, when it is not in the game by _join_due().
  void _arm_join_deadline(Connection& connection);
  double _join_due(const Connection& connection);
  void _expire_unjoined(ConnectionRef ref);
  // Ends a connection that never joined at once, freeing its peer.
  void _drop_pre_join(Connection& connection, int reason);

  Connection* get_connection(const _ENetPeer* peer) const;
  // Hands the packets queued so far to the network thread now.
  void flush_network();
  // The network thread, once start() created the host; nullptr before.
  NetworkThread* network() const { return network_.get(); }
  _ENetPeer* peer_of(const Connection& connection) const;

  // Live connections by id and generation. ENet frees packets (and calls
  // their release notification) during service, flush, reset and host
  // destruction; a notification looks its connection up here and finds
  // nothing once the connection is gone or its slot was reused.
  std::optional<ConnectionRef> connection_ref(const Connection& connection) const;
  Connection* find_connection(std::uint32_t id, std::uint32_t generation) const;
  Connection* find_connection(ConnectionRef ref) const { return find_connection(ref.id, ref.generation); }

  // ------------------------------------------------------------ periodic services (every tick)
  void _process_respawns();
  void _run_periodic_services();

  // ------------------------------------------------------------ broadcasts (broadcasts.cpp)
  // Which connections receive a packet that goes to more than one client:
  // only connections in game, and for packets that name a player only those
  // that were told about that player.
  void broadcast(std::span<const std::uint8_t> data, const Player* exclude = nullptr, bool reliable = true,
                 bool gameplay = true, bool record_mutation = true,
                 std::optional<int> known_player_id = std::nullopt);
  void broadcast_team(int team_id, std::span<const std::uint8_t> data);
  // Answers the number of connections sent to.
  int broadcast_known_player_packet(std::span<const std::uint8_t> data, int player_id, bool reliable = true,
                                    const Player* exclude = nullptr);
  int broadcast_known_entity_packet(std::span<const std::uint8_t> data, int entity_id, bool reliable = true);
  void broadcast_destroy_entity(int entity_id);
  // CreateEntity to every in-game connection that does not know the id yet;
  // nothing for a server-only entity.
  void broadcast_create_entity(const MapEntity& entity);
  // ChangeEntity action 1 (set position) to every in-game connection.
  void broadcast_change_entity_position(const MapEntity& entity);
  void _broadcast_create_player(Player& player, const std::array<double, 3>& spawn);
  void broadcast_set_score(const Team& team, std::optional<int> reason = std::nullopt);
  void broadcast_message(std::string_view message, std::optional<int> chat_type = std::nullopt);
  // Terrain packets of the plain broadcast; joiners are caught up from the cell journal.
  void _record_map_mutation(std::span<const std::uint8_t> data);
  std::uint64_t _map_mutation_sequence = 0;
  void _prune_map_mutations();
  void _forget_departed_player_id(int player_id);
  void broadcast_player_left(int player_id);
  // False when the text was refused (nothing sent).
  bool broadcast_localised_overlay(std::string_view text, const std::vector<std::string>& parameters,
                                   bool localise_parameters, bool override_previous = false);

  // ------------------------------------------------------------ world reveal (world_reveal.cpp)
  // Brings a joined client up to date before it enters the game; false when
  // it must be tried again on the client's next frame.
  bool reveal_world_to(Connection& connection);
  void _send_join_audio(Connection& connection);
  void _repair_dead_join_respawn(Connection& connection);
  // The greeting and the message of the day, once per connection.
  void send_join_greeting(Connection& connection);
  void send_team_full_notice(Connection& connection);

  // ------------------------------------------------------------ projectiles and blasts (projectiles/)
  // The "projectiles" tick phase: advances the engine and resolves its outcomes.
  void _update_grenades(double dt);
  // The one blast every explosion goes through.
  void _apply_blast(const BlastRequest& request);
  // True when terrain blocks the segment between the two points.
  bool _blocked_los(double x0, double y0, double z0, double x1, double y1, double z1) const;
  // Registers a validated launch with the engine and shows it; false when refused.
  bool spawn_grenade(Player& player, const protocol::UseOrientedItem& packet);

  // ------------------------------------------------------------ operations of other parts of the server
  void _broadcast_world_updates();

  // The event loop the server's loops run on; nullptr until spawn_loops().
  asio::io_context* io_context() const { return io_; }

  // The connection-related state the network loop keeps between passes.
  struct NetworkState;

 private:
  friend class NetworkTestAccess;
  void _create_world_manager();
  // Loads config.map_name() into the world; throws when it cannot be loaded.
  void _load_configured_map();
  void _retire_network_for_shutdown();
  void _deactivate_mode_for_shutdown();
  void _cancel_connection_tasks();
  void _load_plugins();
  void _start_bots();
  // Creates the connection of a new peer in a fresh registry slot.
  std::shared_ptr<Connection> register_connection(std::unique_ptr<PeerLink> link);
  void _accept_connect(_ENetPeer* peer, std::uint32_t data, std::unique_ptr<PeerLink> link);
  void _handle_network_event(NetEvent& event);
  void _log_disconnect_cause(const std::string& address, const NetEvent& event);
  void unregister_connection(const Connection& connection);
  void drain_pre_join_queues();
  void start_network_thread(asio::io_context& io);

  std::unique_ptr<TelemetryService> owned_telemetry_;
  std::unique_ptr<NetworkState> net_;
  std::unique_ptr<NetworkThread> network_;
  std::optional<double> last_deferred_drain_log_;
  // Pacing of the pre-join drop lines: when the last went out and how many
  // drops it has not told of yet.
  struct DropLogPace {
    std::optional<double> last;
    std::int64_t untold = 0;
    // Counts one drop; when a line is due, the drops it tells of.
    std::optional<std::int64_t> note(double now, double interval) {
      ++untold;
      if (last && now - *last < interval) return std::nullopt;
      last = now;
      const std::int64_t told = untold;
      untold = 0;
      return told;
    }
  };
  DropLogPace ticket_timeout_log_;
  DropLogPace pre_join_limit_log_;
  DropLogPace join_timeout_log_;
  asio::io_context* io_ = nullptr;
};

}  // namespace tf
