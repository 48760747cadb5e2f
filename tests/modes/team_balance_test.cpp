/*
 * Drives the team balancer against a match of six players against four and checks whom it moves,
 * whom it retires and when it holds back. BalanceMatch swaps the server's bot director for one
 * that only records calls, and its check method passes the balancer a time in seconds after the
 * match was built. Grace, bot wait and cooldown are therefore tested by choosing times, without
 * advancing the clock. The tests then read the players' teams, the balancer's counters and the
 * recorder's lists.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bots/runtime/bot_services.h"
#include "gamedata/enums.h"
#include "player/player_services.h"
#include "protocol/packets_chat.h"
#include "support/mode_harness.h"

namespace tf {
namespace {

// Records retirements and replacements instead of running bots.
class RecordingDirector final : public BotDirector {
 public:
  explicit RecordingDirector(TumbleforgeServer& server) : BotDirector(server) { _started = true; }
  // The bot is still used after its entry is erased. That works because the fixture copied the
  // entry from the server's player map, which keeps its own hold on the object.
  bool remove_bot(Player& bot, bool, bool) override {
    std::erase_if(bots, [&](const auto& b) { return b.get() == &bot; });
    bot.team = TEAM_SPECTATOR;  // leaves the count, as a retired bot leaves the roster
    retired.push_back(bot.id);
    return true;
  }
  // Only the request is recorded. No player is created, so the smaller team does not grow.
  Player* add_bot(int team, std::string_view, std::optional<int>, std::string_view) override {
    added.push_back(team);
    return nullptr;
  }
  std::vector<int> retired;
  std::vector<int> added;
};

struct BalanceMatch {
  test::ModeHarness h;
  // Not owned: the server holds the director, and this pointer keeps access to its recorded lists
  // after the move.
  RecordingDirector* director = nullptr;
  std::vector<Player*> bots;
  std::vector<Player*> humans;
  double t0 = 0.0;

  // `bots_on_big` of the six on TEAM1 are bots; TEAM2 has four humans.
  explicit BalanceMatch(int bots_on_big) {
    auto owned = std::make_unique<RecordingDirector>(*h.server);
    director = owned.get();
    h.server->bots = std::move(owned);
    for (int i = 0; i < 6; ++i) {
      // The first indices become bots. With two bots, red2 to red5 are the humans, so humans[0] is
      // red2.
      const bool bot = i < bots_on_big;
      Player& p = h.add_player((bot ? "bot" : "red") + std::to_string(i), TEAM1, bot);
      if (bot) {
        director->bots.push_back(h.server->players.at(p.id));
        bots.push_back(&p);
      } else {
        humans.push_back(&p);
      }
    }
    for (int i = 0; i < 4; ++i) h.add_player("blue" + std::to_string(i), TEAM2);
    t0 = h.clock.monotonic();
  }
  TeamBalancer& balancer() { return *h.server->team_balance; }
  bool check(double at) { return balancer().tick(t0 + at); }
};

TEST(TeamBalance, WaitsOutTheGraceThenSwitchesADeadBot) {
  BalanceMatch m(2);
  // The first check that sees the uneven teams starts a grace of 5 seconds, so 4.95 is still too
  // early.
  for (double at : {0.0, 1.0, 2.0, 3.0, 4.0, 4.95}) EXPECT_FALSE(m.check(at)) << at;
  EXPECT_FALSE(m.check(5.0));  // both bots alive: wait for one to die
  m.bots[1]->alive = false;
  EXPECT_TRUE(m.check(6.0));
  EXPECT_EQ(m.bots[1]->team, TEAM2);
  EXPECT_EQ(m.balancer().bot_moves, 1);
  EXPECT_TRUE(m.director->retired.empty());
  const auto counts = team_counts(*m.h.server);
  EXPECT_EQ(counts.at(TEAM1), 5);
  EXPECT_EQ(counts.at(TEAM2), 5);
}

TEST(TeamBalance, RetiresABotAfterTheBotWaitAndAddsOneToTheSmallerTeam) {
  BalanceMatch m(2);
  // Grace ends at 5, but both bots live on, so the balancer waits 5 more seconds before retiring
  // one at 10.
  for (double at : {0.0, 5.0, 7.0, 9.0}) EXPECT_FALSE(m.check(at)) << at;
  EXPECT_TRUE(m.check(10.0));
  ASSERT_EQ(m.director->retired.size(), 1u);
  EXPECT_EQ(m.director->retired[0], m.bots[0]->id);  // lowest id among the living
  EXPECT_EQ(m.director->added, std::vector<int>{TEAM2});
  for (Player* human : m.humans) EXPECT_EQ(human->team, TEAM1);
}

TEST(TeamBalance, MovesADeadHumanWithNoticeAndCooldown) {
  BalanceMatch m(0);
  m.humans[2]->alive = false;
  m.humans[4]->alive = false;
  m.humans[4]->captures = 1;  // a capture-less player goes first
  m.h.clear_packets();
  EXPECT_FALSE(m.check(0.0));
  EXPECT_TRUE(m.check(5.0));
  Player& moved = *m.humans[2];
  EXPECT_EQ(moved.team, TEAM2);
  EXPECT_EQ(m.humans[4]->team, TEAM1);
  EXPECT_EQ(moved._balance_moved_at, m.t0 + 5.0);
  EXPECT_EQ(m.balancer().human_moves, 1);

  const auto notices = m.h.announcements(moved);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().first, "TEAM_FULL");
  bool told = false;
  for (const auto& packet : m.h.packets(moved, protocol::ChatMessage::ID)) {
    const auto chat = packet.as<protocol::ChatMessage>();
    if (chat.value == "Teams were uneven: you will respawn on the other team.") {
      told = true;
      EXPECT_EQ(chat.player_id, 255);
      EXPECT_EQ(chat.chat_type, CHAT_SYSTEM);
    }
  }
  EXPECT_TRUE(told);

  // Back on the bigger team: not moved again before the cooldown ends.
  m.h.server->teams.at(TEAM2)->remove_player(moved);
  moved.team = TEAM1;
  m.h.server->teams.at(TEAM1)->add_player(moved);
  // Reviving the other dead player leaves only the moved one eligible, so a refusal comes from the
  // cooldown. He was moved at 5: 600 is 595 seconds later and refused, 605 is the full 600.
  m.humans[4]->alive = true;
  EXPECT_FALSE(m.check(20.0));
  EXPECT_FALSE(m.check(600.0));
  EXPECT_TRUE(m.check(605.0));
  EXPECT_EQ(moved.team, TEAM2);
}

TEST(TeamBalance, NeverMovesProtectedOrLivingPlayers) {
  BalanceMatch m(0);
  m.humans[0]->pickup_id = 1;
  m.humans[1]->alive = false;
  m.humans[1]->pickup_id = 2;  // a dead carrier stays too
  m.h.mode().vip_ids.insert(m.humans[2]->id);
  m.humans[2]->alive = false;
  m.h.mode().last_survivor_id = m.humans[3]->id;
  m.humans[3]->alive = false;
  for (double at : {0.0, 5.0, 11.0, 30.0}) EXPECT_FALSE(m.check(at));
  for (Player* human : m.humans) EXPECT_EQ(human->team, TEAM1);
  EXPECT_EQ(m.balancer().force_balance(), 0);
}

TEST(TeamBalance, LeadOfOneAndJoinPlacingModesAreLeftAlone) {
  BalanceMatch m(0);
  m.h.server->config.balance_threshold = 1;
  // A configured lead of 1 is raised to 2, since moving a player at 6 against 5 would only reverse
  // the lead.
  EXPECT_EQ(m.balancer().threshold(), 2);
  m.humans[0]->alive = false;
  // With this hook offered, even a lead of two with a dead human available is left alone, by the
  // timed check and by the forced one.
  m.h.mode().offered_hooks.prepare_join_team = true;
  EXPECT_FALSE(m.check(0.0));
  EXPECT_FALSE(m.check(10.0));
  EXPECT_EQ(m.balancer().force_balance(), 0);
  m.h.mode().offered_hooks.prepare_join_team = false;
  // The command evens at once, ignoring grace and threshold setting.
  EXPECT_EQ(m.balancer().force_balance(), 1);
  const auto counts = team_counts(*m.h.server);
  EXPECT_EQ(counts.at(TEAM1) - counts.at(TEAM2), 0);
}

}  // namespace
}  // namespace tf
