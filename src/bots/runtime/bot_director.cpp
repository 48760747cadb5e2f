#include "bots/runtime/bot_director.h"

// Construction, start and close, game transitions, epochs, the terrain feed
// and the map snapshot. Joining and retiring bots is in bot_population.cpp.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/background_thread.h"
#include "bots/runtime/bot_action_gateway.h"
#include "bots/runtime/bot_perception.h"
#include "bots/runtime/bot_prefab_geometry.h"
#include "bots/runtime/bot_soak_monitor.h"
#include "bots/strategy/mode_identity.h"
#include "core/server.h"
#include "core/tick_scheduler.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets_chat.h"
#include "runtime/config.h"
#include "runtime/metrics.h"
#include "voxel/vxl.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& director_log() {
  static Logger& logger = get_logger("bots.director");
  return logger;
}

int name_budget(const std::string& prefix) {
  return BotDirector::MAX_BOT_NAME_BYTES - static_cast<int>(prefix.size());
}

}  // namespace

// Listeners handed to a world reach the director through this, so that a
// world that outlives the director calls nothing.
struct BotDirector::Anchor {
  BotDirector* director = nullptr;
};

// The map as the director last saw it: name, file CRC and the identity of
// the map object (held weakly, so a new object never passes for the old one).
struct BotDirector::MapSignature {
  std::string name;
  std::uint32_t crc = 0;
  std::weak_ptr<const void> map;

  bool same_as(const MapSignature& other) const {
    return name == other.name && crc == other.crc && !map.owner_before(other.map) &&
           !other.map.owner_before(map);
  }
};

// The construct geometry, loaded on a thread of its own once per start.
struct BotDirector::GeometryLoad {
  std::mutex mutex;
  bool ready = false;
  std::shared_ptr<const std::vector<bots::PrefabGeometry>> geometry;
  std::thread thread;
};

namespace {

// Forwards a restored map light to the director that subscribed it.
struct StaticLightForward {
  std::weak_ptr<void> anchor;
  std::function<void(int, int, int, std::uint32_t)> forward;
  void operator()(int x, int y, int z, std::uint32_t rgb) const {
    if (anchor.expired()) return;
    forward(x, y, z, rgb);
  }
};

}  // namespace

BotDirector::BotDirector(TumbleforgeServer& owner, std::unique_ptr<bots::WorkerHost> host)
    : server(owner),
      supervisor(std::move(host)),
      gateway(std::make_unique<BotActionGateway>(owner)),
      perception(std::make_unique<BotPerception>(*this)),
      profile_factory(owner.config.bots.seed, name_budget(owner.config.bots.name_prefix)),
      banter(owner.config.bots.seed),
      _rng(bots::bot_seed(owner.config.bots.seed)),
      seed_(owner.config.bots.seed),
      name_prefix_(owner.config.bots.name_prefix),
      anchor_(std::make_shared<Anchor>(Anchor{this})) {
  if (!supervisor) {
    const BotConfig& cfg = owner.config.bots;
    const bots::WorkerSettings worker_settings{
        .seed = seed_,
        .decision_hz = cfg.decision_hz,
        .path_requests_per_second = static_cast<double>(cfg.path_requests_per_second)};
    supervisor = bots::make_worker_host(cfg.worker, worker_settings);
  }
  if (server.world_manager)
    _topology_version = static_cast<std::int64_t>(server.world_manager->topology_version);
}

// A snapshot build still running ends on its own thread: the server's stop
// never waits for one. The construct loader, which only reads a few small
// files at the start, is long done by then.
BotDirector::~BotDirector() {
  anchor_->director = nullptr;
  if (geometry_ && geometry_->thread.joinable()) geometry_->thread.join();
}

const BotConfig& BotDirector::settings() const {
  return server.config.bots;
}

double BotDirector::now() const {
  return server.clock.monotonic();
}

// ------------------------------------------------------------------ start and close

