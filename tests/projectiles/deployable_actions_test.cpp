// The deployable placement actions on a real server over the flat map
// (ground top at z 62, standing eye at z 59.75): class, loadout and held
// tool, stock and cadence, range, support, sight and each tool's own limit,
// and what an accepted placement sends and logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "combat/anticheat.h"
#include "core/server.h"
#include "entities/deployable_actions.h"
#include "entities/deployable_stock_views.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "entities/rocket_turret.h"
#include "gamedata/enums.h"
#include "player/deployable_stock.h"
#include "player/flat_world.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_sound.h"

namespace tf::test {
namespace {

// Sends placement, detonation and disguise requests to the server's action service and checks both
// outcomes: an accepted request adds an entity or changes the player, spends stock and sends
// packets, while a refused one leaves stock and registry as they were. The fixture's holding()
// builds a player whose class, loadout and tool agree, and the tests then break or repeat
// conditions from that state. Cadence follows the world's clock, which stands still until later()
// moves it, so two requests in a row happen at the same instant. Packets recorded for a peer add
// up over a test, so expected lists grow with each placement.
constexpr double EYE_X = 100.5;
constexpr double EYE_Y = 100.5;
constexpr double EYE_Z = STANDING_EYE_Z;
// z grows downward: this is the topmost solid voxel, and cell 61 is the air directly above it. A
// point at z 61.5 is therefore in air, and one at 62.0 is in the ground.
constexpr int GROUND = WorldManager::FLAT_MAP_Z;

using Point = std::vector<double>;

struct PlaceFixture : ::testing::Test {
  PlaceFixture() { world.start_mode(); }

  // A live player of that class holding `tool`, its eye at (x, y, EYE_Z).
  Player& holding(int id, int class_id, int tool, std::vector<int> loadout = {}, double x = EYE_X,
                  double y = EYE_Y, int team = TEAM1) {
    Player& p = world.live(id, x, y, EYE_Z, team);
    p.set_class_id(class_id);
    // An empty loadout stands for a loadout of just the held tool, so this helper cannot make a
    // player who carries nothing.
    p.loadout = loadout.empty() ? std::vector<int>{tool} : std::move(loadout);
    p.set_tool(tool);
    return p;
  }
  DeployableActionService& actions() { return *world.server->deployable_actions; }
  EntityRegistry& registry() { return *world.server->entity_registry; }
  void later(double seconds) { world.clock.advance(seconds); }
  void solid(int x, int y, int z) { world.set(x, y, z, true); }

  // The entity types of the CreateEntity packets a peer was sent.
  std::vector<int> created_types(int peer) {
    std::vector<int> types;
    // The index dropped here is the packet's position among those sent to the peer. Tests that
    // compare the order of two packet types call sent_of themselves to keep it.
    for (const auto& [index, packet] : sent_of<protocol::CreateEntity>(world.peer_of(peer)))
      types.push_back(packet.set_entity.type);
    return types;
  }
  std::vector<int> sounds(int peer) {
    std::vector<int> ids;
    for (const auto& [index, packet] : sent_of<protocol::PlaySound>(world.peer_of(peer)))
      ids.push_back(packet.sound_id);
    return ids;
  }
  std::vector<int> destroyed(int peer) {
    std::vector<int> ids;
    for (const auto& [index, packet] : sent_of<protocol::DestroyEntity>(world.peer_of(peer)))
      ids.push_back(packet.entity_id);
    return ids;
  }
  // Relies on the registry listing entities in creation order. The raw pointer is good only while
  // the registry holds the entity, so a test that removes or replaces it must save entity_id
  // first. Null when the registry is empty.
  MapEntity* newest() {
    const auto all = registry().all();
    return all.empty() ? nullptr : all.back().get();
  }

