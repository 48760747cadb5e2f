/*
 * Drives the journal that lets a joining connection catch up on terrain changed after its map
 * snapshot. The tests change cells in a real flat world, which the journal observes, and the
 * replay calls push the catch-up into a sink that records it. A joiner has a position in the
 * journal once its snapshot is marked complete, so changes a test wants replayed come after that
 * call. Air overrides take a separate path: they are set before the snapshot and go out in batches
 * over repeated calls.
 */
#include "core/map_journal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/config.h"
#include "runtime/metrics.h"
#include "support/harness.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using voxel::Cell;

// What a client would see: the cell as the world holds it when it is sent.
struct Sent {
  MapJournalConnectionId connection = 0;
  Cell cell;
  int actor = 0;
  bool solid = false;
  std::uint32_t rgb = 0;
};

// Stands in for the network side of the journal. It stores calls in order of arrival, for all
// connections together, so a test with two joiners separates them by connection id.
class RecordingSink final : public MapJournalSink {
 public:
  explicit RecordingSink(const WorldManager& world) : world_(world) {}

  void send_cell_state(MapJournalConnectionId connection, const Cell& cell, int actor_id) override {
    // Counts the sends already stored, so with a value of 1 the first send passes and the second
    // throws. The trigger is cleared before the throw, which lets a retry of the same cell go
    // through.
    if (fail_after_sends && sent.size() == *fail_after_sends) {
      fail_after_sends.reset();
      throw std::runtime_error("link gone");
    }
    // Solidity and colour are read from the world at the moment of sending, because the call
    // itself carries just a position and an actor. The mask drops the top byte of the stored
    // colour so that tests can compare plain 0xRRGGBB values.
    sent.push_back({connection, cell, actor_id, world_.get_solid(cell.x, cell.y, cell.z),
                    world_.get_color(cell.x, cell.y, cell.z) & 0xFFFFFFU});
  }
  void disconnect(MapJournalConnectionId connection, int reason) override {
    disconnects.emplace_back(connection, reason);
  }
  void cell_removed(const Cell& cell) override { removed.push_back(cell); }

  // Keeps the order of sending, so the result can be compared with an expected replay sequence.
  std::vector<Cell> cells_for(MapJournalConnectionId connection) const {
    std::vector<Cell> out;
    for (const Sent& s : sent)
      if (s.connection == connection) out.push_back(s.cell);
    return out;
  }

  std::vector<Sent> sent;
  std::vector<std::pair<MapJournalConnectionId, int>> disconnects;
  std::vector<Cell> removed;
  // Throws once, when this many sends have succeeded.
  std::optional<std::size_t> fail_after_sends;

 private:
  const WorldManager& world_;
};

// The flat map's surface is z 62; cells above it are open air to build in.
constexpr int OPEN_Z = 40;

std::unique_ptr<WorldManager> flat_world(const ServerConfig& config) {
  auto world = std::make_unique<WorldManager>(config);
  world->generate_flat_map();
  return world;
}

// Member order matters here. The world is built from config, the sink holds a reference to the
// world, and the journal takes world, sink and metrics. Declared last, the journal is constructed
// after everything it uses and destroyed before it.
struct JournalFixture {
  explicit JournalFixture(MapJournalSettings settings = {})
      : journal(std::make_unique<MapMutationJournal>(*world, settings, sink, &metrics)) {}

  // Goes through the world and not the journal, so a recorded change shows that the journal is
  // listening to the world. Building on a solid cell with another colour repaints it and counts as
  // a change too.
  void build(const Cell& c, std::uint32_t rgb = 0x112233) {
    ASSERT_TRUE(world->set_block(c.x, c.y, c.z, true, rgb));
  }
  void clear(const Cell& c) { ASSERT_TRUE(world->set_block(c.x, c.y, c.z, false)); }

  ServerConfig config;
  RuntimeMetrics metrics;
  std::unique_ptr<WorldManager> world = flat_world(config);
  RecordingSink sink{*world};
  std::unique_ptr<MapMutationJournal> journal;
};

constexpr MapJournalConnectionId JOINER = 1;
constexpr MapJournalConnectionId LATE_JOINER = 2;
constexpr int PLAYER = 7;

