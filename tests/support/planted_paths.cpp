/*
 * Puts an obstacle at a path, and checks later that it is still what was put there. make_plant()
 * does the work, while plant_at() decides which failures count against the test; plant_untouched()
 * then inspects the path without following links. ends_within() bounds a step that might hang on
 * such an obstacle, and frees one stuck on a listed pipe so that its thread can be joined. The
 * last two helpers set and check a file's owner and mode.
 */
#include "support/planted_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace tf::test {
namespace fs = std::filesystem;

const char* plant_name(Plant plant) {
  switch (plant) {
    case Plant::pipe:
      return "a pipe with no reader";
    case Plant::link_to_canary:
      return "a link of another user's to a file outside";
    case Plant::folder:
      return "a folder";
    case Plant::device:
      return "a device node";
    case Plant::operator_link:
      return "an operator's link to a regular file outside";
  }
  return "?";
}

const char* plant_kind(Plant plant) {
  switch (plant) {
    case Plant::pipe:
      return "a pipe";
    case Plant::link_to_canary:
      return "a symbolic link of another user's";
    case Plant::folder:
      return "a folder";
    case Plant::device:
      return "a device";
    case Plant::operator_link:
      return "a symbolic link";
  }
  return "?";
}

namespace {

// A file that cannot be opened reads as empty, so a removed canary differs from CANARY_TEXT.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool make_plant(const fs::path& path, Plant plant, const fs::path& canary) {
  std::error_code ignored;
  // Removes a link itself and not its target, so planting again leaves the canary alone. Errors
  // are ignored here: if something stays in the way, the call that makes the plant fails.
  fs::remove_all(path, ignored);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  switch (plant) {
    case Plant::pipe:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Plant::link_to_canary:
    case Plant::operator_link:
      // An existing canary keeps its contents, whatever they are. A new one is flushed and closed
      // at the end of the statement, before the link is made.
      if (!fs::exists(canary)) {
        if (canary.has_parent_path()) fs::create_directories(canary.parent_path(), ignored);
        std::ofstream(canary, std::ios::binary) << CANARY_TEXT;
      }
      if (::symlink(canary.c_str(), path.c_str()) != 0) return false;
      if (plant == Plant::operator_link) return true;
      // lchown changes the owner of the link, not of the canary. If it is refused, the link is
      // removed again, so that one with the wrong owner does not stay behind.
      if (::lchown(path.c_str(), FOREIGN_LINK_OWNER, FOREIGN_LINK_OWNER) == 0) return true;
      ::unlink(path.c_str());
      return false;
    case Plant::folder:
      return fs::create_directory(path, ignored);
    case Plant::device:
      return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  return false;
}

}  // namespace

bool plant_at(const fs::path& path, Plant plant, const fs::path& canary) {
  if (make_plant(path, plant, canary)) return true;
  // Anyone may make a pipe, a link of their own or a folder in a folder of their own.
  if (plant != Plant::device && plant != Plant::link_to_canary)
    ADD_FAILURE() << "cannot put " << plant_name(plant) << " at " << path;
  return false;
}

bool plant_untouched(const fs::path& path, Plant plant, const fs::path& canary, std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  struct stat info {};
  // lstat looks at the entry itself; stat would follow a link and report the canary's type.
  if (::lstat(path.c_str(), &info) != 0) return fail(path.string() + " is gone");
  const bool is_link = plant == Plant::link_to_canary || plant == Plant::operator_link;
  const bool kept = (plant == Plant::pipe && S_ISFIFO(info.st_mode)) || (is_link && S_ISLNK(info.st_mode)) ||
                    (plant == Plant::folder && S_ISDIR(info.st_mode)) ||
                    (plant == Plant::device && S_ISCHR(info.st_mode));
  if (!kept) return fail(path.string() + " is no longer " + plant_name(plant));
  if (plant == Plant::folder && !fs::is_empty(path)) return fail(path.string() + " was written into");
  // Compares the stored target with the path as given, so `canary` must be spelt as it was for
  // plant_at().
  if (is_link && fs::read_symlink(path) != canary) return fail(path.string() + " points elsewhere");
  if (plant == Plant::link_to_canary && contents_of(canary) != CANARY_TEXT)
    return fail("the canary " + canary.string() + " changed");
  return true;
}

bool ends_within(double seconds, const std::function<void()>& step, const std::vector<fs::path>& pipes) {
  std::packaged_task<void()> task(step);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const auto bound = std::chrono::duration<double>(seconds);
  // Settled before anything is let go: a step that ends only with the help below still counts as
  // late.
  const bool ended = done.wait_for(bound) == std::future_status::ready;
  if (!ended) {
    // Lets go an open held on a pipe, either way, so that the thread can be
    // joined. A reader held in its open meets the end at once; for a writer
    // the reading end stays open, drained, until the step is done, so that
    // its writes neither fill the pipe nor meet a broken one.
    std::vector<int> readers;
    for (const fs::path& pipe : pipes) {
      // Opened before the writing end, because a non-blocking open for writing fails with ENXIO
      // while the pipe has no reader. Opening this end also frees a writer held in its open.
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      if (reader >= 0) readers.push_back(reader);
    }
    char drained[4096];
    // At most 200 rounds of 50 ms, about ten seconds. The join below has no bound, so a step that
    // hangs on something other than these pipes holds the test.
    for (int round = 0;
         round < 200 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++round) {
      for (const int reader : readers)
        while (::read(reader, drained, sizeof drained) > 0) {
        }
    }
    for (const int reader : readers) ::close(reader);
  }
  // Joined before get(), which rethrows what the step threw; leaving with the thread still
  // joinable would call std::terminate.
  runner.join();
  done.get();
  return ended;
}

// A failed ASSERT returns from this helper only, and the caller carries on.
void give_to_another_user(const fs::path& file, bool root_user) {
  if (root_user) ASSERT_EQ(::chown(file.c_str(), FOREIGN_LINK_OWNER, FOREIGN_LINK_OWNER), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
}

void expect_still_another_users(const fs::path& file, bool root_user) {
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so one of those appearing
  // fails too.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root_user) {
    EXPECT_EQ(info.st_uid, FOREIGN_LINK_OWNER);
    EXPECT_EQ(info.st_gid, FOREIGN_LINK_OWNER);
  }
}

}  // namespace tf::test
