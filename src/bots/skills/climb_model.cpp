/*
 * Decides whether one step between two standing nodes is possible, which cells it must clear or
 * fill, and what it costs in seconds plus block surcharges. validate_move hands the request to the
 * pillar or the sideways rule, which settles the floor first and then asks estimate_swings for the
 * digging; that tries one central aim before falling back to the greedy search in dig_aims. A
 * missing value means impossible, while zero swings means the way is open already. No state is
 * kept between calls, so a price holds for the inputs it was worked out from.
 */
#include "bots/skills/climb_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "bots/nav/cell_coordinates.h"
#include "gamedata/enums.h"

namespace tf::bots {

namespace {

// A handful of cells without a heap allocation; larger inputs spill over.
class CellBuffer {
 public:
  void push(const VoxelCoordinate& c) {
    if (count_ < inline_.size()) {
      inline_[count_] = c;
    } else {
      // The ninth cell first copies the eight inline ones over, so spill_ holds the whole list and
      // cells() can hand out one contiguous span.
      if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
      spill_.push_back(c);
    }
    ++count_;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The span points into this buffer: it must not outlive it, and a further push may leave it
  // stale.
  std::span<VoxelCoordinate> cells() {
    return count_ <= inline_.size() ? std::span<VoxelCoordinate>(inline_.data(), count_) : std::span(spill_);
  }

 private:
  std::array<VoxelCoordinate, 8> inline_{};
  std::vector<VoxelCoordinate> spill_;
  std::size_t count_ = 0;
};

bool contains(std::span<const VoxelCoordinate> cells, const VoxelCoordinate& c) {
  return std::find(cells.begin(), cells.end(), c) != cells.end();
}

bool solid_at(const WorldReader& world, const VoxelCoordinate& c) {
  return world.solid(c.x, c.y, c.z);
}

// The solid cells of `required`, in their order.
CellBuffer solid_cells(const WorldReader& world, std::span<const VoxelCoordinate> required) {
  CellBuffer out;
  for (const VoxelCoordinate& c : required)
    if (solid_at(world, c)) out.push(c);
  return out;
}

// A protected cell counts whether or not it is solid now, so a floor still to be placed is kept
// clear too.
bool touches_protected(const VoxelCoordinate& aim, std::span<const VoxelCoordinate> protected_cells,
                       DigPattern pattern) {
  return std::any_of(protected_cells.begin(), protected_cells.end(),
                     [&](const VoxelCoordinate& p) { return dig_footprint_contains(aim, p, pattern); });
}

std::vector<VoxelCoordinate> footprint_of(const VoxelCoordinate& aim, DigPattern pattern) {
  std::vector<VoxelCoordinate> out;
  for (const Cell& c : melee_dig_positions(Cell{aim.x, aim.y, aim.z}, pattern))
    out.push_back({c.x, c.y, c.z});
  return out;
}

// Without a digger this is just AIM_COST, which is then multiplied by zero, since estimate_swings
// gives a count above zero only with a profile.
double swing_price(const ClimbAbilities& abilities) {
  return (abilities.dig ? abilities.dig->fire_interval : 0.0) + AIM_COST;
}

}  // namespace

std::string_view step_kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::WALK:
      return "walk";
    case StepKind::SWIM:
      return "swim";
    case StepKind::STAIR:
      return "stair";
    case StepKind::PILLAR:
      return "pillar";
    case StepKind::BRIDGE:
      return "bridge";
  }
  return "walk";
}

std::optional<NavNode> AscentPlan::destination() const {
  if (steps.empty()) return std::nullopt;
  return steps.back().destination;
}

// z grows downward, so a climb from z 100 to z 96 gives 4.
int AscentPlan::rise() const {
  if (steps.empty()) return 0;
  return steps.front().source.z - steps.back().destination.z;
}

// The digger counts only while the body can shoot, and the negated comparison also drops a profile
// whose damage is NaN. Building depends on the block tool alone, so a body may build without being
// able to dig.
ClimbAbilities ClimbAbilities::from_observer(const PlayerSnapshot& observer) {
  std::optional<DigProfile> profile;
  if (observer.can_shoot) {
    profile = best_navigation_dig_profile(observer.loadout);
    if (profile && !(profile->block_damage > 0.0)) profile.reset();
  }
  const bool builds =
      std::find(observer.loadout.begin(), observer.loadout.end(), BLOCK_TOOL) != observer.loadout.end();
  return ClimbAbilities(profile, observer.blocks, builds);
}

