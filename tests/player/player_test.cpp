/*
 * Checks the player record itself: its defaults, what a spawn resets, the held tool and its
 * rounds, the block wallet, restocking, limited-use items and the link to the mover. Most cases
 * add a human to a server that has no network and a hand-driven clock, choose a class, spawn, and
 * then change fields directly before calling the method under test. The order matters, since
 * spawn() fills wallet, equipment and stocks from the class and loadout chosen before it. Cases on
 * timing pass explicit times, so no real waiting takes place.
 */
#include "player/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/server_world.h"
#include "gamedata/classes.h"
#include "voxel/player_mover.h"

#include "player/player_fixture.h"
#include "player/player_services.h"
#include "player/team.h"

namespace tf {
namespace {

using test::PlayerServerFixture;

// Weapon id 99 is not known, so weapon and tool both fall back to the rifle with its 10 and 30
// rounds. A known weapon is kept.
TEST(PlayerRecord, UnknownWeaponBecomesTheRifle) {
  Player player(0, "p", TEAM1, 99);
  EXPECT_EQ(player.weapon, RIFLE_TOOL);
  EXPECT_EQ(player.tool, RIFLE_TOOL);
  EXPECT_EQ(player.ammo_clip, 10);
  EXPECT_EQ(player.ammo_reserve, 30);
  Player shotgun(1, "s", TEAM1, SHOTGUN_TOOL);
  EXPECT_EQ(shotgun.weapon, SHOTGUN_TOOL);
}

// Constructing a player does not spawn it: it already holds stocks and full health but is neither
// alive nor spawned. The 3 in the text form is the numeric value of TEAM2.
TEST(PlayerRecord, StartsDeadAsASoldierWithDefaults) {
  Player player(2, "Leon", TEAM2);
  EXPECT_FALSE(player.alive);
  EXPECT_FALSE(player.spawned);
  EXPECT_EQ(player.class_id(), CLASS_SOLDIER);
  EXPECT_EQ(player.blocks, 200);
  EXPECT_EQ(player.health, 100);
  EXPECT_EQ(player.block_color, 0x707070);
  EXPECT_EQ(player.grenades, 2);
  EXPECT_EQ(player.oriented_stock.at(RPG_TOOL), 4);
  EXPECT_EQ(player.rocket_turret_stock, 2);
  EXPECT_EQ(player.disguise_stock, 2);
  EXPECT_EQ(player.orientation(), (Vec3d{1.0, 0.0, 0.0}));
  EXPECT_TRUE(player.grounded);
  EXPECT_EQ(player.repr(), "Player(id=2, name='Leon', team=3)");
}

// An unknown class id does not fail; it gets 3000 blocks both as start and as maximum, the same
// maximum as the engineer. Classes with a row of their own keep their figures, such as 25 for the
// classic soldier.
TEST(PlayerRecord, ClassWithoutWalletRowGetsTheLargestWallet) {
  const MovementProfile profile = get_movement_profile(99);
  EXPECT_EQ(profile.starting_blocks, 3000);
  EXPECT_EQ(profile.max_blocks, 3000);
  EXPECT_EQ(get_movement_profile(CLASS_ENGINEER).max_blocks, 3000);
  EXPECT_EQ(get_movement_profile(CLASS_CLASSIC_SOLDIER).starting_blocks, 25);
}

// With no connection, send() and disconnect() must return quietly, and the lookups that go through
// the server give null.
TEST(PlayerRecord, DetachedPlayerConnectionOperationsDoNothing) {
  Player player(0, "p", TEAM1);
  const std::vector<std::uint8_t> data = {49, 0};
  player.send(data);
  player.disconnect(ERROR_KICKED);
  EXPECT_EQ(player.server(), nullptr);
  EXPECT_EQ(player.team_record(), nullptr);
}

// The word is lowercased before it is checked, which is why the error quotes 'foo' for "Foo". A
// refused word leaves the earlier setting in place. The setting is shared by the whole process, so
// the test ends by putting "server" back for those that run after it.
TEST(MovementAuthority, AcceptsAnyCaseAndRefusesOtherWords) {
  set_movement_authority("CLIENT");
  EXPECT_EQ(movement_authority(), "client");
  try {
    set_movement_authority("Foo");
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "movement_authority must be 'server' or 'client', got 'foo'");
  }
  EXPECT_EQ(movement_authority(), "client");
  set_movement_authority("server");
  EXPECT_EQ(movement_authority(), "server");
}

// Spawns twice and spoils the state in between, so each reset by the second spawn can be told from
// a value that was simply left alone.
TEST(Spawn, EveryLifeRaisesTheGenerationAndGrantsEquipment) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.apply_class_selection(normalize_class_selection(CLASS_ROCKETEER, {67, 72}));
  // The parachute is added to the loadout before spawning, because spawn() takes the equipment ids
  // from the loadout.
  player.loadout.push_back(PARACHUTE_ID);
  player.spawn(100.5, 200.5, 40.0);
  const int first = player.replication_generation;
  EXPECT_TRUE(player.alive && player.spawned);
  player.blocks = 3;
  player.health = 20;
  player.oriented_stock[GRENADE_TOOL] = 0;
  // Indexing creates the entry, so the second spawn has a contribution to clear.
  player.damage_contributions[4].damage = 30.0;
  player.record_input_frame(7, MovementFlags{}, Vec3d{1.0, 0.0, 0.0}, std::nullopt, std::nullopt);
  ASSERT_EQ(player.input_history().size(), 1U);
  player.last_applied_input_loop = 7;
  // Moves the clock so that spawned_at of the second life differs from the first.
  fx.clock.advance(5.0);
  player.spawn(10.0, 20.0, 30.0);
  // The generation tells one life from the next: it is 1 after the first spawn and rises by one
  // with the second.
  EXPECT_EQ(player.replication_generation, first + 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(player.blocks, 500);
  EXPECT_EQ(player.health, 100);
  EXPECT_EQ(player.oriented_stock[GRENADE_TOOL], 2);
  EXPECT_TRUE(player.damage_contributions.empty());
  EXPECT_TRUE(player.input_history().empty());
  EXPECT_FALSE(player.last_applied_input_loop);
  EXPECT_EQ(player.spawned_at, fx.clock.monotonic());
  EXPECT_EQ(player.position(), (Vec3d{10.0, 20.0, 30.0}));
  EXPECT_EQ(player.last_reported_position, (Vec3d{10.0, 20.0, 30.0}));
  EXPECT_EQ(player.jetpack_id, 67);
  EXPECT_EQ(player.parachute_id, PARACHUTE_ID);
  EXPECT_EQ(player.jetpack_fuel, 100.0);
  EXPECT_EQ(player.tool, player.weapon);
}

// With neither item in the loadout both ids are 0, but the fuel is still filled to 100.
TEST(Spawn, NoJetpackInTheLoadoutMeansNone) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.apply_class_selection(normalize_class_selection(CLASS_SOLDIER));
  player.spawn(1, 1, 1);
  EXPECT_EQ(player.jetpack_id, 0);
  EXPECT_EQ(player.parachute_id, 0);
  EXPECT_EQ(player.jetpack_fuel, 100.0);
}

