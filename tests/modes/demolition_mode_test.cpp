// Demolition: the settings, the locked build phase and its end, the objective
// snapshot (authored and fallback volumes), progress bars, destroy and repair
// pay, the repair warning, kill events near the bases, a fallen base with its
// siren, strike, cameras and win, both bases falling at once, and the end by
// remaining shares at time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "combat/profile_stats.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "modes/demolition_mode.h"
#include "modes/mode_test_support.h"
#include "projectiles/projectile_engine.h"
#include "session/state_data_builder.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::GROUND_Z;

// Bounds takes the low and high value of each axis in turn: x 0 to 511, y 0 to 511, z 0 to 239. A
// lock to this volume is how the tests recognise a player who is free to go anywhere.
const Bounds WHOLE_MAP{0, 511, 0, 511, 0, 239};

// The six packet fields go into Bounds by position, not by name. Since Bounds pairs low and high
// per axis, a whole-map lock compares equal to WHOLE_MAP when x1 holds 0 and y1 holds 511.
Bounds lock_bounds(const protocol::LockToZone& lock) {
  return Bounds{lock.x1, lock.y1, lock.z1, lock.x2, lock.y2, lock.z2};
}

// Uses the same positional mapping as lock_bounds, so zones and locks can both be compared
// directly with the bounds in base_zones.
Bounds zone_bounds(const protocol::MinimapZone& zone) {
  return Bounds{zone.x1, zone.y1, zone.z1, zone.x2, zone.y2, zone.z2};
}

// Builds the options for a Demolition server. An empty build_length writes no overlay, so the mode
// falls back to the game rule or its own default, while 0 is a real setting that switches the
// build phase off.
ModeHarness::Options dem_options(std::optional<int> build_length,
                                 ObjectiveMap map = ObjectiveMap::authored_bases,
                                 std::function<void(ServerConfig&)> configure = {}) {
  return objective_options("dem", map, [build_length, configure](ServerConfig& config) {
    // This tests whether a value is present, not whether it is non-zero; a length of 0 must still
    // reach the overlay.
    if (build_length)
      set_mode_overlay(config, "dem", "build_state_length", ConfigValue::make_integer(*build_length));
    // Runs after the build length is written, so a test's own changes can override it. The check
    // is needed because calling an empty std::function throws.
    if (configure) configure(config);
  });
}

// A running Demolition match with one human player per team, plus helpers that damage bases
// through the event queue and decode the recorded packets. The references point into the harness,
// so a DemMatch must outlive whatever uses them.
struct DemMatch {
  // The default length of 0 starts the match active with the objective cells already frozen, which
  // the damage tests rely on. Passing std::nullopt instead leaves the setting to the server
  // configuration.
  explicit DemMatch(std::optional<int> build_length = 0, ObjectiveMap map = ObjectiveMap::authored_bases,
                    std::function<void(ServerConfig&)> configure = {})
      : DemMatch(dem_options(build_length, map, std::move(configure))) {}
  // Takes finished options, for tests that also change how the world is prepared. The initialisers
  // run in the order in which the members are declared, so the harness exists before the mode and
  // the players are taken from it.
  explicit DemMatch(ModeHarness::Options options)
      : harness(std::move(options)),
        dem(harness.mode_as<DemolitionMode>()),
        ann(harness.add_player("Ann", TEAM1)),
        bob(harness.add_player("Bob", TEAM2)) {
    // One tick completes the joins, and it moves the clock by 1/64 s. Exact timing checks have to
    // count it.
    harness.tick();
  }

