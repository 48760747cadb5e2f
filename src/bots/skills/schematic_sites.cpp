/*
 * Finds ground for a structure and runs the shared work of building it. A search fits the
 * schematic at columns around a point, scores the fits and plans the best ones; a plan becomes a
 * site through `adopt` or `request`, which both end in `create`, where the caps are enforced.
 * Builders then look up a site, claim one step at a time and report it built or failed, while
 * repeated calls of `refresh` compare the plans with the map, drop stale claims and end sites. An
 * ended site stays in the book until `create` needs its place, and a snapshot of it goes into the
 * history. Heights grow downward: a smaller z is higher up.
 */
#include "bots/skills/schematic_sites.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>
#include <tuple>

#include "bots/nav/cell_coordinates.h"
#include "bots/skills/schematic_catalogue.h"

namespace tf::bots::schematics {

namespace {

constexpr int OFFSET_REACH = 3;  // anchor offsets run over -3 .. 3 in x and y
// 7 * 7 = 49 offsets, the ceiling to which a search clamps its candidate count.
constexpr int OFFSET_COUNT = (2 * OFFSET_REACH + 1) * (2 * OFFSET_REACH + 1);

double horizontal_distance(double ax, double ay, double bx, double by) {
  return std::hypot(ax - bx, ay - by);
}

// The anchor offsets of a search, nearest first, then by dx, then by dy.
std::vector<Column> anchor_offsets(bool exact, int max_candidates) {
  // An exact search gets the centre column whatever the count; a count of 0 still ends the search,
  // because its attempt budget is then 0.
  if (exact) return {{0, 0}};
  std::vector<Column> offsets;
  for (int dx = -OFFSET_REACH; dx <= OFFSET_REACH; ++dx) {
    for (int dy = -OFFSET_REACH; dy <= OFFSET_REACH; ++dy) offsets.push_back({dx, dy});
  }
  // Squared distances keep the comparison in integers, and the dx, dy tie-break makes the order
  // total, so the result does not depend on how the sort treats equals. The list starts (0,0),
  // (-1,0), (0,-1), (0,1), (1,0).
  std::sort(offsets.begin(), offsets.end(), [](const Column& a, const Column& b) {
    const int da = a.first * a.first + a.second * a.second;
    const int db = b.first * b.first + b.second * b.second;
    return std::tie(da, a.first, a.second) < std::tie(db, b.first, b.second);
  });
  // Expects a count that is not negative, which the caller's clamp ensures. With the default 12,
  // the nine offsets within one cell, diagonals included, are kept, then (-2,0), (0,-2) and (0,2);
  // (2,0) is cut.
  offsets.resize(std::min(offsets.size(), static_cast<std::size_t>(max_candidates)));
  return offsets;
}

// The cells of a standing body, eye level down to the feet, in every column
// its 0.45 half-width touches (the server's own placement test).
void add_body_cells(const Vector3& body, CellSet& cells) {
  // A body at x = 10.3 spans 9.85 to 10.75 and so touches columns 9 and 10. If any coordinate has
  // no cell, the body adds nothing.
  const auto x0 = cell_floored(body.x - 0.45), x1 = cell_floored(body.x + 0.45);
  const auto y0 = cell_floored(body.y - 0.45), y1 = cell_floored(body.y + 0.45);
  const auto z = cell_floored(body.z);
  if (!x0 || !x1 || !y0 || !y1 || !z) return;
  for (int x = *x0; x <= *x1; ++x) {
    for (int y = *y0; y <= *y1; ++y) {
      for (int k = 0; k < 3; ++k) cells.insert({x, y, *z + k});
    }
  }
}

// With `with_clear` the keep-clear cells count as well as the build cells. The search asks for
// that against reserved cells but not against bodies, so a player may be standing in space that
// the structure leaves open.
bool touches(const Placement& placement, const CellSet& cells, bool with_clear) {
  if (cells.empty()) return false;
  for (const auto& [cell, token] : placement.cells) {
    if (cells.contains(cell)) return true;
  }
  if (with_clear) {
    for (const Cell& cell : placement.clear) {
      if (cells.contains(cell)) return true;
    }
  }
  return false;
}

// Measures from the centre of each build cell, horizontally only. A centre lying exactly on the
// circle is allowed, and keep-clear cells are not tested.
bool inside_keep_away(const Placement& placement, const std::vector<KeepAway>& keep_away) {
  for (const KeepAway& k : keep_away) {
    for (const auto& [cell, token] : placement.cells) {
      if (horizontal_distance(cell.x + 0.5, cell.y + 0.5, k.point.x, k.point.y) < k.radius) return true;
    }
  }
  return false;
}

// One fit that passed the search's checks, with its score; lower is better.
struct Fit {
  double score = 0.0;
  Placement placement;
};

}  // namespace

// Walks outward from the expected support height. With 40 expected and a span of 3 the order is
// 40, 39, 41, 38, 42, 37, 43, and the first height where a body can stand wins.
std::optional<int> ground_under(Occupancy solid, int x, int y, double near_z, int span) {
  const std::optional<int> expected = expected_support_z(near_z);
  if (!expected) return std::nullopt;
  for (int d = 0; d <= span; ++d) {
    for (const int s : {*expected - d, *expected + d}) {
      if (is_stand(solid, Node{x, y, s})) return s;
      // At distance 0 both entries are the same voxel, so the second is not tested.
      if (d == 0) break;
    }
  }
  return std::nullopt;
}

ColumnSet interior_columns(const Placement& placement) {
  if (!placement.occupant) return {};
  int reach = 0;
  for (const SchematicCell& c : placement.schematic.cells())
    reach = std::max({reach, std::abs(c.u), std::abs(c.f)});
  // A reach of 3 gives a limit of 2, which leaves out the outermost columns; a reach of 0 or 1
  // still gives 1, so the columns next to the occupant stay eligible.
  const int limit = std::max(1, reach - 1);
  const auto ox = cell_floored(placement.occupant->x);
  const auto oy = cell_floored(placement.occupant->y);
  if (!ox || !oy) return {};
  ColumnSet columns;
  for (const Cell& c : placement.clear) {
    // The layer just above the ground, since z grows downward; higher keep-clear layers would only
    // repeat columns or add ones that are not open at foot level.
    if (c.z != placement.ground_z() - 1) continue;
    if (std::max(std::abs(c.x - *ox), std::abs(c.y - *oy)) <= limit) columns.insert({c.x, c.y});
  }
  return columns;
}

// Gathers every acceptable fit within the attempt budget before choosing, because the nearest
// column is not always the best once turning and foundation are priced in.
std::optional<SiteChoice> find_schematic_site(Occupancy solid, const Schematic& schematic,
                                              const Vector3& centre, const SiteSearch& search) {
  const auto cx = cell_floored(centre.x);
  const auto cy = cell_floored(centre.y);
  if (!cx || !cy) return std::nullopt;
  const int preferred = rotation_for_facing(search.facing.first, search.facing.second);
  std::vector<int> rotations{preferred};
  if (search.any_rotation) {
    // The two quarter turns come before the half turn, so the facing furthest from the preferred
    // one is the last to use up the budget.
    for (const int turn : {1, 3, 2}) rotations.push_back(reduce_rotation(preferred + turn));
  }

  CellSet body_cells;
  for (const Vector3& body : search.bodies) {
    // A body within 0.5 of the occupant's position is taken to be the occupant, who must not rule
    // out the structure placed around it.
    if (search.occupant_body && distance(body, *search.occupant_body) <= 0.5) continue;
    add_body_cells(body, body_cells);
  }

  const int candidates = std::clamp(search.max_candidates, 0, OFFSET_COUNT);
  // The budget counts fits, not columns. With 12 candidates it is 24, which four rotations use up
  // after six columns that have ground; columns without ground cost nothing.
  const int max_attempts = 2 * candidates;
  int attempts = 0;
  std::vector<Fit> fits;
  for (const Column& offset : anchor_offsets(search.exact, candidates)) {
    // The break in the rotation loop leaves only that loop, so the spent budget is checked again
    // here.
    if (attempts >= max_attempts) break;
    const Column column{*cx + offset.first, *cy + offset.second};
    const std::optional<int> ground = ground_under(solid, column.first, column.second, centre.z);
    if (!ground) continue;
    for (const int rotation : rotations) {
      if (++attempts > max_attempts) break;
      FitResult fitted = fit(schematic, solid, column, *ground, rotation);
      if (!fitted.placement) continue;
      const Placement& placement = *fitted.placement;
      if (touches(placement, search.reserved, true) || touches(placement, body_cells, false) ||
          inside_keep_away(placement, search.keep_away)) {
        continue;
      }
      // Distance in cells, plus 1.5 for any turn away from the preferred one, plus 0.2 for each
      // foundation cell. Offset (1,1) unturned with two foundation cells scores 1.41 + 0.4 = 1.81
      // and loses to the centre column turned with none, at 1.5. This must be computed before the
      // placement is moved out below, as `placement` refers to it.
      const double score = std::hypot(offset.first, offset.second) + (rotation == preferred ? 0.0 : 1.5) +
                           0.2 * static_cast<double>(placement.foundation.size());
      fits.push_back({score, std::move(*fitted.placement)});
    }
  }
  // Stable, so equal scores keep the search order: nearer offset first, then the preferred
  // rotation.
  std::stable_sort(fits.begin(), fits.end(), [](const Fit& a, const Fit& b) { return a.score < b.score; });

  const std::size_t planned = std::min<std::size_t>(fits.size(), MAX_PLANNED_CANDIDATES);
  // Only the best two fits are planned; if neither plan is feasible the search yields nothing.
  for (std::size_t i = 0; i < planned; ++i) {
    PlanOptions options;
    options.seed = search.seed;
    // The planner is asked to favour the occupant only for an exact search whose placement has
    // one.
    options.prefer_occupant = fits[i].placement.occupant.has_value() && search.exact;
    BuildPlan plan = plan_build(solid, fits[i].placement, options);
    if (plan.feasible()) return SiteChoice{std::move(plan)};
  }
  return std::nullopt;
}

// ---- one site

Vector3 SchematicSite::centre() const {
  const Cell& a = plan.placement.anchor;
  // The middle of the anchor column at eye height; subtracting moves up from the support voxel.
  return {a.x + 0.5, a.y + 0.5, a.z - EYE_ABOVE_SUPPORT};
}

std::vector<Cell> SchematicSite::cells() const {
  std::vector<Cell> out;
  out.reserve(plan.placement.cells.size() + plan.placement.clear.size());
  for (const auto& [cell, token] : plan.placement.cells) out.push_back(cell);
  out.insert(out.end(), plan.placement.clear.begin(), plan.placement.clear.end());
  return out;
}

// A snapshot by value, independent of the site afterwards. The remaining cells need the map, so
// history entries, which are taken without an occupancy, leave them empty.
SiteStatus SchematicSite::status(std::optional<Occupancy> solid) const {
  SiteStatus s;
  s.site_id = site_id;
  s.name = name();
  s.team = team;
  s.purpose = purpose;
  s.anchor = plan.placement.anchor;
  s.rotation = plan.placement.rotation;
  s.steps = static_cast<int>(plan.steps.size());
  s.done = static_cast<int>(done.size());
  s.skipped = static_cast<int>(skipped.size());
  if (solid) s.remaining_cells = placement_cells_left(*solid, plan);
  s.lines_built = lines_built;
  s.singles_built = singles_built;
  s.line_cells = line_cells;
  s.single_cells = single_cells;
  // Counts the players for whom a built step was reported, not those registered as present. The
  // key is the player id alone, so several lives of one player count once.
  s.builders = static_cast<int>(cells_by_builder.size());
  s.completed_at = completed_at;
  s.abandoned = abandoned;
  s.created_at = created_at;
  return s;
}

// ---- the registry

int SchematicSites::optional_started(int team) const {
  const auto it = optional_counts_.find(team);
  return it == optional_counts_.end() ? 0 : it->second;
}

double SchematicSites::team_ready(int team) const {
  // A team with no entry is ready from time 0. Looking it up this way adds no entry, which keeps
  // the method const.
  const auto it = team_ready_.find(team);
  return it == team_ready_.end() ? 0.0 : it->second;
}

int SchematicSites::counter(const std::string& name) const {
  const auto it = metrics_.find(name);
  return it == metrics_.end() ? 0 : it->second;
}

// A counter starts at 0 on first use. Callers pair a plain name for the total with "name:detail"
// for the breakdown.
void SchematicSites::count(const std::string& name, int amount) {
  metrics_[name] += amount;
}

// The pointer survives later insertions, as map nodes do not move, but `create` may erase a
// finished site to make room, so look sites up by id across calls.
SchematicSite* SchematicSites::find(int site_id) {
  const auto it = sites_.find(site_id);
  return it == sites_.end() ? nullptr : &it->second;
}

std::vector<SchematicSite*> SchematicSites::active_sites(int team) {
  std::vector<SchematicSite*> out;
  for (auto& [id, site] : sites_) {
    if (site.team == team && site.active()) out.push_back(&site);
  }
  return out;
}

// Finished sites count toward neither cap. The spacing test looks only at the same team's active
// sites and is skipped without a position.
bool SchematicSites::can_start(int team, double now, bool optional,
                               const std::optional<Vector3>& position) const {
  int team_active = 0;
  int all_active = 0;
  for (const auto& [id, site] : sites_) {
    if (!site.active()) continue;
    ++all_active;
    if (site.team != team) continue;
    ++team_active;
    if (position && distance(site.centre(), *position) < SITE_SEPARATION) return false;
  }
  if (team_active >= MAX_ACTIVE_PER_TEAM || all_active >= MAX_SITES) return false;
  // Only optional starts wait for the pause; one is allowed from the very moment the pause ends.
  return !(optional && now < team_ready(team));
}

SchematicSite* SchematicSites::create(int team, const BuildPlan& plan, const std::string& purpose,
                                      const Identity& owner, double now, const SiteOptions& options) {
  if (!plan.feasible() || !can_start(team, now, options.optional)) return nullptr;
  // Makes room by dropping finished sites, oldest first. `can_start` has already shown that fewer
  // than MAX_SITES are active, so a full book holds at least one that can go.
  while (sites_.size() >= static_cast<std::size_t>(MAX_SITES)) {
    auto oldest = sites_.end();
    double oldest_age = 0.0;
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
      if (it->second.active()) continue;
      // This is a point in time, not a duration: the smallest value is the oldest. Abandoned sites
      // are ranked by creation, so one created at 100 outlasts one completed at 90.
      const double age = it->second.completed_at != 0.0 ? it->second.completed_at : it->second.created_at;
      if (oldest == sites_.end() || age < oldest_age) {
        oldest = it;
        oldest_age = age;
      }
    }
    if (oldest == sites_.end()) break;
    sites_.erase(oldest);
  }

