/*
 * Turns building plans into tasks and frame-by-frame orders for a bot. schematic_task picks a site
 * to join or to start and keeps it as an offer, and the first step() of the adopted task turns
 * that offer into a registered site. From then on step() claims a build step, work_at_stand walks
 * to its stand and places the blocks, and schematic_step_result clears the step so that another
 * can be claimed. Sites, claims and finished steps are shared through the registry in the
 * coordinator's site book, so each frame checks them again before acting on them.
 */
#include "bots/strategy/schematic_tasks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "bots/nav/cell_coordinates.h"
#include "bots/skills/climb_model.h"
#include "bots/skills/schematic_catalogue.h"
#include "bots/strategy/engagement_envelope.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/mode_select.h"
#include "gamedata/enums.h"

namespace tf::bots {

using schematics::BuildStep;
using schematics::Cell;
using schematics::KeepAway;
using schematics::Node;
using schematics::Placement;
using schematics::SchematicSite;
using schematics::SchematicSites;

namespace {

// The schematic names a protected player and its guards build.
constexpr std::string_view VIP_SHELTER_SCHEMATICS[] = {"vip_shelter"};
// Both names can be tried in one search; the rotation in start_site decides which comes first.
constexpr std::string_view VIP_BARRIER_SCHEMATICS[] = {"sandbag_wall", "corner_cover"};

// A shelter outranks a requested site, and that outranks a defender's building. Joining a nearby
// site by choice scores less, for example 0.88 at a teamwork of 1.0.
constexpr double JOIN_REQUESTED_SCORE = 0.92;
constexpr double SHELTER_SCORE = 0.95;
constexpr double DEFEND_SCORE = 0.9;
constexpr double OWN_START_SCORE = 0.9;
// Seconds without damage before the protected player starts a shelter; joining one that is under
// way does not wait for this.
constexpr double SHELTER_CALM_SECONDS = 6.0;
constexpr int SHELTER_MIN_BLOCKS = 12;
constexpr double SHELTER_JOIN_RADIUS = 6.0;
constexpr double BARRIER_GUARD_RADIUS = 16.0;
// Counts the team's barrier sites in the registry, finished or not.
constexpr int MAX_BARRIERS = 2;
constexpr double GUARD_VIP_RADIUS = 24.0;
constexpr double BODY_SCAN_RADIUS = 20.0;
constexpr double CLAIM_SCAN_RADIUS = 24.0;
constexpr int MAX_OPTIONAL_STARTS = 6;
// Seconds for which a failed optional search blocks the team's further optional starts.
constexpr double FAILED_SEARCH_PAUSE = 6.0;
constexpr int NAMES_TRIED = 2;
constexpr double NAME_ROTATION_SECONDS = 7.0;
constexpr double SHELTER_SPOT_RADIUS = 4.0;
constexpr double INSIDE_SPOT_RADIUS = 0.8;
constexpr double OVERWATCH_SPOT_RADIUS = 0.9;
constexpr double HOLD_LOOK_AHEAD = 6.0;
constexpr double LANE_AHEAD = 10.0;
// Objectives past this many in the frame get no keep-away circle.
constexpr std::size_t KEEP_AWAY_OBJECTIVES = 16;

// The world's occupancy as the schematic code reads it.
struct WorldSolid {
  // Held by reference, so the adapter is made on the spot for each use and must not outlive the
  // world.
  const SimpleVoxelWorld& world;
  bool operator()(int x, int y, int z) const { return world.solid_cell(x, y, z); }
};

// Looks through the loadout, so the tool need not be in hand.
bool carries(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// A time of 0 means no hit, and a hit dated after `now` does not count. At now = 20 with a window
// of 6, a hit at 15 counts and one at 13 does not.
bool hit_within(const PlayerSnapshot& player, double now, double window) {
  return player.last_damage_at > 0.0 && now - player.last_damage_at >= 0.0 &&
         now - player.last_damage_at <= window;
}

bool vip_active(const PerceptionFrame& frame) {
  if (canonical_mode_id(frame.mode_id) != "vip") return false;
  const std::string phase = _phase_of(frame);
  // A frame without a phase counts as active.
  return phase.empty() || phase == "active";
}

// Empty when either coordinate has no valid cell, which callers must treat as being nowhere.
std::optional<schematics::Column> column_of(const Vector3& position) {
  const auto x = cell_floored(position.x), y = cell_floored(position.y);
  if (!x || !y) return std::nullopt;
  return schematics::Column{*x, *y};
}

bool inside_shelter(const Placement& placement, const Vector3& position) {
  const auto column = column_of(position);
  // Compares columns alone, so the height of the position plays no part.
  return column && schematics::interior_columns(placement).contains(*column);
}

Vector3 ahead_of(const SchematicSite& site, double blocks, double z) {
  const Vector3 centre = site.centre();
  const auto [fx, fy] = site.placement().forward();
  return {centre.x + blocks * fx, centre.y + blocks * fy, z};
}

const ObjectiveSnapshot* enemy_anchor(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "team_anchor" && o.team != player.team) return &o;
  }
  return nullptr;
}

// The first `SITE_SCAN_PLAYERS` players that are alive and spawned.
template <class Visit>
void scan_live_players(const PerceptionFrame& frame, Visit visit) {
  // The cap applies to frame entries before the filter, so dead or unspawned players use up places
  // in the scan.
  const std::size_t scan = std::min<std::size_t>(frame.players.size(), SITE_SCAN_PLAYERS);
  for (std::size_t i = 0; i < scan; ++i) {
    const PlayerSnapshot& p = frame.players[i];
    if (p.alive && p.spawned) visit(p);
  }
}

// A site a task may work on: one to join, or a searched choice to register.
struct Proposed {
  schematics::SiteProposal proposal;
  // Name, centre and direction are kept apart from the proposal because schematic_task still reads
  // them after moving the proposal into its offer.
  std::string name;
  Vector3 centre;
  schematics::Column forward;
};

// Leaves `choice` empty and sets the site id; adopt_offer tells a joined site from a new one by
// that id.
Proposed join(const SchematicSite& site) {
  schematics::SiteProposal proposal;
  proposal.team = site.team;
  proposal.join_site_id = site.site_id;
  proposal.purpose = site.purpose;
  return {std::move(proposal), site.name(), site.centre(), site.placement().forward()};
}

struct StartRequest {
  // A view that owns nothing: the name tables behind it must outlive the request.
  std::span<const std::string_view> names;
  Vector3 centre;
  std::pair<double, double> facing;
  std::string purpose;
  bool exact = false;
  // Optional starts are subject to the pause after a failed search; the VIP structures turn this
  // off.
  bool optional = true;
  // Makes the requesting bot the site's occupant and hands its position to the search as the
  // occupant's body.
  bool occupant = false;
  std::string requester{};
  // The objective a ring is built around; _keep_away shrinks the circle there so that the ring can
  // stand close.
  std::optional<Vector3> ring_centre{};
};

// Searches a site for the first fitting name; registers nothing. A failed
// optional search holds the team's next optional start back a little.
std::optional<Proposed> start_site(CooperativeBehavior& coop, SchematicSites& registry,
                                   const TaskContext& context, const StartRequest& request) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // Asked before any search input is gathered, so a refused start costs little.
  if (!registry.can_start(player.team, now, request.optional, request.centre)) return std::nullopt;

