// A team fortifies: one defensible site per team near its anchor, each bot
// at its own station around it sealing the walkable approaches with a ring
// two blocks high, one block per decision, keeping one way in while
// teammates are still outside before play starts, then holding the fort and
// watching the open approaches. Guarding and assaulting roles also move
// their goal onto nearby commanding ground.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "bots/legacy/brain_decision.h"
#include "bots/strategy/mode_geometry.h"

namespace tf::bots {

namespace {

// A chosen site is reused for this long, so the 48-candidate search and its path queries don't run
// at each decision.
constexpr double SITE_CACHE_SECONDS = 5.0;
constexpr int SITE_SEARCH_SPAN = 8;
// Six rings of eight bearings give at most 48 candidates, tried from the innermost ring outward.
constexpr double SITE_RADII[] = {4.0, 8.0, 12.0, 16.0, 20.0, 24.0};
constexpr double SITE_MAP_MIN = 8.0;
constexpr double SITE_MAP_MAX = 504.0;
constexpr double MAX_ELEVATION = 8.0;
constexpr double NEARBY_MATES = 8.0;
// Path searches are spent on the best-scored few candidates; a reachable site ranked seventh or
// lower is passed over for the anchor.
constexpr std::size_t SITE_SHORTLIST = 6;
constexpr double REACH_PLANAR = 1.6;
constexpr double REACH_SUPPORT = 1.5;
constexpr int APPROACH_SPAN = 2;
constexpr int APPROACH_STEP = 1;
constexpr int FLOOR_SPAN = 4;
constexpr int TOP_BUILD_Z = 237;
constexpr int MIN_BUILD_Z = 2;
constexpr int WALL_HEIGHT = 2;
// Building needs more than this many blocks, so a fortifying bot stops with 8 left in hand.
constexpr int MIN_FORTIFY_BLOCKS = 8;
constexpr double DOOR_MATE_DISTANCE = 6.0;
constexpr double HOLD_LOOK_DISTANCE = 12.0;
constexpr double HOLD_TURN_RATE = 0.35;  // approaches per second
constexpr double HOLD_SWEEP_RATE = 0.2;  // radians per second
constexpr double HIGH_GROUND_RISE = 2.0;
// Stands in for the mean surface height where the tactical map has no cell. Because z grows
// downward, a large value means low ground, and nearly any candidate then counts as higher.
constexpr double UNKNOWN_SURFACE = 240.0;
constexpr double TACTICAL_STATION_RADIUS = 3.0;

// Bearings run 0 to 7 in steps of 45 degrees: 0 points along +x, 2 along +y, 4 along -x.
double bearing_angle(int bearing) {
  return bearing * std::numbers::pi / 4.0;
}

// Under the default rounding mode ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
int round_even(double value) {
  return static_cast<int>(std::nearbyint(value));
}

}  // namespace

// A path counts only if its last point lies near the site: within 1.6 blocks of the cell's centre,
// hence the 0.5 added to the site's corner coordinates, and with feet within 1.5 of the support
// level. A path that ends elsewhere is a failure, not a partial success.
bool BotBrain::_fortify_reachable(const Vector3& from, const Vector3& site, int support) const {
  const FallbackPath path = world_->a_star(from, site, AffordanceSet{MovementAffordance::JUMP});
  if (path.points.empty()) return false;
  const Vector3& last = path.points.back();
  return std::hypot(last.x - (site.x + 0.5), last.y - (site.y + 0.5)) <= REACH_PLANAR &&
         std::abs(last.z + PLAYER_STANDING_OFFSET - support) <= REACH_SUPPORT;
}

// The segment is the ring cell on this bearing plus one neighbour on either side, stepped along
// the tangent (-s, c). For bearing 0 the cells are (cx, cy-1), (cx, cy) and (cx, cy+1); for
// bearing 1 the tangent rounds to a diagonal step, (cx+1, cy-1) to (cx-1, cy+1). Cells on the
// map's outermost border are dropped, so a segment may hold fewer than three.
std::vector<std::pair<int, int>> BotBrain::_wall_segment_cells(int x, int y, int bearing) {
  const double angle = bearing_angle(bearing);
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const int cx = x + round_even(FORTIFY_RING * c);
  const int cy = y + round_even(FORTIFY_RING * s);
  std::vector<std::pair<int, int>> cells;
  for (int k = -1; k <= 1; ++k) {
    const std::pair<int, int> cell{cx + round_even(-s * k), cy + round_even(c * k)};
    if (cell.first < 1 || cell.first >= MAP_X - 1 || cell.second < 1 || cell.second >= MAP_Y - 1) continue;
    if (std::ranges::find(cells, cell) == cells.end()) cells.push_back(cell);
  }
  return cells;
}

// A bearing is open when at least one of its cells can be stood on within one level of the site.
// This is also how a finished wall is recognised: with support 200, blocks at 199 and 198 lift the
// standing level to 198, two levels off, and the cell no longer counts. One block alone leaves
// 199, still open. The result is in ascending bearing order, which _sealable_approaches relies on.
std::vector<int> BotBrain::_open_approaches(const NavNode& site) const {
  const double player_z = site.z - PLAYER_STANDING_OFFSET;
  std::vector<int> open;
  for (int bearing = 0; bearing < 8; ++bearing)
    for (const auto& [x, y] : _wall_segment_cells(site.x, site.y, bearing)) {
      const std::optional<NavNode> node = world_->standing_node(x, y, player_z, APPROACH_SPAN);
      if (node && std::abs(node->z - site.z) <= APPROACH_STEP) {
        open.push_back(bearing);
        break;
      }
    }
  return open;
}

// The door is the last, highest-numbered open bearing: {0, 3, 6} becomes {0, 3}. Choosing by order
// rather than by distance means bots that see the same open list leave the same gap. If one
// approach or none is open, nothing may be sealed.
std::vector<int> BotBrain::_sealable_approaches(std::vector<int> open, bool keep_door) {
  if (!keep_door) return open;
  if (open.size() <= 1) return {};
  open.pop_back();
  return open;
}

// As z grows downward, the scan from small to large z meets the highest solid block first. For
// support 200 it looks at 196 through 204, trimmed to the buildable range; a column with nothing
// solid there has no floor.
std::optional<int> BotBrain::_fortify_floor(int x, int y, int support) const {
  for (int z = std::max(MIN_BUILD_Z, support - FLOOR_SPAN); z <= std::min(TOP_BUILD_Z, support + FLOOR_SPAN);
       ++z)
    if (world_->solid(x, y, z)) return z;
  return std::nullopt;
}

// The observer is on its own team, so its own column counts as occupied too. Height is ignored.
bool BotBrain::_column_occupied_by_team(const PerceptionFrame& frame, const PlayerSnapshot& observer, int x,
                                        int y) {
  return std::ranges::any_of(frame.players, [&](const PlayerSnapshot& player) {
    return player.team == observer.team && player.alive && std::floor(player.position.x) == x &&
           std::floor(player.position.y) == y;
  });
}

// Scores standing places around the team anchor, then takes the best one that can be walked to
// from the anchor. Without an anchor for the team, or without ground near it, there is no site and
// nothing is cached.
std::optional<Vector3> BotBrain::fortify_site(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  const auto anchor_it = std::ranges::find_if(d.frame.objectives, [&](const ObjectiveSnapshot& objective) {
    return objective.kind == "team_anchor" && objective.team == observer.team;
  });
  if (anchor_it == d.frame.objectives.end()) return std::nullopt;
  const Vector3 anchor = anchor_it->position;
  // The key holds map and team but no player, so teammates served by this brain share one site,
  // and a new map epoch cannot reuse an old one.
  const std::pair<std::int64_t, int> key{d.frame.map_epoch, observer.team};
  const auto cached = fortify_sites_.find(key);
  if (cached != fortify_sites_.end() && d.now - cached->second.second < SITE_CACHE_SECONDS)
    return cached->second.first;

  const std::optional<NavNode> anchor_node =
      world_->standing_node(round_even(anchor.x), round_even(anchor.y), anchor.z, SITE_SEARCH_SPAN);
  if (!anchor_node) return std::nullopt;
  const int anchor_support = anchor_node->z;
  const Vector3 anchor_start{anchor.x, anchor.y, anchor_support - PLAYER_STANDING_OFFSET};
  const std::optional<NavigationContext> anchor_context = world_->navigation_context(anchor_start);

  struct Candidate {
    Vector3 site;
    int support = 0;
    double score = 0.0;
  };
  std::vector<Candidate> candidates;
  for (double radius : SITE_RADII)
    for (int bearing = 0; bearing < 8; ++bearing) {
      const double angle = bearing_angle(bearing);
      const int x = round_even(anchor.x + std::cos(angle) * radius);
      const int y = round_even(anchor.y + std::sin(angle) * radius);
      if (x < SITE_MAP_MIN || x >= SITE_MAP_MAX || y < SITE_MAP_MIN || y >= SITE_MAP_MAX) continue;
      const std::optional<NavNode> node = world_->standing_node(x, y, anchor.z, SITE_SEARCH_SPAN);
      if (!node) continue;
      const Vector3 site{static_cast<double>(x), static_cast<double>(y), node->z - PLAYER_STANDING_OFFSET};
      // Smaller z is higher, so the anchor's support minus the node's is the gain in height.
      // Anchor 200 and node 195 give 5; a node below the anchor gives 0, not a penalty.
      const double elevation = std::clamp(static_cast<double>(anchor_support - node->z), 0.0, MAX_ELEVATION);
      const auto open = static_cast<double>(_open_approaches(*node).size());
      const auto nearby = std::ranges::count_if(d.frame.players, [&](const PlayerSnapshot& player) {
        return player.team == observer.team && player.alive && player.spawned &&
               _distance_squared(player.position, site) <= NEARBY_MATES * NEARBY_MATES;
      });
      // Height and closed approaches dominate, while distance costs little. Elevation 5, three
      // open approaches, two mates nearby and radius 12 give 10 + 15 + 2 - 1.8 = 25.2.
      double score = 2.0 * elevation + 3.0 * (8.0 - open) + static_cast<double>(nearby) - 0.15 * radius;
      if (const std::optional<NavigationContext> context = world_->navigation_context(site)) {
        if (context->chokepoint) score -= 12.0;
        if (anchor_context && anchor_context->underground != context->underground) score -= 16.0;
        if (anchor_context && anchor_context->main_ground && !context->main_ground) score -= 6.0;
      }
      candidates.push_back({site, node->z, score});
    }
  // The stable sort keeps equal scores in search order, so the smaller radius wins a tie, then the
  // lower bearing.
  std::ranges::stable_sort(candidates,
                           [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // The anchor itself is the answer when none of the shortlisted sites can be reached.
  Vector3 chosen = anchor;
  for (std::size_t i = 0; i < std::min(SITE_SHORTLIST, candidates.size()); ++i)
    if (_fortify_reachable(anchor_start, candidates[i].site, candidates[i].support)) {
      chosen = candidates[i].site;
      break;
    }
  // The fallback is cached as well, so a failed search is not repeated until the entry expires.
  fortify_sites_[key] = {chosen, d.now};
  return chosen;
}

// Returns a single block placement, on the open approach nearest the bot that still needs one, or
// nothing when the bot must wait, is short of blocks or finds no cell to fill.
std::optional<BotIntent> BotBrain::fortify_build(const Decision& d, const Vector3& site) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (d.now < state.next_fortify_build_at || !carries(observer, BLOCK_TOOL) ||
      observer.blocks <= MIN_FORTIFY_BLOCKS)
    return std::nullopt;
  const int site_x = round_even(site.x);
  const int site_y = round_even(site.y);
  const std::optional<NavNode> node = world_->standing_node(site_x, site_y, site.z, SITE_SEARCH_SPAN);
  if (!node) return std::nullopt;
  const int support = node->z;
  const std::optional<NavigationContext> site_context = world_->navigation_context(
      {static_cast<double>(site_x), static_cast<double>(site_y), support - PLAYER_STANDING_OFFSET});
  const std::string phase = lowercase(d.frame.mode_phase);
  // The door is kept while the phase is unset or "waiting" and a living teammate is more than 6
  // blocks from the site. As soon as either condition ends, the door becomes an ordinary approach
  // and is sealed too.
  const bool keep_door =
      (phase.empty() || phase == "waiting") &&
      std::ranges::any_of(d.frame.players, [&](const PlayerSnapshot& mate) {
        return mate.player_id != observer.player_id && mate.team == observer.team && mate.alive &&
               _distance_squared(mate.position, site) > DOOR_MATE_DISTANCE * DOOR_MATE_DISTANCE;
      });
  std::vector<int> sealable = _sealable_approaches(_open_approaches(*node), keep_door);
  const auto centre_distance = [&](int bearing) {
    const double angle = bearing_angle(bearing);
    const double dx = site_x + FORTIFY_RING * std::cos(angle) - observer.position.x;
    const double dy = site_y + FORTIFY_RING * std::sin(angle) - observer.position.y;
    return dx * dx + dy * dy;
  };
  // Sorting happens after the door is removed; otherwise the door would depend on where this bot
  // stands.
  std::ranges::stable_sort(sealable, [&](int a, int b) { return centre_distance(a) < centre_distance(b); });
  for (int bearing : sealable)
    for (const auto& [x, y] : _wall_segment_cells(site_x, site_y, bearing)) {
      const std::optional<int> floor = _fortify_floor(x, y, support);
      // The column is already at full height: with support 200, a floor at 198 or above needs no
      // more.
      if (!floor || *floor <= support - WALL_HEIGHT) continue;
      const std::optional<NavigationContext> context = world_->navigation_context(
          {static_cast<double>(x), static_cast<double>(y), *floor - PLAYER_STANDING_OFFSET});
      // Chokepoints stay unblocked, as do cells whose underground state differs from the site's.
      if (context &&
          (context->chokepoint || (site_context && context->underground != site_context->underground)))
        continue;
      if (_column_occupied_by_team(d.frame, observer, x, y)) continue;
      // The lower block comes first, and the wall grows over several decisions. With support 200
      // and flat ground, the first placement is 199; once the map shows it, the floor reads 199
      // and the next is 198. Lower ground takes more rounds, since the top is measured from the
      // site's support, not from the local floor.
      for (int z : {*floor - 1, *floor - 2}) {
        if (z < std::max(MIN_BUILD_Z, support - WALL_HEIGHT) || z > TOP_BUILD_Z || world_->solid(x, y, z))
          continue;
        // The delay is charged only when a block is actually ordered, so a fruitless search
        // doesn't hold up the next one.
        state.next_fortify_build_at = d.now + uniform(0.6, 1.0);
        IntentParts parts =
            crouched_action(BotActionKind::BUILD, BLOCK_TOOL, cell_point({x, y, z}), cell_centre({x, y, z}));
        parts.debug_role = "fortify_build";
        return _intent(d.frame, d.now, std::move(parts));
      }
    }
  return std::nullopt;
}

std::optional<BotIntent> BotBrain::fortify_hold(const Decision& d, const Vector3& site) {
  const std::optional<NavNode> node =
      world_->standing_node(round_even(site.x), round_even(site.y), site.z, SITE_SEARCH_SPAN);
  const std::vector<int> open = node ? _open_approaches(*node) : std::vector<int>{};
  const auto id = static_cast<double>(d.observer.player_id);
  double angle = 0.0;
  if (!open.empty()) {
    const auto count = static_cast<std::int64_t>(open.size());
    // The id offsets the turn so that bots with neighbouring ids watch neighbouring entries. Each
    // view lasts about 2.9 seconds. At time 10 with id 3 and three open approaches, 3.5 + 3
    // truncates to 6, and 6 mod 3 picks the first.
    const auto turn = static_cast<std::int64_t>(HOLD_TURN_RATE * d.now + id);
    // The double modulo keeps the index in range even when the turn is negative.
    angle = bearing_angle(open[static_cast<std::size_t>(((turn % count) + count) % count)]);
  } else {
    // With nothing open the bot sweeps instead, a full circle in about 31 seconds, starting 45
    // degrees apart for consecutive ids.
    angle = std::fmod(id * std::numbers::pi / 4.0 + HOLD_SWEEP_RATE * d.now, 2.0 * std::numbers::pi);
  }
  IntentParts parts;
  parts.movement.crouch = true;
  parts.look = look_at(
      {site.x + HOLD_LOOK_DISTANCE * std::cos(angle), site.y + HOLD_LOOK_DISTANCE * std::sin(angle), site.z});
  parts.debug_role = "fortify_hold";
  return _intent(d.frame, d.now, std::move(parts));
}

std::optional<Vector3> BotBrain::commanding_ground(const Decision& d, const Vector3&) {
  _BrainState& state = d.state;
  if (d.now < state.tactical_goal_until) return state.tactical_goal;
  // The timer is set and the old goal cleared before the checks below, so a failure is remembered
  // for 6 to 10 seconds just like a success, and the early returns leave no stale goal.
  state.tactical_goal_until = d.now + uniform(6.0, 10.0);
  state.tactical_goal.reset();
  if (!d.mode) return std::nullopt;
  const Vector3& position = d.mode->position;
  const std::optional<Vector3> candidate = world_->tactical.high_ground_near(position, 2);
  if (!candidate) return std::nullopt;
  const std::optional<TacticalCell> cell = world_->tactical.cell_at(position);
  const double reference = cell ? cell->mean_z : UNKNOWN_SURFACE;
  // Higher means smaller z: with a mean surface of 200, the candidate's feet level must be 198 or
  // less.
  if (!(candidate->z + PLAYER_STANDING_OFFSET <= reference - HIGH_GROUND_RISE)) return std::nullopt;
  const std::optional<NavNode> node =
      world_->standing_node(static_cast<int>(std::floor(candidate->x)),
                            static_cast<int>(std::floor(candidate->y)), candidate->z, SITE_SEARCH_SPAN);
  if (!node) return std::nullopt;
  const Vector3 site{static_cast<double>(node->x), static_cast<double>(node->y),
                     node->z - PLAYER_STANDING_OFFSET};
  // Reachability is measured from this bot, not from a shared anchor, because the goal is stored
  // per bot.
  if (!_fortify_reachable(d.observer.position, site, node->z)) return std::nullopt;
  state.tactical_goal =
      _formation_point({site.x + 0.5, site.y + 0.5, site.z}, d.observer.player_id, TACTICAL_STATION_RADIUS);
  return state.tactical_goal;
}

}  // namespace tf::bots