  const int id = next_id_++;
  // The plan is copied into the site, so the caller's plan may go away. `progress_at` starts at
  // `now`, which gives the first step the full idle timeout, and the builder limit is at least 1
  // whatever the schematic says.
  SchematicSite& site =
      sites_
          .emplace(id, SchematicSite{.site_id = id,
                                     .team = team,
                                     .plan = plan,
                                     .purpose = purpose,
                                     .owner = owner,
                                     .created_at = now,
                                     .expires_at = now + options.ttl,
                                     .priority = options.priority,
                                     .requester = options.requester,
                                     .builders_allowed = options.builders_allowed,
                                     .occupant = options.occupant,
                                     .max_builders = std::max(1, plan.placement.schematic.max_builders()),
                                     .region = region_for(plan.placement),
                                     .progress_at = now})
          .first->second;
  // Only an optional site starts the team's pause: one begun at 100 holds back the next until 145.
  if (options.optional) {
    team_ready_[team] = now + OPTIONAL_TEAM_COOLDOWN;
    ++optional_counts_[team];
  }
  count("sites_started");
  count("sites_started:" + site.name());
  return &site;
}

// A proposal may be older than the state it was made from, so everything is checked again here: a
// site to join must still be active and on the same team, and a new one must pass the caps, the
// pause and the spacing from the search point.
SchematicSite* SchematicSites::adopt(const SiteProposal& proposal, const Identity& builder, double now) {
  SchematicSite* site = nullptr;
  if (proposal.join_site_id > 0) {
    site = find(proposal.join_site_id);
    if (site == nullptr || !site->active() || site->team != proposal.team) return nullptr;
  } else {
    if (!proposal.choice ||
        !can_start(proposal.team, now, proposal.options.optional, proposal.search_point)) {
      return nullptr;
    }
    site =
        create(proposal.team, proposal.choice->plan, proposal.purpose, proposal.owner, now, proposal.options);
    if (site == nullptr) return nullptr;
  }
  // Entering the builder now makes it count toward the builder limit in `site_for` before its
  // first claim.
  site->builders[builder] = now;
  return site;
}

