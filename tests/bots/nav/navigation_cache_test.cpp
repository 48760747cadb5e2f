/*
 * Checks the navigation cache from its bytes up to the files on disk. An atlas is encoded with the
 * digest of its source map, decoded against an expected digest and compared field by field;
 * damaged copies of a good file must each fail with their own text. The file tests then cover
 * where a cache is put, how a write behaves when something is in its way, and how loading falls
 * back to building. Decoding reports trouble by throwing, while load_or_build_atlas answers with
 * an atlas and a hit flag.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "bots/nav/navigation_cache.h"
#include "nav_fixtures.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf::bots {
namespace {

namespace fs = std::filesystem;
using test::ground_at;
using test::MaskGrid;

// Hands back the text of a std::invalid_argument, or an empty string if nothing is thrown. File
// system errors are not caught here, so they fail the test.
std::string cache_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// Gives the 16 digest bytes as Bytes, so that a test can both pass them to the cache calls and
// compare them with the header.
Bytes digest_of(const std::string& text) {
  const Digest128 d = source_digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return Bytes(d.begin(), d.end());
}

// Land, water, a shore and two regions: every array holds something.
NavigationAtlas sample_atlas() {
  // The sides differ, so swapped width and height would show. The three cells at 238 are a bank
  // for the water routes; the column at (6, 5), with supports at 120 and 220, is layered and forms
  // the second region.
  MaskGrid grid(9, 7);
  for (int x = 2; x < 5; ++x) grid.at(x, 3) = ground_at(238);
  grid.at(6, 5) = ground_at(220);
  grid.at(6, 5).set(120);
  return NavigationAtlas::from_masks(grid.masks, grid.width, grid.height);
}

// Uses EXPECT throughout, so one run reports all the fields that differ. A field added to the
// atlas and its cache needs a line here, or the round trip would not notice its loss.
void expect_same_atlas(const NavigationAtlas& a, const NavigationAtlas& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.water_support, b.water_support);
  EXPECT_EQ(a.primary_support, b.primary_support);
  EXPECT_EQ(a.layer_count, b.layer_count);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.clearance, b.clearance);
  EXPECT_EQ(a.regions, b.regions);
  EXPECT_EQ(a.water_next, b.water_next);
  EXPECT_EQ(a.water_goal, b.water_goal);
  EXPECT_EQ(a.water_distance, b.water_distance);
  EXPECT_EQ(a.main_region_id, b.main_region_id);
  EXPECT_EQ(a.region_count, b.region_count);
}

// Writes the low byte first, as the cache header stores its sizes: 513 becomes 01 02 00 00. The
// four bytes must already exist, since nothing is appended.
void put_u32_at(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A file around a payload given by hand.
Bytes file_with_payload(const Bytes& header_from, const Bytes& payload, const Bytes& compressed) {
  // The first 40 bytes are the header, so its version, dimensions and digest carry over. Only the
  // sizes at 32 and 36 are rewritten. The payload gives just its length, which lets a caller pair
  // a correct raw size with a damaged stream.
  Bytes out(header_from.begin(), header_from.begin() + 40);
  put_u32_at(out, 32, static_cast<std::uint32_t>(payload.size()));
  put_u32_at(out, 36, static_cast<std::uint32_t>(compressed.size()));
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

TEST(NavigationCache, RoundTripKeepsEveryArray) {
  const NavigationAtlas atlas = sample_atlas();
  const Bytes digest = digest_of("map");
  const Bytes file = atlas.to_cache_bytes(digest);
  ASSERT_GE(file.size(), 40U);
  // The explicit length 8 keeps the closing zero byte, which is part of the magic; built from the
  // bare literal the string would end after seven characters.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("TFNAV01\0", 8));
  // Version, width, height and water support start at 8, 10, 12 and 14. They are stored low byte
  // first, so these small values sit whole in the first byte.
  EXPECT_EQ(file[8], 2);
  EXPECT_EQ(file[10], 9);
  EXPECT_EQ(file[12], 7);
  EXPECT_EQ(file[14], 239);
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 32), digest);
  expect_same_atlas(NavigationAtlas::from_cache_bytes(file, digest), atlas);

  // The third array is the flags, as the map vote reads it.
  const BoundedInflate payload = zlib_inflate_bounded(ByteView(file).subspan(40), 1 << 20);
  // A cell takes 18 bytes: four one-byte arrays, three of four bytes and one of two. With 9 * 7 =
  // 63 cells and 8 bytes more, that makes 1142.
  ASSERT_EQ(payload.output.size(), 18U * 63 + 8);
  // The flags follow two one-byte arrays of 63 cells, so they start at 126. Moving an array ahead
  // of them would break a reader that goes by this offset.
  EXPECT_EQ(Bytes(payload.output.begin() + 2 * 63, payload.output.begin() + 3 * 63), atlas.flags);
}

TEST(NavigationCache, EachDecodeFailureHasItsOwnText) {
  const NavigationAtlas atlas = sample_atlas();
  const Bytes digest = digest_of("map");
  const Bytes good = atlas.to_cache_bytes(digest);
  const BoundedInflate inflated = zlib_inflate_bounded(ByteView(good).subspan(40), 1 << 20);
  const Bytes& payload = inflated.output;
  const Bytes compressed(good.begin() + 40, good.end());

  Bytes version_1 = good;
  version_1[8] = 1;
  Bytes magic = good;
  magic[0] = 'X';
  Bytes appended = good;
  // The header still states the old compressed size, so the extra byte is caught by comparing it
  // with the file's length.
  appended.push_back(0);
  Bytes appended_counted = appended;
  // Here the header counts the extra byte, so the size check passes and the fault shows only in
  // decoding: the stream ends one byte early.
  put_u32_at(appended_counted, 36, static_cast<std::uint32_t>(compressed.size() + 1));
  Bytes wide = good;
  // The bytes 01 02 read as 0x0201 = 513, one more than the largest width, 512.
  wide[10] = 0x01;  // 513
  wide[11] = 0x02;
  Bytes zero_height = good;
  zero_height[12] = 0;
  Bytes raw_short = good;
  // The raw size must agree with the dimensions: 1141 is refused where 9 x 7 calls for 1142.
  put_u32_at(raw_short, 32, static_cast<std::uint32_t>(payload.size() - 1));
  // The header is given the shortened length, so the file passes the size check and the missing 20
  // bytes show up in inflating.
  const Bytes cut_stream = file_with_payload(good, payload, Bytes(compressed.begin(), compressed.end() - 20));
  Bytes corrupt_stream = compressed;
  // The first byte of a zlib stream names its compression method. With its bits flipped the stream
  // is unreadable from the start, unlike the cut one, which begins well.
  corrupt_stream[0] ^= 0xFF;
  Bytes bad_support = good;
  // The header itself is well formed here; the refusal carries the atlas's own text, the same as
  // for a bad constructor argument.
  bad_support[14] = 1;
  Bytes equal_distance_payload = payload;
  {
    // A water column whose next step has the same distance as itself.
    const std::size_t distance_at = 4 * 63 + 4 * 63 * 3;
    // The distances come after four one-byte and three four-byte arrays, at 252 + 756 = 1008. A
    // column at distance 2 is wanted because its next step is still water, at distance 1.
    int victim = -1;
    for (int i = 0; i < 63 && victim < 0; ++i)
      if (atlas.water_distance[i] == 2) victim = i;
    ASSERT_GE(victim, 0);
    const int next = atlas.water_next[static_cast<std::size_t>(victim)];
    // Distances take two bytes, low byte first, so setting the low one turns the next step's 1
    // into 2 and leaves the high byte at zero.
    equal_distance_payload[distance_at + 2 * static_cast<std::size_t>(next)] = 2;
  }
  // Compressing the changed payload again gives a sound stream with correct sizes, so nothing but
  // the check of the decoded atlas can refuse it.
  const Bytes equal_distance =
      file_with_payload(good, equal_distance_payload, zlib_deflate(equal_distance_payload, 6));

  struct Case {
    const char* name;
    Bytes file;
    Bytes expected_digest;
    const char* message;
  };
  // A case is expected to fail at the first check it breaks, so the texts also pin the order of
  // the checks. A file that is too large shares its text with one that is too short.
  const Case cases[] = {
      {"39 bytes", Bytes(good.begin(), good.begin() + 39), digest, "navigation cache header is truncated"},
      {"4,784,129 bytes", Bytes(4784129, 0), digest, "navigation cache header is truncated"},
      {"magic", magic, digest, "navigation cache format is unsupported"},
      {"version 1", version_1, digest, "navigation cache format is unsupported"},
      {"another map", good, digest_of("other map"), "navigation cache does not match the source VXL"},
      {"one byte appended", appended, digest, "navigation cache payload size is invalid"},
      {"appended byte counted", appended_counted, digest, "navigation cache decoded length is invalid"},
      {"width 513", wide, digest, "navigation cache decoded size is invalid"},
      {"height 0", zero_height, digest, "navigation cache decoded size is invalid"},
      {"raw size one short", raw_short, digest, "navigation cache decoded size is invalid"},
      {"stream cut short", cut_stream, digest, "navigation cache decoded length is invalid"},
      {"corrupt stream", file_with_payload(good, payload, corrupt_stream), digest,
       "navigation cache payload is corrupt"},
      {"water support 1", bad_support, digest, "navigation atlas water support is invalid"},
      {"equal water distance", equal_distance, digest, "water route distance is not strictly decreasing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cache_error([&] { NavigationAtlas::from_cache_bytes(c.file, c.expected_digest); }), c.message)
        << c.name;

  // The digest length is checked when writing too: 15 bytes are one short.
  const Bytes short_digest(15, 1);
  EXPECT_EQ(cache_error([&] { atlas.to_cache_bytes(short_digest); }),
            "navigation cache digest must contain 16 bytes");
}

TEST(NavigationCache, CachePathIsTheMapStemBesideTheMaps) {
  // A final .vxl is dropped in any mix of case, and folders are dropped whether written with a
  // slash or a backslash. In old.vxl.bak the ending is .bak, so the whole name stays.
  const fs::path maps = "maps";
  EXPECT_EQ(cache_path(maps, "Island.VxL"), maps / "Island.botnav");
  EXPECT_EQ(cache_path(maps, "sub/dir/Hills.VXL"), maps / "Hills.botnav");
  EXPECT_EQ(cache_path(maps, "plain"), maps / "plain.botnav");
  EXPECT_EQ(cache_path(maps, "old.vxl.bak"), maps / "old.vxl.bak.botnav");
  EXPECT_EQ(cache_path(maps, "dir\\Win.vxl"), maps / "Win.botnav");
}

TEST(NavigationCache, WriteReplacesAtomicallyAndCleansUpOnFailure) {
  tf::test::TempRoot root;
  const NavigationAtlas atlas = sample_atlas();
  const Bytes digest = digest_of("map");
  // The folder maps/new does not exist yet, so the write has to create it.
  const fs::path written = atlas.write_cache(root / "maps/new/a.botnav", digest);
  EXPECT_TRUE(written.is_absolute());
  const Bytes expected = atlas.to_cache_bytes(digest);
  EXPECT_EQ(tf::test::read_file(written), std::string(expected.begin(), expected.end()));

  // A directory in the way: the rename fails, and nothing is left behind.
  fs::create_directories(root / "maps/blocked.botnav/inside");
  EXPECT_THROW(atlas.write_cache(root / "maps/blocked.botnav", digest), fs::filesystem_error);
  // Counts .tmp files anywhere under the root, so a temporary left in another folder would be
  // found as well.
  int temporaries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    temporaries += entry.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 0);
  // An atlas that fails validation writes nothing at all.
  NavigationAtlas broken = atlas;
  // The sample has two regions, so 99 is no valid id, and the write must throw before a file
  // appears.
  broken.main_region_id = 99;
  EXPECT_THROW(broken.write_cache(root / "maps/broken.botnav", digest), std::invalid_argument);
  EXPECT_FALSE(fs::exists(root / "maps/broken.botnav"));
}

// What an operator may leave at a cache's path (a pipe, a link of another
// user's to a file outside, a folder, a device) is refused by what it is:
// nothing waits, and it stays as it was, the link's file unwritten. An
// operator's own link to a regular file is written through, and stays.
TEST(NavigationCache, WriteLeavesWhatIsPlantedAtThePath) {
  tf::test::TempRoot root;
  const NavigationAtlas atlas = sample_atlas();
  const Bytes digest = digest_of("map");
  const fs::path cache = root / "maps" / "planted.botnav";
  const fs::path canary = root.write("outside/canary.txt", tf::test::CANARY_TEXT);
  // A write to a plain path gives the bytes to look for in the canary file later.
  const std::string expected = tf::test::read_file(atlas.write_cache(root / "reference.botnav", digest));
  for (const tf::test::Plant plant :
       {tf::test::Plant::pipe, tf::test::Plant::link_to_canary, tf::test::Plant::folder,
        tf::test::Plant::device, tf::test::Plant::operator_link}) {
    SCOPED_TRACE(tf::test::plant_name(plant));
    // Restored on each round, since a write through a link changes this file and would spoil the
    // next comparison.
    root.write("outside/canary.txt", tf::test::CANARY_TEXT);
    // A plant that cannot be made on this system is skipped, not counted as a failure.
    if (!tf::test::plant_at(cache, plant, canary)) continue;
    bool refused = false;
    // Opening a pipe for writing can block until a reader comes. The time limit turns such a wait
    // into a failed test instead of a hung run.
    EXPECT_TRUE(tf::test::ends_within(5.0,
                                      [&] {
                                        try {
                                          atlas.write_cache(cache, digest);
                                        } catch (const fs::filesystem_error&) {
                                          // Only a file system error counts as a refusal.
                                          refused = true;
                                        }
                                      },
                                      {cache}));
    EXPECT_EQ(refused, plant != tf::test::Plant::operator_link);
    // The canary may hold the cache bytes in one case alone, the operator's own link; otherwise it
    // must differ from them.
    EXPECT_EQ(tf::test::read_file(canary) == expected, plant == tf::test::Plant::operator_link);
    std::string why;
    EXPECT_TRUE(tf::test::plant_untouched(cache, plant, canary, &why)) << why;
  }
}

TEST(NavigationCache, LoadUsesOnlyAMatchingCache) {
  tf::test::TempRoot root;
  Bytes raw;
  // Four identical columns make a 2 x 2 map, the smallest input that serves here.
  for (int i = 0; i < 4; ++i) test::append_vxl_column(raw, {{0, 61, 62, 0, {test::STONE, test::STONE}}});
  const CompactVoxelMap map(raw);
  const NavigationAtlas built = NavigationAtlas::from_vxl(map);
  const fs::path maps = root / "maps";
  const Digest128 digest = source_digest(raw);
  // The file goes where cache_path puts it for this map name, with the digest of the raw bytes;
  // the load below must arrive at both by itself to hit.
  built.write_cache(cache_path(maps, "tiny.vxl"), digest);

  auto [loaded, hit] = load_or_build_atlas(map, raw, "tiny.vxl", maps.string());
  EXPECT_TRUE(hit);
  expect_same_atlas(loaded, built);
  // Without a name no file is looked at, even a matching one.
  EXPECT_FALSE(load_or_build_atlas(map, raw, "", maps.string()).second);
  EXPECT_FALSE(load_or_build_atlas(map, raw, "tiny.vxl", "").second);

  // The same file against other map bytes: built instead.
  Bytes other = raw;
  // Bytes 0 to 3 are the span header, so byte 4 belongs to the first colour. The terrain stays the
  // same, which leaves the digest as the one thing that can tell the maps apart.
  other[4] ^= 0xAA;  // another colour: the same terrain, other bytes
  auto [rebuilt, other_hit] = load_or_build_atlas(CompactVoxelMap(other), other, "tiny.vxl", maps.string());
  EXPECT_FALSE(other_hit);
  // A miss still returns a full atlas of the usual width.
  EXPECT_EQ(rebuilt.width, 512);

  // A missing, an oversized and a damaged file all fall back to building.
  EXPECT_FALSE(load_or_build_atlas(map, raw, "missing.vxl", maps.string()).second);
  // One byte count serves here and in the decode test: a file of this size is refused as a cache,
  // and loading must then build without throwing.
  std::ofstream(maps / "big.botnav", std::ios::binary) << std::string(4784129, '\0');
  EXPECT_FALSE(load_or_build_atlas(map, raw, "big.vxl", maps.string()).second);
  // Seven characters are far short of the 40-byte header, so this file is truncated even though it
  // starts like a real one.
  std::ofstream(maps / "bad.botnav", std::ios::binary) << "TFNAV01";
  EXPECT_FALSE(load_or_build_atlas(map, raw, "bad.vxl", maps.string()).second);
}

}  // namespace
}  // namespace tf::bots