void BotDirector::start(std::optional<int> initial_count) {
  if (_started) return;
  _started = true;
  start_geometry_load();
  _refresh_epochs(true);
  // The feed is bound in the turn that captured the map, so no change falls
  // between the snapshot and the changes that follow it.
  _publish_live_map();
  _bind_world_mutations();
  const BotConfig& cfg = settings();
  const int count =
      initial_count.value_or(cfg.population_mode == "backfill" ? cfg.fill_target : cfg.max_bots);
  join_until(count);
}

void BotDirector::stop_asked() {
  stop_asked_ = true;
  supervisor->request_stop();
}

void BotDirector::close() {
  // A worker the host would restart while the bots are retired would only
  // hold up the close.
  supervisor->request_stop();
  const std::vector<std::shared_ptr<Player>> roster = bots;
  for (const auto& bot : roster) remove_bot(*bot, true, true);
  _unbind_world_mutations();
  _leave_live_map();
  supervisor->close();
  worker_started_ = false;
  _clear_local_timeline();
  _reconnect_count.reset();
  _joins_after_transition.clear();
  _started = false;
  stop_asked_ = false;
}

void BotDirector::join_until(int count) {
  for (int i = 0; i < count; ++i) {
    if (add_bot() == nullptr) break;
  }
}

// Model files may be read here, so the geometry never loads on the gameplay
// thread; snapshots made before it arrives carry none.
void BotDirector::start_geometry_load() {
  if (geometry_ && geometry_->thread.joinable()) geometry_->thread.join();
  geometry_ = std::make_shared<GeometryLoad>();
  std::shared_ptr<GeometryLoad> load = geometry_;
  const auto read = [load, hook = geometry_load_hook] {
    bots::yield_to_the_gameplay_thread();
    if (hook) hook();
    std::vector<bots::PrefabGeometry> geometry;
    try {
      const std::vector<std::string> names = bots::bot_prefab_names();
      geometry = bots::load_bot_prefab_geometry(names);
    } catch (const std::exception& error) {
      director_log().warning("Bot construct geometry failed to load: {}", error.what());
    }
    auto shared = std::make_shared<const std::vector<bots::PrefabGeometry>>(std::move(geometry));
    std::lock_guard lock(load->mutex);
    load->geometry = std::move(shared);
    load->ready = true;
  };
  try {
    geometry_->thread = std::thread(read);
  } catch (const std::system_error& error) {
    // Without a thread the bots go without constructs rather than stall the tick.
    director_log().warning("Bot construct geometry has no thread to load on: {}", error.what());
    std::lock_guard lock(load->mutex);
    load->geometry = std::make_shared<const std::vector<bots::PrefabGeometry>>();
    load->ready = true;
  }
}

bool BotDirector::prefab_geometry_ready() const {
  if (!geometry_) return false;
  std::lock_guard lock(geometry_->mutex);
  return geometry_->ready;
}

bool BotDirector::prefab_geometry_loaded() const {
  if (!geometry_) return false;
  std::lock_guard lock(geometry_->mutex);
  return geometry_->ready && geometry_->geometry && !geometry_->geometry->empty();
}

// ------------------------------------------------------------------ game transitions

void BotDirector::prepare_for_game_transition() {
  if (!_started || _reconnect_count) return;
  _reconnect_count = static_cast<int>(bots.size());
  _clear_local_timeline();
  const std::vector<std::shared_ptr<Player>> roster = bots;
  for (const auto& bot : roster) remove_bot(*bot, true, false);
}

void BotDirector::rebind_after_match_transition() {
  if (!_started) return;
  prepare_for_game_transition();
  _bind_world_mutations();
  _clear_local_timeline();
  _refresh_epochs(false);
  _reconnect_roster();
  _record_game_boundary();
  on_match_phase("start", START_LINES_DELAY_SECONDS);
  const std::string map_name = server.world_manager ? server.world_manager->map_name : std::string();
  director_log().info("Reconnected {} fresh bot(s) for map={} epoch={}", bots.size(),
                      escape_control(map_name), _map_epoch);
}

