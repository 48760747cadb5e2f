/*
 * Checks the enum families against their flat integer names and exercises the lookups between
 * names, values and members. enum_from_name and enum_from_value return an empty optional for
 * anything outside the family, while enum_name goes from a member back to text. Several cases pin
 * places where two names share a value, or where one name carries different values in its enum and
 * flat forms.
 */
#include "gamedata/enums.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

TEST(Enums, AliasesAreTheSameMembers) {
  EXPECT_EQ(TEAM::BLUE, TEAM::TEAM1);
  EXPECT_EQ(TEAM::GREEN, TEAM::TEAM2);
  EXPECT_EQ(TEAM::SPECTATOR, TEAM::TEAM_SPECTATOR);
  // An alias is accepted as input, although it is never given back as output.
  EXPECT_EQ(enum_from_name<TEAM>("BLUE"), TEAM::TEAM1);
  // A value's name is its first declared name, never the alias.
  EXPECT_EQ(enum_name(TEAM::BLUE), "TEAM1");
  EXPECT_EQ(to_int(TEAM::NEUTRAL), TEAM_NEUTRAL);
}

TEST(Enums, CountsAreNotMembersOfTheirFamily) {
  EXPECT_EQ(to_int(CLASS::NOOF), 18);
  EXPECT_EQ(to_int(WEAPON::NOOF_SELECTABLE_TOOLS), 65);
  // Tool id 65 doubles as NO_JETPACK and 66 as the first jetpack.
  EXPECT_EQ(NOOF_SELECTABLE_TOOLS, NO_JETPACK);
  EXPECT_EQ(NUMBER_OF_WEAPONS, JETPACK_NORMAL);
  // 66 is in use as a flat jetpack id, but WEAPON has no such member. Tool ids and jetpack ids
  // share one number range, so the enum lookup must refuse it.
  EXPECT_FALSE(enum_from_value<WEAPON>(66).has_value());
}

TEST(Enums, MemberCountsAndNameLookups) {
  // 251 members running from 0 without gaps make 250 the highest score reason.
  EXPECT_EQ(enum_members<SCORE_REASON>().size(), 251u);
  EXPECT_EQ(enum_members<KILL>().size(), 37u);
  EXPECT_EQ(enum_members<ENTITY>().size(), 40u);
  EXPECT_EQ(enum_members<HIT>().size(), 9u);
  EXPECT_EQ(enum_name(static_cast<KILL>(2)), "MELEE_KILL");
  EXPECT_EQ(enum_from_name<KILL>("HEALTHCRATE_HP"), KILL::HEALTHCRATE_HP);
  EXPECT_EQ(to_int(KILL::C4_KILL), 36);
  // Name lookup is case-sensitive: MELEE_KILL is found, its lower-case form is not.
  EXPECT_FALSE(enum_from_name<KILL>("melee_kill").has_value());
}

TEST(Enums, SpecialistScoreReasonsDifferBetweenEnumAndFlatName) {
  // The same name gives 238 through the enum and 250 as a flat constant. Swapping one form for the
  // other changes the number, and 250 in the enum belongs to a different reason.
  EXPECT_EQ(to_int(SCORE_REASON::SPECIALIST_AUTOPISTOL_KILLS), 238);
  EXPECT_EQ(SPECIALIST_AUTOPISTOL_KILLS, 250);
  EXPECT_EQ(enum_name(static_cast<SCORE_REASON>(250)), "SPECIALIST_ASSAULTRIFLE__KILLS");
  EXPECT_EQ(enum_name(static_cast<SCORE_REASON>(238)), "SPECIALIST_AUTOPISTOL_KILLS");
}

TEST(Enums, StockMapTimeScoresFill162To181) {
  int found = 0;
  for (const EnumMember& member : enum_members<SCORE_REASON>()) {
    const bool time_score = member.name.ends_with("_TIME_SCORE");
    // Comparing two booleans checks both directions: a time score outside 162 to 181 fails, and so
    // does any other reason inside that range.
    EXPECT_EQ(time_score, member.value >= 162 && member.value <= 181) << member.name;
    found += time_score ? 1 : 0;
  }
  // 181 - 162 + 1 is 20, so no value in the range is left without a member.
  EXPECT_EQ(found, 20);
}

