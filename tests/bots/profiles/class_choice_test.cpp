/*
 * Checks how a bot picks its class, loadout, constructs and spawn weapon, and when it changes
 * class. bot_class_weights turns the mode, the team's class counts and the profile into weights,
 * from which choose_bot_class draws. The lifetime tests feed update_class_lifetime an alive flag
 * tick by tick and use a fake hooks object to record what it stages. Random choices come from
 * seeded BotRandom streams, so a test either repeats a seed or sweeps many of them.
 */
#include "bots/profiles/class_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "gamedata/classes.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

// A class missing from the list gives -1.0, which matches none of the expected weights, so its
// absence fails the comparison.
double weight_of(const std::vector<std::pair<int, double>>& weights, int class_id) {
  for (const auto& [id, w] : weights)
    if (id == class_id) return w;
  return -1.0;
}

TEST(ClassChoice, WeightsCrowdingPreferenceAndMode) {
  BotProfile plain;
  BotProfile scout_lover;
  scout_lover.class_preferences = {CLASS_SCOUT, CLASS_MEDIC};
  ClassChoiceContext tdm{"tdm", {{CLASS_SCOUT, 2}, {CLASS_SOLDIER, 1}}, std::nullopt};
  auto weights = bot_class_weights(tdm, plain);
  ASSERT_EQ(weights.size(), standard_bot_classes().size());
  // Crowding divides the weight by 1 + 0.85 per teammate of that class: two scouts give 1 / 2.7.
  // In tdm the second scout also brings a factor of 0.2, so the result is about 0.074.
  EXPECT_DOUBLE_EQ(weight_of(weights, CLASS_SCOUT), 0.2 * (1.0 / 2.7));
  // A preferred class gets a further factor of 1.35, here 0.2 / 2.7 * 1.35 = 0.1.
  EXPECT_DOUBLE_EQ(weight_of(bot_class_weights(tdm, scout_lover), CLASS_SCOUT), 0.2 * (1.0 / 2.7) * 1.35);
  EXPECT_DOUBLE_EQ(weight_of(weights, CLASS_SOLDIER), 1.2 / 1.85);
  EXPECT_DOUBLE_EQ(weight_of(weights, CLASS_ROCKETEER), 1.0);

  ClassChoiceContext one_scout{"tdm", {{CLASS_SCOUT, 1}}, std::nullopt};
  // With one scout only the crowding divisor applies and the 0.2 does not.
  EXPECT_DOUBLE_EQ(weight_of(bot_class_weights(one_scout, plain), CLASS_SCOUT), 1.0 / 1.85);
  ClassChoiceContext ctf{"ctf", {{CLASS_SCOUT, 2}}, std::nullopt};
  // ctf has no 0.2 for the second scout and favours the class instead: 1.25 / 2.7, about 0.46.
  EXPECT_DOUBLE_EQ(weight_of(bot_class_weights(ctf, plain), CLASS_SCOUT), 1.25 / 2.7);
  ClassChoiceContext zom{"zom", {}, std::nullopt};
  EXPECT_DOUBLE_EQ(weight_of(bot_class_weights(zom, plain), CLASS_ENGINEER), 1.5);
}

TEST(ClassChoice, CandidatesAreTheSelectableClasses) {
  BotProfile plain;
  // Id 99 is not a standard class and is dropped without an error. The medic is listed before the
  // miner on purpose, to show that the request's order is not kept.
  ClassChoiceContext only_two{"tdm", {}, std::vector<int>{CLASS_MEDIC, CLASS_MINER, 99}};
  const auto weights = bot_class_weights(only_two, plain);
  ASSERT_EQ(weights.size(), 2U);
  EXPECT_EQ(weights[0].first, CLASS_MINER) << "in standard order";
  EXPECT_EQ(weights[1].first, CLASS_MEDIC);
  // An empty list means the same as no list: the full standard set, so a bot is never left without
  // a class.
  ClassChoiceContext none{"tdm", {}, std::vector<int>{}};
  EXPECT_EQ(bot_class_weights(none, plain).size(), standard_bot_classes().size());

  BotRandom rng(5);
  std::map<int, int> drawn;
  for (int i = 0; i < 2000; ++i) ++drawn[choose_bot_class(only_two, plain, rng)];
  EXPECT_EQ(drawn.size(), 2U);
  // The medic weighs 1.15 against the miner's 1.0, a share of 1.15 / 2.15 = 0.535. Over 2000 draws
  // the standard error is about 0.011, so 0.04 leaves a wide margin.
  EXPECT_NEAR(drawn[CLASS_MEDIC] / 2000.0, 1.15 / 2.15, 0.04);
}

