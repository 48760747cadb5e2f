#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "bots/strategy/block_mode_policies.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

const Vector3 OWN_BASE{100, 100, 30};
const Vector3 ENEMY_BASE{400, 400, 30};

// Every bot of the frame holds the block tool and some blocks.
PerceptionFrame dem_frame(std::string phase, const std::vector<PlayerRow>& players,
                          const std::vector<ObjectiveRow>& objectives) {
  PerceptionFrame f = make_frame("demolition", 50.0, players, objectives);
  f.mode_phase = std::move(phase);
  for (PlayerSnapshot& p : f.players) {
    p.loadout = {RIFLE_TOOL, BLOCK_TOOL};
    p.blocks = 40;
  }
  return f;
}

ObjectiveSnapshot& objective(PerceptionFrame& f, std::size_t index) {
  return f.objectives.edit()[index];
}

std::optional<ModeBotDecision> dem(const PerceptionFrame& f, std::int64_t id) {
  return DemolitionBotPolicy{}.decide(f, player(f, id));
}

std::optional<ModeBotDecision> dia(const PerceptionFrame& f, std::int64_t id) {
  return DiamondMineBotPolicy{}.decide(f, player(f, id));
}

std::string role_of(const std::optional<ModeBotDecision>& d) {
  return d ? d->role : "none";
}

double horizontal(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(DemolitionPolicy, TheBuildingPhaseFortifiesAroundTheOwnBase) {
  const std::vector<PlayerRow> bot = {{.id = 4, .team = TEAM1, .position = {200, 200, 30}}};
  for (const char* phase : {"building", "Waiting"}) {
    const auto f = dem_frame(phase, bot, {{"dem_base", TEAM1, OWN_BASE}, {"dem_base", TEAM2, ENEMY_BASE}});
    const auto d = dem(f, 4);
    ASSERT_TRUE(d) << phase;
    EXPECT_EQ(d->role, roles::DEMOLITION_BUILD_DEFENCES);
    EXPECT_EQ(d->position, _formation_point(OWN_BASE, 4, 5.0));
    EXPECT_NEAR(horizontal(d->position, OWN_BASE), 5.0, 1e-9);
    EXPECT_EQ(d->directive, directives::FORTIFY);
    EXPECT_EQ(d->posture, ModeBotPosture::BUILD);
    EXPECT_FALSE(d->sprint);
    EXPECT_DOUBLE_EQ(d->objective_priority, 0.98);
    EXPECT_DOUBLE_EQ(d->engagement_radius, 18.0);
    // Without a base of its own the bot has no building job, even with an
    // enemy base to attack.
    EXPECT_FALSE(dem(dem_frame(phase, bot, {{"dem_base", TEAM2, ENEMY_BASE}}), 4)) << phase;
  }
}

TEST(DemolitionPolicy, TheAirStrikeSendsEveryoneAwayFromTheDoomedBase) {
  const std::vector<PlayerRow> bots = {{.id = 1, .team = TEAM1, .position = {200, 100, 30}},
                                       {.id = 2, .team = TEAM2, .position = {100, 300, 30}}};
  const auto escapes = [&](int own_state, int enemy_state, const Vector3& doomed) {
    const auto f = dem_frame(
        "airstrike", bots,
        {{"dem_base", TEAM1, OWN_BASE, -1, own_state}, {"dem_base", TEAM2, ENEMY_BASE, -1, enemy_state}});
    for (std::int64_t id : {1, 2}) {
      const auto d = dem(f, id);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->role, roles::DEMOLITION_ESCAPE_AIRSTRIKE);
      EXPECT_EQ(d->position, _away_from(player(f, id).position, doomed, 28.0)) << own_state << " " << id;
      EXPECT_DOUBLE_EQ(d->objective_priority, 1.0);
      EXPECT_EQ(d->posture, ModeBotPosture::SURVIVE);
      EXPECT_TRUE(d->sprint);
    }
  };
  escapes(40, 100, ENEMY_BASE);
  escapes(100, 40, OWN_BASE);
  escapes(60, 60, OWN_BASE);    // the first of equals in frame order
  escapes(100, 120, OWN_BASE);  // the first destroyed one, not the most damaged
  // 28 blocks farther along the line from the base through the bot.
  const auto f = dem_frame("airstrike", bots, {{"dem_base", TEAM1, OWN_BASE, -1, 100}});
  EXPECT_EQ(dem(f, 1)->position, (Vector3{228, 100, 30}));
  // Without any base the air strike gives no job.
  EXPECT_FALSE(dem(dem_frame("airstrike", bots, {}), 1));
}

