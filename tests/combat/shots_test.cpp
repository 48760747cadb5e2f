// Shots on a real server object over the flat map: validation against the
// server's eyes and aim, pellets and automatic fire, hitboxes and what a hit
// sends, and the terrain damage a bullet does.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bots/runtime/bot_stimulus_bus.h"
#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "combat/retail_explosions.h"
#include "combat/shot_stats_state.h"
#include "session/round_lifecycle.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/flat_world.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_player.h"
#include "session/terrain_repair.h"
#include "session/weapon_handlers.h"

namespace tf::test {
namespace {

// Drives the combat system on a live server and reads back health, terrain, sent packets, log
// lines and counters. A test stands players with a known eye, builds a ShootPacket and gives it
// either to a single validation or cadence step or to handle_shot, which runs the whole path.
// ShotsFixture starts the mode before it fetches the combat system, and the duel, block, swing and
// aim fixtures build on it. Time moves when a test advances the clock, which must happen between
// shots that have to pass the fire gate. Here z grows downwards, so a torso has a larger z than
// the eye.
constexpr double EYE_Z = 59.0;

// Builds the packet a client would send. Positions and aim are narrowed to float, so comparisons
// downstream work on rounded values. The aim is copied without normalising, and tests that care
// about the seed alone pass an empty origin.
protocol::ShootPacket shot_packet(const CombatVec& origin, const CombatVec& aim, int loop = 0, int seed = 0) {
  protocol::ShootPacket packet;
  packet.loop_count = loop;
  packet.x = static_cast<float>(origin[0]);
  packet.y = static_cast<float>(origin[1]);
  packet.z = static_cast<float>(origin[2]);
  packet.ori_x = static_cast<float>(aim[0]);
  packet.ori_y = static_cast<float>(aim[1]);
  packet.ori_z = static_cast<float>(aim[2]);
  // The seed is one byte: the cast would turn 256 into 0.
  packet.seed = static_cast<std::uint8_t>(seed);
  return packet;
}

// Decodes the packets of one type that a peer has been sent, picking them by their first byte and
// parsing the rest. Nothing is removed from the peer, so the result covers the whole test so far
// and a second call after another shot includes the earlier packets.
template <class Packet>
std::vector<Packet> received(const RecordedPeer& peer) {
  std::vector<Packet> out;
  for (const Bytes& bytes : peer.sent) {
    // The empty check has to come first, because bytes[0] of an empty packet is out of range.
    if (bytes.empty() || bytes[0] != Packet::ID) continue;
    out.push_back(Packet::from_body(std::span<const std::uint8_t>(bytes).subspan(1)));
  }
  return out;
}

// Keeps the messages of the shot logger alone, so lines from other loggers during the capture do
// not disturb the counts.
std::vector<std::string> shot_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const LogRecord& record : capture.records()) {
    if (record.logger == "combat.shots") lines.push_back(record.message);
  }
  return lines;
}

// Owns the world and borrows the combat system from its server. Derived fixtures create players in
// their member initialisers, which works because this constructor has already started the mode by
// then.
struct ShotsFixture : ::testing::Test {
  ShotsFixture() {
    world.start_mode();
    combat = &get_combat_system(*world.server);
  }

  // A human standing with its eye at `eye`, aiming along +x, seen by the server.
  Player& stand(int id, const CombatVec& eye, int team) {
    Player& p = world.live(id, eye[0], eye[1], eye[2], team);
    place(p, eye);
    return p;
  }
  static void place(Player& p, const CombatVec& eye) {
    p.set_orientation_vector(1.0, 0.0, 0.0);  // refreshes the body from the mover first
    // Body and eye are set to the same point, since both are read as the eye position. Clearing
    // the velocity below also removes any movement allowance from the origin checks.
    p.x = p.eye_x = eye[0];
    p.y = p.eye_y = eye[1];
    p.z = p.eye_z = eye[2];
    p.vx = p.vy = p.vz = 0.0;
  }
  // Runs validation without firing and returns the refusal reason, an empty string for an accepted
  // packet, or "?" for a refusal that gave no reason. Validation still updates the anticheat
  // counters, so calls in one test add up.
  std::string drop_reason(Player& p, const protocol::ShootPacket& packet) {
    // The reason stays set after a refusal and would otherwise be read again for a later packet.
    combat->_shot_drop_reason.reset();
    return combat->_validate_shot_packet(p, packet) ? "" : combat->_shot_drop_reason.value_or("?");
  }

  FlatWorld world;
  CombatSystem* combat = nullptr;
};

TEST_F(ShotsFixture, OriginIsHeldAgainstTheServersEyes) {
  const CombatVec eye{100.5, 100.5, EYE_Z};
  Player& shooter = stand(0, eye, TEAM1);
  // Records where the server had the eye at label 500. Packets that carry loop 500 are compared
  // with this entry.
  shooter.label_timelines.record_simulated(500, {100.5F, 100.5F, static_cast<float>(EYE_Z)},
                                           {1.0F, 0.0F, 0.0F});
  const auto off = [&](double dx) { return CombatVec{eye[0] + dx, eye[1], eye[2]}; };

  EXPECT_EQ(drop_reason(shooter, shot_packet(off(7.9), {1, 0, 0}, 500)), "");
  // 7.9 passed and 8.1 is refused, even though enforcement of the drift check is still off. The
  // refusal is recorded in two places, the counters and the statistics, and both must agree.
  EXPECT_EQ(drop_reason(shooter, shot_packet(off(8.1), {1, 0, 0}, 500)), "shot_origin_far(8.10)");
  EXPECT_EQ(anticheat::counters(shooter)["shot_origin_far"], 1);
  EXPECT_EQ(combat::anticheat_stats(shooter).rejected["shot_origin_far"], 1);

  // Three blocks off the label's eye: counted and observed, not refused.
  shooter.anticheat_stats.reset();
  anticheat::counters(shooter).clear();
  EXPECT_EQ(drop_reason(shooter, shot_packet(off(3.0), {1, 0, 0}, 500)), "");
  EXPECT_EQ(combat::anticheat_stats(shooter).origin_error["<=4"], 1);
  EXPECT_EQ(anticheat::counters(shooter)["shot_origin_drift:observed"], 1);
  // The same three-block offset is now refused. The flag changes the verdict but not the
  // measurement.
  world.server->config.anticheat.enforce_shot_origin = true;
  EXPECT_EQ(drop_reason(shooter, shot_packet(off(3.0), {1, 0, 0}, 500)), "shot_origin_drift(3.00)");
  EXPECT_EQ(combat::anticheat_stats(shooter).rejected["shot_origin_drift"], 1);

  // Without an eye at the label the current eye answers, in the fallback histogram.
  world.server->config.anticheat.enforce_shot_origin = false;
  EXPECT_EQ(drop_reason(shooter, shot_packet(off(0.5), {1, 0, 0}, 900)), "");
  EXPECT_EQ(combat::anticheat_stats(shooter).origin_error_fallback["<=0.5"], 1);

  // A wall between every eye and the claimed origin.
  for (int z = 55; z < 62; ++z)
    for (int y = 95; y < 106; ++y) world.set(103, y, z, true);
  EXPECT_EQ(drop_reason(shooter, shot_packet(off(4.0), {1, 0, 0}, 500)), "shot_origin_occluded");
}