void SchematicSites::hold_optional(int team, double until) {
  // Can lengthen the pause but not shorten it: with a team ready at 145, a hold until 130 changes
  // nothing.
  team_ready_[team] = std::max(team_ready(team), until);
}

SchematicSite* SchematicSites::request(Occupancy solid, int team, std::string_view name,
                                       const Vector3& anchor, double now, const RequestOptions& options) {
  const Schematic* schematic = get(name);
  if (schematic == nullptr) {
    // An unknown name never reaches `register_plan`, which counts the other outcomes, so the
    // rejection is counted here.
    count("requests_rejected");
    return nullptr;
  }
  return register_request(solid, team, *schematic, anchor, now, options);
}

SchematicSite* SchematicSites::request(Occupancy solid, int team, const Schematic& schematic,
                                       const Vector3& anchor, double now, const RequestOptions& options) {
  return register_request(solid, team, schematic, anchor, now, options);
}

// A given rotation fixes both the turn and the anchor column, and only the ground height is looked
// up. Otherwise the search chooses the turn, and also the column when `exact` is off, keeping
// clear of the team's active sites.
SchematicSite* SchematicSites::register_request(Occupancy solid, int team, const Schematic& schematic,
                                                const Vector3& anchor, double now,
                                                const RequestOptions& options) {
  std::optional<BuildPlan> plan;
  if (options.rotation) {
    const auto x = cell_floored(anchor.x);
    const auto y = cell_floored(anchor.y);
    // `ground` has a value only when both x and y have one, and the dereferences below rely on
    // that.
    const std::optional<int> ground = x && y ? ground_under(solid, *x, *y, anchor.z) : std::nullopt;
    if (ground) {
      FitResult fitted = fit(schematic, solid, {*x, *y}, *ground, *options.rotation);
      if (fitted.placement) plan = plan_build(solid, *fitted.placement);
    }
  } else {
    SiteSearch search;
    search.facing = options.facing;
    search.exact = options.exact;
    search.reserved = reserved_cells(team);
    if (std::optional<SiteChoice> choice = find_schematic_site(solid, schematic, anchor, search)) {
      plan = std::move(choice->plan);
    }
  }
  return register_plan(team, plan, now, options);
}

