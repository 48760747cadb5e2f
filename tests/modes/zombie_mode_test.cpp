// Zombie infection: the outbreak countdown, patients zero, infection on
// death, departures, the last survivor, the survival awards, the round
// ends with their intermission and paced reset, and the role rules the
// join, team, class, damage and scene paths ask the mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "admin/admin_services.h"
#include "session/round_lifecycle.h"
#include "gamedata/classes.h"
#include "modes/mode_test_support.h"
#include "modes/zombie_mode.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"
#include "session/team_handlers.h"

namespace tf::test {
namespace {

// try_emplace leaves an existing "zom" table in place, so repeated calls gather their keys in one
// table instead of each replacing the last.
void set_zom_overlay(ServerConfig& config, const std::string& key, ConfigValue value) {
  ConfigValue& overlay = config.mode_settings.try_emplace("zom", ConfigValue::make_table()).first->second;
  overlay.set(key, std::move(value));
}

// A zombie match on the small map; `overlay` pairs go into [modes.zom].
ModeHarness::Options zom_options(std::vector<std::pair<std::string, double>> overlay = {},
                                 std::function<void(ServerConfig&)> configure = {}) {
  // The returned options hold a closure that edits the config when it is called, so nothing is
  // written to a ServerConfig here.
  ModeHarness::Options options;
  options.mode = "zom";
  // Both arguments are moved into the closure because it outlives this call; capturing them by
  // reference would leave it reading destroyed parameters.
  options.configure = [overlay = std::move(overlay), configure = std::move(configure)](ServerConfig& config) {
    for (const auto& [key, value] : overlay) {
      // The overlay carries every number as a double, and the type is restored here: 2 passes the
      // floor test and becomes an integer, 2.5 does not and stays floating. A whole number meant
      // for a fractional setting, such as an intermission of 0, therefore arrives as an integer.
      set_zom_overlay(config, key,
                      std::floor(value) == value ? ConfigValue::make_integer(static_cast<std::int64_t>(value))
                                                 : ConfigValue::make_floating(value));
    }
    // Runs after the overlay pairs, so a test's own changes have the last word. The check is
    // needed because calling an empty std::function throws.
    if (configure) configure(config);
  };
  return options;
}

ZombieMode& zom(ModeHarness& harness) {
  return harness.mode_as<ZombieMode>();
}

// A player entering through the join path's mode hooks.
Player& join(ModeHarness& harness, const std::string& name) {
  // The mode, not the caller, decides the team: the request is for the survivors, but during an
  // outbreak the answer is the zombies. The dereference relies on the mode giving an answer. The
  // player has to exist on that team before on_player_join runs, since that hook is what can arm
  // the countdown.
  const int team = *harness.mode().prepare_join_team(SURVIVOR_TEAM);
  Player& player = harness.add_player(name, team);
  harness.mode().on_player_join(player);
  return player;
}

// Counts what the player received since the last clear_packets, so a test that wants the effect of
// one step clears first.
int count_announcement(const ModeHarness& harness, const Player& player, const std::string& id) {
  const auto all = harness.announcements(player);
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == id; }));
}

int count_sound(const ModeHarness& harness, const Player& player, int sound_id) {
  int count = 0;
  // One packet type carries all sounds, so the filter is on the sound id inside it.
  for (const RecordedPacket& packet : harness.packets(player, protocol::PlaySound::ID)) {
    if (packet.as<protocol::PlaySound>().sound_id == sound_id) ++count;
  }
  return count;
}

// (player id, visibility) of every high-minimap marker packet a player got.
std::vector<std::pair<int, bool>> markers(const ModeHarness& harness, const Player& receiver) {
  // The packets stay in sending order and repeats are kept. Comparing the whole vector therefore
  // also fails on a marker sent twice or one that was switched off and on again.
  std::vector<std::pair<int, bool>> out;
  for (const RecordedPacket& packet : harness.packets(receiver, protocol::ChangePlayer::ID)) {
    const auto change = packet.as<protocol::ChangePlayer>();
    // ChangePlayer packets carry several kinds of change; the visibility field is read just for
    // the minimap kind.
    if (change.type == SET_HIGH_MINIMAP_VISIBILITY)
      out.emplace_back(change.player_id, change.high_minimap_visibility);
  }
  return out;
}

// Gives one entry per KillAction about the victim, so comparing with a one-element vector checks
// both the advertised wait and that the death was announced once.
std::vector<int> kill_respawn_times(const ModeHarness& harness, const Player& receiver, int victim_id) {
  std::vector<int> out;
  for (const RecordedPacket& packet : harness.packets(receiver, protocol::KillAction::ID)) {
    const auto kill = packet.as<protocol::KillAction>();
    if (kill.player_id == victim_id) out.push_back(kill.respawn_time);
  }
  return out;
}

// The players split by role, in the order given.
struct Roles {
  // The lists are a snapshot. A player infected later stays in `survivors` here, which lets the
  // tests keep calling him by his role at the outbreak while they check his new team.
  std::vector<Player*> zombies;
  std::vector<Player*> survivors;
};

// Players on neither team, such as spectators, land in neither list. The tests need this split
// because the mode picks the patients zero itself, so no test may assume which joiner turns.
Roles roles_of(const std::vector<Player*>& players) {
  Roles roles;
  for (Player* player : players) {
    if (player->team == ZOMBIE_TEAM) roles.zombies.push_back(player);
    if (player->team == SURVIVOR_TEAM) roles.survivors.push_back(player);
  }
  return roles;
}

int team_score(const ModeHarness& harness, int team) {
  return harness.server->teams.at(team)->score;
}

// With no countdown the outbreak comes on the first tick after the second join.
struct Outbreak {
  // The constructor just builds the match. A test has to join at least two players before start(),
  // otherwise the mode stays in WAITING and the phase check fails.
  explicit Outbreak(std::vector<std::pair<std::string, double>> overlay,
                    std::function<void(ServerConfig&)> configure = {})
      : harness(zom_options(with_instant_outbreak(std::move(overlay)), std::move(configure))) {}