// Only the low 24 bits of a colour are kept, so 0x1123456 becomes 0x123456. Spawning then replaces
// a team member's choice with the team colour, here 0x2C75B3, while a spectator keeps the chosen
// one.
TEST(Spawn, BlockColourIsTheTeamColourExceptForSpectators) {
  PlayerServerFixture fx;
  Player& member = fx.add_human(0, "m", TEAM1);
  member.set_color(0x1123456);
  EXPECT_EQ(member.block_color, 0x123456);
  member.spawn(1, 1, 1);
  EXPECT_EQ(member.block_color, (44 << 16) | (117 << 8) | 179);
  Player& spectator = fx.add_human(1, "s", TEAM_SPECTATOR);
  spectator.set_color(0xABCDEF);
  spectator.spawn(1, 1, 1);
  EXPECT_EQ(spectator.block_color, 0xABCDEF);
}

// The rifle is left with 3 rounds in the clip, the shotgun starts with its own 5 and 20, and the
// rifle comes back with 3. The switch also cancels a running reload, so an unfinished reload
// cannot fill the other gun.
TEST(HeldTool, WeaponSwitchesKeepEachWeaponsRounds) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.apply_class_selection(ClassSelection{CLASS_CLASSIC_SOLDIER, {6, 37}, {}, {}});
  player.spawn(1, 1, 1);
  player.ammo_clip = 3;
  player.reloading = true;
  player.set_tool(CLASSIC_SHOTGUN_TOOL);
  EXPECT_FALSE(player.reloading);
  EXPECT_EQ(player.weapon, CLASSIC_SHOTGUN_TOOL);
  EXPECT_EQ(player.ammo_clip, 5);
  EXPECT_EQ(player.ammo_reserve, 20);
  player.set_tool(RIFLE_TOOL);
  EXPECT_EQ(player.ammo_clip, 3);
  EXPECT_EQ(player.ammo_reserve, 30);
  // The block tool is not a weapon, so holding it leaves `weapon` on the rifle, and combat still
  // counts as the rifle.
  player.set_tool(BLOCK_TOOL);
  EXPECT_EQ(player.weapon, RIFLE_TOOL);
  EXPECT_TRUE(player.is_block_tool());
  EXPECT_FALSE(player.is_weapon_tool());
  EXPECT_EQ(player.get_combat_weapon_type(), RIFLE_TOOL);
}

