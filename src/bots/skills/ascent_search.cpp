/*
 * Plans how a body climbs from one standing node to a goal by best-first search over priced moves.
 * AscentGoal supplies the end test and the estimate of what remains; AscentSearch pops the most
 * promising node, expands it through validate_move and lets consider record cheaper ways into its
 * neighbours. Records, cell index and heap persist between advance calls, so a pending search goes
 * on where its last slice ended, while found and failed are final. plan_ascent runs a single
 * slice, and quick_climb_estimate prices a climb without searching. A smaller z is higher up
 * throughout.
 */
#include "bots/skills/ascent_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

// Both the stale test in advance and the improvement test in consider use this tolerance, so
// rounding noise neither discards a live entry nor reopens a node.
constexpr double COST_EPSILON = 1e-9;
// Infinite, so that the first finite offer for a fresh record passes the improvement test.
constexpr double UNKNOWN_COST = std::numeric_limits<double>::infinity();
constexpr std::array<std::array<int, 2>, 4> SIDE_OFFSETS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Heap order: the smallest (priority, cost, counter) on top.
struct LaterEntry {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    // The standard heap functions keep the largest element on top, so "later" has to compare as
    // greater. The counter differs for each push, which settles ties in favour of the older entry
    // and keeps runs repeatable.
    return std::tie(a.priority, a.cost, a.counter) > std::tie(b.priority, b.cost, b.counter);
  }
};

// The square of columns within `radius` of a node, clipped to the map and to
// the atlas; false when nothing is left.
bool column_square(const NavigationAtlas& atlas, const NavNode& centre, int radius, int& x0, int& y0, int& x1,
                   int& y1) {
  // The sums are done in 64 bits and the radius is capped, so a huge radius cannot overflow. A
  // negative radius becomes -1, which puts x0 past x1 and yields an empty square.
  const std::int64_t r = std::clamp(radius, -1, MAP_SIZE);
  x0 = static_cast<int>(std::max<std::int64_t>(0, centre.x - r));
  y0 = static_cast<int>(std::max<std::int64_t>(0, centre.y - r));
  x1 = static_cast<int>(std::min<std::int64_t>(std::min(MAP_SIZE, atlas.width) - 1, centre.x + r));
  y1 = static_cast<int>(std::min<std::int64_t>(std::min(MAP_SIZE, atlas.height) - 1, centre.y + r));
  return x0 <= x1 && y0 <= y1;
}

// The main-ground columns of a square (or those of a given nonzero region):
// (x, y, primary support) in scan order.
template <class Visit>
bool for_main_columns(const WorldReader& world, const NavNode& centre, int radius, bool dry_only,
                      std::uint32_t region, Visit&& visit) {
  const NavigationAtlas* atlas = world.atlas();
  // False means there is no ground to speak of; a square that is merely empty returns true without
  // a visit. A main region must exist even when the caller names another region.
  if (atlas == nullptr || atlas->main_region_id == 0) return false;
  const std::uint32_t ground = region != 0 ? region : atlas->main_region_id;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!column_square(*atlas, centre, radius, x0, y0, x1, y1)) return true;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * static_cast<std::size_t>(atlas->width) + x;
      if (index >= atlas->regions.size() || atlas->regions[index] != ground) continue;
      const int support = atlas->primary_support[index];
      // Depth grows with z, so supports at or beyond the water level are the wet ones.
      if (dry_only && support >= WATER_SUPPORT_Z) continue;
      visit(x, y, support);
    }
  }
  return true;
}

double manhattan(const NavNode& node, int x, int y) {
  return static_cast<double>(std::abs(static_cast<std::int64_t>(node.x) - x) +
                             std::abs(static_cast<std::int64_t>(node.y) - y));
}

}  // namespace

// ---------------------------------------------------------------- goals