void BotDirector::reset_after_round_restart() {
  if (!_started) return;
  prepare_for_game_transition();
  ++_mode_epoch;
  _clear_local_timeline();
  supervisor->discard_timeline();
  _reconnect_roster();
  _record_game_boundary();
  director_log().info("Reconnected {} fresh bot(s) for same-map game epoch={}", bots.size(), _mode_epoch);
}

// Empties the pending actions and the perception caches.
void BotDirector::_clear_local_timeline() {
  perception->clear();
  _pending_gateway_actions.clear();
}

void BotDirector::_record_game_boundary() {
  ++_games_since_deep_reset;
  const int every = settings().clean_slate_games;
  if (every <= 0 || _games_since_deep_reset < every) return;
  supervisor->request_restart();
  ++_clean_slate_resets;
  director_log().info("Recycling isolated bot planner after {} game(s)", every);
  _games_since_deep_reset = 0;
}

// ------------------------------------------------------------------ epochs

void BotDirector::_refresh_epochs(bool force) {
  WorldManager* world = server.world_manager.get();
  MapSignature signature;
  if (world != nullptr) {
    signature.name = world->map_name;
    signature.crc = world->map_file_crc;
    signature.map = std::weak_ptr<const void>(std::shared_ptr<const void>(world->map));
  }
  if (force || !map_signature_ || !map_signature_->same_as(signature)) {
    map_signature_ = std::make_unique<MapSignature>(std::move(signature));
    ++_map_epoch;
    _topology_version =
        world != nullptr ? static_cast<std::int64_t>(world->topology_version) : _topology_version;
    if (_started && !force) _publish_live_map();
  }
  const std::optional<std::uint64_t> mode_signature =
      server.mode ? std::optional<std::uint64_t>(server.mode->instance_serial) : std::nullopt;
  if (force || mode_signature != mode_signature_) {
    mode_signature_ = mode_signature;
    ++_mode_epoch;
  }
}

std::string BotDirector::_mode_id() const {
  std::string text;
  if (server.mode && server.mode->mode_code) text = *server.mode->mode_code;
  if (text.empty()) text = server.config.game_mode();
  if (text.empty() && server.mode) {
    text = server.mode->name;
    if (text.ends_with("Mode")) text.resize(text.size() - 4);
  }
  return bots::canonical_mode_id(text);
}

// ------------------------------------------------------------------ terrain feed

void BotDirector::_bind_world_mutations() {
  WorldManager* world = server.world_manager.get();
  if (mutation_subscription_ && mutation_world_ == world) return;
  _unbind_world_mutations();
  if (world == nullptr) return;
  // A listener left on a world we could not unsubscribe from (one that is
  // no longer the server's) stays inert: it only forwards for the current
  // subscription.
  const std::weak_ptr<Anchor> weak = anchor_;
  const std::uint64_t serial = ++subscription_serial_;
  mutation_subscription_ = world->subscribe_mutations(
      [weak, serial](int x, int y, int z, bool solid, std::uint32_t rgb, std::uint64_t topology_version) {
        const std::shared_ptr<Anchor> anchor = weak.lock();
        if (!anchor || anchor->director == nullptr || anchor->director->subscription_serial_ != serial)
          return;
        anchor->director->_on_world_mutation(x, y, z, solid, rgb, topology_version);
      });
  mutation_world_ = world;

  const std::weak_ptr<void> mine = anchor_;
  const bool present = std::any_of(world->static_light_listeners.begin(), world->static_light_listeners.end(),
                                   [&](const auto& listener) {
                                     const auto* forward = listener.template target<StaticLightForward>();
                                     return forward != nullptr && !forward->anchor.owner_before(mine) &&
                                            !mine.owner_before(forward->anchor);
                                   });
  if (!present) {
    world->static_light_listeners.push_back(
        StaticLightForward{mine, [weak](int x, int y, int z, std::uint32_t rgb) {
                             const std::shared_ptr<Anchor> anchor = weak.lock();
                             if (anchor && anchor->director != nullptr)
                               anchor->director->_on_static_light(x, y, z, rgb);
                           }});
  }
}

