// VIP sub-rounds: selection and crowns, boss health, damage to a live VIP,
// the mode's own score events, sudden death, departures, the roster rules
// and the end of the match on sub-round wins.

#include <gtest/gtest.h>

#include <algorithm>

#include "gamedata/audio.h"
#include "modes/mode_test_support.h"
#include "modes/vip_mode.h"
#include "session/class_handlers.h"
#include "support/harness.h"

namespace tf::test {
namespace {

void set_vip_overlay(ServerConfig& config, const std::string& key, ConfigValue value) {
  // The table is created only when it is missing, so several calls for one config add their keys
  // side by side and do not wipe each other.
  ConfigValue& overlay = config.mode_settings.try_emplace("vip", ConfigValue::make_table()).first->second;
  overlay.set(key, std::move(value));
}

ModeHarness::Options vip_options(std::function<void(ServerConfig&)> configure = {}) {
  ModeHarness::Options options;
  options.mode = "vip";
  options.configure = std::move(configure);
  return options;
}

// Without parameters, the id alone decides. Passing an empty list is different: it matches only an
// announcement that carries no parameters.
bool vip_has_announcement(const ModeHarness& harness, const Player& player, const std::string& id,
                          std::optional<std::vector<std::string>> parameters = std::nullopt) {
  for (const auto& [string_id, params] : harness.announcements(player)) {
    if (string_id == id && (!parameters || params == *parameters)) return true;
  }
  return false;
}

// The ChangePlayer markers a player was sent, as (player id, visible).
std::vector<std::pair<int, bool>> vip_markers(const ModeHarness& harness, const Player& receiver) {
  std::vector<std::pair<int, bool>> out;
  for (const RecordedPacket& packet : harness.packets(receiver, protocol::ChangePlayer::ID)) {
    const auto marker = packet.as<protocol::ChangePlayer>();
    if (marker.type == SET_HIGH_MINIMAP_VISIBILITY)
      out.emplace_back(marker.player_id, marker.high_minimap_visibility);
  }
  return out;
}

// Collects the reasons of the score rows about one player, in the order the receiver got them. The
// order matters to the tests, since it shows which bonus was booked before the plain kill score.
std::vector<int> vip_reasons(const ModeHarness& harness, const Player& receiver, const Player& about) {
  std::vector<int> out;
  for (const auto& [reason, value] : player_rows(harness, receiver, about.id)) out.push_back(reason);
  return out;
}

// Ticks until the VIPs are chosen (the selection delay and one audit).
void vip_run_to_active(ModeHarness& harness, VIPMode& mode) {
  // The limit of 1920 ticks makes a mode that does not reach its active phase fail here and not
  // loop forever. The assertion below returns from this helper only, so the calling test still
  // runs on after a failure.
  for (int i = 0; i < 64 * 30 && mode.phase != VIPPhase::ACTIVE; ++i) harness.tick();
  ASSERT_EQ(mode.phase, VIPPhase::ACTIVE);
}

// Needs a chosen VIP on that team. Before selection the entry is null, so call it after
// vip_run_to_active.
Player& vip_of(VIPMode& mode, int team) {
  return *mode.vips.at(team);
}

TEST(VipModeTest, SettingsResolveFromTheOverlayAndTheRules) {
  // Mixes the two sources of settings. The overlay gives the delay, the revival count and the
  // policy, while the game rules give the number of rounds, which becomes the score limit, and the
  // sudden death switch. The other values checked below are defaults.
  ModeHarness harness(vip_options([](ServerConfig& config) {
    set_vip_overlay(config, "selection_delay", ConfigValue::make_floating(4.5));
    set_vip_overlay(config, "round_respawns_per_tick", ConfigValue::make_integer(0));
    // Written in capitals to show that the policy is read without regard to case and stored in
    // lower case.
    set_vip_overlay(config, "leave_policy", ConfigValue::make_text("DEATH"));
    config.game_rules.values["RULE_VIP_NOOF_ROUNDS"] = std::int64_t{5};
    config.game_rules.values["RULE_ENABLE_SUDDEN_DEATH"] = false;
  }));
  auto& mode = harness.mode_as<VIPMode>();
  EXPECT_EQ(mode.name, "VIP");
  EXPECT_FALSE(mode.mode_code.has_value());
  EXPECT_EQ(mode.score_limit, 5);
  EXPECT_EQ(mode.time_limit, 900.0);
  EXPECT_EQ(mode.selection_delay, 4.5);
  EXPECT_EQ(mode.round_intermission, 7.0);
  EXPECT_EQ(mode.round_respawns_per_tick, 1) << "at least one revival per tick";
  EXPECT_EQ(mode.minimum_team_size, 1);
  EXPECT_FALSE(mode.sudden_death_enabled);
  EXPECT_EQ(mode.vip_health_multiplier, 1.0);
  EXPECT_EQ(mode.leave_policy, "death");
  EXPECT_EQ(mode.phase, VIPPhase::WAITING);
  EXPECT_EQ(vip_phase_name(mode.phase), "waiting");

  // The capture has to exist before the second harness, because the warning is logged while that
  // harness sets up its mode.
  LogCapture log;
  ModeHarness unknown(vip_options(
      [](ServerConfig& config) { set_vip_overlay(config, "leave_policy", ConfigValue::make_text("x")); }));
  EXPECT_EQ(unknown.mode_as<VIPMode>().leave_policy, "reassign");
  EXPECT_TRUE(log.contains("Unknown [modes.vip] leave_policy 'x'; using 'reassign'"));
}

TEST(VipModeTest, OnePlayerPerTeamIsPromotedAfterTheSelectionDelay) {
  // The health rule is a multiplier: 2.0 turns the usual 100 into the 200 expected below, for both
  // current and maximum health.
  ModeHarness harness(
      vip_options([](ServerConfig& config) { config.game_rules.values["RULE_VIP_HEALTH"] = 2.0; }));
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  harness.tick();
  ASSERT_EQ(mode.phase, VIPPhase::SELECTING);
  EXPECT_TRUE(vip_has_announcement(harness, ann, "VIP_AWAITING_CHOICE"));
  EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_AWAITING_CHOICE"));

  // Stops 0.1 seconds short of the deadline, where no crown may have been sent yet. The next 0.2
  // seconds cross it.
  harness.run_for(VIPMode::VIP_SELECTION_DELAY - 0.1);
  EXPECT_EQ(mode.phase, VIPPhase::SELECTING);
  EXPECT_TRUE(vip_markers(harness, bob).empty());
  harness.run_for(0.2);
  ASSERT_EQ(mode.phase, VIPPhase::ACTIVE);
  EXPECT_EQ(mode.vips.at(TEAM1).get(), &ann);
  EXPECT_EQ(mode.vips.at(TEAM2).get(), &bob);
  EXPECT_TRUE(mode.vip_alive.at(TEAM1) && mode.vip_alive.at(TEAM2));
  EXPECT_EQ(mode.vip_ids, (std::set<int>{ann.id, bob.id}));

  // Both crowns go to both teams, so each side also sees the enemy VIP on its map.
  for (Player* receiver : {&ann, &bob}) {
    const auto markers = vip_markers(harness, *receiver);
    EXPECT_NE(std::find(markers.begin(), markers.end(), std::make_pair(ann.id, true)), markers.end());
    EXPECT_NE(std::find(markers.begin(), markers.end(), std::make_pair(bob.id, true)), markers.end());
    EXPECT_TRUE(vip_has_announcement(harness, *receiver, "VIP_START"));
    EXPECT_FALSE(vip_has_announcement(harness, *receiver, "VIP_NAME_IS_VIP")) << "the VIP is not told itself";
  }
  EXPECT_EQ(ann.class_id(), CLASS_GANGSTER_VIP_1);
  EXPECT_EQ(bob.class_id(), CLASS_GANGSTER_VIP_2);
  EXPECT_EQ(ann.health, 200);
  EXPECT_EQ(ann.max_health, 200);
  const auto hp = harness.packets(ann, protocol::SetHP::ID);
  // The last health packet is the one that counts, since it has to leave the client showing the
  // raised value, with damage type 0.
  ASSERT_FALSE(hp.empty());
  EXPECT_EQ(hp.back().as<protocol::SetHP>().hp, 200);
  EXPECT_EQ(hp.back().as<protocol::SetHP>().damage_type, 0);

  // The promotion deaths are delivered next tick and change no score.
  harness.tick(2);
  EXPECT_EQ(ann.score, 0);
  EXPECT_EQ(bob.score, 0);
  // The change to the VIP class goes through a death that must not be scored. The mode remembers
  // such deaths until they are delivered, and an empty record shows that none is left to swallow a
  // later, real death.
  EXPECT_TRUE(mode._promotion_deaths.empty());
  EXPECT_TRUE(ann.alive && bob.alive);
  EXPECT_TRUE(mode.mode_marks_player(ann));
  EXPECT_TRUE(mode.escape_watch_objective_player(bob));

  // A teammate hears who the VIP is.
  Player& amy = harness.add_player("Amy", TEAM1);
  // Amy joined after the choice, so the promotion is repeated by hand for the same VIP to let a
  // teammate receive the message with the name.
  mode._promote_vip(TEAM1, harness.server->players.at(ann.id));
  EXPECT_TRUE(vip_has_announcement(harness, amy, "VIP_NAME_IS_VIP", std::vector<std::string>{"Ann"}));
}

TEST(VipModeTest, SelectionWaitsForACandidateOnEachTeam) {
  ModeHarness harness(vip_options([](ServerConfig& config) {
    set_vip_overlay(config, "minimum_team_size", ConfigValue::make_integer(0));
  }));
  auto& mode = harness.mode_as<VIPMode>();
  EXPECT_EQ(mode._minimum_candidates(), 1) << "a minimum below one counts as one";
  Player& ann = harness.add_player("Ann", TEAM1);
  // With one team empty no deadline is set, however long the wait, and the lone player is not told
  // that a choice is coming.
  harness.run_for(12.0);
  EXPECT_EQ(mode.phase, VIPPhase::WAITING);
  EXPECT_FALSE(mode.selection_deadline.has_value());
  EXPECT_FALSE(vip_has_announcement(harness, ann, "VIP_AWAITING_CHOICE"));
  EXPECT_EQ(mode.vips.at(TEAM1), nullptr);

  Player& bob = harness.add_player("Bob", TEAM2);
  // The join hook starts the selection at once, without waiting for a tick.
  mode.on_player_join(bob);
  EXPECT_EQ(mode.phase, VIPPhase::SELECTING);
  harness.clear_packets();
  // Losing the only candidate has to cancel the deadline as well as the phase. The 12 seconds run
  // at the end would otherwise let an old deadline fire with one team empty.
  harness.disconnect(bob);
  EXPECT_EQ(mode.phase, VIPPhase::WAITING) << "a team emptied during the selection";
  EXPECT_FALSE(mode.selection_deadline.has_value());
  for (const auto& [string_id, parameters] : harness.announcements(ann))
    EXPECT_NE(string_id.rfind("VIP_", 0), 0u) << "nothing announced: " << string_id;
  harness.run_for(12.0);
  EXPECT_EQ(mode.phase, VIPPhase::WAITING);
}

TEST(VipModeTest, ALiveVipTakesHalfDamageAndRemembersEnemyAttackers) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);

