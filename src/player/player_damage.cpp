// Damage, death and healing: every loss and gain of health and every end of
// a life passes through here.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "bots/runtime/bot_director.h"
#include "combat/combat_scores.h"
#include "combat/conduct.h"
#include "combat/kill_feed.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/corpse_lifecycle.h"
#include "player/hp_update.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

// Kill types that come from switching team or class rather than combat. die() uses this to leave
// the death count alone, refuse kill credit and skip the bot notice.
bool transition_kill(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
         kill_type == CLASS_CHANGE_KILL;
}

// Works on raw kill type numbers: 7 to 12, 20, negatives and anything above 24 fall outside, so
// RULE_ONE_HIT_KILL leaves their damage as it is.
bool one_hit_kill_type(int kill_type) {
  return (kill_type >= 0 && kill_type <= 6) || (kill_type >= 13 && kill_type <= 19) ||
         (kill_type >= 21 && kill_type <= 24);
}

bool zombie_class(int class_id) {
  return class_id == CLASS_ZOMBIE || class_id == CLASS_FAST_ZOMBIE || class_id == CLASS_JUMP_ZOMBIE;
}

bool zombie_default_mode(const TumbleforgeServer& server) {
  std::string mode = server.config.game_mode();
  // tolower is undefined for negative char values, hence the cast to unsigned char first. The
  // change is made to a local copy of the mode name.
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mode == "zom" || mode == "zombie";
}

// The rule multipliers of damage from another player.
double apply_rule_multipliers(const TumbleforgeServer& server, const Player& victim, const Player& source,
                              double amount, int kill_type) {
  const GameRules& rules = server.config.game_rules;
  amount *= rules.get_number("RULE_WEAPON_DAMAGE");
  if (zombie_default_mode(server) && zombie_class(source.class_id()))
    amount *= rules.get_number("RULE_ZOMBIE_CLASS_DAMAGE");
  // Applied after the multipliers and only ever raises the amount: with 80 health a hit of 30
  // becomes 80, while a hit of 120 stays 120.
  if (rules.enabled("RULE_ONE_HIT_KILL") && one_hit_kill_type(kill_type))
    amount = std::max(amount, static_cast<double>(victim.health));
  return amount;
}

// The roster's handle of this very record; nothing when absent or replaced.
ModeEventArg roster_arg(const TumbleforgeServer& server, const Player* player) {
  if (player == nullptr) return std::monostate{};
  auto found = server.players.find(player->id);
  if (found == server.players.end() || found->second.get() != player) return std::monostate{};
  return found->second;
}

}  // namespace

bool can_receive_hp(const Player& player) {
  return player.connection != nullptr && player.connection->in_game;
}

void send_hp(Player& player, int damage_type, const Vec3d& source) {
  protocol::SetHP packet;
  // The clamp affects the packet alone. A player with 300 health is shown 255 while the stored
  // health keeps its value.
  packet.hp = static_cast<std::uint16_t>(std::clamp(player.health, 0, 255));
  packet.damage_type = static_cast<std::uint8_t>(damage_type);
  packet.source_x = static_cast<float>(source[0]);
  packet.source_y = static_cast<float>(source[1]);
  packet.source_z = static_cast<float>(source[2]);
  player.send_packet(packet);
}

// Rounds up to whole seconds that fit the packet's byte: 5.2 gives 6, a negative delay gives 0 and
// 300 gives 255. The small subtraction absorbs floating-point noise, so 5.0000001 stays 5. NaN is
// caught first because clamp would let it through to an undefined conversion.
int kill_action_respawn_time(double seconds) {
  if (std::isnan(seconds)) return 0;
  return static_cast<int>(std::clamp(std::ceil(seconds - 1e-6), 0.0, 255.0));
}

// A delay from the mode wins whenever one is returned, even zero; the configured time is the
// fallback.
double respawn_delay_for(TumbleforgeServer& server, Player& player) {
  if (server.mode) {
    if (std::optional<double> seconds = server.mode->respawn_time_for(player)) return *seconds;
  }
  return server.config.respawn_time;
}

