/*
 * Proposes terrain work for a bot and then drives the chosen task one order at a time.
 * project_task and decoration_task only build a _Task from a found site; step() later reads it
 * from life.task and steers by its kind and phase. Each step first checks that the ground and
 * finished cells still stand, then measures progress, and only then walks, builds or watches.
 * Construction asks the team's edit budget before it is ordered, and progress_at is the clock
 * behind both stall and quiet endings. Ending a task goes through coop._finish.
 */
#include "bots/strategy/terrain_projects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

constexpr int PROJECT_MIN_HEALTH = 45;
constexpr double DEFAULT_CAUTION = 0.5;
constexpr double DEFAULT_CREATIVITY = 0.5;
constexpr double APPROACH_ARRIVAL = 1.25;
constexpr double RAMPART_ARRIVAL = 1.0;
constexpr double MINE_ARRIVAL = 1.0;
constexpr double LANDING_ARRIVAL = 0.35;

// step() ignores a task whose kind is not listed here, so a new kind returned by find_project_site
// needs an entry too.
constexpr std::array<std::string_view, 7> PROJECT_KINDS = {"rampart", "outpost",     "bridge",  "breach",
                                                           "cover",   "strongpoint", "mischief"};

bool carries(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// A tool with no entry counts as zero, so callers need no separate test for a missing one.
int stock_of(const PlayerSnapshot& player, int tool) {
  for (const ToolCount& t : player.deployable_stock) {
    if (t.tool == tool) return t.count;
  }
  return 0;
}

// An empty list counts as solid, so a site that names no cells passes.
bool all_solid(const SimpleVoxelWorld& world, const std::vector<Cell>& cells) {
  return std::all_of(cells.begin(), cells.end(),
                     [&](const Cell& c) { return world.solid_cell(c.x, c.y, c.z); });
}

// Capped at one above the largest request, so the narrowing to int cannot overflow and an
// oversized run is still refused: 300 cells become 129, and allow_mutation rejects anything over
// 128.
int cell_count(const std::vector<Cell>& cells) {
  return static_cast<int>(std::min<std::size_t>(cells.size(), MAX_MUTATION_REQUEST + 1));
}

BotAction action_of(BotActionKind kind, int tool, const Vector3& position) {
  BotAction action;
  action.kind = kind;
  action.tool_id = tool;
  action.position = position;
  return action;
}

Vector3 cell_point(const Cell& c) {
  return {static_cast<double>(c.x), static_cast<double>(c.y), static_cast<double>(c.z)};
}

// The bodies of the bot's allies other than itself.
std::vector<Vector3> friendly_positions(const TaskContext& context) {
  std::vector<Vector3> out;
  for (const PlayerSnapshot* ally : context.allies) {
    if (ally->player_id != context.player.player_id) out.push_back(ally->position);
  }
  return out;
}

// The bot itself is left out, because it would otherwise count as its own ally whenever it stood
// at the point. The radius is exclusive.
bool ally_within(const TaskContext& context, const Vector3& point, double radius) {
  return std::any_of(context.allies.begin(), context.allies.end(), [&](const PlayerSnapshot* ally) {
    return ally->player_id != context.player.player_id && _distance(ally->position, point) < radius;
  });
}

double caution_of(const PerceptionFrame& frame) {
  return frame.profile ? frame.profile->caution : DEFAULT_CAUTION;
}

bool fortifying(const TaskContext& context) {
  return context.strategic && context.strategic->directive == directives::FORTIFY;
}

// The finder a bot's equipment and lane call for, with the task kind it
// makes; a rampart at the refuge comes first.
std::optional<std::pair<std::string, ProjectSite>> find_project_site(const CooperativeBehavior& coop,
                                                                     const TaskContext& context) {
  // The caller must have checked context.lane, which is dereferenced below without a test.
  const PlayerSnapshot& player = context.player;
  const SimpleVoxelWorld& world = coop.world;
  const Vector3& lane = *context.lane;
  const std::vector<Vector3> friends = friendly_positions(context);
  const CellSet reserved = coop._reserved_cells(player.team);
  const bool fortify = fortifying(context);

  const std::optional<Vector3> refuge = fortify ? _refuge(context.frame, player) : std::nullopt;
  // Tried only while fortifying, with blocks carried and the refuge in reach. If no segment is
  // found, the search goes on to the equipment branches.
  if (refuge && carries(player, BLOCK_TOOL) && _distance(player.position, *refuge) <= RAMPART_REACH) {
    if (auto site = find_rampart_segment(world, player, *refuge, friends, reserved))
      return std::pair{std::string("rampart"), std::move(*site)};
  }
  std::optional<ProjectSite> site;
  // The branches exclude each other: a sniper far enough from its lane that finds no outpost gets
  // no project at all, while one too close to it can still qualify for the branches below.
  if ((carries(player, SNIPER_TOOL) || carries(player, SNIPER2_TOOL)) &&
      _distance(player.position, lane) > OUTPOST_MIN_LANE) {
    site = find_sniper_outpost(world, player, lane, friends, reserved);
    if (site) return std::pair{std::string("outpost"), std::move(*site)};
  } else if (carries(player, SUPERSPADE_TOOL)) {
    // A bridge is preferred; a breach is searched for only when there is no gap to span.
    if ((site = find_bridge_project(world, player, lane, reserved)))
      return std::pair{std::string("bridge"), *site};
    if ((site = find_breach_project(world, player, lane))) return std::pair{std::string("breach"), *site};
  } else if (player.blocks >= COVER_MIN_BLOCKS && (context.creativity > COVER_MIN_CREATIVITY || fortify)) {
    site = find_prefab_cover(world, player, lane, nullptr, false, friends, reserved);
    // The turret changes only the kind, not the search. The kind matters later, when
    // choose_security picks between turret and radar station.
    const char* kind = carries(player, ROCKET_TURRET_TOOL) ? "strongpoint" : "cover";
    if (site) return std::pair{std::string(kind), std::move(*site)};
  }
  return std::nullopt;
}

TacticalOrder watch_order(const _Task& task, const ProjectSite& site) {
  TacticalOrder order =
      CooperativeBehavior::_move(task, site.approach, task.kind + "_watch", SITE_STAND_RADIUS);
  order.hold = true;
  return order;
}

// Walks to the landmine's stand point, then asks to set the mine down.
TacticalOrder secure_mine(CooperativeBehavior& coop, const TaskContext& context, _Task& task) {
  // Needs task.mine_site to be set; both callers make sure of it. Called again on later steps, it
  // keeps walking until the bot is within the stand radius.
  const ProjectSite& mine = *task.mine_site;
  if (_distance(context.player.position, mine.approach) > SITE_STAND_RADIUS)
    return CooperativeBehavior::_move(task, mine.approach, "secure_outpost_approach", MINE_ARRIVAL);
  return coop._action(context, task, action_of(BotActionKind::DEPLOY, LANDMINE_TOOL, mine.position),
                      std::nullopt);
}

// The security of an outpost or strongpoint: a landmine on the approach for
// a bot that carries them, else a turret or radar station at its feet.
std::optional<TacticalOrder> choose_security(CooperativeBehavior& coop, const TaskContext& context,
                                             _Task& task) {
  const PlayerSnapshot& player = context.player;
  // A landmine carrier does not fall back to a turret or radar station: with no site, or one too
  // close to an objective, it goes straight to occupying.
  if (carries(player, LANDMINE_TOOL)) {
    CellSet reserved = coop._reserved_cells(player.team, task.task_id);
    std::optional<ProjectSite> mine =
        find_mine_approach(coop.world, player, task.lane, friendly_positions(context), reserved);
    if (mine && !_near_objective(context.frame, mine->position, MINE_OBJECTIVE_CLEARANCE)) {
      task.mine_site = std::move(mine);
      task.phase = "mine_approach";
      return secure_mine(coop, context, task);
    }
  } else {
    const int tool = task.kind == "strongpoint" ? ROCKET_TURRET_TOOL : RADAR_STATION_TOOL;
    const std::optional<SurfaceNode> node = site_detail::standing(coop.world, player.position);
    // A living device of the same type and team within the spacing blocks another, so teammates do
    // not stack them on one spot.
    const bool crowded = std::any_of(context.frame.entities.begin(), context.frame.entities.end(),
                                     [&](const EntitySnapshot& e) {
                                       return e.alive && e.tool_id == tool && e.team == player.team &&
                                              _distance(e.position, player.position) < SECURITY_SPACING;
                                     });
    if (stock_of(player, tool) > 0 && node && !crowded) {
      // The phase moves on before the action is requested, so step() does not come back here to
      // choose a second device on the strength of "security".
      task.phase = "deploy_security";
      BotAction deploy = action_of(BotActionKind::DEPLOY, tool,
                                   {node->x + 0.5, node->y + 0.5, static_cast<double>(node->z)});
      // Faces the device along the lane: a lane straight along +y from the bot gives atan2(d, 0),
      // a quarter turn from +x.
      deploy.yaw = std::atan2(task.lane.y - player.position.y, task.lane.x - player.position.x);
      return coop._action(context, task, deploy, std::nullopt);
    }
  }
  // Returning none here is not a failure; step() carries on to the watch in the same call.
  task.phase = "occupy";
  return std::nullopt;
}

// Only the first and last cell reach the action, so the list must be non-empty and ordered from
// one end of the line to the other.
BotAction build_line(const std::vector<Cell>& cells) {
  BotAction line = action_of(BotActionKind::BUILD_LINE, BLOCK_TOOL, cell_point(cells.front()));
  line.end_position = cell_point(cells.back());
  return line;
}

void lease_in_use(CooperativeBehavior& coop, const _Task& task, const Vector3& destination) {
  // The lease may already have lapsed, in which case nothing happens. Moving its position also
  // moves the point from which TeamTasks measures the spacing to new projects.
  if (TeamProject* project = coop.teams.find(task.task_id)) {
    project->stage = TaskStage::USE;
    project->position = destination;
  }
}

}  // namespace

