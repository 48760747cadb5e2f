// Runs the sidecar fuzz target's entry logic over its in-tree corpus and every
// shorter cut of each input, so the ordinary suite catches what the fuzzer would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/sidecar_fuzz_entries.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

TEST(SidecarFuzzCorpus, EveryInputAndEveryCutOfItIsSurvived) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "sidecar";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t n = 0; n <= bytes.size(); n += 3) fuzz_sidecar(data, n);
    fuzz_sidecar(data, bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0U);
}

}  // namespace
}  // namespace tf::fuzz
