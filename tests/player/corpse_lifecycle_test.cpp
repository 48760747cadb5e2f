// Dead bodies on the clients: normal deaths, jetpack death flights, classic
// corpses and the catch-up of late joiners.

#include <gtest/gtest.h>

#include "player/player_services.h"
#include "player_fixture.h"
#include "protocol/packets.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

// Two opposing players who are alive and known to both clients, so a death is announced to peers
// that have the body.
struct CorpseFixture : ::testing::Test {
  CorpseFixture() {
    fx.start_mode();
    for (Player* p : {&a, &b}) p->spawn(100.5, 100.5, 40.0);
    // Both clients know both players.
    for (auto& [peer, connection] : fx.server->connections) {
      for (Player* p : {&a, &b}) remember_player_life(*connection, *p);
    }
  }
  CorpseLifecycle& corpses() { return *fx.server->corpse_lifecycle; }
  // The ids of the packets peer 0 received since the last call.
  std::vector<int> new_ids() {
    // Takes the first byte of a packet as its id; an empty packet becomes -1 instead of being read
    // out of bounds. Tests also call this just to discard earlier traffic.
    std::vector<int> ids;
    auto& sent = fx.peer_of(0).sent;
    for (std::size_t i = seen_; i < sent.size(); ++i) ids.push_back(sent[i].empty() ? -1 : sent[i][0]);
    seen_ = sent.size();
    return ids;
  }
  std::optional<protocol::ExplodeCorpse> last_explode(int peer) {
    // Searches the peer's whole history and keeps the last match, independently of seen_. The id
    // byte is cut off before decoding.
    std::optional<protocol::ExplodeCorpse> out;
    for (const Bytes& packet : fx.peer_of(peer).sent) {
      if (!packet.empty() && packet[0] == protocol::ExplodeCorpse::ID)
        out = protocol::ExplodeCorpse::from_body(std::span<const std::uint8_t>(packet).subspan(1));
    }
    return out;
  }
  // Tests call this before the death that it is meant to shape.
  void use_classic_corpses() { fx.server->mode->death_representation = CLASSIC_CORPSE_REPRESENTATION; }

  // fx must stay above a and b: members are initialised in declaration order, and both references
  // come from calls on fx.
  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM2);
  std::size_t seen_ = 0;
};

constexpr int KILL_ACTION = protocol::KillAction::ID;
constexpr int EXPLODE = protocol::ExplodeCorpse::ID;
constexpr int CREATE = protocol::CreatePlayer::ID;
// The comparison sees only the packet id, so GRAVE matches whatever entity a CreateEntity packet
// creates.
constexpr int GRAVE = protocol::CreateEntity::ID;

TEST_F(CorpseFixture, NormalDeathExplodesTheBodyRightAfterTheKill) {
  new_ids();
  b.die(&a);
  // The grave follows the body's explosion.
  EXPECT_EQ(new_ids(), (std::vector<int>{KILL_ACTION, EXPLODE, GRAVE}));
  EXPECT_TRUE(last_explode(0)->show_explosion_effect);
  EXPECT_EQ(last_explode(0)->player_id, b.id);
  fx.server->config.game_rules.values["RULE_ENABLE_CORPSE_EXPLOSION"] = false;
  // A dead player cannot die again, so a new life is needed before the second death.
  b.spawn(1.0, 1.0, 1.0);
  new_ids();
  b.die(&a);
  // No second grave while the first one stands.
  EXPECT_EQ(new_ids(), (std::vector<int>{KILL_ACTION, EXPLODE}));
  // With the rule off the packet is still sent to remove the body; only its effect flag changes.
  EXPECT_FALSE(last_explode(0)->show_explosion_effect);
}

TEST_F(CorpseFixture, JetpackCorpseFliesForSixtyTicks) {
  b.jetpack_id = JETPACK_NORMAL;
  new_ids();
  b.die(&a);
  EXPECT_EQ(new_ids(), (std::vector<int>{KILL_ACTION}));
  // 59 ticks leave the body in flight with nothing sent. The 60th ends the flight and sends the
  // explosion and the grave that a normal death sends at once.
  for (int tick = 1; tick < 60; ++tick) corpses().tick(1.0 / 60.0);
  EXPECT_TRUE(corpses().should_replicate_normal_corpse(b));
  EXPECT_TRUE(new_ids().empty());
  corpses().tick(1.0 / 60.0);
  EXPECT_EQ(new_ids(), (std::vector<int>{EXPLODE, GRAVE}));
  EXPECT_FALSE(corpses().should_replicate_normal_corpse(b));
}

