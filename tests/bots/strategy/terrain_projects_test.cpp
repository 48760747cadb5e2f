/*
 * Runs a bot through terrain projects on a small field and checks which project it picks, how the
 * project moves from phase to phase and how it ends. Field joins CooperativeBehavior to a server
 * that it acts out itself: decide() stamps the frame, asks for an order and carries out the
 * order's request at once, so that the following decide() finds the blocks or the device in place.
 * Tests are therefore chains of decide() calls with rising times. Nothing walks the bot, so a test
 * moves it by hand between two calls. Many limits are probed with one value just inside and one
 * just outside.
 */
#include "bots/strategy/terrain_projects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "bots/nav/world_fixtures.h"
#include "bots/skills/prefab_shapes.h"
#include "bots/strategy/behavior_memory.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::FIELD_TOP;

constexpr std::int64_t BOT = 5;
constexpr int OUR_TEAM = 1;
constexpr int THEIR_TEAM = 2;
constexpr int X = 256;
constexpr int Y = 256;
// Smaller z is higher: the body is 2.25 above FIELD_TOP, the level of the ground cells.
constexpr double BODY_Z = FIELD_TOP - 2.25;

// A body standing on the field, `dx` and `dy` columns from the bot's spawn.
Vector3 at(double dx, double dy) {
  // The half block puts the body in the middle of its column instead of on the edge between two.
  return {X + 0.5 + dx, Y + 0.5 + dy, BODY_Z};
}

// A construct three wide along y and two high, anchored at its lower middle.
PrefabGeometry small_wall() {
  std::vector<Cell> cells;
  // Three columns by two levels make six cells, the number the cover and budget tests rely on. The
  // cell at 0, 0, 0 is the anchor.
  for (int y = -1; y <= 1; ++y)
    for (int z = -1; z <= 0; ++z) cells.push_back({0, y, z});
  return test::turned_prefab("prefab_small_wall", std::move(cells));
}

// The behaviour memory of the cooperative layer, seeded with task outcomes.
struct RecallingMemory final : LifeMemory {
  BehaviorMemory memory;
  // When false, outcomes reported during the test are dropped. Outcomes seeded by new_memory()
  // still get in, because it clears the flag after the seeding.
  bool keep_outcomes = true;
  void observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
               const PlayerSnapshot* visible) override {
    memory.observe(frame, player, visible);
  }
  std::optional<Vector3> contact(const Vector3& position, double now) const override {
    const std::optional<Contact> c = memory.contact(position, now);
    return c ? std::optional<Vector3>(c->position) : std::nullopt;
  }
  double penalty(std::string_view kind, const Vector3& position, double now) const override {
    return memory.penalty(kind, position, now);
  }
  void record(std::string_view kind, const Vector3& position, double now, bool success) override {
    if (keep_outcomes) memory.record(kind, position, now, success);
  }
  double pressure() const override { return memory.pressure(); }
};

// One bot on a flat field with the coordinator and these kinds, and a server
// that carries out every request it sends: blocks, lines and constructs turn
// solid in the worker's world, deployables appear as the bot's entities.
class Field {
 public:
  explicit Field(std::vector<VoxelChange> cells = {}) {
    MapSnapshot snapshot = test::field_snapshot(std::move(cells));
    snapshot.prefab_geometry = {small_wall()};
    // The construct shapes must be in the snapshot before this load, since serve() reads them back
    // from the world.
    world.load(snapshot);
    frame.map_epoch = 1;
    frame.mode_epoch = 1;
    frame.players.push_back(member(BOT, at(0, 0)));
    PlayerSnapshot& me = bot();
    me.loadout = {BLOCK_TOOL};
    me.blocks = 50;
    me.ammo_clip = 10;
  }
  // The coordinator is built on this object's world and its memory callback captures this, so a
  // copy would still call back into the first Field.
  Field(const Field&) = delete;

  static PlayerSnapshot member(std::int64_t id, const Vector3& position, int team = OUR_TEAM) {
    PlayerSnapshot p;
    p.player_id = id;
    p.generation = 1;
    p.life_id = 1;
    p.team = team;
    p.alive = p.spawned = p.grounded = true;
    p.is_bot = true;
    p.health = 100;
    p.position = p.eye = position;
    return p;
  }

  // The bot is the first player in the frame and decide() asks on behalf of that one, so other
  // players have to be added behind it.
  PlayerSnapshot& bot() { return frame.players.front(); }
  void place(const Vector3& position) { bot().position = bot().eye = position; }
  // The decision stays in force for each later decide() until it is replaced. Without a call to
  // this the coordinator gets no strategic decision at all.
  void lane_at(const Vector3& lane, std::string directive = "") {
    ModeBotDecision decision;
    decision.position = lane;
    decision.role = "tdm_squad_support";
    decision.directive = std::move(directive);
    strategic = decision;
  }
  void objective(std::string kind, const Vector3& position, int team = OUR_TEAM) {
    ObjectiveSnapshot o;
    o.kind = std::move(kind);
    o.team = team;
    o.position = position;
    frame.objectives.push_back(o);
  }
  void profile(double creativity, double teamwork, double caution) {
    BotProfile p;
    p.caution = caution;
    p.teamwork = teamwork;
    p.creativity = creativity;
    frame.profile = p;
  }
  void set(const std::vector<Cell>& cells, bool solid) {
    WorldDelta delta;
    delta.map_epoch = 1;
    // The version rises with each call, so no two deltas carry the same one.
    delta.topology_version = ++version_;
    for (const Cell& c : cells) delta.changed_cells.push_back({c.x, c.y, c.z, solid});
    world.apply(delta);
  }
  bool solid(const Cell& c) const { return world.solid_cell(c.x, c.y, c.z); }

