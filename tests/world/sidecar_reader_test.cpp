/*
 * Feeds hand-written sidecar text to the assignment parser and the JSON parser, then runs the file
 * reader over real files in a temporary folder. The parser tests check two outcomes: a refused
 * assignment goes missing from the result while its neighbours stay, or the whole text yields
 * nothing. The file tests build on both parsers and check which file supplies a key, what is
 * logged and which files count as read. Many inputs carry an extra good assignment, so that the
 * two outcomes can be told apart.
 */
#include "world/sidecar_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sidecar_values.h"
#include "support/harness.h"

namespace tf {
namespace {

using namespace sidecar_values;

// The level count is the number of bracket pairs, so nested_list(2) is "[[1]]".
std::string nested_list(int levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// The separator goes before every item but the first: long_list(3) is "[0, 0, 0]", and a count of
// 0 gives "[]".
std::string long_list(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += i ? ", 0" : "0";
  return out + "]";
}

// The first three names replace the map's extension, while the last appends to the full file name.
// The order matters because an earlier file's keys win over a later one's.
TEST(SidecarReader, CandidatesInPrecedenceOrder) {
  const auto c = _candidate_sidecars("maps/Foo.vxl");
  EXPECT_EQ(c[0], std::filesystem::path("maps/Foo.json"));
  EXPECT_EQ(c[1], std::filesystem::path("maps/Foo.ugc"));
  EXPECT_EQ(c[2], std::filesystem::path("maps/Foo.txt"));
  EXPECT_EQ(c[3], std::filesystem::path("maps/Foo.vxl.json"));
}

TEST(SidecarReader, AssignmentTextKeepsOnlyRecognisedLiteralAssignments) {
  // One source mixes good and refused statements, so it also shows that a refused one does not
  // fail the parse. The open bracket carries light_direction over two lines, and 236-3 is folded
  // to 233.
  const auto parsed = _parse_legacy_environment(
      "# a comment\n"
      "skybox = 'night.txt'  # trailing comment\n"
      "author = 5\n"
      "gravity = f()\n"
      "fog_color = os.environ\n"
      "light_color = [1, 2][0]\n"
      "ambient_light_intensity = 1 * 2\n"
      "back_light_color = [x for x in range(3)]\n"
      "team_one_spawn = team_two_spawn = 3\n"
      "light_direction = (236-3,\n"
      "                   -1, +2)\n"
      "cap_limit += 1\n"
      "time_limit = 1; name = 'first'; name = \"second\"\n"
      "if True:\n"
      "    static_light_color0 = 1\n"
      "def hook():\n"
      "    static_light_color1 = 2\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("skybox"), SidecarValue::of_text("night.txt"));
  EXPECT_EQ(parsed->at("light_direction"), tuple({num(233), num(-1), num(2)}));
  EXPECT_EQ(parsed->at("time_limit"), num(1));
  EXPECT_EQ(parsed->at("name"), SidecarValue::of_text("second"));
  // The value of author is a plain literal, so only its name can get it dropped. The two
  // static_light_color assignments are literals as well, but stand inside a block, and even "if
  // True" is not entered.
  for (const char* dropped :
       {"author", "gravity", "fog_color", "light_color", "ambient_light_intensity", "back_light_color",
        "team_one_spawn", "cap_limit", "static_light_color0", "static_light_color1"})
    EXPECT_EQ(parsed->count(dropped), 0U) << dropped;
}

TEST(SidecarReader, EvaluatorAcceptsLiteralsAndRejectsEverythingElse) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // Signs and sums of numbers are worked out: "- -+1 - 2.5" is 1 - 2.5. A bool is a literal but
  // not an operand, and a list cannot be a mapping key or a set member.
  const Case cases[] = {
      {"'a' \"b\"", true},
      {"-1.5e3", true},
      {"0x1F", true},
      {"1_000", true},
      {"None", true},
      {"True", true},
      {"{1: 'a', 'b': (2, 3)}", true},
      {"{1, 2}", true},
      {"(1,)", true},
      {"1, 2, 3", true},
      {"- -+1 - 2.5", true},
      {"True + 1", false},
      {"-'x'", false},
      {"b'x'", false},
      {"2j", false},
      {"f'x'", false},
      {"x", false},
      {"a.b", false},
      {"~1", false},
      {"2 * 3", false},
      {"{[1]: 2}", false},
      {"{[1]}", false},
      {"{**x}", false},
      {"not 1", false},
      {"1 if 2 else 3", false},
      {"lambda: 1", false},
      {"...", false},
      {"(1 + 2) - 'a'", false},
      {"[1, x]", false},
  };
  for (const Case& c : cases) {
    // The second assignment keeps the result from being empty when gravity is refused, since text
    // without a recognised assignment yields nothing and the ASSERT would then fail.
    const auto parsed = _parse_legacy_environment(std::string("gravity = ") + c.value + "\nname = 1\n");
    ASSERT_TRUE(parsed) << c.value;
    EXPECT_EQ(parsed->count("gravity") == 1, c.accepted) << c.value;
  }
}

TEST(SidecarReader, BoundsDropOnlyTheOffendingAssignment) {
  // Both values sit exactly on their limits, 16 levels of nesting and 4096 items, and must be kept
  // whole.
  const auto at_bound =
      _parse_legacy_environment("gravity = " + nested_list(16) + "\nfog_color = " + long_list(4096) + "\n");
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->count("gravity"), 1U);
  EXPECT_EQ(at_bound->at("fog_color").items.size(), 4096U);

  // One step past each limit loses that assignment alone; name, which comes after both, must
  // survive.
  const auto beyond = _parse_legacy_environment("gravity = " + nested_list(17) +
                                                "\nfog_color = " + long_list(4097) + "\nname = 'x'\n");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->count("gravity"), 0U);
  EXPECT_EQ(beyond->count("fog_color"), 0U);
  EXPECT_EQ(beyond->count("name"), 1U);

