// The literal texts of the retail vote overlay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/vote_text.h"

namespace tf {
namespace {

using L = RetailLiteral;

TEST(VoteTextTest, LiteralsAreWrittenAsTheOverlayReadsThem) {
  struct Case {
    RetailLiteral value;
    std::string expected;
  };
  const Case cases[] = {
      {L::of("abc"), "'abc'"},
      {L::of("\xC3\xA9"), "u'\\xe9'"},
      {L::of("it's"), "\"it's\""},
      {L::of("it's \"x\""), "'it\\'s \"x\"'"},
      {L::of("a\\b"), "'a\\\\b'"},
      {L::of("t\tn\nr\rb\x01\x7f"), "'t\\tn\\nr\\rb\\x01\\x7f'"},
      {L::of("\xE2\x82\xAC"), "u'\\u20ac'"},
      {L::of("\xF0\x9F\x98\x80"), "u'\\U0001f600'"},
      {L::of(std::int64_t{-7}), "-7"},
      {L::tuple(), "()"},
      {L::tuple({L::of("a")}), "('a',)"},
      {L::tuple({L::of("a"), L::of(std::int64_t{1})}), "('a', 1)"},
      {retail_dynamic_text("A{B}"), "('A{{B}}', ())"},
      {retail_localised_text("KICK_YES"), "('KICK_YES', ())"},
      {retail_vote_text("VOTE_KICK_CANCELLED", {L::of("t"), L::of("s")}), "('VOTE_KICK_CANCELLED', ('t', 's'))"},
      {retail_vote_text("VOTE_TO_KICK_DESCRIPTION", {L::of("t"), L::of("KICK_REASON_ABUSE"), L::of("s")}, {1}),
       "(('VOTE_TO_KICK_DESCRIPTION', (1,)), ('t', 'KICK_REASON_ABUSE', 's'))"},
  };
  // The last case passes {1}, counted from zero, so KICK_REASON_ABUSE is the localised argument
  // and its index travels in a tuple beside the identifier.
  for (const Case& c : cases) EXPECT_EQ(retail_literal(c.value), c.expected);
}

TEST(VoteTextTest, TextsTheOverlayCannotTakeAreRefused) {
  // Turns a refusal into its message and a normal return into "accepted", so one comparison serves
  // both outcomes. An exception of another type passes through and fails the test.
  const auto message = [](auto&& build) -> std::string {
    try {
      build();
    } catch (const RetailTextError& error) {
      return error.what();
    }
    return "accepted";
  };
  for (const char* id : {"bad id", "", "lower", "___", "A-B"}) {
    EXPECT_EQ(message([&] { retail_localised_text(id); }), "invalid retail localization identifier") << id;
  }
  EXPECT_EQ(message([] { retail_localised_text("_9"); }), "accepted");
  EXPECT_EQ(message([] { retail_vote_text("ID", {L::of(std::string(129, 'x'))}); }), "invalid retail vote argument");
  EXPECT_EQ(message([] { retail_vote_text("ID", {L::of(std::string(128, 'x'))}); }), "accepted");
  // 128 two-byte characters are 128 characters.
  std::string accents;
  // This makes 256 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(message([&] { retail_vote_text("ID", {L::of(accents)}); }), "accepted");
  // The explicit length 3 keeps the zero byte inside the argument; without it the string would end
  // after "a".
  EXPECT_EQ(message([] { retail_vote_text("ID", {L::of(std::string("a\0b", 3))}); }), "invalid retail vote argument");
  EXPECT_EQ(message([] { retail_vote_text("ID", {L::of("a")}, {1}); }), "localised argument index out of range");
  EXPECT_EQ(message([] { retail_dynamic_text(""); }), "invalid retail dynamic vote text");
  EXPECT_EQ(message([] { retail_dynamic_text("a\nb"); }), "invalid retail dynamic vote text");
  EXPECT_EQ(message([] { retail_dynamic_text(std::string(129, 'm')); }), "retail dynamic vote text is too long");
}

}  // namespace
}  // namespace tf
