/*
 * Drives the command dispatcher as one joined player and checks what it parses, answers and logs.
 * The fixture fills its own registry with four small commands: three handlers append their context
 * to a shared list and the fourth throws. Each test passes lines to the dispatcher, then reads
 * that list, the chat lines decoded from the fake link, or a log capture. Both records grow
 * through a test, so a test that needs a fresh view clears them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../session/session_fixture.h"
#include "admin/commands.h"
#include "gamedata/enums.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

class CommandDispatcherTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    player = &join(3, "Deckard");
    register_command(
        "kick", {.aliases = {"k"}, .admin_only = true, .usage = "/kick <player> [reason]"},
        [this](CommandContext& context) { calls.push_back(context); }, registry);
    // Registered without admin_only, so an ordinary player can run it in the log test.
    register_command(
        "admin", {.aliases = {"login"}}, [this](CommandContext& context) { calls.push_back(context); },
        registry);
    register_command(
        "echo", {}, [this](CommandContext& context) { calls.push_back(context); }, registry);
    register_command(
        "boom", {}, [](CommandContext&) -> void { throw std::runtime_error("kaput"); }, registry);
  }

  void run(const std::string& message) { handle_command(*server, *player, message, registry); }

  // The system lines sent to the player so far.
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    for (const FakeSend& send : link.sent) {
      // The first framed byte lies outside the compressed data, so it is skipped before
      // decompressing. In the result, byte 0 is the packet ID and the chat body follows it.
      const Bytes body = protocol::lzf_decompress(std::span<const std::uint8_t>(send.framed).subspan(1));
      if (body.empty() || body[0] != protocol::ChatMessage::ID) continue;
      const auto chat = protocol::ChatMessage::from_body(std::span<const std::uint8_t>(body).subspan(1));
      EXPECT_EQ(chat.player_id, 255);
      EXPECT_EQ(chat.chat_type, CHAT_SYSTEM);
      out.push_back(chat.value);
    }
    return out;
  }

  CommandRegistry registry;
  // Copies of the contexts, so they can be read after the handler returns.
  std::vector<CommandContext> calls;
  Player* player = nullptr;
};

TEST_F(CommandDispatcherTest, SplitsTheNameFromItsArgumentsAndKeepsTheRawText) {
  struct Case {
    const char* message;
    std::vector<std::string> args;
    const char* raw_args;
  };
  // Blanks between the name and the first argument are dropped, later ones stay in raw_args: "ECHO
  // one   two  " gives two args but the raw text "one   two  ".
  const Case cases[] = {
      {"echo", {}, ""},
      {"ECHO  one   two  ", {"one", "two"}, "one   two  "},
      {"  echo\tx", {"x"}, "x"},
      {"Echo \t ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    calls.clear();
    run(c.message);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].args, c.args);
    EXPECT_EQ(calls[0].raw_args, c.raw_args);
    // Compares addresses: the context must refer to the calling player, not to a copy.
    EXPECT_EQ(&calls[0].player, player);
  }
}

TEST_F(CommandDispatcherTest, EmptyLinesAreIgnoredAndUnknownWordsAnsweredInLowerCase) {
  LogCapture capture;
  run("");
  run("   ");
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(capture.records().empty());

  run("X");
  run("NoSuch thing");
  EXPECT_THAT(replies(), ElementsAre("Unknown command: /x", "Unknown command: /nosuch"));
}

TEST_F(CommandDispatcherTest, AdminOnlyCommandsAndTheirAliasesNeedTheAdminRight) {
  run("kick Bob");
  // The upper-case alias must hit the same check as the full name.
  run("K Bob");
  EXPECT_TRUE(calls.empty());
  EXPECT_THAT(replies(), ElementsAre("You don't have permission to use this command.",
                                     "You don't have permission to use this command."));

  player->admin = true;
  run("k Bob griefing");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_THAT(calls[0].args, ElementsAre("Bob", "griefing"));
}

TEST_F(CommandDispatcherTest, LogsTheCommandWithCredentialsRedacted) {
  LogCapture capture;
  run("echo hello world");
  run("admin hunter2");
  // The log shows the typed word in lower case, so an alias is logged as itself and not as
  // "admin".
  run("LOGIN hunter2");
  EXPECT_TRUE(capture.contains("Command: Deckard used /echo hello world"));
  EXPECT_TRUE(capture.contains("Command: Deckard used /admin <redacted>"));
  EXPECT_TRUE(capture.contains("Command: Deckard used /login <redacted>"));
  EXPECT_FALSE(capture.contains("hunter2"));

  capture.clear();
  // The switch silences only the "Command: " line. "Command error: " does not contain that text,
  // so both checks can hold.
  server->config.log_commands = false;
  run("echo quiet");
  run("boom");
  EXPECT_FALSE(capture.contains("Command: "));
  EXPECT_TRUE(capture.contains("Command error: boom - kaput"));
}

TEST_F(CommandDispatcherTest, AFailingHandlerIsAnsweredAndLoggedWithoutACommandLine) {
  LogCapture capture;
  // Command logging is on here, so the missing "Command: " line comes from the throw.
  run("boom now");
  EXPECT_THAT(replies(), ElementsAre("Command failed; see server log"));
  EXPECT_TRUE(capture.contains("Command error: boom - kaput"));
  EXPECT_FALSE(capture.contains("Command: "));
}

TEST_F(CommandDispatcherTest, RegistryKeepsOneEntryPerCommandInRegistrationOrder) {
  std::vector<std::string> names;
  for (const Command* command : get_all_commands(registry)) names.push_back(command->name);
  EXPECT_THAT(names, ElementsAre("kick", "admin", "echo", "boom"));
  // Pointer equality: name and alias lead to one Command object.
  EXPECT_EQ(get_command("LOGIN", registry), get_command("admin", registry));
  EXPECT_EQ(get_command("nothing", registry), nullptr);

  // A later registration replaces only the key it names.
  register_command(
      "kick2", {.aliases = {"k"}}, [](CommandContext&) {}, registry);
  EXPECT_EQ(get_command("k", registry)->name, "kick2");
  EXPECT_EQ(get_command("kick", registry)->name, "kick");
}

TEST_F(CommandDispatcherTest, RepliesResolveTeamWordsAndSkipPlayersWithoutAConnection) {
  send_message(*server, *player, "Joined TEAM1_COLOR");
  EXPECT_THAT(replies(), ElementsAre("Joined Blue"));

  // Built without a connection and never added to the server, so a reply has nowhere to go.
  Player bot(7, "Bot", 2);
  link.release_all();
  link.sent.clear();
  handle_command(*server, bot, "nosuch", registry);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(CommandDispatcherTest, AnOverlongCommandLineIsCutBeforeItIsParsed) {
  const std::string word(5000, 'a');
  run("echo " + word);
  ASSERT_EQ(calls.size(), 1U);
  // The limit covers the whole line, and "echo " takes 5 bytes of it.
  EXPECT_EQ(calls[0].raw_args.size(), MAX_COMMAND_LINE_BYTES - 5);
  // The long word is now the name itself, so the cut also bounds the reply that echoes it.
  run(word);
  ASSERT_EQ(replies().size(), 1U);
  EXPECT_THAT(replies()[0], ::testing::StartsWith("Unknown command: /aaa"));
  EXPECT_LE(replies()[0].size(), std::string("Unknown command: /").size() + MAX_COMMAND_LINE_BYTES);
}

}  // namespace
}  // namespace tf::test
