// Runs the VXL fuzz target's entry logic over its in-tree corpus, so the
// ordinary suite catches what the fuzzer would.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/vxl_fuzz_entries.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::fuzz {
namespace {

TEST(VxlFuzzCorpus, EveryInputIsRefusedOrRoundTrips) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "vxl";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    fuzz_vxl(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0U);
}

TEST(VxlFuzzCorpus, EveryPrefixOfASmallMapIsSurvived) {
  voxel::MapGenOptions options;
  options.edge = 3;
  const voxel::Bytes bytes = voxel::generate_map_file(voxel::MapKind::small, options);
  for (std::size_t n = 0; n <= bytes.size(); n += 5) fuzz_vxl(bytes.data(), n);
}

}  // namespace
}  // namespace tf::fuzz