  struct Case {
    double hit;
    double expected;
  };
  // Damage is halved and rounded, with exact halves going to the even number: 3 gives 1.5 and so
  // 2, 5 gives 2.5 and also 2, 7 gives 3.5 and so 4. A hit of 1 would round to 0 but still costs
  // 1. Zero and negative hits cost nothing.
  for (const Case& c :
       {Case{1, 1}, Case{3, 2}, Case{5, 2}, Case{7, 4}, Case{0, 0}, Case{-4, 0}, Case{2.6, 1}}) {
    EXPECT_EQ(mode.modify_incoming_damage(ann, c.hit, nullptr, WEAPON_KILL), c.expected) << c.hit;
  }
  EXPECT_EQ(mode.modify_incoming_damage(amy, 2.7, &bob, GRENADE_KILL), 2.0) << "anyone else: truncated";

  // Three calls that must leave the attacker record empty: an enemy hit of zero, the VIP hurting
  // itself and a hit by a teammate. The record decides who is paid when the VIP dies.
  mode.modify_incoming_damage(ann, 0, &bob, WEAPON_KILL);
  mode.modify_incoming_damage(ann, 10, &ann, WEAPON_KILL);
  mode.modify_incoming_damage(ann, 10, &amy, WEAPON_KILL);
  EXPECT_TRUE(mode._vip_attackers.at(TEAM1).empty()) << "no hit, self harm and team harm record nothing";

