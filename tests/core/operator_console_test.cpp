/*
 * Drives the operator's path into the server from raw stdin bytes to log lines and replies. Chunks
 * are decoded into a shutdown signal or command texts, a command text is run against a fixture
 * server, and a dispatcher queues texts on an asio io_context so they run later, in order. Most
 * tests are tables of input and expected result; the command tests share one fixture that fills
 * the global command registry and records what the kick handler received. The last tests run the
 * stdin monitor coroutine on real descriptors, where end of input and read errors matter too.
 */
#include "core/operator_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin/ban_list.h"
#include "admin/commands.h"
#include "server_test_support.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::ServerFixture;

// One decoder session. Each chunk stands for one read; finish_shutdown is compared only when no
// chunk reported a shutdown, so it has no effect in rows where shutdown_seen is true.
struct DecoderRun {
  std::vector<std::string> chunks;
  bool shutdown_seen;
  bool finish_shutdown;
  std::vector<std::string> commands;
};

TEST(StdinLineDecoder, LinesShutdownAndOverlongLines) {
  const std::string long_line(5000, 'x');
  const std::vector<DecoderRun> runs = {
      {{"shutdown\n"}, true, false, {}},
      {{"shutdown\r\n"}, true, false, {}},
      {{" shutdown\n", "SHUTDOWN\n"}, false, false, {}},
      {{"shutdown"}, false, true, {}},
      {{"shut", "down"}, false, true, {}},
      {{"shutdownx"}, false, false, {}},
      // A command before the shutdown line in the same read is handed on first.
      {{"command /kick a b\nshutdown\ncommand say late\n"}, true, false, {"kick a b"}},
      {{"command say hi\r\n"}, false, false, {"say hi"}},
      {{"command   \n", "command ///  \n", "commands\n", "command\n"}, false, false, {}},
      // Split across reads.
      {{"comm", "and sta", "tus\n"}, false, false, {"status"}},
      // An over-long line is dropped through its line break; the next one is read.
      {{long_line, "more\n", "shutdown\n"}, true, false, {}},
      {{"command " + long_line, "\ncommand say ok\n"}, false, false, {"say ok"}},
      // An over-long unfinished last line never counts as a shutdown.
      {{long_line, "shutdown"}, false, false, {}},
  };
  for (const DecoderRun& run : runs) {
    StdinLineDecoder decoder;
    bool seen = false;
    // The short circuit stops feeding once a chunk has reported the shutdown, so a chunk placed
    // after the shutdown line in a row would never reach the decoder.
    for (const std::string& chunk : run.chunks) seen = seen || decoder.feed(chunk);
    SCOPED_TRACE(run.chunks.front().substr(0, 40));
    EXPECT_EQ(seen, run.shutdown_seen);
    if (!seen) {
      // End of input can complete a last line that has no line break: "shut" then "down" gives
      // false from both feeds and true here, while "shutdownx" stays false.
      EXPECT_EQ(decoder.finish(), run.finish_shutdown);
    }
    EXPECT_EQ(decoder.take_commands(), run.commands);
    // Taking hands the commands over and empties the decoder, so a second take must not deliver
    // the same command twice.
    EXPECT_TRUE(decoder.take_commands().empty());
  }
}

TEST(StdinLineDecoder, KeepsAtMost32CommandsPerTake) {
  StdinLineDecoder decoder;
  std::string data;
  // All 40 lines arrive in one feed, "say 0" to "say 39". The last one kept is "say 31", so the
  // first 32 stay and the newest 8 are discarded.
  for (int i = 0; i < 40; ++i) data += "command say " + std::to_string(i) + "\n";
  decoder.feed(data);
  const std::vector<std::string> commands = decoder.take_commands();
  ASSERT_EQ(commands.size(), MAX_PENDING_COMMANDS);
  EXPECT_EQ(commands.back(), "say 31");
}

