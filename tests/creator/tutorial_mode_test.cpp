// The tutorial's lesson machine on the mode harness, over our generated
// training course, with the configuration the tutorial host locks.

#include <gtest/gtest.h>

#include <set>

#include "combat/combat_system.h"
#include "core/server.h"
#include "creator/tutorial_launcher.h"
#include "creator/tutorial_mode.h"
#include "gamedata/enums.h"
#include "modes/mode_registry.h"
#include "player/class_selection.h"
#include "protocol/packets.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"
#include "support/mode_harness.h"
#include "voxel/training_layout.h"
#include "world/terrain_ledger.h"
#include "world/world_manager.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
namespace training = voxel::training;
using test::ModeHarness;
using test::RecordedPacket;
using Stage = TutorialStage;

// Drives the tutorial mode through joins, lessons, targets, the climb and the final disconnect,
// and reads the results from session state, the world and the packets recorded for the clients.
// tutorial_harness applies the tutorial lock to a harness configuration, the fixture starts the
// mode, and join brings a player in until he is revealed. From there tests place him at lane-local
// coordinates and tick: stages advance and terrain changes are worked off in the tick, so those
// checks follow one. settle and reach_shooting are successive steps of that path, and tests of
// later stages build on them.
constexpr double STAND_Z = training::GROUND_Z - 2.25;

// Ties the registration of the mode to a scope, so it is removed even when a test leaves early on
// a failed assertion. Declare it before the harness, so that the harness is destroyed first.
struct TutorialRegistration {
  TutorialRegistration() { register_tutorial_mode(); }
  ~TutorialRegistration() { unregister_mode("tut"); }
};

// Returns a harness whose mode has not been started, so a test can watch the constructor or
// start_mode throw. With runtime false the configuration stays unlocked, which the mode's
// constructor refuses.
std::unique_ptr<ModeHarness> tutorial_harness(std::optional<voxel::MapKind> map = voxel::MapKind::training,
                                              bool runtime = true) {
  ModeHarness::Options options;
  options.mode = "tut";
  options.map = map;
  options.start = false;
  // runtime is captured by value because the callback is stored in the options and called by the
  // harness later.
  options.configure = [runtime](ServerConfig& config) {
    if (!runtime) return;
    // The host's own lock, with the harness map under the training map's name.
    const fs::path maps = config.maps_path;
    // The path has to be worked out before the lock, which overwrites both default_map and
    // maps_path.
    const fs::path written = maps / (config.default_map + ".vxl");
    // The lock sets maps_path to the maps directory below the given root, so the root passed here
    // is the parent of the harness's own directory.
    configure_tutorial_runtime(config, RuntimePaths::from_root(maps.parent_path()));
    std::error_code ec;
    fs::copy_file(written, maps / std::string(TRAINING_MAP_NAME), fs::copy_options::overwrite_existing, ec);
  };
  return std::make_unique<ModeHarness>(options);
}

class TutorialModeTest : public testing::Test {
 protected:
  // The members are already built when SetUp runs, so tut is registered before the harness looks
  // for it.
  void SetUp() override {
    harness_ = tutorial_harness();
    harness_->start_mode();
  }

  TutorialMode& mode() { return harness_->mode_as<TutorialMode>(); }
  WorldManager& world() { return *harness_->server->world_manager; }

  // A joiner as the session layer drives one: spawned (lane allocated), told
  // about himself, then revealed.
  Player& join(const std::string& name) {
    Player& player = harness_->add_player(name, TEAM1);
    mode().on_player_join(player);
    // Until this call the player stays in INTRO however long the harness runs.
    mode().reveal_to(harness_->connection_of(player));
    return player;
  }

  // For players who hold a lane. After a deactivation session_for returns null, so tests of that
  // case call it directly.
  const TutorialSession& session(const Player& player) {
    const TutorialSession* found = mode().session_for(player);
    EXPECT_NE(found, nullptr);
    return *found;
  }
  Stage stage(const Player& player) { return session(player).stage; }

  // Places the player relative to his own lane's origin, so the same numbers work in each lane.
  // The default y is the spawn row. Spawn is at local x 140.5 and the movement lessons lead
  // towards smaller x; z grows downwards, so STAND_Z lies above the ground.
  void stand_local(Player& player, double lx, double ly = 76.5, double z = STAND_Z) {
    const auto [ox, oy] = training::lane_origin(session(player).lane_index);
    player.set_position(ox + lx, oy + ly, z);
  }

