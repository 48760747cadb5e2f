#include "world/collapse.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "world/world_manager.h"
#include "world_fixture.h"

namespace tf {
namespace {

// A sparse world: the bed (z 239) everywhere plus the given cells.
struct SparseWorld {
  std::set<std::tuple<int, int, int>> cells;

  void add(int x, int y, int z) { cells.insert({x, y, z}); }
  void pillar(int x, int y, int top) {
    for (int z = top; z <= 239; ++z) add(x, y, z);
  }
  void remove(const Cell& c) { cells.erase({c.x, c.y, c.z}); }
  bool solid(int x, int y, int z) const {
    if (!voxel::in_map(x, y, z)) return false;
    return z == 239 || cells.count({x, y, z}) > 0;
  }
  CollapseChunks collapse(const std::vector<Cell>& removed, std::int64_t budget = COLLAPSE_WORK_BUDGET) {
    for (const Cell& c : removed) remove(c);
    return find_unsupported_chunks(
        removed, [this](int x, int y, int z) { return solid(x, y, z); }, budget);
  }
};

TEST(Collapse, CellAboveRemovedSupportFalls) {
  SparseWorld w;
  w.pillar(10, 10, 229);
  auto chunks = w.collapse({{10, 10, 230}});
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0], (std::vector<Cell>{{10, 10, 229}}));
}

TEST(Collapse, FloatingStructureReportedOnceInDiscoveryOrder) {
  SparseWorld w;
  w.pillar(20, 20, 230);
  // A beam resting on the pillar top only through (21, 20, 229) and (22, 20, 229).
  w.add(21, 20, 229);
  w.add(22, 20, 229);
  w.add(23, 20, 229);
  w.add(23, 20, 228);
  auto chunks = w.collapse({{20, 20, 230}, {20, 20, 229}});
  // Removing the pillar top cuts the beam loose: both removed cells touch it.
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].size(), 4U);
  EXPECT_EQ(chunks[0][0], (Cell{21, 20, 229}));
}

TEST(Collapse, CornerContactFallsEdgeContactHolds) {
  struct Case {
    int dx, dy, dz;
    bool falls;
  };
  // The floating cell sits at (50, 50, 200) above a removed support at (50, 50, 201);
  // a second pillar touches it only through the given offset.
  const std::vector<Case> cases = {
      {1, 1, 1, true},   // corner
      {1, 0, 1, false},  // edge
      {0, 1, 1, false},  // edge
      {1, 1, 0, false},  // edge in the same layer
      {1, 0, 0, false},  // face
  };
  for (const Case& c : cases) {
    SparseWorld w;
    w.pillar(50, 50, 200);
    w.pillar(50 + c.dx, 50 + c.dy, 200 + c.dz);
    auto chunks = w.collapse({{50, 50, 201}});
    if (c.falls) {
      ASSERT_EQ(chunks.size(), 1U) << c.dx << c.dy << c.dz;
      EXPECT_EQ(chunks[0], (std::vector<Cell>{{50, 50, 200}}));
    } else {
      EXPECT_TRUE(chunks.empty()) << c.dx << c.dy << c.dz;
    }
  }
}

TEST(Collapse, GroundedNeighboursYieldNothing) {
  SparseWorld w;
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) w.pillar(100 + x, 100 + y, 230);
  }
  EXPECT_TRUE(w.collapse({{102, 102, 230}}).empty());
  EXPECT_TRUE(w.collapse({}).empty());
}

TEST(Collapse, MapSideDoesNotHold) {
  SparseWorld w;
  w.pillar(0, 30, 220);
  // A ledge against the map's side, resting only on the removed cell.
  w.add(0, 31, 219);
  w.add(0, 31, 218);
  auto chunks = w.collapse({{0, 30, 220}, {0, 30, 219}, {0, 30, 218}});
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].size(), 2U);
}

