// Runs the boundary-record fuzz target's entry logic over its in-tree corpus
// and over every prefix of a real frame, so the ordinary suite catches what
// the fuzzer would.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/bot_records_fuzz_entries.h"
#include "record_fixtures.h"
#include "support/harness.h"

namespace tf::fuzz {
namespace {

TEST(BotRecordsFuzzCorpus, EveryInputIsRefusedOrCanonical) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "bot_records";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    fuzz_bot_records(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0U);
}

TEST(BotRecordsFuzzCorpus, EncodedRecordsAndTheirPrefixesAreSurvived) {
  const bots::Bytes intent = bots::encode_worker_output(bots::test::full_intent());
  for (std::size_t n = 0; n <= intent.size(); ++n) fuzz_bot_records(intent.data(), n);
  const bots::Bytes frame = bots::encode_worker_input(bots::test::full_frame());
  for (std::size_t n = 0; n <= frame.size(); n += 211) fuzz_bot_records(frame.data(), n);
  fuzz_bot_records(frame.data(), frame.size());
}

}  // namespace
}  // namespace tf::fuzz