  // Past INTRO into BASIC_CONTROLS.
  void settle(Player& player) {
    // The extra tenth of a second makes sure that the tick which ends the intro has run.
    harness_->run_for(TutorialMode::INTRO_SECONDS + 0.1);
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not
    // the calling test.
    ASSERT_EQ(stage(player), Stage::BASIC_CONTROLS);
  }

  // Through the movement lessons into SHOOTING.
  void reach_shooting(Player& player) {
    settle(player);
    stand_local(player, 98.0);
    // Local x 98 is past the gates of all three movement stages, but a tick advances only one
    // stage: JUMP, then CROUCH, then SHOOTING.
    harness_->tick(3);
    ASSERT_EQ(stage(player), Stage::SHOOTING);
  }

  // Gives one inner list per help message in the order received, counted from the last
  // clear_packets, and checks the delay of each on the way.
  std::vector<std::vector<std::string>> help_panels(const Player& player) {
    std::vector<std::vector<std::string>> out;
    for (const RecordedPacket& packet : harness_->packets(player, protocol::HelpMessage::ID)) {
      const auto help = packet.as<protocol::HelpMessage>();
      EXPECT_FLOAT_EQ(help.delay, 0.35F);
      out.push_back(help.message_ids);
    }
    return out;
  }

  // Expects each grant the player received to be his own. A client also hears of other players'
  // grants, so a test about those reads the packets itself.
  std::vector<std::vector<int>> granted_loadouts(const Player& player) {
    std::vector<std::vector<int>> out;
    for (const RecordedPacket& packet : harness_->packets(player, protocol::SetClassLoadout::ID)) {
      const auto grant = packet.as<protocol::SetClassLoadout>();
      EXPECT_EQ(grant.player_id, player.id);
      EXPECT_EQ(grant.instant, 1);
      out.emplace_back(grant.loadout.begin(), grant.loadout.end());
    }
    return out;
  }

  // Collects the remaining-target counts as the text the client was sent, in order.
  std::vector<std::string> target_counters(const Player& player) {
    std::vector<std::string> out;
    for (const auto& [id, parameters] : harness_->announcements(player)) {
      if (id == "TUTORIAL_DESTROY_TARGET" && parameters.size() == 1) out.push_back(parameters[0]);
    }
    return out;
  }

  std::vector<float> countdowns(const Player& player) {
    std::vector<float> out;
    for (const RecordedPacket& packet : harness_->packets(player, protocol::DisplayCountdown::ID))
      out.push_back(packet.as<protocol::DisplayCountdown>().timer);
    return out;
  }

  // The centre voxel of a target disc in world coordinates. The player must still have a session,
  // as his lane supplies the origin.
  voxel::Cell red_cell(const Player& player, int target) {
    const auto [ox, oy] = training::lane_origin(session(player).lane_index);
    const auto& centre = training::TARGET_CENTERS[static_cast<std::size_t>(target)];
    return {ox + centre.x, oy + centre.y, centre.z};
  }

  // Takes a lane number instead of a player, so a disc can be counted after its player has left.
  int solid_disc_cells(int lane, int target) {
    const auto [ox, oy] = training::lane_origin(lane);
    const auto& centre = training::TARGET_CENTERS[static_cast<std::size_t>(target)];
    int solid = 0;
    // The disc is upright, with constant x. Of the 25 cells in the 5 by 5 square only the four
    // corners fail the test, since 4 + 4 = 8 is more than 5 while 4 + 1 = 5 still counts, so a
    // whole disc has 21 cells.
    for (int dy = -2; dy <= 2; ++dy)
      for (int dz = -2; dz <= 2; ++dz)
        if (dy * dy + dz * dz <= 5 && world().get_solid(ox + centre.x, oy + centre.y + dy, centre.z + dz))
          ++solid;
    return solid;
  }

  // Removes one cell through the world with no player or weapon involved. The mode notes the
  // change and reacts to it on the next tick.
  void knock_out(const voxel::Cell& cell) {
    const voxel::Cell cells[] = {cell};
    world().destroy_blocks(cells);
  }