// Five changes advance the sequence to 5 but collapse into one send. The colour that arrives is
// the last one, 0x445566, since the cell is looked up when it is sent.
TEST(MapJournal, CellChangedFiveTimesIsReplayedOnceInItsFinalState) {
  JournalFixture f;
  const Cell cell{10, 10, OPEN_Z};
  f.journal->mark_map_snapshot_complete(JOINER, "203.0.113.5:1234");
  f.build(cell, 0x110000);
  f.build(cell, 0x220000);  // painted
  f.clear(cell);
  f.build(cell, 0x330000);  // rebuilt
  f.build(cell, 0x445566);
  ASSERT_EQ(f.journal->sequence(), 5U);

  f.journal->replay_map_mutations(JOINER, PLAYER);

  ASSERT_EQ(f.sink.sent.size(), 1U);
  EXPECT_EQ(f.sink.sent[0].cell, cell);
  EXPECT_EQ(f.sink.sent[0].actor, PLAYER);
  EXPECT_TRUE(f.sink.sent[0].solid);
  EXPECT_EQ(f.sink.sent[0].rgb, 0x445566U);
  // After a complete replay the joiner's position is the latest sequence number, not the number of
  // cells sent.
  EXPECT_EQ(f.journal->cell_watermark(JOINER), 5U);
  // Of the five changes just the clear is a removal, so the sink hears of one removed cell.
  EXPECT_EQ(f.sink.removed, std::vector<Cell>{cell});
}

// A cell keeps the place of its first change, however often it changes later. For b, a, b, c, a
// the replay is b, a, c.
TEST(MapJournal, ReplayKeepsTheOrderOfFirstChange) {
  const Cell a{20, 20, OPEN_Z};
  const Cell b{21, 20, OPEN_Z};
  const Cell c{22, 20, OPEN_Z};
  struct Case {
    std::vector<Cell> changes;
    std::vector<Cell> replayed;
  };
  const std::vector<Case> cases = {
      {{a, b, a}, {a, b}},
      {{b, a, b, c, a}, {b, a, c}},
      {{c, c, c}, {c}},
  };
  for (const Case& tc : cases) {
    JournalFixture f;
    f.journal->mark_map_snapshot_complete(JOINER, "");
    // A new colour per step makes a repeated cell a real change: c, c, c is built with colours 1,
    // 2 and 3.
    std::uint32_t rgb = 1;
    for (const Cell& cell : tc.changes) f.build(cell, rgb++);
    f.journal->replay_map_mutations(JOINER, PLAYER);
    EXPECT_EQ(f.sink.cells_for(JOINER), tc.replayed);
  }
}

TEST(MapJournal, OverflowDisconnectsOnlyTheJoinerThatNeededTheDroppedRecord) {
  // A limit under the floor of 64 still keeps 64 records.
  for (const int limit : {64, 10}) {
    test::LogCapture logs;
    JournalFixture f(MapJournalSettings{.max_journal = limit});
    // This joiner's snapshot stands at sequence 0, so it needs record 1, the cell at x = 0. The
    // second joiner's snapshot is taken after that build and needs records from 2 on.
    f.journal->mark_map_snapshot_complete(JOINER, "203.0.113.5:1234");
    f.build({0, 0, OPEN_Z});
    f.journal->mark_map_snapshot_complete(LATE_JOINER, "198.51.100.7:4000");
    // Adds 64 records to the one already there. The 65th pushes out record 1, which the first
    // joiner still lacks and the second has in its snapshot.
    for (int i = 1; i < 65; ++i) f.build({i, 0, OPEN_Z});
    EXPECT_EQ(f.journal->journal_size(), 64U);
    EXPECT_TRUE(f.journal->overflowed(JOINER));
    EXPECT_FALSE(f.journal->overflowed(LATE_JOINER));
    EXPECT_EQ(f.metrics.map_mutation_overflows, 1);

    // The overflow surfaces at replay: the joiner is disconnected before a single cell goes out,
    // as a replay with a gap would leave it with wrong terrain.
    EXPECT_THROW(f.journal->replay_map_mutations(JOINER, PLAYER), MapJournalOverflow);
    EXPECT_TRUE(f.sink.sent.empty());
    EXPECT_EQ(f.sink.disconnects, (std::vector<std::pair<MapJournalConnectionId, int>>{{JOINER, 13}}));
    EXPECT_TRUE(logs.contains("Disconnecting 203.0.113.5:1234: map mutation journal overflow during join"));

    // The other joiner is unaffected and receives the 64 cells from x = 1 to x = 64. The
    // disconnect count stays at the one from before.
    f.journal->replay_map_mutations(LATE_JOINER, PLAYER + 1);
    EXPECT_EQ(f.sink.cells_for(LATE_JOINER).size(), 64U);
    EXPECT_EQ(f.sink.disconnects.size(), 1U);
  }
}

