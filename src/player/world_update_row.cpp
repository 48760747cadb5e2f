/*
 * Turns a player's live state into what replication sends and what later lookups need. The
 * snapshot reads position, health and equipment directly and squeezes buttons and effects into
 * three flag bytes. Owner rows go the other way: each one sent is remembered as an anchor, stamped
 * with the server loop, so later checks can compare against it. Lookups by label are passed on to
 * the label timelines, which the tick step fills.
 */
#include "player/world_update_row.h"

#include <algorithm>
#include <cmath>

#include "core/server.h"
#include "player/player.h"
#include "voxel/player_mover.h"

namespace tf {

namespace {

std::uint8_t bit(bool on, std::uint8_t value) {
  return on ? value : std::uint8_t{0};
}

// False if any component is infinite or not a number.
bool finite3(const Vec3d& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// ------------------------------------------------------------------ label timelines

std::optional<Vec3f> Player::eye_at_loop(std::optional<long long> label) const {
  return label_timelines.eye_at_loop(label);
}

std::optional<Vec3f> Player::orientation_at_loop(std::optional<long long> label) const {
  return label_timelines.orientation_at_loop(label);
}

bool Player::zoom_for_action(std::optional<long long> label) const {
  return label_timelines.zoom_for_action(label, input.zoom);
}

std::optional<long long> Player::label_arrival_tick(std::optional<long long> label) const {
  return label_timelines.label_arrival_tick(label);
}

// ------------------------------------------------------------------ owner rows

void Player::record_owner_anchor(long long stamp, const Vec3d& anchor_position, const Vec3d& anchor_velocity,
                                 std::optional<long long> queued_server_tick,
                                 std::optional<long long> queued_owner_sequence) {
  // A caller that queued the row earlier passes its own tick; otherwise the current loop count is
  // used. Without a server the value stays empty.
  if (!queued_server_tick) {
    if (const TumbleforgeServer* owner = server()) queued_server_tick = owner->loop_count;
  }
  owner_timeline.record_anchor(stamp, anchor_position, anchor_velocity, queued_server_tick,
                               queued_owner_sequence);
  // A row with a broken position is not an anchor the client can be held to.
  if (finite3(anchor_position)) _last_advertised_owner_position = anchor_position;
  _note_parachute_owner_row();
}

void Player::note_jetpack_transition_sent(bool active, long long stamp) {
  JetpackTransitionNote note;
  note.active = active;
  note.stamp = stamp;
  // The sequences and the buffered count are copied now, since input keeps arriving and would
  // change them by the time the note is read.
  note.sent_input_receive_sequence = _input_buffer.receive_sequence();
  note.sent_owner_sequence = owner_timeline.newest_anchor_sequence();
  note.buffered_input_count = input_history().size();
  const TumbleforgeServer* owner = server();
  note.server_loop = owner != nullptr ? owner->loop_count : 0;
  last_jetpack_transition_debug = note;
}

// ------------------------------------------------------------------ world-update row

std::uint8_t Player::pack_input_flags() const {
  // Each button owns one bit, so up, jump and sprint together give 0x01 + 0x10 + 0x80 = 0x91.
  return bit(input.up, INPUT_FLAG_UP) | bit(input.down, INPUT_FLAG_DOWN) | bit(input.left, INPUT_FLAG_LEFT) |
         bit(input.right, INPUT_FLAG_RIGHT) | bit(input.jump, INPUT_FLAG_JUMP) |
         bit(input.crouch, INPUT_FLAG_CROUCH) | bit(input.sneak, INPUT_FLAG_SNEAK) |
         bit(input.sprint, INPUT_FLAG_SPRINT);
}

// The burning bit is the server's own fire state; the client's can-pick-up,
// is-on-fire and palette flags are not relayed.
std::uint8_t Player::pack_action_flags() const {
  // The second jetpack bit needs both an active jetpack and the matching id, so that type sends
  // 0x04 + 0x08 = 0x0C and other jetpacks send 0x04 alone.
  return bit(input.primary_fire, ACTION_FLAG_PRIMARY_FIRE) |
         bit(input.secondary_fire, ACTION_FLAG_SECONDARY_FIRE) | bit(jetpack_active, ACTION_FLAG_JETPACK) |
         bit(jetpack_active && jetpack_id == voxel::JETPACK2, ACTION_FLAG_JETPACK2) |
         bit(input.can_display_weapon, ACTION_FLAG_DISPLAY_WEAPON) | bit(on_fire, ACTION_FLAG_ON_FIRE) |
         bit(input.zoom, ACTION_FLAG_ZOOM) | bit(input.is_weapon_deployed, ACTION_FLAG_WEAPON_DEPLOYED);
}

std::uint8_t Player::pack_state_flags() const {
  // The hover bit follows the held button and the equipped id and does not look at jetpack_active.
  return bit(parachute_active, STATE_FLAG_PARACHUTE) | bit(disguised, STATE_FLAG_DISGUISED) |
         bit(input.hover && jetpack_id == voxel::JETPACK_UGCBUILDER, STATE_FLAG_BUILDER_HOVER) |
         bit(touching_goo, STATE_FLAG_TOUCHING_GOO);
}

WorldUpdateRow Player::world_update_snapshot() const {
  WorldUpdateRow row;
  row.position = position();
  row.orientation = orientation();
  row.velocity = velocity();
  row.ping = 0;
  row.wu_ack_loop = wu_ack_loop;
  row.health = health;
  row.input_flags = pack_input_flags();
  row.action_flags = pack_action_flags();
  row.state_flags = pack_state_flags();
  row.tool = tool;
  row.pickup_id = pickup_id.value_or(NO_PICKUP_ID);
  row.jetpack_fuel = jetpack_fuel;
  row.spawn_protection = spawn_protection_remaining();
  row.reserved = 0.0;
  return row;
}

// Seconds of protection left, worked out from the clock on each call, so no timer has to be kept.
// Death or cancellation ends it at once.
double Player::spawn_protection_remaining() const {
  if (!alive || spawn_protection_cancelled) return 0.0;
  const TumbleforgeServer* owner = server();
  if (owner == nullptr) return 0.0;
  double duration = owner->config.game_rules.get_number("RULE_SPAWN_PROTECTION_TIME");
  // The cap can only shorten the rule's time. With a rule of 5, a cap of 3 and a spawn 1.2 seconds
  // ago, 1.8 seconds remain.
  if (spawn_protection_cap) duration = std::min(duration, *spawn_protection_cap);
  // Written as a negated comparison so that a duration that is not a number also yields zero.
  if (!(duration > 0.0)) return 0.0;
  return std::max(0.0, duration - (_monotonic() - spawned_at));
}

}  // namespace tf
