/*
 * Builds the game server object from its configuration and supplies the shared operations that its
 * services reach through it. The constructor creates the services in dependency order, most of
 * them holding a reference back to the server, so they find each other through its members. Player
 * lookups, the mode event queue and the entity context read and change that common state directly.
 * When a player leaves, queued events naming them are dropped or delivered before the leave hooks
 * run. Connections live in reusable slots, and an id paired with a generation tells a current
 * occupant from a former one.
 */
#include "core/server.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "bots/runtime/bot_services.h"
#include "combat/anticheat_report.h"
#include "modes/escape_watch_pass.h"
#include "combat/combat_services.h"
#include "combat/combat_system.h"
#include "core/map_journal.h"
#include "runtime/metrics.h"
#include "core/network_thread.h"
#include "core/server_network_state.h"
#include "constructs/prefab_actions.h"
#include "constructs/prefab_registry.h"
#include "session/round_lifecycle.h"
#include "session/match_transition.h"
#include "session/terrain_repair.h"
#include "session/world_mutations.h"
#include "world/construction_safety.h"
#include "world/terrain_actions.h"
#include "core/tick_scheduler.h"
#include "discovery/discovery_services.h"
#include "entities/entity_services.h"
#include "projectiles/blast.h"
#include "projectiles/oriented_actions.h"
#include "projectiles/projectile_engine.h"
#include "projectiles/projectile_impacts.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/player_services.h"
#include "world/spawn_selection.h"
#include "player/team.h"
#include "session/connection.h"
#include "session/loader_handshake.h"
#include "session/password_gate.h"
#include "session/world_update_replication.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// An empty result means the versions match exactly. A missing version counts as an old client, so
// no value and CLIENT_PROTOCOL_VERSION - 1 get the same refusal, while CLIENT_PROTOCOL_VERSION + 1
// blames the server.
std::optional<int> protocol_version_refusal(std::optional<std::int64_t> data) {
  if (!data || *data < CLIENT_PROTOCOL_VERSION) return ERROR_CLIENT_OUT_OF_DATE;
  if (*data > CLIENT_PROTOCOL_VERSION) return ERROR_SERVER_OUT_OF_DATE;
  return std::nullopt;
}

