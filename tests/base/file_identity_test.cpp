#include "base/file_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "support/harness.h"

namespace tf {
namespace {

// An identity stands for its file at a later look only when its change time
// lay FILE_IDENTITY_SETTLED_NS or more before the look that took it: on a
// filesystem of whole seconds an edit in the same second, at the same size
// and with its modification time set back, leaves every field as it was.
TEST(FileIdentity, IsTrustedLaterOnlyOnceItsChangeTimeHasSettled) {
  constexpr std::int64_t second = 1'000'000'000;
  constexpr std::int64_t looked_at = 1'800'000'000 * second + 400'000'000;
  struct Case {
    const char* what;
    std::int64_t changed_ns;
    bool trusted;
  };
  const Case cases[] = {
      {"changed in the second of the look", looked_at - looked_at % second, false},
      {"changed just before the look", looked_at - 1, false},
      {"changed a second before", looked_at - second, false},
      {"changed just short of the settling time", looked_at - FILE_IDENTITY_SETTLED_NS + 1, false},
      {"changed the settling time before", looked_at - FILE_IDENTITY_SETTLED_NS, true},
      {"changed long before", looked_at - 3600 * second, true},
      {"changed after the look (a server's clock ahead of ours)", looked_at + 5 * second, false},
  };
  for (const Case& c : cases) {
    FileIdentity identity;
    identity.changed_ns = c.changed_ns;
    identity.modified_ns = c.changed_ns - 3600 * second;
    EXPECT_EQ(identity_trusted_later(identity, looked_at), c.trusted) << c.what;
  }
}

// A file just written is not trusted at its first look; the clock the looks
// take is the one file times keep.
TEST(FileIdentity, AFileJustWrittenIsNotTrustedAtItsFirstLook) {
  test::TempRoot root;
  const std::int64_t looked_at = file_clock_now_ns();
  const auto path = root.write("fresh.txt", "fresh");
  const std::optional<FileIdentity> identity = file_identity(path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_LT(std::llabs(identity->changed_ns - looked_at), FILE_IDENTITY_SETTLED_NS);
  EXPECT_FALSE(identity_trusted_later(*identity, file_clock_now_ns()));
}

}  // namespace
}  // namespace tf