TEST_F(ShotsFixture, AimIsHeldAgainstTheServersOrientation) {
  const CombatVec eye{100.5, 100.5, EYE_Z};
  Player& shooter = stand(0, eye, TEAM1);
  shooter.label_timelines.record_simulated(500, {100.5F, 100.5F, static_cast<float>(EYE_Z)},
                                           {1.0F, 0.0F, 0.0F});
  // The number in the reason is the dot product of the two directions: +y against +x gives 0.00.
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, {0, 1, 0}, 500)), "shot_direction_mismatch(0.00)");
  // A zero vector has no direction and cannot be normalised, so it is refused under its own
  // reason.
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, {0, 0, 0}, 500)), "zero_orientation");
  // Comparisons with NaN are false, so a plain distance limit could let such a position through;
  // it needs a check of its own.
  EXPECT_EQ(drop_reason(shooter, shot_packet({NAN, 1, 1}, {1, 0, 0}, 500)), "non_finite_values");

  // Thirty degrees off: accepted, observed, refused once enforced.
  const double r = 30.0 / 57.29577951308232;
  // The dot product with the recorded aim is cos 30, about 0.87, which passes the hard direction
  // check. The finer check works in degrees and files it under "<=45".
  const CombatVec thirty{std::cos(r), std::sin(r), 0.0};
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, thirty, 500)), "");
  EXPECT_EQ(anticheat::counters(shooter)["aim_direction_mismatch:observed"], 1);
  EXPECT_EQ(combat::anticheat_stats(shooter).aim_angle["<=45"], 1);
  world.server->config.anticheat.enforce_aim_direction = true;
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, thirty, 500)), "aim_direction_mismatch(30.0deg)");

  // A bot is held to the hard checks only.
  shooter.is_bot = true;
  shooter.anticheat_stats.reset();
  // Enforcement is still on from above, yet the bot's 30 degrees are accepted. The 90 degrees that
  // follow are refused, and neither call creates a statistics record for the bot.
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, thirty, 500)), "");
  EXPECT_EQ(drop_reason(shooter, shot_packet(eye, {0, 1, 0}, 500)), "shot_direction_mismatch(0.00)");
  EXPECT_FALSE(shooter.anticheat_stats.has_value());
}

TEST_F(ShotsFixture, SharedSightAndAllowanceHelpers) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  EXPECT_EQ(combat::lag_slack(p), 0.0);
  p.vx = 1.0;
  EXPECT_EQ(combat::lag_slack(p), 4.0);
  p.vx = 0.1;
  // A speed of 0.1 gives 0.96. At the same rate a speed of 1.0 would give 9.6, so the 4.0 above
  // shows a ceiling on the allowance.
  EXPECT_NEAR(combat::lag_slack(p), 0.96, 1e-12);

  // Upper bounds are inclusive: 0.25 belongs to "<=0.25" and 1.0 to "<=1". Zero falls in the first
  // bucket, and values past the last bound get the ">8" label.
  const struct {
    double value;
    const char* label;
  } buckets[] = {{0.25, "<=0.25"}, {9.0, ">8"}, {1.0, "<=1"}, {0.0, "<=0.1"}};
  for (const auto& b : buckets)
    EXPECT_EQ(combat::bucket_label(b.value, combat::ORIGIN_ERROR_BUCKETS), b.label);
  EXPECT_EQ(combat::bucket_label(1.0, combat::AIM_ANGLE_BUCKETS), "<=1");

  const WorldManager* map = world.server->world_manager.get();
  // A segment of no length is clear, so a point can be checked against itself.
  EXPECT_TRUE(combat::segment_clear(map, {1, 1, 1}, {1, 1, 1}));
  EXPECT_TRUE(combat::segment_clear(map, {10, 10, 50}, {10, 10, 61.95}, 0.3, 0.3));  // ends on the ground
  EXPECT_FALSE(combat::segment_clear(map, {10, 10, 50}, {10, 10, 63}, 0.3, 0.3));
  // A NaN coordinate counts as blocked, so bad input can never open a line of sight.
  EXPECT_FALSE(combat::segment_clear(map, {10, NAN, 50}, {10, 10, 50}));
  EXPECT_TRUE(combat::segment_clear(map, {-20, 10, 50}, {-5, 10, 50}));  // outside the map is air
  EXPECT_EQ(combat::cell_sample_points({0, 0, 0}).size(), 15U);

  // A cell behind a wall, then with the wall one block short of its corner.
  const CombatVec eye[] = {{100.5, 100.5, 55.5}};
  // The wall at x 103 covers y 98 to 103 and z 53 to 58, enough to hide the target cell from an
  // eye at x 100.5.
  for (int y = 98; y < 104; ++y)
    for (int z = 53; z < 59; ++z) world.set(103, y, z, true);
  EXPECT_FALSE(combat::cell_visible(map, eye, {106, 100, 55}));
  const CombatCell gap[] = {{103, 100, 55}};  // ignored cells count as air
  EXPECT_TRUE(combat::cell_visible(map, eye, {106, 100, 55}, gap));
  // Really opening the cell has the same effect as ignoring it did.
  world.set(103, 100, 55, false);
  EXPECT_TRUE(combat::cell_visible(map, eye, {106, 100, 55}));
  // The target cell itself counts as air: a wall cell is seen from its own side.
  EXPECT_TRUE(combat::cell_visible(map, eye, {103, 100, 54}));
}

TEST_F(ShotsFixture, ShotLogWindowHoldsTwentyLinesAndCarriesTheSuppressedCount) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  // The first value tells whether the line may be written, the second how many were held back
  // before it. Twenty calls use up the window and the next two are suppressed.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(combat->_shot_log_allowed(p).first);
  EXPECT_FALSE(combat->_shot_log_allowed(p).first);
  EXPECT_FALSE(combat->_shot_log_allowed(p).first);
  world.clock.advance(10.5);
  // More than ten seconds later the window is open again. The first line reports the two
  // suppressed ones, and reporting them clears the count, so the next line carries 0.
  EXPECT_EQ(combat->_shot_log_allowed(p), (std::pair<bool, long long>{true, 2}));
  EXPECT_EQ(combat->_shot_log_allowed(p), (std::pair<bool, long long>{true, 0}));
  p.is_bot = true;
  // The new window has used two of its twenty lines, so this refusal comes from the bot flag and
  // not from the limit.
  EXPECT_FALSE(combat->_shot_log_allowed(p).first);
}

