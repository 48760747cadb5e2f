#include "base/file_remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_kind.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// What stands at the path, links not followed; false when nothing does.
bool look_at(const fs::path& path, struct stat& info, std::error_code& error) {
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno != ENOENT) error.assign(errno, std::generic_category());
  return false;
}

}  // namespace

bool remove_regular_file(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat info {};
  if (!look_at(path, info, error)) return !error;
  if (!S_ISREG(info.st_mode)) {
    error = not_a_regular_file(info.st_mode);
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

bool remove_own_folder(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat info {};
  if (!look_at(path, info, error)) return !error;
  if (!S_ISDIR(info.st_mode)) {
    error = not_a_regular_file(info.st_mode);
    return false;
  }
  fs::remove_all(path, error);
  return !error;
}

}  // namespace tf
