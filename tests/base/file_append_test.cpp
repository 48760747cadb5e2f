#include "base/file_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_kind.h"
#include "base/make_folders.h"
#include "base/operator_link.h"
#include "support/harness.h"
#include "support/planted_paths.h"
#include "support/read_sides.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool non_blocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// What an operator's path may name, opened as the logs open theirs (taking
// pipes and devices) and as the other appenders do (regular files only).
// A regular file is written through an operator's link and made at the end
// of a dangling one; a pipe with a reader and a character device are taken
// by a log only, non-blocking, a pipe with no reader yet said as such; what
// is taken by neither (a folder, a socket, a link of another user's, a
// dangling link of another user's) is left as it is, and nothing waits.
TEST(FileAppend, TakesWhatTheOperatorsPathNames) {
  test::TempRoot root;
  const fs::path canary = root / "outside" / "canary.txt";
  const fs::path made = root / "outside" / "made.log";
  const fs::path file = root / "logs" / "server.log";
  enum class Taken { regular, stream, no_reader, refused };
  std::optional<test::ReadSide> reader;
  struct Case {
    const char* name;
    // Puts it at `file`; false when it cannot be made here (the case is skipped).
    std::function<bool()> plant;
    Taken by_a_log;
    Taken by_another;  // an appender of regular files only
    const char* refusal;
    // Where "more\n" went once written, or that nothing was written through.
    std::function<void(bool written)> check = nullptr;
  };
  auto plant = [&](test::Plant kind) { return [&, kind] { return test::plant_at(file, kind, canary); }; };
  auto link_to = [&](const fs::path& target) { return ::symlink(target.c_str(), file.c_str()) == 0; };
  auto canary_untouched = [&](bool) {
    EXPECT_TRUE(!fs::exists(canary) || test::read_file(canary) == test::CANARY_TEXT)
        << "written through a link of another user's";
  };
  const Case cases[] = {
      {"nothing", [] { return true; }, Taken::regular, Taken::regular, "",
       [&](bool) { EXPECT_EQ(test::read_file(file), "more\n"); }},
      {"an operator's link to a regular file", plant(test::Plant::operator_link), Taken::regular,
       Taken::regular, "",
       [&](bool) { EXPECT_EQ(test::read_file(canary), std::string(test::CANARY_TEXT) + "more\n"); }},
      {"an operator's link that leads nowhere",
       [&] { return fs::create_directories(made.parent_path()) && link_to(made); }, Taken::regular,
       Taken::regular, "",
       [&](bool) { EXPECT_EQ(test::read_file(made), "more\n") << "the link's target was not made"; }},
      {"a link of another user's", plant(test::Plant::link_to_canary), Taken::refused, Taken::refused,
       "a symbolic link of another user's, not followed", canary_untouched},
      {"a link of another user's that leads nowhere",
       [&] {
         if (!test::plant_at(file, test::Plant::link_to_canary, canary)) return false;
         fs::remove(canary);
         return true;
       },
       Taken::refused, Taken::refused, "a symbolic link of another user's, not followed",
       [&](bool) { EXPECT_FALSE(fs::exists(canary)) << "its target was made"; }},
      {"a pipe with a reader",
       [&] {
         reader.emplace(test::ReadSide::pipe(file));
         return reader->ok();
       },
       Taken::stream, Taken::refused, "a pipe, not a regular file",
       [&](bool written) {
         if (written) {
           EXPECT_TRUE(reader->shows("more\n"));
         }
       }},
      {"a pipe with no reader", plant(test::Plant::pipe), Taken::no_reader, Taken::refused,
       "a pipe, not a regular file"},
      {"an operator's link to a terminal",
       [&] {
         reader.emplace(test::ReadSide::terminal());
         return reader->ok() && link_to(reader->path());
       },
       Taken::stream, Taken::refused, "a device, not a regular file",
       [&](bool written) {
         if (written) {
           EXPECT_TRUE(reader->shows("more\n"));
         }
       }},
      {"a device node", plant(test::Plant::device), Taken::stream, Taken::refused,
       "a device, not a regular file"},
      {"a folder", plant(test::Plant::folder), Taken::refused, Taken::refused,
       "a folder, not a regular file"},
      {"a socket", [&] { return test::plant_socket_at(file); }, Taken::refused, Taken::refused,
       "a socket, not a regular file"},
  };
  for (const bool as_a_log : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_a_log ? ", for a log" : ", for another appender"));
      std::error_code ignored;
      fs::remove_all(root / "logs", ignored);
      fs::remove_all(root / "outside", ignored);
      fs::create_directories(root / "logs");
      reader.reset();
      if (!c.plant()) {
        std::printf("skipped: %s cannot be made here\n", c.name);
        continue;
      }
      struct stat planted {};
      const bool something_planted = ::lstat(file.c_str(), &planted) == 0;
      const Taken expected = as_a_log ? c.by_a_log : c.by_another;
      int fd = -1;
      std::error_code error;
      ASSERT_TRUE(test::ends_within(
          5.0, [&] { fd = open_for_appending(file, error, {.make_folder = true, .streams = as_a_log}); },
          {file}))
          << "the open waited";
      const bool taken = expected == Taken::regular || expected == Taken::stream;
      if (taken) {
        ASSERT_GE(fd, 0) << error.message();
        struct stat opened {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        EXPECT_EQ(S_ISREG(opened.st_mode), expected == Taken::regular);
        EXPECT_EQ(non_blocking(fd), expected == Taken::stream) << "a file's writes block, a stream's never";
        EXPECT_TRUE((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        EXPECT_TRUE(write_all(fd, "more\n", error)) << error.message();
        ::close(fd);
      } else {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error.message(), expected == Taken::no_reader ? "a pipe with no reader yet" : c.refusal);
        EXPECT_EQ(is_no_reader_yet(error), expected == Taken::no_reader);
      }
      if (c.check) c.check(taken);
      // What was there stays: a link stays a link, a pipe a pipe.
      if (something_planted) {
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT);
      }
    }
  }
}

