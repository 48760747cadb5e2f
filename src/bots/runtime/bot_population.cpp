#include "bots/runtime/bot_director.h"

// Bots join as ordinary players (a free id, the mode's team and class hooks,
// the normalised selection, the spawn resolver, CreatePlayer, the mode's
// join hook) and leave the way a human does; the population pass keeps
// their number, and a full server gives a joining human one bot's slot.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <tuple>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "bots/profiles/class_choice.h"
#include "constructs/prefab_geometry.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "session/round_lifecycle.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/class_handlers.h"
#include "session/connection.h"
#include "session/player_names.h"
#include "session/scoreboard.h"

namespace tf {
namespace {

Logger& population_log() {
  static Logger& logger = get_logger("bots.director");
  return logger;
}

// A bot's transport: owner-only packets to a bot go nowhere, and a
// disconnect only takes it out of the game; the director owns the removal.
class BotLink final : public PeerLink {
 public:
  void send(const Bytes&, std::uint32_t, ReliableRelease* release) override {
    release_reliable_packet(release);
  }
  int mtu() const override { return 0; }
  std::string address() const override { return "bot"; }
  void disconnect(int) override {
    if (connection != nullptr) connection->in_game = false;
  }
  bool supports_release_notification() const override { return false; }

  Connection* connection = nullptr;
};

// Bot connections are never registered, so they take an id no registry slot has.
constexpr std::uint32_t BOT_CONNECTION_ID = std::numeric_limits<std::uint32_t>::max();

// The bot's connection is a base so that it outlives the player part.
struct BotConnectionHolder {
  std::unique_ptr<Connection> bot_connection;
};

class BotPlayer final : private BotConnectionHolder, public Player {
 public:
  BotPlayer(TumbleforgeServer& server, int id, std::string name, int team)
      : BotConnectionHolder{make_connection(server)},
        Player(id, std::move(name), team, DEFAULT_WEAPON_TOOL, bot_connection.get()) {
    bot_connection->player = this;
    bot_connection->in_game = true;
    bot_connection->map_sent = true;
    is_bot = true;
  }

