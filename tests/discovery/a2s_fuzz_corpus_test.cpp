// Runs the server-query fuzz target's entry logic over its in-tree corpus and
// every prefix of each input, so the ordinary suite catches what the fuzzer would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/a2s_fuzz_entries.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

TEST(A2SFuzzCorpus, EveryInputAndItsPrefixesAreSurvived) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "a2s";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
      fuzz_a2s(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
    }
    ++count;
  }
  EXPECT_GT(count, 0U);
}

}  // namespace
}  // namespace tf::fuzz
