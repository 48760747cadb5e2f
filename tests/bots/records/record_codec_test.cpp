/*
 * Checks the binary form in which records cross between the server and its worker. Tables of
 * sample records go through encode and decode and must come back equal, and damaged or
 * hand-written bytes must be refused with RecordDecodeError and an exact message. A record starts
 * with a version byte and a tag byte, followed by its fields in little-endian order, and several
 * tests patch bytes at offsets worked out from that layout. A list that is too long is refused on
 * both sides: the encoder throws std::length_error, the decoder RecordDecodeError.
 */
#include "bots/records/record_codec.h"
#include "bots/records/worker_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record_fixtures.h"

namespace tf::bots {
namespace {

using test::full_entity;
using test::full_frame;
using test::full_intent;
using test::full_player;
using test::full_prefab;
using test::point;
using ::testing::HasSubstr;

// Returns the decoder's message, or an empty string when the bytes were accepted. Only
// RecordDecodeError is caught, so any other exception fails the test.
std::string input_decode_error(const Bytes& bytes) {
  try {
    decode_worker_input(bytes);
  } catch (const RecordDecodeError& error) {
    return error.what();
  }
  return "";
}

// A small frame with every optional present, cheap enough to cut at every byte.
PerceptionFrame small_frame() {
  PerceptionFrame f = full_frame();
  // The lists are kept at two items because the truncation test decodes every prefix, and its cost
  // grows with the square of the record's size.
  f.players.resize(2);
  f.entities.resize(2);
  f.objectives.resize(2);
  f.stimuli.resize(2);
  return f;
}

// Samples for the round trip, with most kinds of record given both filled and default-built, so
// that present and absent optionals and empty lists are all covered. Several ids lie above 32 bits
// to show that they are not narrowed on the way.
std::vector<WorkerInput> input_table() {
  std::vector<WorkerInput> table;
  table.emplace_back(full_frame());
  PerceptionFrame bare;  // required fields only, every optional absent
  bare.frame_id = 1;
  bare.mode_id = "tdm";
  bare.players.push_back(PlayerSnapshot{});
  bare.entities.push_back(EntitySnapshot{});
  bare.objectives.push_back(ObjectiveSnapshot{});
  table.emplace_back(bare);
  table.emplace_back(PerceptionFrame{});
  MapSnapshot snapshot;
  snapshot.map_epoch = std::int64_t{1} << 41;
  snapshot.topology_version = 77;
  snapshot.raw_vxl = {0, 1, 2, 255};
  snapshot.mode_id = "zom";
  snapshot.map_name = "Island.vxl";
  snapshot.changed_cells = {{1, 2, 3, true, 0xA0B0C0, 9.0}, {511, 0, 239, false, 0, 0.0}};
  snapshot.map_directory = "maps";
  snapshot.prefab_geometry = {full_prefab("bunker"), full_prefab("tower")};
  table.emplace_back(snapshot);
  // The same snapshot in its packed shape: the raw bytes are empty, and the compressed bytes and
  // their size are set.
  table.emplace_back(compress_map_snapshot(snapshot));
  table.emplace_back(MapSnapshot{});
  table.emplace_back(MapSnapshotTransferStart{1, std::int64_t{1} << 40, 100, 400, 1, Bytes(16, 0xAB)});
  table.emplace_back(MapSnapshotTransferChunk{std::int64_t{1} << 40, 3, Bytes{9, 8, 7}});
  table.emplace_back(WorldDelta{5, 6, {{7, 8, 9, true, 0x123456, 3.0}}});
  table.emplace_back(WorldDelta{});
  table.emplace_back(WorkerShutdown{});
  table.emplace_back(WorkerShutdown{"recycle"});
  table.emplace_back(PrefabGeometryUpdate{{full_prefab("bunker"), full_prefab("tower")}});
  table.emplace_back(PrefabGeometryUpdate{});
  return table;
}

std::vector<WorkerOutput> output_table() {
  std::vector<WorkerOutput> table;
  table.emplace_back(full_intent());
  table.emplace_back(BotIntent{});  // no look, a none action, no goal
  // Running up to the enumeration's count brings a newly added kind into the round trip without a
  // change here.
  for (int kind = 0; kind < BOT_ACTION_KIND_COUNT; ++kind) {
    BotIntent intent = full_intent();
    intent.action.kind = static_cast<BotActionKind>(kind);
    // The full intent at the top of the table keeps its position, so clearing it here covers the
    // absent case as well.
    intent.action.position.reset();
    table.emplace_back(intent);
  }
  for (int affordance = 0; affordance < MOVEMENT_AFFORDANCE_COUNT; ++affordance) {
    BotIntent intent;
    intent.movement.affordance = static_cast<MovementAffordance>(affordance);
    table.emplace_back(intent);
  }
  // The priorities are named one by one because their values are not consecutive: ROUTINE is 10
  // and COMBAT is 70, so a counting loop with a cast would produce values that do not exist.
  for (auto priority : {BotIntentPriority::ROUTINE, BotIntentPriority::TRAVERSAL, BotIntentPriority::COMBAT,
                        BotIntentPriority::SURVIVAL}) {
    BotIntent intent;
    intent.priority = priority;
    table.emplace_back(intent);
  }
  table.emplace_back(WorkerHeartbeat{});
  table.emplace_back(WorkerHeartbeat{std::int64_t{1} << 42, 12, 3, 4, 5});
  return table;
}

TEST(RecordCodec, EveryRecordRoundTripsEqualAndCanonical) {
  for (const WorkerInput& record : input_table()) {
    const Bytes bytes = encode_worker_input(record);
    const WorkerInput back = decode_worker_input(bytes);
    EXPECT_EQ(back, record) << "input tag " << int(bytes[1]);
    // Equal records are not enough: encoding the decoded record must give the same bytes again, so
    // that nothing is lost that the comparison might overlook.
    EXPECT_EQ(encode_worker_input(back), bytes);
  }
  for (const WorkerOutput& record : output_table()) {
    const Bytes bytes = encode_worker_output(record);
    const WorkerOutput back = decode_worker_output(bytes);
    EXPECT_EQ(back, record);
    EXPECT_EQ(encode_worker_output(back), bytes);
  }
}

TEST(RecordCodec, LargeIdsSurvive) {
  BotIntent intent = full_intent();
  intent.action.request_id = std::int64_t{1} << 40;
  // The two extremes of 64 bits would not survive a detour through a 32-bit integer or a double.
  intent.frame_id = std::numeric_limits<std::int64_t>::max();
  intent.life_id = std::numeric_limits<std::int64_t>::min();
  const auto back = std::get<BotIntent>(decode_worker_output(encode_worker_output(intent)));
  EXPECT_EQ(back.action.request_id, std::int64_t{1} << 40);
  EXPECT_EQ(back.frame_id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(back.life_id, std::numeric_limits<std::int64_t>::min());
}

TEST(RecordCodec, EveryTruncationOfAFrameFails) {
  const Bytes bytes = encode_worker_input(small_frame());
  // Starts at 0, so empty input is included, and stops one byte short of the whole record. Each
  // shorter prefix must throw and not return a half-filled frame.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(decode_worker_input(cut), RecordDecodeError) << n;
  }
  const Bytes full = encode_worker_input(full_frame());
  // The full frame is larger, so only every 97th length is tried.
  for (std::size_t n = 0; n < full.size(); n += 97) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(decode_worker_input(cut), RecordDecodeError) << n;
  }
}

TEST(RecordCodec, RefusesWrongTagsVersionsAndTrailingBytes) {
  Bytes bytes = encode_worker_input(small_frame());
  Bytes wrong = bytes;
  // Tag 7 is a valid tag, but of an output record. The input decoder refuses it with the same
  // message as the unknown tag 99.
  wrong[1] = static_cast<std::uint8_t>(RecordTag::BOT_INTENT);
  EXPECT_THAT(input_decode_error(wrong), HasSubstr("unexpected boundary record type tag 7"));
  wrong[1] = 99;
  EXPECT_THAT(input_decode_error(wrong), HasSubstr("unexpected boundary record type tag 99"));
  // A frame's tag names another input record: its fields do not fit.
  wrong[1] = static_cast<std::uint8_t>(RecordTag::WORLD_DELTA);
  EXPECT_FALSE(input_decode_error(wrong).empty());
  // Both directions are closed: the output decoder refuses an input record, and the input decoder
  // refuses an output record.
  EXPECT_THROW(decode_worker_output(bytes), RecordDecodeError);
  EXPECT_THROW(decode_worker_input(encode_worker_output(full_intent())), RecordDecodeError);

  wrong = bytes;
  wrong[0] = 2;
  EXPECT_EQ(input_decode_error(wrong), "unsupported boundary record version 2");
  wrong = bytes;
  // A single surplus byte is enough for refusal, even though the record before it is complete and
  // valid.
  wrong.push_back(0);
  EXPECT_EQ(input_decode_error(wrong), "boundary record has trailing bytes");
}

// Bytes of one VoxelChange inside a WorldDelta, written by hand.
Bytes delta_bytes(std::uint32_t count, std::int64_t x, std::uint8_t solid, double health) {
  // Built without the encoder, so that values can be written which the record types could not
  // hold, such as a switch of 2 or an x beyond 32 bits. The count is written independently of the
  // single cell that follows, so it may promise more than is there.
  Bytes out = {RECORD_CODEC_VERSION, static_cast<std::uint8_t>(RecordTag::WORLD_DELTA)};
  auto put = [&out](std::uint64_t v, int n) {
    // Low byte first: put(5, 8) writes 5 and then seven zero bytes.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(1, 8);  // map epoch
  put(2, 8);  // topology version
  put(count, 4);
  put(static_cast<std::uint64_t>(x), 8);
  put(4, 8);
  put(5, 8);
  out.push_back(solid);
  put(0xFF00FF, 8);
  // Copies the bit pattern unchanged, so NaN and infinity reach the decoder as they are.
  put(std::bit_cast<std::uint64_t>(health), 8);
  return out;
}

TEST(RecordCodec, RefusesValuesOutsideTheirFields) {
  // The control case: with ordinary values the same helper decodes, so each refusal below is due
  // to the one value that was altered.
  ASSERT_EQ(std::get<WorldDelta>(decode_worker_input(delta_bytes(1, 3, 1, 9.0))).changed_cells.at(0).x, 3);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"NaN health", delta_bytes(1, 3, 1, std::nan("")), "boundary record holds a non-finite number"},
      {"infinite health", delta_bytes(1, 3, 1, std::numeric_limits<double>::infinity()),
       "boundary record holds a non-finite number"},
      {"switch 2", delta_bytes(1, 3, 2, 9.0), "boundary record holds an invalid switch value 2"},
      {"x beyond 32 bits", delta_bytes(1, std::int64_t{1} << 40, 1, 9.0),
       "boundary record integer 1099511627776 is out of range"},
      {"count beyond the bytes", delta_bytes(0xFFFFFFFF, 3, 1, 9.0), "boundary record is truncated"},
      {"count of two, one given", delta_bytes(2, 3, 1, 9.0), "boundary record is truncated"},
  };
  // One cell takes 3 * 8 + 1 + 8 + 8 = 41 bytes. A count of two would need 82 and finds 41, and a
  // count of 0xFFFFFFFF has to end in the same plain refusal.
  for (const Case& c : cases) EXPECT_EQ(input_decode_error(c.bytes), c.message) << c.name;

