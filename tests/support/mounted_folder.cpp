#include "support/mounted_folder.h"

#include <sys/mount.h>

namespace tf::test {

const char* mount_kind_name(MountKind kind) {
  return kind == MountKind::bind ? "a bind mount" : "a tmpfs";
}

MountedFolder::MountedFolder(const std::filesystem::path& source, const std::filesystem::path& at,
                             MountKind kind)
    : at_(at) {
  mounted_ = kind == MountKind::bind ? ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0
                                     : ::mount("tf-test", at.c_str(), "tmpfs", 0, "size=1m") == 0;
}

MountedFolder::~MountedFolder() {
  // Detached, so that a process or descriptor still in it cannot keep it.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace tf::test
