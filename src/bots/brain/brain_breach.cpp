// Breach coordination: one bot of a team digs at a face while the others wait
// in queue slots behind it, and a dig that outlasts its estimate or a yield
// that lasts too long gives its edge up.

#include <algorithm>
#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/simple_bot_brain.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

// A melee counts as digging this long after it was made.
constexpr double BREACH_MELEE_SECONDS = 0.8;
// Reaches and slot distances are planar. The digger reach runs from the observer to the point
// struck, the follower reach from a teammate to that same point.
constexpr double BREACH_DIGGER_REACH = 5.0;
constexpr double BREACH_FOLLOWER_REACH = 6.0;
constexpr double BREACH_ASSIST_BASE = 2.0;
constexpr double BREACH_SLOT_BASE = 1.0;
constexpr int BREACH_MAX_RANK = 3;
// Stops a bot from shuffling at the edge of its slot: with a slot at 2.0 it walks out only while
// nearer than 1.8.
constexpr double BREACH_SLOT_SLACK = 0.2;
constexpr double BREACH_FACE_REACH = 3.25;
constexpr double BREACH_FACE_HEIGHT = 2.0;
constexpr double BREACH_MIN_TIMEOUT = 3.0;
constexpr double BREACH_TIMEOUT_FACTOR = 3.0;
constexpr double BREACH_TIMEOUT_SLACK = 1.5;
constexpr double BREACH_MIN_SWING_INTERVAL = 0.05;
constexpr double BREACH_SWING_EPSILON = 1e-9;
constexpr double BREACH_ON_TARGET = 1e-6;

// A true result also guarantees that last_action_position is set, and callers dereference it on
// that promise. A melee stamped later than now gives a negative age and does not count.
bool recent_melee(const PlayerSnapshot& player, double now) {
  const double age = now - player.last_action_at;
  return player.last_action_kind == "melee" && player.last_action_position.has_value() && age >= 0.0 &&
         age <= BREACH_MELEE_SECONDS;
}

bool team_member(const PlayerSnapshot& player, const PlayerSnapshot& observer) {
  return player.alive && player.spawned && player.team == observer.team;
}

// Where a waiting bot heads: away from the target to its slot, or stands.
struct QueueSlot {
  Vector3 direction;
  Vector3 point;
};

// Places the slot on the line from the target through the bot, so each bot backs straight out from
// where it stands. A bot already beyond its slot gets no direction and stays put: the queue pushes
// bots away from the face but does not pull them in.
QueueSlot queue_slot(const PlayerSnapshot& observer, std::int64_t other_id, const Vector3& target,
                     double slot_distance) {
  Vector3 away = _normalized_xy(observer.position.x - target.x, observer.position.y - target.y);
  double distance = path::planar_distance(observer.position, target);
  // On top of the target there is no direction to normalise, so an axis derived from the two
  // player ids is used instead. The distance becomes 1.0 to go with it: for a slot at 2.0 that is
  // below 1.8, so the bot moves out. The negated comparison sends a NaN distance this way too.
  if (!(distance > BREACH_ON_TARGET)) {
    const auto [ax, ay] = _deterministic_pair_axis(observer.player_id, other_id);
    away = {ax, ay, 0.0};
    distance = 1.0;
  }
  QueueSlot slot;
  slot.point = {target.x + away.x * slot_distance, target.y + away.y * slot_distance, target.z};
  if (distance < slot_distance - BREACH_SLOT_SLACK) slot.direction = away;
  return slot;
}

// A waiting bot faces the dig with its tool selected, but no action is filled in, so it does not
// swing. The debug path runs from the bot through its slot to the target.
IntentParts queue_parts(const PlayerSnapshot& observer, const QueueSlot& slot, const Vector3& target,
                        std::int64_t tool_id, std::string role) {
  IntentParts parts;
  parts.movement.direction = slot.direction;
  parts.movement.affordance = MovementAffordance::WALK;
  LookIntent look;
  look.target = target;
  parts.look = look;
  parts.tool_id = tool_id;
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_path = {observer.position, slot.point, target};
  parts.debug_role = std::move(role);
  parts.crowd_adjust = false;
  return parts;
}

IntentParts standing_parts(std::int64_t tool_id, std::string role, bool crowd_adjust = true) {
  IntentParts parts;
  parts.tool_id = tool_id;
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_role = std::move(role);
  parts.crowd_adjust = crowd_adjust;
  return parts;
}

}  // namespace