  static std::vector<std::pair<std::string, double>> with_instant_outbreak(
      std::vector<std::pair<std::string, double>> overlay) {
    // Appended behind the caller's pairs, so it is written to the config table last.
    overlay.emplace_back("infection_delay", 0);
    return overlay;
  }
  void start() {
    // This tick picks the patients zero; they stand up again on the following tick. Tests that
    // need a living zombie or his position therefore tick once more after start(). The ASSERT
    // returns from this method alone, and the calling test carries on.
    harness.tick();
    ASSERT_EQ(zom(harness).phase, ZombiePhase::ACTIVE);
  }
  ModeHarness harness;
};

TEST(ZombieModeTest, SettingsComeFromTheOverlayAndTheRules) {
  // Mixes plain values with ones outside the allowed range: 0 respawns per tick is raised to 1, 1
  // minimum player to 2, and a respawn time of -3 to 0.
  ModeHarness harness(zom_options({{"score_limit", 2},
                                   {"round_intermission", 2.5},
                                   {"round_respawns_per_tick", 0},
                                   {"minimum_players", 1},
                                   {"zombie_respawn_time", -3}},
                                  [](ServerConfig& config) {
                                    // No first_infected key is in the overlay, so the count has to
                                    // come from this rule. Later tests set that key and thereby
                                    // bypass the rule.
                                    config.game_rules.values["RULE_NOOF_FIRST_INFECTED_ZOMBIES"] =
                                        std::int64_t{4};
                                  }));
  ZombieMode& mode = zom(harness);
  EXPECT_EQ(mode.name, "Zombie");
  EXPECT_FALSE(mode.generic_scoring_enabled);
  EXPECT_EQ(mode.score_limit, 2);
  EXPECT_EQ(mode.round_intermission, 2.5);
  EXPECT_EQ(mode.round_respawns_per_tick, 1) << "at least one respawn per tick";
  EXPECT_EQ(mode.minimum_players, 2) << "never fewer than two";
  EXPECT_EQ(mode.zombie_respawn_time, 0.0);
  EXPECT_EQ(mode.first_infected_count, 4);
  // Neither this limit nor the delay below is set above, so both show the mode's defaults.
  EXPECT_EQ(mode.time_limit, 600.0);
  EXPECT_EQ(mode.infection_delay, 60.0);

  ModeHarness rules(zom_options());
  EXPECT_EQ(zom(rules).score_limit, 3) << "the rounds rule's default";
  EXPECT_EQ(zom(rules).first_infected_count, 2);
}

// The patient zero `ann` and the survivor `bob` right after the outbreak.
void check_outbreak(ModeHarness& harness, Player& ann, Player& bob);

TEST(ZombieModeTest, TheSecondPlayerArmsTheCountdownAndItsDeadlinePicksOnePatientZeroOfTwo) {
  ModeHarness harness(zom_options());
  ZombieMode& mode = zom(harness);
  Player& ann = join(harness, "Ann");
  // One player is below the minimum of two, so ticking alone must not start anything.
  harness.tick(3);
  EXPECT_EQ(mode.phase, ZombiePhase::WAITING);
  EXPECT_EQ(count_announcement(harness, ann, "ZOMBIE_VIRUS_RELEASED"), 0);

  // Read before Bob joins, with no tick in between, so the deadline can be compared with exactly
  // this time plus 60 seconds.
  const double armed_at = harness.clock.wall();
  Player& bob = join(harness, "Bob");
  EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);
  ASSERT_TRUE(mode.infection_deadline);
  EXPECT_DOUBLE_EQ(*mode.infection_deadline, armed_at + 60.0);
  EXPECT_EQ(count_announcement(harness, bob, "ZOMBIE_START_SURVIVOR"), 1);
  // Ann may have received earlier countdown packets, so the newest one is examined. It goes to her
  // although it was Bob's join that armed the countdown.
  const auto timers = harness.packets(ann, protocol::DisplayCountdown::ID);
  ASSERT_FALSE(timers.empty());
  EXPECT_TRUE(timers.back().reliable);

  // The sound is due at 60 - 8 = 52 s. After 51.5 s it must still be missing; one more second
  // reaches 52.5 s and crosses the mark.
  harness.run_for(51.5);
  EXPECT_EQ(count_sound(harness, ann, ZombieMode::SND_ZOMBIE_TIMER), 0);
  harness.run_for(1.0);
  EXPECT_EQ(count_sound(harness, ann, ZombieMode::SND_ZOMBIE_TIMER), 1) << "8 s before the deadline";
  EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);

  // Brings the total to 60.5 s, just past the deadline. The sound count below stays at 1, so the
  // outbreak itself does not play the timer again.
  harness.run_for(8.0);
  ASSERT_EQ(mode.phase, ZombiePhase::ACTIVE);
  EXPECT_EQ(count_announcement(harness, ann, "ZOMBIE_VIRUS_RELEASED"), 1);
  EXPECT_EQ(count_sound(harness, ann, ZombieMode::SND_ZOMBIE_TIMER), 1);
  const Roles roles = roles_of({&ann, &bob});
  ASSERT_EQ(roles.zombies.size(), 1u) << "first_infected 2 still leaves one survivor";
  ASSERT_EQ(roles.survivors.size(), 1u);
  // The helper's `ann` and `bob` stand for the two roles, not for the joiners of those names;
  // either joiner may be the patient zero.
  check_outbreak(harness, *roles.zombies.front(), *roles.survivors.front());
}

