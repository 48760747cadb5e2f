/*
 * Checks how a requested class, tool list and construct list become a ClassSelection, and how that
 * selection then decides which tools a player may use. The first tests call the normalising
 * functions directly and compare whole vectors, so the order of tools matters as much as their
 * presence. The gate tests commit a selection to a player on a server fixture, spawn the player
 * and then ask whether a tool is allowed. The last tests follow a selection up to its commit:
 * class and loadout stay as they were until apply_pending_selection or apply_class_selection runs.
 */
#include "player/class_selection.h"

#include <gtest/gtest.h>

#include "player/player_fixture.h"
#include "runtime/config.h"

namespace tf {
namespace {

using test::PlayerServerFixture;

// One row of the table: the class and tools asked for, and the exact loadout expected back. An
// empty request shows the defaults of the class.
struct LoadoutCase {
  int class_id;
  std::vector<int> request;
  std::vector<int> expected;
};

TEST(NormalizeClassSelection, WorkedLoadouts) {
  // Compare the soldier rows. The request {60, 32} puts 60 where 8 stood and 32 where 11 stood, so
  // a choice takes over its slot's position instead of going to the end. The trailing 22 is there
  // for an empty request or when it is asked for, and is missing when a request leaves it out.
  const LoadoutCase cases[] = {
      {CLASS_CLASSIC_SOLDIER, {}, {5, 4, 6, 31, 25, 26, 30, 23}},
      {CLASS_SOLDIER, {}, {5, 2, 8, 12, 11, 23, 30, 25, 26, 22}},
      {CLASS_SOLDIER, {60, 32}, {5, 2, 60, 12, 32, 23, 30, 25, 26}},
      {CLASS_ZOMBIE, {}, {24, 28, 23}},
      // Two options of one slot and a duplicate: one tool per slot, the earlier in the table.
      {CLASS_SOLDIER, {60, 8, 60, 22}, {5, 2, 8, 12, 11, 23, 30, 25, 26, 22}},
      // Another class's tool gets the slot default.
      {CLASS_SCOUT, {8}, {5, 0, 18, 17, 20, 23, 30, 25, 26}},
  };
  for (const LoadoutCase& c : cases) {
    const ClassSelection selection = normalize_class_selection(c.class_id, c.request);
    EXPECT_EQ(selection.class_id, c.class_id);
    EXPECT_EQ(selection.loadout, c.expected) << "class " << c.class_id;
  }
}

TEST(NormalizeClassSelection, UnknownClassFallsBackThenToClassicSoldier) {
  // 99 is no known class. The fifth argument is the fallback class, and it is checked too: 42 is
  // rejected like 99, while CLASS_MEDIC is accepted.
  EXPECT_EQ(normalize_class_selection(99).class_id, CLASS_CLASSIC_SOLDIER);
  EXPECT_EQ(normalize_class_selection(99, {}, {}, {}, 42).class_id, CLASS_CLASSIC_SOLDIER);
  EXPECT_EQ(normalize_class_selection(99, {}, {}, {}, CLASS_MEDIC).class_id, CLASS_MEDIC);
}

TEST(NormalizeClassSelection, DisabledToolsEmptyASlotOrDropTheConstructTool) {
  // Every primary of the soldier disabled: the slot adds nothing.
  const ClassSelection no_primary =
      normalize_class_selection(CLASS_SOLDIER, {}, {}, {}, std::nullopt, {8, 60});
  // The last argument lists disabled tools. With both 8 and 60 gone the list closes up from 2
  // straight to 12, so code that reads a loadout must not expect a fixed position for a slot.
  EXPECT_EQ(no_primary.loadout, (std::vector<int>{5, 2, 12, 11, 23, 30, 25, 26, 22}));
  const ClassSelection no_constructs =
      normalize_class_selection(CLASS_ZOMBIE, {}, {}, {}, std::nullopt, {23});
  EXPECT_EQ(no_constructs.loadout, (std::vector<int>{24, 28}));
}

TEST(NormalizeClassSelection, ConstructsMatchCaseInsensitivelyAndKeepTheClientSpelling) {
  const ClassSelection selection = normalize_class_selection(
      CLASS_SOLDIER, {}, {"Prefab_Fort_Wall", "prefab_caltrop", "Prefab_Fort_Wall", "nothing"});
  // Four names go in and one comes out: the repeat is dropped, and neither "prefab_caltrop" nor
  // "nothing" is kept for this class.
  EXPECT_EQ(selection.prefabs, (std::vector<std::string>{"Prefab_Fort_Wall"}));
}

TEST(NormalizeServerSelection, DisabledRulesAndMapConstructSpelling) {
  ServerConfig config;
  const ClassSelection selection =
      normalize_server_selection(config, CLASS_SOLDIER, {}, {"MY_TOWER", "prefab_fort_wall", "my_tower"}, {},
                                 std::nullopt, {11}, {"My_Tower"});
  // Tool 11 is disabled, so its slot moves on to the alternative 32 and stays in the same
  // position. A slot is left out only when none of its options remains.
  EXPECT_EQ(selection.loadout, (std::vector<int>{5, 2, 8, 12, 32, 23, 30, 25, 26, 22}));
  // MY_TOWER and my_tower both match the map's My_Tower, which appears once, in the map's spelling
  // and at the place of the first match. The other construct is not in the map's list and keeps
  // the client's spelling.
  EXPECT_EQ(selection.prefabs, (std::vector<std::string>{"My_Tower", "prefab_fort_wall"}));
}

TEST(NormalizeServerSelection, MapCreatorBuilderKeepsFiveCompatibleConstructsAndNoConstructTool) {
  ServerConfig config;
  config.ugc_runtime = true;
  config.ugc_prefabs = {"A", "B", "C", "D", "E", "F", "G"};
  const ClassSelection selection =
      normalize_server_selection(config, CLASS_UGCBUILDER, {}, {"a", "b", "x", "c", "d", "e", "f", "g"});
  // Of the eight names "x" matches nothing in ugc_prefabs. Seven matches are left, in request
  // order and in the configured spelling, and the cut at five removes F and G.
  EXPECT_EQ(selection.prefabs, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(std::count(selection.loadout.begin(), selection.loadout.end(), PREFAB_TOOL), 0);
}

TEST(ToolGates, HeldToolGateFollowsLifeLoadoutAndRange) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "Gaff");
  player.apply_class_selection(normalize_class_selection(CLASS_SOLDIER));
  EXPECT_FALSE(equipped_tool_authorized(player, SPADE_TOOL));  // not alive yet
  player.spawn(100, 100, 50);
  EXPECT_TRUE(equipped_tool_authorized(player, SPADE_TOOL));
  // 66 and -1 are the out-of-range ids. They are refused although the player is alive by now.
  EXPECT_FALSE(equipped_tool_authorized(player, 66));
  EXPECT_FALSE(equipped_tool_authorized(player, -1));
  EXPECT_FALSE(equipped_tool_authorized(player, SNIPER_TOOL));
  EXPECT_FALSE(equipped_tool_authorized(player, MG_TOOL));  // not in the loadout, not mounted
  // Owning the spade passes the equipped gate, but the active gate also wants it in hand, so its
  // answer changes only after set_tool.
  EXPECT_FALSE(active_tool_authorized(player, SPADE_TOOL));
  player.set_tool(SPADE_TOOL);
  EXPECT_TRUE(active_tool_authorized(player, SPADE_TOOL));
}

// A mode that takes the spade away and leaves every other tool to the loadout.
class NoSpadeMode final : public BaseMode {
 public:
  using BaseMode::BaseMode;
  // The answer has three states: false refuses, while an empty optional gives no opinion and lets
  // the loadout decide.
  std::optional<bool> allows_equipped_tool(const Player&, int tool_id) override {
    if (tool_id == SPADE_TOOL) return false;
    return std::nullopt;
  }
};

TEST(ToolGates, TheModeMayRefuseATool) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "Gaff");
  player.apply_class_selection(normalize_class_selection(CLASS_SOLDIER));
  player.spawn(100, 100, 50);
  fx.server->mode = std::make_unique<NoSpadeMode>(*fx.server, "no spade");
  EXPECT_FALSE(equipped_tool_authorized(player, SPADE_TOOL));
  EXPECT_FALSE(equipped_tool_authorized(player, SNIPER_TOOL));  // the loadout still decides
  // The expected value is computed from the loadout, so this holds whether or not the first tool
  // is the spade.
  EXPECT_EQ(equipped_tool_authorized(player, player.loadout.front()), player.loadout.front() != SPADE_TOOL);
}