TEST_F(CorpseFixture, EarlyRespawnCleansUpSilentlyBeforeTheNewBody) {
  b.jetpack_id = JETPACK_NORMAL;
  b.die(&a);
  corpses().tick(0.5);
  new_ids();
  fx.server->respawn_player(b);
  const std::vector<int> ids = new_ids();
  ASSERT_GE(ids.size(), 2U);
  // The old body has to go before CREATE brings the new one, and without an effect, since this is
  // a cleanup and not a visible explosion.
  EXPECT_EQ(ids[0], EXPLODE);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CREATE), 1);
  EXPECT_FALSE(last_explode(0)->show_explosion_effect);
  // More time passes than the flight had left. The respawn must have dropped the flight, or this
  // tick would explode the body of the living player.
  corpses().tick(1.0);
  EXPECT_TRUE(new_ids().empty());
}

TEST_F(CorpseFixture, ClassicCorpseExplodesOnceAndOnlyWithTheRule) {
  use_classic_corpses();
  b.set_position(5.0, 6.0, 7.0);
  new_ids();
  b.die(&a);
  EXPECT_EQ(new_ids(), (std::vector<int>{KILL_ACTION}));
  EXPECT_TRUE(corpses().active_for_join(b));
  ASSERT_EQ(corpses().iter_hittable().size(), 1U);
  // A copy of the record, so the same one can be passed to explode twice. The second call finds
  // the corpse gone, returns false and sends nothing.
  const ClassicCorpseState corpse = corpses().iter_hittable()[0];
  EXPECT_EQ(corpse.x(), 5.0);
  EXPECT_TRUE(corpses().explode(corpse, &a));
  EXPECT_FALSE(corpses().explode(corpse, &a));
  EXPECT_EQ(new_ids(), (std::vector<int>{EXPLODE}));
  EXPECT_TRUE(last_explode(0)->show_explosion_effect);
  fx.server->config.game_rules.values["RULE_ENABLE_CORPSE_EXPLOSION"] = false;
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a);
  // With the rule off a classic corpse offers no target to hit.
  EXPECT_TRUE(corpses().iter_hittable().empty());
}

TEST_F(CorpseFixture, ClearSendsOnlyWhenAsked) {
  use_classic_corpses();
  b.die(&a);
  new_ids();
  corpses().clear();
  EXPECT_TRUE(new_ids().empty());
  // b is still dead from the first half, so the second corpse has to come from a.
  a.die(&b);
  new_ids();
  // The argument makes clear tell the clients; the default forgets the corpses silently.
  corpses().clear(true);
  EXPECT_EQ(new_ids(), (std::vector<int>{EXPLODE}));
  EXPECT_FALSE(last_explode(0)->show_explosion_effect);
}

TEST_F(CorpseFixture, CatchUpSendsEachLifesCleanupOnce) {
  Connection& joiner = *fx.server->connections.begin()->second;
  b.die(&a);
  new_ids();
  // The first call sends the cleanup and marks this life as handled for the connection, so the
  // second returns false. After another spawn and death the mark no longer applies.
  EXPECT_TRUE(corpses().send_catchup_state(joiner, b));
  EXPECT_FALSE(corpses().send_catchup_state(joiner, b));
  EXPECT_EQ(new_ids(), (std::vector<int>{EXPLODE}));
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a);
  EXPECT_TRUE(corpses().send_catchup_state(joiner, b));
}

TEST_F(CorpseFixture, RecordsOfAReusedIdAreNeverActedOn) {
  use_classic_corpses();
  b.die(&a);
  // The id and the connection are read now because b is a reference into an object that ends when
  // its entry in players is replaced.
  const int id = b.id;
  const ClassicCorpseState corpse = *corpses().get(id);
  // The id goes to a newcomer before the record is looked at again.
  Connection* connection = b.connection;
  auto newcomer = std::make_shared<Player>(id, "New", TEAM2, DEFAULT_WEAPON_TOOL, connection);
  connection->player = newcomer.get();
  fx.server->players[id] = newcomer;  // b is gone from here on
  new_ids();
  // The record has a matching id but belongs to the previous holder. Acting on it would remove the
  // newcomer's body, so explode refuses and get finds nothing.
  EXPECT_FALSE(corpses().explode(corpse, &a));
  EXPECT_FALSE(corpses().get(id));
  EXPECT_TRUE(new_ids().empty());
}

}  // namespace
}  // namespace tf::test
