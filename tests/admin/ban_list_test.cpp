#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/ban_list.h"
#include "base/clock.h"
#include "base/file_replace.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "support/bound_file.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf::test {
namespace {

TEST(ParseDuration, ReadsUnitsDigitsAndPermanentWords) {
  struct Case {
    const char* text;
    long long seconds;
  };
  const Case cases[] = {
      {"", 0},
      {"PERMA", 0},
      {"permanent", 0},
      {" forever ", 0},
      {"30m", 1800},
      {"2h", 7200},
      {"1d", 86400},
      {"1w", 604800},
      {"90", 90},
      {"90s", 90},
      {"0m", 0},
      {"0", 0},
      {"m", -1},
      {"1.5h", -1},
      {"-5", -1},
      {"abc", -1},
      {"5x", -1},
      // Any digit run is a duration: past what the file holds, it is cut to the longest temporary ban.
      {"999999999999s", 999999999999},
      {"1000000000000s", MAX_BAN_DURATION_SECONDS},
      {"99999999999999w", MAX_BAN_DURATION_SECONDS},
      {"99999999999999999999999999999999w", MAX_BAN_DURATION_SECONDS},
      {"1653440w", MAX_BAN_DURATION_SECONDS},
      {"1653439w", 1653439LL * 604800},
      {"000000000000000000005m", 300},
      {"00000000000000000000000h", 0},
      {"123456789012345678901234", MAX_BAN_DURATION_SECONDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.seconds);
  }
}

TEST(ClientKey, IsTheDottedQuadOfTheBinaryAddress) {
  EXPECT_EQ(format_client_key(inet_addr("1.2.3.4")), "1.2.3.4");
  EXPECT_EQ(format_client_key(inet_addr("255.0.10.1")), "255.0.10.1");
  EXPECT_EQ(address_host(nullptr), "unknown");
}

class BanListTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return root / "bans.json"; }
  TempRoot root;
  ManualClock clock;
};

TEST_F(BanListTest, WritesTheExactFileAndPurgesAnExpiredBanAtItsNextLookup) {
  BanManager bans(path(), &clock);
  ASSERT_TRUE(bans.add("1.2.3.4", "\xC3\xA9", "r", 600));
  const double until = clock.wall() + 600;
  ASSERT_TRUE(bans.flush(30));
  EXPECT_EQ(read_file(path()),
            "{\n  \"1.2.3.4\": {\n    \"name\": \"\\u00e9\",\n    \"reason\": \"r\",\n    \"until\": "
            "1767226200.0\n  }\n}");
  EXPECT_DOUBLE_EQ(until, 1767226200.0);

  clock.advance(599.5);
  ASSERT_TRUE(bans.is_banned("1.2.3.4"));
  clock.advance(0.5);
  EXPECT_FALSE(bans.is_banned("1.2.3.4"));
  ASSERT_TRUE(bans.flush(30));
  EXPECT_EQ(read_file(path()), "{}");
  EXPECT_FALSE(std::filesystem::exists(root / "bans.json.tmp"));
}

TEST_F(BanListTest, SurvivesARestartReplacesInPlaceAndRemoves) {
  {
    BanManager bans(path(), &clock);
    bans.add("1.1.1.1", "ann", "spam");
    bans.add("2.2.2.2", "bob", "grief", 60);
    bans.add("1.1.1.1", "ann2", "again", 0);
  }
  BanManager reloaded(path(), &clock);
  ASSERT_EQ(reloaded.bans().size(), 2U);
  EXPECT_EQ(reloaded.bans().begin()->first, "1.1.1.1");
  const std::optional<BanEntry> ann = reloaded.is_banned("1.1.1.1");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->name, "ann2");
  EXPECT_EQ(ann->reason, "again");
  EXPECT_EQ(ann->until, 0.0);
  EXPECT_GT(reloaded.is_banned("2.2.2.2")->until, 0.0);

  const std::string before = read_file(path());
  EXPECT_FALSE(reloaded.remove("9.9.9.9"));
  ASSERT_TRUE(reloaded.flush(30));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_TRUE(reloaded.remove("2.2.2.2"));
  ASSERT_TRUE(reloaded.flush(30));
  EXPECT_EQ(BanManager(path(), &clock).bans().size(), 1U);
  EXPECT_FALSE(reloaded.add("", "x", "y"));
}

