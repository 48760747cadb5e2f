/*
 * Checks what a joining client is sent when its first client data frame puts it in the game, and
 * in which order. The usual path is loaded_client(), then new_player() for the character, then
 * clear() to forget the packets of the join so far, then client_data() to set off the reveal; the
 * fake link's record is read afterwards. Clearing before the frame matters, since the counts and
 * positions would otherwise include earlier packets. The journal tests add map changes made while
 * the client loads, which are replayed at the reveal, or cost the client its connection if some
 * were dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../session/new_player_fixture.h"
#include "core/map_journal.h"
#include "gamedata/enums.h"
#include "session/join_greeting.h"
#include "session/roster_ledger.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

// The literal is in two parts because a hex escape takes in every hex digit after it, and the e of
// "elo" is one. The two bytes are the UTF-8 form of the Greek capital kappa, so the name looks
// like "Kelo" but differs in its bytes.
const std::string KAPPA_KELO = "\xCE\x9A" "elo";

class WorldRevealTest : public JoinTest {
 protected:
  // Index of the first packet with this id at or after `from`; -1 when none.
  static int index_of(const FakeClient& client, int id, int from = 0) {
    const std::vector<int> ids = client.ids();
    // The result counts from the first packet, not from `from`, so it can be passed back in as the
    // next start or used as an index into link.sent.
    for (int i = from; i < static_cast<int>(ids.size()); ++i) {
      if (ids[i] == id) return i;
    }
    return -1;
  }
};

TEST_F(WorldRevealTest, FirstClientDataRevealsTheWorldAudioFirstThenGreets) {
  FakeClient& first = in_game_client(2, "Kelo");
  first.connection->player->set_color(0x123456);
  FakeClient& second = loaded_client();
  // "Kelo" is already in the game, and the greeting below expects "~2" after this name: a name
  // that only looks the same counts as taken.
  new_player(second, 2, 0, KAPPA_KELO);
  const int own_id = second.connection->player->id;
  second.clear();
  first.clear();

  client_data(second);
  ASSERT_TRUE(second.connection->in_game);

  // Ambience and then the music switch open the reveal, each behind a silent flush.
  const std::vector<int> ids = second.ids();
  // The range of six built next would run past the end of a shorter list, so this one has to stop
  // the test.
  ASSERT_GE(ids.size(), 6U);
  EXPECT_THAT(std::vector<int>(ids.begin(), ids.begin() + 6),
              ElementsAre(protocol::PlaySound::ID, protocol::CreateAmbientSound::ID, protocol::PlayAmbientSound::ID,
                          protocol::PlaySound::ID, protocol::StopMusic::ID, protocol::PlayMusic::ID));
  for (const auto& flush : second.all<protocol::PlaySound>()) EXPECT_EQ(flush.volume, 0.0F);
  EXPECT_THAT(second.all<protocol::PlayMusic>().at(0).name, ::testing::StartsWith("last_man_standing_00"));

  // The other player's colour, then a reliable roster snapshot without the joiner's row.
  const auto colors = second.all<protocol::SetColor>();
  ASSERT_EQ(colors.size(), 1U);
  EXPECT_EQ(colors[0].player_id, 0);
  EXPECT_EQ(protocol::pack_color(colors[0].value), 0x123456U);
  const int update_at = index_of(second, protocol::WorldUpdate::ID);
  // Also guards the next line: a missing update gives -1, which is never greater than the other
  // index, so link.sent is not read out of range.
  ASSERT_GT(update_at, index_of(second, protocol::SetColor::ID));
  EXPECT_EQ(second.link.sent[update_at].flags, PACKET_FLAG_RELIABLE);
  const auto update = second.all<protocol::WorldUpdate>().at(0);
  for (const auto& row : update.players) EXPECT_NE(row.player_id, own_id);

  // Then the greeting, from the system sender, after everything else.
  const auto chat = second.all<protocol::ChatMessage>();
  const std::vector<std::string> expected = join_message_lines(server->config, KAPPA_KELO + "~2");
  // Equal sizes are required before expected[i] is read in the loop.
  ASSERT_EQ(chat.size(), expected.size());
  ASSERT_FALSE(chat.empty());
  // rfind with start 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(chat[0].value.rfind("Welcome, " + KAPPA_KELO + "~2! ", 0), 0U) << chat[0].value;
  for (std::size_t i = 0; i < chat.size(); ++i) {
    EXPECT_EQ(chat[i].player_id, 255);
    EXPECT_EQ(chat[i].chat_type, CHAT_SYSTEM);
    EXPECT_EQ(chat[i].value, expected[i]);
    EXPECT_LE(chat[i].value.size(), MAX_MESSAGE_BYTES);
  }
  EXPECT_LE(chat.size(), MAX_JOIN_LINES);
  EXPECT_GT(index_of(second, protocol::ChatMessage::ID), update_at);
  // The reveal is for the joiner alone; the player already in the game is sent nothing by it.
  EXPECT_TRUE(first.link.sent.empty());

  // A second frame neither reveals nor greets again.
  const std::size_t before = second.link.sent.size();
  client_data(second);
  EXPECT_EQ(second.count(protocol::ChatMessage::ID), chat.size());
  EXPECT_EQ(second.count(protocol::PlayMusic::ID), 1U);
  EXPECT_EQ(second.count(protocol::WorldUpdate::ID), 1U);
  EXPECT_GE(second.link.sent.size(), before);
}

TEST_F(WorldRevealTest, PlayersThatJoinedDuringTheLoadAreCreatedOnce) {
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");
  // Added after the client got its own character but before its first frame, so only the reveal is
  // left to tell the client about this player.
  Player& late = add_player(9, "Latecomer", TEAM2);
  client.clear();

  client_data(client);
  const auto creates = client.all<protocol::CreatePlayer>();
  ASSERT_EQ(creates.size(), 1U);
  EXPECT_EQ(creates[0].player_id, 9);
  // The reveal also notes, under the player's id, which life of that player the client has been
  // shown.
  EXPECT_EQ(client.connection->known_player_lives.at(9), player_life_token(late));
  // Its own character is never sent again.
  for (const auto& create : creates) EXPECT_NE(create.player_id, client.connection->player->id);
}

TEST_F(WorldRevealTest, MapAmbienceIsRegisteredAndStartedUpToTheLoopLimit) {
  std::vector<MapAmbientSound> sounds(300);
  for (std::size_t i = 0; i < sounds.size(); ++i) sounds[i].name = "loop" + std::to_string(i);
  // Only the first sound has a point, which makes it a local loop; the other 299 have none and are
  // global.
  sounds[0].points = {voxel::Cell{1, 2, 3}};
  sounds[0].volume = 0.5;
  sounds[0].attenuation = 2.0;
  server->world_manager->map_metadata.ambient_sounds = sounds;
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");
  Player& player = *client.connection->player;
  client.clear();
  client_data(client);

  const auto created = client.all<protocol::CreateAmbientSound>();
  const auto played = client.all<protocol::PlayAmbientSound>();
  ASSERT_EQ(created.size(), 255U);
  ASSERT_EQ(played.size(), 255U);
  for (std::size_t i = 0; i < 255; ++i) {
    // Loop ids start at 1, so the sound at index 254 gets the last one, 255, and the 45 sounds
    // after it are left out.
    EXPECT_EQ(created[i].loop_id, i + 1);
    EXPECT_EQ(played[i].loop_id, i + 1);
    EXPECT_EQ(played[i].name, created[i].name);
    EXPECT_TRUE(played[i].looping);
  }
  // A local loop starts at the listener; a global one is unpositioned.
  EXPECT_EQ(created[0].points.size(), 1U);
  EXPECT_TRUE(played[0].positioned);
  // The position is the player's own x, not the 1 of the sound's cell.
  EXPECT_EQ(played[0].x, static_cast<float>(player.x));
  EXPECT_EQ(played[0].volume, 0.5F);
  EXPECT_EQ(played[0].attenuation, 2.0F);
  EXPECT_FALSE(played[1].positioned);
  EXPECT_EQ(played[1].attenuation, 0.0F);
}

TEST_F(WorldRevealTest, NoMusicWhenTheGameplayBedIsOff) {
  server->config.mode_start_music = false;
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");
  client.clear();
  client_data(client);
  EXPECT_TRUE(client.connection->in_game);
  // The audio step still counts as done. The setting takes out only the music, and with it the
  // stop that would otherwise come before the new track.
  EXPECT_TRUE(client.connection->join_audio_sent);
  EXPECT_EQ(client.count(protocol::PlayMusic::ID), 0U);
  EXPECT_EQ(client.count(protocol::StopMusic::ID), 0U);
}

TEST_F(WorldRevealTest, DeadJoinerThatRespawnedWhileGatedGetsItsOwnCharacter) {
  struct Case {
    const char* label;
    bool respawned;
  };
  for (const Case c : {Case{"respawned", true}, Case{"still dead", false}}) {
    SCOPED_TRACE(c.label);
    // Both cases share one fixture, so the first joiner has to go before the second takes the same
    // name.
    reset_players();
    FakeClient& client = loaded_client();
    new_player(client, 2, 0, "Kelo");
    Player& player = *client.connection->player;
    player.alive = false;
    // The client is told of the death before the respawn below, so it has to learn of the new life
    // at the reveal.
    client.connection->_send_join_death(player);
    if (c.respawned) player.spawn(100.5, 100.5, 30.0);
    client.clear();

    client_data(client);
    ASSERT_TRUE(client.connection->in_game);
    // The reveal clears the remembered death in both cases, respawned or not.
    EXPECT_FALSE(client.connection->join_death_token.has_value());
    const auto creates = client.all<protocol::CreatePlayer>();
    if (c.respawned) {
      ASSERT_EQ(creates.size(), 1U);
      EXPECT_EQ(creates[0].player_id, player.id);
      const int create_at = index_of(client, protocol::CreatePlayer::ID);
      // The search starts at the character's own packet, so health sent ahead of it would not
      // satisfy the check. The restock must then follow health directly.
      const int hp_at = index_of(client, protocol::SetHP::ID, create_at);
      ASSERT_GT(hp_at, create_at);
      EXPECT_EQ(index_of(client, protocol::Restock::ID, hp_at), hp_at + 1);
    } else {
      EXPECT_TRUE(creates.empty());
      EXPECT_EQ(client.count(protocol::SetHP::ID), 0U);
    }
  }
}

TEST_F(WorldRevealTest, TeamFullFollowsTheRevealOfABalancedJoiner) {
  // One counter runs through both loops, so the eight players get ids 0 to 7 without a clash.
  int id = 0;
  for (int i = 0; i < 5; ++i, ++id) add_player(id, "a" + std::to_string(i), TEAM1);
  for (int i = 0; i < 3; ++i, ++id) add_player(id, "b" + std::to_string(i), TEAM2);
  // Has to exist before new_player(), since the balance line is checked before the first frame is
  // sent.
  LogCapture logs(LogLevel::info);
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Joiner");
  EXPECT_TRUE(logs.contains("Auto-balance: joiner moved from team 2 (5) to team 3 (3)"));
  EXPECT_EQ(client.connection->player->team, TEAM2);
  client.clear();

  client_data(client);
  const auto ids = client.ids();
  ASSERT_FALSE(ids.empty());
  // The notice is held back until the reveal: it comes once, as the very last packet, after the
  // greeting.
  EXPECT_EQ(ids.back(), protocol::LocalisedMessage::ID);
  EXPECT_EQ(client.all<protocol::LocalisedMessage>().back().string_id, "TEAM_FULL");
  EXPECT_GT(index_of(client, protocol::LocalisedMessage::ID), index_of(client, protocol::ChatMessage::ID));
  EXPECT_EQ(client.count(protocol::LocalisedMessage::ID), 1U);
}

class WorldRevealJournalTest : public WorldRevealTest {
 protected:
  // A bound of 64 records lets a test overflow the journal with a handful of calls.
  void configure(ServerConfig& config) override { config.max_map_mutation_journal = 64; }

  // Each call starts again at x = 10, so a second call changes the same cells as the first. Every
  // cell in the batch makes a record of its own.
  void change_cells(int count) {
    std::vector<WorldManager::CellChange> batch;
    for (int i = 0; i < count; ++i) batch.push_back({10 + i, 20, 30, false, 0});
    server->world_manager->publish_mutations(batch);
  }
};

// Records what the journal hands out instead of sending canonical terrain packets.
struct RecordingSink final : MapJournalSink {
  struct Sent {
    MapJournalConnectionId connection;
    voxel::Cell cell;
    int actor;
  };
  // Kept in the order of the calls, so a test can check the order of the replay as well as its
  // content.
  std::vector<Sent> sent;
  void send_cell_state(MapJournalConnectionId connection, const voxel::Cell& cell, int actor_id) override {
    sent.push_back({connection, cell, actor_id});
  }
  void disconnect(MapJournalConnectionId, int) override {}
};

TEST_F(WorldRevealJournalTest, ChangesDuringTheLoadAreReplayedAtTheReveal) {
  RecordingSink sink;
  server->map_journal = std::make_unique<MapMutationJournal>(
      *server->world_manager, MapJournalSettings::from_config(server->config), sink);
  FakeClient& client = loaded_client();
  const auto id = client.connection->connection_id();
  // From here on the journal keeps records for this connection, so this has to come before the
  // changes.
  server->map_journal->mark_map_snapshot_complete(id, client.connection->address());
  new_player(client, 2, 0, "Kelo");
  change_cells(3);
  change_cells(2);  // the first two cells again
  ASSERT_TRUE(server->map_journal->is_loading(id));
  // The journal holds 3 + 2 = 5 records, with repeats kept apart, yet the replay sends three
  // states, one for each cell.
  EXPECT_EQ(server->map_journal->journal_size(), 5U);

  client_data(client);
  EXPECT_TRUE(client.connection->in_game);
  ASSERT_EQ(sink.sent.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.sent[i].connection, id);
    EXPECT_EQ(sink.sent[i].cell, (voxel::Cell{10 + i, 20, 30}));
    // Replayed cells carry the joiner's own id as the actor.
    EXPECT_EQ(sink.sent[i].actor, client.connection->player->id);
  }
  // The client has caught up with the newest change. No other loader needs the records, so the
  // journal can be emptied.
  EXPECT_EQ(server->map_journal->cell_watermark(id), server->map_journal->sequence());
  EXPECT_FALSE(server->map_journal->is_loading(id));
  EXPECT_EQ(server->map_journal->journal_size(), 0U);

  // In game, later changes are not kept for it.
  change_cells(1);
  EXPECT_EQ(server->map_journal->journal_size(), 0U);
}

TEST_F(WorldRevealJournalTest, ALoaderThatLeavesStopsHoldingRecords) {
  FakeClient& client = loaded_client();
  const auto id = client.connection->connection_id();
  server->map_journal->mark_map_snapshot_complete(id, client.connection->address());
  change_cells(2);
  ASSERT_EQ(server->map_journal->journal_size(), 2U);
  // The client leaves before its first frame. It was the only one still loading, so the two
  // records held for it must go as well.
  client.link.release_all();
  server->_on_disconnect_sync(&client.peer);
  EXPECT_FALSE(server->map_journal->is_loading(id));
  EXPECT_EQ(server->map_journal->journal_size(), 0U);
  clients.pop_back();
}

TEST_F(WorldRevealJournalTest, JoinerWhoseRecordsWereDroppedIsDisconnected) {
  FakeClient& early = loaded_client();
  server->map_journal->mark_map_snapshot_complete(early.connection->connection_id(), early.connection->address());
  new_player(early, 2, 0, "Early");
  change_cells(1);
  FakeClient& late = loaded_client();
  // Marked after the first change, so this client needs only the 64 that follow, which just fit
  // within the bound.
  server->map_journal->mark_map_snapshot_complete(late.connection->connection_id(), late.connection->address());
  new_player(late, 3, 0, "Late");
  change_cells(64);  // 65 records: the first one, which only `early` needs, is dropped

  LogCapture logs(LogLevel::warning);
  client_data(early);
  EXPECT_FALSE(early.connection->in_game);
  // A client that missed a change would have a wrong map, so it is dropped with a data error
  // instead of entering the game, and gets no greeting.
  EXPECT_THAT(early.link.disconnects, ElementsAre(ERROR_DATA));
  EXPECT_TRUE(logs.contains("Disconnecting 127.0.0.1:50000: map mutation journal overflow during join"));
  EXPECT_EQ(early.count(protocol::ChatMessage::ID), 0U);

  // The loss is judged for each client: the one whose records are all still there joins as usual,
  // even after the other was turned away.
  client_data(late);
  EXPECT_TRUE(late.connection->in_game);
  EXPECT_TRUE(late.link.disconnects.empty());
}

}  // namespace
}  // namespace tf::test
