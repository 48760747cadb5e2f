#pragma once

// The shared vocabulary of the bots' team layer: the order it hands to the
// brain, task stages, life identities, and the per-coordinator bookkeeping of
// project leases, the terrain-edit budget, the decoration gate and a bounded
// event log. Leases are suggestions among the bots of one worker, never locks:
// the gameplay side still validates every block and deployable.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"
#include "bots/skills/bot_identity.h"

namespace tf::bots {

inline constexpr int MAX_RAMPART_LEASES_PER_TEAM = 8;
inline constexpr int MAX_PROJECT_LEASES_PER_TEAM = 3;  // leases of every kind but "rampart"
inline constexpr std::size_t MAX_LEASES = 24;
inline constexpr std::size_t MAX_NON_RAMPART_LEASES = 12;  // stored leases at which other kinds stop
inline constexpr double MIN_PROJECT_SPACING = 7.0;
inline constexpr std::size_t MUTATION_HISTORY = 32;
inline constexpr double MUTATION_WINDOW = 10.0;
inline constexpr int MAX_MUTATION_REQUEST = 128;
inline constexpr int MUTATION_BUDGET = 256;
inline constexpr int MUTATION_FOLD_CAP = MUTATION_BUDGET + 1;  // a folded entry at the cap refuses everything
inline constexpr std::size_t MAX_TEAM_EVENTS = 256;

inline Identity identity(const PlayerSnapshot& player) {
  return {player.player_id, player.generation, player.life_id};
}

enum class TaskStage : std::uint8_t { APPROACH, EXECUTE, CONFIRM, USE };

std::string_view task_stage_value(TaskStage stage);

// The one output of the team layer to the brain.
struct TacticalOrder {
  std::int64_t task_id = 0;  // 0: an order of no task (following a partner, a shelter hold)
  std::string role{};
  Vector3 goal{};
  std::optional<Vector3> look{};
  BotAction action{};
  double arrival_radius = 1.5;
  bool hold = false;
  bool urgent = false;
  std::int64_t tool_id = -1;
  bool operator==(const TacticalOrder&) const = default;
};

// The lease of one team project; its id is the owning task's id.
struct TeamProject {
  std::int64_t project_id = 0;
  int team = 0;
  std::string kind{};
  Identity owner{};
  Vector3 position{};
  Vector3 lane{};
  double created_at = 0.0;
  double expires_at = 0.0;
  TaskStage stage = TaskStage::APPROACH;
  std::map<Identity, double> participants{};  // supporter -> time until which it is attached
  std::vector<VoxelCoordinate> cells{};
  double last_progress_at = 0.0;
  std::set<Identity> used_by{};
};

struct TeamEvent {
  std::string kind{};
  std::int64_t task_id = 0;
  std::string reason{};
  double at = 0.0;
  bool operator==(const TeamEvent&) const = default;
};

struct MutationEntry {
  double at = 0.0;
  int cells = 0;
};

// Slot (player id, generation) -> (alive and spawned, life id) for every
// player of the current frame.
using ObservedSlots = std::map<std::pair<std::int64_t, std::int64_t>, std::pair<bool, std::int64_t>>;

class TeamTasks {
 public:
  // Drops lapsed leases, leases whose owner is seen dead or in another life,
  // and stale participants. An owner missing from the frame keeps its lease
  // until it lapses.
  void expire(double now, const ObservedSlots& observed);
  // Admits a new lease under the per-team limits; true when stored.
  bool reserve(TeamProject project);
  // Whether `team` may request `cells` more terrain edits now; also prunes
  // that team's history of entries 10 seconds old or older.
  bool allow_mutation(int team, double now, int cells);
  void record_mutation(int team, double now, int cells);
  void event(std::string_view kind, std::int64_t task_id, std::string_view reason, double now);

  TeamProject* find(std::int64_t project_id);
  const TeamProject* find(std::int64_t project_id) const;
  void remove(std::int64_t project_id);
  // The counter of a name; 0 for a name never counted.
  std::int64_t metric(std::string_view name) const;
  double mischief_ready_at(int team) const;

  std::vector<TeamProject> projects{};  // insertion order, at most MAX_LEASES
  std::map<int, double> mischief_ready{};
  std::map<int, std::deque<MutationEntry>> mutation_times{};
  std::map<std::string, std::int64_t, std::less<>> metrics{};
  std::deque<TeamEvent> events{};  // the last MAX_TEAM_EVENTS
};

}  // namespace tf::bots
