#include "base/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

// Two-, three- and four-byte characters at the cut: the cut backs off to the
// start of the character it would split, never further.
TEST(ClientText, ByteCutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + e_acute, 3, "ab"},
      {"ab" + e_acute, 4, "ab" + e_acute},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + emoji + "b", 4, "a"},
      {"a" + emoji + "b", 5, "a" + emoji},
      {"abc", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cut_utf8_bytes(c.text, c.limit), c.kept) << c.text << " / " << c.limit;
}

TEST(ClientText, CodePointCutCountsCharactersAndStraysAlike) {
  const std::string e_acute = "\xC3\xA9";
  EXPECT_EQ(cut_code_points(e_acute + e_acute + e_acute, 2), e_acute + e_acute);
  EXPECT_EQ(cut_code_points("abc", 3), "abc");
  EXPECT_EQ(cut_code_points("abc", 0), "");
  EXPECT_EQ(cut_code_points(std::string(100000, 'x'), 64).size(), 64U);
  // A stray lead byte counts as a character; stray continuation bytes ride along.
  EXPECT_EQ(cut_code_points("\xC3"
                            "ab",
                            2),
            "\xC3"
            "a");
}

TEST(ClientText, LogTextIsCutEscapedAndMarked) {
  EXPECT_EQ(log_text("Kelo"), "Kelo");
  EXPECT_EQ(log_text("Ke\nlo"), "Ke\\nlo");
  EXPECT_EQ(log_text(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(log_text(std::string(65, 'a')), std::string(64, 'a') + "[+1 bytes]");
  EXPECT_EQ(log_text(std::string(100000, 'a')), std::string(64, 'a') + "[+99936 bytes]");
  // 63 ASCII bytes and a two-byte character: the character goes whole.
  EXPECT_EQ(log_text(std::string(63, 'a') + "\xC3\xA9"), std::string(63, 'a') + "[+2 bytes]");
  EXPECT_EQ(clipped_marker("short"), "");
  // Only a prefix built: the marker counts from the whole length.
  EXPECT_EQ(log_text_of_prefix(std::string(65, 'a'), 3000000), std::string(64, 'a') + "[+2999936 bytes]");
  EXPECT_EQ(log_text_of_prefix("ab", 2), "ab");
  // Quoted: the marker after the closing quote.
  EXPECT_EQ(log_repr("it's"), "\"it's\"");
  EXPECT_EQ(log_repr("a\nb"), "'a\\nb'");
  EXPECT_EQ(log_repr(std::string(100000, 'a')), "'" + std::string(64, 'a') + "'[+99936 bytes]");
}

TEST(NextCodePoint, ValidSequencesAndEveryKindOfBadByte) {
  struct Case {
    std::string text;
    char32_t expected;
    std::size_t advance;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC0\x80", U'\uFFFD', 1},          // overlong
      {"\xED\xA0\x80", U'\uFFFD', 1},      // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1},  // past U+10FFFF
      {"\xE2\x82", U'\uFFFD', 1},          // cut short
      {"\x80x", U'\uFFFD', 1},             // lone continuation
      {"\xC3(", U'\uFFFD', 1},             // lead without continuation
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(next_code_point(c.text, at), c.expected) << c.text;
    EXPECT_EQ(at, c.advance) << c.text;
  }
}

}  // namespace
}  // namespace tf
