// Roster catch-up at a connection's entry into the game: only the missed
// transitions go out, never a second CreatePlayer for a life the client has.

#include <gtest/gtest.h>

#include "gamedata/enums.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "session/roster_ledger.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

// Players go straight into the server's map here, so no join code tells the connection about them.
// It learns of them only through catch_up_roster or remember_player_life.
class RosterCatchUpTest : public SessionTest {
 protected:
  // A second call with the same id replaces the map entry with a new object. A caller that keeps
  // the returned pointer keeps the old object alive.
  std::shared_ptr<Player> add_player(int id, int team = TEAM1, bool alive = true) {
    auto player = std::make_shared<Player>(id, "P" + std::to_string(id), team);
    player->alive = alive;
    player->spawned = alive;
    server->players.insert_or_assign(id, player);
    return player;
  }

  // The bodies sent since the last call.
  std::vector<Bytes> take_sent() {
    std::vector<Bytes> out;
    for (std::size_t i = taken_; i < link.sent.size(); ++i) {
      // The first framed byte is the prefix, which is not part of the compressed data, so it is
      // cut off before decompression.
      out.push_back(protocol::lzf_decompress(std::span(link.sent[i].framed).subspan(1)));
    }
    // Only the mark moves. The entries stay in link.sent because TearDown still has to run their
    // release notifications.
    taken_ = link.sent.size();
    return out;
  }

  static std::vector<int> ids(const std::vector<Bytes>& bodies) {
    std::vector<int> out;
    // The first byte of a body is the packet id, so each body must hold at least one byte.
    for (const Bytes& body : bodies) out.push_back(body[0]);
    return out;
  }

  // Index of the first send not yet returned. A test must not clear link.sent between calls, or
  // the mark would point past the end and hide new sends.
  std::size_t taken_ = 0;
};