TEST_F(ShotsFixture, PelletsFollowTheClientsSeededDraws) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  p.set_tool(RIFLE_TOOL);
  const WeaponProfile& rifle = rifle_profile();
  const double a = rifle.spread;
  const auto pellets =
      combat->_seeded_pellet_directions(p, {1, 0, 0}, rifle, shot_packet({}, {1, 0, 0}, 0, 0), 0.0);
  ASSERT_EQ(pellets.size(), 1U);
  // Each draw u becomes u * 4 - 2, a value from -2 to 2, is scaled by the spread and added to one
  // axis of the aim. The first draw, 0.844, gives about 1.378 times the spread. The draws are used
  // in the order x, y, z, so swapping them would move the pellet.
  const CombatVec raw{1 + (0.8444218515250481 * 4 - 2) * a, (0.7579544029403025 * 4 - 2) * a,
                      (0.420571580830845 * 4 - 2) * a};
  const double n = std::sqrt(raw[0] * raw[0] + raw[1] * raw[1] + raw[2] * raw[2]);
  // The direction is compared after normalising, since the spread changes its length.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pellets[0][i], raw[i] / n, 1e-12);

  // A zoomed sniper shot goes exactly along the aim.
  p.set_tool(SNIPER_TOOL);
  p.input.zoom = true;
  const auto sniper = combat->_seeded_pellet_directions(p, {0, 1, 0}, *find_weapon_profile(SNIPER_TOOL),
                                                        shot_packet({}, {0, 1, 0}, 0, 9), 0.0);
  ASSERT_EQ(sniper.size(), 1U);
  EXPECT_EQ(sniper[0], (CombatVec{0, 1, 0}));

  // A shotgun's bloom recovers: two shots 0.5 s apart both use accuracy_min.
  p.input.zoom = false;
  p.set_tool(SHOTGUN_TOOL);
  const WeaponProfile& shotgun = shotgun_profile();
  // One shotgun packet yields ten directions. The last argument is the time of the shot, from
  // which the recovery of the spread is worked out.
  EXPECT_EQ(combat->_seeded_pellet_directions(p, {1, 0, 0}, shotgun, shot_packet({}, {1, 0, 0}), 0.0).size(),
            10U);
  EXPECT_DOUBLE_EQ(combat->_pellet_spread[0].spread, 4.5);
  // Had the first shot's bloom still been in effect after 0.5 s, the spread kept for player 0
  // would differ from 4.5.
  combat->_seeded_pellet_directions(p, {1, 0, 0}, shotgun, shot_packet({}, {1, 0, 0}), 0.5);
  EXPECT_DOUBLE_EQ(combat->_pellet_spread[0].spread, 4.5);
}

TEST_F(ShotsFixture, ThirtyTwoShotsOfOneSeedAreReportedAsSkew) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  LogCapture capture;
  // 31 shots are too few for a verdict, however lopsided they are; the 32nd triggers the test.
  for (int i = 0; i < 31; ++i) combat->_observe_pellet_seed(p, shot_packet({}, {1, 0, 0}, 0, 7));
  EXPECT_EQ(anticheat::counters(p).count("pellet_seed_skew:observed"), 0U);
  combat->_observe_pellet_seed(p, shot_packet({}, {1, 0, 0}, 0, 7));
  EXPECT_EQ(anticheat::counters(p)["pellet_seed_skew:observed"], 1);
  // With 256 possible seeds, 32 shots give an expected 0.125 each. The one seed seen contributes
  // (32 - 0.125)^2 / 0.125 = 8128.125 and the 255 unseen ones 0.125 each, or 31.875, which makes
  // 8160.
  EXPECT_TRUE(capture.contains("chi_square=8160.0")) << testing::PrintToString(capture.messages());
  EXPECT_TRUE(capture.contains("top_seed_count=32"));
  // No shots give 0 and not a division by an expected count of zero.
  EXPECT_DOUBLE_EQ(combat::seed_chi_square({}), 0.0);
}

TEST_F(ShotsFixture, AssaultBurstFiresThreeRoundsOnOneGateAdmission) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  p.set_tool(ASSAULT_RIFLE_TOOL);
  p.ammo_clip = 15;
  const double now = world.clock.monotonic();
  // The labels are 6 apart while the time passed in stays the same, so the second and third rounds
  // are admitted as part of the burst and not by the fire gate. Each takes one round from the
  // clip: 15 becomes 12.
  for (const int label : {100, 106, 112}) {
    EXPECT_TRUE(combat->_accept_assault_burst_packet(p, shot_packet({}, {1, 0, 0}, label), now)) << label;
  }
  EXPECT_EQ(p.ammo_clip, 12);
  EXPECT_EQ(combat->_assault_bursts[0].count, 3);
  // The fourth starts a new burst and so needs the fire gate, which is not due yet.
  EXPECT_FALSE(combat->_accept_assault_burst_packet(p, shot_packet({}, {1, 0, 0}, 118), now));
  // A refused round must not cost ammunition.
  EXPECT_EQ(p.ammo_clip, 12);
  world.clock.advance(1.0);
  // The clock and the time argument move on by the same second, so the gate is due. The burst
  // state restarts with a count of 1 and label 160 as its first.
  EXPECT_TRUE(combat->_accept_assault_burst_packet(p, shot_packet({}, {1, 0, 0}, 160), now + 1.0));
  EXPECT_EQ(combat->_assault_bursts[0].count, 1);
  EXPECT_EQ(combat->_assault_bursts[0].first_loop, 160);

  // A leaving player's cadence state goes with it; an unknown id changes nothing.
  combat->forget_player(7);
  EXPECT_EQ(combat->_assault_bursts.size(), 1U);
  // The leave goes through the round lifecycle this time, which shows that it passes the call on
  // to the combat system.
  world.server->round_lifecycle->forget_player(0);
  EXPECT_TRUE(combat->_assault_bursts.empty());
}

TEST_F(ShotsFixture, MinigunSpinsUpWhileFiringAndDownInPauses) {
  Player& p = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  p.set_tool(MINIGUN_TOOL);
  p.ammo_clip = 100;
  p.input.primary_fire = true;
  double now = world.clock.monotonic();
  // Moves the server clock and the local time by the same gap before each packet, so the two stay
  // in step. Refused packets use up time as well, which counts towards the next gap.
  const auto fire_after = [&](double gap) {
    world.clock.advance(gap);
    now += gap;
    return combat->_accept_minigun_packet(p, now, std::nullopt);
  };
  EXPECT_TRUE(fire_after(0.0));
  // The first shot starts at the slowest interval, 0.28 s. The next gap of 0.3 s is therefore long
  // enough to be accepted.
  EXPECT_DOUBLE_EQ(combat->_minigun_runs[0].interval, 0.28);
  EXPECT_TRUE(fire_after(0.3));
  // Firing shortens the interval by 0.15 for each second of the gap: 0.28 - 0.045 = 0.235.
  EXPECT_NEAR(combat->_minigun_runs[0].interval, 0.28 - 0.15 * 0.3, 1e-12);
  // Too soon for the spun-up interval: refused, the spin state unchanged.
  EXPECT_FALSE(fire_after(0.05));
  EXPECT_NEAR(combat->_minigun_runs[0].interval, 0.235, 1e-12);
  // A two-second pause without the trigger held spins the barrels down.
  p.input.primary_fire = false;
  // Two seconds of spinning up would have shortened the interval further, so a return to 0.28
  // shows that the released trigger is taken into account.
  EXPECT_TRUE(fire_after(2.0));
  EXPECT_DOUBLE_EQ(combat->_minigun_runs[0].interval, 0.28);
  // Pre-spun after a pause: the fastest interval at once.
  p.input.secondary_fire = true;
  // The primary trigger is still released; holding the secondary one keeps the barrels turning and
  // leads straight to 0.1.
  EXPECT_TRUE(fire_after(2.0));
  EXPECT_DOUBLE_EQ(combat->_minigun_runs[0].interval, 0.1);
}