// The order below is the wiring other services rely on: the tick scheduler
// exists before the construct service (which commits in its phase), and
// the metrics before anything that counts into them.
TumbleforgeServer::TumbleforgeServer(ServerConfig server_config, const Clock& server_clock,
                                     TelemetryService* server_telemetry)
    : config(std::move(server_config)),
      clock(server_clock),
      rng(static_cast<std::int64_t>(server_clock.wall() * 1000.0)),
      tick_rate(config.tick_rate),
      tick_interval(1.0 / std::max(1, config.tick_rate)),
      net_(std::make_unique<NetworkState>()) {
  set_movement_authority(config.movement_authority);
  // Compared without regard to case, so "Client" in the configuration gives the warning too.
  if (lowered(config.movement_authority) == "client") {
    log().warning(
        "movement_authority=client: echoing client positions (interim mode until physics parity is reached)");
  }
  entity_registry = std::make_unique<EntityRegistry>();
  _radar_station_counts = {{TEAM1, 0}, {TEAM2, 0}};
  plugin_manager = std::make_unique<PluginManager>(*this);
  // The map-creator host names its own construct folders. Every model is
  // read now, so no lookup during play ever waits for a file.
  configure_prefab_search_dirs(
      config.prefab_search_dirs.empty()
          ? std::vector<std::filesystem::path>{std::filesystem::path(config.prefabs_path)}
          : config.prefab_search_dirs);
  get_registry()->preload();
  ban_manager = std::make_unique<BanManager>(config.bans_path, &clock);
  projectile_engine = std::make_unique<ProjectileEngine>();
  rocket_turret_controller = std::make_unique<RocketTurretController>(*this);
  fire_controller = std::make_unique<FireController>(*this);
  goo_controller = std::make_unique<ChemicalGooController>(*this);
  vote_manager = std::make_unique<VoteManager>(*this);
  team_balance = std::make_unique<TeamBalancer>(*this);
  bot_skill_balance = std::make_unique<BotSkillBalancer>(*this);
  // Clamped before the cast: a negative setting turned straight into size_t would become a huge
  // limit. A setting of 0 or -5 gives a limit of 1.
  _pending_ingame_packets.set_limit(static_cast<size_t>(std::max(1, config.max_pending_packets)));
  bot_stimuli = std::make_unique<BotStimulusBus>(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  // A caller's telemetry is only borrowed and has to outlive the server. Without one the server
  // makes and owns its own, so the pointers set below are never null.
  if (server_telemetry == nullptr) {
    owned_telemetry_ = std::make_unique<TelemetryService>();
    server_telemetry = owned_telemetry_.get();
  }
  telemetry = server_telemetry;
  metrics = &telemetry->metrics;
  replication = std::make_unique<ReplicationService>(*this);
  round_lifecycle = std::make_unique<RoundLifecycle>(*this);
  match_transition = std::make_unique<MatchTransitionService>(*this);
  world_mutations = std::make_unique<WorldMutationService>(*this);
  simulation_runtime = std::make_unique<SimulationRuntime>(*this);
  teams.emplace(TEAM1, std::make_unique<Team>(TEAM1, config.team1_name, config.team1_color));
  teams.emplace(TEAM2, std::make_unique<Team>(TEAM2, config.team2_name, config.team2_color));
  _create_world_manager();
  map_journal_sink = make_map_journal_sink(*this);
  // The journal is built from the dereferenced world manager and sink and from the metrics
  // pointer, so all three must be set before this line.
  map_journal = std::make_unique<MapMutationJournal>(*world_manager, MapJournalSettings::from_config(config),
                                                     *map_journal_sink, metrics);
  map_resources = std::make_unique<MapResourceService>(*this);
  terrain_repair = std::make_unique<TerrainRepairService>(*this);
  corpse_lifecycle = std::make_unique<CorpseLifecycle>(*this);
  combat = std::make_unique<CombatSystem>(*this);
  terrain_actions = std::make_unique<TerrainActionSystem>(*this);
  construction = std::make_unique<ConstructionSafetyService>(*this);
  prefab_actions = std::make_unique<PrefabActionService>(*this);
  deployable_actions = std::make_unique<DeployableActionService>(*this);
  oriented_actions = std::make_unique<OrientedActionService>(*this);
  debug_parity = std::make_unique<DebugParityManager>(*this);
  a2s_handler = std::make_unique<A2SHandler>(*this);
  steam_master = std::make_unique<SteamMasterService>(*this);
  renewal_master = std::make_unique<RenewalMasterService>(*this);
  steam_p2p = std::make_unique<SteamP2PService>(*this);
  gate_for(join_password_gate, config);
}

TumbleforgeServer::~TumbleforgeServer() {
  // A server that never stopped still owns its host; peers and their packets
  // go first, while nothing can find a connection any more.
  if (host != nullptr) _retire_network_for_shutdown();
  // Reset by hand because the destructor's body runs before any member is destroyed: the mode and
  // then the bots go while the other services still exist.
  mode.reset();
  bots.reset();
}

// ------------------------------------------------------------------ players

int TumbleforgeServer::get_next_player_id() const {
  // Takes the lowest free id, and a reserved id counts as taken. With max_players 4, players 0 and
  // 1 and id 2 reserved, the result is 3; with 3 taken as well it is -1.
  for (int id = 0; id < config.max_players; ++id) {
    if (!players.contains(id) && !reserved_player_ids.contains(id)) return id;
  }
  return -1;
}

// Uses the same test as get_next_player_id, so it returns 0 exactly when that returns -1.
int TumbleforgeServer::free_player_slots() const {
  int free = 0;
  for (int id = 0; id < config.max_players; ++id) {
    if (!players.contains(id) && !reserved_player_ids.contains(id)) ++free;
  }
  return free;
}

Player* TumbleforgeServer::get_player_by_name(std::string_view name) const {
  // An empty query would be a prefix of every name.
  if (name.empty()) return nullptr;
  // Matches a prefix without regard to case, so "al" finds "Alice". When several names fit, the
  // first in the map's order wins. The pointer returned does not own the player.
  const std::string prefix = lowered(name);
  for (const auto& [id, player] : players) {
    if (lowered(player->name).starts_with(prefix)) return player.get();
  }
  return nullptr;
}

void TumbleforgeServer::_radar_station_added(int team) {
  ++_radar_station_counts[team];
}

void TumbleforgeServer::_radar_station_removed(int team) {
  int& count = _radar_station_counts[team];
  // Held at zero, so a removal without a matching addition cannot leave a negative count that
  // would swallow the next station added.
  count = std::max(0, count - 1);
}

EntityContext TumbleforgeServer::_build_entity_ctx() const {
  EntityContext ctx;
  // The step is the nominal tick length, not measured time: a tick_rate of 50 gives 0.02 s however
  // late the tick runs.
  ctx.dt = tick_interval;
  ctx.now = clock.wall();
  for (const auto& [id, player] : players) {
    // Entities see only players who are both alive and spawned. The pointers are raw, so the
    // context must not be kept past a change to the player list.
    if (player->alive && player->spawned) ctx.players.push_back(player.get());
  }
  ctx.world = world_manager.get();
  // This method is const but the callbacks broadcast through non-const methods. They capture the
  // bare server pointer, so they must not outlive the server.
  auto* self = const_cast<TumbleforgeServer*>(this);
  ctx.server = self;
  ctx.create = [self](MapEntity& entity) { self->broadcast_create_entity(entity); };
  ctx.destroy = [self](int entity_id) { self->broadcast_destroy_entity(entity_id); };
  ctx.move = [self](MapEntity& entity) { self->broadcast_change_entity_position(entity); };
  return ctx;
}

double TumbleforgeServer::random() {
  // A random_source that has been set replaces the server's own generator for every draw made
  // here.
  return random_source != nullptr ? random_source->random() : rng.random();
}

// ------------------------------------------------------------------ mode events

void TumbleforgeServer::queue_mode_event(std::string name, std::vector<ModeEventArg> args) {
  // A full queue refuses the new event and keeps the older ones, counting the loss in the metrics.
  // The limit is at least 1, even when configured as 0 or below.
  if (_mode_events.size() >= static_cast<size_t>(std::max(1, config.mode_event_queue_limit))) {
    ++metrics->dropped_mode_events;
    return;
  }
  _mode_events.push_back(ModeEvent{std::move(name), std::move(args)});
}

// Runs the hook at once and logs whatever it throws instead of passing it on, so the caller's next
// steps still run.
void TumbleforgeServer::_drive_hook_now(std::string_view label, const std::function<void()>& hook) {
  try {
    hook();
  } catch (const std::exception& error) {
    log().error("{} failed\n{}", label, error.what());
  } catch (...) {
    log().error("{} failed", label);
  }
}

// Pending events are settled first, so the mode and plugins hear of what the player did before
// they hear of the leave. Each hook has its own guard: a mode that throws does not keep the
// plugins from being told.
void TumbleforgeServer::_run_player_leave_hooks(const std::shared_ptr<Player>& player) {
  _settle_leaver_events(player);
  if (mode) _drive_hook_now("mode on_player_leave", [&] { mode->on_player_leave(*player); });
  _drive_hook_now("plugin on_player_leave", [&] { plugin_manager->call_event("on_player_leave", {player}); });
}

// Splits the queue three ways: events to drop, events to deliver now and events to keep. Relative
// order is preserved in the last two groups.
void TumbleforgeServer::_settle_leaver_events(const std::shared_ptr<Player>& player) {
  Player* leaver = player.get();
  std::vector<ModeEvent> settle;
  if (!_mode_events.empty()) {
    std::deque<ModeEvent> kept;
    for (ModeEvent& event : _mode_events) {
      // Only the first two arguments are looked at; a leaver named in a later one does not make
      // the event theirs.
      const bool involves =
          !event.args.empty() && (event.player_arg(0) == leaver || event.player_arg(1) == leaver);
      // Tested before the settle list, so an event whose name is in both lists is dropped when the
      // leaver is its first argument. With the leaver second, it goes on to the test below.
      if (involves && contains(LEAVER_REACQUIRE_EVENTS, event.name) && event.player_arg(0) == leaver)
        continue;
      if (involves && contains(LEAVER_SETTLE_EVENTS, event.name)) {
        settle.push_back(std::move(event));
        continue;
      }
      kept.push_back(std::move(event));
    }
    // The queue is replaced before any hook runs below, so an event queued by a hook lands in the
    // new queue and does not disturb the loop above.
    _mode_events = std::move(kept);
  }
  // The grace count of a round that ran out of time never exceeds the queue.
  if (mode && mode->_timeout_events_remaining) {
    // With 5 events still allowed and the queue cut from 5 to 3, the count becomes 3.
    mode->_timeout_events_remaining =
        std::min(*mode->_timeout_events_remaining, static_cast<long long>(_mode_events.size()));
  }
  for (const ModeEvent& event : settle) {
    if (mode) _drive_hook_now("mode " + event.name + " (leaver)", [&] { mode->deliver_event(event); });
    _drive_hook_now("plugin " + event.name + " (leaver)",
                    [&] { plugin_manager->call_event(event.name, event.args); });
  }
}

// ------------------------------------------------------------------ connection registry

std::shared_ptr<Connection> TumbleforgeServer::register_connection(std::unique_ptr<PeerLink> link) {
  NetworkState& net = *net_;
  std::uint32_t slot;
  // The slot freed last is reused first; the table grows only when none is free.
  if (!net.free_slots.empty()) {
    slot = net.free_slots.back();
    net.free_slots.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(net.slots.size());
    net.slots.emplace_back();
  }
  NetworkState::Slot& entry = net.slots[slot];
  // Raised on each use of the slot, so references to its former occupant stop matching. If slot 3
  // is reused at generation 8, a reference holding id 4 and generation 7 finds nothing.
  ++entry.generation;
  // Ids start at 1 so that a zeroed reference never matches.
  auto connection = std::make_shared<Connection>(*this, std::move(link), slot + 1, entry.generation);
  // The table holds a bare pointer and does not keep the connection alive; the returned shared_ptr
  // does. The entry must be cleared through unregister_connection before the connection goes.
  entry.connection = connection.get();
  return connection;
}

void TumbleforgeServer::unregister_connection(const Connection& connection) {
  NetworkState& net = *net_;
  // The subtraction is unsigned, so an id of 0 wraps to the largest value and the range check
  // below turns it away.
  const std::uint32_t slot = connection.connection_id() - 1;
  if (slot >= net.slots.size()) return;
  NetworkState::Slot& entry = net.slots[slot];
  // Makes a repeated call harmless. Without it the slot could enter free_slots twice and be handed
  // to two connections.
  if (entry.connection != &connection || entry.generation != connection.generation()) return;
  entry.connection = nullptr;
  net.free_slots.push_back(slot);
}

// Gives a reference only while the connection is still the registered occupant of its slot; one
// already unregistered gets none.
std::optional<ConnectionRef> TumbleforgeServer::connection_ref(const Connection& connection) const {
  if (find_connection(connection.connection_id(), connection.generation()) != &connection)
    return std::nullopt;
  return ConnectionRef{connection.connection_id(), connection.generation()};
}

Connection* TumbleforgeServer::find_connection(std::uint32_t id, std::uint32_t generation) const {
  // Ids are one above the slot index, so an id equal to the table's size is still valid.
  if (id == 0 || id > net_->slots.size()) return nullptr;
  const NetworkState::Slot& entry = net_->slots[id - 1];
  // A freed slot keeps its generation until it is reused, but its pointer is null, so an old
  // reference gets null in either case.
  return entry.generation == generation ? entry.connection : nullptr;
}

Connection* TumbleforgeServer::get_connection(const _ENetPeer* peer) const {
  // The const_cast serves only to match the map's key type; the peer is not changed.
  auto found = connections.find(const_cast<_ENetPeer*>(peer));
  return found == connections.end() ? nullptr : found->second.get();
}

_ENetPeer* TumbleforgeServer::peer_of(const Connection& connection) const {
  return connection.peer();
}

// ------------------------------------------------------------------ operations of other parts of the server

void TumbleforgeServer::_prune_map_mutations() {}
void TumbleforgeServer::_update_grenades(double dt) {
  update_grenades(*this, dt);
}

void TumbleforgeServer::_apply_blast(const BlastRequest& request) {
  apply_blast(*this, request);
}

bool TumbleforgeServer::_blocked_los(double x0, double y0, double z0, double x1, double y1, double z1) const {
  return blocked_los(*this, {x0, y0, z0}, {x1, y1, z1});
}

bool TumbleforgeServer::spawn_grenade(Player& player, const protocol::UseOrientedItem& packet) {
  // The tf:: qualifier is required: inside this method the plain name finds the member itself,
  // which hides the free function.
  return tf::spawn_grenade(*this, player, packet);
}
void TumbleforgeServer::_broadcast_world_updates() {
  replication->broadcast_world_updates();
}

}  // namespace tf
