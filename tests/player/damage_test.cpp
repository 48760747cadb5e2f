// Damage, death and healing of a player on a real server object.

#include <gtest/gtest.h>

#include "combat/kill_feed.h"
#include "player_fixture.h"
#include "protocol/packets.h"

namespace tf::test {
namespace {

// Ava and Cy share a team and Bo is the enemy, which covers enemy, teammate and self as sources of
// damage. The mode is started before the players spawn.
struct DamageFixture : ::testing::Test {
  DamageFixture() {
    fx.start_mode();
    for (Player* p : {&a, &b, &mate}) p->spawn(100.5, 100.5, 40.0);
  }
  // Refers to the live configuration, so a changed rule applies to the next call that reads it.
  GameRules& rules() { return fx.server->config.game_rules; }
  // The SetHP packets a peer received, decoded.
  std::vector<protocol::SetHP> hp_packets(int peer) {
    std::vector<protocol::SetHP> out;
    // Reads all packets since the fixture was made, so counts include earlier steps of the same
    // test. The leading id byte is skipped before decoding.
    for (const Bytes& packet : fx.peer_of(peer).sent) {
      if (!packet.empty() && packet[0] == protocol::SetHP::ID)
        out.push_back(protocol::SetHP::from_body(std::span<const std::uint8_t>(packet).subspan(1)));
    }
    return out;
  }
  std::vector<protocol::KillAction> kill_actions(int peer) {
    std::vector<protocol::KillAction> out;
    for (const Bytes& packet : fx.peer_of(peer).sent) {
      if (!packet.empty() && packet[0] == protocol::KillAction::ID)
        out.push_back(protocol::KillAction::from_body(std::span<const std::uint8_t>(packet).subspan(1)));
    }
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const ModeEvent& event : fx.server->_mode_events) names.push_back(event.name);
    return names;
  }

  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM2);
  Player& mate = fx.add_human(2, "Cy", TEAM1);
};

TEST_F(DamageFixture, WeaponDamageRuleRoundsHalfToEven) {
  rules().values["RULE_WEAPON_DAMAGE"] = 0.5;
  // The halved amounts are 12.5, 17.5 and 1.5. Ties go to the even neighbour, which gives 12, 18
  // and 2; ordinary rounding up would make the first 13.
  const struct {
    double amount;
    int lost;
  } cases[] = {{25.0, 12}, {35.0, 18}, {3.0, 2}};
  for (const auto& c : cases) {
    b.health = 100;
    EXPECT_FALSE(b.damage(c.amount, &a));
    EXPECT_EQ(100 - b.health, c.lost) << c.amount;
  }
  // Damage without another player as source ignores the rule.
  b.health = 100;
  b.damage(25.0, nullptr, FALL_KILL);
  EXPECT_EQ(b.health, 75);
}

TEST_F(DamageFixture, SetHpNamesTheSourceAndTheKindOfChange) {
  a.set_position(10.0, 20.0, 30.0);
  b.damage(10.0, &a);
  b.damage(5.0, &b);
  // The fourth argument sets the damage type in the packet directly, in place of the one derived
  // from the source.
  b.damage(5.0, nullptr, 0, 3);
  const auto packets = hp_packets(1);
  ASSERT_EQ(packets.size(), 3U);
  EXPECT_EQ(packets[0].hp, 90);
  // A hit by another player is marked SETHP_HIT and carries the attacker's position;
  // self-inflicted damage is SETHP_PLAIN.
  EXPECT_EQ(packets[0].damage_type, SETHP_HIT);
  EXPECT_EQ(packets[0].source_x, 10.0F);
  EXPECT_EQ(packets[0].source_z, 30.0F);
  EXPECT_EQ(packets[1].damage_type, SETHP_PLAIN);
  EXPECT_EQ(packets[2].damage_type, 3);
  EXPECT_EQ(packets[2].hp, 80);
  // The last hit had no source and does not clear the memory of the one before, which b dealt to
  // itself.
  EXPECT_EQ(b._last_damage_source_id, b.id);
}

TEST_F(DamageFixture, ZeroAfterRoundingAndDeadOrGodPlayersChangeNothing) {
  EXPECT_FALSE(b.damage(0.5, &a));  // rounds to 0
  EXPECT_FALSE(b.damage(-4.0, &a));
  b.god_mode = true;
  EXPECT_FALSE(b.damage(50.0, &a));
  EXPECT_EQ(b.health, 100);
  // Refused damage sends no SetHP either, so a packet from here means that damage was really
  // taken.
  EXPECT_TRUE(hp_packets(1).empty());
}

