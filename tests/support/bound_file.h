#pragma once

// A name that cannot be removed, as a file an operator bind-mounted there
// cannot: a regular file is mounted over it, so an unlink of it fails
// (EBUSY) and it stays until the mount goes. Made only where the test may
// mount (as root); the caller skips otherwise.

#include <filesystem>

namespace tf::test {

class BoundFile {
 public:
  // Makes `at` a regular file, if it is none yet, and mounts a file of its
  // own beside it over it.
  explicit BoundFile(const std::filesystem::path& at);
  // Unmounts it, so that the test's folder can go.
  ~BoundFile();
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  std::filesystem::path source_;
  bool mounted_ = false;
};

}  // namespace tf::test
