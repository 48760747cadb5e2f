// The fire gate: the server's own count of loaded and reserve rounds, the
// reload cycle on the server clock and on the client's frame labels, and the
// pace of shots and swings.

#include "player/fire_gate.h"

#include <algorithm>

#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/connection.h"

namespace tf {
namespace {

bool holds_melee_tool(const Player& player) {
  return GameConstants::contains(game_constants().SPADE_TOOL_IDS, player.tool);
}

// The profile a reload runs with: the active firearm's.
const WeaponProfile& firearm_profile(const Player& player) {
  const WeaponProfile* profile = find_hitscan_profile(player.get_combat_weapon_type());
  // Falls back to the first row of the table, so callers need no null check; the table must not be
  // empty.
  return profile != nullptr ? *profile : *weapon_profiles().front();
}

bool reloadable(const Player& player, const WeaponProfile& profile) {
  return player.ammo_clip < profile.clip_size && player.ammo_reserve > 0;
}

// Runs one cycle, moving rounds from reserve to clip without changing their sum. A clip of 10
// holding 4 with 3 in reserve ends at 7 and 0; a clip_reload weapon moves one round at most.
void load_reload_cycle(Player& player, const WeaponProfile& profile) {
  int needed = std::max(0, profile.clip_size - player.ammo_clip);
  if (profile.clip_reload) needed = std::min(1, needed);
  const int loaded = std::min(needed, player.ammo_reserve);
  player.ammo_clip += loaded;
  player.ammo_reserve -= loaded;
}

// Drops the label floor too, so that an old emptying shot cannot prove a later reload finished.
void stop_reload(Player& player) {
  player.reloading = false;
  player.reload_end_time = 0.0;
  player._auto_reload_floor.reset();
}

// The client's automatic reload after the emptying shot must be over by the
// shot's own frame label, whatever the server's timer says.
bool proves_reload_by_label(const Player& player, const WeaponProfile& profile,
                            std::optional<long long> loop) {
  const auto& floor = player._auto_reload_floor;
  if (!floor || !loop) return false;
  // The floor belongs to the tool that was emptied; after a switch it proves nothing.
  if (floor->first != player.tool) return false;
  if (profile.clip_reload && player.ammo_clip > 0) return false;
  if (player.ammo_reserve <= 0) return false;
  if (!player.label_plausible(loop)) return false;
  // The floor is the label at which the emptying shot's interval ends. One frame of slack is
  // allowed: with a floor of 1000 and a reload of 120 frames, label 1119 passes and 1118 does not.
  return *loop - floor->second >= cadence::interval_frames(profile.reload_time) - 1;
}

bool cycle_ends_within_grace(const Player& player, const WeaponProfile& profile, double now) {
  // A 2-second reload has a grace of 0.3 s, so one ending at 50.0 lets a shot through from about
  // 49.7.
  return player.reload_end_time <= now + reload_fire_grace(profile.reload_time);
}

// Only while reloading. True when the running reload keeps the shot back;
// committing, a shot that may go finishes or ends the reload.
bool reload_blocks_shot(Player& player, double now, bool commit, std::optional<long long> loop) {
  const WeaponProfile& profile = firearm_profile(player);
  // Tested before the shell-by-shell case below, so a cycle that is nearly over still loads its
  // shell before the shot. With commit false the player is left unchanged, which lets can_fire ask
  // and consume_shot act later.
  if (cycle_ends_within_grace(player, profile, now) || proves_reload_by_label(player, profile, loop)) {
    if (commit) {
      load_reload_cycle(player, profile);
      stop_reload(player);
    }
    return false;
  }
  if (profile.clip_reload && player.ammo_clip > 0) {
    // The shell of the unfinished cycle stays in the reserve.
    if (commit) stop_reload(player);
    return false;
  }
  // What still waits is a whole-clip reload in mid-cycle, or a shell-by-shell one with an empty
  // clip.
  return true;
}

}  // namespace

const WeaponProfile& Player::get_weapon_profile() const {
  if (holds_melee_tool(*this)) {
    const WeaponProfile* row = find_weapon_profile(tool_is_raw ? tool : weapon);
    // A row that is missing or not melee gives way to the spade's, so a melee tool never gets a
    // firearm's pace.
    return row != nullptr && row->is_melee ? *row : spade_profile();
  }
  return firearm_profile(*this);
}

CadenceClientView Player::cadence_view() const {
  CadenceClientView view;
  view.newest_label = _input_buffer.newest_label();
  view.applied_label = last_applied_input_loop;
  std::optional<cadence::PeerRoundTrip> round_trip;
  if (connection != nullptr) {
    if (auto stats = connection->link().peer_stats()) {
      round_trip = cadence::PeerRoundTrip{static_cast<double>(stats->round_trip_ms),
                                          static_cast<double>(stats->round_trip_variance_ms)};
    }
  }
  view.stall_seconds = cadence::link_stall_seconds(round_trip);
  return view;
}

bool Player::label_plausible(std::optional<long long> label) const {
  return ActionCadence::label_plausible(cadence_view(), label);
}

bool Player::_advance_reload(double now) {
  const WeaponProfile& profile = firearm_profile(*this);
  // Loops so that a late call catches up on several shells. With 0.5 s per shell, an end time of
  // 10.0 and now at 11.2, three shells are loaded and the next is due at 11.5, provided clip and
  // reserve allow them.
  while (reloading && now >= reload_end_time) {
    load_reload_cycle(*this, profile);
    if (profile.clip_reload && profile.reload_time > 0.0 && reloadable(*this, profile)) {
      reload_end_time += profile.reload_time;  // paced from the previous end, not from now
      continue;
    }
    stop_reload(*this);
    // Only noted here, because can_fire and start_reload also advance the reload without sending
    // anything; _advance_reload_and_announce sends it.
    _reload_done_pending = true;
    return true;
  }
  return false;
}

void Player::_advance_reload_and_announce(std::optional<double> now) {
  if (reloading) _advance_reload(now.value_or(_monotonic()));
  // Checked even when no reload is running, to announce one that finished inside an earlier
  // can_fire or start_reload.
  if (_reload_done_pending) {
    _reload_done_pending = false;
    _broadcast_reload_state(true);
  }
}

void Player::_broadcast_reload_state(bool is_done) {
  TumbleforgeServer* owner = server();
  if (owner == nullptr) return;
  protocol::WeaponReload packet;
  packet.player_id = static_cast<std::uint8_t>(id);
  packet.tool_id = static_cast<std::uint8_t>(tool);
  packet.is_done = is_done;
  owner->broadcast(packet.generate());
}

void Player::_note_auto_reload_floor(std::optional<long long> loop, double interval) {
  // Only the emptying shot of a human player with a plausible label sets the floor; any other shot
  // clears it, so a stale one cannot linger.
  if (!is_bot && ammo_clip == 0 && loop && label_plausible(loop)) {
    _auto_reload_floor = std::make_pair(tool, *loop + cadence::interval_frames(interval));
  } else {
    _auto_reload_floor.reset();
  }
}

bool Player::can_fire(std::optional<double> now, std::optional<double> fire_interval,
                      std::optional<long long> loop) {
  if (!alive || !spawned) return false;
  const double at = now.value_or(_monotonic());
  // Cycles already due are loaded first, so the checks below see the current clip.
  _advance_reload(at);
  if (reloading && reload_blocks_shot(*this, at, false, loop)) return false;

  const WeaponProfile& profile = get_weapon_profile();
  const double interval = fire_interval.value_or(profile.fire_interval);
  if (!is_bot) {
    const CadenceRequest request{loop, interval, at, std::nullopt, FIRE_RATE_GRACE};
    if (!_action_lanes.peek(cadence_view(), FIRE_LANE, request)) return false;
  } else if (at + FIRE_RATE_GRACE < next_shot_time) {
    return false;
  }

  // Placed after the pace check: swings are limited in rate but need no rounds.
  if (holds_melee_tool(*this)) return true;
  if (!is_weapon_tool()) return false;
  if (ammo_clip > 0) return true;
  const WeaponProfile& firearm = firearm_profile(*this);
  // An empty clip passes only if the running reload counts as finished and the reserve can fill
  // it; consume_shot then loads those rounds before it takes one.
  return reloading && ammo_reserve > 0 &&
         (cycle_ends_within_grace(*this, firearm, at) || proves_reload_by_label(*this, firearm, loop));
}

bool Player::consume_shot(std::optional<double> now, std::optional<double> fire_interval,
                          std::optional<long long> loop) {
  // One instant serves every step, so the check and the commit judge the reload by the same time.
  const double at = now.value_or(_monotonic());
  if (!can_fire(at, fire_interval, loop)) return false;
  const bool weapon_shot = is_weapon_tool() && !holds_melee_tool(*this);
  if (weapon_shot) {
    // Must come before the clip test, since this is what fills an empty clip when the shot
    // completes the reload.
    if (reloading) reload_blocks_shot(*this, at, true, loop);
    if (ammo_clip <= 0) return false;
  }
  const double interval = fire_interval.value_or(get_weapon_profile().fire_interval);
  if (!is_bot) {
    const CadenceRequest request{loop, interval, at, std::nullopt, FIRE_RATE_GRACE};
    if (!_action_lanes.admit(cadence_view(), FIRE_LANE, request)) return false;
  }
  last_shot_time = at;
  // With a due time of 10.0 and an interval of 0.1, a shot at 10.05 sets 10.15, while one let
  // through early at 9.99 sets 10.1, so early shots gain no rate.
  if (next_shot_time <= 0.0 || at >= next_shot_time) {
    next_shot_time = at + interval;
  } else {
    next_shot_time += interval;  // a burst is paced from the previous due time
  }
  if (weapon_shot) {
    ammo_clip = std::max(0, ammo_clip - 1);
    // Runs after the round is taken, because it looks for a clip that has just become empty.
    _note_auto_reload_floor(loop, interval);
  }
  return true;
}

bool Player::start_reload(std::optional<double> now) {
  if (!alive || !spawned || !is_weapon_tool()) return false;
  const double at = now.value_or(_monotonic());
  // A raw tool without a hitscan profile starts no reload here; the result only says whether its
  // request may be relayed.
  if (tool_is_raw && find_hitscan_profile(tool) == nullptr) return launcher_reload_relayable(at);
  const WeaponProfile& profile = firearm_profile(*this);
  if (reloading) {
    _advance_reload(at);
    // A shell-by-shell client repeats the request for every shell; it is
    // acknowledged without restarting the chain.
    if (reloading) return profile.clip_reload;
  }
  // Also reached when the old reload ended just above, so the same request can start a new one if
  // rounds are still missing.
  if (!reloadable(*this, profile)) return false;
  reloading = true;
  reload_end_time = at + profile.reload_time;
  return true;
}

bool Player::launcher_reload_relayable(std::optional<double> now) {
  if (!tool_is_raw) return false;
  const double at = now.value_or(_monotonic());
  const std::optional<LauncherTiming> timing = _launcher_timing(tool);
  const std::optional<int> clip = _launcher_clip_left(tool, at);
  if (!timing || !clip) return false;
  const auto stock = oriented_stock.find(tool);
  if (stock == oriented_stock.end()) return *clip < timing->clip_size;
  // The stock must exceed what the clip holds: with a clip size of 4 and 2 left, a stock of 2
  // refuses and 3 allows. A tool without a stock entry is judged by the clip alone.
  return *clip < timing->clip_size && stock->second > *clip;
}

}  // namespace tf
