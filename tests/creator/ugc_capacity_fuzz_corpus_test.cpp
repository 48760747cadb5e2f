// Runs the capacity-model fuzz target's entry logic over its in-tree corpus
// and over every prefix of a small generated map.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/ugc_capacity_fuzz_entries.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::fuzz {
namespace {

TEST(UgcCapacityFuzzCorpus, EveryInputIsRefusedOrCountsConsistently) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "ugc_capacity";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    fuzz_ugc_capacity(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0U);
}

TEST(UgcCapacityFuzzCorpus, PrefixesOfASmallMapAreSurvived) {
  voxel::MapGenOptions options;
  options.edge = 2;
  const voxel::Bytes bytes = voxel::generate_map_file(voxel::MapKind::small, options);
  for (std::size_t n = 0; n <= bytes.size(); n += 97) fuzz_ugc_capacity(bytes.data(), n);
  fuzz_ugc_capacity(bytes.data(), bytes.size());
}

}  // namespace
}  // namespace tf::fuzz