TEST_F(RosterCatchUpTest, MissedJoinerIsCreatedOnceAndASecondRunSendsNothing) {
  Player& local = join(0, "Local");
  add_player(5);
  catch_up_roster(*server, *connection);
  const auto first = take_sent();
  ASSERT_EQ(ids(first), std::vector<int>{protocol::CreatePlayer::ID});
  EXPECT_EQ(protocol::CreatePlayer::from_body(std::span(first[0]).subspan(1)).player_id, 5);
  EXPECT_TRUE(knows_player(*connection, 0)) << "the local life is recorded without a packet";
  EXPECT_EQ(known_player_lives(*connection).at(0), player_life_token(local));

  // The first run recorded player 5 as well as the local player, so the second finds no difference
  // to send.
  catch_up_roster(*server, *connection);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(RosterCatchUpTest, DepartedIdGetsPlayerLeftAndAReplacementUnderTheSameIdIsCreatedAfterIt) {
  join(0, "Local");
  auto leaver = add_player(4);
  auto stays = add_player(6);
  remember_player_life(*connection, *leaver);
  // Player 6 is known and unchanged, so no packet may name it below.
  remember_player_life(*connection, *stays);
  server->players.erase(4);
  add_player(7);
  remember_player_life(*connection, *server->players.at(7));
  // No local pointer is kept to this player 7, so the erase can free it and the refill may get the
  // same address. Comparing addresses would then miss the change.
  server->players.erase(7);
  auto refill = add_player(7);  // a new object under a known id

  catch_up_roster(*server, *connection);
  const auto sent = take_sent();
  // Both departures come before the creation. If PlayerLeft for 7 followed its CreatePlayer, the
  // client would drop the replacement it had just been given.
  ASSERT_EQ(ids(sent), (std::vector<int>{protocol::PlayerLeft::ID, protocol::PlayerLeft::ID,
                                         protocol::CreatePlayer::ID}));
  EXPECT_EQ(protocol::PlayerLeft::from_body(std::span(sent[0]).subspan(1)).player_id, 4);
  EXPECT_EQ(protocol::PlayerLeft::from_body(std::span(sent[1]).subspan(1)).player_id, 7);
  EXPECT_EQ(protocol::CreatePlayer::from_body(std::span(sent[2]).subspan(1)).player_id, 7);
  EXPECT_FALSE(knows_player(*connection, 4));
  EXPECT_EQ(known_player_lives(*connection).at(7), player_life_token(*refill));
}

TEST_F(RosterCatchUpTest, DeathsDuringTheLoad) {
  join(0, "Local");
  // Known alive, then killed: its stored KillAction exactly, nothing else.
  auto killed = add_player(2);
  remember_player_life(*connection, *killed);
  killed->alive = false;
  const Bytes stored = {protocol::KillAction::ID, 2, 9, 1, 5, 3, 0, 0, 0, 1, 0};
  killed->last_kill_action_data = stored;
  // Died and respawned: a fresh life, so a CreatePlayer and no death.
  auto respawned = add_player(3);
  remember_player_life(*connection, *respawned);
  // The object and id stay the same and only the generation rises, which is enough to change the
  // life token. Unlike a replaced object, this gives a CreatePlayer with no PlayerLeft before it.
  ++respawned->replication_generation;
  // Dead and never heard of: nothing.
  add_player(4, TEAM2, false);
  // Dead without a stored kill: a plain self-kill.
  auto plain = add_player(8);
  remember_player_life(*connection, *plain);
  plain->alive = false;

  catch_up_roster(*server, *connection);
  const auto sent = take_sent();
  // The packets follow the ids 2, 3 and 8; player 4 adds none.
  ASSERT_EQ(ids(sent), (std::vector<int>{protocol::KillAction::ID, protocol::CreatePlayer::ID,
                                         protocol::KillAction::ID}));
  EXPECT_EQ(sent[0], stored);
  EXPECT_EQ(protocol::CreatePlayer::from_body(std::span(sent[1]).subspan(1)).player_id, 3);
  const auto self_kill = protocol::KillAction::from_body(std::span(sent[2]).subspan(1));
  EXPECT_EQ(self_kill.player_id, 8);
  EXPECT_EQ(self_kill.killer_id, 8);
  EXPECT_FALSE(knows_player(*connection, 4));
  // The death is stored with the token of the life it ended, so it cannot be mistaken for the
  // death of a later life under the same id.
  EXPECT_EQ(known_player_deaths(*connection).at(2), player_life_token(*killed));

  // The deaths went out once: a second run repeats none of them.
  catch_up_roster(*server, *connection);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(RosterCatchUpTest, SpectatorIsCreatedWithWireTeamZero) {
  join(0, "Local");
  // Not alive, like the unheard-of dead player 4 in the test above, but a spectator still gets a
  // CreatePlayer.
  add_player(9, TEAM_SPECTATOR, false);
  catch_up_roster(*server, *connection);
  const auto sent = take_sent();
  ASSERT_EQ(ids(sent), std::vector<int>{protocol::CreatePlayer::ID});
  const auto created = protocol::CreatePlayer::from_body(std::span(sent[0]).subspan(1));
  EXPECT_EQ(created.player_id, 9);
  EXPECT_EQ(created.team, 0);
}

TEST_F(RosterCatchUpTest, RosterIdentityIsNeverReusedAndRememberingForgetsTheDeath) {
  auto a = add_player(1);
  const std::uint64_t first = roster_identity(*a);
  EXPECT_EQ(roster_identity(*a), first);
  server->players.erase(1);
  // Dropping the last pointer lets the next object take the same memory, so the identity must
  // differ even when id and address are both equal.
  a.reset();
  auto b = add_player(1);
  EXPECT_NE(roster_identity(*b), first);

  // Both maps are filled by hand, as if the client had been told of a death and a corpse cleanup.
  // Entries left over from an old life could hold back those of the new one.
  known_player_deaths(*connection)[1] = player_life_token(*b);
  known_corpse_cleanups(*connection)[1] = player_life_token(*b);
  remember_player_life(*connection, *b);
  EXPECT_FALSE(known_player_deaths(*connection).contains(1));
  EXPECT_FALSE(known_corpse_cleanups(*connection).contains(1));
}

TEST(BuildCreatePlayer, CarriesTheLiveCharacterAndAGivenPosition) {
  Player player(12, "Maker", TEAM2);
  player.x = 10.5;
  player.y = 20.25;
  player.z = 30.0;
  player.o_x = 0.0;
  player.o_y = 1.0;
  player.loadout = {3, 7};
  player.prefabs = {"Tower"};
  player.local_language = "en";
  auto packet = build_create_player(player);
  EXPECT_EQ(packet.player_id, 12);
  // A playing team keeps its number, 3 for TEAM2, while a spectator's is turned into 0.
  EXPECT_EQ(packet.team, 3);
  EXPECT_EQ(packet.dead, 0);
  EXPECT_EQ(packet.demo_player, 0);
  EXPECT_FLOAT_EQ(packet.x, 10.5F);
  EXPECT_FLOAT_EQ(packet.y, 20.25F);
  EXPECT_FLOAT_EQ(packet.ori_y, 1.0F);
  EXPECT_EQ(packet.name, "Maker");
  EXPECT_EQ(packet.local_language, "en");
  EXPECT_EQ(packet.loadout, (std::vector<std::uint8_t>{3, 7}));
  EXPECT_EQ(packet.prefabs, std::vector<std::string>{"Tower"});
  // A given position takes the place of the live one, so z is 3 and not the player's 30.
  packet = build_create_player(player, protocol::Vec3{1.0F, 2.0F, 3.0F});
  EXPECT_FLOAT_EQ(packet.z, 3.0F);
}

}  // namespace
}  // namespace tf::test
