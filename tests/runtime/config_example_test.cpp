/*
 * Holds the key table in the schema and the shipped share/config.toml to each other. The table
 * generates the example text, the example has to load back to the defaults, and the table itself
 * must be complete and free of duplicates. The last test then loads a small file per bounded key
 * to see that the bounds in the table are the ones the loader applies. With
 * TF_WRITE_EXAMPLE_CONFIG set, the first test rewrites the shipped file, which the second one
 * reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "config_test_support.h"
#include "runtime/config_schema.h"
#include "support/harness.h"

namespace tf::test {
namespace {

using ConfigExampleTest = ConfigTest;

// This is the file in the source tree and not a copy, so writing to it changes the checkout.
std::filesystem::path shipped_example() {
  return source_dir() / "share" / "config.toml";
}

// TF_WRITE_EXAMPLE_CONFIG=1 regenerates share/config.toml from the key table.
TEST_F(ConfigExampleTest, ShippedExampleMatchesTheKeyTable) {
  const std::string generated = example_config_toml();
  // The write comes before the comparison, so a regenerating run passes. The stream is a temporary
  // that is closed at the end of its statement, which puts the bytes on disk before read_file
  // looks. Binary mode keeps the line ends as generated.
  if (std::getenv("TF_WRITE_EXAMPLE_CONFIG") != nullptr) {
    std::ofstream(shipped_example(), std::ios::binary | std::ios::trunc) << generated;
  }
  EXPECT_EQ(read_file(shipped_example()), generated)
      << "share/config.toml is stale; run this test with TF_WRITE_EXAMPLE_CONFIG=1";
}

TEST_F(ConfigExampleTest, ShippedExampleLoadsToTheDefaults) {
  LogCapture logs;
  // The loaded values are rendered through the table and compared as text, so a difference shows
  // as the line of the key that differs.
  const ServerConfig config = load_config(shipped_example());
  // Every key the example shows reads back as its default.
  EXPECT_EQ(example_config_toml(config), example_config_toml());
  EXPECT_EQ(logs.records().size(), 1u);  // only the admin login warning
  EXPECT_TRUE(logs.contains("In-game /admin login is DISABLED"));
}

TEST_F(ConfigExampleTest, EveryKeyIsDocumentedAndUnique) {
  std::set<std::string> seen;
  for (const ConfigKey& key : config_keys()) {
    EXPECT_TRUE(seen.insert(key.dotted()).second) << key.dotted();
    EXPECT_NE(find_config_section(key.section), nullptr) << key.dotted();
    // A retired key may go without a description; it still needs a known section and a unique
    // name.
    if (!key.retired) {
      EXPECT_FALSE(key.doc.empty()) << key.dotted();
    }
  }
  // Guards against an almost empty table, over which the loop above would pass without checking
  // much.
  EXPECT_GT(seen.size(), 200u);
  EXPECT_EQ(config_sections_in_load_order().size(), config_sections_in_file_order().size());
}

// Reads a key's field through whichever numeric binding it holds, widened to double so that one
// comparison serves all. Keys of another type give an empty optional, and the caller skips them.
std::optional<double> numeric_field(const ConfigKey& key, ServerConfig& config) {
  if (const auto* f = std::get_if<BindInt>(&key.field)) return (*f)(config);
  if (const auto* f = std::get_if<BindInt64>(&key.field)) return static_cast<double>((*f)(config));
  if (const auto* f = std::get_if<BindUInt64>(&key.field)) return static_cast<double>((*f)(config));
  if (const auto* f = std::get_if<BindLongLong>(&key.field)) return static_cast<double>((*f)(config));
  if (const auto* f = std::get_if<BindDouble>(&key.field)) return (*f)(config);
  return std::nullopt;
}

// Far values land on the promised range without a word, or on where the
// reader stops with one warning naming the key; a key with neither is held
// by its field's type, with the warning too.
TEST_F(ConfigExampleTest, EveryClampedKeyLandsOnItsBounds) {
  int checked = 0;
  for (const ConfigKey& key : config_keys()) {
    // Keys with their own handler or another range mode do not follow the plain clamp rule tested
    // here.
    if (key.handler != nullptr || key.range_mode != RangeMode::clamp) continue;
    if (!key.min && !key.max && !key.hold_min && !key.hold_max) continue;
    if (key.dotted() == "bots.decision_hz") continue;  // also capped by perception_hz
    for (const char* far : {"-1e12", "1e12"}) {
      LogCapture logs;
      ServerConfig config = load(fmt::format("[{}]\n{} = {}\n", key.section, key.key, far));
      const std::optional<double> value = numeric_field(key, config);
      if (!value) continue;
      const bool low = far[0] == '-';
      // A promised bound takes precedence over a held one. For "-1e12" the low side counts, so
      // key.min is expected first and key.hold_min only without it.
      const std::optional<double> promised = low ? key.min : key.max;
      const std::optional<double> held = low ? key.hold_min : key.hold_max;
      if (promised) {
        EXPECT_DOUBLE_EQ(*value, *promised) << key.dotted() << " = " << far;
      } else if (held) {
        EXPECT_DOUBLE_EQ(*value, *held) << key.dotted() << " = " << far;
      } else {
        // Without a bound on this side the field's type limits the value: an int stops at
        // 2147483647, a double keeps 1e12. A negative value cannot pass here, so a key that gets
        // this far needs a min or hold_min.
        EXPECT_GT(*value, 1e6) << key.dotted() << " = " << far;
      }
      std::vector<std::string> messages = logs.messages();
      std::erase_if(messages,
                    [](const std::string& m) { return m.find("/admin login") != std::string::npos; });
      // Silence is right when the bound was promised or the value was taken unchanged. Otherwise
      // exactly one warning must name the key and the side.
      if (promised || *value == std::stod(far)) {
        EXPECT_TRUE(messages.empty()) << key.dotted() << " = " << far;
      } else {
        ASSERT_EQ(messages.size(), 1u) << key.dotted() << " = " << far;
        EXPECT_TRUE(messages[0].starts_with(fmt::format("[{}] {} ", key.section, key.key))) << messages[0];
        EXPECT_NE(messages[0].find(low ? " is below the least " : " is above the most "), std::string::npos)
            << messages[0];
      }
      ++checked;
    }
  }
  // Counts pairs of key and side, not keys, and fails if the filters above skip too much.
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace tf::test
