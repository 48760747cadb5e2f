#pragma once

// Terrain projects of the cooperative layer: the small constructions and digs
// an idle bot proposes toward its lane (a rampart at its refuge, a sniper's
// outpost, a bridge, a breach, a prefab cover or strongpoint) and the rare
// decorative block near teammates. The site finders choose the places; these
// kinds decide when to ask which finder, score the result, and carry the task
// through approach, build, confirmation and use.

#include <optional>
#include <string_view>

#include "bots/strategy/cooperative_behavior.h"

namespace tf::bots {

inline constexpr double PROJECT_MIN_SCORE = 0.35;
inline constexpr double RAMPART_REACH = 14.0;     // from the refuge
inline constexpr double OUTPOST_MIN_LANE = 18.0;  // a nearer lane needs no sniper's post
inline constexpr int COVER_MIN_BLOCKS = 6;
inline constexpr double COVER_MIN_CREATIVITY = 0.35;
inline constexpr double PROJECT_OBJECTIVE_CLEARANCE = 10.0;
inline constexpr double MINE_OBJECTIVE_CLEARANCE = 12.0;
inline constexpr double PROJECT_LEASE = 25.0;
inline constexpr double OUTPOST_LEASE = 24.0;
inline constexpr double OUTPOST_LEASE_PER_CAUTION = 48.0;
inline constexpr double PROJECT_STALL = 8.0;
inline constexpr double PROGRESS_STEP = 0.5;
inline constexpr double RAMPART_STAND_RADIUS = 1.25;
inline constexpr double SITE_STAND_RADIUS = 1.5;
inline constexpr double MINE_FRIEND_CLEARANCE = 6.0;
inline constexpr double SECURITY_SPACING = 15.0;  // between two devices of a team
inline constexpr double COVER_QUIET = 5.0;
inline constexpr double OUTPOST_QUIET = 8.0;
inline constexpr double OUTPOST_QUIET_PER_CAUTION = 12.0;

inline constexpr int DECORATION_MIN_BLOCKS = 30;
inline constexpr double DECORATION_FRIEND_RANGE = 18.0;
inline constexpr double DECORATION_MIN_CREATIVITY = 0.6;
inline constexpr double DECORATION_MAX_PRESSURE = 0.1;
inline constexpr double DECORATION_OBJECTIVE_CLEARANCE = 24.0;
inline constexpr std::int64_t DECORATION_PERIOD = 47;   // seconds between a bot's windows
inline constexpr std::int64_t DECORATION_STAGGER = 13;  // seconds of window offset per player id
inline constexpr double DECORATION_TEAM_PAUSE = 90.0;
inline constexpr double DECORATION_LEASE = 8.0;

class TerrainProjectKinds : public TeamTaskKinds {
 public:
  // Whether step() serves tasks of `kind`.
  static bool owns_kind(std::string_view kind);

  std::optional<_Task> project_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> decoration_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> step(Coordinator& coop, const TaskContext& context) override;

  // Places the site's prefab, or ends the task when the team's edit budget
  // cannot take its cells.
  static std::optional<TacticalOrder> _prefab(Coordinator& coop, const TaskContext& context, _Task& task,
                                              const ProjectSite& site);

  // The decoration window of a bot: the whole second of now + 13 x player id
  // is a multiple of 47.
  static bool decoration_window(double now, std::int64_t player_id);
};

}  // namespace tf::bots
