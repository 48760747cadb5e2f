#include "base/make_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file_kind.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// What stands at `name` when it is no folder; empty for a folder, a link to
// one, or nothing at all.
std::string what_is_there(const fs::path& name, bool& nothing) {
  nothing = false;
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) {
    nothing = errno == ENOENT || errno == ENOTDIR;
    return {};
  }
  if (S_ISDIR(info.st_mode)) return {};
  if (!S_ISLNK(info.st_mode)) return std::string(file_kind_name(info.st_mode));
  struct stat target {};
  if (::stat(name.c_str(), &target) != 0) return "a symbolic link that leads nowhere";
  if (S_ISDIR(target.st_mode)) return {};
  return std::string("a symbolic link to ") + file_kind_name(target.st_mode);
}

}  // namespace

std::string folder_in_the_way(const fs::path& folder) {
  // From the folder up to the first name that is there: below something
  // that is no folder every name answers as missing.
  for (fs::path name = folder; !name.empty(); name = name.parent_path()) {
    bool nothing = false;
    const std::string what = what_is_there(name, nothing);
    if (!what.empty()) return name.string() + " is " + what + ", not a folder";
    if (!nothing || name == name.parent_path()) return {};
  }
  return {};
}

std::error_code make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error && fs::is_directory(folder, error)) return {};
  if (!folder_in_the_way(folder).empty()) return std::make_error_code(std::errc::not_a_directory);
  return error ? error : std::make_error_code(std::errc::not_a_directory);
}

std::string folder_failure_text(const fs::path& folder, const std::error_code& error) {
  if (std::string in_the_way = folder_in_the_way(folder); !in_the_way.empty()) return in_the_way;
  return error.message();
}

}  // namespace tf