  WorldManager& world() { return *harness.server->world_manager; }
  // The first `count` objective cells of a team after `skip`, in set order.
  std::vector<voxel::Cell> objective(int team, size_t count, size_t skip = 0) {
    // Destroyed cells stay in objective_cells and are tracked separately in destroyed_cells. That
    // keeps positions stable: after the first 49 cells are destroyed, skip 49 still names the
    // fiftieth.
    const auto& cells = dem.objective_cells.at(team);
    std::vector<voxel::Cell> out;
    auto it = cells.begin();
    // The clamp keeps the iterator from moving past the end, which would be undefined. A skip
    // beyond the set gives an empty result.
    std::advance(it, std::min(skip, cells.size()));
    for (; it != cells.end() && out.size() < count; ++it) out.push_back(*it);
    return out;
  }
  std::vector<voxel::Cell> all_objective(int team) {
    return objective(team, dem.objective_cells.at(team).size());
  }
  // A committed bulk removal by the player, delivered through the mode-event queue.
  void destroy(Player& by, const std::vector<voxel::Cell>& cells) {
    // The blocks leave the world before the event is queued, so the mode sees the finished removal
    // when it handles the event.
    world().destroy_blocks(cells);
    // The event gets the server's own entry for the player, looked up by id; at() throws if that
    // player has already left.
    harness.server->queue_mode_event("on_blocks_destroyed",
                                     {harness.server->players.at(by.id), cells, false});
    // Queued events are handled in the tick, so the effects are visible when the helper returns.
    // Each call therefore also costs 1/64 s of match time.
    harness.tick();
  }
  // The counterpart of destroy: the blocks are made solid first, then the event names the builder,
  // and the tick lets the mode settle repairs and pay.
  void rebuild(Player& by, const std::vector<voxel::Cell>& cells) {
    for (const voxel::Cell& cell : cells) world().set_block(cell.x, cell.y, cell.z, true, 0x405060);
    harness.server->queue_mode_event("on_blocks_built", {harness.server->players.at(by.id), cells});
    harness.tick();
  }
  // Decodes the locks sent to this player since the last clear_packets, oldest first. The record
  // is cumulative, so tests that count packets clear it first.
  std::vector<protocol::LockToZone> locks(const Player& player) {
    std::vector<protocol::LockToZone> out;
    for (const auto& packet : harness.packets(player, protocol::LockToZone::ID))
      out.push_back(packet.as<protocol::LockToZone>());
    return out;
  }
  std::vector<protocol::MinimapZone> zones(const Player& player) {
    std::vector<protocol::MinimapZone> out;
    for (const auto& packet : harness.packets(player, protocol::MinimapZone::ID))
      out.push_back(packet.as<protocol::MinimapZone>());
    return out;
  }
  std::vector<protocol::TeamProgress> progress(const Player& player) {
    std::vector<protocol::TeamProgress> out;
    for (const auto& packet : harness.packets(player, protocol::TeamProgress::ID))
      out.push_back(packet.as<protocol::TeamProgress>());
    return out;
  }
  // Keeps the order of sending, which lets a test check that the siren comes before the flyby.
  std::vector<int> sounds(const Player& player) {
    std::vector<int> out;
    for (const auto& packet : harness.packets(player, protocol::PlaySound::ID))
      out.push_back(packet.as<protocol::PlaySound>().sound_id);
    return out;
  }
  // Returns the camera targets as arrays, so a whole sequence can be compared with the base
  // centres in one expectation.
  std::vector<std::array<float, 3>> focus(const Player& player) {
    std::vector<std::array<float, 3>> out;
    for (const auto& packet : harness.packets(player, protocol::POIFocus::ID)) {
      const auto poi = packet.as<protocol::POIFocus>();
      out.push_back({poi.target_x, poi.target_y, poi.target_z});
    }
    return out;
  }
  // A stat that was never raised is missing from the snapshot and reads as 0 here.
  long long profile(const Player& player, int stat) {
    const auto stats = profile_stats::snapshot(player);
    auto found = stats.find(stat);
    return found != stats.end() ? found->second.first : 0;
  }
  // The centre is narrowed to float in the same way as the coordinates in a POIFocus packet, so
  // the two can be compared for exact equality.
  std::array<float, 3> centre(int team) {
    const auto& c = dem.base_zones.at(team).center;
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
  }

  // Must stay the first member: dem, ann and bob are initialised from it and refer to objects it
  // owns.
  ModeHarness harness;
  DemolitionMode& dem;
  Player& ann;
  Player& bob;
};

TEST(DemolitionModeTest, SettingsComeFromTheOverlayThenTheGameRule) {
  // With no overlay and no changed rule, this match shows the defaults: 30 s of building within a
  // 900 s match.
  DemMatch defaults(std::nullopt);
  EXPECT_EQ(defaults.dem.name, "Demolition");
  EXPECT_EQ(defaults.dem.mode_code, "dem");
  EXPECT_EQ(defaults.dem.score_limit, 1);
  EXPECT_EQ(defaults.dem.build_state_length, 30.0);
  EXPECT_EQ(defaults.dem.time_limit, 900.0);
  StateDataContent state;
  defaults.dem.configure_state_data(state);
  // One expectation covers four flags: it fails as soon as either team shows a score or a maximum
  // score.
  EXPECT_FALSE(state.team1_show_score || state.team2_show_score || state.team1_show_max_score ||
               state.team2_show_max_score);

  struct Case {
    std::function<void(ServerConfig&)> configure;
    double expected;
  };
  // The cases pin the precedence and the limits: a rule of false means no build phase, a rule of
  // 60 gives 60 s, an overlay of 20 beats that rule, and an overlay of -5 becomes 0.
  const Case cases[] = {
      {[](ServerConfig& c) { c.game_rules.values["RULE_BUILD_STATE_LENGTH"] = false; }, 0.0},
      {[](ServerConfig& c) { c.game_rules.values["RULE_BUILD_STATE_LENGTH"] = std::int64_t{60}; }, 60.0},
      {[](ServerConfig& c) {
         // The rule is set as well, so that the result of 20 proves that the overlay wins and not
         // merely that it is read.
         c.game_rules.values["RULE_BUILD_STATE_LENGTH"] = std::int64_t{60};
         set_mode_overlay(c, "dem", "build_state_length", ConfigValue::make_integer(20));
       },
       20.0},
      {[](ServerConfig& c) {
         set_mode_overlay(c, "dem", "build_state_length", ConfigValue::make_integer(-5));
       },
       0.0},
  };
  for (const Case& c : cases) {
    // The settings are read while the server is set up, so each case needs a harness of its own.
    // No players are needed to check them.
    ModeHarness harness(dem_options(std::nullopt, ObjectiveMap::authored_bases, c.configure));
    auto& dem = harness.mode_as<DemolitionMode>();
    EXPECT_EQ(dem.build_state_length, c.expected);
    // The starting phase follows from the resolved length; the cases that resolve to 0 must skip
    // building altogether.
    EXPECT_EQ(dem.phase, c.expected > 0.0 ? "building" : "active");
  }
}