bool TerrainProjectKinds::owns_kind(std::string_view kind) {
  return std::find(PROJECT_KINDS.begin(), PROJECT_KINDS.end(), kind) != PROJECT_KINDS.end();
}

bool TerrainProjectKinds::decoration_window(double now, std::int64_t player_id) {
  // The id shifts each bot's clock, so that bots with different ids need not find the window open
  // at the same moment.
  const double moment = now + static_cast<double>(DECORATION_STAGGER * player_id);
  // Converting a non-finite or out-of-range double to an integer is undefined, so such times are
  // refused before the cast.
  if (!std::isfinite(moment) || std::abs(moment) > 1e15) return false;
  // The fraction is dropped, so for positive times the window stays open for one whole second in
  // each period.
  return floor_mod(static_cast<std::int64_t>(std::trunc(moment)), DECORATION_PERIOD) == 0;
}

// Builds a candidate only: no lease is reserved and no edit budget is used here.
std::optional<_Task> TerrainProjectKinds::project_task(Coordinator& coop, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // Health of exactly 45 still qualifies, and a bot becomes eligible again at the very moment
  // next_project names.
  if (!context.lane || now < context.life.next_project || player.health < PROJECT_MIN_HEALTH)
    return std::nullopt;
  auto found = find_project_site(coop, context);
  if (!found) return std::nullopt;
  auto& [kind, site] = *found;
  const bool rampart = kind == "rampart";
  // Ramparts are exempt, since they are searched for at the refuge itself.
  if (!rampart && _near_objective(context.frame, site.position, PROJECT_OBJECTIVE_CLEARANCE))
    return std::nullopt;
  // With creativity and teamwork both 0.5, a rampart scores 0.85 and another kind 0.66 + 0.09 +
  // 0.04 = 0.79. The remembered penalty for this kind at this place is then subtracted, so a spot
  // that went badly can drop under the minimum.
  const double score =
      (rampart ? 0.8 + 0.1 * context.teamwork : 0.66 + 0.18 * context.creativity + 0.08 * context.teamwork) -
      context.life.memory->penalty(kind, site.position, now);
  if (score <= PROJECT_MIN_SCORE) return std::nullopt;
  const double lease = kind == "outpost"
                           ? OUTPOST_LEASE + OUTPOST_LEASE_PER_CAUTION * caution_of(context.frame)
                           : PROJECT_LEASE;
  // Copied out before site is moved into the task. Score and lease are likewise computed above
  // because they read kind, which is moved as well.
  const Vector3 goal = site.approach;
  return _Task{.task_id = context.task_id,
               .kind = std::move(kind),
               .goal = goal,
               .lane = *context.lane,
               .started_at = now,
               .expires_at = now + lease,
               .score = score,
               .site = std::move(site),
               .progress_at = now};
}

