#pragma once

// Another filesystem at a path for a test's span: a bind mount of a folder
// or a file (the same filesystem seen at a second place) or a fresh tmpfs
// (another one). Made only where this process may mount (as root); undone,
// detached, when the object goes, whatever the test did meanwhile.

#include <filesystem>

namespace tf::test {

enum class MountKind { bind, tmpfs };
const char* mount_kind_name(MountKind kind);

class MountedFolder {
 public:
  // Mounts `source` (a bind's; unused for a tmpfs) at `at`, which must exist.
  MountedFolder(const std::filesystem::path& source, const std::filesystem::path& at, MountKind kind);
  ~MountedFolder();
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;

  // False when it could not be mounted here: the caller skips the case.
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace tf::test
