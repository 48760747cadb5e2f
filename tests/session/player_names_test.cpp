#include "session/player_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tf::test {
namespace {

std::vector<OnlineName> online(std::initializer_list<std::string_view> names) {
  std::vector<OnlineName> out;
  for (std::string_view name : names) out.push_back(OnlineName{name, false});
  return out;
}

std::string allocate(std::string_view requested, const std::vector<OnlineName>& players = {},
                     std::string_view bot_label = "[BOT]") {
  return allocate_unique_player_name(requested, players, {}, bot_label);
}

TEST(PlayerNameAllocation, LookAlikesOfAnOnlineNameGetASuffix) {
  const auto players = online({"Kelo"});
  const struct {
    const char* requested;
    const char* expected;
  } cases[] = {
      {"\u039Aelo", "\u039Aelo~2"},  // Greek capital kappa
      {"Kel0", "Kel0~2"},            // zero for o
      {"Ke\u200Blo", "Kelo~2"},      // zero-width space inside
      {"kelo", "kelo~2"},            // case
      {"K e_l-o", "K e_l-o~2"},      // separators
      {"Kelp", "Kelp"},              // a different name
  };
  for (const auto& c : cases) EXPECT_EQ(allocate(c.requested, players), c.expected) << c.requested;
}

TEST(PlayerNameAllocation, EmptyOrInvisibleRequestsFallBack) {
  const char* requests[] = {"", "    ", "\u200B\u200B", "\u0301\u0308", "\t\u3164\u2800", "\x01\x7f"};
  for (const char* requested : requests) {
    EXPECT_EQ(allocate(requested), "Player") << requested;
    EXPECT_EQ(allocate(requested, online({"Player"})), "Player~2") << requested;
  }
}

TEST(PlayerNameAllocation, BlanksAreCollapsedAndControlsDropped) {
  EXPECT_EQ(allocate("  Big \t  Dig\x07  "), "Big Dig");
  EXPECT_EQ(allocate("\u202EgiD"), "giD");  // a direction override is dropped
}

TEST(PlayerNameAllocation, LongNamesAreCutOnCharacterBoundaries) {
  // 20 bytes: 10 two-byte letters; 15 bytes would split the eighth.
  const std::string name = allocate("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");
  EXPECT_EQ(name, "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");
  EXPECT_EQ(_truncate_utf8("ab\u20AC", 4), "ab");
  EXPECT_EQ(_truncate_utf8("abc", -3), "");
}

TEST(PlayerNameAllocation, ReservedAndBotLookingNamesBecomePlayer) {
  const char* requests[] = {"Admin", "Adm1n",  "[MOD] Kelo", "(console)", "Console",
                            "<op>x", "(B0T)x", "x <bot>",    "[ b o t ]", "Tumble-Forge"};
  for (const char* requested : requests) EXPECT_EQ(allocate(requested), "Player") << requested;
  EXPECT_EQ(allocate("Admin", online({"Player"})), "Player~2");
  const char* allowed[] = {"Bottle", "Modest", "Kelo"};
  for (const char* requested : allowed) EXPECT_EQ(allocate(requested), requested) << requested;
}

TEST(PlayerNameAllocation, ExtraReservedNamesAreHonoured) {
  const std::vector<std::string> extra = {"Kelo", "..."};
  EXPECT_TRUE(is_reserved_name("KEL0", extra));
  EXPECT_TRUE(is_reserved_name("[kelo] me", extra));
  EXPECT_FALSE(is_reserved_name("Kelo"));
  EXPECT_FALSE(is_reserved_name("", extra));  // an extra word without letters reserves nothing
}

TEST(PlayerNameAllocation, TagsHoldAtMostSixteenCharacters) {
  const struct {
    const char* name;
    bool reserved;
  } cases[] = {
      {"[a.d.m.i.n.......] Kelo", true},    // 16 inside: a tag
      {"[a.d.m.i.n........] Kelo", false},  // 17 inside: not a tag
      {"[  staff  ) Kelo", true},           // blanks around the inside do not count
      {"[x] |mod| Kelo", true},             // any tag counts, left to right
      {"[mod Kelo", false},                 // no closing mark
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_name(c.name), c.reserved) << c.name;
}

TEST(PlayerNameAllocation, PlainBotLabelMatchesOnlyAtTheStart) {
  EXPECT_TRUE(poses_as_bot("bot_Kelo", "BOT_"));
  EXPECT_TRUE(poses_as_bot("B0T_Kelo", " BOT_ "));
  EXPECT_FALSE(poses_as_bot("Bottle", "BOT_"));
  EXPECT_FALSE(poses_as_bot("Kelo bot_", "BOT_"));
  EXPECT_FALSE(poses_as_bot("[BOT]", "  ...  "));  // a label without letters labels nothing
}

TEST(PlayerNameAllocation, SuffixesCountUpAndKeepTheWholeNameWithin15Bytes) {
  std::vector<std::string> taken = {"Kelo"};
  for (int n = 2; n <= 9; ++n) taken.push_back("Kelo~" + std::to_string(n));
  std::vector<OnlineName> players;
  for (const auto& name : taken) players.push_back(OnlineName{name, false});
  EXPECT_EQ(allocate("Kelo", players), "Kelo~10");

  const std::string long_name = allocate("Abcdefghijklmnopq", online({"Abcdefghijklmno"}));
  EXPECT_EQ(long_name, "Abcdefghijklm~2");
  EXPECT_LE(long_name.size(), MAX_PLAYER_NAME_BYTES);
}

TEST(PlayerNameAllocation, AdminLookAlikesGetNoSuffixedVariant) {
  const std::vector<OnlineName> players = {{"Kelo", true}};
  EXPECT_EQ(allocate("Kelo", players), "Player");
  EXPECT_EQ(allocate("Kel0", players), "Player");
  const std::vector<OnlineName> with_player = {{"Kelo", true}, {"Player", false}};
  EXPECT_EQ(allocate("KELO", with_player), "Player~2");
}

TEST(PlayerNameAllocation, EveryCandidateTakenGivesTheCountedFallback) {
  std::set<std::string> used;
  used.insert(name_skeleton("x"));
  for (int n = 2; n <= 9999; ++n) used.insert(name_skeleton("x~" + std::to_string(n)));
  EXPECT_EQ(_unique_with_suffix("", "x", used), "P0000000009999");
}

TEST(PlayerNameSkeleton, FoldsLookAlikes) {
  const struct {
    const char* name;
    const char* skeleton;
  } cases[] = {
      {"\u039Aelo", "kelo"},
      {"M0D", "mod"},
      {"corn", "com"},         // rn reads as m
      {"vvolf", "wolf"},       // vv reads as w
      {"\u0447", "a"},         // looked up twice: U+0447 -> 4 -> a
      {"\u0437", "e"},         // U+0437 -> 3 -> e
      {"ij!|", "llll"},        // everything that reads as i or j ends as l
      {"\u00E9\uFF21", "ea"},  // accents dropped, full-width folded
      {"S\u00DF", "sss"},      // full case folding
      {"a.b'c`d\u00B7e", "abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_skeleton(c.name), c.skeleton) << c.name;
}

TEST(PlayerNameAllocation, BotsKeepTheirWholeLabel) {
  EXPECT_EQ(allocate_bot_display_name("Abcdefghijklmn", "[BOT]", {}), "[BOT]Abcdefghij");
  EXPECT_EQ(allocate_bot_display_name("Abcdefghijklmn", "[BOT]", online({"[BOT]Abcdefghij"})),
            "[BOT]Abcdefgh~2");
  // A label over 12 bytes is cut to leave room for a suffix.
  EXPECT_EQ(allocate_bot_display_name("Kelo", "ABCDEFGHIJKLMNOP", {}), "ABCDEFGHIJKLKel");
  // With no room for a long suffix the counted fallback is used, never an over-long name.
  std::vector<std::string> taken = {"ABCDEFGHIJKLKel"};
  for (int n = 2; n <= 9; ++n) taken.push_back("ABCDEFGHIJKLK~" + std::to_string(n));
  for (int n = 10; n <= 99; ++n) taken.push_back("ABCDEFGHIJKL~" + std::to_string(n));
  std::vector<OnlineName> players;
  for (const auto& name : taken) players.push_back(OnlineName{name, false});
  const std::string name = allocate_bot_display_name("Kelo", "ABCDEFGHIJKL", players);
  EXPECT_EQ(name, "P0000000000099");
}

TEST(PlayerNameQuery, PrefixMatchIgnoresCaseAndEmptyMatchesNobody) {
  const struct {
    const char* name;
    const char* query;
    bool matches;
  } cases[] = {
      {"Kelo", "ke", true}, {"Kelo", "KELO", true}, {"Kelo", "Kelo~2", false},
      {"Kelo", "", false},  {"", "", false},        {"\u00C9clair", "\u00E9c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches_query(c.name, c.query), c.matches) << c.name << "/" << c.query;
}

TEST(PlayerNameLog, RenameIsLoggedWithClientTextEscaped) {
  LogCapture capture;
  EXPECT_TRUE(log_player_rename("\u039Aelo", "\u039Aelo~2"));
  EXPECT_TRUE(capture.contains("Renamed duplicate/unsafe player '\u039Aelo' to '\u039Aelo~2'"));
  capture.clear();
  EXPECT_TRUE(log_player_rename("a\nb\x1b[31m\u202E\u0085", "Player"));
  EXPECT_TRUE(capture.contains("Renamed duplicate/unsafe player 'a\\nb\\x1b[31m\\u202e\\x85' to 'Player'"));
  EXPECT_FALSE(log_player_rename("Kelo", "Kelo"));
  EXPECT_EQ(quoted_client_text("it's"), "\"it's\"");
}

// The shared escapes and the name's own in one quoting: invalid bytes show
// as what was sent, a blank other than the space shows as its code point.
TEST(PlayerNameLog, QuotedNameShowsInvalidBytesAndHiddenBlanks) {
  EXPECT_EQ(quoted_client_text("a\xFF\xC2\xA0"
                               "b\xE2\x80\x8B"
                               "c\xE2\x81\xA6"),
            "'a\\xff\\xa0b\\u200bc\\u2066'");
}

}  // namespace
}  // namespace tf::test
