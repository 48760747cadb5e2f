/*
 * Checks how a map snapshot is packed and unpacked, and how repeated changes of one voxel are
 * merged. compress_map_snapshot moves the raw bytes into a zlib stream and records their size, and
 * map_snapshot_vxl_bytes reverses that and verifies the size, throwing std::invalid_argument on a
 * mismatch or a damaged stream.
 */
#include "bots/records/map_records.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bots/records/zlib_and_digest.h"

namespace tf::bots {
namespace {

// Returns the message of the refusal, or an empty string if the bytes were accepted. An exception
// of another type escapes and fails the test.
std::string vxl_bytes_error(const MapSnapshot& snapshot) {
  try {
    map_snapshot_vxl_bytes(snapshot);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

Bytes sample_vxl(std::size_t size) {
  Bytes out(size);
  // Repeatable filler, cut to one byte: i = 40 gives 280 ^ 1 = 281, stored as 25.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return out;
}

TEST(MapSnapshotBytes, CompressedBytesInflateOrFailWithTheirMessage) {
  MapSnapshot snapshot;
  snapshot.raw_vxl = sample_vxl(5000);
  const MapSnapshot packed = compress_map_snapshot(snapshot);
  EXPECT_TRUE(packed.raw_vxl.empty());
  EXPECT_EQ(packed.raw_vxl_size, 5000);
  EXPECT_EQ(packed.compressed_vxl, zlib_deflate(snapshot.raw_vxl, 1));
  EXPECT_EQ(map_snapshot_vxl_bytes(packed), snapshot.raw_vxl);

  MapSnapshot no_size = packed;
  // A size of 0 does not mean "unknown": it is compared like any other value and refused.
  no_size.raw_vxl_size = 0;
  EXPECT_EQ(vxl_bytes_error(no_size), "bot map snapshot size mismatch: expected 0, decoded 5000");
  MapSnapshot wrong_size = packed;
  wrong_size.raw_vxl_size = 4999;
  EXPECT_EQ(vxl_bytes_error(wrong_size), "bot map snapshot size mismatch: expected 4999, decoded 5000");
  wrong_size.raw_vxl_size = 5001;
  EXPECT_EQ(vxl_bytes_error(wrong_size), "bot map snapshot size mismatch: expected 5001, decoded 5000");

  MapSnapshot broken = packed;
  // The first byte belongs to the zlib header, so the stream is refused before any data is
  // decoded.
  broken.compressed_vxl[0] ^= 0xFF;
  EXPECT_EQ(vxl_bytes_error(broken), "invalid compressed bot map snapshot");
  MapSnapshot cut = packed;
  cut.compressed_vxl.resize(cut.compressed_vxl.size() / 2);
  EXPECT_EQ(vxl_bytes_error(cut), "invalid compressed bot map snapshot");
}

TEST(MapSnapshotBytes, EmptyAndRepeatedCompression) {
  const MapSnapshot empty;
  EXPECT_TRUE(map_snapshot_vxl_bytes(empty).empty());
  EXPECT_EQ(compress_map_snapshot(empty), empty);

  MapSnapshot snapshot;
  snapshot.raw_vxl = sample_vxl(300);
  snapshot.map_name = "a.vxl";
  const MapSnapshot once = compress_map_snapshot(snapshot);
  EXPECT_NE(once, snapshot);
  // Packing a packed snapshot changes nothing, so callers need not check whether it was done
  // before.
  EXPECT_EQ(compress_map_snapshot(once), once);
  EXPECT_EQ(once.map_name, "a.vxl");
}

TEST(VoxelChanges, ChangesOfOneCellCoalesceIntoTheLater) {
  const VoxelChange changes[] = {
      {1, 2, 3, true, 0x111111, 9.0},
      {4, 5, 6, true, 0x222222, 0.0},
      {1, 2, 3, false, 0, 0.0},
  };
  const auto merged = coalesce_voxel_changes(changes);
  ASSERT_EQ(merged.size(), 2U);
  // The later change takes the place of the earlier one in the list, so the merged cell stays
  // first although its value came last.
  EXPECT_EQ(merged[0], changes[2]);
  EXPECT_EQ(merged[1], changes[1]);
  EXPECT_EQ(changes[0].coordinate(), (VoxelCoordinate{1, 2, 3}));
}

}  // namespace
}  // namespace tf::bots