TEST(Collapse, ExhaustedComponentStaysAndCountsAsSupport) {
  SparseWorld w;
  w.pillar(60, 60, 200);
  for (int x = 61; x < 70; ++x) w.add(x, 60, 199);
  CollapseStats stats;
  w.remove({60, 60, 200});
  std::vector<Cell> removed{{60, 60, 200}};
  auto chunks = find_unsupported_chunks(
      removed, [&](int x, int y, int z) { return w.solid(x, y, z); }, 18 * 3, &stats);
  EXPECT_TRUE(chunks.empty());
  // Both the beam and the pillar below the removed cell run out of budget.
  EXPECT_EQ(stats.exhausted, 2);
  auto full = find_unsupported_chunks(removed, [&](int x, int y, int z) { return w.solid(x, y, z); });
  ASSERT_EQ(full.size(), 1U);
  EXPECT_EQ(full[0].size(), 9U);
}

TEST(Collapse, LargeFloatingPlateFallsWhole) {
  // Past the point where the search's sets switch to one bit per cell.
  auto solid = [](int x, int y, int z) {
    if (!voxel::in_map(x, y, z)) return false;
    return z == 239 || (z == 100 && x < 300 && y < 300);
  };
  std::vector<Cell> removed{{0, 0, 101}};
  auto chunks = find_unsupported_chunks(removed, solid);
  ASSERT_EQ(chunks.size(), 1U);
  ASSERT_EQ(chunks[0].size(), 90000U);
  std::set<std::tuple<int, int, int>> unique;
  for (const Cell& c : chunks[0]) unique.insert({c.x, c.y, c.z});
  EXPECT_EQ(unique.size(), 90000U);
  EXPECT_EQ(chunks[0][0], (Cell{0, 0, 100}));
}

// ---- searches spread over slices and ticks ---------------------------------

using SolidFn = std::function<bool(int, int, int)>;

// The search exactly as the rule states it, with its own seen set per
// component and nothing shared with the code under test.
CollapseChunks reference_chunks(const std::vector<Cell>& removed, const SolidFn& solid, std::int64_t budget) {
  auto key = [](int x, int y, int z) {
    return (static_cast<std::int64_t>(x + 8) << 40) | (static_cast<std::int64_t>(y + 8) << 20) | (z + 8);
  };
  std::unordered_set<std::int64_t> visited;
  std::unordered_set<std::int64_t> safe;
  CollapseChunks chunks;
  for (const Cell& o : removed) {
    for (const auto& off : COLLAPSE_NEIGHBORS) {
      const Cell start{o.x + off[0], o.y + off[1], o.z + off[2]};
      if (visited.count(key(start.x, start.y, start.z)) > 0 || !solid(start.x, start.y, start.z)) continue;
      std::vector<Cell> stack{start};
      std::unordered_set<std::int64_t> seen{key(start.x, start.y, start.z)};
      std::vector<Cell> component;
      std::int64_t work = 0;
      bool stopped = false;
      while (!stack.empty() && !stopped) {
        const Cell c = stack.back();
        stack.pop_back();
        if (safe.count(key(c.x, c.y, c.z)) > 0 || c.z > 238) {
          stopped = true;
          break;
        }
        component.push_back(c);
        for (const auto& n : COLLAPSE_NEIGHBORS) {
          const Cell m{c.x + n[0], c.y + n[1], c.z + n[2]};
          if (++work > budget || safe.count(key(m.x, m.y, m.z)) > 0) {
            stopped = true;
            break;
          }
          if (seen.count(key(m.x, m.y, m.z)) == 0 && solid(m.x, m.y, m.z)) {
            seen.insert(key(m.x, m.y, m.z));
            stack.push_back(m);
          }
        }
      }
      visited.insert(seen.begin(), seen.end());
      if (stopped) {
        safe.insert(seen.begin(), seen.end());
      } else {
        chunks.push_back(component);
      }
    }
  }
  return chunks;
}

struct Shape {
  std::string name;
  SolidFn solid;
  std::vector<Cell> removed;
  std::int64_t budget = COLLAPSE_WORK_BUDGET;
};

