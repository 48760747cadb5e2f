/*
 * Pins the exact cells and damages that footprint() yields for a damage type, centre, base damage
 * and seed, then checks the helpers around it. iter_damageable() filters a footprint down to the
 * cells that can be hit, wire_damage() fits an amount to the Damage packet, and the dim functions
 * darken a colour. The expected amounts are whole quarters, which binary floating point holds
 * exactly, so the tests compare without a tolerance. They also index into the results, so the
 * order of cells matters as much as their number.
 */
#include "terrain/block_damage_footprint.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <vector>

#include "protocol/packets_combat.h"

namespace tf {
namespace {

// The centre goes to the nearest cell, 50.5 up to 51. The list starts in the lowest z layer, 48,
// at x 98: offsets -2, -1 and -3 give 4 + 1 + 9 = 14, under 16, while a y offset of -2 would give
// 17.
TEST(BlockDamageFootprint, GrenadeRadiusExample) {
  auto pairs = footprint(7, 100.4, 200.6, 50.5, 5.0, 0);
  ASSERT_EQ(pairs.size(), 251U);
  const Cell centre{100, 201, 51};
  const std::vector<FootprintCell> first = {{{98, 200, 48}, 2.5}, {{98, 201, 48}, 2.5}, {{98, 202, 48}, 1.5}};
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(pairs[i].cell, first[i].cell) << i;
    EXPECT_EQ(pairs[i].damage, first[i].damage) << i;
  }
  int centre_hits = 0;
  for (const auto& p : pairs) {
    if (p.cell == centre) {
      EXPECT_EQ(p.damage, 5.25);
      ++centre_hits;
    }
  }
  EXPECT_EQ(centre_hits, 1);
}

// Each size is the count of integer offsets whose squared length is strictly below r * r, for r
// from 2 to 8. With r = 2 that is the 27 offsets of squared length 3 or less.
TEST(BlockDamageFootprint, RadiusSizes) {
  const std::vector<std::pair<int, std::size_t>> by_type = {{22, 27}, {10, 93},   {7, 251},  {39, 485},
                                                            {9, 895}, {19, 1365}, {16, 2103}};
  for (auto [type, size] : by_type) EXPECT_EQ(footprint(type, 0, 0, 0, 1.0).size(), size) << type;
}

TEST(BlockDamageFootprint, LargestRadiusMatchesReferenceDraws) {
  auto pairs = footprint(41, 10.0, 20.0, 30.0, 7.25, 77);
  ASSERT_EQ(pairs.size(), 2103U);
  double total = 0;
  for (const auto& p : pairs) total += p.damage;
  // Quarters of this size add up without rounding, so the sum is exact in whatever order the cells
  // come.
  EXPECT_EQ(total, 8542.25);
  EXPECT_EQ(pairs[1000].cell, (Cell{7, 14, 30}));
  EXPECT_EQ(pairs[1000].damage, 2.5);
  EXPECT_EQ(pairs.back().cell, (Cell{13, 22, 37}));
  EXPECT_EQ(pairs.back().damage, 0.75);
}

// The first cells of type 3 step through z fastest, whereas those of the round footprint above
// step through y. Its damage varies from cell to cell; type 31 gives the base amount unchanged.
TEST(BlockDamageFootprint, CubeFootprints) {
  auto spade = footprint(3, 0, 0, 0, 7.5, 0);
  ASSERT_EQ(spade.size(), 27U);
  EXPECT_EQ(spade[0].cell, (Cell{-1, -1, -1}));
  EXPECT_EQ(spade[1].cell, (Cell{-1, -1, 0}));
  EXPECT_EQ(spade[2].cell, (Cell{-1, -1, 1}));
  EXPECT_EQ(spade[0].damage, 11.75);
  EXPECT_EQ(spade[1].damage, 11.5);
  EXPECT_EQ(spade[2].damage, 9.75);

  auto zombie = footprint(17, 5, 5, 5, 2.0, 200);
  double total = 0;
  for (const auto& p : zombie) total += p.damage;
  EXPECT_EQ(total, 138.0);
  EXPECT_EQ(zombie[26].damage, 9.0);

  for (const auto& p : footprint(31, 0, 0, 0, 7.5, 9)) EXPECT_EQ(p.damage, 7.5);
}

TEST(BlockDamageFootprint, FixedShapes) {
  auto column = footprint(2, 3.2, 4.0, 0.0, 5.0);
  ASSERT_EQ(column.size(), 3U);
  EXPECT_EQ(column[0].cell, (Cell{3, 4, -1}));
  EXPECT_EQ(column[2].cell, (Cell{3, 4, 1}));
  // The cell at z -1 is outside the map, so two of the three remain.
  auto kept = iter_damageable(column);
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].cell, (Cell{3, 4, 0}));

  auto machete = footprint(35, 1, 1, 238, 2.0);
  ASSERT_EQ(machete.size(), 2U);
  auto machete_kept = iter_damageable(machete);
  ASSERT_EQ(machete_kept.size(), 1U);
  EXPECT_EQ(machete_kept[0].cell, (Cell{1, 1, 238}));

  // Halves round up, not away from zero: -0.5 gives 0, while -0.6 gives -1. retail_round() treats
  // negative halves differently.
  auto single = footprint(6, -0.5, -0.6, 10.49, 1.0);
  ASSERT_EQ(single.size(), 1U);
  EXPECT_EQ(single[0].cell, (Cell{0, -1, 10}));
}

