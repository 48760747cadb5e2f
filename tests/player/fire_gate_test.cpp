#include "player/fire_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"

#include "player/player_fixture.h"

namespace tf {
namespace {

constexpr double T = 1000.0;

struct Gate : test::PlayerServerFixture {
  Player& shooter(int tool = RIFLE_TOOL, bool bot = false) {
    const int id = static_cast<int>(players_added++);
    Player& p = add_human(id, "p" + std::to_string(id));
    p.is_bot = bot;
    p.spawn(10.5, 10.5, 30.0);
    p.set_tool(tool);
    return p;
  }
  // The client has produced frames up to `label`.
  static void client_at(Player& p, long long label) {
    p.record_input_frame(label, MovementFlags{}, Vec3d{1.0, 0.0, 0.0}, std::nullopt, std::nullopt);
  }
  std::size_t players_added = 0;
};

TEST(FireGate, WeaponProfilesTheCasesRelyOn) {
  const WeaponProfile& rifle = *find_hitscan_profile(RIFLE_TOOL);
  EXPECT_EQ(rifle.clip_size, 10);
  EXPECT_EQ(rifle.reload_time, 2.5);
  EXPECT_EQ(rifle.fire_interval, 0.5);
  EXPECT_FALSE(rifle.clip_reload);
  const WeaponProfile& shotgun = *find_hitscan_profile(SHOTGUN_TOOL);
  EXPECT_EQ(shotgun.clip_size, 5);
  EXPECT_EQ(shotgun.reload_time, 0.5);
  EXPECT_TRUE(shotgun.clip_reload);
}

TEST(FireGate, AnEmptyClipRefusesUntilAReloadIsDue) {
  Gate g;
  Player& p = g.shooter();
  p.ammo_clip = 0;
  EXPECT_FALSE(p.can_fire(T));
  EXPECT_FALSE(p.consume_shot(T));
  EXPECT_EQ(p.ammo_clip, 0);
  EXPECT_EQ(p._action_lanes.lanes().count(FIRE_LANE), 0U);  // a refusal before the lane moves nothing
}

TEST(FireGate, AShotAgainstARunningReload) {
  struct Case {
    const char* name;
    int tool;
    int clip;
    double ends_in;  // seconds from the shot to the end of the current cycle
    bool admitted;
    int clip_after;
    int reserve_change;
  };
  const std::vector<Case> cases = {
      {"rifle, empty, cycle ends within the grace: loaded, then one shot", RIFLE_TOOL, 0, 0.3, true, 9, -10},
      {"rifle, four loaded, mid-reload: refused", RIFLE_TOOL, 4, 1.0, false, 4, 0},
      {"rifle, four loaded, just within the grace", RIFLE_TOOL, 4, 0.34, true, 9, -6},
      {"shotgun, two in, third shell pending: fires, shell stays", SHOTGUN_TOOL, 2, 0.4, true, 1, 0},
      {"shotgun, empty, shell pending: refused", SHOTGUN_TOOL, 0, 0.4, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    Player& p = g.shooter(c.tool);
    p.ammo_clip = c.clip;
    const int reserve = p.ammo_reserve;
    p.reloading = true;
    p.reload_end_time = T + c.ends_in;
    EXPECT_EQ(p.consume_shot(T), c.admitted);
    EXPECT_EQ(p.ammo_clip, c.clip_after);
    EXPECT_EQ(p.ammo_reserve - reserve, c.reserve_change);
    EXPECT_EQ(p.reloading, !c.admitted);
  }
}

TEST(FireGate, ReloadRequestsWhileAReloadRuns) {
  Gate g;
  Player& shotgun = g.shooter(SHOTGUN_TOOL);
  shotgun.ammo_clip = 1;
  ASSERT_TRUE(shotgun.start_reload(T));
  EXPECT_EQ(shotgun.reload_end_time, T + 0.5);
  EXPECT_TRUE(shotgun.start_reload(T + 0.2));  // acknowledged, chain not restarted
  EXPECT_EQ(shotgun.reload_end_time, T + 0.5);
  // The chain loads one shell per cycle, paced from the previous end.
  EXPECT_FALSE(shotgun._advance_reload(T + 1.2));
  EXPECT_EQ(shotgun.ammo_clip, 3);
  EXPECT_EQ(shotgun.reload_end_time, T + 1.5);

  Player& rifle = g.shooter(RIFLE_TOOL);
  rifle.ammo_clip = 3;
  ASSERT_TRUE(rifle.start_reload(T));
  EXPECT_FALSE(rifle.start_reload(T + 1.0));
  EXPECT_EQ(rifle.reload_end_time, T + 2.5);

  Player& full = g.shooter(RIFLE_TOOL);
  EXPECT_FALSE(full.start_reload(T));  // nothing to load
  full.ammo_clip = 0;
  full.ammo_reserve = 0;
  EXPECT_FALSE(full.start_reload(T));  // nothing to load from
}

// The client's reload packet carries no label; when it is delayed the
// server's timer ends late, but the shot's own label proves the reload done.
TEST(FireGate, AReloadIsProvenDoneByTheShotsFrameLabel) {
  struct Case {
    long long after_empty;
    bool reload_started;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {179, true, true},
      {178, true, false},
      {179, false, false},  // no reload running at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("label L + " + std::to_string(c.after_empty));
    Gate g;
    Player& p = g.shooter();
    const long long L = 1000;
    Gate::client_at(p, L);
    p.ammo_clip = 1;
    ASSERT_TRUE(p.consume_shot(T, std::nullopt, L));
    ASSERT_EQ(p.ammo_clip, 0);
    ASSERT_EQ(p._auto_reload_floor, (std::pair<int, long long>{RIFLE_TOOL, L + 30}));
    if (c.reload_started) {
      ASSERT_TRUE(p.start_reload(T + 0.8));  // the late reload request
    }
    Gate::client_at(p, L + c.after_empty);
    // 1.2 s after the shot the server's own timer is far from done.
    EXPECT_EQ(p.consume_shot(T + 1.2, std::nullopt, L + c.after_empty), c.admitted);
    EXPECT_EQ(p.ammo_clip, c.admitted ? 9 : 0);
  }
}

TEST(FireGate, AnImplausibleLabelNeitherSetsTheFloorNorProvesTheReload) {
  Gate g;
  Player& p = g.shooter();
  Gate::client_at(p, 100);
  p.ammo_clip = 1;
  ASSERT_TRUE(p.consume_shot(T, std::nullopt, 104));  // more than 3 ahead of the newest frame
  EXPECT_FALSE(p._auto_reload_floor.has_value());
}

TEST(FireGate, TheFireLanePacesHumansByLabelOrArrival) {
  struct Case {
    long long label_gap;
    double arrival_gap;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {29, 0.1, false},
      {30, 0.1, true},                // by label
      {29, 0.49, true},               // by arrival, within the grace
      {29, 0.45, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("labels " + std::to_string(c.label_gap) + " apart, arrivals " + std::to_string(c.arrival_gap));
    Gate g;
    Player& p = g.shooter();
    Gate::client_at(p, 100 + c.label_gap);
    ASSERT_TRUE(p.consume_shot(T, std::nullopt, 100));
    EXPECT_EQ(p.can_fire(T + c.arrival_gap, std::nullopt, 100 + c.label_gap), c.admitted);
    EXPECT_EQ(p.consume_shot(T + c.arrival_gap, std::nullopt, 100 + c.label_gap), c.admitted);
    EXPECT_EQ(p.ammo_clip, c.admitted ? 8 : 9);
  }
}

TEST(FireGate, ABotIsGatedByItsNextShotTimeAlone) {
  Gate g;
  Player& bot = g.shooter(RIFLE_TOOL, true);
  ASSERT_TRUE(bot.consume_shot(T));
  EXPECT_EQ(bot.next_shot_time, T + 0.5);
  EXPECT_FALSE(bot.consume_shot(T + 0.4));
  EXPECT_TRUE(bot.consume_shot(T + 0.49));
  EXPECT_EQ(bot.next_shot_time, T + 1.0);  // paced from the previous due time
  EXPECT_TRUE(bot._action_lanes.lanes().empty());
  EXPECT_FALSE(bot._auto_reload_floor.has_value());
}

TEST(FireGate, MeleeSwingsTakeNoRounds) {
  Gate g;
  Player& p = g.shooter(SPADE_TOOL);
  p.ammo_clip = 0;
  EXPECT_TRUE(p.consume_shot(T));
  EXPECT_EQ(p.ammo_clip, 0);
  EXPECT_TRUE(p.get_weapon_profile().is_melee);
  EXPECT_FALSE(p.consume_shot(T + 0.05));  // the swing paces the shared fire lane
}

TEST(FireGate, AReloadThatEndsByTimeIsAnnouncedOnTheNextTick) {
  Gate g;
  Player& p = g.shooter();
  p.ammo_clip = 2;
  ASSERT_TRUE(p.start_reload(g.clock.monotonic()));
  g.clock.advance(1.0);
  p.simulate_tick(1.0 / 60.0);  // no frames: the body is frozen, the reload still runs
  EXPECT_TRUE(p.reloading);
  g.clock.advance(1.5);
  p.simulate_tick(1.0 / 60.0);
  EXPECT_FALSE(p.reloading);
  EXPECT_EQ(p.ammo_clip, 10);
  EXPECT_EQ(p.ammo_reserve, 22);
  ASSERT_EQ(g.peer_of(0).count_id(76), 1);
  p.simulate_tick(1.0 / 60.0);
  EXPECT_EQ(g.peer_of(0).count_id(76), 1);  // once
}

TEST(FireGate, LauncherReloadRequests) {
  Gate g;
  for (const int tool : {GRENADE_LAUNCHER_WEAPON_TOOL, MINE_LAUNCHER_TOOL, UGC_DRILLGUN_TOOL}) {
    SCOPED_TRACE(tool);
    Player& p = g.shooter();
    p.set_tool(tool, true);
    p._launcher_rounds[tool] = {0, T};
    EXPECT_FALSE(p.start_reload(T + 0.1));  // not a weapon tool: never relayed
  }
  Player& rocket = g.shooter();
  rocket.set_tool(RPG_TOOL, true);
  EXPECT_FALSE(rocket.start_reload(T));  // clip full
  ASSERT_TRUE(rocket.consume_oriented_item(RPG_TOOL, T));
  EXPECT_TRUE(rocket.start_reload(T + 0.5));
  EXPECT_FALSE(rocket.reloading);  // relayed only; the clip is inferred from time
  rocket.oriented_stock[RPG_TOOL] = 0;
  EXPECT_FALSE(rocket.start_reload(T + 0.5));  // nothing left to load
}

}  // namespace
}  // namespace tf
