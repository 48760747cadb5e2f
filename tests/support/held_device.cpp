#include "support/held_device.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tf::test {

HeldDevice::HeldDevice(const std::filesystem::path& folder) : folder_(folder) {
  // Close on exec: a program the test starts must not hold the device's end,
  // or answer() would not let its looks go.
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    refusal_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // Nobody reads the device's requests, not even the first (its start):
  // every look below the folder waits for an answer that never comes.
  const std::string options = "fd=" + std::to_string(device_) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("tf-held", folder_.c_str(), "fuse.tf-held", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    refusal_ = std::string("mount: ") + std::strerror(errno);
    ::close(device_);
    device_ = -1;
    return;
  }
  mounted_ = true;
}

HeldDevice::~HeldDevice() {
  answer();
}

void HeldDevice::answer() {
  // The device's last end closed: every look waiting, and every later one,
  // fails at once; then the folder shows what it held before.
  if (device_ >= 0) ::close(device_);
  device_ = -1;
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace tf::test