TEST(DemolitionModeTest, TheBuildPhaseLocksPlayersToTheirBaseAndItsEndReleasesThem) {
  // The capture has to exist before the match, because the start message is logged while the match
  // is constructed.
  LogCapture log;
  DemMatch match(30);
  DemolitionMode& dem = match.dem;
  EXPECT_TRUE(log.contains("Demolition started with 30s build phase and base bounds"));
  EXPECT_EQ(dem.phase, "building");
  EXPECT_TRUE(dem._authored_base.at(TEAM1) && dem._authored_base.at(TEAM2));
  EXPECT_TRUE(dem.objective_cells.at(TEAM1).empty()) << "nothing is frozen before the build phase ends";
  // The constructor's single tick has already passed, leaving 29.984375 s. A step of 1/64 s has an
  // exact binary form, so plain equality is good enough.
  EXPECT_EQ(dem.countdown_seconds_remaining(match.harness.clock.wall()), 30.0 - 1.0 / 64.0);

  // A spawn in the build phase locks the player to its own base.
  for (Player* player : {&match.ann, &match.bob}) {
    const auto locks = match.locks(*player);
    ASSERT_EQ(locks.size(), 1u) << player->name;
    EXPECT_EQ(lock_bounds(locks[0]), dem.base_zones.at(player->team).bounds);
  }

  // A joiner gets both zones locked, no bars, and its own base lock.
  match.harness.clear_packets();
  // Calling reveal_to for a player already in the match stands in for a late join. With the record
  // cleared just before, the packets that follow come from this call.
  dem.reveal_to(match.harness.connection_of(match.bob));
  auto zones = match.zones(match.bob);
  ASSERT_EQ(zones.size(), 2u);
  // The order of the zones is part of the check: TEAM1's base first, then TEAM2's. Both carry the
  // neutral key, so the bounds are what tells them apart.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(zones[i].locked_in_zone);
    EXPECT_EQ(zones[i].icon_id, ZONE_ICON_DEMOLITION);
    EXPECT_EQ(zones[i].key, TEAM_NEUTRAL);
    EXPECT_EQ(zone_bounds(zones[i]), dem.base_zones.at(i == 0 ? TEAM1 : TEAM2).bounds);
  }
  // There is nothing to measure before the objective cells are frozen, so no progress bar may be
  // sent yet.
  EXPECT_TRUE(match.progress(match.bob).empty());
  ASSERT_EQ(match.locks(match.bob).size(), 1u);
  EXPECT_EQ(lock_bounds(match.locks(match.bob)[0]), dem.base_zones.at(TEAM2).bounds);

  // A block built inside the base during the build phase becomes an objective block.
  const voxel::Cell fortified{100, 256, GROUND_Z - 1};
  match.world().set_block(fortified.x, fortified.y, fortified.z, true, 0x405060);

  match.harness.clear_packets();
  // The constructor's tick already counts towards the phase, so another 30 s is enough to carry
  // the match past its end.
  match.harness.run_for(30.0);
  EXPECT_EQ(dem.phase, "active");
  EXPECT_TRUE(dem.objective_cells.at(TEAM1).contains(fortified));
  // The authored base holds 13 x 13 x 5 = 845 blocks, and the fortified cell makes 846. TEAM2
  // built nothing and stays at 845, as the log line below confirms.
  EXPECT_EQ(dem.objective_cells.at(TEAM1).size(), 13u * 13u * 5u + 1u);
  EXPECT_TRUE(log.contains("Demolition objective snapshot: blue=846 green=845 blocks"));
  for (Player* player : {&match.ann, &match.bob}) {
    // The record was cleared during the build phase, so the single lock found here is the release
    // sent at the transition.
    const auto locks = match.locks(*player);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(lock_bounds(locks[0]), WHOLE_MAP);
    zones = match.zones(*player);
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_FALSE(zones[0].locked_in_zone || zones[1].locked_in_zone);
    const auto bars = match.progress(*player);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].team_id, TEAM1);
    EXPECT_EQ(bars[1].team_id, TEAM2);
    EXPECT_EQ(bars[1].numerator, 0);
    // The denominator is the size of TEAM2's frozen cell set. It stays the same when blocks fall;
    // destruction moves the numerator.
    EXPECT_EQ(bars[1].denominator, 845);
    EXPECT_TRUE(bars[1].visible && bars[1].show_previous);
    EXPECT_FALSE(bars[1].show_as_percent || bars[1].show_particle);
    EXPECT_EQ(announcement_count(match.harness, *player, "DEMOLITION_START"), 1);
  }
  // The match clock started with the match and includes the build phase.
  const double remaining = *dem.countdown_seconds_remaining(match.harness.clock.wall());
  // About 30.02 s have passed by now, so roughly 869.98 s remain. A clock restarted at the end of
  // building would still read close to 900 and fail.
  EXPECT_NEAR(remaining, 900.0 - 30.0, 0.1);

  // Later spawns and joiners are released to the whole map.
  match.harness.clear_packets();
  // A respawn sends a lock of its own. It has to follow the current phase and not repeat the base
  // lock from the first spawn.
  match.harness.server->respawn_player(match.ann);
  match.harness.tick();
  ASSERT_EQ(match.locks(match.ann).size(), 1u);
  EXPECT_EQ(lock_bounds(match.locks(match.ann)[0]), WHOLE_MAP);
  match.harness.clear_packets();
  dem.reveal_to(match.harness.connection_of(match.ann));
  // Comparing the full list fixes both order and number: zones, then bars, then the lock. An extra
  // or missing packet fails it.
  EXPECT_EQ(
      packet_ids(match.harness, match.ann),
      (std::vector<int>{protocol::MinimapZone::ID, protocol::MinimapZone::ID, protocol::TeamProgress::ID,
                        protocol::TeamProgress::ID, protocol::LockToZone::ID}));
  EXPECT_EQ(lock_bounds(match.locks(match.ann)[0]), WHOLE_MAP);
}