// Picks the lowest id among the team's bots whose accepted melee is recent and landed near the
// observer, or null if there is none. If bots 3 and 7 have both just swung, 3 skips 7 and digs on,
// while 7 finds 3 and yields. The pointer refers into frame.players and must not outlive the
// frame.
const PlayerSnapshot* SimpleBotBrain::_active_breach_digger(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer, double now) const {
  // A bot that is digging itself yields only to a lower id, the owner of a
  // shared face: two bots that swung at once would otherwise both back off
  // behind each other, come back together and swing at once again.
  const bool digging_itself = observer.last_action_accepted && recent_melee(observer, now);
  const PlayerSnapshot* digger = nullptr;
  for (const PlayerSnapshot& player : frame.players) {
    if (!player.is_bot || player.player_id == observer.player_id || !team_member(player, observer)) continue;
    if (digging_itself && player.player_id > observer.player_id) continue;
    if (!player.last_action_accepted || !recent_melee(player, now)) continue;
    // recent_melee has to come first, since it establishes that the position dereferenced here is
    // set.
    if (!(path::planar_distance(*player.last_action_position, observer.position) <= BREACH_DIGGER_REACH)) continue;
    if (digger == nullptr || player.player_id < digger->player_id) digger = &player;
  }
  return digger;
}

// Sends a helper to a slot behind a digger it has no claim against. Ranking followers by id lets
// bots that see the same players agree on the order without exchanging messages, and the digger is
// left out so that rank 0 is the first place behind it.
BotIntent SimpleBotBrain::_breach_assist_queue_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                      const _Goal& goal, const PlayerSnapshot& digger) const {
  const Vector3 target = digger.last_action_position.value_or(digger.position);
  std::vector<std::int64_t> followers;
  for (const PlayerSnapshot& player : frame.players) {
    if (!player.is_bot || player.player_id == digger.player_id || !team_member(player, observer)) continue;
    if (path::planar_distance(player.position, target) <= BREACH_FOLLOWER_REACH) followers.push_back(player.player_id);
  }
  std::sort(followers.begin(), followers.end());
  const auto found = std::find(followers.begin(), followers.end(), observer.player_id);
  // An observer outside the follower reach is not in the list and takes rank 0.
  const int rank = found == followers.end() ? 0 : static_cast<int>(found - followers.begin());
  // Ranks past 3 share the distance of rank 3, which keeps a long queue from stretching further
  // back.
  const double slot_distance = BREACH_ASSIST_BASE + _BREACH_QUEUE_SPACING * std::min(BREACH_MAX_RANK, rank);
  const QueueSlot slot = queue_slot(observer, digger.player_id, target, slot_distance);
  IntentParts parts = queue_parts(observer, slot, target, _weapon_tool(observer), goal.role + ":breach_assist_queue");
  parts.debug_goal = goal.position;
  return _intent(frame, std::move(parts));
}

// Collects those with a claim on this face, lowest id first; the front entry owns the dig.
// Teammates count only if they recently struck close to the target, and here they need not be
// bots. The observer needs no melee to be listed, so a bot that has not swung yet can still own
// the face.
std::vector<const PlayerSnapshot*> SimpleBotBrain::_breach_queue(const PerceptionFrame& frame,
                                                                 const PlayerSnapshot& observer,
                                                                 const Vector3& target) const {
  std::vector<const PlayerSnapshot*> queue;
  bool has_observer = false;
  for (const PlayerSnapshot& player : frame.players) {
    if (!team_member(player, observer)) continue;
    if (!(std::fabs(player.position.z - observer.position.z) <= _CROWD_VERTICAL_TOLERANCE)) continue;
    if (!(path::planar_distance(player.position, observer.position) <= _BREACH_RESERVATION_RADIUS)) continue;
    const bool self = player.player_id == observer.player_id && player.generation == observer.generation;
    if (!self) {
      if (!recent_melee(player, frame.created_at)) continue;
      const Vector3& aim = *player.last_action_position;
      if (!(path::planar_distance(aim, target) <= BREACH_FACE_REACH) ||
          !(std::fabs(aim.z - target.z) <= BREACH_FACE_HEIGHT))
        continue;
    }
    has_observer = has_observer || self;
    queue.push_back(&player);
  }
  // The filters can drop the observer, or the frame may not list it. Adding it keeps the queue
  // from being empty, which the caller needs when it takes front().
  if (!has_observer) queue.push_back(&observer);
  std::stable_sort(queue.begin(), queue.end(), [](const PlayerSnapshot* a, const PlayerSnapshot* b) {
    return a->player_id < b->player_id;
  });
  return queue;
}

// Forgets the current dig, so the next one starts with a full timeout and may swing at once. The
// yield fields stay as they are, because a yielding bot calls this on each pass and its waiting
// clock must keep running.
void SimpleBotBrain::_reset_breach(_BotState& state, double now) const {
  state.breach_key.reset();
  state.breach_started_at = now;
  state.next_breach_at = now;
}