  const int before = ann.health;
  // Goes through the real damage path to show that the mode's hook is applied there: 7 becomes 4.
  // The enemy is recorded with the current time, which later decides whether the hit is still
  // recent.
  ann.damage(7, &bob, WEAPON_KILL);
  EXPECT_EQ(ann.health, before - 4);
  ASSERT_TRUE(mode._vip_attackers.at(TEAM1).contains(bob.id));
  EXPECT_EQ(mode._vip_attackers.at(TEAM1).at(bob.id).at, harness.clock.monotonic());
}

TEST(VipModeTest, KillingTheEnemyVipPaysAShareOfItsScoreAndTheRecentAttackers) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& cid = harness.add_player("Cid", TEAM2);
  Player& dan = harness.add_player("Dan", TEAM2);
  Player& eve = harness.add_player("Eve", TEAM2);  // not a VIP: no kill-as-VIP bonus

  // Sets up two hits of different age. Cid's is 11 seconds old when Ann dies and Dan's is 4, so
  // the limit for a recent attacker lies between them and only Dan is paid.
  ann.damage(2, &cid, WEAPON_KILL);
  harness.stall(7.0);
  ann.damage(2, &dan, WEAPON_KILL);
  harness.stall(4.0);
  // The bonus is a tenth of the VIP's score, so 350 gives 35.
  ann.score = 350;
  harness.clear_packets();
  ann.die(&eve, HEADSHOT_KILL);
  const auto kills = harness.packets(cid, protocol::KillAction::ID);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].as<protocol::KillAction>().kill_type, VIP_MODE_KILL);
  EXPECT_EQ(kills[0].as<protocol::KillAction>().respawn_time, VIPMode::NEVER_RESPAWN_TIME);
  harness.tick();

  // The bonus, then the plain kill score although the shot was a headshot.
  EXPECT_EQ(player_rows(harness, cid, eve.id), (std::vector<std::pair<int, int>>{{14, 35}, {1, 135}}));
  EXPECT_TRUE(player_rows(harness, cid, bob.id).empty());
  EXPECT_EQ(player_rows(harness, cid, dan.id), (std::vector<std::pair<int, int>>{{18, 50}}));
  EXPECT_TRUE(player_rows(harness, cid, cid.id).empty()) << "an 11 s old hit pays nothing";
  EXPECT_TRUE(mode._vip_attackers.at(TEAM1).empty());
}

