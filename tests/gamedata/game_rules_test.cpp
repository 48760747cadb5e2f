/*
 * Exercises the rule catalogue and GameRules, which holds rule values plus the set of keys that
 * were explicitly applied. An applied entry has its key matched to a catalogue rule, its input
 * converted towards that rule's type and the result compared with the allowed choices; then it is
 * stored and its key recorded. A refusal throws GameRuleError before that entry changes anything.
 * The later tests read the stored values back through get, enabled and the lists of disabled tools
 * and classes.
 */
#include "gamedata/game_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "gamedata/enums.h"

namespace tf {
namespace {

// Applies one entry and returns the refusal text, or an empty string if the entry was accepted.
// The rules come in by reference so that the caller can inspect them afterwards, and exceptions of
// other types pass through and fail the test.
std::string apply_error(GameRules& rules, const std::string& key, const RuleInput& value) {
  try {
    rules.apply({{key, value}});
  } catch (const GameRuleError& error) {
    return error.what();
  }
  return "";
}

TEST(GameRuleCatalogue, ShapeOfTheCatalogue) {
  const auto& rules = rule_definitions();
  EXPECT_EQ(rules.size(), 102u);
  EXPECT_EQ(rules.front().key, "RULE_ENABLE_BLOCKS");
  EXPECT_EQ(rules.back().key, "RULE_BOMB_FUSE_TIME");
  EXPECT_EQ(class_rule_ids().size(), 7u);
  EXPECT_EQ(tool_rule_ids().size(), 52u);
  std::set<int> tools;
  for (const auto& [key, tool] : tool_rule_ids()) tools.insert(tool);
  // A set drops duplicates, so 52 here as well as above means that no two rules switch the same
  // tool.
  EXPECT_EQ(tools.size(), 52u);
  const RuleDefinition& ctf = *find_rule_definition("RULE_CTF_SCORE_TARGET");
  EXPECT_EQ(ctf.category, "ctf");
  // A rule has one category but can apply to several modes.
  EXPECT_EQ(ctf.modes, (std::vector<std::string>{"ctf", "cctf"}));
  EXPECT_FALSE(find_rule_definition("RULE_VOTES_REQUIRED_FOR_KICK")->menu_visible);
  EXPECT_FALSE(find_rule_definition("RULE_ENABLE_EQUIPMENT_PARACHUTE_NORMAL")->menu_visible);
  // The configuration form drops the RULE_ prefix and is lower case.
  EXPECT_EQ(find_rule_definition("RULE_ONE_HIT_KILL")->config_key(), "one_hit_kill");
}

TEST(GameRuleCoercion, AcceptedValues) {
  struct Case {
    std::string key;
    RuleInput given;
    RuleValue stored;
  };
  // Text is trimmed and matched without regard to case, so " False " works. A percentage is
  // divided by 100: "150%" is stored as 1.5, and a space before the sign is allowed. "OFF" becomes
  // 0.0 for the protection time, but "off" stays the boolean false for the score target, so the
  // meaning of off depends on the rule.
  const Case cases[] = {
      {"RULE_ONE_HIT_KILL", true, true},
      {"RULE_ONE_HIT_KILL", std::string("on"), true},
      {"RULE_ONE_HIT_KILL", std::string(" False "), false},
      {"RULE_SPAWN_PROTECTION_TIME", std::int64_t{2}, 2.0},
      {"RULE_SPAWN_PROTECTION_TIME", std::string("OFF"), 0.0},
      {"RULE_RESPAWN_TIMES", std::string("15"), std::int64_t{15}},
      {"RULE_CHARACTER_SPEED", std::string("150%"), 1.5},
      {"RULE_CHARACTER_SPEED", std::string("0.5"), 0.5},
      {"RULE_CHARACTER_SPEED", std::string(" 50 % "), 0.5},
      {"RULE_TDM_SCORE_TARGET", std::string("off"), false},
      {"RULE_TDM_SCORE_TARGET", std::int64_t{200}, std::int64_t{200}},
      {"RULE_BLOCK_HEALTH", std::int64_t{1}, 1.0},
      {"RULE_VOTES_REQUIRED_FOR_KICK", std::string("25%"), 0.25},
  };
  for (const Case& c : cases) {
    // Fresh rules for each row, so a key found in explicit_keys can have come from this row alone.
    GameRules rules = GameRules::server_defaults();
    rules.apply({{c.key, c.given}});
    EXPECT_EQ(rules.get(c.key), c.stored) << c.key;
    // index() tells which alternative the value holds. An integer 2 given for the protection time
    // must be held as the floating-point 2.0, or later reads would meet the wrong type.
    EXPECT_EQ(rules.get(c.key).index(), c.stored.index()) << c.key << " keeps the catalogue's type";
    EXPECT_TRUE(rules.explicit_keys.contains(c.key));
  }
}

TEST(GameRuleCoercion, RefusedValues) {
  struct Case {
    std::string key;
    RuleInput given;
    std::string error;
  };
  // Conversion is narrow. The integer rule takes 15 and "15" but not 15.0, and the boolean rule
  // takes neither 1 nor "yes". The message shows the value after conversion, which is why "OFF" is
  // reported as 0.0; it is refused although the integer 0 is on the list. Text that could not be
  // converted appears in quotes, and an unknown key is echoed with its spaces untouched. In the
  // long cases 64 of 100000 bytes are shown, leaving 99936.
  const Case cases[] = {
      {"RULE_BLOCK_HEALTH", std::int64_t{3}, "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received 3"},
      {"RULE_RESPAWN_TIMES", std::int64_t{7},
       "RULE_RESPAWN_TIMES must be one of 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60; received 7"},
      {"RULE_RESPAWN_TIMES", 15.0,
       "RULE_RESPAWN_TIMES must be one of 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60; received 15.0"},
      {"RULE_RESPAWN_TIMES", std::string("OFF"),
       "RULE_RESPAWN_TIMES must be one of 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60; received 0.0"},
      {"RULE_ENABLE_BLOCKS", std::int64_t{1}, "RULE_ENABLE_BLOCKS must be one of False, True; received 1"},
      {"RULE_ENABLE_BLOCKS", std::string("yes"),
       "RULE_ENABLE_BLOCKS must be one of False, True; received 'yes'"},
      {"RULE_MAX_ACTIVE_BOMBS", false, "RULE_MAX_ACTIVE_BOMBS must be one of 1, 2, 3; received False"},
      {"RULE_VOTES_REQUIRED_FOR_KICK", std::string("x%"),
       "RULE_VOTES_REQUIRED_FOR_KICK must be one of 0.25, 0.5, 0.75; received 'x%'"},
      {"RULE_NO_SUCH", true, "Unknown Match Lobby game rule: RULE_NO_SUCH"},
      {" no_such ", true, "Unknown Match Lobby game rule:  no_such "},
      // A key or a text from a file is quoted short.
      {std::string(100000, 'K'), true,
       "Unknown Match Lobby game rule: " + std::string(64, 'K') + "[+99936 bytes]"},
      {"RULE_ENABLE_BLOCKS", std::string(100000, 'y'),
       "RULE_ENABLE_BLOCKS must be one of False, True; received '" + std::string(64, 'y') +
           "'[+99936 bytes]"},
  };
  for (const Case& c : cases) {
    GameRules rules = GameRules::server_defaults();
    EXPECT_EQ(apply_error(rules, c.key, c.given), c.error);
    // The key must not be recorded as explicit when its value was turned down.
    EXPECT_TRUE(rules.explicit_keys.empty());
    EXPECT_EQ(rules.values, GameRules::server_defaults().values) << "a refusal changes nothing";
  }
}

TEST(GameRules, KeysAliasesAndPartialApply) {
  // Each spelling has to end up under the one full key; otherwise the same rule could be stored
  // twice.
  for (const std::string key : {"RULE_ONE_HIT_KILL", "one_hit_kill", "  rule_one_hit_kill ", "ONE_HIT_KILL"}) {
    GameRules rules = GameRules::server_defaults();
    rules.apply({{key, std::string("on")}});
    EXPECT_TRUE(rules.enabled("RULE_ONE_HIT_KILL")) << key;
    EXPECT_EQ(rules.explicit_keys, (std::set<std::string>{"RULE_ONE_HIT_KILL"})) << key;
  }
  GameRules rules = GameRules::server_defaults();
  // Entries take effect in the order given, with no rollback. The first is stored, the second
  // throws and the third is never reached. A caller that needs all or nothing has to apply to a
  // copy and keep it on success.
  EXPECT_THROW(rules.apply({{"enable_blocks", false}, {"RULE_BLOCK_HEALTH", std::int64_t{3}}, {"one_hit_kill", true}}),
               GameRuleError);
  EXPECT_FALSE(rules.enabled("RULE_ENABLE_BLOCKS"));
  EXPECT_FALSE(rules.enabled("RULE_ONE_HIT_KILL"));
  EXPECT_EQ(rules.explicit_keys, (std::set<std::string>{"RULE_ENABLE_BLOCKS"}));
}

TEST(GameRules, DefaultsAndLookups) {
  const GameRules retail = GameRules::retail_defaults();
  EXPECT_EQ(retail.get("RULE_RESPAWN_TIMES"), RuleValue(std::int64_t{10}));
  // get accepts the lower-case spelling too. An unknown key makes it throw std::out_of_range, not
  // the GameRuleError that apply uses.
  EXPECT_EQ(retail.get("rule_ctf_score_target"), RuleValue(std::int64_t{5}));
  EXPECT_THROW((void)retail.get("RULE_NO_SUCH"), std::out_of_range);

  // A null pointer is a valid argument and yields default rules, with a respawn time of 5 where
  // the retail set has 10.
  const GameRules& defaults = get_rules(nullptr);
  EXPECT_EQ(defaults.get("RULE_RESPAWN_TIMES"), RuleValue(std::int64_t{5}));
  EXPECT_EQ(defaults.get("RULE_SPAWN_PROTECTION_TIME"), RuleValue(0.0));
  EXPECT_EQ(defaults.get_number("RULE_CHARACTER_SPEED"), 1.0);
  GameRules configured = GameRules::server_defaults();
  // Comparing addresses shows that the caller's own object is returned, not a copy, so the
  // reference is good for as long as that object lives.
  EXPECT_EQ(&get_rules(&configured), &configured);

  // A type local to this test can be passed to get_rules, which reads its game_rules member. An
  // empty optional is treated like the null pointer above.
  struct WithOptional {
    std::optional<GameRules> game_rules;
  };
  WithOptional none;
  EXPECT_EQ(get_rules(none).get("RULE_RESPAWN_TIMES"), RuleValue(std::int64_t{5}));

  GameRules unset;
  EXPECT_EQ(unset.get("RULE_BLOCK_HEALTH"), RuleValue(1.0)) << "an unset rule reads as its default";
}

TEST(GameRules, ToolAndClassSwitches) {
  GameRules rules = GameRules::retail_defaults();
  // The retail set starts with two tools switched off, so code must not assume that defaults
  // enable everything.
  EXPECT_EQ(rules.disabled_tools(), (std::vector<int>{CLASSIC_SHOTGUN_TOOL, CLASSIC_SMG_TOOL}));
  EXPECT_EQ(rules.selection_disabled_tools(), rules.disabled_tools());
  EXPECT_FALSE(rules.is_tool_enabled(CLASSIC_SHOTGUN_TOOL));
  EXPECT_TRUE(rules.is_tool_enabled(BLOCK_TOOL));
  EXPECT_TRUE(rules.is_tool_enabled(ZOMBIEHAND_TOOL));
  EXPECT_TRUE(rules.disabled_classes().empty());

  rules.apply({{"RULE_ENABLE_CLASS_MARKSMAN", std::string("off")},
               {"enable_flare_blocks", false},
               {"RULE_ENABLE_EQUIPMENT_PARACHUTE_NORMAL", false}});
  // The rule's name says MARKSMAN, but the class it switches is CLASS_SCOUT. The link has to come
  // from the catalogue, not from the rule's name.
  EXPECT_EQ(rules.disabled_classes(), (std::vector<int>{CLASS_SCOUT}));
  EXPECT_FALSE(rules.is_class_enabled(CLASS_SCOUT));
  EXPECT_TRUE(rules.is_class_enabled(CLASS_ZOMBIE));
  // The flare block comes first although it was switched off after the two classic tools, so the
  // list does not follow the order of the changes.
  EXPECT_EQ(rules.disabled_tools(),
            (std::vector<int>{FLAREBLOCK_TOOL, CLASSIC_SHOTGUN_TOOL, CLASSIC_SMG_TOOL, PARACHUTE_NORMAL}));
}

}  // namespace
}  // namespace tf