TEST(BlockDamageFootprint, UnknownAndNoneTypes) {
  for (int type : {20, 27, 32, -1, 44, 1000}) {
    EXPECT_TRUE(footprint(type, 1, 1, 1, 5.0).empty()) << type;
    EXPECT_FALSE(is_native(type)) << type;
  }
  // A type may be known with the kind "none", like 20, or have no kind at all, like 44. Both give
  // an empty footprint, as does an infinite coordinate.
  EXPECT_FALSE(footprint_kind(44).has_value());
  EXPECT_EQ(footprint_kind_name(footprint_kind(20)->kind), "none");
  EXPECT_TRUE(is_native(6));
  EXPECT_TRUE(footprint(7, std::numeric_limits<double>::infinity(), 1, 1, 5.0).empty());
}

TEST(BlockDamageFootprint, SeedsReduceToLowByte) {
  auto same = [](int a, int b) {
    auto fa = footprint(8, 50, 50, 50, 4.0, a);
    auto fb = footprint(8, 50, 50, 50, 4.0, b);
    if (fa.size() != fb.size()) return false;
    for (std::size_t i = 0; i < fa.size(); ++i) {
      if (fa[i].damage != fb[i].damage) return false;
    }
    return true;
  };
  // -1 has the low byte 255, and 300 is 256 + 44.
  EXPECT_TRUE(same(-1, 255));
  EXPECT_TRUE(same(300, 44));
  EXPECT_FALSE(same(1, 2));
}

TEST(BlockDamageFootprint, WireDamage) {
  // The ceiling is the packet's own (31.75), not the byte's 63.75: the server
  // applies exactly what the clients decode.
  const std::vector<std::pair<double, double>> cases = {{7.3, 7.25},
                                                        {7.375, 7.5},
                                                        {0.124, 0.0},
                                                        {0.125, 0.25},
                                                        {100.0, 31.75},
                                                        {31.75, 31.75},
                                                        {31.9, 31.75},
                                                        {-1.0, 0.0},
                                                        {std::numeric_limits<double>::quiet_NaN(), 0.0},
                                                        {std::numeric_limits<double>::infinity(), 31.75}};
  for (auto [in, out] : cases) EXPECT_EQ(wire_damage(in), out) << in;
  // A Damage packet carrying the applied amount decodes to that same amount.
  for (auto [in, out] : cases) {
    protocol::Damage sent;
    sent.damage = static_cast<float>(wire_damage(in));
    const std::vector<std::uint8_t> bytes = sent.generate();
    // The body starts after the first generated byte, hence subspan(1). Quarters up to 31.75
    // survive the cast to float unchanged.
    EXPECT_EQ(protocol::Damage::from_body(std::span(bytes).subspan(1)).damage, out) << in;
  }
  EXPECT_EQ(ceil4(2.01), 2.25);
  EXPECT_EQ(ceil4(2.0), 2.0);
}

TEST(BlockDamageFootprint, Dimming) {
  EXPECT_EQ(retail_round(2.5), 3.0);
  EXPECT_EQ(retail_round(-2.5), -3.0);
  // The results fit a loss of one eighth per point of rounded damage: 2.5 rounds to 3, and 200 * 5
  // / 8 = 125. From 8 points on the channel stays at 0.
  EXPECT_EQ(dim(200, 2.5), 125);
  EXPECT_EQ(dim(100, 8), 0);
  EXPECT_EQ(dim(100, 9), 0);
  EXPECT_EQ(dim(100, 0.4), 100);
  EXPECT_EQ(dim_rgb(0xC86432, 2.0), (150U << 16) | (75U << 8) | 38U);
}

}  // namespace
}  // namespace tf