// Has to be called before any tick follows the outbreak, because it drives the two ticks of the
// patient zero's return itself.
void check_outbreak(ModeHarness& harness, Player& ann, Player& bob) {
  ZombieMode& mode = zom(harness);
  EXPECT_EQ(ann.class_id(), CLASS_ZOMBIE);
  EXPECT_EQ(bob.team, SURVIVOR_TEAM);
  // The set holds player ids, and comparing it whole rules out a second patient zero.
  EXPECT_EQ(mode.patient_zero_ids, std::set<int>{ann.id});
  EXPECT_EQ(count_announcement(harness, ann, "YOU_HAVE_BEEN_INFECTED"), 1);
  EXPECT_EQ(count_announcement(harness, bob, "YOU_HAVE_BEEN_INFECTED"), 0);
  EXPECT_EQ(count_announcement(harness, bob, "ZOMBIE_INFECTION_DETECTED"), 1);
  EXPECT_EQ(count_announcement(harness, ann, "ZOMBIE_INFECTION_DETECTED"), 0);
  EXPECT_EQ(count_sound(harness, bob, ZombieMode::SND_ZOMBIE_BECOME), 1);

  // Zombies open, survivors and their classes locked.
  std::vector<std::pair<int, bool>> locks;
  // Locks are gathered in sending order, since the outbreak is recognised by its last two packets:
  // one that opens a team, then one that closes a team.
  for (const RecordedPacket& packet : harness.packets(bob, protocol::LockTeam::ID)) {
    const auto lock = packet.as<protocol::LockTeam>();
    locks.emplace_back(lock.team_id, lock.locked);
  }
  // Guards the indexing below: size() is unsigned, so with fewer than two entries size() - 2 would
  // wrap to a huge index.
  ASSERT_GE(locks.size(), 2u);
  EXPECT_FALSE(locks[locks.size() - 2].second);
  EXPECT_TRUE(locks.back().second);

  // The patient zero comes back as a zombie where he was picked, with a short protection cap.
  harness.tick();
  EXPECT_TRUE(ann.alive);
  EXPECT_EQ(ann.team, ZOMBIE_TEAM);
  // The protection cap is checked one tick after the respawn, not in the tick that brings him
  // back.
  harness.tick();
  ASSERT_TRUE(ann.spawn_protection_cap);
  EXPECT_DOUBLE_EQ(*ann.spawn_protection_cap, ZombieMode::FIRST_ZOMBIE_SPAWN_PROTECTION_TIME);
}

TEST(ZombieModeTest, TooFewLivingSurvivorsRetryTheOutbreakEverySecondWithoutTheTimerSound) {
  // With a 10 s delay the timer sound is due after 2 s, so the 9 s run below is well past it and
  // the sound has been played once.
  ModeHarness harness(zom_options({{"infection_delay", 10}}));
  ZombieMode& mode = zom(harness);
  Player& ann = join(harness, "Ann");
  Player& bob = join(harness, "Bob");
  harness.run_for(9.0);
  EXPECT_EQ(count_sound(harness, ann, ZombieMode::SND_ZOMBIE_TIMER), 1);
  // Ann is now the one living survivor. An outbreak must leave a survivor behind, so infecting her
  // is not possible and the deadline has to move.
  bob.die(nullptr, FALL_KILL);
  bob.death_time = 0.0;  // held down: no respawn during the retries
  // Completes the 10 s. The new deadline must lie ahead of the clock, but by no more than the
  // retry step.
  harness.run_for(1.0);
  EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);
  ASSERT_TRUE(mode.infection_deadline);
  // Copied by value because the mode overwrites the deadline on the next retry, and the test
  // compares the two.
  const double retry_at = *mode.infection_deadline;
  EXPECT_GT(retry_at, harness.clock.wall());
  EXPECT_LE(retry_at, harness.clock.wall() + ZombieMode::OUTBREAK_RETRY_SECONDS);
  harness.run_for(1.0);
  EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);
  EXPECT_GT(*mode.infection_deadline, retry_at) << "moved on by another second";

  // Respawns Bob directly instead of waiting. The next retry is at most one second away and then
  // finds two living survivors, one to infect and one to keep.
  harness.server->respawn_player(bob);
  harness.run_for(1.0);
  EXPECT_EQ(mode.phase, ZombiePhase::ACTIVE);
  // The packets were never cleared in this test, so the count covers the first countdown and all
  // retries together.
  EXPECT_EQ(count_sound(harness, ann, ZombieMode::SND_ZOMBIE_TIMER), 1) << "never replayed by a retry";
}

TEST(ZombieModeTest, TheCountdownFallsBackToWaitingWhenThePlayersLeave) {
  ModeHarness harness(zom_options());
  Player& ann = join(harness, "Ann");
  join(harness, "Bob");
  EXPECT_EQ(zom(harness).phase, ZombiePhase::COUNTDOWN);
  // Leaves Bob alone, below the minimum of two. The change happens inside the disconnect, without
  // a tick, and the deadline is emptied along with the phase.
  harness.disconnect(ann);
  EXPECT_EQ(zom(harness).phase, ZombiePhase::WAITING);
  EXPECT_FALSE(zom(harness).infection_deadline);
}

TEST(ZombieModeTest, ASurvivorWhoFallsToDeathRisesAsAZombieWhereHeDiedWithoutScore) {
  // One zombie among three players leaves two survivors, so a single infection cannot end the
  // round while its effects are checked.
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  // start() picked the patient zero; this tick stands him up again, so that his position can be
  // used below.
  harness.tick();
  const Roles roles = roles_of(all);
  ASSERT_EQ(roles.zombies.size(), 1u);
  Player& zed = *roles.zombies.front();
  Player& ann = *roles.survivors.at(0);
  Player& bob = *roles.survivors.at(1);
  ASSERT_TRUE(ann.alive);
  harness.clear_packets();

  // The zombie's own spawn spot is a safe place to fall at.
  const std::array<double, 3> site = zed.position();
  ann.set_position(site[0], site[1], site[2]);
  // A null killer means nobody is credited, which is why no score row may appear later.
  ann.die(nullptr, FALL_KILL);
  EXPECT_EQ(kill_respawn_times(harness, bob, ann.id), std::vector<int>{0});
  // The respawn phase of the tick of the death must not bring him back as a survivor.
  harness.server->round_lifecycle->process_respawns();
  // The wait advertised above is 0, so by time alone he would be due at once. He has to stay down
  // until the mode's tick has turned him, or he would return with his old team and class.
  EXPECT_FALSE(ann.alive);

  // Infection and respawn both happen in this one tick; the checks below cover the new role, the
  // new life and the place of death.
  harness.tick();
  EXPECT_EQ(ann.team, ZOMBIE_TEAM);
  EXPECT_EQ(ann.class_id(), CLASS_ZOMBIE);
  EXPECT_TRUE(ann.alive) << "respawned in the tick that infected him";
  EXPECT_NEAR(ann.x, site[0], 1e-6);
  EXPECT_NEAR(ann.y, site[1], 1e-6);
  EXPECT_EQ(count_announcement(harness, ann, "YOU_HAVE_BEEN_INFECTED"), 1);
  EXPECT_TRUE(score_rows(harness, bob).empty()) << "no penalty, no award";
  // The set names the players picked by the mode. Someone infected by dying does not join it.
  EXPECT_FALSE(zom(harness).patient_zero_ids.contains(ann.id));

  // The infection site is used once.
  ann.die(nullptr, FALL_KILL);
  // He dies this time as a zombie. Two ticks are enough for his return, and his id must not be
  // left in infection_sites, or a later life could start at an old spot.
  harness.tick(2);
  EXPECT_TRUE(ann.alive);
  EXPECT_FALSE(zom(harness).infection_sites.contains(ann.id));
}