  // The request is served after the order has been made, so the order returned here cannot reflect
  // its own result. The acknowledgement and the new blocks show in the next call, which is why
  // building and finishing take two decisions in the tests.
  std::optional<TacticalOrder> decide(double now, const PlayerSnapshot* visible = nullptr) {
    frame.created_at = now;
    frame.frame_id = next_frame_++;
    std::optional<TacticalOrder> order = coop.decide(frame, frame.players.front(), visible, strategic);
    if (order) serve(order->action);
    return order;
  }

  // The pointer is followed without a check, so the bot's life must already be known to the
  // coordinator. The tests call decide() at least once first; task() and kind() need the same.
  _Life& life() { return *coop.find_life(BOT, 1); }
  std::optional<_Task>& task() { return life().task; }
  std::string kind() { return task() ? task()->kind : "none"; }
  std::vector<std::string> events(std::string_view kind) const {
    std::vector<std::string> out;
    for (const TeamEvent& e : coop.teams.events) {
      if (e.kind == kind) out.push_back(e.reason);
    }
    return out;
  }
  // Gives an empty string when no event of this kind was logged, so a comparison with a reason
  // then fails instead of reading past the list.
  std::string last_event(std::string_view kind) const {
    const auto all = events(kind);
    return all.empty() ? "" : all.back();
  }
  // Every action the bot has requested, in order.
  std::vector<BotAction> requests{};

  // The order of these members matters: world and kinds are used to build coop, so they must be
  // declared before it.
  SimpleVoxelWorld world;
  std::vector<TaskOutcome> recalled{};  // outcomes every new life's memory starts with
  std::shared_ptr<TerrainProjectKinds> kinds = std::make_shared<TerrainProjectKinds>();
  bool remember_outcomes = true;
  // new_memory() reads recalled and remember_outcomes at the time it is called, not when the Field
  // is built. Tests set both before the first decide(), or the bot's memory would be made without
  // them.
  CooperativeBehavior coop{world, {.kinds = kinds, .make_memory = [this] { return new_memory(); }}};
  PerceptionFrame frame;
  std::optional<ModeBotDecision> strategic{};
  bool accept = true;

 private:
  std::unique_ptr<LifeMemory> new_memory() {
    auto memory = std::make_unique<RecallingMemory>();
    for (const TaskOutcome& o : recalled) memory->record(o.kind, o.position, o.time, o.success);
    memory->keep_outcomes = remember_outcomes;
    return memory;
  }

  // Rounding down, not toward zero, makes a point anywhere inside a block give that block, also
  // for negative coordinates.
  static Cell cell_of(const Vector3& p) {
    return {static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
            static_cast<int>(std::floor(p.z))};
  }

  // An order may repeat a request that was already carried out, so ids not above the last one
  // served are ignored and requests holds each one once. The answer goes into the bot's snapshot,
  // which is part of the next frame.
  void serve(const BotAction& action) {
    PlayerSnapshot& me = bot();
    if (action.kind == BotActionKind::NONE || action.request_id <= me.last_action_request_id) return;
    requests.push_back(action);
    me.last_action_request_id = action.request_id;
    me.last_task_accepted = accept;
    me.last_action_reason = accept ? "" : "service_rejected";
    if (!accept) return;
    std::vector<Cell> cells;
    if (action.kind == BotActionKind::BUILD) {
      cells.push_back(cell_of(*action.position));
    } else if (action.kind == BotActionKind::BUILD_LINE) {
      const Cell a = cell_of(*action.position);
      const Cell b = cell_of(*action.end_position);
      // The longest axis sets the number of steps, so the line has no holes along it and includes
      // both ends. From x 257 to 260 there are 3 steps and i runs from 0 to 3, which gives four
      // cells.
      const int steps = std::max({std::abs(b.x - a.x), std::abs(b.y - a.y), std::abs(b.z - a.z)});
      for (int i = 0; i <= steps; ++i) {
        // A line that starts and ends in the same cell has no steps, and the division would be by
        // zero.
        const double t = steps == 0 ? 0.0 : static_cast<double>(i) / steps;
        cells.push_back({static_cast<int>(std::lround(a.x + (b.x - a.x) * t)),
                         static_cast<int>(std::lround(a.y + (b.y - a.y) * t)),
                         static_cast<int>(std::lround(a.z + (b.z - a.z) * t))});
      }
    } else if (action.kind == BotActionKind::PLACE_PREFAB) {
      // The world is searched under the lower-case name. A name it does not hold makes at() throw,
      // which fails the test.
      std::string name = action.argument;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      const PrefabGeometry& shape = world.prefab_geometry().at(name);
      // Counts quarter turns and wraps them to 0 to 3. A yaw of minus half pi rounds to -1, and -1
      // & 3 is 3, the same turn as three quarters forward.
      const auto quarter = static_cast<std::size_t>(std::lround(action.yaw / (std::numbers::pi / 2.0)) & 3);
      const Cell anchor = cell_of(*action.position);
      for (const Cell& c : shape.cells_by_yaw[quarter])
        cells.push_back({c.x + anchor.x, c.y + anchor.y, c.z + anchor.z});
    } else if (action.kind == BotActionKind::DEPLOY) {
      EntitySnapshot device;
      // The request was added to the list before this, so its size differs for each device.
      // Starting from 1000 keeps clear of the id 50 that a test gives to a turret of its own.
      device.entity_id = 1000 + static_cast<std::int64_t>(requests.size());
      device.team = me.team;
      device.owner_id = me.player_id;
      device.tool_id = action.tool_id;
      device.position = *action.position;
      frame.entities.push_back(device);
    }
    set(cells, true);
  }