TEST(ClassChoice, LoadoutOneItemPerEnabledSlot) {
  BotRandom rng(17);
  const std::vector<int> full = choose_bot_loadout(CLASS_SOLDIER, rng);
  ASSERT_EQ(full.size(), 4U);
  const ClassItems& items = *class_items(CLASS_SOLDIER);
  // With no tool disabled, the position in the loadout equals the slot number.
  for (int slot = 0; slot < 4; ++slot) {
    const std::vector<int>& options = items.slot(slot);
    EXPECT_NE(std::find(options.begin(), options.end(), full[static_cast<std::size_t>(slot)]), options.end());
  }
  // Disabling every primary weapon empties that slot. The later items then move up by one, so from
  // here on position no longer tells the slot and only membership is checked.
  const std::set<int> disabled(items.slot(CLASS_PRIMARY_WEAPONS).begin(),
                               items.slot(CLASS_PRIMARY_WEAPONS).end());
  const std::vector<int> without = choose_bot_loadout(CLASS_SOLDIER, rng, disabled);
  ASSERT_EQ(without.size(), 3U) << "an empty slot gets no item";
  for (int tool : without) EXPECT_FALSE(disabled.contains(tool));
  EXPECT_TRUE(choose_bot_loadout(999, rng).empty());
}

// The caller's stream must move by a fixed amount, or a change in the loadout rules would shift
// every later draw of the bot. Stream b is stepped by hand once per item, and its next value must
// equal that of the stream the function used.
TEST(ClassChoice, LoadoutSideStreamLeavesTheGivenStreamAlone) {
  for (int seed = 0; seed < 50; ++seed) {
    BotRandom a(seed);
    BotRandom b(seed);
    const std::vector<int> loadout = choose_bot_loadout(CLASS_MEDIC, a);
    BotRandom again(seed);
    EXPECT_EQ(choose_bot_loadout(CLASS_MEDIC, again), loadout);
    for (std::size_t i = 0; i < loadout.size(); ++i) b.next_u64();
    EXPECT_EQ(a.next_u64(), b.next_u64()) << "one draw per slot, whatever the swap did";
  }
}

TEST(ClassChoice, ConstructsTraversalAndCoverFirstThenVariety) {
  // Seven entries but six distinct names, as the ladder is there twice to test for duplicates.
  // With the dome and the mystery wall ruled out, four names are left for the three picks.
  const std::vector<std::string> available{"prefab_superdome", "prefab_ladder",       "prefab_fort_wall",
                                           "prefab_ladder",    "prefab_mystery_wall", "prefab_superpole",
                                           "prefab_caltrop"};
  for (int seed = 0; seed < 100; ++seed) {
    BotRandom rng(seed);
    const std::vector<std::string> chosen = choose_bot_prefabs(available, rng);
    ASSERT_EQ(chosen.size(), 3U);
    // The order is part of the result: the traversal piece comes first, a cover piece second, and
    // only the third is open to variety.
    EXPECT_EQ(chosen[0], "prefab_ladder");
    EXPECT_TRUE(chosen[1] == "prefab_fort_wall" || chosen[1] == "prefab_caltrop") << chosen[1];
    for (const std::string& name : chosen) {
      EXPECT_NE(name, "prefab_mystery_wall") << "no known block count";
      EXPECT_NE(name, "prefab_superdome") << "too big for anything";
    }
    std::set<std::string> distinct(chosen.begin(), chosen.end());
    EXPECT_EQ(distinct.size(), chosen.size());
  }
  BotRandom rng(1);
  EXPECT_TRUE(choose_bot_prefabs(available, rng, 0).empty());
  EXPECT_TRUE(choose_bot_prefabs({}, rng).empty());
  // When there is room for one construct only, the traversal piece is the one kept.
  EXPECT_EQ(choose_bot_prefabs(available, rng, 1), std::vector<std::string>{"prefab_ladder"});
}