TEST(DemolitionPolicy, TheRepairCrewGrowsWithTheDamage) {
  // Team slots follow the ids: 1 and 5 hold the slots that are multiples of
  // four and stand far away; the rest are ordered by distance 2, 3, 4, 6, 7, 8.
  const std::vector<PlayerRow> crew = {{.id = 1, .team = TEAM1, .position = {300, 100, 30}},
                                       {.id = 2, .team = TEAM1, .position = {110, 100, 30}},
                                       {.id = 3, .team = TEAM1, .position = {120, 100, 30}},
                                       {.id = 4, .team = TEAM1, .position = {130, 100, 30}},
                                       {.id = 5, .team = TEAM1, .position = {310, 100, 30}},
                                       {.id = 6, .team = TEAM1, .position = {140, 100, 30}},
                                       {.id = 7, .team = TEAM1, .position = {150, 100, 30}},
                                       {.id = 8, .team = TEAM1, .position = {160, 100, 30}},
                                       {.id = 40, .team = TEAM2, .position = {400, 390, 30}}};
  const struct {
    int damage;
    std::set<std::int64_t> repairers;
  } cases[] = {{30, {1, 5, 2, 3}}, {100, {1, 5, 2, 3, 4, 6}}, {0, {1, 5, 2}}, {250, {1, 5, 2, 3, 4, 6}}};
  for (const auto& c : cases) {
    auto f = dem_frame("active", crew,
                       {{"dem_base", TEAM1, OWN_BASE, -1, c.damage}, {"dem_base", TEAM2, ENEMY_BASE}});
    objective(f, 0).repair_cells = {{101, 102, 28}, {125, 100, 29}};
    for (std::int64_t id = 1; id <= 8; ++id) {
      const auto d = dem(f, id);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->role == roles::DEMOLITION_REPAIR_BASE, c.repairers.contains(id)) << c.damage << " " << id;
      EXPECT_EQ(_is_repairer(f, player(f, id), f.objectives[0]), c.repairers.contains(id))
          << c.damage << " " << id;
    }
    // The repairer stands inside the gap of the destroyed cell nearest it.
    const auto near_cell = dem(f, 2);
    EXPECT_EQ(near_cell->position, _standing_on(101, 102, 29));
    EXPECT_EQ(near_cell->directive, directives::REPAIR);
    EXPECT_EQ(near_cell->posture, ModeBotPosture::BUILD);
    if (c.repairers.contains(3)) {
      EXPECT_EQ(dem(f, 3)->position, _standing_on(125, 100, 30));
    }
    // The enemy bot has no repair cells of its own and attacks.
    EXPECT_EQ(role_of(dem(f, 40)), roles::DEMOLITION_ASSAULT_BASE);
  }
}

TEST(DemolitionPolicy, OnlyABotWithTheBlockToolAndBlocksRepairs) {
  const std::vector<PlayerRow> team = {{.id = 1, .team = TEAM1, .position = {104, 100, 30}},
                                       {.id = 2, .team = TEAM1, .position = {300, 300, 30}}};
  auto f =
      dem_frame("active", team, {{"dem_base", TEAM1, OWN_BASE, -1, 50}, {"dem_base", TEAM2, ENEMY_BASE}});
  objective(f, 0).repair_cells = {{100, 100, 29}};
  ASSERT_EQ(role_of(dem(f, 1)), roles::DEMOLITION_REPAIR_BASE);
  auto no_blocks = f;
  no_blocks.players[0].blocks = 0;
  auto no_tool = f;
  no_tool.players[0].loadout = {RIFLE_TOOL, SPADE_TOOL};
  for (const PerceptionFrame* g : {&no_blocks, &no_tool}) {
    // The guard slot keeps its post instead, fortifying the damaged base.
    const auto d = dem(*g, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, roles::DEMOLITION_DEFEND_BASE);
    EXPECT_EQ(d->directive, directives::FORTIFY);
    EXPECT_EQ(d->position, _guard_beat(*g, player(*g, 1), OWN_BASE, 6.0));
    EXPECT_FALSE(d->sprint);
  }
}