  schematics::SiteSearch search;
  search.facing = request.facing;
  search.exact = request.exact;
  search.keep_away = _keep_away(context.frame, player, request.ring_centre);
  // Cells the team has already reserved go into the search, so that a new plan can stay off them.
  const CellSet reserved = coop._reserved_cells(player.team);
  search.reserved.insert(reserved.begin(), reserved.end());
  // The scan does not leave out the requester, so its own body is among those listed.
  scan_live_players(context.frame, [&](const PlayerSnapshot& p) {
    if (_distance(p.position, request.centre) <= BODY_SCAN_RADIUS) search.bodies.push_back(p.position);
  });
  if (request.occupant) search.occupant_body = player.position;
  search.max_candidates = schematics::MAX_SITE_CANDIDATES;
  search.seed = player.player_id;

  const WorldSolid solid{coop.world};
  const auto count = static_cast<std::int64_t>(request.names.size());
  if (count > 0) {
    // Bots with different ids begin at different names, and each moves on every 7 seconds. Player
    // 5 at now = 15 gives 5 + 2 = 7, and with two names 7 mod 2 = 1, so the second name is tried
    // first.
    const auto first = floor_mod(
        player.player_id + static_cast<std::int64_t>(std::floor(now / NAME_ROTATION_SECONDS)), count);
    for (std::int64_t k = 0; k < std::min<std::int64_t>(NAMES_TRIED, count); ++k) {
      const std::string_view name = request.names[static_cast<std::size_t>((first + k) % count)];
      const schematics::Schematic* schematic = schematics::get(name);
      // A plan may be larger than the bot's own stock: with 12 blocks the limit is 2 * 12 + 40 =
      // 64.
      if (schematic == nullptr || schematic->block_count() > 2 * player.blocks + 40) continue;
      std::optional<schematics::SiteChoice> choice =
          schematics::find_schematic_site(solid, *schematic, request.centre, search);
      if (!choice) continue;
      // Read before the choice is moved into the proposal below, which leaves it unusable.
      const Cell anchor = choice->placement().anchor;
      const schematics::Column forward = choice->placement().forward();
      schematics::SiteProposal proposal;
      proposal.team = player.team;
      proposal.choice = std::move(choice);
      proposal.purpose = request.purpose;
      proposal.owner = context.life.key;
      proposal.search_point = request.centre;
      proposal.options.requester = request.requester;
      proposal.options.optional = request.optional;
      if (request.occupant) proposal.options.occupant = context.life.key;
      // Half a cell in x and y gives the middle of the anchor column. z grows downward, so the
      // subtraction raises the point to eye height above the support.
      return Proposed{std::move(proposal), std::string(name),
                      Vector3{anchor.x + 0.5, anchor.y + 0.5, anchor.z - schematics::EYE_ABOVE_SUPPORT},
                      forward};
    }
  }
  // Reached when no name fitted; without the pause the same failing search could run again on the
  // next frame.
  if (request.optional) registry.hold_optional(player.team, now + FAILED_SEARCH_PAUSE);
  return std::nullopt;
}

// Holding at the site while no step is ready: the occupant of a shelter goes
// to its spot first.
TacticalOrder schematic_hold(const _Task& task, const _Life& life, const PlayerSnapshot& player,
                             const SchematicSite& site) {
  const Vector3 look = ahead_of(site, HOLD_LOOK_AHEAD, player.eye.z);
  const Placement& placement = site.placement();
  // Only the occupant is sent inside, and only while it is neither within the interior columns nor
  // within 0.8 of its spot.
  if (site.occupant == life.key && placement.occupant && !inside_shelter(placement, player.position) &&
      _distance(player.position, *placement.occupant) > INSIDE_SPOT_RADIUS) {
    return {.task_id = task.task_id,
            .role = "schematic_occupy",
            .goal = *placement.occupant,
            .look = look,
            .arrival_radius = 0.5};
  }
  // Holds the block tool while waiting, which spares the bot the switching delay in work_at_stand
  // once a step opens.
  return {.task_id = task.task_id,
          .role = "schematic_wait",
          .goal = player.position,
          .look = look,
          .hold = true,
          .tool_id = BLOCK_TOOL};
}

TacticalOrder hold_at(const _Task& task, const PlayerSnapshot& player, std::string role,
                      const Vector3& look) {
  return {.task_id = task.task_id,
          .role = std::move(role),
          .goal = player.position,
          .look = look,
          .hold = true,
          .tool_id = BLOCK_TOOL};
}

}  // namespace

// ---- the registry behind the coordinator

void SchematicSiteBook::forget(std::int64_t player_id, std::int64_t generation) {
  registry.forget(schematics::BotSlot{player_id, generation});
}

void SchematicSiteBook::refresh(const SimpleVoxelWorld& world, double now,
                                const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>& alive) {
  const WorldSolid solid{world};
  registry.refresh(solid, now, &alive);
}

void SchematicSiteBook::under_fire(std::int64_t site_id, double now) {
  // An id that the registry no longer knows is ignored.
  if (SchematicSite* site = registry.find(static_cast<int>(site_id))) registry.under_fire(*site, now);
}

// A negative step index means that no step was claimed; the bot is struck off the builders either
// way.
void SchematicSiteBook::leave(std::int64_t site_id, int step_index, const Identity& builder) {
  SchematicSite* site = registry.find(static_cast<int>(site_id));
  if (site == nullptr) return;
  if (step_index >= 0) registry.release(*site, step_index, builder);
  site->builders.erase(builder);
}