// ensure_legal_tool() returns the tool it switched to, or absent when nothing had to change; the
// second call shows the latter.
TEST(HeldTool, EnsureLegalToolPrefersTheToolBeforeTheMachineGunThenWeaponThenLoadout) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.apply_class_selection(ClassSelection{CLASS_GANGSTER_1, {34, 36}, {}, {}});
  player.spawn(1, 1, 1);
  // The rifle is not in this loadout: the first legal loadout tool replaces it.
  EXPECT_EQ(player.ensure_legal_tool(), CROWBAR_TOOL);
  EXPECT_EQ(player.ensure_legal_tool(), std::nullopt);
  player.set_tool(SNUB_PISTOL_TOOL);
  // Taking the machine gun remembers the tool held before it. Unmounting returns to that tool and
  // forgets it, so a later unmount cannot pick up an old choice.
  player.set_tool(MG_TOOL);
  EXPECT_EQ(player._tool_before_mg, SNUB_PISTOL_TOOL);
  EXPECT_EQ(player.on_machine_gun_unmounted(), SNUB_PISTOL_TOOL);
  EXPECT_EQ(player.tool, SNUB_PISTOL_TOOL);
  EXPECT_FALSE(player._tool_before_mg);

  // With an empty loadout there is no legal tool to fall back on, so the unmount reports absent
  // and leaves the machine gun in hand.
  player.loadout.clear();
  player.set_tool(MG_TOOL);
  EXPECT_EQ(player.on_machine_gun_unmounted(), std::nullopt);
  EXPECT_EQ(player.tool, MG_TOOL);
}

// Half of 25 starting blocks is 12.5, which goes to the even 12 where rounding up would give 13.
// Adding 100 to those 12 stops at the scaled maximum of 50.
TEST(BlockWallet, RuleScalesBoundsHalfToEven) {
  ServerConfig config;
  // The rule is set before the fixture is built, because the server takes its own copy of the
  // config.
  config.game_rules.apply({{"RULE_CHARACTER_BLOCK_WALLETS", 0.5}});
  PlayerServerFixture fx(config);
  Player& classic = fx.add_human(0, "c", TEAM1);
  classic.apply_class_selection(normalize_class_selection(CLASS_CLASSIC_SOLDIER));
  classic.spawn(1, 1, 1);
  EXPECT_EQ(classic.blocks, 12);
  EXPECT_EQ(classic._block_wallet_max(), 50);
  classic.add_blocks(100);
  EXPECT_EQ(classic.blocks, 50);
  Player& scout = fx.add_human(1, "s", TEAM1);
  scout.apply_class_selection(normalize_class_selection(CLASS_SCOUT));
  scout.spawn(1, 1, 1);
  EXPECT_EQ(scout.blocks, 200);
  EXPECT_EQ(scout._block_wallet_max(), 500);
  // A class change clamps the wallet to the new maximum.
  scout.blocks = 500;
  scout.set_class_id(CLASS_CLASSIC_SOLDIER);
  EXPECT_EQ(scout.blocks, 50);
}