TEST(CombatHitboxes, FirstPartInOrderDecidesAndBoxesAreOriented) {
  // Facing +y: the model's axes line up with the world's.
  const combat::HitBody body{{0, 0, 0}, {0, 1, 0}, false, CLASS_SOLDIER};
  struct Case {
    const char* name;
    CombatVec origin;
    CombatVec direction;
    // An empty part means the ray must miss, and the distance of that row is then not looked at.
    std::optional<int> part;
    double distance;
  };
  // The distances give the near faces: rays start at x -5, so 4.55 puts the torso's side at -0.45
  // and 4.65 the head's at -0.35. In the vertical case the head is met sooner, yet the torso is
  // reported with its own distance, because parts are tried in a fixed order and the first match
  // ends the search.
  const Case cases[] = {
      {"through torso and head", {-5, 0, 0.35}, {1, 0, 0}, PART_TORSO, 4.55},
      {"head alone", {-5, 0, 0.0}, {1, 0, 0}, PART_HEAD, 4.65},
      {"head nearer, torso first in order", {0, 0, -5}, {0, 0, 1}, PART_TORSO, 5.275},
      {"origin inside the torso", {0, 0, 0.5}, {1, 0, 0}, PART_TORSO, 0.0},
      {"standing legs reach 1.1 below the eye", {-5, 0.0, 1.5}, {1, 0, 0}, PART_LEFT_LEG, 4.6},
      {"over the head", {-5, 0, -1.0}, {1, 0, 0}, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hit = combat::_ray_hits_target(c.origin, c.direction, 100.0, body);
    // Asserting agreement on hit or miss first means that the loop skips agreed misses only and
    // that both optionals hold a value below.
    ASSERT_EQ(hit.has_value(), c.part.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->part, *c.part);
    EXPECT_EQ(hit->head, *c.part == PART_HEAD);
    EXPECT_NEAR(hit->distance, c.distance, 1e-9);
  }
  // Crouched, the legs sit 0.7 below the eye and 0.3 back: a ray the standing body never meets.
  const combat::HitBody crouched{{0, 0, 0}, {0, 1, 0}, true, CLASS_SOLDIER};
  // The near face of the crouched leg is at x -0.4, so the distance is 4.6 as for the standing
  // leg.
  const auto low = combat::_ray_hits_target({-5, 0.3, 1.2}, {1, 0, 0}, 100.0, crouched);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->part, PART_LEFT_LEG);
  EXPECT_NEAR(low->distance, 4.6, 1e-9);
  EXPECT_FALSE(combat::_ray_hits_target({-5, 0.3, 1.2}, {1, 0, 0}, 100.0, body).has_value());
  // A class without a row of its own uses the soldier's.
  EXPECT_EQ(&combat::class_hitboxes(99), &combat::class_hitboxes(CLASS_SOLDIER));

  // A sphere behind the ray gives no entry. A ray that starts inside one enters at 0 and not at
  // the negative -0.8 that the geometry gives, and a centre 5 away with radius 1 is entered at 4.
  EXPECT_FALSE(combat::_ray_sphere_entry({0, 0, 0}, {1, 0, 0}, 100, {-5, 0, 0}, 1.0));
  EXPECT_EQ(combat::_ray_sphere_entry({0, 0, 0}, {1, 0, 0}, 100, {0.2, 0, 0}, 1.0)->first, 0.0);
  EXPECT_NEAR(combat::_ray_sphere_entry({0, 0, 0}, {1, 0, 0}, 100, {5, 0, 0}, 1.0)->first, 4.0, 1e-12);
}

TEST(CombatHitboxes, NearestHitPrefersPlayersThenCorpsesOnTies) {
  // The four distances are, in order, player, entity, corpse and block; an empty one means that
  // nothing of that kind was hit.
  struct Case {
    HitCandidates candidates;
    NearestHit expected;
  };
  // On equal distances a player beats an entity and a corpse beats an entity. Otherwise the
  // smallest distance wins, as in the third row, where an entity at 5 beats a player at 6.
  const Case cases[] = {
      {{5.0, 5.0, std::nullopt, 9.0}, NearestHit::player},
      {{std::nullopt, 5.0, 5.0, 9.0}, NearestHit::corpse},
      {{6.0, 5.0, std::nullopt, 9.0}, NearestHit::entity},
      {{6.0, std::nullopt, 5.0, 9.0}, NearestHit::corpse},
      {{std::nullopt, std::nullopt, std::nullopt, 9.0}, NearestHit::block},
      {{}, NearestHit::none},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_nearest_hit(c.candidates), c.expected);
}

// Two armed opponents 20 blocks apart on the x axis with equal eye heights. The players are
// members, so they exist before the constructor body hands out the rifles.
struct DuelFixture : ShotsFixture {
  DuelFixture() {
    shooter.set_tool(RIFLE_TOOL);
    victim.set_tool(RIFLE_TOOL);
  }
  // Fires along the line from the shooter's eye to the point.
  bool fire_at(const CombatVec& point) {
    const CombatVec eye = shooter.eye();
    const CombatVec aim{point[0] - eye[0], point[1] - eye[1], point[2] - eye[2]};
    // The server's own orientation must match the aim in the packet, otherwise validation would
    // refuse the shot for its direction. The aim is sent at full length, about 20, and not as a
    // unit vector.
    shooter.set_orientation_vector(aim[0], aim[1], aim[2]);
    return combat->handle_shot(shooter, shot_packet(eye, aim));
  }
  // Aims 0.7 below the eye, which is inside the torso box and clear of the head.
  CombatVec torso() const { return {victim.x, victim.y, victim.z + 0.7}; }

  Player& shooter = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  Player& victim = stand(1, {120.5, 100.5, EYE_Z}, TEAM2);
};

TEST_F(DuelFixture, ProtectedVictimTakesTheShotWithoutResponseThenTorsoAndHead) {
  world.server->config.game_rules.values["RULE_SPAWN_PROTECTION_TIME"] = 3.0;
  // If protection were not running, the unchanged health below would prove nothing.
  ASSERT_GT(victim.spawn_protection_remaining(), 0.0);
  EXPECT_TRUE(fire_at(torso()));
  EXPECT_EQ(victim.health, 100);
  EXPECT_TRUE(received<protocol::ShootResponse>(world.peer_of(0)).empty());
  // The shot is accepted and the victim gets feedback, but no hit is confirmed to the shooter. The
  // statistics follow suit: one shot, no hit.
  EXPECT_EQ(received<protocol::ShootFeedbackPacket>(world.peer_of(1)).size(), 1U);
  EXPECT_TRUE(received<protocol::ShootFeedbackPacket>(world.peer_of(0)).empty());
  EXPECT_EQ(combat::anticheat_stats(shooter).shots, 1);
  EXPECT_EQ(combat::anticheat_stats(shooter).hits, 0);

  // Four seconds end the three seconds of protection and also leave the fire gate open.
  world.clock.advance(4.0);
  EXPECT_TRUE(fire_at(torso()));
  const double torso_damage = rifle_profile().damage_for_part(PART_TORSO);
  EXPECT_EQ(victim.health, 100 - static_cast<int>(torso_damage));
  for (int peer : {0, 1}) {
    const auto responses = received<protocol::ShootResponse>(world.peer_of(peer));
    // The packets of both shots are in this list, so a size of 1 also confirms that the protected
    // hit sent no response to either player.
    ASSERT_EQ(responses.size(), 1U) << peer;
    EXPECT_EQ(responses[0].damage_by, shooter.id);
  }
  EXPECT_EQ(combat::anticheat_stats(shooter).hits, 1);
  // The weapon's own counter includes the shot that protection cancelled.
  EXPECT_EQ(combat::anticheat_stats(shooter).weapons[RIFLE_TOOL].shots, 2);

  world.clock.advance(1.0);
  // Health is restored so that the kill is due to the head shot alone and not to damage left from
  // the torso hit.
  victim.health = 100;
  EXPECT_TRUE(fire_at({victim.x, victim.y, victim.z}));
  EXPECT_FALSE(victim.alive);
  EXPECT_EQ(combat::anticheat_stats(shooter).headshots, 1);
}