TEST(MapJournal, OverflowOfAPeerWithoutAddressNamesItUnknown) {
  test::LogCapture logs;
  JournalFixture f(MapJournalSettings{.max_journal = 64});
  f.journal->mark_map_snapshot_complete(JOINER, "");
  for (int i = 0; i < 65; ++i) f.build({i, 1, OPEN_Z});
  try {
    f.journal->replay_map_mutations(JOINER, PLAYER);
    FAIL() << "expected an overflow";
  } catch (const MapJournalOverflow& e) {
    EXPECT_STREQ(e.what(),
                 "map mutation journal overflow; reconnect required for a contiguous terrain snapshot");
  }
  EXPECT_TRUE(logs.contains("Disconnecting <unknown>: map mutation journal overflow during join"));
}

// The sequence counts changes even when nobody is loading, while records are stored just for
// loaders that may need them.
TEST(MapJournal, RecordsOnlyWhileSomeoneLoadsAndEmptiesWhenTheLastLoaderLeaves) {
  JournalFixture f;
  f.build({1, 1, OPEN_Z});
  EXPECT_EQ(f.journal->sequence(), 1U);
  EXPECT_EQ(f.journal->journal_size(), 0U);

  f.journal->mark_map_snapshot_complete(JOINER, "");
  f.build({2, 1, OPEN_Z});
  f.journal->mark_map_snapshot_complete(LATE_JOINER, "");
  f.build({3, 1, OPEN_Z});
  // The builds at x = 2 and x = 3 are stored. The one at x = 1 came before there was a loader.
  EXPECT_EQ(f.journal->journal_size(), 2U);

  // The first joiner is revealed: only the record the second one needs stays.
  f.journal->replay_map_mutations(JOINER, PLAYER);
  f.journal->connection_entered_game(JOINER);
  EXPECT_FALSE(f.journal->is_loading(JOINER));
  EXPECT_EQ(f.journal->journal_size(), 1U);

  f.journal->forget_connection(LATE_JOINER);
  EXPECT_EQ(f.journal->journal_size(), 0U);
  f.build({4, 1, OPEN_Z});
  EXPECT_EQ(f.journal->journal_size(), 0U);

  // A scene reload takes the joiner back to no position until its next snapshot.
  f.journal->mark_map_snapshot_complete(JOINER, "");
  f.build({5, 1, OPEN_Z});
  f.journal->reset_connection(JOINER);
  EXPECT_FALSE(f.journal->is_loading(JOINER));
  // No position is different from position 0, which is what a joiner has when its snapshot
  // precedes the first change.
  EXPECT_EQ(f.journal->cell_watermark(JOINER), std::nullopt);
  EXPECT_EQ(f.journal->journal_size(), 0U);
}

// Progress inside a replay is kept apart from the watermark. The first cell arrives and the second
// throws, yet the watermark stays at 0 because the replay did not finish. The next call starts
// with the second cell and then moves the watermark to 3.
TEST(MapJournal, FailedSendResumesAtTheSameCell) {
  JournalFixture f;
  const std::vector<Cell> cells = {{5, 5, OPEN_Z}, {6, 5, OPEN_Z}, {7, 5, OPEN_Z}};
  f.journal->mark_map_snapshot_complete(JOINER, "");
  for (const Cell& c : cells) f.build(c);
  f.sink.fail_after_sends = 1;

  EXPECT_THROW(f.journal->replay_map_mutations(JOINER, PLAYER), std::runtime_error);
  EXPECT_EQ(f.journal->cell_watermark(JOINER), 0U);
  f.journal->replay_map_mutations(JOINER, PLAYER);
  EXPECT_EQ(f.sink.cells_for(JOINER), cells);  // the first cell is not sent twice
  EXPECT_EQ(f.journal->cell_watermark(JOINER), 3U);
}

// A missing player id is an error just when there is a cell to send, since a cell goes out under
// an actor id.
TEST(MapJournal, ReplayOfChangedCellsNeedsAPlayer) {
  JournalFixture f;
  f.journal->mark_map_snapshot_complete(JOINER, "");
  f.journal->replay_map_mutations(JOINER, std::nullopt);  // nothing changed: nothing to send
  f.build({8, 8, OPEN_Z});
  try {
    f.journal->replay_map_mutations(JOINER, std::nullopt);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "canonical terrain catch-up requires an admitted player id");
  }
  EXPECT_TRUE(f.sink.sent.empty());
}

