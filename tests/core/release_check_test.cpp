// The release self-check over small application roots of our own: the good
// root's report, each failure's line, and which failures end the report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bots/runtime/worker_host.h"
#include "core/release_check.h"
#include "support/harness.h"
#include "support/steam_pe.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using test::TempRoot;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A KV6 model of `count` voxels in one column of a 1 x 1 x count model.
std::string kv6_column(std::uint32_t count) {
  // Layout: a 32-byte header (the magic and seven 32-bit words), `count` records of 8 bytes, a
  // 4-byte slice count and a 2-byte column count. With count 2 that is 32 + 16 + 4 + 2 = 54 bytes;
  // tests below cut or patch the file at offsets worked out from this.
  std::string file = "Kvxl";
  auto put32 = [&file](std::uint32_t value) {
    // Low byte first; the cast keeps just the lowest eight bits of each shifted value.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(value >> (8 * i)));
  };
  for (std::uint32_t value : {1u, 1u, count, 0u, 0u, 0u, count}) put32(value);
  for (std::uint32_t z = 0; z < count; ++z) {
    // The z byte follows these four, so it sits at offset 4 of its record.
    file += std::string{'\x10', '\x20', '\x30', '\x80'};
    file.push_back(static_cast<char>(z));
    // The braces list the characters one by one. A plain "\0\0\0" literal would be read as an
    // empty string and the record would be three bytes short.
    file += std::string{'\0', '\0', '\0'};
  }
  put32(count);
  // A 16-bit count written as its low byte and a zero, so `count` must stay below 256. The z byte
  // of the records has the same limit.
  file.push_back(static_cast<char>(count));
  file.push_back('\0');
  return file;
}

// Each test gets a new root on which every check passes, then breaks one part of it, so a failing
// line can be traced to that change.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  ReleaseCheckTest() {
    // The path is set for the whole process, not for one report, so every test sets it again
    // before it runs a check.
    bots::set_worker_program_path(TF_WORKER_PROGRAM);
    root_.write("VERSION", "1.2.3\n");
    root_.write("config.toml", "[game]\ndefault_map = \"hills\"\n");
    // Static, so the map is generated once and its bytes are reused for the root of each later
    // test.
    static const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
    root_.write("maps/hills.vxl", std::string(map.begin(), map.end()));
    root_.write("prefabs/tower.kv6", kv6_column(3));
  }

  // Nothing is kept between calls: a test can rewrite a file under the root and call this again to
  // see the new outcome.
  CheckReport check() const { return run_release_check(RuntimePaths::from_root(root_.path())); }
  // Starts from the root that RuntimePaths holds, as the check does, so expected messages spell
  // paths the same way.
  fs::path at(const std::string& relative) const {
    return RuntimePaths::from_root(root_.path()).root / relative;
  }

  TempRoot root_;
};

TEST_F(ReleaseCheckTest, AGoodRootPassesEveryCheckInOrder) {
  const CheckReport report = check();
  const std::vector<std::string> lines = report.lines();
  // An ASSERT, because the lines are indexed next and a short report would be read past its end.
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "OK version: 1.2.3");
  EXPECT_EQ(lines[1], "OK config.toml: " + at("config.toml").string());
  EXPECT_EQ(lines[2], "OK maps: 1 VXL files; default=hills.vxl");
  EXPECT_EQ(lines[3], "OK native imports: 8 modules");
  EXPECT_EQ(lines[4], "OK Steam discovery: disabled");
  EXPECT_EQ(lines[5], "OK prefabs: 1 KV6 files");
  // The heartbeat batch and the role may differ from run to run, so a pattern stands in for them;
  // it must match the whole line.
  EXPECT_THAT(lines[6], ::testing::MatchesRegex("OK worker spawn: AI child processed full map hills\\.vxl "
                                                "\\(heartbeat batch=[0-9]+\\); SimpleBotBrain intent "
                                                "frame=2 role=[^;]+; exited 0"));
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.exit_code(), 0);
}