std::optional<_Task> TerrainProjectKinds::decoration_task(Coordinator& coop, const TaskContext& context) {
  const PerceptionFrame& frame = context.frame;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const double creativity = frame.profile ? frame.profile->creativity : DEFAULT_CREATIVITY;
  // All of these must hold before the site search runs. Decorating is for idle moments: no
  // selected target, no remembered contact, low pressure, spare blocks, a friend nearby and no
  // objective close by. The team-wide pause is checked here and set below.
  if (!frame.friendly_mischief || !frame.local_safety_complete || !decoration_window(now, player.player_id) ||
      context.selected != nullptr || context.life.memory->contact(player.position, now) ||
      context.life.memory->pressure() >= DECORATION_MAX_PRESSURE || player.blocks < DECORATION_MIN_BLOCKS ||
      !ally_within(context, player.position, DECORATION_FRIEND_RANGE) ||
      creativity <= DECORATION_MIN_CREATIVITY || now < coop.teams.mischief_ready_at(player.team) ||
      _near_objective(frame, player.position, DECORATION_OBJECTIVE_CLEARANCE))
    return std::nullopt;
  std::optional<ProjectSite> site = find_decorative_site(coop.world, player, friendly_positions(context),
                                                         coop._reserved_cells(player.team));
  // One cell is asked for because the decoration is a single block. This only tests the budget;
  // nothing is recorded at this point.
  if (!site || !coop.teams.allow_mutation(player.team, now, 1)) return std::nullopt;
  // The pause starts with the proposal, not with the placed block, so a teammate asking later in
  // the same frame is already refused.
  coop.teams.mischief_ready[player.team] = now + DECORATION_TEAM_PAUSE;
  // Goal and lane are read before the site is moved into the task below.
  const Vector3 goal = site->approach;
  const Vector3 lane = site->position;
  return _Task{.task_id = context.task_id,
               .kind = "mischief",
               .goal = goal,
               .lane = lane,
               .started_at = now,
               .expires_at = now + DECORATION_LEASE,
               .score = 0.1,
               .site = std::move(site),
               .progress_at = now};
}