TEST_F(BanListTest, ABrokenFileIsKeptAsideByteForByte) {
  for (const std::string& broken :
       {std::string("[1, 2]"), std::string("{\"a\": "), std::string("\xFF\xFE")}) {
    SCOPED_TRACE(broken);
    TempRoot folder;
    const std::filesystem::path file = folder / "bans.json";
    folder.write("bans.json", broken);
    LogCapture capture;
    BanManager bans(file, &clock);
    EXPECT_TRUE(bans.bans().empty());
    const std::filesystem::path aside = folder / "bans.json.unreadable";
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(read_file(aside), broken);
    EXPECT_EQ(capture.count("Could not read " + file.string()), 1U);
    EXPECT_TRUE(capture.contains(aside.string()));

    bans.add("3.3.3.3", "c", "r");
    ASSERT_TRUE(bans.flush(30));
    EXPECT_EQ(read_file(aside), broken);
    EXPECT_NE(read_file(file).find("3.3.3.3"), std::string::npos);
  }
}

TEST_F(BanListTest, MalformedEntriesAreSkippedAndTheRestLoaded) {
  root.write(
      "bans.json",
      R"({"1.1.1.1": {"name": "a", "reason": "r", "until": 0}, "2.2.2.2": [1], "3.3.3.3": {"name": 5}})");
  LogCapture capture;
  BanManager bans(path(), &clock);
  ASSERT_EQ(bans.bans().size(), 1U);
  EXPECT_TRUE(bans.is_banned("1.1.1.1"));
  EXPECT_TRUE(capture.contains("Ignored 2 malformed ban entries"));
}

// An end in the file is read as the command would have made it: past the
// longest ban it is that ban (still an end, with one warning naming the
// entry), and before now it is over. 0 alone is permanent. An end too large
// for a number loses neither its entry nor the others.
TEST_F(BanListTest, FileEndsAreReadAsTheCommandMakesThem) {
  const double latest = clock.wall() + static_cast<double>(MAX_BAN_DURATION_SECONDS);
  const double soon = clock.wall() + 600;
  root.write("bans.json", fmt::format(R"({{"1.1.1.1": {{"name": "far", "reason": "r", "until": 1e17}},
"2.2.2.2": {{"name": "past", "reason": "r", "until": -5}},
"3.3.3.3": {{"name": "perm", "reason": "r", "until": 0}},
"4.4.4.4": {{"name": "soon", "reason": "r", "until": {}}},
"5.5.5.5": {{"name": "beyond", "reason": "r", "until": 1e999}},
"6.6.6.6": {{"name": "before", "reason": "r", "until": -1e999}}}})",
                                      soon));
  LogCapture capture;
  BanManager bans(path(), &clock);
  ASSERT_EQ(bans.bans().size(), 6U);
  EXPECT_EQ(capture.count("ends later than the longest ban"), 2U);
  EXPECT_TRUE(capture.contains("Ban 1.1.1.1 in " + path().string() + " ends later than the longest ban of " +
                               std::to_string(MAX_BAN_DURATION_SECONDS) +
                               " seconds; it now ends that long from now"));
  EXPECT_TRUE(capture.contains("Ban 5.5.5.5 in "));
  for (const char* key : {"1.1.1.1", "5.5.5.5"}) EXPECT_DOUBLE_EQ(bans.is_banned(key)->until, latest) << key;
  EXPECT_EQ(bans.is_banned("3.3.3.3")->until, 0.0);
  EXPECT_DOUBLE_EQ(bans.is_banned("4.4.4.4")->until, soon);
  for (const char* key : {"2.2.2.2", "6.6.6.6"}) EXPECT_FALSE(bans.is_banned(key)) << key;
  EXPECT_EQ(bans.bans().size(), 4U);
  ASSERT_TRUE(bans.flush(30));
  const BanManager reloaded(path(), &clock);
  EXPECT_DOUBLE_EQ(reloaded.bans().at("1.1.1.1").until, latest);
  EXPECT_EQ(reloaded.bans().size(), 4U);
}