TEST(ZombieModeTest, AZombieKillingASurvivorEarnsTheInfectionScoreOnly) {
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  harness.tick();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& ann = *roles.survivors.at(0);
  harness.clear_packets();
  // A headshot is used on purpose: if the generic scoring were active, it could add rows of its
  // own beside the infection award.
  ann.die(&zed, HEADSHOT_KILL);
  harness.tick();
  // Comparing the full list proves that the 100 points are the killer's one award; the total score
  // on the next line agrees.
  EXPECT_EQ(player_rows(harness, ann, zed.id),
            (std::vector<std::pair<int, int>>{{ZOM_KILLSURVIVOR_SCORE_REASON, 100}}));
  EXPECT_EQ(zed.score, 100);
  EXPECT_EQ(ann.team, ZOMBIE_TEAM);
  EXPECT_EQ(ann.score, 0);
}

TEST(ZombieModeTest, TheOnlyZombieLeavingGivesANewPatientZero) {
  // Four players give one zombie and three survivors. When the zombie goes, three remain, enough
  // for a new patient zero and two survivors.
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C"),
                              &join(harness, "D")};
  game.start();
  harness.tick();
  const Roles before = roles_of(all);
  ASSERT_EQ(before.zombies.size(), 1u);
  // Drops the announcements of the first outbreak, so the counts below belong to the replacement
  // alone.
  harness.clear_packets();
  // The replacement is picked within the disconnect itself; no tick runs before the checks.
  harness.disconnect(*before.zombies.front());
  EXPECT_EQ(zom(harness).phase, ZombiePhase::ACTIVE);
  // Regroups just the three who stayed. The departed player's pointer is still in `all`, so that
  // list must not be read from here on.
  const Roles after = roles_of(before.survivors);
  ASSERT_EQ(after.zombies.size(), 1u) << "one of the three survivors";
  Player& fresh = *after.zombies.front();
  EXPECT_EQ(zom(harness).patient_zero_ids, std::set<int>{fresh.id});
  EXPECT_EQ(count_announcement(harness, fresh, "YOU_HAVE_BEEN_INFECTED"), 1);
  for (const Player* survivor : after.survivors)
    EXPECT_EQ(count_announcement(harness, *survivor, "ZOMBIE_INFECTION_DETECTED"), 1);
}

TEST(ZombieModeTest, ADepartureThatLeavesOnePlayerAbortsTheRoundWithoutAPoint) {
  // The default of two first infected is cut to one here, because one of the two players has to
  // survive.
  Outbreak game({});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B")};
  game.start();
  harness.tick();
  const Roles roles = roles_of(all);
  ASSERT_EQ(roles.zombies.size(), 1u);
  Player& zed = *roles.zombies.front();
  harness.disconnect(*roles.survivors.at(0));
  // One player cannot continue a round. The mode goes back to WAITING directly, without an
  // intermission, and neither team gets a point for the departure.
  EXPECT_EQ(zom(harness).phase, ZombiePhase::WAITING);
  EXPECT_EQ(zed.team, SURVIVOR_TEAM);
  // The former zombie needs a survivor's class again. Which one is left open; it just has to be
  // among the team classes.
  EXPECT_NE(std::find(TUMBLEFORGE_TEAM_CLASSES.begin(), TUMBLEFORGE_TEAM_CLASSES.end(), zed.class_id()),
            TUMBLEFORGE_TEAM_CLASSES.end());
  EXPECT_EQ(team_score(harness, ZOMBIE_TEAM), 0);
  EXPECT_EQ(team_score(harness, SURVIVOR_TEAM), 0);
  EXPECT_TRUE(zom(harness).patient_zero_ids.empty());
  // Outside an outbreak the normal respawn wait applies again, so the test waits that long plus a
  // tenth of a second.
  harness.run_for(harness.server->config.respawn_time + 0.1);
  EXPECT_TRUE(zed.alive) << "back after a death as a survivor";
  EXPECT_EQ(zed.team, SURVIVOR_TEAM);
}