// A link the kernel resolves to what a process has open, as /dev/stdout
// names standard output through /proc/self/fd/1: its text names no file,
// yet a log opens the pipe behind it, a description of its own.
TEST(FileAppend, ALinkToWhatTheProcessHasOpenLeadsToIt) {
  test::TempRoot root;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const fs::path file = root / "logs" / "server.log";
  fs::create_directories(file.parent_path());
  fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), file);
  std::error_code error;
  const int fd = open_for_appending(file, error, {.streams = true});
  ASSERT_GE(fd, 0) << error.message();
  EXPECT_NE(fd, ends[1]);
  EXPECT_TRUE(non_blocking(fd));
  EXPECT_FALSE(non_blocking(ends[1])) << "the flag reached the shared description";
  ASSERT_TRUE(write_all(fd, "through the link\n", error)) << error.message();
  ::close(fd);
  char got[64] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof got - 1), 17);
  EXPECT_STREQ(got, "through the link\n");
  // Another appender takes regular files only.
  EXPECT_LT(open_for_appending(file, error), 0);
  EXPECT_EQ(error.message(), "a pipe, not a regular file");
  ::close(ends[0]);
  ::close(ends[1]);
}

// Anything but a folder where the file's folder should be is named for what
// it is, in one sentence with its path, and left as it is.
TEST(FileAppend, WhatIsInTheWayOfItsFolderIsNamed) {
  struct Case {
    const char* name;
    const char* in_the_way;  // below the root
    std::function<bool(const fs::path&)> plant;
    const char* what;
  };
  const Case cases[] = {
      {"a regular file at the folder", "logs", [](const fs::path& at) { return write_file(at, "x"); },
       "a regular file"},
      {"a regular file above the folder", "var", [](const fs::path& at) { return write_file(at, "x"); },
       "a regular file"},
      {"a link that leads nowhere", "logs",
       [](const fs::path& at) { return ::symlink("nowhere", at.c_str()) == 0; },
       "a symbolic link that leads nowhere"},
      {"a link to a regular file", "logs",
       [](const fs::path& at) {
         return write_file(at.parent_path() / "elsewhere", "x") && ::symlink("elsewhere", at.c_str()) == 0;
       },
       "a symbolic link to a regular file"},
      {"a pipe", "logs", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }, "a pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path blocker = root / c.in_the_way;
    ASSERT_TRUE(c.plant(blocker));
    const fs::path folder = std::string(c.in_the_way) == "var" ? root / "var" / "logs" : root / "logs";
    const fs::path file = folder / "server.log";
    const std::string sentence = blocker.string() + " is " + c.what + ", not a folder";
    std::error_code error;
    EXPECT_LT(open_for_appending(file, error, {.make_folder = true, .streams = true}), 0);
    EXPECT_EQ(error, std::errc::not_a_directory) << error.message();
    EXPECT_EQ(append_failure_text(file, error), sentence);
    EXPECT_EQ(make_folders(folder), std::errc::not_a_directory);
    EXPECT_EQ(folder_failure_text(folder, make_folders(folder)), sentence);
    struct stat info {};
    EXPECT_EQ(::lstat(blocker.c_str(), &info), 0) << "what was in the way was moved";
  }
  // A folder, and a link to one, are no obstacle.
  test::TempRoot root;
  fs::create_directories(root / "real");
  fs::create_symlink("real", root / "logs");
  EXPECT_EQ(folder_in_the_way(root / "logs" / "sub"), "");
  EXPECT_FALSE(make_folders(root / "logs" / "sub"));
  EXPECT_TRUE(fs::is_directory(root / "real" / "sub"));
}

}  // namespace
}  // namespace tf