TEST(DemolitionModeTest, WithoutABuildPhaseTheMatchStartsActiveAndNeverLocksToABase) {
  DemMatch match(0);
  DemolitionMode& dem = match.dem;
  EXPECT_EQ(dem.phase, "active");
  // Without a build phase the snapshot is taken at the start, so the cells are there after the
  // first tick.
  EXPECT_EQ(dem.objective_cells.at(TEAM2).size(), 845u);
  for (Player* player : {&match.ann, &match.bob}) {
    const auto locks = match.locks(*player);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(lock_bounds(locks[0]), WHOLE_MAP);
  }
  // 35 s goes beyond the default build length of 30 s. If the setting of 0 were ignored, the start
  // announcement or a base lock would show up within this time.
  match.harness.run_for(35.0);
  EXPECT_EQ(announcement_count(match.harness, match.ann, "DEMOLITION_START"), 0);
  for (const auto& lock : match.locks(match.ann)) EXPECT_EQ(lock_bounds(lock), WHOLE_MAP);
}

TEST(DemolitionModeTest, DestroyingEnemyObjectiveBlocksPays25PerFifty) {
  DemMatch match;
  // Own blocks and plain terrain pay nothing.
  match.destroy(match.ann, match.objective(TEAM1, 60));
  // This cell lies outside both bases, so it belongs to no objective set and must not add to the
  // credit.
  match.destroy(match.ann, {{300, 300, GROUND_Z}});
  EXPECT_TRUE(paid_for(match.harness, match.ann, DEM_DESTROY_SCORE_REASON).empty());

  // 49 blocks leave the credit one short of a payment, so the next single block shows exactly
  // where the threshold lies.
  match.destroy(match.ann, match.objective(TEAM2, 49));
  EXPECT_TRUE(paid_for(match.harness, match.ann, DEM_DESTROY_SCORE_REASON).empty());
  // Skips the 49 cells already gone and takes the fiftieth. That completes one full fifty and pays
  // 25.
  match.destroy(match.ann, match.objective(TEAM2, 1, 49));
  EXPECT_EQ(paid_for(match.harness, match.ann, DEM_DESTROY_SCORE_REASON), (std::vector<int>{25}));

  // 120 further blocks hold two full fifties, paid as one sum of 2 x 25 = 50, and the 20 left over
  // stay as credit.
  match.destroy(match.ann, match.objective(TEAM2, 120, 50));
  EXPECT_EQ(paid_for(match.harness, match.ann, DEM_DESTROY_SCORE_REASON), (std::vector<int>{25, 50}))
      << "one blast pays every full fifty at once";
  EXPECT_EQ(match.dem._destroy_progress.at(match.ann.id), 20);
  // 49 + 1 + 120 = 170 enemy blocks. The 60 blocks taken from the player's own base are left out
  // of this total.
  EXPECT_EQ(match.profile(match.ann, DEM_DAMAGE_TOTAL), 170);
  EXPECT_EQ(match.dem.destroyed_cells.at(TEAM2).size(), 170u);

  // The bots read the same sets in place.
  const DemolitionObjectiveView view = match.dem.demolition_objective_view();
  // Compares addresses, not contents: the view has to point at the mode's live set, so later
  // damage shows without building a new view.
  EXPECT_EQ(view.destroyed_cells.at(TEAM2), &match.dem.destroyed_cells.at(TEAM2));
  EXPECT_EQ(view.objective_cells.at(TEAM1)->size(), match.dem.objective_cells.at(TEAM1).size());
  EXPECT_EQ(view.base_zones.size(), match.dem.base_zones.size());

  // The bars follow, once per tick.
  const auto bars = match.progress(match.bob);
  ASSERT_FALSE(bars.empty());
  // Earlier ticks sent bars too, so the last packet is the one that holds the current state.
  EXPECT_EQ(bars.back().team_id, TEAM2);
  EXPECT_EQ(bars.back().numerator, 170);
}

