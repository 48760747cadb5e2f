#include "runtime/numbered_backups.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file_kind.h"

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

// A rotation puts a file only where there is none or one of its own;
// `why_not` says what else is there.
bool may_rotate_onto(const fs::path& path, std::string* why_not = nullptr) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    if (why_not) *why_not = path.string() + " cannot be looked at (" + std::strerror(errno) + ")";
    return false;
  }
  if (S_ISREG(info.st_mode)) return true;
  if (why_not) *why_not = path.string() + " is " + file_kind_name(info.st_mode) + ", not one of its backups";
  return false;
}

}  // namespace

bool rotate_numbered_backups(const fs::path& file, int count, std::string* why_not) {
  // An operator's link at the name is written through, never renamed: the
  // same rule as for a link at a backup's name, which is never replaced.
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (why_not)
      *why_not = std::string("it is ") + file_kind_name(info.st_mode) + ", written through and never renamed";
    return false;
  }
  const fs::path first = backup_name(file, 1);
  if (!may_rotate_onto(first, why_not)) return false;
  std::error_code ec;
  for (int i = count - 1; i >= 1; --i) {
    const fs::path source = backup_name(file, i);
    if (is_own_backup(source) && may_rotate_onto(backup_name(file, i + 1)))
      fs::rename(source, backup_name(file, i + 1), ec);
  }
  fs::rename(file, first, ec);
  if (ec && why_not) *why_not = "it cannot be renamed to " + first.string() + " (" + ec.message() + ")";
  return !ec;
}

}  // namespace tf