// Finds the enemy to credit when a death has no direct source. It relies on the fields damage()
// stores at the last sourced hit, and the player must still be alive, so it has to run before
// die().
Player* recent_enemy_attacker(TumbleforgeServer* server, Player& player, std::optional<double> now) {
  if (server == nullptr || !player.alive) return nullptr;
  const double hit_at = player._last_combat_damage_at;
  // Hits from before the current spawn don't count, so a previous life can't hand out credit. The
  // negated comparison also rejects NaN.
  if (!(hit_at > 0.0) || hit_at < player.spawned_at) return nullptr;
  if (now.value_or(server->clock.monotonic()) - hit_at > RECENT_ATTACKER_SECONDS) return nullptr;
  const int source_id = player._last_damage_source_id;
  if (source_id < 0 || source_id == player.id) return nullptr;
  auto found = server->players.find(source_id);
  if (found == server->players.end() || !found->second || found->second.get() == &player) return nullptr;
  Player& attacker = *found->second;
  // Teams are compared as they stand now, so an attacker who has since joined the victim's team
  // gets no credit.
  if (!combat_scores::playable(attacker) || attacker.team == player.team) return nullptr;
  return &attacker;
}

bool Player::end_spawn_protection() {
  if (spawn_protection_remaining() <= 0.0) return false;
  spawn_protection_cancelled = true;
  return true;
}

// Returns true only when this call brought health to zero; a hit that merely hurts returns false,
// as does one that is blocked.
bool Player::damage(double amount, Player* source, int kill_type, std::optional<int> hp_damage_type) {
  if (!alive || god_mode) return false;
  TumbleforgeServer* owner = server();
  // Attribution comes first because spawn protection, rule multipliers, scoring and kill credit
  // below all use the resulting source.
  source = conduct::attribute_damage_source(owner, this, source);
  const bool from_other = source != nullptr && source != this;
  if (owner != nullptr && from_other) {
    // Leaving here keeps the attacker's own protection intact. Hitting an unprotected player ends
    // it, even if the damage later rounds to zero.
    if (spawn_protection_remaining() > 0.0) return false;
    source->end_spawn_protection();
  }
  if (owner != nullptr && owner->mode) {
    // The mode is asked about self-inflicted and sourceless damage too, and before the rule
    // multipliers: if it returns 10 and the weapon multiplier is 2, an enemy hit becomes 20.
    if (std::optional<double> changed = owner->mode->modify_incoming_damage(*this, amount, source, kill_type))
      amount = *changed;
  }
  if (owner != nullptr && from_other)
    amount = apply_rule_multipliers(*owner, *this, *source, amount, kill_type);
  _last_damage_at = owner != nullptr ? owner->clock.wall() : system_clock().wall();

  // Non-finite amounts would make the conversion below undefined.
  if (!std::isfinite(amount)) amount = amount > 0.0 ? static_cast<double>(health) : 0.0;
  // Negative amounts become 0, so damage can't heal, and the 1e9 ceiling keeps the value inside
  // int. In the default rounding mode ties go to the even number: 0.5 becomes 0 and is dropped
  // below, 1.5 becomes 2.
  const int whole = static_cast<int>(std::max(0.0, std::min(std::nearbyint(amount), 1e9)));
  if (whole == 0) return false;
  const int before = health;
  health = std::max(0, health - whole);
  // Health actually lost, not the size of the hit: 50 damage against 30 health records 30.
  const int dealt = before - health;

  combat_scores::record_damage(owner, *this, source, dealt);
  combat_scores::record_damage_taken(owner, *this, source, dealt, kill_type);
  conduct::record_team_harm(owner, this, source, dealt, health == 0, kill_type);

  const Vec3d source_position = source != nullptr ? source->position() : position();
  // Sourceless damage leaves these fields alone, so a fall doesn't erase the enemy who hit the
  // player shortly before. A self-inflicted hit does overwrite them.
  if (source != nullptr) {
    _last_combat_damage_at = _monotonic();
    _last_damage_source_id = source->id;
    _last_damage_source_position = source_position;
  }
  const int damage_type = hp_damage_type.value_or(from_other ? SETHP_HIT : SETHP_PLAIN);
  if (can_receive_hp(*this)) send_hp(*this, damage_type, source_position);

  if (health > 0) return false;
  Player* killer = source;
  // A fall with no source goes to the recent enemy attacker, so knocking someone off a ledge can
  // still earn the kill.
  if (killer == nullptr && kill_type == FALL_KILL) killer = recent_enemy_attacker(owner, *this);
  die(killer, kill_type);
  return true;
}