TEST(DemolitionModeTest, RebuildingPaysOnlyForWhatTheEnemyDestroyed) {
  DemMatch match;
  // Two separate slices of the same base: cells 0 to 59 for damage by its own team and cells 60 to
  // 109 for damage by the enemy.
  const auto own_damage = match.objective(TEAM1, 60);
  const auto enemy_damage = match.objective(TEAM1, 50, 60);
  match.destroy(match.ann, own_damage);
  match.destroy(match.bob, enemy_damage);
  // Both kinds of damage count as destroyed, whoever caused them. The cause matters later, when
  // the repair is paid.
  EXPECT_EQ(match.dem.destroyed_cells.at(TEAM1).size(), 110u);

  // Repairing self-inflicted damage pays nothing; otherwise a team could earn points by breaking
  // and rebuilding its own base.
  match.rebuild(match.ann, own_damage);
  EXPECT_TRUE(paid_for(match.harness, match.ann, DEM_REPAIR_SCORE_REASON).empty());
  match.rebuild(match.ann, enemy_damage);
  EXPECT_EQ(paid_for(match.harness, match.ann, DEM_REPAIR_SCORE_REASON), (std::vector<int>{50}));
  // Just the 50 cells the enemy had destroyed reach the profile, although 110 were rebuilt.
  EXPECT_EQ(match.profile(match.ann, DEM_REPAIR_TOTAL), 50);
  EXPECT_TRUE(match.dem.destroyed_cells.at(TEAM1).empty());
  // The mark for self-inflicted damage goes away with the repair. If it stayed, a later enemy hit
  // on the same cell could be taken for the team's own.
  EXPECT_TRUE(match.dem._self_damaged.at(TEAM1).empty());

  // Building into the enemy's base repairs it, but pays nobody.
  const auto hole = match.objective(TEAM2, 50);
  // ann breaks TEAM2's blocks and puts them back herself. The cells leave the destroyed set, but
  // her repair pay stays at the single 50 from before.
  match.destroy(match.ann, hole);
  match.rebuild(match.ann, hole);
  EXPECT_TRUE(match.dem.destroyed_cells.at(TEAM2).empty());
  EXPECT_EQ(paid_for(match.harness, match.ann, DEM_REPAIR_SCORE_REASON), (std::vector<int>{50}));
}

TEST(DemolitionModeTest, TheRepairWarningGoesToTheDamagedTeamEachTimeItDropsTo75Percent) {
  DemMatch match;
  // 845 blocks: 211 destroyed leave 75.03 %, 212 leave 74.91 %.
  match.destroy(match.ann, match.objective(TEAM2, 211));
  EXPECT_EQ(announcement_count(match.harness, match.bob, "REPAIR_BASE"), 0);
  // The 212th block takes the share from 634/845 to 633/845, just below 75 %, which is what
  // triggers the warning.
  match.destroy(match.ann, match.objective(TEAM2, 1, 211));
  EXPECT_EQ(announcement_count(match.harness, match.bob, "REPAIR_BASE"), 1);
  EXPECT_EQ(announcement_count(match.harness, match.ann, "REPAIR_BASE"), 0);
  // With 312 blocks gone the base is still below the threshold, and the active flag holds back a
  // second warning.
  match.destroy(match.ann, match.objective(TEAM2, 100, 212));
  EXPECT_EQ(announcement_count(match.harness, match.bob, "REPAIR_BASE"), 1) << "once per drop";

  // Restores cells 211 to 311, which brings the damage back to 211 blocks and the share to 75.03
  // %. Crossing back above the threshold clears the flag.
  match.rebuild(match.bob, match.objective(TEAM2, 101, 211));
  EXPECT_FALSE(match.dem._repair_warning_active.at(TEAM2));
  // The same block is destroyed again. As the warning was re-armed, this new drop announces it a
  // second time.
  match.destroy(match.ann, match.objective(TEAM2, 1, 211));
  EXPECT_EQ(announcement_count(match.harness, match.bob, "REPAIR_BASE"), 2);
}