TEST(VipModeTest, TheVipKillBonusFollowsTheVipsScoreAndTheKillersTeam) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& cid = harness.add_player("Cid", TEAM2);
  struct Case {
    const char* what;
    int vip_score;
    Player* killer;
    int killer_gain;
    int attacker_gain;
  };
  const Case cases[] = {
      {"enemy, score 350", 350, &bob, 35, 50},
      {"enemy, score 0", 0, &bob, 0, 50},
      {"enemy, negative score", -35, &bob, -3, 50},
      {"own teammate", 350, &amy, 0, 0},
  };
  auto ann_ref = harness.server->players.at(ann.id);
  for (const Case& c : cases) {
    // The kill routine is called again and again on the same VIP, so each case has to restore what
    // the last one used up: the living flag and the attacker record, which is emptied when the VIP
    // dies.
    mode.vip_alive[TEAM1] = true;
    mode._vip_attackers[TEAM1][cid.id] =
        VIPMode::Attack{harness.server->players.at(cid.id), harness.clock.monotonic()};
    ann.score = c.vip_score;
    const int killer_before = c.killer->score;
    const int cid_before = cid.score;
    harness.clear_packets();
    // Called directly and not through a death, so the gains hold only the VIP bonuses and not the
    // 100 points of a plain kill.
    mode._kill_vip(TEAM1, ann_ref, c.killer);
    EXPECT_EQ(c.killer->score - killer_before, c.killer_gain) << c.what;
    EXPECT_EQ(cid.score - cid_before, c.attacker_gain) << c.what;
    const auto reasons = vip_reasons(harness, ann, *c.killer);
    // A gain of zero sends no score row at all, so the row is expected only when the killer's
    // score changed.
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), VIP_KILLENEMYVIP_SCORE_REASON),
              c.killer_gain != 0 ? 1 : 0)
        << c.what;
  }
}

TEST(VipModeTest, DefendAndAssaultKillsNearTheVips) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& cid = harness.add_player("Cid", TEAM2);
  // Places Amy 5 blocks from Ann, and Cid 5 blocks from each VIP, so a kill of Cid happens close
  // to both. It is called again before every kill, because a respawn puts Cid somewhere else.
  auto place_all = [&] {
    ann.set_position(100, 100, 50);
    bob.set_position(110, 100, 50);
    amy.set_position(100, 105, 50);
    cid.set_position(105, 100, 50);
  };

  place_all();
  harness.clear_packets();
  cid.die(&amy, WEAPON_KILL);
  harness.tick();
  // Amy's plain kill is booked first and the defence bonus after it. Her total of 250 is 100 for
  // the kill and 150 for the defence, while Ann gets 50 for being the VIP the victim was near.
  EXPECT_EQ(vip_reasons(harness, bob, amy), (std::vector<int>{1, VIP_DEFEND_SCORE_REASON}));
  EXPECT_EQ(vip_reasons(harness, bob, ann), (std::vector<int>{VIP_DISTRACT_SCORE_REASON}));
  EXPECT_EQ(amy.score, 250);
  EXPECT_EQ(ann.score, 50);

  harness.server->respawn_player(cid);
  place_all();
  harness.clear_packets();
  cid.die(&ann, WEAPON_KILL);
  harness.tick();
  // Here the VIP kills. Its own kill bonus comes before the plain score, and the assault bonus for
  // a victim close to the enemy VIP comes after.
  EXPECT_EQ(vip_reasons(harness, bob, ann),
            (std::vector<int>{VIP_KILL_SCORE_REASON, 1, VIP_ASSAULT_SCORE_REASON}));

  // Far from both VIPs: only the generic score.
  harness.server->respawn_player(cid);
  place_all();
  // About 280 blocks from Ann, so neither the defence nor the assault bonus applies.
  cid.set_position(300, 300, 50);
  harness.clear_packets();
  cid.die(&amy, WEAPON_KILL);
  harness.tick();
  EXPECT_EQ(vip_reasons(harness, bob, amy), (std::vector<int>{1}));
}

TEST(VipModeTest, SurvivalAndEscortAwardsNeverCatchUpAfterAStall) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& art = harness.add_player("Art", TEAM1);
  // One teammate on each side of the escort range: Amy is 10 and 5 blocks off, so 100 plus 25 is
  // 125 squared, while Art is 16 blocks off, which is 256 squared. It is repeated around the ticks
  // to keep the distances exact.
  auto place = [&] {
    ann.set_position(100, 100, 50);
    amy.set_position(110, 105, 50);  // 125 squared blocks away: an escort
    art.set_position(100, 116, 50);  // 16 blocks: too far
  };
  const double chosen = harness.clock.monotonic();
  // Both timers start when the VIPs are chosen, so the first award comes a full interval later and
  // not at once.
  EXPECT_EQ(mode._next_escort_score, chosen + VIPMode::VIP_SCORE_ESCORT_INTERVAL);
  EXPECT_EQ(mode._next_vip_survival_score, chosen + VIPMode::VIP_SCORE_LIVEVIP_INTERVAL);
  harness.clear_packets();
  place();
  harness.run_for(VIPMode::VIP_SCORE_ESCORT_INTERVAL - 0.1);
  place();
  EXPECT_TRUE(vip_reasons(harness, bob, amy).empty());
  harness.run_for(0.2);
  EXPECT_EQ(vip_reasons(harness, bob, amy), (std::vector<int>{VIP_ESCORT_SCORE_REASON}));
  EXPECT_TRUE(vip_reasons(harness, bob, art).empty());
  EXPECT_TRUE(vip_reasons(harness, bob, ann).empty());

  harness.clear_packets();
  // The whole stall is worth one award of each kind. The three further ticks would show a backlog
  // being paid off one award per tick, and they must add nothing.
  harness.stall(12.0);
  place();
  harness.tick();
  place();
  harness.tick(3);
  EXPECT_EQ(vip_reasons(harness, bob, ann), (std::vector<int>{VIP_SURVIVE_SCORE_REASON}));
  EXPECT_EQ(vip_reasons(harness, bob, amy), (std::vector<int>{VIP_ESCORT_SCORE_REASON}));
  EXPECT_EQ(vip_reasons(harness, ann, bob), (std::vector<int>{VIP_SURVIVE_SCORE_REASON}));
}

