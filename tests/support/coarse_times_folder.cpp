/*
 * Builds a small ext4 image in the scratch folder, attaches it to a loop device and mounts it. The
 * constructor does the steps in that order and stops at the first that cannot be done, leaving the
 * reason in refusal_ and mounted_ false. The destructor undoes the mount first and lets the loop
 * device go after it.
 */
#include "support/coarse_times_folder.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace tf::test {
namespace {

// Runs mke2fs on the image, quietly; true when it made the filesystem.
bool make_filesystem(const std::filesystem::path& image, std::string& refusal) {
  // 128-byte inodes have no room for the nanoseconds of their times.
  std::vector<std::string> words = {"mke2fs", "-q", "-F",           "-t",           "ext4", "-I",
                                    "128",    "-O", "^has_journal", image.string(), "8M"};
  // posix_spawn takes mutable pointers ended by a null one. They point into `words`, which must
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int status = -1;
  bool made = false;
  for (const char* program : {"/usr/sbin/mke2fs", "/sbin/mke2fs"}) {
    pid_t pid = -1;
    // A path that cannot be started leads to the next one. Once a program has started, its exit
    // status decides and no other is tried.
    if (::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) continue;
    made = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    break;
  }
  posix_spawn_file_actions_destroy(&actions);
  // status is still -1 when neither path could be started, which tells a missing program from one
  // that failed.
  if (!made) refusal = status == -1 ? "no mke2fs" : "mke2fs failed";
  return made;
}

}  // namespace

CoarseTimesFolder::CoarseTimesFolder(const std::filesystem::path& scratch)
    : mount_point_(scratch / "coarse") {
  const std::filesystem::path image = scratch / "coarse.img";
  std::filesystem::create_directories(mount_point_);
  if (!make_filesystem(image, refusal_)) return;
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    refusal_ = std::string("/dev/loop-control: ") + std::strerror(errno);
    return;
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  // Another process may take the free device first: a few tries.
  for (int attempt = 0; attempt < 10 && loop_ < 0 && backing >= 0; ++attempt) {
    // This names a free device without reserving it. If another process configures it first,
    // LOOP_CONFIGURE fails and the next attempt asks again.
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    // Gone with its last user: the mount, then this descriptor.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      // Setting loop_ ends the attempts even if the mount then fails, so a mount error is reported
      // and not retried.
      loop_ = loop;
      if (::mount(device.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) == 0) {
        mounted_ = true;
      } else {
        refusal_ = std::string("mount: ") + std::strerror(errno);
      }
    } else {
      ::close(loop);
    }
  }
  if (loop_ < 0 && refusal_.empty()) refusal_ = "no loop device";
  // The configured loop device keeps its own reference to the image, so this descriptor is no
  // longer needed.
  if (backing >= 0) ::close(backing);
  ::close(control);
}

CoarseTimesFolder::~CoarseTimesFolder() {
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (loop_ >= 0) ::close(loop_);
}

}  // namespace tf::test
