#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "combat/escape_watch.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "modes/escape_watch_pass.h"
#include "modes/objective_guard.h"
#include "modes/tdm_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "support/mode_harness.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// A deathmatch whose objective players and own markers the test chooses.
class WatchedMode final : public TDMMode {
 public:
  explicit WatchedMode(TumbleforgeServer& server) : TDMMode(server) {}
  std::set<int> objective;
  std::set<int> marked;
  bool throw_in_hooks = false;
  bool mode_marks_player(const Player& p) override {
    if (throw_in_hooks) throw std::runtime_error("hook");
    return marked.contains(p.id);
  }
  bool escape_watch_objective_player(const Player& p) override {
    if (throw_in_hooks) throw std::runtime_error("hook");
    return objective.contains(p.id);
  }
};

struct WatchMatch {
  test::ModeHarness h;
  WatchedMode* mode = nullptr;
  Player* runner = nullptr;
  Player* watcher = nullptr;
  double t0 = 0.0;

  WatchMatch() {
    auto owned = std::make_unique<WatchedMode>(*h.server);
    mode = owned.get();
    h.server->mode = std::move(owned);
    mode->on_mode_start();
    runner = &h.add_player("runner", TEAM1);
    watcher = &h.add_player("watcher", TEAM2);
    t0 = h.clock.monotonic();
    h.clear_packets();
  }
  void pass(double at, bool force = false) { escape_watch::tick(*h.server, mode, t0 + at, force); }
  void place(Player& p, double x, double y, double z) {
    p.x = x;
    p.y = y;
    p.z = z;
  }
  // The (player id, visibility) markers the watcher was sent, then forgotten.
  std::vector<std::pair<int, bool>> markers() {
    std::vector<std::pair<int, bool>> out;
    for (const auto& packet : h.packets(*watcher, protocol::ChangePlayer::ID)) {
      const auto change = packet.as<protocol::ChangePlayer>();
      EXPECT_EQ(change.type, SET_HIGH_MINIMAP_VISIBILITY);
      out.emplace_back(change.player_id, change.high_minimap_visibility);
    }
    h.clear_packets();
    return out;
  }
  // Solid ground around (x, y, z) with an air shaft of `cells` cells at the body.
  void seal_in_pocket(int x, int y, int z, int cells) {
    auto& map = *h.server->world_manager->map;
    for (int dx = -3; dx <= 3; ++dx)
      for (int dy = -3; dy <= 3; ++dy) map.fill_column(x + dx, y + dy, z - 10, MAP_Z - 1);
    for (int i = 0; i < cells; ++i) map.remove_point(x, y, z + i);
  }
};

using Markers = std::vector<std::pair<int, bool>>;

TEST(EscapeWatchPass, OutOfBoundsShowsAtOnceAndClearsAfterTwoCleanChecks) {
  WatchMatch m;
  const int id = m.runner->id;
  const double x = m.runner->x, y = m.runner->y, z = m.runner->z;
  m.place(*m.runner, -4.0, 100.0, 100.0);
  m.pass(0.0);
  EXPECT_EQ(m.markers(), (Markers{{id, true}}));
  EXPECT_EQ(escape_watch::is_flagged(*m.h.server, *m.runner), ESCAPE_OUT_OF_BOUNDS);
  // A flagged player never counts toward holding an objective zone.
  EXPECT_FALSE(presence_eligible(*m.h.server, *m.runner));
  EXPECT_TRUE(presence_eligible(*m.h.server, *m.watcher));
  m.pass(0.5);  // throttled: nothing happens before the next check
  m.place(*m.runner, x, y, z);
  m.pass(0.9);
  EXPECT_EQ(escape_watch::is_flagged(*m.h.server, *m.runner), ESCAPE_OUT_OF_BOUNDS);
  m.pass(1.0);
  EXPECT_TRUE(m.markers().empty());
  EXPECT_TRUE(escape_watch::is_flagged(*m.h.server, *m.runner).has_value());
  m.pass(2.0);
  EXPECT_EQ(m.markers(), (Markers{{id, false}}));
  EXPECT_FALSE(escape_watch::is_flagged(*m.h.server, *m.runner).has_value());
}

TEST(EscapeWatchPass, SkyNeedsItsHoldTimeAndAFlaggedPlayerFollowsANewCondition) {
  WatchMatch m;
  const int id = m.runner->id;
  // A flight of 4.5 s above the map top is never revealed.
  m.place(*m.runner, 100.5, 100.5, -3.0);
  for (double t = 0.0; t <= 4.5; t += 1.0) m.pass(t);
  m.place(*m.runner, 100.5, 100.5, 50.0);
  m.pass(5.0);
  EXPECT_TRUE(m.markers().empty());
  // One past 5 s is revealed at the first check at or after 5 s.
  m.place(*m.runner, 100.5, 100.5, -3.0);
  for (double t = 6.0; t < 11.0; t += 1.0) m.pass(t);
  EXPECT_TRUE(m.markers().empty());
  m.pass(11.0);
  EXPECT_EQ(m.markers(), (Markers{{id, true}}));
  // Sky to below the floor: still flagged, now for the new condition, no new marker.
  m.place(*m.runner, 100.5, 100.5, 239.5);
  m.pass(12.0);
  EXPECT_TRUE(m.markers().empty());
  EXPECT_EQ(escape_watch::is_flagged(*m.h.server, *m.runner), ESCAPE_BELOW_FLOOR);
}

