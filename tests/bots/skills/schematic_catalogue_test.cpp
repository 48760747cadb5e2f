/*
 * Pins the schematic catalogue's contents, its lookups and its three generators by comparing them
 * with literal values. The fixed library is walked once against a table in library order, and
 * later tests reach single entries through get() or by_tag(). The generator tests build schematics
 * with make_stair(), make_bridge() and make_ring(), then check their text layers, block counts and
 * the exact message of a refused argument. No test changes an entry, so the tests can run in any
 * order.
 */
#include "bots/skills/schematic_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tf::bots::schematics {
namespace {

using ::testing::ElementsAre;

// Keeps the order of the input, so the ElementsAre checks below also pin the order in which
// by_tag() lists its matches.
std::vector<std::string> names_of(const std::vector<const Schematic*>& entries) {
  std::vector<std::string> names;
  for (const Schematic* entry : entries) names.push_back(entry->name());
  return names;
}

// Turns a refusal into text that can be compared. If nothing is thrown the result is "accepted",
// which matches no expected message, so a missing check shows up as a plain string mismatch.
// Exceptions other than std::invalid_argument pass through and fail the test.
std::string generator_error(const std::function<void()>& make) {
  try {
    make();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

TEST(SchematicCatalogue, EveryEntryInOrderWithItsCounts) {
  const struct {
    const char* name;
    int blocks, clear;
    Column anchor;
    const char* purpose;
    int max_builders;
    std::optional<LocalCell> occupant;
  } rows[] = {
      {"sandbag_wall", 10, 0, {2, 0}, "cover", 2, std::nullopt},
      {"cover_wall", 19, 2, {3, 0}, "cover", 2, std::nullopt},
      {"corner_cover", 14, 0, {2, 1}, "cover", 2, std::nullopt},
      {"small_hut", 67, 36, {2, 2}, "shelter", 3, LocalCell{0, 0, 0}},
      {"bunker", 87, 56, {3, 2}, "defend", 3, LocalCell{0, 0, 0}},
      {"pillbox", 65, 38, {2, 2}, "defend", 3, LocalCell{0, 0, 0}},
      {"vip_shelter", 67, 36, {2, 2}, "vip_shelter", 4, LocalCell{0, 0, 0}},
      {"watchtower", 40, 28, {1, 1}, "overwatch", 2, LocalCell{0, 0, 5}},
      {"sniper_nest", 24, 19, {1, 1}, "overwatch", 2, LocalCell{0, 0, 2}},
      {"stairs", 20, 24, {1, 3}, "traversal", 2, std::nullopt},
      {"objective_ring", 60, 4, {4, 4}, "objective", 4, std::nullopt},
      {"base_ring", 108, 4, {7, 7}, "objective", 4, std::nullopt},
      {"bridge_4", 4, 12, {0, 4}, "traversal", 1, std::nullopt},
      {"bridge_6", 6, 18, {0, 6}, "traversal", 1, std::nullopt},
  };
  const std::vector<Schematic>& entries = library();
  // Must stop the test on a mismatch, because the loop indexes rows by the position of the library
  // entry.
  ASSERT_EQ(entries.size(), std::size(rows));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Schematic& entry = entries[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(entry.name(), rows[i].name);
    EXPECT_EQ(entry.block_count(), rows[i].blocks);
    EXPECT_EQ(entry.clear().size(), static_cast<std::size_t>(rows[i].clear));
    EXPECT_EQ(entry.anchor(), rows[i].anchor);
    EXPECT_EQ(entry.purpose(), rows[i].purpose);
    EXPECT_EQ(entry.max_builders(), rows[i].max_builders);
    EXPECT_EQ(entry.occupant(), rows[i].occupant);
    // The "bridge" tag alone decides both values: a tagged entry uses "deck" at level -1, the
    // others "fill" at level 0.
    const bool bridge = entry.has_tag("bridge");
    EXPECT_EQ(entry.ground_mode(), bridge ? "deck" : "fill");
    EXPECT_EQ(entry.base_level(), bridge ? -1 : 0);
    EXPECT_EQ(entry.max_fill(), 2);
  }
  // Compares addresses: a second call has to return the same vector object, not an equal copy.
  EXPECT_EQ(&library(), &entries);
}

TEST(SchematicCatalogue, ColoursOfTheSharedPalettes) {
  // The set drops repeats, so this checks which tokens occur and not how often. The name must
  // exist, as the result of get() is dereferenced unchecked.
  auto tokens = [](const char* name) {
    std::set<std::string_view> found;
    for (const SchematicCell& cell : get(name)->cells()) found.insert(cell.token);
    return found;
  };
  EXPECT_EQ(tokens("small_hut"), (std::set<std::string_view>{"wood", "dark"}));
  EXPECT_EQ(tokens("bunker"), (std::set<std::string_view>{"concrete", "dark"}));
  EXPECT_EQ(tokens("vip_shelter"), (std::set<std::string_view>{"concrete", "gold", "dark"}));
  EXPECT_EQ(tokens("base_ring"), (std::set<std::string_view>{"concrete"}));
  EXPECT_EQ(tokens("objective_ring"), (std::set<std::string_view>{"sand"}));
  EXPECT_EQ(tokens("stairs"), (std::set<std::string_view>{"stone"}));
  EXPECT_EQ(tokens("bridge_6"), (std::set<std::string_view>{"wood"}));
}

TEST(SchematicCatalogue, LookupByNameAndTag) {
  ASSERT_NE(get("BUNKER"), nullptr);
  EXPECT_EQ(get("BUNKER"), get("bunker"));
  EXPECT_EQ(get("BuNkEr")->name(), "bunker");
  // "tower" is part of "watchtower", so this shows that a partial name does not match.
  EXPECT_EQ(get("tower"), nullptr);
  EXPECT_EQ(get(""), nullptr);

  EXPECT_THAT(names_of(by_tag("overwatch")), ElementsAre("watchtower", "sniper_nest"));
  EXPECT_THAT(names_of(by_tag("climb")), ElementsAre("watchtower", "stairs"));
  EXPECT_THAT(names_of(by_tag("defend")),
              ElementsAre("bunker", "pillbox", "vip_shelter", "objective_ring", "base_ring"));
  EXPECT_THAT(names_of(by_tag("any")), ElementsAre("sandbag_wall", "cover_wall", "corner_cover", "small_hut",
                                                   "bunker", "pillbox", "watchtower", "sniper_nest"));
  // Unlike names, tags are compared with their case: "any" finds eight entries and "Any" none.
  EXPECT_THAT(names_of(by_tag("Any")), ElementsAre());
  EXPECT_THAT(names_of(by_tag("nothing")), ElementsAre());
}

TEST(SchematicCatalogue, OccupantsStandOnTheirPlatformsUnderKeepClearSpace) {
  for (const char* name : {"watchtower", "sniper_nest"}) {
    const Schematic& entry = *get(name);
    const LocalCell spot = *entry.occupant();
    SCOPED_TRACE(name);
    const auto& cells = entry.cells();
    // For the watchtower the occupant is at height 5, so a block is needed at height 4 and
    // keep-clear cells at 5, 6 and 7.
    EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), [&](const SchematicCell& c) {
      return c.u == spot.u && c.f == spot.f && c.h == spot.h - 1;
    }));
    for (int h = spot.h; h < spot.h + 3; ++h) {
      const LocalCell above{spot.u, spot.f, h};
      EXPECT_NE(std::find(entry.clear().begin(), entry.clear().end(), above), entry.clear().end()) << h;
    }
  }
}

