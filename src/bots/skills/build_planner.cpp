/*
 * Plans a structure as an ordered list of straight block lines, each with a place to stand, and
 * checks such a plan by replaying it. Planning is greedy: every round collects runs of missing
 * cells that can start on present support, ranks them, takes the best one for which a stand is
 * found, and counts its cells as built before the next round. That growing voxel view links the
 * rounds, because it decides what gives support, blocks a path or hides a cell. Validation
 * rebuilds the same view step by step, so the order of the steps is part of the plan's meaning.
 * The step queries compare a plan with the world as it is now and keep no state.
 */
#include "bots/skills/build_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "base/pyfmt.h"

namespace tf::bots::schematics {

namespace {

// Stand scoring (lower is better).
constexpr double HEIGHT_WEIGHT = 0.6;     // per level away from the site's ground
constexpr double HUG_PENALTY = 1.5;       // the step passes right beside the body
constexpr double COMFORT_DISTANCE = 3.2;  // the most comfortable reach to the far end
constexpr double COMFORT_WEIGHT = 0.35;
constexpr double JITTER_WEIGHT = 0.4;
// Charged per column of distance from the preferred point, so standing five columns away costs
// 4.0, as much as four walking steps.
constexpr double PREFER_WEIGHT = 0.8;

// Run scoring (higher is better).
constexpr double HORIZONTAL_BONUS = 0.4;
// Charged per layer above the lowest cell still missing, which makes the build rise mostly from
// the bottom without forbidding a long run higher up.
constexpr double LAYER_PENALTY = 2.0;
constexpr double FOOTING_PENALTY = 8.0;

// Time estimate.
constexpr double WALK_SECONDS_PER_STEP = 1.0 / 4.0;
constexpr double STEP_SECONDS = 0.55;
// A step of 8 cells reached after 4 walking steps counts 1.0 + 0.55 + 0.32 = 1.87 seconds.
constexpr double CELL_SECONDS = 0.04;

std::string cell_text(const Cell& c) {
  return fmt::format("({}, {}, {})", c.x, c.y, c.z);
}

struct Candidate {
  double score = 0.0;
  Node node;
  int steps = 0;
};

// True when a cell lies in one of the four columns sharing a side with the stand, at body height.
// For a node (10, 10, 60) the body fills z 57 to 59, so (11, 10, 58) counts and the diagonal (11,
// 11, 58) does not.
bool hugs(std::span<const Cell> cells, const Node& node) {
  return std::any_of(cells.begin(), cells.end(), [&](const Cell& c) {
    return std::abs(c.x - node.x) + std::abs(c.y - node.y) == 1 && c.z >= node.z - 3 && c.z <= node.z - 1;
  });
}

// The candidate's score, or none when the node cannot serve as the stand.
std::optional<double> stand_score(Occupancy solid, std::span<const Cell> cells, const CellSet& line,
                                  const Node& node, int steps, int ground, const StandOptions& options) {
  // The cheap column and distance tests come first, so the two sight rays are walked only for
  // nodes that pass them.
  const Column column{node.x, node.y};
  if (options.avoid_columns.contains(column)) return std::nullopt;
  if (options.allowed_columns && !options.allowed_columns->contains(column)) return std::nullopt;
  const Vector3 eye = node_position(node);
  const double to_start = distance(eye, cell_center(cells.front()));
  const double to_end = distance(eye, cell_center(cells.back()));
  // No point of a straight line is farther from the eye than the farther of its two ends, so this
  // one value covers the reach to every cell.
  const double far = std::max(to_start, to_end);
  if (far > options.reach || std::min(to_start, to_end) < NEAREST_END) return std::nullopt;
  for (const Cell& body : body_cells(node)) {
    if (line.contains(body) || options.avoid_cells.contains(body)) return std::nullopt;
  }
  // z grows downward, so this refuses cells in the stand's own column at or below its support.
  // Cells above the body in that column are still allowed.
  for (const Cell& c : cells) {
    if (c.x == node.x && c.y == node.y && c.z >= node.z) return std::nullopt;
  }
  // The line's own cells are ignored by the ray, so one end cannot hide the other.
  if (!ray_clear(solid, eye, cells.front(), line)) return std::nullopt;
  if (cells.size() > 1 && !ray_clear(solid, eye, cells.back(), line)) return std::nullopt;

  // The spread depends only on the seed and the node, so the same input gives the same choice. It
  // adds less than 0.4 and therefore mainly separates nodes of nearly equal score.
  const std::int64_t jitter_values[] = {options.seed, node.x, node.y, node.z};
  // With 4 steps, one level off the ground, no hugging and a far end at 4.2, the score is 4 + 0.6
  // + 0.35 = 4.95 before the jitter.
  double score = steps + HEIGHT_WEIGHT * std::abs(node.z - ground) + (hugs(cells, node) ? HUG_PENALTY : 0.0) +
                 COMFORT_WEIGHT * std::fabs(far - COMFORT_DISTANCE) +
                 JITTER_WEIGHT * build_jitter(jitter_values);
  if (options.prefer) {
    score += PREFER_WEIGHT *
             std::hypot(node.x + 0.5 - options.prefer->first, node.y + 0.5 - options.prefer->second);
  }
  return score;
}

}  // namespace

int BuildPlan::cost() const {
  int cells = 0;
  for (const BuildStep& step : steps) cells += static_cast<int>(step.cells.size());
  return cells;
}

// The pointers refer into steps, so they hold only while the plan lives and its steps are not
// changed.
std::vector<const BuildStep*> BuildPlan::lines() const {
  std::vector<const BuildStep*> found;
  for (const BuildStep& step : steps) {
    if (step.is_line()) found.push_back(&step);
  }
  return found;
}

std::vector<const BuildStep*> BuildPlan::singles() const {
  std::vector<const BuildStep*> found;
  for (const BuildStep& step : steps) {
    if (!step.is_line()) found.push_back(&step);
  }
  return found;
}

int BuildPlan::line_cells() const {
  int cells = 0;
  for (const BuildStep* step : lines()) cells += static_cast<int>(step->cells.size());
  return cells;
}

// Scores each reached node and returns the lowest one, or nothing when the line is empty or no
// node qualifies. With require_escape set, the winner must also be able to leave once the line is
// built.
std::optional<StandChoice> find_stand(Occupancy solid, std::span<const Cell> cells, const Region& region,
                                      const StandOptions& options) {
  if (cells.empty()) return std::nullopt;
  const CellSet line(cells.begin(), cells.end());
  WalkDistances searched;
  // A caller testing many runs against one world passes its distances in, which saves a walking
  // search per run. They must have been made for the same solid voxels and region.
  const WalkDistances* distances = options.distances;
  if (distances == nullptr) {
    searched = options.sources.empty() ? walk_distances(solid, region, boundary_sources(solid, region))
                                       : walk_distances(solid, region, options.sources);
    distances = &searched;
  }
  // The largest z is the lowest cell, as z grows downward. Without a given ground, the level just
  // under that cell is used.
  int lowest = cells.front().z;
  for (const Cell& c : cells) lowest = std::max(lowest, c.z);
  const int ground = options.ground_z.value_or(lowest + 1);

  std::vector<Candidate> candidates;
  for (const auto& [node, steps] : distances->reached()) {
    if (const std::optional<double> score = stand_score(solid, cells, line, node, steps, ground, options)) {
      candidates.push_back({*score, node, steps});
    }
  }
  // Ties fall back to the node and then the steps, so the order does not depend on how the search
  // reached the nodes.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.score, a.node, a.steps) < std::tie(b.score, b.node, b.steps);
  });
  if (candidates.empty()) return std::nullopt;
  if (!options.require_escape) return StandChoice{candidates.front().node, candidates.front().steps};

  // Escape is tested with the whole line in place, since the line itself may close the way out.
  const VoxelView built = VoxelView(solid).with_cells(cells);
  // Each trial may cost a walking search, so only the best 12 candidates are tried. If all of them
  // are walled in, the run gets no stand.
  const std::size_t trials = std::min<std::size_t>(candidates.size(), ESCAPE_TRIALS);
  for (std::size_t i = 0; i < trials; ++i) {
    if (escapes(built, region, candidates[i].node))
      return StandChoice{candidates[i].node, candidates[i].steps};
  }
  return std::nullopt;
}