  std::int64_t version_ = 0;
  std::int64_t next_frame_ = 1;
};

// ---- choosing a project

TEST(TerrainProjectChoice, ARampartIsProposedFromFourteenBlocksOfTheRefugeAndNoFarther) {
  // The bot carries a construct as well, so beyond the distance it turns to a cover instead of
  // ending with nothing. The half block between the two cases brackets the limit.
  for (const auto& [away, expected] : {std::pair{14.0, "rampart"}, std::pair{14.5, "cover"}}) {
    Field f;
    f.bot().loadout = {BLOCK_TOOL, PREFAB_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    f.objective("zombie_refuge", at(-away, 0));
    f.lane_at(at(40, 0), "fortify");
    f.decide(10.0);
    EXPECT_EQ(f.kind(), expected) << away;
  }
}

TEST(TerrainProjectChoice, ASniperTakesAnOutpostOnlyForALaneBeyondEighteen) {
  // The ground under every spot the outpost search tries, reserved by a
  // teammate's rampart: the search fails where it runs at all.
  std::vector<Cell> spots;
  // The lane runs along x, so forward is added to x and side to y. If the search tried a spot that
  // is not listed here, the last case below would find an outpost instead of nothing.
  for (const auto& [forward, side] : std::vector<std::pair<int, int>>{{0, 0},
                                                                      {0, 3},
                                                                      {0, -3},
                                                                      {3, 0},
                                                                      {-3, 0},
                                                                      {3, 3},
                                                                      {3, -3},
                                                                      {-3, 3},
                                                                      {-3, -3},
                                                                      {0, 6},
                                                                      {0, -6},
                                                                      {-6, 0}})
    spots.push_back({X + forward, Y + side, FIELD_TOP});
  struct Case {
    double lane;
    bool spots_taken;
    const char* expected;
  };
  // At 18 the taken spots make no difference, so the outpost search is not run and a cover is
  // chosen. At 19 it runs, and when it fails the bot gets no task at all; it does not fall back to
  // the cover.
  for (const Case& c : {Case{19.0, false, "outpost"}, Case{18.0, false, "cover"}, Case{18.0, true, "cover"},
                        Case{19.0, true, "none"}}) {
    Field f;
    f.bot().loadout = {SNIPER_TOOL, PREFAB_TOOL, BLOCK_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    f.decide(1.0);  // the first frame of the epoch clears every lease
    f.lane_at(at(c.lane, 0));
    if (c.spots_taken) {
      // The lease lies 40 blocks away and belongs to another owner, so it can get in the way only
      // through its cells.
      ASSERT_TRUE(f.coop.teams.reserve({.project_id = 1,
                                        .team = OUR_TEAM,
                                        .kind = "rampart",
                                        .owner = {40, 1, 1},
                                        .position = at(-40, 0),
                                        .expires_at = 99.0,
                                        .cells = spots}));
    }
    f.decide(2.0);
    EXPECT_EQ(f.kind(), c.expected) << c.lane << (c.spots_taken ? " with the spots taken" : "");
  }
}

TEST(TerrainProjectChoice, ProjectsNearAnObjectiveAreDroppedButRampartsAreNot) {
  Field cover;
  cover.bot().loadout = {PREFAB_TOOL};
  cover.bot().prefabs = {"prefab_small_wall"};
  cover.lane_at(at(40, 0));
  // The distance that matters is the one from the project's spot, not from the bot. The first
  // cover spot is at 2, -4 from the spawn.
  cover.objective("ctf_base", at(2, -13.5), THEIR_TEAM);  // 9.5 from the first cover spot, 13.5 from the bot
  cover.decide(1.0);
  EXPECT_EQ(cover.kind(), "none");

  Field control;
  control.bot().loadout = {PREFAB_TOOL};
  control.bot().prefabs = {"prefab_small_wall"};
  control.lane_at(at(40, 0));
  // Two blocks farther on, the base is 11.5 from the same spot and the cover is kept.
  control.objective("ctf_base", at(2, -15.5), THEIR_TEAM);
  control.decide(1.0);
  EXPECT_EQ(control.kind(), "cover");

  Field rampart;
  rampart.objective("zombie_refuge", at(-6, 0));
  // The base stands right on the refuge, as near as it can be, and the rampart is still chosen.
  rampart.objective("ctf_base", at(-6, 0), THEIR_TEAM);
  rampart.lane_at(at(40, 0), "fortify");
  rampart.decide(1.0);
  EXPECT_EQ(rampart.kind(), "rampart");
}

TEST(TerrainProjectChoice, ACoverScoresLessAfterASuccessAndNothingAfterAFailureThere) {
  struct Case {
    std::optional<bool> outcome;
    double score;  // 0: no task
  };
  // A success remembered at the same spot takes 0.30 off the score, while a failure there removes
  // the project from the choice.
  for (const Case& c : {Case{std::nullopt, 0.79}, Case{true, 0.49}, Case{false, 0.0}}) {
    Field f;
    f.bot().loadout = {PREFAB_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    f.lane_at(at(40, 0));
    // The outcome lies on the cover spot itself and is five seconds old at the decision. It has to
    // be listed before decide(), when the bot's memory is made.
    if (c.outcome) f.recalled.push_back({"cover", at(2, -4), 5.0, *c.outcome});
    f.decide(10.0);
    if (c.score == 0.0) {
      EXPECT_EQ(f.kind(), "none");
      continue;
    }
    ASSERT_EQ(f.kind(), "cover");
    EXPECT_NEAR(f.task()->score, c.score, 1e-9);
  }
}

TEST(TerrainProjectChoice, AnOutpostIsLeasedLongerTheMoreCautiousTheSniper) {
  // The three points lie on one line, 24 + 48 times the caution: 0.5 gives 48 seconds. The team's
  // lease must end together with the task.
  for (const auto& [caution, seconds] : {std::pair{0.0, 24.0}, std::pair{1.0, 72.0}, std::pair{0.5, 48.0}}) {
    Field f;
    f.bot().loadout = {SNIPER2_TOOL};
    f.profile(0.5, 0.5, caution);
    f.lane_at(at(40, 0));
    f.decide(10.0);
    ASSERT_EQ(f.kind(), "outpost") << caution;
    EXPECT_DOUBLE_EQ(f.task()->expires_at - f.task()->started_at, seconds) << caution;
    const TeamProject* lease = f.coop.teams.find(f.task()->task_id);
    ASSERT_NE(lease, nullptr);
    EXPECT_DOUBLE_EQ(lease->expires_at, 10.0 + seconds);
  }
}

// ---- carrying projects through

// A fortifying bot 8 blocks from its refuge, with a run of the wall to build.
void fortify(Field& f) {
  // The block tool is already in the loadout from the constructor of Field, so no construct is
  // needed for a rampart.
  f.bot().blocks = 20;
  f.objective("zombie_refuge", at(-8, 0));
  f.lane_at(at(40, 0), "fortify");
}

TEST(TerrainProjectRampart, TheRunIsBuiltFromItsStandAndEndsTheTask) {
  Field f;
  fortify(f);
  const auto walk = f.decide(10.0);
  ASSERT_EQ(f.kind(), "rampart");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->role, "rampart_approach");
  EXPECT_DOUBLE_EQ(walk->arrival_radius, 1.0);
  const ProjectSite site = *f.task()->site;
  EXPECT_EQ(f.coop.teams.find(f.task()->task_id)->kind, "rampart");

  // The build is ordered from the stand of the site, so the bot is put there by hand; until then
  // the order is to approach.
  f.place(site.approach);
  const auto build = f.decide(11.0);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->role, "rampart_execute");
  EXPECT_EQ(build->action.kind, BotActionKind::BUILD_LINE);
  EXPECT_EQ(build->action.tool_id, BLOCK_TOOL);
  const Cell first = site.cells.front();
  const Cell last = site.cells.back();
  // The request carries whole cell coordinates of the first and last cell, and serve() fills in
  // the cells between them.
  EXPECT_EQ(build->action.position, (Vector3{double(first.x), double(first.y), double(first.z)}));
  EXPECT_EQ(build->action.end_position, (Vector3{double(last.x), double(last.y), double(last.z)}));
  ASSERT_EQ(f.coop.teams.mutation_times.count(OUR_TEAM), 1U);
  EXPECT_EQ(f.coop.teams.mutation_times.at(OUR_TEAM).back().cells, static_cast<int>(site.cells.size()))
      << "the request is charged to the team";

  // The run was made solid after the last decision, so this one finds it complete and ends the
  // task without a new order.
  EXPECT_FALSE(f.decide(11.5));
  EXPECT_EQ(f.kind(), "none");
  EXPECT_EQ(f.last_event("tasks_completed"), "rampart_built");
  // That is 2.5 seconds after the end at 11.5.
  EXPECT_DOUBLE_EQ(f.life().next_project, 14.0);
}

TEST(TerrainProjectRampart, ARunChangedUnderfootEndsBeforeTheBuild) {
  struct Case {
    const char* what;
    std::string reason;
    double next_project;
  };
  // A run that was merely filled holds up the next project for one second, from 10.0 to 11.0. Lost
  // support and a stalled approach cost twelve: 10.0 to 22.0 and 18.01 to 30.01.
  for (const Case& c : {Case{"filled", "run_changed", 11.0}, Case{"undermined", "support_changed", 22.0},
                        Case{"stalled", "approach_stalled", 30.01}}) {
    Field f;
    fortify(f);
    f.decide(10.0);
    ASSERT_EQ(f.kind(), "rampart");
    const ProjectSite site = *f.task()->site;
    double now = 10.0;
    if (c.reason == "run_changed") f.set({site.cells.back()}, true);
    if (c.reason == "support_changed") f.set({site.support_cells.back()}, false);
    if (c.reason == "approach_stalled") {
      ASSERT_TRUE(f.decide(18.0)) << "eight seconds without getting nearer";
      EXPECT_EQ(f.kind(), "rampart");
      now = 18.01;
    }
    // The id is read before the decision that fails, because the task is gone afterwards and the
    // lease could no longer be looked up.
    const std::int64_t id = f.task()->task_id;
    EXPECT_FALSE(f.decide(now)) << c.what;
    EXPECT_EQ(f.last_event("tasks_failed"), c.reason) << c.what;
    EXPECT_EQ(f.coop.teams.find(id), nullptr) << "the lease goes with the task";
    EXPECT_DOUBLE_EQ(f.life().next_project, c.next_project) << c.what;
  }

  // A new run may be taken a second after a changed one (by a bot that
  // does not hold the failure against the place).
  Field f;
  f.remember_outcomes = false;
  fortify(f);
  f.decide(10.0);
  const std::int64_t first = f.task()->task_id;
  f.set({f.task()->site->cells.front()}, true);
  f.decide(10.5);
  f.decide(11.2);
  EXPECT_EQ(f.kind(), "none") << "not before the second is over";
  // Takes away the separate wait between two choices, so that the decision at 11.5 depends on
  // next_project alone, one second after the failure at 10.5.
  f.life().next_evaluate = 0.0;
  f.decide(11.5);
  ASSERT_EQ(f.kind(), "rampart");
  EXPECT_NE(f.task()->task_id, first);
}

TEST(TerrainProjectBudget, ABuildThatWouldPassTheTeamsEditBudgetEndsTheTask) {
  // A rampart of 20 cells beside the bot, and a construct cover the finder
  // places (6 cells).
  std::vector<Cell> run;
  // y runs from -10 to 9, so the run has 20 cells, one level above the ground.
  for (int y = -10; y < 10; ++y) run.push_back({X + 2, Y + y, FIELD_TOP - 1});
  struct Case {
    std::string kind;
    int recorded;
    bool refused;
  };
  // The budget is 256 cells and may be used up exactly: 240 + 20 is 260 and refused, 236 + 20 is
  // 256 and allowed. The six cells of the construct give 257 and 256 in the same way.
  for (const Case& c : {Case{"rampart", 240, true}, Case{"rampart", 236, false}, Case{"cover", 251, true},
                        Case{"cover", 250, false}}) {
    Field f;
    f.bot().loadout = {BLOCK_TOOL, PREFAB_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    // Called without a lane so that the bot's life exists; the task is then put into it by hand
    // below.
    f.decide(1.0);
    ProjectSite site{.kind = "rampart", .approach = at(0, 0), .cells = run};
    if (c.kind == "cover") site = *find_prefab_cover(f.world, f.bot(), at(40, 0));
    // For the rampart the stand is the bot's own place, so the next decision goes straight to the
    // build and meets the budget check.
    f.task() = _Task{.task_id = 77,
                     .kind = c.kind,
                     .goal = site.approach,
                     .lane = at(40, 0),
                     .started_at = 1.0,
                     .expires_at = 30.0,
                     .site = site,
                     .progress_at = 1.0};
    // Recorded 4.5 seconds before the decision at 5.0, so the entry still counts in the ten-second
    // window.
    f.coop.teams.record_mutation(OUR_TEAM, 0.5, c.recorded);
    const auto order = f.decide(5.0);
    SCOPED_TRACE(c.kind + " after " + std::to_string(c.recorded));
    if (c.refused) {
      EXPECT_FALSE(order);
      EXPECT_EQ(f.last_event("tasks_failed"), "construction_budget");
      EXPECT_TRUE(f.requests.empty());
    } else {
      ASSERT_TRUE(order);
      EXPECT_EQ(order->role, c.kind + "_execute");
      EXPECT_EQ(f.requests.size(), 1U);
    }
  }
}

// A bot with a superspade before a gap of four columns toward its lane.
void before_gap(Field& f) {
  f.bot().loadout = {SUPERSPADE_TOOL, BLOCK_TOOL};
  f.lane_at(at(30, 0));
}
std::vector<VoxelChange> gap() {
  std::vector<VoxelChange> cells;
  // The pits start in the column next to the bot, so it already stands at the edge and can build
  // without walking.
  for (int i = 1; i <= 4; ++i) test::dig_pit(cells, X + i, Y);
  return cells;
}

TEST(TerrainProjectBridge, TheBridgeIsBuiltWhereTheBotStandsThenCrossed) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken while crossed" : "crossed");
    Field f(gap());
    before_gap(f);
    const auto build = f.decide(10.0);
    ASSERT_EQ(f.kind(), "bridge");
    ASSERT_TRUE(build);
    EXPECT_EQ(build->role, "bridge_execute");
    EXPECT_EQ(build->action.kind, BotActionKind::BUILD_LINE);
    const ProjectSite site = *f.task()->site;
    const std::int64_t id = f.task()->task_id;
    ASSERT_TRUE(site.landing);

    const auto cross = f.decide(10.5);
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->role, "cross_bridge");
    EXPECT_EQ(cross->goal, *site.landing);
    EXPECT_DOUBLE_EQ(cross->arrival_radius, 0.35);
    // Once the bridge stands, the lease is not given up but moves on to its use, and its position
    // changes from the building site to the landing.
    ASSERT_NE(f.coop.teams.find(id), nullptr);
    EXPECT_EQ(f.coop.teams.find(id)->stage, TaskStage::USE);
    EXPECT_EQ(f.coop.teams.find(id)->position, *site.landing);

    // The bot is halfway over when the bridge either loses its third cell or is crossed to the
    // end. The failed crossing gives up the lease.
    f.place(at(2, 0));
    if (broken)
      f.set({site.cells[2]}, false);
    else
      f.place(*site.landing);
    EXPECT_FALSE(f.decide(11.0));
    EXPECT_EQ(f.kind(), "none");
    if (broken) {
      EXPECT_EQ(f.last_event("tasks_failed"), "crossing_destroyed");
      EXPECT_EQ(f.coop.teams.find(id), nullptr);
    } else {
      EXPECT_EQ(f.last_event("tasks_completed"), "bridge_used");
      const TeamProject* lease = f.coop.teams.find(id);
      ASSERT_NE(lease, nullptr) << "teammates follow over it";
      // Twelve seconds after the crossing at 11.0, though the bot's own task is already over.
      EXPECT_DOUBLE_EQ(lease->expires_at, 23.0);
    }
  }
}