TEST(ConsoleCommandLine, CleansTrimsAndRefusesOverlongText) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
  };
  // Tab and \x01 are removed, not turned into spaces, while an invalid UTF-8 byte becomes the
  // replacement character EF BF BD. Leading slashes and outer spaces go, but the double space
  // inside "say  hi" stays. The literal is split before "c" because a hex escape would otherwise
  // take that letter as another digit.
  const std::vector<Case> cases = {
      {"command /kick a b", "kick a b"},
      {"command  //say  hi  ", "say  hi"},
      {"command say a\tb\x01" "c", "say abc"},
      {"command say \xff!", "say \xef\xbf\xbd!"},
      {"command say caf\xc3\xa9", "say caf\xc3\xa9"},
      {"command / / /", std::nullopt},
      {"command ", std::nullopt},
      {"Command say", std::nullopt},
      {"command " + std::string(1024, 'a'), std::string(1024, 'a')},
      {"command " + std::string(1025, 'a'), std::nullopt},
      // 1024 two-byte characters are 1024 characters, not 2048.
      {"command " + [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(parse_command_line(std::string_view(c.line)), c.text);
  }
}

// Gives each test a server with an empty ban list in a temporary directory and a small set of
// registered commands. kicked holds the arguments of the latest kick only, since the handler
// assigns and does not append.
class ConsoleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    command_registry().clear();
    f.server.ban_manager = std::make_unique<BanManager>(bans_root / "bans.json", &f.clock);
    // Records the split arguments but replies with the raw text, so a test can tell the two apart:
    // "Deckard  now" is two arguments, yet keeps its double space in the reply.
    register_command("kick", {.admin_only = true}, [this](CommandContext& context) {
      kicked = context.args;
      send_message(context.server, context.player, "Kicked " + context.raw_args);
    });
    // The handlers of admin and ghost do nothing, so any reply to them has to come from the
    // console itself. The say handler throws, to show that a failing command ends in a reply and
    // not in an escaping exception.
    register_command("admin", {}, [](CommandContext&) {});
    register_command("ghost", {.aliases = {"spook"}}, [](CommandContext&) {});
    register_command("say", {}, [](CommandContext&) { throw std::runtime_error("broken"); });
  }
  // The registry outlives the fixture and the kick handler captures this, so a handler left behind
  // would point at a destroyed object.
  void TearDown() override { command_registry().clear(); }

  // Keeps only the console logger's records, so what other parts of the server log cannot upset
  // exact comparisons.
  std::vector<std::string> messages(const test::LogCapture& capture) const {
    std::vector<std::string> out;
    for (const LogRecord& record : capture.records())
      if (record.logger == "Tumbleforge.console") out.push_back(record.message);
    return out;
  }

  ServerFixture f;
  test::TempRoot bans_root;
  std::vector<std::string> kicked;
};

TEST_F(ConsoleCommandTest, RunsConsoleCommandsAsTheAdminOperator) {
  test::LogCapture capture;
  // The name matches in any case and the trailing space is dropped. The log shows the normalised
  // form, "> /kick Deckard  now", ahead of the reply.
  const std::vector<std::string> replies = run_console_command(f.server, "KICK  Deckard  now ");
  EXPECT_EQ(kicked, (std::vector<std::string>{"Deckard", "now"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"Kicked Deckard  now"}));
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"> /kick Deckard  now", "Kicked Deckard  now"}));
}

TEST_F(ConsoleCommandTest, RefusalsAndBuiltins) {
  struct Case {
    std::string text;
    std::vector<std::string> replies;
  };
  // An alias is reported under its main name, so "spook" is answered as /ghost. Empty text gives
  // no reply at all.
  const std::vector<Case> cases = {
      {"zzz", {"Unknown console command: /zzz. Type 'commands' for the list."}},
      {"spook", {"/ghost needs an in-game player and is not available here."}},
      {"god", {"Usage: /god <player>"}},
      {"banlist", {"No bans."}},
      {"unban 1.2.3.4", {"No ban for '1.2.3.4'."}},
      {"unban", {"Usage: unban <address>|<name>"}},
      {"say hello", {"Command failed; see server log"}},
      {"", {}},
  };
  // The handler is empty, so the usage line expected for a bare "god" can only come from the
  // console.
  register_command("god", {}, [](CommandContext&) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_console_command(f.server, c.text), c.replies);
  }
  const std::vector<std::string> listing = run_console_command(f.server, "commands");
  ASSERT_EQ(listing.size(), 1u);
  // Only the head and tail of the listing are pinned, so commands that sort between them can be
  // added without touching this test.
  EXPECT_TRUE(listing[0].starts_with("Console commands: acreport, acstats, balance, ban, banlist, bots, commands,"));
  EXPECT_TRUE(listing[0].ends_with("time, unban, unmute"));
}

