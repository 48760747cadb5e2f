/*
 * Turns shots, hits, deaths, score changes and elapsed time into numbered counters kept on each
 * player. The recording functions get their storage from tracker, whose null result turns
 * recording off, while snapshot reads whatever is already stored. Shots and hits are tied by a
 * serial, so shot must run before the hits it causes. death counts kills and deaths, and
 * score_changed later adds the points for those reasons without counting them again. tick measures
 * movement and idleness against the position and aim saved by the previous tick.
 */
#include "combat/profile_stats.h"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "combat/combat_scores.h"
#include "core/server.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {

// Both checks come before the map is touched, so a call that throws leaves no empty entry behind.
// Counters therefore never go down through this method.
void ProfileStats::add(int stat, long long count, long long score) {
  if (!profile_stats::valid_stat(stat)) throw std::invalid_argument("unknown retail profile statistic");
  if (count < 0 || score < 0) throw std::invalid_argument("profile deltas cannot be negative");
  auto& [held_count, held_score] = values[stat];
  held_count += count;
  held_score += score;
}

// Gathers small amounts until they make whole units: adding 0.4 three times passes on 1 and keeps
// about 0.2 for later. Zero, negative and non-finite amounts are ignored, since a single NaN would
// spoil the remainder for good.
void ProfileStats::fractional(int stat, double amount) {
  if (!std::isfinite(amount) || amount <= 0.0) return;
  const double sum = remainder[stat] + amount;
  // The small addition makes up for rounding. Ten additions of 0.1 reach 0.9999999999999999, which
  // should count as one.
  const double whole = std::trunc(sum + 1e-9);
  // After such a nudge the difference is slightly negative, so it is held at zero.
  remainder[stat] = std::max(0.0, sum - whole);
  if (whole > 0.0) add(stat, static_cast<long long>(whole));
}

