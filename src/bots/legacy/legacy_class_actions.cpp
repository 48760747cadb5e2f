// The legacy brain's stages that use a bot's class kit and the terrain
// outside a fight, and the choice of a melee tool and of a construct by its
// name that the fighting and recovery stages use too.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

#include "bots/legacy/brain_decision.h"
#include "bots/skills/bot_prefab_table.h"
#include "bots/strategy/mode_geometry.h"
#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

// Best first; _preferred_melee_tool takes the first one the bot carries.
constexpr int MELEE_PREFERENCE[] = {SUPERSPADE_TOOL, UGC_SUPERSPADE_TOOL, ZOMBIEHAND_TOOL,
                                    SPADE_TOOL,      MACHETE_TOOL,        PICKAXE_TOOL};

constexpr double TRAVERSAL_MIN_HEADING = 0.1;
constexpr int WATER_EXIT_NODES = 128;
constexpr double BANK_STEP_SECONDS = 0.8;
// Eight cells two blocks out along an axis and at most one sideways, listed in order around the
// bot, so that consecutive indices move the digging round it.
constexpr int RING_OFFSETS[][2] = {{2, 0}, {2, 1}, {0, 2}, {-1, 2}, {-2, 0}, {-2, -1}, {0, -2}, {1, -2}};
constexpr double MINING_SWING_FLOOR = 0.35;
constexpr double MEDIC_HEALTH = 60.0;
constexpr double MEDIC_RANGE = 30.0;
constexpr double MEDIC_REACH = 4.0;
constexpr double MEDIC_SECONDS = 6.0;
constexpr double ZOMBIE_BREACH_SECONDS = 0.4;  // the zombie hand's swing
constexpr double BREACH_SECONDS = 0.55;
constexpr double HUNT_BREACH_RANGE = 8.0;
constexpr double HUNT_RAY_REACH = 3.5;
constexpr double DYNAMITE_CONTACT_AGE = 2.0;
constexpr double DYNAMITE_RETRY_SECONDS = 2.5;
constexpr double DYNAMITE_SECONDS = 15.0;
constexpr double DYNAMITE_RETREAT_SECONDS = 8.0;  // the 7 s fuse and a second
constexpr double TOOL_REUSE_SECONDS = 15.0;
constexpr double CONSTRUCT_REACH = 4.0;
constexpr double DEPLOY_REACH = 1.5;
constexpr double DEPLOY_DROP = 2.0;
constexpr int DEPLOY_FACE = 4;
constexpr double RESOURCE_RANGE = 160.0;
constexpr double RESOURCE_PATIENCE = 3.0;
constexpr std::size_t MAX_IGNORED_RESOURCES = 128;
constexpr int BREACH_CLASSES[] = {CLASS_MINER, CLASS_ZOMBIE, CLASS_FAST_ZOMBIE, CLASS_JUMP_ZOMBIE};
constexpr std::string_view DEFENSIVE_WORDS[] = {"defend", "guard", "fortify", "escort"};

constexpr double BRIDGE_PREFAB_REACH = 4.0;
constexpr double CLIMB_PREFAB_REACH = 2.5;
constexpr double TRAVERSAL_PREFAB_SECONDS = 4.0;

// An unknown purpose falls through to the cover words. The spans view constant arrays and so never
// dangle.
std::span<const std::string_view> purpose_words(std::string_view purpose) {
  if (purpose == "traversal") return TRAVERSAL_PREFAB_TOKENS;
  if (purpose == "climb") return CLIMB_PREFAB_TOKENS;
  return COVER_PREFAB_TOKENS;
}

}  // namespace

// Tries the preference list first, then falls back to the lowest melee id carried, which keeps the
// answer independent of the loadout's order. Empty means the bot has no melee tool, and the
// breaching stages then give up.
std::optional<int> BotBrain::_preferred_melee_tool(const PlayerSnapshot& observer) {
  const std::vector<int>& melee = game_constants().SPADE_TOOL_IDS;
  for (int tool : MELEE_PREFERENCE)
    if (GameConstants::contains(melee, tool) &&
        std::ranges::find(observer.loadout, tool) != observer.loadout.end())
      return tool;
  std::optional<int> lowest;
  for (int tool : observer.loadout)
    if (GameConstants::contains(melee, tool) && (!lowest || tool < *lowest)) lowest = tool;
  return lowest;
}

