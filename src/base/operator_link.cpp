/*
 * Resolves the symbolic links at the end of a path one at a time, with lstat before each read, so
 * that a link's owner is checked before its target is used. A refusal is an error code that
 * is_foreign_link recognises.
 */
#include "base/operator_link.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_kind.h"

namespace tf {
namespace fs = std::filesystem;

bool link_is_operators(const struct stat& link_info) {
  return link_info.st_uid == 0 || link_info.st_uid == ::geteuid();
}

std::error_code foreign_link() {
  return {FOREIGN_LINK_KIND, file_kind_category()};
}

bool is_foreign_link(const std::error_code& error) {
  return error == foreign_link();
}

std::optional<fs::path> follow_operators_links(const fs::path& path, std::error_code& error, bool* through_link) {
  error.clear();
  if (through_link != nullptr) *through_link = false;
  fs::path at = path;
  for (int followed = 0;; ++followed) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno == ENOENT) return at;
      error.assign(errno, std::generic_category());
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) return at;
    // Tested only once another link is found, so 40 links in a row still resolve and the 41st
    // fails, which also ends a loop.
    if (followed == LINK_FOLLOW_LIMIT) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return std::nullopt;
    }
    if (!link_is_operators(info)) {
      error = foreign_link();
      return std::nullopt;
    }
    std::error_code read_error;
    const fs::path target = fs::read_symlink(at, read_error);
    if (read_error) {
      error = read_error;
      return std::nullopt;
    }
    if (through_link != nullptr) *through_link = true;
    // A link /a/b holding c/d leads to /a/c/d.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

}  // namespace tf