TEST(DemolitionPolicy, GuardsAndAttackers) {
  const std::vector<PlayerRow> pair = {{.id = 1, .team = TEAM1, .position = {200, 200, 30}},
                                       {.id = 2, .team = TEAM1, .position = {395, 400, 30}}};
  auto f = dem_frame("active", pair, {{"dem_base", TEAM1, OWN_BASE}, {"dem_base", TEAM2, ENEMY_BASE}});
  // An undamaged base is guarded without fortifying.
  const auto guard = dem(f, 1);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->role, roles::DEMOLITION_DEFEND_BASE);
  EXPECT_EQ(guard->directive, "");
  EXPECT_EQ(guard->posture, ModeBotPosture::DEFEND);

  // Without cell hints the enemy base's centre is the target.
  const auto centre = dem(f, 2);
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->role, roles::DEMOLITION_ASSAULT_BASE);
  EXPECT_EQ(centre->position, ENEMY_BASE);
  EXPECT_EQ(centre->directive, directives::DEMOLISH);
  EXPECT_DOUBLE_EQ(centre->engagement_radius, 12.0);

  // With hints, the standing point on top of the nearest intact cell.
  objective(f, 1).cells = {{420, 420, 32}, {398, 401, 32}};
  const auto hinted = dem(f, 2);
  EXPECT_EQ(hinted->position, _standing_on(398, 401, 32));
  EXPECT_DOUBLE_EQ(hinted->engagement_radius, 12.0);
  f.players[1].position = {380, 400, 30};
  EXPECT_DOUBLE_EQ(dem(f, 2)->engagement_radius, 90.0);

  // A bot alone on its team never guards.
  const auto alone =
      dem_frame("active", {pair[0]}, {{"dem_base", TEAM1, OWN_BASE}, {"dem_base", TEAM2, ENEMY_BASE}});
  EXPECT_EQ(role_of(dem(alone, 1)), roles::DEMOLITION_ASSAULT_BASE);
  // Nothing to guard or break: none.
  EXPECT_FALSE(dem(dem_frame("active", {pair[0]}, {}), 1));
}

TEST(DiamondMinePolicy, CarriersCashInOnlyAtOpenDropOffs) {
  const std::vector<PlayerRow> carrier = {
      {.id = 1, .team = TEAM1, .position = {100, 100, 30}, .carried = DIAMOND_PICKUP}};
  const struct {
    std::vector<ObjectiveRow> dropoffs;
    std::string role;
    Vector3 position;
  } cases[] = {
      {{{"dia_dropoff", TEAM1, {150, 100, 30}, -1, 3}, {"dia_dropoff", TEAM_NEUTRAL, {120, 100, 30}, -1, 1}},
       std::string(roles::DIAMOND_CASH_IN),
       {120, 100, 30}},
      {{{"dia_dropoff", TEAM2, {110, 100, 30}, -1, 5}, {"dia_dropoff", TEAM1, {200, 100, 30}, -1, 2}},
       std::string(roles::DIAMOND_CASH_IN),
       {200, 100, 30}},
      {{{"dia_dropoff", TEAM1, {110, 100, 30}, -1, 0}, {"dia_dropoff", TEAM_NEUTRAL, {200, 100, 30}, -1, 9}},
       std::string(roles::DIAMOND_CASH_IN),
       {200, 100, 30}},
      // Only the other team's drop-off: the carrier mines like anyone else.
      {{{"dia_dropoff", TEAM2, {110, 100, 30}, -1, 5}},
       std::string(roles::DIAMOND_MINE_BLOCKS),
       {100, 100, 30}},
      {{{"dia_dropoff", TEAM1, {110, 100, 30}, -1, 0}},
       std::string(roles::DIAMOND_MINE_BLOCKS),
       {100, 100, 30}},
  };
  for (const auto& c : cases) {
    const auto f = make_frame("diamond mine", 10.0, carrier, c.dropoffs);
    const auto d = dia(f, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, c.role);
    EXPECT_EQ(d->position, c.position);
  }
  const auto cash = dia(make_frame("dia", 10.0, carrier, cases[0].dropoffs), 1);
  EXPECT_EQ(cash->posture, ModeBotPosture::EVASIVE);
  EXPECT_DOUBLE_EQ(cash->objective_priority, 1.0);
  EXPECT_DOUBLE_EQ(cash->arrival_radius, 2.0);
  EXPECT_DOUBLE_EQ(cash->engagement_radius, 7.0);
}

