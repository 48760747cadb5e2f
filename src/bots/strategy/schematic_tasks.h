#pragma once

// Construction tasks of the cooperative layer: bots of one team build authored
// structures together at the team's construction sites, a protected player
// boxes itself into a shelter that its guards help to build, and a sniper
// takes the spot of a finished overwatch structure.
//
// A bot joins or starts a site, claims one step of its plan, walks to the
// step's stand, requests one block action and confirms it from its own
// player snapshot and the worker's copy of the world. Looking for a task only
// fits and plans: the site is registered or joined when the coordinator
// adopts the task, so a candidate that loses the choice leaves the registry
// as it was.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/skills/schematic_sites.h"
#include "bots/strategy/cooperative_behavior.h"

namespace tf::bots {

inline constexpr double SCHEMATIC_TASK_SECONDS = 30.0;
inline constexpr double SCHEMATIC_CLAIM_SECONDS = 20.0;
inline constexpr double SCHEMATIC_RESULT_SECONDS = 25.0;
inline constexpr int SCHEMATIC_MAX_FAILED_STEPS = 3;
inline constexpr double STAND_NEAR_HORIZONTAL = 0.75;
inline constexpr double STAND_NEAR_VERTICAL = 0.7;
inline constexpr double STAND_BLOCKED_SECONDS = 3.0;
inline constexpr double APPROACH_STALL_SECONDS = 8.0;
inline constexpr double APPROACH_PROGRESS = 0.3;
inline constexpr double STEP_AIM_OFFSET = 0.49;
inline constexpr double SHELTER_STANDING_SHARE = 0.7;
inline constexpr double OVERWATCH_HOLD_SECONDS = 25.0;
inline constexpr double OCCUPY_STALL_SECONDS = 14.0;
inline constexpr int SITE_SCAN_PLAYERS = 48;

// The coordinator's construction sites: the worker's registry of both teams.
class SchematicSiteBook final : public TeamConstructionSites {
 public:
  void forget(std::int64_t player_id, std::int64_t generation) override;
  void refresh(const SimpleVoxelWorld& world, double now,
               const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>& alive) override;
  void under_fire(std::int64_t site_id, double now) override;
  void leave(std::int64_t site_id, int step_index, const Identity& builder) override;
  CellSet reserved_cells(int team) const override;

  // For strategy code: a site planned at `anchor` (requester "strategy"
  // unless given), cancelling one, and a site's state over the live world.
  schematics::SchematicSite* request_schematic(const SimpleVoxelWorld& world, int team, std::string_view name,
                                               const Vector3& anchor, double now,
                                               schematics::RequestOptions options = {});
  void cancel_schematic(int site_id, std::string_view reason = "cancelled");
  std::optional<schematics::SiteStatus> schematic_status(const SimpleVoxelWorld& world, int site_id);

  schematics::SchematicSites registry{};
};

// The factory of CooperativeServices::make_sites that gives the coordinator
// the registry.
std::unique_ptr<TeamConstructionSites> make_schematic_site_book();

// The registry behind a coordinator, or null when it was built with another
// kind of construction sites.
schematics::SchematicSites* schematic_registry(CooperativeBehavior& coop);

// The site the life's task works on, or null.
schematics::SchematicSite* task_site(CooperativeBehavior& coop, const _Task& task);

class SchematicTaskKinds : public TeamTaskKinds {
 public:
  // The task kinds whose step this class serves.
  static bool owns_kind(std::string_view kind);

  std::optional<_Task> schematic_task(Coordinator& coop, const TaskContext& context, bool critical,
                                      const std::optional<Vector3>& lane) override;
  std::optional<TacticalOrder> shelter_hold(Coordinator& coop, const TaskContext& context) override;
  bool schematic_allowed(Coordinator& coop, const TaskContext& context) override;
  bool site_finished(Coordinator& coop, const TaskContext& context, const _Task& task) override;
  std::optional<TacticalOrder> step(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> schematic_step_result(Coordinator& coop, const TaskContext& context,
                                                     bool success, std::string_view reason) override;

  // What an offered task does once adopted: join a site or register one.
  struct Offer {
    std::int64_t task_id = 0;
    schematics::SiteProposal proposal{};
    std::string name{};  // the schematic's name
  };
  // The offer of the latest task this coordinator was offered, if any.
  const Offer* offer_of(const Coordinator& coop) const;

 private:
  // Registers or joins the site of the offer made for the life's task.
  schematics::SchematicSite* adopt_offer(Coordinator& coop, const TaskContext& context);
  // Walks to the claimed step's stand and requests the step from there.
  std::optional<TacticalOrder> work_at_stand(Coordinator& coop, const TaskContext& context,
                                             schematics::SchematicSite& site);

  std::map<const Coordinator*, Offer> offers_{};
};

// ---- the tests and computations of the construction tasks

// The first "vip" objective of the player's team.
const ObjectiveSnapshot* _own_vip(const PerceptionFrame& frame, const PlayerSnapshot& player);
// Points to keep structures away from, with their radii.
std::vector<schematics::KeepAway> _keep_away(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                             const std::optional<Vector3>& ring_centre = std::nullopt);
bool _vip_can_shelter(const PerceptionFrame& frame, const PlayerSnapshot& player);
std::pair<double, double> _facing_to(const Vector3& origin, const Vector3& target);
std::pair<double, double> _threat_facing(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                         const std::optional<ModeBotDecision>& strategic);
// The player's body (the server's block placement test) covers one of the cells.
bool _body_in(const PlayerSnapshot& player, const std::vector<schematics::Cell>& cells);
// The block colour argument of a palette token: "rgb:" and six lower-case hex
// digits, or empty for the builder's team colour.
std::string _colour_argument(std::string_view token);

}  // namespace tf::bots
