/*
 * Tests how a joined client's movement packets act on the server: clock syncs, input frames and
 * position reports, together with the rate limits in front of them. Most tests build a packet
 * body, pass it through a PacketHandler with the real handlers registered, and then read the
 * outcome from the Player, the fake link or the captured log. The rate tests skip the packets and
 * ask the limiter directly. Wall time and the server's loop count move only when a test moves
 * them, so packets sent in a row share one instant and the expected token counts are exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "combat/anticheat.h"
#include "gamedata/enums.h"
#include "protocol/framing.h"
#include "protocol/hand_decoders.h"
#include "protocol/packets.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session/movement_handlers.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Starts each test with one joined player, id 3, named Deckard; the log lines expected below
// contain both. The player is not made alive here, so tests that depend on tools call make_alive
// first.
class MovementHandlersTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Log state kept by the dispatcher is cleared first, so the messages a test looks for do not
    // depend on what earlier tests logged.
    reset_dispatch_log_state();
    register_all_packet_handlers(registry);
    player = &join(3, "Deckard");
  }

  // A living, spawned player holding the spade, with a committed loadout.
  void make_alive() {
    // The sniper rifle and the paintbrush are left out on purpose: one test needs a tool outside
    // the loadout, another adds the brush itself. The rifle is also the weapon, and it is the tool
    // the server falls back to when the held one is not allowed.
    player->loadout = {SPADE_TOOL, BLOCK_TOOL, RIFLE_TOOL};
    player->weapon = RIFLE_TOOL;
    player->alive = true;
    player->spawned = true;
    player->set_tool(SPADE_TOOL, true);
  }

  // Through the dispatcher, as a joined client's packet arrives in a tick.
  void dispatch(const Bytes& body, std::uint8_t id) {
    // The encoded payloads carry no packet id, so it is put in front here. Lengths in decoder
    // errors therefore count the body without this byte.
    Bytes packet{id};
    packet.insert(packet.end(), body.begin(), body.end());
    PacketHandler(*server, registry).handle(*player, packet);
  }

  void send_client_data(const protocol::RuntimeClientData& data) {
    dispatch(protocol::encode_client_data_payload(data), CLIENT_DATA_PACKET_ID);
  }

  void send_clock_sync(std::int32_t client_time) {
    protocol::ClockSync sync;
    sync.client_time = client_time;
    const Bytes body = sync.generate();
    // This does not go through dispatch, because generate() already begins with the packet id and
    // a second one would shift the body.
    PacketHandler(*server, registry).handle(*player, body);
  }

  // The label is the client's own frame count, which decides whether a frame is newer than the
  // last one. The aim is the unit vector along x, and the tool is the one make_alive puts in hand,
  // so a plain frame asks for no change of tool.
  static protocol::RuntimeClientData frame(std::int32_t label) {
    protocol::RuntimeClientData data;
    data.loop_count = label;
    data.player_id = 3;
    data.tool_id = SPADE_TOOL;
    data.o_x = 1.0F;
    return data;
  }

  // The ClockSync replies the fake link saw.
  std::vector<protocol::ClockSync> clock_replies() const {
    std::vector<protocol::ClockSync> out;
    for (const FakeSend& send : link.sent) {
      // The first byte of a framed send stands outside the compressed data and is skipped before
      // decompressing. In the result, byte 0 is the packet id and the rest is the body.
      const Bytes body = protocol::lzf_decompress(std::span<const std::uint8_t>(send.framed).subspan(1));
      if (body.empty() || body[0] != protocol::ClockSync::ID) continue;
      out.push_back(protocol::ClockSync::from_body(std::span<const std::uint8_t>(body).subspan(1)));
    }
    return out;
  }

  // A kind that was never counted has no entry and reads as 0. Using find keeps the lookup from
  // adding one, which matters to tests that expect the map to be empty.
  long long count(const std::string& kind) const {
    auto found = player->anticheat_counts.find(kind);
    return found == player->anticheat_counts.end() ? 0 : found->second;
  }

  // Admits `n` packets of `kind` at the same instant; how many passed.
  int burst(PacketRateKind kind, int n) {
    // Nothing here moves the clock or the loop count, so no tokens come back during the loop and
    // the result is exactly what the bucket held.
    int admitted = 0;
    for (int i = 0; i < n; ++i) admitted += _rate_allowed(*server, player, kind) ? 1 : 0;
    return admitted;
  }

  HandlerRegistry registry;
  // Not owned: it points at the player that join returned in SetUp.
  Player* player = nullptr;
};

TEST_F(MovementHandlersTest, RegistersTheThreeHandlersUnderTheirIds) {
  for (int id : {CLOCK_SYNC_PACKET_ID, CLIENT_DATA_PACKET_ID, POSITION_DATA_PACKET_ID}) {
    EXPECT_TRUE(registry.contains(id)) << id;
  }
}

TEST_F(MovementHandlersTest, SixtyFiveClientDataAtOnceAdmitSixtyFourAndWarnOnce) {
  LogCapture capture;
  for (int label = 1; label <= 64; ++label) send_client_data(frame(label));
  EXPECT_EQ(count("rate:client_data"), 0);
  EXPECT_EQ(player->input_newest_label(), 64);

  // The 65th frame of the same instant finds the bucket empty. The newest label staying at 64
  // shows that the limit is applied before the frame is buffered.
  send_client_data(frame(65));
  EXPECT_EQ(count("rate:client_data"), 1);
  // The refused frame never reached the input buffer.
  EXPECT_EQ(player->input_newest_label(), 64);
  const auto messages = capture.messages();
  EXPECT_THAT(messages, ::testing::Contains(
                            ::testing::AllOf(::testing::StartsWith("anticheat rate:client_data player=3 "),
                                             ::testing::HasSubstr("burst=64 rate=240"))));

  // More refusals within ten seconds are counted, not logged again.
  send_client_data(frame(66));
  EXPECT_EQ(count("rate:client_data"), 2);
  EXPECT_EQ(capture.count("anticheat rate:client_data"), 1U);
}

TEST_F(MovementHandlersTest, SeventeenClockSyncsAtOnceGetSixteenUnsequencedAnswers) {
  server->loop_count = 5000;
  // The bias is added to the loop count in the answer: 5000 + 2 = 5002.
  server->config.clock_sync_loop_bias = 2;
  for (int i = 0; i < 17; ++i) send_clock_sync(100 + i);

  auto replies = clock_replies();
  ASSERT_EQ(replies.size(), 16U);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].client_time, static_cast<std::int32_t>(100 + i));
    EXPECT_EQ(replies[i].server_loop_count, 5002);
  }
  // This covers every send on the link, not just the clock answers.
  for (const FakeSend& send : link.sent) EXPECT_EQ(send.flags, PACKET_FLAG_UNSEQUENCED);
  EXPECT_EQ(count("rate:clock_sync"), 1);

  // Four tokens a second: a quarter of a second buys one more answer.
  clock.advance(0.24);
  // 0.24 s at four tokens a second is 0.96 of a token, still short of one, so this sync gets no
  // answer. The next 0.01 s completes the token.
  send_clock_sync(200);
  EXPECT_EQ(clock_replies().size(), 16U);
  clock.advance(0.01);
  send_clock_sync(201);
  replies = clock_replies();
  ASSERT_EQ(replies.size(), 17U);
  EXPECT_EQ(replies.back().client_time, 201);
}

TEST_F(MovementHandlersTest, ClockSyncWithoutAConnectionIsSilentlyAdmitted) {
  Player detached(9, "Roy", 2, nullptr);
  // Called directly, since a player without a connection has no client to send a packet. The
  // handler must neither send nor count anything.
  handle_clock_sync(*server, detached, protocol::ClockSync{});
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(detached.anticheat_counts.empty());
}

// After an emptied bucket rests, how many packets of one instant pass.
struct RefillCase {
  const char* name;
  PacketRateKind kind;
  double idle_wall_seconds;
  long long idle_ticks;  // simulated time passing without wall time
  int expected;
};

// The parameter interface is added beside the fixture, because MovementHandlersTest itself takes
// no parameter.
class RefillTest : public MovementHandlersTest, public ::testing::WithParamInterface<RefillCase> {};

TEST_P(RefillTest, EmptiedBucketRefillsByTheLargerOfWallAndSimulatedTime) {
  const RefillCase& c = GetParam();
  // The table is indexed by the enum's value, so its rows must stay in the order of
  // PacketRateKind.
  const PacketRateLimit& limit = RATE_LIMITS[static_cast<std::size_t>(c.kind)];
  // One request more than the burst proves the bucket is empty. Tokens left over would add to the
  // count after the rest and hide a wrong refill.
  ASSERT_EQ(burst(c.kind, static_cast<int>(limit.burst) + 1), static_cast<int>(limit.burst));
  clock.advance(c.idle_wall_seconds);
  server->loop_count += c.idle_ticks;
  // 2000 requests are well above the largest expected refill of 480, so the bucket sets the count,
  // not the loop.
  EXPECT_EQ(burst(c.kind, 2000), c.expected);
}

// Input frames refill at 240 a second: 0.1 s gives 24 and 30 s stops at 480, two seconds' worth,
// although the opening burst is only 64. Sixty ticks count as one second, so a second of wall time
// with 60 ticks gives 240, not 480. Clock syncs refill at 4 a second, and a minute's 240 tokens
// are cut to the burst of 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefillTest,
    ::testing::Values(
        RefillCase{"no_rest", PacketRateKind::client_data, 0.0, 0, 0},
        RefillCase{"a_quarter_second", PacketRateKind::client_data, 0.25, 0, 60},
        RefillCase{"one_second", PacketRateKind::client_data, 1.0, 0, 240},
        RefillCase{"a_tenth_of_a_second", PacketRateKind::client_data, 0.1, 0, 24},
        RefillCase{"two_seconds", PacketRateKind::client_data, 2.0, 0, 480},
        RefillCase{"a_long_pause_caps_at_two_seconds", PacketRateKind::client_data, 30.0, 0, 480},
        RefillCase{"catch_up_ticks_refill_without_wall_time", PacketRateKind::client_data, 0.0, 60, 240},
        RefillCase{"the_larger_clock_counts_not_the_sum", PacketRateKind::position_data, 1.0, 60, 240},
        RefillCase{"clock_sync_after_a_second", PacketRateKind::clock_sync, 1.0, 0, 4},
        RefillCase{"clock_sync_after_a_minute", PacketRateKind::clock_sync, 60.0, 0, 16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MovementHandlersTest, KindsHaveTheirOwnBucketsAndBotsAndAbsentPlayersAlwaysPass) {
  // Emptying this bucket first shows that the other two kinds do not draw on it. It also means the
  // bot's 1000 passes below cannot come from tokens left over.
  ASSERT_EQ(burst(PacketRateKind::client_data, 100), 64);
  EXPECT_EQ(burst(PacketRateKind::position_data, 100), 64);
  EXPECT_EQ(burst(PacketRateKind::clock_sync, 100), 16);

  player->is_bot = true;
  EXPECT_EQ(burst(PacketRateKind::client_data, 1000), 1000);
  EXPECT_TRUE(_rate_allowed(*server, nullptr, PacketRateKind::clock_sync));
}

TEST_F(MovementHandlersTest, NewestFrameRefreshesAimButtonsAndToolButAnOlderOneDoesNot) {
  make_alive();
  auto newest = frame(100);
  newest.o_x = 0.0F;
  newest.o_y = 1.0F;
  newest.up = true;
  newest.primary = true;
  newest.tool_id = BLOCK_TOOL;
  send_client_data(newest);
  EXPECT_DOUBLE_EQ(player->o_y, 1.0);
  EXPECT_TRUE(player->input.up);
  EXPECT_TRUE(player->input.primary_fire);
  EXPECT_EQ(player->tool, BLOCK_TOOL);

  // Three frames late, and then a duplicate of the newest label.
  for (std::int32_t label : {97, 100}) {
    // Aim, buttons and tool all differ from the newest frame, so anything taken from a late frame
    // would show in the checks.
    auto late = frame(label);
    late.o_x = 0.0F;
    late.o_z = 1.0F;
    late.down = true;
    late.tool_id = RIFLE_TOOL;
    send_client_data(late);
    EXPECT_FALSE(player->last_input_arrival_fresh) << label;
    EXPECT_DOUBLE_EQ(player->o_y, 1.0) << label;
    EXPECT_DOUBLE_EQ(player->o_z, 0.0) << label;
    EXPECT_TRUE(player->input.up) << label;
    EXPECT_FALSE(player->input.down) << label;
    EXPECT_EQ(player->tool, BLOCK_TOOL) << label;
  }

  // A label far behind means the client restarted its count: it is fresh.
  auto restarted = frame(10);
  // Label 10 is 90 behind the newest, unlike 97, which is only 3 behind and counts as late.
  restarted.tool_id = RIFLE_TOOL;
  send_client_data(restarted);
  EXPECT_TRUE(player->last_input_arrival_fresh);
  EXPECT_EQ(player->tool, RIFLE_TOOL);
}

TEST_F(MovementHandlersTest, ThePlayerIdByteNeverRedirectsTheFrame) {
  make_alive();
  auto other = std::make_shared<Player>(5, "Pris", 2, nullptr);
  // Player 5 really exists on the server, so a handler that looked the player up by the byte in
  // the frame would find him and change him.
  server->players.insert({5, other});
  auto data = frame(7);
  data.player_id = 5;
  data.o_x = 0.0F;
  data.o_y = -1.0F;
  data.jump = true;
  send_client_data(data);
  EXPECT_DOUBLE_EQ(player->o_y, -1.0);
  EXPECT_TRUE(player->input.jump);
  EXPECT_DOUBLE_EQ(other->o_y, 0.0);
  EXPECT_FALSE(other->input.jump);
  EXPECT_FALSE(other->input_newest_label().has_value());
}

TEST_F(MovementHandlersTest, ToolOutsideTheLoadoutIsRejectedOnlyForALivingPlayer) {
  make_alive();
  auto data = frame(1);
  data.tool_id = SNIPER_TOOL;  // not in the loadout
  // The spade in hand is still allowed, so the refusal leaves it there.
  send_client_data(data);
  EXPECT_EQ(count("tool_rejected"), 1);
  EXPECT_EQ(player->tool, SPADE_TOOL);

  // Holding something this life may no longer hold: a legal tool is forced.
  player->tool = SNIPER_TOOL;
  data.loop_count = 2;
  send_client_data(data);
  EXPECT_EQ(count("tool_rejected"), 2);
  EXPECT_EQ(player->tool, RIFLE_TOOL);

  // The same byte from a dead player changes and counts nothing.
  player->alive = false;
  player->tool = SPADE_TOOL;
  // The label rises with each frame, since a repeated one would be treated as a duplicate and its
  // tool byte ignored, whatever the player's state.
  data.loop_count = 3;
  send_client_data(data);
  EXPECT_EQ(count("tool_rejected"), 2);
  EXPECT_EQ(player->tool, SPADE_TOOL);

  // An out-of-range byte is refused like any tool outside the loadout.
  player->alive = true;
  data.loop_count = 4;
  data.tool_id = 0xFF;
  send_client_data(data);
  EXPECT_EQ(count("tool_rejected"), 3);
  EXPECT_EQ(player->tool, SPADE_TOOL);
}

TEST_F(MovementHandlersTest, PaintbrushRemembersTheSecondaryButton) {
  make_alive();
  // Without this the brush would be refused as a tool outside the loadout.
  player->loadout.push_back(PAINTBRUSH_TOOL);
  auto data = frame(1);
  data.tool_id = PAINTBRUSH_TOOL;
  data.secondary = true;
  send_client_data(data);
  EXPECT_EQ(player->tool, PAINTBRUSH_TOOL);
  EXPECT_TRUE(player->ugc_paint_secondary_held);
  data.loop_count = 2;
  data.secondary = false;
  send_client_data(data);
  EXPECT_FALSE(player->ugc_paint_secondary_held);
}

TEST_F(MovementHandlersTest, NonFiniteAimIsReportedAndTheOldAimKept) {
  auto data = frame(1);
  data.o_x = std::numeric_limits<float>::quiet_NaN();
  data.o_y = 1.0F;
  // The frame goes straight to the handler, without being encoded and decoded. One bad component
  // discards the whole aim: o_y is a finite 1.0, yet the old 0.0 stays.
  handle_client_data(*server, *player, data);
  EXPECT_DOUBLE_EQ(player->o_x, 1.0);
  EXPECT_DOUBLE_EQ(player->o_y, 0.0);
  EXPECT_GE(count("orientation_nonfinite"), 1);
}

TEST_F(MovementHandlersTest, PositionReportRecordsDriftAndNeverMovesTheBody) {
  player->x = 100.0;
  player->y = 200.0;
  player->z = 50.0;
  clock.set_wall(1'800'000'000.5);
  struct Report {
    float x, y, z;
    double drift;
  };
  // The second lies far outside the map: still only recorded.
  for (const Report& r : {Report{103.0F, 204.0F, 50.0F, 5.0}, Report{-4000.0F, 200.0F, 50.0F, 4100.0}}) {
    // Drift is the reported position minus the server's. The first report is off by (3, 4, 0), a
    // length of 5; the second by -4000 - 100 = -4100 on x, a length of 4100.
    dispatch(protocol::encode_position_data_payload({r.x, r.y, r.z}), POSITION_DATA_PACKET_ID);
    ASSERT_TRUE(player->last_reported_position.has_value());
    EXPECT_EQ(*player->last_reported_position, (Vec3d{r.x, r.y, r.z}));
    EXPECT_EQ(player->last_position_drift_vector, (Vec3d{r.x - 100.0, r.y - 200.0, 0.0}));
    EXPECT_DOUBLE_EQ(player->last_position_drift, r.drift);
    EXPECT_DOUBLE_EQ(player->last_position_update, 1'800'000'000.5);
    EXPECT_EQ(player->position(), (Vec3d{100.0, 200.0, 50.0}));
  }
  EXPECT_EQ(player->input_counters.position_reports, 2);
}

TEST_F(MovementHandlersTest, NonFinitePositionReportsAreCountedAndLeaveTheDriftAlone) {
  // One good report first, so there are recorded values that a bad one could overwrite.
  dispatch(protocol::encode_position_data_payload({1.0F, 2.0F, 3.0F}), POSITION_DATA_PACKET_ID);
  const auto before_position = player->last_reported_position;
  const auto before_drift = player->last_position_drift_vector;
  const double before_update = player->last_position_update;
  // Time moves on so that a bad report that refreshed the update time would be noticed.
  clock.advance(5.0);

  // Each axis is bad at least once, with NaN and both infinities. The last report is bad on all
  // three and still counts once, which makes four in total.
  const std::vector<Vec3d> bad = {{NaN, 2.0, 3.0}, {1.0, INF, 3.0}, {1.0, 2.0, -INF}, {NaN, NaN, NaN}};
  for (const Vec3d& v : bad) {
    protocol::RuntimePositionData report{static_cast<float>(v[0]), static_cast<float>(v[1]),
                                         static_cast<float>(v[2])};
    dispatch(protocol::encode_position_data_payload(report), POSITION_DATA_PACKET_ID);
  }
  EXPECT_EQ(count("position_nonfinite"), static_cast<long long>(bad.size()));
  EXPECT_EQ(player->last_reported_position, before_position);
  EXPECT_EQ(player->last_position_drift_vector, before_drift);
  EXPECT_DOUBLE_EQ(player->last_position_update, before_update);
  EXPECT_EQ(player->input_counters.position_reports, 1);
}

TEST_F(MovementHandlersTest, ShortBodiesFailInTheDecoderAndChangeNothing) {
  LogCapture capture;
  dispatch(Bytes(14, 0), CLIENT_DATA_PACKET_ID);
  dispatch(Bytes(5, 0), POSITION_DATA_PACKET_ID);
  // A decoding failure ends as a log line naming the packet id and the player. It does not reach
  // the caller and is not counted as an anticheat event.
  EXPECT_TRUE(capture.contains("Error handling packet 4 from Deckard: ClientData payload too short: 14"));
  EXPECT_TRUE(capture.contains("Error handling packet 116 from Deckard: PositionData payload too short: 5"));
  EXPECT_FALSE(player->input_newest_label().has_value());
  EXPECT_FALSE(player->last_reported_position.has_value());
  EXPECT_TRUE(player->anticheat_counts.empty());
}

TEST_F(MovementHandlersTest, JumpDebugLineOnlyWithTheCaptureSwitch) {
  auto data = frame(1);
  data.jump = true;
  data.sprint = true;
  data.primary = true;
  {
    LogCapture capture;
    send_client_data(data);
    EXPECT_FALSE(capture.contains("ClientData jump"));
  }
  server->config.movement_debug_capture = true;
  LogCapture capture;
  // A new label, so that this frame is not a duplicate of the one sent with the switch off.
  data.loop_count = 2;
  send_client_data(data);
  // The input byte 0x90 is jump (0x10) with sprint (0x80), and the action byte 0x01 is primary
  // fire. The text after held= is left open.
  EXPECT_TRUE(capture.contains("ClientData jump Deckard loop=2 input=0x90 action=0x01 held="));
}

TEST(MovementFlagBytes, RawBytesWinAndButtonsPackInWireOrder) {
  protocol::RuntimeClientData data;
  data.up = true;
  data.sprint = true;
  data.secondary = true;
  data.hover = true;
  // Up is 0x01 and sprint 0x80, giving 0x81; secondary and hover together give 0x82 in the action
  // byte.
  EXPECT_EQ(_input_flags(data), 0x81);
  EXPECT_EQ(_action_flags(data), 0x82);
  // Once raw values are set, the buttons above no longer matter. Only the low eight bits are kept,
  // so 0x1FF becomes 0xFF.
  data.input_flags = 0x1FF;
  data.action_flags = 0x04;
  EXPECT_EQ(_input_flags(data), 0xFF);
  EXPECT_EQ(_action_flags(data), 0x04);
}

}  // namespace
}  // namespace tf::test