TEST(EscapeWatchPass, OnlyAnObjectivePlayerSealedInAPocketIsRevealed) {
  WatchMatch m;
  m.seal_in_pocket(200, 200, 100, 3);
  m.place(*m.runner, 200.5, 200.5, 100.0);
  m.place(*m.watcher, 202.5, 200.5, 100.0);  // inside the ground: embedded, not the subject here
  for (double t = 0.0; t <= 10.0; t += 1.0) m.pass(t);
  for (const auto& [who, shown] : m.markers()) EXPECT_NE(who, m.runner->id);

  m.mode->objective.insert(m.runner->id);
  for (double t = 11.0; t < 15.0; t += 1.0) m.pass(t);
  for (const auto& [who, shown] : m.markers()) EXPECT_NE(who, m.runner->id);
  m.pass(16.0);
  EXPECT_EQ(m.markers(), (Markers{{m.runner->id, true}}));
  EXPECT_EQ(escape_watch::is_flagged(*m.h.server, *m.runner), ESCAPE_ENTOMBED);
}

TEST(EscapeWatchPass, MarkersTheModeOwnsAreLeftAloneUntilItClearsThem) {
  WatchMatch m;
  const int id = m.runner->id;
  m.mode->marked.insert(id);  // a crowned VIP
  m.place(*m.runner, -4.0, 100.0, 100.0);
  m.pass(0.0);
  EXPECT_TRUE(m.markers().empty());
  EXPECT_TRUE(escape_watch::is_flagged(*m.h.server, *m.runner).has_value());
  m.mode->marked.clear();  // the mode takes its crown off while he is still out
  m.pass(1.0);
  EXPECT_EQ(m.markers(), (Markers{{id, true}}));
  // Back in, with the mode marking him again: the clear leaves its marker.
  m.mode->marked.insert(id);
  m.place(*m.runner, 100.5, 100.5, 50.0);
  m.pass(2.0);
  m.pass(3.0);
  EXPECT_TRUE(m.markers().empty());
  EXPECT_FALSE(escape_watch::is_flagged(*m.h.server, *m.runner).has_value());
}

TEST(EscapeWatchPass, DeathJoinersAndANewModeHandleTheMarkers) {
  WatchMatch m;
  const int id = m.runner->id;
  m.place(*m.runner, -4.0, 100.0, 100.0);
  m.pass(0.0);
  m.markers();
  // A late joiner sees the flagged player's marker.
  escape_watch::reveal_to(*m.h.server, m.h.connection_of(*m.watcher));
  EXPECT_EQ(m.markers(), (Markers{{id, true}}));
  // Death drops the track and hides the marker.
  m.runner->alive = false;
  m.pass(1.0);
  EXPECT_EQ(m.markers(), (Markers{{id, false}}));
  EXPECT_FALSE(escape_watch::is_flagged(*m.h.server, *m.runner).has_value());
  // A new mode object starts a fresh state after hiding the old markers.
  m.runner->alive = true;
  m.pass(2.0);
  EXPECT_EQ(m.markers(), (Markers{{id, true}}));
  auto next = std::make_unique<WatchedMode>(*m.h.server);
  escape_watch::tick(*m.h.server, next.get(), m.t0 + 2.1);
  EXPECT_EQ(m.markers(), (Markers{{id, false}, {id, true}}));
}

TEST(EscapeWatchPass, SwitchedOffOrFailingHooksChangeNothingElse) {
  WatchMatch m;
  m.place(*m.runner, -4.0, 100.0, 100.0);
  m.mode->escape_watch_enabled = false;
  m.pass(0.0);
  EXPECT_TRUE(m.markers().empty());
  m.mode->escape_watch_enabled = true;
  m.h.server->config.escape_watch_enabled = false;
  m.pass(0.0);
  EXPECT_TRUE(m.markers().empty());
  m.h.server->config.escape_watch_enabled = true;
  // Throwing hooks count as false: the out-of-bounds player is still shown.
  m.mode->throw_in_hooks = true;
  m.pass(0.0);
  EXPECT_EQ(m.markers(), (Markers{{m.runner->id, true}}));
}

TEST(EscapeWatchPass, TheModeTickRunsTheWatch) {
  WatchMatch m;
  m.place(*m.runner, -4.0, 100.0, 100.0);
  m.h.tick();
  bool shown = false;
  for (const auto& [who, visible] : m.markers()) shown = shown || (who == m.runner->id && visible);
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace tf