AscentGoal AscentGoal::toward(const Vector3& target, double radius) {
  AscentGoal goal;
  goal.label_ = "toward";
  goal.target_x_ = target.x;
  goal.target_y_ = target.y;
  goal.radius_ = radius;
  // Without a support the stored level falls back to 0, which is_goal and estimate do not use
  // because they test unreachable_ first.
  const std::optional<int> support = expected_support_z(target.z);
  goal.unreachable_ = !support || !has_cell(target.x) || !has_cell(target.y) || !std::isfinite(radius);
  goal.target_support_ = support.value_or(0);
  return goal;
}

std::optional<AscentGoal> AscentGoal::main_ground(const WorldReader& world, const NavNode& start, int radius,
                                                  int candidates, std::uint32_t region) {
  std::vector<std::tuple<double, int, int, int>> kept;  // (cost, x, y, primary support)
  const bool has_main = for_main_columns(world, start, radius, true, region, [&](int x, int y, int support) {
    // Ranks a column by the walk to it plus the levels it lies above the start. From z 60, a
    // support at 55 adds five step-ups, and one at 62 adds none.
    const double cost = manhattan(start, x, y) * WALK_COST + std::max(0, start.z - support) * STEP_UP_COST;
    kept.emplace_back(cost, x, y, support);
  });
  if (!has_main || kept.empty()) return std::nullopt;
  // Equal costs are ordered by x, then y, so the same map gives the same nearest columns.
  std::sort(kept.begin(), kept.end());

  AscentGoal goal;
  goal.kind_ = Kind::main_ground;
  goal.label_ = "main_ground";
  int x1 = 0, y1 = 0;
  // Same centre and radius as the visit above, so every kept column lies inside the box. The
  // result needs no check because a kept column proves the square is not empty.
  column_square(*world.atlas(), start, radius, goal.box_x_, goal.box_y_, x1, y1);
  goal.box_width_ = x1 - goal.box_x_ + 1;
  goal.box_height_ = y1 - goal.box_y_ + 1;
  // The box holds all kept columns for the end test, while nearest_ holds only the cheapest few
  // for the estimate; -1 marks a column that is no goal.
  goal.box_support_.assign(static_cast<std::size_t>(goal.box_width_) * goal.box_height_, -1);
  for (const auto& [cost, x, y, support] : kept)
    goal.box_support_[static_cast<std::size_t>(y - goal.box_y_) * goal.box_width_ + (x - goal.box_x_)] =
        static_cast<std::int16_t>(support);
  const std::size_t nearest = std::min(kept.size(), static_cast<std::size_t>(std::max(1, candidates)));
  for (std::size_t i = 0; i < nearest; ++i)
    goal.nearest_.push_back({std::get<1>(kept[i]), std::get<2>(kept[i]), std::get<3>(kept[i])});
  return goal;
}

bool AscentGoal::is_goal(const NavNode& node) const {
  if (unreachable_) return false;
  if (kind_ == Kind::toward) {
    const double distance = std::hypot(node.x + 0.5 - target_x_, node.y + 0.5 - target_y_);
    // Only a lower limit: with a target support of 50, z 51 is accepted, 52 is too low, and every
    // higher node within the radius passes.
    return distance <= radius_ && node.z <= target_support_ + 1;
  }
  const int bx = node.x - box_x_;
  const int by = node.y - box_y_;
  if (bx < 0 || by < 0 || bx >= box_width_ || by >= box_height_) return false;
  const int support = box_support_[static_cast<std::size_t>(by) * box_width_ + bx];
  // Unlike the toward goal this bounds the height on both sides, so hovering well above the main
  // ground on a tower does not count as arrival.
  return support >= 0 && std::abs(node.z - support) <= 1;
}