// Settles four questions in order: whether there is still something to dig, whether another player
// owns the face, whether the dig has run out of time, and whether a swing is due. Each early exit
// returns an intent, and those that abandon the edge also clear the route so that a new one is
// planned.
BotIntent SimpleBotBrain::_breach_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, const _Goal& goal, const RouteStep& step, double now) {
  // The breach test must precede the cell lookup, which dereferences it. A target cell that is no
  // longer solid needs no digging, so the route is dropped without blocking the edge.
  if (!observer.can_shoot || !step.breach ||
      !world_->solid(step.breach->target_cell.x, step.breach->target_cell.y, step.breach->target_cell.z)) {
    _clear_route(state, now);
    return _intent(frame, standing_parts(_weapon_tool(observer), goal.role + ":breach_replan"));
  }
  const BreachPlan& breach = *step.breach;
  const Vector3 target = breach.target();
  const std::vector<const PlayerSnapshot*> queue = _breach_queue(frame, observer, target);
  const PlayerSnapshot& owner = *queue.front();
  if (owner.player_id != observer.player_id) {
    _reset_breach(state, now);
    const EdgeKey edge{breach.source, breach.destination};
    // The waiting clock belongs to one edge: a different edge restarts it, the same edge lets it
    // run. Once the limit is reached the edge is remembered as blocked before the route is
    // cleared, so that planning can take it into account.
    if (state.yielded_breach_edge != edge) {
      state.yielded_breach_edge = edge;
      state.yielded_breach_started_at = now;
    } else if (now - state.yielded_breach_started_at >= _BREACH_YIELD_REPLAN_SECONDS) {
      _remember_blocked_edge(state, edge, now);
      _clear_route(state, now);
      state.yielded_breach_edge.reset();
      return _intent(frame, standing_parts(_weapon_tool(observer), goal.role + ":breach_detour", false));
    }
    // The owner stands at index 0, so a yielding observer has at least rank 1 and its nearest slot
    // lies one spacing beyond the base.
    int rank = 0;
    for (std::size_t i = 0; i < queue.size(); ++i)
      if (queue[i]->player_id == observer.player_id) rank = static_cast<int>(i);
    const double slot_distance = BREACH_SLOT_BASE + _BREACH_QUEUE_SPACING * std::min(BREACH_MAX_RANK, rank);
    const QueueSlot slot = queue_slot(observer, owner.player_id, target, slot_distance);
    return _intent(frame, queue_parts(observer, slot, target, breach.tool_id, goal.role + ":breach_yield"));
  }
  // Owning the face ends any yield, so a later one on the same edge starts its wait from zero.
  state.yielded_breach_edge.reset();
  state.yielded_breach_started_at = now;

  const BreachKey key{breach.target_cell, breach.tool_id, breach.secondary};
  if (state.breach_key != key) {
    // Has to be read before breach_key is overwritten. Moving to another cell with the same tool
    // keeps the swing delay: if the next swing is due at 10.4 and the cell changes at 10.1, the
    // bot still waits until 10.4. A changed tool or fire mode may swing at once.
    const bool same_tool = state.breach_key && std::get<1>(*state.breach_key) == breach.tool_id &&
                           std::get<2>(*state.breach_key) == breach.secondary;
    state.breach_started_at = now;
    state.next_breach_at = same_tool ? std::max(state.next_breach_at, now) : now;
    state.breach_key = key;
  }
  // Four swings at 0.5 s give 4 * 0.5 * 3 + 1.5 = 7.5 s. One swing at 0.2 s gives 2.1 s, which the
  // minimum raises to 3.0.
  const double timeout =
      std::max(BREACH_MIN_TIMEOUT,
               breach.estimated_swings * breach.fire_interval * BREACH_TIMEOUT_FACTOR + BREACH_TIMEOUT_SLACK);
  if (now - state.breach_started_at >= timeout) {
    _remember_blocked_edge(state, {breach.source, breach.destination}, now);
    _clear_route(state, now);
    return _intent(frame, standing_parts(_weapon_tool(observer), goal.role + ":breach_failed"));
  }
  IntentParts parts;
  // The epsilon lets a tick that falls on the due time count despite rounding. Between swings the
  // intent still carries look, tool and breach affordance, only without an action.
  if (now + BREACH_SWING_EPSILON >= state.next_breach_at) {
    parts.action.kind = BotActionKind::MELEE;
    parts.action.tool_id = breach.tool_id;
    parts.action.position = target;
    // The floor keeps a zero fire interval from making a swing due on every call.
    state.next_breach_at = now + std::max(BREACH_MIN_SWING_INTERVAL, breach.fire_interval);
  }
  parts.movement.crouch = target.z >= observer.position.z;
  parts.movement.affordance = MovementAffordance::BREACH;
  LookIntent look;
  look.target = target;
  parts.look = look;
  parts.tool_id = breach.tool_id;
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.secondary_fire = breach.secondary;
  parts.debug_path = {observer.position, target, step.waypoint};
  parts.debug_role = goal.role + ":route_breach";
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