TEST_F(ConsoleCommandTest, BanListAndUnbanByAddressOrName) {
  // This reference dangles once the manager is reset near the end of the test, so nothing after
  // that point may use it.
  BanManager& bans = *f.server.ban_manager;
  // A duration of 0 is listed as permanent and 3600 as an end date. The empty name of the second
  // ban is shown as "?".
  bans.add("1.1.1.1", "Griefer", "holes", 0);
  bans.add("2.2.2.2", "", "spam", 3600);
  bans.add("3.3.3.3", "twin", "a", 0);
  bans.add("4.4.4.4", "TWIN", "b", 0);
  const std::vector<std::string> listing = run_console_command(f.server, "banlist");
  ASSERT_EQ(listing.size(), 4U);
  EXPECT_EQ(listing[0], "1.1.1.1  Griefer  permanent  holes");
  EXPECT_TRUE(listing[1].starts_with("2.2.2.2  ?  until 20")) << listing[1];
  EXPECT_TRUE(listing[1].ends_with("  spam")) << listing[1];

  // The longest ban still has a date.
  bans.add("5.5.5.5", "far", "long", 1e300);
  const std::string far = run_console_command(f.server, "banlist").back();
  EXPECT_TRUE(far.starts_with("5.5.5.5  far  until ")) << far;
  // The ban has a name, so a "?" here could only mean that the huge duration failed to turn into a
  // date.
  EXPECT_EQ(far.find('?'), std::string::npos) << far;
  bans.remove("5.5.5.5");

  EXPECT_EQ(run_console_command(f.server, "unban 2.2.2.2"), (std::vector<std::string>{"Unbanned 2.2.2.2"}));
  EXPECT_EQ(run_console_command(f.server, "unban griefer"),
            (std::vector<std::string>{"Unbanned griefer (1.1.1.1)"}));
  // Names are compared without regard to case, so "Twin" matches both "twin" and "TWIN". An
  // ambiguous name removes nothing: of the four bans left before the unbans, two are gone and
  // these two remain.
  EXPECT_EQ(run_console_command(f.server, "unban Twin"),
            (std::vector<std::string>{"2 bans match 'Twin'; unban by address instead."}));
  EXPECT_EQ(bans.bans().size(), 2U);

  f.server.ban_manager.reset();
  EXPECT_EQ(run_console_command(f.server, "banlist"), (std::vector<std::string>{"Ban list is unavailable."}));
}

TEST_F(ConsoleCommandTest, CredentialArgumentsNeverReachTheLog) {
  test::LogCapture capture;
  EXPECT_EQ(run_console_command(f.server, "admin secret123"),
            (std::vector<std::string>{"/admin needs an in-game player and is not available here."}));
  // SetUp registers no claimhost, so its argument must stay out of the log even for a name the
  // registry does not hold.
  run_console_command(f.server, "claimhost hunter22");
  for (const std::string& line : messages(capture)) {
    EXPECT_EQ(line.find("secret123"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
  }
  // The echo is logged even though the command is refused, with the whole argument text replaced.
  EXPECT_EQ(messages(capture).front(), "> /admin <redacted>");
}

TEST_F(ConsoleCommandTest, StatusAndStartingServer) {
  f.server.config.name = "Ridge";
  f.server.config.port = 32887;
  f.add_player(0, "Deckard");
  auto bot = f.add_player(1, "Bot");
  bot->is_bot = true;
  const std::vector<std::string> status = run_console_command(f.server, "status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].starts_with("Ridge | ")) << status[0];
  // People and bots are counted apart, so one of each reads "1+1 bots".
  EXPECT_TRUE(status[0].ends_with(") | players 1+1 bots / 24 | port 32887 | up 0s")) << status[0];

  f.server.running = false;
  EXPECT_EQ(run_console_command(f.server, "kick x"),
            (std::vector<std::string>{"The server is still starting; try again in a moment."}));
  // The refusal has to come before the handler runs; the reply alone would not prove that.
  EXPECT_TRUE(kicked.empty());
}

TEST_F(ConsoleCommandTest, DispatcherRunsInOrderAndBoundsItsQueue) {
  asio::io_context io;
  CommandDispatcher dispatcher(f.server, io);
  test::LogCapture capture;
  for (int i = 0; i < 40; ++i) dispatcher.submit("kick p" + std::to_string(i));
  // Nothing has run yet, because submitted commands wait for the io_context. p0 to p31 fill the
  // queue and p32 to p39 are turned away, which gives the 8 warnings counted below.
  EXPECT_EQ(dispatcher.pending(), MAX_PENDING_COMMANDS);
  io.run();
  EXPECT_EQ(kicked, (std::vector<std::string>{"p31"}));
  int dropped = 0;
  for (const std::string& line : messages(capture))
    dropped += line == "Console command dropped: too many pending commands";
  EXPECT_EQ(dropped, 8);
  dispatcher.submit("kick late");
  // Closing discards what is still queued, so "late" never reaches the handler even though the
  // context runs again.
  dispatcher.close();
  // An io_context that ran out of work stays stopped, and run() would return at once without this,
  // making the check below pass for the wrong reason.
  io.restart();
  io.run();
  EXPECT_EQ(kicked, (std::vector<std::string>{"p31"}));
}

// The stop asked for on stdin comes after the commands read before it; once
// it is asked, a later command is refused with one warning, and once the
// server has begun to stop, with nothing at all.
TEST_F(ConsoleCommandTest, DispatcherRunsWhatCameBeforeTheStopAndNothingAfterIt) {
  asio::io_context io;
  CommandDispatcher dispatcher(f.server, io);
  test::LogCapture capture;
  dispatcher.submit("kick first");
  dispatcher.submit("kick second");
  bool stop_asked = false;
  dispatcher.after_queued([&] {
    EXPECT_EQ(kicked, (std::vector<std::string>{"second"}));
    stop_asked = true;
    // Sealing inside the callback lets both queued kicks finish first and refuses whatever is
    // submitted afterwards.
    dispatcher.seal();
  });
  EXPECT_FALSE(stop_asked);
  EXPECT_FALSE(dispatcher.idle());
  io.run();
  ASSERT_TRUE(stop_asked);
  EXPECT_TRUE(dispatcher.idle());

  dispatcher.submit("kick late");
  f.server._stopping = true;
  dispatcher.submit("kick later");
  io.restart();
  io.run();
  EXPECT_EQ(kicked, (std::vector<std::string>{"second"}));
  // The whole log is compared, so a second warning for "later" would fail the test.
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"> /kick first", "Kicked first", "> /kick second", "Kicked second",
                                      "Console command dropped: the server is stopping"}));
  bool at_once = false;
  // With an empty queue the callback runs before after_queued returns, with no turn of the
  // io_context, even on a sealed dispatcher.
  dispatcher.after_queued([&] { at_once = true; });
  EXPECT_TRUE(at_once) << "nothing queued: the stop is asked for at once";
  f.server._stopping = false;
}