TEST_F(DuelFixture, TeamMateInFrontDoesNotAbsorbTheShot) {
  world.clock.advance(4.0);
  Player& mate = stand(2, {110.5, 100.5, EYE_Z}, TEAM1);
  // The clock moves on again after the team mate has spawned, so its full health cannot be put
  // down to fresh spawn protection.
  world.clock.advance(4.0);
  EXPECT_TRUE(fire_at(torso()));
  EXPECT_EQ(mate.health, 100);
  EXPECT_LT(victim.health, 100);
}

TEST_F(DuelFixture, DamageTakingEntityInFrontTakesTheBulletAndEveryoneSeesTheHit) {
  world.clock.advance(4.0);
  auto shield = std::make_shared<MedpackBehavior>(TEAM2);
  shield->hit_radius = 0.6;
  EntityPlacement placement;
  placement.behavior = shield;
  const CombatVec aim_point = torso();
  // Its hit sphere sits half a block above the entity, centred on the line of fire halfway.
  const double line_z = (shooter.eye()[2] + aim_point[2]) / 2.0;
  const int id = world.server->entity_registry
                     ->place(MEDPACK_ENTITY, 110.5, 100.5, line_z - 0.5, std::move(placement))
                     .entity_id;
  EXPECT_TRUE(fire_at(aim_point));
  EXPECT_EQ(victim.health, 100);
  EXPECT_EQ(world.server->entity_registry->get(id), nullptr);  // a medpack breaks at one hit point
  // Both players must be told of the hit, the victim included, although the bullet never reached
  // them.
  for (int peer : {0, 1}) {
    const auto hits = received<protocol::HitEntity>(world.peer_of(peer));
    ASSERT_EQ(hits.size(), 1U) << peer;
    EXPECT_EQ(hits[0].entity_id, id);
    EXPECT_EQ(hits[0].type, PART_ENTITY1);
    // The tolerance covers the slight slope of the line, along which the sphere is entered.
    EXPECT_NEAR(hits[0].x, 110.5 - 0.6, 0.01);  // the sphere's near face
  }
  // Gone, it no longer stops the next bullet.
  world.clock.advance(1.0);
  EXPECT_TRUE(fire_at(aim_point));
  EXPECT_LT(victim.health, 100);
}

TEST_F(DuelFixture, TerrainBeforeTheBodyTakesTheBulletAndABodyBeforeTheCellTakesIt) {
  world.clock.advance(4.0);
  // The column at x 115 stands in front of the victim at 120.5 and is tall enough to cut the line
  // to the torso.
  for (int z = 57; z <= 61; ++z) world.set(115, 100, z, true);
  EXPECT_TRUE(fire_at(torso()));
  EXPECT_EQ(victim.health, 100);
  EXPECT_EQ(received<protocol::Damage>(world.peer_of(0)).size(), 1U);

  // The same wall behind the victim: the body is hit first.
  for (int z = 57; z <= 61; ++z) world.set(115, 100, z, false);
  for (int z = 57; z <= 61; ++z) world.set(122, 100, z, true);
  world.clock.advance(1.0);
  EXPECT_TRUE(fire_at(torso()));
  EXPECT_LT(victim.health, 100);
  // Still one packet, the one from the first shot: this bullet ended in the body and left the wall
  // at x 122 undamaged.
  EXPECT_EQ(received<protocol::Damage>(world.peer_of(0)).size(), 1U);
}

TEST_F(DuelFixture, RiotShieldHalvesFrontalHitsAndBashesPush) {
  victim.set_tool(RIOTSHIELD_TOOL);
  // The shield has to be held up as well as selected; with this flag off, the full 70 goes through
  // further down.
  victim.input.can_display_weapon = true;
  victim.set_orientation_vector(-1.0, 0.0, 0.0);  // facing the shooter
  EXPECT_DOUBLE_EQ(combat->_apply_riot_shield_mitigation(victim, shooter, 70.0), 35.0);
  victim.set_orientation_vector(1.0, 0.0, 0.0);  // back turned
  EXPECT_DOUBLE_EQ(combat->_apply_riot_shield_mitigation(victim, shooter, 70.0), 70.0);
  victim.set_orientation_vector(-1.0, 0.0, 0.0);
  victim.input.can_display_weapon = false;
  EXPECT_DOUBLE_EQ(combat->_apply_riot_shield_mitigation(victim, shooter, 70.0), 70.0);

  // A bash against a target in the same spot pushes along the attacker's facing.
  shooter.set_orientation_vector(0.0, 1.0, 0.0);
  // With both players on one spot the line between them has no length, so it gives no direction to
  // push in. The facing, +y, is used instead and adds 0.5 to vy.
  victim.x = shooter.x;
  victim.y = shooter.y;
  combat->_apply_riot_shield_knockback(shooter, victim);
  EXPECT_DOUBLE_EQ(victim.vy, 0.5);
  EXPECT_DOUBLE_EQ(victim.vx, 0.0);
}

TEST_F(DuelFixture, DamageByPartAndNoHeadshotBonusForMelee) {
  const WeaponProfile& rifle = rifle_profile();
  // No victim is passed, so no class multiplier enters and the weapon's own figure for the part
  // comes back unchanged.
  EXPECT_DOUBLE_EQ(combat->_calculate_damage(&shooter, rifle, false), rifle.damage_for_part(PART_TORSO));
  EXPECT_DOUBLE_EQ(combat->_calculate_damage(&shooter, rifle, true), rifle.damage_for_part(PART_HEAD));
  EXPECT_DOUBLE_EQ(combat->_calculate_damage(&shooter, rifle, false, nullptr, PART_LEFT_LEG),
                   rifle.damage_for_part(PART_LEFT_LEG));
  const WeaponProfile& spade = spade_profile();
  // Both calls claim a head hit and differ only in the victim. Passing one multiplies the figure
  // by that player's multiplier; nullptr leaves it out.
  EXPECT_DOUBLE_EQ(
      combat->_calculate_damage(&shooter, spade, true, &victim),
      combat->_calculate_damage(&shooter, spade, true, nullptr) * victim_damage_multiplier(victim, false));
  EXPECT_EQ(CombatSystem::_entity_damage(rifle), rifle.entity_damage);
}