TEST(VipModeTest, SuddenDeathWearsDownTheTeamThatLostItsVip) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& art = harness.add_player("Art", TEAM1);
  // Keeps Art alive through the wear, so that the team is not wiped out when Amy dies and both
  // last messages can be checked in turn.
  art.god_mode = true;
  const std::string team1 = harness.server->teams.at(TEAM1)->name;
  const std::string team2 = harness.server->teams.at(TEAM2)->name;

  harness.clear_packets();
  // Taken just before the death, so every offset below counts from the moment the VIP fell.
  const double t = harness.clock.monotonic();
  ann.die(&bob, WEAPON_KILL);
  harness.tick();
  EXPECT_FALSE(mode.vip_alive.at(TEAM1));
  EXPECT_FALSE(mode.respawn_enabled.at(TEAM1));
  EXPECT_TRUE(vip_has_announcement(harness, amy, "VIP_KILLED_VIP_YOURTEAM"));
  EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_KILLED_VIP_OPPOSITION"));
  EXPECT_FALSE(vip_has_announcement(harness, bob, "VIP_KILLED_VIP_YOURTEAM"));
  EXPECT_EQ(harness.packets(bob, protocol::PlaySound::ID).back().as<protocol::PlaySound>().sound_id,
            VIP_KILLEDTHEIRS_SOUND_ID);
  EXPECT_EQ(harness.packets(amy, protocol::PlaySound::ID).back().as<protocol::PlaySound>().sound_id,
            VIP_YOURSISDEAD_SOUND_ID);
  const auto markers = vip_markers(harness, bob);
  EXPECT_NE(std::find(markers.begin(), markers.end(), std::make_pair(ann.id, false)), markers.end());
  EXPECT_FALSE(mode.can_player_respawn(ann).value());
  // Even leaving for the spectators is refused now, since a player could otherwise step out of the
  // sudden death.
  EXPECT_EQ(mode.allows_team_change(amy, TEAM_SPECTATOR), false);

  auto run_until = [&](double offset) {
    while (harness.clock.monotonic() < t + offset) harness.tick();
  };
  // Sudden death is announced 5 seconds after the VIP's death. Damage starts 60 seconds later, at
  // 65, and then takes one point each second, so Amy has 99 at 65.1 and 98 at 66.1.
  run_until(4.9);
  EXPECT_FALSE(vip_has_announcement(harness, bob, "VIP_SUDDEN_DEATH_ACTIVATED"));
  run_until(5.1);
  EXPECT_TRUE(
      vip_has_announcement(harness, bob, "VIP_SUDDEN_DEATH_ACTIVATED", std::vector<std::string>{team1}));
  run_until(64.9);
  EXPECT_EQ(amy.health, 100);
  harness.clear_packets();
  run_until(65.1);
  EXPECT_EQ(amy.health, 99);
  const auto hp = harness.packets(amy, protocol::SetHP::ID);
  // Exactly one health packet for one step, which shows that the client is not sent its health on
  // the ticks in between.
  ASSERT_EQ(hp.size(), 1u);
  EXPECT_EQ(hp[0].as<protocol::SetHP>().damage_type, VIPMode::SUDDEN_DEATH_DAMAGE_TYPE);
  EXPECT_EQ(hp[0].as<protocol::SetHP>().hp, 99);
  run_until(66.1);
  EXPECT_EQ(amy.health, 98);
  EXPECT_EQ(art.health, 100) << "god mode takes no steps";
  EXPECT_EQ(bob.health, 100);

  // A stall deals one step only.
  harness.stall(5.0);
  harness.tick();
  EXPECT_EQ(amy.health, 97);

  // One point left means that the next step, due within a second, kills her.
  amy.health = 1;
  harness.clear_packets();
  harness.run_for(1.0);
  EXPECT_FALSE(amy.alive);
  const auto deaths = harness.packets(bob, protocol::KillAction::ID);
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].as<protocol::KillAction>().kill_type, VIP_MODE_KILL);
  EXPECT_EQ(amy.score, 0) << "no suicide penalty";
  // Ann and Amy are dead, so Art is the last one alive. The sub-round goes on until he falls too.
  EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_LAST_MAN_STANDING", std::vector<std::string>{team1}));
  EXPECT_EQ(mode.phase, VIPPhase::ACTIVE);

  art.god_mode = false;
  art.health = 1;
  // Art's death leaves nobody on TEAM1. The wipe-out is announced, TEAM2 gets its sub-round point
  // and the intermission begins.
  harness.run_for(1.0);
  EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_TEAM_WIPED_OUT", std::vector<std::string>{team1}));
  EXPECT_TRUE(vip_has_announcement(harness, bob, "TEAM_DEFEAT", std::vector<std::string>{team2}));
  EXPECT_EQ(mode.phase, VIPPhase::INTERMISSION);
  EXPECT_EQ(harness.server->teams.at(TEAM2)->score, 1);
  EXPECT_EQ(mode.rounds_played, 1);

  // The intermission ends in a reset into ordinary classes and a new selection.
  harness.run_for(mode.round_intermission + 0.1);
  harness.tick(2);
  EXPECT_EQ(mode.phase, VIPPhase::SELECTING);
  // All four come back alive in ordinary classes, the former VIPs included, so no one carries the
  // VIP class into the next selection.
  for (Player* player : {&ann, &amy, &art, &bob}) {
    EXPECT_TRUE(player->alive) << player->name;
    EXPECT_TRUE(std::ranges::find(VIPMode::_ORDINARY_GANGSTERS, player->class_id()) !=
                VIPMode::_ORDINARY_GANGSTERS.end())
        << player->name;
  }
  EXPECT_EQ(mode.vips.at(TEAM1), nullptr);
  EXPECT_TRUE(mode.respawn_enabled.at(TEAM1));
}