// A file of many such ends names the first few and counts the rest, and
// keeps every ban.
TEST_F(BanListTest, ManyLateEndsWarnAFewTimesAndCountTheRest) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i)
    text += fmt::format(R"({}"10.0.{}.{}": {{"name": "n", "reason": "r", "until": 1e17}})", i ? "," : "",
                        i / 256, i % 256);
  root.write("bans.json", text + "}");
  LogCapture capture;
  BanManager bans(path(), &clock);
  EXPECT_EQ(bans.bans().size(), 1000U);
  EXPECT_EQ(capture.count("ends later than the longest ban"), 32U);
  EXPECT_EQ(capture.count("... and 968 more bans in " + path().string() +
                          " end later than the longest ban; they now end that long from now"),
            1U);
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

std::string numbered_key(int i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

TEST_F(BanListTest, AFailedWriteKeepsTheListAndIsRetriedUntilItLands) {
  LogCapture capture;
  root.write("blocked", "a file where the ban file's folder should be");
  BanManager bans(root / "blocked" / "bans.json", &clock);
  EXPECT_TRUE(bans.add("4.4.4.4", "d", "r"));
  ASSERT_TRUE(bans.flush(30));
  EXPECT_TRUE(capture.contains("Failed to write " + (root / "blocked" / "bans.json").string()));
  EXPECT_TRUE(bans.is_banned("4.4.4.4"));

  // The folder comes back: a retry writes the list with no further change.
  std::filesystem::remove(root / "blocked");
  std::filesystem::create_directory(root / "blocked");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(root / "blocked" / "bans.json"); }));
  EXPECT_TRUE(
      wait_for([&] { return capture.contains("Wrote " + (root / "blocked" / "bans.json").string()); }));
  EXPECT_NE(read_file(root / "blocked" / "bans.json").find("4.4.4.4"), std::string::npos);
}

TEST_F(BanListTest, ABanNeverWaitsForTheDiskAndTheNewestListWins) {
  BanManager bans(path(), &clock);
  // A device that stops answering: the first write is held until the test lets it go.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  bans.set_file_write(
      [answered, held](const std::filesystem::path& file, std::string_view text, std::error_code& error) {
        if (!held->exchange(true)) answered.wait();
        return replace_file(file, text, error, {.mode = 0600});
      });
  std::future<void> banning = std::async(std::launch::async, [&] {
    bans.add("1.1.1.1", "a", "first");
    bans.add("2.2.2.2", "b", "second");
    bans.add("1.1.1.1", "a", "replaced");
  });
  const bool returned = banning.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_FALSE(std::filesystem::exists(path())) << "the first write is still held";
  answer.set_value();
  EXPECT_TRUE(returned) << "a ban waited for the disk";
  banning.wait();
  // The held write lands; the newest list lands after it.
  EXPECT_TRUE(wait_for([&] { return read_file(path()).find("replaced") != std::string::npos; }));
  ASSERT_TRUE(bans.flush(30));
  const std::string text = read_file(path());
  EXPECT_NE(text.find("2.2.2.2"), std::string::npos) << text;
  EXPECT_EQ(BanManager(path(), &clock).bans().size(), 2U);
}

