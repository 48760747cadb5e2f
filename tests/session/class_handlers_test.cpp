/*
 * Checks how class and loadout requests are staged, applied or refused, and when they end the
 * player's life. Requests go through the dispatcher as packets; the tests then read the player's
 * current class, its pending_selection and the KillAction packets seen by both clients. A living
 * player's change normally stages the new choice and kills it, and respawn_player() later turns
 * the staged choice into the current one. Tests call join_pair() first, because the player and
 * client pointers are null until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "new_player_fixture.h"
#include "player/class_selection.h"
#include "protocol/hand_decoders.h"
#include "session/class_handlers.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"

namespace tf::test {
namespace {

// Holds one Miner and one enemy watcher, with raw pointers to players and clients owned elsewhere.
// The helpers build the two request packets and fake recent damage, so a test can vary one
// condition at a time.
class ClassHandlersTest : public JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    reset_dispatch_log_state();
    register_all_packet_handlers(registry);
  }

  // A joined, living Miner on TEAM1 and a client watching on TEAM2.
  void join_pair() {
    miner_client = &in_game_client(TEAM1, "Miner");
    watcher_client = &in_game_client(TEAM2, "Watcher");
    miner = miner_client->connection->player;
    watcher = watcher_client->connection->player;
    // Applied directly instead of by packet, so the starting class leaves no staged choice, death
    // or cooldown behind.
    miner->apply_class_selection(normalize_server_selection(server->config, CLASS_MINER));
    miner->alive = miner->spawned = true;
    watcher->alive = watcher->spawned = true;
    // Join traffic is dropped so that later packet counts cover only what the test itself sets
    // off.
    miner_client->clear();
    watcher_client->clear();
  }

  // Puts the packet id in front of an already encoded body, for packets whose encoder writes only
  // the payload.
  void dispatch(Player& player, std::uint8_t id, const Bytes& body) {
    Bytes packet{id};
    packet.insert(packet.end(), body.begin(), body.end());
    PacketHandler(*server, registry).handle(player, packet);
  }

  // An empty loadout leaves the choice of tools to the server, which fills in the class's normal
  // set.
  void set_class_loadout(Player& player, int class_id, std::vector<std::uint8_t> loadout = {},
                         int instant = 0) {
    protocol::RuntimeSetClassLoadout packet;
    packet.player_id = player.id;
    packet.class_id = class_id;
    packet.instant = instant;
    packet.loadout = std::move(loadout);
    dispatch(player, SET_CLASS_LOADOUT_PACKET_ID, protocol::encode_set_class_loadout_payload(packet));
  }

  void change_class(Player& player, int class_id) {
    protocol::ChangeClass packet;
    packet.class_id = static_cast<std::uint8_t>(class_id);
    PacketHandler(*server, registry).handle(player, packet.generate());
  }

  // An enemy (or anyone) hit `victim` `seconds_ago` seconds back.
  void hit_by(Player& victim, const Player& attacker, double seconds_ago) {
    // The hit is dated relative to the fake clock, and the spawn is put 60 seconds back so that
    // the hit falls within the current life.
    victim._last_combat_damage_at = clock.monotonic() - seconds_ago;
    victim._last_damage_source_id = attacker.id;
    victim.spawned_at = clock.monotonic() - 60.0;
  }

  std::vector<std::string> system_lines(const FakeClient& client) const {
    std::vector<std::string> out;
    for (const auto& chat : client.all<protocol::ChatMessage>()) {
      if (chat.player_id == 255 && chat.chat_type == CHAT_SYSTEM) out.push_back(chat.value);
    }
    return out;
  }

  HandlerRegistry registry;
  FakeClient* miner_client = nullptr;
  FakeClient* watcher_client = nullptr;
  Player* miner = nullptr;
  Player* watcher = nullptr;
};

TEST_F(ClassHandlersTest, RegistersBothPackets) {
  EXPECT_TRUE(registry.contains(SET_CLASS_LOADOUT_PACKET_ID));
  EXPECT_TRUE(registry.contains(CHANGE_CLASS_PACKET_ID));
}

// A client repeating SetClassLoadout thousands of times sets off a handful
// of LOADOUT lines, the later ones counting those held back.
TEST_F(ClassHandlersTest, AFloodOfLoadoutsLogsAHandfulOfLines) {
  join_pair();
  LogCapture logs(LogLevel::info);
  // The class alternates so that neighbouring packets differ; holding back only identical repeats
  // would not keep the log short here.
  for (int i = 0; i < 2000; ++i) set_class_loadout(*miner, i % 2 == 0 ? CLASS_MEDIC : CLASS_ROCKETEER);
  EXPECT_EQ(logs.count("LOADOUT Miner -> class="), 3u);
  EXPECT_TRUE(logs.contains("LOADOUT Miner -> class=17 loadout=["));
  clock.advance(5.0);
  set_class_loadout(*miner, CLASS_MEDIC);
  EXPECT_EQ(logs.count("LOADOUT Miner -> class="), 4u);
  // Of 2000 packets three were logged, so 2000 - 3 = 1997 were held back. The first line logged
  // after the pause carries that number.
  EXPECT_TRUE(logs.contains("(1997 similar line(s) suppressed)"));
  EXPECT_LT(logs.messages().size(), 20u) << "no other line follows each packet";
}

TEST_F(ClassHandlersTest, ALivingMinerChoosingMedicDiesOnceUncountedAndRespawnsAsMedic) {
  join_pair();
  set_class_loadout(*miner, CLASS_MEDIC);

  EXPECT_FALSE(miner->alive);
  // A death caused by changing class is shown to clients but must not count in the player's score.
  EXPECT_EQ(miner->deaths, 0);
  for (const FakeClient* client : {miner_client, watcher_client}) {
    const auto kills = client->all<protocol::KillAction>();
    ASSERT_EQ(kills.size(), 1U);
    EXPECT_EQ(kills[0].player_id, miner->id);
    EXPECT_EQ(kills[0].kill_type, CLASS_CHANGE_KILL);
  }
  EXPECT_EQ(miner->class_id(), CLASS_MINER);  // the change waits for the next life

  // ChangeClass naming the same class reuses the staged choice; nobody dies twice.
  change_class(*miner, CLASS_MEDIC);
  // By now the player is dead, so the second request can only touch the staged choice and sends no
  // further KillAction.
  EXPECT_EQ(miner_client->all<protocol::KillAction>().size(), 1U);

  server->respawn_player(*miner);
  const ClassSelection medic = normalize_server_selection(server->config, CLASS_MEDIC);
  EXPECT_EQ(miner->class_id(), CLASS_MEDIC);
  // The request named no tools, so the respawned player must hold the server's normal Medic set.
  EXPECT_EQ(miner->loadout, medic.loadout);
  // Respawning uses up the staged choice; if it stayed, it would be applied again on a later life.
  EXPECT_FALSE(miner->pending_selection.has_value());
}

TEST_F(ClassHandlersTest, ASecondChangeWithinThreeSecondsWaitsForTheNextRespawn) {
  join_pair();
  set_class_loadout(*miner, CLASS_MEDIC);
  server->respawn_player(*miner);
  miner_client->clear();

  // The cooldown runs from the first change death, and respawning does not reset it. At 2.0 s the
  // new choice is staged with a notice and the player lives on.
  clock.advance(2.0);
  set_class_loadout(*miner, CLASS_ROCKETEER);
  EXPECT_TRUE(miner->alive);
  EXPECT_THAT(system_lines(*miner_client), ::testing::ElementsAre(std::string(CLASS_CHANGE_COOLDOWN_NOTICE)));
  ASSERT_TRUE(miner->pending_selection.has_value());
  EXPECT_EQ(miner->pending_selection->class_id, CLASS_ROCKETEER);

  // Past the cooldown a further change ends the life again.
  clock.advance(1.5);
  // The clock is now at 2.0 + 1.5 = 3.5 s after the first change, past the three seconds.
  change_class(*miner, CLASS_MINER);
  EXPECT_FALSE(miner->alive);
}

TEST_F(ClassHandlersTest, ARecentEnemyHitTurnsTheChangeIntoAnOrdinaryKill) {
  join_pair();
  auto& teammate = add_player(9, "Mate", TEAM1);
  struct Case {
    const char* label;
    const Player* attacker;
    double seconds_ago;
    bool credited;
  };
  // The cases cover both conditions for credit: the hit must be recent and come from an enemy. Two
  // seconds counts and six does not, while a teammate or the player itself earns nothing even
  // after one second.
  const Case cases[] = {
      {"enemy 2 s ago", watcher, 2.0, true},
      {"enemy 6 s ago", watcher, 6.0, false},
      {"teammate 1 s ago", &teammate, 1.0, false},
      {"own weapon", miner, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one player, so life, scores and class are restored each time around.
    miner->alive = miner->spawned = true;
    miner->deaths = 0;
    watcher->kills = 0;
    // The clock does not move between cases, so without this reset the cooldown from the previous
    // case would keep the player alive.
    miner->_last_class_change_death_at.reset();
    miner->apply_class_selection(normalize_server_selection(server->config, CLASS_MINER));
    watcher_client->clear();
    hit_by(*miner, *c.attacker, c.seconds_ago);

    set_class_loadout(*miner, CLASS_MEDIC);

    EXPECT_FALSE(miner->alive);
    EXPECT_EQ(miner->deaths, c.credited ? 1 : 0);
    EXPECT_EQ(watcher->kills, c.credited ? 1 : 0);
    const auto kills = watcher_client->all<protocol::KillAction>();
    ASSERT_EQ(kills.size(), 1U);
    // With credit the change is reported as a normal weapon kill naming the enemy; without it, as
    // a class change.
    EXPECT_EQ(kills[0].kill_type, c.credited ? WEAPON_KILL : CLASS_CHANGE_KILL);
    if (c.credited) {
      EXPECT_EQ(kills[0].killer_id, watcher->id);
    }
  }
}

TEST_F(ClassHandlersTest, AnAttackerWhoLeftEarnsNoCredit) {
  join_pair();
  hit_by(*miner, *watcher, 1.0);
  const int watcher_id = watcher->id;
  // The entry is copied before erasing so that it can be put back at the end, and the damage
  // record is left pointing at an id no longer in the player list.
  auto departed = server->players.at(watcher_id);
  server->players.erase(watcher_id);
  // Calls the shared life-ending function directly, with a team change as the reason. A null
  // result means nobody was credited, and the death goes uncounted.
  EXPECT_EQ(end_life_for_transition(*server, *miner, TEAM_CHANGE_KILL), nullptr);
  EXPECT_EQ(miner->deaths, 0);
  server->players.insert({watcher_id, departed});
}

TEST_F(ClassHandlersTest, AnUnchangedSelectionKillsNobodyAndKeepsTheStagedChoice) {
  join_pair();
  miner->alive = true;
  ClassSelection staged = normalize_server_selection(server->config, CLASS_ROCKETEER);
  miner->stage_class_selection(staged);

  std::vector<std::uint8_t> current(miner->loadout.begin(), miner->loadout.end());
  // Sends exactly the class and tools already in use. That is not a change, so the staged
  // Rocketeer must survive.
  set_class_loadout(*miner, CLASS_MINER, current);
  EXPECT_TRUE(miner->alive);
  ASSERT_TRUE(miner->pending_selection.has_value());
  EXPECT_EQ(*miner->pending_selection, staged);
}

TEST_F(ClassHandlersTest, ChangeClassToTheCurrentClassOrWhileDeadOnlyStages) {
  join_pair();
  change_class(*miner, CLASS_MINER);
  EXPECT_TRUE(miner->alive);
  ASSERT_TRUE(miner->pending_selection.has_value());
  // Unlike a full loadout request that matches the current one, ChangeClass to the current class
  // does write a staged choice.
  EXPECT_EQ(miner->pending_selection->class_id, CLASS_MINER);

  // A dead player has no life to end, so the request replaces the staged Miner with Medic and
  // sends no KillAction.
  miner->alive = false;
  set_class_loadout(*miner, CLASS_MEDIC);
  EXPECT_EQ(miner->pending_selection->class_id, CLASS_MEDIC);
  EXPECT_TRUE(miner_client->all<protocol::KillAction>().empty());
}

TEST_F(ClassHandlersTest, ChangeClassFirstThenTheFullLoadoutReplacesTheStagedChoice) {
  join_pair();
  change_class(*miner, CLASS_MEDIC);
  EXPECT_FALSE(miner->alive);
  const ClassSelection full = normalize_server_selection(server->config, CLASS_MEDIC);
  std::vector<std::uint8_t> tools(full.loadout.begin(), full.loadout.end());
  set_class_loadout(*miner, CLASS_MEDIC, tools);
  // The first packet already ended the life; the full loadout that follows must update the staged
  // choice without a second kill.
  EXPECT_EQ(miner_client->all<protocol::KillAction>().size(), 1U);
  ASSERT_TRUE(miner->pending_selection.has_value());
  EXPECT_EQ(miner->pending_selection->loadout, full.loadout);
}

TEST_F(ClassHandlersTest, DisabledClassesAreIgnored) {
  join_pair();
  // Switched off after joining, so the rule has to be read when the request arrives. Both kinds of
  // request must then leave no trace.
  server->config.game_rules.values["RULE_ENABLE_CLASS_MEDIC"] = false;
  set_class_loadout(*miner, CLASS_MEDIC);
  change_class(*miner, CLASS_MEDIC);
  EXPECT_TRUE(miner->alive);
  EXPECT_FALSE(miner->pending_selection.has_value());
}

// A mode that answers false to every class request. It marks the hook as offered and overrides it,
// and serves to show that a refusal comes before any staging or death.
class LockingMode final : public BaseMode {
 public:
  explicit LockingMode(TumbleforgeServer& server) : BaseMode(server, "locking") {
    offered_hooks.allows_class_selection = true;
  }
  std::optional<bool> allows_class_selection(Player&, const ClassSelection&) override { return false; }
};

TEST_F(ClassHandlersTest, AModeThatRefusesLeavesEverythingAsItWas) {
  join_pair();
  server->mode = std::make_unique<LockingMode>(*server);
  set_class_loadout(*miner, CLASS_MEDIC);
  change_class(*miner, CLASS_MEDIC);
  EXPECT_TRUE(miner->alive);
  EXPECT_FALSE(miner->pending_selection.has_value());
  // The mode holds a reference to the server, so it is removed before the fixture is torn down.
  server->mode.reset();
}

TEST_F(ClassHandlersTest, TheMapCreatorBuilderChangesToolsWithoutDying) {
  // Set before the clients join, so that the whole session runs in map creator mode.
  server->config.ugc_runtime = true;
  join_pair();
  const ClassSelection builder = normalize_server_selection(server->config, CLASS_UGCBUILDER);
  miner->apply_class_selection(builder);
  miner->loadout.pop_back();  // the current life holds one tool less than the builder's full set
  // A stale staged Medic is planted here; the instant change must clear it, or the next respawn
  // would turn the builder into a Medic.
  miner->stage_class_selection(normalize_server_selection(server->config, CLASS_MEDIC));
  miner_client->clear();

  set_class_loadout(*miner, CLASS_UGCBUILDER,
                    std::vector<std::uint8_t>(builder.loadout.begin(), builder.loadout.end()));

  EXPECT_TRUE(miner->alive);
  EXPECT_FALSE(miner->pending_selection.has_value());
  for (const FakeClient* client : {miner_client, watcher_client}) {
    const auto packets = client->all<protocol::SetClassLoadout>();
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0].player_id, miner->id);
    EXPECT_EQ(packets[0].class_id, CLASS_UGCBUILDER);
    // The request was sent with instant 0, so the 1 is set by the server: the new tools take
    // effect in the current life, for the player and the watcher alike.
    EXPECT_EQ(packets[0].instant, 1);
  }
}

}  // namespace
}  // namespace tf::test