TEST(DemolitionModeTest, KillsNearTheBasesPayDefendAndAssault) {
  DemMatch match;
  // Gives a point dx blocks along x from a base's centre and 2 blocks above it, as z falls with
  // height.
  const auto near = [&](int team, double dx) {
    const auto& c = match.dem.base_zones.at(team).center;
    return std::array<double, 3>{c[0] + dx, c[1], c[2] - 2.0};
  };
  const std::array<double, 3> far{256.0, 100.0, GROUND_Z - 2.25};
  struct Case {
    std::array<double, 3> killer_at;
    std::array<double, 3> victim_at;
    int reason;  // 0: no event
    int points;
  };
  // ann of TEAM1 is the killer throughout, so TEAM1's base is the one she defends and TEAM2's the
  // one she assaults. Victims at offsets 15 and 25 lie on either side of the defend range; the
  // killer at 18 is still inside the assault range.
  const Case cases[] = {
      {far, near(TEAM1, 15.0), DEM_DEFEND_SCORE_REASON, 100},
      {near(TEAM2, -18.0), far, DEM_ASSAULT_SCORE_REASON, 50},
      {far, near(TEAM2, 5.0), 0, 0},  // the victim at its own base: nothing of the mode
      {far, near(TEAM1, 25.0), 0, 0},
  };
  for (const Case& c : cases) {
    match.harness.clear_packets();
    // The positions are set and the kill is reported with no tick between, so nothing can move the
    // players before the distances are measured.
    match.ann.set_position(c.killer_at[0], c.killer_at[1], c.killer_at[2]);
    match.bob.set_position(c.victim_at[0], c.victim_at[1], c.victim_at[2]);
    match.dem.on_player_kill(&match.ann, &match.bob, WEAPON_KILL);
    // Both reasons are checked in each case. A defend kill must not also pay assault, and a case
    // with reason 0 expects neither.
    for (int reason : {DEM_DEFEND_SCORE_REASON, DEM_ASSAULT_SCORE_REASON}) {
      const std::vector<int> expected = reason == c.reason ? std::vector<int>{c.points} : std::vector<int>{};
      EXPECT_EQ(paid_for(match.harness, match.ann, reason), expected) << reason;
    }
    EXPECT_FALSE(paid_for(match.harness, match.ann, KILL_SCORE_REASON).empty()) << "the generic kill score";
  }
  // A team kill earns no defend event.
  Player& amy = match.harness.add_player("Amy", TEAM1);
  // amy stands one block from the centre, well within defend range, so it is her team and not the
  // distance that rules out the payment.
  amy.set_position(near(TEAM1, 1.0)[0], near(TEAM1, 1.0)[1], near(TEAM1, 1.0)[2]);
  match.harness.clear_packets();
  match.dem.on_player_kill(&match.ann, &amy, WEAPON_KILL);
  EXPECT_TRUE(paid_for(match.harness, match.ann, DEM_DEFEND_SCORE_REASON).empty());
}

TEST(DemolitionModeTest, AFallenBaseHearsTheSirenTakesTheStrikeAndLoses) {
  DemMatch match;
  // The third argument makes this player a bot. It plays for the winning side and is there to
  // check who gets a camera.
  Player& bot = match.harness.add_player("Bot", TEAM1, true);
  match.harness.tick();
  match.harness.clear_packets();
  // All 845 blocks go in one event, so the base falls within a single tick.
  match.destroy(match.ann, match.all_objective(TEAM2));
  DemolitionMode& dem = match.dem;
  EXPECT_EQ(dem.phase, "airstrike");
  EXPECT_EQ(dem._destroyed_teams, (std::vector<int>{TEAM2}));
  EXPECT_EQ(match.sounds(match.ann), (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID}));
  const auto bars = match.progress(match.bob);
  // One bar per team. The record was cleared before the blast, so a second broadcast in the same
  // tick would raise the count to four.
  ASSERT_EQ(bars.size(), 2u) << "one broadcast in the tick of the fall";
  EXPECT_EQ(bars[1].numerator, 845);

  // Repairs in the wait change nothing of the outcome.
  match.rebuild(match.bob, match.objective(TEAM2, 10));
  // With the tick used by rebuild, about 4.92 s have passed since the fall: still short of the
  // strike, so there is no camera and no projectile.
  match.harness.run_for(4.9);
  EXPECT_TRUE(match.focus(match.ann).empty());
  EXPECT_TRUE(match.harness.server->projectile_engine->projectiles.empty());
  // Moves the time to about 5.12 s after the fall, past the five-second wait.
  match.harness.run_for(0.2);
  EXPECT_TRUE(dem._strike_launched);
  EXPECT_EQ(match.sounds(match.ann),
            (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, AIRSTRIKE_FLYBY_SOUND_ID}))
      << "the strike skips its own siren";
  EXPECT_EQ(match.focus(match.ann), (std::vector<std::array<float, 3>>{match.centre(TEAM2)}));
  EXPECT_EQ(match.focus(match.bob), (std::vector<std::array<float, 3>>{match.centre(TEAM2)}));
  EXPECT_TRUE(match.focus(bot).empty()) << "bots have no camera";
  // The point comes with the strike and reaches the score limit of 1, but the round stays open
  // until the strike has played out.
  EXPECT_EQ(match.harness.server->teams.at(TEAM1)->score, 1);
  bool team_row = false;
  for (const ScoreRow& row : score_rows(match.harness, match.bob))
    team_row |= row.type == SCORE_TEAM && row.reason == DEM_DESTROY_SCORE_REASON && row.value == 1;
  EXPECT_TRUE(team_row);
  EXPECT_FALSE(dem.ended);

  // About 7.8 s after the fall the round is still running; the next 0.3 s goes past eight seconds,
  // three after the strike, and ends it.
  match.harness.run_for(2.7);
  EXPECT_FALSE(dem.ended);
  match.harness.run_for(0.3);
  EXPECT_TRUE(dem.ended);
  const std::string winner = match.harness.server->teams.at(TEAM1)->name;
  // The announcement's parameter is the name of the winning team, although the message id speaks
  // of a defeat.
  EXPECT_TRUE(was_announced(match.harness, match.bob, "TEAM_DEFEAT", {winner}));
  EXPECT_EQ(dem.end_message_id(TEAM1), DEMOLITION_END_MESSAGE);
}