std::optional<TacticalOrder> TerrainProjectKinds::_prefab(Coordinator& coop, const TaskContext& context,
                                                          _Task& task, const ProjectSite& site) {
  // The site is a parameter of its own because an outpost passes its rear cover here rather than
  // task.site. A refused budget ends the task, so the caller must not use task after getting none.
  if (!coop.teams.allow_mutation(context.player.team, context.now, cell_count(site.cells))) {
    coop._finish(context.life, context.now, false, "construction_budget");
    return std::nullopt;
  }
  BotAction place = action_of(BotActionKind::PLACE_PREFAB, PREFAB_TOOL, site.position);
  place.argument = site.prefab_name;
  place.yaw = site.yaw;
  return coop._action(context, task, place, site);
}

std::optional<TacticalOrder> TerrainProjectKinds::step(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  // Tasks of other kinds, and tasks without a site, are left untouched for whoever else serves
  // them.
  if (!life.task || !owns_kind(life.task->kind) || !life.task->site) return std::nullopt;
  _Task& task = *life.task;
  const ProjectSite& site = *task.site;
  const SimpleVoxelWorld& world = coop.world;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // Ends the task; `task` and `site` are gone afterwards.
  const auto end = [&](bool success, std::string_view reason) -> std::optional<TacticalOrder> {
    coop._finish(life, now, success, reason);
    return std::nullopt;
  };
  const auto stalled = [&] { return now - task.progress_at > PROJECT_STALL; };

  // Losing even one supporting cell ends the task, whatever its phase, before any further walking
  // or building is ordered.
  if (!site.support_cells.empty() && !all_solid(world, site.support_cells))
    return end(false, "support_changed");
  // A bridge being crossed reports its own broken cells as a broken crossing.
  const bool crossing = task.kind == "bridge" && task.phase == "occupy";
  if (!crossing && !task.built_cells.empty() && !all_solid(world, task.built_cells))
    return end(false, "construction_destroyed");

  // Handled ahead of the distance and stall logic, since the walk to the mine leads away from the
  // site. Spent stock, broken ground or an ally too near the spot cancels the mine and sends the
  // bot back to occupy its post.
  if (task.phase == "mine_approach" && task.mine_site) {
    if (stock_of(player, LANDMINE_TOOL) <= 0 || !all_solid(world, task.mine_site->support_cells) ||
        ally_within(context, task.mine_site->position, MINE_FRIEND_CLEARANCE)) {
      task.phase = "occupy";
      task.mine_site.reset();
      return CooperativeBehavior::_move(task, site.approach, "outpost_return", APPROACH_ARRIVAL);
    }
    return secure_mine(coop, context, task);
  }

  // Breach and bridge are passages, so progress is measured to the far landing; the other kinds
  // are places to stand, measured to the approach point.
  const bool route = task.kind == "breach" || task.kind == "bridge";
  const Vector3 destination = route ? site.landing.value_or(site.approach) : site.approach;
  const double distance = _distance(player.position, destination);
  // Only beating the best distance by a full PROGRESS_STEP counts, so pacing back and forth cannot
  // keep a stuck task alive.
  if (distance <= task.best_distance - PROGRESS_STEP) {
    task.best_distance = distance;
    task.progress_at = now;
  }

  if (task.kind == "breach") {
    const int remaining =
        static_cast<int>(std::count_if(site.cells.begin(), site.cells.end(),
                                       [&](const Cell& c) { return world.solid_cell(c.x, c.y, c.z); }));
    // A negative count means the cells have not been counted yet. Each new low restarts the stall
    // clock, so a bot standing still while the wall shrinks is not taken for stuck; refilled cells
    // give no such credit.
    if (task.remaining_cells < 0 || remaining < task.remaining_cells) {
      task.remaining_cells = remaining;
      task.progress_at = now;
    }
    // An open passage is not yet success: the bot has to reach the landing, and can still stall on
    // the way.
    if (remaining == 0) {
      task.stage = TaskStage::USE;
      lease_in_use(coop, task, destination);
      if (_reached_landing(player, destination)) return end(true, "breach_used");
    }
    if (stalled()) return end(false, "no_excavation_progress");
    // The brain's route following digs the cells; this task only walks through.
    return CooperativeBehavior::_move(task, destination, "squad_breach", LANDING_ARRIVAL);
  }

  if (crossing) {
    // Tests the site's planned cells, so a gap anywhere in the bridge ends the crossing.
    if (!all_solid(world, site.cells)) return end(false, "crossing_destroyed");
    lease_in_use(coop, task, destination);
    if (_reached_landing(player, destination)) return end(true, "bridge_used");
    if (stalled()) return end(false, "crossing_stalled");
    return CooperativeBehavior::_move(task, destination, "cross_bridge", LANDING_ARRIVAL);
  }

  if (task.kind == "rampart") {
    // The planned run has to be empty still. One solid cell means the terrain changed since the
    // search, so the task is dropped instead of building into it.
    if (std::any_of(site.cells.begin(), site.cells.end(),
                    [&](const Cell& c) { return world.solid_cell(c.x, c.y, c.z); })) {
      coop._finish(life, now, false, "run_changed");
      // Set after _finish, so that this one-second wait is the value left standing and the bot can
      // soon look for a fresh run.
      life.next_project = now + 1.0;
      return std::nullopt;
    }
    if (distance > RAMPART_STAND_RADIUS) {
      if (stalled()) return end(false, "approach_stalled");
      return CooperativeBehavior::_move(task, site.approach, "rampart_approach", RAMPART_ARRIVAL);
    }
  }
  if (task.kind == "rampart" || task.kind == "bridge") {
    // A bridge is built from where the bot stood when it was found.
    if (!coop.teams.allow_mutation(player.team, now, cell_count(site.cells)))
      return end(false, "construction_budget");
    return coop._action(context, task, build_line(site.cells), site);
  }

  if (distance > SITE_STAND_RADIUS) {
    // The stall test applies only while still outside the stand radius; on arrival the quiet
    // limits below take over.
    if (stalled()) return end(false, "approach_stalled");
    return CooperativeBehavior::_move(task, site.approach, task.kind + "_approach", APPROACH_ARRIVAL);
  }
  // An outpost first tries for cover at its rear. If none fits, it moves to the security phase and
  // handles it in this same step, so no frame is lost.
  if (task.kind == "outpost" && task.phase == "prepare") {
    std::optional<ProjectSite> rear =
        find_prefab_cover(world, player, task.lane, nullptr, true, friendly_positions(context),
                          coop._reserved_cells(player.team, task.task_id));
    if (rear) {
      task.phase = "cover";
      return _prefab(coop, context, task, *rear);
    }
    task.phase = "security";
  }
  if (task.phase == "security") {
    // With no order, the phase is now "occupy" and control drops through to the watch.
    if (auto order = choose_security(coop, context, task)) return order;
  }
  if ((task.kind == "cover" || task.kind == "strongpoint") && task.phase == "prepare")
    return _prefab(coop, context, task, site);
  if (task.kind == "mischief" && task.phase == "prepare") {
    return coop._action(context, task, action_of(BotActionKind::BUILD, BLOCK_TOOL, site.position), site);
  }

  // Reached only once there is nothing left to build or deploy in this step, with the bot at its
  // post.
  task.stage = TaskStage::USE;
  if (task.kind == "mischief") return end(true, "decoration_added");
  // A visible contact turns the watch toward its eye and restarts the quiet clock, so the post is
  // held as long as contacts keep appearing.
  if (context.visible != nullptr) {
    task.lane = context.visible->eye;
    task.progress_at = now;
  }
  // The same field that timed the approach now times the silence, counting from the last progress
  // or sighting.
  const double quiet = now - task.progress_at;
  if (task.kind == "outpost") {
    // Caution lengthens the wait, so a careful bot holds a silent outpost longer. Both endings
    // count as success, because the post has served its purpose.
    if (quiet > OUTPOST_QUIET + OUTPOST_QUIET_PER_CAUTION * caution_of(context.frame))
      return end(true, "quiet_lane_relocate");
  } else if (quiet > COVER_QUIET) {
    return end(true, "cover_used");
  }
  return watch_order(task, site);
}

}  // namespace tf::bots
