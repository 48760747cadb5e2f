// The Console tab's quick commands and the check of a typed command line.

#include "host/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/operator_console.h"

namespace tf::host {
namespace {

// An unknown label throws instead of yielding the end iterator, so a renamed entry fails its test
// with the label named. The reference points into PALETTE itself, so callers may hold it without a
// copy.
const PaletteEntry& entry_labelled(const std::string& label) {
  const auto it =
      std::find_if(PALETTE.begin(), PALETTE.end(), [&](const PaletteEntry& e) { return e.label == label; });
  if (it == PALETTE.end()) throw std::out_of_range(label);
  return *it;
}

TEST(Palette, TwentyThreeEntriesThatTheConsoleAccepts) {
  // The size, both ends and the place of "Ban" are pinned, so adding or moving an entry means
  // changing this test with it.
  ASSERT_EQ(PALETTE.size(), 23u);
  EXPECT_EQ(PALETTE.front().label, "Status");
  EXPECT_EQ(PALETTE.back().label, "Help");
  EXPECT_EQ(PALETTE[11].label, "Ban");
  EXPECT_EQ(PALETTE[11].category, "Players");
  EXPECT_EQ(PALETTE[11].fields, (std::vector<std::string>{"player", "duration", "reason"}));
  EXPECT_EQ(PALETTE[11].help, "Ban by address; duration like 30m, 2h, 1d or perma");
  EXPECT_EQ(entry_labelled("Bot status").fields, std::vector<std::string>{});
  for (const PaletteEntry& entry : PALETTE) {
    const std::string name = entry.command();
    // A command counts as known when either list holds it, since the console's own commands and
    // the built-in ones are kept apart.
    const bool known =
        std::find(CONSOLE_COMMANDS.begin(), CONSOLE_COMMANDS.end(), name) != CONSOLE_COMMANDS.end() ||
        std::find(BUILTIN_COMMANDS.begin(), BUILTIN_COMMANDS.end(), name) != BUILTIN_COMMANDS.end();
    EXPECT_TRUE(known) << entry.label;
    // The template is checked as stored, before fill() puts any value into it.
    EXPECT_EQ(validate_command(entry.command_template), std::nullopt) << entry.label;
  }
  EXPECT_EQ(COMMAND_ALIASES.size(), 13u);
}

TEST(Palette, FillKeepsEveryArgumentInItsPlace) {
  const PaletteEntry& ban = entry_labelled("Ban");
  // Blanks around a value are trimmed, and the missing last field leaves no trailing blank.
  EXPECT_EQ(fill(ban, {{"player", " 7 "}, {"duration", "2h"}}), "ban 7 2h");
  EXPECT_EQ(fill(ban, {{"player", "7"}, {"duration", "2h"}, {"reason", "  spawn   camping "}}),
            "ban 7 2h spawn camping");
  EXPECT_EQ(fill(entry_labelled("Kick"), {{"player", "Bob"}}), "kick Bob");
  // A tab inside free text becomes one space, while the other control characters tried below are
  // refused.
  EXPECT_EQ(fill(entry_labelled("Broadcast"), {{"message", "server restarts\tin 5 minutes"}}),
            "say server restarts in 5 minutes");
  EXPECT_EQ(fill(entry_labelled("Status"), {}), "status");

  struct Refusal {
    FieldValues values;
    const char* reason;
  };
  // Arguments are told apart by position: "Bob perma" with "1m" would give "ban Bob perma 1m",
  // where "perma" lands in the duration's place. A gap is refused for the same reason, as "ban 2h"
  // would make the duration the player.
  const std::vector<Refusal> refusals = {
      {{{"player", "Bob perma"}, {"duration", "1m"}}, "The player must be a single word without blanks."},
      {{{"player", "Bob\tperma"}}, "The player must be a single word without blanks."},
      {{{"player", "Bob\x01"}}, "The player cannot hold control characters."},
      {{{"player", "7"}, {"duration", "1h"}, {"reason", "a\x1b[2Jb"}},
       "The reason cannot hold control characters."},
      {{{"duration", "2h"}}, "Fill in the player before the duration."},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(fill(ban, refusal.values), std::nullopt) << refusal.reason;
    EXPECT_EQ(fill_problem(ban, refusal.values), refusal.reason);
  }
}

TEST(Palette, ValidateCommand) {
  // Both "teleport me" and "TELEPORT" expect this text, so the message names only the first word,
  // in lower case.
  const std::string unknown = "Unknown console command 'teleport'. Type 'commands' for the list.";
  // Leading blanks and slashes are dropped before the name is looked up. A lone "\n" counts as
  // empty, not as a second line. "say " is 4 characters, so 1020 more reach the limit of 1024
  // exactly and 1021 pass it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/status", std::nullopt},
      {"who", std::nullopt},
      {"  //KICK 3 rude ", std::nullopt},
      {"teleport me", unknown},
      {"TELEPORT", unknown},
      {"say hi\n", "Commands must be a single line."},
      {"say\rhi", "Commands must be a single line."},
      {"", "Type a command."},
      {" \t ", "Type a command."},
      {" // ", "Type a command."},
      {"\n", "Type a command."},
      {"say " + std::string(1020, 'x'), std::nullopt},
      {"say " + std::string(1021, 'x'), "Commands are limited to 1024 characters."},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(validate_command(text), error) << text.substr(0, 40);
}

}  // namespace
}  // namespace tf::host