void BotDirector::_unbind_world_mutations() {
  // Only the server's current world is known to be alive; an older one goes
  // away with its listeners.
  if (mutation_subscription_ && mutation_world_ != nullptr && mutation_world_ == server.world_manager.get())
    mutation_world_->unsubscribe_mutations(*mutation_subscription_);
  ++subscription_serial_;
  mutation_subscription_.reset();
  mutation_world_ = nullptr;
}

void BotDirector::_on_world_mutation(int x, int y, int z, bool solid, std::uint32_t color,
                                     std::uint64_t topology_version) {
  // The world isolates only a few error kinds in its listeners: nothing may escape.
  try {
    _topology_version = std::max(_topology_version, static_cast<std::int64_t>(topology_version));
    double health = 0.0;
    if (solid && mutation_world_ != nullptr && voxel::in_map(x, y, z)) {
      if (const double* recorded = mutation_world_->block_ledgers().block_health.find(pack_cell(x, y, z)))
        health = *recorded;
    }
    _send_world_change(bots::VoxelChange{x, y, z, solid, static_cast<int>(color & 0xFFFFFFU), health});
  } catch (const std::exception& error) {
    director_log().debug("Bot terrain feed dropped a change: {}", error.what());
  }
}

void BotDirector::_on_static_light(int x, int y, int z, std::uint32_t color) {
  try {
    _send_world_change(bots::VoxelChange{x, y, z, true, static_cast<int>(color & 0xFFFFFFU), 0.0});
  } catch (const std::exception& error) {
    director_log().debug("Bot terrain feed dropped a light: {}", error.what());
  }
}

bots::LiveMapCapture BotDirector::_capture_live_map() {
  bots::LiveMapCapture capture;
  bots::MapSnapshot& header = capture.header;
  header.map_epoch = _map_epoch;
  header.topology_version = _topology_version;
  header.mode_id = _mode_id();
  if (WorldManager* world = server.world_manager.get()) {
    header.map_name = world->map_name;
    header.map_directory = world->maps_path.string();
    bots::capture_live_map(*world, capture);
  }
  if (geometry_) {
    std::lock_guard lock(geometry_->mutex);
    if (geometry_->ready) capture.geometry = geometry_->geometry;
    geometry_in_map_ = geometry_->ready;
  }
  return capture;
}

bots::MapSnapshot BotDirector::_make_map_snapshot() {
  return bots::build_live_map_snapshot(_capture_live_map());
}

void BotDirector::_publish_live_map() {
  // The world the next capture reads holds every change held so far.
  _drop_held_changes();
  if (live_map_build_) {
    // One build at a time: the one running is out of date, and the next
    // capture is taken when it ends. Meanwhile changes wait in the world.
    live_map_stale_ = true;
    return;
  }
  // A snapshot the worker host has not taken yet is out of date too.
  _start_live_map_build(std::move(undelivered_map_));
}

void BotDirector::_start_live_map_build(std::shared_ptr<const void> discard) {
  bots::LiveMapCapture capture = _capture_live_map();
  if (!capture.edited()) {
    // The map as loaded and its lights: nothing to compare, so nothing to wait for.
    _deliver_map(std::make_shared<const bots::MapSnapshot>(bots::build_live_map_snapshot(capture)));
    return;
  }
  live_map_build_ = std::make_unique<bots::LiveMapSnapshotBuild>(std::move(capture), std::move(discard),
                                                                 live_map_build_hook);
}