TEST_F(ReleaseCheckTest, AMissingWorkerProgramFailsTheWorkerSpawn) {
  const fs::path missing = root_ / "no-such-worker";
  bots::set_worker_program_path(missing);
  const std::vector<std::string> lines = check().lines();
  // Put back before the assertions, since a failing ASSERT leaves the test at once and the missing
  // path would stay set for the process.
  bots::set_worker_program_path(TF_WORKER_PROGRAM);
  ASSERT_EQ(lines.size(), 7u);
  // Just the start is compared: the reason for the failed start follows the last colon.
  EXPECT_THAT(lines[6],
              StartsWith("FAIL worker spawn: cannot start the bot worker " + missing.string() + ": "));
}

TEST_F(ReleaseCheckTest, MissingVersionFailsButTheLaterChecksStillRun) {
  fs::remove(root_ / "VERSION");
  const CheckReport report = check();
  ASSERT_EQ(report.items.size(), 7u);
  EXPECT_EQ(report.lines()[0], "FAIL version: cannot read release version: " + at("VERSION").string());
  // Skips the first item, the failed version, and wants the other six to be good. One bad item is
  // enough for exit code 1.
  EXPECT_TRUE(
      std::all_of(report.items.begin() + 1, report.items.end(), [](const CheckItem& i) { return i.ok; }));
  EXPECT_EQ(report.exit_code(), 1);
}

TEST_F(ReleaseCheckTest, AnUnusableConfigurationEndsTheReport) {
  // The first text is valid TOML with a refused value; the second has an unclosed table header and
  // does not parse. Both stop the report after two items, with no map, Steam or worker line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[bots]\nbehavior_version = \"zzz\"\n",
       "FAIL config.toml: bots.behavior_version must be classic or cooperative"},
      {"[game\n", "FAIL config.toml: cannot parse configuration file " + at("config.toml").string() + ": "},
  };
  for (const auto& [text, line] : cases) {
    root_.write("config.toml", text);
    const CheckReport report = check();
    ASSERT_EQ(report.items.size(), 2u) << text;
    EXPECT_THAT(report.lines()[1], StartsWith(line));
    EXPECT_EQ(report.exit_code(), 1);
  }
  fs::remove(root_ / "config.toml");
  EXPECT_THAT(check().lines(),
              ElementsAre("OK version: 1.2.3", "FAIL config.toml: missing " + at("config.toml").string()));
}

TEST_F(ReleaseCheckTest, MapFailuresAlsoFailTheWorkerHandOver) {
  // The name already ends in .VXL, so no second ending is added: the path looked for is
  // maps/canyon.VXL.
  root_.write("config.toml", "[game]\ndefault_map = \"canyon.VXL\"\n");
  std::vector<std::string> lines = check().lines();
  ASSERT_EQ(lines.size(), 7u);
  const std::string missing = "default map is missing: " + at("maps/canyon.VXL").string();
  EXPECT_EQ(lines[2], "FAIL maps: " + missing);
  EXPECT_EQ(lines[6], "FAIL worker spawn: " + missing);

  // An empty file satisfies the maps line, which needs it to exist; the worker spawn, which hands
  // the map over, is what refuses it.
  root_.write("maps/canyon.VXL", "");
  lines = check().lines();
  ASSERT_EQ(lines.size(), 7u);
  // The count stays 1 beside hills.vxl. An empty file with the lower-case ending does count in
  // TextsFromTheConfigurationShowEscaped, so it is the upper-case ending that is left out here.
  EXPECT_EQ(lines[2], "OK maps: 1 VXL files; default=canyon.VXL");
  EXPECT_EQ(lines[6], "FAIL worker spawn: default map is empty: " + at("maps/canyon.VXL").string());

  fs::remove_all(root_ / "maps");
  EXPECT_EQ(check().lines()[2], "FAIL maps: no VXL maps in " + at("maps").string());
}