GoalEstimate AscentGoal::estimate(const NavNode& node) const {
  if (unreachable_) return {};
  if (kind_ == Kind::toward) {
    const double distance = std::hypot(node.x + 0.5 - target_x_, node.y + 0.5 - target_y_);
    // Counts levels only beyond the one that is_goal forgives: with a target support of 50, a node
    // at z 54 has three levels left and is done at 51.
    return {std::max(0.0, distance - radius_), std::max(0, node.z - target_support_ - 1)};
  }
  // A node's estimate is asked for again whenever a cheaper way into it turns up, so it is
  // computed once and kept. This writes mutable members from a const method, so one goal must not
  // be shared between threads. A node without a key is computed afresh.
  const std::optional<std::uint32_t> key = cell_key(node.x, node.y, node.z);
  if (!key) return main_ground_estimate(node);
  const std::int32_t known = memo_index_.find(*key);
  if (known != CellKeyTable::MISSING) return memo_[static_cast<std::size_t>(known)];
  const GoalEstimate value = main_ground_estimate(node);
  memo_index_.put(*key, static_cast<std::int32_t>(memo_.size()));
  memo_.push_back(value);
  return value;
}

GoalEstimate AscentGoal::main_ground_estimate(const NavNode& node) const {
  std::optional<GoalEstimate> best;
  for (const Column& c : nearest_) {
    const GoalEstimate e{manhattan(node, c.x, c.y), std::max(0, node.z - c.support)};
    // Compares horizontal distance first and levels only on a tie: 3 cells with 9 levels beats 4
    // cells with none.
    if (!best || e < *best) best = e;
  }
  return best.value_or(GoalEstimate{});
}

// ---------------------------------------------------------------- search