CellSet SchematicSiteBook::reserved_cells(int team) const {
  const schematics::CellSet cells = registry.reserved_cells(team);
  return CellSet(cells.begin(), cells.end());
}

SchematicSite* SchematicSiteBook::request_schematic(const SimpleVoxelWorld& world, int team,
                                                    std::string_view name, const Vector3& anchor, double now,
                                                    schematics::RequestOptions options) {
  // Options are taken by value so that an unnamed requester can be filled in without touching the
  // caller's copy.
  if (options.requester.empty()) options.requester = "strategy";
  const WorldSolid solid{world};
  return registry.request(solid, team, name, anchor, now, options);
}

void SchematicSiteBook::cancel_schematic(int site_id, std::string_view reason) {
  registry.cancel(site_id, reason);
}

std::optional<schematics::SiteStatus> SchematicSiteBook::schematic_status(const SimpleVoxelWorld& world,
                                                                          int site_id) {
  const SchematicSite* site = registry.find(site_id);
  if (site == nullptr) return std::nullopt;
  const WorldSolid solid{world};
  return site->status(solid);
}

std::unique_ptr<TeamConstructionSites> make_schematic_site_book() {
  return std::make_unique<SchematicSiteBook>();
}

SchematicSites* schematic_registry(CooperativeBehavior& coop) {
  // The cast gives null both for a missing book and for one of another type, so callers must be
  // ready to work without a registry.
  auto* book = dynamic_cast<SchematicSiteBook*>(coop.sites.get());
  return book == nullptr ? nullptr : &book->registry;
}

// The task stores only the site's id, which is negative until adoption. Looking it up each time
// makes a site that has left the registry show as null instead of a dangling pointer.
SchematicSite* task_site(CooperativeBehavior& coop, const _Task& task) {
  SchematicSites* registry = schematic_registry(coop);
  if (registry == nullptr || task.schematic_id < 0) return nullptr;
  return registry->find(static_cast<int>(task.schematic_id));
}

// ---- shared tests and computations

const ObjectiveSnapshot* _own_vip(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "vip" && o.team == player.team) return &o;
  }
  return nullptr;
}

std::vector<KeepAway> _keep_away(const PerceptionFrame& frame, const PlayerSnapshot&,
                                 const std::optional<Vector3>& ring_centre) {
  std::vector<KeepAway> out;
  const std::size_t scan = std::min<std::size_t>(frame.objectives.size(), KEEP_AWAY_OBJECTIVES);
  for (std::size_t i = 0; i < scan; ++i) {
    const ObjectiveSnapshot& o = frame.objectives[i];
    // These kinds get no circle, so building close to a VIP or a refuge stays possible.
    if (o.kind == "vip" || o.kind == "zombie_order" || o.kind == "last_survivor" || o.kind == "zombie_refuge")
      continue;
    double radius = o.kind == "team_anchor" ? 9.0 : 6.5;
    // The ringed objective is matched by position, within 2.0. A hill at the ring centre gets
    // radius 3.0, while another one 5 away keeps 6.5.
    if (ring_centre && _distance(o.position, *ring_centre) <= 2.0) radius = 3.0;
    out.push_back({o.position, radius});
  }
  return out;
}

// Needs another living teammate within 14, and no team anchor of either side within 9, the same
// radius that _keep_away gives an anchor.
bool _vip_can_shelter(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "team_anchor" && _distance(o.position, player.position) <= 9.0) return false;
  }
  return std::any_of(frame.players.begin(), frame.players.end(), [&](const PlayerSnapshot& p) {
    return p.player_id != player.player_id && p.team == player.team && p.alive && p.spawned &&
           _distance(p.position, player.position) <= 14.0;
  });
}

std::pair<double, double> _facing_to(const Vector3& origin, const Vector3& target) {
  const double dx = target.x - origin.x, dy = target.y - origin.y;
  const double length = std::hypot(dx, dy);
  // Written as a negated comparison so that a NaN length also takes the fallback. From (0, 0) to
  // (3, 4) the result is (0.6, 0.8).
  if (!(length >= 0.000001)) return {1.0, 0.0};
  return {dx / length, dy / length};
}

// Takes the first threat known, in this order: the decision's watch point, the enemy anchor, the
// source of the last damage. Failing these it uses the bot's own view direction, and at last the x
// axis, so there is a direction in each case.
std::pair<double, double> _threat_facing(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                         const std::optional<ModeBotDecision>& strategic) {
  std::optional<Vector3> threat = strategic ? strategic->watch_position : std::nullopt;
  if (!threat) {
    if (const ObjectiveSnapshot* anchor = enemy_anchor(frame, player)) threat = anchor->position;
  }
  if (!threat) threat = player.last_damage_source_position;
  if (threat) return _facing_to(player.position, *threat);
  if (player.orientation.x != 0.0 || player.orientation.y != 0.0)
    return {player.orientation.x, player.orientation.y};
  return {1.0, 0.0};
}

// Tests a body 0.9 wide and three cells tall, counted downward from the position. At x = 10.3 it
// spans 9.85 to 10.75 and so touches columns 9 and 10. work_at_stand uses this to avoid building
// into the bot itself.
bool _body_in(const PlayerSnapshot& player, const std::vector<Cell>& cells) {
  if (cells.empty()) return false;
  const Vector3& p = player.position;
  const auto x0 = cell_floored(p.x - 0.45), x1 = cell_floored(p.x + 0.45);
  const auto y0 = cell_floored(p.y - 0.45), y1 = cell_floored(p.y + 0.45);
  const auto z0 = cell_floored(p.z);
  if (!x0 || !x1 || !y0 || !y1 || !z0) return false;
  return std::any_of(cells.begin(), cells.end(), [&](const Cell& c) {
    return c.x >= *x0 && c.x <= *x1 && c.y >= *y0 && c.y <= *y1 && c.z >= *z0 && c.z <= *z0 + 2;
  });
}

// An unknown colour token gives an empty argument. 0x00FF00 becomes "rgb:00ff00", ten characters
// that fit the buffer with their terminator.
std::string _colour_argument(std::string_view token) {
  const std::optional<std::uint32_t> rgb = schematics::palette_rgb(token);
  if (!rgb) return {};
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "rgb:%06x", static_cast<unsigned>(*rgb & 0xFFFFFFu));
  return text.data();
}

// ---- the kinds