// Filters the offered names by suitability, block budget and purpose words, then lets the selector
// choose among those sharing the best word rank. Equal inputs give the same prefab whatever order
// the names arrive in.
std::optional<std::string> BotBrain::_select_prefab(const std::vector<std::string>& names,
                                                    std::string_view purpose, std::int64_t selector,
                                                    std::optional<int> block_budget) {
  const std::span<const std::string_view> words = purpose_words(purpose);
  // (rank, length, lower-case name, offered name)
  std::vector<std::tuple<std::size_t, std::size_t, std::string, const std::string*>> survivors;
  for (const std::string& name : names) {
    const std::string folded = lowercase(name);
    if (!bot_prefab_is_suitable(folded, purpose)) continue;
    if (block_budget) {
      // A negative count is rejected along with one over the budget. Without a budget the count is
      // not looked at here.
      const int count = bot_prefab_block_count(folded);
      if (count < 0 || count > *block_budget) continue;
    }
    // The rank is the position of the first listed word found in the name, not of the first word
    // in the name itself. For climbing, "tower_steps" ranks 1 through "steps", although "tower"
    // comes earlier in it.
    const auto word =
        std::ranges::find_if(words, [&](std::string_view w) { return folded.find(w) != std::string::npos; });
    if (word == words.end()) continue;
    // Holds a pointer to the offered name, so the caller gets back the original spelling; names
    // must outlive the list, which it does within this call.
    survivors.emplace_back(static_cast<std::size_t>(word - words.begin()), name.size(), folded, &name);
  }
  if (survivors.empty()) return std::nullopt;
  // Within a rank, shorter names come first, then alphabetical order. The original spelling
  // settles names that differ only in case, so that the order is complete.
  std::ranges::sort(survivors, [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), *std::get<3>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), *std::get<3>(b));
  });
  const std::size_t best = std::get<0>(survivors.front());
  const auto count = static_cast<std::int64_t>(
      std::ranges::count_if(survivors, [&](const auto& s) { return std::get<0>(s) == best; }));
  // The second modulo keeps a negative selector in range: with three candidates, -1 gives -1, then
  // 2, and picks the last one.
  const std::int64_t index = ((selector % count) + count) % count;
  return *std::get<3>(survivors[static_cast<std::size_t>(index)]);
}

// Places the prefab ahead of the bot along its travel direction. It answers nothing without a
// prefab, enough blocks, an elapsed cooldown and a usable heading, and leaves the cooldown
// untouched in those cases.
std::optional<BotIntent> BotBrain::_traversal_prefab_intent(const Decision& d, const Vector3& direction,
                                                            const std::optional<std::string>& prefab,
                                                            std::string_view role) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (!prefab) return std::nullopt;
  const int count = bot_prefab_block_count(*prefab);
  if (count < 0 || count > observer.blocks || d.now < state.next_traversal_prefab_at) return std::nullopt;
  // Written as a negated comparison so that a NaN direction is turned away as well.
  if (!(std::hypot(direction.x, direction.y) > TRAVERSAL_MIN_HEADING)) return std::nullopt;
  const Vector3 heading = normalized_xy(direction.x, direction.y);
  // The role text alone decides between bridge and climb: "bridge" anywhere in it sets the target
  // 4 blocks ahead, any other role 2.5.
  const bool bridge = role.find("bridge") != std::string_view::npos;
  const double reach = bridge ? BRIDGE_PREFAB_REACH : CLIMB_PREFAB_REACH;
  const Vector3 target{observer.position.x + heading.x * reach, observer.position.y + heading.y * reach,
                       observer.position.z};
  state.next_traversal_prefab_at = d.now + TRAVERSAL_PREFAB_SECONDS;
  IntentParts parts =
      crouched_action(BotActionKind::PLACE_PREFAB, PREFAB_TOOL, target, target,
                      bridge ? MovementAffordance::BUILD_BRIDGE : MovementAffordance::BUILD_STEP);
  parts.action.argument = *prefab;
  parts.action.yaw = std::atan2(heading.y, heading.x);
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_role = std::string(role);
  return _intent(d.frame, d.now, std::move(parts));
}

