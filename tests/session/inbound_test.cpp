/*
 * Drives a connection with the bytes a peer would send and checks what comes back on the fake
 * link, in the log and in the connection's fields. A packet passes through its prefix (0x30 plain,
 * 0x31 LZF), then unmasking with the ticket once one is held, then a waiter for its id if there is
 * one, and then the routing for the connection's state. The later tests cover how a connection
 * ends: disconnect, loss of the peer and server shutdown, and what the player and the session may
 * still reach afterwards. Token buckets and log windows follow the fixture's clock, while waiters
 * run on a real asio loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>

#include "combat/profile_stats.h"
#include "gamedata/enums.h"
#include "protocol/byte_writer.h"
#include "protocol/framing.h"
#include "protocol/session_ticket.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

const Bytes TICKET = {0xDE, 0xAD, 0xBE, 0xEF};

class InboundTest : public SessionTest {
 protected:
  // A packet as a client sends it: prefix 0x30, then the (masked) body.
  void receive(const Bytes& body, bool mask = true) {
    Bytes wire{0x30};
    Bytes payload = body;
    // Without a key the body goes out plain even when masking is asked for, so one helper serves
    // tests before and after the ticket.
    if (mask && connection->steam_key) protocol::apply_mask(payload, *connection->steam_key);
    wire.insert(wire.end(), payload.begin(), payload.end());
    connection->on_receive(wire);
  }

  void send_ticket(const Bytes& ticket = TICKET, int capability = 0) {
    // The ticket is what sets the key, so it travels unmasked.
    receive(protocol::encode_session_ticket(ticket, capability), false);
  }

  static Bytes clock_sync(std::int32_t client_time) {
    protocol::ByteWriter writer;
    writer.write_byte(0);
    writer.write_int(client_time);
    return std::move(writer).get_data();
  }
};

TEST_F(InboundTest, TicketThenMaskedClockSyncGetsAnUnsequencedEcho) {
  server->loop_count = 777;
  server->config.clock_sync_loop_bias = 3;
  send_ticket();
  ASSERT_TRUE(connection->steam_key.has_value());
  receive(clock_sync(123456));

  ASSERT_EQ(link.sent.size(), 1U);
  EXPECT_EQ(link.sent[0].flags, PACKET_FLAG_UNSEQUENCED);
  protocol::ByteWriter expected;
  expected.write_byte(0);
  expected.write_int(123456);
  // The reply carries the client's time back unchanged and adds the server's loop count plus the
  // configured bias: 777 + 3 = 780.
  expected.write_int(780);
  EXPECT_EQ(link.sent[0].framed, protocol::frame_packet(expected.get_data()));
}

// Before the join ClockSync has the same bucket as after it: a burst of 16,
// then four a second; the rest is dropped and counted without a reply.
TEST_F(InboundTest, PreJoinClockSyncPassesItsTokenBucket) {
  send_ticket();
  for (int i = 0; i < 20; ++i) receive(clock_sync(i));
  EXPECT_EQ(link.sent.size(), 16U);
  EXPECT_EQ(connection->dropped_pre_join_clock_syncs, 4);
  // At four tokens a second, 0.2 s gives 0.8 of a token, so the next packet is refused. Another
  // 0.05 s completes it at 1.0: packet 101 passes and 102 is dropped, making 4 + 1 + 1 = 6. A
  // refused packet must therefore not throw away the fraction gathered so far.
  clock.advance(0.2);
  receive(clock_sync(100));
  EXPECT_EQ(link.sent.size(), 16U);
  clock.advance(0.05);
  receive(clock_sync(101));
  receive(clock_sync(102));
  EXPECT_EQ(link.sent.size(), 17U);
  EXPECT_EQ(connection->dropped_pre_join_clock_syncs, 6);
}

TEST_F(InboundTest, MalformedLzfDisconnectsWithDataErrorBeforeTheTicket) {
  LogCapture capture;
  // In LZF, 0xE0 opens a back reference whose further bytes are missing here, so decompression
  // fails before any id can be read.
  connection->on_receive(bytes({0x31, 0xE0}));
  EXPECT_EQ(link.disconnects, std::vector<int>{13});
  EXPECT_EQ(connection->disconnect_reason, 13);
  EXPECT_TRUE(capture.contains("Rejected malformed LZF packet from 127.0.0.1:50000: "));
}

TEST_F(InboundTest, LzfFramedPacketsAreDecodedThenUnmasked) {
  send_ticket();
  Bytes body = clock_sync(9);
  // The sender masks first and compresses second, so the receiver has to undo the two in the
  // opposite order.
  protocol::apply_mask(body, TICKET);
  Bytes wire{0x31};
  Bytes coded = protocol::lzf_compress(body);
  wire.insert(wire.end(), coded.begin(), coded.end());
  connection->on_receive(wire);
  ASSERT_EQ(link.sent.size(), 1U);
  EXPECT_EQ(link.sent[0].framed[2], 0);  // ClockSync id
}

TEST_F(InboundTest, ShortAndEmptyPacketsAreIgnored) {
  LogCapture capture;
  // An empty buffer, either prefix with no body, and a lone byte that is neither prefix: none may
  // be answered, end the connection or count as a pre-join packet.
  for (const Bytes& wire : {bytes({}), bytes({0x31}), bytes({0x30}), bytes({0x00})})
    connection->on_receive(wire);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(link.disconnects.empty());
  EXPECT_FALSE(capture.contains("PRE-JOIN"));
}

TEST_F(InboundTest, MaskRepeatsTheTicketOverThePacket) {
  send_ticket();
  const Bytes packet = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // The four-byte ticket starts over at the fifth byte, so 0x50 meets 0xDE again and 0x60 meets
  // 0xAD.
  const Bytes expected = {0x10 ^ 0xDE, 0x20 ^ 0xAD, 0x30 ^ 0xBE, 0x40 ^ 0xEF, 0x50 ^ 0xDE, 0x60 ^ 0xAD};
  EXPECT_EQ(connection->decrypt(packet), expected);
}

TEST_F(InboundTest, FlightTrailerNegotiatesTheProfileAndNeverJoinsTheKey) {
  struct Case {
    Bytes trailer;
    int capability;
  };
  // The trailer counts only when it ends right after the capability byte: the third case has one
  // byte too many and yields 0, not 2.
  const std::vector<Case> cases = {
      {{'T', 'F', 'C', 'F', 2}, 2},
      {{'T', 'F', 'C', 'F', 1}, 1},
      {{'T', 'F', 'C', 'F', 2, 0}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    clock.advance(TICKET_REPEAT_INTERVAL);  // each one a ticket taken, not a dropped repeat
    Bytes packet = protocol::encode_session_ticket(TICKET);
    packet.insert(packet.end(), c.trailer.begin(), c.trailer.end());
    receive(packet, false);
    EXPECT_EQ(connection->flight_capability, c.capability);
    EXPECT_EQ(connection->flight_profile_capable, c.capability > 0);
    // The key must equal the ticket alone; had trailer bytes slipped into it, every mask after the
    // first four bytes would differ from the client's.
    EXPECT_EQ(connection->steam_key, TICKET);
    // Clearing the key makes the next round's check prove that its own ticket set it, not the one
    // before.
    connection->steam_key.reset();
  }
}

TEST_F(InboundTest, EmptyOrBrokenTicketLeavesPacketsUnmasked) {
  LogCapture capture(LogLevel::debug);
  send_ticket({});
  EXPECT_FALSE(connection->steam_key.has_value());
  EXPECT_TRUE(capture.contains("No steam key (offline mode)"));

  // The broken ticket has to arrive outside the repeat interval, or it would be dropped before
  // anything parsed it.
  clock.advance(TICKET_REPEAT_INTERVAL);
  receive(bytes({105, 50, 0, 0, 0, 1, 2}), false);  // claims 50 bytes, carries 2
  EXPECT_FALSE(connection->steam_key.has_value());
  EXPECT_EQ(connection->flight_capability, 0);
  EXPECT_TRUE(capture.contains("Error parsing SteamSessionTicket: "));

  // After both failures there is still no key, so a plain ClockSync must be understood and
  // answered.
  receive(clock_sync(5), false);
  EXPECT_EQ(link.sent.size(), 1U);
}

// The ticket and the password are secrets: no log line at any level shows them.
TEST_F(InboundTest, TicketAndPasswordNeverReachTheLog) {
  server->config.packet_trace = true;
  // With tracing on and the suppression list empty, no packet is spared the trace by
  // configuration, so the secrets have to be held back by the code itself.
  server->config.log_suppress_packets.clear();
  LogCapture capture(LogLevel::debug);
  send_ticket();
  receive(bytes({111, 'h', 'u', 'n', 't', 'e', 'r', '2', 0}));
  receive(bytes({113, 'h', 'u', 'n', 't', 'e', 'r', '2', 0}));
  join();
  // The same two kinds are sent again after the join, since a joined connection routes packets
  // along a different path.
  receive(bytes({111, 'h', 'u', 'n', 't', 'e', 'r', '2', 0}));
  receive(bytes({105, 4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));

  EXPECT_TRUE(capture.contains("Received SteamSessionTicket from 127.0.0.1:50000"));
  EXPECT_TRUE(capture.contains("Steam key set, len=4"));
  for (const std::string& message : capture.messages()) {
    // The ticket and the password are looked for as text and as hex, spaced and unspaced, because
    // a packet dump could show either; 68 75 6E is "hun" in ASCII.
    for (const char* secret : {"DE AD", "dead", "DEAD", "AD BE", "adbe", "hunter", "68 75 6E", "68756e"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

// A client's packet can be a megabyte: the trace shows its head and says how
// much it left out, so one packet cannot write a megabyte log line.
TEST_F(InboundTest, TraceOfALargeInboundPacketShowsItsHeadOnly) {
  server->config.packet_trace = true;
  server->config.log_suppress_packets.clear();
  LogCapture capture(LogLevel::debug);
  // Three bytes, 100,000 letters and a final zero make 100,004 bytes. The trace reports 99,748
  // left out, so it shows the first 256.
  Bytes chat{17, 0, 0};
  chat.insert(chat.end(), 100'000, 'A');
  chat.push_back(0);
  receive(chat);

  bool traced = false;
  for (const std::string& message : capture.messages()) {
    EXPECT_LT(message.size(), 4096U) << message.substr(0, 200);
    if (message.starts_with("RECV packet_id=17")) {
      traced = true;
      EXPECT_NE(message.find("[+99748 bytes]"), std::string::npos) << message.substr(0, 200);
    }
  }
  EXPECT_TRUE(traced);
}

TEST_F(InboundTest, PreJoinTableHandlesEachKnownId) {
  LogCapture capture(LogLevel::debug);
  receive(bytes({11, 3, 0xFF, 0x00, 0x00}));
  EXPECT_TRUE(capture.contains("Ignored pre-join tool-constructor color: 0xff0000"));

  receive(bytes({15, 2, 1, 'A', 0, 'e', 'n', 0}));
  EXPECT_TRUE(capture.contains(
      "Ignoring NewPlayerConnection from 127.0.0.1:50000 before the join handshake completed (map_sent=False "
      "state_sent=False)"));
  // Each step here lifts the guard that answered the previous packet, so the same bytes reach the
  // next one: handshake not complete, scene transition, then a join already under way.
  connection->map_sent = connection->state_sent = true;
  connection->scene_transition_armed = true;
  receive(bytes({15, 2, 1, 'A', 0, 'e', 'n', 0}));
  EXPECT_TRUE(capture.contains("Ignoring NewPlayerConnection from 127.0.0.1:50000 during scene transition"));
  connection->scene_transition_armed = false;
  connection->_joining = true;
  receive(bytes({15, 2, 1, 'A', 0, 'e', 'n', 0}));
  EXPECT_TRUE(capture.contains("Ignoring duplicate NewPlayerConnection"));

  receive(bytes({110, 1}));
  EXPECT_EQ(connection->in_menu, 1);
  EXPECT_TRUE(capture.contains("Client pre-join menu state updated: in_menu=1"));

  receive(bytes({77, 2}));
  EXPECT_TRUE(capture.contains("Unknown pre-join packet ID: 77"));
  // The name in brackets comes from a packet name table, and either outcome is accepted; the hex
  // is fixed, as 77 is 0x4d.
  EXPECT_TRUE(capture.contains("PRE-JOIN packet_id=77 (Unknown) len=2 hex=4d02") ||
              capture.contains("PRE-JOIN packet_id=77 (ChangeTeam) len=2 hex=4d02"));
}

// A client repeating packets before it joins sets off a few lines of each
// kind per window, the next one counting those held back.
TEST_F(InboundTest, AFloodOfPreJoinPacketsLogsAFewLinesOfEachKind) {
  LogCapture capture(LogLevel::debug);
  for (int i = 0; i < 500; ++i) {
    receive(bytes({77, 2}));
    receive(bytes({11, 3, 0xFF, 0x00, 0x00}));
    receive(bytes({15, 2, 1, 'A', 0, 'e', 'n', 0}));
  }
  // Each kind of line has its own allowance of three, so a flood of one id does not hide the first
  // lines of another.
  EXPECT_EQ(capture.count("Unknown pre-join packet ID: 77"), 3U);
  EXPECT_EQ(capture.count("Ignored pre-join tool-constructor color"), 3U);
  EXPECT_EQ(capture.count("Ignoring NewPlayerConnection from 127.0.0.1:50000 before the join"), 3U);
  EXPECT_EQ(capture.count("PRE-JOIN packet_id=77"), 3U);
  EXPECT_EQ(capture.count("PRE-JOIN packet_id=11"), 3U);
  // The total is bounded too, which would catch a further line that some packet writes without a
  // limit.
  EXPECT_LT(capture.messages().size(), 30U);
  clock.advance(5.0);
  receive(bytes({77, 2}));
  // Of 500 identical packets three were logged, so the first line of the new window reports 500 -
  // 3 = 497.
  EXPECT_TRUE(capture.contains("Unknown pre-join packet ID: 77 (497 similar line(s) suppressed)"));
  EXPECT_TRUE(
      capture.contains("PRE-JOIN packet_id=77 (Unknown) len=2 hex=4d02 (497 similar line(s) suppressed)") ||
      capture.contains("PRE-JOIN packet_id=77 (ChangeTeam) len=2 hex=4d02 (497 similar line(s) suppressed)"));
}

TEST_F(InboundTest, PreJoinLoadoutIsCachedBeforeTheTicket) {
  LogCapture capture(LogLevel::debug);
  // After the class id 2 and a zero come the counted lists: 2 announces tools 10 and 11, 1
  // announces the zero-terminated "hut", and the last 0 an empty list of ugc tools.
  receive(bytes({13, 3, 2, 0, 2, 10, 11, 1, 'h', 'u', 't', 0, 0}));
  EXPECT_TRUE(connection->pending_selection);
  EXPECT_EQ(connection->pending_class_id, 2);
  EXPECT_EQ(connection->pending_loadout, (std::vector<int>{10, 11}));
  EXPECT_EQ(connection->pending_prefabs, (std::vector<std::string>{"hut"}));
  EXPECT_TRUE(
      capture.contains("Cached pre-join loadout: class_id=2 loadout=[10, 11] prefabs=['hut'] ugc_tools=[]"));
}

// A construct name longer than any real one is not kept, and the log line
// never carries more than its bounded form.
TEST_F(InboundTest, PreJoinLoadoutKeepsNoOverlongConstructName) {
  LogCapture capture(LogLevel::debug);
  // Here the tool list is empty and two names are announced. The overlong one must be read to its
  // end and skipped, or "hut" behind it would be lost. The packet stops after the names, and the
  // missing last list is taken as empty.
  Bytes packet = bytes({13, 3, 2, 0, 0, 2});
  const std::string huge(20000, 'w');
  packet.insert(packet.end(), huge.begin(), huge.end());
  packet.push_back(0);
  for (char c : std::string("hut")) packet.push_back(static_cast<std::uint8_t>(c));
  packet.push_back(0);
  receive(packet);
  EXPECT_EQ(connection->pending_prefabs, (std::vector<std::string>{"hut"}));
  EXPECT_TRUE(
      capture.contains("Cached pre-join loadout: class_id=2 loadout=[] prefabs=['hut'] ugc_tools=[]"));
  for (const std::string& message : capture.messages()) EXPECT_LT(message.size(), 300U);
}

TEST_F(InboundTest, MalformedPreJoinPacketIsDroppedAndTheSessionGoesOn) {
  // Two bytes follow the id where the time needs four; the failure costs only this packet, as the
  // answered ClockSync below shows.
  receive(bytes({0, 1, 2}));  // ClockSync too short
  EXPECT_TRUE(link.sent.empty());
  send_ticket();
  receive(clock_sync(1));
  EXPECT_EQ(link.sent.size(), 1U);
}

// ClockSync is the only answered pre-join packet: its bucket lets the first
// 16 of the queue through, in order, and counts the rest.
TEST_F(InboundTest, PreJoinQueueIsBoundedAndDrainsInOrder) {
  for (int i = 0; i < 40; ++i) {
    Bytes wire = {0x30, 0};
    protocol::ByteWriter time;
    time.write_int(i);
    wire.insert(wire.end(), time.get_data().begin(), time.get_data().end());
    // Packets are queued as they came off the wire, prefix included, and are interpreted only when
    // the queue is drained.
    connection->queue_pre_join_packet(wire);
  }
  EXPECT_EQ(connection->pending_pre_join_packets(), PRE_JOIN_QUEUE_LIMIT);
  EXPECT_EQ(connection->dropped_pre_join_packets, 40 - static_cast<std::int64_t>(PRE_JOIN_QUEUE_LIMIT));
  connection->drain_pre_join_packets();
  ASSERT_EQ(link.sent.size(), 16U);
  // The byte after the id is the lowest of the echoed time, so it equals i. That the echoes start
  // at 0 shows a full queue turns new packets away; dropping the oldest would have made them start
  // later.
  for (std::size_t i = 0; i < link.sent.size(); ++i) EXPECT_EQ(link.sent[i].framed[3], i);
  EXPECT_EQ(connection->dropped_pre_join_clock_syncs, static_cast<std::int64_t>(PRE_JOIN_QUEUE_LIMIT) - 16);
  EXPECT_EQ(connection->pending_pre_join_packets(), 0U);
}

TEST_F(InboundTest, FirstClientDataOfAGatedPlayerRevealsTheWorld) {
  join();
  EXPECT_EQ(connection->state(), ConnectionState::joined);
  // A body of zeros is enough: what lets the player into the game is the arrival of a decodable
  // packet with id 4, not its content.
  Bytes client_data(20, 0);
  client_data[0] = 4;
  receive(client_data);
  EXPECT_TRUE(connection->in_game);
  EXPECT_EQ(connection->state(), ConnectionState::in_game);
}

TEST_F(InboundTest, WaiterTakesItsPacketAheadOfRouting) {
  asio::io_context io;
  std::optional<Bytes> got;
  std::exception_ptr failure;
  asio::co_spawn(io, connection->wait_for(44, 5.0), [&](std::exception_ptr e, Bytes packet) {
    failure = e;
    if (!e) got = packet;
  });
  // The coroutine has to run up to its wait before the packet arrives; otherwise no waiter is
  // registered and the packet would be routed as usual.
  io.poll();
  EXPECT_TRUE(connection->has_waiter(44));
  LogCapture capture(LogLevel::debug);
  receive(bytes({44, 1, 2}));
  // This returns as soon as the loop has no work left, so two seconds is only the upper limit.
  io.run_for(std::chrono::seconds(2));
  ASSERT_FALSE(failure);
  EXPECT_EQ(got, bytes({44, 1, 2}));
  EXPECT_FALSE(connection->has_waiter(44));
  // The waiter consumes the packet: it must not go on to the pre-join table, which would log it as
  // unknown.
  EXPECT_FALSE(capture.contains("Unknown pre-join packet ID: 44"));
}

TEST_F(InboundTest, WaiterTimesOutOrEndsWithTheConnection) {
  for (bool retire : {false, true}) {
    asio::io_context io;
    std::error_code code;
    // The first round lets a 0.01 s timeout expire. The second asks for 5 s, longer than the loop
    // runs below, so the wait can end in time only if retiring the connection cancels it.
    asio::co_spawn(io, connection->wait_for(44, retire ? 5.0 : 0.01), [&](std::exception_ptr e, Bytes) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::system_error& error) {
        code = error.code();
      }
    });
    io.poll();
    if (retire) connection->retire_for_server_shutdown();
    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(code, retire ? asio::error::operation_aborted : asio::error::timed_out);
    EXPECT_FALSE(connection->has_waiter(44));
  }
}

TEST_F(InboundTest, DisconnectCountsEpochAndTalksToThePeerUnlessStopping) {
  const auto epoch = connection->epoch();
  connection->disconnect(4);
  EXPECT_EQ(connection->epoch(), epoch + 1);
  EXPECT_EQ(link.disconnects, std::vector<int>{4});
  EXPECT_EQ(connection->disconnect_reason, 4);

  join();
  connection->disconnect(2);
  EXPECT_TRUE(connection->_kick_recorded);
  // While the server is stopping, the reason is still recorded but the peer is not told, so 23
  // shows up in disconnect_reason and not among the link's disconnects.
  server->_stopping = true;
  connection->disconnect(23);
  EXPECT_EQ(link.disconnects, (std::vector<int>{4, 2}));
  EXPECT_EQ(connection->disconnect_reason, 23);
}

// Every kick path ends in disconnect, which counts the kick in the player's
// profile once per connection; other reasons count nothing.
TEST_F(InboundTest, AKickRaisesTheKickedStatisticOncePerConnection) {
  Player& player = join();
  const auto kicked = [&] {
    const auto values = profile_stats::snapshot(player);
    const auto found = values.find(KICKED_SCORE_REASON);
    // A player who was never kicked has no entry for this reason, which counts as zero.
    return found == values.end() ? 0LL : found->second.first;
  };
  connection->disconnect(4);
  EXPECT_EQ(kicked(), 0);
  connection->disconnect(2);
  EXPECT_EQ(kicked(), 1);
  connection->disconnect(23);
  EXPECT_EQ(kicked(), 1);
}

// A task may still hold the connection of a peer that went away, and a queued
// event or a bot's perception may still hold its player: neither reaches the
// other, and the player's sends and clock go nowhere instead of into a freed
// session.
TEST_F(InboundTest, APeerThatWentAwayLeavesItsPlayerAndConnectionApart) {
  Player& joined = join();
  connection->in_game = true;
  joined.alive = true;
  // This copy plays the part of the queued event or bot that still holds the player, and keeps him
  // alive past the departure below.
  const std::shared_ptr<Player> player = server->players.at(joined.id);
  std::shared_ptr<Connection> session;
  // The fixture has only a raw pointer, so the owning pointer is looked up in the server's table
  // to keep the connection alive once the server lets go of it.
  for (const auto& [peer_key, held] : server->connections)
    if (held.get() == connection) session = held;
  ASSERT_TRUE(session);

  server->_on_disconnect_sync(&peer);
  EXPECT_FALSE(server->players.contains(player->id));
  EXPECT_EQ(session->player, nullptr);
  EXPECT_EQ(player->connection, nullptr);
  // With no connection there is no way to the server, so the team and the spawn protection, which
  // depend on it, must fall back to null and 0.0 instead of dereferencing it.
  EXPECT_EQ(player->server(), nullptr);
  EXPECT_EQ(player->team_record(), nullptr);
  EXPECT_EQ(player->spawn_protection_remaining(), 0.0);
  const std::size_t sent = link.sent.size();
  player->send(bytes({7, 1}));
  player->disconnect(2);
  EXPECT_EQ(link.sent.size(), sent);
  EXPECT_TRUE(link.disconnects.empty());
}

// Usually nothing else holds a leaver: his player goes with the departure, and
// the session lets go of it before, never after (the sanitizer build reads
// the order).
TEST_F(InboundTest, APeerWhosePlayerNothingElseHoldsReleasesItAfterLettingGo) {
  Player& joined = join();
  connection->in_game = true;
  // A weak pointer does not keep the player alive, so expired() below proves that the departure
  // released the last owner. From then on the reference from join() dangles and must not be used.
  const std::weak_ptr<Player> player = server->players.at(joined.id);
  std::shared_ptr<Connection> session;
  for (const auto& [peer_key, held] : server->connections)
    if (held.get() == connection) session = held;
  ASSERT_TRUE(session);

  server->_on_disconnect_sync(&peer);
  EXPECT_TRUE(player.expired());
  EXPECT_EQ(session->player, nullptr);
}

TEST_F(InboundTest, RetireLeavesTheGameWithoutTouchingThePeer) {
  join();
  // Set by hand so that the false expected below is a real change.
  connection->in_game = true;
  connection->retire_for_server_shutdown();
  EXPECT_FALSE(connection->in_game);
  EXPECT_EQ(connection->player, nullptr);
  EXPECT_TRUE(link.disconnects.empty());
}

}  // namespace
}  // namespace tf::test