  // Declared before harness_ so that it is destroyed after it; the mode stays registered for as
  // long as a harness exists.
  TutorialRegistration registration_;
  std::unique_ptr<ModeHarness> harness_;
};

// ------------------------------------------------------------------ construction and start

TEST(TutorialModeStart, RefusesOutsideTheTutorialRuntime) {
  TutorialRegistration registration;
  auto harness = tutorial_harness(voxel::MapKind::training, false);
  try {
    // Built directly on the harness's server, so the exception comes from the constructor and not
    // from start_mode.
    TutorialMode mode(*harness->server);
    FAIL() << "constructed outside the tutorial runtime";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "TutorialMode is isolated; launch it with run_tutorial");
  }
}

TEST(TutorialModeStart, AMapWithoutTargetsCannotHostTheLessons) {
  TutorialRegistration registration;
  // The flat map is copied under the training map's name, so the file is found and it is the
  // target geometry that fails.
  auto harness = tutorial_harness(voxel::MapKind::flat);
  try {
    harness->start_mode();
    FAIL() << "started without targets";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "training map target geometry is missing at lane 0 centre (39, 62, 221)");
  }
}

TEST_F(TutorialModeTest, StartCapturesTheCourseAndLocksTheMatch) {
  EXPECT_TRUE(mode().started);
  EXPECT_TRUE(mode().has_pristine_map());
  EXPECT_EQ(mode().mode_code, "tut");
  EXPECT_EQ(mode().name, "Tutorial");
  EXPECT_FALSE(mode().generic_scoring_enabled);
  EXPECT_FALSE(mode().smart_spawns);
  EXPECT_EQ(TutorialMode::help_for(Stage::CLIMB),
            (std::vector<std::string_view>{"TUTORIAL_CLIMB1", "TUTORIAL_CLIMB2", "TUTORIAL_CLIMB3"}));
  Player& ann = join("ann");
  // A request for the other team is answered with TEAM1, and below a medic with a rifle is turned
  // into the movement selection: the mode replaces choices.
  EXPECT_EQ(mode().prepare_join_team(TEAM2), TEAM1);
  EXPECT_EQ(mode().prepare_join_selection(TEAM1, ClassSelection{CLASS_MEDIC, {RIFLE_TOOL}, {}, {}}),
            TutorialMode::MOVEMENT_SELECTION);
  EXPECT_EQ(mode().allows_class_selection(ann, TutorialMode::MOVEMENT_SELECTION), false);
  EXPECT_EQ(mode().allows_team_change(ann, TEAM2), false);
  EXPECT_EQ(mode().modify_incoming_damage(ann, 50.0, nullptr, 0), 0.0);
  EXPECT_EQ(mode().respawn_time_for(ann), 0.0);
}

// ------------------------------------------------------------------ lanes

