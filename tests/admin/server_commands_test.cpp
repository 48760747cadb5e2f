/*
 * Sends admin command lines through handle_command as an operator and checks the chat replies, the
 * server state left behind and the packets other players receive. The fixture supplies the
 * harness, the command registry and the operator, and the chat helpers read replies back out of
 * the recorded packets. Those packets pile up until they are cleared, so a test either looks at
 * the last reply or clears first and compares the whole list. The bot tests also install a
 * director over a recording worker host, then read its roster and per-bot runtime directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "admin/commands.h"
#include "bots/runtime/bot_services.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/player_services.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "session/state_data_builder.h"
#include "support/director_fixture.h"
#include "support/mode_harness.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ServerCommandsTest : public ::testing::Test {
 protected:
  // The registry has to be filled before the first run() call. The operator gets the admin flag
  // set directly, and sits on TEAM1, so it counts as one player in the balance tests and takes one
  // slot in the bot capacity tests.
  ServerCommandsTest() {
    register_all_commands(registry);
    admin = &harness.add_player("Op", TEAM1);
    admin->admin = true;
  }

  void run(const std::string& line) { handle_command(*harness.server, *admin, line, registry); }

  std::vector<std::string> replies() const { return chat_of(*admin, CHAT_SYSTEM); }
  // Decodes every recorded chat packet for the player and keeps those with player_id 255 and the
  // requested type, oldest first. Chat carrying another sender id is dropped, so it can't be
  // mistaken for a command reply.
  std::vector<std::string> chat_of(const Player& player, int chat_type) const {
    std::vector<std::string> out;
    for (const RecordedPacket& packet : harness.packets(player, protocol::ChatMessage::ID)) {
      const auto chat = packet.as<protocol::ChatMessage>();
      if (chat.player_id == 255 && chat.chat_type == chat_type) out.push_back(chat.value);
    }
    return out;
  }
  // Gives an empty string when nothing was answered, so a missing reply shows up as a failed
  // comparison instead of a call to back() on an empty vector.
  std::string last_reply() const {
    const std::vector<std::string> lines = replies();
    return lines.empty() ? std::string() : lines.back();
  }

  TumbleforgeServer& server() { return *harness.server; }
  // A started director over a worker host that only records.
  BotDirector& install_director() {
    // The raw pointer and the reference are both taken before their unique_ptr is moved. Moving a
    // unique_ptr leaves the object where it is, so both still refer to the right objects once the
    // server holds the director.
    auto owned_host = std::make_unique<RecordingWorkerHost>();
    host = owned_host.get();
    auto director = std::make_unique<BotDirector>(server(), std::move(owned_host));
    BotDirector& out = *director;
    server().bots = std::move(director);
    out.start(0);
    return out;
  }

  ModeHarness harness;
  CommandRegistry registry;
  // Not owned: refers to the player the harness added in the constructor.
  Player* admin = nullptr;
  // Null until install_director() runs. Ownership goes to the director, so use this only while
  // that director is still installed.
  RecordingWorkerHost* host = nullptr;
};

TEST_F(ServerCommandsTest, TheRegistryHoldsThirtyTwoCommandsInHelpOrder) {
  std::vector<std::string> names;
  for (const Command* command : get_all_commands(registry)) names.push_back(command->name);
  ASSERT_EQ(names.size(), 32U);
  EXPECT_EQ(names.front(), "kick");
  EXPECT_EQ(names.back(), "infiniteblocks");
  // The half-open range covers positions 18 to 27, ten names. A command registered ahead of them
  // shifts the window, so these offsets and the total of 32 must change together with the
  // registry.
  const std::vector<std::string> management(names.begin() + 18, names.begin() + 28);
  EXPECT_THAT(management, ElementsAre("netcode", "map", "mode", "restart", "endround", "say", "fog", "time",
                                      "balance", "bots"));
  // Aliases resolve to the same command as the full name, so the lookup reports the primary name.
  EXPECT_EQ(get_command("forceend", registry)->name, "endround");
  EXPECT_EQ(get_command("nc", registry)->name, "netcode");

  // A player without the admin flag gets the refusal and nothing else, even for a command that is
  // well formed.
  Player& guest = harness.add_player("Guest", TEAM2);
  handle_command(server(), guest, "say hi", registry);
  EXPECT_THAT(chat_of(guest, CHAT_SYSTEM), ElementsAre("You don't have permission to use this command."));
}

// Key and value pairs are applied from left to right with no rollback. In "offset 3 interval" the
// offset is already 3 when the missing value brings up the usage line, and later commands build on
// that state.
TEST_F(ServerCommandsTest, NetcodeAppliesPairsUntilTheFirstFault) {
  ServerConfig& config = server().config;
  run("netcode");
  EXPECT_EQ(last_reply(), "selfrow=True offset=0 interval=2");
  run("netcode offset 3 interval");
  EXPECT_EQ(last_reply(), "usage: /netcode selfrow on|off offset <n> interval <n>");
  EXPECT_EQ(config.worldupdate_loop_offset, 3);
  // An interval of 0 is raised to 1, while a negative offset is accepted as it stands.
  run("nc interval 0");
  EXPECT_EQ(last_reply(), "netcode -> selfrow=True offset=3 interval=1");
  run("netcode SELF off offset -2");
  EXPECT_EQ(last_reply(), "netcode -> selfrow=False offset=-2 interval=1");
  // The switch goes back on before "x" fails to parse, and the offset keeps its earlier -2. Keys
  // and on/off words ignore case, which is why the unknown key below is echoed as "lag".
  run("netcode selfrow TRUE offset x");
  EXPECT_EQ(last_reply(), "usage: /netcode selfrow on|off offset <n> interval <n>");
  EXPECT_TRUE(config.worldupdate_include_self);
  run("netcode Lag 4");
  EXPECT_EQ(last_reply(), "unknown key: lag");
  EXPECT_EQ(config.worldupdate_loop_offset, -2);
}

TEST_F(ServerCommandsTest, SayFogAndTimeCheckTheirArguments) {
  Player& bob = harness.add_player("Bob", TEAM2);
  run("say");
  EXPECT_EQ(last_reply(), "Usage: /say <message>");
  // The limit of 256 covers the "[SERVER] " prefix, which is 9 characters. 250 + 9 = 259 is
  // refused, while 247 + 9 = 256 just fits and reaches the other player as CHAT_BIG.
  run("say " + std::string(250, 'a'));
  EXPECT_EQ(last_reply(), "Announcement is too long (max 256 characters)");
  run("say " + std::string(247, 'a'));
  EXPECT_THAT(chat_of(bob, CHAT_BIG), ElementsAre("[SERVER] " + std::string(247, 'a')));

  harness.clear_packets();
  // One line for each check: the argument count, then whether the values parse, then their range.
  // None of them may send a fog packet.
  for (const char* bad : {"fog 1 2", "fog a 2 3", "fog 1 2 256"}) run(bad);
  EXPECT_THAT(replies(), ElementsAre("Usage: /fog <r> <g> <b>", "Invalid RGB values",
                                     "RGB values must be in range 0-255"));
  EXPECT_TRUE(harness.packets(bob, protocol::FogColor::ID).empty());
  run("fog 255 128 0");
  EXPECT_EQ(last_reply(), "Fog color set to (255, 128, 0)");
  const std::vector<RecordedPacket> fog = harness.packets(bob, protocol::FogColor::ID);
  ASSERT_EQ(fog.size(), 1U);
  // The packet is four bytes: the id, then red, green and blue, so 255, 128, 0 appears as FF 80
  // 00.
  EXPECT_EQ(fog.front().data, (std::vector<std::uint8_t>{protocol::FogColor::ID, 0xFF, 0x80, 0x00}));
  EXPECT_EQ(server().fog_color_override, (Rgb{255, 128, 0}));

  BaseMode& mode = harness.mode();
  harness.clear_packets();
  for (const char* bad : {"time -5", "time soon"}) run(bad);
  EXPECT_THAT(replies(), ElementsAre("Invalid time value", "Invalid time value"));
  run("time 245");
  EXPECT_EQ(last_reply(), "Time remaining set to 245 seconds");
  // Setting the time restarts the clock as well as the limit: the start moves to now and elapsed
  // drops to zero, so the full 245 seconds remain and read back as 4:05.
  EXPECT_EQ(mode.time_limit, 245.0);
  EXPECT_EQ(mode.start_time, harness.clock.wall());
  EXPECT_EQ(mode.elapsed_time, 0.0);
  run("time");
  EXPECT_EQ(last_reply(), "Time remaining: 4:05");
  // 300 seconds elapsed against a limit of 245 would leave -55, which is shown as 0:00.
  mode.elapsed_time = 300.0;
  run("time");
  EXPECT_EQ(last_reply(), "Time remaining: 0:00");
  // A clock longer than any whole number of seconds answers with the longest.
  mode.elapsed_time = 0.0;
  // A double this large can't be converted to an integer without undefined behaviour, so the value
  // must be capped first. The cap is 9223372036854775807 seconds, which is 153722867280912930
  // minutes and 7 seconds.
  for (const double limit : {1e308, std::numeric_limits<double>::infinity()}) {
    mode.time_limit = limit;
    run("time");
    EXPECT_EQ(last_reply(), "Time remaining: 153722867280912930:07") << limit;
  }
  // NaN compares false with everything, so it can slip past an ordinary range check; the expected
  // answer is zero time left.
  mode.time_limit = std::nan("");
  run("time");
  EXPECT_EQ(last_reply(), "Time remaining: 0:00");
}

TEST_F(ServerCommandsTest, ALaterJoinerGetsTheOverriddenFog) {
  run("fog 255 128 0");
  // Nobody actually joins here; the test inspects the state content built from the server after
  // the override is set.
  const StateDataContent state = build_state_data(server());
  EXPECT_EQ(state.fog_color, (StateRgb{255, 128, 0}));
}

TEST_F(ServerCommandsTest, SingleProgramSessionsRefuseTransitions) {
  // With both flags set the Map Creator message wins for all four commands. Clearing that flag
  // then lets the Tutorial refusal show, and the round must still be running afterwards.
  server().config.ugc_runtime = true;
  server().config.tutorial_runtime = true;
  for (const char* line : {"map x", "mode ctf", "restart", "endround"}) run(line);
  EXPECT_THAT(
      replies(),
      ElementsAre("Not available in the Map Creator session.", "Not available in the Map Creator session.",
                  "Not available in the Map Creator session.", "Not available in the Map Creator session."));
  server().config.ugc_runtime = false;
  run("endround 1");
  EXPECT_EQ(last_reply(), "Not available in the Tutorial.");
  EXPECT_FALSE(harness.mode().ended);
}

TEST_F(ServerCommandsTest, EndroundEndsByScoreOrByTime) {
  run("endround 2");
  EXPECT_TRUE(harness.mode().ended);
  // A successful endround sends the operator no system reply; only the second call, with the round
  // already over, gets one.
  EXPECT_THAT(replies(), IsEmpty());
  run("endround");
  EXPECT_EQ(last_reply(), "No active round to end.");
}

TEST_F(ServerCommandsTest, BalanceAnswersWithoutABalancerOrWhenEven) {
  harness.add_player("A", TEAM2);
  run("balance");
  EXPECT_EQ(last_reply(), "Teams are already balanced");
  // The count goes from 1 against 1 to 3 against 1. No one is eligible to move, so the reply gives
  // 0 moved and the remaining gap of 2.
  harness.add_player("B", TEAM1);
  harness.add_player("C", TEAM1);
  run("balance");
  EXPECT_EQ(
      last_reply(),
      "Teams balanced: 0 player(s) moved; still 2 apart (live, carrying or mode-locked players are never "
      "moved)");
  server().team_balance.reset();
  run("balance");
  EXPECT_EQ(last_reply(), "Team balancing is unavailable");
}

TEST_F(ServerCommandsTest, BotsStatusNeverCreatesADirectorButOtherWordsDo) {
  // Starts with no director and bots disabled, so any director seen later was created by a
  // command. Even the unknown word "frob" creates one, enables bots and starts it before the error
  // is answered.
  server().bots.reset();
  server().config.bots.enabled = false;
  run("bots");
  run("bots status");
  EXPECT_THAT(replies(), ElementsAre("Bots disabled (0 active)", "Bots disabled (0 active)"));
  EXPECT_EQ(server().bots, nullptr);
  run("bots frob");
  EXPECT_EQ(last_reply(), "Unknown /bots subcommand");
  ASSERT_NE(server().bots, nullptr);
  EXPECT_TRUE(server().config.bots.enabled);
  EXPECT_TRUE(server().bots->_started) << "the new director runs its worker";
  EXPECT_TRUE(server().bots->bots.empty());
  run("bots status");
  EXPECT_TRUE(last_reply().starts_with("Bots=0 worker=")) << last_reply();
}

TEST_F(ServerCommandsTest, BotsStatusShowsTheWorkersHealth) {
  install_director();
  // Each counter has a different value, so two swapped fields would show in the reply. The silence
  // of 1.25 lies exactly halfway between two tenths and prints as 1.2.
  host->worker_status.running = true;
  host->worker_status.process_id = 4242;
  host->worker_status.planned_recycles = 2;
  host->worker_status.crash_restarts = 1;
  host->worker_status.stalled_restarts = 3;
  host->worker_status.intent_silence_seconds = 1.25;
  host->worker_status.queued_frames = 4;
  host->worker_status.queued_intents = 5;
  host->worker_status.pending_terrain_cells = 6;
  run("bots add 2");
  run("bots status");
  EXPECT_EQ(last_reply(),
            "Bots=2 worker=up pid=4242 recycles=2 crashes=1 stalls=3 silence=1.2s frames=4 intents=5 terrain=6");
}

TEST_F(ServerCommandsTest, BotsFillAddAndRemove) {
  BotDirector& director = install_director();
  BotConfig& bots = server().config.bots;
  bots.max_bots = 4;
  server().config.max_players = 8;
  // One line for each way the arguments can be wrong, in the same order as the replies below. None
  // of them may add a bot.
  for (const char* bad : {"bots fill", "bots fill many", "bots add", "bots add x", "bots add 2 red",
                          "bots remove", "bots difficulty brutal", "bots debug"})
    run(bad);
  EXPECT_THAT(replies(), ElementsAre("Usage: /bots fill <count>", "Bot fill count must be an integer",
                                     "Usage: /bots add <count> [team]", "Bot add count must be an integer",
                                     "Team must be 1/blue or 2/green", "Usage: /bots remove <count|name|all>",
                                     "Usage: /bots difficulty <casual|normal|hard|mixed>",
                                     "Usage: /bots debug <on|off|name>"));
  EXPECT_TRUE(director.bots.empty());

  // 99 is cut to the 8 player slots, and max_bots is raised from 4 to match so that the target can
  // be reached.
  run("bots fill 99");
  EXPECT_EQ(last_reply(), "Bot backfill target set to 8");
  EXPECT_EQ(bots.fill_target, 8);
  EXPECT_EQ(bots.population_mode, "backfill");
  EXPECT_EQ(bots.max_bots, 8);
  EXPECT_EQ(director._next_population_at, 0.0) << "the next update runs a pass";

  bots.max_bots = 4;
  // The request for 20 is clamped to 12, which also raises max_bots, but the operator holds one of
  // the 8 slots, so only 7 bots get in.
  run("bots add 20 green");
  EXPECT_EQ(last_reply(), "Added 7 bot(s)") << "stops at the first join that fails: the server is full";
  ASSERT_EQ(director.bots.size(), 7U);
  for (const auto& bot : director.bots) {
    EXPECT_EQ(bot->team, TEAM2);
    EXPECT_EQ(server().players.at(bot->id), bot) << "a real join";
  }
  EXPECT_EQ(bots.population_mode, "admin");
  EXPECT_EQ(bots.max_bots, 12) << "the count is clamped to 12";

  // The intel carrier is kept by every /bots removal.
  director.bots[1]->pickup_id = 0;
  // The names are copied because the removals below shrink the roster and shift its positions.
  const std::string carrier = director.bots[1]->name;
  const std::string third = director.bots[2]->name;
  // Drops the first 5 characters, the length of the "[BOT]" tag, to show that a bot can be removed
  // by its name without it.
  run("bots remove " + third.substr(5));
  EXPECT_EQ(last_reply(), "Removed 1 bot(s); objective-protected bots were kept");
  // Six bots remain and five are unprotected, yet asking for 2 removes only 1: the carrier uses up
  // a pick and isn't replaced by another bot. That leaves five, and "ALL" then removes four.
  run("bots remove 2");
  EXPECT_EQ(last_reply(), "Removed 1 bot(s); objective-protected bots were kept");
  run("bots remove ALL");
  EXPECT_EQ(last_reply(), "Removed 4 bot(s); objective-protected bots were kept");
  ASSERT_EQ(director.bots.size(), 1U);
  EXPECT_EQ(director.bots.front()->name, carrier);
  EXPECT_EQ(server().players.size(), 2U) << "the operator and the carrier";

  run("bots difficulty HARD");
  EXPECT_EQ(last_reply(), "Bot difficulty set to hard for new profiles");
  EXPECT_EQ(bots.difficulty, "hard");
  // The difficulty applies to profiles made after the change, so a new bot has to be added to see
  // it.
  run("bots add 1");
  EXPECT_EQ(director._runtime.at(director.bots.back()->id).profile.difficulty, "hard");
}

// Bots asked for while a map or mode change is under way join the new game
// with the fresh roster, on the team asked for, and the reply says so; none
// joins the retiring game to be carried over without its join.
TEST_F(ServerCommandsTest, BotsAddedDuringAMapChangeJoinTheNewGame) {
  BotDirector& director = install_director();
  server().config.max_players = 12;
  run("bots add 4");
  ASSERT_EQ(director.bots.size(), 4U);

  director.prepare_for_game_transition();  // the retiring game's bots leave
  run("bots add 2 green");
  EXPECT_EQ(last_reply(), "2 bot(s) will join once the map change ends");
  EXPECT_TRUE(director.bots.empty()) << "nobody joins the retiring game";
  EXPECT_EQ(server().players.size(), 1U) << "the operator alone";
  run("bots remove all");
  EXPECT_EQ(last_reply(), "Bots can be removed once the map change ends") << "not 'Removed 0 bot(s)'";

  // Capturing starts after the first four joins, so the count covers only those made by the
  // rebind: four returning bots and two requested ones. The returning bots come first, which puts
  // the green pair at positions 4 and 5.
  test::LogCapture capture(LogLevel::info);
  director.rebind_after_match_transition();
  ASSERT_EQ(director.bots.size(), 6U);
  EXPECT_EQ(capture.count("Bot joined: "), 6U) << "every bot of the new game joined it";
  EXPECT_EQ(director.bots[4]->team, TEAM2);
  EXPECT_EQ(director.bots[5]->team, TEAM2);
  for (const auto& bot : director.bots) EXPECT_EQ(server().players.at(bot->id), bot);
}

// Inside a change the reply counts the slots as outside one: the old roster
// rejoins first and takes back its own, and only what is left takes the
// bots asked for, so every bot the reply promises joins the new game.
TEST_F(ServerCommandsTest, BotsAddedDuringAMapChangeAreOnlyPromisedTheFreeSlots) {
  // slots is the server's player limit, counting the operator and the three bots already there.
  // With 5 slots, 4 are spoken for, so a request for 10 is promised 1.
  struct Case {
    const char* name;
    int slots;
    int asked;
    int promised;
  };
  const Case cases[] = {
      {"a full server", 4, 2, 0},
      {"one free slot", 5, 10, 1},
      {"room for all", 8, 2, 2},
  };
  BotDirector& director = install_director();
  run("bots add 3");
  ASSERT_EQ(director.bots.size(), 3U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().config.max_players = c.slots;
    test::LogCapture capture;
    director.prepare_for_game_transition();
    run("bots add " + std::to_string(c.asked));
    EXPECT_EQ(last_reply(), std::to_string(c.promised) + " bot(s) will join once the map change ends");
    director.rebind_after_match_transition();
    // The promise must match the real joins. Bots beyond the original three are then removed, so
    // the next case starts from the same roster.
    EXPECT_EQ(director.bots.size(), static_cast<std::size_t>(3 + c.promised));
    EXPECT_FALSE(capture.contains("no free player id"));
    while (director.bots.size() > 3U) ASSERT_TRUE(director.remove_bot(*director.bots.back(), true));
  }
}

TEST_F(ServerCommandsTest, BotsDebugShowsTheFirstMatchingBotsIntent) {
  BotDirector& director = install_director();
  run("bots add 2");
  const std::string name = director.bots[1]->name;
  // Debug output is still off, so even a correct name gets the same reply as an unknown one.
  run("bots debug " + name);
  EXPECT_EQ(last_reply(), "Bot debug is disabled or no matching bot exists");
  run("bots debug On");
  EXPECT_EQ(last_reply(), "Bot debug visualization enabled");
  EXPECT_TRUE(server().config.bots.debug_visualization);
  run("bots debug nobody");
  EXPECT_EQ(last_reply(), "Bot debug is disabled or no matching bot exists");
  run("bots debug " + name);
  EXPECT_EQ(last_reply(), name + " action=idle edge=walk goal=None path=");

  // The intent is written straight into the bot's runtime, so no worker has to produce one. Forty
  // points at 15 characters or more each come to over 600 characters, which forces the reply to be
  // cut at exactly 240.
  bots::BotIntent intent;
  intent.action.kind = bots::BotActionKind::FIRE;
  intent.movement.affordance = bots::MovementAffordance::JUMP;
  intent.debug_goal = bots::Vector3{10.0, 20.0, 30.5};
  for (int i = 0; i < 40; ++i) intent.debug_path.push_back({1.0 * i, 2.0, 3.0});
  director._runtime.at(director.bots[1]->id).intent = intent;
  run("bots debug " + name);
  const std::string line = last_reply();
  EXPECT_EQ(line.size(), 240U);
  EXPECT_TRUE(line.starts_with(name + " action=fire edge=jump goal=(10.0, 20.0, 30.5) path=(0.0, 2.0, 3.0) "))
      << line;
}

TEST_F(ServerCommandsTest, BotsDebugPrefersTheBotNamedExactly) {
  BotDirector& director = install_director();
  run("bots add 2");
  run("bots debug on");
  // The longer name is placed first on purpose: it also begins with "[BOT]Grumpy", so a search
  // that took the first partial match would answer for the wrong bot. An exact match wins
  // regardless of case, and partial matching is only the fallback.
  director.bots[0]->name = "[BOT]GrumpyWolf";
  director.bots[1]->name = "[BOT]Grumpy";
  const struct {
    std::string word;
    std::string answers;
  } cases[] = {
      {"[BOT]Grumpy", "[BOT]Grumpy action="},
      {"[bot]GRUMPY", "[BOT]Grumpy action="},
      {"[BOT]Grump", "[BOT]GrumpyWolf action="},  // no exact name: the first in join order
      {"[BOT]GrumpyWolf", "[BOT]GrumpyWolf action="},
  };
  for (const auto& c : cases) {
    run("bots debug " + c.word);
    EXPECT_TRUE(last_reply().starts_with(c.answers)) << c.word << ": " << last_reply();
  }
}

}  // namespace
}  // namespace tf::test
