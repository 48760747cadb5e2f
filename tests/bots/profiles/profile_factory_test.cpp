/*
 * Checks that ProfileFactory makes repeatable bots whose traits stay inside their difficulty's
 * band and whose names fit and do not clash. A factory carries two kinds of state from call to
 * call: its seeded random stream, so the order of create calls matters, and the set of names in
 * use, which grows until release_name is called.
 */
#include "bots/profiles/profile_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

// Lower-cases a copy of the name. The cast to unsigned char is needed because tolower is undefined
// for negative char values.
std::string folded(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

TEST(ProfileFactory, SameSeedSameCallsSameProfiles) {
  ProfileFactory a(42, 10);
  ProfileFactory b(42, 10);
  ProfileFactory other(43, 10);
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    const char* difficulty = i % 3 == 0 ? "hard" : "mixed";
    const BotProfile pa = a.create(difficulty);
    ASSERT_EQ(pa, b.create(difficulty)) << "call " << i;
    // Once a difference is found, the short circuit stops calling the third factory. That is fine,
    // since one differing profile is enough.
    differs = differs || !(pa == other.create(difficulty));
  }
  EXPECT_TRUE(differs) << "another seed gives other bots";
}

TEST(ProfileFactory, FieldsStayInsideTheirBands) {
  ProfileFactory factory(7);
  const std::vector<int>& team_classes = game_constants().DEFAULT_TEAM_CLASSES;
  for (int i = 0; i < 300; ++i) {
    const BotProfile p = factory.create();
    const DifficultyBand* band = difficulty_band(p.difficulty);
    ASSERT_NE(band, nullptr) << p.difficulty;
    // Both ends of a band are allowed values.
    const auto within = [](double v, const std::pair<double, double>& r) {
      return v >= r.first && v <= r.second;
    };
    EXPECT_TRUE(within(p.skill, band->skill));
    EXPECT_TRUE(within(p.reaction_time, band->reaction_time));
    EXPECT_TRUE(within(p.tracking_delay, band->tracking_delay));
    EXPECT_TRUE(within(p.turn_speed, band->turn_speed));
    EXPECT_TRUE(within(p.turn_acceleration, band->turn_acceleration));
    EXPECT_TRUE(within(p.aim_noise, band->aim_noise));
    EXPECT_TRUE(within(p.aggression, {0.25, 0.9}));
    EXPECT_TRUE(within(p.caution, {0.2, 0.9}));
    EXPECT_TRUE(within(p.teamwork, {0.3, 0.95}));
    EXPECT_TRUE(within(p.creativity, {0.15, 0.85}));
    EXPECT_TRUE(within(p.burst_discipline, {0.35, 0.9}));
    EXPECT_TRUE(within(p.preferred_range, {14.0, 36.0}));
    EXPECT_DOUBLE_EQ(p.recoil_control, recoil_control_for(p.skill));
    ASSERT_EQ(p.class_preferences.size(), std::min<std::size_t>(2, team_classes.size()));
    // Front and back are the two preferences, so this rules out naming one class twice.
    EXPECT_NE(p.class_preferences.front(), p.class_preferences.back());
    for (int c : p.class_preferences)
      EXPECT_NE(std::find(team_classes.begin(), team_classes.end(), c), team_classes.end());
  }
  EXPECT_DOUBLE_EQ(recoil_control_for(0.2), 0.43);
  EXPECT_DOUBLE_EQ(recoil_control_for(0.9), 0.885);
}

TEST(ProfileFactory, CallSignsFitTheirLimitAndAreUniqueWithoutCase) {
  ProfileFactory factory(5, 15 - 5);  // the default "[BOT]" prefix
  std::set<std::string> live;
  for (int i = 0; i < 400; ++i) {
    const std::string name = factory.create().name;
    EXPECT_LE(name.size(), 10U) << name;
    EXPECT_GE(name.size(), 3U) << name;
    // This sign and the next have 11 letters, one more than the limit of 10 allows.
    EXPECT_EQ(name.find("Spadewalker"), std::string::npos);
    EXPECT_EQ(name.find("SnackAttack"), std::string::npos);
    // Nothing is released in the loop, so all 400 names are live together. The set stores folded
    // names, which makes two names that differ only in case count as a clash.
    EXPECT_TRUE(live.insert(folded(name)).second) << "a second live " << name;
  }
  EXPECT_EQ(factory.names_in_use(), live.size());
}

TEST(ProfileFactory, ReleasedNamesMayComeAgain) {
  // Three characters leave exactly one styled name, "Oof"; while it is in use
  // every other bot falls back to "Bot".
  ProfileFactory factory(9, 3);
  // Allows up to 20 creates for the one styled name to turn up and stops as soon as it does,
  // leaving that name in use.
  const auto create_until_oof = [&] {
    for (int i = 0; i < 20; ++i)
      if (factory.create().name == "Oof") return true;
    return false;
  };
  ASSERT_TRUE(create_until_oof());
  EXPECT_FALSE(create_until_oof()) << "not twice while live";
  // The release is given in capitals on purpose: names are matched without case here too.
  factory.release_name("OOF");
  EXPECT_TRUE(create_until_oof());
}

TEST(ProfileFactory, NameLengthLimitIsClamped) {
  // The limit is forced into 3 to 15: 2 and -8 become 3, 20 becomes 15, and 12 is kept.
  EXPECT_EQ(ProfileFactory(1, 2).max_name_length(), 3);
  EXPECT_EQ(ProfileFactory(1, -8).max_name_length(), 3);
  EXPECT_EQ(ProfileFactory(1, 20).max_name_length(), 15);
  EXPECT_EQ(ProfileFactory(1, 12).max_name_length(), 12);
}

TEST(ProfileFactory, DifficultyBands) {
  // An unknown or empty word is not an error. It is treated like "mixed", in either case.
  for (const char* word : {"mixed", "MIXED", "banana", ""}) {
    ProfileFactory factory(2024);
    std::map<std::string, int> counts;
    constexpr int DRAWS = 10000;
    for (int i = 0; i < DRAWS; ++i) {
      const BotProfile p = factory.create(word);
      ++counts[p.difficulty];
      // Names are given back at once, so that 10000 draws do not pile up names in use.
      factory.release_name(p.name);
    }
    // The standard error for 10000 draws is at most 0.005, so a tolerance of 0.02 is about four of
    // them.
    EXPECT_NEAR(counts["casual"] / double(DRAWS), 0.2, 0.02) << word;
    EXPECT_NEAR(counts["normal"] / double(DRAWS), 0.6, 0.02) << word;
    EXPECT_NEAR(counts["hard"] / double(DRAWS), 0.2, 0.02) << word;
  }
  ProfileFactory factory(3);
  for (const char* word : {"Hard", "hard", "HARD"}) EXPECT_EQ(factory.create(word).difficulty, "hard");
  EXPECT_EQ(factory.create("Casual").difficulty, "casual");
  EXPECT_EQ(factory.create("normal").difficulty, "normal");
}

}  // namespace
}  // namespace tf::bots
