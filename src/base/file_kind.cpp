/*
 * Packs what stands at a path into the integer of an error_code, and unpacks it again into words.
 * The makers below combine type bits or an errno with a flag, message() tests the flags to tell
 * which form it holds, and write_failure_text uses the category and the flag to decide whether the
 * path or its temporary is to blame. A new form must therefore stay distinct from the existing
 * ones.
 */
#include "base/file_kind.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file_replace.h"

namespace tf {
namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int value) const override {
    if (value == FOREIGN_LINK_KIND) return "a symbolic link of another user's, not followed";
    if ((value & TEMPORARY_STUCK_KIND) != 0)
      return "its temporary cannot be cleared away (" +
             std::generic_category().message(value & ~TEMPORARY_STUCK_KIND) + ")";
    if ((value & LINK_TO_KIND) != 0) {
      // The type bits lie below 1 << 16, so clearing the flag gives back the exact mode that
      // link_to_non_regular put in.
      const auto mode = static_cast<mode_t>(value & ~LINK_TO_KIND);
      if (mode == 0) return "a symbolic link to nothing";
      return std::string("a symbolic link to ") + file_kind_name(mode) + ", not a regular file";
    }
    return std::string(file_kind_name(static_cast<mode_t>(value))) + ", not a regular file";
  }
};

}  // namespace

const char* file_kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

const std::error_category& file_kind_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const FileKindCategory category;
  return category;
}

std::error_code not_a_regular_file(mode_t mode) {
  // Masking drops the permissions: pipes of modes 0600 and 0644 give equal errors, and no result
  // can equal FOREIGN_LINK_KIND.
  return {static_cast<int>(mode & S_IFMT), file_kind_category()};
}

std::error_code link_to_non_regular(mode_t mode) {
  return {LINK_TO_KIND | static_cast<int>(mode & S_IFMT), file_kind_category()};
}

std::error_code temporary_stuck(int cause) {
  return {TEMPORARY_STUCK_KIND | cause, file_kind_category()};
}

std::error_code check_regular_or_none(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  if (S_ISREG(info.st_mode)) return {};
  return not_a_regular_file(info.st_mode);
}

std::string write_failure_text(const std::filesystem::path& path, const std::filesystem::path& temporary,
                               const std::error_code& error) {
  const bool stuck = error.category() == file_kind_category() && (error.value() & TEMPORARY_STUCK_KIND) != 0;
  if (error.category() == file_kind_category() && !stuck) return path.string() + " is " + error.message();
  if (!stuck && error != std::errc::file_exists) return error.message();
  // Said of the temporary the write used, which may stand beside the file a link leads to.
  const std::filesystem::path used = replace_temporary(path, temporary);
  struct stat info {};
  // Looked at only after the failure, so the temporary may be gone by now; the error's own words
  // then have to do.
  if (::lstat(used.c_str(), &info) != 0) return error.message();
  // A folder is named by its kind even when stuck. Other kinds get here only on file_exists; when
  // stuck, they fall through to the text that adds the cause.
  if (S_ISDIR(info.st_mode) || (!stuck && !S_ISREG(info.st_mode)))
    return used.string() + " is " + not_a_regular_file(info.st_mode).message();
  if (!stuck) return error.message();
  return used.string() + " is " + file_kind_name(info.st_mode) + " that cannot be removed (" +
         std::generic_category().message(error.value() & ~TEMPORARY_STUCK_KIND) + ")";
}

}  // namespace tf