TEST_F(TutorialModeTest, JoinersGetTheLowestFreeLaneAndAReusedLaneIsRestored) {
  Player& ann = join("ann");
  Player& bob = join("bob");
  EXPECT_EQ(session(ann).lane_index, 0);
  EXPECT_EQ(session(bob).lane_index, 1);
  EXPECT_DOUBLE_EQ(ann.x, 140.5);
  EXPECT_DOUBLE_EQ(ann.y, 76.5);
  EXPECT_DOUBLE_EQ(ann.z, 230.75);
  // The player faces towards smaller x, the way the movement lessons run.
  EXPECT_NEAR(ann.o_x, -1.0, 1e-9);
  // Lane 1 repeats lane 0 shifted by 148 along x: 140.5 + 148 = 288.5, with y unchanged.
  EXPECT_DOUBLE_EQ(bob.x, 288.5);
  EXPECT_DOUBLE_EQ(bob.y, 76.5);

  // Ann digs the ground, builds a block and knocks out a target, then leaves.
  const voxel::Cell dug{20, 20, training::GROUND_Z};
  // One less in z is one cell higher, so this block stands on top of the ground.
  const voxel::Cell built{30, 30, training::GROUND_Z - 1};
  knock_out(dug);
  ASSERT_TRUE(world().set_block(built.x, built.y, built.z, true, 0x123456));
  knock_out(red_cell(ann, 0));
  // Only the centre of the disc was removed; this tick makes the mode drop the other cells.
  harness_->tick();
  EXPECT_EQ(solid_disc_cells(0, 0), 0);
  harness_->disconnect(ann);
  EXPECT_EQ(mode().lane_occupant(0), nullptr);
  EXPECT_EQ(mode().lane_occupant(1), &bob);
  // (Ann's recording went with her connection, so the packets are not cleared.)
  const std::size_t mark = harness_->packets(bob).size();

  Player& cid = join("cid");
  // Lane 0 is handed out again before the unused lane 2, because the lowest free number wins.
  EXPECT_EQ(session(cid).lane_index, 0);
  EXPECT_DOUBLE_EQ(cid.x, 140.5);
  EXPECT_TRUE(world().get_solid(dug.x, dug.y, dug.z));
  EXPECT_FALSE(world().get_solid(built.x, built.y, built.z));
  EXPECT_EQ(solid_disc_cells(0, 0), 21);
  // The mask keeps the 24 colour bits and ignores whatever the top byte holds.
  EXPECT_EQ(world().get_color(red_cell(cid, 0).x, red_cell(cid, 0).y, red_cell(cid, 0).z) & 0xFFFFFF,
            TutorialMode::TARGET_RGB);

  // Bob's client hears of the corrections only after cid's CreatePlayer.
  const std::vector<RecordedPacket> seen = harness_->packets(bob);
  // Packet positions, with -1 standing for not seen.
  std::ptrdiff_t created = -1;
  std::ptrdiff_t first_fix = -1;
  std::set<std::array<int, 3>> rebuilt;
  std::set<std::array<int, 3>> removed;
  // Starting at the mark leaves out the packets caused by ann's own digging and building, which
  // would look like corrections.
  for (std::size_t i = mark; i < seen.size(); ++i) {
    const RecordedPacket& packet = seen[i];
    if (packet.id == protocol::CreatePlayer::ID && packet.as<protocol::CreatePlayer>().player_id == cid.id) {
      created = static_cast<std::ptrdiff_t>(i);
    }
    // Missing cells come back as builds in cid's name, and surplus ones go as damage in his name,
    // so his CreatePlayer has to reach bob first.
    if (packet.id == protocol::BlockBuildColored::ID) {
      const auto build = packet.as<protocol::BlockBuildColored>();
      EXPECT_EQ(build.player_id, cid.id);
      rebuilt.insert({build.x, build.y, build.z});
      if (first_fix < 0) first_fix = static_cast<std::ptrdiff_t>(i);
    }
    if (packet.id == protocol::Damage::ID) {
      const auto damage = packet.as<protocol::Damage>();
      EXPECT_EQ(damage.player_id, cid.id);
      EXPECT_FLOAT_EQ(damage.damage, 31.75F);
      // The position is sent as numbers that are cut down to whole cell coordinates for the
      // comparison.
      removed.insert({static_cast<int>(damage.position.x), static_cast<int>(damage.position.y),
                      static_cast<int>(damage.position.z)});
      if (first_fix < 0) first_fix = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_TRUE(rebuilt.contains({dug.x, dug.y, dug.z}));
  const auto& centre = training::TARGET_CENTERS[0];
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dz = -2; dz <= 2; ++dz) {
      if (dy * dy + dz * dz <= 5) {
        EXPECT_TRUE(rebuilt.contains({centre.x, centre.y + dy, centre.z + dz}));
      }
    }
  }
  // An exact match: the block ann built is the one cell taken away, so untouched terrain is not
  // reported as changed.
  EXPECT_EQ(removed, (std::set<std::array<int, 3>>{{built.x, built.y, built.z}}));
  // Without this check a missing CreatePlayer would leave created at -1, and the comparison below
  // would pass for a correction at any position.
  ASSERT_GE(created, 0);
  EXPECT_GT(first_fix, created);
}