TEST(VipModeTest, TheResetRevivesABoundedNumberOfPlayersPerTick) {
  ModeHarness harness(vip_options([](ServerConfig& config) {
    set_vip_overlay(config, "round_respawns_per_tick", ConfigValue::make_integer(2));
    set_vip_overlay(config, "round_intermission", ConfigValue::make_floating(1.0));
  }));
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  // Ends the sub-round directly, which skips the kills and leaves all three players for the reset.
  mode._finish_round(TEAM1);
  ASSERT_EQ(mode.phase, VIPPhase::INTERMISSION);
  EXPECT_EQ(mode.can_player_respawn(amy), false);
  // The tick that ends the intermission only fills the queue, so all three are still waiting. The
  // next one revives two, the configured number, and leaves one.
  harness.run_for(1.0);
  ASSERT_EQ(mode.phase, VIPPhase::RESETTING);
  EXPECT_EQ(mode._round_reset_queue.size(), 3u);
  harness.tick();
  EXPECT_EQ(mode._round_reset_queue.size(), 1u);
  EXPECT_EQ(mode.phase, VIPPhase::RESETTING);
  // A joiner during the reset is queued behind the others.
  Player& cid = harness.add_player("Cid", TEAM2);
  mode.on_player_join(cid);
  // The second call checks that a player already queued is not added again: Amy and Cid make 2
  // entries, not 3.
  mode.on_player_join(cid);
  EXPECT_EQ(mode._round_reset_queue.size(), 2u);
  // Two entries fit the limit of two, so the queue runs empty and the new selection starts within
  // the same tick.
  harness.tick();
  EXPECT_EQ(mode.phase, VIPPhase::SELECTING);
  for (Player* player : {&ann, &bob, &amy, &cid}) {
    EXPECT_TRUE(player->alive) << player->name;
    EXPECT_TRUE(std::ranges::find(VIPMode::_ORDINARY_GANGSTERS, player->class_id()) !=
                VIPMode::_ORDINARY_GANGSTERS.end())
        << player->name;
  }
}

TEST(VipModeTest, WithoutSuddenDeathAVipDeathEndsTheSubRound) {
  ModeHarness harness(vip_options(
      [](ServerConfig& config) { config.game_rules.values["RULE_ENABLE_SUDDEN_DEATH"] = false; }));
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  harness.add_player("Amy", TEAM1);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  EXPECT_EQ(mode.phase, VIPPhase::INTERMISSION);
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 1);
  // Respawns are not locked as they are in sudden death. The wait is zero because the coming reset
  // brings Bob back.
  EXPECT_TRUE(mode.respawn_enabled.at(TEAM2));
  EXPECT_EQ(mode.respawn_time_for(bob), 0.0) << "the reset revives it";
}

