/*
 * Turns damage, healing, deaths, shots, building and movement into round awards, assists and
 * score. record_damage builds a sum per attacker on the victim, record_healing shrinks it, and
 * record_death takes it away and settles kill, steal and assist credit from it, so hits must be
 * recorded before the death they lead to. The state lives on the Player records, not here:
 * damage_contributions, round_combat_stats and the teabag history. Round awards are gated by
 * scoring_active, and objective points also by objective_scoring_open.
 */
#include "combat/combat_scores.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "base/clock.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/scoreboard.h"

namespace tf {

// The award is cut from the running sum, not from each amount, so fractions are not lost: two
// calls with 0.6 give 1.2 and an award of 1.
void RoundCombatStats::accumulate(int stat, double amount) {
  double& measure = measures[std::to_string(stat)];
  measure += amount;
  awards[stat] = static_cast<long long>(measure);
}

namespace combat_scores {
namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool default_mode_is(const TumbleforgeServer& server, std::initializer_list<std::string_view> codes) {
  const std::string mode = lowered(server.config.game_mode());
  return std::find(codes.begin(), codes.end(), mode) != codes.end();
}

bool transition_kill(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
         kill_type == CLASS_CHANGE_KILL;
}

double now_or_clock(const TumbleforgeServer* server, std::optional<double> now) {
  if (now) return *now;
  return server != nullptr ? server->clock.monotonic() : system_clock().monotonic();
}

double distance(const Vec3d& a, const Vec3d& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// An age of exactly 5.0 seconds still counts. Each new hit renews the attacker's whole sum, not
// just its own share.
bool fresh(const DamageContribution& entry, double now) {
  return now - entry.touched <= ASSIST_WINDOW_SECONDS;
}

// The attacker's record while it still holds its id; nullptr otherwise.
Player* live_attacker(const TumbleforgeServer* server, const DamageContribution& entry) {
  // The local shared_ptr ends on return. The raw pointer stays valid because the roster holds the
  // same record, so use it at once and do not keep it across a roster change.
  std::shared_ptr<Player> attacker = entry.player.lock();
  if (!attacker || !owns_slot(server, *attacker)) return nullptr;
  return attacker.get();
}

bool generic_assist_paid(const TumbleforgeServer& server) {
  return !default_mode_is(server, {"zom", "zombie"});
}

void count_kill_awards(Player& killer, Player& victim, int kill_type, bool domination) {
  RoundCombatStats& stats = round_stats(killer);
  stats.increment(MOST_KILLS);
  if (kill_type == HEADSHOT_KILL) {
    stats.increment(MOST_HEADSHOTS);
  } else if (kill_type == MELEE_KILL) {
    stats.increment(MOST_MELEE_KILLS);
  }
  // The streak is read as it stands, so it includes this kill only if the caller has already
  // counted it.
  stats.raise_to(BIGGEST_KILL_STREAK, killer.kill_streak);
  // The lower bound leaves out a killer who is already dead when the kill is counted.
  if (killer.health >= 1 && killer.health <= LOW_HEALTH_KILL_HP) stats.increment(MOST_KILLS_AT_LOW_HEALTH);
  if (kill_type != MELEE_KILL) {
    const double range = distance(killer.position(), victim.position());
    // Converting a non-finite double to an integer is undefined, so such a range is dropped.
    // Fractions are cut: 37.9 counts as 37.
    if (std::isfinite(range)) stats.raise_to(LONGEST_RANGED_KILL, static_cast<long long>(range));
  }
  if (victim.tool == 18 || victim.tool == 19) stats.increment(MOST_SNIPERS_KILLED);
  if (domination) {
    stats.increment(MOST_DOMINATIONS);
    round_stats(victim).increment(MOST_DOMINATED);
  }
}

// Counts at most one steal per kill: the killer dealt under 50 fresh damage while a teammate dealt
// 50 or more. With 30 from the killer and 60 from a teammate it is a steal; with 50 from the
// killer it is not.
void count_kill_steal(Player& killer, const std::map<int, DamageContribution>& taken, double now) {
  double own = 0.0;
  auto mine = taken.find(killer.id);
  // The id alone is not enough, since the entry may belong to an earlier record that used the same
  // id.
  if (mine != taken.end() && mine->second.player.lock().get() == &killer && fresh(mine->second, now))
    own = mine->second.damage;
  if (own >= ASSIST_THRESHOLD) return;
  for (const auto& [id, entry] : taken) {
    if (id == killer.id || entry.team != killer.team || !fresh(entry, now)) continue;
    if (entry.damage < ASSIST_THRESHOLD) continue;
    round_stats(killer).increment(MOST_KILL_STEALS);
    return;
  }
}

void pay_assists(TumbleforgeServer& server, Player& killer, const std::map<int, DamageContribution>& taken,
                 double now) {
  for (const auto& [id, entry] : taken) {
    Player* assistant = live_attacker(&server, entry);
    if (assistant == nullptr || assistant == &killer) continue;
    if (assistant->team != killer.team || entry.team != killer.team) continue;
    // An attacker whose replication_generation has changed since the hit earns nothing for damage
    // dealt in the earlier life.
    if (assistant->replication_generation != entry.life || !fresh(entry, now)) continue;
    if (entry.damage < ASSIST_THRESHOLD) continue;
    // Counted before the mode test, so the zombie modes still record the assist but pay no points
    // for it.
    round_stats(*assistant).increment(MOST_ASSISTS);
    if (!generic_assist_paid(server)) continue;
    assistant->add_score(GENERIC_SCORE_ASSIST);
    scoreboard::send_player_score(server, *assistant, KILL_SCORE_ASSIST_REASON);
  }
}

}  // namespace

bool playable(const Player& player) {
  return player.team == TEAM1 || player.team == TEAM2;
}

// A null server is inactive, so callers may dereference the pointer once this returns true. A
// server without a mode object can still be active.
bool scoring_active(const TumbleforgeServer* server) {
  if (server == nullptr) return false;
  if (server->mode && server->mode->ended) return false;
  if (server->config.ugc_runtime) return false;
  return !default_mode_is(*server, {"tut", "ugc", "tutorial"});
}

bool owns_slot(const TumbleforgeServer* server, const Player& player) {
  if (server == nullptr) return true;
  auto found = server->players.find(player.id);
  return found != server->players.end() && found->second.get() == &player;
}

RoundCombatStats& round_stats(Player& player) {
  if (!player.round_combat_stats) player.round_combat_stats.emplace();
  return *player.round_combat_stats;
}

void record_damage(TumbleforgeServer* server, Player& victim, Player* source, double damage,
                   std::optional<double> now) {
  if (server == nullptr || !scoring_active(server)) return;
  if (source == nullptr || source == &victim || !playable(victim) || !playable(*source)) return;
  // The negated comparison also rejects NaN, which would otherwise spoil the sum.
  if (source->team == victim.team || !(damage > 0.0)) return;
  const double at = now_or_clock(server, now);
  // Pruning comes before the new hit is added, so a stale sum cannot be revived: 40 at second 0
  // and 30 at second 6 leave 30, while a second hit at second 4 would have made 70.
  std::erase_if(victim.damage_contributions, [&](const auto& item) {
    return !fresh(item.second, at) || live_attacker(server, item.second) == nullptr;
  });
  // The weak pointer needs the roster's own shared_ptr. A source that is not on the roster gets an
  // empty one, so its entry is pruned at the next recorded hit.
  auto found = server->players.find(source->id);
  std::shared_ptr<Player> record = found != server->players.end() && found->second.get() == source
                                       ? found->second
                                       : std::shared_ptr<Player>();
  DamageContribution& entry = victim.damage_contributions[source->id];
  // A new entry has no player and fails this test too, so one branch both fills new entries and
  // restarts those left by another record, life or team.
  const bool same = entry.player.lock().get() == source && entry.life == source->replication_generation &&
                    entry.team == source->team;
  if (!same) entry = DamageContribution{record, source->team, source->replication_generation, 0.0, at};
  // The cap keeps one attacker at 100 at most: 80 plus 45 is held as 100.
  entry.damage = std::min(MAX_CONTRIBUTION, entry.damage + damage);
  entry.touched = at;
}

void record_damage_taken(TumbleforgeServer* server, Player& victim, Player* source, double damage,
                         int kill_type, std::optional<double> now) {
  if (server == nullptr || !scoring_active(server)) return;
  RoundCombatStats& stats = round_stats(victim);
  stats.increment(MOST_DAMAGE_TAKEN, static_cast<long long>(std::nearbyint(damage)));
  if (kill_type == HEADSHOT_KILL && source != nullptr && source->team != victim.team)
    stats.increment(MOST_HEADSHOTS_RECEIVED);
  // Health is read after the hit, so the caller must have applied the damage before this call.
  if (kill_type != AIRSTRIKE_KILL || victim.health <= 0) return;
  const double at = now_or_clock(server, now);
  // The time moves forward with every survived airstrike hit, even an uncounted one, so a steady
  // series counts once: hits at seconds 0, 2 and 4 add one. The very low starting time lets the
  // first hit count.
  if (at - stats.last_airstrike_survived_at >= AIRSTRIKE_SURVIVE_DEDUPE_SECONDS)
    stats.increment(MOST_AIRSTRIKES_SURVIVED);
  stats.last_airstrike_survived_at = at;
}

void record_healing(Player& victim, double restored) {
  double total = 0.0;
  for (const auto& [id, entry] : victim.damage_contributions) total += entry.damage;
  if (!(total > 0.0) || !(restored > 0.0)) return;
  // Healing shrinks all shares in proportion: with 60 and 20 held, restoring 40 gives a factor of
  // 0.5 and leaves 30 and 10. Restoring more than the total leaves zeros, not negative sums.
  const double factor = std::max(0.0, total - restored) / total;
  for (auto& [id, entry] : victim.damage_contributions) entry.damage *= factor;
}

void record_death(TumbleforgeServer* server, Player& victim, Player* killer, int kill_type,
                  std::optional<double> now, bool domination) {
  // Emptied before any early return, so damage from this life cannot earn credit in the next, even
  // when the death itself is not scored.
  std::map<int, DamageContribution> taken = std::exchange(victim.damage_contributions, {});
  // A second death report for the same life stops here. The life is marked before the scoring
  // tests, so a transition death also uses it up.
  if (victim._scored_life == victim.replication_generation) return;
  victim._scored_life = victim.replication_generation;
  if (server == nullptr || !scoring_active(server) || transition_kill(kill_type)) return;
  if (killer == nullptr || killer == &victim) {
    // An airstrike or bomb death is not a suicide, even by the victim's own hand. A fall without a
    // killer is one; other deaths without a killer count nothing.
    const bool objective = kill_type == AIRSTRIKE_KILL || kill_type == BOMB_KILL;
    const bool suicide = killer == &victim || kill_type == FALL_KILL;
    if (!objective && suicide) round_stats(victim).increment(MOST_SUICIDES);
    return;
  }
  if (killer->team == victim.team || !playable(*killer) || !playable(victim)) return;
  count_kill_awards(*killer, victim, kill_type, domination);
  const double at = now_or_clock(server, now);
  count_kill_steal(*killer, taken, at);
  pay_assists(*server, *killer, taken, at);
}

bool objective_scoring_open(const TumbleforgeServer* server, const BaseMode* mode) {
  if (!scoring_active(server)) return false;
  // scoring_active has already ruled out a null server, so reading its mode is fine here. Either
  // pointer may be null and is then skipped.
  for (const BaseMode* candidate : std::initializer_list<const BaseMode*>{mode, server->mode.get()}) {
    if (candidate != nullptr && (candidate->ended || candidate->retiring)) return false;
  }
  return true;
}

bool eligible_kill(const Player* killer, const Player* victim, int kill_type) {
  if (killer == nullptr || victim == nullptr || killer == victim || transition_kill(kill_type)) return false;
  return playable(*killer) && playable(*victim) && killer->team != victim->team;
}

void record_shot(TumbleforgeServer* server, Player& player) {
  if (!scoring_active(server)) return;
  // This goes to a named measure only and changes no award id.
  round_stats(player).accumulate(std::string(SHOTS_MEASURE), 1.0);
}

void record_blocks_placed(TumbleforgeServer* server, Player& player, std::span<const Cell> cells) {
  if (!scoring_active(server) || cells.empty()) return;
  RoundCombatStats& stats = round_stats(player);
  stats.increment(MOST_BLOCKS_PLACED, static_cast<long long>(cells.size()));
  // Height grows as z falls: z 200 gives 239 - 200 = 39. A cell below the sea bed gives a negative
  // value and cannot raise the award.
  for (const Cell& cell : cells) stats.raise_to(HIGHEST_BLOCK, SEA_BED_Z - cell.z);
}

void record_blocks_destroyed(TumbleforgeServer* server, Player& player, long long count,
                             std::span<const long long> chunks) {
  if (!scoring_active(server)) return;
  RoundCombatStats& stats = round_stats(player);
  if (count > 0) stats.increment(MOST_BLOCKS_DESTROYED, count);
  for (long long chunk : chunks) stats.raise_to(BIGGEST_COLLAPSING_OBJECT, chunk);
}

void record_crate(TumbleforgeServer* server, Player& player, int award) {
  if (scoring_active(server)) round_stats(player).increment(award);
}

// Does not ask scoring_active, so a caller that wants the gate must test it first.
void record_profile_total(Player& player, int stat, long long count) {
  profile_stats::add(&player, stat, count);
  for (int aggregate : profile_stats::commendation_aggregates(stat))
    profile_stats::add(&player, aggregate, count);
}

bool award_score_event(TumbleforgeServer* server, Player* player, int amount, int reason,
                       std::optional<int> award, const BaseMode* mode) {
  if (server == nullptr || player == nullptr || amount <= 0 || !playable(*player)) return false;
  if (!objective_scoring_open(server, mode) || !owns_slot(server, *player)) return false;
  // The score is added before sending because the send call is given the player and the reason,
  // but no amount.
  player->add_score(amount);
  scoreboard::send_player_score(*server, *player, reason);
  if (award) round_stats(*player).increment(*award);
  return true;
}

namespace {

bool shows_classic_corpses(const TumbleforgeServer& server) {
  if (!server.mode) return false;
  return server.mode->mode_code == "cctf" || server.mode->death_representation != "grave";
}

// The first dead enemy body near the player not yet teabagged in this life.
Player* teabag_target(const TumbleforgeServer& server, const Player& player) {
  for (const auto& [id, other] : server.players) {
    if (!other || other->alive || !playable(*other) || other->team == player.team) continue;
    // The key pairs the id with the time of death, so the same player can be a target again after
    // dying anew.
    if (!(other->death_time > 0.0) || player._teabagged_deaths.contains({other->id, other->death_time}))
      continue;
    const double horizontal = std::hypot(other->x - player.x, other->y - player.y);
    if (horizontal > TEABAG_MAX_DISTANCE || std::fabs(other->z - player.z) > TEABAG_VERTICAL_TOLERANCE)
      continue;
    return other.get();
  }
  return nullptr;
}

}  // namespace

bool record_teabag_crouch(TumbleforgeServer* server, Player& player, double now) {
  if (!player.alive || !playable(player) || !objective_scoring_open(server)) return false;
  std::deque<double>& presses = player._teabag_presses;
  // The limit applies between neighbouring presses, not to the whole series: 0.0, 0.4 and 0.8
  // complete it, while 0.0, 0.4 and 1.0 start again at the third.
  if (!presses.empty() && now - presses.back() > TEABAG_TIME_THRESHOLD) presses.clear();
  presses.push_back(now);
  while (presses.size() > TEABAG_CROUCH_COUNT) presses.pop_front();
  // One non-finite coordinate makes the sum non-finite, so a single test covers all three.
  if (presses.size() < TEABAG_CROUCH_COUNT || !std::isfinite(player.x + player.y + player.z)) return false;
  Player* victim = teabag_target(*server, player);
  // The presses are kept when no body is in range, so the next timely press can still succeed.
  if (victim == nullptr) return false;
  player._teabagged_deaths.insert({victim->id, victim->death_time});
  presses.clear();
  record_profile_total(player,
                       shows_classic_corpses(*server) ? COMBAT_TEABAG_CLASSIC_TOTAL : COMBAT_TEABAG_TOTAL);
  round_stats(player).increment(MOST_TEABAGS);
  if (server->config.game_rules.enabled("RULE_POINTS_FROM_TEABAGGING"))
    award_score_event(server, &player, TEABAG_SCORE, TEABAG_SCORE_REASON);
  return true;
}

void round_tick(Player& player, TumbleforgeServer& server, double dt) {
  if (!(dt > 0.0 && dt <= 1.0) || !scoring_active(&server)) return;
  RoundCombatStats& stats = round_stats(player);
  const std::optional<Vec3d> previous = stats.last_position;
  // Stored even for dead or airborne players, so the next step is measured from the last scored
  // tick and not from where the player last ran.
  stats.last_position = player.position();
  if (!player.alive || !playable(player)) return;
  if (player.airborne) {
    stats.accumulate(MOST_TIME_IN_AIR, dt);
  } else if (previous) {
    const double step = distance(*previous, player.position());
    if (step > 0.0 && step <= MAX_COUNTED_STEP) stats.accumulate(MOST_DISTANCE_RAN, step);
  }
  if (player.on_fire) stats.accumulate(MOST_TIME_ON_FIRE, dt);
}

}  // namespace combat_scores
}  // namespace tf