TEST_F(TutorialModeTest, TwelveLanesAtMostAndALeaverFreesOnlyHisOwnLane) {
  std::vector<Player*> players;
  for (int i = 0; i < TutorialMode::LANE_COUNT; ++i) players.push_back(&join("p" + std::to_string(i)));
  for (int i = 0; i < TutorialMode::LANE_COUNT; ++i) {
    EXPECT_EQ(session(*players[static_cast<std::size_t>(i)]).lane_index, i);
    const auto spawn = TutorialMode::lane_spawn(i);
    // A round trip: the spawn point of a lane, cut down to whole cells, must map back to the same
    // lane.
    EXPECT_EQ(TutorialMode::lane_at(static_cast<int>(spawn[0]), static_cast<int>(spawn[1])), i);
  }
  // This player is made without the harness and has no session yet.
  Player stranger(99, "stranger", TEAM1);
  // With all lanes taken, asking for a spawn point throws instead of sharing a lane.
  EXPECT_THROW(mode().get_spawn_point(stranger), std::runtime_error);
  mode().on_player_leave(stranger);  // no session: nothing changes
  EXPECT_EQ(mode().lane_occupant(0), players[0]);
  harness_->disconnect(*players[4]);
  // Asking for a spawn point also allocates the lane, here number 4, the one just freed.
  EXPECT_EQ(mode().get_spawn_point(stranger), TutorialMode::lane_spawn(4));
  // The stranger is a local object, so he gives his lane back before he goes out of scope.
  mode().on_player_leave(stranger);
}

// ------------------------------------------------------------------ gates

TEST_F(TutorialModeTest, IntroWaitsForTheRevealAndShowsEachStagesHelp) {
  // Calls add_player instead of join, because join would reveal him at once.
  Player& ann = harness_->add_player("ann", TEAM1);
  harness_->run_for(5.0);
  EXPECT_EQ(stage(ann), Stage::INTRO);  // not revealed: no lesson runs
  mode().reveal_to(harness_->connection_of(ann));
  EXPECT_EQ(harness_->packets(ann, protocol::PlayMusic::ID).size(), 1u);
  // 2.9 seconds here and 0.2 below put the end of the intro between 2.9 and 3.1 seconds after the
  // reveal; the five seconds waited before it do not count.
  harness_->run_for(2.9);
  EXPECT_EQ(stage(ann), Stage::INTRO);
  EXPECT_EQ(harness_->packets(ann, protocol::PlayMusic::ID).size(), 2u);  // replayed once after a second
  harness_->run_for(0.2);
  EXPECT_EQ(stage(ann), Stage::BASIC_CONTROLS);
  EXPECT_EQ(harness_->packets(ann, protocol::PlayMusic::ID).size(), 2u);
  // The intro panel is in the list once, so the wait before the reveal did not show it a second
  // time.
  EXPECT_EQ(help_panels(ann),
            (std::vector<std::vector<std::string>>{
                {"TUTORIAL_INTRO"},
                {"TUTORIAL_BASIC_CONTROLS_1", "TUTORIAL_BASIC_CONTROLS_2", "TUTORIAL_BASIC_CONTROLS_3"}}));
}

TEST_F(TutorialModeTest, TheJumpGateNeedsAJumpOrTheFarLine) {
  Player& ann = join("ann");
  settle(ann);
  stand_local(ann, 135.0);
  harness_->tick();
  ASSERT_EQ(stage(ann), Stage::JUMP);
  // Walking on without a jump leaves the gate shut, however many ticks pass.
  stand_local(ann, 127.0);
  harness_->tick(3);
  EXPECT_EQ(stage(ann), Stage::JUMP);
  // The far line lies between this and the next position: 119.5 is still short of it and 119.0 is
  // enough.
  stand_local(ann, 119.5);
  harness_->tick();
  EXPECT_EQ(stage(ann), Stage::JUMP);
  stand_local(ann, 119.0);
  harness_->tick();
  EXPECT_EQ(stage(ann), Stage::CROUCH);
  // Shows that it was the line and not a jump that opened the gate.
  EXPECT_FALSE(session(ann).saw_jump);
}

TEST_F(TutorialModeTest, AJumpDuringBasicControlsCountsForTheJumpGate) {
  Player& ann = join("ann");
  settle(ann);
  ann.input.jump = true;
  harness_->tick();
  ann.input.jump = false;
  // The jump is remembered in the session, so it still counts after the key is released and in a
  // later stage.
  EXPECT_TRUE(session(ann).saw_jump);
  EXPECT_EQ(stage(ann), Stage::BASIC_CONTROLS);
  // 128 is enough to leave BASIC_CONTROLS but well short of the far line near 119, so only the
  // remembered jump can open the next gate.
  stand_local(ann, 128.0);
  harness_->tick();
  EXPECT_EQ(stage(ann), Stage::JUMP);
  harness_->tick();
  EXPECT_EQ(stage(ann), Stage::CROUCH);
}

