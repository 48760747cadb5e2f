#pragma once

// Where an authored structure goes, and the construction sites that the bots
// of one team build together.
//
// `find_schematic_site` fits a schematic near a point on ground that is flat
// enough, away from protected points, other sites and living bodies, trying
// quarter turns, and plans the best fits. It only computes: nothing is
// registered until a caller adopts the choice. `SchematicSites` is the
// worker's book of sites of both sides: each builder holds at most one step of
// a site's plan at a time, stands where no other builder stands, and reports
// how its step went. Per-team caps, a pause between optional sites and a
// minimum spacing keep sites rare; a site is given up after too many refused
// steps, a long time without progress, the end of its lifetime or repeated
// hits on its builders. Nothing here changes the map: the gameplay server
// validates every block a builder later requests.

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/skills/bot_identity.h"
#include "bots/skills/build_planner.h"

namespace tf::bots::schematics {

inline constexpr int MAX_SITES = 8;
inline constexpr int MAX_ACTIVE_PER_TEAM = 3;
inline constexpr double OPTIONAL_TEAM_COOLDOWN = 45.0;
inline constexpr double SITE_SEPARATION = 10.0;
inline constexpr double SITE_IDLE_TIMEOUT = 45.0;
inline constexpr double STEP_CLAIM_SECONDS = 9.0;
inline constexpr double STEP_BACKOFF = 3.0;
inline constexpr int STEP_MAX_FAILURES = 5;
inline constexpr int SITE_MAX_FAILURES = 16;
inline constexpr double UNDER_FIRE_WINDOW = 15.0;
inline constexpr int UNDER_FIRE_LIMIT = 4;
inline constexpr int MAX_SITE_CANDIDATES = 12;
inline constexpr int MAX_PLANNED_CANDIDATES = 2;
inline constexpr double BUILDER_RADIUS = 28.0;
inline constexpr double BUILDER_LAPSE = 6.0;
inline constexpr double SITE_COMPLETE_SHARE = 0.85;
inline constexpr double SITE_TTL = 120.0;
inline constexpr double SITE_PRIORITY = 0.8;
inline constexpr int GROUND_SPAN = 3;
inline constexpr std::size_t UNDER_FIRE_MEMORY = 16;
inline constexpr std::size_t SITE_HISTORY = 64;
inline constexpr int CLAIM_STAND_TRIES = 6;  // candidate steps given a stand search per pass

using tf::bots::Identity;

// The owner of a site that strategy code asked for.
inline constexpr Identity NO_OWNER{};

using BotSlot = std::pair<std::int64_t, std::int64_t>;  // (player id, generation)
// (player id, generation) -> life id of every player alive and spawned now.
using AliveLives = std::map<BotSlot, std::int64_t>;

// The support z under column (x, y) nearest to a body at height `near_z`:
// tried nearest to near_z + 2.25 (rounded half to even) first, the higher
// voxel first at equal distance, within `span`; none without a stand there.
std::optional<int> ground_under(Occupancy solid, int x, int y, double near_z, int span = GROUND_SPAN);

// The columns inside a shelter that its occupant may stand in: keep-clear
// columns of the lowest layer within max(1, R - 1) of the occupant's column,
// R being the schematic's reach from its anchor. Empty without an occupant.
ColumnSet interior_columns(const Placement& placement);

struct SiteChoice {
  BuildPlan plan;  // feasible; its placement is the fit
  const Placement& placement() const { return plan.placement; }
};

struct KeepAway {
  Vector3 point{};
  double radius = 0.0;
};

struct SiteSearch {
  std::pair<double, double> facing{1.0, 0.0};  // horizontal, toward the threat
  bool exact = false;                          // the centre column only
  bool any_rotation = true;
  std::vector<KeepAway> keep_away{};  // build cells stay out of these circles
  CellSet reserved{};                 // no build or keep-clear cell here
  std::vector<Vector3> bodies{};      // body positions of living players
  std::optional<Vector3> occupant_body{};
  int max_candidates = MAX_SITE_CANDIDATES;
  std::int64_t seed = 0;
};

// The best feasible fit near the body-height point `centre`, or none.
std::optional<SiteChoice> find_schematic_site(Occupancy solid, const Schematic& schematic,
                                              const Vector3& centre, const SiteSearch& search = {});

struct StepClaim {
  Identity builder{};
  double until = 0.0;
  Node stand{};
};

struct SiteStatus {
  int site_id = 0;
  std::string name{};
  int team = 0;
  std::string purpose{};
  Cell anchor{};
  int rotation = 0;
  int steps = 0;
  int done = 0;
  int skipped = 0;
  std::optional<int> remaining_cells{};  // none without an occupancy
  int lines_built = 0;
  int singles_built = 0;
  int line_cells = 0;
  int single_cells = 0;
  int builders = 0;  // players who placed cells
  double completed_at = 0.0;
  std::string abandoned{};
  double created_at = 0.0;
  std::string outcome{};  // history entries: "completed" or "abandoned:<reason>"
  double at = 0.0;        // history entries: when it finished
};

struct SchematicSite {
  int site_id = 0;
  int team = 0;
  BuildPlan plan;
  std::string purpose{};
  Identity owner{};
  double created_at = 0.0;
  double expires_at = 0.0;
  double priority = SITE_PRIORITY;
  std::string requester{};                    // empty for sites that bots start themselves
  std::set<std::int64_t> builders_allowed{};  // empty: anyone of the team
  std::optional<Identity> occupant{};
  int max_builders = 3;
  std::optional<Region> region{};
  std::map<int, StepClaim> claims{};
  std::map<int, double> backoff{};
  std::map<int, int> failures{};
  std::set<int> skipped{};
  std::set<int> done{};
  std::map<Identity, double> builders{};  // when each last worked here
  int lines_built = 0;
  int singles_built = 0;
  int line_cells = 0;
  int single_cells = 0;
  std::map<std::int64_t, int> cells_by_builder{};
  std::deque<double> under_fire{};  // the last UNDER_FIRE_MEMORY hit times
  double progress_at = 0.0;
  double completed_at = 0.0;
  std::string abandoned{};
  int total_failures = 0;