TEST(SchematicCatalogue, StairGenerator) {
  const Schematic one = make_stair(1);
  EXPECT_EQ(one.name(), "stairs_1x1");
  // One block with three keep-clear cells above it.
  EXPECT_EQ(one.layers(), (std::vector<std::vector<std::string>>{{"#"}, {"_"}, {"_"}, {"_"}}));
  EXPECT_EQ(one.anchor(), (Column{0, 0}));

  const Schematic three = make_stair(3, 2, "", "wood");
  EXPECT_EQ(three.name(), "stairs_3x2");
  // Front row first: the highest step.
  EXPECT_EQ(three.layers()[0], (std::vector<std::string>{"##", "##", "##"}));
  // Rows run from front to back with step heights 3, 2 and 1. On layer 1 the back step has already
  // ended, so its row turns from blocks to keep-clear.
  EXPECT_EQ(three.layers()[1], (std::vector<std::string>{"##", "##", "__"}));
  // Three cells are kept clear above each step: the back step (height 1) clears layers 1 to 3 and
  // is empty by layer 4, while the front step (height 3) clears layers 3 to 5.
  EXPECT_EQ(three.layers()[4], (std::vector<std::string>{"__", "__", ".."}));
  EXPECT_EQ(three.layers()[5], (std::vector<std::string>{"__", "..", ".."}));
  EXPECT_EQ(three.anchor(), (Column{1, 2}));
  EXPECT_EQ(three.cells().front().token, "wood");
  EXPECT_EQ(three.block_count(), 12);

  // Twelve steps hold 12 * 13 / 2 = 78 blocks per column of width. This is also the largest stair
  // accepted.
  EXPECT_EQ(make_stair(12, 3).block_count(), 78 * 3);
  for (auto [height, width] : {std::pair{13, 1}, {4, 4}, {0, 1}, {4, 0}}) {
    EXPECT_EQ(generator_error([&] { make_stair(height, width); }), "stair dimensions out of range");
  }
  // The empty name has already been replaced by the generated one when the palette is checked, so
  // the message can name the piece.
  EXPECT_EQ(generator_error([] { make_stair(2, 1, "", "pink"); }), "stairs_2x1: unknown palette 'pink'");
}

