// The immediate input operations: what a fresh client frame (or the bot
// director) sets on the player between physics steps.

#include "player/player.h"

#include "base/clock.h"
#include "combat/combat_scores.h"
#include "core/server.h"
#include "voxel/player_mover.h"

namespace tf {

void Player::update_input(bool up, bool down, bool left, bool right, bool jump, bool crouch, bool sneak,
                          bool sprint) {
  // Replayed frames (buffered, refilled or neutral) must not count as fresh
  // crouch presses, nor disturb the edge state of the live path.
  bool crouch_press = false;
  if (!_applying_buffered_frame) {
    crouch_press = crouch && !_crouch_edge_held;
    _crouch_edge_held = crouch;
  }
  input.up = up;
  input.down = down;
  input.left = left;
  input.right = right;
  input.jump = jump;
  input.crouch = crouch;
  input.sneak = sneak;
  input.sprint = sprint;
  jump_held = jump;
  if (crouch_press && alive) _award_teabag_point();
}

void Player::update_action_input(bool primary, bool secondary, bool zoom, bool can_pickup,
                                 bool can_display_weapon, bool is_on_fire, bool is_weapon_deployed,
                                 bool hover, bool palette_enabled) {
  input.primary_fire = primary;
  input.secondary_fire = secondary;
  input.zoom = zoom;
  input.can_pickup = can_pickup;
  input.can_display_weapon = can_display_weapon;
  input.is_on_fire = is_on_fire;
  input.is_weapon_deployed = is_weapon_deployed;
  input.hover = hover;
  input.palette_enabled = palette_enabled;
  if (voxel::Player* mover = _ensure_world_object()) {
    mover->input.hover = jetpack_id == voxel::JETPACK_UGCBUILDER && hover;
    _refresh_from_world();
  }
}

void Player::_award_teabag_point() {
  if (TumbleforgeServer* owner = server())
    combat_scores::record_teabag_crouch(owner, *this, owner->clock.monotonic());
}

}  // namespace tf
