#include "world/map_catalogue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_identity.h"
#include "support/coarse_times_folder.h"
#include "support/file_clock_behind.h"
#include "support/harness.h"

namespace tf::map_catalogue {
namespace {

TEST(MapCatalogue, CanonicalModeCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {" Occupation ", "oc"},  {"Arena", "arena"},   {"nor", "nor"},          {"", ""},
      {"classic-ctf", "cctf"}, {"Multi-Hill", "mh"}, {"diamond_mine", "dia"}, {"ZOMBIE", "zom"}};
  for (const auto& [name, code] : cases) EXPECT_EQ(canonical_mode_code(name), code) << name;
}

TEST(MapCatalogue, NoFileNoCatalogue) {
  test::TempRoot root;
  test::LogCapture log;
  EXPECT_TRUE(retail_map_catalogue(root.path())->empty());
  EXPECT_TRUE(retail_mode_pool(root.path(), "ctf").empty());
  EXPECT_TRUE(log.messages().empty());
}

// An unreadable file warns once per change: a read that finds the bytes an
// earlier one warned of (the file read again while its change time was too
// recent to vouch for it, or its times changed alone) says nothing more.
TEST(MapCatalogue, UnreadableFileWarnsOncePerChange) {
  test::TempRoot root;
  const auto path = root.write("retail_map_info.json", "not json");
  const std::string warning = "Ignoring unreadable retail map catalogue " + path.string();
  test::LogCapture log;
  EXPECT_TRUE(retail_map_catalogue(root.path())->empty());
  EXPECT_TRUE(retail_map_catalogue(root.path())->empty());
  EXPECT_EQ(log.count(warning), 1U);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_TRUE(retail_map_catalogue(root.path())->empty());
  EXPECT_EQ(log.count(warning), 1U);
  root.write("retail_map_info.json", "still not json");
  EXPECT_TRUE(retail_map_catalogue(root.path())->empty());
  EXPECT_EQ(log.count(warning), 2U);
}

// The reads of catalogue files, counted through the readers' hook.
std::atomic<int> catalogue_reads{0};
void count_catalogue_read(const std::filesystem::path& path) {
  if (path.filename() == RETAIL_MAP_INFO_NAME) ++catalogue_reads;
}

// A catalogue whose change time lies an hour ahead of the clock (a file
// server's clock ahead of ours, ours stepped back) is read again at each
// look only until a read a settling time after the first finds the same
// bytes; from then on neither cache reads it until it changes.
TEST(MapCatalogue, AFileAheadOfTheClockIsTrustedOnceItsBytesHeld) {
  test::TempRoot root;
  test::FileClockBehind behind(3600.0);
  observe_versioned_reads(&count_catalogue_read);
  root.write("retail_map_info.json", R"({"maps": {"Seven": {"release": true}},
    "playlists": {"ctf": {"maps": ["Seven"], "modes": ["ctf"]}}})");
  const auto look = [&] {
    catalogue_reads = 0;
    EXPECT_EQ(retail_map_catalogue(root.path())->count("seven"), 1U);
    EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Seven"}));
    return catalogue_reads.load();
  };
  EXPECT_EQ(look(), 2);
  behind.advance(1.0);
  EXPECT_EQ(look(), 2) << "trusted a version read only once";
  behind.advance(1.0);
  EXPECT_EQ(look(), 2);
  EXPECT_EQ(look(), 0) << "read again, the same bytes found a settling time apart";
  behind.advance(60.0);
  EXPECT_EQ(look(), 0);
  // A change is read at the next look.
  root.write("retail_map_info.json", R"({"maps": {"Seven": {"release": true}, "Eight": {"release": true}},
    "playlists": {"ctf": {"maps": ["Eight"], "modes": ["ctf"]}}})");
  catalogue_reads = 0;
  EXPECT_EQ(retail_map_catalogue(root.path())->count("eight"), 1U);
  EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Eight"}));
  EXPECT_EQ(catalogue_reads.load(), 2);
  observe_versioned_reads(nullptr);
}