bool SchematicTaskKinds::owns_kind(std::string_view kind) {
  return kind == "schematic";
}

// Null before an offer is made and again once step() has used it up.
const SchematicTaskKinds::Offer* SchematicTaskKinds::offer_of(const Coordinator& coop) const {
  const auto it = offers_.find(&coop);
  return it == offers_.end() ? nullptr : &it->second;
}

bool SchematicTaskKinds::schematic_allowed(Coordinator& coop, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  // Conditions for any building work, checked before the mode is looked at: free hands, the block
  // tool, two blocks, and firm dry ground.
  if (player.carried_entity_id >= 0 || !carries(player, BLOCK_TOOL) || player.blocks < 2 ||
      !player.grounded || player.wade)
    return false;
  // A requested site admits the bot even when it has no mode decision.
  SchematicSites* registry = schematic_registry(coop);
  if (registry != nullptr &&
      registry->site_for(player.team, player.player_id, player.position, true) != nullptr)
    return true;
  if (!context.strategic) return false;
  const ModeBotDecision& strategic = *context.strategic;
  // The protected player is admitted outright and a guard by its distance to the VIP. Other roles
  // in this mode go on to the defender rule below.
  if (vip_active(context.frame)) {
    if (strategic.role == roles::VIP_RALLY) return true;
    if (strategic.role == roles::VIP_GUARD_FORMATION) {
      const ObjectiveSnapshot* vip = _own_vip(context.frame, player);
      return vip != nullptr && _distance(vip->position, player.position) <= GUARD_VIP_RADIUS;
    }
  }
  // A missing profile refuses here, whereas schematic_task falls back to 0.5 for the same trait.
  const std::optional<BotProfile>& profile = context.frame.profile;
  if (strategic.posture != ModeBotPosture::DEFEND || strategic.directive == directives::FORTIFY || !profile ||
      profile->creativity < 0.45)
    return false;
  if (_distance(player.position, strategic.position) <= strategic.arrival_radius + 3.0) return true;
  // Away from its post, a defender stays admitted while its current site is active and near that
  // post; otherwise walking to a stand would cost it the task.
  const _Task* task = context.life.task ? &*context.life.task : nullptr;
  if (task == nullptr || task->kind != "schematic") return false;
  const SchematicSite* site = task_site(coop, *task);
  return site != nullptr && site->active() &&
         _distance(site->centre(), strategic.position) <= strategic.arrival_radius + 8.0;
}

bool SchematicTaskKinds::site_finished(Coordinator& coop, const TaskContext&, const _Task& task) {
  const SchematicSite* site = task_site(coop, task);
  // A completion time of 0 means unfinished. A site that is gone does not count as finished.
  return site != nullptr && site->completed_at != 0.0;
}

