#include "base/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/harness.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Open now; not the listing's own, which is closed once it is done.
std::set<int> open_descriptors() {
  std::set<int> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
    listed.insert(std::stoi(entry.path().filename().string()));
  std::set<int> found;
  for (const int fd : listed) {
    if (::fcntl(fd, F_GETFD) >= 0) found.insert(fd);
  }
  return found;
}

// The descriptors `open` leaves open that were not before, each with its
// close-on-exec flag.
std::map<int, bool> opened_by(const std::function<void()>& open) {
  const std::set<int> before = open_descriptors();
  open();
  std::map<int, bool> opened;
  for (const int fd : open_descriptors()) {
    if (!before.contains(fd) && ::fcntl(fd, F_GETFD) >= 0)
      opened[fd] = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return opened;
}

// The streams read, truncate and append as std::fstream does, and the file
// each holds open closes on exec.
TEST(FileStreams, TheyWorkAsFileStreamsAndCloseOnExec) {
  test::TempRoot root;
  const fs::path file = root.write("text.txt", "old\n");
  {
    std::optional<InputFile> in;
    const std::map<int, bool> opened = opened_by([&] { in.emplace(file, std::ios::binary); });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened.begin()->second) << "read";
    std::string line;
    EXPECT_TRUE(std::getline(*in, line));
    EXPECT_EQ(line, "old");
  }
  {
    std::optional<OutputFile> out;
    const std::map<int, bool> opened =
        opened_by([&] { out.emplace(file, std::ios::binary | std::ios::trunc); });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened.begin()->second) << "write";
    *out << "new\n";
    // A stream moved elsewhere writes on to the same file.
    OutputFile moved(std::move(*out));
    moved << "more\n";
    moved.close();
    EXPECT_TRUE(moved.good());
  }
  EXPECT_EQ(test::read_file(file), "new\nmore\n");
  {
    std::optional<OutputFile> out;
    const std::map<int, bool> opened = opened_by([&] { out.emplace(file, std::ios::app); });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened.begin()->second) << "append";
    *out << "last\n";
  }
  EXPECT_EQ(test::read_file(file), "new\nmore\nlast\n");

  InputFile missing(root.path() / "missing.txt");
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());
  OutputFile nowhere(root.path() / "no-folder" / "file.txt");
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_TRUE(nowhere.fail());
}

// A file is read whole up to its bound and no further, whatever it is: a
// device that never ends is read only as far as the bound. Taking regular
// files only, a device or a pipe is refused without a read, and a pipe with
// no writer without waiting for one.
TEST(ReadFileAtMost, TakesWhatFitsAndRefusesTheRestByName) {
  test::TempRoot root;
  root.write("four", "abcd");
  root.write("empty", "");
  fs::create_directories(root.path() / "folder");
  fs::create_symlink("/dev/zero", root.path() / "endless");
  ASSERT_EQ(::mkfifo((root.path() / "pipe").c_str(), 0600), 0);
  constexpr FileKinds regular = FileKinds::regular_only;
  const std::error_code not_regular = std::make_error_code(std::errc::operation_not_supported);
  struct Case {
    const char* name;
    std::uintmax_t bound;
    std::optional<std::string> text;
    std::error_code error;
    FileKinds kinds = FileKinds::any;
  };
  const Case cases[] = {
      {"four", 4, "abcd", {}},
      {"four", 3, std::nullopt, std::make_error_code(std::errc::file_too_large)},
      {"empty", 0, "", {}},
      {"endless", 1 << 20, std::nullopt, std::make_error_code(std::errc::file_too_large)},
      {"folder", 4, std::nullopt, std::make_error_code(std::errc::is_a_directory)},
      {"missing", 4, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"four", 4, "abcd", {}, regular},
      {"four", 3, std::nullopt, std::make_error_code(std::errc::file_too_large), regular},
      {"endless", 1 << 20, std::nullopt, not_regular, regular},
      {"pipe", 4, std::nullopt, not_regular, regular},
      {"folder", 4, std::nullopt, std::make_error_code(std::errc::is_a_directory), regular},
      {"missing", 4, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory), regular},
  };
  for (const Case& c : cases) {
    const bool only_regular = c.kinds == regular;
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(read_file_at_most(root.path() / c.name, c.bound, error, c.kinds), c.text)
        << c.name << " " << c.bound << " " << only_regular;
    EXPECT_EQ(error, c.error) << c.name << " " << c.bound << " " << only_regular;
  }
}

}  // namespace
}  // namespace tf