// A file past the size bound, or one that is no regular file (a pipe would
// hold the reader until someone writes), reads as unreadable; a file just
// within the bound is read.
TEST(MapCatalogue, ALargeFileOrAPipeIsUnreadable) {
  const std::string rows =
      R"({"maps": {"Alpha": {"release": true}}, "playlists": {"ctf": {"maps": ["Alpha"]}}, "pad": ")";
  const std::size_t within = RETAIL_MAP_INFO_MAX_BYTES - rows.size() - 2;
  struct Case {
    const char* what;
    std::size_t pad;
    bool fifo;
    bool read;
  };
  const Case cases[] = {{"within the bound", within, false, true},
                        {"one byte past it", within + 1, false, false},
                        {"a pipe", 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    const auto path = root.path() / "retail_map_info.json";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      root.write("retail_map_info.json", rows + std::string(c.pad, 'x') + "\"}");
    }
    test::LogCapture log;
    EXPECT_EQ(retail_map_catalogue(root.path())->count("alpha"), c.read ? 1U : 0U);
    EXPECT_EQ(retail_mode_pool(root.path(), "ctf"),
              c.read ? std::vector<std::string>{"Alpha"} : std::vector<std::string>{});
    EXPECT_EQ(log.count("Ignoring unreadable retail map catalogue " + path.string()), c.read ? 0U : 1U);
  }
}

TEST(MapCatalogue, RowsAreReadLeniently) {
  test::TempRoot root;
  const auto path = root.write("retail_map_info.json", R"({"maps": {
      "Alpha": {"valid_modes": ["ctf", 3], "invalid_modes": "tdm", "max_players": "24", "classic": 1, "release": "yes"},
      "Beta": {"max_players": 12.9, "mafia": []},
      "Gamma": "not a row"}})");
  const auto catalogue = retail_map_catalogue(root.path());
  ASSERT_EQ(catalogue->size(), 2U);
  const RetailMapRow& alpha = catalogue->at("alpha");
  EXPECT_EQ(alpha.name, "Alpha");
  EXPECT_EQ(alpha.valid_modes, (std::vector<std::string>{"ctf"}));
  EXPECT_TRUE(alpha.invalid_modes.empty());
  EXPECT_EQ(alpha.max_players, 24);
  EXPECT_TRUE(alpha.classic);
  EXPECT_TRUE(alpha.release);
  const RetailMapRow& beta = catalogue->at("beta");
  EXPECT_EQ(beta.max_players, 12);
  EXPECT_FALSE(beta.mafia);

  // A changed file is read again.
  root.write("retail_map_info.json", R"({"maps": {"Delta": {}}})");
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(retail_map_catalogue(root.path())->count("delta"), 1U);
}

TEST(MapCatalogue, ModePools) {
  test::TempRoot root;
  root.write("retail_map_info.json", R"({
    "maps": {
      "One": {"release": true}, "Two": {"release": false}, "Three": {"release": true, "invalid_modes": ["ctf"]},
      "Four": {"release": true, "classic": true}, "Five": {"release": true, "mafia": true},
      "Six": {"release": true, "mafia": true}},
    "playlists": {
      "ctf": {"maps": ["one", "Two", "Three", "Four", "Nowhere", "ONE", 7], "modes": ["ctf"]},
      "tc": {"maps": ["One", "Five", "Six"], "modes": ["tc"]},
      "vip": "not a playlist"}})");
  EXPECT_EQ(retail_mode_pool(root.path(), "CTF"), (std::vector<std::string>{"One"}));
  EXPECT_EQ(retail_mode_pool(root.path(), "territory-control"), (std::vector<std::string>{"Five", "Six"}));
  EXPECT_TRUE(retail_mode_pool(root.path(), "vip").empty());
  EXPECT_TRUE(retail_mode_pool(root.path(), "nor").empty());
  EXPECT_TRUE(retail_mode_pool(root.path(), "dem").empty());

  // A changed file is read again, even at the same size.
  const auto path =
      root.write("retail_map_info.json", R"({"maps": {"Seven": {"release": true}, "Eight": {"release": true}},
    "playlists": {"ctf": {"maps": ["Seven"], "modes": ["ctf"]}}})");
  EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Seven"}));
  root.write("retail_map_info.json", R"({"maps": {"Seven": {"release": true}, "Eight": {"release": true}},
    "playlists": {"ctf": {"maps": ["Eight"], "modes": ["ctf"]}}})");
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Eight"}));
}