TEST(MapJournal, BindingANewWorldStartsOverAndLeavesTheOldOne) {
  JournalFixture f;
  f.journal->mark_map_snapshot_complete(JOINER, "");
  f.build({9, 9, OPEN_Z});
  auto next = flat_world(f.config);
  f.journal->bind(*next);
  EXPECT_EQ(f.journal->sequence(), 0U);
  EXPECT_EQ(f.journal->journal_size(), 0U);
  EXPECT_EQ(f.journal->cell_watermark(JOINER), std::nullopt);

  // The fixture still builds in its first world, which the journal no longer listens to, so the
  // sequence does not move. The change made in the new world below is number 1.
  f.build({9, 10, OPEN_Z});
  EXPECT_EQ(f.journal->sequence(), 0U);
  ASSERT_TRUE(next->set_block(9, 11, OPEN_Z, true, 1));
  EXPECT_EQ(f.journal->sequence(), 1U);
  // The new world is a local declared after the fixture, so it is destroyed before the journal.
  // Unbinding detaches the journal while that world still exists.
  f.journal->unbind();
}

TEST(MapJournal, AirCatchUpGoesColumnByColumnFromTheSmallestZ) {
  test::LogCapture logs;
  JournalFixture f(MapJournalSettings{.air_catchup_enabled = true});
  // Set in the order 10, 3, 7 to show that the replay sorts by z within a column. With the cell at
  // (31, 2) this makes the 4 cells in 2 columns of the log line.
  for (const int z : {10, 3, 7}) f.world->set_air_override(30, 30, z, true);
  f.world->set_air_override(31, 2, 5, true);
  f.journal->mark_map_snapshot_complete(JOINER, "198.51.100.7:4000");
  EXPECT_TRUE(logs.contains("Join air catch-up armed for 198.51.100.7:4000: 4 cells in 2 columns"));

  EXPECT_TRUE(f.journal->replay_map_air_overrides(JOINER, PLAYER));
  EXPECT_EQ(f.sink.cells_for(JOINER),
            (std::vector<Cell>{{30, 30, 3}, {30, 30, 7}, {30, 30, 10}, {31, 2, 5}}));
  // A finished catch-up keeps answering true and sends nothing again.
  EXPECT_TRUE(f.journal->replay_map_air_overrides(JOINER, PLAYER));
  EXPECT_EQ(f.sink.sent.size(), 4U);
}

TEST(MapJournal, AirCatchUpSendsOneBatchPerCall) {
  struct Case {
    int batch_limit;
    std::vector<std::size_t> sends_per_call;  // the last call finishes
  };
  // 600 cells: three columns of 200.
  const std::vector<Case> cases = {{256, {256, 256, 88}}, {600, {600}}, {0, {1, 1}}};
  for (const Case& tc : cases) {
    JournalFixture f(MapJournalSettings{.air_catchup_enabled = true, .air_batch_limit = tc.batch_limit});
    // The zero-limit case uses a single column of two cells, matching its two expected calls.
    const int columns = tc.batch_limit == 0 ? 1 : 3;
    const int per_column = tc.batch_limit == 0 ? 2 : 200;
    for (int x = 0; x < columns; ++x)
      for (int z = 0; z < per_column; ++z) f.world->set_air_override(x, 0, z, true);
    f.journal->mark_map_snapshot_complete(JOINER, "");
    for (std::size_t call = 0; call < tc.sends_per_call.size(); ++call) {
      const std::size_t before = f.sink.sent.size();
      const bool done = f.journal->replay_map_air_overrides(JOINER, PLAYER);
      EXPECT_EQ(f.sink.sent.size() - before, tc.sends_per_call[call]) << tc.batch_limit;
      EXPECT_EQ(done, call + 1 == tc.sends_per_call.size()) << tc.batch_limit;
    }
  }
}

// With the catch-up off, the call reports done at once, even without a player and with an override
// present. With it on, the same override makes the missing player id an error.
TEST(MapJournal, AirCatchUpSwitchedOffNeverWaitsAndPendingAirNeedsAPlayer) {
  JournalFixture off;
  off.world->set_air_override(3, 3, 3, true);
  off.journal->mark_map_snapshot_complete(JOINER, "");
  EXPECT_TRUE(off.journal->replay_map_air_overrides(JOINER, std::nullopt));
  EXPECT_TRUE(off.sink.sent.empty());

  JournalFixture on(MapJournalSettings{.air_catchup_enabled = true});
  on.world->set_air_override(3, 3, 3, true);
  on.journal->mark_map_snapshot_complete(JOINER, "");
  try {
    on.journal->replay_map_air_overrides(JOINER, std::nullopt);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "pre-snapshot terrain repair requires an admitted player id");
  }
}

}  // namespace
}  // namespace tf