TEST(TerrainProjectBridge, ACrossingWithoutProgressStalls) {
  Field f(gap());
  before_gap(f);
  f.decide(10.0);
  f.decide(10.5);
  ASSERT_EQ(f.task()->phase, "occupy");
  // The step forward is seen at 11.0 and restarts the eight seconds, which then last until 19.0.
  // Counted from 10.5 they would have been over at 18.5.
  f.place(at(1, 0));  // onto the bridge: nearer by one block
  ASSERT_TRUE(f.decide(11.0));
  EXPECT_TRUE(f.decide(19.0));
  EXPECT_FALSE(f.decide(19.01));
  EXPECT_EQ(f.last_event("tasks_failed"), "crossing_stalled");
}

TEST(TerrainProjectBreach, TheBotWalksThroughWhileTheWallIsDug) {
  std::vector<VoxelChange> wall;
  // Five columns wide and three levels high, two columns ahead of the bot.
  for (int d = -2; d <= 2; ++d)
    for (int z = FIELD_TOP - 3; z < FIELD_TOP; ++z) wall.push_back(test::solid_cell(X + 2, Y + d, z));
  for (const bool dug : {true, false}) {
    SCOPED_TRACE(dug ? "dug" : "never dug");
    Field f(wall);
    f.bot().loadout = {SUPERSPADE_TOOL};
    f.lane_at(at(40, 0));
    const auto walk = f.decide(10.0);
    ASSERT_EQ(f.kind(), "breach");
    ASSERT_TRUE(walk);
    const ProjectSite site = *f.task()->site;
    EXPECT_EQ(walk->role, "squad_breach");
    EXPECT_EQ(walk->goal, *site.landing);
    EXPECT_EQ(walk->action.kind, BotActionKind::NONE) << "the route following digs";
    if (!dug) {
      // Exactly eight seconds without a dug cell are still allowed; the limit has to be passed.
      EXPECT_TRUE(f.decide(18.0));
      EXPECT_FALSE(f.decide(18.01));
      EXPECT_EQ(f.last_event("tasks_failed"), "no_excavation_progress");
      continue;
    }
    // Each cell dug is progress.
    f.set({site.cells.front()}, false);
    EXPECT_TRUE(f.decide(17.0));
    // More than eight seconds after the start at 10.0, but 7.5 after the dug cell was noticed at
    // 17.0.
    EXPECT_TRUE(f.decide(24.5));
    // With the last cells gone the task moves on to its use, and the lease now stands at the
    // landing, as with the bridge. Reaching that point completes it.
    f.set(site.cells, false);
    EXPECT_TRUE(f.decide(24.6));
    EXPECT_EQ(f.task()->stage, TaskStage::USE);
    EXPECT_EQ(f.coop.teams.find(f.task()->task_id)->position, *site.landing);
    f.place(*site.landing);
    EXPECT_FALSE(f.decide(24.7));
    EXPECT_EQ(f.last_event("tasks_completed"), "breach_used");
  }
}