namespace profile_stats {
namespace {

// These words must match the start of the catalogue's statistic names, because class_kill_stat
// builds names from them. An empty result means the class has no weapon-kill statistics.
std::string_view class_prefix(int class_id) {
  switch (class_id) {
    case 0:
      return "SOLDIER";
    case 1:
      return "SCOUT";
    case 2:
      return "ROCKETEER";
    case 3:
      return "MINER";
    case 5:
      return "CLASSIC_SOLDIER";
    case 12:
      return "ENGINEER";
    case 16:
      return "SPECIALIST";
    case 17:
      return "MEDIC";
    default:
      // Classes 6 to 11 share one prefix, so their kills with the same tool land in one counter.
      return class_id >= 6 && class_id <= 11 ? "GANGSTER" : "";
  }
}

// Second half of the statistic name. Different tools may share a label, such as 2 and 4 or 17 and
// 36, and then count together within a class.
std::string_view tool_label(int tool) {
  static const std::unordered_map<int, std::string_view> labels = {{0, "PICKAXE"},
                                                                   {1, "KNIFE"},
                                                                   {2, "SPADE"},
                                                                   {3, "SUPERSPADE"},
                                                                   {4, "SPADE"},
                                                                   {6, "RIFLE"},
                                                                   {7, "SMG"},
                                                                   {8, "MINIGUN"},
                                                                   {9, "SHOTGUN"},
                                                                   {10, "SHOTGUN2"},
                                                                   {11, "GRENADE"},
                                                                   {12, "RPG"},
                                                                   {13, "RPG2"},
                                                                   {16, "TURRET"},
                                                                   {17, "PISTOL"},
                                                                   {18, "SNIPER"},
                                                                   {19, "SNIPER2"},
                                                                   {20, "LANDMINE"},
                                                                   {21, "DYNAMITE"},
                                                                   {29, "SNOWBLOWER"},
                                                                   {31, "GRENADE"},
                                                                   {32, "APG"},
                                                                   {33, "MOLOTOV"},
                                                                   {34, "CROWBAR"},
                                                                   {35, "TOMMYGUN"},
                                                                   {36, "PISTOL"},
                                                                   {49, "RIOTSTICK"},
                                                                   {50, "MACHETE"},
                                                                   {52, "RIOTSHIELD"},
                                                                   {53, "AUTOPISTOL"},
                                                                   {54, "CHEMICALBOMB"},
                                                                   {55, "GRENADELAUNCHER"},
                                                                   {57, "STICKYGRENADE"},
                                                                   {58, "MINELAUNCHER"},
                                                                   {59, "C4"},
                                                                   {60, "ASSAULTRIFLE"},
                                                                   {61, "LIGHTMACHINEGUN"},
                                                                   {62, "AUTOSHOTGUN"}};
  auto found = labels.find(tool);
  return found != labels.end() ? found->second : std::string_view{};
}

// The per-class weapon-kill statistic of the catalogue, when it has one.
std::optional<int> class_kill_stat(int class_id, int tool) {
  const std::string_view prefix = class_prefix(class_id);
  const std::string_view label = tool_label(tool);
  if (prefix.empty() || label.empty()) return std::nullopt;
  // Class 1 with tool 18 gives "SCOUT_SNIPER_KILLS". A combination the enum does not list yields
  // nothing, so unusual pairs are skipped without an error.
  const std::string name = std::string(prefix) + "_" + std::string(label) + "_KILLS";
  const std::optional<SCORE_REASON> stat = enum_from_name<SCORE_REASON>(name);
  if (!stat) return std::nullopt;
  return static_cast<int>(*stat);
}

// Reasons whose occurrences death already counts. score_changed adds points but no count for them,
// so this list must stay in step with death or events are counted twice.
bool counts_own_death_reason(int reason) {
  return reason == KILL_SCORE_REASON || reason == SUICIDE_SCORE_REASON ||
         reason == KILL_SCORE_HEADSHOT_REASON || reason == KILL_SCORE_MELEE_REASON ||
         reason == KILL_SCORE_TEAMKILL_REASON || reason == DEATH_SCORE_REASON;
}

// Keeps letters and digits in lower case, so "Old Town" and "OLD_TOWN" both become "oldtown" and
// map names match enum names whatever their separators.
std::string map_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    // The cast is needed because isalnum and tolower are undefined for negative char values, which
    // non-ASCII bytes can produce.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

// Map key -> per-map time statistic, from the catalogue's "_TIME_SCORE" names.
const std::unordered_map<std::string, int>& map_time_stats() {
  // Built once, on the first call, and read-only afterwards.
  static const std::unordered_map<std::string, int> table = [] {
    std::unordered_map<std::string, int> out;
    constexpr std::string_view suffix = "_TIME_SCORE";
    for (const EnumMember& member : enum_members<SCORE_REASON>()) {
      if (!member.name.ends_with(suffix)) continue;
      // emplace keeps the first entry when two names shrink to the same key.
      out.emplace(map_key(member.name.substr(0, member.name.size() - suffix.size())), member.value);
    }
    return out;
  }();
  return table;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool zombie_class(int class_id) {
  return class_id == CLASS_ZOMBIE || class_id == CLASS_FAST_ZOMBIE || class_id == CLASS_JUMP_ZOMBIE;
}

void count_streak(Player& killer) {
  const struct {
    int streak;
    int stat;
  } streaks[] = {{5, COMBAT_5INAROW_TOTAL}, {10, COMBAT_10INAROW_TOTAL}, {15, COMBAT_15INAROW_TOTAL}};
  for (const auto& s : streaks) {
    // Equality, not "at least", makes a milestone count once as the streak passes it: a streak
    // growing from 1 to 15 adds one to each of the three. The streak is read as it stands, so it
    // must already include the present kill.
    if (killer.kill_streak == s.streak) add(&killer, s.stat);
  }
}

// Keeps the highest number of playable opponents seen at one sampling, humans and bots apart, not
// an average or the latest value.
void sample_opponents(ProfileStats& stats, const Player& player, const TumbleforgeServer& server) {
  int humans = 0;
  int bots = 0;
  for (const auto& [id, other] : server.players) {
    if (!other || !combat_scores::playable(*other) || other->team == player.team) continue;
    (other->is_bot ? bots : humans) += 1;
  }
  stats.human_opponents = std::max(stats.human_opponents, humans);
  stats.bot_opponents = std::max(stats.bot_opponents, bots);
}

double distance(const Vec3d& a, const Vec3d& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

// Accepts the general range 0 to 250 and three weapon bands that start at 1000, 2000 and 3000,
// each STATS_MAX_WEAPONS wide. ProfileStats::add throws for anything else.
bool valid_stat(int stat) {
  if (stat >= 0 && stat <= 250) return true;
  for (int base : {1000, 2000, 3000}) {
    if (stat >= base && stat < base + STATS_MAX_WEAPONS) return true;
  }
  return false;
}

// Tool behind a kill by a projectile, explosive or placed device. The killer may hold something
// else by the time it kills, so the kill type decides. Tool 14 has no entry in tool_label, so such
// kills get no per-class statistic.
std::optional<int> kill_type_tool(int kill_type) {
  static const std::unordered_map<int, int> tools = {{GRENADE_KILL, 11},
                                                     {ROCKET_KILL, 12},
                                                     {ROCKET2_KILL, 13},
                                                     {DRILL_KILL, 14},
                                                     {LANDMINE_KILL, 20},
                                                     {DYNAMITE_KILL, 21},
                                                     {ROCKET_TURRET_KILL, 16},
                                                     {SNOWBALL_KILL, 29},
                                                     {CLASSIC_GRENADE_KILL, 31},
                                                     {ANTIPERSONNEL_GRENADE_KILL, 32},
                                                     {MOLOTOV_KILL, 33},
                                                     {CHEMICALBOMB_KILL, 54},
                                                     {GRENADE_LAUNCHER_KILL, 55},
                                                     {STICKY_GRENADE_KILL, 57},
                                                     {MINE_KILL, 58},
                                                     {C4_KILL, 59}};
  auto found = tools.find(kill_type);
  if (found == tools.end()) return std::nullopt;
  return found->second;
}

// Gate for recording: null for bots, players without a server, user-content and tutorial modes,
// and once the mode has ended. Otherwise it creates the storage on first use, so calling it is not
// a pure query. The player keeps ownership of the result.
ProfileStats* tracker(Player* player) {
  if (player == nullptr || player->is_bot) return nullptr;
  const TumbleforgeServer* server = player->server();
  if (server == nullptr || server->config.ugc_runtime) return nullptr;
  const std::string mode = lowered(server->config.game_mode());
  if (mode == "tut" || mode == "ugc" || mode == "tutorial") return nullptr;
  if (server->mode && server->mode->ended) return nullptr;
  if (!player->profile_stats) player->profile_stats = std::make_unique<ProfileStats>();
  return player->profile_stats.get();
}

void add(Player* player, int stat, long long count, long long score) {
  // Tested before tracker, so an empty change does not create storage.
  if (count == 0 && score == 0) return;
  if (ProfileStats* stats = tracker(player)) stats->add(stat, count, score);
}

void shot(Player& player) {
  ProfileStats* stats = tracker(&player);
  // The tool number selects a slot in a weapon band; one outside the band would land on another
  // statistic or be rejected with an exception.
  if (stats == nullptr || player.tool < 0 || player.tool >= STATS_MAX_WEAPONS) return;
  // Gives each counted shot its own number, which hit uses to recognise further hits of the same
  // shot.
  ++stats->shot_serial;
  stats->add(shots_stat(player.tool));
}

void hit(Player& player, const Player* target) {
  if (target == nullptr || target == &player || target->team == player.team) return;
  ProfileStats* stats = tracker(&player);
  if (stats == nullptr || player.tool < 0 || player.tool >= STATS_MAX_WEAPONS) return;
  // One shot scores at most one hit: when several pellets of shot 4 strike, the first sets
  // hit_serial to 4 and the rest return here. Hits before any counted shot are ignored too, so
  // hits cannot outnumber shots.
  if (stats->shot_serial <= 0 || stats->hit_serial == stats->shot_serial) return;
  stats->hit_serial = stats->shot_serial;
  stats->add(hits_stat(player.tool));
}

void death(Player& victim, Player* killer, int kill_type) {
  // Deaths caused by switching team or class are bookkeeping and count for nobody.
  if (kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL || kill_type == CLASS_CHANGE_KILL)
    return;
  add(&victim, DEATH_SCORE_REASON);
  // A suicide counts as both a death and a suicide, and returns before any kill credit.
  if (killer == &victim) {
    add(&victim, SUICIDE_SCORE_REASON);
    return;
  }
  if (killer == nullptr) return;
  // A team kill gets its own statistic but neither a kill nor a streak or weapon credit.
  if (killer->team == victim.team) {
    add(killer, KILL_SCORE_TEAMKILL_REASON);
    return;
  }
  add(killer, KILL_SCORE_REASON);
  if (kill_type == HEADSHOT_KILL) {
    add(killer, KILL_SCORE_HEADSHOT_REASON);
  } else if (kill_type == MELEE_KILL) {
    add(killer, KILL_SCORE_MELEE_REASON);
  }
  // For direct kills the tool in hand is the weapon; for other kinds kill_type_tool finds it, and
  // may find none.
  const bool own_tool = kill_type == WEAPON_KILL || kill_type == HEADSHOT_KILL || kill_type == MELEE_KILL;
  const std::optional<int> tool = own_tool ? std::optional<int>(killer->tool) : kill_type_tool(kill_type);
  if (tool) {
    if (std::optional<int> stat = class_kill_stat(killer->class_id(), *tool)) add(killer, *stat);
  }
  count_streak(*killer);
  if (!zombie_class(killer->class_id())) return;
  add(killer, ZOMBIE_HUMANS_KILLED_TOTAL);
  // An empty tool compares unequal to any number, so no separate check is needed.
  if (tool == ZOMBIEHAND_TOOL) add(killer, ZOMBIE_HANDS_KILLS_TOTAL);
}

void score_changed(Player& player, int reason) {
  ProfileStats* stats = tracker(&player);
  if (stats == nullptr) return;
  // Points gained since the last call. A falling score counts as zero but still moves the
  // baseline: 100, then 80, then 95 records 0 and then 15.
  const long long delta = std::max<long long>(0, player.score - stats->last_score);
  stats->last_score = player.score;
  if (delta == 0) return;
  // The reason doubles as the statistic number, so one outside valid_stat makes add throw.
  stats->add(reason, counts_own_death_reason(reason) ? 0 : 1, delta);
  for (int aggregate : commendation_aggregates(reason)) stats->add(aggregate, 1, delta);
}

// Finds the totals that include a given reason, from the constants table. It returns an empty list
// when the table is missing or not a table, so the caller's loop simply does nothing.
std::vector<int> commendation_aggregates(int stat) {
  std::vector<int> out;
  const ConstantValue* totals = constants().find("SCORE_REASONS_FOR_TOTALS");
  if (totals == nullptr || !totals->is_table()) return out;
  for (const auto& [aggregate, reasons] : totals->entries()) {
    const long long id = aggregate.as_int();
    // Limits the result to the aggregate numbers 202 to 219, both included; other rows of the
    // table are passed over.
    if (id < 202 || id > 219) continue;
    const std::vector<int> listed = reasons.int_items();
    if (std::find(listed.begin(), listed.end(), stat) != listed.end()) out.push_back(static_cast<int>(id));
  }
  return out;
}

void tick(Player& player, TumbleforgeServer& server, double dt) {
  ProfileStats* stats = tracker(&player);
  // Written as a negated range so that a NaN fails as well. A step longer than one second is
  // dropped whole, which keeps a server stall out of the time totals.
  if (stats == nullptr || !(dt > 0.0 && dt <= 1.0)) return;
  stats->connected_seconds += dt;
  const Vec3d position = player.position();
  const Vec3d orientation = player.orientation();
  double step = 0.0;
  // On the first tick there is no earlier position, so the step stays 0 and does not count as
  // movement.
  if (stats->last_position) step = distance(*stats->last_position, position);
  // A step above the limit is treated as a jump such as a respawn, not as walking. The position is
  // saved regardless, so the next step starts from the new place.
  const bool moved = step > 0.0 && step <= combat_scores::MAX_COUNTED_STEP;
  const bool turned = stats->last_orientation && *stats->last_orientation != orientation;
  stats->last_position = position;
  stats->last_orientation = orientation;
  if (moved || turned) {
    stats->idle_seconds = 0.0;
    stats->activity_seen = true;
  } else {
    stats->idle_seconds += dt;
  }
  // Time counts as away until the first movement or turn, and later once the idle time reaches the
  // limit. The idle seconds before the limit are not moved over afterwards.
  if (!stats->activity_seen || stats->idle_seconds >= IDLE_AFTER_SECONDS) stats->afk_seconds += dt;
  // Connected and away time above run on for dead players; everything below needs a living,
  // playable one.
  if (!player.alive || !combat_scores::playable(player)) return;
  if (stats->activity_seen && stats->idle_seconds < IDLE_AFTER_SECONDS) {
    stats->active_seconds += dt;
    // Counts down active time, so the walk over the player list runs at intervals instead of on
    // each tick.
    stats->opponent_sample_seconds -= dt;
    if (stats->opponent_sample_seconds <= 0.0) {
      stats->opponent_sample_seconds = OPPONENT_SAMPLE_SECONDS;
      sample_opponents(*stats, player, server);
    }
  }
  if (moved && !player.airborne) stats->fractional(COMBAT_DISTANCE_RAN_TOTAL, step);
  // Prefers the name of the loaded map and falls back to the configured one when there is none.
  const std::string name = server.world_manager && !server.world_manager->map_name.empty()
                               ? server.world_manager->map_name
                               : server.config.map_name();
  auto found = map_time_stats().find(map_key(name));
  // Map time is kept in minutes: at 60 ticks per second, 3600 ticks add one. It does not depend on
  // activity, so a living player standing idle gathers it too.
  if (found != map_time_stats().end()) stats->fractional(found->second, dt / 60.0);
}

// Returns a copy that later changes do not affect. Fractions still waiting in the remainder are
// left out. It does not ask tracker, so the totals can be read after the mode has ended.
std::map<int, std::pair<long long, long long>> snapshot(const Player& player) {
  if (!player.profile_stats) return {};
  return player.profile_stats->values;
}

}  // namespace profile_stats
}  // namespace tf