  FlatWorld world;
};

TEST_F(PlaceFixture, MedpackRangeIsMeasuredFromTheEyeAndARefusalLeavesNoTrace) {
  Player& medic = holding(0, CLASS_MEDIC, MEDPACK_TOOL);
  LogCapture log;
  // A copy of the whole wallet map, so the comparison after the refusal covers the other tools'
  // counts as well.
  const auto stock = medic.deployable_stock;
  // 5.2 blocks from the eye is refused and 4.9 is accepted below, which brackets the limit. The
  // points keep the eye's y and z, so the distance is the x offset alone.
  EXPECT_FALSE(actions().place_medpack(medic, Point{EYE_X + 5.2, EYE_Y, EYE_Z}, 4));
  EXPECT_TRUE(world.peer_of(0).sent.empty());
  EXPECT_EQ(medic.deployable_stock, stock);
  // A refusal must not start the cadence. The clock does not move in this test, so a next-use time
  // written here would also block the valid placement further down.
  EXPECT_TRUE(medic._deployable_next_use.empty());
  EXPECT_EQ(registry().size(), 0U);
  EXPECT_TRUE(log.messages().empty());

  // A face outside 0..5 fails after the range test, the same silent way.
  EXPECT_FALSE(actions().place_medpack(medic, Point{EYE_X + 4.9, EYE_Y, EYE_Z}, 6));
  EXPECT_TRUE(world.peer_of(0).sent.empty());

  ASSERT_TRUE(actions().place_medpack(medic, Point{EYE_X + 4.9, EYE_Y, EYE_Z}, 4));
  MapEntity* medpack = newest();
  ASSERT_NE(medpack, nullptr);
  EXPECT_EQ(created_types(0), std::vector<int>{MEDPACK_ENTITY});
  EXPECT_EQ(medpack->kind, "medpack");
  EXPECT_EQ(medpack->player_id, medic.id);
  // x 105.4 falls in cell 105. The point is at z 59.75, cell 59, and the support found is the
  // ground three cells below it.
  EXPECT_EQ(medpack->support_cell, (EntityCell{105, 100, GROUND}));
  EXPECT_DOUBLE_EQ(medpack->x, EYE_X + 4.9);  // placed at the point, not on the support
  EXPECT_TRUE(log.contains("MEDPACK id=" + std::to_string(medpack->entity_id) + " placed by p0 at (105.4"));
  EXPECT_EQ(medic.deployable_stock.at(MEDPACK_TOOL), 1);
  EXPECT_TRUE(sounds(0).empty());  // the medpack makes no placement sound
}

TEST_F(PlaceFixture, ClassLoadoutAndHeldToolMustAllAgree) {
  Player& medic = holding(0, CLASS_MEDIC, MEDPACK_TOOL);
  const Point spot{EYE_X + 2.0, EYE_Y, EYE_Z};
  // The class changed at a life boundary: a delayed medpack request places nothing.
  medic.set_class_id(CLASS_MINER);
  medic.loadout = {DYNAMITE_TOOL, C4_TOOL};
  EXPECT_FALSE(actions().place_medpack(medic, spot));
  // Class and loadout are put right before the tool is made wrong, so the next refusal has a
  // single cause. The alive flag is tested the same way afterwards.
  medic.set_class_id(CLASS_MEDIC);
  medic.loadout = {MEDPACK_TOOL};
  medic.set_tool(RIFLE_TOOL);
  EXPECT_FALSE(actions().place_medpack(medic, spot));  // not the held tool
  medic.set_tool(MEDPACK_TOOL);
  medic.alive = false;
  EXPECT_FALSE(actions().place_medpack(medic, spot));
  medic.alive = true;
  // The same spot succeeds once everything agrees, which shows that the earlier refusals did not
  // come from the position.
  EXPECT_TRUE(actions().place_medpack(medic, spot));
  EXPECT_EQ(registry().size(), 1U);
}

TEST_F(PlaceFixture, LandmineCadenceAdmitsWithinGraceAndSupportIsSearchedFourCellsDown) {
  Player& scout = holding(0, CLASS_SCOUT, LANDMINE_TOOL);
  // Kept so that the next-use time can be checked as an absolute value after two placements.
  const double start = world.clock.monotonic();
  // Cell z 59: the ground voxel at 62 is three cells below.
  ASSERT_TRUE(actions().place_landmine(scout, Point{EYE_X + 3.0, EYE_Y, 59.5}));
  EXPECT_EQ(newest()->support_cell, (EntityCell{103, 100, GROUND}));
  EXPECT_EQ(newest()->type, LANDMINE_ENTITY);
  // The first mine made the tool due at start + 1.0, so this request comes 0.04 s early and is let
  // through by the grace.
  later(0.96);
  ASSERT_TRUE(actions().place_landmine(scout, Point{EYE_X - 3.0, EYE_Y, 59.5}));
  // The new due time is counted from the old one: start + 1.0 + 1.0, not start + 0.96 + 1.0.
  // Requests that lean on the grace therefore gain no rate over time.
  EXPECT_DOUBLE_EQ(scout._deployable_next_use.at(LANDMINE_TOOL), start + 2.0);
  EXPECT_EQ(sounds(0), (std::vector<int>{31, 31}));
  // Brings the clock to start + 2.0, when the tool is due again, so the next refusal comes from
  // the missing support and not from the cadence.
  later(1.04);
  // Cell z 57: the four cells below it are air.
  EXPECT_FALSE(actions().place_landmine(scout, Point{EYE_X, EYE_Y + 2.0, 57.5}));
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 1);
  // From cell 58 the ground at 62 is the fourth cell down, the last one searched. It passes at the
  // same instant as the refusal above, so that refusal used up neither stock nor cadence.
  ASSERT_TRUE(actions().place_landmine(scout, Point{EYE_X, EYE_Y + 2.0, 58.5}));
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 0);
  // Well past the due time of start + 3.0, which leaves the empty wallet as the reason for the
  // refusal.
  later(5.0);
  EXPECT_FALSE(actions().place_landmine(scout, Point{EYE_X, EYE_Y - 2.0, 59.5}));  // wallet empty
}