// A default map the server would refuse to load fails the check with the
// server's reason, and nothing outside the maps folder is read for it.
TEST_F(ReleaseCheckTest, ADefaultMapNameTheServerRefusesFailsWithItsReason) {
  root_.write("outside.vxl", "not a map");
  // The name "away" is plain and the link is inside maps, so the refusal has to come from where
  // the link leads.
  fs::create_symlink(root_.path() / "outside.vxl", root_.path() / "maps" / "away.vxl");
  struct Case {
    const char* name;
    std::string reason;
  };
  // The backslash case passes two levels of escaping: the file holds a\\b, which TOML reads as
  // a\b, and the report doubles the backslash again when it quotes the name.
  const Case cases[] = {
      {"../outside", "default map '../outside': map name must be a plain file name"},
      {"..", "default map '..': map name must be a plain file name"},
      {"a\\\\b", "default map 'a\\\\b': map name must be a plain file name"},
      {"away", "default map 'away': map file lies outside the maps folder"},
  };
  for (const Case& c : cases) {
    root_.write("config.toml", std::string("[game]\ndefault_map = \"") + c.name + "\"\n");
    const std::vector<std::string> lines = check().lines();
    ASSERT_EQ(lines.size(), 7u) << c.name;
    EXPECT_EQ(lines[2], "FAIL maps: " + c.reason);
    EXPECT_EQ(lines[6], "FAIL worker spawn: " + c.reason);
  }
}

// Each line of the report stays one line and steers no terminal, whatever
// the configuration names.
TEST_F(ReleaseCheckTest, TextsFromTheConfigurationShowEscaped) {
  // TOML turns these escapes into the real ESC and BEL characters, so the name under test holds
  // control characters and not their spelling.
  root_.write("config.toml", "[game]\ndefault_map = \"\\u001b[31mred\\u0007\"\n");
  std::vector<std::string> lines = check().lines();
  ASSERT_EQ(lines.size(), 7u);
  const std::string refused = "default map '\\x1b[31mred\\x07': map name holds a control character";
  EXPECT_EQ(lines[2], "FAIL maps: " + refused);
  EXPECT_EQ(lines[6], "FAIL worker spawn: " + refused);

  // The literal is split after \x9B because a hex escape takes every hex digit that follows, and
  // the 2 would become part of it. The bytes are UTF-8 for U+009B and U+2028.
  root_.write(
      "maps/\xC2\x9B"
      "2Jhills\xE2\x80\xA8.vxl",
      "");
  root_.write("config.toml", "[game]\ndefault_map = \"\\u009b2Jhills\\u2028\"\n");
  lines = check().lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2],
            "OK maps: 2 VXL files; default=\\x9b"
            "2Jhills\\u2028.vxl");

  // A refusal quotes the names it holds escaped.
  root_.write("config.toml",
              "[game]\ndefault_map = \"hills\"\n[lobby.map_prefabs]\n\"m\\u202e\" = [\"\\u0085\"]\n");
  EXPECT_EQ(check().lines()[1],
            "FAIL config.toml: lobby.map_prefabs.m\\u202e: '\\x85' is not a construct name");
}

TEST_F(ReleaseCheckTest, PrefabAndSteamFailuresAreRecordedAndTheReportGoesOn) {
  // Forty bytes are the header and one 8-byte record, while the header announces two.
  root_.write("prefabs/wall.kv6", kv6_column(2).substr(0, 40));
  // Only the magic is wrong; the rest is a whole model.
  root_.write("prefabs/arch.kv6", "Kvxx" + kv6_column(1).substr(4));
  root_.write("config.toml", "[steam]\nenabled = true\n[game]\ndefault_map = \"hills\"\n");
  const std::vector<std::string> lines = check().lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[4], StartsWith("FAIL Steam discovery: "));
  // The names come in alphabetical order, not in the order written, and the good tower.kv6 is not
  // among them.
  EXPECT_EQ(lines[5], "FAIL prefabs: unreadable KV6 prefabs: arch.kv6, wall.kv6");
  EXPECT_THAT(lines[6], StartsWith("OK worker spawn: "));

  fs::remove_all(root_ / "prefabs");
  EXPECT_EQ(check().lines()[5], "FAIL prefabs: no KV6 prefabs in " + at("prefabs").string());
}