TEST_F(DamageFixture, SpawnProtectionRefusesEnemyDamageAndTheAttackLosesItsOwn) {
  rules().values["RULE_SPAWN_PROTECTION_TIME"] = 2.0;
  // Both spawn again after the rule is set, so their protection starts with these spawns.
  a.spawn(1.0, 1.0, 1.0);
  b.spawn(1.0, 1.0, 1.0);
  EXPECT_FALSE(b.damage(30.0, &a));
  EXPECT_EQ(b.health, 100);
  EXPECT_GT(a.spawn_protection_remaining(), 0.0);  // refused damage keeps the attacker's protection
  b.damage(10.0, &b);                              // hurting itself ignores protection
  EXPECT_EQ(b.health, 90);
  // Ends only b's protection, so the next hit lands while a is still protected. Landing it is what
  // costs a its own protection.
  b.spawn_protection_cancelled = true;
  b.damage(30.0, &a);
  EXPECT_EQ(b.health, 60);
  EXPECT_EQ(a.spawn_protection_remaining(), 0.0);
}

TEST_F(DamageFixture, OneHitKillRuleCoversWeaponsButNotFalls) {
  rules().values["RULE_ONE_HIT_KILL"] = true;
  EXPECT_FALSE(b.damage(1.0, &a, FALL_KILL));
  // The kill type decides, not the source: a fall attributed to an enemy costs its single point,
  // while the same amount as a weapon hit kills at 99 health.
  EXPECT_EQ(b.health, 99);
  EXPECT_TRUE(b.damage(1.0, &a, WEAPON_KILL));
  EXPECT_FALSE(b.alive);
}

TEST_F(DamageFixture, FallDeathCreditsARecentEnemyOnly) {
  // A fall 3 seconds after the last enemy hit is credited to that enemy; after 6 seconds it is
  // not. The test clock is moved by hand, so nothing waits.
  for (const auto& [delay, credited] : {std::pair{3.0, true}, std::pair{6.0, false}}) {
    b.spawn(1.0, 1.0, 1.0);
    const int kills = a.kills;
    b.damage(10.0, &a);
    fx.clock.advance(delay);
    EXPECT_TRUE(b.damage(200.0, nullptr, FALL_KILL));
    EXPECT_EQ(a.kills, kills + (credited ? 1 : 0)) << delay;
    // Without credit the packet names the victim as its own killer. back() picks the death of this
    // round.
    EXPECT_EQ(kill_actions(0).back().killer_id, credited ? a.id : b.id) << delay;
  }
}

TEST_F(DamageFixture, KillCreditsTheKillerAndAnnouncesIt) {
  // Sent as whole seconds and rounded up, so this becomes 5 in the packets below.
  fx.server->config.respawn_time = 4.9999999;
  b.reloading = true;
  EXPECT_TRUE(b.damage(150.0, &a, HEADSHOT_KILL));
  EXPECT_FALSE(b.alive || b.spawned);
  // The reload in progress is remembered before it is cancelled, which is why the two flags end up
  // opposite.
  EXPECT_TRUE(b.died_reloading);
  EXPECT_FALSE(b.reloading);
  EXPECT_EQ(b.death_time, fx.clock.wall());
  EXPECT_EQ(b.deaths, 1);
  EXPECT_EQ(a.kills, 1);
  EXPECT_EQ(a.kill_streak, 1);
  EXPECT_EQ(b.last_killed_by_id, a.id);
  // Peer 2 took no part in the fight but must be told as well.
  for (int peer : {0, 1, 2}) {
    const auto actions = kill_actions(peer);
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0].player_id, b.id);
    EXPECT_EQ(actions[0].killer_id, a.id);
    EXPECT_EQ(actions[0].kill_type, HEADSHOT_KILL);
    EXPECT_EQ(actions[0].respawn_time, 5);
    EXPECT_EQ(actions[0].kill_count, 1);
  }
  EXPECT_EQ(event_names(), (std::vector<std::string>{"on_player_death", "on_player_kill"}));
  // The kill event passes the killer first and the victim second.
  EXPECT_EQ(fx.server->_mode_events[1].player_arg(0), &a);
  EXPECT_EQ(fx.server->_mode_events[1].player_arg(1), &b);
  // A second death of the same life does nothing.
  b.die(&a);
  EXPECT_EQ(b.deaths, 1);
  EXPECT_EQ(kill_actions(0).size(), 1U);
}

// A mode that halves incoming damage, turns every death into a melee death
// and keeps the dead out for its own wait.
class SofteningMode final : public BaseMode {
 public:
  using BaseMode::BaseMode;
  // The returned amount replaces the incoming one before the weapon damage rule is applied. The
  // arguments are stored so that the test can check what the mode was told.
  std::optional<double> modify_incoming_damage(Player&, double amount, Player* source, int kill_type) override {
    seen_sources.push_back(source);
    seen_kill_types.push_back(kill_type);
    return amount / 2.0;
  }
  std::optional<int> death_kill_type_for(Player&, Player*, int) override { return MELEE_KILL; }
  std::optional<double> respawn_time_for(Player&) override { return 7.2; }
  std::vector<Player*> seen_sources;
  std::vector<int> seen_kill_types;
};