SchematicSite* SchematicSites::request(Occupancy solid, int team, const Placement& placement, double now,
                                       const RequestOptions& options) {
  // The plan may be infeasible; `create` then refuses it and the request is counted as rejected.
  return register_plan(team, plan_build(solid, placement), now, options);
}

SchematicSite* SchematicSites::register_plan(int team, const std::optional<BuildPlan>& plan, double now,
                                             const RequestOptions& options) {
  SchematicSite* site = nullptr;
  if (plan) {
    SiteOptions site_options;
    site_options.ttl = options.ttl;
    site_options.priority = options.priority;
    site_options.requester = options.requester;
    site_options.builders_allowed = options.builders;
    // A requested site neither waits for the optional pause nor starts one; the caps on active
    // sites still apply.
    site_options.optional = false;
    site = create(team, *plan, options.purpose, options.owner, now, site_options);
  }
  count(site != nullptr ? "requests_accepted" : "requests_rejected");
  return site;
}

void SchematicSites::cancel(int site_id, std::string_view reason) {
  SchematicSite* site = find(site_id);
  // A finished site is left alone, so its outcome stands and it enters the history only once.
  if (site != nullptr && site->active()) abandon(*site, reason);
}

CellSet SchematicSites::reserved_cells(int team, int exclude) const {
  CellSet cells;
  for (const auto& [id, site] : sites_) {
    // Ids start at 1, so the default `exclude` of -1 leaves out no site.
    if (id == exclude || site.team != team || !site.active()) continue;
    for (const auto& [cell, token] : site.plan.placement.cells) cells.insert(cell);
    cells.insert(site.plan.placement.clear.begin(), site.plan.placement.clear.end());
  }
  return cells;
}

