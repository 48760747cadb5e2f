// Runs the entry logic of the worker VXL decoder and navigation cache fuzz
// targets over their in-tree corpora, so the ordinary suite catches what the
// fuzzers would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/botnav_cache_fuzz_entries.h"
#include "fuzz/compact_vxl_fuzz_entries.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

template <class F>
std::size_t run_nav_corpus(const char* name, F&& entry) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / name;
  std::size_t count = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(file.path());
    entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

TEST(NavFuzzCorpus, EveryVxlInputIsRefusedOrSound) {
  EXPECT_GT(run_nav_corpus("compact_vxl", fuzz_compact_vxl), 0U);
  EXPECT_GT(run_nav_corpus("vxl", fuzz_compact_vxl), 0U);
}

TEST(NavFuzzCorpus, EveryCacheInputIsRefusedOrRoundTrips) {
  EXPECT_GT(run_nav_corpus("botnav_cache", fuzz_botnav_cache), 0U);
  const std::string routed =
      test::read_file(test::source_dir() / "tests/fuzz/corpus/botnav_cache/routed_3x1.botnav");
  for (std::size_t n = 0; n <= routed.size(); ++n)
    fuzz_botnav_cache(reinterpret_cast<const std::uint8_t*>(routed.data()), n);
}

}  // namespace
}  // namespace tf::fuzz