// Reloads only an empty clip with ammunition in reserve, so a partly used clip never stops the bot
// here.
std::optional<BotIntent> BotBrain::maintenance_reload(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  if (is_zombie_class(observer.class_id) || observer.reloading) return std::nullopt;
  // The reported weapon must be in the loadout, since the intent switches to that tool.
  if (std::ranges::find(observer.loadout, observer.weapon_tool) == observer.loadout.end())
    return std::nullopt;
  if (observer.ammo_clip > 0 || observer.ammo_reserve <= 0) return std::nullopt;
  IntentParts parts;
  parts.movement.crouch = true;
  parts.tool_id = observer.weapon_tool;
  parts.action.kind = BotActionKind::RELOAD;
  parts.action.tool_id = observer.weapon_tool;
  parts.debug_role = "maintenance_reload";
  return _intent(d.frame, d.now, std::move(parts));
}

// Common base for melee, dynamite and prefab intents: the bot crouches, and no movement direction
// is set. Callers fill in priority, role and any argument or yaw afterwards.
BotBrain::IntentParts BotBrain::crouched_action(BotActionKind kind, int tool, const Vector3& position,
                                                const Vector3& look_target, MovementAffordance affordance) {
  IntentParts parts;
  parts.movement.crouch = true;
  parts.movement.affordance = affordance;
  parts.look = look_at(look_target);
  parts.tool_id = tool;
  parts.action.kind = kind;
  parts.action.tool_id = tool;
  parts.action.position = position;
  return parts;
}

BotIntent BotBrain::breach_intent(const Decision& d, int tool, const Vector3& target, std::string role) {
  IntentParts parts = crouched_action(BotActionKind::MELEE, tool, target, target, MovementAffordance::BREACH);
  parts.debug_role = std::move(role);
  return _intent(d.frame, d.now, std::move(parts));
}

// Handles a wading bot in two ways: a walkable exit found by the planner comes first, and only
// without one does the bot build a step up to a bank. An empty answer hands the decision on to
// later stages.
std::optional<BotIntent> BotBrain::water_recovery(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (!observer.wade) return std::nullopt;
  // Records the planned step as if it were the current route, so that progress is measured towards
  // the water exit rather than towards the goal held before.
  const auto follow = [&](const VoxelActionStep& step, MovementAffordance affordance) {
    state.last_path_direction = step.direction;
    state.last_affordance = affordance;
    state.path_goal = step.goal;
    state.path_topology_version = d.frame.topology_version;
  };
  if (const std::optional<VoxelActionStep> exit =
          world_->action_planner.water_exit(observer.position, MAX_WATER_SEARCH_RADIUS, WATER_EXIT_NODES)) {
    follow(*exit, exit->affordance);
    IntentParts parts;
    parts.movement.direction = exit->direction;
    parts.movement.jump = true;
    parts.movement.affordance = exit->affordance;
    parts.look = look_at(exit->waypoint);
    parts.priority = BotIntentPriority::SURVIVAL;
    parts.debug_role = "water_recovery";
    return _intent(d.frame, d.now, std::move(parts));
  }
  const std::optional<VoxelActionStep> bank = world_->action_planner.assisted_water_bank(observer.position);
  if (!bank) return std::nullopt;
  follow(*bank, MovementAffordance::BUILD_STEP);
  // The build cell is asked for only when the bot carries the block tool and has a block left.
  const std::optional<VoxelCoordinate> cell = carries(observer, BLOCK_TOOL) && observer.blocks > 0
                                                  ? world_->jump_build_cell(observer.position)
                                                  : std::nullopt;
  // The route state has already been set to the bank by now, so even a bot that cannot build yet
  // keeps the bank as its path goal.
  if (!cell || d.now < state.next_world_action_at) return std::nullopt;
  // Shares its cooldown with class_world_action, so building a step here also puts off the next
  // deployable.
  state.next_world_action_at = d.now + BANK_STEP_SECONDS;
  IntentParts parts;
  parts.movement.direction = bank->direction;
  parts.movement.jump = true;
  parts.movement.affordance = MovementAffordance::BUILD_STEP;
  const Vector3 point{static_cast<double>(cell->x), static_cast<double>(cell->y),
                      static_cast<double>(cell->z)};
  parts.look = look_at(point);
  parts.tool_id = BLOCK_TOOL;
  parts.action.kind = BotActionKind::BUILD;
  parts.action.tool_id = BLOCK_TOOL;
  parts.action.position = point;
  parts.priority = BotIntentPriority::SURVIVAL;
  parts.debug_role = "water_bank_build_step";
  return _intent(d.frame, d.now, std::move(parts));
}