TEST_F(TutorialModeTest, ARunnerMovesOneStageATickAndGetsThePistolOnlyInShooting) {
  Player& ann = join("ann");
  settle(ann);
  EXPECT_EQ(ann.loadout, std::vector<int>{});
  // Before SHOOTING even the tools of the later lessons are refused.
  for (int tool : {PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL})
    EXPECT_EQ(mode().allows_equipped_tool(ann, tool), false);
  stand_local(ann, 98.0);
  const std::array<Stage, 3> expected = {Stage::JUMP, Stage::CROUCH, Stage::SHOOTING};
  for (Stage next : expected) {
    // Checked before each tick, so the pistol can arrive only with the tick that enters SHOOTING.
    EXPECT_TRUE(granted_loadouts(ann).empty());
    EXPECT_FALSE(active_tool_authorized(ann, PISTOL_TOOL));
    harness_->tick();
    EXPECT_EQ(stage(ann), next);
  }
  EXPECT_EQ(granted_loadouts(ann), (std::vector<std::vector<int>>{{PISTOL_TOOL}}));
  EXPECT_EQ(ann.loadout, std::vector<int>{PISTOL_TOOL});
  EXPECT_EQ(ann.tool, PISTOL_TOOL);
  EXPECT_TRUE(active_tool_authorized(ann, PISTOL_TOOL));
  EXPECT_EQ(mode().allows_equipped_tool(ann, SPADE_TOOL), false);
  EXPECT_EQ(help_panels(ann).back(),
            (std::vector<std::string>{"TUTORIAL_SHOOTING_1", "TUTORIAL_SHOOTING_2", "TUTORIAL_SHOOTING_3"}));
}

// ------------------------------------------------------------------ targets

TEST_F(TutorialModeTest, TargetsDropWholeAndTheLastOneStartsTheClimb) {
  Player& ann = join("ann");
  Player& bob = join("bob");
  reach_shooting(ann);
  // Dropping the earlier packets makes the counts below start with the first hit.
  harness_->clear_packets();

  // One light hit on a red voxel drops the whole disc.
  ASSERT_TRUE(harness_->server->combat->_apply_block_damage(&ann, red_cell(ann, 0), 1.0));
  EXPECT_EQ(solid_disc_cells(0, 0), 21);  // only damaged
  // The hit itself leaves the disc standing; the drop happens when the tick works off the change.
  harness_->tick();
  EXPECT_EQ(solid_disc_cells(0, 0), 0);
  // Five targets less one leaves 4, and only the player in that lane is told.
  EXPECT_EQ(target_counters(ann), std::vector<std::string>{"4"});
  EXPECT_TRUE(target_counters(bob).empty());
  EXPECT_EQ(harness_->packets(bob, protocol::Damage::ID).size(), 1u + 21u);  // the hit, then the whole disc
  EXPECT_EQ(solid_disc_cells(1, 0), 21);                                     // bob's lane is untouched

  // The others go by outright removals.
  for (int target = 1; target < TutorialMode::TARGET_COUNT; ++target) {
    // One removed cell is enough to bring down its whole disc.
    knock_out(red_cell(ann, target));
    harness_->tick();
    EXPECT_EQ(solid_disc_cells(0, target), 0);
  }
  EXPECT_EQ(target_counters(ann), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
  // The fifth disc takes the counter to 0 and opens the climb in the same tick.
  EXPECT_EQ(stage(ann), Stage::CLIMB);
  EXPECT_EQ(granted_loadouts(ann), (std::vector<std::vector<int>>{{PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL}}));
  const auto told = harness_->packets(bob, protocol::SetClassLoadout::ID);  // everyone else learns it too
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].as<protocol::SetClassLoadout>().player_id, ann.id);
  EXPECT_EQ(ann.tool, SPADE_TOOL);
  EXPECT_EQ(help_panels(ann).back(),
            (std::vector<std::string>{"TUTORIAL_CLIMB1", "TUTORIAL_CLIMB2", "TUTORIAL_CLIMB3"}));
  for (int tool : {PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL})
    EXPECT_EQ(mode().allows_equipped_tool(ann, tool), true);
  EXPECT_EQ(mode().allows_equipped_tool(ann, RIFLE_TOOL), false);

  // A block built during the climb is on the record.
  harness_->clear_packets();
  ASSERT_TRUE(world().set_block(60, 60, training::GROUND_Z - 1, true, 0x445566));
  // The built cell is entered in the session only when the tick drains the queued change.
  harness_->tick();
  EXPECT_TRUE(session(ann).built_cells.contains({60, 60, training::GROUND_Z - 1}));
}

