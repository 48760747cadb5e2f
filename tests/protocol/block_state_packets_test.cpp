/*
 * Pins the byte layout, health rounding and batching of block state bodies, and the paint and
 * damage packets built from shade and hit rows. Literal rows go into the encoders and the results
 * are compared with hand-written bytes or fields. The two layout tests fix the offsets that the
 * batching test then uses to read row counts back through read_i32.
 */
#include "protocol/block_state_packets.h"

#include "protocol/packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tf::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::int32_t read_i32(const Bytes& b, std::size_t at) {
  return static_cast<std::int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                   (static_cast<std::uint32_t>(b[at + 3]) << 24));
}

TEST(BlockStatePackets, UserRowLayout) {
  const std::vector<BlockUserRow> rows{{10, 20, 30, 9.0}};
  const Bytes expected{0x26, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x0A, 0, 0x14, 0, 0x1E, 0, 0x24, 0, 0, 0, 0};
  EXPECT_EQ(encode_block_manager_state(rows), expected);
}

TEST(BlockStatePackets, DamagedRowLayoutStoresBlueFirst) {
  const std::vector<BlockDamagedRow> damaged{{10, 20, 30, 2.125, 200, 100, 50}};
  const Bytes expected{0x26, 0x01, 0,    0, 0, 0x0A, 0, 0x14, 0, 0x1E, 0, 0x09,
                       0x32, 0x64, 0xC8, 0, 0, 0,    0, 0,    0, 0,    0};
  EXPECT_EQ(encode_block_manager_state({}, damaged), expected);
}

// User health rounds up, so 9.1 (36.4 quarters) gives 37, yet a 1e-12 excess over 2.25 stays at 9.
// Both conversions keep the result within 1 to 255.
TEST(BlockStatePackets, HealthQuarters) {
  const std::vector<std::pair<double, int>> user = {{9.0, 36},   {9.1, 37},   {0.1, 1},  {0.0, 1},
                                                    {63.9, 255}, {64.0, 255}, {-3.0, 1}, {2.25 + 1e-12, 9}};
  for (auto [health, q] : user) EXPECT_EQ(user_health_quarters(health), q) << health;
  const std::vector<std::pair<double, int>> remaining = {
      {2.125, 9}, {2.375, 10}, {2.0, 8}, {0.1, 1}, {70.0, 255}};
  for (auto [health, q] : remaining) EXPECT_EQ(remaining_health_quarters(health), q) << health;
}

TEST(BlockStatePackets, BatchesUserRowsBeforeDamagedRows) {
  std::vector<BlockUserRow> users;
  for (int i = 0; i < 300; ++i) users.push_back({i, 1, 2, 9.0});
  std::vector<BlockDamagedRow> damaged;
  for (int i = 0; i < 5; ++i) damaged.push_back({i, 3, 4, 1.0, 1, 2, 3});

  auto bodies = block_state_packets(users, damaged);
  ASSERT_EQ(bodies.size(), 4U);
  // Pairs of damaged and user counts: 300 user rows split as 128 + 128 + 44, and damaged rows
  // start a body of their own.
  const std::vector<std::pair<int, int>> counts = {{0, 128}, {0, 128}, {0, 44}, {5, 0}};
  int first_x = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const Bytes& b = bodies[i];
    auto [d, u] = counts[i];
    ASSERT_EQ(b.size(), static_cast<std::size_t>(13 + 10 * d + 7 * u)) << i;
    EXPECT_EQ(read_i32(b, 1), d);
    EXPECT_EQ(read_i32(b, 5 + 10 * d), u);
    if (u > 0) {
      // Rows keep their order across bodies.
      EXPECT_EQ(b[9 + 10 * d], first_x & 0xFF);
      first_x += u;
    }
  }

  // A row limit of 0 still makes progress, with one row per body.
  EXPECT_EQ(block_state_packets(users, {}, 0).size(), 300U);
  EXPECT_EQ(block_state_packets(users, {}, 10000).size(), 1U);
  EXPECT_TRUE(block_state_packets({}, {}).empty());
}

TEST(BlockStatePackets, ShadeAndHitReplays) {
  // Colour channels wrap to a byte, so 300 becomes 44 and -1 becomes 255, while a negative loop
  // count becomes 0.
  const std::vector<BlockShadeRow> shades{{1, 2, 3, 300, 20, -1}};
  auto paints = block_shade_packets(shades, -5);
  ASSERT_EQ(paints.size(), 1U);
  EXPECT_EQ(paints[0].loop_count, 0);
  EXPECT_EQ(paints[0].x, 1);
  EXPECT_EQ(paints[0].z, 3);
  EXPECT_EQ(paints[0].color, (Color{44, 20, 255}));
  EXPECT_EQ(block_shade_packets(shades, 77)[0].loop_count, 77);

  // One replay row yields one Damage per listed amount, in order.
  const std::vector<BlockHitReplay> replays{{7, 8, 9, {1.5, 0.25}}};
  auto damages = block_hit_replay_packets(replays, 3);
  ASSERT_EQ(damages.size(), 2U);
  const Damage& first = damages[0];
  EXPECT_EQ(first.player_id, 3);
  EXPECT_EQ(first.causer_id, 3);
  EXPECT_EQ(first.type, 6);
  EXPECT_EQ(first.damage, 1.5F);
  EXPECT_EQ(first.chunk_check, 0);
  EXPECT_EQ(first.seed, 0);
  EXPECT_EQ(first.position, (Vec3{7.0F, 8.0F, 9.0F}));
  EXPECT_EQ(damages[1].damage, 0.25F);
}

}  // namespace
}  // namespace tf::protocol