// A bot with a construct cover to place toward a lane 40 blocks ahead.
void with_cover(Field& f) {
  // Added to the loadout rather than replacing it, so a test can list its devices first; the
  // strongpoint tests depend on that.
  f.bot().loadout.push_back(PREFAB_TOOL);
  f.bot().prefabs = {"prefab_small_wall"};
  f.lane_at(at(40, 0));
}

TEST(TerrainProjectCover, ACoverIsHeldUntilFiveQuietSecondsAndEachSightingRestartsThem) {
  PlayerSnapshot enemy = Field::member(9, at(10, 0), THEIR_TEAM);
  struct Case {
    std::optional<double> sighting;
    double last_watch;
  };
  // Without a sighting the quiet time counts from the watch begun at 10.5 and ends after 15.5. An
  // enemy seen at 13.0 moves the end to 18.0.
  for (const Case& c : {Case{std::nullopt, 15.5}, Case{13.0, 18.0}}) {
    Field f;
    with_cover(f);
    const auto place = f.decide(10.0);
    ASSERT_EQ(f.kind(), "cover");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->role, "cover_execute");
    EXPECT_EQ(place->action.kind, BotActionKind::PLACE_PREFAB);
    EXPECT_EQ(place->action.argument, "prefab_small_wall");
    const auto watch = f.decide(10.5);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->role, "cover_watch");
    EXPECT_TRUE(watch->hold);
    EXPECT_EQ(f.task()->built_cells.size(), 6U);
    if (c.sighting) {
      // Makes sure that this enemy counts for combat. Otherwise the order below would not show
      // that a held cover keeps its task in spite of one.
      ASSERT_TRUE(f.coop._combat_relevant(f.frame, f.bot(), &enemy));
      const auto seen = f.decide(*c.sighting, &enemy);
      ASSERT_TRUE(seen) << "the held cover outlasts the enemy in sight";
      EXPECT_EQ(seen->look, enemy.eye);
    }
    EXPECT_TRUE(f.decide(c.last_watch));
    EXPECT_FALSE(f.decide(c.last_watch + 0.01));
    EXPECT_EQ(f.last_event("tasks_completed"), "cover_used");
  }
}