// The monitor on a real pipe: commands, then the shutdown reason.
TEST(ControlStdinMonitor, ReadsAPipeUntilShutdownOrEof) {
  struct Case {
    std::string written;
    bool close_after;
    std::string reason;
    std::vector<std::string> commands;
  };
  // At end of input an unfinished "shutdown" still counts, but an unfinished command is dropped:
  // "command say x" yields no command and the end-of-input reason.
  const std::vector<Case> cases = {
      {"command status\nshutdown\n", false, std::string(STDIN_SHUTDOWN_REASON), {"status"}},
      {"shutdown", true, std::string(STDIN_SHUTDOWN_REASON), {}},
      {"command say x", true, std::string(STDIN_EOF_REASON), {}},
      {std::string(5000, 'z') + "\nshutdown\n", false, std::string(STDIN_SHUTDOWN_REASON), {}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the text must fit the pipe's buffer or this write would block for good.
    // The longest row is 5010 bytes.
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    if (c.close_after) ::close(fds[1]);
    asio::io_context io;
    std::string reason;
    std::vector<std::string> commands;
    asio::co_spawn(
        io,
        control_stdin_monitor(
            fds[0], [&](std::string_view r) { reason = std::string(r); },
            [&](std::string text) { commands.push_back(std::move(text)); }, std::make_shared<bool>(false)),
        asio::detached);
    // Returns only when the coroutine has ended, so the locals captured by reference stay valid.
    // Where the write end is still open, the shutdown line alone must end the monitor, or this
    // would hang.
    io.run();
    ::close(fds[0]);
    if (!c.close_after) ::close(fds[1]);
    EXPECT_EQ(reason, c.reason) << c.written.substr(0, 20);
    EXPECT_EQ(commands, c.commands);
  }
}

TEST(ControlStdinMonitor, ABrokenChannelOnlyWarns) {
  asio::io_context io;
  test::LogCapture capture;
  bool stopped = false;
  asio::co_spawn(
      io,
      control_stdin_monitor(
          -1, [&](std::string_view) { stopped = true; }, [](std::string) {}, std::make_shared<bool>(false)),
      asio::detached);
  io.run();
  EXPECT_FALSE(stopped);
  bool warned = false;
  for (const LogRecord& record : capture.records())
    warned = warned || record.message.starts_with("Parent stdin control channel failed");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tf