 private:
  static std::unique_ptr<Connection> make_connection(TumbleforgeServer& server) {
    auto link = std::make_unique<BotLink>();
    BotLink* raw = link.get();
    auto connection =
        std::make_unique<Connection>(server, std::move(link), BOT_CONNECTION_ID, BOT_CONNECTION_ID);
    raw->connection = connection.get();
    return connection;
  }
};

bool playable(int team) {
  return team == TEAM1 || team == TEAM2;
}

std::string name_or_unknown(const Player* player) {
  return player != nullptr && !player->name.empty() ? player->name : std::string("?");
}

}  // namespace

// ------------------------------------------------------------------ joining

int BotDirector::choose_class(int team, const bots::BotProfile& profile) {
  bots::ClassChoiceContext context;
  context.mode_code = _mode_id();
  for (const auto& [id, player] : server.players) {
    if (player && player->team == team) ++context.team_class_counts[player->class_id()];
  }
  try {
    std::vector<int> selectable;
    for (const int class_id : bots::standard_bot_classes()) {
      if (is_class_selectable(server, class_id)) selectable.push_back(class_id);
    }
    if (!selectable.empty()) context.selectable = std::move(selectable);
  } catch (const std::exception& error) {
    population_log().debug("bot class availability failed: {}", error.what());
  }
  return bots::choose_bot_class(context, profile, _rng);
}

Player* BotDirector::add_bot(int team, std::string_view name, std::optional<int> class_id,
                             std::string_view difficulty) {
  const BotConfig& cfg = settings();
  if (static_cast<int>(bots.size()) >= cfg.max_bots) return nullptr;
  const int player_id = server.get_next_player_id();
  if (player_id < 0) {
    population_log().warning("BotDirector: no free player id");
    return nullptr;
  }

  // Team: the request, or the balanced one; the mode may place it elsewhere.
  const int requested = playable(team) ? team : _balanced_team();
  int chosen = requested;
  if (server.mode) {
    if (const std::optional<int> placed = server.mode->prepare_join_team(requested)) chosen = *placed;
  }
  const auto team_record = server.teams.find(chosen);
  if (!playable(chosen) || team_record == server.teams.end() || !team_record->second) return nullptr;

  // Personality and name.
  bots::BotProfile profile =
      profile_factory.create(difficulty.empty() ? std::string_view(cfg.difficulty) : difficulty);
  if (!name.empty()) {
    profile_factory.release_name(profile.name);
    profile.name = std::string(cut_code_points(name, MAX_BOT_NAME_BYTES));
  }

  // Class, constructs and loadout, through the same boundary as a human's choice.
  const int chosen_class = class_id ? *class_id : choose_class(chosen, profile);
  const std::set<std::string> allowed_set = allowed_prefabs_for_class(chosen_class);
  const std::vector<std::string> allowed(allowed_set.begin(), allowed_set.end());
  const std::vector<std::string> prefabs = bots::choose_bot_prefabs(allowed, _rng);
  const std::vector<int> disabled_list = get_rules(server.config).disabled_tools();
  const std::vector<int> loadout =
      bots::choose_bot_loadout(chosen_class, _rng, std::set<int>(disabled_list.begin(), disabled_list.end()));
  ClassSelection selection = normalize_server_selection(server.config, chosen_class, loadout, prefabs);
  if (server.mode) {
    if (std::optional<ClassSelection> adjusted = server.mode->prepare_join_selection(chosen, selection))
      selection = std::move(*adjusted);
    if (std::optional<ClassSelection> adjusted =
            server.mode->prepare_bot_selection(chosen, selection, player_id))
      selection = std::move(*adjusted);
  }

  // The player, with a display name unique among everyone online.
  std::vector<OnlineName> online;
  online.reserve(server.players.size());
  for (const auto& [id, other] : server.players) {
    if (other) online.push_back(OnlineName{other->name, other->admin});
  }
  const std::string display = allocate_bot_display_name(profile.name, cfg.name_prefix, online);
  auto player = std::make_shared<BotPlayer>(server, player_id, display, chosen);
  const auto hold_spawn_weapon = [&] { player->set_tool(bots::select_spawn_weapon(player->loadout), true); };

  std::array<double, 3> spawn{};
  std::int64_t generation = 0;
  try {
    player->apply_class_selection(selection);
    hold_spawn_weapon();
    server.players.insert_or_assign(player_id, player);
    team_record->second->add_player(*player);
    generation = ++_generation_counter[player_id];
    player->bot_generation = static_cast<int>(generation);

    spawn = resolve_player_spawn(server, *player);
    player->spawn(spawn[0], spawn[1], spawn[2]);
    hold_spawn_weapon();
    player->update_action_input(false, false, false, false, true, false, false, false, false);
  } catch (const std::exception& error) {
    // Nothing of a failed join stays behind.
    population_log().error("Bot join failed for id {}: {}", player_id, error.what());
    team_record->second->remove_player(*player);
    if (auto entry = server.players.find(player_id); entry != server.players.end() && entry->second == player)
      server.players.erase(entry);
    profile_factory.release_name(profile.name);
    return nullptr;
  }
  server._broadcast_create_player(*player, spawn);
  player->restock_ammo();

  // The controller.
  RuntimeBot runtime;
  runtime.player = player;
  runtime.generation = generation;
  runtime.profile = profile;
  runtime.motor.yaw = std::atan2(player->o_y, player->o_x);
  runtime.rng = bots::BotRandom(static_cast<std::uint64_t>(_rng.randint(0, 2147483647)));
  // Perception is staggered so that a full roster does not come due in one tick.
  const double stagger = static_cast<double>(bots.size()) / std::max(1.0, cfg.perception_hz) /
                         static_cast<double>(std::max(1, cfg.max_bots));
  runtime.next_perception_at = now() + stagger;
  bots.push_back(player);
  _runtime.insert_or_assign(player_id, std::move(runtime));
  banter.register_bot(player_id, profile.name);

  if (server.mode) {
    std::shared_ptr<Player> joined = player;
    server._drive_hook_now("mode on_player_join", [&] {
      server.mode->deliver_event(ModeEvent{"on_player_join", {joined}});
    });
  }
  population_log().info("Bot joined: {} id={} generation={} team={} class={} difficulty={}",
                        escape_control(player->name), player_id, generation, player->team, player->class_id(),
                        profile.difficulty);
  return player.get();
}

// ------------------------------------------------------------------ retiring

bool BotDirector::remove_bot(Player& bot, bool force, bool notify_mode) {
  const auto listed =
      std::find_if(bots.begin(), bots.end(), [&](const auto& entry) { return entry.get() == &bot; });
  if (listed == bots.end()) return false;
  if (!force && !_safe_to_retire(bot)) return false;

  const std::shared_ptr<Player> keep = *listed;
  const int id = bot.id;
  const std::string name = bot.name;
  // Its queued deaths, kills and block events are settled while it is still
  // on the roster, as a departing human's are; its spawn and team changes go.
  if (notify_mode) {
    server._settle_leaver_events(keep);
    // The settled events ran mode and plugin hooks: a kill that ended the
    // round may have retired every bot, this one too, and rejoined fresh
    // ones, one of them under this id. Only this bot is retired here.
    if (std::find(bots.begin(), bots.end(), keep) == bots.end()) return true;
  }
  std::optional<std::string> profile_name;
  if (auto runtime = _runtime.find(id); runtime != _runtime.end() && runtime->second.player == keep) {
    profile_name = runtime->second.profile.name;
    _runtime.erase(runtime);
  }
  _drop_queued_action(id);
  std::erase(bots, keep);

  if (server.round_lifecycle) server.round_lifecycle->forget_player(id);
  if (auto team = server.teams.find(bot.team); team != server.teams.end() && team->second)
    team->second->remove_player(bot);

  // No joining client may get the number before the departure is announced.
  const bool held = server.reserved_player_ids.insert(id).second;
  if (auto entry = server.players.find(id); entry != server.players.end() && entry->second.get() == &bot)
    server.players.erase(entry);
  if (bot.connection != nullptr) bot.connection->in_game = false;

  if (notify_mode && server.mode) {
    try {
      server.mode->on_player_leave(bot);
    } catch (const std::exception& error) {
      population_log().error("Mode leave hook failed for bot {}\n{}", escape_control(name), error.what());
    }
  }
  try {
    _announce_bot_left(id);
  } catch (const std::exception& error) {
    population_log().error("Bot departure announcement failed for id {}: {}", id, error.what());
  }

  if (held) server.reserved_player_ids.erase(id);
  if (profile_name) profile_factory.release_name(*profile_name);
  banter.forget(id);
  population_log().info("Bot retired: {} id={}", escape_control(name), id);
  return true;
}

// Only peers that were told about the bot hear of its departure, exactly as
// for a human; then nobody's roster mistakes the id's next holder for it.
void BotDirector::_announce_bot_left(int player_id) {
  server.broadcast_player_left(player_id);
  server._forget_departed_player_id(player_id);
}

bool BotDirector::_runtime_is_live(const RuntimeBot& runtime) const {
  if (!runtime.player) return false;
  const auto entry = server.players.find(runtime.player->id);
  return entry != server.players.end() && entry->second == runtime.player && runtime.player->is_bot &&
         runtime.player->bot_generation == runtime.generation;
}

// A controller whose slot passed to someone else by a path that bypassed
// remove_bot may never act in that player's name. No PlayerLeft goes out:
// another player holds the id, or whoever freed it announced the departure.
void BotDirector::_retire_orphaned_runtimes() {
  for (auto it = _runtime.begin(); it != _runtime.end();) {
    if (_runtime_is_live(it->second)) {
      ++it;
      continue;
    }
    const int id = it->first;
    const RuntimeBot runtime = std::move(it->second);
    it = _runtime.erase(it);
    _drop_queued_action(id);
    std::erase_if(bots, [&](const auto& entry) { return entry == runtime.player; });
    profile_factory.release_name(runtime.profile.name);
    banter.forget(id);
    population_log().warning("Bot controller for {} id={} generation={} lost its slot; retired",
                             name_or_unknown(runtime.player.get()), id, runtime.generation);
  }
}

bool BotDirector::_safe_to_retire(const Player& bot) const {
  if (bot.pickup_id) return false;
  if (server.mode) {
    try {
      if (!server.mode->bot_retire_safe(bot)) return false;
    } catch (const std::exception& error) {
      population_log().debug("bot_retire_safe failed for bot {}: {}", escape_control(bot.name), error.what());
      return false;
    }
    if (server.mode->vip_ids.contains(bot.id)) return false;
    const std::set<int>& zeros = server.mode->patient_zero_ids;
    if (zeros.contains(bot.id) && zeros.size() <= 1) return false;
  }
  if (bot.alive) {
    const auto found = _runtime.find(bot.id);
    if (found != _runtime.end() && found->second.player.get() == &bot && found->second.intent) {
      const auto& look = found->second.intent->look;
      if (look && look->visible) return false;
    }
  }
  return true;
}

int BotDirector::_mode_retire_rank(const Player& bot) const {
  if (!server.mode) return 0;
  try {
    return server.mode->bot_retire_rank(bot);
  } catch (const std::exception& error) {
    population_log().debug("bot_retire_rank failed for bot {}: {}", escape_control(bot.name), error.what());
    return 0;
  }
}

// While any bot holds a slot a joining human is admitted: the safest goes
// first, but when only unsafe ones are left one of them goes anyway.
bool BotDirector::make_room_for_human() {
  using Key = std::tuple<bool, bool, int, int>;  // unsafe, alive, mode rank, id
  std::vector<std::pair<Key, std::shared_ptr<Player>>> order;
  order.reserve(bots.size());
  for (const auto& bot : bots) {
    order.emplace_back(Key{!_safe_to_retire(*bot), bot->alive, _mode_retire_rank(*bot), bot->id}, bot);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, bot] : order) {
    const std::string name = bot->name;
    if (!remove_bot(*bot, true)) continue;
    population_log().info("Bot {} made room for a joining player", escape_control(name));
    return true;
  }
  return false;
}