void BotDirector::_poll_live_map() {
  if (!_hand_over_map()) return;
  if (live_map_build_ && live_map_build_->finished()) {
    std::shared_ptr<const bots::MapSnapshot> snapshot = live_map_build_->take();
    live_map_build_.reset();
    if (live_map_stale_) {
      // The out-of-date snapshot is freed on the next build's thread.
      live_map_stale_ = false;
      _start_live_map_build(std::move(snapshot));
    } else {
      if (!snapshot) {
        // The build failed (and said why): the map as loaded is better than none.
        bots::LiveMapCapture capture = _capture_live_map();
        capture.edits = {};
        snapshot = std::make_shared<const bots::MapSnapshot>(bots::build_live_map_snapshot(capture));
      }
      _deliver_map(std::move(snapshot));
    }
  }
  _send_held_changes(HELD_CHANGES_PER_TICK);
}

void BotDirector::_finish_live_map() {
  while (live_map_build_) {
    live_map_build_->wait();
    _poll_live_map();
  }
  _send_held_changes(std::numeric_limits<std::size_t>::max());
}

void BotDirector::_await_live_map_build() const {
  if (live_map_build_) live_map_build_->wait();
}

void BotDirector::_deliver_map(std::shared_ptr<const bots::MapSnapshot> snapshot) {
  undelivered_map_ = std::move(snapshot);
  _hand_over_map();
}

bool BotDirector::_hand_over_map() {
  if (!undelivered_map_) return true;
  // A start now would bring up a worker only for the stop to end it.
  if (stop_asked_) return false;
  try {
    if (worker_started_) {
      supervisor->publish_map(undelivered_map_);
    } else {
      supervisor->start(undelivered_map_);
      worker_started_ = true;
    }
  } catch (const std::exception& error) {
    ++failed_map_hand_overs;
    if (const auto held_back = hand_over_log_.admit(0, now())) {
      director_log().warning("Bot worker could not take the map of {} ({}); trying again next tick{}",
                             escape_control(undelivered_map_->map_name), error.what(),
                             held_back_note(*held_back));
    }
    return false;
  }
  // The host holds it now: letting go here frees nothing.
  undelivered_map_.reset();
  return true;
}

void BotDirector::_leave_live_map() {
  // A build still running ends on its own thread rather than being waited
  // for here; what it makes is out of date, and the next start captures
  // afresh once it has ended, so there is never more than one.
  if (live_map_build_) live_map_stale_ = true;
  _drop_held_changes();
}

void BotDirector::_drop_held_changes() {
  held_changes_.clear();
  held_index_.clear();
  held_next_ = 0;
}

void BotDirector::_send_held_changes(std::size_t limit) {
  if (live_map_build_ || undelivered_map_ || held_next_ >= held_changes_.size()) return;
  const std::size_t end = held_next_ + std::min(limit, held_changes_.size() - held_next_);
  for (; held_next_ < end; ++held_next_) {
    const HeldChange& entry = held_changes_[held_next_];
    supervisor->publish_world_change(entry.change, entry.map_epoch, entry.topology_version);
  }
  if (held_next_ >= held_changes_.size()) _drop_held_changes();
}

void BotDirector::_send_world_change(const bots::VoxelChange& change) {
  // The build under way is out of date: the next capture reads this change from the world.
  if (live_map_build_ && live_map_stale_) return;
  if (!live_map_build_ && !undelivered_map_ && held_next_ >= held_changes_.size()) {
    supervisor->publish_world_change(change, _map_epoch, _topology_version);
    return;
  }
  // Held until the snapshot is out and the changes before it are sent: one
  // entry per cell not yet sent.
  const HeldChange entry{change, _map_epoch, _topology_version};
  const bool keyed = voxel::in_map(change.x, change.y, change.z);
  const CellKey key = keyed ? pack_cell(change.x, change.y, change.z) : 0;
  if (keyed) {
    const std::optional<std::uint32_t> at = held_index_.find(key);
    if (at && *at >= held_next_) {
      held_changes_[*at] = entry;
      return;
    }
    held_index_.put(key, static_cast<std::uint32_t>(held_changes_.size()));
  }
  held_changes_.push_back(entry);
  // A flood of edits: a fresh capture holds them all.
  if (static_cast<std::int64_t>(held_changes_.size() - held_next_) >= bots::TERRAIN_REBASE_THRESHOLD)
    _publish_live_map();
}

