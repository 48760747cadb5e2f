#include "base/file_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/file_kind.h"
#include "base/file_streams.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

class FolderRemovalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "folder removal"; }
  std::string message(int value) const override {
    if (value == static_cast<int>(FolderRemovalKept::mount_point)) return "a mount point, left as it is";
    return "a mount point inside, kept with all it holds";
  }
};

std::error_code system_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// What stands at the path, links not followed; false when nothing does.
bool look_at(const fs::path& path, struct stat& info, std::error_code& error) {
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno != ENOENT) error.assign(errno, std::generic_category());
  return false;
}

// One name in a folder, as statx saw it, links and automounts not followed.
struct Look {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  // Whether the kernel marks a mount's root, and whether this is one.
  bool root_marked = false;
  bool mount_root = false;
};

// `name` in the folder `dir`, or the folder `dir` itself for an empty name.
std::optional<Look> look_in(int dir, const char* name) {
  struct statx seen {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO, &seen) != 0) return std::nullopt;
  Look look;
  look.device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
  look.inode = seen.stx_ino;
  look.mode = seen.stx_mode;
  look.root_marked = (seen.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  look.mount_root = (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return look;
}

// The path the descriptor `fd` stands for now, as the kernel names it.
std::string path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(got));
  return target;
}

// Tells a mount point from a folder of ours: by its device, then by the
// kernel's mark of a mount's root (a bind mount of the same filesystem), and
// where the kernel has no such mark by the system's list of mounts, read
// once for the removal.
class MountLook {
 public:
  explicit MountLook(dev_t device) : device_(device) {}

  bool is_mount(int dir, const char* name, const Look& look) {
    // Only a folder's device tells: a file of an overlay may show its layer's.
    if (S_ISDIR(look.mode) && look.device != device_) return true;
    if (look.root_marked) return look.mount_root;
    // A file mounted over refuses its unlink, which tells it then.
    if (!S_ISDIR(look.mode)) return false;
    if (!listed_) {
      listed_ = true;
      std::error_code ignored;
      // The list of a busy host holds thousands of mounts, each one line.
      const std::optional<std::string> text =
          read_file_at_most("/proc/self/mountinfo", 64 * 1024 * 1024, ignored);
      if (text) points_ = listed_mount_points(*text);
      std::sort(points_.begin(), points_.end());
    }
    if (points_.empty()) return false;
    std::string path = path_of(dir);
    if (path.empty()) return false;
    if (*name != '\0') path += (path == "/" ? "" : "/") + std::string(name);
    return std::binary_search(points_.begin(), points_.end(), path);
  }

 private:
  dev_t device_;
  bool listed_ = false;
  std::vector<std::string> points_;
};

// The walk of one folder's tree, depth first on descriptors, so that no
// name is followed and no folder swapped for a link meanwhile is entered.
class FolderRemoval {
 public:
  FolderRemoval(dev_t device, const fs::path& path, fs::path* kept)
      : mounts_(device), path_(path), kept_(kept) {}
  ~FolderRemoval() {
    for (const Level& level : levels_) ::closedir(level.dir);
  }
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;

