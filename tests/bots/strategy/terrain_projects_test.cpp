#include "bots/strategy/terrain_projects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "bots/nav/world_fixtures.h"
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
constexpr double BODY_Z = FIELD_TOP - 2.25;

// A body standing on the field, `dx` and `dy` columns from the bot's spawn.
Vector3 at(double dx, double dy) {
  return {X + 0.5 + dx, Y + 0.5 + dy, BODY_Z};
}

// A construct three wide along y and two high, anchored at its lower middle.
PrefabGeometry small_wall() {
  PrefabGeometry g;
  g.name = "prefab_small_wall";
  std::vector<Cell> cells;
  for (int y = -1; y <= 1; ++y)
    for (int z = -1; z <= 0; ++z) cells.push_back({0, y, z});
  g.block_count = static_cast<int>(cells.size());
  for (std::size_t q = 0; q < 4; ++q) {
    g.cells_by_yaw[q] = cells;
    Cell low = cells.front();
    Cell high = cells.front();
    for (const Cell& c : cells) {
      low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
      high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
    }
    g.bounds_by_yaw[q] = {low, high};
    for (Cell& c : cells) c = {c.y, -c.x, c.z};
  }
  return g;
}

// The behaviour memory of the cooperative layer, seeded with task outcomes.
struct RecallingMemory final : LifeMemory {
  BehaviorMemory memory;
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
    memory.record(kind, position, now, success);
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
    world.load(snapshot);
    frame.map_epoch = 1;
    frame.mode_epoch = 1;
    frame.players.push_back(member(BOT, at(0, 0)));
    PlayerSnapshot& me = bot();
    me.loadout = {BLOCK_TOOL};
    me.blocks = 50;
    me.ammo_clip = 10;
  }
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

  PlayerSnapshot& bot() { return frame.players.front(); }
  void place(const Vector3& position) { bot().position = bot().eye = position; }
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
    delta.topology_version = ++version_;
    for (const Cell& c : cells) delta.changed_cells.push_back({c.x, c.y, c.z, solid});
    world.apply(delta);
  }
  bool solid(const Cell& c) const { return world.solid_cell(c.x, c.y, c.z); }

  std::optional<TacticalOrder> decide(double now, const PlayerSnapshot* visible = nullptr) {
    frame.created_at = now;
    frame.frame_id = next_frame_++;
    std::optional<TacticalOrder> order = coop.decide(frame, frame.players.front(), visible, strategic);
    if (order) serve(order->action);
    return order;
  }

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
  std::string last_event(std::string_view kind) const {
    const auto all = events(kind);
    return all.empty() ? "" : all.back();
  }
  // Every action the bot has requested, in order.
  std::vector<BotAction> requests{};

  SimpleVoxelWorld world;
  std::vector<TaskOutcome> recalled{};  // outcomes every new life's memory starts with
  std::shared_ptr<TerrainProjectKinds> kinds = std::make_shared<TerrainProjectKinds>();
  CooperativeBehavior coop{world, {.kinds = kinds, .make_memory = [this] {
                                     auto m = std::make_unique<RecallingMemory>();
                                     for (const TaskOutcome& o : recalled)
                                       m->record(o.kind, o.position, o.time, o.success);
                                     return m;
                                   }}};
  PerceptionFrame frame;
  std::optional<ModeBotDecision> strategic{};
  bool accept = true;

 private:
  static Cell cell_of(const Vector3& p) {
    return {static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
            static_cast<int>(std::floor(p.z))};
  }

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
      const int steps = std::max({std::abs(b.x - a.x), std::abs(b.y - a.y), std::abs(b.z - a.z)});
      for (int i = 0; i <= steps; ++i) {
        const double t = steps == 0 ? 0.0 : static_cast<double>(i) / steps;
        cells.push_back({static_cast<int>(std::lround(a.x + (b.x - a.x) * t)),
                         static_cast<int>(std::lround(a.y + (b.y - a.y) * t)),
                         static_cast<int>(std::lround(a.z + (b.z - a.z) * t))});
      }
    } else if (action.kind == BotActionKind::PLACE_PREFAB) {
      std::string name = action.argument;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      const PrefabGeometry& shape = world.prefab_geometry().at(name);
      const auto quarter = static_cast<std::size_t>(std::lround(action.yaw / (std::numbers::pi / 2.0)) & 3);
      const Cell anchor = cell_of(*action.position);
      for (const Cell& c : shape.cells_by_yaw[quarter])
        cells.push_back({c.x + anchor.x, c.y + anchor.y, c.z + anchor.z});
    } else if (action.kind == BotActionKind::DEPLOY) {
      EntitySnapshot device;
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
  for (const Case& c : {Case{19.0, false, "outpost"}, Case{18.0, false, "cover"}, Case{18.0, true, "cover"},
                        Case{19.0, true, "none"}}) {
    Field f;
    f.bot().loadout = {SNIPER_TOOL, PREFAB_TOOL, BLOCK_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    f.decide(1.0);  // the first frame of the epoch clears every lease
    f.lane_at(at(c.lane, 0));
    if (c.spots_taken) {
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
  cover.objective("ctf_base", at(2, -13.5), THEIR_TEAM);  // 9.5 from the first cover spot, 13.5 from the bot
  cover.decide(1.0);
  EXPECT_EQ(cover.kind(), "none");

  Field control;
  control.bot().loadout = {PREFAB_TOOL};
  control.bot().prefabs = {"prefab_small_wall"};
  control.lane_at(at(40, 0));
  control.objective("ctf_base", at(2, -15.5), THEIR_TEAM);
  control.decide(1.0);
  EXPECT_EQ(control.kind(), "cover");

  Field rampart;
  rampart.objective("zombie_refuge", at(-6, 0));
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
  for (const Case& c : {Case{std::nullopt, 0.79}, Case{true, 0.49}, Case{false, 0.0}}) {
    Field f;
    f.bot().loadout = {PREFAB_TOOL};
    f.bot().prefabs = {"prefab_small_wall"};
    f.lane_at(at(40, 0));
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

}  // namespace
}  // namespace tf::bots