void Player::heal(double amount) {
  if (!alive || !std::isfinite(amount)) return;
  const int cap = std::max(1, max_health);
  const double raised = std::min(static_cast<double>(cap), health + amount);
  const int before = health;
  // The outer max means healing never lowers health: with a cap of 100, a player at 150 stays at
  // 150. Fractions are dropped, so 50 plus 10.7 gives 60.
  health = std::max(health, static_cast<int>(raised));
  combat_scores::record_healing(*this, health - before);
  if (can_receive_hp(*this)) send_hp(*this, SETHP_HEAL, {0.0, 0.0, 0.0});
}

void Player::_clear_life_motion() {
  reloading = false;
  reload_end_time = 0.0;
  jetpack_active = false;
  _jetpack_physics_active = false;
  _jetpack_activation_defer_remaining = 0;
  _jetpack_exhaustion_tail_remaining = 0;
  _jetpack_requires_release = false;
  parachute_active = false;
  _parachute_physics_active = false;
  _parachute_physics_schedule.clear();
  _parachute_owner_state = false;
  _parachute_deploy_pending = false;
  _parachute_used_this_fall = false;
  _parachute_fall_touched = false;
  _parachute_unsent_frames = 0;
  _parachute_open_frames = 0;
  _pending_explosion_impulses.clear();
  // Without a world object there is no mover to stop, but the player's own flags above have
  // already been cleared.
  if (!_world_object) return;
  voxel::Player& mover = *_world_object;
  mover.set_dead(true);
  mover.set_walk(false, false, false, false);
  mover.input.jump = false;
  mover.input.sneak = false;
  mover.input.sprint = false;
  mover.input.hover = false;
  mover.input.jetpack_active = false;
  mover.input.jetpack_passive = false;
  mover.input.parachute_active = false;
  _refresh_from_world();
  // A dead body stands nowhere, whatever the mover last saw.
  grounded = airborne = wade = false;
}

// Runs on the victim, with the killer passed in. The last three parameters are outputs that die()
// forwards to the death packet and the score record.
void Player::_credit_kill(Player& killer, int& kill_count, bool& domination, bool& revenge) {
  ++killer.kills;
  killer.kill_streak = std::min(255, killer.kill_streak + 1);
  kill_count = kill_feed::register_multikill(killer, _monotonic());
  std::tie(domination, revenge) = kill_feed::register_domination(killer, *this);
  // True when this victim was the last to kill the killer. If 7 killed 3 and 3 now kills 7,
  // payback is true, 3's marker is reset to -1 and 7's becomes 3. It must be read before that
  // reset.
  const bool payback = killer.last_killed_by_id == id;
  killer.kill_bonuses[id] = {revenge, payback};
  if (payback) killer.last_killed_by_id = -1;
  last_killed_by_id = killer.id;
}

