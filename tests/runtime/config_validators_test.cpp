/*
 * Checks three groups of text helpers against fixed inputs: which service URLs are accepted, which
 * name a map rotation entry yields, and how UTF-8 text is counted and cut.
 */
#include <gtest/gtest.h>

#include "runtime/config_validators.h"

namespace tf::test {
namespace {

TEST(AllowedServiceUrl, HttpsAnywhereHttpOnlyToThisMachine) {
  // Plain http passes only when the whole host is this machine, so a host that merely begins with
  // localhost, or has it before an @, is refused. A port that is written must be usable: empty, 0
  // and 99999 all fail.
  const std::pair<const char*, bool> cases[] = {
      {"https://master.example", true},
      {"HTTPS://Master.Example:8443/api", true},
      {"http://localhost", true},
      {"http://LOCALHOST:8080/x", true},
      {"http://127.0.0.1:9000", true},
      {"http://[::1]:8443", true},
      {"http://master.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost@evil.example", false},
      {"https://user:pw@master.example", false},
      {"https://", false},
      {"https://master.example:0", false},
      {"https://master.example:99999", false},
      {"https://master.example:", false},
      {"https://master example", false},
      {"ftp://master.example", false},
      {"master.example", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allowed_service_url(url, false), allowed) << url;
  EXPECT_TRUE(allowed_service_url("https://master.example/updates?channel=stable", false));
  // With the flag true a query or a fragment is refused, while the line above accepts a query with
  // it false.
  EXPECT_FALSE(allowed_service_url("https://master.example/?x=1", true));
  EXPECT_FALSE(allowed_service_url("https://master.example/#top", true));
}

TEST(MapRotationStem, KeepsTheNameOfTheLastPathComponent) {
  // Backslashes separate folders too, and only the last extension goes. No usable name gives
  // nullopt, not an empty string.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"maps/Foo.vxl", "Foo"},       {" Bar ", "Bar"},
      {"a\\b\\Baz.vxl", "Baz"},      {"Dots.in.name.vxl", "Dots.in.name"},
      {".hidden", ".hidden"},        {"maps/", std::nullopt},
      {"..", std::nullopt},          {"", std::nullopt},
      {"bad\x01name", std::nullopt},
  };
  for (const auto& [entry, stem] : cases) EXPECT_EQ(map_rotation_stem(entry), stem) << entry;
}

TEST(Utf8Helpers, CountAndCutByCharacters) {
  EXPECT_EQ(utf8_length("caf\xC3\xA9"), 4u);
  // Four characters end at byte five, so the two-byte é stays whole.
  EXPECT_EQ(utf8_prefix("caf\xC3\xA9!", 4), "caf\xC3\xA9");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_length("\xFF\xFE"), 2u);  // stray bytes count one each
}

}  // namespace
}  // namespace tf::test