TEST_F(TutorialModeTest, ADeathInTheClimbRespawnsAtOnceInTheLaneHoldingTheSpade) {
  Player& ann = join("ann");
  reach_shooting(ann);
  // All five centres go before a single tick, which therefore handles every target and the change
  // of stage at once.
  for (int target = 0; target < TutorialMode::TARGET_COUNT; ++target) knock_out(red_cell(ann, target));
  harness_->tick();
  ASSERT_EQ(stage(ann), Stage::CLIMB);
  // Moves him away from the spawn, so being back at x 140.5 later proves a real respawn.
  stand_local(ann, 60.0);
  // Kills him directly, because the mode cuts incoming damage to 0.
  ann.die(nullptr, 0);
  ASSERT_FALSE(ann.alive);
  EXPECT_EQ(mode().can_player_respawn(ann), true);
  harness_->run_for(1.1);
  EXPECT_TRUE(ann.alive);
  EXPECT_DOUBLE_EQ(ann.x, 140.5);
  EXPECT_DOUBLE_EQ(ann.y, 76.5);
  // The death costs no progress: the stage and the full loadout are kept.
  EXPECT_EQ(stage(ann), Stage::CLIMB);
  EXPECT_EQ(ann.tool, SPADE_TOOL);
  EXPECT_EQ(ann.weapon, SPADE_TOOL);
  EXPECT_EQ(ann.loadout, (std::vector<int>{PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL}));
}

// ------------------------------------------------------------------ completion

TEST_F(TutorialModeTest, TheTowerTopStartsTheCountdownAndEndsWithOneDisconnect) {
  Player& ann = join("ann");
  reach_shooting(ann);
  for (int target = 0; target < TutorialMode::TARGET_COUNT; ++target) knock_out(red_cell(ann, target));
  harness_->tick();
  ASSERT_EQ(stage(ann), Stage::CLIMB);

  // Beside the tower, or on it but too low, is not the top.
  stand_local(ann, 118.5 + 9.6, 51.5, training::TOWER_TOP_Z - 2.25);
  // At the right height but 9.6 from the tower's centre in x he does not count as on top; 3 off in
  // both x and y does.
  harness_->tick();
  EXPECT_EQ(stage(ann), Stage::CLIMB);
  // Clears the record so that the sound and countdown found below belong to the completion.
  harness_->clear_packets();
  stand_local(ann, 118.5 + 3.0, 51.5 + 3.0, training::TOWER_TOP_Z - 2.25);
  harness_->tick();
  ASSERT_EQ(stage(ann), Stage::COMPLETE);
  EXPECT_TRUE(session(ann).reached_tower_top);
  const auto sounds = harness_->packets(ann, protocol::PlaySound::ID);
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].as<protocol::PlaySound>().sound_id, 27);
  EXPECT_EQ(countdowns(ann), std::vector<float>{10.0F});
  EXPECT_EQ(help_panels(ann).back(),
            (std::vector<std::string>{"TUTORIAL_COMPLETE_1", "TUTORIAL_COMPLETE_2", "TUTORIAL_COMPLETE_3"}));

  harness_->run_for(9.5);
  EXPECT_TRUE(harness_->link_of(ann).disconnects.empty());
  // 9.5 + 1.0 seconds passes the ten-second countdown, so the disconnect falls within this second.
  harness_->run_for(1.0);
  EXPECT_EQ(harness_->link_of(ann).disconnects, std::vector<int>{18});
  // A further second shows that the disconnect is not sent again.
  harness_->run_for(1.0);
  EXPECT_EQ(harness_->link_of(ann).disconnects.size(), 1u);

  // 10.0 on entry, then one update per whole second shown: 10, 9, ... 1 and the final 0.
  const std::vector<float> shown = countdowns(ann);
  ASSERT_EQ(shown.size(), 1u + 11u);
  EXPECT_FLOAT_EQ(shown.front(), 10.0F);
  EXPECT_FLOAT_EQ(shown.back(), 0.0F);
  // Starts at 2 because the entry value and the first update both round up to 10. From there each
  // value rounds up to one less than the one before, for example 10 and then 9.
  for (std::size_t i = 2; i < shown.size(); ++i) {
    EXPECT_EQ(static_cast<int>(std::ceil(shown[i])), static_cast<int>(std::ceil(shown[i - 1])) - 1);
  }
}