TEST_F(BanListTest, AFiveMegabyteListTheServerWroteIsReadBackWhole) {
  constexpr int COUNT = 5000;
  {
    BanManager bans(path(), &clock);
    for (int i = 0; i < COUNT; ++i)
      ASSERT_TRUE(bans.add(numbered_key(i), std::string(500, 'n'), std::string(500, 'r'), 3600)) << i;
    ASSERT_TRUE(bans.flush(30));
    EXPECT_GT(std::filesystem::file_size(path()), 5'000'000U);
    EXPECT_EQ(std::filesystem::file_size(path()), bans.file_bytes());
  }
  LogCapture capture;
  BanManager reloaded(path(), &clock);
  EXPECT_EQ(reloaded.bans().size(), static_cast<std::size_t>(COUNT));
  EXPECT_FALSE(capture.contains("Could not read"));
  EXPECT_TRUE(reloaded.is_banned(numbered_key(COUNT - 1)));
}

TEST_F(BanListTest, TheWriterRefusesABanThatWouldPassTheReadersLimit) {
  LogCapture capture;
  // Every control byte takes six in the file: each ban is over 6 kB there.
  const std::string wide(MAX_BAN_TEXT_BYTES, '\x01');
  BanManager bans(path(), &clock);
  int stored = 0;
  BanAddResult refused;
  for (; stored < static_cast<int>(MAX_BAN_ENTRIES); ++stored) {
    // The first ten end in a minute: they make room once they expire.
    refused = bans.add(numbered_key(stored), wide, wide, stored < 10 ? 60 : 0);
    if (!refused) break;
  }
  ASSERT_LT(stored, static_cast<int>(MAX_BAN_ENTRIES));
  EXPECT_EQ(refused.refusal,
            "the ban file would grow past its limit of " + std::to_string(MAX_BAN_FILE_BYTES) + " bytes");
  EXPECT_TRUE(capture.contains("Not banning " + numbered_key(stored)));
  EXPECT_LE(bans.file_bytes(), MAX_BAN_FILE_BYTES);
  EXPECT_FALSE(bans.is_banned(numbered_key(stored)));

  clock.advance(61);
  EXPECT_TRUE(bans.add(numbered_key(stored), wide, wide)) << "expired bans make room";
  ASSERT_TRUE(bans.flush(30));
  EXPECT_EQ(std::filesystem::file_size(path()), bans.file_bytes());
  capture.clear();
  BanManager reloaded(path(), &clock);
  EXPECT_EQ(reloaded.bans().size(), static_cast<std::size_t>(stored - 10 + 1));
  EXPECT_FALSE(capture.contains("Could not read"));
}

TEST_F(BanListTest, AHugeDurationIsTheLongestTemporaryBan) {
  BanManager bans(path(), &clock);
  for (const double seconds : {1e300, std::numeric_limits<double>::infinity()}) {
    ASSERT_TRUE(bans.add("5.5.5.5", "e", "r", seconds));
    EXPECT_DOUBLE_EQ(bans.is_banned("5.5.5.5")->until,
                     clock.wall() + static_cast<double>(MAX_BAN_DURATION_SECONDS));
  }
  ASSERT_TRUE(bans.flush(30));
  EXPECT_DOUBLE_EQ(BanManager(path(), &clock).is_banned("5.5.5.5")->until,
                   clock.wall() + static_cast<double>(MAX_BAN_DURATION_SECONDS));
}

