// Runs every fuzz target's entry logic once over its in-tree corpus, so the
// ordinary suite catches a regression the fuzzers would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/protocol_fuzz_entries.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

using Entry = void (*)(const std::uint8_t*, std::size_t);

std::size_t run_corpus(const std::string& name, Entry entry) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / name;
  std::size_t count = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    entry(bytes.data(), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, EveryProtocolTargetSurvivesItsCorpus) {
  EXPECT_GT(run_corpus("lzf", fuzz_lzf), 0U);
  EXPECT_GT(run_corpus("hand_decoders", fuzz_hand_decoders), 0U);
  EXPECT_GT(run_corpus("client_packets", fuzz_client_packets), 0U);
}

TEST(FuzzCorpus, EveryTruncationOfTheCorpusIsSurvived) {
  // Each prefix of each client-packet seed: the cheapest way to walk every
  // underrun path of every reader.
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "client_packets";
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      fuzz_client_packets(bytes.data(), n);
      fuzz_hand_decoders(bytes.data(), n);
      fuzz_lzf(bytes.data(), n);
    }
  }
}

}  // namespace
}  // namespace tf::fuzz
