#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/ban_list.h"
#include "base/clock.h"
#include "support/harness.h"

namespace tf::test {
namespace {

TEST(ParseDuration, ReadsUnitsDigitsAndPermanentWords) {
  struct Case {
    const char* text;
    long long seconds;
  };
  const Case cases[] = {
      {"", 0},          {"PERMA", 0},   {"permanent", 0},
      {" forever ", 0}, {"30m", 1800},  {"2h", 7200},
      {"1d", 86400},    {"1w", 604800}, {"90", 90},
      {"90s", 90},      {"0m", 0},      {"0", 0},
      {"m", -1},        {"1.5h", -1},   {"-5", -1},
      {"abc", -1},      {"5x", -1},     {"99999999999999999w", -1},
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
  EXPECT_EQ(read_file(path()),
            "{\n  \"1.2.3.4\": {\n    \"name\": \"\\u00e9\",\n    \"reason\": \"r\",\n    \"until\": "
            "1767226200.0\n  }\n}");
  EXPECT_DOUBLE_EQ(until, 1767226200.0);

  clock.advance(599.5);
  ASSERT_TRUE(bans.is_banned("1.2.3.4"));
  clock.advance(0.5);
  EXPECT_FALSE(bans.is_banned("1.2.3.4"));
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
  EXPECT_EQ(read_file(path()), before);
  EXPECT_TRUE(reloaded.remove("2.2.2.2"));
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

TEST_F(BanListTest, AFailedWriteKeepsTheListInMemory) {
  root.write("blocked", "a file where the ban file's folder should be");
  BanManager bans(root / "blocked" / "bans.json", &clock);
  LogCapture capture;
  EXPECT_TRUE(bans.add("4.4.4.4", "d", "r"));
  EXPECT_TRUE(capture.contains("Failed to write"));
  EXPECT_TRUE(bans.is_banned("4.4.4.4"));
}

}  // namespace
}  // namespace tf::test
