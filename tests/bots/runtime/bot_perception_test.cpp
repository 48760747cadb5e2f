/*
 * Drives bot perception from outside and checks what it hands over. Most frame tests set up a
 * director with due bots, step a manual clock, and read the frames that the fake host collects. A
 * build first gathers the roster over one or more ticks, and later ticks publish one frame per due
 * bot, so tests either loop with the harness or call the publishing step by hand to see the seams.
 * The entity tests go around the director and call the snapshot and selection functions directly
 * with a ranking cache of their own. Time matters throughout: cached builds, due times, leases and
 * rankings expire only when a test moves the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bots/runtime/bot_entity_selection.h"
#include "bots/runtime/bot_perception.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "entities/rocket_turret.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "projectiles/blast.h"
#include "projectiles/projectile_engine.h"
#include "runtime/config.h"
#include "runtime/metrics.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

// A director with `bots` bots that are all due, on a harness that holds up to 40 players.
struct PerceptionHarness {
  // Bots alternate between the teams, so `bot_count` 3 gives two on TEAM1 and one on TEAM2. The
  // tests compare exact player counts, which is why the bots are added by hand here and not left
  // to a population target.
  explicit PerceptionHarness(int bot_count = 1, const std::string& mode = "tdm")
      : d(
            [](ServerConfig& c) {
              c.max_players = 40;
              c.bots.population_mode = "admin";
            },
            with_mode(mode)) {
    d.director->start(0);
    for (int i = 0; i < bot_count; ++i) d.director->add_bot(i % 2 == 0 ? TEAM1 : TEAM2);
    // One second is enough to make each new bot due, so the first publishing call of a test
    // already has work.
    d.h.clock.advance(1.0);
  }

  // Static because it is called in the initializer list, before the harness is fully constructed.
  static ModeHarness::Options with_mode(const std::string& mode) {
    ModeHarness::Options options;
    options.mode = mode;
    return options;
  }

  BotPerception& perception() { return *d.director->perception; }

  // Ticks of perception work until `count` frames more went out (at most 40 ticks).
  void publish(std::size_t count = 1) {
    // The target is a total fixed before the loop, since one tick may publish several frames and
    // another none at all.
    const std::size_t want = d.host->frames.size() + count;
    for (int tick = 0; tick < 40 && d.host->frames.size() < want; ++tick) {
      perception().publish_due_perception(d.now());
      d.h.clock.advance(1.0 / 64.0);
    }
    // A failed ASSERT in a helper leaves only the helper, not the calling test, so a failure
    // reported here can be followed by others that stem from it.
    ASSERT_GE(d.host->frames.size(), want);
  }
  // A fresh build: the cache expires and every bot is due again.
  void refresh() {
    d.h.clock.advance(1.0);
    publish();
  }
  // Names the newest frame at the time of the call. A reference taken earlier does not move on to
  // later frames, so fetch it again after each publish or refresh.
  const bots::PerceptionFrame& last() const { return d.host->frames.back(); }

  DirectorHarness d;
};

// Returns null when the id is not in the frame, which several tests expect. The pointer refers
// into `frame` and must not outlive it.
const bots::PlayerSnapshot* find_player(const bots::PerceptionFrame& frame, std::int64_t id) {
  for (const auto& p : frame.players)
    if (p.player_id == id) return &p;
  return nullptr;
}

// ------------------------------------------------------------------ frames and players

TEST(BotPerceptionFrames, ThirtyTwoPlayersAreAllListedAndThirtyThreeGiveARankedCohort) {
  PerceptionHarness p(1);
  Player& bot = *p.d.director->bots.front();
  // One bot and 31 humans make exactly 32, the largest roster that is listed whole.
  for (int i = 0; i < 31; ++i) p.d.h.add_player("Human" + std::to_string(i), i % 2 == 0 ? TEAM1 : TEAM2);
  p.publish();
  const bots::PerceptionFrame& full = p.last();
  EXPECT_EQ(full.players.size(), 32u);
  EXPECT_TRUE(full.local_safety_complete);
  EXPECT_EQ(full.observer_id, bot.id);
  EXPECT_EQ(full.observer_generation, bot.bot_generation);
  EXPECT_EQ(full.mode_id, "tdm");
  EXPECT_EQ(full.mode_phase, "") << "a mode without phases";
  // The director's counter holds the id last given out, so with a single bot it equals the id in
  // the newest frame.
  EXPECT_EQ(full.frame_id, p.d.director->_frame_id);
  EXPECT_EQ(full.map_epoch, p.d.director->_map_epoch);
  ASSERT_TRUE(full.profile);
  EXPECT_EQ(*full.profile, p.d.director->_runtime.at(bot.id).profile);

  // The 33rd player is someone far away: the observer comes first, the far one is cut.
  Player& far = p.d.h.add_player("Faraway", TEAM1);
  far.set_position(500.0, 500.0, far.z);
  p.refresh();
  const bots::PerceptionFrame& ranked = p.last();
  ASSERT_EQ(ranked.players.size(), 32u);
  // The flag goes false as soon as someone is left out, telling the reader that absence from the
  // list no longer proves absence from the game.
  EXPECT_FALSE(ranked.local_safety_complete);
  EXPECT_EQ(ranked.players.front().player_id, bot.id);
  EXPECT_EQ(find_player(ranked, far.id), nullptr);
}

// The input is built so that each rank shows on its own: ids 0 to 19 live, 30 is a dead bot, 33 a
// dead carrier and 35 the dead observer. Dead players must therefore owe an early place to their
// role and not to being alive.
TEST(BotPerceptionFrames, TheCohortRanksCarriersBotsTheLivingAndTheRest) {
  std::vector<bots::PlayerSnapshot> players;
  for (int id = 0; id < 36; ++id) {
    bots::PlayerSnapshot s;
    s.player_id = id;
    s.alive = s.spawned = id < 20;
    // The observer, id 35, stands at x 65, so player `id` is 35 - id away and a higher id is
    // nearer. Id 19 is 16 blocks off and is the nearest of the living.
    s.position = {static_cast<double>(100 - id), 0.0, 0.0};
    players.push_back(s);
  }
  players[30].is_bot = true;
  bots::ObjectiveSnapshot carried;
  carried.carrier_id = 33;
  const auto cohort = BotPerception::players_for_observer(players, 35, {carried});
  ASSERT_EQ(cohort.size(), 32u);
  EXPECT_EQ(cohort[0].player_id, 35);
  EXPECT_EQ(cohort[1].player_id, 33) << "a carrier";
  EXPECT_EQ(cohort[2].player_id, 30) << "a bot";
  EXPECT_EQ(cohort[3].player_id, 19) << "the nearest of the living";
  // The four cut are the farthest of those neither alive nor listed above.
  std::set<std::int64_t> listed;
  for (const auto& s : cohort) listed.insert(s.player_id);
  // Observer, carrier, bot and 20 living players fill 23 of the 32 places. The 13 other dead
  // compete for the last nine, so the four farthest, ids 20 to 23, drop out.
  for (const int cut : {20, 21, 22, 23}) EXPECT_FALSE(listed.contains(cut)) << cut;
}

// An id alone does not identify a person, because it is handed out again after a disconnect. The
// generation tells the two holders apart, and it is assigned when a player is first shown in a
// frame.
TEST(BotPerceptionFrames, AHumanUnderAReusedIdIsTheSecondGeneration) {
  PerceptionHarness p(1);
  Player& first = p.d.h.add_player("First", TEAM1);
  const int id = first.id;
  // The readonly lookup registers nothing: asking early answers -1 and does not use up generation
  // 1.
  EXPECT_EQ(p.perception().player_generation_readonly(first), -1) << "not yet shown in a frame";
  p.publish();
  EXPECT_EQ(find_player(p.last(), id)->generation, 1);
  EXPECT_EQ(p.d.director->_player_generation_readonly(first), 1);
  p.d.h.disconnect(first);
  Player& second = p.d.h.add_player("Second", TEAM2);
  ASSERT_EQ(second.id, id);
  // The id already has a registered generation, but it belongs to the first holder, so the
  // newcomer must not inherit it.
  EXPECT_EQ(p.perception().player_generation_readonly(second), -1);
  p.refresh();
  EXPECT_EQ(find_player(p.last(), id)->generation, 2);
}

// A build spread over ticks keeps the roster it started with. Players who
// leave before their turn are skipped, never read: the first one's id already
// belongs to a newcomer, the second one's object is still held elsewhere (as
// a queued event may hold it) but his session is gone with him.
TEST(BotPerceptionFrames, PlayersWhoLeaveDuringABuildAreSkippedNotRead) {
  PerceptionHarness p(1);
  std::vector<Player*> humans;
  for (int i = 0; i < 20; ++i) humans.push_back(&p.d.h.add_player("Human" + std::to_string(i), TEAM1));
  BotPerception& perception = p.perception();
  ASSERT_TRUE(perception.publish_due_perception(p.d.now())) << "the first 12 of 21";
  // `build` is set only while a roster is partly gathered, which proves that the disconnects below
  // fall in the middle of a build.
  ASSERT_TRUE(perception.build);

  // Both leavers come after the first 12 roster entries, so their turn has not come yet when they
  // disconnect.
  const int replaced_id = humans[15]->id;
  const int held_id = humans[18]->id;
  // This extra owner keeps the object alive after the disconnect. A build that only checked
  // whether the player object still exists would wrongly go on to read it.
  const std::shared_ptr<Player> held = p.d.h.server->players.at(held_id);
  p.d.h.disconnect(*humans[15]);
  p.d.h.disconnect(*humans[18]);
  Player& newcomer = p.d.h.add_player("Newcomer", TEAM2);
  ASSERT_EQ(newcomer.id, replaced_id);
  EXPECT_EQ(held->connection, nullptr) << "the departed session is not reachable";
  EXPECT_EQ(held->server(), nullptr);
  EXPECT_EQ(held->spawn_protection_remaining(), 0.0);

  p.publish();
  const bots::PerceptionFrame& frame = p.last();
  // 21 players were on the roster and two left before their turn, which leaves 19. The newcomer
  // does not fill a gap.
  EXPECT_EQ(frame.players.size(), 19u);
  EXPECT_EQ(find_player(frame, replaced_id), nullptr) << "the newcomer was not in this build";
  EXPECT_EQ(find_player(frame, held_id), nullptr);

  p.refresh();
  const bots::PlayerSnapshot* next = find_player(p.last(), replaced_id);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->generation, 1) << "the leaver was never registered under the id";
  EXPECT_EQ(find_player(p.last(), held_id), nullptr);
}

// Sets each source field by hand to a distinct value, so that a mix-up between two fields shows in
// the snapshot.
TEST(BotPerceptionFrames, PlayerFieldsWeaponAmmoAndShootingWhileCarrying) {
  PerceptionHarness p(1);
  Player& bot = *p.d.director->bots.front();
  bot.loadout = {SPADE_TOOL, BLOCK_TOOL, RIFLE_TOOL, PISTOL_TOOL, GRENADE_TOOL};
  bot.weapon = PISTOL_TOOL;
  bot.ammo_clip = 7;
  bot.ammo_reserve = 21;
  // The rifle is not in hand, so its counts sit in the per-weapon table, while those of the held
  // pistol are in `ammo_clip` and `ammo_reserve`.
  bot._weapon_ammo[RIFLE_TOOL] = AmmoPair{5, 40};
  bot.pickup_id = 77;
  bot.pickup_burdensome = true;
  RuntimeBot& runtime = p.d.director->_runtime.at(bot.id);
  runtime.feedback_action_kind = "fire";
  runtime.feedback_action_frame = 12;
  // publish() runs for at most 40 ticks of 1/64 s, about 0.6 s, so a lease of five seconds cannot
  // run out before the frame is made.
  runtime.wade_observed_until = p.d.now() + 5.0;
  p.publish();
  const bots::PlayerSnapshot& s = *find_player(p.last(), bot.id);
  // The list has to merge both sources: the stored pair for the rifle and the live counts for the
  // pistol. The spade, block and grenade tools get no entry.
  EXPECT_EQ(s.weapon_ammo, (std::vector<bots::WeaponAmmo>{{RIFLE_TOOL, 5, 40}, {PISTOL_TOOL, 7, 21}}));
  EXPECT_EQ(s.weapon_tool, PISTOL_TOOL);
  EXPECT_EQ(s.carried_entity_id, 77);
  EXPECT_FALSE(s.can_shoot) << "team deathmatch forbids shooting while carrying";
  EXPECT_TRUE(s.is_bot);
  EXPECT_EQ(s.generation, bot.bot_generation);
  EXPECT_EQ(s.life_id, bot.replication_generation);
  EXPECT_EQ(s.last_action_kind, "fire");
  EXPECT_EQ(s.last_action_frame, 12);
  EXPECT_TRUE(s.wade) << "within the wade lease";
  EXPECT_EQ(s.loadout, bot.loadout);

  // Shooting is barred only when a burdensome pickup meets a mode that forbids it. Lifting either
  // condition alone, as the two checks below do in turn, is enough to allow it.
  p.d.h.server->mode->shoot_with_intel = true;
  EXPECT_TRUE(BotPerception::can_shoot(*p.d.h.server, bot));
  bot.pickup_burdensome = false;
  p.d.h.server->mode->shoot_with_intel = false;
  EXPECT_TRUE(BotPerception::can_shoot(*p.d.h.server, bot));
}

TEST(BotPerceptionFrames, BuildsTakeWholeTicksAndPublishingStopsAtItsBudget) {
  PerceptionHarness p(2);
  for (int i = 0; i < 20; ++i) p.d.h.add_player("Human" + std::to_string(i), TEAM1);
  BotPerception& perception = p.perception();
  // 22 players: two building ticks, no frame in either.
  EXPECT_TRUE(perception.publish_due_perception(p.d.now()));
  EXPECT_TRUE(perception.build);
  // The first call took 12 players and this one takes the other 10. A true result marks a tick
  // spent on building, and publishing waits for a later tick even when the build has just ended.
  EXPECT_TRUE(perception.publish_due_perception(p.d.now()));
  EXPECT_FALSE(perception.build);
  EXPECT_TRUE(p.d.host->frames.empty());

  // Each frame costs more than the whole publishing budget.
  p.d.host->on_frame = [&](const bots::PerceptionFrame&) { p.d.h.clock.advance_monotonic(0.01); };
  p.d.h.clock.advance(0.01);
  // False marks a tick without building work. It does not mean that nothing was published: this
  // call sends a frame.
  EXPECT_FALSE(perception.publish_due_perception(p.d.now()));
  ASSERT_EQ(p.d.host->frames.size(), 1u) << "at least one frame, then the budget is spent";
  // The test does not rely on which bot goes first, only on the other one following.
  const std::int64_t first = p.d.host->frames[0].observer_id;
  EXPECT_FALSE(perception.publish_due_perception(p.d.now()));
  ASSERT_EQ(p.d.host->frames.size(), 2u) << "the waiting bot goes out in a later tick";
  EXPECT_NE(p.d.host->frames[1].observer_id, first);
  EXPECT_EQ(p.d.host->frames[1].frame_id, p.d.host->frames[0].frame_id + 1);
  // Both bots read one build, so the lists must be the same storage. Equal contents would not show
  // that the copying was avoided.
  EXPECT_TRUE(p.d.host->frames[0].entities.shares_with(p.d.host->frames[1].entities)) << "shared, not copied";
  EXPECT_TRUE(p.d.host->frames[0].objectives.shares_with(p.d.host->frames[1].objectives));
  // Two empty lists could make the sharing check above meaningless, so this makes sure there is
  // something to share.
  EXPECT_FALSE(p.d.host->frames[0].objectives.empty());
  EXPECT_FALSE(perception.publish_due_perception(p.d.now()));
  EXPECT_EQ(p.d.host->frames.size(), 2u) << "nobody is due until the interval passes";
}

// Goes through the director's own update and not the harness helper, so it also covers the call
// from the update into perception.
TEST(BotPerceptionFrames, TheDirectorUpdatePublishesAndFramesCarryHeardShots) {
  PerceptionHarness p(1);
  Player& bot = *p.d.director->bots.front();
  Player& shooter = p.d.h.add_player("Shooter", TEAM2);
  const std::vector<double> origin{bot.x + 10.0, bot.y, bot.z};
  ASSERT_TRUE(p.d.h.server->bot_stimuli->publish(bots::StimulusKind::SHOT, origin, shooter.id, shooter.team, 72.0,
                                                 1.25, p.d.now()));
  // The clock moves before each update because perception reads the time from it and not from the
  // step passed in. Ten ticks are an upper bound; the loop ends at the first frame.
  for (int tick = 0; tick < 10 && p.d.host->frames.empty(); ++tick) {
    p.d.h.clock.advance(1.0 / 64.0);
    p.d.director->update(1.0 / 64.0);
  }
  ASSERT_FALSE(p.d.host->frames.empty());
  ASSERT_EQ(p.last().stimuli.size(), 1u);
  EXPECT_EQ(p.last().stimuli[0].source_id, shooter.id);
  EXPECT_DOUBLE_EQ(p.last().stimuli[0].uncertainty, 0.75);
}

TEST(BotPerceptionFrames, ModePhasesAreLowerCaseNames) {
  PerceptionHarness p(1, "zombie");
  p.publish();
  EXPECT_EQ(p.last().mode_phase, "waiting");
}

// Uses a plain mode harness without a director: blasts are recorded by the server itself, whether
// or not bots are there to hear them.
TEST(BotPerceptionFrames, EveryBlastIsPublishedAsAnExplosion) {
  ModeHarness h;
  Player& thrower = h.add_player("Thrower", TEAM2);
  BlastRequest blast;
  blast.centre = {200.0, 200.0, 40.0};
  blast.thrower = &thrower;
  blast.blast_radius = 16.0;
  h.server->_apply_blast(blast);
  BlastRequest unowned;
  unowned.centre = {100.0, 100.0, 40.0};
  // Without a thrower there is neither a source nor a team, and both are reported as -1.
  h.server->_apply_blast(unowned);
  const auto& heard = h.server->bot_stimuli->events();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, bots::StimulusKind::EXPLOSION);
  EXPECT_EQ(heard[0].source_id, thrower.id);
  EXPECT_EQ(heard[0].team, TEAM2);
  EXPECT_DOUBLE_EQ(heard[0].radius, 80.0);
  EXPECT_EQ(heard[1].source_id, -1);
  EXPECT_EQ(heard[1].team, -1);
}

// ------------------------------------------------------------------ entities

struct EntityHarness {
  // The type is AMMO_CRATE whatever `kind` says, so a test can show that a rule goes by the kind
  // string and not by the entity type.
  MapEntity& crate(double x, std::string kind = "crate") {
    EntityPlacement placement;
    placement.kind = std::move(kind);
    return h.server->entity_registry->place(AMMO_CRATE, x, 100.0, 50.0, placement);
  }
  // The blast radius decides whether the charge counts as a hazard; passing 0 gives a dud of the
  // same type and kind.
  MapEntity& dynamite(double x, double blast_radius = 16.0) {
    EntityPlacement placement;
    placement.kind = "dynamite";
    auto behavior = std::make_shared<TimedExplosiveBehavior>(-1, 5.0, 100.0, 5.0, 1, 0, blast_radius);
    placement.behavior = behavior;
    return h.server->entity_registry->place(DYNAMITE_ENTITY, x, 100.0, 50.0, placement);
  }
  // Goes into the projectile engine and not the entity registry, so the grenade has no entity id
  // of its own.
  void grenade(double x) {
    h.server->projectile_engine->spawn(GRENADE_TOOL, {x, 100.0, 40.0}, {0.0, 0.0, 0.0}, 3.0, -1, h.clock.monotonic());
  }
  // The cache belongs to the harness, so repeated snapshots in one test share a ranking just as
  // repeated builds do.
  std::vector<bots::EntitySnapshot> snapshot() { return snapshot_entities(*h.server, cache, h.clock.monotonic()); }

  ModeHarness h;
  EntityRankCache cache;
};

TEST(BotPerceptionEntities, UpTo192AreReportedInOrderAndMoreAreCutAndCounted) {
  EntityHarness e;
  // Removes whatever the mode placed at its start, since the tests below compare exact counts and
  // positions.
  e.h.server->entity_registry->clear();
  std::vector<std::int64_t> placed;
  for (int i = 0; i < 190; ++i) placed.push_back(e.crate(10.0 + i).entity_id);
  e.grenade(5.0);
  // 190 crates and two grenades make exactly 192. Nothing has to be cut, so nothing is ranked
  // either, and placement order is kept.
  e.grenade(6.0);
  auto all = e.snapshot();
  ASSERT_EQ(all.size(), 192u);
  for (std::size_t i = 0; i < placed.size(); ++i) EXPECT_EQ(all[i].entity_id, placed[i]);
  EXPECT_EQ(all[190].entity_id, -1) << "projectiles without ids: -1 minus their index";
  EXPECT_EQ(all[191].entity_id, -2);
  EXPECT_EQ(all[190].kind, "projectile");
  EXPECT_EQ(all[190].tool_id, GRENADE_TOOL);
  EXPECT_TRUE(all[190].hazardous);

  // The counter is compared with its earlier value, so the test does not depend on what was
  // counted before.
  const std::int64_t before = e.h.server->metrics->bot_perception_entity_overflow;
  // The 193rd entity switches from plain order to ranking, and one entry has to go.
  e.crate(300.0);
  all = e.snapshot();
  EXPECT_EQ(all.size(), 192u);
  EXPECT_EQ(e.h.server->metrics->bot_perception_entity_overflow, before + 1);
  EXPECT_EQ(all[0].kind, "projectile") << "hazards go first";
}

TEST(BotPerceptionEntities, MoreThan192HazardsLeaveNoRoomForOrdinaryOnes) {
  EntityHarness e;
  e.h.server->entity_registry->clear();
  Player& watcher = e.h.add_player("Watcher", TEAM1);
  // Distances are measured from living players, so one is needed. At x 0 he is nearer to all five
  // crates (x 1 to 5) than to any dynamite (x 20 and up).
  watcher.set_position(0.0, 100.0, 50.0);
  for (int i = 0; i < 5; ++i) e.crate(1.0 + i);
  std::vector<std::int64_t> hazards;
  for (int i = 0; i < 200; ++i) hazards.push_back(e.dynamite(20.0 + i).entity_id);
  // All 200 hazards outrank the nearer crates, and only the first 192 of them, x 20 to 211, fit.
  const auto selected = e.snapshot();
  ASSERT_EQ(selected.size(), 192u);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    EXPECT_TRUE(selected[i].hazardous);
    EXPECT_EQ(selected[i].entity_id, hazards[i]) << "the nearest first";
  }
}

// The entity lies on the x axis, so its distance from a player at the origin is simply `x`.
bots::EntitySnapshot ordinary(std::int64_t id, double x, std::string kind = "crate") {
  bots::EntitySnapshot s;
  s.entity_id = id;
  s.kind = std::move(kind);
  s.position = {x, 0.0, 0.0};
  return s;
}

TEST(BotPerceptionEntities, TheOrdinaryRankingIsReusedForHalfASecond) {
  // 190 far crates, then two near ones, an objective and a carried pickup.
  std::vector<bots::EntitySnapshot> all;
  for (int i = 0; i < 190; ++i) all.push_back(ordinary(1000 + i, 500.0 + i));
  all.push_back(ordinary(5, 3.0));
  all.push_back(ordinary(6, 2.0));
  all.push_back(ordinary(7, 400.0, "Intel"));
  all.push_back(ordinary(8, 450.0, "pickup"));
  const std::vector<bots::Vector3> live{{0.0, 0.0, 0.0}};
  EntityRankCache cache;
  std::int64_t overflow = 0;
  auto selected = select_perception_entities(all, live, {8}, cache, 10.0, overflow);
  // 194 entities compete for 192 places. Four go ahead of the far crates, which leaves 188 places
  // for ids 1000 to 1187.
  ASSERT_EQ(selected.size(), 192u);
  EXPECT_EQ(overflow, 2);
  EXPECT_EQ(selected[0].entity_id, 8) << "a carried item is urgent";
  EXPECT_EQ(selected[1].entity_id, 7) << "objective kinds rank before crates";
  EXPECT_EQ(selected[2].entity_id, 6);
  EXPECT_EQ(selected[3].entity_id, 5);
  EXPECT_EQ(selected.back().entity_id, 1187) << "the two farthest crates are cut";

  // Within half a second moves do not reorder; a departed one is skipped.
  all[190].position = {900.0, 0.0, 0.0};
  // Takes out id 1000, the first in the cached order of crates. 193 remain, one over the limit, so
  // the running overflow goes from 2 to 3.
  all.erase(all.begin());
  selected = select_perception_entities(all, live, {8}, cache, 10.4, overflow);
  // Entity 5 is now 900 blocks away, farther than any crate, yet it keeps its place because 10.4
  // is less than half a second after the ranking at 10.0.
  EXPECT_EQ(selected[3].entity_id, 5) << "the cached order holds";
  EXPECT_EQ(selected[4].entity_id, 1001);
  EXPECT_EQ(overflow, 3);

  // A new ordinary entity forces a new ranking at once.
  all.push_back(ordinary(9, 1.0));
  // At 10.45 the old ranking would still be young enough, so only the unknown id 9 can be the
  // cause of the new order.
  selected = select_perception_entities(all, live, {8}, cache, 10.45, overflow);
  EXPECT_EQ(selected[2].entity_id, 9);
  EXPECT_EQ(selected[3].entity_id, 6);
  EXPECT_NE(selected[4].entity_id, 5) << "the moved crate ranks by its new distance";
}

TEST(BotPerceptionEntities, FieldsTeamsAndDecorativeEntities) {
  EntityHarness e;
  e.h.server->entity_registry->clear();
  MapEntity& live_mine = e.dynamite(10.0);
  MapEntity& dud = e.dynamite(11.0, 0.0);
  EntityPlacement turret_placement;
  // The placement says TEAM1 and the turret record below says TEAM2, so the result shows which of
  // the two is used.
  turret_placement.state = TEAM1;
  turret_placement.kind = "rocket_turret";
  MapEntity& turret = e.h.server->entity_registry->place(ROCKET_TURRET_ENTITY, 12.0, 100.0, 50.0, turret_placement);
  auto record = std::make_shared<RocketTurret>();
  record->entity_id = turret.entity_id;
  record->team = TEAM2;
  e.h.server->rocket_turret_controller->rocket_turrets.insert({turret.entity_id, record});
  e.crate(13.0, "map_flare");
  e.crate(14.0, "static_flare");
  // This flare is left out by its type, while the two above it are ordinary crate types left out
  // by their kind.
  e.h.server->entity_registry->place(FLARE_BLOCK, 15.0, 100.0, 50.0);
  // Neither a dead entity nor a registry entry of kind "projectile" may appear. Real projectiles
  // are read from the projectile engine.
  e.crate(16.0).alive = false;
  e.crate(17.0, "projectile");

  const auto all = e.snapshot();
  // Of the eight placed entities only the two dynamites and the turret remain.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].entity_id, live_mine.entity_id);
  EXPECT_TRUE(all[0].hazardous);
  EXPECT_DOUBLE_EQ(all[0].blast_radius, 16.0);
  EXPECT_EQ(all[0].tool_id, DYNAMITE_TOOL);
  EXPECT_EQ(all[1].entity_id, dud.entity_id);
  EXPECT_FALSE(all[1].hazardous) << "no blast radius";
  EXPECT_EQ(all[2].team, TEAM2) << "the turret registry's team";
  EXPECT_EQ(all[2].tool_id, ROCKET_TURRET_TOOL);
}

}  // namespace
}  // namespace tf::test
