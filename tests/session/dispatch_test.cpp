/*
 * Checks how a raw client packet, one id byte and then the body, finds the handler registered for
 * that id, and what is logged when it cannot be routed or its handling fails. All tests but the
 * last pass packets straight to a PacketHandler over the fixture's own registry; the last goes in
 * through the connection and uses the process-wide table. Log windows are measured on the
 * fixture's clock, which the tests advance by hand, so a minute passes without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/hand_decoders.h"
#include "protocol/packets.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

class DispatchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The log windows live outside this fixture, so without the reset a line suppressed in one
    // test could stay suppressed in the next.
    reset_dispatch_log_state();
    player = &join(3, "Deckard");
  }

  // A new PacketHandler serves each call, so the repeat counts that the tests see carry over from
  // packet to packet cannot be kept in it.
  void handle(const Bytes& packet) { PacketHandler(*server, registry).handle(*player, packet); }

  HandlerRegistry registry;
  Player* player = nullptr;
};

TEST_F(DispatchTest, HandDecodedPacketReachesItsHandler) {
  std::vector<protocol::RuntimeClientData> seen;
  register_handler<protocol::RuntimeClientData>(
      4,
      [&](TumbleforgeServer&, Player& who, const protocol::RuntimeClientData& data) {
        EXPECT_EQ(&who, player);
        seen.push_back(data);
      },
      registry);
  protocol::RuntimeClientData sent;
  sent.loop_count = 4242;
  sent.tool_id = 2;
  Bytes packet{4};
  Bytes body = protocol::encode_client_data_payload(sent);
  packet.insert(packet.end(), body.begin(), body.end());
  handle(packet);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].loop_count, 4242);
  EXPECT_EQ(seen[0].tool_id, 2);
}

TEST_F(DispatchTest, CodecPacketReachesItsHandlerAndALaterRegistrationReplaces) {
  int first = 0;
  int second = 0;
  register_handler<protocol::ClockSync>(
      0, [&](TumbleforgeServer&, Player&, const protocol::ClockSync&) { ++first; }, registry);
  register_handler<protocol::ClockSync>(
      0, [&](TumbleforgeServer&, Player&, const protocol::ClockSync& sync) { second += sync.client_time; },
      registry);
  protocol::ClockSync sync;
  sync.client_time = 17;
  handle(sync.generate());
  // Zero here shows that the second registration took the place of the first instead of being
  // chained after it.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 17);
}

TEST_F(DispatchTest, UnroutablePacketsAreLoggedOncePerMinutePerId) {
  LogCapture capture(LogLevel::debug);
  handle(Bytes{103, 3, 0, 0});
  handle(Bytes{103, 3, 0, 0});
  EXPECT_EQ(capture.count("Unhandled packet ID 103 from Deckard (0 repeat(s) suppressed)"), 1U);
  // Counting the bare prefix as well proves that the second packet wrote no line of another form.
  EXPECT_EQ(capture.count("Unhandled packet ID"), 1U);
  clock.advance(60.0);
  handle(Bytes{103, 3, 0, 0});
  EXPECT_TRUE(capture.contains("Unhandled packet ID 103 from Deckard (1 repeat(s) suppressed)"));

  // A handler for an id no client may send never runs.
  bool ran = false;
  register_handler<protocol::ClockSync>(
      2, [&](TumbleforgeServer&, Player&, const protocol::ClockSync&) { ran = true; }, registry);
  handle(Bytes{2, 0, 0});
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture.contains("Unknown packet ID 2 from Deckard (0 repeat(s) suppressed)"));
}

TEST_F(DispatchTest, UnroutableLinesCostNothingWithoutDebug) {
  LogCapture capture(LogLevel::info);
  handle(Bytes{103, 3, 0, 0});
  EXPECT_TRUE(capture.messages().empty());
  // The window never opened, so the first DEBUG line reports no repeats.
  LogCapture debug(LogLevel::debug);
  // The clock has not moved since the first packet, so had that one opened the window, this one
  // would log nothing at all.
  handle(Bytes{103, 3, 0, 0});
  EXPECT_TRUE(debug.contains("(0 repeat(s) suppressed)"));
}

TEST_F(DispatchTest, HandlerErrorsAreRateLimitedPerIdAndTheNextPacketGoesOn) {
  int handled = 0;
  register_handler<protocol::RuntimeClientData>(
      4, [&](TumbleforgeServer&, Player&, const protocol::RuntimeClientData&) { ++handled; }, registry);
  register_handler<protocol::ClockSync>(
      0, [](TumbleforgeServer&, Player&, const protocol::ClockSync&) { throw std::runtime_error("boom"); },
      registry);

  LogCapture capture;
  const Bytes short_client_data = [] {
    Bytes packet(15, 0);
    packet[0] = 4;
    return packet;
  }();  // 14-byte body: the hand decoder refuses it
  handle(short_client_data);
  handle(short_client_data);
  EXPECT_EQ(capture.count("Error handling packet 4 from Deckard: "), 1U);
  // Ten seconds reopen the error window; the one packet held back meanwhile is what the next line
  // reports as similar.
  clock.advance(10.0);
  handle(short_client_data);
  EXPECT_THAT(capture.messages(), ::testing::Contains(::testing::AllOf(
                                      ::testing::HasSubstr("Error handling packet 4 from Deckard: "),
                                      ::testing::HasSubstr("(1 similar suppressed)"))));

  // Four bytes after the id are enough for ClockSync to decode, so the error comes from the
  // handler itself. Id 0 has its own window, hence a count of 0 despite the earlier errors for id
  // 4.
  handle(Bytes{0, 1, 0, 0, 0});
  EXPECT_TRUE(capture.contains("Error handling packet 0 from Deckard: boom (0 similar suppressed)"));

  Bytes good(20, 0);
  good[0] = 4;
  handle(good);
  // Only the 20-byte packet counts; the three short ones failed in decoding and never reached the
  // handler.
  EXPECT_EQ(handled, 1);
}

TEST_F(DispatchTest, JoinedClientPacketsGoThroughTheProcessWideTable) {
  int seen = 0;
  register_handler<protocol::ClientInMenu>(
      110,
      [&](TumbleforgeServer&, Player&, const protocol::ClientInMenu& packet) { seen += packet.in_menu; });
  connection->on_receive(Bytes{0x30, 110, 1});
  // Password packets from a joined client are dropped before dispatch.
  connection->on_receive(Bytes{0x30, 111, 'x', 0});
  EXPECT_EQ(seen, 1);
  // The handler captures a local by reference and the table outlives the test, so it must be
  // emptied before that local goes.
  handler_registry().clear();
}

}  // namespace
}  // namespace tf::test
