/*
 * Checks the short-term memory of one bot: where enemies were heard or seen, how much pressure
 * recent hits put on it, and which actions lately succeeded or failed nearby. Tests feed observe
 * with a frame, the bot's own snapshot and an optional visible enemy, then read the contacts, the
 * pressure or the best contact. Outcomes go in through record and come back as a penalty. Time
 * comes from the frames and arguments and not from a clock, so expiry and decay are tested by
 * passing later times to the same object.
 */
#include "bots/strategy/behavior_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tf::bots {
namespace {

constexpr int OWN_TEAM = 2;
constexpr int ENEMY_TEAM = 3;
const Vector3 BOT_AT{100.5, 100.5, 40.0};

// The argument is the time of the last hit. Its default of 0 means never hit, so tests about
// contacts add no pressure.
PlayerSnapshot bot(double hit_at = 0.0) {
  PlayerSnapshot p;
  p.player_id = 4;
  p.generation = 1;
  p.team = OWN_TEAM;
  p.alive = p.spawned = true;
  p.position = BOT_AT;
  p.last_damage_at = hit_at;
  return p;
}

// The id and the generation together form the key of a seen contact, as in {9, 2, SEEN_KEY}
// further down.
PlayerSnapshot enemy(std::int64_t id, Vector3 at) {
  PlayerSnapshot p;
  p.player_id = id;
  p.generation = 2;
  p.team = ENEMY_TEAM;
  p.position = at;
  return p;
}

// Lives for 10 s, longer than the six seconds a contact may last, so the limit of the memory
// decides unless a test shortens expires_at.
Stimulus heard(Vector3 at, double now, StimulusKind kind = StimulusKind::SHOT, int team = ENEMY_TEAM) {
  return {.kind = kind, .position = at, .created_at = now, .expires_at = now + 10.0, .team = team};
}

PerceptionFrame frame_at(double now, std::vector<Stimulus> stimuli = {}) {
  PerceptionFrame f;
  f.created_at = now;
  f.stimuli = std::move(stimuli);
  return f;
}

TEST(BehaviorMemory, OnlyLiveEnemyEvidenceWithinHearingIsKept) {
  const double now = 50.0;
  const Vector3 near{110.0, 100.5, 40.0};
  struct Case {
    const char* what;
    Stimulus stimulus;
    bool kept;
  };
  auto with = [](Stimulus s, auto edit) {
    edit(s);
    return s;
  };
  // Exactly 80 away is still heard, and the sum 100.5 + 80 has no rounding error to blur that
  // limit. The case straight down shows that height counts in the distance. NaN compares false
  // with every number, so a check that only rejects distances above 80 would let it in.
  const Case cases[] = {
      {"an enemy shot", heard(near, now), true},
      {"a shot of no team", heard(near, now, StimulusKind::SHOT, -1), true},
      {"an explosion", heard(near, now, StimulusKind::EXPLOSION), true},
      {"a destroyed block", heard(near, now, StimulusKind::BLOCK_DESTROYED), true},
      {"a team sighting", heard(near, now, StimulusKind::TEAM_SIGHTING), true},
      {"exactly 80 away", heard({BOT_AT.x + 80.0, BOT_AT.y, BOT_AT.z}, now), true},
      {"our own team's shot", heard(near, now, StimulusKind::SHOT, OWN_TEAM), false},
      {"80.1 away", heard({BOT_AT.x + 80.1, BOT_AT.y, BOT_AT.z}, now), false},
      {"80.1 away straight down", heard({BOT_AT.x, BOT_AT.y, BOT_AT.z + 80.1}, now), false},
      {"a footstep", heard(near, now, StimulusKind::FOOTSTEP), false},
      {"an objective", heard(near, now, StimulusKind::OBJECTIVE), false},
      {"a deployable", heard(near, now, StimulusKind::DEPLOYABLE), false},
      {"one created in the future", with(heard(near, now), [](Stimulus& s) { s.created_at += 0.01; }), false},
      {"one expiring now", with(heard(near, now), [now](Stimulus& s) { s.expires_at = now; }), false},
      {"a position that is not a number", heard({NAN, 100.0, 40.0}, now), false},
  };
  for (const Case& c : cases) {
    // A new memory for each case, since a contact kept by an earlier one would raise the count.
    BehaviorMemory memory;
    memory.observe(frame_at(now, {c.stimulus}), bot(), nullptr);
    EXPECT_EQ(memory.contacts().size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(BehaviorMemory, OneContactPerColumnCellAndKind) {
  BehaviorMemory memory;
  const double now = 10.0;
  // 104 and 111.9 share the cell 13; 96 is the cell 12.
  memory.observe(frame_at(now, {heard({104.0, 96.0, 40.0}, now), heard({111.9, 103.9, 41.0}, now),
                                heard({104.5, 97.0, 40.0}, now, StimulusKind::EXPLOSION)}),
                 bot(), nullptr);
  ASSERT_EQ(memory.contacts().size(), 2u);
  // Cells are 8 wide: 111.9 / 8 = 13.99 and 103.9 / 8 = 12.99 floor to 13 and 12, like 104 and 96.
  // The second shot therefore updates the first contact and its position. Height is not in the
  // key, so 40 and 41 do not separate them.
  const auto& [shot_key, shot] = memory.contacts()[0];
  EXPECT_EQ(shot_key, (ContactKey{13, 12, "shot"}));
  EXPECT_EQ(shot.position, (Vector3{111.9, 103.9, 41.0}));
  EXPECT_EQ(shot.confidence, HEARD_CONFIDENCE);
  EXPECT_EQ(memory.contacts()[1].first, (ContactKey{13, 12, "explosion"}));

  // Negative coordinates floor toward minus infinity.
  BehaviorMemory edge;
  // -0.5 / 8 must floor to -1; a plain cast to int would give 0 and merge the cells on both sides
  // of zero. The bot is moved to the origin because from BOT_AT the sound would be about 137 away,
  // out of hearing.
  edge.observe(
      frame_at(now, {heard({-0.5, 7.9, 40.0}, now)}),
      [] {
        PlayerSnapshot p = bot();
        p.position = {0.0, 0.0, 40.0};
        return p;
      }(),
      nullptr);
  ASSERT_EQ(edge.contacts().size(), 1u);
  EXPECT_EQ(edge.contacts()[0].first, (ContactKey{-1, 0, "shot"}));
}

TEST(BehaviorMemory, ContactsLastSixSecondsAtMostAndNeverOutliveTheirStimulus) {
  const double now = 20.0;
  Stimulus soon = heard({100.0, 100.0, 40.0}, now);
  soon.expires_at = now + 2.0;
  soon.uncertainty = 1.0;
  Stimulus late = heard({140.0, 100.0, 40.0}, now);
  late.expires_at = now + 30.0;
  late.uncertainty = 5.5;
  BehaviorMemory memory;
  memory.observe(frame_at(now, {soon, late}), bot(), nullptr);
  ASSERT_EQ(memory.contacts().size(), 2u);
  // The expiry is the earlier of the stimulus's own and now + 6, so 2 s stays and 30 s is cut to
  // 6. Uncertainty has a lower bound instead: 1.0 is raised to the minimum, 5.5 is kept.
  EXPECT_EQ(memory.contacts()[0].second.expires_at, now + 2.0);
  EXPECT_EQ(memory.contacts()[0].second.uncertainty, HEARD_MIN_UNCERTAINTY);
  EXPECT_EQ(memory.contacts()[1].second.expires_at, now + 6.0);
  EXPECT_EQ(memory.contacts()[1].second.uncertainty, 5.5);

  // Forgotten at its expiry, by the next observation and by `contact` alike.
  EXPECT_TRUE(memory.contact(BOT_AT, now + 1.9).has_value());
  memory.observe(frame_at(now + 2.0), bot(), nullptr);
  ASSERT_EQ(memory.contacts().size(), 1u);
  // The later contact is still stored at this point, as no observation has run since; contact
  // checks the expiry itself.
  EXPECT_FALSE(memory.contact(BOT_AT, now + 6.0).has_value());
}

TEST(BehaviorMemory, TheTwentyFifthKeyDropsTheEarliestEvenWhenJustRefreshed) {
  const double now = 5.0;
  std::vector<Stimulus> first;
  // A grid of 6 by 4 points, 8 apart, puts each stimulus in a cell of its own and within hearing.
  for (int i = 0; i < 24; ++i)
    first.push_back(heard({64.0 + 8.0 * (i % 6), 64.0 + 8.0 * (i / 6), 40.0}, now));
  BehaviorMemory memory;
  memory.observe(frame_at(now, first), bot(), nullptr);
  ASSERT_EQ(memory.contacts().size(), 24u);
  const ContactKey earliest = memory.contacts()[0].first;
  const ContactKey second = memory.contacts()[1].first;

  // The earliest key is heard again (it keeps its first place), and an enemy
  // comes into view: 25 keys, so the earliest goes.
  const PlayerSnapshot seen = enemy(9, {120.0, 100.0, 40.0});
  // Only 0.5 s have passed, so nothing expires and the loss of a contact can only come from the
  // capacity. Hearing a key again does not move it to the back.
  memory.observe(frame_at(now + 0.5, {first[0]}), bot(), &seen);
  ASSERT_EQ(memory.contacts().size(), 24u);
  EXPECT_EQ(memory.contacts().front().first, second);
  EXPECT_EQ(memory.contacts().back().first, (ContactKey{9, 2, SEEN_KEY}));
  for (const auto& [key, c] : memory.contacts()) EXPECT_NE(key, earliest);
}

TEST(BehaviorMemory, OnlyTheFirstTwentyFourStimuliOfAFrameAreRead) {
  const double now = 5.0;
  std::vector<Stimulus> many;
  for (int i = 0; i < 30; ++i) many.push_back(heard({64.0 + 8.0 * (i % 6), 64.0 + 8.0 * (i / 6), 40.0}, now));
  BehaviorMemory memory;
  memory.observe(frame_at(now, many), bot(), nullptr);
  ASSERT_EQ(memory.contacts().size(), 24u);
  // Number 23 is last, so the other six were not read. Had they been read and the earliest
  // contacts dropped, the count would also be 24, but the last would be number 29.
  EXPECT_EQ(memory.contacts().back().second.position, many[23].position);
}

TEST(BehaviorMemory, PressureRisesWhileHitAndDecaysWithFourSecondTimeConstant) {
  BehaviorMemory memory;
  const double hit = 10.0;
  // Each observation within a second of the hit adds pressure, and a little decays in between.
  // Four are not enough to reach 1.0; the fifth reaches it and is capped there exactly.
  for (double t : {10.0, 10.1, 10.2, 10.3}) memory.observe(frame_at(t), bot(hit), nullptr);
  EXPECT_LT(memory.pressure(), 1.0);
  memory.observe(frame_at(10.4), bot(hit), nullptr);
  EXPECT_EQ(memory.pressure(), 1.0);

  // A copy, so that both decays start from pressure 1.0 at 10.4. The hit is over a second old by
  // then and adds nothing: 4 s leave exp(-1) = 0.37, and 9.25 s leave exp(-2.31) = 0.099.
  BehaviorMemory four = memory;
  four.observe(frame_at(14.4), bot(hit), nullptr);
  EXPECT_NEAR(four.pressure(), std::exp(-1.0), 1e-12);
  EXPECT_NEAR(four.pressure(), 0.37, 0.005);
  memory.observe(frame_at(10.4 + 9.25), bot(hit), nullptr);
  EXPECT_LT(memory.pressure(), 0.1);

  struct Case {
    const char* what;
    double hit_at;
    double now;
    bool adds;
  };
  // A hit counts while its age is at least 0 and below 1.0 s. In the last case the age would be
  // 0.5 s, so only the rule that time 0 means no hit keeps it out.
  const Case cases[] = {
      {"hit this instant", 3.0, 3.0, true},       {"hit 0.99 s ago", 3.0, 3.99, true},
      {"hit exactly 1.0 s ago", 3.0, 4.0, false}, {"a hit time still to come", 3.0, 2.5, false},
      {"never hit (time 0)", 0.0, 0.5, false},
  };
  for (const Case& c : cases) {
    BehaviorMemory fresh;
    fresh.observe(frame_at(c.now), bot(c.hit_at), nullptr);
    EXPECT_EQ(fresh.pressure(), c.adds ? PRESSURE_PER_HIT : 0.0) << c.what;
    EXPECT_EQ(fresh.updated_at(), c.now) << c.what;
  }
}

TEST(BehaviorMemory, PenaltyOfRecentOutcomesNearby) {
  const Vector3 here{200.0, 200.0, 40.0};
  struct Record {
    const char* kind;
    Vector3 at;
    double time;
    bool success;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
    double now;
    double penalty;
  };
  // A failure costs 0.7 for 45 s and a success 0.3 for 20 s, both ends excluded; the sum is
  // capped, so two failures give 1.0 and not 1.4. The kind must match and the distance must be
  // below 10, with height included.
  const Case cases[] = {
      {"a failure just now", {{"bridge", here, 100.0, false}}, 100.0, 0.7},
      {"a failure 44.9 s ago", {{"bridge", here, 100.0, false}}, 144.9, 0.7},
      {"a failure exactly 45 s ago", {{"bridge", here, 100.0, false}}, 145.0, 0.0},
      {"two failures", {{"bridge", here, 100.0, false}, {"bridge", here, 101.0, false}}, 110.0, 1.0},
      {"a success 19.9 s ago", {{"bridge", here, 100.0, true}}, 119.9, 0.3},
      {"a success exactly 20 s ago", {{"bridge", here, 100.0, true}}, 120.0, 0.0},
      {"a success and a failure",
       {{"bridge", here, 100.0, true}, {"bridge", here, 100.0, false}},
       101.0,
       1.0},
      {"another kind", {{"breach", here, 100.0, false}}, 101.0, 0.0},
      {"9.9 away", {{"bridge", {209.9, 200.0, 40.0}, 100.0, false}}, 101.0, 0.7},
      {"10 away", {{"bridge", {200.0, 200.0, 50.0}, 100.0, false}}, 101.0, 0.0},
  };
  for (const Case& c : cases) {
    BehaviorMemory memory;
    for (const Record& r : c.records) memory.record(r.kind, r.at, r.time, r.success);
    EXPECT_NEAR(memory.penalty("bridge", here, c.now), c.penalty, 1e-12) << c.what;
  }
}

TEST(BehaviorMemory, TheSeventeenthOutcomePushesOutTheOldest) {
  BehaviorMemory memory;
  memory.record("bridge", {0.0, 0.0, 40.0}, 1.0, false);
  for (int i = 0; i < 16; ++i) memory.record("cover", {300.0, 300.0, 40.0}, 1.0 + i, true);
  ASSERT_EQ(memory.outcomes().size(), MEMORY_MAX_OUTCOMES);
  EXPECT_EQ(memory.outcomes().front().kind, "cover");
  // At time 2.0 the failure would be one second old and cost 0.7, so 0.0 shows that it was pushed
  // out and did not merely age.
  EXPECT_EQ(memory.penalty("bridge", {0.0, 0.0, 40.0}, 2.0), 0.0);
}

TEST(BehaviorMemory, ContactWeighsConfidenceAgainstDistance) {
  const double now = 30.0;
  // The sound is at the bot itself, distance 0, and heard with less confidence than a sighting.
  // The sighting outweighs it from 30 away but no longer from 40.
  for (const auto& [distance, seen_wins] : {std::pair{40.0, false}, std::pair{30.0, true}}) {
    BehaviorMemory memory;
    const PlayerSnapshot seen = enemy(7, {BOT_AT.x + distance, BOT_AT.y, BOT_AT.z});
    memory.observe(frame_at(now, {heard(BOT_AT, now)}), bot(), &seen);
    ASSERT_EQ(memory.contacts().size(), 2u);
    const std::optional<Contact> best = memory.contact(BOT_AT, now);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->confidence, seen_wins ? SEEN_CONFIDENCE : HEARD_CONFIDENCE) << distance;
    if (seen_wins) {
      EXPECT_EQ(best->uncertainty, SEEN_UNCERTAINTY);
    }
  }

  // Equal scores: the first in order wins; nothing live gives none.
  BehaviorMemory tie;
  // Both sounds are 16 away with equal confidence, in cells 14 and 10 along x, so only their order
  // can decide.
  tie.observe(frame_at(now, {heard({BOT_AT.x + 16.0, BOT_AT.y, BOT_AT.z}, now),
                             heard({BOT_AT.x - 16.0, BOT_AT.y, BOT_AT.z}, now)}),
              bot(), nullptr);
  ASSERT_EQ(tie.contacts().size(), 2u);
  EXPECT_EQ(tie.contact(BOT_AT, now)->position.x, BOT_AT.x + 16.0);
  EXPECT_FALSE(tie.contact(BOT_AT, now + 6.0).has_value());
  EXPECT_FALSE(BehaviorMemory{}.contact(BOT_AT, now).has_value());
}

}  // namespace
}  // namespace tf::bots