// Offers runs that start at a cell supported right now and continue through face neighbours, so
// each later cell can rest on the one before it. All cells of a run share one token and are either
// all foundation or all not.
std::vector<CandidateRun> candidate_runs(const std::map<Cell, std::string_view>& remaining, Occupancy solid,
                                         int max_line, const std::set<Cell>& foundation) {
  struct Entry {
    Cell cell;
    std::string_view token;
    bool footing = false;
    bool supported_now = false;
  };
  std::vector<Entry> entries;
  entries.reserve(remaining.size());
  for (const auto& [cell, token] : remaining) {
    // Support is looked up once per cell here, because the entries are visited again for each of
    // the three axes.
    entries.push_back({cell, token, foundation.contains(cell), supported(solid, cell)});
  }
  std::vector<CandidateRun> runs;
  const auto limit = static_cast<std::size_t>(max_line);
  std::vector<const Entry*> order(entries.size());
  for (int axis = 0; axis < 3; ++axis) {
    auto along = [axis](const Cell& c) { return axis == 0 ? c.x : axis == 1 ? c.y : c.z; };
    // Cells on one line of this axis, of one colour and one kind, by coordinate.
    auto key = [axis](const Entry& e) {
      const Cell& c = e.cell;
      // The two fixed coordinates, token and kind come before the moving coordinate, so sorting
      // places cells that can form one run next to each other.
      return axis == 0   ? std::tuple(c.y, c.z, e.token, e.footing, c.x)
             : axis == 1 ? std::tuple(c.x, c.z, e.token, e.footing, c.y)
                         : std::tuple(c.x, c.y, e.token, e.footing, c.z);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) order[i] = &entries[i];
    std::sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) { return key(*a) < key(*b); });
    std::size_t segment_start = 0;
    std::size_t segment_end = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The segment bounds must be brought up to date even when this cell is skipped below, since
      // later cells of the segment rely on them.
      if (i == 0 || i > segment_end) {
        // A new segment: consecutive coordinates on one line, colour and kind.
        segment_start = i;
        segment_end = i;
        // The key without its moving coordinate: two cells are on the same line when these four
        // parts agree.
        auto line_of = [&](const Entry* e) {
          const auto k = key(*e);
          return std::tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
        };
        while (segment_end + 1 < order.size() && line_of(order[segment_end + 1]) == line_of(order[i]) &&
               along(order[segment_end + 1]->cell) == along(order[segment_end]->cell) + 1) {
          ++segment_end;
        }
      }
      const Entry& here = *order[i];
      // An unsupported cell starts no run but can still be part of one. With x = 3, 4, 5 missing
      // and only 4 supported, the runs are {4, 3} and {4, 5}.
      if (!here.supported_now) continue;
      // Toward lower coordinates (upward along z), and along x and y toward
      // higher ones as well.
      CandidateRun down{{}, here.token, here.footing};
      // The index is compared before it is lowered, so the body sees i down to segment_start, and
      // a segment starting at 0 ends without using a wrapped index.
      for (std::size_t j = i + 1; j-- > segment_start && down.cells.size() < limit;)
        down.cells.push_back(order[j]->cell);
      runs.push_back(std::move(down));
      // Along z only the upward run is offered, so a vertical line is never built downward from
      // its support.
      if (axis < 2) {
        CandidateRun up{{}, here.token, here.footing};
        for (std::size_t j = i; j <= segment_end && up.cells.size() < limit; ++j)
          up.cells.push_back(order[j]->cell);
        runs.push_back(std::move(up));
      }
    }
  }
  // A run offered by several rules counts once.
  std::sort(runs.begin(), runs.end(),
            [](const CandidateRun& a, const CandidateRun& b) { return a.cells < b.cells; });
  // A lone cell is found once or twice per axis. Runs with equal cells also have equal token and
  // kind, so it does not matter which copy stays.
  runs.erase(std::unique(runs.begin(), runs.end(),
                         [](const CandidateRun& a, const CandidateRun& b) { return a.cells == b.cells; }),
             runs.end());
  return runs;
}