// What an operator may put at the ban file's path or at its temporary: the
// list is never held by it, never writes through it, moves only a regular
// file of its own, and says what is in the way. At the temporary, the
// writer's own name, what is there is made anew, or (a folder) named.
TEST(BanFilePlants, EveryPathTheBanListTouchesTakesOnlyWhatIsItsOwn) {
  const TempRoot outside;
  const std::filesystem::path canary = outside.write("canary.txt", CANARY_TEXT);
  for (const bool at_temporary : {false, true}) {
    for (const Plant plant :
         {Plant::pipe, Plant::link_to_canary, Plant::folder, Plant::device, Plant::operator_link}) {
      SCOPED_TRACE(std::string(plant_name(plant)) + (at_temporary ? " at the temporary" : " at the file"));
      // An operator's link leads to a list of theirs, which a ban then joins.
      std::ofstream(canary, std::ios::trunc)
          << (plant == Plant::operator_link && !at_temporary ? "{}" : CANARY_TEXT);
      const TempRoot root;
      const std::filesystem::path file = root / "bans.json";
      const std::filesystem::path planted = at_temporary ? root / "bans.json.tmp" : file;
      if (!plant_at(planted, plant, canary)) continue;
      LogCapture capture;
      ManualClock clock;
      bool kept = false;
      ASSERT_TRUE(ends_within(10.0,
                              [&] {
                                BanManager bans(file, &clock);
                                EXPECT_TRUE(bans.add("1.2.3.4", "a", "r"));
                                EXPECT_TRUE(bans.flush(30));
                                kept = bans.is_banned("1.2.3.4").has_value();
                              },
                              {planted}));
      EXPECT_TRUE(kept) << "the ban was lost";
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "bans.json.unreadable")));
      if (plant == Plant::operator_link && !at_temporary) {
        // The operator's link is written through: the file it leads to holds the ban, the link stays.
        EXPECT_NE(read_file(canary).find("1.2.3.4"), std::string::npos) << read_file(canary);
        std::string why;
        EXPECT_TRUE(plant_untouched(planted, plant, canary, &why)) << why;
        EXPECT_FALSE(capture.contains("kept for this run only"))
            << testing::PrintToString(capture.messages());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside / "canary.txt.tmp")));
        continue;
      }
      EXPECT_EQ(read_file(canary), CANARY_TEXT);
      if (!at_temporary) {
        std::string why;
        EXPECT_TRUE(plant_untouched(planted, plant, canary, &why)) << why;
        const std::string said =
            file.string() + " is " + plant_kind(plant) +
            (plant == Plant::link_to_canary ? ", not followed" : ", not a regular file") +
            ": it is left where it is, and bans are kept for this run only";
        EXPECT_EQ(capture.count(said), 1U) << testing::PrintToString(capture.messages());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "bans.json.tmp")));
      } else if (plant == Plant::folder) {
        EXPECT_TRUE(std::filesystem::is_directory(planted));
        EXPECT_TRUE(capture.contains("Failed to write " + file.string() + ": " + planted.string() +
                                     " is a folder, not a regular file"))
            << testing::PrintToString(capture.messages());
      } else {
        EXPECT_NE(read_file(file).find("1.2.3.4"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
      }
    }
  }
}

// `ln -s /dev/null bans.json`, or a link to a pipe: the configured path
// keeps its name, so the node the link leads to is never moved nor written;
// the bans are kept for the run only.
TEST(BanFilePlants, ALinkAtTheBanFilesPathLeavesWhatItLeadsToWhereItIs) {
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;
    mode_t kind;
    std::string said;
  };
  const std::string kept =
      ": it is left where it is, and bans are kept for this run only, never written through it";
  const std::vector<Case> cases = {
      {"a device node",
       [](const std::filesystem::path& node) {
         return ::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
       },
       S_IFCHR, "is a symbolic link to a device, not a regular file" + kept},
      {"a pipe", [](const std::filesystem::path& node) { return ::mkfifo(node.c_str(), 0600) == 0; }, S_IFIFO,
       "is a symbolic link to a pipe, not a regular file" + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempRoot root;
    const TempRoot outside;
    const std::filesystem::path node = outside / "node";
    if (!c.make(node)) {
      ASSERT_EQ(c.kind, S_IFCHR) << "only a device node may be out of reach";
      continue;
    }
    std::filesystem::create_symlink(node, root / "bans.json");
    // As the server anchors it: the application root's bans.json.
    const ServerConfig config = apply_runtime_paths(ServerConfig{}, RuntimePaths::from_root(root.path()));
    LogCapture capture;
    ManualClock clock;
    ASSERT_TRUE(ends_within(10.0,
                            [&] {
                              BanManager bans(config.bans_path, &clock);
                              EXPECT_TRUE(bans.add("1.2.3.4", "a", "r"));
                              EXPECT_TRUE(bans.is_banned("1.2.3.4"));
                              EXPECT_TRUE(bans.flush(30));
                            },
                            {node}));
    struct stat info {};
    ASSERT_EQ(::lstat(node.c_str(), &info), 0) << "the node was moved";
    EXPECT_EQ(info.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(std::filesystem::read_symlink(root / "bans.json"), node);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside / "node.unreadable")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside / "node.tmp")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "bans.json.unreadable")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "bans.json.tmp")));
    EXPECT_EQ(capture.count(c.said), 1U) << testing::PrintToString(capture.messages());
    EXPECT_FALSE(capture.contains("Failed to write"));
  }
}