TEST(ZombieModeTest, TheLastSurvivorIsMarkedForEveryoneAndPaidEveryFiveSeconds) {
  // Two of three players are infected by default, so the outbreak itself already produces the last
  // survivor.
  Outbreak game({});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  ZombieMode& mode = zom(harness);
  const Roles roles = roles_of(all);
  ASSERT_EQ(roles.survivors.size(), 1u);
  Player& zed = *roles.zombies.at(0);
  Player& zoe = *roles.zombies.at(1);
  Player& sam = *roles.survivors.front();
  // Set in the same tick as the outbreak; start() has run a single tick.
  ASSERT_EQ(mode.last_survivor_id, std::optional<int>(sam.id));
  // The marker reaches both zombies and the survivor himself, exactly once each.
  for (const Player* receiver : {&zed, &zoe, &sam})
    EXPECT_EQ(markers(harness, *receiver), (std::vector<std::pair<int, bool>>{{sam.id, true}}));
  // Two different messages: the zombies are told about the last man, and he gets a message of his
  // own that they must not receive.
  EXPECT_EQ(count_announcement(harness, zed, "LAST_MAN_STANDING"), 1);
  EXPECT_EQ(count_announcement(harness, sam, "ZOMBIE_LAST_MAN"), 1);
  EXPECT_EQ(count_announcement(harness, zed, "ZOMBIE_LAST_MAN"), 0);
  EXPECT_TRUE(mode.mode_marks_player(sam));

  // A late joiner sees the marker in his reveal.
  Player& late = join(harness, "Late");
  EXPECT_EQ(late.team, ZOMBIE_TEAM);
  // Empties the late joiner's own link, so the marker found below can come from nothing but the
  // reveal call.
  harness.link_of(late).packets.clear();
  mode.reveal_to(harness.connection_of(late));
  EXPECT_EQ(markers(harness, late), (std::vector<std::pair<int, bool>>{{sam.id, true}}));
  EXPECT_EQ(count_announcement(harness, late, "ZOMBIE_START_ZOMBIE"), 1);

  harness.clear_packets();
  // Ten seconds hold two 5 s intervals. The rows are filtered by reason because he also earns the
  // ordinary survival award in that time.
  harness.run_for(10.0);
  std::vector<std::pair<int, int>> lastman;
  for (const auto& row : player_rows(harness, zed, sam.id)) {
    if (row.first == ZOM_LASTMAN_SCORE_REASON) lastman.push_back(row);
  }
  EXPECT_EQ(lastman.size(), 2u) << "every 5 s";
  EXPECT_EQ(count_announcement(harness, sam, "ZOMBIE_LAST_MAN"), 0) << "told once";

  // His fall ends the round for the zombies and takes the marker off.
  harness.clear_packets();
  sam.die(nullptr, FALL_KILL);
  // This tick infects him, which leaves no survivor and decides the round. With one of three
  // rounds played the match goes on, so the phase is INTERMISSION and not the end.
  harness.tick();
  EXPECT_EQ(mode.phase, ZombiePhase::INTERMISSION);
  EXPECT_EQ(team_score(harness, ZOMBIE_TEAM), 1);
  EXPECT_EQ(count_announcement(harness, zed, "ZOMBIE_WIN"), 1);
  // One packet that switches the marker off; it is sent again neither on nor off in the same tick.
  EXPECT_EQ(markers(harness, zed), (std::vector<std::pair<int, bool>>{{sam.id, false}}));
  EXPECT_FALSE(mode.last_survivor_id);
}

TEST(ZombieModeTest, ALateTickPaysEveryMissedSurvivalIntervalAtOnce) {
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  harness.tick();
  const Roles roles = roles_of(all);
  Player& ann = *roles.survivors.at(0);
  Player& bob = *roles.survivors.at(1);
  harness.clear_packets();
  // Due 10 s after the outbreak; the next tick comes 25 s after that.
  harness.stall(35.0 - 2.0 / 64.0);
  // One tick has passed since the outbreak, the stall adds 35 s less two ticks, and this tick
  // completes 35 s. Payments were due at 10, 20 and 30 s, so each survivor gets 3 x 50 = 150 in a
  // single row.
  harness.tick();
  for (const Player* survivor : {&ann, &bob}) {
    EXPECT_EQ(player_rows(harness, ann, survivor->id),
              (std::vector<std::pair<int, int>>{{ZOM_SURVIVE_SCORE_REASON, 150}}));
  }
  ASSERT_TRUE(zom(harness).next_survival_score_time);
  // The schedule keeps its 10 s grid after catching up: at 35 s the next due time is 40 s, ahead
  // of the clock and at most one interval away.
  EXPECT_GT(*zom(harness).next_survival_score_time, harness.clock.wall());
  EXPECT_LE(*zom(harness).next_survival_score_time, harness.clock.wall() + 10.0);
  // Four seconds lead to 39 s, just short of the payment due at 40 s.
  harness.run_for(4.0);
  EXPECT_EQ(ann.score, 150) << "not paid again before the next due time";
}

TEST(ZombieModeTest, TheLastManAwardCatchesUpInOnePayment) {
  Outbreak game({});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& sam = *roles.survivors.at(0);
  harness.clear_packets();
  harness.stall(15.0);  // due after 5 s: three intervals
  // At 15 s the last-man award has been due at 5, 10 and 15 s and the survival award once, at 10
  // s.
  harness.tick();
  std::vector<std::pair<int, int>> lastman;
  for (const auto& row : player_rows(harness, zed, sam.id)) {
    if (row.first == ZOM_LASTMAN_SCORE_REASON) lastman.push_back(row);
  }
  // Several missed intervals are merged into one row with the summed amount, instead of one row
  // for each.
  ASSERT_EQ(lastman.size(), 1u);
  EXPECT_EQ(sam.score, 3 * 150 + 50) << "three last-man intervals and one survival interval";
}

TEST(ZombieModeTest, JoinsAndTeamChangesFollowThePhase) {
  // Spectators are enabled in the rules, so the refusal to let a survivor spectate further down is
  // the mode's decision and not the server's setting.
  Outbreak game({{"first_infected", 1}},
                [](ServerConfig& config) { config.game_rules.values["RULE_ENABLE_SPECTATORS"] = true; });
  ModeHarness& harness = game.harness;
  BaseMode& mode = harness.mode();
  // A request for the zombies is redirected, not refused: before the outbreak every joiner asked
  // about here becomes a survivor.
  EXPECT_EQ(mode.prepare_join_team(ZOMBIE_TEAM), std::optional<int>(SURVIVOR_TEAM));
  EXPECT_TRUE(mode.offered_hooks.prepare_join_team);
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};

  harness.clear_packets();
  EXPECT_FALSE(change_team(*harness.server, *all[0], ZOMBIE_TEAM));
  // Two refusals are told apart in this test. TEAM_LOCKED is sent when the wanted team is shown
  // locked, and TEAM_SWITCH_NOT_ALLOWED when it is not locked but the mode's rules forbid the
  // move.
  EXPECT_EQ(count_announcement(harness, *all[0], std::string(TEAM_LOCKED)), 1) << "the zombies show locked";

  game.start();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& ann = *roles.survivors.at(0);
  Player& bob = *roles.survivors.at(1);
  // The same hook answers the other way round once the outbreak is on: joiners now become zombies.
  EXPECT_EQ(mode.prepare_join_team(SURVIVOR_TEAM), std::optional<int>(ZOMBIE_TEAM));
  harness.clear_packets();
  // The zombies are open during the outbreak, yet a survivor may not walk over; he turns by being
  // infected. That is why he gets the second kind of refusal.
  EXPECT_FALSE(change_team(*harness.server, ann, ZOMBIE_TEAM));
  EXPECT_EQ(count_announcement(harness, ann, std::string(TEAM_SWITCH_NOT_ALLOWED)), 1);
  EXPECT_FALSE(change_team(*harness.server, zed, SURVIVOR_TEAM));
  EXPECT_EQ(count_announcement(harness, zed, std::string(TEAM_LOCKED)), 1);
  EXPECT_FALSE(change_team(*harness.server, bob, TEAM_SPECTATOR));
  EXPECT_EQ(count_announcement(harness, bob, std::string(TEAM_SWITCH_NOT_ALLOWED)), 1);
  EXPECT_EQ(ann.team, SURVIVOR_TEAM);

  // A spectator may enter as a zombie during the outbreak only.
  Player& spec = harness.add_player("Spec", TEAM_SPECTATOR);
  EXPECT_EQ(mode.allows_team_change(spec, SURVIVOR_TEAM), std::optional<bool>(false));
  EXPECT_TRUE(change_team(*harness.server, spec, ZOMBIE_TEAM));
  // The change of team does not put him into play at once; the ticks let him spawn with the zombie
  // class.
  harness.tick(2);
  EXPECT_EQ(spec.team, ZOMBIE_TEAM);
  EXPECT_EQ(spec.class_id(), CLASS_ZOMBIE);
  EXPECT_TRUE(spec.alive);
}