// Each round removes at least one cell from remaining or leaves the loop, so planning ends. Cells
// that no round could take are reported as unbuildable rather than raised as an error; only a bad
// line length throws.
BuildPlan plan_build(Occupancy solid, const Placement& placement, const PlanOptions& options) {
  if (options.max_line < 1 || options.max_line > SERVER_LINE_CELLS) {
    throw std::invalid_argument("line length outside the server limit");
  }
  const Region region = region_for(placement);
  VoxelView view(solid);
  std::map<Cell, std::string_view> remaining;
  // Cells that are already solid need no step and are left out from the start.
  for (const auto& [cell, token] : placement.cells) {
    if (!solid(cell)) remaining.emplace(cell, token);
  }
  BuildPlan plan{placement, {}, {}, region.bounds(), 0.0, 0, {}};
  // A placement with more than 400 missing cells is not planned at all: every missing cell is
  // returned as unbuildable and there are no steps.
  if (remaining.size() > static_cast<std::size_t>(MAX_PLAN_CELLS)) {
    for (const auto& [cell, token] : remaining) plan.unbuildable.push_back(cell);
    return plan;
  }
  std::optional<std::pair<double, double>> prefer;
  if (options.prefer_occupant && placement.occupant)
    prefer = std::pair{placement.occupant->x, placement.occupant->y};
  const int ground_z = placement.ground_z();

  double estimate = 0.0;
  std::optional<Node> previous;
  while (!remaining.empty()) {
    std::vector<CandidateRun> runs = candidate_runs(remaining, view, options.max_line, placement.foundation);
    if (runs.empty()) break;
    int deepest = remaining.begin()->first.z;
    bool footing = false;
    for (const auto& [cell, token] : remaining) {
      deepest = std::max(deepest, cell.z);
      footing = footing || placement.foundation.contains(cell);
    }
    // Layers count upward from the ground. With ground_z 60, a deepest cell at z 59 is layer 0 and
    // a run at z 57 is layer 2.
    const int low = ground_z - 1 - deepest;
    std::vector<std::pair<double, const CandidateRun*>> ranked;
    ranked.reserve(runs.size());
    for (const CandidateRun& run : runs) {
      int run_deepest = run.cells.front().z;
      for (const Cell& c : run.cells) run_deepest = std::max(run_deepest, c.z);
      double score = static_cast<double>(run.cells.size());
      if (run.cells.front().z == run.cells.back().z) score += HORIZONTAL_BONUS;
      // In that example a level run of 8 cells on layer 2 scores 8.4 - 4 = 4.4 and still beats a
      // single cell on layer 0 with 1.4.
      score -= LAYER_PENALTY * ((ground_z - 1 - run_deepest) - low);
      // While foundation cells are missing, other runs lose 8 points. Testing the first cell is
      // enough because a run never mixes the two kinds.
      if (footing && !placement.foundation.contains(run.cells.front())) score -= FOOTING_PENALTY;
      ranked.emplace_back(score, &run);
    }
    // No two runs have the same cells, so this order is complete and the plan repeatable. The
    // pointers lead into runs, which must not change during the round.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second->cells < b.second->cells;
    });

    WalkDistances distances;
    if (options.require_stands) {
      // The walk begins where the builder last stood, provided the new cells left that place
      // usable.
      const bool from_previous = previous && is_stand(view, *previous);
      distances = from_previous ? walk_distances(view, region, std::span<const Node>(&*previous, 1))
                                : walk_distances(view, region, boundary_sources(view, region));
      // Reaching nothing but the start means the builder is shut in there, so the search begins
      // again from the region's border.
      if (from_previous && distances.size() <= 1)
        distances = walk_distances(view, region, boundary_sources(view, region));
    }
    StandOptions stand_options;
    stand_options.reach = options.reach;
    stand_options.ground_z = ground_z;
    stand_options.prefer = prefer;
    // The step count is added to the seed so that the jitter differs from step to step.
    stand_options.seed = options.seed + static_cast<std::int64_t>(plan.steps.size());
    stand_options.distances = &distances;

    const CandidateRun* taken = nullptr;
    std::optional<StandChoice> stand;
    // The first run in rank order that avoids keep-clear cells and has a stand, if one is
    // required, is taken. If none qualifies, planning stops with the rest unbuildable.
    for (const auto& [score, run] : ranked) {
      const bool keeps_clear = std::none_of(run->cells.begin(), run->cells.end(),
                                            [&](const Cell& c) { return placement.clear.contains(c); });
      if (!keeps_clear) continue;
      if (options.require_stands) {
        stand = find_stand(view, run->cells, region, stand_options);
        if (!stand) continue;
      }
      taken = run;
      break;
    }
    if (taken == nullptr) break;

    const int index = static_cast<int>(plan.steps.size());
    const bool all_foundation = std::all_of(taken->cells.begin(), taken->cells.end(),
                                            [&](const Cell& c) { return placement.foundation.contains(c); });
    // Must be read before the cells are erased below, because at() throws for a missing key.
    const std::string_view color = remaining.at(taken->cells.front());
    plan.steps.push_back(BuildStep{index, taken->cells, color,
                                   stand ? std::optional<Vector3>(node_position(stand->node)) : std::nullopt,
                                   all_foundation});
    for (const Cell& c : taken->cells) {
      remaining.erase(c);
      plan.cell_step[c] = index;
    }
    // From here on the cells support neighbours, block walking and hide what lies behind them in
    // later rounds.
    view.add(taken->cells);
    const int walked = stand ? stand->steps : 0;
    plan.walk_cells += walked;
    estimate += walked * WALK_SECONDS_PER_STEP + STEP_SECONDS +
                CELL_SECONDS * static_cast<double>(taken->cells.size());
    if (stand) previous = stand->node;
  }
  for (const auto& [cell, token] : remaining) plan.unbuildable.push_back(cell);
  plan.estimated_seconds = py_round(estimate, 2);
  return plan;
}