TEST_F(PlaceFixture, DynamiteSticksToASolidVoxelAndPlaysItsCue) {
  Player& miner = holding(0, CLASS_MINER, DYNAMITE_TOOL);
  LogCapture log;
  // Unlike a landmine, dynamite does not search downward: the point itself must lie in a solid
  // voxel. 61.5 is in air cell 61, while 62.0 is in ground cell 62, which then becomes the
  // support.
  EXPECT_FALSE(actions().place_dynamite(miner, Point{EYE_X + 2.0, EYE_Y, 61.5}, 4));  // air
  // The point is good here, as the next call proves, so the absent face alone causes the refusal.
  EXPECT_FALSE(actions().place_dynamite(miner, Point{EYE_X + 2.0, EYE_Y, 62.0}, FACE_ABSENT));
  ASSERT_TRUE(actions().place_dynamite(miner, Point{EYE_X + 2.0, EYE_Y, 62.0}, 4));
  EXPECT_EQ(created_types(0), std::vector<int>{DYNAMITE_ENTITY});
  EXPECT_EQ(sounds(0), std::vector<int>{21});
  EXPECT_EQ(newest()->support_cell, (EntityCell{102, 100, GROUND}));
  EXPECT_EQ(newest()->kind, "deployable");
  EXPECT_TRUE(log.contains("DYNAMITE id="));
  // The sound follows the creation.
  const auto created = sent_of<protocol::CreateEntity>(world.peer_of(0));
  const auto cue = sent_of<protocol::PlaySound>(world.peer_of(0));
  EXPECT_LT(created[0].first, cue[0].first);
}