TEST(DemolitionModeTest, BothBasesFallingInOneTickDrawWithEachCameraOnTheBaseItDestroyed) {
  DemMatch match;
  // The cells of both bases go into one list and one event, so both fall in the same tick. Two
  // separate calls to destroy would be a tick apart.
  auto both = match.all_objective(TEAM1);
  const auto second = match.all_objective(TEAM2);
  both.insert(both.end(), second.begin(), second.end());
  match.harness.clear_packets();
  match.destroy(match.ann, both);
  EXPECT_EQ(match.dem._destroyed_teams, (std::vector<int>{TEAM1, TEAM2}));
  // One siren for each fallen base, even in the same tick.
  EXPECT_EQ(match.sounds(match.ann),
            (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, AIRSTRIKE_SIREN_ONESHOT_SOUND_ID}));
  match.harness.run_for(5.1);
  // Each team looks at the enemy base: ann of TEAM1 at TEAM2's centre and bob at TEAM1's.
  EXPECT_EQ(match.focus(match.ann), (std::vector<std::array<float, 3>>{match.centre(TEAM2)}));
  EXPECT_EQ(match.focus(match.bob), (std::vector<std::array<float, 3>>{match.centre(TEAM1)}));
  // Neither side scores when both bases fall together. A point for either would break the draw.
  EXPECT_EQ(match.harness.server->teams.at(TEAM1)->score, 0);
  EXPECT_EQ(match.harness.server->teams.at(TEAM2)->score, 0);
  match.harness.run_for(3.1);
  EXPECT_TRUE(match.dem.ended);
  EXPECT_EQ(announcement_count(match.harness, match.ann, "GAME_DRAWN"), 1);
  EXPECT_EQ(announcement_count(match.harness, match.ann, "TEAM_DEFEAT"), 0);
  // An empty winner stands for a draw and selects the draw message in place of the mode's own end
  // message.
  EXPECT_EQ(match.dem.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
}

// TEAM2's base authored in the open sky holds no block: it never falls and keeps its whole share.
ModeHarness::Options sky_base_options(std::function<void(ServerConfig&)> configure) {
  ModeHarness::Options options = dem_options(0, ObjectiveMap::authored_bases, std::move(configure));
  // The previous preparation step is copied before it is replaced, so that the new one can run it
  // first and then change its result.
  auto bases = options.prepare_world;
  options.prepare_world = [bases](TumbleforgeServer& server) {
    bases(server);
    WorldManager& world = *server.world_manager;
    // TEAM1's zone is passed back unchanged while TEAM2's is replaced by one around (400, 256),
    // from z 10 to 20 and reaching 6 blocks to each side.
    author_base_zones(world, world.map_metadata.base_zones[TEAM1].front(),
                      authored_base_zone(world, TEAM2, 400, 256, 10, 20, 6));
  };
  return options;
}