TEST(DiamondMinePolicy, EscortCollectGuardAndMine) {
  // Slots 0..3 follow ids 1..4; id 4 carries a diamond of the team.
  const std::vector<PlayerRow> team = {{.id = 1, .team = TEAM1, .position = {100, 100, 30}},
                                       {.id = 2, .team = TEAM1, .position = {110, 100, 30}},
                                       {.id = 3, .team = TEAM1, .position = {120, 100, 30}},
                                       {.id = 4, .team = TEAM1, .position = {130, 130, 30}, .carried = 15}};
  const ObjectiveRow carried{"dia_diamond", TEAM1, {130, 130, 30}, 4, 1};
  const ObjectiveRow enemy_carried{"dia_diamond", TEAM2, {105, 100, 30}, 40, 1};
  const ObjectiveRow loose_far{"dia_diamond", TEAM_NEUTRAL, {200, 100, 30}};
  const ObjectiveRow loose_near{"dia_diamond", TEAM_NEUTRAL, {112, 100, 30}};
  const ObjectiveRow dropoff{"dia_dropoff", TEAM_NEUTRAL, {300, 300, 30}, -1, 4};

  auto f = make_frame("dia", 10.0, team, {enemy_carried, carried, loose_far, loose_near, dropoff});
  // Slots 0 and 3 escort (the carrier too, but not its own carry: it cashes in).
  const auto escort = dia(f, 1);
  EXPECT_EQ(escort->role, roles::DIAMOND_ESCORT);
  EXPECT_EQ(escort->position, _formation_point({130, 130, 30}, 1, 4.0));
  EXPECT_EQ(escort->posture, ModeBotPosture::ESCORT);
  EXPECT_EQ(role_of(dia(f, 4)), roles::DIAMOND_CASH_IN);
  // The others collect the nearest loose diamond.
  for (std::int64_t id : {2, 3}) {
    const auto d = dia(f, id);
    EXPECT_EQ(d->role, roles::DIAMOND_COLLECT) << id;
    EXPECT_EQ(d->position, (Vector3{112, 100, 30})) << id;
    EXPECT_DOUBLE_EQ(d->arrival_radius, 1.75);
  }

  // No carrier, no loose diamond: slot 0 guards the drop-off, the rest mine.
  f = make_frame("dia", 10.0, {team[0], team[1], team[2]}, {enemy_carried, dropoff});
  const auto guard = dia(f, 1);
  EXPECT_EQ(guard->role, roles::DIAMOND_GUARD_DROPOFF);
  EXPECT_EQ(guard->position, _guard_beat(f, player(f, 1), dropoff.position, 5.0));
  EXPECT_EQ(guard->directive, directives::FORTIFY);
  for (std::int64_t id : {2, 3}) {
    const auto d = dia(f, id);
    EXPECT_EQ(d->role, roles::DIAMOND_MINE_BLOCKS);
    EXPECT_EQ(d->position, player(f, id).position);
    EXPECT_DOUBLE_EQ(d->arrival_radius, 0.5);
    EXPECT_EQ(d->directive, directives::MINE);
    EXPECT_EQ(d->posture, ModeBotPosture::MINE);
    EXPECT_FALSE(d->sprint);
  }

  // A bot alone on its team neither escorts nor guards.
  f = make_frame("dia", 10.0, {team[0]}, {carried, dropoff});
  EXPECT_EQ(role_of(dia(f, 1)), roles::DIAMOND_MINE_BLOCKS);
}

TEST(BlockModePolicies, TheRegistryDispatchesDemolitionAndDiamondMine) {
  auto f = make_frame("Demolition", 10.0, {{.id = 1, .team = TEAM1, .position = {200, 200, 30}}},
                      {{"dem_base", TEAM2, ENEMY_BASE}, {"team_anchor", TEAM2, {10, 10, 30}}});
  f.mode_phase = "active";
  EXPECT_EQ(role_of(objective_decision_for(f, player(f, 1))), roles::DEMOLITION_ASSAULT_BASE);
  // Diamond mine never returns none, even on an empty frame.
  f = make_frame("Diamond Mine", 10.0, {{.id = 1, .team = TEAM1, .position = {200, 200, 30}}});
  EXPECT_EQ(role_of(objective_decision_for(f, player(f, 1))), roles::DIAMOND_MINE_BLOCKS);
}

}  // namespace
}  // namespace tf::bots