// The order matters: finished steps are recorded first, then stale claims and builders are
// dropped, and only then is the site's end decided, so work that completes a site counts even at
// its deadline.
void SchematicSites::refresh(Occupancy solid, double now, const AliveLives* alive) {
  for (auto& [id, site] : sites_) {
    if (!site.active()) continue;
    for (const BuildStep& step : site.plan.steps) {
      if (site.done.contains(step.index)) continue;
      // The map decides, not the reports: a step whose cells are all solid is done whoever placed
      // them. Such a step adds nothing to the line, single or per-builder tallies, which only
      // `step_built` raises.
      if (std::all_of(step.cells.begin(), step.cells.end(), [&](const Cell& c) { return solid(c); })) {
        site.done.insert(step.index);
        site.claims.erase(step.index);
        // Counts as progress stamped just before `now`; the maximum keeps a later time already
        // recorded from moving back.
        site.progress_at = std::max(site.progress_at, now - 0.000001);
      }
    }
    std::erase_if(site.claims, [&](const auto& entry) {
      const StepClaim& claim = entry.second;
      if (claim.until <= now) return true;
      // Without a list of living players, claims end by time alone. With one, a claim also falls
      // when its builder is absent or has begun another life.
      if (alive == nullptr) return false;
      const auto life = alive->find(claim.builder.slot());
      return life == alive->end() || life->second != claim.builder.life_id;
    });
    // A builder's time is renewed by `adopt` and `claim`; after 6 seconds without either, its
    // place is free for another.
    std::erase_if(site.builders, [now](const auto& entry) { return now - entry.second >= BUILDER_LAPSE; });

    const std::size_t steps = site.plan.steps.size();
    if (site.done.size() + site.skipped.size() >= steps) {
      // Some skipped steps are tolerated. With 20 steps, 18 done and 2 skipped pass the 85 percent
      // share of 17 and the site completes; with 10 steps, 8 done fall short of 8.5 and it is
      // abandoned.
      if (!site.skipped.empty() && static_cast<double>(site.done.size()) < SITE_COMPLETE_SHARE * steps) {
        abandon(site, "steps_rejected");
      } else {
        site.completed_at = now;
        count("sites_completed");
        count("sites_completed:" + site.name());
        finish(site, "completed", now);
      }
    } else if (now >= site.expires_at) {
      abandon(site, "expired");
    } else if (now - site.progress_at > SITE_IDLE_TIMEOUT) {
      abandon(site, "no_progress");
    }
  }
}