// A catalogue of the same size and modification time that took the old one's
// place is another file all the same: the vote offers its pool.
TEST(MapCatalogue, ASameSizeFileWhoseTimeWasKeptIsRead) {
  const auto catalogue_of = [](const std::string& map) {
    return R"({"maps": {")" + map + R"(": {"release": true}}, "playlists": {"ctf": {"maps": [")" + map +
           R"("], "modes": ["ctf"]}}})";
  };
  for (const test::KeptTimes how : test::KEPT_TIMES_CASES) {
    SCOPED_TRACE(test::kept_times_name(how));
    test::TempRoot root;
    const auto path = root.write("retail_map_info.json", catalogue_of("Seven"));
    EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Seven"}));
    EXPECT_EQ(retail_map_catalogue(root.path())->count("seven"), 1U);
    test::replace_keeping_times(path, catalogue_of("Eight"), how);
    EXPECT_EQ(retail_mode_pool(root.path(), "ctf"), (std::vector<std::string>{"Eight"}));
    const auto catalogue = retail_map_catalogue(root.path());
    EXPECT_EQ(catalogue->count("eight"), 1U);
    EXPECT_EQ(catalogue->count("seven"), 0U);
  }
}

// On a filesystem of whole seconds, a catalogue rewritten in place in the
// second it was read, at the same size and with its modification time set
// back, keeps every time it had: it is read again all the same, its change
// time having been too recent at that read to vouch for it.
TEST(MapCatalogue, AnEditInTheSecondOfTheReadIsReadOnAFilesystemOfWholeSeconds) {
  const test::TempRoot scratch;
  const test::CoarseTimesFolder coarse(scratch.path());
  if (!coarse.mounted()) GTEST_SKIP() << "no filesystem of whole seconds here (" << coarse.refusal() << ")";
  const auto catalogue_of = [](const std::string& map) {
    return R"({"maps": {")" + map + R"(": {"release": true}}, "playlists": {"ctf": {"maps": [")" + map +
           R"("], "modes": ["ctf"]}}})";
  };
  int edits = 0;
  int missed = 0;
  for (int attempt = 0; attempt < 40 && edits < 5; ++attempt) {
    const std::filesystem::path maps = coarse.path() / ("try" + std::to_string(attempt));
    std::filesystem::create_directories(maps);
    const std::filesystem::path path = maps / "retail_map_info.json";
    std::ofstream(path, std::ios::binary) << catalogue_of("Seven");
    const std::optional<FileIdentity> before = file_identity(path);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(retail_mode_pool(maps, "ctf"), (std::vector<std::string>{"Seven"}));
    ASSERT_EQ(retail_map_catalogue(maps)->count("seven"), 1U);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << catalogue_of("Eight");
    std::filesystem::last_write_time(path, modified);
    // The second turned meanwhile: the times tell this edit apart.
    if (file_identity(path) != before) continue;
    ++edits;
    const bool pool_read = retail_mode_pool(maps, "ctf") == std::vector<std::string>{"Eight"};
    const bool catalogue_read = retail_map_catalogue(maps)->count("eight") == 1U;
    if (!pool_read || !catalogue_read) ++missed;
  }
  ASSERT_GT(edits, 0) << "no edit kept the file's times";
  EXPECT_EQ(missed, 0) << missed << " of " << edits << " edits never read";
}

}  // namespace
}  // namespace tf::map_catalogue