TEST(Enums, ScoreReasonValuesRunWithoutGaps) {
  int expected = 0;
  // Relies on members being listed in ascending order. A gap or a repeated value shifts the
  // comparisons after it, so the first failure reported is the one to look at.
  for (const EnumMember& member : enum_members<SCORE_REASON>()) EXPECT_EQ(member.value, expected++) << member.name;
}

TEST(Enums, DisconnectReasons) {
  struct Case {
    const char* name;
    int value;
  };
  const Case cases[] = {{"ERROR_UNDEFINED", 0},      {"ERROR_BANNED", 1},        {"ERROR_KICKED", 2},
                        {"ERROR_SERVER_OUT_OF_DATE", 3}, {"ERROR_FULL", 4},     {"ERROR_NOTICKET", 8},
                        {"ERROR_CLIENT_OUT_OF_DATE", 10}, {"ERROR_TIMEOUT", 11}, {"ERROR_RANKED_SERVER", 12},
                        {"ERROR_DATA", 13},          {"ERROR_AFK_TIMEOUT", 16},  {"ERROR_MATCH_ENDED", 18},
                        {"ERROR_TEMP_BANNED", 19},   {"ERROR_HOST_HAS_LEFT", 22}, {"ERROR_KICK_GRIEFING", 23},
                        {"ERROR_KICK_HACKING", 24},  {"ERROR_KICK_ABUSE", 25},   {"ERROR_UNKNOWN", 31}};
  for (const Case& c : cases) {
    const auto member = enum_from_name<DISCONNECT>(c.name);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(member.has_value()) << c.name;
    EXPECT_EQ(to_int(*member), c.value) << c.name;
  }
  // The 32 values from 0 to 31 less these four leave the 28 members counted below.
  for (int unused : {7, 14, 15, 21}) EXPECT_FALSE(enum_from_value<DISCONNECT>(unused).has_value()) << unused;
  EXPECT_EQ(enum_members<DISCONNECT>().size(), 28u);
}

TEST(Enums, PrefabNamesDifferingFromTheirValues) {
  // The text cannot be produced by lower-casing the identifier, since the spellings differ. Code
  // that needs the prefab's string has to read the value.
  EXPECT_EQ(PREFAB::PREFAB_CALTRAP, "prefab_caltrop");
  EXPECT_EQ(PREFAB::PREFAB_SUPERDOOM, "prefab_superdome");
  EXPECT_EQ(PREFAB::PREFAB_UTLRABARRIER, "prefab_ultrabarrier");
}

TEST(Enums, FlatEntityNamesAndSecondNames) {
  EXPECT_EQ(CHEMICALBOMB_ENTITY, CHEMICAL_BOMB_ENTITY);
  EXPECT_EQ(MINE_PROJECTILE_ENTITY, 37);
  EXPECT_EQ(PROJECTILE_MINE_ENTITY, 37);
  EXPECT_EQ(ROCKET_TURRET_ENTITY, to_int(ENTITY::ROCKET_TURRET));
  // The flat name and the enum member are named differently, so the number is what ties them
  // together.
  EXPECT_EQ(RIOT_SHIELD_ENTITY, to_int(ENTITY::UNKNOWN_ENTITY10));
  // SERVERMODE_ANY is the union of four flags and leaves the monitor flag out, so a mask test
  // against it does not match monitor.
  EXPECT_EQ(SERVERMODE_ANY & SERVERMODE_MONITOR, 0);
  EXPECT_EQ(SERVERMODE_ANY, SERVERMODE_PUBLIC | SERVERMODE_RANKED | SERVERMODE_TUTORIAL | SERVERMODE_CUSTOM);
}

}  // namespace
}  // namespace tf