namespace {

// The first active site of the team with that purpose.
SchematicSite* first_active(SchematicSites& registry, int team, std::string_view purpose) {
  for (SchematicSite* site : registry.active_sites(team)) {
    if (site->purpose == purpose) return site;
  }
  return nullptr;
}

// A protected player's shelter, or a guard's share in it: joining the
// shelter being built, starting it, or a barrier before the finished one.
std::optional<Proposed> vip_site(CooperativeBehavior& coop, SchematicSites& registry,
                                 const TaskContext& context) {
  const PerceptionFrame& frame = context.frame;
  const PlayerSnapshot& player = context.player;
  // Active sites only; a finished shelter is looked for further down, where guards place barriers.
  SchematicSite* shelter = first_active(registry, player.team, "vip_shelter");
  if (context.strategic->role == roles::VIP_RALLY) {
    std::optional<Proposed> found;
    if (shelter != nullptr) {
      // Joining skips the calm, stock and company tests that a new shelter must pass.
      found = join(*shelter);
    } else if (!hit_within(player, context.now, SHELTER_CALM_SECONDS) &&
               player.blocks >= SHELTER_MIN_BLOCKS && _vip_can_shelter(frame, player)) {
      found = start_site(coop, registry, context,
                         {.names = VIP_SHELTER_SCHEMATICS,
                          .centre = player.position,
                          .facing = _threat_facing(frame, player, context.strategic),
                          .purpose = "vip_shelter",
                          .exact = true,
                          .optional = false,
                          .occupant = true});
    }
    // Covers joined and newly found sites alike. A rejected start needs no undoing, because
    // start_site registers nothing.
    if (found && _distance(found->centre, player.position) > SHELTER_JOIN_RADIUS) return std::nullopt;
    return found;
  }
  if (shelter != nullptr) return join(*shelter);

  const SchematicSite* done = nullptr;
  int barriers = 0;
  for (const auto& [id, site] : registry.sites()) {
    if (site.team != player.team) continue;
    if (site.purpose == "vip_barrier") ++barriers;
    // Keeps the first finished shelter but goes on through the loop, since the barriers must all
    // be counted.
    if (done == nullptr && site.purpose == "vip_shelter" && site.completed_at != 0.0) done = &site;
  }
  if (done == nullptr || barriers >= MAX_BARRIERS ||
      _distance(done->centre(), player.position) > BARRIER_GUARD_RADIUS)
    return std::nullopt;
  // In front of the shelter, to its right (its u axis) first and then to its left.
  const auto [fx, fy] = done->placement().forward();
  const double side = barriers == 0 ? 1.0 : -1.0;
  const Vector3 c = done->centre();
  // The spot lies 5 ahead of the shelter and 3 to the side. For a centre of (50, 50) and forward
  // (1, 0), the first barrier goes to (55, 53) and the second to (55, 47).
  return start_site(coop, registry, context,
                    {.names = VIP_BARRIER_SCHEMATICS,
                     .centre = {c.x + 5.0 * fx - 3.0 * side * fy, c.y + 5.0 * fy + 3.0 * side * fx, c.z},
                     .facing = {static_cast<double>(fx), static_cast<double>(fy)},
                     .purpose = "vip_barrier",
                     .optional = false});
}

// A defender bound to its post joins a site near it, or rings its objective
// in alternate 30 s windows, or puts up a defensive structure ahead of itself.
std::optional<Proposed> defender_site(CooperativeBehavior& coop, SchematicSites& registry,
                                      const TaskContext& context, double creativity) {
  const PerceptionFrame& frame = context.frame;
  const PlayerSnapshot& player = context.player;
  const ModeBotDecision& strategic = *context.strategic;
  // Joining comes before the creativity and stock tests, so a defender with few blocks can still
  // help.
  if (SchematicSite* near = registry.site_for(player.team, player.player_id, player.position))
    return join(*near);
  if (creativity < 0.45 || player.blocks < 20) return std::nullopt;
  const std::pair<double, double> facing = _threat_facing(frame, player, context.strategic);
  // An objective counts as guarded when it belongs to the team and lies within 4 of the post,
  // wherever the bot itself is.
  const auto guarded =
      std::find_if(frame.objectives.begin(), frame.objectives.end(), [&](const ObjectiveSnapshot& o) {
        return o.team == player.team &&
               (o.kind == "mh_hill" || o.kind == "ctf_intel" || o.kind == "tc_territory") &&
               _distance(o.position, strategic.position) <= 4.0;
      });
  // At now = 65 the window is 2, so player 4 (sum 6, even) tries the ring and player 5 does not;
  // from 90 on they swap. This splits the defenders between the two kinds of building.
  const std::int64_t window = static_cast<std::int64_t>(std::floor(context.now / 30.0));
  if (guarded != frame.objectives.end() && floor_mod(player.player_id + window, 2) == 0) {
    std::optional<Proposed> ring = start_site(coop, registry, context,
                                              {.names = std::span(_OBJECTIVE_SCHEMATICS).first(1),
                                               .centre = guarded->position,
                                               .facing = facing,
                                               .purpose = "objective",
                                               .exact = true,
                                               .ring_centre = guarded->position});
    if (ring) return ring;
  }
  // Centred 3 ahead toward the threat, so the structure comes between the defender and the danger.
  return start_site(coop, registry, context,
                    {.names = _DEFENSIVE_SCHEMATICS,
                     .centre = {player.position.x + 3.0 * facing.first,
                                player.position.y + 3.0 * facing.second, player.position.z},
                     .facing = facing,
                     .purpose = "defend"});
}

// A bot free of its mode job may put up cover of its own toward a threat.
bool may_start_own(SchematicSites& registry, const TaskContext& context, const std::optional<Vector3>& lane,
                   double creativity) {
  const PlayerSnapshot& player = context.player;
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  const double now = context.now;
  // A bot without a mode decision counts as being at its post.
  const bool holding_post =
      !strategic || _distance(player.position, strategic->position) <= strategic->arrival_radius + 4.0;
  // Either a remembered contact or a hit in the last 30 seconds will do.
  const bool threat =
      context.life.memory->contact(player.position, now).has_value() || hit_within(player, now, 30.0);
  // The draw depends on the player id and a 20 second window, so asking again on each frame
  // repeats the same answer instead of giving a new chance. `lane` is tested here because the
  // caller dereferences it afterwards.
  return lane && creativity > 0.55 && player.blocks >= 30 && holding_post && threat &&
         registry.optional_started(player.team) < MAX_OPTIONAL_STARTS &&
         context.frame.local_safety_complete && context.life.memory->pressure() < 0.1 &&
         _mix(player.player_id, static_cast<std::int64_t>(std::floor(now / 20.0))) < 0.3;
}

std::optional<Proposed> own_cover_site(CooperativeBehavior& coop, SchematicSites& registry,
                                       const TaskContext& context, const Vector3& lane) {
  const PlayerSnapshot& player = context.player;
  const std::pair<double, double> facing = _facing_to(player.position, lane);
  const Vector3 point{player.position.x + 3.0 * facing.first, player.position.y + 3.0 * facing.second,
                      player.position.z};
  // Tests the building's spot, not the bot's, so a bot outside the limit is still refused when its
  // cover would fall within 10 of an objective.
  if (_near_objective(context.frame, point, 10.0)) return std::nullopt;
  // The overwatch purpose matters after completion: step() then sends a bot up to the spot, while
  // plain cover just ends the task.
  const bool sniper = carries(player, SNIPER_TOOL) || carries(player, SNIPER2_TOOL);
  return start_site(coop, registry, context,
                    {.names = sniper ? std::span<const std::string_view>(_SNIPER_SCHEMATICS)
                                     : std::span<const std::string_view>(_GENERIC_SCHEMATICS),
                     .centre = point,
                     .facing = facing,
                     .purpose = sniper ? "overwatch" : "cover"});
}

// The finished overwatch structure: the first bot to get here takes its spot
// and holds it for a while; everyone else is done.
std::optional<TacticalOrder> occupy_overwatch(CooperativeBehavior& coop, const TaskContext& context,
                                              SchematicSite& site) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const Placement& placement = site.placement();
  // step() has checked that the placement has a spot and that it is free or already this bot's.
  // Progress starts afresh because the climb is measured differently from the building.
  if (!site.occupant) {
    site.occupant = life.key;
    task.best_distance = std::numeric_limits<double>::infinity();
    task.progress_at = now;
  }
  const Vector3 spot = *placement.occupant;
  // Being on the spot counts as progress, so the stall limit cannot end the hold; step() ends it
  // when the hold time since completion is over.
  if (_distance(player.position, spot) <= OVERWATCH_SPOT_RADIUS) {
    task.progress_at = now;
    return TacticalOrder{.task_id = task.task_id,
                         .role = "schematic_overwatch",
                         .goal = spot,
                         .look = task.lane,
                         .hold = true};
  }
  const WorldSolid solid{coop.world};
  // Used when no walk path is found. The extra 50 puts it above usual path lengths: 10 away
  // measures 60, so finding a path of 14 nodes shows as progress.
  double measure = _distance(player.position, spot) + 50.0;
  Vector3 goal = spot;
  const std::optional<Node> own = schematics::node_for_position(solid, player.position);
  const std::optional<Node> target = schematics::node_for_position(solid, spot);
  if (own && target && site.region) {
    const std::vector<Node> walk = schematics::walk_path(solid, *site.region, *own, *target);
    if (!walk.empty()) {
      measure = static_cast<double>(walk.size());
      // From the ground, aim at the last node before the walk leaves ground
      // level, so that the climb starts from where it must.
      const int ground = placement.ground_z();
      // Smaller z is higher, so this finds the first node above the ground.
      const auto above = std::find_if(walk.begin(), walk.end(), [&](const Node& n) { return n.z < ground; });
      const auto k = static_cast<std::size_t>(above - walk.begin());
      std::size_t pick = 0;
      // With ground 60 and a walk at z 60, 60, 59, 58, k is 2 and the goal is node 1. If the bot
      // already stands in that column the goal is node 2, or it would stay where it is. The test
      // on k keeps k - 1 from wrapping.
      if (own->z >= ground && above != walk.end() && k > 0) {
        pick = (walk[k - 1].x == own->x && walk[k - 1].y == own->y) ? k : k - 1;
      } else if (walk.size() > 1 && walk[0].z == own->z && walk[1].z == own->z) {
        pick = 1;
      }
      goal = walk[pick].position();
    }
  }
  // The best value is kept, so moving back and forth does not count as progress.
  if (task.best_distance - measure > 0.5) {
    task.best_distance = measure;
    task.progress_at = now;
  }
  if (now - task.progress_at > OCCUPY_STALL_SECONDS) {
    coop._finish(life, now, false, "occupy_stalled");
    return std::nullopt;
  }
  TacticalOrder climb{.task_id = task.task_id,
                      .role = "schematic_climb",
                      .goal = goal,
                      .look = task.lane,
                      .arrival_radius = 0.4};
  life.climb_order = climb;
  return climb;
}