SolidFn sparse(const SparseWorld& w) {
  return [w](int x, int y, int z) { return w.solid(x, y, z); };
}

// Floating layers over a bed; `held` keeps a pillar from the layer down to the bed.
SolidFn slab(int x0, int y0, int x1, int y1, int z, bool held) {
  return [=](int x, int y, int cz) {
    if (!voxel::in_map(x, y, cz)) return false;
    if (cz == 239) return true;
    if (held && x == x0 && y == y0 && cz > z) return true;
    return cz == z && x >= x0 && x < x1 && y >= y0 && y < y1;
  };
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    SparseWorld w;
    w.pillar(20, 20, 231);
    w.add(21, 20, 229);
    w.add(22, 20, 229);
    w.add(23, 20, 229);
    w.add(23, 20, 228);
    out.push_back({"beam touched by two removed cells", sparse(w), {{20, 20, 230}, {20, 20, 229}}});
  }
  {
    SparseWorld w;
    // Two beams on either side of one pillar, and a third piece that stays.
    w.pillar(40, 40, 201);
    for (int x = 30; x < 40; ++x) w.add(x, 40, 199);
    for (int x = 41; x < 55; ++x) w.add(x, 40, 199);
    w.pillar(41, 41, 198);
    w.add(40, 39, 199);
    out.push_back({"chunks and a held piece", sparse(w), {{40, 40, 200}, {40, 40, 199}}});
  }
  {
    SparseWorld w;
    w.pillar(50, 50, 200);
    w.pillar(51, 51, 201);
    out.push_back({"corner contact", sparse(w), {{50, 50, 201}}});
  }
  {
    SparseWorld w;
    w.pillar(0, 30, 221);
    w.add(0, 31, 219);
    w.add(0, 31, 218);
    out.push_back({"ledge on the map side", sparse(w), {{0, 30, 220}, {0, 30, 219}, {0, 30, 218}}});
  }
  {
    SparseWorld w;
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) w.pillar(100 + x, 100 + y, 231);
    }
    out.push_back({"grounded neighbours", sparse(w), {{102, 102, 230}}});
  }
  {
    SparseWorld w;
    w.pillar(60, 60, 201);
    for (int x = 61; x < 70; ++x) w.add(x, 60, 199);
    out.push_back({"exhausted by a small budget", sparse(w), {{60, 60, 200}}, 18 * 3});
  }
  out.push_back({"huge floating slab", slab(0, 0, 300, 300, 100, false), {{0, 0, 101}}});
  out.push_back(
      {"slab and its pillar stump", slab(10, 10, 210, 160, 120, true), {{10, 10, 119}, {12, 11, 119}}});
  out.push_back({"slab exhausting the budget", slab(0, 0, 200, 200, 80, false), {{5, 5, 81}}, 18 * 20'000});
  return out;
}

TEST(CollapseSpread, SlicedSearchMatchesTheRuleOnEveryShape) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const CollapseChunks expected = reference_chunks(shape.removed, shape.solid, shape.budget);
    CollapseStats whole;
    EXPECT_EQ(find_unsupported_chunks(shape.removed, shape.solid, shape.budget, &whole), expected);
    for (std::int64_t slice : {1, 5, 18, 19, 1000, 50'000}) {
      CollapseSearch search(shape.removed, shape.budget);
      std::int64_t runs = 0;
      while (!search.done() && runs < 10'000'000) {
        const std::int64_t spent = search.run(shape.solid, slice);
        // A cell's examinations are never split, so a slice overruns by less than one cell's.
        ASSERT_LE(spent, slice + 18) << slice;
        ++runs;
      }
      ASSERT_TRUE(search.done());
      EXPECT_EQ(search.chunks(), expected) << "slice " << slice;
      EXPECT_EQ(search.stats().work, whole.work) << "slice " << slice;
      EXPECT_EQ(search.stats().exhausted, whole.exhausted) << "slice " << slice;
    }
  }
}