TEST(ZombieModeTest, ClassesFollowTheRoles) {
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  BaseMode& mode = harness.mode();
  EXPECT_TRUE(mode.offered_hooks.allows_class_selection);
  // On the zombie team any pick is replaced as a whole, class and prefabs, so the medic's loadout
  // cannot leak into the zombie's.
  const auto zombie_pick = mode.prepare_join_selection(ZOMBIE_TEAM, normalize_class_selection(CLASS_MEDIC));
  ASSERT_TRUE(zombie_pick);
  EXPECT_EQ(zombie_pick->class_id, CLASS_ZOMBIE);
  EXPECT_EQ(zombie_pick->prefabs, prefab_list(CLASS_PREFABS_ZOMBIE));
  // A zombie class asked for by a survivor falls back to the soldier, while a class that fits the
  // team, like the medic below, is passed through.
  EXPECT_EQ(
      mode.prepare_join_selection(SURVIVOR_TEAM, normalize_class_selection(CLASS_FAST_ZOMBIE))->class_id,
      CLASS_SOLDIER);
  EXPECT_EQ(mode.prepare_join_selection(SURVIVOR_TEAM, normalize_class_selection(CLASS_MEDIC))->class_id,
            CLASS_MEDIC);
  // Bots go through a separate hook but get the same result; even another zombie class is reduced
  // to the standard zombie.
  EXPECT_EQ(
      mode.prepare_bot_selection(ZOMBIE_TEAM, normalize_class_selection(CLASS_JUMP_ZOMBIE), 3)->class_id,
      CLASS_ZOMBIE);
  EXPECT_EQ(mode.prepare_bot_selection(SURVIVOR_TEAM, normalize_class_selection(CLASS_ZOMBIE), 3)->class_id,
            CLASS_SOLDIER);

  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  const int first = all[0]->class_id();
  // The joiner's class is not fixed by the test, so the alternative is chosen to differ from it:
  // the medic, or the scout if he already is a medic.
  const int second = first == CLASS_MEDIC ? CLASS_SCOUT : CLASS_MEDIC;
  EXPECT_EQ(mode.allows_class_selection(*all[0], normalize_class_selection(second)),
            std::optional<bool>(true));
  EXPECT_EQ(mode.allows_class_selection(*all[0], normalize_class_selection(CLASS_ZOMBIE)),
            std::optional<bool>(false));
  game.start();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& ann = *roles.survivors.at(0);
  const int own = ann.class_id();
  const int other = own == CLASS_MEDIC ? CLASS_SCOUT : CLASS_MEDIC;
  // Survivors' classes lock at the outbreak, although the same kind of change was allowed before
  // it. Asking for the class he already has stays allowed, so a change of loadout remains
  // possible.
  EXPECT_EQ(mode.allows_class_selection(ann, normalize_class_selection(other)), std::optional<bool>(false));
  EXPECT_EQ(mode.allows_class_selection(ann, normalize_class_selection(own)), std::optional<bool>(true));
  EXPECT_EQ(mode.allows_class_selection(zed, normalize_class_selection(CLASS_SOLDIER)),
            std::optional<bool>(false));
  EXPECT_EQ(mode.allows_class_selection(zed, normalize_class_selection(CLASS_ZOMBIE)),
            std::optional<bool>(true));

  // A loadout change ends the life as a class change: never an infection.
  ann.die(nullptr, CLASS_CHANGE_KILL);
  // By now an ordinary death would have made him a zombie. The kill type alone tells the mode to
  // let him return as a survivor.
  harness.tick(2);
  EXPECT_EQ(ann.team, SURVIVOR_TEAM);
  EXPECT_TRUE(ann.alive);
}

TEST(ZombieModeTest, TeamMatesNeverHurtEachOtherAndOutbreakDeathsAdvertiseNoWait) {
  // Friendly fire is switched on in the server config, so an unhurt team mate proves that the mode
  // overrides the setting.
  Outbreak game({{"first_infected", 1}}, [](ServerConfig& config) { config.friendly_fire = true; });
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  // Before the outbreak the hook returns the configured wait; the same call for a survivor during
  // it returns 0.
  EXPECT_EQ(harness.mode().respawn_time_for(*all[0]),
            std::optional<double>(harness.server->config.respawn_time));
  game.start();
  harness.tick();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& ann = *roles.survivors.at(0);
  Player& bob = *roles.survivors.at(1);
  const int before = ann.health;
  // Goes through the full damage path, while the zombie's hit below asks the hook directly and
  // gets the 40 back unchanged.
  ann.damage(40.0, &bob, WEAPON_KILL);
  EXPECT_EQ(ann.health, before) << "a survivor shot by a survivor";
  EXPECT_EQ(harness.mode().modify_incoming_damage(ann, 40.0, &zed, WEAPON_KILL), std::optional<double>(40.0));
  EXPECT_EQ(harness.mode().respawn_time_for(ann), std::optional<double>(0.0));

  harness.clear_packets();
  ann.die(&zed, WEAPON_KILL);
  EXPECT_EQ(kill_respawn_times(harness, bob, ann.id), std::vector<int>{0});
}