TEST_F(PlaceFixture, RocketTurretNeedsAFiniteYawAfterTheCadenceAndPlaysItsCue) {
  Player& engineer = holding(0, CLASS_ENGINEER, ROCKET_TURRET_TOOL);
  const Point spot{EYE_X + 3.0, EYE_Y, 61.5};
  // The spot is the one accepted below, so the yaw is what fails. The checks after it show that
  // neither a turret nor the cadence was used up.
  EXPECT_FALSE(actions().place_rocket_turret(engineer, spot, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(engineer.rocket_turret_stock, ROCKET_TURRET_INITIAL_STOCK);
  EXPECT_TRUE(engineer._deployable_next_use.empty());
  ASSERT_TRUE(actions().place_rocket_turret(engineer, spot, 90.0));
  // Turrets are counted in a field of their own and not in deployable_stock, but their next-use
  // time sits in the same map as the other tools'.
  EXPECT_EQ(engineer.rocket_turret_stock, ROCKET_TURRET_INITIAL_STOCK - 1);
  EXPECT_TRUE(engineer._deployable_next_use.contains(ROCKET_TURRET_TOOL));
  EXPECT_EQ(created_types(0), std::vector<int>{ROCKET_TURRET_ENTITY});
  EXPECT_EQ(sounds(0), std::vector<int>{30});
  later(1.0);
  EXPECT_FALSE(actions().place_rocket_turret(engineer, spot, 90.0));  // 1.5 s cadence
}

TEST_F(PlaceFixture, AChargeBehindAWallIsRefusedForAHumanAndPlacedForABot) {
  // A wall at x 102 from the floor up hides the charge's cell and its support.
  for (int y = 96; y <= 104; ++y) {
    // Fills z 54 to 61, so the wall stands on the ground and rises above the eye at 59.75. With y
    // running from 96 to 104 the straight line to the charge cannot pass beside it.
    for (int z = 54; z < GROUND; ++z) solid(102, y, z);
  }
  // The charge needs a solid voxel at its point, and (104.5, 100.5, 61.5) is in this cell. Without
  // it the request would fail for lack of support and the sight test would prove nothing.
  solid(104, 100, 61);
  Player& miner = holding(0, CLASS_MINER, C4_TOOL);
  const Point behind{104.5, 100.5, 61.5};
  EXPECT_FALSE(actions().place_c4(miner, behind, 4));
  // This refusal is counted against the player, but stock and registry stay untouched.
  EXPECT_EQ(anticheat::counters(miner)["placement_occluded"], 1);
  EXPECT_EQ(registry().size(), 0U);
  EXPECT_EQ(miner.deployable_stock.at(C4_TOOL), 2);

  Player& bot = holding(1, CLASS_MINER, C4_TOOL);
  bot.is_bot = true;
  // Same eye, tool and point as the human's request, so the bot flag is the one difference that
  // matters. It also proves that the point is valid apart from the line of sight.
  EXPECT_TRUE(actions().place_c4(bot, behind, 4));
  EXPECT_EQ(bot._c4_entity_ids.size(), 1U);
  EXPECT_EQ(anticheat::counters(bot)["placement_occluded"], 0);
}

TEST_F(PlaceFixture, TwoLiveChargesCapThePlacementsUntilDetonated) {
  Player& miner = holding(0, CLASS_MINER, C4_TOOL);
  miner.god_mode = true;  // stands inside its own blasts
  const Point a{EYE_X + 2.0, EYE_Y, 62.0};
  const Point b{EYE_X - 2.0, EYE_Y, 62.0};
  LogCapture log;
  ASSERT_TRUE(actions().place_c4(miner, a, 4));
  later(1.0);
  ASSERT_TRUE(actions().place_c4(miner, b, 1));
  EXPECT_TRUE(log.contains("face=1"));
  EXPECT_EQ(created_types(0), (std::vector<int>{C4_ENTITY, C4_ENTITY}));
  // A copy, because detonation empties the player's own list and the ids are still needed for the
  // checks after it.
  const std::vector<int> placed = miner._c4_entity_ids;
  ASSERT_EQ(placed.size(), 2U);

  // Two placements took the wallet from 2 to 0, and the crate adds 1. The raw wallet then reads 1
  // while the view reads 0, because two live charges already fill the limit.
  miner.restock_ammo(RESTOCK_AMMO_CRATE);
  EXPECT_EQ(miner.deployable_stock.at(C4_TOOL), 1);
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 0);
  // Lets the cadence run out, so the limit on live charges is what refuses the third one.
  later(1.0);
  EXPECT_FALSE(actions().place_c4(miner, a, 4));
  EXPECT_EQ(miner._c4_entity_ids, placed);

  ASSERT_TRUE(actions().detonate_c4(miner));
  EXPECT_TRUE(miner._c4_entity_ids.empty());
  for (int id : placed) EXPECT_EQ(registry().get(id), nullptr);
  // The first blast takes the second charge with it (removed without a blast of its own).
  std::vector<int> gone = destroyed(0);
  // Sorted because the chain reaction decides the order of removal, and the check here is about
  // which charges went. The placed ids are already ascending.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, placed);
  // The wallet itself has not changed since the crate; its one charge shows again because no live
  // charge holds it back.
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 1);
  miner.set_position(EYE_X + 20.0, EYE_Y, EYE_Z);  // clear of the craters
  ASSERT_TRUE(actions().place_c4(miner, Point{EYE_X + 22.0, EYE_Y, 62.0}, 4));
  EXPECT_EQ(miner._c4_entity_ids.size(), 1U);

  // Without live charges a detonation answers false and still empties the list.
  miner._c4_entity_ids = {60000};
  EXPECT_FALSE(actions().detonate_c4(miner));
  EXPECT_TRUE(miner._c4_entity_ids.empty());
  // Only the Miner holding the charge tool may detonate.
  miner._c4_entity_ids = placed;
  miner.set_tool(RIFLE_TOOL);
  EXPECT_FALSE(actions().detonate_c4(miner));
  EXPECT_EQ(miner._c4_entity_ids, placed);
}