// The reason must not be empty, because `active()` recognises an abandoned site by that text. No
// current time is passed in, so the history entry carries the time of the last progress.
void SchematicSites::abandon(SchematicSite& site, std::string_view reason) {
  site.abandoned = std::string(reason);
  site.claims.clear();
  count("sites_abandoned");
  count("sites_abandoned:" + site.abandoned);
  finish(site, "abandoned:" + site.abandoned, site.progress_at);
}

// Call this after the site's final state is set, since the snapshot copies it. The history keeps
// the latest 64 entries.
void SchematicSites::finish(const SchematicSite& site, std::string outcome, double at) {
  SiteStatus entry = site.status();
  entry.outcome = std::move(outcome);
  entry.at = at;
  history_.push_back(std::move(entry));
  while (history_.size() > SITE_HISTORY) history_.pop_front();
}

void SchematicSites::forget(const BotSlot& slot) {
  for (auto& [id, site] : sites_) {
    // Matches the slot, so claims from any life of that player are dropped. The builder entry
    // itself stays until it lapses in `refresh`.
    std::erase_if(site.claims, [&](const auto& entry) { return entry.second.builder.slot() == slot; });
  }
}

SchematicSite* SchematicSites::site_for(int team, std::int64_t player_id, const Vector3& position,
                                        bool requested_only) {
  SchematicSite* best = nullptr;
  double best_distance = 0.0;
  for (auto& [id, site] : sites_) {
    if (site.team != team || !site.active()) continue;
    if (!site.builders_allowed.empty() && !site.builders_allowed.contains(player_id)) continue;
    if (requested_only && site.requester.empty()) continue;
    const double d = distance(site.centre(), position);
    // Written as a negation so that a NaN distance is rejected too.
    if (!(d <= BUILDER_RADIUS)) continue;
    // Slots are collected in a set because one player may be listed under several lives, which
    // must fill only one place.
    std::set<BotSlot> busy;
    bool mine = false;
    for (const auto& [builder, at] : site.builders) {
      busy.insert(builder.slot());
      mine = mine || builder.player_id == player_id;
    }
    // A full site still accepts a player who is already among its builders.
    if (static_cast<int>(busy.size()) >= site.max_builders && !mine) continue;
    // Nearest site wins; at equal distance the one created first stays.
    if (best == nullptr || d < best_distance) {
      best = &site;
      best_distance = d;
    }
  }
  return best;
}

