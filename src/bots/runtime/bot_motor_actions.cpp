// The action latch and the aim as the motor pass calls them. The buttons are
// written here for real; the latch's convergence and commit and the aim
// motor's turning come with the bots' actions and stand in until then.

#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "player/player.h"

namespace tf {

namespace {
constexpr double LATCH_GRACE_SECONDS = 0.15;
}  // namespace

// Stand-in until carried objectives forbid shooting to bots: every bot may use weapons.
bool BotDirector::_enforce_weapon_capability(RuntimeBot&) {
  return true;
}

void BotDirector::_clear_pending_action(RuntimeBot& runtime) {
  runtime.pending_action.reset();
  runtime.pending_action_deadline = 0.0;
  runtime.pending_action_secondary = false;
  runtime.pending_action_zoom = false;
}

void BotDirector::_latch_action(RuntimeBot& runtime, const bots::BotIntent& intent) {
  runtime.pending_action = intent.action;
  runtime.pending_action_life_id = intent.life_id;
  runtime.pending_action_deadline = intent.expires_at + LATCH_GRACE_SECONDS;
  runtime.pending_action_secondary = intent.secondary_fire;
  runtime.pending_action_zoom = intent.zoom;
}

// Stand-in until the gateway's operations land: an action that needs no aim is not carried out.
void BotDirector::_execute_task_action(RuntimeBot&, const bots::BotAction&, double) {}

// Stand-in until the latch keeps its look point: only an action's own position is a goal.
std::optional<bots::Vector3> BotDirector::_pending_look_goal(const RuntimeBot& runtime) const {
  if (!runtime.pending_action) return std::nullopt;
  return runtime.pending_action->position;
}

// Stand-in until convergence lands: a latched action waits until its deadline clears it.
void BotDirector::_try_pending_action(RuntimeBot&, double) {}

// Stand-in until the aim motor lands: the view stays where it is.
void BotDirector::_aim_for_intent(RuntimeBot&, const bots::BotIntent&, const bots::Vector3&, double, double) {
}

// Stand-in until the aim motor lands: the view stays where it is.
void BotDirector::_update_aim(RuntimeBot&, const bots::Vector3&, double, double, std::string_view) {}

// Stand-in until the aim motor lands: there is no turn to stop.
void BotDirector::_hold_aim(RuntimeBot&) {}

// Human clients report the held-weapon display in their client data; a bot
// never does, so the director owns it for the bot's whole life. It takes
// part in the comparison because a spawn resets the player's input.
void BotDirector::_set_action_state(RuntimeBot& runtime, bool primary, bool secondary, bool zoom,
                                    bool hover) {
  if (!runtime.player) return;
  Player& body = *runtime.player;
  const bool display = body.alive && body.spawned;
  if (runtime.action_primary == primary && runtime.action_secondary == secondary &&
      runtime.action_zoom == zoom && runtime.action_hover == hover &&
      body.input.can_display_weapon == display)
    return;
  runtime.action_primary = primary;
  runtime.action_secondary = secondary;
  runtime.action_zoom = zoom;
  runtime.action_hover = hover;
  body.update_action_input(primary, secondary, zoom, false, display, false, false, hover, false);
}

}  // namespace tf
