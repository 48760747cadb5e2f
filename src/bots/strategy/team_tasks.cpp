/*
 * Keeps the team layer's leases, edit budget and event log in plain containers that callers drive
 * with their own clock. reserve() tests a project against the stored leases before storing it, and
 * expire() is what later clears the lapsed ones, so it has to run for limits to free up. The
 * budget works in two calls: allow_mutation() only answers, and record_mutation() must follow for
 * an edit to count.
 */
#include "bots/strategy/team_tasks.h"

#include <algorithm>
#include <array>

#include "bots/strategy/mode_geometry.h"

namespace tf::bots {
namespace {

constexpr std::string_view RAMPART = "rampart";

bool is_rampart(const TeamProject& project) {
  return project.kind == RAMPART;
}

bool shares_cell(const TeamProject& a, const TeamProject& b) {
  for (const VoxelCoordinate& cell : a.cells) {
    if (std::find(b.cells.begin(), b.cells.end(), cell) != b.cells.end()) return true;
  }
  return false;
}

// The refusal of a rampart: the team's wall is full, the worker is full, the
// owner already works on something, or the run overlaps a planned one.
bool rampart_refused(const std::vector<TeamProject>& stored, const TeamProject& project) {
  // This total spans both teams and all kinds, unlike the counts below.
  if (stored.size() >= MAX_LEASES) return true;
  int ramparts = 0;
  for (const TeamProject& p : stored) {
    if (p.team != project.team) continue;
    // Tested before the kind, so a lease of another kind also keeps its owner from starting a
    // rampart.
    if (p.owner == project.owner) return true;
    if (!is_rampart(p)) continue;
    if (++ramparts >= MAX_RAMPART_LEASES_PER_TEAM) return true;
    if (shares_cell(p, project)) return true;
  }
  return false;
}

bool project_refused(const std::vector<TeamProject>& stored, const TeamProject& project) {
  // Ramparts count here too. Stopping other kinds at 12 of the 24 places leaves the rest to
  // ramparts.
  if (stored.size() >= MAX_NON_RAMPART_LEASES) return true;
  int others = 0;
  for (const TeamProject& p : stored) {
    if (p.team != project.team || is_rampart(p)) continue;
    if (++others >= MAX_PROJECT_LEASES_PER_TEAM) return true;
    if (p.owner == project.owner) return true;
    if (_distance(p.position, project.position) < MIN_PROJECT_SPACING) return true;
  }
  return false;
}

}  // namespace

std::string_view task_stage_value(TaskStage stage) {
  // Indexed by the enum's value, so the order must match TaskStage and a new stage needs an entry
  // here.
  static constexpr std::array<std::string_view, 4> VALUES = {"approach", "execute", "confirm", "use"};
  return VALUES[static_cast<std::size_t>(stage)];
}

void TeamTasks::expire(double now, const ObservedSlots& observed) {
  std::erase_if(projects, [&](const TeamProject& project) {
    if (now >= project.expires_at) return true;
    const auto owner = observed.find({project.owner.player_id, project.owner.generation});
    return owner != observed.end() && (!owner->second.first || owner->second.second != project.owner.life_id);
  });
  // Supporters of the surviving leases face the same test of life as owners; one missing from the
  // frame stays until its own time runs out.
  for (TeamProject& project : projects) {
    std::erase_if(project.participants, [&](const auto& entry) {
      if (entry.second <= now) return true;
      const auto slot = observed.find({entry.first.player_id, entry.first.generation});
      return slot != observed.end() && (!slot->second.first || slot->second.second != entry.first.life_id);
    });
  }
}

bool TeamTasks::reserve(TeamProject project) {
  if (is_rampart(project) ? rampart_refused(projects, project) : project_refused(projects, project))
    return false;
  metrics["projects_started"] += 1;
  // An id already stored is overwritten in place, so reserve() adds no second lease under it.
  if (TeamProject* stored = find(project.project_id)) {
    *stored = std::move(project);
  } else {
    projects.push_back(std::move(project));
  }
  return true;
}

bool TeamTasks::allow_mutation(int team, double now, int cells) {
  std::deque<MutationEntry>& history = mutation_times[team];
  while (!history.empty() && now - history.front().at >= MUTATION_WINDOW) history.pop_front();
  if (cells <= 0 || cells > MAX_MUTATION_REQUEST) return false;
  // With 200 cells in the window, a request for 56 reaches 256 and passes, while 57 is refused.
  int sum = cells;
  for (const MutationEntry& entry : history) sum += entry.cells;
  return sum <= MUTATION_BUDGET;
}

void TeamTasks::record_mutation(int team, double now, int cells) {
  std::deque<MutationEntry>& history = mutation_times[team];
  int count = cells;
  if (history.size() >= MUTATION_HISTORY) {
    // A full history folds into its newest entry, which takes the new time so
    // the folded edits keep counting for a whole window.
    count = std::min(MUTATION_FOLD_CAP, history.back().cells + cells);
    // Replacing the newest entry keeps the deque in time order, which the pruning from the front
    // relies on. A last entry of 100 plus 60 new cells becomes 160 at the new time.
    history.pop_back();
  }
  history.push_back({now, count});
}

void TeamTasks::event(std::string_view kind, std::int64_t task_id, std::string_view reason, double now) {
  // Counters keep growing after old events leave the log.
  metrics[std::string(kind)] += 1;
  events.push_back({std::string(kind), task_id, std::string(reason), now});
  while (events.size() > MAX_TEAM_EVENTS) events.pop_front();
}

// The pointer goes stale once projects is added to or erased from.
TeamProject* TeamTasks::find(std::int64_t project_id) {
  for (TeamProject& project : projects) {
    if (project.project_id == project_id) return &project;
  }
  return nullptr;
}

const TeamProject* TeamTasks::find(std::int64_t project_id) const {
  return const_cast<TeamTasks*>(this)->find(project_id);
}

void TeamTasks::remove(std::int64_t project_id) {
  std::erase_if(projects, [&](const TeamProject& p) { return p.project_id == project_id; });
}

std::int64_t TeamTasks::metric(std::string_view name) const {
  const auto it = metrics.find(name);
  return it == metrics.end() ? 0 : it->second;
}

double TeamTasks::mischief_ready_at(int team) const {
  const auto it = mischief_ready.find(team);
  return it == mischief_ready.end() ? 0.0 : it->second;
}

}  // namespace tf::bots