  // Removes all that `top` (an open descriptor of the folder, taken over)
  // holds; then the folder itself, named `name` in `parent`.
  std::error_code run(int parent, int top, const std::string& name) {
    enter(top, path_, name);
    while (!levels_.empty()) step();
    if (!kept_anything_ && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      note(system_error());
    return first_;
  }

 private:
  struct Level {
    DIR* dir;
    fs::path path;
    std::string name;
    bool kept = false;  // something stays inside
  };

  void note(const std::error_code& error) {
    if (!first_) first_ = error;
  }

  void keep_mount(const fs::path& path) {
    note(folder_removal_error(FolderRemovalKept::holds_a_mount));
    if (kept_ != nullptr && kept_->empty()) *kept_ = path;
    for (Level& level : levels_) level.kept = true;
    kept_anything_ = true;
  }

  void enter(int fd, const fs::path& path, const std::string& name) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      note(system_error());
      ::close(fd);
      keep_failed();
      return;
    }
    levels_.push_back(Level{dir, path, name});
  }

  // Something could not go: the folders above it stay too, without a
  // second error for each.
  void keep_failed() {
    for (Level& level : levels_) level.kept = true;
    kept_anything_ = true;
  }

  void leave() {
    Level level = levels_.back();
    levels_.pop_back();
    ::closedir(level.dir);
    if (levels_.empty() || level.kept) return;
    if (::unlinkat(::dirfd(levels_.back().dir), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(system_error());
      keep_failed();
    }
  }

  void step() {
    Level& level = levels_.back();
    errno = 0;
    const dirent* entry = ::readdir(level.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        note(system_error());
        keep_failed();
      }
      leave();
      return;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") return;
    const int dir = ::dirfd(level.dir);
    const fs::path path = level.path / name;
    const std::optional<Look> look = look_in(dir, name.c_str());
    if (!look) {
      if (errno != ENOENT) {
        note(system_error());
        keep_failed();
      }
      return;
    }
    // A file can be mounted over too: whatever another filesystem holds stays.
    if (mounts_.is_mount(dir, name.c_str(), *look)) {
      keep_mount(path);
      return;
    }
    if (!S_ISDIR(look->mode)) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
      if (errno == EBUSY) {
        keep_mount(path);
      } else {
        note(system_error());
        keep_failed();
      }
      return;
    }
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ENOENT) {
        note(system_error());
        keep_failed();
      }
      return;
    }
    // What was opened is what was looked at, not a folder put there since.
    const std::optional<Look> opened = look_in(child, "");
    if (opened && mounts_.is_mount(child, "", *opened)) {
      ::close(child);
      keep_mount(path);
      return;
    }
    if (!opened || opened->device != look->device || opened->inode != look->inode) {
      ::close(child);
      note(std::make_error_code(std::errc::resource_unavailable_try_again));
      keep_failed();
      return;
    }
    enter(child, path, name);
  }

  MountLook mounts_;
  fs::path path_;
  fs::path* kept_;
  std::vector<Level> levels_;
  std::error_code first_;
  bool kept_anything_ = false;
};

}  // namespace

const std::error_category& folder_removal_category() {
  static const FolderRemovalCategory category;
  return category;
}

std::error_code folder_removal_error(FolderRemovalKept kept) {
  return {static_cast<int>(kept), folder_removal_category()};
}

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

bool remove_own_folder(const fs::path& path, std::error_code& error, fs::path* kept) {
  error.clear();
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return true;
    error = system_error();
    return false;
  }
  const auto done = [&](std::error_code result) {
    ::close(parent);
    error = result;
    return !error;
  };
  const std::optional<Look> look = look_in(parent, name.c_str());
  if (!look) return done(errno == ENOENT ? std::error_code() : system_error());
  if (!S_ISDIR(look->mode)) return done(not_a_regular_file(look->mode));
  const std::optional<Look> above = look_in(parent, "");
  if (!above) return done(system_error());
  MountLook mounts(above->device);
  if (mounts.is_mount(parent, name.c_str(), *look))
    return done(folder_removal_error(FolderRemovalKept::mount_point));
  const int top = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return done(errno == ENOENT ? std::error_code() : system_error());
  const std::optional<Look> opened = look_in(top, "");
  if (opened && mounts.is_mount(top, "", *opened)) {
    ::close(top);
    return done(folder_removal_error(FolderRemovalKept::mount_point));
  }
  if (!opened || opened->device != look->device || opened->inode != look->inode) {
    // Swapped since the look: whatever is there now is not what was looked at.
    ::close(top);
    return done(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return done(FolderRemoval(look->device, path, kept).run(parent, top, name.string()));
}

std::vector<std::string> listed_mount_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // The fifth field, after the mount's id, its parent's, the device and the root.
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view escaped = line.substr(0, line.find(' '));
    if (escaped.empty()) continue;
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const bool octal = escaped[i] == '\\' && i + 3 < escaped.size() &&
                         std::all_of(escaped.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     escaped.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                     [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                   (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace tf