// Needs a server, since the pointer is dereferenced unchecked; die() tests for one before calling.
void Player::_announce_death(Player* killer, int kill_type, int kill_count, bool domination, bool revenge) {
  TumbleforgeServer& owner = *server();
  protocol::KillAction packet;
  packet.player_id = static_cast<std::uint8_t>(id);
  // A death without a killer names the victim as its own killer.
  packet.killer_id = static_cast<std::uint8_t>(killer != nullptr ? killer->id : id);
  packet.kill_type = static_cast<std::uint8_t>(kill_type);
  packet.respawn_time = static_cast<std::uint8_t>(kill_action_respawn_time(respawn_delay_for(owner, *this)));
  packet.kill_count = kill_count;
  packet.isDominationKill = domination;
  packet.isRevengeKill = revenge;
  // Serialised twice: the live broadcast carries the multikill count and the domination and
  // revenge flags, while the copy kept in last_kill_action_data has them cleared. The live bytes
  // must be generated before the fields are reset.
  const std::vector<std::uint8_t> live = packet.generate();
  packet.kill_count = 0;
  packet.isDominationKill = false;
  packet.isRevengeKill = false;
  last_kill_action_data = packet.generate();
  owner.broadcast(live);
  if (!owner.corpse_lifecycle) return;
  const bool classic = owner.corpse_lifecycle->on_player_death(*this);
  const bool graves = owner.config.game_rules.enabled("RULE_ENABLE_GRAVESTONES");
  // The normal death is scheduled only if on_player_death returned false.
  if (!classic) owner.corpse_lifecycle->schedule_normal_death(*this, graves);
}

// The alive check makes a repeated call harmless, so one life can't be counted or announced twice.
void Player::die(Player* killer, int kill_type) {
  if (!alive) return;
  TumbleforgeServer* owner = server();
  // The mode may replace the kill type, and this happens before anything reads it, so counting,
  // credit, packets and events agree on the final value.
  if (owner != nullptr && owner->mode) {
    if (std::optional<int> changed = owner->mode->death_kill_type_for(*this, killer, kill_type))
      kill_type = *changed;
  }
  alive = spawned = grounded = airborne = wade = disguised = touching_goo = false;
  death_time = owner != nullptr ? owner->clock.wall() : system_clock().wall();
  death_monotonic = _monotonic();
  const bool transition = transition_kill(kill_type);
  if (!transition) ++deaths;
  kill_streak = 0;
  // Saved before _clear_life_motion() resets reloading.
  died_reloading = reloading;
  _clear_life_motion();

  kill_feed::reset_multikill(*this);
  int kill_count = 0;
  bool domination = false;
  bool revenge = false;
  // Suicides, team kills and team or class changes earn no credit, though the killer is still
  // passed on to the statistics and the announcement.
  const bool credited = killer != nullptr && killer != this && killer->team != team && !transition;
  if (credited) {
    _credit_kill(*killer, kill_count, domination, revenge);
  } else if (kill_feed::is_domination_reset_kill_type(kill_type)) {
    kill_feed::clear_player(owner, *this);
  }
  profile_stats::death(*this, killer, kill_type);
  combat_scores::record_death(owner, *this, killer, kill_type, std::nullopt, domination);

  if (owner != nullptr) _announce_death(killer, kill_type, kill_count, domination, revenge);
  // Bots always receive a killer reference; the victim stands in when there is none.
  if (owner != nullptr && owner->bots && !transition)
    owner->bots->on_player_killed(*this, killer != nullptr ? *killer : *this, kill_type);
  if (owner != nullptr && owner->mode) {
    const ModeEventArg self = roster_arg(*owner, this);
    const ModeEventArg by = roster_arg(*owner, killer);
    // Events carry roster handles rather than raw pointers, so a killer no longer in the roster
    // arrives as an empty argument. The death event is queued ahead of the kill event.
    owner->queue_mode_event("on_player_death", {self, by, std::int64_t{kill_type}});
    if (credited) owner->queue_mode_event("on_player_kill", {by, self, std::int64_t{kill_type}});
  }
  get_logger("player").debug("Player {} died (killer: {})", name, killer != nullptr ? killer->name : "none");
}

}  // namespace tf