// Claims a step when the task holds none. False with `order` set when the
// bot holds on, or with the task ended.
bool claim_step(CooperativeBehavior& coop, SchematicSites& registry, const TaskContext& context,
                SchematicSite& site, std::optional<TacticalOrder>& order) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // The pause set after the previous step's result; the bot waits it out before claiming anything.
  if (now < task.ready_at) {
    order = schematic_hold(task, life, player, site);
    return false;
  }
  schematics::ClaimRequest request;
  const Vector3 centre = site.centre();
  // Positions of the others near the site go into the claim; the bot leaves itself out.
  scan_live_players(context.frame, [&](const PlayerSnapshot& p) {
    if (p.player_id != player.player_id && _distance(p.position, centre) <= CLAIM_SCAN_RADIUS)
      request.others.push_back(p.position);
  });
  const bool occupant = site.occupant == life.key;
  request.prefer_inside = occupant;
  // Changes with the bot and with its count of actions, so repeated claims need not start alike:
  // player 3 at action 2 gives 95.
  request.seed = player.player_id * 31 + task.next_action;
  const WorldSolid solid{coop.world};
  const std::optional<schematics::ClaimedStep> claimed =
      registry.claim(site, life.key, player.position, solid, now, request);
  if (!claimed) {
    // 0 means that the bot is not waiting yet. The occupant is given 12 seconds instead of 6
    // before the task fails, and 5 more pass before its next project.
    if (task.waiting_since == 0.0) task.waiting_since = now;
    if (now - task.waiting_since > (occupant ? 12.0 : 6.0)) {
      coop._finish(life, now, false, "no_open_step");
      life.next_project = now + 5.0;
      return false;
    }
    order = schematic_hold(task, life, player, site);
    return false;
  }
  // A claim starts the approach anew: with an infinite best distance, the first one measured
  // counts as progress. The expiry is raised if needed but never brought forward.
  task.waiting_since = 0.0;
  task.step_index = claimed->step->index;
  task.stand = claimed->stand.position();
  task.best_distance = std::numeric_limits<double>::infinity();
  task.progress_at = now;
  task.expires_at = std::max(task.expires_at, now + SCHEMATIC_CLAIM_SECONDS);
  return true;
}

// A line step needs both ends; a single block uses the start alone. The aim point is offset by the
// same amount on each axis of the cell.
BotAction step_action(const BuildStep& step) {
  const auto aimed = [](const Cell& c) {
    return Vector3{c.x + STEP_AIM_OFFSET, c.y + STEP_AIM_OFFSET, c.z + STEP_AIM_OFFSET};
  };
  BotAction action;
  action.kind = step.is_line() ? BotActionKind::BUILD_LINE : BotActionKind::BUILD;
  action.tool_id = BLOCK_TOOL;
  action.position = aimed(step.start());
  if (step.is_line()) action.end_position = aimed(step.end());
  action.argument = _colour_argument(step.color);
  return action;
}

}  // namespace

std::optional<_Task> SchematicTaskKinds::schematic_task(Coordinator& coop, const TaskContext& context,
                                                        bool critical, const std::optional<Vector3>& lane) {
  // Done before any early return, so that a proposal from an earlier call cannot be adopted later.
  offers_.erase(&coop);
  SchematicSites* registry = schematic_registry(coop);
  const PerceptionFrame& frame = context.frame;
  const PlayerSnapshot& player = context.player;
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  if (registry == nullptr || !carries(player, BLOCK_TOOL) || player.blocks < 2) return std::nullopt;
  // Without a profile, 0.5 is enough to join sites and to build as a defender, but not for cover
  // of its own, which needs more than 0.55.
  const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
  const double creativity = frame.profile ? frame.profile->creativity : 0.5;

  // When several branches run, the score is the last one set.
  std::optional<Proposed> found;
  double score = 0.0;
  if (SchematicSite* requested = registry->site_for(player.team, player.player_id, player.position, true)) {
    found = join(*requested);
    score = JOIN_REQUESTED_SCORE;
  }
  // When this finds nothing, a bot in a critical defending posture still goes on to the defender
  // branch.
  if (!found && vip_active(frame) && strategic &&
      (strategic->role == roles::VIP_RALLY || strategic->role == roles::VIP_GUARD_FORMATION)) {
    score = SHELTER_SCORE;
    found = vip_site(coop, *registry, context);
  }
  if (!found && strategic && critical && strategic->posture == ModeBotPosture::DEFEND) {
    score = DEFEND_SCORE;
    found = defender_site(coop, *registry, context, creativity);
  }
  if (!found && !critical) {
    if (teamwork >= 0.4) {
      // A teamwork of 0.8 scores 0.78 + 0.08 = 0.86, below the 0.9 for starting cover of its own.
      if (SchematicSite* near = registry->site_for(player.team, player.player_id, player.position)) {
        found = join(*near);
        score = 0.78 + 0.1 * teamwork;
      }
    }
    if (!found && may_start_own(*registry, context, lane, creativity)) {
      score = OWN_START_SCORE;
      found = own_cover_site(coop, *registry, context, *lane);
    }
  }
  if (!found) return std::nullopt;

  const double now = context.now;
  // Without a lane from the caller, the bot looks 10 ahead of the site in the direction the
  // structure faces, at its own eye height.
  const Vector3 task_lane =
      lane.value_or(Vector3{found->centre.x + LANE_AHEAD * found->forward.first,
                            found->centre.y + LANE_AHEAD * found->forward.second, player.eye.z});
  // Only stored here: nothing is registered until step() finds a task with this same id, so a
  // proposal that is not taken up leaves no site behind.
  offers_[&coop] =
      Offer{.task_id = context.task_id, .proposal = std::move(found->proposal), .name = found->name};
  return _Task{.task_id = context.task_id,
               .kind = "schematic",
               .goal = found->centre,
               .lane = task_lane,
               .started_at = now,
               .expires_at = now + SCHEMATIC_TASK_SECONDS,
               .score = score,
               .progress_at = now};
}