// One list for several servers, kept in a shared folder: `bans.json` an
// operator's link to it. A ban made through the link lands in the shared
// file, which keeps its owner, group and mode, and the next start, or
// another server on the same file, refuses the banned player.
TEST(BanFilePlants, ABanMadeThroughALinkSurvivesTheNextStart) {
  const TempRoot root;
  const TempRoot outside;
  const std::filesystem::path shared =
      outside.write("shared/bans.json", R"({"9.9.9.9": {"name": "n", "reason": "r", "until": 0}})");
  const bool root_user = ::geteuid() == 0;
  ASSERT_NO_FATAL_FAILURE(test::give_to_another_user(shared, root_user));
  std::filesystem::create_symlink("../" + outside.path().filename().string() + "/shared/bans.json",
                                  root / "bans.json");
  const ServerConfig config = apply_runtime_paths(ServerConfig{}, RuntimePaths::from_root(root.path()));
  LogCapture capture;
  ManualClock clock;
  {
    BanManager bans(config.bans_path, &clock);
    EXPECT_FALSE(bans.kept_for_this_run_only());
    EXPECT_TRUE(bans.is_banned("9.9.9.9"));
    EXPECT_TRUE(bans.add("1.2.3.4", "a", "griefing"));
    ASSERT_TRUE(bans.flush(30));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(root / "bans.json"));
  EXPECT_NE(read_file(shared).find("1.2.3.4"), std::string::npos) << read_file(shared);
  ASSERT_NO_FATAL_FAILURE(test::expect_still_another_users(shared, root_user));
  BanManager next_start(config.bans_path, &clock);
  const std::optional<BanEntry> banned = next_start.is_banned("1.2.3.4");
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->reason, "griefing");
  EXPECT_TRUE(next_start.is_banned("9.9.9.9"));
  EXPECT_FALSE(capture.contains("kept for this run only")) << testing::PrintToString(capture.messages());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "bans.json.tmp")));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(outside / "shared" / "bans.json.tmp")));
}