TEST(ZombieModeTest, TheSceneShowsTheAsymmetricTeams) {
  // One class is disabled so that the list sent to clients can be seen to follow the rules.
  Outbreak game({},
                [](ServerConfig& config) { config.game_rules.values["RULE_ENABLE_CLASS_MEDIC"] = false; });
  ModeHarness& harness = game.harness;
  StateDataContent waiting = build_state_data(*harness.server);
  EXPECT_EQ(waiting.team1_name, "ZOMBIE_TEAM");
  EXPECT_EQ(waiting.team2_name, "SURVIVOR_TEAM");
  EXPECT_EQ(waiting.team1_classes, std::vector<int>{CLASS_ZOMBIE});
  // Order counts in this comparison as well as membership.
  EXPECT_EQ(waiting.team2_classes, (std::vector<int>{0, 1, 12, 3, 2, 16})) << "the medic is off";
  // While the match waits, the zombies are locked and the survivors open; the checks after the
  // outbreak expect exactly the reverse.
  EXPECT_TRUE(waiting.team1_locked);
  EXPECT_FALSE(waiting.team2_locked);
  EXPECT_TRUE(waiting.lock_team_swap);
  EXPECT_TRUE(waiting.team1_locked_class);
  EXPECT_FALSE(waiting.team2_locked_class);
  EXPECT_FALSE(waiting.team1_show_score || waiting.team2_show_score);
  EXPECT_FALSE(waiting.team1_show_max_score || waiting.team2_show_max_score);
  EXPECT_EQ(waiting.team_headcount_type, TEAM_PLAYERS_COUNT_VALUE);
  EXPECT_EQ(waiting.score_limit, 3) << "rounds per map";

  join(harness, "Ann");
  join(harness, "Bob");
  game.start();
  // The content is built afresh, since the first one describes the scene as it was before the
  // outbreak.
  StateDataContent active = build_state_data(*harness.server);
  EXPECT_FALSE(active.team1_locked);
  EXPECT_TRUE(active.team2_locked);
  EXPECT_TRUE(active.team2_locked_class);

  const InitialInfoContent info = build_initial_info(*harness.server);
  EXPECT_FALSE(info.friendly_fire);
  EXPECT_TRUE(info.exposed_teams_always_on_minimap);
}

TEST(ZombieModeTest, RoundsRestartInPlaceAndTheLastHandsOverToTheEndSequence) {
  Outbreak game({{"time_limit", 12}});
  ModeHarness& harness = game.harness;
  ZombieMode& mode = zom(harness);
  std::vector<Player*> players;
  // Twenty players are enough to spread a reset over several ticks at four respawns each.
  for (int i = 0; i < 20; ++i) players.push_back(&join(harness, "P" + std::to_string(i)));
  Player& watcher = *players.front();

  // Two of the three default rounds are played here. Both must restart in place, and the third,
  // after the loop, ends the match.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // With no delay set, the countdown is due at once and this tick starts the round's outbreak.
    harness.tick();
    ASSERT_EQ(mode.phase, ZombiePhase::ACTIVE);
    if (round == 1) {
      harness.run_for(12.0);  // the clock runs out, its last seconds without a map vote
    } else {
      // Ends the round without waiting for its clock; the survivors win it just as they do by
      // time.
      mode._end_by_time();  // the operator's end of the round
    }
    EXPECT_EQ(mode.phase, ZombiePhase::INTERMISSION);
    EXPECT_EQ(mode.rounds_played, round);
    EXPECT_FALSE(mode.ended);
    EXPECT_TRUE(harness.server->vote_manager->map_history.empty()) << "no map vote between rounds";
    EXPECT_EQ(team_score(harness, SURVIVOR_TEAM), round);
    EXPECT_TRUE(mode.round_task_pending());
    // Almost the whole intermission passes and nothing may have changed yet.
    harness.run_for(4.9);
    EXPECT_EQ(mode.phase, ZombiePhase::INTERMISSION);
    // Steps tick by tick to stop on the very tick in which the reset begins, since the queue
    // shrinks from then on. The limit of 64 keeps a phase that never changes from hanging the
    // test.
    for (int guard = 0; guard < 64 && mode.phase == ZombiePhase::INTERMISSION; ++guard) harness.tick();
    ASSERT_EQ(mode.phase, ZombiePhase::RESETTING);
    // The first batch goes out in the tick that enters RESETTING: 20 - 4 = 16.
    EXPECT_EQ(mode.round_reset_queue_size(), 16u) << "four respawns per tick";
    // Three more batches take 12, leaving 4, and the phase holds as long as anyone is queued.
    harness.tick(3);
    EXPECT_EQ(mode.round_reset_queue_size(), 4u);
    EXPECT_EQ(mode.phase, ZombiePhase::RESETTING);
    // The last four return and the next countdown is armed in the same tick, so no round can start
    // with players still down.
    harness.tick();
    EXPECT_EQ(mode.round_reset_queue_size(), 0u);
    EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);
    for (const Player* player : players) {
      EXPECT_EQ(player->team, SURVIVOR_TEAM);
      EXPECT_TRUE(player->alive);
    }
  }

  harness.tick();
  ASSERT_EQ(mode.phase, ZombiePhase::ACTIVE);
  // All remaining survivors die before one tick, so their infections are handled together; the
  // round must still be counted and announced once.
  for (Player* player : players) {
    if (player->team == SURVIVOR_TEAM) player->die(nullptr, FALL_KILL);
  }
  // Cleared after the deaths but before the tick that judges them, so the win message counted
  // below belongs to this round.
  harness.clear_packets();
  harness.tick();
  EXPECT_TRUE(mode.ended);
  EXPECT_EQ(mode.rounds_played, 3);
  EXPECT_EQ(team_score(harness, ZOMBIE_TEAM), 1);
  EXPECT_EQ(count_announcement(harness, watcher, "ZOMBIE_WIN"), 1);
  EXPECT_EQ(mode.end_message_id(ZOMBIE_TEAM), ZOMBIE_WIN_MESSAGE);
  EXPECT_EQ(mode.end_message_id(SURVIVOR_TEAM), SURVIVOR_WIN_MESSAGE);
  // Without a winner the hook still returns a message, here the zombies'.
  EXPECT_EQ(mode.end_message_id(std::nullopt), ZOMBIE_WIN_MESSAGE);
  EXPECT_FALSE(harness.server->vote_manager->map_history.empty()) << "the match's end opens the map vote";
  ASSERT_TRUE(mode._end_task);
  // The survivors lead 2 to 1 in rounds, yet the zombies are the match winner, because they won
  // the round that ended it.
  EXPECT_EQ(mode._end_task->winner, std::optional<int>(ZOMBIE_TEAM));
}