TEST_F(DuelFixture, DroppedShotsLogTheirReason) {
  LogCapture capture;
  // The flag is flipped directly and not by a death, so position, tool and ammunition stay as they
  // were for the next attempts.
  shooter.alive = false;
  EXPECT_FALSE(fire_at(torso()));
  shooter.alive = true;
  shooter.set_tool(BLOCK_TOOL);
  EXPECT_FALSE(fire_at(torso()));
  shooter.set_tool(RIFLE_TOOL);
  // The reserve is emptied along with the clip, and the log line has to report both.
  shooter.ammo_clip = 0;
  shooter.ammo_reserve = 0;
  EXPECT_FALSE(fire_at(torso()));
  const auto lines = shot_lines(capture);
  // One line per refused shot; the count is asserted because the entries are indexed below.
  ASSERT_EQ(lines.size(), 3U);
  // Searching backwards from position 0 makes this a test for a prefix. The text stops after "20."
  // so the decimals of the distance are left open.
  EXPECT_EQ(
      lines[0].rfind(
          "shot dropped player=0 name='p0' reason=not_spawned tool=6 loop=0 target='p1' distance=20.", 0),
      0U)
      << lines[0];
  EXPECT_NE(lines[1].find("reason=held_tool_not_a_weapon tool=5"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("reason=empty_clip"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("clip=0 reserve=0"), std::string::npos) << lines[2];
  EXPECT_EQ(victim.health, 100);
}

TEST_F(DuelFixture, HandlersCheckTheSenderAndTheReloadFlag) {
  world.clock.advance(4.0);
  LogCapture capture;
  shooter.alive = false;
  const CombatVec eye = shooter.eye();
  handle_shoot(*world.server, shooter, shot_packet(eye, {1, 0, 0}));
  // The handler drops a dead sender before the combat system sees the packet, so nothing is
  // logged. Calling handle_shot directly in the same state does log a reason.
  EXPECT_TRUE(shot_lines(capture).empty());
  shooter.alive = true;

  shooter.ammo_clip = 3;
  protocol::WeaponReload done;
  done.is_done = true;
  // A client that claims a finished reload must not start one or gain ammunition by it.
  handle_weapon_reload(*world.server, shooter, done);
  EXPECT_FALSE(shooter.reloading);
  protocol::WeaponReload request;
  handle_weapon_reload(*world.server, shooter, request);
  EXPECT_TRUE(shooter.reloading);
  for (int peer : {0, 1}) {
    const auto reloads = received<protocol::WeaponReload>(world.peer_of(peer));
    // Exactly one packet each: the request was sent on to both players, the finished claim to
    // neither.
    ASSERT_EQ(reloads.size(), 1U) << peer;
    EXPECT_EQ(reloads[0].player_id, shooter.id);
    EXPECT_FALSE(reloads[0].is_done);
  }
}

// Offers a shooter and two stacked cells. The lower cell, support, rests on the ground, and
// hanging sits on top of it with nothing else to hold it, so losing the first must bring down the
// second.
struct BlockFixture : ShotsFixture {
  std::vector<protocol::Damage> damage_packets() { return received<protocol::Damage>(world.peer_of(0)); }
  bool solid(const CombatCell& c) { return world.server->world_manager->get_solid(c.x, c.y, c.z); }
  Player& shooter = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  const CombatCell support{110, 100, 61};
  const CombatCell hanging{110, 100, 60};
};

TEST_F(BlockFixture, SubmachineGunBreaksAMapVoxelInFiveHitsAndCollapsesWhatHung) {
  world.set(support.x, support.y, support.z, true);
  world.set(hanging.x, hanging.y, hanging.z, true);
  shooter.set_tool(SMG_TOOL);
  const double bullet = smg_profile().block_damage;
  ASSERT_EQ(bullet, 1.0);
  // Damage builds up on the cell between calls. Four hits of 1.0 leave it standing and send one
  // packet each.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(combat->_apply_block_damage(&shooter, support, bullet));
  auto packets = damage_packets();
  ASSERT_EQ(packets.size(), 4U);
  for (const auto& p : packets) {
    EXPECT_EQ(p.type, WEAPON_DAMAGE);
    EXPECT_EQ(p.damage, 1.0F);
    EXPECT_EQ(p.player_id, 0);
    EXPECT_EQ(p.position, (protocol::Vec3{110.0F, 100.0F, 61.0F}));
  }
  EXPECT_TRUE(solid(support));
  EXPECT_TRUE(combat->_apply_block_damage(&shooter, support, bullet));
  packets = damage_packets();
  ASSERT_EQ(packets.size(), 5U);
  // The breaking hit is sent as 31.75 and not as the bullet's 1.0, with chunk_check set, unlike
  // the packets that only damage.
  EXPECT_EQ(packets[4].damage, 31.75F);
  EXPECT_EQ(packets[4].chunk_check, 1);
  EXPECT_FALSE(solid(support));
  // The collapsed cell produced no packet of its own: the total is still five.
  EXPECT_FALSE(solid(hanging));
  ASSERT_FALSE(world.server->_mode_events.empty());
  const ModeEvent& event = world.server->_mode_events.back();
  EXPECT_EQ(event.name, "on_blocks_destroyed");
  EXPECT_EQ(event.player_arg(0), &shooter);
  // The event lists the cell that was shot, not the one that fell because of it.
  EXPECT_EQ(std::get<std::vector<Cell>>(event.args[1]), std::vector<Cell>{support});
  EXPECT_EQ(std::get<bool>(event.args[2]), false);
}

TEST_F(BlockFixture, NothingHappensForTinyAmountsAirOrWithBuildDamageOff) {
  world.set(support.x, support.y, support.z, true);
  // Too small an amount is refused outright and not saved up, as the empty damage ledger below
  // confirms.
  EXPECT_FALSE(combat->_apply_block_damage(&shooter, support, 0.1));
  EXPECT_FALSE(combat->_apply_block_damage(&shooter, {110, 100, 40}, 2.0));
  EXPECT_FALSE(combat->_apply_block_damage(&shooter, {110, 100, 239}, 2.0));
  world.server->config.build_damage = false;
  // Even the amount that destroys a cell at once is refused while build damage is off.
  EXPECT_FALSE(combat->_apply_block_damage(&shooter, support, 31.75));
  EXPECT_TRUE(solid(support));
  EXPECT_TRUE(damage_packets().empty());
  EXPECT_TRUE(world.server->world_manager->block_ledgers().block_damage.empty());

  // A dig's footprint still changes the map.
  const auto outcome = combat->apply_native_terrain_damage(
      &shooter,
      {static_cast<double>(support.x), static_cast<double>(support.y), static_cast<double>(support.z)},
      PICKAXE_DAMAGE, 31.75, 0);
  EXPECT_EQ(outcome.destroyed, std::vector<CombatCell>{support});
  EXPECT_FALSE(solid(support));
}

TEST_F(BlockFixture, ExactPacketsAndTheCatchUpJournalReproduceAFootprint) {
  const CombatCell gone{5, 6, 7};
  const std::pair<CombatCell, double> hurt[] = {{{8, 9, 10}, 2.5}};
  const auto packets = combat->_exact_outcome_packets(&shooter, std::span(&gone, 1), hurt);
  // Destroyed cells come first, then those merely damaged. The first kind carries 31.75 with
  // chunk_check 1, the second its own amount with chunk_check 0.
  ASSERT_EQ(packets.size(), 2U);
  const auto kill = protocol::Damage::from_body(std::span<const std::uint8_t>(packets[0]).subspan(1));
  const auto partial = protocol::Damage::from_body(std::span<const std::uint8_t>(packets[1]).subspan(1));
  EXPECT_EQ(kill.type, WEAPON_DAMAGE);
  EXPECT_EQ(kill.damage, 31.75F);
  EXPECT_EQ(kill.chunk_check, 1);
  EXPECT_EQ(kill.position, (protocol::Vec3{5, 6, 7}));
  EXPECT_EQ(partial.damage, 2.5F);
  EXPECT_EQ(partial.chunk_check, 0);
  // Amounts above what the byte carries are held to the kill amount; no player names 255.
  EXPECT_EQ(combat->_build_block_damage_packet(nullptr, {1, 2, 3}, 99.0).damage, 31.75F);
  EXPECT_EQ(combat->_build_block_damage_packet(nullptr, {1, 2, 3}, 1.0).player_id, 255);
  EXPECT_EQ(combat->_build_block_damage_packet(nullptr, {1, 2, 3}, 1.0).causer_id, 0);

  // The journal entry advances the map sequence by one without sending a packet to connected
  // players, who would otherwise apply the change twice.
  const auto before = world.server->_map_mutation_sequence;
  combat->record_exact_block_destroy_catchup(&shooter, std::span(&gone, 1));
  EXPECT_EQ(world.server->_map_mutation_sequence, before + 1);
  EXPECT_TRUE(damage_packets().empty());
}

TEST_F(BlockFixture, BulletsStopAtTheFirstCellCentreAndDamageIt) {
  // Two stacked cells stand in the way of a level shot, yet a single packet is expected, since one
  // bullet damages one cell.
  world.set(support.x, support.y, 58, true);
  world.set(support.x, support.y, 59, true);
  shooter.set_tool(RIFLE_TOOL);
  LogCapture capture;
  EXPECT_TRUE(combat->handle_shot(shooter, shot_packet(shooter.eye(), {1, 0, 0})))
      << testing::PrintToString(capture.messages());
  const auto packets = damage_packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].damage, static_cast<float>(rifle_profile().block_damage));
  const auto& heard = world.server->bot_stimuli->events();
  // The shot hits no player, so it is the accepted shot itself that bots hear, placed at the
  // shooter's eye.
  ASSERT_EQ(heard.size(), 1U) << "bots may hear an accepted shot";
  EXPECT_EQ(heard[0].kind, bots::StimulusKind::SHOT);
  EXPECT_EQ(heard[0].source_id, shooter.id);
  EXPECT_EQ(heard[0].position.x, shooter.eye()[0]);
}