// Gives the protected player its place in a finished shelter. This runs without a schematic task,
// which is why the order carries task id 0.
std::optional<TacticalOrder> SchematicTaskKinds::shelter_hold(Coordinator& coop, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  SchematicSites* registry = schematic_registry(coop);
  if (!strategic || strategic->role != roles::VIP_RALLY || registry == nullptr) return std::nullopt;
  const WorldSolid solid{coop.world};
  for (const auto& [id, site] : registry->sites()) {
    const Placement& placement = site.placement();
    if (site.completed_at == 0.0 || site.team != player.team || site.purpose != "vip_shelter" ||
        !placement.occupant || _distance(*placement.occupant, player.position) > SHELTER_SPOT_RADIUS)
      continue;
    const Vector3 spot = *placement.occupant;
    // Counts how many of the plan's cells are still solid, since blocks may have been lost after
    // completion.
    const auto standing =
        std::count_if(placement.cells.begin(), placement.cells.end(),
                      [&](const auto& entry) { return solid(entry.first.x, entry.first.y, entry.first.z); });
    // Below the required share the shelter no longer holds the player, and the search stops
    // without trying another one.
    if (static_cast<double>(standing) < SHELTER_STANDING_SHARE * static_cast<double>(placement.cells.size()))
      return std::nullopt;
    Vector3 look;
    if (strategic->watch_position) {
      look = *strategic->watch_position;
    } else if (const ObjectiveSnapshot* anchor = enemy_anchor(context.frame, player)) {
      look = anchor->position;
    } else {
      const auto [fx, fy] = placement.forward();
      look = {spot.x + 8.0 * fx, spot.y + 8.0 * fy, spot.z};
    }
    // Keeps the gaze level, whatever the height of the point being watched.
    look.z = player.eye.z;
    return TacticalOrder{.task_id = 0,
                         .role = "vip_sheltered",
                         .goal = spot,
                         .look = look,
                         .arrival_radius = 0.6,
                         .hold = inside_shelter(placement, player.position) ||
                                 _horizontal_distance(player.position, spot) < INSIDE_SPOT_RADIUS};
  }
  return std::nullopt;
}

// Uses up the offer whether or not the adoption succeeds. An offer made under another task id is
// dropped, so the task cannot take over a site that was not meant for it.
SchematicSite* SchematicTaskKinds::adopt_offer(Coordinator& coop, const TaskContext& context) {
  _Task& task = *context.life.task;
  SchematicSites* registry = schematic_registry(coop);
  const auto offer = offers_.find(&coop);
  if (offer == offers_.end()) return nullptr;
  SchematicSite* site = nullptr;
  if (registry != nullptr && offer->second.task_id == task.task_id) {
    site = registry->adopt(offer->second.proposal, context.life.key, context.now);
    // Joining an existing site is not reported as a start.
    if (site != nullptr && offer->second.proposal.join_site_id <= 0)
      coop.teams.event("schematic_sites_started", site->site_id, site->name(), context.now);
  }
  offers_.erase(offer);
  return site;
}

std::optional<TacticalOrder> SchematicTaskKinds::step(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  if (!life.task || !owns_kind(life.task->kind)) return std::nullopt;
  _Task& task = *life.task;
  const double now = context.now;

  if (task.schematic_id < 0) {
    // Adopted just now: the offer becomes a registered or joined site.
    SchematicSite* adopted = adopt_offer(coop, context);
    if (adopted == nullptr) {
      coop._finish(life, now, false, "site_missing");
      return std::nullopt;
    }
    task.schematic_id = adopted->site_id;
    task.goal = adopted->centre();
  }
  SchematicSites* registry = schematic_registry(coop);
  SchematicSite* site = task_site(coop, task);
  // The task is checked against the registry each frame, because a site can vanish or be given up
  // while the bot is on its way. The site's own reason becomes part of the task's.
  if (site == nullptr || !site->abandoned.empty()) {
    coop._finish(life, now, false, "site_" + (site == nullptr ? std::string("missing") : site->abandoned));
    return std::nullopt;
  }
  // Completion ends the task, except at an overwatch site whose spot is free or already this
  // bot's, and there only until the hold time is over.
  if (site->completed_at != 0.0) {
    if (site->purpose == "overwatch" && site->placement().occupant &&
        (!site->occupant || *site->occupant == life.key) && now - site->completed_at < OVERWATCH_HOLD_SECONDS)
      return occupy_overwatch(coop, context, *site);
    coop._finish(life, now, true, "schematic_complete");
    life.next_project = now + 4.0;
    return std::nullopt;
  }

  const WorldSolid solid{coop.world};
  // Renewed on each frame of work; SchematicSiteBook::leave removes the entry.
  site->builders[life.key] = now;
  if (task.step_index >= 0) {
    // A step that got built, or whose claim lapsed, is let go.
    const BuildStep& held = site->plan.steps[static_cast<std::size_t>(task.step_index)];
    // Another bot may have finished the step or taken over its claim, so all three conditions are
    // read from shared state. Clearing the step here lets a new one be claimed in the same frame.
    const auto claim = site->claims.find(task.step_index);
    const bool mine = claim != site->claims.end() && claim->second.builder == life.key;
    if (site->done.contains(task.step_index) || schematics::step_remaining(solid, held).empty() || !mine) {
      registry->release(*site, task.step_index, life.key);
      task.step_index = -1;
      task.stand.reset();
    }
  }
  if (task.step_index < 0) {
    std::optional<TacticalOrder> order;
    // `order` stays empty when claim_step has ended the task, and holds a waiting order otherwise.
    if (!claim_step(coop, *registry, context, *site, order)) return order;
  }
  return work_at_stand(coop, context, *site);
}

