#pragma once

// A folder on a device that stops answering, as a hung network mount or a
// FUSE daemon that was stopped leaves it: every look at a path below it (a
// stat, an open, a rename) waits until the device answers, and it answers
// only once answer() is called, or the object goes, by refusing everything
// from then on. Mounted over the folder, whose contents it hides meanwhile,
// so a program may start with the folder as it is and find it held later.
// Mounting takes the right to (root, or CAP_SYS_ADMIN) and /dev/fuse:
// held() says whether it could, and a test skips where it could not.

#include <filesystem>
#include <string>

namespace tf::test {

class HeldDevice {
 public:
  explicit HeldDevice(const std::filesystem::path& folder);
  ~HeldDevice();
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;

  bool held() const { return mounted_; }
  // Why it is not held.
  const std::string& refusal() const { return refusal_; }
  // Lets every look waiting on it go, failing; the folder is as before.
  void answer();

 private:
  std::filesystem::path folder_;
  int device_ = -1;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace tf::test