int BotDirector::_balanced_team() const {
  int first = 0;
  int second = 0;
  for (const auto& [id, player] : server.players) {
    if (!player || player->connection == nullptr) continue;
    if (player->team == TEAM1) ++first;
    if (player->team == TEAM2) ++second;
  }
  if (first == second) return bots.size() % 2 == 0 ? TEAM1 : TEAM2;
  return first < second ? TEAM1 : TEAM2;
}

// ------------------------------------------------------------------ the population pass

void BotDirector::_maintain_population(double at) {
  if (_reconnect_count || at < _next_population_at) return;
  _next_population_at = at + POPULATION_INTERVAL_SECONDS;
  const BotConfig& cfg = settings();
  // "admin": bots come and go only by command, balance and transitions.
  if (cfg.population_mode == "admin") return;

  int humans = 0;
  int playing = 0;
  for (const auto& [id, player] : server.players) {
    if (!player || player->is_bot) continue;
    ++humans;
    if (playable(player->team)) ++playing;
  }
  int desired = cfg.population_mode == "fixed" ? cfg.max_bots : std::max(0, cfg.fill_target - playing);
  // Each reserved id is a client still loading or in its team menu: a
  // departure releases its id, and nothing is reserved for one that left.
  const int joining = static_cast<int>(server.reserved_player_ids.size());
  const int room =
      std::max(0, server.config.max_players - humans - joining - std::max(1, cfg.reserve_human_slots));
  desired = std::min({desired, room, cfg.max_bots});

  while (static_cast<int>(bots.size()) < desired) {
    if (add_bot() == nullptr) break;
  }

  int excess = static_cast<int>(bots.size()) - desired;
  std::set<const Player*> tried;
  while (excess > 0) {
    std::map<int, int> team_sizes;
    for (const auto& [id, player] : server.players) {
      if (player) ++team_sizes[player->team];
    }
    using Key = std::tuple<int, bool, bool, int>;  // larger team, alive, carrying, id
    std::optional<std::pair<Key, std::shared_ptr<Player>>> best;
    for (const auto& bot : bots) {
      if (tried.contains(bot.get())) continue;
      const Key key{-team_sizes[bot->team], bot->alive, bot->pickup_id.has_value(), bot->id};
      if (!best || key < best->first) best.emplace(key, bot);
    }
    if (!best) break;
    tried.insert(best->second.get());
    if (remove_bot(*best->second)) --excess;
  }
}

int BotDirector::roster_size() const {
  return static_cast<int>(bots.size()) + _reconnect_count.value_or(0) +
         static_cast<int>(_joins_after_transition.size());
}

int BotDirector::join_after_transition(int count, int team) {
  if (!_reconnect_count) return 0;
  const int room =
      std::max(0, settings().max_bots - *_reconnect_count - static_cast<int>(_joins_after_transition.size()));
  const int waiting = std::clamp(count, 0, room);
  _joins_after_transition.insert(_joins_after_transition.end(), static_cast<std::size_t>(waiting), team);
  return waiting;
}

void BotDirector::_reconnect_roster() {
  // The roster of the old game, then the bots asked for meanwhile on their teams.
  std::vector<int> teams(static_cast<std::size_t>(_reconnect_count.value_or(0)), BOT_TEAM_ANY);
  teams.insert(teams.end(), _joins_after_transition.begin(), _joins_after_transition.end());
  _joins_after_transition.clear();
  for (const int team : teams) {
    Player* joined = add_bot(team);
    if (joined == nullptr) break;
    scoreboard::send_player_score(server, *joined);
  }
  _reconnect_count.reset();
  _next_population_at = now() + POPULATION_INTERVAL_SECONDS;
}

}  // namespace tf