TEST(TerrainProjectCover, ACoverBlownAwayEndsTheWatch) {
  Field f;
  with_cover(f);
  f.decide(10.0);
  f.decide(10.5);
  ASSERT_EQ(f.task()->phase, "occupy");
  // One lost cell out of the six is enough to end the watch.
  f.set({f.task()->built_cells[3]}, false);
  EXPECT_FALSE(f.decide(11.0));
  EXPECT_EQ(f.last_event("tasks_failed"), "construction_destroyed");
}

TEST(TerrainProjectStrongpoint, LandminesComeBeforeTurretsAndTurretsKeepTheirDistance) {
  struct Case {
    const char* what;
    bool mines_carried;
    int mines_held;
    bool team_turret_near;
    std::string after_cover;  // the role given once the cover stands
    bool turret_deployed;
  };
  // A bot that carries the mine tool sets no turret here: with two mines in stock it goes to lay
  // one, and with none it goes straight to the watch. The team turret stands 14.5 away, just
  // within the distance.
  for (const Case& c : {Case{"turret", false, 0, false, "strongpoint_execute", true},
                        Case{"a team turret within 15", false, 0, true, "strongpoint_watch", false},
                        Case{"landmines", true, 2, false, "secure_outpost_approach", false},
                        Case{"landmines used up", true, 0, false, "strongpoint_watch", false}}) {
    SCOPED_TRACE(c.what);
    Field f;
    f.bot().loadout = {ROCKET_TURRET_TOOL};
    if (c.mines_carried) f.bot().loadout.push_back(LANDMINE_TOOL);
    f.bot().deployable_stock = {{ROCKET_TURRET_TOOL, 1}, {LANDMINE_TOOL, c.mines_held}};
    with_cover(f);
    if (c.team_turret_near) {
      EntitySnapshot turret;
      turret.entity_id = 50;
      turret.team = OUR_TEAM;
      turret.owner_id = 40;
      turret.tool_id = ROCKET_TURRET_TOOL;
      turret.position = at(-14.5, 0);
      f.frame.entities.push_back(turret);
    }
    f.decide(10.0);
    ASSERT_EQ(f.kind(), "strongpoint");
    // The first decision placed the cover. This one finds it standing and shows what comes after
    // it.
    const auto next = f.decide(10.5);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->role, c.after_cover);
    // Looks through the requests made so far, so a turret deployed at an earlier step would be
    // noticed too.
    const bool turret = std::any_of(f.requests.begin(), f.requests.end(), [](const BotAction& a) {
      return a.kind == BotActionKind::DEPLOY && a.tool_id == ROCKET_TURRET_TOOL;
    });
    EXPECT_EQ(turret, c.turret_deployed);
    if (c.turret_deployed) {
      // The turret goes into the bot's own column, at ground level.
      EXPECT_EQ(*next->action.position, (Vector3{X + 0.5, Y + 0.5, FIELD_TOP}));
      EXPECT_DOUBLE_EQ(next->action.yaw, 0.0) << "facing the lane";
      const auto watch = f.decide(11.0);
      ASSERT_TRUE(watch);
      EXPECT_EQ(watch->role, "strongpoint_watch");
    }
  }
}