// Digs at the first solid ring cell on one level around the bot, which stays in place. Nothing
// solid there, or no melee tool, gives no answer and starts no cooldown.
std::optional<BotIntent> BotBrain::diamond_mining(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (d.now < state.next_breach_at) return std::nullopt;
  const std::optional<int> melee = _preferred_melee_tool(observer);
  if (!melee) return std::nullopt;
  const int base_x = static_cast<int>(std::floor(observer.position.x));
  const int base_y = static_cast<int>(std::floor(observer.position.y));
  const int level = static_cast<int>(std::nearbyint(observer.position.z + PLAYER_STANDING_OFFSET));
  // The starting cell moves on by one every half second and differs between neighbouring ids.
  // Player 3 at 10.6 s gets 3 + 21 = 24, index 0; at 11.1 s it gets 25, index 1.
  const auto first = static_cast<std::int64_t>(observer.player_id + static_cast<std::int64_t>(2.0 * d.now));
  std::optional<Vector3> target;
  for (int i = 0; i < 8 && !target; ++i) {
    // All eight cells are tried from the starting one, wrapping past the end; the extra addition
    // keeps the index valid for negative ids.
    const auto& [dx, dy] = RING_OFFSETS[static_cast<std::size_t>((((first + i) % 8) + 8) % 8)];
    if (world_->solid(base_x + dx, base_y + dy, level))
      target = cell_centre({base_x + dx, base_y + dy, level});
  }
  if (!target) return std::nullopt;
  const WeaponProfile* profile = find_weapon_profile(*melee);
  // Waits for the tool's own swing, but never less than 0.35 s, which is also the wait when the
  // tool has no profile.
  state.next_breach_at =
      d.now + std::max(MINING_SWING_FLOOR, profile != nullptr ? profile->fire_interval : 0.0);
  return breach_intent(d, *melee, *target, "diamond_mine_blocks");
}

// Picks one hurt teammate within 30 blocks and either walks to them or, once within 4 blocks, puts
// down a medpack. The choice is made afresh on each call, so the patient can change on the way.
std::optional<BotIntent> BotBrain::medic_support(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (observer.class_id != CLASS_MEDIC || !carries(observer, MEDPACK_TOOL)) return std::nullopt;
  if (d.now < state.next_medic_support_at) return std::nullopt;
  const PlayerSnapshot* patient = nullptr;
  double patient_distance = 0.0;
  for (const PlayerSnapshot& mate : d.frame.players) {
    if (mate.player_id == observer.player_id || mate.team != observer.team || !mate.alive || !mate.spawned)
      continue;
    if (!(mate.health < MEDIC_HEALTH)) continue;
    const double gap = distance_between(mate.position, observer.position);
    if (!(gap <= MEDIC_RANGE)) continue;
    // Lowest health wins and distance only breaks ties: a mate with 20 health at 25 blocks goes
    // before one with 40 at 5 blocks.
    if (patient == nullptr || mate.health < patient->health ||
        (mate.health == patient->health && gap < patient_distance)) {
      patient = &mate;
      patient_distance = gap;
    }
  }
  if (patient == nullptr) return std::nullopt;
  IntentParts parts;
  parts.debug_role = "medic_support";
  if (patient_distance <= MEDIC_REACH) {
    // Only the deployment starts the cooldown. Setting it while walking would stop the approach
    // after a single decision.
    state.next_medic_support_at = d.now + MEDIC_SECONDS;
    parts.movement.crouch = true;
    parts.look = look_at(patient->position);
    parts.tool_id = MEDPACK_TOOL;
    parts.action.kind = BotActionKind::DEPLOY;
    parts.action.tool_id = MEDPACK_TOOL;
    parts.action.position = patient->position;
  } else {
    const Vector3 movement = travel_direction(d, patient->position);
    parts.movement.direction = movement;
    parts.movement.sprint = true;
    parts.movement.affordance = state.last_affordance;
    parts.look = look_at(_navigation_look(observer, movement, patient->position));
  }
  return _intent(d.frame, d.now, std::move(parts));
}