// A swing of a digging tool: the dig along the aim, then the strike.
struct SwingFixture : ShotsFixture {
  SwingFixture() {
    attacker.set_tool(SPADE_TOOL);
    victim.set_tool(RIFLE_TOOL);
  }
  bool swing_at(const CombatVec& point) {
    const CombatVec eye = attacker.eye();
    const CombatVec aim{point[0] - eye[0], point[1] - eye[1], point[2] - eye[2]};
    attacker.set_orientation_vector(aim[0], aim[1], aim[2]);
    // Each swing waits a second first, so repeated calls in a test are not held back by the fire
    // gate.
    world.clock.advance(1.0);
    return combat->handle_shot(attacker, shot_packet(eye, aim));
  }
  // Reads the other player's peer, which shows that terrain changes reach more than the one
  // swinging.
  std::vector<protocol::Damage> damage_packets() { return received<protocol::Damage>(world.peer_of(1)); }
  bool solid(int x, int y, int z) { return world.server->world_manager->get_solid(x, y, z); }

  Player& attacker = stand(0, {100.5, 100.5, EYE_Z}, TEAM1);
  // Two blocks ahead is within a spade's reach.
  Player& victim = stand(1, {102.5, 100.5, EYE_Z}, TEAM2);
};

TEST_F(SwingFixture, StrikeTakesTheTorsoFigureWhereverItLandsAndAnswersEveryone) {
  // Computed before the swing, so a figure of zero fails here and not as an unexplained lack of
  // damage.
  const double expected = combat->_calculate_damage(&attacker, spade_profile(), false, &victim);
  ASSERT_GT(expected, 0.0);
  EXPECT_TRUE(swing_at({victim.x, victim.y, victim.z + 0.7}));
  const int after_torso = victim.health;
  EXPECT_LT(after_torso, 100);
  for (int peer : {0, 1}) {
    const auto responses = received<protocol::ShootResponse>(world.peer_of(peer));
    ASSERT_EQ(responses.size(), 1U) << peer;
    EXPECT_EQ(responses[0].damage_by, attacker.id);
  }
  // A swing never broadcasts gun feedback.
  EXPECT_TRUE(received<protocol::ShootFeedbackPacket>(world.peer_of(1)).empty());
  EXPECT_EQ(combat::anticheat_stats(attacker).hits, 1);

  // At the head: the same figure, no headshot bonus, but counted as a head hit.
  victim.health = 100;
  EXPECT_TRUE(swing_at({victim.x, victim.y, victim.z}));
  // Equal health after both swings means equal damage, though the second is recorded as a
  // headshot.
  EXPECT_EQ(victim.health, after_torso);
  EXPECT_EQ(combat::anticheat_stats(attacker).headshots, 1);
}

TEST_F(SwingFixture, WallsShortenTheStrikeAndFarEyesRefuseIt) {
  // A built block (health 9) survives the spade and stops the strike.
  ASSERT_TRUE(world.server->world_manager->set_block(101, 100, 59, true, 0x808080, 9.0));
  // A spade swing takes 5 from a block, as its packet in the column test shows, so 9 falls to 4
  // and the block still stands. The dig runs before the strike, which is why the next swing can
  // pass through the block it has just broken.
  EXPECT_TRUE(swing_at({victim.x, victim.y, victim.z + 0.7}));
  EXPECT_TRUE(solid(101, 100, 59));
  EXPECT_EQ(victim.health, 100);
  EXPECT_TRUE(received<protocol::ShootResponse>(world.peer_of(0)).empty());

  // The second swing breaks it; the strike then reaches through the opened gap.
  EXPECT_TRUE(swing_at({victim.x, victim.y, victim.z + 0.7}));
  EXPECT_FALSE(solid(101, 100, 59));
  EXPECT_LT(victim.health, 100);

  // Every candidate eye far from the impact: rejected and reported, no damage.
  victim.health = 100;
  // This eye is 12 blocks from the victim. The reach is measured from the eyes handed in, so the
  // near position of the attacker itself does not help.
  const CombatVec far_eye{90.5, 100.5, EYE_Z};
  const CombatVec eye = attacker.eye();
  EXPECT_FALSE(combat->_resolve_melee_hit(attacker, shot_packet(eye, {1, 0, 0.35}), std::span(&far_eye, 1), 0.0));
  EXPECT_EQ(victim.health, 100);
  EXPECT_EQ(anticheat::counters(attacker)["melee_out_of_reach"], 1);
  EXPECT_EQ(combat::anticheat_stats(attacker).rejected["melee_out_of_reach"], 1);
  // The movement allowance widens the reach enough.
  EXPECT_TRUE(combat->_resolve_melee_hit(attacker, shot_packet(eye, {1, 0, 0.35}), std::span(&far_eye, 1), 7.0));
}

TEST_F(SwingFixture, ShieldBashPushesEvenWhenSpawnProtectionCancelsTheDamage) {
  world.server->config.game_rules.values["RULE_SPAWN_PROTECTION_TIME"] = 3.0;
  ASSERT_GT(victim.spawn_protection_remaining(), 0.0);
  attacker.set_tool(RIOTSHIELD_TOOL);
  const CombatVec eye = attacker.eye();
  const CombatVec eyes[] = {eye};
  // The speed is noted first, because the bash adds to what is there instead of replacing it.
  const double vx = victim.vx;
  EXPECT_TRUE(combat->_resolve_melee_hit(attacker, shot_packet(eye, {1, 0, 0.35}), eyes, 0.0));
  EXPECT_EQ(victim.health, 100);
  // The push of 0.5 is applied along the line to the victim, and it does not depend on damage
  // having been dealt.
  EXPECT_DOUBLE_EQ(victim.vx, vx + 0.5);
  EXPECT_TRUE(received<protocol::ShootResponse>(world.peer_of(0)).empty());
}