TEST(ClassChoice, AllZombieConstructsArePlainlySampled) {
  const std::vector<std::string> zombie{"prefab_zombiehead", "prefab_zombiehand", "prefab_zombiebone"};
  std::set<std::string> seen;
  // Two of three names are drawn each time, so the union over 50 seeds is practically certain to
  // hold all of them.
  for (int seed = 0; seed < 50; ++seed) {
    BotRandom rng(seed);
    const auto chosen = choose_bot_prefabs(zombie, rng, 2);
    ASSERT_EQ(chosen.size(), 2U);
    seen.insert(chosen.begin(), chosen.end());
  }
  EXPECT_TRUE(seen.contains("prefab_zombiehead")) << "446 blocks, yet sampled: no purpose rule";
}

TEST(ClassChoice, SpawnWeapon) {
  struct Case {
    std::vector<int> loadout;
    int held;
  };
  // The rifle wins although the spade is listed before it, the spade wins over a grenade listed
  // before it, and a grenade wins over blocks. An empty loadout falls back to the default tool.
  for (const Case& c : {Case{{SPADE_TOOL, ASSAULT_RIFLE_TOOL, GRENADE_TOOL}, ASSAULT_RIFLE_TOOL},
                        Case{{GRENADE_TOOL, SPADE_TOOL, BLOCK_TOOL}, SPADE_TOOL},
                        Case{{GRENADE_TOOL, BLOCK_TOOL}, GRENADE_TOOL}, Case{{}, DEFAULT_WEAPON_TOOL}})
    EXPECT_EQ(select_spawn_weapon(c.loadout), c.held);
}

// Stands in for the server side of a class change: it gives fixed answers and records staged
// selections instead of applying them. normalize returns its input untouched, so the tests see
// exactly what the lifetime code built.
class RecordingHooks : public ClassChangeHooks {
 public:
  int choose_class() override { return CLASS_MEDIC; }
  std::vector<std::string> allowed_prefabs(int) override {
    // The bridge is listed last, so finding it at the front of the staged list proves that the
    // constructs were reordered.
    return {"prefab_fort_wall", "prefab_superbridge"};
  }
  std::set<int> disabled_tools() override { return {}; }
  BotClassSelection normalize(const BotClassSelection& s) override { return s; }
  std::optional<bool> allows_class_selection(const BotClassSelection&) override { return allow; }
  void stage(const BotClassSelection& s) override { staged.push_back(s); }
  // Three states: empty gives no verdict and lets the change through, as in the first lifetime
  // test, while false refuses it.
  std::optional<bool> allow;
  std::vector<BotClassSelection> staged;
};

TEST(ClassLifetime, FirstClassLastsThreeLivesThenTwoToFive) {
  RecordingHooks hooks;
  BotRandom own(3);
  ClassLifetime lifetime;
  // One life is two alive ticks and a dead one. Only the step from alive to dead counts, so the
  // default of 3 lives goes to 2 and then 1 over the first two calls.
  const auto life = [&] {
    update_class_lifetime(lifetime, true, own, hooks);
    update_class_lifetime(lifetime, true, own, hooks);  // no edge, nothing counted
    update_class_lifetime(lifetime, false, own, hooks);
  };
  life();
  life();
  EXPECT_TRUE(hooks.staged.empty());
  EXPECT_EQ(lifetime.class_lives_remaining, 1);
  // The third death uses up the last life: a selection is staged and a new count of 2 to 5 lives
  // is drawn.
  life();
  ASSERT_EQ(hooks.staged.size(), 1U);
  EXPECT_EQ(hooks.staged[0].class_id, CLASS_MEDIC);
  EXPECT_EQ(hooks.staged[0].prefabs.front(), "prefab_superbridge") << "traversal first";
  EXPECT_FALSE(hooks.staged[0].loadout.empty());
  EXPECT_GE(lifetime.class_lives_remaining, 2);
  EXPECT_LE(lifetime.class_lives_remaining, 5);
  EXPECT_FALSE(lifetime.was_alive);
}

TEST(ClassLifetime, RefusedChangeStillRedrawsTheLives) {
  RecordingHooks hooks;
  hooks.allow = false;
  std::set<int> drawn;
  for (int seed = 0; seed < 40; ++seed) {
    BotRandom own(seed);
    // One life left and alive on the previous tick, so a single dead tick is the death that
    // triggers the change.
    ClassLifetime lifetime{1, true};
    update_class_lifetime(lifetime, false, own, hooks);
    drawn.insert(lifetime.class_lives_remaining);
  }
  EXPECT_TRUE(hooks.staged.empty()) << "the class stays as it is";
  EXPECT_EQ(drawn, (std::set<int>{2, 3, 4, 5}));
}

}  // namespace
}  // namespace tf::bots