TEST_F(PlaceFixture, AChargeGoneFromTheRegistryFreesItsSlot) {
  Player& miner = holding(0, CLASS_MINER, C4_TOOL);
  ASSERT_TRUE(actions().place_c4(miner, Point{EYE_X + 2.0, EYE_Y, 62.0}, 4));
  later(1.0);
  ASSERT_TRUE(actions().place_c4(miner, Point{EYE_X - 2.0, EYE_Y, 62.0}, 4));
  miner.restock_ammo(RESTOCK_AMMO_CRATE);
  const int first = miner._c4_entity_ids.front();
  // The entity stays in the registry but is marked dead, which is enough to stop it counting. One
  // live charge out of two leaves room for the one in the wallet.
  registry().get(first)->alive = false;
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 1);
  later(1.0);
  ASSERT_TRUE(actions().place_c4(miner, Point{EYE_X, EYE_Y + 2.0, 62.0}, 4));
  // Two entries, not three: the dead id was dropped and the new one added.
  ASSERT_EQ(miner._c4_entity_ids.size(), 2U);
  EXPECT_NE(miner._c4_entity_ids.front(), first);  // the dead id was pruned
}

TEST_F(PlaceFixture, ASecondRadarStationReplacesTheFirst) {
  Player& scout = holding(0, CLASS_SCOUT, RADAR_STATION_TOOL);
  LogCapture log;
  // 8 blocks out is accepted, beyond the medpack's reach, so the range belongs to the tool and is
  // not one shared limit.
  ASSERT_TRUE(actions().place_radar(scout, Point{EYE_X + 8.0, EYE_Y, 61.5}));
  const int first = newest()->entity_id;
  EXPECT_EQ(scout._radar_entity_id, first);
  EXPECT_DOUBLE_EQ(newest()->fuse, world.server->config.radar_station_lifetime_seconds);
  EXPECT_EQ(world.server->_radar_station_counts[TEAM1], 1);
  // Longer than the 1.5 s radar cadence, so the refusal that follows is due to the wallet, which
  // held a single station.
  later(2.0);
  EXPECT_FALSE(actions().place_radar(scout, Point{EYE_X - 3.0, EYE_Y, 61.5}));  // wallet empty
  scout.restock_ammo(RESTOCK_AMMO_CRATE);
  ASSERT_TRUE(actions().place_radar(scout, Point{EYE_X - 3.0, EYE_Y, 61.5}));
  const int second = newest()->entity_id;
  EXPECT_EQ(registry().get(first), nullptr);
  EXPECT_EQ(destroyed(0), std::vector<int>{first});
  EXPECT_EQ(scout._radar_entity_id, second);
  // Still 1 after two placements: removing the old station takes its count back as the new one
  // adds its own.
  EXPECT_EQ(world.server->_radar_station_counts[TEAM1], 1);
  EXPECT_TRUE(log.contains("RADAR id=" + std::to_string(first) + " replaced by p0's new station"));
}