TEST(TerrainProjectStrongpoint, ALandmineIsGivenUpWhenATeammateComesWithinSix) {
  for (const bool teammate : {false, true}) {
    SCOPED_TRACE(teammate ? "a teammate comes" : "alone");
    Field f;
    f.bot().loadout = {ROCKET_TURRET_TOOL, LANDMINE_TOOL};
    f.bot().deployable_stock = {{LANDMINE_TOOL, 2}};
    with_cover(f);
    f.decide(10.0);
    f.decide(10.5);
    ASSERT_EQ(f.task()->phase, "mine_approach");
    const ProjectSite mine = *f.task()->mine_site;
    const Vector3 cover_stand = f.task()->site->approach;
    if (teammate) {
      // Three blocks off on both axes is about 4.24 in the plane, inside the six.
      f.frame.players.push_back(Field::member(6, {mine.position.x + 3.0, mine.position.y + 3.0, BODY_Z}));
      const auto back = f.decide(11.0);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->role, "outpost_return");
      EXPECT_EQ(back->goal, cover_stand);
      // Giving up the mine does not end the task: the site of the mine is cleared and the bot goes
      // back to hold the cover it has already built.
      EXPECT_EQ(f.task()->phase, "occupy");
      EXPECT_FALSE(f.task()->mine_site);
      continue;
    }
    f.place(mine.approach);
    const auto deploy = f.decide(11.0);
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->role, "strongpoint_execute");
    EXPECT_EQ(deploy->action.tool_id, LANDMINE_TOOL);
    EXPECT_EQ(deploy->action.position, mine.position);
    // With the mine laid, the way back leads into the same phase as after giving it up, though
    // under another role.
    const auto back = f.decide(11.5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->role, "strongpoint_approach");
    EXPECT_EQ(f.task()->phase, "occupy");
  }
}

TEST(TerrainProjectOutpost, TheSniperSetsARearCoverAndARadarThenWatchesUntilQuiet) {
  Field f;
  f.bot().loadout = {SNIPER_TOOL, PREFAB_TOOL, RADAR_STATION_TOOL};
  f.bot().prefabs = {"prefab_small_wall"};
  f.bot().deployable_stock = {{RADAR_STATION_TOOL, 1}};
  f.lane_at(at(40, 0));
  const auto rear = f.decide(10.0);
  ASSERT_EQ(f.kind(), "outpost");
  ASSERT_TRUE(rear);
  EXPECT_EQ(f.task()->phase, "cover");
  EXPECT_EQ(rear->action.kind, BotActionKind::PLACE_PREFAB);
  // The lane lies toward larger x, so a smaller x is on the far side of the bot from it.
  EXPECT_LT(rear->action.position->x, X) << "behind the sniper";
  const auto radar = f.decide(10.5);
  ASSERT_TRUE(radar);
  EXPECT_EQ(radar->action.tool_id, RADAR_STATION_TOOL);
  const auto watch = f.decide(11.0);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->role, "outpost_watch");
  // The quiet time counts from the watch begun at 11.0, so 25.0 is exactly 14 seconds and still
  // within it.
  EXPECT_TRUE(f.decide(25.0));
  EXPECT_FALSE(f.decide(25.01)) << "14 quiet seconds without a profile";
  EXPECT_EQ(f.last_event("tasks_completed"), "quiet_lane_relocate");
}

// ---- decorations