TEST(CollapseSpread, TheJournalAnswersForEveryMark) {
  SolidityJournal journal;
  const CellKey cell = pack_cell(5, 6, 7);
  const CellKey other = pack_cell(8, 9, 10);
  const std::uint32_t before_removal = journal.mark();
  journal.record(cell, true);  // removed
  journal.record(other, false);
  const std::uint32_t before_rebuild = journal.mark();
  journal.record(cell, false);  // built again
  const std::uint32_t after = journal.mark();
  EXPECT_EQ(journal.solid_at(cell, before_removal), std::optional<bool>(true));
  EXPECT_EQ(journal.solid_at(cell, before_rebuild), std::optional<bool>(false));
  EXPECT_EQ(journal.solid_at(cell, after), std::nullopt);
  EXPECT_EQ(journal.solid_at(other, before_rebuild), std::nullopt);
  EXPECT_EQ(journal.solid_at(pack_cell(1, 1, 1), before_removal), std::nullopt);
  EXPECT_TRUE(journal.changed_since(before_rebuild));
  EXPECT_FALSE(journal.changed_since(after));
}

// A flat world with a floating slab at z 40 held by one pillar down to the
// surface (z 62); removing the pillar's top cuts the slab loose.
struct SlabWorld {
  test::WorldFixture fixture;
  std::unique_ptr<WorldManager> owned = std::make_unique<WorldManager>(fixture.config);
  WorldManager& w = *owned;
  std::vector<Cell> removed;

  explicit SlabWorld(std::int64_t tick_work) {
    w.generate_flat_map();
    w.collapse_tick_work = tick_work;
    w.advance_collapse_searches();  // the first tick gets the small share too
    for (int x = 100; x < 200; ++x) {
      for (int y = 100; y < 160; ++y) w.map->set_point(x, y, 40, 0x80AA5500);
    }
    for (int z = 41; z < 62; ++z) w.map->set_point(150, 150, z, 0x80AA5500);
    removed = w.destroy_blocks(std::vector<Cell>{{150, 150, 41}});
  }

  // Runs ticks until no search is pending; the ticks it took.
  int finish(int limit = 100'000) {
    int ticks = 0;
    while (w.pending_collapse_searches() > 0 && ticks < limit) {
      w.advance_collapse_searches();
      ++ticks;
    }
    return ticks;
  }
};