// With infinite blocks a removal succeeds on an empty wallet and leaves it at 0 rather than going
// negative. Once the flag is off again, removals are paid from the wallet: 2 added, 1 taken, 1
// left.
TEST(BlockWallet, EmptyWalletRefusesUnlessTheTeamHasInfiniteBlocks) {
  PlayerServerFixture fx;
  Player& miner = fx.add_human(0, "m", TEAM1);
  miner.apply_class_selection(normalize_class_selection(CLASS_MINER));
  miner.spawn(1, 1, 1);
  EXPECT_EQ(miner.blocks, 0);
  EXPECT_FALSE(miner.remove_block());
  fx.server->teams.at(TEAM1)->infinite_blocks = true;
  EXPECT_TRUE(miner.remove_block());
  EXPECT_EQ(miner.blocks, 0);
  fx.server->teams.at(TEAM1)->infinite_blocks = false;
  miner.add_blocks(2);
  EXPECT_TRUE(miner.remove_block());
  EXPECT_EQ(miner.blocks, 1);
}

// A crate adds up to its caps: grenades reach 4, the reserve goes from 45 to 50 and disguises
// reach 3. A second crate changes neither grenades nor disguises. A full restock sets the starting
// amounts instead, so here it lowers disguises to 2 and the reserve to 30.
TEST(Restock, CrateRefillsGrenadesGunsAndDisguisesWithinTheirCaps) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.restock_ammo(RESTOCK_AMMO_CRATE);  // dead: nothing, nothing sent
  EXPECT_EQ(fx.peer_of(0).count_id(69), 0);
  player.spawn(1, 1, 1);
  player.oriented_stock[GRENADE_TOOL] = 1;
  player.ammo_reserve = 45;
  player.disguise_stock = 1;
  player.restock_ammo(RESTOCK_AMMO_CRATE);
  EXPECT_EQ(player.oriented_stock[GRENADE_TOOL], 4);
  EXPECT_EQ(player.grenades, 4);
  EXPECT_EQ(player.ammo_reserve, 50);
  EXPECT_EQ(player.disguise_stock, 3);
  EXPECT_EQ(player.rocket_turret_stock, 4);
  player.restock_ammo(RESTOCK_AMMO_CRATE);
  EXPECT_EQ(player.oriented_stock[GRENADE_TOOL], 4);
  EXPECT_EQ(player.disguise_stock, 3);
  player.restock_ammo(RESTOCK_FULL);
  EXPECT_EQ(player.disguise_stock, 2);
  EXPECT_EQ(player.ammo_reserve, 30);
  // Three packets for three restocks of a living player; the call while dead and the spawn sent
  // none.
  EXPECT_EQ(fx.peer_of(0).count_id(69), 3);
}

// Both crates start from a stock of 2 with an empty clip, and only the time since the shot
// differs. At the moment of firing the stock reaches 3, and once the reload gap has passed it
// reaches 4.
TEST(Restock, LauncherCrateLoadsNothingButTheInferredClipRefillsWithTime) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.spawn(1, 1, 1);
  const double fired = fx.clock.monotonic();
  player.oriented_stock[RPG_TOOL] = 2;
  player._launcher_rounds[RPG_TOOL] = {0, fired};
  player._restock_oriented_crate(fired);
  EXPECT_EQ(player.oriented_stock[RPG_TOOL], 3);
  player.oriented_stock[RPG_TOOL] = 2;
  player._restock_oriented_crate(fired + 1.81);  // just past the 1.8 s reload gap
  EXPECT_EQ(player.oriented_stock[RPG_TOOL], 4);
}

// The next use is due 0.5 s after the previous due time, not after the actual use. The use at
// 100.46 is accepted 0.04 early, yet the next one is due at 101.0 and not at 100.96, so early uses
// do not add up to a faster rate. At 100.9 it is 0.1 early and refused, at 100.96 within the
// grace.
TEST(OrientedItems, CadenceCountsFromTheDueTimeWithGrace) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.spawn(1, 1, 1);
  player.oriented_stock[GRENADE_TOOL] = 4;
  EXPECT_TRUE(player.consume_oriented_item(GRENADE_TOOL, 100.0));
  EXPECT_TRUE(player.consume_oriented_item(GRENADE_TOOL, 100.46));
  EXPECT_EQ(player._oriented_next_use[GRENADE_TOOL], 101.0);
  EXPECT_FALSE(player.consume_oriented_item(GRENADE_TOOL, 100.9));
  EXPECT_TRUE(player.consume_oriented_item(GRENADE_TOOL, 100.96));
  EXPECT_EQ(player.grenades, 1);
}