// Whatever is put at the ban file while the server runs, or stays at its
// temporary, refuses every change and every retry for the same cause: it is
// said once, again when the cause changes, and again after a write that
// went through.
TEST_F(BanListTest, ARefusalIsSaidOncePerCause) {
  LogCapture capture;
  BanManager bans(path(), &clock);
  // Counts the tries, retries included, so that the test waits for the retries it counts.
  struct Tries {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  auto tries = std::make_shared<Tries>();
  bans.set_file_write(
      [tries](const std::filesystem::path& file, std::string_view text, std::error_code& error) {
        const bool written = replace_file(file, text, error);
        const std::lock_guard lock(tries->mutex);
        ++tries->count;
        tries->changed.notify_all();
        return written;
      });
  const auto retried = [&] {
    std::unique_lock lock(tries->mutex);
    const int seen = tries->count;
    // After two failures in a row the next retry follows within a second.
    return tries->changed.wait_for(lock, std::chrono::seconds(10), [&] { return tries->count > seen; });
  };
  const std::string pipe_said = "Failed to write " + path().string() + ": " + path().string() +
                                " is a pipe, not a regular file; retrying";
  const std::string folder_said = "Failed to write " + path().string() + ": " + path().string() +
                                  " is a folder, not a regular file; retrying";
  ASSERT_TRUE(bans.add("1.1.1.1", "a", "r"));
  ASSERT_TRUE(bans.flush(30));
  std::filesystem::remove(path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bans.add(numbered_key(i), "b", "r"));
    ASSERT_TRUE(bans.flush(30));
  }
  ASSERT_TRUE(retried());
  EXPECT_EQ(capture.count(pipe_said), 1U) << testing::PrintToString(capture.messages());

  // Another cause: said once too.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(bans.add(numbered_key(i), "c", "r"));
    ASSERT_TRUE(bans.flush(30));
  }
  EXPECT_EQ(capture.count(folder_said), 1U) << testing::PrintToString(capture.messages());

  // The write goes through; the same cause later is said again.
  std::filesystem::remove(path());
  ASSERT_TRUE(bans.add("2.2.2.2", "d", "r"));
  ASSERT_TRUE(bans.flush(30));
  EXPECT_TRUE(capture.contains("Wrote " + path().string() + " after "));
  EXPECT_NE(read_file(path()).find("2.2.2.2"), std::string::npos);
  std::filesystem::remove(path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  ASSERT_TRUE(bans.add("3.3.3.3", "e", "r"));
  ASSERT_TRUE(bans.flush(30));
  EXPECT_EQ(capture.count(pipe_said), 2U) << testing::PrintToString(capture.messages());
  EXPECT_EQ(capture.count("Failed to write"), 3U) << testing::PrintToString(capture.messages());
  bans.close(0.0);
  std::filesystem::remove(path());
}

// A temporary that cannot be removed (a file mounted at it) is named, once,
// for all the changes and retries it refuses.
TEST_F(BanListTest, ATemporaryThatCannotBeRemovedIsNamedOnce) {
  const BoundFile bound(root / "bans.json.tmp");
  if (!bound.mounted()) GTEST_SKIP() << "nothing can be mounted here";
  LogCapture capture;
  {
    BanManager bans(path(), &clock);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(bans.add(numbered_key(i), "b", "r"));
      ASSERT_TRUE(bans.flush(30));
    }
    bans.close(0.0);
  }
  EXPECT_EQ(capture.count("Failed to write " + path().string() + ": " + (root / "bans.json.tmp").string() +
                          " is a regular file that cannot be removed (Device or resource busy); retrying"),
            1U)
      << testing::PrintToString(capture.messages());
  EXPECT_EQ(capture.count("Failed to write"), 1U);
  EXPECT_FALSE(capture.contains("File exists"));
}

// An unreadable file is moved aside only to a free name: a link or folder an
// operator left at "bans.json.unreadable" stays, and the next name is taken.
TEST_F(BanListTest, AnUnreadableFileGoesAsideOnlyToAFreeName) {
  const TempRoot outside;
  const std::filesystem::path canary = outside / "canary.txt";
  ASSERT_TRUE(plant_at(root / "bans.json.unreadable", Plant::link_to_canary, canary));
  std::filesystem::remove(canary);  // a dangling link is taken too
  root.write("bans.json", "not json");
  LogCapture capture;
  BanManager bans(path(), &clock);
  EXPECT_TRUE(std::filesystem::is_symlink(root / "bans.json.unreadable"));
  EXPECT_EQ(read_file(root / "bans.json.unreadable.1"), "not json");
  EXPECT_TRUE(capture.contains("moved it to " + (root / "bans.json.unreadable.1").string()));
}

}  // namespace
}  // namespace tf::test
