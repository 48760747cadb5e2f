/*
 * Pins the distance bands, burst sizes and recoil kicks that bots fight by, and the hash used for
 * cooperative jitter. A lookup by tool id ends in the same result as one by weapon category and
 * reach, and whatever is not a firearm falls back to a shared default.
 */
#include <gtest/gtest.h>

#include "bots/strategy/engagement_envelope.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

TEST(EngagementEnvelope, ToolsThatAreNoFirearmFightByTheDefault) {
  // Unknown ids such as -7 and 9999 must yield the default band and a zero kick instead of
  // failing.
  for (int tool : {SPADE_TOOL, KNIFE_TOOL, GRENADE_TOOL, RPG_TOOL, BLOCK_TOOL, -7, 9999}) {
    const EngagementEnvelope e = envelope_for(tool);
    EXPECT_EQ(e, DEFAULT_ENGAGEMENT_ENVELOPE) << tool;
    EXPECT_DOUBLE_EQ(e.ideal_min, 10.0);
    EXPECT_DOUBLE_EQ(e.ideal_max, 35.0);
    EXPECT_DOUBLE_EQ(e.hard_max, 70.0);
    EXPECT_EQ(recoil_kick_for(tool), 0.0) << tool;
  }
  EXPECT_EQ(envelope_for_weapon("launcher", 0.0), DEFAULT_ENGAGEMENT_ENVELOPE);
}

TEST(EngagementEnvelope, CategoriesAndTheirKicks) {
  const struct {
    std::string_view category;
    double ideal_min, ideal_max, hard_max;
    bool stationary;
    std::pair<int, int> shots;
    double kick;
  } rows[] = {
      {CAT_SNIPER, 40, 120, 160, true, {1, 1}, 0.09}, {CAT_RIFLE, 25, 70, 120, false, {2, 4}, 0.055},
      {CAT_SMG, 8, 30, 60, false, {4, 8}, 0.03},      {CAT_SHOTGUN, 4, 14, 30, false, {1, 2}, 0.075},
      {CAT_MG, 15, 50, 90, true, {6, 12}, 0.04},      {CAT_PISTOL, 6, 25, 50, false, {2, 3}, 0.045},
  };
  for (const auto& r : rows) {
    // A reach of 0 means no limit is known, so this reads the category's unmodified band.
    const EngagementEnvelope e = envelope_for_weapon(r.category, 0.0);
    EXPECT_DOUBLE_EQ(e.ideal_min, r.ideal_min) << r.category;
    EXPECT_DOUBLE_EQ(e.ideal_max, r.ideal_max) << r.category;
    EXPECT_DOUBLE_EQ(e.hard_max, r.hard_max) << r.category;
    EXPECT_EQ(e.prefers_stationary, r.stationary) << r.category;
    EXPECT_EQ(e.burst_shots, r.shots) << r.category;
    EXPECT_DOUBLE_EQ(recoil_kick_for_category(r.category), r.kick) << r.category;
    // A reach equal to the hard maximum changes nothing.
    EXPECT_EQ(envelope_for_weapon(r.category, r.hard_max), e) << r.category;
  }
  EXPECT_DOUBLE_EQ(recoil_kick_for(RIFLE_TOOL), 0.055);
  EXPECT_DOUBLE_EQ(recoil_kick_for(SNIPER_TOOL), 0.09);
}

TEST(EngagementEnvelope, AShortReachNarrowsTheBand) {
  // The hard maximum becomes 0.95 of the reach, here 19. The ideal maximum is capped at 0.75 of
  // it, which is 15 and leaves the shotgun's 14 alone.
  const EngagementEnvelope shotgun = envelope_for_weapon(CAT_SHOTGUN, 20.0);
  EXPECT_DOUBLE_EQ(shotgun.ideal_min, 4.0);
  EXPECT_DOUBLE_EQ(shotgun.ideal_max, 14.0);
  EXPECT_DOUBLE_EQ(shotgun.hard_max, 19.0);
  // For the sniper the same cap bites: 0.75 of 100 lowers the ideal maximum from 120 to 75, and
  // the ideal minimum drops from 40 to 37.5, half of that.
  const EngagementEnvelope sniper = envelope_for_weapon(CAT_SNIPER, 100.0);
  EXPECT_DOUBLE_EQ(sniper.ideal_min, 37.5);
  EXPECT_DOUBLE_EQ(sniper.ideal_max, 75.0);
  EXPECT_DOUBLE_EQ(sniper.hard_max, 95.0);
  // Stationary preference and bursts stay.
  EXPECT_TRUE(sniper.prefers_stationary);
  EXPECT_EQ(sniper.burst_pause, (std::pair{0.9, 1.8}));

  // In the stock catalogue only short-reaching shotguns are narrowed, and the
  // catalogue tools go through the same narrowing.
  int narrowed = 0;
  for (const WeaponProfile* p : weapon_profiles()) {
    const EngagementEnvelope stock = envelope_for_weapon(p->category, 0.0);
    const EngagementEnvelope e = envelope_for(p->tool_id);
    EXPECT_EQ(e, envelope_for_weapon(p->category, p->max_range)) << p->name;
    if (e == stock) continue;
    ++narrowed;
    EXPECT_EQ(p->category, CAT_SHOTGUN) << p->name;
    EXPECT_DOUBLE_EQ(e.hard_max, 0.95 * p->max_range) << p->name;
  }
  // Without this the loop would also pass if narrowing never happened, since unchanged profiles
  // are skipped.
  EXPECT_GE(narrowed, 1);
}

TEST(CooperativeJitter, MixIsFnvOverWholeWords) {
  // With no words the result is the 32-bit FNV offset basis, 2166136261, modulo 997 and divided by
  // 997. That remainder is 223, and the division keeps results in the range from 0 up to but not
  // including 1.
  EXPECT_DOUBLE_EQ(_mix(), 223 / 997.0);
  EXPECT_DOUBLE_EQ(_mix(0), 204 / 997.0);
  EXPECT_DOUBLE_EQ(_mix(1), 101 / 997.0);
  // Words are folded in one after another as whole 32-bit values, not byte by byte, so standard
  // byte-wise FNV vectors do not apply to larger values.
  EXPECT_DOUBLE_EQ(_mix(5, 3), 341 / 997.0);
  EXPECT_DOUBLE_EQ(_mix(-1), 659 / 997.0);
  // Values are taken modulo 2^32.
  EXPECT_DOUBLE_EQ(_mix(std::int64_t{1} << 32), _mix(0));
  EXPECT_DOUBLE_EQ(_mix(std::int64_t{-1}), _mix(0xFFFFFFFFLL));
}

}  // namespace
}  // namespace tf::bots