TEST(ZombieModeTest, TheResetNeverRespawnsADepartedPlayersReusedId) {
  // One respawn per tick keeps the queue alive long enough for someone to leave during the reset,
  // and the zero intermission lets the reset start on the next tick.
  Outbreak game({{"round_respawns_per_tick", 1}, {"round_intermission", 0}});
  ModeHarness& harness = game.harness;
  ZombieMode& mode = zom(harness);
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  mode._end_by_time();
  harness.tick();
  ASSERT_EQ(mode.phase, ZombiePhase::RESETTING);
  // Three players were queued and the first was served in the tick that began the reset.
  ASSERT_EQ(mode.round_reset_queue_size(), 2u);
  // Copied before the disconnect, after which the old player must not be read.
  const int id = all[2]->id;
  harness.disconnect(*all[2]);
  Player& newcomer = join(harness, "New");
  // The test has a point only if the newcomer takes over the freed id, so it stops here otherwise.
  ASSERT_EQ(newcomer.id, id);
  EXPECT_EQ(newcomer.team, SURVIVOR_TEAM);
  // The spawn time serves as a witness: a second respawn by the reset would change it.
  const double spawned_at = newcomer.spawned_at;
  // Two ticks use up the two entries. The departed player's entry is dropped even though a living
  // player now answers to its id.
  harness.tick(2);
  EXPECT_EQ(mode.round_reset_queue_size(), 0u);
  EXPECT_EQ(newcomer.spawned_at, spawned_at) << "the old body's entry is skipped";
  EXPECT_EQ(mode.phase, ZombiePhase::COUNTDOWN);
}

TEST(ZombieModeTest, SurvivorsWinningARoundEarnTheBonus) {
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  Player& ann = *roles_of(all).survivors.at(0);
  harness.clear_packets();
  // Called straight after the outbreak, so no timed survival award is due and the single row of
  // 200 is the winners' bonus.
  zom(harness)._end_by_time();
  EXPECT_EQ(count_announcement(harness, ann, "SURVIVOR_WIN"), 1);
  EXPECT_EQ(player_rows(harness, ann, ann.id),
            (std::vector<std::pair<int, int>>{{ZOM_SURVIVE_SCORE_REASON, 200}}));
}

TEST(ZombieModeTest, ADeathQueuedAsTheClockRunsOutIsInfectedBeforeTheTimeOutIsJudged) {
  // One round decides the match, and two of the three players start infected, so the last
  // survivor's death is decisive.
  Outbreak game({{"time_limit", 30}, {"score_limit", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C")};
  game.start();
  Player& sam = *roles_of(all).survivors.at(0);
  // Stops three ticks short of the limit, with the round still open.
  harness.run_for(30.0 - 3.0 / 64.0);
  ASSERT_EQ(zom(harness).phase, ZombiePhase::ACTIVE);
  // The clock runs out in the tick that delivers this death.
  harness.stall(1.0);
  sam.die(nullptr, FALL_KILL);
  // This tick finds both a queued death and an expired clock. The death is handled first, which
  // leaves no survivor and gives the zombies the round; judging the clock first would give it to
  // the survivors.
  harness.tick();
  EXPECT_TRUE(zom(harness).ended);
  EXPECT_EQ(team_score(harness, ZOMBIE_TEAM), 1);
  EXPECT_EQ(team_score(harness, SURVIVOR_TEAM), 0);
}

TEST(ZombieModeTest, AQueuedDeathOfADepartedPlayersReusedIdChangesNothing) {
  // With four players the round survives both the departure and the infection, so its phase does
  // not blur the result.
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B"), &join(harness, "C"),
                              &join(harness, "D")};
  game.start();
  harness.tick();
  Player& ann = *roles_of(all).survivors.at(0);
  const int id = ann.id;
  ann.die(nullptr, FALL_KILL);
  // He leaves between his death and the tick that would handle it, so the queued entry outlives
  // its player.
  harness.disconnect(ann);
  Player& newcomer = join(harness, "New");
  ASSERT_EQ(newcomer.id, id);
  // Gives the queued death time to be delivered. It must match the player who died and not just
  // his id, or the newcomer would inherit his infection and his site.
  harness.tick(2);
  EXPECT_EQ(newcomer.team, ZOMBIE_TEAM) << "a joiner of the outbreak, nothing more";
  EXPECT_EQ(newcomer.score, 0);
  EXPECT_FALSE(zom(harness).infection_sites.contains(id));
}

TEST(ZombieModeTest, BotsRetireWithoutDecidingTheRound) {
  Outbreak game({{"first_infected", 1}});
  ModeHarness& harness = game.harness;
  // Two players mean one zombie and one survivor, so losing either would decide the round.
  std::vector<Player*> all = {&join(harness, "A"), &join(harness, "B")};
  BaseMode& mode = harness.mode();
  EXPECT_TRUE(mode.bot_retire_safe(*all[0])) << "before the outbreak";
  game.start();
  const Roles roles = roles_of(all);
  Player& zed = *roles.zombies.at(0);
  Player& ann = *roles.survivors.at(0);
  EXPECT_FALSE(mode.bot_retire_safe(ann)) << "the last survivor";
  // He is the only zombie, so his leaving would also end or upset the round.
  EXPECT_FALSE(mode.bot_retire_safe(zed));
  // The two roles get different ranks, which lets a caller prefer one over the other when both are
  // candidates.
  EXPECT_EQ(mode.bot_retire_rank(zed), 0);
  EXPECT_EQ(mode.bot_retire_rank(ann), 1);
  EXPECT_TRUE(mode.escape_watch_objective_player(ann));
  EXPECT_FALSE(mode.escape_watch_objective_player(zed));
}

}  // namespace
}  // namespace tf::test