TEST_F(DamageFixture, TheModesDamageKillTypeAndWaitAreHonoured) {
  auto mode = std::make_unique<SofteningMode>(*fx.server, "softening");
  // Taken before the move, because the server then holds the mode as a BaseMode, through which the
  // recorded vectors cannot be reached.
  SofteningMode& softening = *mode;
  fx.server->mode = std::move(mode);
  fx.server->mode->started = true;
  rules().values["RULE_WEAPON_DAMAGE"] = 0.5;  // applied after the mode's answer

  EXPECT_FALSE(b.damage(40.0, &a, HEADSHOT_KILL));
  // 40 is halved by the mode to 20 and by the rule to 10, so 90 health is left. The later 400
  // becomes 100, enough to kill.
  EXPECT_EQ(b.health, 90);
  EXPECT_EQ(softening.seen_sources, std::vector<Player*>{&a});
  EXPECT_EQ(softening.seen_kill_types, std::vector<int>{HEADSHOT_KILL});

  EXPECT_TRUE(b.damage(400.0, &a, HEADSHOT_KILL));
  const auto actions = kill_actions(0);
  ASSERT_EQ(actions.size(), 1U);
  EXPECT_EQ(actions[0].kill_type, MELEE_KILL);
  // The mode's wait of 7.2 seconds is rounded up like the configured one.
  EXPECT_EQ(actions[0].respawn_time, 8);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"on_player_death", "on_player_kill"}));
  // The event carries the mode's kill type as its third argument, in agreement with the packet.
  EXPECT_EQ(std::get<std::int64_t>(fx.server->_mode_events[1].args.at(2)), MELEE_KILL);
}

TEST(KillActionRespawnTime, RoundsUpAndClamps) {
  // Fractions go up so that the countdown does not end early. The result is limited to 0 through
  // 255, as the cases 300 and -3 show.
  const struct {
    double seconds;
    int sent;
  } cases[] = {{4.9999999, 5}, {5.0, 5}, {5.2, 6}, {300.0, 255}, {-3.0, 0}, {0.0, 0}};
  for (const auto& c : cases) EXPECT_EQ(kill_action_respawn_time(c.seconds), c.sent) << c.seconds;
}

TEST_F(DamageFixture, StoredDeathPacketZeroesThePresentationFields) {
  // Four kills of the same victim in a row are enough for the last one to be flagged as a
  // domination.
  for (int i = 0; i < 4; ++i) {
    b.spawn(1.0, 1.0, 1.0);
    b.die(&a);
  }
  const protocol::KillAction live = kill_actions(0).back();
  EXPECT_EQ(live.kill_count, 4);
  EXPECT_TRUE(live.isDominationKill);
  ASSERT_TRUE(b.last_kill_action_data);
  const auto stored =
      protocol::KillAction::from_body(std::span<const std::uint8_t>(*b.last_kill_action_data).subspan(1));
  // The stored copy keeps who killed whom but not the streak or the flags, so it must not be
  // compared byte for byte with the live packet.
  EXPECT_EQ(stored.kill_count, 0);
  EXPECT_FALSE(stored.isDominationKill || stored.isRevengeKill);
  EXPECT_EQ(stored.killer_id, a.id);
}

TEST_F(DamageFixture, TransitionDeathsCountNothingAndTeamChangesDropRelations) {
  for (int i = 0; i < 4; ++i) {
    b.spawn(1.0, 1.0, 1.0);
    b.die(&a);
  }
  ASSERT_TRUE(kill_feed::is_dominating(a, b));
  // Drops the events of the four ordinary deaths, so the final check sees only the two transition
  // deaths.
  fx.server->_mode_events.clear();
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a, CLASS_CHANGE_KILL);
  EXPECT_TRUE(kill_feed::is_dominating(a, b));  // a class change keeps them
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a, TEAM_CHANGE_KILL);
  EXPECT_FALSE(kill_feed::is_dominating(a, b));
  // Still the totals of the loop: neither transition death was counted for the victim or the
  // killer, though each raised on_player_death.
  EXPECT_EQ(b.deaths, 4);
  EXPECT_EQ(a.kills, 4);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"on_player_death", "on_player_death"}));
}

TEST_F(DamageFixture, TeammateKillCountsTheDeathButNoKill) {
  b.spawn(1.0, 1.0, 1.0);
  mate.die(&a);
  EXPECT_EQ(mate.deaths, 1);
  EXPECT_EQ(a.kills, 0);
  // There is no on_player_kill event, in line with the kill count staying at 0.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"on_player_death"}));
}

TEST_F(DamageFixture, HealingNeverLowersHealthAndAlwaysReports) {
  b.health = 40;
  b.heal(-10.0);
  EXPECT_EQ(b.health, 40);
  b.heal(25.0);
  EXPECT_EQ(b.health, 65);
  b.health = 100;
  b.heal(25.0);
  EXPECT_EQ(b.health, 100);
  const auto packets = hp_packets(1);
  // Three calls gave three packets, although the negative heal and the one at full health changed
  // nothing.
  ASSERT_EQ(packets.size(), 3U);
  EXPECT_EQ(packets.back().damage_type, SETHP_HEAL);
  EXPECT_EQ(packets.back().hp, 100);
  b.die();
  b.heal(10.0);
  // Healing a dead player sends nothing, so the count stays at 3.
  EXPECT_EQ(hp_packets(1).size(), 3U);
}

}  // namespace
}  // namespace tf::test