TEST(DemolitionModeTest, AtTimeOutTheSmallerDestroyedShareWinsAndEqualSharesDraw) {
  struct Case {
    bool sky_base;
    size_t team1_destroyed;
    size_t team2_destroyed;
    std::optional<int> winner;
  };
  // The team that lost the smaller share wins: 100 against 50 goes to TEAM2. With the sky base,
  // TEAM2 has nothing to lose, so a single TEAM1 block decides the match, and no damage at all is
  // a draw.
  const Case cases[] = {
      {false, 100, 50, TEAM2},    {false, 10, 200, TEAM1}, {false, 30, 30, std::nullopt},
      {true, 0, 0, std::nullopt}, {true, 1, 0, TEAM2},
  };
  for (const Case& c : cases) {
    // A 20 s limit brings the time-out within reach without simulating the default 900 s.
    auto short_clock = [](ServerConfig& config) {
      set_mode_overlay(config, "dem", "time_limit", ConfigValue::make_integer(20));
    };
    DemMatch match(c.sky_base ? sky_base_options(short_clock)
                              : dem_options(0, ObjectiveMap::authored_bases, short_clock));
    if (c.sky_base) {
      // Confirms the premise of the sky cases: the zone exists but its snapshot is empty.
      EXPECT_TRUE(match.dem.objective_cells.at(TEAM2).empty());
      EXPECT_EQ(match.dem.base_zones.at(TEAM2).bounds.z1, 20);
    }
    // Each base is damaged by the opposing player. A count of 0 sends no event, so an untouched
    // base stays untouched.
    if (c.team1_destroyed > 0) match.destroy(match.bob, match.objective(TEAM1, c.team1_destroyed));
    if (c.team2_destroyed > 0) match.destroy(match.ann, match.objective(TEAM2, c.team2_destroyed));
    // The setup took at most three ticks, so the clock is now just past 19 s. The following 1.1 s
    // crosses the limit of 20.
    match.harness.run_for(19.0);
    EXPECT_FALSE(match.dem.ended);
    match.harness.run_for(1.1);
    ASSERT_TRUE(match.dem.ended);
    EXPECT_EQ(match.dem.phase, "active") << "an empty base never falls";
    if (c.winner) {
      const std::string name = match.harness.server->teams.at(*c.winner)->name;
      EXPECT_TRUE(was_announced(match.harness, match.ann, "TEAM_DEFEAT", {name})) << c.team1_destroyed;
      EXPECT_EQ(match.dem.end_message_id(c.winner), DEMOLITION_END_MESSAGE);
    } else {
      EXPECT_EQ(announcement_count(match.harness, match.ann, "GAME_DRAWN"), 1) << c.team1_destroyed;
    }
  }
}

// Covers the fallback when the map has no authored zones: the mode places a volume at each team's
// anchor and takes the surface blocks as the objective.
TEST(DemolitionModeTest, AMapWithoutAuthoredBasesUsesAnchorVolumesWithTheirTopTwentyFiveBlocks) {
  LogCapture log;
  DemMatch match(0, ObjectiveMap::no_bases);
  DemolitionMode& dem = match.dem;
  EXPECT_TRUE(log.contains("has no complete Demolition sidecar; using dry team-anchor volumes"));
  for (int team : {TEAM1, TEAM2}) {
    EXPECT_FALSE(dem._authored_base.at(team));
    const Bounds& box = dem.base_zones.at(team).bounds;
    EXPECT_EQ(box.x1 - box.x0, 20);
    EXPECT_EQ(box.z1 - box.z0, 17);
    const auto& cells = dem.objective_cells.at(team);
    // Checked with ASSERT because the loop below would pass without testing anything if the set
    // were empty.
    ASSERT_EQ(cells.size(), 25u);
    // Each cell must be the block at its column's height, so the objective is made of surface
    // blocks that players can reach.
    for (const voxel::Cell& cell : cells) EXPECT_EQ(cell.z, match.world().get_height(cell.x, cell.y));
  }
}

TEST(DemolitionModeTest, ALeaverTakesItsPartialCreditAlong) {
  DemMatch match;
  // 40 blocks leave an unpaid credit, ten short of a payment.
  match.destroy(match.ann, match.objective(TEAM2, 40));
  // The id is read before the disconnect, as the reference should not be used afterwards.
  const int id = match.ann.id;
  match.harness.disconnect(match.ann);
  Player& cat = match.harness.add_player("Cat", TEAM1);
  // The test depends on the id being reused. With a new id, old credit could survive without being
  // noticed.
  ASSERT_EQ(cat.id, id);
  // Ten more blocks would complete the fifty if the credit of 40 had been inherited. No pay and a
  // progress of 10 show that it was dropped.
  match.destroy(cat, match.objective(TEAM2, 10, 40));
  EXPECT_TRUE(paid_for(match.harness, cat, DEM_DESTROY_SCORE_REASON).empty());
  EXPECT_EQ(match.dem._destroy_progress.at(id), 10);
}

TEST(DemolitionModeTest, LeavingTheModeInTheBuildPhaseReleasesLocksAndClearsTheZones) {
  DemMatch match(30);
  match.harness.clear_packets();
  // Leaves the mode directly while both players are still locked to their bases, so the release
  // has to come from deactivate and not from the end of the phase.
  match.dem.deactivate();
  EXPECT_EQ(match.dem.phase, "waiting");
  ASSERT_EQ(match.locks(match.ann).size(), 1u);
  EXPECT_EQ(lock_bounds(match.locks(match.ann)[0]), WHOLE_MAP);
  // One clear for each base zone, so no marker stays on the minimap.
  EXPECT_EQ(match.harness.packets(match.ann, protocol::MinimapZoneClear::ID).size(), 2u);
  // The mode gives up its listener for world changes. If the registration survived, later edits
  // could still reach a mode that has ended.
  EXPECT_FALSE(match.dem._mutation_listener_token.has_value());
}

}  // namespace
}  // namespace tf::test
