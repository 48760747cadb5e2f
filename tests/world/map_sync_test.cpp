/*
 * Checks how a joining player's map stream is built from the loaded file and the live edits. A
 * world captures a snapshot, the snapshot builds zlib chunks, possibly on a worker thread, and the
 * world may cache them for the next joiner. A full stream walks the file's columns and takes
 * edited ones from an overlay, while a delta carries the edited columns alone. Most cases inflate
 * the chunks and compare them with the live map's own records. A null result means the stream
 * could not be built and the caller needs the chunker instead.
 */
#include "world/map_sync.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "world/world_manager.h"
#include "world_fixture.h"

namespace tf {
namespace {

using test::WorldFixture;
using voxel::Bytes;

// The chunks are slices of a single zlib stream, so they are joined before inflating; one slice
// cannot be inflated by itself.
Bytes inflate_chunks(const MapSyncChunks& chunks) {
  Bytes joined;
  for (const Bytes& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
  return voxel::zlib_inflate(joined);
}

// Every column's record as the live map states it, in stream order.
Bytes live_records(const voxel::VXL& map) {
  // Rows run along x with y outermost, unlike a delta, which is sorted by x first.
  std::vector<voxel::Column> all;
  for (int y = 0; y < voxel::MAP_EDGE; ++y)
    for (int x = 0; x < voxel::MAP_EDGE; ++x) all.push_back({x, y});
  return map.serialize_columns(all);
}

// The same, except that a file column keeps its first span's air start (a
// byte readers ignore; our writer stores the file's depth there).
Bytes file_stream(const WorldManager& world) {
  Bytes expected = live_records(*world.map);
  // Byte 3 of the file is the first column's air start. In a record it sits at index 11, after
  // eight bytes of coordinates and three of the span header. A zero stays zero under the shift; a
  // value of 64 with shift 176 would become 240.
  const int anchor = (*world.map_raw_bytes)[3];
  if (anchor != 0) expected[11] = static_cast<std::uint8_t>(anchor + world.map->source_z_shift());
  return expected;
}

// Loads one generated map per test. A failed load throws, because the ASSERT macros cannot be used
// in a constructor.
struct LoadedWorld : WorldFixture {
  WorldManager world{config};
  explicit LoadedWorld(voxel::MapKind kind = voxel::MapKind::pits) {
    put_map("test.vxl", test::map_file(kind));
    if (!world.load_map("test")) throw std::runtime_error("test map did not load");
  }
  // What a committed edit does to the map-sync state.
  void edit(int x, int y, int z, std::uint32_t color) {
    // The map changes first, so whoever reads the dirty column afterwards sees the new voxel. The
    // published change carries only the low 24 bits of the colour: 0x80ABCDEF goes out as
    // 0xABCDEF.
    world.map->set_point(x, y, z, color);
    world.mark_column_dirty(x, y);
    world.publish_mutations(std::vector<WorldManager::CellChange>{{x, y, z, true, color & 0xFFFFFF}});
  }
};

TEST(MapSync, SpanHeadersMoveDownWithTheShift) {
  // (0, 10, 12, 0) becomes (0, 186, 188, 0); a later span's air start 30 becomes 206.
  const Bytes column = {3, 10, 11, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 40, 40, 30, 9, 9, 9, 9};
  Bytes out;
  // The first span's length of 3 words covers its header and two colours, 12 bytes. The last span
  // has length 0, so its size comes from its top run 40 to 40: a header and one colour, 8 bytes.
  // Together they make the 20 bytes returned.
  EXPECT_EQ(shift_file_column(column, 0, 176, &out), column.size());
  const Bytes expected = {3, 186, 187, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 216, 216, 206, 9, 9, 9, 9};
  EXPECT_EQ(out, expected);
  Bytes single;
  shift_file_column(Bytes{0, 10, 12, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, 0, 176, &single);
  EXPECT_EQ((Bytes(single.begin(), single.begin() + 4)), (Bytes{0, 186, 188, 0}));

  struct Case {
    Bytes bytes;
    int shift;
    const char* message;
  };
  // In turn: half a header; three colours (10 to 12) announced but two bytes present; a length of
  // one word, which holds the header and no colours; 100 + 176 = 276, above 255; and a second span
  // whose tops still fit (186 and 185) while its air start gives 90 + 176 = 266.
  for (const Case& c : std::vector<Case>{
           {{0, 10}, 0, "truncated VXL span header"},
           {{0, 10, 12, 0, 1, 1}, 0, "invalid VXL span length"},
           {{1, 10, 12, 0}, 0, "invalid VXL span length"},
           {{0, 100, 99, 0}, 176, "shifted VXL coordinate exceeds byte range"},
           {{2, 5, 5, 0, 1, 1, 1, 1, 0, 10, 9, 90}, 176, "shifted VXL air coordinate exceeds byte range"}}) {
    try {
      shift_file_column(c.bytes, 0, c.shift, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const MapSyncError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MapSync, UneditedFullStreamIsTheFileWithShiftedHeadersAndIsReused) {
  LoadedWorld w;
  ASSERT_EQ(w.world.map->source_z_shift(), 176);
  const auto snapshot = w.world.capture_map_sync({}, true);
  EXPECT_FALSE(snapshot->cached_chunks);
  EXPECT_TRUE(snapshot->overlay_data.empty());
  // This compares pointers: the snapshot shares the world's file buffer instead of copying it.
  EXPECT_EQ(snapshot->raw, w.world.map_raw_bytes);
  const auto chunks = snapshot->build_chunks();
  ASSERT_TRUE(chunks);
  // Only the last chunk may be shorter than the full size.
  for (std::size_t i = 0; i + 1 < chunks->size(); ++i) ASSERT_EQ((*chunks)[i].size(), MAP_SYNC_CHUNK_SIZE);
  EXPECT_EQ(inflate_chunks(*chunks), file_stream(w.world));
  w.world.cache_map_sync(*snapshot, chunks);

  // A second request at the same revision carries the same chunks: nothing is compressed again.
  const auto again = w.world.capture_map_sync({}, true);
  EXPECT_EQ(again->cached_chunks, chunks);
  EXPECT_EQ(again->build_chunks(), chunks);
}

TEST(MapSync, AnEditedColumnComesFromTheLiveMap) {
  LoadedWorld w;
  w.edit(7, 3, 150, 0x80ABCDEF);
  EXPECT_EQ(w.world.dirty_columns, (ColumnSet{{7, 3}}));
  const auto snapshot = w.world.capture_map_sync(w.world.dirty_columns, true);
  EXPECT_EQ(snapshot->revision, 1U);
  EXPECT_EQ(snapshot->overlay_data, w.world.map->serialize_columns(std::vector<voxel::Column>{{7, 3}}));
  const auto chunks = snapshot->build_chunks();
  ASSERT_TRUE(chunks);
  // The expected bytes are read from the live map, so the edit has to appear in place of the
  // file's column (7, 3).
  EXPECT_EQ(inflate_chunks(*chunks), file_stream(w.world));
  w.world.cache_map_sync(*snapshot, chunks);
  // A second joiner at the same revision and columns reuses the result.
  EXPECT_EQ(w.world.capture_map_sync(w.world.dirty_columns, true)->cached_chunks, chunks);
  // After another edit the prepared result no longer fits.
  w.edit(8, 3, 150, 0x80ABCDEF);
  EXPECT_FALSE(w.world.capture_map_sync(w.world.dirty_columns, true)->cached_chunks);
}

TEST(MapSync, EditedFullStreamsInflateToTheColumnsOnEveryMapKind) {
  for (voxel::MapKind kind : {voxel::MapKind::hills, voxel::MapKind::water, voxel::MapKind::walls}) {
    LoadedWorld w(kind);
    // The edits touch the second column, one in the middle and the very last, so the overlay is
    // spliced in near both ends of the stream. Column (0, 0) stays unedited, as file_stream
    // expects its air start to come from the file.
    w.edit(1, 0, 120, 0x80102030);
    w.edit(300, 17, 200, 0x80405060);
    w.edit(511, 511, 150, 0x80708090);
    const auto chunks = w.world.capture_map_sync(w.world.dirty_columns, true)->build_chunks();
    ASSERT_TRUE(chunks) << static_cast<int>(kind);
    for (std::size_t i = 0; i + 1 < chunks->size(); ++i) ASSERT_EQ((*chunks)[i].size(), MAP_SYNC_CHUNK_SIZE);
    EXPECT_EQ(inflate_chunks(*chunks), file_stream(w.world)) << static_cast<int>(kind);
  }
}

TEST(MapSync, DeltaStreams) {
  LoadedWorld w;
  // No edited columns gives an empty list, which is a success and distinct from the null of a
  // failed build.
  const auto empty = w.world.capture_map_sync({}, false)->build_chunks();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The edits are made in the reverse of the expected order, so the sorting cannot come from the
  // order of editing.
  w.edit(9, 1, 100, 0x80010203);
  w.edit(2, 5, 100, 0x80010203);
  const auto snapshot = w.world.capture_map_sync(w.world.dirty_columns, false);
  const auto chunks = snapshot->build_chunks();
  ASSERT_TRUE(chunks);
  // Ascending x, then y, from the live map.
  EXPECT_EQ(inflate_chunks(*chunks),
            w.world.map->serialize_columns(std::vector<voxel::Column>{{2, 5}, {9, 1}}));
  // The inflated bytes are compared, since two compressions of the same data need not match byte
  // for byte.
  EXPECT_EQ(voxel::zlib_inflate(w.world.serialize_dirty_columns_compressed()), inflate_chunks(*chunks));
  EXPECT_TRUE(w.world.serialize_dirty_columns_compressed(ColumnSet{}).empty());
}

TEST(MapSync, SnapshotOfAnEarlierMapIsNotCached) {
  LoadedWorld w;
  const auto snapshot = w.world.capture_map_sync({}, true);
  // The same map name is loaded again, so the name alone could not tell the old snapshot from the
  // new state.
  ASSERT_TRUE(w.world.load_map("test"));  // a map change while the worker builds
  const auto chunks = snapshot->build_chunks();
  w.world.cache_map_sync(*snapshot, chunks);
  EXPECT_FALSE(w.world.capture_map_sync({}, true)->cached_chunks);
}

TEST(MapSync, StreamsThatCannotBeBuiltFallBackWithAWarning) {
  LoadedWorld w;
  test::LogCapture logs;
  auto base = *w.world.capture_map_sync({}, true);

  MapSyncSnapshot extra = base;
  auto longer = std::make_shared<Bytes>(*base.raw);
  // These eight bytes form a well-made span, a header and one colour, so the failure comes from
  // the data left over after the last column and not from a bad header.
  longer->insert(longer->end(), {0, 10, 10, 0, 1, 2, 3, 4});
  extra.raw = longer;
  EXPECT_FALSE(extra.build_chunks());
  EXPECT_TRUE(logs.contains("Map walker consumed " + std::to_string(base.raw->size()) + "/" +
                            std::to_string(longer->size()) +
                            " bytes of test \u2014 falling back to chunker"));

  MapSyncSnapshot outside = base;
  outside.columns = {{0, 0}};
  outside.overlay_data = {0x58, 0x02, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0};  // x 600, y 3, empty column
  EXPECT_FALSE(outside.build_chunks());
  EXPECT_TRUE(logs.contains("Dirty-column overlay contained out-of-map coordinates: [(600, 3)]"));

  struct Case {
    Bytes overlay;
    const char* message;
  };
  // In turn: three of the eight coordinate bytes; two of the four header bytes; a final span with
  // tops 5 to 6 that needs eight colour bytes and has one; and a length of 3 words, 12 bytes, of
  // which only five are there.
  for (const Case& c :
       std::vector<Case>{{{1, 0, 0}, "Truncated dirty-column coordinate record"},
                         {{1, 0, 0, 0, 1, 0, 0, 0, 0, 5}, "Truncated dirty-column span record"},
                         {{1, 0, 0, 0, 1, 0, 0, 0, 0, 5, 6, 0, 1}, "Truncated dirty-column final span"},
                         {{1, 0, 0, 0, 1, 0, 0, 0, 3, 5, 5, 0, 1}, "Truncated dirty-column span payload"}}) {
    MapSyncSnapshot cut = base;
    cut.overlay_data = c.overlay;
    EXPECT_FALSE(cut.build_chunks()) << c.message;
    EXPECT_TRUE(logs.contains(c.message)) << c.message;
  }

  MapSyncSnapshot no_file = base;
  no_file.raw = nullptr;
  EXPECT_FALSE(no_file.build_chunks());
}

TEST(MapSync, GeneratedFlatMapStreamsItsOwnBytes) {
  WorldFixture f;
  WorldManager world(f.config);
  // No file of this name was put in place, yet the load succeeds with a generated map that has raw
  // bytes to stream.
  ASSERT_TRUE(world.load_map("missing"));
  const auto chunks = world.iter_full_sync_chunks();
  ASSERT_TRUE(chunks);
  EXPECT_EQ(inflate_chunks(*chunks), file_stream(world));
  // The full sync stores its own result, so a later capture finds it without a call to
  // cache_map_sync.
  EXPECT_EQ(world.capture_map_sync({}, true)->cached_chunks, chunks);
}

TEST(MapSync, SmallerMapFallsBackToTheChunker) {
  WorldFixture f;
  voxel::MapGenOptions options;
  // The file holds 128 * 128 = 16384 columns. A walker that reads rows of 512 uses them up after
  // 32 rows, hence the overrun at column (0,32).
  options.edge = 128;
  f.put_map("small.vxl", voxel::generate_map_file(voxel::MapKind::small, options));
  WorldManager world(f.config);
  ASSERT_TRUE(world.load_map("small"));
  test::LogCapture logs;
  EXPECT_FALSE(world.iter_full_sync_chunks());
  EXPECT_TRUE(logs.contains("Map walker overran small at col (0,32)"));
  const auto chunker = world.get_chunker();
  ASSERT_TRUE(chunker);
  // The chunker serialises the live map, so the result is compared without the file's air start.
  EXPECT_EQ(inflate_chunks(chunker->iter()), live_records(*world.map));
}

TEST(MapSync, CompressionRunsOnTheWorkerAndResultsComeBack) {
  LoadedWorld w;
  asio::thread_pool pool(1);
  const auto gameplay_thread = std::this_thread::get_id();
  std::promise<std::pair<SharedMapSyncChunks, std::thread::id>> built;
  std::thread::id worker_thread;
  const TaskPost worker = [&](std::function<void()> task) {
    asio::post(pool, [&, task = std::move(task)]() {
      // The id is stored before the task runs; the promise is fulfilled during the task, so the
      // waiting thread can read the id once the future is ready.
      worker_thread = std::this_thread::get_id();
      task();
    });
  };
  const TaskPost inline_post = [](std::function<void()> task) { task(); };
  build_map_sync_chunks_async(w.world.capture_map_sync({}, true), worker, inline_post,
                              [&](SharedMapSyncChunks chunks) {
                                built.set_value({chunks, std::this_thread::get_id()});
                              });
  auto future = built.get_future();
  // The time limit turns a lost completion into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [chunks, thread] = future.get();
  ASSERT_TRUE(chunks);
  EXPECT_NE(worker_thread, gameplay_thread);
  pool.join();

  // A delta without columns never leaves the calling thread.
  bool called = false;
  // The pool has already been joined and the flag is read straight after the call, so the callback
  // has to run before the function returns.
  build_map_sync_chunks_async(w.world.capture_map_sync({}, false), worker, inline_post,
                              [&](SharedMapSyncChunks c) { called = c && c->empty(); });
  EXPECT_TRUE(called);
}

TEST(MapSync, LockServesJoinersOneAtATime) {
  MapSyncLock lock;
  std::vector<int> order;
  // The lock is free, so the first callback runs at once; the other two wait in line.
  lock.lock_async([&] { order.push_back(1); });
  lock.lock_async([&] { order.push_back(2); });
  lock.lock_async([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(lock.waiting(), 2U);
  EXPECT_FALSE(lock.try_lock());
  // Unlocking passes the lock to the next waiter and runs its callback, so the lock stays held.
  // Three holders need three unlocks before it is free.
  lock.unlock();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  lock.unlock();
  lock.unlock();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace tf
