/*
 * Bind-mounts a side file over the given path for the object's life, then detaches the mount and
 * deletes the side file.
 */
#include "support/bound_file.h"

#include <sys/mount.h>

#include <fstream>
#include <system_error>

namespace tf::test {

BoundFile::BoundFile(const std::filesystem::path& at) : at_(at), source_(at.string() + ".bound-source") {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link counts as present and nothing is
  // written through it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(at_))) std::ofstream(at_) << "in the way\n";
  std::ofstream(source_) << "in the way\n";
  mounted_ = ::mount(source_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!mounted_) std::filesystem::remove(source_, ignored);
}

BoundFile::~BoundFile() {
  if (!mounted_) return;
  ::umount2(at_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove(source_, ignored);
}

}  // namespace tf::test
