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

// A version read under a change time that had not settled (one ahead of the
// clock never does) is trusted once a read a settling time or more after the
// first that found its bytes under that identity finds them again; other
// bytes or another identity start the count again.
TEST(FileIdentity, AVersionIsTrustedOnceReadTwiceASettlingTimeApart) {
  constexpr std::int64_t second = 1'000'000'000;
  constexpr std::int64_t now = 1'800'000'000 * second;
  constexpr std::int64_t steady = 5'000 * second;
  FileIdentity ahead;
  ahead.inode = 7;
  ahead.changed_ns = now + 3600 * second;
  FileIdentity settled = ahead;
  settled.changed_ns = now - 3600 * second;
  FileIdentity other = ahead;
  other.inode = 8;
  const FileDigest bytes{1};
  const FileDigest other_bytes{2};
  const FileVersion first{ahead, bytes, steady, false};
  const FileVersion trusted{ahead, bytes, steady, true};
  struct Case {
    const char* what;
    const FileVersion* kept;
    FileIdentity identity;
    FileDigest digest;
    std::int64_t since_first;
    bool trusted;
    std::int64_t first_read;  // of the version made
  };
  const std::int64_t ended = steady + 3 * second + 1;  // when each read below ends
  const Case cases[] = {
      {"a first read of a settled file", nullptr, settled, bytes, 3 * second, true, ended},
      {"a first read of a file ahead of the clock", nullptr, ahead, bytes, 3 * second, false, ended},
      {"the same bytes just short of the settling time", &first, ahead, bytes, FILE_IDENTITY_SETTLED_NS - 1,
       false, steady},
      {"the same bytes the settling time after", &first, ahead, bytes, FILE_IDENTITY_SETTLED_NS, true,
       steady},
      {"other bytes under the same identity", &first, ahead, other_bytes, 3 * second, false, ended},
      {"the same bytes under another identity", &first, other, bytes, 3 * second, false, ended},
      {"the same bytes as a trusted version", &trusted, ahead, bytes, 0, true, steady},
  };
  for (const Case& c : cases) {
    const FileLook look{now, steady + c.since_first};
    const FileVersion version = file_version_after_read(c.kept, c.identity, c.digest, look, ended);
    EXPECT_EQ(version.trusted, c.trusted) << c.what;
    EXPECT_EQ(version.first_read_ns, c.first_read) << c.what;
    EXPECT_EQ(version.identity, c.identity) << c.what;
    EXPECT_EQ(version.digest, c.digest) << c.what;
    // A trusted version stands for its identity only.
    EXPECT_EQ(file_version_stands(version, c.identity), c.trusted) << c.what;
    FileIdentity changed = c.identity;
    changed.size += 1;
    EXPECT_FALSE(file_version_stands(version, changed)) << c.what;
  }
}

}  // namespace
}  // namespace tf