  // A long operator chain is refused rather than walked.
  std::string chain = "1";
  for (int i = 0; i < 20000; ++i) chain += "+1";
  const auto long_chain = _parse_legacy_environment("gravity = " + chain + "\nname = 1\n");
  ASSERT_TRUE(long_chain);
  EXPECT_EQ(long_chain->count("gravity"), 0U);
  // The unary form of the same chain. Only the parse as a whole is checked, and skybox gives it
  // something to return whether or not name is kept.
  EXPECT_TRUE(_parse_legacy_environment("name = " + std::string(20000, '-') + "1\nskybox = 'a.txt'\n"));
}

// Keys of a mapping are the same key exactly when their values are equal:
// (0, 0, k) and (0,0,k) are, as are 0.0 and -0.0; 0.0 is not 0, True is not
// 1, and a NaN equals nothing. A repeated key takes the last value in the
// place of the first. Over thousands of keys, as a large sidecar holds them.
TEST(SidecarReader, AMappingOfThousandsOfKeysKeepsEachKeyOnce) {
  constexpr int GROUPS = 512;  // eight keys each: SIDECAR_MAX_CONTAINER_ITEMS in all
  // Each spelling's index is written as its value. 1e999 overflows to infinity, and infinity minus
  // infinity is NaN. Spellings 0 and 2 are one key and end with value 2, spellings 1 and 3 are one
  // key and end with 3, so eight spellings leave six entries.
  const char* const spellings[] = {"(0, 0, {})",
                                   "(0.0, 0, {})",
                                   "(0,0,{})",
                                   "(-0.0, 0, {})",
                                   "(1, 0, {})",
                                   "(True, 0, {})",
                                   "(1e999 - 1e999, 0, {})",
                                   "(1e999 - 1e999, 0, {})"};
  std::string text = "fog_color = {";
  for (int k = 0; k < GROUPS; ++k) {
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
      std::string key = spellings[i];
      // Puts the group number in place of the two characters "{}", so that keys of different
      // groups never match.
      key.replace(key.find("{}"), 2, std::to_string(k));
      text += key + ": " + std::to_string(i) + ", ";
    }
  }
  const auto parsed = _parse_legacy_environment(text + "}\n");
  ASSERT_TRUE(parsed);
  const std::vector<SidecarEntry>& entries = parsed->at("fog_color").entries;
  // The key as first spelt, with the last value given to it.
  struct Kept {
    SidecarValue first;
    std::int64_t value;
  };
  const SidecarValue nan = SidecarValue::of_real(NAN);
  // Listed in the order in which the keys first appear in the text, because the loop below
  // compares by position.
  const Kept kept[] = {{num(0), 2}, {SidecarValue::of_real(0.0), 3},
                       {num(1), 4}, {SidecarValue::of_bool(true), 5},
                       {nan, 6},    {nan, 7}};
  // 512 groups of six make 3072 entries. The ASSERT also guards the indexing below.
  ASSERT_EQ(entries.size(), GROUPS * std::size(kept));
  for (int k = 0; k < GROUPS; ++k) {
    for (std::size_t i = 0; i < std::size(kept); ++i) {
      const SidecarEntry& entry = entries[k * std::size(kept) + i];
      SCOPED_TRACE(testing::Message() << "group " << k << ", key " << i);
      ASSERT_EQ(entry.key.kind, Kind::tuple);
      ASSERT_EQ(entry.key.items.size(), 3U);
      const SidecarValue& first = entry.key.items[0];
      // NaN differs from itself, so an equality check could never pass here.
      if (std::isnan(kept[i].first.real)) {
        EXPECT_TRUE(first.kind == Kind::real && std::isnan(first.real));
      } else {
        EXPECT_EQ(first, kept[i].first);
        // 0.0 and -0.0 compare equal, so the sign bit is what shows that the first spelling was
        // kept and not the later -0.0.
        EXPECT_FALSE(std::signbit(first.real));
      }
      EXPECT_EQ(entry.key.items[2], num(k));
      EXPECT_EQ(entry.value, num(kept[i].value));
    }
  }
}

