/*
 * Drives the server's snapshot broadcast one tick at a time against fake network links and checks
 * which bytes each peer is sent, on which ticks and with which ENet flags. The fixture builds
 * in-game humans and bots; tick() sets the server loop and runs one broadcast pass; the fake link
 * records the sends, which Client decompresses and sorts into observer parts and owner packets.
 * Sends pile up until clear(), so a test clears before a tick whose output it wants alone.
 * Cadence, holds and delivery mode carry over between ticks, so loop numbers within a test only
 * move forward.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gamedata/enums.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "runtime/metrics.h"
#include "session/world_update_replication.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

using protocol::WORLD_UPDATE_HEADER_SIZE;
using protocol::WORLD_UPDATE_PLAYER_ROW_SIZE;
using protocol::WORLD_UPDATE_PLAYER_TOOL_OFFSET;

// One sent WorldUpdate as a recipient would see it.
struct Received {
  // Decompressed packet. Byte 0 is the packet id, bytes 1 to 4 the loop stamp and bytes 5 and 6
  // the row count, both little-endian. Player rows follow the header, and the entity and turret
  // tail comes last.
  Bytes body;
  // ENet send flags. 0 means unreliable but sequenced, so a late packet is dropped, while
  // unsequenced packets may arrive in any order.
  std::uint32_t flags = 0;

  int loop() const { return static_cast<int>(body[1] | (body[2] << 8) | (body[3] << 16) | (body[4] << 24)); }
  int rows() const { return body[5] | (body[6] << 8); }
  // Points into body, so the result is valid only while this Received lives. The index is not
  // checked; callers stay below rows(). The first byte of a row is the player id.
  const std::uint8_t* row(int i) const {
    return body.data() + WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE;
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (int i = 0; i < rows(); ++i) out.push_back(row(i)[0]);
    return out;
  }
  // Looks a row up by player id; nullptr means the snapshot left that player out.
  const std::uint8_t* row_of(int id) const {
    for (int i = 0; i < rows(); ++i) {
      if (row(i)[0] == id) return row(i);
    }
    return nullptr;
  }
  bool reliable() const { return flags == PACKET_FLAG_RELIABLE; }
  bool unsequenced() const { return flags == PACKET_FLAG_UNSEQUENCED; }
  bool sequenced() const { return flags == 0; }
};

struct Client {
  std::unique_ptr<ENetPeer> peer = std::make_unique<ENetPeer>();
  // The FakeLink handed to the connection works on this same state, so a test can read what was
  // sent and change mtu between ticks.
  std::unique_ptr<FakePeerState> link = std::make_unique<FakePeerState>();
  Connection* connection = nullptr;
  // Not owned: server->players holds the shared_ptr made in add_client().
  Player* player = nullptr;

  std::vector<Received> world_updates() const {
    std::vector<Received> out;
    for (const FakeSend& send : link->sent) {
      // A framed send has one leading byte before the LZF data, hence subspan(1). Packets are
      // decoded anew on each call, so the results are copies that survive clear().
      Bytes body = protocol::lzf_decompress(std::span(send.framed).subspan(1));
      if (!body.empty() && body[0] == protocol::WorldUpdate::ID) out.push_back({std::move(body), send.flags});
    }
    return out;
  }
  // Observer parts: unreliable packets without the owner's own row masked alone.
  std::vector<Received> observer_parts() const {
    std::vector<Received> out;
    // Takes whatever is_owner_packet() rejects, including a snapshot with zero rows, so a part is
    // counted even when nobody else is in the game.
    for (Received& update : world_updates()) {
      if (!is_owner_packet(update)) out.push_back(std::move(update));
    }
    return out;
  }
  std::vector<Received> owner_packets() const {
    std::vector<Received> out;
    for (Received& update : world_updates()) {
      if (is_owner_packet(update)) out.push_back(std::move(update));
    }
    return out;
  }
  bool is_owner_packet(const Received& update) const {
    // Reliable and sequenced delivery both qualify, since a flight transition is sent reliably and
    // a cadence row sequenced. An observer part with a single row shows some other player, so its
    // id does not match.
    return player != nullptr && update.rows() == 1 && update.row(0)[0] == player->id && !update.unsequenced();
  }
  // Forgets what was sent; reliable packets stay unacknowledged until ack_all().
  void clear() {
    for (FakeSend& send : link->sent) {
      // The release handle stands for the pending acknowledgement. Saving it before the list is
      // emptied keeps the packet pending, which the hold and ordering tests depend on.
      if (send.release != nullptr) unacked.push_back(send.release);
    }
    link->sent.clear();
  }
  void ack_all() {
    // Moves the handles of sends still in the list into unacked first; otherwise the loop below
    // would miss them.
    clear();
    for (ReliableRelease* release : unacked) release_reliable_packet(release);
    unacked.clear();
  }
  std::vector<ReliableRelease*> unacked;
};

class ReplicationTest : public SessionTest {
 protected:
  void TearDown() override {
    // Acknowledges everything before the base fixture tears down, so no release handle is left
    // pending.
    for (Client& client : clients) client.ack_all();
    SessionTest::TearDown();
  }

  // A human in game with an applied input, alive and holding a rifle.
  Client& add_client(int id, int mtu = 1400) {
    Client& client = clients.emplace_back();
    client.link->mtu = mtu;
    server->_on_connect_sync(client.peer.get(), 168);
    client.connection = server->get_connection(client.peer.get());
    // From here on the connection's sends land in link->sent, where world_updates() finds them.
    client.connection->use_link(std::make_unique<FakeLink>(*client.link));
    auto player = std::make_shared<Player>(id, "Human" + std::to_string(id), 2, client.connection);
    make_live(*player);
    // Owner rows are sent only once an input has been applied, so a default is set here. Tests
    // reset it to silence the owner row.
    player->last_applied_input_loop = 100;
    server->players.insert({id, player});
    client.connection->player = player.get();
    client.connection->in_game = true;
    client.player = player.get();
    return client;
  }

  // Has no connection, so it fills rows in other players' snapshots and receives none itself.
  Player& add_bot(int id) {
    auto player = std::make_shared<Player>(id, "Bot" + std::to_string(id), 3, nullptr);
    player->is_bot = true;
    make_live(*player);
    server->players.insert({id, player});
    return *player;
  }

  static void make_live(Player& player) {
    player.alive = true;
    player.spawned = true;
    // The tool test relies on this list: the rifle is in it and SMG_TOOL is not.
    player.loadout = {BLOCK_TOOL, RIFLE_TOOL, MG_TOOL};
    player.tool = RIFLE_TOOL;
    player.x = 100.0 + player.id;
  }

  // Runs one broadcast pass and nothing else, so inputs and player state stay as the test set
  // them. Loops that a test skips are never seen by the replication.
  void tick(long long loop) {
    server->loop_count = loop;
    server->replication->broadcast_world_updates();
  }

  void clear_all() {
    for (Client& client : clients) client.clear();
  }

  // A deque, because appending to it leaves references to earlier clients valid; tests keep a
  // Client& across later add_client() calls.
  std::deque<Client> clients;
};

TEST_F(ReplicationTest, SnapshotsGoOutOnEveryEvenTickStartingAtTheFirstOne) {
  Client& a = add_client(1);
  add_client(2);
  std::vector<long long> sent_on;
  for (long long loop = 101; loop <= 110; ++loop) {
    // Cleared before each tick, so a part found afterwards must come from this loop. Odd loops are
    // ticked as well, to show that they send nothing.
    a.clear();
    tick(loop);
    const auto parts = a.observer_parts();
    if (!parts.empty()) {
      sent_on.push_back(loop);
      EXPECT_EQ(parts.size(), 1U);
      EXPECT_EQ(parts[0].loop(), loop);
    }
  }
  EXPECT_EQ(sent_on, (std::vector<long long>{102, 104, 106, 108, 110}));
}

TEST_F(ReplicationTest, ObserverPartsNeverCarryTheRecipientsOwnRow) {
  Client& a = add_client(1);
  Client& b = add_client(2);
  add_bot(3);
  Player& dead = add_bot(4);
  dead.alive = false;
  tick(200);
  for (const Client* client : {&a, &b}) {
    const auto parts = client->observer_parts();
    ASSERT_EQ(parts.size(), 1U);
    EXPECT_TRUE(parts[0].unsequenced());
    // Client 1 should see {2, 3} and client 2 {1, 3}.
    std::vector<int> expected = {1, 2, 3};
    std::erase(expected, client->player->id);
    EXPECT_EQ(parts[0].ids(), expected) << "own row and the dead player's are left out";
    for (const Received& owner : client->owner_packets())
      EXPECT_EQ(owner.ids(), std::vector<int>{client->player->id});
  }
  // The join reveal's snapshot leaves the joiner out the same way.
  const Bytes reveal = server->replication->build_world_update_data(2);
  // The 0 for flags is only a filler, as ids() reads nothing but the body.
  EXPECT_EQ((Received{reveal, 0}.ids()), (std::vector<int>{1, 3}));
}

TEST_F(ReplicationTest, ThirtyOtherPlayersSplitIntoTwentyThreeAndSevenWithOneStamp) {
  Client& recipient = add_client(31);
  // The recipient has id 31, so all of ids 0 to 29 are other players and exactly 30 rows have to
  // be split.
  for (int id = 0; id < 30; ++id) add_bot(id);
  tick(400);
  const auto parts = recipient.observer_parts();
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].rows(), 23);
  EXPECT_EQ(parts[1].rows(), 7);
  for (const Received& part : parts) {
    EXPECT_EQ(part.loop(), 400);
    EXPECT_TRUE(part.unsequenced());
    // 1329 bytes is the ceiling at the fixture's default MTU of 1400.
    EXPECT_LE(part.body.size(), 1329U);
    // There are no entities or turrets, so each part ends in an empty tail: two 16-bit counts of
    // zero.
    EXPECT_EQ(Bytes(part.body.end() - 4, part.body.end()), Bytes(4, 0));
  }
  // Joining the parts in send order catches a row that was lost, doubled or moved at the split.
  std::vector<int> ids = parts[0].ids();
  const std::vector<int> more = parts[1].ids();
  ids.insert(ids.end(), more.begin(), more.end());
  std::vector<int> expected(30);
  for (int id = 0; id < 30; ++id) expected[id] = id;
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(recipient.connection->oversize_snapshot_sends, 0);
  // A smaller path MTU gives smaller parts.
  recipient.clear();
  recipient.link->mtu = 576;
  tick(402);
  for (const Received& part : recipient.observer_parts()) {
    EXPECT_LE(part.body.size(), static_cast<std::size_t>(recipient.connection->snapshot_payload_limit()));
  }
}

TEST_F(ReplicationTest, OwnerRowGoesSequencedWithToolMaskedAndTheObserverLoop) {
  Client& owner = add_client(5);
  add_bot(6);
  owner.player->wu_ack_loop = 0;
  // Differs from the tick number, 500, so the input acknowledgement in the row cannot be mistaken
  // for the loop stamp in the header.
  owner.player->last_applied_input_loop = 321;
  tick(500);
  const auto packets = owner.owner_packets();
  ASSERT_EQ(packets.size(), 1U);
  const Received& packet = packets[0];
  EXPECT_TRUE(packet.sequenced());
  EXPECT_EQ(packet.body.size(), WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + 4);
  EXPECT_EQ(packet.row(0)[0], 5);
  EXPECT_EQ(packet.row(0)[WORLD_UPDATE_PLAYER_TOOL_OFFSET], 255);
  // The literal 48 pins the tool's place in the row independently of the named offset.
  EXPECT_EQ(packet.body[WORLD_UPDATE_HEADER_SIZE + 48], 255);
  EXPECT_EQ(packet.loop(), 500);
  const std::uint8_t* row = packet.row(0);
  // Bytes 39 and 40 are little-endian: 321 travels as 65 and 1, since 65 + 256 = 321.
  EXPECT_EQ(row[39] | (row[40] << 8), 321) << "acknowledgement of the last applied input";
  EXPECT_EQ(owner.player->wu_ack_loop, 321);
  // Sending an owner row also records an anchor, which pairs the input stamp in the row with the
  // server tick it was queued on.
  ASSERT_EQ(owner.player->owner_anchors().size(), 1U);
  EXPECT_EQ(owner.player->owner_anchors().back().stamp, 321);
  EXPECT_EQ(owner.player->owner_anchors().back().queued_server_tick, 500);

  // Observers still see the owner's real tool.
  add_client(7);
  clients.back().clear();
  tick(502);
  const auto seen = clients.back().observer_parts();
  ASSERT_EQ(seen.size(), 1U);
  ASSERT_NE(seen[0].row_of(5), nullptr);
  EXPECT_EQ(seen[0].row_of(5)[WORLD_UPDATE_PLAYER_TOOL_OFFSET], RIFLE_TOOL);
}

TEST_F(ReplicationTest, OwnerRowsFollowTheirCadenceAndStartAfreshAfterForget) {
  struct Case {
    bool airborne;
    bool flight_capable;
    std::vector<long long> owner_ticks;
  };
  // On the ground, or in the air without the flight profile, a row goes out on each snapshot tick.
  // An airborne owner with the profile is spaced 6 ticks apart, hence 600, 606 and 612.
  const std::vector<Case> cases = {
      {false, false, {600, 602, 604, 606, 608, 610, 612}},
      {true, false, {600, 602, 604, 606, 608, 610, 612}},
      {true, true, {600, 606, 612}},
  };
  Client& owner = add_client(8);
  long long base = 0;
  for (const Case& c : cases) {
    // Drops the time of the last owner row, so loop 600 is due at once whatever spacing the case
    // before had.
    server->replication->forget_player(8);
    owner.connection->flight_profile_capable = c.flight_capable;
    owner.player->airborne = c.airborne;
    std::vector<long long> got;
    for (long long loop = 600; loop <= 612; ++loop) {
      owner.clear();
      // base grows by 1000 per case, so the server runs from loop 600, then 1600, then 2600 and
      // never steps back. got keeps the relative loop, which lets the cases share one scale.
      tick(base + loop);
      if (!owner.owner_packets().empty()) got.push_back(loop);
    }
    EXPECT_EQ(got, c.owner_ticks) << "airborne " << c.airborne << " capable " << c.flight_capable;
    base += 1000;
  }
  // No owner row before the first applied input, nor for a gap-filled one.
  server->replication->forget_player(8);
  owner.player->airborne = false;
  owner.player->last_applied_input_synthesized = true;
  owner.clear();
  tick(base + 600);
  EXPECT_TRUE(owner.owner_packets().empty());
  owner.player->last_applied_input_synthesized = false;
  owner.player->last_applied_input_loop.reset();
  tick(base + 602);
  EXPECT_TRUE(owner.owner_packets().empty());
  // Both ticks are counted, because clear() ran only before the first. Player 8 is alone here, so
  // the two parts have zero rows and are sent all the same.
  EXPECT_EQ(owner.observer_parts().size(), 2U) << "observer snapshots do not depend on the owner row";
}

TEST_F(ReplicationTest, HeldRowsStayOutOfObserverPartsButNotOutOfTheOwnRow) {
  Client& a = add_client(1);
  Client& b = add_client(2);
  add_bot(3);
  // Reliable CreatePlayers for player 3 and for a's own player, not yet
  // acknowledged by a. The owner row travels ordered and is never held.
  server->loop_count = 699;
  // The second byte names the player. Sending this starts a hold on that player's row for this
  // peer, and a.clear() below takes the send off the list without acknowledging it, so the hold
  // still stands at tick 700.
  a.connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 3, 0, 0});
  a.connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 1, 0, 0});
  a.clear();
  tick(700);
  auto parts = a.observer_parts();
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_EQ(parts[0].ids(), std::vector<int>{2});
  EXPECT_EQ(a.owner_packets().size(), 1U);
  ASSERT_EQ(b.observer_parts().size(), 1U);
  EXPECT_EQ(b.observer_parts()[0].ids(), (std::vector<int>{1, 3})) << "holds belong to one peer";
  // The hold ends when the peer acknowledges (or after 120 ticks).
  a.ack_all();
  tick(702);
  parts = a.observer_parts();
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_EQ(parts[0].ids(), (std::vector<int>{2, 3}));

  // Without an acknowledgement the hold lapses after 120 ticks.
  server->loop_count = 703;
  b.connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 3, 0, 0});
  // Counted from loop 703, set before the send, 120 ticks end at 823. Tick 822 therefore still
  // hides player 3 and tick 824 shows it. b.clear() acknowledges nothing, so only time can end
  // this hold.
  for (const auto& [loop, shown] : std::vector<std::pair<long long, std::vector<int>>>{
           {704, {1}}, {822, {1}}, {824, {1, 3}}}) {
    b.clear();
    tick(loop);
    ASSERT_EQ(b.observer_parts().size(), 1U);
    EXPECT_EQ(b.observer_parts()[0].ids(), shown) << "tick " << loop;
  }
}

TEST_F(ReplicationTest, AcknowledgementStampsFollowAppliedInputOrTheTickForBots) {
  server->config.worldupdate_loop_offset = 2;
  Client& a = add_client(1);
  Client& b = add_client(2);
  Player& bot = add_bot(3);
  a.player->last_applied_input_loop = 900;
  b.player->last_applied_input_loop.reset();
  b.player->wu_ack_loop = 77;
  tick(1001);  // not a snapshot tick: nothing is stamped
  EXPECT_EQ(bot.wu_ack_loop, 0);
  // The offset is added to a human's input loop, 900 + 2 = 902, while the bot is stamped with the
  // plain tick.
  tick(1002);
  EXPECT_EQ(a.player->wu_ack_loop, 902);
  EXPECT_EQ(b.player->wu_ack_loop, 77) << "no applied input keeps the old value";
  EXPECT_EQ(bot.wu_ack_loop, 1002);
  server->config.worldupdate_loop_offset = -1000;
  // 900 - 1000 would give -100, which is clamped to 0.
  tick(1004);
  EXPECT_EQ(a.player->wu_ack_loop, 0) << "never negative";
}

TEST_F(ReplicationTest, RowsShowOnlyToolsThisLifeMayHold) {
  Client& observer = add_client(1);
  struct Case {
    int tool;
    int shown_tool;
    std::uint8_t shown_actions;
  };
  // Every action bit set: fire, secondary, jetpack, second kind, display,
  // on fire, zoom, deployed.
  const std::uint8_t all = 0xFF;
  // 0xD3 covers fire, secondary, display, zoom and deployed (0x01, 0x02, 0x10, 0x40, 0x80).
  // Clearing it leaves 0x2C, that is jetpack, second kind and on fire, which describe the player
  // and not the held tool.
  const std::vector<Case> cases = {
      {RIFLE_TOOL, RIFLE_TOOL, all},
      {SMG_TOOL, 255, static_cast<std::uint8_t>(all & ~0xD3)},  // not in the loadout
      {MG_TOOL, 255, all},                                      // the mounted gun keeps its bits
      {-1, 255, static_cast<std::uint8_t>(all & ~0xD3)},
  };
  int id = 10;
  for (const Case& c : cases) {
    // Each case gets its own bot, ids 10 to 13, so a single tick covers them all. The checking
    // loop below counts the ids again in the same order.
    Player& subject = add_bot(id);
    subject.tool = c.tool;
    subject.input.primary_fire = subject.input.secondary_fire = subject.input.zoom = true;
    subject.input.can_display_weapon = subject.input.is_weapon_deployed = true;
    subject.jetpack_active = true;
    subject.jetpack_id = 2;
    subject.on_fire = true;
    ++id;
  }
  tick(1100);
  const auto parts = observer.observer_parts();
  ASSERT_EQ(parts.size(), 1U);
  id = 10;
  for (const Case& c : cases) {
    const std::uint8_t* row = parts[0].row_of(id);
    ASSERT_NE(row, nullptr) << "tool " << c.tool;
    EXPECT_EQ(row[WORLD_UPDATE_PLAYER_TOOL_OFFSET], c.shown_tool) << "tool " << c.tool;
    // The expected byte starts from the player's raw flags, so the test checks which bits the
    // broadcast strips and not how the flags were built.
    const std::uint8_t unsanitized = server->players.at(id)->world_update_snapshot().action_flags;
    EXPECT_EQ(row[46], static_cast<std::uint8_t>(unsanitized & c.shown_actions)) << "tool " << c.tool;
    EXPECT_NE(row[46] & 0x24, 0) << "jetpack and on-fire bits always stay";
    ++id;
  }
}

TEST_F(ReplicationTest, FlightTransitionsSendOneReliableOwnerRowAtOnce) {
  Client& owner = add_client(4);
  Client& other = add_client(5);
  // Gives the replication an inactive flight state to compare with, so the change below counts as
  // a transition.
  tick(1200);
  owner.clear();
  other.clear();
  owner.player->jetpack_active = true;
  tick(1201);  // between snapshot ticks
  auto packets = owner.owner_packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(packets[0].reliable());
  EXPECT_EQ(packets[0].row(0)[WORLD_UPDATE_PLAYER_TOOL_OFFSET], 255);
  EXPECT_NE(packets[0].row(0)[46] & 0x04, 0) << "the row shows the jetpack";
  EXPECT_TRUE(owner.observer_parts().empty());
  EXPECT_TRUE(other.world_updates().empty()) << "nobody else hears of it before the snapshot";
  ASSERT_TRUE(owner.player->last_jetpack_transition_debug.has_value());
  EXPECT_TRUE(owner.player->last_jetpack_transition_debug->active);

  owner.clear();
  // The jetpack stays on, so neither pass sees a change, and owner rows sent here follow the
  // normal cadence.
  tick(1202);
  tick(1203);
  for (const Received& packet : owner.owner_packets())
    EXPECT_FALSE(packet.reliable()) << "no second transition";

  owner.clear();
  owner.player->jetpack_active = false;
  tick(1204);  // on a snapshot tick the transition rides the same pass
  packets = owner.owner_packets();
  // Exactly one packet: the reliable transition row takes the place of the cadence row that this
  // snapshot tick would have sent.
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(packets[0].reliable());
  EXPECT_EQ(packets[0].row(0)[46] & 0x04, 0);
  EXPECT_FALSE(owner.player->last_jetpack_transition_debug->active);

  // A parachute counts the same way; a dead owner is settled silently.
  owner.clear();
  owner.player->parachute_active = true;
  owner.player->alive = false;
  // 1205 and 1207 are odd, so only a transition could send anything. The owner is dead on both,
  // and the parachute change produces no packet.
  tick(1205);
  EXPECT_TRUE(owner.world_updates().empty());
  tick(1207);
  EXPECT_TRUE(owner.owner_packets().empty());
}

TEST_F(ReplicationTest, ReorderedInputMovesObserversToTheOrderedStreamUntilItIsAcknowledged) {
  Client& a = add_client(1);
  add_client(2);
  // Label 93 arriving after 100: a spread of 7 frames.
  const Vec3d aim{1.0, 0.0, 0.0};
  a.player->record_input_frame(100, {}, aim, std::nullopt, 1300);
  // Both frames are dated tick 1300, and the checks further down count the 1200-tick reorder
  // window from there.
  a.player->record_input_frame(93, {}, aim, std::nullopt, 1300);
  a.player->last_applied_input_loop = 100;
  ASSERT_EQ(a.player->input_reorder_spread_frames(1300), 7);

  std::vector<long long> sequenced_on;
  for (long long loop = 1300; loop <= 1310; loop += 2) {
    a.clear();
    tick(loop);
    for (const Received& part : a.observer_parts()) {
      EXPECT_TRUE(part.sequenced());
      sequenced_on.push_back(loop);
    }
  }
  // Spacing 8 for the switch, then every snapshot tick while it stays ordered.
  EXPECT_EQ(sequenced_on, (std::vector<long long>{1300, 1302, 1304, 1306, 1308, 1310}));

  // An unacknowledged reliable packet sent before the last ordered part
  // holds back unsequenced delivery once the spread has fallen.
  server->loop_count = 2495;
  a.connection->send(Bytes{30, 1, 2});
  a.clear();
  tick(2496);
  ASSERT_EQ(a.observer_parts().size(), 1U);
  EXPECT_TRUE(a.observer_parts()[0].sequenced());
  a.clear();
  const long long later = 1300 + 1200 + 2;  // the reorder window has passed
  ASSERT_EQ(a.player->input_reorder_spread_frames(later), 0);
  tick(later);
  EXPECT_TRUE(a.observer_parts().empty()) << "held while the ordered stream may still deliver";
  // ENet makes a sequenced packet wait for reliable ones sent before it, so the part from tick
  // 2496 could surface after a newer unsequenced one. The acknowledgement ends that, and the next
  // snapshot tick may go unsequenced.
  a.ack_all();
  tick(later + 2);
  const auto parts = a.observer_parts();
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_TRUE(parts[0].unsequenced());
}

TEST_F(ReplicationTest, WidenedSpacingKeepsOwnerPacketsOnTheLastObserverLoop) {
  Client& a = add_client(1);
  const Vec3d aim{1.0, 0.0, 0.0};
  a.player->record_input_frame(100, {}, aim, std::nullopt, 1400);
  a.player->record_input_frame(96, {}, aim, std::nullopt, 1400);  // spread 4: spacing 5, still unsequenced
  a.player->last_applied_input_loop = 100;
  std::vector<long long> observer_ticks;
  std::vector<int> owner_loops;
  for (long long loop = 1400; loop <= 1410; loop += 2) {
    a.clear();
    tick(loop);
    for (const Received& part : a.observer_parts()) {
      EXPECT_TRUE(part.unsequenced());
      observer_ticks.push_back(part.loop());
    }
    for (const Received& packet : a.owner_packets()) owner_loops.push_back(packet.loop());
  }
  // Spacing 5 from 1400 makes the next part due at 1405, which falls on snapshot tick 1406. The
  // one after that, due at 1411, lies beyond the loop.
  EXPECT_EQ(observer_ticks, (std::vector<long long>{1400, 1406}));
  // Owner rows still go out on each snapshot tick, but at 1402 and 1404 they repeat the stamp
  // 1400, so they do not announce a loop newer than the last observer part.
  EXPECT_EQ(owner_loops, (std::vector<int>{1400, 1400, 1400, 1406, 1406, 1406}));
}

TEST_F(ReplicationTest, StockClientJumpWaitsForTheReplayWindowBeforeTheNextAnchor) {
  Client& a = add_client(1);
  a.player->last_retail_jump_loop = 100;
  a.player->last_applied_input_loop = 100;
  a.player->airborne = true;
  tick(1500);  // first row of the flight arms the window: through 100 + 0 + 3
  ASSERT_EQ(a.owner_packets().size(), 1U);
  std::vector<long long> owner_ticks;
  for (long long loop = 1501; loop <= 1520; ++loop) {
    // Labels advance by one per tick: tick 1502 applies label 102 and is held, and tick 1504
    // applies 104, the first snapshot tick past 103. From there rows are back on every second
    // tick.
    a.player->last_applied_input_loop = 100 + (loop - 1500);
    a.clear();
    tick(loop);
    if (!a.owner_packets().empty()) owner_ticks.push_back(loop);
  }
  // Labels 101..103 lie in the window; label 104 (tick 1504) is past it.
  EXPECT_EQ(owner_ticks, (std::vector<long long>{1504, 1506, 1508, 1510, 1512, 1514, 1516, 1518, 1520}));

  // A client that negotiated the flight profile is never held back this way.
  server->replication->forget_player(1);
  a.connection->flight_profile_capable = true;
  a.player->last_retail_jump_loop = 200;
  a.player->last_applied_input_loop = 200;
  a.clear();
  tick(1600);
  a.player->last_applied_input_loop = 201;
  // Label 201 would lie inside a window of 200 + 3, yet the row goes out after the usual six
  // ticks. Nothing is cleared between 1600 and 1606, so both rows are counted.
  tick(1606);
  EXPECT_EQ(a.owner_packets().size(), 2U);
}

TEST_F(ReplicationTest, ANewLifeGetsItsFirstOwnerRowAtOnce) {
  Client& owner = add_client(8);
  owner.connection->flight_profile_capable = true;
  owner.player->airborne = true;
  tick(600);
  ASSERT_EQ(owner.owner_packets().size(), 1U);
  EXPECT_EQ(server->replication->last_self_row_loop(8), 600);
  owner.player->jetpack_active = true;
  owner.player->spawn(100.0, 100.0, 50.0);
  // spawn() itself drops the record of the last owner row, with no forget_player() call in the
  // test.
  EXPECT_FALSE(server->replication->last_self_row_loop(8).has_value());
  // Set after spawn(), so the state at the next tick does not depend on what spawn() leaves in
  // these fields.
  owner.player->last_applied_input_loop = 5;
  owner.player->airborne = true;
  owner.player->jetpack_active = false;
  owner.clear();
  tick(602);  // the airborne spacing of the old life would wait until 606
  const auto packets = owner.owner_packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_FALSE(packets[0].reliable()) << "an inactive flight state is no transition for a new life";
}

// Same fixture with delivery set to "sequenced", where a recipient gets one whole snapshot instead
// of separate observer parts and owner packets.
class SequencedReplicationTest : public ReplicationTest {
 protected:
  void configure(ServerConfig& config) override { config.worldupdate_delivery = "sequenced"; }
};

TEST_F(SequencedReplicationTest, GroupsGetWholeSnapshotsOnTheSequencedStream) {
  Client& a = add_client(1);
  Client& b = add_client(2);
  add_bot(3);
  b.player->last_applied_input_loop.reset();  // b's owner row is not due
  // Compared as a difference, so serializations made during setup do not count.
  const std::int64_t serializations = server->metrics->world_serializations;
  tick(1700);
  const auto to_a = a.world_updates();
  ASSERT_EQ(to_a.size(), 1U);
  EXPECT_TRUE(to_a[0].sequenced());
  EXPECT_EQ(to_a[0].ids(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(to_a[0].row_of(1)[WORLD_UPDATE_PLAYER_TOOL_OFFSET], 255);
  EXPECT_EQ(to_a[0].row_of(2)[WORLD_UPDATE_PLAYER_TOOL_OFFSET], RIFLE_TOOL);
  const auto to_b = b.world_updates();
  ASSERT_EQ(to_b.size(), 1U);
  EXPECT_TRUE(to_b[0].sequenced());
  EXPECT_EQ(to_b[0].ids(), (std::vector<int>{1, 3}));
  // The owner row is due for a, so a's snapshot includes it with the tool masked, while b's leaves
  // b out. Two different row sets need two serializations.
  EXPECT_EQ(server->metrics->world_serializations - serializations, 2) << "one per group";

  a.clear();
  a.player->jetpack_active = true;
  tick(1702);
  // The transition makes the whole snapshot itself reliable; no extra owner packet goes with it.
  ASSERT_EQ(a.world_updates().size(), 1U);
  EXPECT_TRUE(a.world_updates()[0].reliable());
}

TEST_F(ReplicationTest, NothingIsSentWhenSwitchedOffOrWithoutRecipients) {
  Client& a = add_client(1);
  a.connection->in_game = false;
  // 1800 and 1802 are both even, so a snapshot would be due on each; only the missing recipient or
  // the switch can stop it.
  tick(1800);
  EXPECT_TRUE(a.world_updates().empty());
  a.connection->in_game = true;
  server->config.broadcast_world_updates = false;
  tick(1802);
  EXPECT_TRUE(a.world_updates().empty());
}

}  // namespace
}  // namespace tf::test
