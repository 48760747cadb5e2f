#include "runtime/numbered_backups.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tf {
namespace fs = std::filesystem;

namespace {

fs::path backup_name(const fs::path& file, int n) {
  return fs::path(file.string() + "." + std::to_string(n));
}

bool is_own_backup(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A rotation puts a file only where there is none or one of its own.
bool may_rotate_onto(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

}  // namespace

bool rotate_numbered_backups(const fs::path& file, int count) {
  if (!may_rotate_onto(backup_name(file, 1))) return false;
  std::error_code ec;
  for (int i = count - 1; i >= 1; --i) {
    const fs::path source = backup_name(file, i);
    if (is_own_backup(source) && may_rotate_onto(backup_name(file, i + 1)))
      fs::rename(source, backup_name(file, i + 1), ec);
  }
  fs::rename(file, backup_name(file, 1), ec);
  return !ec;
}

}  // namespace tf