std::optional<ClaimedStep> SchematicSites::claim(SchematicSite& site, const Identity& builder,
                                                 const Vector3& position, Occupancy solid, double now,
                                                 const ClaimRequest& request) {
  // Presence is recorded even if no step is found, so a waiting builder keeps its place.
  site.builders[builder] = now;
  // Dropping the builder's earlier claim first keeps it to one step per site, and stops its own
  // old stand and cells from being avoided below.
  std::erase_if(site.claims, [&](const auto& entry) { return entry.second.builder == builder; });
  if (!site.active() || !std::isfinite(position.x) || !std::isfinite(position.y) ||
      !std::isfinite(position.z)) {
    return std::nullopt;
  }
  const Placement& placement = site.plan.placement;
  const Region region = site.region.value_or(region_for(placement));

  CellSet avoid_cells;
  ColumnSet avoid_columns;
  for (const auto& [index, held] : site.claims) {
    // Step indices double as positions in the plan's step list; this lookup and `step_built`
    // depend on it.
    const auto& cells = site.plan.steps[static_cast<std::size_t>(index)].cells;
    avoid_cells.insert(cells.begin(), cells.end());
    avoid_columns.insert({held.stand.x, held.stand.y});
  }
  CellSet body_cells;
  for (const Vector3& other : request.others) {
    if (const std::optional<Node> node = node_for_position(solid, other)) {
      // The node is the support voxel, so the body fills the three cells above it: for support 40,
      // z 39, 38 and 37.
      for (int k = 1; k <= 3; ++k) body_cells.insert({node->x, node->y, node->z - k});
      avoid_columns.insert({node->x, node->y});
      continue;
    }
    // A body with no standing node is placed by its eye cell and the two below it.
    const auto x = cell_floored(other.x), y = cell_floored(other.y), z = cell_floored(other.z);
    if (!x || !y || !z) continue;
    for (int k = 0; k < 3; ++k) body_cells.insert({*x, *y, *z + k});
  }
  // Both kinds of cell restrict where to stand, but only `body_cells`, kept apart, rules out steps
  // in the loop below.
  avoid_cells.insert(body_cells.begin(), body_cells.end());

  const std::optional<Node> own = node_for_position(solid, position);
  WalkDistances distances;
  const bool inside = own && region.contains(own->x, own->y);
  if (inside) distances = walk_distances(solid, region, std::span<const Node>(&*own, 1));
  // At most one entry means the builder's own node leads nowhere, so distances are measured from
  // the region's boundary instead, as for a builder outside it.
  if (!inside || distances.size() <= 1)
    distances = walk_distances(solid, region, boundary_sources(solid, region));

  std::optional<std::pair<double, double>> prefer;
  std::optional<ColumnSet> allowed;
  if (request.prefer_inside && placement.occupant) {
    prefer = std::pair{placement.occupant->x, placement.occupant->y};
    allowed = interior_columns(placement);
  }

  struct Candidate {
    double rank = 0.0;
    const BuildStep* step = nullptr;
  };
  std::vector<Candidate> candidates;
  for (const BuildStep& step : site.plan.steps) {
    const int i = step.index;
    if (site.done.contains(i) || site.skipped.contains(i) || site.claims.contains(i)) continue;
    // A step that failed recently is passed over until its wait has run out.
    if (const auto wait = site.backoff.find(i); wait != site.backoff.end() && wait->second > now) continue;
    if (!step_ready(solid, step)) continue;
    // A block cannot go where another body is, so the step is left for a later claim.
    if (std::any_of(step.cells.begin(), step.cells.end(),
                    [&](const Cell& c) { return body_cells.contains(c); })) {
      continue;
    }
    const Vector3 middle = cell_center(step.cells[step.cells.size() / 2]);
    // Plan order weighs against walking: step 0 at distance 10 ranks 2.5, while step 3 at distance
    // 2 ranks 1.8 + 0.5 = 2.3 and goes first. Working from inside adds 0.8 per cell between the
    // step and the occupant.
    double rank = 0.6 * i + 0.25 * distance(position, middle);
    if (prefer) rank += 0.8 * horizontal_distance(middle.x, middle.y, prefer->first, prefer->second);
    candidates.push_back({rank, &step});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // The index breaks ties, so equal ranks give the same order on every run.
    return std::tie(a.rank, a.step->index) < std::tie(b.rank, b.step->index);
  });

  std::vector<std::optional<ColumnSet>> passes;
  const auto own_x = cell_floored(position.x), own_y = cell_floored(position.y);
  // An occupant already in an interior column first tries to work without leaving it; the second
  // pass opens the other interior columns.
  if (allowed && own_x && own_y && allowed->contains({*own_x, *own_y}))
    passes.push_back(ColumnSet{Column{*own_x, *own_y}});
  // When `allowed` is empty this is the only pass, and it puts no limit on the columns.
  passes.push_back(allowed);

  // Stand searches are capped at the six best-ranked steps in each pass.
  const std::size_t tries = std::min<std::size_t>(candidates.size(), CLAIM_STAND_TRIES);
  for (const std::optional<ColumnSet>& columns : passes) {
    for (std::size_t c = 0; c < tries; ++c) {
      const BuildStep& step = *candidates[c].step;
      StandOptions options;
      options.distances = &distances;
      options.avoid_cells = avoid_cells;
      options.avoid_columns = avoid_columns;
      options.prefer = prefer;
      options.allowed_columns = columns;
      options.ground_z = placement.ground_z();
      options.seed = request.seed + step.index;
      const std::optional<StandChoice> stand = find_stand(solid, step.cells, region, options);
      // A step that no longer lacks any cell is not worth claiming, even if `refresh` has yet to
      // mark it done.
      if (!stand || step_remaining(solid, step).empty()) continue;
      site.claims[step.index] = StepClaim{builder, now + STEP_CLAIM_SECONDS, stand->node};
      // The step pointer leads into the site's own plan, so it is good only while the site stays
      // in the book.
      return ClaimedStep{&step, stand->node};
    }
  }
  return std::nullopt;
}