TEST(ToolGates, DeployableNeedsTheCommittedClass) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "Miner");
  player.apply_class_selection(normalize_class_selection(CLASS_MINER, {21}));
  player.spawn(10, 10, 10);
  player.set_tool(DYNAMITE_TOOL);
  EXPECT_TRUE(deployable_authorized(player, DYNAMITE_TOOL));
  // The player is still a living miner here, so the right class alone does not let a tool through
  // this gate.
  EXPECT_FALSE(deployable_authorized(player, SPADE_TOOL));
  // A different class committed with the same tools: refused, whatever is staged.
  player.apply_class_selection(ClassSelection{CLASS_SCOUT, player.loadout, {}, {}});
  player.stage_class_selection(normalize_class_selection(CLASS_MINER, {21}));
  EXPECT_FALSE(deployable_authorized(player, DYNAMITE_TOOL));
}

TEST(PlayerSelection, StagingWaitsForApplyPending) {
  Player player(0, "p", TEAM1);
  EXPECT_FALSE(player.apply_pending_selection());
  const ClassSelection scout = normalize_class_selection(CLASS_SCOUT);
  player.stage_class_selection(scout);
  // A new player starts as CLASS_SOLDIER with no tools, and staging the scout changes neither.
  EXPECT_EQ(player.class_id(), CLASS_SOLDIER);
  EXPECT_TRUE(player.loadout.empty());
  EXPECT_TRUE(player.apply_pending_selection());
  EXPECT_EQ(player.class_id(), CLASS_SCOUT);
  EXPECT_EQ(player.loadout, scout.loadout);
  // A leftover in one of these fields could be committed again by the next call, since a pending
  // class id alone is enough to trigger a change.
  EXPECT_FALSE(player.pending_selection || player.pending_class_id || player.pending_loadout);
}