  BotIntent intent;
  // The finite-number rule holds for output records too, not just for the health of a voxel.
  intent.movement.direction.x = std::nan("");
  EXPECT_THROW(decode_worker_output(encode_worker_output(intent)), RecordDecodeError);
  intent = BotIntent{};
  Bytes priority = encode_worker_output(intent);
  // The priority follows the action; find its i64 10 from the end of the fixed tail.
  const std::size_t tail = 1 + 1 + 1 + 4 + 4 + 8 + 4;  // priority is followed by these fields
  // The tail is 23 bytes, so the 8-byte priority begins 31 bytes from the end with its low byte.
  // Finding 10, the value of ROUTINE, there confirms the offset before it is patched. If a field
  // is added after the priority, this assertion fails first and the sum above must be adjusted.
  ASSERT_EQ(priority[priority.size() - tail - 8], 10);
  priority[priority.size() - tail - 8] = 11;
  // The lambda is called on the spot to turn the exception into its text. If nothing is thrown it
  // gives an empty string, which fails the comparison.
  EXPECT_EQ(
      [&] {
        try {
          decode_worker_output(priority);
        } catch (const RecordDecodeError& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      "boundary record holds an unknown intent priority 11");
}

TEST(RecordCodec, ListBoundsHoldBothWays) {
  PerceptionFrame frame;
  frame.mode_id = "tdm";
  frame.players.resize(MAX_FRAME_PLAYERS + 1);
  // The sender is stopped first: one player over the bound throws before any bytes are returned.
  EXPECT_THROW(encode_worker_input(frame), std::length_error);
  frame.players.resize(1);
  Bytes bytes = encode_worker_input(frame);
  // The players' count follows the version, the tag, seven 8-byte fields and the mode text.
  const std::size_t count_at = 2 + 7 * 8 + 4 + frame.mode_id.size();
  ASSERT_EQ(bytes[count_at], 1);
  // For the mode "tdm" the offset is 2 + 56 + 4 + 3 = 65, the low byte of a 4-byte count, so one
  // write turns 1 into 33. The bytes of only one player follow, yet the message names the bound,
  // which shows that the count is checked before the items are read.
  bytes[count_at] = MAX_FRAME_PLAYERS + 1;
  EXPECT_EQ(input_decode_error(bytes), "boundary record list of 33 items exceeds its bound of 32");
}

// The construct geometry crosses the worker pipe as one record: the most the
// director hands over (20 construct models of 256 cells, its loader's limits)
// fits one packet, and one model more is refused.
TEST(RecordCodec, TheLargestGeometryUpdateFitsOnePacket) {
  PrefabGeometry largest = full_prefab("prefab_largest");
  // Every yaw gets the full 256 cells, so the record is as large as these limits allow. The block
  // count is set to match.
  for (auto& cells : largest.cells_by_yaw) cells.assign(256, {-300, 300, -300});
  largest.block_count = 256;
  PrefabGeometryUpdate update;
  update.prefab_geometry.assign(20, largest);
  const Bytes bytes = encode_worker_input(update);
  // The extra 1 leaves room for one more byte in the packet besides the record itself.
  EXPECT_LT(bytes.size() + 1, WORKER_PACKET_LIMIT);
  EXPECT_EQ(std::get<PrefabGeometryUpdate>(decode_worker_input(bytes)), update);

  // The 21st model breaks the bound on the list, so the encoder throws instead of producing a
  // larger packet.
  update.prefab_geometry.push_back(largest);
  EXPECT_THROW(encode_worker_input(update), std::length_error);
}

// Pins the text and the position of each enumerator in both directions. The arrays are indexed by
// the enumerator's number, so reordering or renaming one breaks the test, and a new enumerator
// needs its text added at the same place.
TEST(RecordEnumerations, ValuesAreTheSystemsTexts) {
  const char* stimuli[] = {"shot",      "explosion",  "block_destroyed", "footstep",
                           "objective", "deployable", "team_sighting"};
  for (int i = 0; i < STIMULUS_KIND_COUNT; ++i) {
    EXPECT_EQ(stimulus_kind_value(static_cast<StimulusKind>(i)), stimuli[i]);
    EXPECT_EQ(parse_stimulus_kind(stimuli[i]), static_cast<StimulusKind>(i));
  }
  const char* actions[] = {"none",       "fire", "reload",       "melee",  "build",
                           "build_line", "mine", "place_prefab", "deploy", "oriented"};
  for (int i = 0; i < BOT_ACTION_KIND_COUNT; ++i) {
    EXPECT_EQ(bot_action_kind_value(static_cast<BotActionKind>(i)), actions[i]);
    EXPECT_EQ(parse_bot_action_kind(actions[i]), static_cast<BotActionKind>(i));
  }
  const char* affordances[] = {"walk",       "swim",         "crouch",        "jump",
                               "drop",       "jetpack",      "jetpack_climb", "breach",
                               "build_step", "build_bridge", "place_prefab"};
  for (int i = 0; i < MOVEMENT_AFFORDANCE_COUNT; ++i) {
    EXPECT_EQ(movement_affordance_value(static_cast<MovementAffordance>(i)), affordances[i]);
    EXPECT_EQ(parse_movement_affordance(affordances[i]), static_cast<MovementAffordance>(i));
  }
  // Parsing is case-sensitive, and a text that is not known gives an empty optional instead of a
  // default kind.
  EXPECT_FALSE(parse_bot_action_kind("Fire"));
  EXPECT_EQ(bot_intent_priority_from(70), BotIntentPriority::COMBAT);
  // Only the defined numbers convert to a priority, and 0 is not one of them.
  EXPECT_FALSE(bot_intent_priority_from(0));
}

// Fixes the values a field has when nobody sets it. They are not uniform: the frame, life and
// transfer ids start at -1 but the request id at 0, and the last action counts as accepted
// although there was none. Code that tests for "not set" has to use the value that belongs to the
// field.
TEST(RecordDefaults, MatchTheBoundaryConventions) {
  const PlayerSnapshot human;
  EXPECT_EQ(human.last_action_kind, "");
  EXPECT_EQ(human.last_action_reason, "");
  EXPECT_TRUE(human.last_action_accepted);
  EXPECT_EQ(human.last_action_frame, -1);
  EXPECT_EQ(human.last_action_request_id, 0);
  EXPECT_EQ(WorkerShutdown{}.reason, "server shutdown");
  EXPECT_EQ(PerceptionFrame{}.behavior_version, "classic");
  const BotIntent intent;
  EXPECT_EQ(intent.action.kind, BotActionKind::NONE);
  EXPECT_EQ(intent.priority, BotIntentPriority::ROUTINE);
  EXPECT_EQ(intent.life_id, -1);
  EXPECT_EQ(intent.movement.walk_drop, 1);
  EXPECT_TRUE(intent.movement.jetpack_thrust);
  EXPECT_EQ(ObjectiveSnapshot{}.expires_in, -1.0);
  EXPECT_EQ(WorkerHeartbeat{}.snapshot_transfer_id, -1);
}

}  // namespace
}  // namespace tf::bots