TEST(TerrainProjectDecoration, TheWindowIsTheWholeSecondOfNowPlusThirteenPerIdOnTheFortySeventh) {
  struct Case {
    double now;
    std::int64_t id;
    bool open;
  };
  // The window is open when the whole second plus 13 times the id divides by 47. For id 5 at 29.5
  // that is 29 + 65 = 94, twice 47; at 30.0 it is 95 and closed. For id 1 at 34.2 it is 34 + 13 =
  // 47.
  for (const Case& c : {Case{0.0, 0, true}, Case{0.99, 0, true}, Case{1.0, 0, false}, Case{46.99, 0, false},
                        Case{47.0, 0, true}, Case{29.0, 5, true}, Case{29.99, 5, true}, Case{30.0, 5, false},
                        Case{28.99, 5, false}, Case{76.5, 5, true}, Case{34.2, 1, true}}) {
    EXPECT_EQ(TerrainProjectKinds::decoration_window(c.now, c.id), c.open) << c.now << " for " << c.id;
  }
}

// 52 is 5 + 47, so 13 times the difference is a multiple of 47 and both ids give the same
// remainder.
constexpr std::int64_t BUDDY = 52;  // shares the windows of BOT

// A creative bot with 30 blocks and a teammate 10 blocks off.
void playful(Field& f) {
  // Just enough blocks, and a creativity above the 0.6 that the gate refuses.
  f.bot().blocks = 30;
  f.profile(0.7, 0.5, 0.5);
  PlayerSnapshot buddy = Field::member(BUDDY, at(-10, 0));
  buddy.blocks = 30;
  f.frame.players.push_back(buddy);
}

TEST(TerrainProjectDecoration, ADecorationIsPlacedInTheBotsWindowOncePerTeamInNinetySeconds) {
  Field f;
  playful(f);
  // 1 + 65 is 66, not a multiple of 47, so the window is shut and nothing is placed yet.
  f.decide(1.0);
  const auto build = f.decide(29.5);
  ASSERT_EQ(f.kind(), "mischief");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->role, "mischief_execute");
  EXPECT_EQ(build->action.kind, BotActionKind::BUILD);
  EXPECT_EQ(f.events("tasks_started"), std::vector<std::string>{"mischief"});
  EXPECT_EQ(f.coop.teams.find(f.task()->task_id), nullptr) << "no lease";
  // 29.5 plus the pause of 90 seconds. The pause belongs to the team and starts with the placing.
  EXPECT_DOUBLE_EQ(f.coop.teams.mischief_ready_at(OUR_TEAM), 119.5);

  // Field::decide() speaks for the first player only, so the teammate is asked through the
  // coordinator directly, with time and frame id set by hand.
  f.frame.created_at = 29.6;
  f.frame.frame_id = 500;
  EXPECT_FALSE(f.coop.decide(f.frame, f.frame.players[1], nullptr, std::nullopt));
  EXPECT_FALSE(f.coop.find_life(BUDDY, 1)->task) << "the team's pause holds for the teammate";

  EXPECT_FALSE(f.decide(29.7));
  EXPECT_EQ(f.last_event("tasks_completed"), "decoration_added");

  // The window is open here, as 76 + 65 is 141, three times 47, but the pause lasts until 119.5.
  f.decide(76.5);
  EXPECT_EQ(f.kind(), "none") << "the next window falls in the pause";
  f.life().next_evaluate = 0.0;
  // 123 + 65 is 188, four times 47, and this is the first window of the bot after the pause.
  f.decide(123.5);
  EXPECT_EQ(f.kind(), "mischief");
}

TEST(TerrainProjectDecoration, EveryConditionOfTheGateIsNeeded) {
  // Handed to decide() as the visible enemy without being added to the players of the frame, so
  // sight alone is tested.
  PlayerSnapshot far_enemy = Field::member(9, at(60, 0), THEIR_TEAM);
  struct Case {
    const char* what;
    std::function<void(Field&)> change;
    const PlayerSnapshot* visible = nullptr;
  };
  // The first case changes nothing and must give a decoration. It shows that the setting passes
  // the gate, so each other case fails because of the one thing it changes.
  const std::vector<Case> cases = {
      {"none", [](Field&) {}},
      {"no mischief in this mode", [](Field& f) { f.frame.friendly_mischief = false; }},
      {"players missing from the frame", [](Field& f) { f.frame.local_safety_complete = false; }},
      {"an enemy in view", [](Field&) {}, &far_enemy},
      {"a live contact",
       [](Field& f) {
         // The shot is alive from 29.0 to 35.0, around the decision at 29.5.
         f.frame.stimuli.push_back({.kind = StimulusKind::SHOT,
                                    .position = at(30, 0),
                                    .created_at = 29.0,
                                    .expires_at = 35.0,
                                    .team = 2});
       }},
      {"under pressure", [](Field& f) { f.bot().last_damage_at = 29.2; }},
      {"29 blocks", [](Field& f) { f.bot().blocks = 29; }},
      {"the teammate 18 off", [](Field& f) { f.frame.players[1].position = at(-18, 0); }},
      {"creativity 0.6", [](Field& f) { f.profile(0.6, 0.5, 0.5); }},
      {"without a profile", [](Field& f) { f.frame.profile.reset(); }},
      {"an objective within 24", [](Field& f) { f.objective("ctf_base", at(0, 23.9), THEIR_TEAM); }},
      {"the team's pause", [](Field& f) { f.coop.teams.mischief_ready[OUR_TEAM] = 29.51; }},
      {"the budget spent", [](Field& f) { f.coop.teams.record_mutation(OUR_TEAM, 25.0, 256); }},
  };
  for (const Case& c : cases) {
    Field f;
    playful(f);
    f.decide(1.0);
    // The change comes after the first frame and before the one in the window, so it acts on the
    // decision at 29.5.
    c.change(f);
    f.decide(29.5, c.visible);
    // The expected result hangs on the label: the case named none is the one that must place a
    // decoration, so renaming it would break the test.
    EXPECT_EQ(f.kind(), std::string(c.what) == "none" ? "mischief" : "none") << c.what;
  }
}

}  // namespace
}  // namespace tf::bots