// Keeps the step's cell order and returns an empty list once everything in it is solid.
std::vector<Cell> step_remaining(Occupancy solid, const BuildStep& step) {
  std::vector<Cell> left;
  for (const Cell& c : step.cells) {
    if (!solid(c)) left.push_back(c);
  }
  return left;
}

// A finished step is not ready. A partly built one is ready if its first cell already stands,
// otherwise that cell needs support.
bool step_ready(Occupancy solid, const BuildStep& step) {
  if (step_remaining(solid, step).empty()) return false;
  return solid(step.start()) || supported(solid, step.start());
}

int placement_cells_left(Occupancy solid, const BuildPlan& plan) {
  int left = 0;
  for (const BuildStep& step : plan.steps) left += static_cast<int>(step_remaining(solid, step).size());
  return left;
}

// Replays the steps in order against a copy of the view and gathers every problem as text, so an
// empty result means that no check failed. Each step is judged before its own cells are added, as
// the builder would meet it.
std::vector<std::string> validate_plan(Occupancy solid, const BuildPlan& plan, int max_line, double reach) {
  std::vector<std::string> problems;
  const Region region = region_for(plan.placement);
  VoxelView view(solid);
  std::map<Cell, int> built_by;
  for (const BuildStep& step : plan.steps) {
    const int i = step.index;
    const auto count = static_cast<int>(step.cells.size());
    if (count < 1 || count > max_line) problems.push_back(fmt::format("step {}: length {}", i, count));
    // Without cells there is no start or end to examine, so only the length is reported.
    if (step.cells.empty()) continue;
    const Cell& a = step.start();
    const Cell& b = step.end();
    // Adds up the axes on which the ends differ: (1, 2, 3) to (4, 2, 3) gives 1, while (1, 2, 3)
    // to (4, 3, 3) gives 2 and is reported.
    if ((a.x != b.x) + (a.y != b.y) + (a.z != b.z) > 1)
      problems.push_back(fmt::format("step {}: not a straight line", i));
    const CellSet line(step.cells.begin(), step.cells.end());
    if (line.size() != step.cells.size()) problems.push_back(fmt::format("step {}: repeated cell", i));
    for (const Cell& c : step.cells) {
      // The first step to claim a cell stays recorded. A repeat inside the same step is left to
      // the repeated-cell check above.
      const auto [it, fresh] = built_by.try_emplace(c, i);
      if (!fresh && it->second != i) {
        problems.push_back(fmt::format("cell {} built twice (steps {}, {})", cell_text(c), it->second, i));
      }
      if (plan.placement.clear.contains(c))
        problems.push_back(fmt::format("cell {} is a keep-clear cell", cell_text(c)));
    }
    if (!line_valid(view, step.cells))
      problems.push_back(fmt::format("step {}: unsupported cell in line order", i));
    if (step.stand) {
      if (const std::optional<Node> node = node_for_position(view, *step.stand)) {
        const auto body = body_cells(*node);
        if (std::any_of(body.begin(), body.end(), [&](const Cell& c) { return line.contains(c); })) {
          problems.push_back(fmt::format("step {}: line passes through the builder", i));
        }
        const Vector3 eye = node_position(*node);
        for (const Cell* end : {&a, &b}) {
          // A single-cell step has the same cell at both ends, so the second pass would only
          // report it twice.
          if (end == &b && b == a) break;
          // The small tolerance keeps rounding from failing a stand exactly at the limit.
          if (distance(eye, cell_center(*end)) > reach + 1e-6) {
            problems.push_back(fmt::format("step {}: {} out of reach", i, cell_text(*end)));
          }
          if (!ray_clear(view, eye, *end, line)) {
            problems.push_back(fmt::format("step {}: {} not visible", i, cell_text(*end)));
          }
        }
      } else {
        problems.push_back(fmt::format("step {}: stand is not body-clear support", i));
      }
    }
    view.add(step.cells);
    if (step.stand) {
      // The stand is looked up again with the line in place, to see whether the builder can still
      // reach the border.
      const std::optional<Node> after = node_for_position(view, *step.stand);
      if (after && !escapes(view, region, *after))
        problems.push_back(fmt::format("step {}: builder walled in", i));
    }
  }

  int never_built = 0;
  for (const auto& [cell, token] : plan.placement.cells) {
    // Asks the original world and not the view, which by now counts the planned cells as solid.
    if (!built_by.contains(cell) && !solid(cell)) ++never_built;
  }
  if (never_built > 0) problems.push_back(fmt::format("{} planned cells never built", never_built));

  // Built cells held up, through built neighbours, by the terrain as it was.
  std::set<Cell> held;
  std::deque<Cell> frontier;
  // The flood starts from cells that were solid before or touch original terrain by a face. Later
  // cells are held only through a chain of built neighbours, so a group joined merely to itself is
  // counted as floating.
  for (const auto& [cell, index] : built_by) {
    bool grounded = solid(cell);
    for (const Cell& face : FACE_OFFSETS)
      grounded = grounded || solid(cell.x + face.x, cell.y + face.y, cell.z + face.z);
    if (grounded && held.insert(cell).second) frontier.push_back(cell);
  }
  while (!frontier.empty()) {
    const Cell cell = frontier.front();
    frontier.pop_front();
    for (const Cell& face : FACE_OFFSETS) {
      const Cell next{cell.x + face.x, cell.y + face.y, cell.z + face.z};
      if (built_by.contains(next) && held.insert(next).second) frontier.push_back(next);
    }
  }
  // Only built cells enter held, so the difference cannot go below zero.
  const auto floating = static_cast<int>(built_by.size() - held.size());
  if (floating > 0) problems.push_back(fmt::format("{} cells float", floating));
  return problems;
}

}  // namespace tf::bots::schematics