TEST(PlayerSelection, LegacyPendingClassIsNormalisedWithCurrentConstructs) {
  Player player(0, "p", TEAM1);
  player.prefabs = {"prefab_superdome"};
  // Only the class id is set, with no staged selection. The commit then has to work out the
  // miner's default tools itself and carry over the constructs the player already has.
  player.pending_class_id = CLASS_MINER;
  EXPECT_TRUE(player.apply_pending_selection());
  EXPECT_EQ(player.class_id(), CLASS_MINER);
  EXPECT_EQ(player.loadout, normalize_class_selection(CLASS_MINER).loadout);
  EXPECT_EQ(player.prefabs, (std::vector<std::string>{"prefab_superdome"}));
}

TEST(PlayerSelection, ApplyUnderRulesDropsDisabledToolsAndConstructs) {
  ServerConfig config;
  config.game_rules.apply({{"RULE_ENABLE_PREFABS", false}});
  PlayerServerFixture fx(config);
  Player& player = fx.add_human(0, "p");
  // This selection is written by hand and has passed no normalising function, so the commit has to
  // filter it by the server's rules.
  player.apply_class_selection(ClassSelection{CLASS_SOLDIER, {5, 2, 23}, {"prefab_fort_wall"}, {}});
  EXPECT_TRUE(player.prefabs.empty());
  EXPECT_EQ(std::count(player.loadout.begin(), player.loadout.end(), PREFAB_TOOL), 0);
}

}  // namespace
}  // namespace tf