// ------------------------------------------------------------------ per tick

void BotDirector::update(double dt) {
  if (!_started) return;
  if (_reconnect_count) {
    _poll_live_map();
    return;
  }
  const double t = now();
  _retire_orphaned_runtimes();
  // A new map replaces a snapshot still building before it can be handed over.
  _refresh_epochs(false);
  // The worker's map was captured before the construct geometry had loaded:
  // the geometry follows on its own, and the worker keeps its map and its
  // bots' state.
  if (!geometry_in_map_ && prefab_geometry_ready()) {
    geometry_in_map_ = true;
    std::shared_ptr<const std::vector<bots::PrefabGeometry>> geometry;
    {
      std::lock_guard lock(geometry_->mutex);
      geometry = geometry_->geometry;
    }
    // Without a loaded model there is nothing to hand over.
    if (geometry && !geometry->empty()) supervisor->publish_prefab_geometry(std::move(geometry));
  }
  _poll_live_map();
  bool population_ran = false;
  if (t >= _next_population_at) {
    supervisor->recover_if_stopped();
    _maintain_population(t);
    _release_banter(t);
    population_ran = true;
  }
  const double intents_started = now();
  _drain_intents(t);
  _record_section("bots_intents", (now() - intents_started) * 1000.0);
  if (population_ran) return;
  const double perception_started = now();
  const bool built = perception->publish_due_perception(t);
  _record_section("bots_perception", (now() - perception_started) * 1000.0);
  if (built) return;
  const double motors_started = now();
  _run_motors(t, dt);
  _record_section("bots_motors", (now() - motors_started) * 1000.0);
}

void BotDirector::_record_section(std::string_view name, double ms) {
  // Through the tick scheduler, so the section shows in its health line too.
  if (server.simulation_runtime) {
    server.simulation_runtime->_record_subsystem(name, ms);
  } else if (server.metrics != nullptr) {
    server.metrics->record_subsystem(name, ms);
  }
}

std::int64_t BotDirector::_player_generation_readonly(const Player& player) const {
  return perception->player_generation_readonly(player);
}


void BotDirector::on_player_killed(Player& victim, Player& killer, int kill_type) {
  if (!settings().chatter) return;
  if (&killer != &victim && killer.team == victim.team) return;
  static constexpr int EXPLOSIVE_KILLS[] = {GRENADE_KILL,  ROCKET_KILL,          ROCKET2_KILL,
                                            LANDMINE_KILL, DYNAMITE_KILL,        CLASSIC_GRENADE_KILL,
                                            SHRAPNEL_KILL, ANTIPERSONNEL_GRENADE_KILL};
  bots::BanterKill kill;
  kill.killer_id = killer.id;
  kill.victim_id = victim.id;
  kill.killer_name = killer.name;
  kill.victim_name = victim.name;
  kill.streak = killer.kill_streak;
  kill.distance = std::hypot(killer.x - victim.x, killer.y - victim.y, killer.z - victim.z);
  kill.melee = kill_type == MELEE_KILL;
  kill.explosive = std::find(std::begin(EXPLOSIVE_KILLS), std::end(EXPLOSIVE_KILLS), kill_type) !=
                   std::end(EXPLOSIVE_KILLS);
  banter.on_kill(now(), kill);
}

void BotDirector::on_match_phase(std::string_view kind, double delay) {
  if (kind == "end") _report_soak();
  if (!settings().chatter || !_started) return;
  banter.on_phase(now() + std::max(0.0, delay), kind);
}

