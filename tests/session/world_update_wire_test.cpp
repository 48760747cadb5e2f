/*
 * Checks the byte-level helpers that take a serialized WorldUpdate apart and rebuild it for a
 * recipient, and the functions that compute ping values for humans and bots. The snapshot tests
 * build packets with snapshot() and entity_row(), parse them into prefix, rows and tail, and pass
 * those pieces to the splitter, the tail filter or the owner-packet builder. Results are compared
 * with bytes and offsets worked out in the test. Malformed input gives no value, an empty tail or
 * an exception, depending on the helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "protocol/packets.h"
#include "session/world_update_replication.h"
#include "session/world_update_wire.h"

namespace tf::test {
namespace {

using protocol::WORLD_UPDATE_HEADER_SIZE;
using protocol::WORLD_UPDATE_PLAYER_ROW_SIZE;
using protocol::WORLD_UPDATE_PLAYER_TOOL_OFFSET;

// Reads fixed offsets instead of calling parse_world_update(), so the parser is not used to check
// its own results.
int row_count(const Bytes& part) {
  return part[5] | (part[6] << 8);
}

int loop_of(const Bytes& part) {
  // Little-endian: the default loop 1234 is stored as 0xD2, 0x04, 0, 0, since 210 + 4 * 256 =
  // 1234.
  return static_cast<int>(part[1] | (part[2] << 8) | (part[3] << 16) | (part[4] << 24));
}

std::vector<int> row_ids(const Bytes& part) {
  std::vector<int> ids;
  for (int i = 0; i < row_count(part); ++i)
    ids.push_back(part[WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE]);
  return ids;
}

// A snapshot of players 1..n with tool 6, plus the given turrets and entity rows.
Bytes snapshot(int players, std::vector<protocol::WorldUpdateTurretRow> turrets = {},
               std::vector<Bytes> entities = {}, int loop = 1234) {
  protocol::WorldUpdate update;
  update.loop_count = loop;
  // Ids run from 1 without gaps, so row i holds player i + 1 and a test can patch a chosen row by
  // its offset. With 0 players only the header and the tail remain.
  for (int id = 1; id <= players; ++id) {
    protocol::WorldUpdatePlayerRow row;
    row.player_id = static_cast<std::uint8_t>(id);
    row.tool_id = 6;
    row.health = 100;
    update.players.push_back(row);
  }
  update.entity_rows = std::move(entities);
  update.rocket_turrets = std::move(turrets);
  return update.generate();
}

Bytes entity_row(int wire_id, int ints, int floats) {
  // An entity row has a fixed part plus 4 bytes per int and 2 per float, so 1 int and 2 floats add
  // 8 bytes. The counts at bytes 30 and 31 must agree with that length, because the next row is
  // found through them.
  Bytes row(protocol::WORLD_UPDATE_ENTITY_ROW_SIZE + 4 * ints + 2 * floats, 0x5A);
  // The signed id is written as its low 16 bits, low byte first: -25536 becomes 0x40, 0x9C, the
  // same bytes as 40000.
  row[0] = static_cast<std::uint8_t>(wire_id & 0xFF);
  row[1] = static_cast<std::uint8_t>((wire_id >> 8) & 0xFF);
  row[30] = static_cast<std::uint8_t>(ints);
  row[31] = static_cast<std::uint8_t>(floats);
  return row;
}

TEST(WorldUpdateWire, ParsesRowsAndTailAndRefusesMalformedSnapshots) {
  const Bytes good = snapshot(3, {{protocol::wire_entity_id(40000), 10.0F, 5.0F}});
  const auto view = parse_world_update(good);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->prefix.size(), WORLD_UPDATE_PREFIX_SIZE);
  ASSERT_EQ(view->rows.size(), 3U);
  EXPECT_EQ(view->rows[2][0], 3);
  // Entity count, turret count and one turret row of 6 bytes.
  EXPECT_EQ(view->tail.size(), 2U + 2U + 6U);

  Bytes duplicate = snapshot(2);
  // Gives the second row the id of the first.
  duplicate[WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE] = 1;
  Bytes wrong_id = good;
  wrong_id[0] = 3;
  Bytes no_room_for_tail = snapshot(2);
  // An empty tail takes four bytes, so cutting one leaves too few for its two counts.
  no_room_for_tail.resize(no_room_for_tail.size() - 1);
  Bytes counted_past_end = snapshot(1);
  // The header now claims two rows, while the bytes hold one row and the tail.
  counted_past_end[5] = 2;
  // The six-byte case stops in the middle of the two-byte row count.
  const std::vector<Bytes> malformed = {
      {}, Bytes(good.begin(), good.begin() + 6), wrong_id, duplicate, no_room_for_tail, counted_past_end};
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    EXPECT_FALSE(parse_world_update(malformed[i]).has_value()) << "case " << i;
  }
}

TEST(WorldUpdateWire, SplitsObserverRowsIntoPartsThatFitTheLimit) {
  struct Case {
    int rows;
    int limit;
    std::size_t tail_size;
    std::vector<int> counts;
  };
  const std::vector<Case> cases = {
      // 30 other players at the default limit: 23 beside the empty tail, then 7.
      {30, 1329, 4, {23, 7}},
      {23, 1329, 4, {23}},
      {0, 1329, 4, {0}},
      // A tail longer than the room leaves the first part with the tail alone.
      {5, 1329, 1400, {0, 5}},
      // A tail that takes most of the room pushes rows into further parts.
      {30, 1329, 1000, {5, 23, 2}},
      // A limit too small for one row still moves one row per part.
      {3, 40, 4, {0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const Bytes data = snapshot(c.rows);
    const auto view = parse_world_update(data);
    ASSERT_TRUE(view.has_value());
    Bytes tail(c.tail_size, 0);
    const std::vector<Bytes> parts = split_observer_parts(view->prefix, view->rows, tail, c.limit);
    std::vector<int> counts;
    std::vector<int> ids;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Bytes& part = parts[i];
      counts.push_back(row_count(part));
      EXPECT_EQ(loop_of(part), 1234);
      // The real tail travels once, in the first part. Further parts end in the minimal trailer,
      // which keeps each a complete packet.
      const std::size_t expected_tail = i == 0 ? c.tail_size : WORLD_UPDATE_TRAILER_MIN_SIZE;
      EXPECT_EQ(part.size(),
                WORLD_UPDATE_HEADER_SIZE + row_count(part) * WORLD_UPDATE_PLAYER_ROW_SIZE + expected_tail);
      // Every part fits the limit, unless the tail alone is already larger
      // or the limit cannot hold a single row.
      const bool tail_alone_too_big =
          WORLD_UPDATE_HEADER_SIZE + c.tail_size > static_cast<std::size_t>(c.limit);
      const bool one_row_fits = static_cast<std::size_t>(c.limit) >= WORLD_UPDATE_HEADER_SIZE +
                                                                         WORLD_UPDATE_PLAYER_ROW_SIZE +
                                                                         WORLD_UPDATE_TRAILER_MIN_SIZE;
      if (one_row_fits && !(i == 0 && tail_alone_too_big)) {
        EXPECT_LE(part.size(), static_cast<std::size_t>(c.limit));
      }
      // Gathered across all parts, so the comparison below also catches a row lost or doubled at a
      // boundary.
      for (int id : row_ids(part)) ids.push_back(id);
    }
    EXPECT_EQ(counts, c.counts) << c.rows << " rows, limit " << c.limit << ", tail " << c.tail_size;
    std::vector<int> all(c.rows);
    for (int i = 0; i < c.rows; ++i) all[i] = i + 1;
    EXPECT_EQ(ids, all) << "rows keep their wire order";
  }
}

TEST(WorldUpdateWire, TailLosesHeldEntitiesAndTurrets) {
  const auto turret = [](long long id) {
    return protocol::WorldUpdateTurretRow{protocol::wire_entity_id(id), 45.0F, -10.0F};
  };
  // The held id appears as an entity and as a turret. Its entity row has 8 extra bytes, so the
  // filter has to step over a row of variable length to reach entity 12.
  const Bytes data =
      snapshot(1, {turret(40000), turret(7)}, {entity_row(-25536, 1, 2), entity_row(12, 0, 0)});
  const auto view = parse_world_update(data);
  ASSERT_TRUE(view.has_value());

  // Turret 40000 is known to the client as -25536, the id CreateEntity wrote.
  EXPECT_EQ(protocol::wire_entity_id(40000), -25536);
  const Bytes kept_all = filter_world_update_tail(view->tail, {});
  EXPECT_EQ(kept_all, Bytes(view->tail.begin(), view->tail.end()));

  const Bytes filtered = filter_world_update_tail(view->tail, {-25536});
  Bytes expected;
  // Both counts must fall from 2 to 1 together with the removed rows, or a reader would run past
  // the end.
  expected.insert(expected.end(), {1, 0});
  const Bytes kept_entity = entity_row(12, 0, 0);
  expected.insert(expected.end(), kept_entity.begin(), kept_entity.end());
  expected.insert(expected.end(), {1, 0});
  // Turret 7 was written last, so its row is the final 6 bytes of the tail.
  const std::size_t turret_at = view->tail.size() - 6;
  expected.insert(expected.end(), view->tail.begin() + static_cast<long>(turret_at), view->tail.end());
  EXPECT_EQ(filtered, expected);

  // Malformed tails are replaced whole rather than sent unfiltered.
  const Bytes empty(std::begin(WORLD_UPDATE_EMPTY_TRAILER), std::end(WORLD_UPDATE_EMPTY_TRAILER));
  // Two bytes of count and 18 of the first entity row, which is longer than that.
  Bytes truncated_entity(view->tail.begin(), view->tail.begin() + 20);
  Bytes turret_overrun(view->tail.begin(), view->tail.end());
  // A surplus byte is refused too: the turret rows must end exactly where the tail ends.
  turret_overrun.push_back(0);
  Bytes turret_short(view->tail.begin(), view->tail.end() - 1);
  for (const Bytes& bad : {Bytes{0, 0}, truncated_entity, turret_overrun, turret_short}) {
    // No row has the held id 5, yet the tail is still replaced, so the structure is checked even
    // when there is nothing to remove. The two-byte case lacks the turret count.
    EXPECT_EQ(filter_world_update_tail(bad, {5}), empty);
  }
}

TEST(WorldUpdateWire, OwnerPacketCarriesOneMaskedRowAndTheGivenLoop) {
  const Bytes data = snapshot(3, {{protocol::wire_entity_id(9), 1.0F, 2.0F}}, {}, 500);
  const auto view = parse_world_update(data);
  ASSERT_TRUE(view.has_value());
  // Row index 1 is player 2. Loop 480 differs from the snapshot's own 500, which shows that the
  // header is restamped and not copied.
  const Bytes packet = make_owner_packet(view->prefix, 480, view->rows[1]);
  // The snapshot's turret is not carried over; the packet ends in an empty four-byte tail.
  ASSERT_EQ(packet.size(), WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + 4);
  EXPECT_EQ(packet[0], protocol::WorldUpdate::ID);
  EXPECT_EQ(loop_of(packet), 480);
  EXPECT_EQ(row_count(packet), 1);
  EXPECT_EQ(packet[WORLD_UPDATE_HEADER_SIZE], 2);
  EXPECT_EQ(packet[WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_TOOL_OFFSET], 255);
  EXPECT_EQ(data[WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + WORLD_UPDATE_PLAYER_TOOL_OFFSET],
            6)
      << "the shared snapshot is not touched";
  EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), Bytes(4, 0));
  // A negative loop is clamped to 0.
  EXPECT_EQ(loop_of(make_owner_packet(view->prefix, -3, view->rows[0])), 0);
}

TEST(WorldUpdateWire, MaskOwnerToolCopiesOnlyWhenItChangesAByte) {
  const Bytes data = snapshot(3);
  const auto masked = mask_owner_tool(data, 2);
  ASSERT_TRUE(masked.has_value());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const bool tool_byte =
        i == WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + WORLD_UPDATE_PLAYER_TOOL_OFFSET;
    EXPECT_EQ((*masked)[i], tool_byte ? 255 : data[i]) << "byte " << i;
  }
  // No value means there was nothing to change, so the input bytes can be used as they are.
  EXPECT_FALSE(mask_owner_tool(*masked, 2).has_value()) << "already masked";
  EXPECT_FALSE(mask_owner_tool(data, 9).has_value()) << "no such row";
  EXPECT_FALSE(mask_owner_tool(Bytes{4, 1, 2, 3}, 1).has_value()) << "not a WorldUpdate";

  Bytes truncated = data;
  // The header still counts three rows, but only one is left.
  truncated.resize(WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE);
  Bytes duplicate = data;
  // The third row takes id 1. The row to mask, player 2, comes earlier and is unique, so the check
  // must go on past the match.
  duplicate[WORLD_UPDATE_HEADER_SIZE + 2 * WORLD_UPDATE_PLAYER_ROW_SIZE] = 1;
  const std::vector<std::pair<Bytes, std::string>> refused = {
      {truncated, "truncated WorldUpdate player section"}, {duplicate, "duplicate player id in WorldUpdate"}};
  for (const auto& [bytes, message] : refused) {
    try {
      (void)mask_owner_tool(bytes, 2);
      // Records the failure without leaving the test, so the next case still runs.
      ADD_FAILURE() << "expected: " << message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(WorldUpdatePing, HumanPingIsTheRoundedCappedRoundTrip) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves go to the even neighbour, so 42.5 gives 42 and 43.5 gives 44. Missing, non-finite and
  // negative times count as 0, and 1234.6 is cut to 999.
  const std::vector<std::pair<std::optional<double>, int>> cases = {
      {std::nullopt, 0}, {nan, 0},   {inf, 0},   {-inf, 0},    {0.0, 0},     {-12.0, 0},   {0.4, 0},
      {0.6, 1},          {42.5, 42}, {43.5, 44}, {998.6, 999}, {999.0, 999}, {1234.6, 999}};
  for (const auto& [rtt, ping] : cases) {
    EXPECT_EQ(human_ping_ms(rtt), ping) << (rtt ? std::to_string(*rtt) : "none");
  }
}

TEST(WorldUpdatePing, BotPingIsStablePerBucketAndDriftsSlowly) {
  const std::vector<std::pair<std::string, int>> bots = {
      {"Bot Alpha", 1}, {"Bot Alpha", 2}, {"Kestrel", 17}, {"", 0}, {"\xC3\xA9lan", 31}, {"bad\xFF", 8}};
  for (const auto& [name, id] : bots) {
    int previous = bot_ping_ms(name, id, 0);
    EXPECT_EQ(bot_ping_ms(name, id, -500), previous) << "negative loops count as 0";
    for (long long bucket = 0; bucket < 40; ++bucket) {
      const int first = bot_ping_ms(name, id, bucket * BOT_PING_BUCKET_LOOPS);
      EXPECT_GE(first, BOT_PING_BASE_MIN_MS - BOT_PING_JITTER_MS);
      EXPECT_LE(first, BOT_PING_BASE_MAX_MS + BOT_PING_JITTER_MS);
      // 119 loops after the start of a bucket still falls in the same bucket, so the ping must not
      // move.
      EXPECT_EQ(bot_ping_ms(name, id, bucket * BOT_PING_BUCKET_LOOPS + 119), first)
          << name << " bucket " << bucket;
      // Each value lies within one jitter of the bot's fixed base, so two buckets can differ by at
      // most twice the jitter. For bucket 0 the difference is 0, as previous was taken at loop 0.
      EXPECT_LE(std::abs(first - previous), 2 * BOT_PING_JITTER_MS) << name << " bucket " << bucket;
      previous = first;
    }
  }
  // An invalid byte hashes as "?", so such a name pings like its "?" twin.
  for (long long loop : {0LL, 500LL, 7000LL})
    EXPECT_EQ(bot_ping_ms("bad\xFF", 8, loop), bot_ping_ms("bad?", 8, loop));
  // The ping depends on the name and the id, not only on time.
  std::set<int> seen;
  // Name and loop are held fixed, so the spread comes from the id alone. The bound is loose
  // because different ids may share a ping.
  for (int id = 0; id < 32; ++id) seen.insert(bot_ping_ms("Bot", id, 0));
  EXPECT_GT(seen.size(), 4U);
}

}  // namespace
}  // namespace tf::test
