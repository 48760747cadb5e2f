// Runs the configuration fuzz target's entry logic over its in-tree corpus and
// over the shipped config.toml, so the ordinary suite catches what the fuzzer would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/config_fuzz_entries.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

void run(const std::string& bytes) {
  fuzz_config(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(ConfigFuzzCorpus, EveryInputAndTheShippedFileAreSurvived) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "config";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    run(bytes);
    // Cut at every line end: each cut is a shorter file an operator could save.
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
      run(bytes.substr(0, at));
    ++count;
  }
  EXPECT_GT(count, 0U);
  run(test::read_file(test::source_dir() / "share" / "config.toml"));
}

}  // namespace
}  // namespace tf::fuzz