// One shot empties the clip, so a second one 1 s later is refused, while 1.81 s later it is
// allowed.
TEST(OrientedItems, EmptyInferredClipIsRefusedAndReported) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.spawn(1, 1, 1);
  EXPECT_TRUE(player.consume_oriented_item(RPG_TOOL, 50.0));
  // With false as the last argument the refusal is silent; the default, used two lines below, also
  // counts it.
  EXPECT_FALSE(player.can_use_oriented_item(RPG_TOOL, 51.0, false));
  EXPECT_TRUE(player.anticheat_counts.empty());
  EXPECT_FALSE(player.can_use_oriented_item(RPG_TOOL, 51.0));
  EXPECT_EQ(player.anticheat_counts["launcher_reload_skip"], 1);
  EXPECT_TRUE(player.can_use_oriented_item(RPG_TOOL, 51.81));
  // Stock-less and map-creator tools: only their cadence limits them.
  player.blocks = 0;
  // With no blocks left the ordinary snowblower is refused, while the map-creator one does not
  // draw on the wallet.
  EXPECT_TRUE(player.can_use_oriented_item(UGC_SNOWBLOWER_TOOL, 60.0));
  EXPECT_FALSE(player.can_use_oriented_item(SNOWBLOWER_TOOL, 60.0));
  EXPECT_TRUE(player.can_use_oriented_item(UGC_RPG2_TOOL, 60.0));
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

// The map is loaded before the human is added, so a mover already exists before the spawn. The
// spawn must leave it at rest, although a velocity was set just before.
TEST(Body, SpawnMakesAFreshMoverAtRestAtTheSpawnPoint) {
  test::PlayerServerFixture fx;
  ASSERT_TRUE(fx.server->world_manager->load_map("no_such_map"));
  Player& player = fx.add_human(0, "p", TEAM1);
  ASSERT_NE(player._world_object, nullptr);
  // The tiny y part, 0.00005, is flattened to exactly 0 while the larger parts are kept.
  player.set_velocity(0.5, 0.00005, -0.2);
  EXPECT_EQ(player.velocity(), (Vec3d{0.5, 0.0, -0.2}));
  player.spawn(100.5, 100.5, 20.0);
  ASSERT_NE(player._world_object, nullptr);
  EXPECT_FALSE(player._world_object->dead());
  EXPECT_EQ(player.position(), (Vec3d{100.5, 100.5, 20.0}));
  EXPECT_EQ(player.eye(), player.position());
  EXPECT_EQ(player.velocity(), (Vec3d{0.0, 0.0, 0.0}));

  // A class change reaches the mover's tuning at once, without a new spawn.
  player.set_class_id(CLASS_SCOUT);
  EXPECT_EQ(player._world_object->class_tuning().jump_multiplier, get_movement(CLASS_SCOUT).jump_multiplier);

  // A vertical aim is kept as given but reaches the mover leaning forward.
  player.set_orientation_vector(0.0, 0.0, 2.0);
  EXPECT_EQ(player.orientation(), (Vec3d{0.0, 0.0, 1.0}));
  // The lean is 0.001 along x, and z shrinks to the root of 1 - 0.001², so the mover's vector
  // keeps unit length.
  EXPECT_NEAR(player._world_object->orientation().x, 0.001, 1e-9);
  EXPECT_NEAR(player._world_object->orientation().z, std::sqrt(1.0 - 1e-6), 1e-9);
  // A zero vector has no direction, so the last aim stays. The NaN aim below is ignored in the
  // same way but is also counted; the final count of 1 shows that the zero vector was not.
  player.set_orientation_vector(0.0, 0.0, 0.0);
  EXPECT_EQ(player.orientation(), (Vec3d{0.0, 0.0, 1.0}));
  player.set_orientation_vector(std::nan(""), 0.0, 1.0);
  EXPECT_EQ(player.orientation(), (Vec3d{0.0, 0.0, 1.0}));
  EXPECT_EQ(player.anticheat_counts["orientation_nonfinite"], 1);
}

}  // namespace
}  // namespace tf