TEST_F(ReleaseCheckTest, SteamDiscoveryNeedsAnX86RuntimeAndTheBridge) {
  root_.write("config.toml",
              "[steam]\nenabled = true\nruntime_dir = \"rt\"\nhelper_path = \"bridge.exe\"\n"
              "[game]\ndefault_map = \"hills\"\n");
  // 0x8664 is the PE machine type for x64 and 0x014C the one for 32-bit x86. The runtime is judged
  // before the bridge, so the missing bridge is not reported yet.
  root_.write("rt/steam_api.dll", test::synthetic_pe(0x8664));
  EXPECT_THAT(check().lines()[4],
              ::testing::AllOf(StartsWith("FAIL Steam discovery: "), ::testing::HasSubstr("x86")));

  root_.write("rt/steam_api.dll", test::synthetic_pe(0x014C));
  EXPECT_EQ(check().lines()[4], "FAIL Steam discovery: missing Steam bridge " + at("bridge.exe").string());

  // Plain text is enough for this check to pass: the bridge has to be present, and it is not
  // started here.
  root_.write("bridge.exe", "stand-in");
  EXPECT_EQ(check().lines()[4], "OK Steam discovery: desktop Steam");
}

TEST(ReleaseCheckReportTest, AnEmptyReportIsNotGoodAndAttemptsKeepTheMessage) {
  // An "all items are good" test is true of an empty list, so a report without items needs its own
  // rule.
  EXPECT_FALSE(CheckReport{}.ok());
  EXPECT_EQ(CheckReport{}.exit_code(), 1);
  EXPECT_EQ(attempt_check("x", [] { return std::string("fine"); }).line(), "OK x: fine");
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The exception's text becomes the message.
  EXPECT_EQ(attempt_check("x", []() -> std::string { throw std::runtime_error("broke"); }).line(),
            "FAIL x: broke");
  // The same eight that the good root's report counts as modules.
  EXPECT_EQ(native_component_names().size(), 8u);
}

TEST(Kv6ModelProblemTest, RefusesModelsWhoseCountsOrSizesDoNotHold) {
  TempRoot root;
  const std::string good = kv6_column(2);
  std::string counts = good;
  // Six bytes from the end starts the 4-byte slice count, ahead of the 2-byte column count: offset
  // 54 - 6 = 48.
  counts[counts.size() - 6] = 3;  // xlen says 3 records
  std::string sizes = good;
  // Offset 4 is the low byte of the first word after the magic, so the size goes from 1 to 0.
  sizes[4] = 0;  // xsiz 0
  std::string voxel_z = good;
  // The header is 32 bytes and z is at offset 4 of the record. The model is 2 high, so z may be 0
  // or 1, and 9 is outside.
  voxel_z[32 + 4] = 9;  // first record below the model
  // A trailing palette block after the model is accepted, while losing just the last byte is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, ""},
      {good + "SPal" + std::string(768, '\0'), ""},
      {good.substr(0, good.size() - 1), "KV6 model ends early"},
      {counts, "KV6 slice counts disagree"},
      {sizes, "implausible KV6 model size"},
      {voxel_z, "KV6 voxel outside the model"},
      {"Kvx", "KV6 model ends early"},
  };
  for (const auto& [bytes, problem] : cases) {
    // The reader words its own refusals; only whether the model is usable matters here.
    EXPECT_EQ(kv6_model_problem(root.write("m.kv6", bytes)).empty(), problem.empty()) << problem;
  }
  EXPECT_THAT(kv6_model_problem(root / "none.kv6"), StartsWith("cannot read "));
}

}  // namespace
}  // namespace tf