// At position z 97.72 the sum 97.72 + 2.25 + 0.05 is 100.02, so the node's z is 100; without the
// last term it would floor to 99. Depth is capped at WATER_SUPPORT_Z, the deepest node standable
// accepts.
std::optional<NavNode> node_of(const Vector3& position) {
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  // The extra 0.05 tolerates a body resting slightly high.
  const std::optional<int> z = cell_floored(position.z + SUPPORT_OFFSET + 0.05);
  if (!x || !y || !z) return std::nullopt;
  return NavNode{*x, *y, std::min(WATER_SUPPORT_Z, *z)};
}

std::optional<NavNode> resting_node_of(const WorldReader& world, const Vector3& position) {
  const std::optional<NavNode> node = node_of(position);
  if (!node || node->z >= WATER_SUPPORT_Z) return node;
  // One solid cell anywhere between the node and the bed keeps the ordinary node, so a body in
  // mid-jump over land is not moved to the bed.
  for (int z = node->z; z < WATER_SUPPORT_Z; ++z)
    if (world.solid(node->x, node->y, z)) return node;
  if (!world.solid(node->x, node->y, WATER_SUPPORT_Z)) return node;
  return NavNode{node->x, node->y, WATER_SUPPORT_Z};
}

std::array<VoxelCoordinate, BODY_CELLS> body_cells(const NavNode& node) {
  return {{{node.x, node.y, node.z - 1}, {node.x, node.y, node.z - 2}, {node.x, node.y, node.z - 3}}};
}

bool standable(const WorldReader& world, const NavNode& node) {
  // The lower limit of 4 keeps the top body cell at z 1 or deeper: node z 4 fills 3, 2 and 1.
  if (!in_map(node.x, node.y) || node.z < 4 || node.z > WATER_SUPPORT_Z) return false;
  if (!world.solid(node.x, node.y, node.z)) return false;
  for (int dz = 1; dz <= BODY_CELLS; ++dz)
    if (world.solid(node.x, node.y, node.z - dz)) return false;
  return true;
}

