#pragma once

// A folder on a filesystem that keeps whole seconds for every file time, as
// ext4 with 128-byte inodes, ext3 and some network filesystems do: a file
// rewritten in the second it was looked at, at the same size and with its
// modification time set back, has the very times it had. A small ext4 image
// of its own, mounted through a loop device for the life of the object.
// Making it takes mke2fs, a loop device and the right to mount: mounted()
// says whether it could, and a test skips where it could not.

#include <filesystem>
#include <string>

namespace tf::test {

class CoarseTimesFolder {
 public:
  // The image and the mount point go into `scratch`, which must outlive the object.
  explicit CoarseTimesFolder(const std::filesystem::path& scratch);
  ~CoarseTimesFolder();
  CoarseTimesFolder(const CoarseTimesFolder&) = delete;
  CoarseTimesFolder& operator=(const CoarseTimesFolder&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  int loop_ = -1;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace tf::test