void SchematicSites::extend_claim(SchematicSite& site, int step_index, const Identity& builder, double now) {
  const auto it = site.claims.find(step_index);
  // Restarts the full 9 seconds from `now` rather than adding to what is left, and only for the
  // claim's holder.
  if (it != site.claims.end() && it->second.builder == builder) it->second.until = now + STEP_CLAIM_SECONDS;
}

void SchematicSites::release(SchematicSite& site, int step_index, const Identity& builder) {
  const auto it = site.claims.find(step_index);
  // Giving a step back costs nothing: no failure is counted and no wait is set, so it can be
  // claimed again at once.
  if (it != site.claims.end() && it->second.builder == builder) site.claims.erase(it);
}

void SchematicSites::step_built(SchematicSite& site, int step_index, const Identity& builder, int placed,
                                double now) {
  if (step_index < 0 || static_cast<std::size_t>(step_index) >= site.plan.steps.size()) return;
  // The claim is removed whoever holds it, since a built step needs no builder.
  site.claims.erase(step_index);
  site.done.insert(step_index);
  site.progress_at = now;
  if (site.plan.steps[static_cast<std::size_t>(step_index)].is_line()) {
    ++site.lines_built;
    site.line_cells += placed;
    count("lines_built");
    count("line_cells", placed);
  } else {
    ++site.singles_built;
    site.single_cells += placed;
    count("singles_built");
    count("single_cells", placed);
  }
  site.cells_by_builder[builder.player_id] += placed;
}

void SchematicSites::step_failed(SchematicSite& site, int step_index, const Identity&,
                                 std::string_view reason, double now) {
  if (step_index < 0 || static_cast<std::size_t>(step_index) >= site.plan.steps.size()) return;
  site.claims.erase(step_index);
  const int failures = ++site.failures[step_index];
  ++site.total_failures;
  // The wait grows with each failure of the same step: 3, 6, 9, then 12 seconds. The fifth failure
  // skips the step for good.
  site.backoff[step_index] = now + STEP_BACKOFF * failures;
  count("steps_failed");
  count("steps_failed:" + std::string(reason));
  if (failures >= STEP_MAX_FAILURES) site.skipped.insert(step_index);
  // Counts failures across all steps, so a site can be given up at 16 before any single step has
  // failed five times.
  if (site.total_failures >= SITE_MAX_FAILURES && site.active()) abandon(site, "too_many_rejections");
}

bool SchematicSites::under_fire(SchematicSite& site, double now) {
  site.under_fire.push_back(now);
  while (site.under_fire.size() > UNDER_FIRE_MEMORY) site.under_fire.pop_front();
  // The new hit is already in the list and counts. Hits at 100, 104, 109 and 114 all lie within 15
  // seconds and end the site; had the last come at 116, the first would be too old and only three
  // would count.
  const auto hits = std::count_if(site.under_fire.begin(), site.under_fire.end(),
                                  [now](double t) { return now - t <= UNDER_FIRE_WINDOW; });
  if (hits < UNDER_FIRE_LIMIT || !site.active()) return false;
  abandon(site, "under_fire");
  return true;
}

}  // namespace tf::bots::schematics