bool face_supported(const WorldReader& world, const VoxelCoordinate& cell,
                    std::span<const VoxelCoordinate> pending, std::span<const VoxelCoordinate> ignore) {
  static constexpr std::array<std::array<int, 3>, 6> FACES{
      {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
  for (const auto& [dx, dy, dz] : FACES) {
    const VoxelCoordinate n{cell.x + dx, cell.y + dy, cell.z + dz};
    // Tested first, so a cell in both lists gives no support.
    if (contains(ignore, n)) continue;
    if (contains(pending, n) || solid_at(world, n)) return true;
  }
  return false;
}

// dz is positive for a cell below the aim, so the machete takes the aimed cell and the one beneath
// it. The cells must agree with melee_dig_positions, because dig_aims counts coverage with that
// list and erases with this test.
bool dig_footprint_contains(const VoxelCoordinate& aim, const VoxelCoordinate& cell, DigPattern pattern) {
  const int dz = cell.z - aim.z;
  switch (pattern) {
    case DigPattern::cube:
      return std::abs(cell.x - aim.x) <= 1 && std::abs(cell.y - aim.y) <= 1 && std::abs(dz) <= 1;
    case DigPattern::column:
      return cell.x == aim.x && cell.y == aim.y && std::abs(dz) <= 1;
    case DigPattern::machete:
      return cell.x == aim.x && cell.y == aim.y && (dz == 0 || dz == 1);
    case DigPattern::single:
      break;
  }
  return cell == aim;
}

double dig_health(const WorldReader& world, const VoxelCoordinate& cell) {
  return world.block_health(cell.x, cell.y, cell.z).value_or(MAP_BLOCK_HEALTH);
}

// Each aim is priced at the swing count of the toughest solid cell, so a mix of cells needing 1
// and 3 swings costs 3 for each aim.
std::optional<int> estimate_swings(const WorldReader& world, std::span<const VoxelCoordinate> required,
                                   std::span<const VoxelCoordinate> protected_cells,
                                   const std::optional<DigProfile>& profile) {
  CellBuffer solid = solid_cells(world, required);
  // Comes before the profile check, so a body without a digger can still use a way that is already
  // open.
  if (solid.empty()) return 0;
  if (!profile || !(profile->block_damage > 0.0)) return std::nullopt;
  std::span<VoxelCoordinate> cells = solid.cells();
  int per_cell = 0;
  for (const VoxelCoordinate& c : cells) {
    if (!diggable(c)) return std::nullopt;
    per_cell = std::max(per_cell, profile->swings_for_health(dig_health(world, c)));
  }
  const std::size_t count = cells.size();
  if (count == 1 || profile->pattern != DIG_SINGLE) {
    // One aim at the middle of the cells (by height, stable) may clear them all.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const VoxelCoordinate& a, const VoxelCoordinate& b) { return a.z < b.z; });
    // For a stair with four solid cells, index 2 after sorting is the new column's cell at s - 3.
    // A cube there spans s - 4 to s - 2 in both columns and stops short of the floor at s - 1, so
    // one aim is enough.
    const VoxelCoordinate& aim = cells[count / 2];
    const bool covers = std::all_of(cells.begin(), cells.end(), [&](const VoxelCoordinate& c) {
      return dig_footprint_contains(aim, c, profile->pattern);
    });
    if (covers && !touches_protected(aim, protected_cells, profile->pattern)) return per_cell;
  }
  if (profile->pattern == DIG_SINGLE) return static_cast<int>(count) * per_cell;
  const auto aims = dig_aims(world, required, protected_cells, profile);
  if (!aims) return std::nullopt;
  return static_cast<int>(aims->size()) * per_cell;
}

// Each round takes the aim that clears the most remaining cells and erases its footprint. An aim
// must cover at least one of them, so the list shrinks every round and the loop ends. Duplicate
// inputs are dropped at the start.
std::optional<std::vector<VoxelCoordinate>> dig_aims(const WorldReader& world,
                                                     std::span<const VoxelCoordinate> required,
                                                     std::span<const VoxelCoordinate> protected_cells,
                                                     const std::optional<DigProfile>& profile) {
  std::vector<VoxelCoordinate> remaining;
  for (const VoxelCoordinate& c : required)
    if (solid_at(world, c) && !contains(remaining, c)) remaining.push_back(c);
  std::vector<VoxelCoordinate> aims;
  if (remaining.empty()) return aims;
  if (!profile || !(profile->block_damage > 0.0)) return std::nullopt;
  if (!std::all_of(remaining.begin(), remaining.end(), diggable)) return std::nullopt;
  const DigPattern pattern = profile->pattern;
  std::vector<VoxelCoordinate> candidates;
  while (!remaining.empty()) {
    // Candidates in a fixed order: each remaining cell, then (for a pattern
    // wider than one cell) the cells above and below it.
    candidates.clear();
    for (const VoxelCoordinate& c : remaining) {
      const VoxelCoordinate around[3] = {c, {c.x, c.y, c.z - 1}, {c.x, c.y, c.z + 1}};
      const int tried = pattern == DIG_SINGLE ? 1 : 3;
      for (int i = 0; i < tried; ++i)
        if (!contains(candidates, around[i])) candidates.push_back(around[i]);
    }
    std::optional<VoxelCoordinate> best;
    std::tuple<int, int, int> best_key{};
    for (const VoxelCoordinate& aim : candidates) {
      // The aim itself must be a solid, editable cell, even when its footprint would cover
      // required cells from an empty one.
      if (!solid_at(world, aim) || !diggable(aim) || touches_protected(aim, protected_cells, pattern))
        continue;
      int covered = 0;
      int collateral = 0;
      for (const VoxelCoordinate& c : footprint_of(aim, pattern)) {
        if (contains(remaining, c)) {
          ++covered;
        } else if (solid_at(world, c)) {
          ++collateral;
        }
      }
      if (covered == 0) continue;
      // Larger is better: most cells covered, then least extra damage, then the higher cell, as
      // its z is smaller. The strict comparison below keeps the earlier candidate on a tie, so
      // equal input gives equal aims.
      const std::tuple<int, int, int> key{covered, -collateral, -aim.z};
      if (!best || key > best_key) {
        best = aim;
        best_key = key;
      }
    }
    if (!best) return std::nullopt;
    aims.push_back(*best);
    // Sixteen aims pass; needing a seventeenth gives up, even if it would finish the job.
    if (static_cast<int>(aims.size()) > MAX_DIG_AIMS) return std::nullopt;
    std::erase_if(remaining,
                  [&](const VoxelCoordinate& c) { return dig_footprint_contains(*best, c, pattern); });
  }
  return aims;
}

ClimbStep ClimbMove::step() const {
  ClimbStep out{kind, source, destination, {dig.begin(), dig.begin() + dig_count}, {}};
  if (builds) out.build_cells.push_back(build);
  return out;
}

namespace {

// Fills the move's dig list with the cells of `cells` that are solid now.
void list_solid(const WorldReader& world, std::span<const VoxelCoordinate> cells, ClimbMove& move) {
  // The move's dig array has four places and is not bounds-checked here, so callers pass at most
  // four cells.
  for (const VoxelCoordinate& c : cells)
    if (solid_at(world, c)) move.dig[move.dig_count++] = c;
  move.dug = move.dig_count;
}

std::optional<ClimbMove> pillar_move(const WorldReader& world, const ClimbAbilities& abilities,
                                     const NavNode& node, int wallet, const CellSet& avoid) {
  const auto [x, y, s] = node;
  // The new block goes where the feet are now, so the body has to be in the air when it is placed.
  const VoxelCoordinate floor{x, y, s - 1};
  if (!abilities.can_build || wallet < 1 || !buildable(floor) || s - 4 < 1 || avoid.contains(floor) ||
      s >= WATER_SUPPORT_Z)
    return std::nullopt;
  // On the new block the body fills s - 2 to s - 4, so s - 4 must be open, and s - 5 leaves room
  // above it. At s = 5 that second cell would be z 0, outside the diggable range, so it is left
  // out.
  const std::array<VoxelCoordinate, 2> head{{{x, y, s - 4}, {x, y, s - 5}}};
  const std::span<const VoxelCoordinate> head_room(head.data(), s - 5 < 1 ? 1 : 2);
  const std::array<VoxelCoordinate, 2> protected_cells{{{x, y, s}, floor}};
  const std::optional<int> swings = estimate_swings(world, head_room, protected_cells, abilities.dig);
  if (!swings) return std::nullopt;
  ClimbMove move;
  move.kind = StepKind::PILLAR;
  move.source = node;
  move.destination = {x, y, s - 1};
  list_solid(world, head_room, move);
  move.builds = true;
  move.build = floor;
  move.spent = 1;
  // With open head room and no digger this is 0.85 + 0.25 + 0.15 = 1.25. A one-swing digger raises
  // the block penalty and the total to 2.30, making blocks dearer for a body that can dig instead.
  move.cost = PILLAR_COST + BUILD_COST + abilities.block_penalty() + *swings * swing_price(abilities);
  return move;
}

std::optional<ClimbMove> side_move(const WorldReader& world, const ClimbAbilities& abilities,
                                   const NavNode& node, bool stair, int dx, int dy, int wallet,
                                   const CellSet& avoid) {
  const auto [x, y, s] = node;
  const int nx = x + dx;
  const int ny = y + dy;
  if (!in_map(x, y) || !in_map(nx, ny)) return std::nullopt;
  ClimbMove move;
  move.source = node;
  std::array<VoxelCoordinate, 4> to_dig;
  std::size_t dig_total = 0;
  VoxelCoordinate floor;
  double base = 0.0;
  if (stair) {
    move.kind = StepKind::STAIR;
    move.destination = {nx, ny, s - 1};
    // Besides the three cells the body will fill, a stair needs the cell above its present head,
    // because it rises a level on the way over.
    to_dig = {{{nx, ny, s - 4}, {nx, ny, s - 3}, {nx, ny, s - 2}, {x, y, s - 4}}};
    dig_total = 4;
    floor = {nx, ny, s - 1};
    base = STEP_UP_COST;
  } else {
    const bool swim = s >= WATER_SUPPORT_Z;
    move.kind = swim ? StepKind::SWIM : StepKind::WALK;
    move.destination = {nx, ny, s};
    to_dig = {{{nx, ny, s - 3}, {nx, ny, s - 2}, {nx, ny, s - 1}, {}}};
    dig_total = 3;
    floor = {nx, ny, s};
    base = swim ? SWIM_COST : WALK_COST;
  }
  const std::span<const VoxelCoordinate> dig_cells(to_dig.data(), dig_total);
  const NavNode& dest = move.destination;
  // The top body cell must stay at z 1 or deeper, and the avoid set is matched against the cell
  // the body would stand on.
  if (dest.z - 3 < 1 || avoid.contains({dest.x, dest.y, dest.z})) return std::nullopt;
  // A swim never digs.
  if (move.kind == StepKind::SWIM &&
      std::any_of(dig_cells.begin(), dig_cells.end(),
                  [&](const VoxelCoordinate& c) { return solid_at(world, c); }))
    return std::nullopt;
  if (!solid_at(world, floor)) {
    // A drop of one level is tried before the wallet check, so a body with no blocks can still
    // descend. At s = 100 with no floor ahead, a standable z 101 gives a walk costing 0.32.
    if (move.kind == StepKind::WALK && s + 1 < WATER_SUPPORT_Z) {
      const NavNode lower{nx, ny, s + 1};
      if (standable(world, lower)) {
        ClimbMove down;
        down.kind = StepKind::WALK;
        down.source = node;
        down.destination = lower;
        down.cost = STEP_DOWN_COST;
        return down;
      }
    }
    if (!abilities.can_build || wallet < 1 || !buildable(floor) || avoid.contains(floor)) return std::nullopt;
    if (move.kind == StepKind::WALK && floor.z >= MAX_EDIT_Z)
      return std::nullopt;  // no floor at the water plane
    // Support must not come from a cell the body fills or one to be dug first. The span is cut to
    // the entries filled in, or the unused ones would count as ignored cells too.
    std::array<VoxelCoordinate, BODY_CELLS + 4> ignore{};
    const auto body = body_cells(node);
    std::copy(body.begin(), body.end(), ignore.begin());
    std::copy(dig_cells.begin(), dig_cells.end(), ignore.begin() + BODY_CELLS);
    if (!face_supported(world, floor, {}, std::span(ignore.data(), BODY_CELLS + dig_total)))
      return std::nullopt;
    move.builds = true;
    move.build = floor;
    move.spent = 1;
    // Only a walk is renamed; a stair that needs its floor stays a stair and carries the build
    // cell.
    if (move.kind == StepKind::WALK) move.kind = StepKind::BRIDGE;
  }
  const std::array<VoxelCoordinate, 2> protected_cells{{{x, y, s}, floor}};
  const std::optional<int> swings = estimate_swings(world, dig_cells, protected_cells, abilities.dig);
  if (!swings) return std::nullopt;
  // A bridge with nothing to dig and no digger comes to 0.27 + 0.25 + 0.15 = 0.67.
  move.cost = base + move.spent * (BUILD_COST + abilities.block_penalty());
  if (*swings > 0) {
    move.cost += *swings * swing_price(abilities);
    // Aimed at s - 3 in the new column, a cube also reaches s - 2 one column further, where a next
    // stair in the same direction would stand. The surcharge is 0.325 at the low block penalty and
    // 0.85 at the high one. The profile is present here, as the swing count is above zero.
    if (stair && abilities.dig->pattern == DIG_CUBE)
      move.cost += BUILD_COST + 0.5 * abilities.block_penalty();
  }
  list_solid(world, dig_cells, move);
  return move;
}

}  // namespace

std::optional<ClimbMove> validate_move(const WorldReader& world, const ClimbAbilities& abilities,
                                       const NavNode& node, StepKind kind, int dx, int dy, int wallet,
                                       const CellSet& avoid) {
  switch (kind) {
    case StepKind::PILLAR:
      // The move functions take the offset unchecked, so it is matched to the kind here: none for
      // a pillar, one cardinal neighbour for the others, no diagonals.
      if (dx != 0 || dy != 0) return std::nullopt;
      return pillar_move(world, abilities, node, wallet, avoid);
    case StepKind::STAIR:
    case StepKind::WALK:
      if (std::abs(dx) + std::abs(dy) != 1) return std::nullopt;
      return side_move(world, abilities, node, kind == StepKind::STAIR, dx, dy, wallet, avoid);
    case StepKind::SWIM:
    case StepKind::BRIDGE:
      break;
  }
  return std::nullopt;  // swims and bridges come out of walks
}

// Takes the cheaper of building and digging one level, or 4.0 when the body can do neither. A
// single-cell digger with a 0.2 s interval and one swing a block costs 0.45 + 4 * 0.32 = 1.73.
double typical_level_cost(const ClimbAbilities& abilities) {
  double best = 4.0;
  bool priced = false;
  if (abilities.can_build && abilities.blocks > 0) {
    best = STEP_UP_COST + BUILD_COST + abilities.block_penalty();
    priced = true;
  }
  if (abilities.digs()) {
    const DigProfile& dig = *abilities.dig;
    const int cells = dig.pattern == DIG_SINGLE ? 4 : dig.pattern == DIG_CUBE ? 1 : 2;
    double price =
        STEP_UP_COST + cells * (dig.fire_interval + AIM_COST) * std::max(1, dig.swings_per_block());
    if (dig.pattern == DIG_CUBE) price += 0.5;
    best = priced ? std::min(best, price) : price;
  }
  return best;
}

// In the default rounding mode 0.0625 becomes 62.5, then the even 62, and so 0.062.
double round_cost(double value) {
  return std::nearbyint(value * 1000.0) / 1000.0;
}

}  // namespace tf::bots