// Requires a claimed step and its stand, both set by claim_step. Each frame it either walks on,
// waits, places the step or gives it up.
std::optional<TacticalOrder> SchematicTaskKinds::work_at_stand(Coordinator& coop, const TaskContext& context,
                                                               SchematicSite& site) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const WorldSolid solid{coop.world};
  const BuildStep& step = site.plan.steps[static_cast<std::size_t>(task.step_index)];
  const Vector3 stand = *task.stand;
  const Vector3 first = cell_center(step.start());
  const double h = _horizontal_distance(player.position, stand);
  const double d = _distance(player.position, stand);
  if (task.best_distance - d > APPROACH_PROGRESS) {
    task.best_distance = d;
    task.progress_at = now;
  }
  const std::vector<Cell> remaining = schematics::step_remaining(solid, step);
  // Height is tested apart from horizontal distance, so being directly above or below the stand is
  // not taken for being there.
  const bool near =
      h <= STAND_NEAR_HORIZONTAL && std::abs(player.position.z - stand.z) <= STAND_NEAR_VERTICAL;
  // The slack over the planned reach allows for a bot that is near its stand but not exactly on
  // it.
  const double reach = schematics::PLAN_REACH + 0.75;
  // Both ends must be in reach, but the clear line of sight is asked for the start cell. The
  // step's own cells are passed along so that blocks already placed there need not block the view.
  const bool usable = near && !_body_in(player, remaining) && _distance(first, player.eye) <= reach &&
                      _distance(cell_center(step.end()), player.eye) <= reach &&
                      schematics::ray_clear(solid, player.eye, step.start(),
                                            schematics::CellSet(step.cells.begin(), step.cells.end()));
  if (!usable) {
    // Being at the stand yet unable to build has a time limit of its own, apart from that for
    // failing to arrive. Either one fails this step, not the whole task at once.
    const double idle = now - task.progress_at;
    if (near && idle > STAND_BLOCKED_SECONDS)
      return schematic_step_result(coop, context, false, "stand_blocked");
    if (idle > APPROACH_STALL_SECONDS) return schematic_step_result(coop, context, false, "approach_stalled");
    TacticalOrder approach{.task_id = task.task_id,
                           .role = "schematic_approach",
                           .goal = stand,
                           .look = first,
                           .arrival_radius = h > 0.6 ? 0.35 : 0.3};
    life.climb_order = approach;
    return approach;
  }

  // Renewed before the waits below, so that the claim does not lapse while the bot switches tools
  // or waits for the budget.
  schematic_registry(coop)->extend_claim(site, task.step_index, life.key, now);
  // The 3 second test starts the delay once; without it each frame would push the ready time
  // further off. With a reaction time of 0.3 and a draw of 0.4, the wait is 0.22 + 0.09 + 0.1 =
  // 0.41 seconds.
  if (player.tool != BLOCK_TOOL && task.ready_at <= now - 3.0) {
    // Taking the block tool out takes a moment.
    const double reaction = context.frame.profile ? context.frame.profile->reaction_time : 0.3;
    task.ready_at = now + 0.22 + 0.3 * reaction + 0.25 * _mix(player.player_id, task.next_action, 7);
  }
  if (now < task.ready_at) return hold_at(task, player, "schematic_ready", first);
  // The team's budget is asked for the blocks still missing, not for the whole step. A refusal
  // keeps the bot in place with its claim.
  if (!coop.teams.allow_mutation(player.team, now, static_cast<int>(remaining.size())))
    return hold_at(task, player, "schematic_budget_wait", first);

  BotAction action = step_action(step);
  // The action covers the full step, while the cells to confirm are those still empty now.
  // schematic_step_result takes its count of placed blocks from the task's action site.
  ProjectSite confirm{.kind = "schematic",
                      .position = *action.position,
                      .approach = stand,
                      .cells = remaining,
                      .required_blocks = static_cast<int>(remaining.size()),
                      .tool_id = BLOCK_TOOL};
  return coop._action(context, task, std::move(action), confirm);
}

// Closes the current step, built or failed, and readies the task for the next claim. It returns no
// order, so the bot gets none from here in this frame.
std::optional<TacticalOrder> SchematicTaskKinds::schematic_step_result(Coordinator& coop,
                                                                       const TaskContext& context,
                                                                       bool success,
                                                                       std::string_view reason) {
  _Life& life = context.life;
  if (!life.task) return std::nullopt;
  _Task& task = *life.task;
  const double now = context.now;
  SchematicSites* registry = schematic_registry(coop);
  SchematicSite* site = task_site(coop, task);
  // The registry must be told before the step index is cleared below, since that index names the
  // step.
  if (registry != nullptr && site != nullptr && task.step_index >= 0) {
    if (success) {
      // Without a recorded action site the step is reported with no blocks placed.
      const int placed = task.action_site ? static_cast<int>(task.action_site->cells.size()) : 0;
      registry->step_built(*site, task.step_index, life.key, placed, now);
    } else {
      registry->step_failed(*site, task.step_index, life.key, reason, now);
    }
  }
  coop.teams.event(success ? "schematic_steps_built" : "schematic_steps_failed", task.task_id, reason, now);
  task.pending.reset();
  task.action_site.reset();
  task.step_index = -1;
  task.stand.reset();
  task.stage = TaskStage::APPROACH;
  task.progress_at = now;
  task.expires_at = std::max(task.expires_at, now + SCHEMATIC_RESULT_SECONDS);
  // Varies the pause by bot, action and tenth of a second, so that builders do not work in time
  // with each other. A draw of 0.5 gives 0.33 seconds after a success and 1.0 after a failure.
  const double j =
      _mix(life.key.player_id, task.next_action, static_cast<std::int64_t>(std::floor(now * 10.0)));
  task.ready_at = success ? now + 0.18 + 0.3 * j : now + 0.8 + 0.4 * j;
  if (!success) {
    // For these tasks the field counts failed steps. Raising a negative start value to 0 first
    // makes the first failure count as 1, and a success does not reset it.
    task.remaining_cells = std::max(0, task.remaining_cells) + 1;
    // Too many failures end the whole task, and 6 seconds pass before the next project, so the bot
    // does not return to the same trouble at once.
    if (task.remaining_cells >= SCHEMATIC_MAX_FAILED_STEPS) {
      coop._finish(life, now, false, "schematic_" + std::string(reason));
      life.next_project = now + 6.0;
    }
  }
  return std::nullopt;
}

}  // namespace tf::bots