TEST(VipModeTest, ADepartingVipIsReplacedOrCountedDead) {
  {
    ModeHarness harness(vip_options());
    auto& mode = harness.mode_as<VIPMode>();
    Player& ann = harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    vip_run_to_active(harness, mode);
    Player& amy = harness.add_player("Amy", TEAM1);
    // Delivers the deaths from the first promotion, so that the packets kept after the clear come
    // only from the departure.
    harness.tick();
    harness.clear_packets();
    harness.disconnect(ann);
    // The replacement happens inside the disconnect, with no tick in between. Amy is alive, has
    // the VIP class and its crown, and the other team hears nothing of a dead VIP.
    ASSERT_EQ(mode.vips.at(TEAM1).get(), &amy);
    EXPECT_TRUE(mode.vip_alive.at(TEAM1));
    EXPECT_TRUE(mode.respawn_enabled.at(TEAM1)) << "the team keeps its respawns";
    EXPECT_EQ(amy.class_id(), CLASS_GANGSTER_VIP_1);
    EXPECT_TRUE(amy.alive);
    EXPECT_EQ(amy.max_health, 100);
    const auto markers = vip_markers(harness, bob);
    EXPECT_NE(std::find(markers.begin(), markers.end(), std::make_pair(amy.id, true)), markers.end());
    harness.tick(2);
    EXPECT_EQ(amy.score, 0) << "the promotion death is not scored";
    EXPECT_FALSE(vip_has_announcement(harness, bob, "VIP_KILLED_VIP_OPPOSITION"));
  }
  {
    ModeHarness harness(vip_options());
    auto& mode = harness.mode_as<VIPMode>();
    Player& ann = harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    vip_run_to_active(harness, mode);
    harness.clear_packets();
    // Ann was alone on her team, so there is nobody to promote. The departure counts as the VIP's
    // death and as a wipe-out at once, and TEAM2 wins the sub-round.
    harness.disconnect(ann);
    EXPECT_FALSE(mode.vip_alive.at(TEAM1));
    EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_KILLED_VIP_OPPOSITION"));
    EXPECT_TRUE(vip_has_announcement(harness, bob, "VIP_TEAM_WIPED_OUT"));
    EXPECT_EQ(harness.server->teams.at(TEAM2)->score, 1);
    harness.tick(2);
    EXPECT_EQ(bob.score, 0) << "a departure pays nobody";
  }
  {
    ModeHarness harness(vip_options([](ServerConfig& config) {
      set_vip_overlay(config, "leave_policy", ConfigValue::make_text("death"));
    }));
    auto& mode = harness.mode_as<VIPMode>();
    Player& ann = harness.add_player("Ann", TEAM1);
    harness.add_player("Bob", TEAM2);
    vip_run_to_active(harness, mode);
    // A candidate is available here, but under the death policy she is not promoted. The team
    // loses its VIP and its respawns.
    Player& amy = harness.add_player("Amy", TEAM1);
    harness.disconnect(ann);
    EXPECT_NE(mode.vips.at(TEAM1).get(), &amy);
    EXPECT_FALSE(mode.vip_alive.at(TEAM1));
    EXPECT_FALSE(mode.respawn_enabled.at(TEAM1));
  }
}

TEST(VipModeTest, TheAuditCatchesAVipThatStoppedBeingInGame) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.add_player("Bob", TEAM2);
  vip_run_to_active(harness, mode);
  Player& amy = harness.add_player("Amy", TEAM1);
  // Clears the flag without a disconnect, so no departure is reported to the mode. Only the
  // regular roster check can notice, which is why the run lasts slightly longer than one of its
  // intervals.
  harness.connection_of(ann).in_game = false;
  harness.run_for(VIPMode::ROSTER_AUDIT_INTERVAL + 0.05);
  EXPECT_EQ(mode.vips.at(TEAM1).get(), &amy);
  EXPECT_TRUE(mode.vip_alive.at(TEAM1));
}