// Lets miners and zombies cut through the block in their way instead of waiting to get stuck on
// it.
std::optional<BotIntent> BotBrain::proactive_breach(const Decision& d, const Vector3& movement) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (std::ranges::find(BREACH_CLASSES, observer.class_id) == std::end(BREACH_CLASSES)) return std::nullopt;
  if (d.now < state.next_breach_at || !(std::hypot(movement.x, movement.y) > TRAVERSAL_MIN_HEADING))
    return std::nullopt;
  const std::optional<VoxelCoordinate> cell = world_->blocking_cell(observer.position, movement);
  const std::optional<int> melee = _preferred_melee_tool(observer);
  if (!cell || !melee) return std::nullopt;
  const bool zombie = is_zombie_class(observer.class_id);
  // Set only once there is both a block and a tool, so an open path costs no waiting time.
  state.next_breach_at = d.now + (zombie ? ZOMBIE_BREACH_SECONDS : BREACH_SECONDS);
  return breach_intent(d, *melee, cell_centre(*cell), zombie ? "zombie_fast_breach" : "proactive_breach");
}

// Strikes the first solid block between a zombie's eye and a nearby objective. Unlike
// proactive_breach it follows the line to the objective, not the travel direction, and so also
// finds blocks above or below the bot.
std::optional<BotIntent> BotBrain::zombie_hunt_breach(const Decision& d, const Vector3& objective) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (!is_zombie_class(observer.class_id) || d.now < state.next_breach_at) return std::nullopt;
  const std::optional<int> melee = _preferred_melee_tool(observer);
  if (!melee) return std::nullopt;
  const double planar = std::hypot(objective.x - observer.position.x, objective.y - observer.position.y);
  // The planar limit keeps this to objectives within 8 blocks and leaves out one directly above or
  // below.
  if (!(planar > 1e-6 && planar <= HUNT_BREACH_RANGE)) return std::nullopt;
  const Vector3 ray{objective.x - observer.eye.x, objective.y - observer.eye.y, objective.z - observer.eye.z};
  const double length = std::sqrt(ray.x * ray.x + ray.y * ray.y + ray.z * ray.z);
  if (!(length > 1e-6)) return std::nullopt;
  const double reach = std::min(HUNT_RAY_REACH, length);
  // About two samples per block, and at least two: a reach of 3.5 gives 7 samples half a block
  // apart, a reach of 0.6 gives 2.
  const int samples = std::max(2, static_cast<int>(std::ceil(2.0 * reach)));
  for (int i = 1; i <= samples; ++i) {
    // The share is a fraction of the whole ray. With a length of 7 and a reach of 3.5, the first
    // of 7 samples is 1/7 of 0.5, which is half a block from the eye.
    const double share = (static_cast<double>(i) / samples) * (reach / length);
    const int x = static_cast<int>(std::floor(observer.eye.x + ray.x * share));
    const int y = static_cast<int>(std::floor(observer.eye.y + ray.y * share));
    const int z = static_cast<int>(std::floor(observer.eye.z + ray.z * share));
    if (!world_->solid(x, y, z)) continue;
    state.next_breach_at = d.now + ZOMBIE_BREACH_SECONDS;
    return breach_intent(d, *melee, cell_centre({x, y, z}), "zombie_hunt_breach");
  }
  return std::nullopt;
}

// Blows open the block in a miner's way when a remembered enemy has been out of sight for at least
// 2 s. A fresher contact gives no answer.
std::optional<BotIntent> BotBrain::miner_demolition(const Decision& d, const Vector3& movement) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (observer.class_id != CLASS_MINER || !carries(observer, DYNAMITE_TOOL)) return std::nullopt;
  if (d.now < state.next_dynamite_at || d.contact == nullptr) return std::nullopt;
  if (!(d.contact->age(d.now) >= DYNAMITE_CONTACT_AGE) ||
      !(std::hypot(movement.x, movement.y) > TRAVERSAL_MIN_HEADING))
    return std::nullopt;
  const std::optional<VoxelCoordinate> cell = world_->blocking_cell(observer.position, movement);
  if (!cell) return std::nullopt;
  const Vector3 target = cell_centre(*cell);
  // A refused spot is not tested again for 2.5 s, which spares the check on each decision and
  // gives the bot time to move on.
  if (!_explosive_target_safe(d.frame, observer, target, DYNAMITE_TOOL, true)) {
    state.next_dynamite_at = d.now + DYNAMITE_RETRY_SECONDS;
    return std::nullopt;
  }
  state.next_dynamite_at = d.now + DYNAMITE_SECONDS;
  // Remembers the charge's place so that the bot can move away from it; this must be stored
  // together with the deployment, as the intent itself carries no retreat.
  state.retreat_from = target;
  state.retreat_until = d.now + DYNAMITE_RETREAT_SECONDS;
  IntentParts parts =
      crouched_action(BotActionKind::DEPLOY, DYNAMITE_TOOL, target, target, MovementAffordance::BREACH);
  parts.debug_role = "miner_demolition";
  return _intent(d.frame, d.now, std::move(parts));
}