TEST(CollapseSpread, ASearchThatFitsEndsAtOnce) {
  SlabWorld s(200'000);
  const CollapseChunks expected = s.w.find_unsupported_chunks(s.removed);
  ASSERT_EQ(expected.size(), 1U);
  ASSERT_EQ(expected[0].size(), 6000U);
  std::optional<CollapseChunks> got;
  s.w.find_unsupported_chunks_spread(s.removed, [&](CollapseChunks c) { got = std::move(c); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(s.w.pending_collapse_searches(), 0U);
  EXPECT_EQ(s.w.collapse_counters.spread_searches, 0);
}

TEST(CollapseSpread, ALargeSearchSpansTicksWithTheSameResult) {
  SlabWorld s(500);
  const CollapseChunks expected = s.w.find_unsupported_chunks(s.removed);
  std::optional<CollapseChunks> got;
  s.w.find_unsupported_chunks_spread(s.removed, [&](CollapseChunks c) { got = std::move(c); });
  EXPECT_FALSE(got);
  const int ticks = s.finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  // About 6000 cells x 19 units at 500 a tick.
  EXPECT_GT(ticks, 200);
  EXPECT_EQ(s.w.collapse_counters.spread_searches, 1);
  EXPECT_EQ(s.w.collapse_counters.longest_ticks, ticks);
}

TEST(CollapseSpread, EditsWhileASearchIsPendingDoNotChangeWhatItFinds) {
  SlabWorld s(500);
  const CollapseChunks at_start = s.w.find_unsupported_chunks(s.removed);
  ASSERT_EQ(at_start.size(), 1U);
  std::optional<CollapseChunks> got;
  s.w.find_unsupported_chunks_spread(s.removed, [&](CollapseChunks c) { got = std::move(c); });
  for (int i = 0; i < 20; ++i) s.w.advance_collapse_searches();

  // The support is built again, the slab is cut in two, one cell is removed
  // and built again and one is painted.
  ASSERT_TRUE(s.w.set_block(150, 150, 41, true, 0x123456));
  std::vector<Cell> cut;
  for (int y = 100; y < 160; ++y) cut.push_back({170, y, 40});
  ASSERT_EQ(s.w.destroy_blocks(cut).size(), 60U);
  ASSERT_EQ(s.w.destroy_blocks(std::vector<Cell>{{110, 110, 40}}).size(), 1U);
  ASSERT_TRUE(s.w.set_block(110, 110, 40, true, 0x654321));
  ASSERT_TRUE(s.w.set_block(120, 120, 40, true, 0x00FF00));
  s.finish();

  // The slab as it stood when the search began, less the cells edited since.
  ASSERT_TRUE(got);
  std::vector<Cell> expected;
  for (const Cell& c : at_start[0]) {
    if (c.x != 170 && !(c.x == 110 && c.y == 110)) expected.push_back(c);
  }
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ((*got)[0], expected);
  // The live map now holds the slab through the rebuilt support.
  EXPECT_TRUE(s.w.find_unsupported_chunks(s.removed).empty());
}

TEST(CollapseSpread, QueuedSearchesEndInOrderAndReadTheirOwnStart) {
  SlabWorld s(500);
  // A second structure: a beam hanging off its own pillar far from the slab.
  for (int z = 50; z < 62; ++z) s.w.map->set_point(300, 300, z, 0x80AA5500);
  for (int x = 301; x < 305; ++x) s.w.map->set_point(x, 300, 50, 0x80AA5500);

  std::vector<std::string> order;
  CollapseChunks first;
  CollapseChunks second;
  s.w.find_unsupported_chunks_spread(s.removed, [&](CollapseChunks c) {
    order.push_back("slab");
    first = c;
    // What the caller does: the chunks fall, one after another.
    for (const auto& chunk : c) s.w.destroy_blocks(chunk);
  });
  const auto beam_removed = s.w.destroy_blocks(std::vector<Cell>{{300, 300, 51}});
  const CollapseChunks beam_expected = s.w.find_unsupported_chunks(beam_removed);
  ASSERT_EQ(beam_expected.size(), 1U);
  s.w.find_unsupported_chunks_spread(beam_removed, [&](CollapseChunks c) {
    order.push_back("beam");
    second = std::move(c);
  });
  EXPECT_EQ(s.w.pending_collapse_searches(), 2U);
  // The beam's support is built again before its search gets its turn: the
  // search still reads the map of the moment it was asked for.
  ASSERT_TRUE(s.w.set_block(300, 300, 51, true, 0x123456));
  s.finish();
  EXPECT_EQ(order, (std::vector<std::string>{"slab", "beam"}));
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].size(), 6000U);
  EXPECT_FALSE(s.w.get_solid(100, 100, 40));
  EXPECT_EQ(second, beam_expected);
  EXPECT_TRUE(s.w.find_unsupported_chunks(beam_removed).empty());
}

TEST(CollapseSpread, AMapChangeForgetsPendingSearches) {
  SlabWorld s(500);
  bool called = false;
  s.w.find_unsupported_chunks_spread(s.removed, [&](CollapseChunks) { called = true; });
  s.w.advance_collapse_searches();
  s.w.generate_flat_map();
  s.finish();
  EXPECT_FALSE(called);
  EXPECT_EQ(s.w.pending_collapse_searches(), 0U);
  EXPECT_EQ(s.w.collapse_counters.dropped_searches, 1);

  // Without removed cells the answer is immediate and empty.
  std::optional<CollapseChunks> got;
  s.w.find_unsupported_chunks_spread({}, [&](CollapseChunks c) { got = std::move(c); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace tf