TEST_F(SwingFixture, SpadeSwingBreaksAMapColumnWithOnePacketAndCollapseIsConfirmed) {
  // A pillar standing on the ground; the swing takes out z 58..60 and the top falls.
  for (int z = 55; z <= 61; ++z) world.set(101, 98, z, true);
  // Starts from zero so that the blocks gained can be read directly: the three that were dug, z 58
  // to 60, and none for the three that fell.
  attacker.blocks = 0;
  const CombatVec eye = attacker.eye();
  EXPECT_TRUE(swing_at({101.5, 98.5, eye[2]}));
  for (int z = 55; z <= 60; ++z) EXPECT_FALSE(solid(101, 98, z)) << z;
  EXPECT_TRUE(solid(101, 98, 61));
  EXPECT_EQ(attacker.blocks, 3);
  const auto packets = damage_packets();
  // One packet, centred on z 59, stands for the three dug cells, so receivers must work out the
  // column themselves.
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].type, SPADE_DAMAGE);
  EXPECT_EQ(packets[0].damage, 5.0F);
  EXPECT_EQ(packets[0].seed, 0);
  EXPECT_EQ(packets[0].position, (protocol::Vec3{101.0F, 98.0F, 59.0F}));
  const auto collapsed = world.server->terrain_repair->collapse_lane().cells();
  // The fallen cells z 55 to 57 are queued for confirmation in the collapse lane, and the regular
  // lane stays empty.
  EXPECT_EQ(collapsed.size(), 3U);
  EXPECT_TRUE(world.server->terrain_repair->regular_lane().cells().empty());
  ASSERT_FALSE(world.server->_mode_events.empty());
  EXPECT_EQ(world.server->_mode_events.back().name, "on_blocks_destroyed");
  EXPECT_EQ(std::get<bool>(world.server->_mode_events.back().args[2]), true);
}

TEST_F(SwingFixture, RefusedEditsOfTheCombatPathReachTheRepairService) {
  const CombatCell cells[] = {{101, 100, 59}, {101, 100, 58}};
  combat->_queue_canonical_terrain_repair(cells);
  // Refused edits go to the regular lane, one entry per cell, the lane that the collapse above
  // left empty.
  EXPECT_EQ(world.server->terrain_repair->regular_lane().cells().size(), 2U);
}

}  // namespace
}  // namespace tf::test

namespace tf::test {
namespace {

// Feeds aim sampling directly, without firing. A test first writes the aim history, then observes
// a shot at label 200, whose previous frame is label 199. Enemies stand along +x at the same
// height, so a turn in degrees is also the angle away from the head.
struct AimFixture : ShotsFixture {
  AimFixture() { shooter.set_tool(RIFLE_TOOL); }
  static Vec3f turned(double degrees) {
    const double r = degrees / 57.29577951308232;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0F};
  }
  // Fills the labels from the first to the last, both included. Tests write over earlier labels to
  // change the history, so the order of calls matters.
  void aims(long long from, long long to, double degrees) {
    for (long long label = from; label <= to; ++label)
      shooter.label_timelines.record_simulated(label, {100.5F, 100.5F, 50.0F}, turned(degrees));
  }
  void observe(double degrees, long long loop = 200) {
    const Vec3f aim = turned(degrees);
    combat::observe_shot(*world.server, shooter, loop, CombatVec{100.5, 100.5, 50.0},
                         CombatVec{aim[0], aim[1], aim[2]}, world.clock.monotonic());
  }
  Player& shooter = stand(0, {100.5, 100.5, 50.0}, TEAM1);
};

TEST_F(AimFixture, EngagementSnapsAndAcquisition) {
  Player& far = stand(1, {130.5, 100.5, 50.0}, TEAM2);
  // Thirty degrees from every enemy head: a shot and nothing else.
  observe(30.0);
  ASSERT_TRUE(shooter.anticheat_aim.has_value());
  EXPECT_EQ(shooter.anticheat_aim->shots, 1);
  // The shot is counted, but without an enemy near the line of aim there is no engagement to
  // judge.
  EXPECT_EQ(shooter.anticheat_aim->engaged, 0);

  // On the head at 30 blocks, 25 degrees away one frame earlier: one snap, and
  // the engagement is fresh, so the acquisition took one frame.
  aims(150, 198, 0.0);
  aims(199, 199, 25.0);
  observe(0.0);
  const AnticheatAim& aim = *shooter.anticheat_aim;
  EXPECT_EQ(aim.engaged, 1);
  EXPECT_EQ(aim.on_head, 1);
  EXPECT_EQ(aim.snaps, 1);
  ASSERT_EQ(aim.snap_examples.size(), 1U);
  EXPECT_EQ(aim.snap_examples[0].deg, 25.0);
  EXPECT_EQ(aim.snap_examples[0].target, far.id);
  ASSERT_EQ(aim.acquisition_ms.size(), 1U);
  // The aim was off the head at label 199 and on it at 200, one frame at 60 per second, or about
  // 16.7 ms.
  EXPECT_NEAR(aim.acquisition_ms[0], 1000.0 / 60.0, 1e-9);

  // Within three seconds the same target gives no new sample; after them, an
  // aim that settled on the head nine frames back gives 150 ms.
  aims(150, 199, 0.0);
  observe(0.0);
  EXPECT_EQ(shooter.anticheat_aim->acquisition_ms.size(), 1U);
  world.clock.advance(3.5);
  // The aim is off up to label 191 and on the head from 192. From 191 to 200 are nine frames, and
  // 9/60 s is 150 ms.
  aims(150, 191, 19.0);
  aims(192, 199, 0.0);
  observe(0.0);
  ASSERT_EQ(shooter.anticheat_aim->acquisition_ms.size(), 2U);
  EXPECT_NEAR(shooter.anticheat_aim->acquisition_ms[1], 150.0, 1e-9);

  // 19 degrees away one and two frames earlier is no snap.
  aims(198, 199, 19.0);
  observe(0.0);
  EXPECT_EQ(shooter.anticheat_aim->snaps, 1);
}

TEST_F(AimFixture, HeadConeWidensUpClose) {
  stand(1, {102.5, 100.5, 50.0}, TEAM2);
  // Eight degrees off still counts as on the head at this range, though a fixed narrow angle would
  // reject it.
  observe(8.0);  // cone at 2 blocks: about 10.68 degrees
  EXPECT_EQ(shooter.anticheat_aim->engaged, 1);
  EXPECT_EQ(shooter.anticheat_aim->on_head, 1);

  // A missing frame before the shot: no snap and no acquisition sample.
  EXPECT_EQ(shooter.anticheat_aim->snaps, 0);
  EXPECT_TRUE(shooter.anticheat_aim->acquisition_ms.empty());

  // Bots and tools that are not hitscan are never sampled.
  shooter.set_tool(SPADE_TOOL);
  observe(8.0);
  // The total stays at 1, so the tool is checked before even the plain shot is counted.
  EXPECT_EQ(shooter.anticheat_aim->shots, 1);
}

}  // namespace
}  // namespace tf::test