// Now and then puts down a deployable or, for a defensive role, a cover prefab in front of the
// bot. The shared cooldown, chance, tool reuse and entities already standing each can stop it.
std::optional<BotIntent> BotBrain::class_world_action(const Decision& d, const std::string& role) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  const double now = d.now;
  const std::string folded = lowercase(role);
  // The role is matched by substring, so "ctf_defend" and "vip_guard_formation" both count as
  // defensive.
  const bool defensive = std::ranges::any_of(
      DEFENSIVE_WORDS, [&](std::string_view word) { return folded.find(word) != std::string::npos; });
  // Zero means that no time has been drawn yet. The first call only draws one, so that bots
  // starting together do not all deploy at once.
  if (state.next_world_action_at <= 0.0) {
    state.next_world_action_at = now + (defensive ? uniform(0.8, 2.5) : uniform(2.0, 6.0));
    return std::nullopt;
  }
  if (now < state.next_world_action_at) return std::nullopt;
  // Drawn before the remaining checks, so an attempt that fails below also waits the full time
  // instead of being rolled again on the next decision.
  state.next_world_action_at = now + (defensive ? uniform(6.0, 14.0) : uniform(18.0, 35.0));
  std::vector<int> deployables;
  for (int tool : observer.loadout)
    if (std::ranges::find(DEPLOYABLE_TOOLS, tool) != std::end(DEPLOYABLE_TOOLS) &&
        std::ranges::find(GENERIC_DEPLOYABLE_EXCLUSIONS, tool) == std::end(GENERIC_DEPLOYABLE_EXCLUSIONS))
      deployables.push_back(tool);
  // Adding the frame number to the player id varies the construct over time and between bots.
  const std::optional<std::string> construct =
      defensive && carries(observer, PREFAB_TOOL)
          ? _select_prefab(observer.prefabs, "cover", observer.player_id + d.frame.frame_id, observer.blocks)
          : std::nullopt;
  if (deployables.empty() && !construct) return std::nullopt;
  // Other roles go ahead with a chance rising from 45 percent at creativity 0 to 95 percent at 1.
  // Defensive roles skip this draw.
  if (!defensive && chance() > 0.45 + 0.5 * d.profile.creativity) return std::nullopt;
  // With nothing to deploy the construct is certain. Otherwise creativity 0.6 gives it a chance of
  // 0.45 + 0.21 = 0.66.
  const bool build = construct && (deployables.empty() || chance() < 0.45 + 0.35 * d.profile.creativity);
  const int count = static_cast<int>(deployables.size());
  // The player id fixes the choice for a given loadout: id 7 with three deployables takes index 1.
  // If that tool was used under 15 s ago, the call gives up rather than trying another.
  const int tool =
      build ? PREFAB_TOOL
            : deployables[static_cast<std::size_t>(((observer.player_id % count) + count) % count)];
  const auto last = state.last_world_action.find(tool);
  if (last != state.last_world_action.end() && now - last->second < TOOL_REUSE_SECONDS) return std::nullopt;
  // A living entity of the bot's own blocks further deployables, whatever its type. A disguise or
  // a prefab is exempt from this limit.
  if (tool != DISGUISE_TOOL && tool != PREFAB_TOOL)
    for (const EntitySnapshot& entity : d.frame.entities)
      if (entity.alive && entity.owner_id == observer.player_id) return std::nullopt;
  const Vector3 facing = normalized_xy(observer.orientation.x, observer.orientation.y);
  const double reach = build ? CONSTRUCT_REACH : DEPLOY_REACH;
  const Vector3 position{observer.position.x + facing.x * reach, observer.position.y + facing.y * reach,
                         observer.position.z + DEPLOY_DROP};
  if (tool == LANDMINE_TOOL && !_explosive_target_safe(d.frame, observer, position, tool, true))
    return std::nullopt;
  // Noted only after the last refusal, so a rejected landmine spot does not start the tool's 15 s
  // reuse time.
  state.last_world_action[tool] = now;
  const double yaw = std::atan2(observer.orientation.y, observer.orientation.x);
  IntentParts parts;
  parts.look = look_at(position);
  parts.tool_id = tool;
  parts.action.tool_id = tool;
  parts.action.yaw = yaw;
  if (build) {
    parts.movement.crouch = true;
    parts.movement.affordance = MovementAffordance::PLACE_PREFAB;
    parts.action.kind = BotActionKind::PLACE_PREFAB;
    parts.action.position = position;
    parts.action.argument = *construct;
  } else {
    parts.action.kind = BotActionKind::DEPLOY;
    // A disguise is not set down anywhere, so its action carries no position, though the bot still
    // looks at the point.
    if (tool != DISGUISE_TOOL) parts.action.position = position;
    parts.action.face = DEPLOY_FACE;
  }
  return _intent(d.frame, now, std::move(parts));
}