// ------------------------------------------------------------------ the terrain queue

TEST_F(TutorialModeTest, ABurstOfChangesKeepsTheQueueBoundedAndDrainsABudgetPerTick) {
  Player& ann = join("ann");
  (void)ann;
  int made = 0;
  // The square holds 100 by 100 cells, more than the 5000 needed, and only changes the world
  // accepted are counted.
  for (int x = 10; x < 110 && made < 5000; ++x)
    for (int y = 10; y < 110 && made < 5000; ++y)
      if (world().set_block(x, y, training::GROUND_Z - 1, true, 0x336699)) ++made;
  ASSERT_EQ(made, 5000);
  // No tick has run since the first block, so the queue has filled to its limit and the surplus is
  // counted as dropped.
  EXPECT_EQ(mode().queued_changes(), TutorialMode::MUTATION_QUEUE_LIMIT);
  EXPECT_EQ(mode().dropped_changes(), 5000u - TutorialMode::MUTATION_QUEUE_LIMIT);
  EXPECT_EQ(mode().touched_cells(0), 5000u);  // dropped changes are still remembered
  // Each tick takes off exactly one budget, and working off the changes adds no new ones to the
  // queue.
  harness_->tick();
  EXPECT_EQ(mode().queued_changes(),
            TutorialMode::MUTATION_QUEUE_LIMIT - TutorialMode::MUTATION_DRAIN_BUDGET);
  harness_->tick();
  EXPECT_EQ(mode().queued_changes(),
            TutorialMode::MUTATION_QUEUE_LIMIT - 2 * TutorialMode::MUTATION_DRAIN_BUDGET);
}

TEST_F(TutorialModeTest, DeactivationDetachesTheListenerAndStopsTheLessons) {
  Player& ann = join("ann");
  mode().deactivate();
  EXPECT_TRUE(mode().ended);
  EXPECT_EQ(mode().session_for(ann), nullptr);
  EXPECT_EQ(mode().can_player_respawn(ann), false);
  // The world still accepts the block, so an empty queue shows that the mode no longer listens.
  ASSERT_TRUE(world().set_block(20, 20, training::GROUND_Z - 1, true, 0x336699));
  EXPECT_EQ(mode().queued_changes(), 0u);
  EXPECT_TRUE(mode().has_pristine_map());
}

TEST_F(TutorialModeTest, JoinPacketsLockTheMenusToTheLesson) {
  StateDataContent state;
  mode().configure_state_data(state);
  EXPECT_EQ(state.team1_classes, std::vector<int>{CLASS_SOLDIER});
  EXPECT_TRUE(state.team2_classes.empty());
  EXPECT_TRUE(state.team2_locked);
  EXPECT_FALSE(state.team1_locked);
  EXPECT_TRUE(state.team1_locked_class);
  EXPECT_TRUE(state.lock_team_swap);
  EXPECT_FALSE(state.team1_show_score);
  EXPECT_EQ(state.score_limit, 0);
  InitialInfoContent info;
  mode().configure_initial_info(info);
  // The three lesson tools are left out of the disabled list. The loop below checks which ones, as
  // the size alone would not tell.
  EXPECT_EQ(info.disabled_tools.size(), static_cast<std::size_t>(NOOF_SELECTABLE_TOOLS - 3));
  for (int tool : {PISTOL_TOOL, BLOCK_TOOL, SPADE_TOOL}) {
    EXPECT_EQ(std::count(info.disabled_tools.begin(), info.disabled_tools.end(), tool), 0);
  }
  EXPECT_EQ(info.disabled_classes.size(), static_cast<std::size_t>(CLASS_NOOF - 1));
  EXPECT_FALSE(info.enable_colour_picker);
  EXPECT_TRUE(info.enable_colour_palette);
  EXPECT_FALSE(info.enable_player_score);
}

}  // namespace
}  // namespace tf