std::string_view ascent_status_name(AscentStatus status) {
  switch (status) {
    case AscentStatus::pending:
      return "pending";
    case AscentStatus::found:
      return "found";
    case AscentStatus::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

// clock_, level_price_ and cube_digger_ are initialised from the members options_ and abilities_,
// so they must stay declared after them in the class. The body likewise reads goal_, since the
// parameter has been moved from.
AscentSearch::AscentSearch(const WorldReader& world, const NavNode& start, AscentGoal goal,
                           const ClimbAbilities& abilities, AscentOptions options)
    : world_(world),
      start_(start),
      goal_(std::move(goal)),
      abilities_(abilities),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &system_clock()),
      level_price_(typical_level_cost(abilities_)),
      cube_digger_(abilities_.dig && abilities_.dig->pattern == DIG_CUBE),
      index_(4096) {
  records_.reserve(1024);
  open_.reserve(1024);
  // A start without a map cell, or a goal nothing can meet, has nowhere to go.
  if (goal_.unreachable() || !cell_key(start.x, start.y, start.z)) {
    status_ = AscentStatus::failed;
    return;
  }
  // The start has to be record 0: advance recognises it by that index, and its parent of -1 is
  // what ends the walk in reconstruct.
  NodeRecord first;
  first.node = start;
  first.wallet = abilities_.blocks;
  records_.push_back(first);
  index_.put(*cell_key(start.x, start.y, start.z), 0);
  open_.push_back({heuristic(start), 0.0, counter_, 0});
}

double AscentSearch::heuristic(const NavNode& node) const {
  // Sideways cells are priced as plain walking and levels at the body's typical level price, since
  // the moves that will really be used are not known yet.
  const GoalEstimate e = goal_.estimate(node);
  return (e.horizontal * WALK_COST + e.levels * level_price_) * HEURISTIC_WEIGHT;
}

AscentStatus AscentSearch::advance(double time_budget) {
  if (status_ != AscentStatus::pending) return status_;
  // The floor guarantees progress even for a zero, negative or NaN budget.
  const double slice = std::isnan(time_budget) ? ASCENT_MIN_SLICE : std::max(ASCENT_MIN_SLICE, time_budget);
  const double deadline = clock_->monotonic() + slice;
  int iterations = 0;
  while (!open_.empty() && expansions_ < options_.max_expansions) {
    ++iterations;
    // Counts stale pops too, so a heap full of them cannot outlast the slice. The test comes
    // before the pop, so no entry is lost on returning, and each call handles at least 31 entries
    // before it can stop.
    if (iterations % ASCENT_CLOCK_STRIDE == 0 && clock_->monotonic() > deadline) return status_;
    std::pop_heap(open_.begin(), open_.end(), LaterEntry{});
    const OpenEntry entry = open_.back();
    open_.pop_back();
    // An improved node leaves its older entry in the heap. If it was pushed at cost 5 and later
    // reached at 4, the entry with 5 is dropped here and does not count as an expansion.
    if (entry.cost > records_[static_cast<std::size_t>(entry.record)].cost + COST_EPSILON) continue;  // stale
    ++expansions_;
    // The start never finishes a climb, even where it meets the goal.
    if (entry.record != 0 && goal_.is_goal(records_[static_cast<std::size_t>(entry.record)].node)) {
      plan_ = reconstruct(entry.record);
      status_ = AscentStatus::found;
      return status_;
    }
    expand(entry.record);
  }
  // Either the heap ran dry or the expansion cap, which counts over all slices, was reached.
  status_ = AscentStatus::failed;
  return status_;
}

void AscentSearch::expand(std::int32_t index) {
  // Copies: considering a move may grow the record table.
  const NodeRecord here = records_[static_cast<std::size_t>(index)];
  // The stair rules below need the column the stair came from. For a cube digger that went from
  // (10,10) to (11,10), a stair to (12,10) is tried, but (11,11), (11,9) and the way back lie
  // within one column of the parent and are refused.
  const bool after_stair = here.parent >= 0 && here.step.kind == StepKind::STAIR;
  const NavNode parent = after_stair ? records_[static_cast<std::size_t>(here.parent)].node : NavNode{};
  const StepKindSet& allowed = options_.allowed_kinds;

  if (allowed.allows(StepKind::PILLAR)) {
    if (auto move =
            validate_move(world_, abilities_, here.node, StepKind::PILLAR, 0, 0, here.wallet, options_.avoid))
      consider(index, *move);
  }
  for (const auto& [dx, dy] : SIDE_OFFSETS) {
    const int nx = here.node.x + dx;
    const int ny = here.node.y + dy;
    // Measured from the start and not from the current node, so the whole search stays in one
    // square.
    if (std::abs(nx - start_.x) > options_.radius || std::abs(ny - start_.y) > options_.radius) continue;
    for (StepKind kind : {StepKind::STAIR, StepKind::WALK}) {
      if (kind == StepKind::STAIR) {
        if (!allowed.allows(StepKind::STAIR)) continue;
        // A stair that built its floor is not followed by a stair back.
        if (after_stair && here.step.builds && nx == parent.x && ny == parent.y) continue;
        // With a cube digger, stairs in a row go straight on.
        if (after_stair && cube_digger_ && std::abs(nx - parent.x) <= 1 && std::abs(ny - parent.y) <= 1)
          continue;
      }
      auto move = validate_move(world_, abilities_, here.node, kind, dx, dy, here.wallet, options_.avoid);
      // The kind is tested on the result because a move asked for as WALK can come back as another
      // kind, such as SWIM.
      if (!move || !allowed.allows(move->kind)) continue;
      if (move->kind == StepKind::SWIM && !options_.allow_swim) continue;
      consider(index, *move);
    }
  }
}

std::int32_t AscentSearch::record_of(const NavNode& node) {
  const std::optional<std::uint32_t> key = cell_key(node.x, node.y, node.z);
  if (!key) return CellKeyTable::MISSING;
  std::int32_t found = index_.find(*key);
  if (found == CellKeyTable::MISSING) {
    found = static_cast<std::int32_t>(records_.size());
    NodeRecord fresh;
    fresh.node = node;
    // Left without a parent; consider fills in the path as soon as it accepts an offer.
    fresh.cost = UNKNOWN_COST;
    records_.push_back(fresh);
    index_.put(*key, found);
  }
  return found;
}

void AscentSearch::consider(std::int32_t from, const ClimbMove& move) {
  // Cost and wallet must be read through this reference before record_of runs, because a new
  // record may reallocate the table and leave the reference dangling.
  const NodeRecord& source = records_[static_cast<std::size_t>(from)];
  const double total = source.cost + move.cost;
  // Every dug block refills the wallet; the body's own capacity is not
  // modelled here, and a plan that outruns it fails at execution.
  const int wallet = source.wallet - move.spent + move.dug;
  const std::int32_t target = record_of(move.destination);
  if (target == CellKeyTable::MISSING) return;
  NodeRecord& record = records_[static_cast<std::size_t>(target)];
  // Each cell keeps one record and cost alone decides; the wallet simply follows the cheapest
  // path. A node already expanded is reopened when a cheaper way in appears.
  if (!(total + COST_EPSILON < record.cost)) return;
  record.cost = total;
  record.wallet = wallet;
  record.parent = from;
  record.step = move;
  ++counter_;
  open_.push_back({total + heuristic(move.destination), total, counter_, target});
  std::push_heap(open_.begin(), open_.end(), LaterEntry{});
}

AscentPlan AscentSearch::reconstruct(std::int32_t goal_index) const {
  AscentPlan plan;
  for (std::int32_t i = goal_index; records_[static_cast<std::size_t>(i)].parent >= 0;
       i = records_[static_cast<std::size_t>(i)].parent) {
    const ClimbMove& move = records_[static_cast<std::size_t>(i)].step;
    plan.steps.push_back(move.step());
    plan.blocks += move.spent;
    // A single-block pattern needs one swing per dug block, any other pattern one per move: three
    // dug blocks count as 3 swings or as 1.
    if (move.dig_count > 0 && abilities_.dig)
      plan.swings += abilities_.dig->pattern == DIG_SINGLE ? move.dig_count : 1;
  }
  std::reverse(plan.steps.begin(), plan.steps.end());
  const double cost = records_[static_cast<std::size_t>(goal_index)].cost;
  plan.cost = round_cost(cost);
  // Takes the block penalty back out of the cost to leave time: cost 9 with 3 blocks at a penalty
  // of 0.5 gives 7.5 seconds.
  plan.seconds = round_cost(std::max(0.0, cost - plan.blocks * abilities_.block_penalty()));
  plan.expansions = expansions_;
  return plan;
}

std::optional<AscentPlan> plan_ascent(const WorldReader& world, const NavNode& start, AscentGoal goal,
                                      const ClimbAbilities& abilities, AscentOptions options,
                                      double time_budget) {
  AscentSearch search(world, start, std::move(goal), abilities, std::move(options));
  // A search still pending after its slice gives nothing, just like a failed one, and its progress
  // is discarded.
  if (search.advance(time_budget) != AscentStatus::found) return std::nullopt;
  return search.plan();
}

double quick_climb_estimate(const WorldReader& world, const NavNode& start, const ClimbAbilities& abilities,
                            int radius, std::uint32_t region) {
  constexpr double INFINITE = std::numeric_limits<double>::infinity();
  if (!abilities.digs() && (!abilities.can_build || abilities.blocks <= 0)) return INFINITE;
  const double build_price = PILLAR_COST + BUILD_COST;
  double level_price = build_price;
  if (abilities.digs()) {
    const DigProfile& dig = *abilities.dig;
    // Charges each level one step up and two blocks' worth of swings: at 3 swings per block, that
    // is six times the firing interval plus aiming.
    const double dig_price =
        STEP_UP_COST + 2 * (dig.fire_interval + AIM_COST) * std::max(1, dig.swings_per_block());
    level_price = dig_price;
    // Building competes with digging only when more than four blocks are in hand, and then the
    // cheaper price applies to every level.
    if (abilities.can_build && abilities.blocks > 4)
      level_price = std::min(build_price + abilities.block_penalty(), dig_price);
  }
  double best = INFINITE;
  // Wet columns count here, unlike in the main_ground goal, and distance is priced as swimming.
  // With no matching column the result stays infinite.
  for_main_columns(world, start, radius, false, region, [&](int x, int y, int support) {
    best = std::min(best, manhattan(start, x, y) * SWIM_COST + std::max(0, start.z - support) * level_price);
  });
  return best;
}

}  // namespace tf::bots