// Names the nearest crate that meets a present need, and gives each crate 3 s from its first
// choice. After that the crate goes on the ignore list and the next nearest one takes over.
std::optional<Vector3> BotBrain::resource_goal(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  std::vector<int> wanted;
  // Several needs can hold at once. They are not ranked, so the nearest crate of any wanted type
  // wins.
  if (observer.health < 50) wanted.push_back(HEALTH_CRATE);
  if (observer.ammo_clip <= 1 && observer.ammo_reserve <= 12) wanted.push_back(AMMO_CRATE);
  if (observer.blocks < 12 && carries(observer, BLOCK_TOOL)) wanted.push_back(BLOCK_CRATE);
  const auto drop_target = [&] {
    state.resource_target.reset();
    state.resource_target_since = 0.0;
  };
  if (wanted.empty()) {
    drop_target();
    return std::nullopt;
  }
  // The key joins id and position, so a crate that turns up with the same id in another place is
  // no longer ignored.
  const auto ignored = [&](const EntitySnapshot& entity) {
    return std::ranges::any_of(state.ignored_resources, [&](const auto& key) {
      return key.first == entity.entity_id && key.second == entity.position;
    });
  };
  // Compares squared distances, hence the squared range. Crates of the other team are passed over,
  // while those with team -1 or neutral are open to everyone.
  const auto nearest = [&](const std::optional<std::pair<std::int64_t, Vector3>>& skip) {
    const EntitySnapshot* best = nullptr;
    double best_distance = 0.0;
    for (const EntitySnapshot& entity : d.frame.entities) {
      if (!entity.alive || std::ranges::find(wanted, entity.entity_type) == wanted.end()) continue;
      if (entity.team != -1 && entity.team != TEAM_NEUTRAL && entity.team != observer.team) continue;
      const double gap = _distance_squared(entity.position, observer.position);
      if (!(gap <= RESOURCE_RANGE * RESOURCE_RANGE) || ignored(entity)) continue;
      if (skip && skip->first == entity.entity_id && skip->second == entity.position) continue;
      if (best == nullptr || gap < best_distance) {
        best = &entity;
        best_distance = gap;
      }
    }
    return best;
  };
  const EntitySnapshot* crate = nearest(std::nullopt);
  if (crate == nullptr) {
    drop_target();
    return std::nullopt;
  }
  const std::pair<std::int64_t, Vector3> key{crate->entity_id, crate->position};
  // An empty target counts as different too, so a first choice and a change of crate both restart
  // the patience time.
  if (state.resource_target != key) {
    state.resource_target = key;
    state.resource_target_since = d.now;
    return crate->position;
  }
  if (d.now - state.resource_target_since < RESOURCE_PATIENCE) return crate->position;
  // A full list is emptied as a whole, which bounds its size at 128 but makes the crates ignored
  // earlier eligible again.
  if (state.ignored_resources.size() >= MAX_IGNORED_RESOURCES) state.ignored_resources.clear();
  state.ignored_resources.push_back(key);
  const EntitySnapshot* next = nearest(key);
  // With no other crate the target is dropped, but the ignored entry stays, so the next call does
  // not return to the same crate at once.
  if (next == nullptr) {
    drop_target();
    return std::nullopt;
  }
  state.resource_target = std::pair<std::int64_t, Vector3>{next->entity_id, next->position};
  state.resource_target_since = d.now;
  return next->position;
}

}  // namespace tf::bots