  const std::string& name() const { return plan.placement.name(); }
  const Placement& placement() const { return plan.placement; }
  bool active() const { return abandoned.empty() && completed_at == 0.0; }
  // Where a body stands on the anchor column's ground.
  Vector3 centre() const;
  // Build cells and keep-clear cells.
  std::vector<Cell> cells() const;
  SiteStatus status(std::optional<Occupancy> solid = std::nullopt) const;
};

struct SiteOptions {
  double ttl = SITE_TTL;
  double priority = SITE_PRIORITY;
  std::string requester{};
  std::set<std::int64_t> builders_allowed{};
  std::optional<Identity> occupant{};
  bool optional = true;
};

// A construction the cooperative layer may choose: join a site that exists,
// or register a searched choice. Making one changes nothing; `adopt` does.
struct SiteProposal {
  int team = 0;
  int join_site_id = 0;                // above 0: join this site
  std::optional<SiteChoice> choice{};  // otherwise: register this
  std::string purpose{};
  Identity owner{};
  std::optional<Vector3> search_point{};  // spacing from the team's sites, checked again on adoption
  SiteOptions options{};
};

struct ClaimRequest {
  std::vector<Vector3> others{};  // other living bodies near the site
  bool prefer_inside = false;     // the occupant stands inside its shelter
  std::int64_t seed = 0;
};

struct ClaimedStep {
  const BuildStep* step = nullptr;
  Node stand{};
};

struct RequestOptions {
  std::pair<double, double> facing{1.0, 0.0};
  std::optional<int> rotation{};  // given: fitted at the anchor column itself
  bool exact = true;
  std::string purpose{};
  std::string requester = "strategy";
  std::set<std::int64_t> builders{};
  double priority = 0.95;
  double ttl = 90.0;
  Identity owner = NO_OWNER;
};

class SchematicSites {
 public:
  int optional_started(int team) const;
  std::vector<SchematicSite*> active_sites(int team);
  bool can_start(int team, double now, bool optional = true,
                 const std::optional<Vector3>& position = std::nullopt) const;
  // Registers a planned site; null when the plan is infeasible or the team
  // may not start it now. Spacing is the caller's check, made before searching.
  SchematicSite* create(int team, const BuildPlan& plan, const std::string& purpose, const Identity& owner,
                        double now, const SiteOptions& options = {});
  // Joins or registers the proposal for `builder`, entering it among the
  // builders; null when the site has gone or may no longer be started.
  SchematicSite* adopt(const SiteProposal& proposal, const Identity& builder, double now);
  // A team's next optional start waits at least until `until`.
  void hold_optional(int team, double until);
  // Plans a catalogue name (or a schematic) at `anchor` for strategy code and
  // registers it without the optional pause.
  SchematicSite* request(Occupancy solid, int team, std::string_view name, const Vector3& anchor, double now,
                         const RequestOptions& options = {});
  SchematicSite* request(Occupancy solid, int team, const Schematic& schematic, const Vector3& anchor,
                         double now, const RequestOptions& options = {});
  // A ready placement is planned where it lies.
  SchematicSite* request(Occupancy solid, int team, const Placement& placement, double now,
                         const RequestOptions& options = {});
  void cancel(int site_id, std::string_view reason = "cancelled");
  CellSet reserved_cells(int team, int exclude = -1) const;
  void refresh(Occupancy solid, double now, const AliveLives* alive = nullptr);
  void forget(const BotSlot& slot);
  void forget(const Identity& builder) { forget(builder.slot()); }
  SchematicSite* site_for(int team, std::int64_t player_id, const Vector3& position,
                          bool requested_only = false);
  std::optional<ClaimedStep> claim(SchematicSite& site, const Identity& builder, const Vector3& position,
                                   Occupancy solid, double now, const ClaimRequest& request = {});
  void extend_claim(SchematicSite& site, int step_index, const Identity& builder, double now);
  void release(SchematicSite& site, int step_index, const Identity& builder);
  void step_built(SchematicSite& site, int step_index, const Identity& builder, int placed, double now);
  void step_failed(SchematicSite& site, int step_index, const Identity& builder, std::string_view reason,
                   double now);
  // Records a hit on a builder; true when this hit makes the site give up.
  bool under_fire(SchematicSite& site, double now);

  SchematicSite* find(int site_id);
  const std::map<int, SchematicSite>& sites() const { return sites_; }
  double team_ready(int team) const;
  int counter(const std::string& name) const;
  const std::deque<SiteStatus>& history() const { return history_; }

 private:
  void abandon(SchematicSite& site, std::string_view reason);
  void finish(const SchematicSite& site, std::string outcome, double at);
  void count(const std::string& name, int amount = 1);
  SchematicSite* register_request(Occupancy solid, int team, const Schematic& schematic,
                                  const Vector3& anchor, double now, const RequestOptions& options);
  SchematicSite* register_plan(int team, const std::optional<BuildPlan>& plan, double now,
                               const RequestOptions& options);

  std::map<int, SchematicSite> sites_;  // ids grow, so this is creation order
  int next_id_ = 1;
  std::map<int, double> team_ready_;
  std::map<int, int> optional_counts_;
  std::map<std::string, int> metrics_;
  std::deque<SiteStatus> history_;
};

}  // namespace tf::bots::schematics