void BotDirector::_release_banter(double at) {
  if (!settings().chatter) return;
  std::set<std::int64_t> busy;
  for (const auto& [id, runtime] : _runtime) {
    if (runtime.player && runtime.player->alive && at - runtime.lock_confirmed_at < BANTER_BUSY_SECONDS)
      busy.insert(id);
  }
  // The banter hands out at most one line per global gap; the bound only
  // guards against a queue that would answer forever.
  for (int i = 0; i < 8; ++i) {
    const std::optional<bots::BanterLine> line = banter.due(at, busy);
    if (!line) break;
    if (line->player_id < 0 || line->player_id > std::numeric_limits<int>::max()) continue;
    const int speaker = static_cast<int>(line->player_id);
    if (!_runtime.contains(speaker)) continue;
    protocol::ChatMessage chat;
    chat.player_id = static_cast<std::uint8_t>(speaker);
    chat.chat_type = static_cast<std::uint8_t>(CHAT_ALL);
    chat.value = line->text;
    server.broadcast_known_player_packet(chat.generate(), speaker);
  }
}

// ------------------------------------------------------------------ diagnostics

// The records the worker saw: the frame snapshots of the observer and its
// roster, as shared by every frame of the current perception build.
void BotDirector::_observe_soak(const RuntimeBot& runtime, double at) {
  if (!runtime.intent) return;
  const std::vector<bots::PlayerSnapshot>& players = perception->cached_players;
  const auto observer = std::find_if(players.begin(), players.end(), [&](const bots::PlayerSnapshot& player) {
    return player.player_id == runtime.player->id && player.generation == runtime.generation;
  });
  if (observer == players.end()) return;
  if (!soak_monitor_) soak_monitor_ = std::make_unique<BotSoakMonitor>();
  soak_monitor_->observe(at, *observer, *runtime.intent, players);
}

// One line per round, then a fresh monitor: the findings are the round's.
void BotDirector::_report_soak() {
  if (!soak_monitor_) return;
  // The role names come from the worker: never let one of them fail the round's end.
  if (soak_monitor_->samples > 0) {
    director_log().info("Bot soak monitor: {}",
                        soak_monitor_->summary().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  soak_monitor_.reset();
}

bots::WorkerStatus BotDirector::status() const {
  return supervisor ? supervisor->status() : bots::WorkerStatus{};
}

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string point_text(const bots::Vector3& point) {
  return fmt::format("({:.1f}, {:.1f}, {:.1f})", point.x, point.y, point.z);
}

}  // namespace

std::vector<BotDebugRow> BotDirector::debug_snapshot(std::string_view name) const {
  std::vector<BotDebugRow> rows;
  if (!settings().debug_visualization) return rows;
  const std::string wanted = lowered(name);
  int taken = 0;
  for (const auto& bot : bots) {
    if (taken >= DEBUG_ROW_LIMIT) break;
    const auto found = _runtime.find(bot->id);
    if (found == _runtime.end() || found->second.player != bot) continue;
    ++taken;
    if (!wanted.empty() && !lowered(bot->name).starts_with(wanted)) continue;
    const RuntimeBot& runtime = found->second;
    BotDebugRow row;
    row.id = bot->id;
    row.name = bot->name;
    if (runtime.intent) {
      const bots::BotIntent& intent = *runtime.intent;
      row.action = std::string(bots::bot_action_kind_value(intent.action.kind));
      row.affordance = std::string(bots::movement_affordance_value(intent.movement.affordance));
      if (intent.debug_goal) row.goal = point_text(*intent.debug_goal);
      for (const bots::Vector3& point : intent.debug_path) {
        if (!row.path.empty()) row.path += ' ';
        row.path += point_text(point);
      }
      if (!intent.debug_role.empty()) row.role = intent.debug_role;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tf
