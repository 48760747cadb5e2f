/*
 * Sends BotActions through BotActionGateway::execute() and checks which are refused and what
 * reaches the services behind it. GatewayFixture puts a FakeServices there, so a test reads both
 * the returned bool and the fake's log of calls; an empty log shows that a refusal came before a
 * service was asked. Several tests run as one sequence: the fake's answer, reservation token and
 * log carry over from step to step until they are changed, so the order of steps matters.
 * RepairMode supplies the destroyed cells for the objective part of the building test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "bots/runtime/bot_action_gateway.h"
#include "gamedata/enums.h"
#include "gateway_fakes.h"
#include "modes/base_mode.h"
#include "modes/demolition_objective_source.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

using bots::BotAction;
using bots::BotActionKind;

// A demolition-like mode: its destroyed objective cells per team.
class RepairMode final : public BaseMode, public DemolitionObjectiveSource {
 public:
  explicit RepairMode(TumbleforgeServer& server) : BaseMode(server, "Repair") { mode_code = "DEM"; }
  // The view holds the addresses of the two member sets, so it must not outlive this mode.
  DemolitionObjectiveView demolition_objective_view() const override {
    DemolitionObjectiveView view;
    view.destroyed_cells = {{TEAM1, &own_}, {TEAM2, &theirs_}};
    return view;
  }

 private:
  // The build targets of the repair test land on these cells: 100.4, 100.5, 49.6 rounds to the
  // first, and 120, 100, 50 is the enemy's.
  std::set<DemolitionCell> own_{{100, 100, 50}};
  std::set<DemolitionCell> theirs_{{120, 100, 50}};
};

// A started director with two bots of one team and a gateway over recording services. The first
// bot acts; the second gets in the way of charges and launches.
struct GatewayFixture {
  GatewayFixture() {
    d.director->start(0);
    bot = d.director->add_bot(TEAM1);
    mate = d.director->add_bot(TEAM1);
    auto owned = std::make_unique<FakeServices>(*d.h.server);
    // Taken before the move, because the gateway owns the services afterwards. The pointer is good
    // for as long as the gateway lives.
    fake = owned.get();
    gateway = std::make_unique<BotActionGateway>(*d.h.server, std::move(owned));
    // A tool outside the loadout is refused, so the tools are added up front. SHOTGUN2_TOOL stays
    // out for the refusal test, and the rocket test adds RPG_TOOL itself.
    for (int tool : {BLOCK_TOOL, PREFAB_TOOL, DYNAMITE_TOOL, C4_TOOL, MEDPACK_TOOL, GRENADE_TOOL,
                     MOLOTOV_TOOL, SPADE_TOOL, RIFLE_TOOL})
      bot->loadout.push_back(tool);
    bot->set_tool(RIFLE_TOOL, true);
    // The teammate stands well away from anything the bot aims at.
    mate->set_position(bot->x - 40.0, bot->y - 40.0, bot->z);
  }

  // A tool of -1 names no tool: fire and reload then fall back to the held one, while melee is
  // refused.
  BotAction action(BotActionKind kind, std::int64_t tool = -1) const {
    BotAction out;
    out.kind = kind;
    out.tool_id = tool;
    return out;
  }
  bots::Vector3 offset(double dx, double dy = 0.0, double dz = 0.0) const {
    return {bot->x + dx, bot->y + dy, bot->z + dz};
  }

  // Declared first, so it is destroyed last, after the gateway that was built on its server.
  DirectorHarness d{[](ServerConfig& c) { c.bots.population_mode = "admin"; }};
  Player* bot = nullptr;
  Player* mate = nullptr;
  FakeServices* fake = nullptr;
  std::unique_ptr<BotActionGateway> gateway;
};

TEST(BotActionGateway, OnlyABotThatStillOwnsItsSlotMayAct) {
  GatewayFixture f;
  Player& human = f.d.h.add_player("human", TEAM2);
  EXPECT_FALSE(f.gateway->execute(human, f.action(BotActionKind::FIRE)));
  EXPECT_TRUE(f.fake->calls.empty());

  // The bot's id now belongs to another player object.
  std::shared_ptr<Player> held = f.d.h.server->players.at(f.bot->id);
  // The id now leads to the human while held keeps the bot object alive, so the bot is refused for
  // its identity alone. The entry is put back below, so that the last part tests death and nothing
  // else.
  f.d.h.server->players[f.bot->id] = f.d.h.server->players.at(human.id);
  f.d.h.clear_packets();
  EXPECT_FALSE(f.gateway->owns_live_slot(*f.bot));
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE)));
  EXPECT_TRUE(f.fake->calls.empty());
  EXPECT_TRUE(f.d.h.packets(human).empty()) << "nothing goes out under the reused id";
  f.d.h.server->players[f.bot->id] = held;
  EXPECT_TRUE(f.gateway->owns_live_slot(*f.bot));

  f.bot->alive = false;
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE)));
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(BotActionGateway, KindsAndTheirTools) {
  GatewayFixture f;
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::MINE)));
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::NONE)));
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::MELEE, -1))) << "a swing needs its tool";
  EXPECT_TRUE(f.fake->calls.empty());

  EXPECT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE, -1)));
  EXPECT_EQ(f.fake->shot_tool, RIFLE_TOOL) << "fire with -1 uses the held tool";
  EXPECT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::RELOAD, -1)));
  // A swing uses the same service call as a shot, so the log shows a second "shot" and the
  // recorded tool tells them apart.
  EXPECT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::MELEE, SPADE_TOOL)));
  EXPECT_EQ(f.fake->shot_tool, SPADE_TOOL);
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"shot", "reload", "shot"}));

  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE, SHOTGUN2_TOOL)))
      << "a tool outside the loadout";
  // execute() passes on the service's answer, so false can also mean that the shot was sent but
  // did not count.
  f.fake->answer = false;
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE, RIFLE_TOOL))) << "a missed shot";
}

TEST(BotActionGateway, AShotIsBuiltAsAClientWould) {
  GatewayFixture f;
  f.d.h.server->loop_count = 1000;
  // The vector has length 2 on purpose: the packet must carry the unit direction, so ori_y is
  // expected to be 1.
  f.bot->set_orientation_vector(0.0, 2.0, 0.0);
  ASSERT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE)));
  const protocol::ShootPacket& shot = f.fake->shot;
  EXPECT_EQ(shot.loop_count, 1000);
  EXPECT_EQ(shot.shooter_id, f.bot->id);
  EXPECT_FLOAT_EQ(shot.ori_y, 1.0F);
  EXPECT_FLOAT_EQ(shot.x, static_cast<float>(f.bot->eye()[0]));
  // The seed depends on the tick and the shooter's id, cut to 31 bits, and the packet carries its
  // low byte. At tick 1000 that byte is (200 + 57 * id) mod 256, so id 1 gives 1.
  const std::uint64_t seed =
      (1000ULL * 1103515245ULL + static_cast<std::uint64_t>(f.bot->id) * 12345ULL) & 2147483647ULL;
  EXPECT_EQ(shot.seed, seed & 255U);

  f.bot->set_tool(BLOCK_TOOL, true);
  f.fake->calls.clear();
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::FIRE))) << "a block is no weapon";
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(BotActionGateway, BuildCadenceReservationAndObjectiveRepair) {
  GatewayFixture f;
  BotAction build = f.action(BotActionKind::BUILD);
  // Each coordinate rounds to the nearest cell: 100.4 to 100, 100.5 to the even 100, 49.6 to 50.
  build.position = bots::Vector3{100.4, 100.5, 49.6};

  // Builds need 0.1 s between them: 0.05 s is too soon, and exactly 0.1 s in the next step is
  // enough.
  f.fake->last_build = f.d.now() - 0.05;
  EXPECT_FALSE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.bot->tool, RIFLE_TOOL) << "refused before any tool change";
  EXPECT_TRUE(f.fake->calls.empty());

  f.fake->last_build = f.d.now() - 0.1;
  EXPECT_TRUE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.bot->tool, BLOCK_TOOL);
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"reserve", "build"}));
  EXPECT_EQ(f.fake->built, (voxel::Cell{100, 100, 50})) << "halves round to even";

  f.fake->calls.clear();
  // The reservation succeeds but the build fails, so the token must be given back; otherwise the
  // cell would stay reserved for a block that was never placed.
  f.fake->answer = false;
  EXPECT_FALSE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"reserve", "build", "release"}));

  f.fake->calls.clear();
  f.fake->reserve_answer.reset();
  EXPECT_FALSE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"reserve"})) << "no token, no build";

  // The bot's own destroyed objective cell needs no reservation; the enemy's does.
  std::unique_ptr<BaseMode> repair = std::make_unique<RepairMode>(*f.d.h.server);
  // The swap keeps the server's own mode in the local pointer, and the swap at the end puts it
  // back before the fixture is torn down.
  std::swap(f.d.h.server->mode, repair);
  f.fake->calls.clear();
  f.fake->answer = true;
  // reserve_answer is still empty from the step above, so this build can succeed only by skipping
  // the reservation.
  EXPECT_TRUE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"build"}));
  f.fake->calls.clear();
  build.position = bots::Vector3{120, 100, 50};
  EXPECT_FALSE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"reserve"}));
  std::swap(f.d.h.server->mode, repair);
}

TEST(BotActionGateway, LinesOfMoreThan64CellsAreRefusedBeforeAnyReservation) {
  GatewayFixture f;
  BotAction line = f.action(BotActionKind::BUILD_LINE);
  line.position = bots::Vector3{10, 10, 40};
  // Both ends count: 10 to 74 is 65 cells, one too many, while 10 to 73 is exactly 64.
  line.end_position = bots::Vector3{74, 10, 40};
  EXPECT_FALSE(f.gateway->execute(*f.bot, line));
  EXPECT_TRUE(f.fake->calls.empty());
  line.end_position = bots::Vector3{73, 10, 40};
  EXPECT_TRUE(f.gateway->execute(*f.bot, line));
  EXPECT_EQ(f.fake->reserved, 64);
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"reserve", "line"}));
}

TEST(BotActionGateway, PaletteArgumentsSetAndRelayTheColourOnce) {
  GatewayFixture f;
  BotAction build = f.action(BotActionKind::BUILD);
  build.position = bots::Vector3{100, 100, 50};
  // Seven hex digits: the value 0x1FF8800 is cut to its low 24 bits, which leaves 0xFF8800.
  build.argument = "rgb:1ff8800";
  ASSERT_TRUE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.bot->block_color, 0xFF8800);
  EXPECT_EQ(f.fake->calls.front(), "relay");
  f.fake->calls.clear();
  ASSERT_TRUE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.fake->calls.front(), "reserve") << "the same colour is not relayed again";
  // An argument that cannot be read as a colour does not stop the build; the block keeps the
  // previous colour.
  build.argument = "rgb:zz";
  ASSERT_TRUE(f.gateway->execute(*f.bot, build));
  EXPECT_EQ(f.bot->block_color, 0xFF8800);
}

TEST(BotActionGateway, ConstructYawBecomesQuarterTurns) {
  struct Case {
    double degrees;
    int turns;
  };
  // The yaw is divided by 90 degrees, rounded with halves to even, and taken modulo 4. So 100
  // gives 1.11 and 1 turn, -90 gives -1 and 3 turns, 45 gives 0.5 and 0, and 135 gives 1.5 and 2.
  for (const Case c :
       {Case{100.0, 1}, Case{-90.0, 3}, Case{0.0, 0}, Case{180.0, 2}, Case{45.0, 0}, Case{135.0, 2}})
    EXPECT_EQ(BotActionGateway::quarter_turns(c.degrees * std::numbers::pi / 180.0), c.turns) << c.degrees;

  GatewayFixture f;
  BotAction place = f.action(BotActionKind::PLACE_PREFAB, PREFAB_TOOL);
  place.position = f.offset(3.0);
  place.argument = "tower";
  place.yaw = 100.0 * std::numbers::pi / 180.0;
  EXPECT_TRUE(f.gateway->execute(*f.bot, place));
  EXPECT_EQ(f.fake->prefab_yaw, 1);
  EXPECT_TRUE(f.fake->prefab_snapped);
  place.tool_id = BLOCK_TOOL;
  EXPECT_FALSE(f.gateway->execute(*f.bot, place)) << "only the construct tools place constructs";
  place.tool_id = PREFAB_TOOL;
  // An empty name is refused even with the right tool and position.
  place.argument.clear();
  EXPECT_FALSE(f.gateway->execute(*f.bot, place));
}

TEST(BotActionGateway, ChargesKeepClearOfTeammatesAndFacesDefault) {
  GatewayFixture f;
  EXPECT_DOUBLE_EQ(BotActionGateway::charge_radius(DYNAMITE_TOOL), 8.0);
  f.mate->set_position(f.bot->x + 20.0, f.bot->y, f.bot->z);
  BotAction dynamite = f.action(BotActionKind::DEPLOY, DYNAMITE_TOOL);
  // 9 blocks from the teammate is inside the limit of 8 + 1.5 = 9.5; the 10 blocks tried next are
  // outside it.
  dynamite.position = bots::Vector3{f.mate->x - 9.0, f.mate->y, f.mate->z};
  EXPECT_FALSE(f.gateway->execute(*f.bot, dynamite)) << "within 8 + 1.5 of a living teammate";
  EXPECT_TRUE(f.fake->calls.empty());
  dynamite.position = bots::Vector3{f.mate->x - 10.0, f.mate->y, f.mate->z};
  EXPECT_TRUE(f.gateway->execute(*f.bot, dynamite));
  // Half a block from the bot but 19.5 from the teammate, so a refusal could only come from
  // counting the bot itself.
  dynamite.position = f.offset(0.5);
  EXPECT_TRUE(f.gateway->execute(*f.bot, dynamite)) << "the bot itself is exempt";
  f.mate->alive = false;
  dynamite.position = bots::Vector3{f.mate->x, f.mate->y, f.mate->z};
  EXPECT_TRUE(f.gateway->execute(*f.bot, dynamite)) << "a dead teammate is not endangered";

  BotAction c4 = f.action(BotActionKind::DEPLOY, C4_TOOL);
  c4.position = f.offset(2.0);
  // The results are not checked here; the log below is. Both actions carry just a tool and a
  // position, and the numbers after "c4" and "medpack" show the values that arrive in that case,
  // -1 and 4.
  f.gateway->execute(*f.bot, c4);
  BotAction medpack = f.action(BotActionKind::DEPLOY, MEDPACK_TOOL);
  medpack.position = f.offset(2.0);
  f.gateway->execute(*f.bot, medpack);
  EXPECT_EQ(f.fake->calls,
            (std::vector<std::string>{"dynamite", "dynamite", "dynamite", "c4 -1", "medpack 4"}));
  medpack.position.reset();
  EXPECT_FALSE(f.gateway->execute(*f.bot, medpack));
}

TEST(BotActionGateway, LaunchesTakeTheirFuseFromTheProjectile) {
  GatewayFixture f;
  f.bot->set_orientation_vector(1.0, 0.0, -1.0);  // up and ahead: open sky
  EXPECT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::ORIENTED, GRENADE_TOOL)));
  EXPECT_DOUBLE_EQ(f.fake->launch_fuse, 2.5);
  EXPECT_EQ(f.bot->tool, GRENADE_TOOL);
  // The molotov goes out with a fuse of 0, the grenade above with 2.5; the rifle is in the loadout
  // but is refused as a launch.
  EXPECT_TRUE(f.gateway->execute(*f.bot, f.action(BotActionKind::ORIENTED, MOLOTOV_TOOL)));
  EXPECT_DOUBLE_EQ(f.fake->launch_fuse, 0.0);
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::ORIENTED, RIFLE_TOOL)));

  // A teammate on the launch line.
  const Vec3d eye = f.bot->eye();
  // Puts the teammate's eye, not its position, 5 ahead of and 5 above the bot's eye, on the
  // 45-degree line of view. Adding the gap between its z and its eye does that.
  f.mate->set_position(eye[0] + 5.0, eye[1], eye[2] - 5.0 + (f.mate->z - f.mate->eye()[2]));
  f.fake->calls.clear();
  EXPECT_FALSE(f.gateway->execute(*f.bot, f.action(BotActionKind::ORIENTED, GRENADE_TOOL)));
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(BotActionGateway, ARocketAimedAtItsOwnFeetIsRefused) {
  GatewayFixture f;
  f.bot->loadout.push_back(RPG_TOOL);
  f.bot->set_orientation_vector(1.0, 0.0, -1.0);
  BotAction rocket = f.action(BotActionKind::ORIENTED, RPG_TOOL);
  const Vec3d eye = f.bot->eye();
  // The aim point lies on the line of view but just 2 ahead and 2 up, about 2.83 from the eye, so
  // the rocket would burst next to the bot.
  rocket.end_position = bots::Vector3{eye[0] + 2.0, eye[1], eye[2] - 2.0};
  EXPECT_FALSE(f.gateway->execute(*f.bot, rocket));
  EXPECT_TRUE(f.fake->calls.empty());
}

}  // namespace
}  // namespace tf::test