TEST_F(PlaceFixture, RelocatingAGunKeepsItsWearAndIsRefusedWhileItIsManned) {
  Player& soldier = holding(0, CLASS_SOLDIER, MG_TOOL);
  LogCapture log;
  ASSERT_TRUE(actions().place_machine_gun(soldier, Point{EYE_X + 2.0, EYE_Y, 61.5}, 45.0));
  MapEntity* first = newest();
  // A gun's player_id names no owner while it is unmanned; the owner is recorded in its behavior
  // instead.
  EXPECT_EQ(first->player_id, UNMOUNTED_PLAYER_ID);
  EXPECT_EQ(first->kind, "machine_gun");
  EXPECT_DOUBLE_EQ(first->yaw, 45.0);
  EXPECT_TRUE(log.contains("yaw=45.00"));
  auto& worn = static_cast<MachineGunBehavior&>(*first->behavior);
  // Health and ammo live in the behavior, so a relocation that creates a new entity has to carry
  // both over.
  worn.health = 40.0;
  worn.ammo = 120;
  // Saved now because the relocation removes this entity, after which neither the pointer nor the
  // reference to its behavior may be used.
  const int first_id = first->entity_id;
  later(0.5);
  ASSERT_TRUE(actions().place_machine_gun(soldier, Point{EYE_X - 2.0, EYE_Y, 61.5}, 0.0));
  MapEntity* moved = newest();
  ASSERT_NE(moved->entity_id, first_id);
  EXPECT_EQ(registry().get(first_id), nullptr);
  const auto& gun = static_cast<const MachineGunBehavior&>(*moved->behavior);
  EXPECT_DOUBLE_EQ(gun.health, 40.0);
  EXPECT_EQ(gun.ammo, 120);
  // The old gun's DestroyEntity goes out before the new gun's creation.
  const auto gone = sent_of<protocol::DestroyEntity>(world.peer_of(0));
  const auto created = sent_of<protocol::CreateEntity>(world.peer_of(0));
  ASSERT_EQ(gone.size(), 1U);
  ASSERT_EQ(created.size(), 2U);
  // A client that handles packets in order therefore never holds both guns at once.
  EXPECT_LT(gone[0].first, created[1].first);

  Player& mate = holding(1, CLASS_MEDIC, MEDPACK_TOOL, {}, EYE_X - 2.0, EYE_Y);
  ASSERT_TRUE(use_machine_gun(*world.server, mate));
  // Another full gun cadence of 0.5 s, so the refusal comes from the gun being manned.
  later(0.5);
  EXPECT_FALSE(actions().place_machine_gun(soldier, Point{EYE_X + 2.0, EYE_Y, 61.5}, 0.0));
  EXPECT_NE(registry().get(moved->entity_id), nullptr);
}

TEST_F(PlaceFixture, DisguiseSpendsOneUsePerActivationUnderItsOwnCadence) {
  Player& engineer = holding(0, CLASS_ENGINEER, DISGUISE_TOOL);
  LogCapture log;
  ASSERT_TRUE(actions().set_disguise(engineer, true, 5));
  EXPECT_TRUE(engineer.disguised);
  // One of the initial two uses is spent on activation; switching off costs nothing.
  EXPECT_EQ(engineer.disguise_stock, 1);
  EXPECT_TRUE(log.contains("DISGUISE p0 activated (1 remaining)"));
  EXPECT_FALSE(actions().set_disguise(engineer, true, 5));  // the same press again
  EXPECT_EQ(engineer.disguise_stock, 1);
  ASSERT_TRUE(actions().set_disguise(engineer, false));
  EXPECT_FALSE(actions().set_disguise(engineer, false));  // nothing left to clear
  later(0.4);
  EXPECT_FALSE(actions().set_disguise(engineer, true));
  EXPECT_EQ(engineer.disguise_stock, 1);
  // Activation is refused 0.4 s after the first press and accepted at 0.5 s. The refused try spent
  // no use, so this one takes the last.
  later(0.1);
  EXPECT_TRUE(actions().set_disguise(engineer, true));
  EXPECT_EQ(engineer.disguise_stock, 0);

  // Switching off needs no class at all.
  Player& medic = holding(1, CLASS_MEDIC, MEDPACK_TOOL);
  medic.disguised = true;
  EXPECT_TRUE(actions().set_disguise(medic, false));
  EXPECT_FALSE(medic.disguised);
  // Switching on is still refused to a class without the tool, although switching off was allowed.
  EXPECT_FALSE(actions().set_disguise(medic, true));
}

TEST(DeployablePosition, OnlyThreeFiniteValuesWithinRangePass) {
  Player player(0, "p", TEAM1);
  player.x = 10.0, player.y = 10.0, player.z = 10.0;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The range is 5.0 around (10, 10, 10) and includes its edge: z 15.0 passes and 15.01 does not.
  // 2e6 is finite and fails by distance, and a point with two or four values is refused whatever
  // they are.
  struct Case {
    Point point;
    bool valid;
  } cases[] = {
      {{10.0, 10.0, 15.0}, true},       {{10.0, 10.0, 15.01}, false}, {{10.0, 10.0}, false},
      {{10.0, 10.0, 10.0, 1.0}, false}, {{nan, 10.0, 10.0}, false},   {{10.0, inf, 10.0}, false},
      {{2e6, 10.0, 10.0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeployableActionService::validate_position(player, c.point, 5.0).has_value(), c.valid)
        << c.point.size() << " " << (c.point.empty() ? 0.0 : c.point[0]);
  }
}

}  // namespace
}  // namespace tf::test
