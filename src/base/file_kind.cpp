#include "base/file_kind.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tf {
namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int value) const override {
    if (value == FOREIGN_LINK_KIND) return "a symbolic link of another user's, not followed";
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
  static const FileKindCategory category;
  return category;
}

std::error_code not_a_regular_file(mode_t mode) {
  return {static_cast<int>(mode & S_IFMT), file_kind_category()};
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
  if (error.category() == file_kind_category()) return path.string() + " is " + error.message();
  struct stat info {};
  if (error == std::errc::file_exists && ::lstat(temporary.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return temporary.string() + " is " + not_a_regular_file(info.st_mode).message();
  return error.message();
}

}  // namespace tf