TEST(VipModeTest, RosterRulesLockClassesTeamsAndRespawns) {
  ModeHarness harness(vip_options());
  auto& mode = harness.mode_as<VIPMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);

  EXPECT_TRUE(mode.offered_hooks.allows_class_selection);
  // The mode offers the hook and answers false, even for an ordinary class and before any VIP has
  // been chosen.
  EXPECT_EQ(mode.allows_class_selection(ann, normalize_class_selection(CLASS_GANGSTER_2)), false);
  // An ordinary gangster class is kept as the player chose it. Any other class, such as the
  // soldier below, is replaced by a random ordinary one.
  const auto kept = mode.prepare_join_selection(TEAM1, normalize_class_selection(CLASS_GANGSTER_3));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->class_id, CLASS_GANGSTER_3);
  // Fixes the random draw, so the replacement can be compared with one exact class.
  harness.random.script({0.6});
  const auto replaced = mode.prepare_join_selection(TEAM2, normalize_class_selection(CLASS_SOLDIER));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->class_id, CLASS_GANGSTER_3);
  // Spectators get no forced class, so the result is empty and their selection is left to others.
  EXPECT_FALSE(
      mode.prepare_join_selection(TEAM_SPECTATOR, normalize_class_selection(CLASS_SOLDIER)).has_value());

  vip_run_to_active(harness, mode);
  EXPECT_EQ(mode.allows_team_change(ann, TEAM2), false) << "a live VIP never changes team";
  // A class change request from the client never takes effect.
  protocol::ChangeClass request;
  request.class_id = CLASS_GANGSTER_2;
  handle_change_class(*harness.server, ann, request);
  // Both pending fields are checked, because a request that was only postponed would still take
  // effect at the next respawn.
  EXPECT_FALSE(ann.pending_selection.has_value() || ann.pending_class_id.has_value());
  EXPECT_EQ(ann.class_id(), CLASS_GANGSTER_VIP_1);
  Player& amy = harness.add_player("Amy", TEAM1);
  EXPECT_EQ(mode.allows_team_change(amy, TEAM2), true);
  // While the team has its VIP, an ordinary player waits the configured time. The VIP gets 255,
  // the value that stands for no respawn.
  EXPECT_EQ(mode.respawn_time_for(amy), harness.server->config.respawn_time);
  EXPECT_EQ(mode.respawn_time_for(ann), 255.0);
  EXPECT_TRUE(mode.bot_retire_safe(amy));

  // Team 1 loses its VIP; a joiner on it enters dead and is told so.
  ann.die(&bob, WEAPON_KILL);
  harness.tick();
  Player& eve = harness.add_player("Eve", TEAM1);
  // Puts the joiner into the state of someone who has not entered the match yet, so the mode has
  // to decide whether to let them in.
  eve.alive = eve.spawned = false;
  EXPECT_EQ(mode.can_player_respawn(eve), false);
  EXPECT_EQ(mode.respawn_time_for(eve), 255.0);
  harness.clear_packets();
  mode.reveal_to(harness.connection_of(eve));
  EXPECT_TRUE(vip_has_announcement(harness, eve, "VIP_ALREADY_DEAD"));
  const auto markers = vip_markers(harness, eve);
  // The comparison is with the whole list, so a crown for the dead VIP would fail the test as well
  // as a missing one for Bob.
  EXPECT_EQ(markers, (std::vector<std::pair<int, bool>>{{bob.id, true}})) << "only the live VIP's crown";
  EXPECT_EQ(mode.allows_team_change(amy, TEAM2), false);
  // Ann and Eve are dead, so taking Amy away would wipe out the team and decide the sub-round.
  EXPECT_FALSE(mode.bot_retire_safe(amy)) << "the last living member of a sudden-death team";

  // Moved onto that team, a dead player hears the same.
  Player& cid = harness.add_player("Cid", TEAM2);
  cid.alive = cid.spawned = false;
  // The team is set before the hook is called, since the hook reports a change that has already
  // happened.
  cid.team = TEAM1;
  harness.clear_packets();
  mode.on_player_team_change(cid, TEAM2, TEAM1);
  EXPECT_TRUE(vip_has_announcement(harness, cid, "VIP_ALREADY_DEAD"));
}

TEST(VipModeTest, TheMatchEndsOnSubRoundWinsOrADraw) {
  // A limit of 1 lets the first sub-round win end the match. Both harnesses below are built from
  // the same options.
  auto options = vip_options(
      [](ServerConfig& config) { set_vip_overlay(config, "score_limit", ConfigValue::make_integer(1)); });
  {
    ModeHarness harness(options);
    auto& mode = harness.mode_as<VIPMode>();
    harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    vip_run_to_active(harness, mode);
    // The VIP is the only player on TEAM1, so this death is also a wipe-out and one tick is enough
    // to finish the match.
    vip_of(mode, TEAM1).die(&bob, WEAPON_KILL);
    harness.tick();
    EXPECT_TRUE(mode.ended);
    ASSERT_TRUE(mode._end_task.has_value());
    EXPECT_EQ(mode._end_task->winner, TEAM2);
    EXPECT_EQ(mode.end_message_id(mode._end_task->winner), VIP_TEAM2_WIN_MESSAGE);
    EXPECT_EQ(mode.end_message_id(TEAM1), VIP_TEAM1_WIN_MESSAGE);
  }
  {
    ModeHarness harness(options);
    auto& mode = harness.mode_as<VIPMode>();
    Player& ann = harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    vip_run_to_active(harness, mode);
    Player& amy = harness.add_player("Amy", TEAM1);
    Player& cid = harness.add_player("Cid", TEAM2);
    // Each VIP is killed by the other team's ordinary player, which leaves one living player per
    // team, so the tick that follows ends nothing.
    ann.die(&cid, WEAPON_KILL);
    bob.die(&amy, WEAPON_KILL);
    harness.tick();
    EXPECT_FALSE(mode.ended);
    // Both survivors fall before the next tick, so a single check finds both teams empty. With a
    // tick between the two deaths, the team still standing would win the sub-round. No killer is
    // passed, so no player is credited.
    amy.die(nullptr, FALL_KILL);
    cid.die(nullptr, FALL_KILL);
    harness.tick();
    EXPECT_TRUE(mode.ended) << "both wiped out in one check: a drawn sub-round ends the match";
    ASSERT_TRUE(mode._end_task.has_value());
    EXPECT_FALSE(mode._end_task->winner.has_value());
    EXPECT_EQ(mode.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
    EXPECT_TRUE(vip_has_announcement(harness, ann, "GAME_DRAWN"));
    // A draw is announced as such, without the message that one team has been wiped out.
    EXPECT_FALSE(vip_has_announcement(harness, ann, "VIP_TEAM_WIPED_OUT"));
  }
}

}  // namespace
}  // namespace tf::test