TEST(SidecarReader, MalformedTextYieldsNothing) {
  // A syntax error anywhere discards the good skybox line before it too, unlike a value that is
  // merely refused. The author line and the empty text are well formed but leave nothing to
  // return. The 300 parentheses fail the whole text, where 17 brackets cost one assignment.
  for (const std::string& text : {
           std::string("skybox = 'a.txt'\ngravity = (1, 2\n"),
           std::string("skybox = 'a.txt'\ngravity = 1)\n"),
           std::string("skybox = 'a.txt\n"),
           std::string("skybox = 'a.txt'\nx = $\n"),
           std::string("skybox = 'a.txt'\nx = 012\n"),
           std::string("skybox = 'a.txt'\nx = (]\n"),
           std::string("gravity = 1 = \n"),
           std::string("author = 'only unrecognised names'\n"),
           std::string(""),
           "name = " + std::string(300, '(') + "1" + std::string(300, ')') + "\n",
       })
    EXPECT_FALSE(_parse_legacy_environment(text)) << text;
}

TEST(SidecarReader, JsonAcceptsNonFiniteWordsAndRefusesTrailingData) {
  const auto doc = parse_sidecar_json(
      R"({"a": [NaN, Infinity, -Infinity, 1e999], "b": "\u00e9\ud83d\ude00", "a2": 1, "a2": 2})");
  ASSERT_TRUE(doc);
  const SidecarValue* a = doc->find("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::isnan(a->items[0].real));
  EXPECT_EQ(a->items[1].real, INFINITY);
  EXPECT_EQ(a->items[2].real, -INFINITY);
  EXPECT_EQ(a->items[3].real, INFINITY);
  EXPECT_EQ(doc->find("b")->text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*doc->find("a2"), num(2));
  for (const char* bad : {"{} x", "[1,]", "{'a': 1}", "{\"a\" 1}", "01", "\"\x01\"", ""})
    EXPECT_FALSE(parse_sidecar_json(bad)) << bad;
  // Brackets that balance but nest 100000 deep must come back as a refusal, not exhaust the stack.
  EXPECT_FALSE(parse_sidecar_json(std::string(100000, '[') + std::string(100000, ']')));
}

struct SidecarFiles : ::testing::Test {
  test::TempRoot root;
  // Must stay below root, which its initialiser uses. The map file itself is never written; the
  // reader gets only its path.
  std::filesystem::path map = root / "maps/Foo.vxl";
  void put(const std::string& name, const std::string& contents) { root.write("maps/" + name, contents); }
};

TEST_F(SidecarFiles, FirstDefinitionOfEachKeyWins) {
  put("Foo.json", R"({"fog_color": [1, 2, 3]})");
  put("Foo.txt", "fog_color = (9, 9, 9)\ngravity = 0.5\n");
  // A byte order mark before the JSON is accepted. The file gives no key but still counts as read,
  // which makes three files; the absent Foo.ugc is not listed.
  put("Foo.vxl.json", "\xEF\xBB\xBF{}");
  const SidecarData data = read_map_sidecars(map);
  ASSERT_EQ(data.files.size(), 3U);
  EXPECT_EQ(data.files[0], root / "maps/Foo.json");
  EXPECT_EQ(data.files[1], root / "maps/Foo.txt");
  // The kind tells the sources apart: JSON gives a list, the text file would have given a tuple.
  EXPECT_EQ(data.values.at("fog_color").kind, Kind::list);
  EXPECT_EQ(data.key_sources.at("fog_color"), root / "maps/Foo.json");
  EXPECT_EQ(data.values.at("gravity"), SidecarValue::of_real(0.5));
  EXPECT_EQ(data.key_sources.at("gravity"), root / "maps/Foo.txt");
}

TEST_F(SidecarFiles, BadFilesAreSkippedWithOneWarningEach) {
  put("Foo.json", "[1, 2]");                              // not an object, not retried as text
  put("Foo.ugc", "skybox = 'a.txt'\ngravity = (1, 2\n");  // unbalanced
  put("Foo.txt", "name = '\xff'\n");                      // not UTF-8
  // Not JSON in spite of its extension, so it is read as assignment text. Foo.json above is valid
  // JSON of the wrong shape and gets no such second try.
  put("Foo.vxl.json", "name = 'fine'\n");
  test::LogCapture log;
  const SidecarData data = read_map_sidecars(map);
  EXPECT_EQ(log.count("Ignoring invalid map metadata " + (root / "maps/Foo.json").string()), 1U);
  EXPECT_EQ(log.count("Ignoring invalid map metadata " + (root / "maps/Foo.ugc").string()), 1U);
  // Position 8 counts bytes from zero: "name = '" fills 0 to 7.
  EXPECT_TRUE(log.contains("Ignoring unreadable map metadata " + (root / "maps/Foo.txt").string() +
                           ": 'utf-8' codec can't decode byte 0xff in position 8: invalid start byte"));
  ASSERT_EQ(data.files.size(), 1U);
  EXPECT_EQ(data.values.at("name").text, "fine");
  EXPECT_EQ(log.messages().size(), 3U);
}

// A well-formed file one byte over the bound is refused like a malformed one,
// and one at the bound is read. The 1 GiB file is sparse: it is refused on
// its size alone, without a byte of it being read.
TEST_F(SidecarFiles, OversizedFilesAreRefusedBeforeReading) {
  // Trailing spaces are valid after a JSON document, so size is the only thing that can get the
  // padded text refused.
  const auto padded = [](std::uintmax_t size) {
    std::string text = R"({"gravity": 0.5})";
    text.resize(static_cast<std::size_t>(size), ' ');
    return text;
  };
  put("Foo.json", padded(SIDECAR_MAX_BYTES + 1));
  put("Foo.ugc", padded(SIDECAR_MAX_BYTES));
  put("Foo.vxl.json", "{}");
  std::filesystem::resize_file(root / "maps/Foo.vxl.json", std::uintmax_t{1} << 30);
  test::LogCapture log;
  const SidecarData data = read_map_sidecars(map);
  EXPECT_EQ(log.count("Ignoring invalid map metadata " + (root / "maps/Foo.json").string()), 1U);
  EXPECT_EQ(log.count("Ignoring invalid map metadata " + (root / "maps/Foo.vxl.json").string()), 1U);
  EXPECT_EQ(log.messages().size(), 2U);
  // The file exactly at the bound is the only source, and its JSON is accepted under the .ugc
  // extension.
  EXPECT_EQ(data.files, (std::vector<std::filesystem::path>{root / "maps/Foo.ugc"}));
  EXPECT_EQ(data.values.at("gravity"), SidecarValue::of_real(0.5));
}

TEST_F(SidecarFiles, NoSidecarsNoSources) {
  root.write("maps/Foo.json/inner", "{}");  // a folder is not a sidecar
  test::LogCapture log;
  const SidecarData data = read_map_sidecars(map);
  EXPECT_TRUE(data.files.empty());
  EXPECT_TRUE(data.values.empty());
  // Absent sidecars are normal, so nothing is logged for them.
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace tf