TEST(SchematicCatalogue, BridgeGenerator) {
  const Schematic ten = make_bridge(10);
  EXPECT_EQ(ten.name(), "bridge_10");
  EXPECT_EQ(ten.block_count(), 10);
  // Ten deck rows plus the empty anchor row at the back.
  EXPECT_EQ(ten.layers()[0].size(), 11u);
  EXPECT_EQ(ten.layers()[0].back(), ".");
  EXPECT_EQ(ten.layers()[3].front(), "_");
  // The anchor row holds no cell: the deck starts one column in front.
  int nearest = 99;
  for (const SchematicCell& cell : ten.cells()) {
    EXPECT_EQ(cell.h, -1);
    EXPECT_EQ(cell.u, 0);
    nearest = std::min(nearest, cell.f);
  }
  EXPECT_EQ(nearest, 1);
  EXPECT_EQ(make_bridge(3, "span").name(), "span");
  for (int length : {11, 0, -1}) {
    EXPECT_EQ(generator_error([&] { make_bridge(length); }), "bridge length out of range");
  }
}

TEST(SchematicCatalogue, RingGenerator) {
  const Schematic ring = make_ring(2);
  EXPECT_EQ(ring.name(), "ring_2");
  // A radius of 2 gives a 5 by 5 outline of 16 columns. Two layers make 32 cells, and the two
  // entrances take one cell each per layer: 32 - 4 = 28 blocks and 4 keep-clear cells.
  EXPECT_EQ(ring.block_count(), 28);
  EXPECT_EQ(ring.clear().size(), 4u);
  EXPECT_EQ(ring.layers()[0], (std::vector<std::string>{"#####", "#...#", "_..._", "#...#", "#####"}));
  // The last argument turns the entrances off, so the full outline of 16 is built.
  const Schematic closed = make_ring(2, 1, "", "sand", false);
  EXPECT_EQ(closed.block_count(), 16);
  EXPECT_TRUE(closed.clear().empty());
  // Side 17: two full sides of 17, two of 15 between the corners, less two entrances, on three
  // layers.
  EXPECT_EQ(make_ring(8, 3).block_count(), (17 * 2 + 15 * 2 - 2) * 3);
  for (auto [radius, height] : {std::pair{1, 2}, {9, 2}, {3, 0}, {3, 4}}) {
    EXPECT_EQ(generator_error([&] { make_ring(radius, height); }), "ring dimensions out of range");
  }
}

}  // namespace
}  // namespace tf::bots::schematics
