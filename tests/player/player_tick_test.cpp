/*
 * Checks what one server tick does with a player's queued input frames: which label it consumes,
 * which buttons and aim the step uses, and what happens when frames are lost, stop coming or pile
 * up. Tests queue labelled frames with frame() and then call tick(), which moves the tick counter
 * and the clock before simulate_tick(). last_applied_input_loop is the cursor that the cases
 * follow, next to counters for refilled, starved and dropped input. The last cases cover the
 * hitbox history that each tick leaves for rewinding, and the server phase that steps all players.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/server_world.h"
#include "core/tick_scheduler.h"
#include "combat/lag_compensation.h"
#include "gamedata/enums.h"
#include "player/player.h"

#include "player/player_fixture.h"

namespace tf {
namespace {

constexpr double DT = 1.0 / 60.0;
// Eye height with the feet on the flat ground; a body spawned here does not start with a fall.
constexpr double STANDING_EYE_Z = WorldManager::FLAT_MAP_Z - 2.25;
// North is towards smaller y, so walking north is seen as a falling y.
const Vec3d NORTH = {0.0, -1.0, 0.0};
const Vec3d EAST = {1.0, 0.0, 0.0};

MovementFlags buttons(std::initializer_list<std::size_t> down) {
  MovementFlags flags{};
  for (std::size_t index : down) flags[index] = true;
  return flags;
}
// Positions in MovementFlags, passed to buttons().
constexpr std::size_t UP = 0, CROUCH = 5;

ActionFlags actions(std::initializer_list<std::size_t> down) {
  ActionFlags flags{};
  for (std::size_t index : down) flags[index] = true;
  return flags;
}

// The generated flat map and humans standing on it; each tick advances the
// server's tick counter and the clock by one step, as the loop does.
struct TickWorld : test::PlayerServerFixture {
  explicit TickWorld(ServerConfig config = ServerConfig{}) : PlayerServerFixture(std::move(config)) {
    EXPECT_TRUE(server->world_manager->load_map("no_such_map"));
  }

  // Steps the body once without any input frame, so that it is settled on the ground before a test
  // queues its first one.
  Player& standing(int id, double x = 100.5, double y = 100.5, int team = TEAM1) {
    Player& p = add_human(id, "p" + std::to_string(id), team);
    p.spawn(x, y, STANDING_EYE_Z);
    p.update(DT);
    EXPECT_FALSE(p.airborne);
    return p;
  }

  // Queues a frame stamped with the current server tick, from which the time it waits in the queue
  // can be told.
  void frame(Player& p, long long label, const MovementFlags& flags = {}, const Vec3d& aim = EAST,
             std::optional<ActionFlags> action_flags = std::nullopt) {
    p.record_input_frame(label, flags, aim, action_flags, server->loop_count);
  }

  // Counter and clock advance before the step, so the step sees the new tick and a clock that has
  // moved by exactly DT.
  void tick(Player& p) {
    ++server->loop_count;
    clock.advance(DT);
    p.simulate_tick(DT);
  }
};

ServerConfig with_gap_limit(int limit) {
  ServerConfig config;
  config.input_gap_fill_limit = limit;
  return config;
}

// The limit counts missing labels. After 100, label 109 leaves 8 missing and each is refilled on a
// tick of its own; label 110 leaves 9, so the cursor jumps there in one tick.
TEST(PlayerTick, LostLabelsAreRefilledOnePerTickUpToTheGapLimit) {
  struct Case {
    int gap_limit;
    long long queued;
    // Cursor and refill mark after each tick, until the queued label is consumed.
    std::vector<std::pair<long long, bool>> ticks;
  };
  const std::vector<Case> cases = {
      {8, 103, {{101, true}, {102, true}, {103, false}}},
      {8, 110, {{110, false}}},  // a clock jump: 101 to 109 are never simulated
      {8, 109, {{101, true}, {102, true}, {103, true}, {104, true}, {105, true}, {106, true}, {107, true},
                {108, true}, {109, false}}},
      {0, 103, {{103, false}}},  // refills off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("gap limit " + std::to_string(c.gap_limit) + ", queued " + std::to_string(c.queued));
    TickWorld w(with_gap_limit(c.gap_limit));
    Player& p = w.standing(0);
    w.frame(p, 100);
    w.tick(p);
    ASSERT_EQ(p.last_applied_input_loop, 100);
    w.frame(p, c.queued);
    for (const auto& [cursor, refilled] : c.ticks) {
      w.tick(p);
      EXPECT_EQ(p.last_applied_input_loop, cursor);
      EXPECT_EQ(p.last_applied_input_synthesized, refilled);
      // Refilled labels get an eye position of their own, just like received ones.
      EXPECT_TRUE(p.eye_at_loop(cursor).has_value());
    }
    EXPECT_TRUE(p.input_history().empty());
    // The last tick of each case consumes the queued frame and the ticks before it are refills.
    // Together with label 100, that makes two applied frames.
    const int refills = static_cast<int>(c.ticks.size()) - 1;
    EXPECT_EQ(p.input_counters.synthesized, refills);
    EXPECT_EQ(p.input_counters.applied, 2);
    // True when more labels were missing than the limit allows, as with 110 - 100 = 10 > 9. Labels
    // jumped over were not simulated, so they have no eye position.
    if (c.queued - 100 > c.gap_limit + 1) {
      EXPECT_FALSE(p.eye_at_loop(101).has_value());
    }
  }
}

// With the default settings a step walks with the movement buttons and aim of the frame before it.
// Frame 51 asks for no walking and aims east, yet its step goes north on the input of frame 50.
TEST(PlayerTick, LatchedStepMovesWithThePreviousFramesButtonsAndAimAndEndsOnTheNewAim) {
  TickWorld w;
  Player& p = w.standing(0);
  w.frame(p, 50, buttons({UP}), NORTH);
  w.tick(p);
  // The first frame has nothing latched before it: the body stays put.
  EXPECT_FALSE(p.input.up);
  const Vec3d before = p.position();

  w.frame(p, 51, buttons({CROUCH}), EAST);
  w.tick(p);
  EXPECT_TRUE(p.input.up);
  // Crouch is not delayed with the walking buttons: it comes from frame 51 itself.
  EXPECT_TRUE(p.input.crouch);
  EXPECT_EQ(p._applied_input_source_loop, 50);
  EXPECT_LT(p.y, before[1]);  // walked north
  EXPECT_NEAR(p.x, before[0], 1e-9);
  // The step moved along the old aim, but the player ends on the new one, and that is also what
  // the history stores for label 51.
  EXPECT_EQ(p.orientation(), EAST);
  const std::optional<Vec3f> aim = p.orientation_at_loop(51);
  ASSERT_TRUE(aim.has_value());
  EXPECT_EQ(*aim, (Vec3f{1.0F, 0.0F, 0.0F}));
}

// The same two frames with a latch of 0: frame 50 already walks on its own tick, and frame 51
// stops the walk at once.
TEST(PlayerTick, WithoutTheLatchEachStepUsesItsOwnFrame) {
  ServerConfig config;
  config.movement_input_latch_frames = 0;
  TickWorld w(config);
  Player& p = w.standing(0);
  w.frame(p, 50, buttons({UP}), NORTH);
  w.tick(p);
  EXPECT_TRUE(p.input.up);
  const Vec3d before = p.position();
  w.frame(p, 51, buttons({CROUCH}), EAST);
  w.tick(p);
  EXPECT_FALSE(p.input.up);
  EXPECT_EQ(p._applied_input_source_loop, 51);
  EXPECT_EQ(p.orientation(), EAST);
  EXPECT_LT(std::fabs(p.y - before[1]), 0.2);  // only the walk's leftover speed
}

// Label 101 is lost and refilled with the northward walk. The step of 102 then moves both east and
// north, while the aim stored at its end is plain east.
TEST(PlayerTick, AfterARefillTheNextStepAimsAlongTheBisector) {
  TickWorld w;
  Player& p = w.standing(0);
  w.frame(p, 100, buttons({UP}), NORTH);
  w.tick(p);
  w.frame(p, 102, buttons({UP}), EAST);
  w.tick(p);  // refills 101 walking north
  ASSERT_TRUE(p.last_applied_input_synthesized);
  const Vec3d before = p.position();
  w.tick(p);  // 102 steps along north + east
  ASSERT_EQ(p.last_applied_input_loop, 102);
  const double dx = p.x - before[0], dy = p.y - before[1];
  EXPECT_GT(dx, 0.0);
  EXPECT_LT(dy, 0.0);
  EXPECT_EQ(p.orientation(), EAST);
  // A following frame aims as usual again: along 102's own aim.
  w.frame(p, 103, buttons({UP}), EAST);
  const Vec3d mid = p.position();
  w.tick(p);
  EXPECT_GT(p.x - mid[0], 0.0);
}

// A grounded body must not move while the queue is empty, even though the last frame held the walk
// button. After 8 s of silence the client is reported, and disconnected only when enforcement is
// on.
TEST(PlayerTick, EmptyQueueFreezesAGroundedBodyAndASilentClientIsReportedOnce) {
  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "enforced" : "log-only");
    ServerConfig config;
    config.anticheat.enforce_input_starvation = enforced;
    TickWorld w(config);
    Player& p = w.standing(0);
    w.frame(p, 10, buttons({UP}), NORTH);
    w.tick(p);
    const Vec3d frozen = p.position();
    // Findings that are only logged are counted under the same name with ":observed" added.
    const std::string key = enforced ? "input_starvation_timeout" : "input_starvation_timeout:observed";

    int ticks = 0;
    // Reading with [] creates a zero entry, so the key need not exist yet. The limit of 600 ticks
    // ends the loop if no report comes.
    while (p.anticheat_counts[key] == 0 && ticks < 10 * 60) {
      w.tick(p);
      ++ticks;
    }
    EXPECT_NEAR(ticks, 8 * 60, 2);
    EXPECT_EQ(p.position(), frozen);
    EXPECT_EQ(p.last_applied_input_loop, 10);
    // The tick that disconnects the client is not counted as starved, hence one less when
    // enforced.
    EXPECT_EQ(p.input_counters.starved_ticks, enforced ? ticks - 1 : ticks);
    if (enforced) {
      EXPECT_EQ(w.peer_of(0).disconnects, (std::vector<int>{ERROR_TIMEOUT}));
      continue;
    }
    // Two more seconds of the same silence must not add a second report.
    for (int i = 0; i < 120; ++i) w.tick(p);
    EXPECT_EQ(p.anticheat_counts[key], 1);
    EXPECT_TRUE(w.peer_of(0).disconnects.empty());
    // Frames again: the next silence is a new one.
    w.frame(p, 11);
    w.tick(p);
    // 540 ticks are past the limit of about 480 but short of twice that, so this new silence gives
    // exactly one more report.
    for (int i = 0; i < 9 * 60; ++i) w.tick(p);
    EXPECT_EQ(p.anticheat_counts[key], 2);
  }
}

// The clock jumps by 30 s with no tick in between, far over the 8 s limit. Silence is therefore
// built up from visited ticks and not from the time since the last frame.
TEST(PlayerTick, APauseBetweenVisitsDoesNotCountAsSilence) {
  TickWorld w;
  Player& p = w.standing(0);
  w.frame(p, 10);
  w.tick(p);
  w.clock.advance(30.0);  // e.g. a map change
  w.tick(p);
  EXPECT_EQ(p.anticheat_counts["input_starvation_timeout:observed"], 0);
}

// In the air the first 23 empty ticks hold the body exactly in place, and the 24th is reported.
// After that an enforced server lets the body fall, while a log-only one keeps it hanging.
TEST(PlayerTick, AnAirborneClientThatStopsSendingHangsOrFallsOnlyWhenEnforced) {
  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "enforced" : "log-only");
    ServerConfig config;
    config.anticheat.enforce_input_starvation = enforced;
    TickWorld w(config);
    Player& p = w.add_human(0, "p0");
    p.spawn(100.5, 100.5, 20.0);
    w.frame(p, 1);
    w.tick(p);
    ASSERT_TRUE(p.airborne);
    const std::string key = enforced ? "input_starvation_airborne" : "input_starvation_airborne:observed";

    double z = p.z;
    for (int i = 1; i < 24; ++i) w.tick(p);
    EXPECT_EQ(p.z, z);
    EXPECT_EQ(p.anticheat_counts[key], 0);
    w.tick(p);  // the 24th empty tick
    EXPECT_EQ(p.anticheat_counts[key], 1);
    // Read again, because with enforcement the 24th tick may already have moved the body.
    z = p.z;
    for (int i = 0; i < 30; ++i) w.tick(p);
    if (enforced) {
      EXPECT_GT(p.z, z);  // falling, z grows downward
    } else {
      EXPECT_EQ(p.z, z);
    }
    EXPECT_EQ(p.anticheat_counts[key], 1);
    // Falling without input does not move the cursor, so the labels still to come stay usable.
    EXPECT_EQ(p.last_applied_input_loop, 1);
  }
}

// Keeps `lag` frames queued ahead of consumption: every tick one new frame
// arrives and the head has waited `lag` ticks.
struct Backlog {
  TickWorld& w;
  Player& p;
  // Action flags put on each frame; they decide whether the player counts as idle and whether two
  // frames may be consumed in one tick.
  ActionFlags held;
  long long next = 1;

  // Queues one frame per server tick without stepping the player, so the frames carry different
  // arrival ticks and the oldest has really waited.
  void prime(int lag) {
    for (int i = 0; i < lag; ++i) {
      ++w.server->loop_count;
      w.frame(p, next++, {}, EAST, held);
    }
  }
  // One frame arrives and then one tick runs, so the queue keeps its length as long as a tick
  // consumes a single frame.
  void tick() {
    ++w.server->loop_count;
    w.clock.advance(DT);
    w.frame(p, next++, {}, EAST, held);
    p.simulate_tick(DT);
  }
};

// The queue stays 7 frames long. Sixty ticks above the cap are tolerated and the 61st reports,
// once for the whole stretch.
TEST(PlayerTick, AQueueDelayAboveTheCapForMoreThanAWindowIsReportedOnce) {
  TickWorld w;
  Player& p = w.standing(0);
  Backlog backlog{w, p, actions({2})};  // zoom held: not idle
  backlog.prime(7);
  for (int i = 0; i < 60; ++i) backlog.tick();
  EXPECT_EQ(p.anticheat_counts["input_backlog:observed"], 0);
  backlog.tick();
  EXPECT_EQ(p.anticheat_counts["input_backlog:observed"], 1);
  for (int i = 0; i < 30; ++i) backlog.tick();
  EXPECT_EQ(p.anticheat_counts["input_backlog:observed"], 1);
  EXPECT_EQ(p.input_history().size(), 7U);  // log-only: still one frame per tick
  EXPECT_EQ(p.input_counters.dropped, 0);
}

// Both cases reach the same report on the 61st tick and differ only in the held actions, which
// decide between consuming two frames at a time and dropping the oldest.
TEST(PlayerTick, EnforcedBacklogCatchesUpInPairsOrCutsTheQueue) {
  struct Case {
    const char* name;
    ActionFlags held;
    bool pairs;
  };
  const std::vector<Case> cases = {
      {"pairs", actions({2}), true},
      {"hover held: no pairs, cut", actions({2, 7}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.anticheat.enforce_input_backlog = true;
    TickWorld w(config);
    Player& p = w.standing(0);
    Backlog backlog{w, p, c.held};
    backlog.prime(7);
    for (int i = 0; i < 60; ++i) backlog.tick();
    const long long before = *p.last_applied_input_loop;
    backlog.tick();
    EXPECT_EQ(p.anticheat_counts["input_backlog"], 1);
    EXPECT_TRUE(p._backlog_catchup);
    if (c.pairs) {
      // Two frames are consumed while one arrives, so the queue gets one shorter per tick and
      // nothing is lost.
      EXPECT_EQ(*p.last_applied_input_loop, before + 2);
      EXPECT_EQ(p.input_counters.dropped, 0);
    } else {
      // The arriving frame makes 8, the cut to 6 drops the two oldest and one is consumed, which
      // leaves 5. The cursor therefore moves by 3, and the dropped labels have no eye position.
      EXPECT_EQ(p.input_history().size(), 5U);  // cut to 6, then one consumed
      EXPECT_EQ(p.input_counters.dropped, 2);
      EXPECT_FALSE(p.eye_at_loop(before + 1).has_value());
      EXPECT_EQ(p.last_applied_input_loop, before + 3);
    }
    if (!c.pairs) {
      // The cut keeps the queue at the cap while the frames cannot be paired.
      for (int i = 0; i < 10; ++i) backlog.tick();
      EXPECT_LE(p.input_history().size(), 6U);
      continue;
    }
    // Catch-up ends once the head waited at most 3 ticks.
    for (int i = 0; i < 10 && p._backlog_catchup; ++i) backlog.tick();
    EXPECT_FALSE(p._backlog_catchup);
    EXPECT_LE(p.input_history().size(), 4U);
  }
}

// The held action alone would let the frames run in pairs, but with a push pending the queue is
// cut instead. The push was due on a dropped frame and must still be applied.
TEST(PlayerTick, APushDueOnAFrameTheBacklogPassesOverLandsThereWithoutAStep) {
  ServerConfig config;
  config.anticheat.enforce_input_backlog = true;
  // Turned on so that the applied push can be read back below.
  config.movement_debug_capture = true;
  TickWorld w(config);
  Player& p = w.standing(0);
  Backlog backlog{w, p, actions({2})};
  backlog.prime(7);
  for (int i = 0; i < 60; ++i) backlog.tick();
  // A reference into the queue: the tick below removes this entry, so its sequence number is
  // copied out first.
  const ReceivedInputFrame& oldest = p.input_history().begin()->second;
  const long long due = oldest.received_input_sequence;
  PendingExplosionImpulse push;
  push.target_input_sequence = due;
  // Two blocks west of the body, well inside the radius of 8.
  push.origin = {98.5, 100.5, STANDING_EYE_Z};
  push.blast_radius = 8.0;
  push.knockback_min = 0.5;
  push.knockback_max = 1.0;
  p._pending_explosion_impulses.push_back(push);
  const Vec3d position = p.position();
  backlog.tick();
  ASSERT_EQ(p.input_counters.dropped, 2) << "the oldest frames were passed over";
  ASSERT_TRUE(p.last_applied_explosion_impulse_debug);
  EXPECT_EQ(p.last_applied_explosion_impulse_debug->input_sequence, due);
  // Dropped frames run no step, so the push is recorded where the body stood before this tick.
  EXPECT_EQ(p.last_applied_explosion_impulse_debug->position, position);
  EXPECT_TRUE(p._pending_explosion_impulses.empty());
}

// Six frames, 2 to 7, are waiting. The first tick consumes 2 and 3, the tick with an enemy three
// blocks away only 4, and once that enemy is dead the next takes 5 and 6.
TEST(PlayerTick, AnIdleStockClientWorksOffItsQueueTwoFramesPerTick) {
  TickWorld w;
  Player& p = w.standing(0);
  w.frame(p, 1, {}, EAST, actions({4}));
  w.tick(p);
  for (long long label = 2; label <= 7; ++label) w.frame(p, label, {}, EAST, actions({4}));
  w.tick(p);
  EXPECT_EQ(p.last_applied_input_loop, 3);
  // An enemy body close by stops the pairing.
  Player& near = w.standing(1, 103.5, 100.5, TEAM2);
  w.tick(p);
  EXPECT_EQ(p.last_applied_input_loop, 4);
  near.alive = false;
  w.tick(p);
  EXPECT_EQ(p.last_applied_input_loop, 6);
}

// At tick 40 the sample is filed under 39, the last tick whose state was sent out. The dead player
// gets one too, marked as not live, so a lookup finds an entry for it as well.
TEST(PlayerTick, EveryPlayerLeavesAHitboxSampleForTheTickJustPublished) {
  TickWorld w;
  Player& human = w.standing(0);
  Player& bot = w.standing(1, 120.5, 100.5);
  bot.is_bot = true;
  Player& dead = w.add_human(2, "dead");
  w.server->loop_count = 40;
  for (Player* p : {&human, &bot, &dead}) p->simulate_tick(DT);
  for (Player* p : {&human, &bot, &dead}) {
    ASSERT_TRUE(p->_lag_history.has_value());
    const HistorySample* sample = p->_lag_history->get(39);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->x, p->x);
    EXPECT_EQ(sample->live, p->alive && p->spawned);
    EXPECT_EQ(sample->life, p->replication_generation);
  }
  // A bot steps every tick with its director's input, queue or not.
  bot.update_input(true, false, false, false, false, false, false, false);
  const double x = bot.x;
  for (int i = 0; i < 10; ++i) w.tick(bot);
  EXPECT_NE(bot.x, x);
}

// A sample is taken before the step of the following tick, so the sample of tick N holds the
// position after the step of N. The newest usable tick is therefore one behind the counter.
TEST(PlayerTick, TheRecordedHistoryRewindsATargetToWhatTheShooterSaw) {
  TickWorld w;
  Player& target = w.standing(0);
  std::map<long long, Vec3d> after_step;  // position after the step of each tick
  for (long long label = 1; label <= 20; ++label) {
    w.frame(target, label, buttons({UP}), EAST);
    w.tick(target);
    after_step[w.server->loop_count] = target.position();
  }
  const long long published = w.server->loop_count - 1;
  // The two neighbouring ticks must differ, or a rewind that is off by one would go unnoticed.
  ASSERT_LT(after_step.at(published - 4)[0], after_step.at(published - 3)[0]);  // walking east

  // Without a rewind context the live body is used.
  std::optional<RewindContext> none;
  EXPECT_EQ(lagcomp::body_for(none, target).position(), target.position());

  std::optional<RewindContext> rewind = RewindContext{};
  rewind->current_tick = published;
  rewind->view_tick = static_cast<double>(published - 4);
  const RewoundBody seen = lagcomp::body_for(rewind, target);
  EXPECT_TRUE(seen.rewound);
  EXPECT_EQ(seen.position(), after_step.at(published - 4));

  std::optional<RewindContext> between = RewindContext{};
  between->current_tick = published;
  // Four and a half ticks back lies between two samples, and the expected x is their average.
  between->view_tick = static_cast<double>(published) - 4.5;
  const double mid = (after_step.at(published - 5)[0] + after_step.at(published - 4)[0]) / 2.0;
  EXPECT_NEAR(lagcomp::body_for(between, target).x, mid, 1e-9);

  // A teleport since the history was written leaves only the live body.
  target.set_position(300.5, 300.5, target.z);
  std::optional<RewindContext> after_teleport = RewindContext{};
  after_teleport->current_tick = published;
  after_teleport->view_tick = static_cast<double>(published - 4);
  const RewoundBody live = lagcomp::body_for(after_teleport, target);
  // Blending with samples from before the teleport would put the body where it no longer is, so
  // the result is marked as not rewound.
  EXPECT_FALSE(live.rewound);
  EXPECT_EQ(live.position(), target.position());
}

// Gated humans wait for their reveal; a player whose step throws is logged
// and the phase goes on with the next one.
TEST(PlayerTick, ThePlayersPhaseStepsInGameHumansAndIsolatesAFailingPlayer) {
  struct BrokenPlayer final : Player {
    using Player::Player;
    // Overrides the virtual step, so the failure comes from inside the phase just as a real one
    // would.
    void simulate_tick(double) override { throw std::runtime_error("step broke"); }
  };
  TickWorld w;
  auto broken = std::make_shared<BrokenPlayer>(5, "broken", TEAM1);
  w.server->players.emplace(5, broken);
  Player& gated = w.standing(0);
  Player& playing = w.standing(1);
  gated.connection->in_game = false;
  w.frame(gated, 1);
  w.frame(playing, 1);
  // The phase is called directly, so the counter that tick() would raise is raised by hand.
  ++w.server->loop_count;
  w.server->simulation_runtime->_simulate_players();
  // The frame of the gated player stays queued rather than being thrown away, so it is still there
  // when the player enters the game.
  EXPECT_EQ(gated.input_history().size(), 1U);
  EXPECT_FALSE(gated.last_applied_input_loop.has_value());
  EXPECT_EQ(playing.last_applied_input_loop, 1);
  EXPECT_EQ(w.server->simulation_runtime->failure_log().at("players").total, 1);
}

}  // namespace
}  // namespace tf
