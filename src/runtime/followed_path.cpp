/*
 * Compares a path with an open descriptor by their stat results, and words the reason when opening
 * that path again has failed.
 */
#include "runtime/followed_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file_append.h"
#include "base/file_kind.h"

namespace tf {
namespace fs = std::filesystem;

AtPath what_path_names(const fs::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0) return AtPath::unknown;
  // With the folder removed (ENOENT) or a plain file in its place (ENOTDIR), the path surely no
  // longer names the open file; EACCES, say, proves nothing and gives unknown.
  if (::stat(path.c_str(), &named) != 0)
    return errno == ENOENT || errno == ENOTDIR ? AtPath::other : AtPath::unknown;
  // Inode numbers are unique only within one device, so both must match.
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino ? AtPath::open_file
                                                                              : AtPath::other;
}

std::string why_the_old_file_stays(const fs::path& path, const std::error_code& error) {
  if (is_no_reader_yet(error)) return "names " + error.message();
  if (error.category() == file_kind_category())
    return "cannot be made again: something else is at its path (" + error.message() + "), left as it is";
  return "was removed or moved and cannot be made again (" + append_failure_text(path, error) + ")";
}

}  // namespace tf
