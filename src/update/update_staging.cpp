/*
 * Unpacks a server package into a staging folder and returns the folder in it that holds the
 * server. stage_update drives the rest: it opens the zip, checks the full member list, unpacks
 * into a work folder ending in ".extracting", finds the package root, writes staged.json and
 * finally renames the work folder to its final name. That order matters, because the final name
 * then appears just for a complete unpacking with its marker. On a failure while unpacking, the
 * work folder is removed as far as possible and the exception goes on to the caller.
 */
#include "update/update_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/file_kind.h"
#include "base/file_remove.h"
#include "base/file_replace.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

struct ZipArchiveCloser {
  // zip_discard closes without trying to write changes back, and unlike zip_close it cannot fail
  // and leave the handle open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;

struct StagedMember {
  // Members are read by index, not by name, so the entry unpacked is the very one that was
  // checked.
  zip_uint64_t index = 0;
  std::string name;   // as stored
  fs::path relative;  // normalised, below the payload folder
  bool folder = false;
  bool executable = false;
  // Doubles as the upper bound while unpacking, which is what makes the check on the declared
  // total count for the real bytes.
  std::uint64_t size = 0;  // as declared
};

ZipArchive open_staging_archive(const fs::path& archive) {
  int error = 0;
  zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (handle == nullptr) {
    // With no archive handle there is only zip_open's error code, so a zip_error_t is built from
    // it. The text must be copied before zip_error_fini releases it.
    zip_error_t detail;
    zip_error_init_with_code(&detail, error);
    const std::string text = zip_error_strerror(&detail);
    zip_error_fini(&detail);
    throw UpdateError("the server package is not a readable archive: " + text);
  }
  return ZipArchive(handle);
}

// The member's path below the payload folder, or nullopt when it would land
// outside it (or on the payload folder itself).
std::optional<fs::path> staged_member_path(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.starts_with('/') || name.find(':') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // A ".." may cancel an earlier part but not climb past the payload folder: "a/../b" becomes
    // "b", while "a/../../b" meets an empty list at the second ".." and is refused.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Names such as "./" or "a/.." leave no parts and would mean the payload folder itself.
  if (parts.empty()) return std::nullopt;
  fs::path path;
  for (const std::string& part : parts) path /= part;
  return path;
}

// Every member checked before anything is written.
std::vector<StagedMember> checked_staging_members(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<StagedMember> members;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr) {
      throw UpdateError(std::string("the server package is damaged: ") + zip_strerror(archive));
    }
    StagedMember member;
    member.index = static_cast<zip_uint64_t>(i);
    member.name = stat.name;
    // A member without a declared size counts as 0 bytes, so unpacking it fails as soon as it
    // yields any data.
    member.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    std::optional<fs::path> relative = staged_member_path(member.name);
    if (!relative) throw UpdateError("archive member escapes the staging folder: " + member.name);
    member.relative = std::move(*relative);
    // Judged by the stored name, since normalising has already dropped the trailing separator.
    member.folder = member.name.ends_with('/') || member.name.ends_with('\\');

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits. Attributes of 0x81ED0000
      // give 0100755: a regular file with execute bits.
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = mode & S_IFMT;
      // Type 0 means that no type was recorded and is accepted. Links, devices, sockets and pipes
      // are refused, and so is a regular file whose name ends in a separator.
      const bool plain = type == 0 || (type == S_IFREG && !member.folder) || type == S_IFDIR;
      if (!plain) throw UpdateError("archive member is not a regular file or folder: " + member.name);
      if (type == S_IFDIR) member.folder = true;
      member.executable = (mode & 0111) != 0;
    }
    if (member.folder) member.size = 0;
    declared += member.size;
    // Both tests are needed. A huge member.size could wrap the sum round to a small number, and
    // the test on the member alone catches that before the total is relied on.
    if (member.size > UPDATE_STAGED_BYTES_LIMIT || declared > UPDATE_STAGED_BYTES_LIMIT) {
      throw UpdateError("the server package declares more than " + std::to_string(UPDATE_STAGED_BYTES_LIMIT) +
                        " bytes");
    }
    members.push_back(std::move(member));
  }
  return members;
}

void unpack_staging_member(zip_t* archive, const StagedMember& member, const fs::path& payload) {
  const fs::path target = payload / member.relative;
  if (member.folder) {
    fs::create_directories(target);
    return;
  }
  // Archives need not list their folders, or may list them after their files, so the parents are
  // made here.
  fs::create_directories(target.parent_path());
  std::unique_ptr<zip_file_t, ZipFileCloser> source(zip_fopen_index(archive, member.index, 0));
  if (!source) throw UpdateError("cannot read archive member " + member.name + ": " + zip_strerror(archive));
  // Created afresh, never through a link: the work folder is new and holds
  // nothing we did not put there, and a repeated member is refused.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        member.executable ? 0755 : 0644);
  if (fd < 0) throw UpdateError("cannot write archive member " + member.name + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the throws in the loop below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::vector<char> buffer(65'536);
  std::uint64_t written = 0;
  while (true) {
    const zip_int64_t got = zip_fread(source.get(), buffer.data(), buffer.size());
    // Reading on until zip_fread returns 0 also lets libzip compare the checksum at the end of the
    // data; a mismatch arrives here as a negative result.
    if (got < 0) {
      throw UpdateError("the server package is damaged at " + member.name + ": " +
                        zip_file_strerror(source.get()));
    }
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    // Checked before the write, so no byte beyond the declared size reaches the disk.
    if (written > member.size) {
      throw UpdateError("archive member " + member.name + " unpacks to more than its declared " +
                        std::to_string(member.size) + " bytes");
    }
    const char* data = buffer.data();
    size_t left = static_cast<size_t>(got);
    // write may take fewer bytes than offered, so the rest is offered again; an interrupted call
    // is simply repeated.
    while (left > 0) {
      const ssize_t put = ::write(fd, data, left);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0)
        throw UpdateError("cannot write archive member " + member.name + ": " + std::strerror(errno));
      data += put;
      left -= static_cast<size_t>(put);
    }
  }
}

// Either name is enough. symlink_status looks at the entry itself and does not follow a link.
bool holds_server(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / "Tumbleforge.exe", ec)) ||
         fs::exists(fs::symlink_status(folder / "VERSION", ec));
}

// The given root when it holds the server, else the first folder (breadth
// first, names in order, three levels deep at most) that does.
fs::path find_package_root(const fs::path& payload, const std::string& root) {
  if (!root.empty()) {
    std::string relative = root;
    for (char& c : relative)
      if (c == '\\') c = '/';
    const fs::path given = payload / fs::path(relative);
    std::error_code ec;
    // A published root that is missing or does not hold the server is not an error; the search
    // below takes over.
    if (fs::is_directory(fs::symlink_status(given, ec)) && holds_server(given)) return given;
  }
  // Each entry carries its depth, with the payload folder at 0. A folder such as a/b/c, at depth
  // 3, is still examined, but its children are not queued, so a/b/c/d is never reached.
  std::deque<std::pair<fs::path, int>> queue{{payload, 0}};
  while (!queue.empty()) {
    auto [folder, depth] = queue.front();
    queue.pop_front();
    if (holds_server(folder)) return folder;
    if (depth == 3) continue;
    std::vector<fs::path> children;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory() && !entry.is_symlink()) children.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting makes the choice the same on each run when
    // several folders on one level would match.
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (fs::path& child : children) queue.emplace_back(std::move(child), depth + 1);
  }
  throw UpdateError("the server package has no VERSION or Tumbleforge.exe");
}

void write_staged_marker(const fs::path& work, const fs::path& payload, const fs::path& package_root,
                         const ServerRelease& release) {
  // Stored relative to the payload folder because the work folder is renamed afterwards, which
  // would leave an absolute path pointing at the old name.
  std::string relative = package_root.lexically_relative(payload).generic_string();
  if (relative.empty()) relative = ".";
  nlohmann::ordered_json marker;
  marker["schema"] = 2;
  marker["component"] = std::string(UPDATE_COMPONENT);
  marker["version"] = release.version;
  marker["sha256"] = release.sha256;
  marker["root"] = relative;
  marker["preserve"] = release.preserve;
  marker["mirror_directories"] = release.mirror_directories;
  marker["remove"] = release.remove;
  std::error_code error;
  if (!replace_file(work / "staged.json", marker.dump(2), error, {.durable = true})) {
    throw UpdateError("cannot write " + (work / "staged.json").string() + ": " + error.message());
  }
}

// The work folder and the staged folder are ours by their names in the
// staging folder: a folder there is removed whole (its links removed, never
// followed, never into another filesystem mounted there), anything else is
// left as it is and refuses the staging.
void remove_staging_folder(const fs::path& folder) {
  std::error_code error;
  fs::path kept;
  if (remove_own_folder(folder, error, &kept)) return;
  const std::string stage = "cannot stage into " + folder.string() + ": ";
  // In this category the error value carries a file mode, which is turned into words for the
  // message.
  if (error.category() == file_kind_category()) {
    throw UpdateError(stage + "it is " + file_kind_name(static_cast<mode_t>(error.value())) +
                      ", not a folder");
  }
  if (error == folder_removal_error(FolderRemovalKept::mount_point))
    throw UpdateError(stage + "it is a mount point, left as it is");
  // Here the obstacle lies somewhere inside the folder, so the message names the path reported in
  // kept.
  if (error == folder_removal_error(FolderRemovalKept::holds_a_mount))
    throw UpdateError(stage + kept.string() + " is a mount point, kept with all it holds");
  // Other failures leave as filesystem_error rather than UpdateError, so callers of stage_update
  // have to expect both.
  throw fs::filesystem_error("cannot remove", folder, error);
}

// What a failed staging unpacked goes; anything that cannot (a mount made
// inside meanwhile) the next staging meets and names.
void remove_failed_work(const fs::path& work) {
  std::error_code ignored;
  // The error is dropped on purpose: this runs inside catch blocks, and the exception being
  // handled is the one the caller should see.
  remove_own_folder(work, ignored);
}

}  // namespace

// Returns the package root below the final folder. For version 1.4.0 with the server in "app",
// files go to server-1.4.0.extracting/payload/app, and the result is server-1.4.0/payload/app.
fs::path stage_update(const fs::path& root, const ServerRelease& release, const fs::path& archive) {
  const fs::path staging = root / "update" / "staging";
  const fs::path final_folder = staging / ("server-" + release.version);
  const fs::path work = staging / ("server-" + release.version + ".extracting");

  ZipArchive zip = open_staging_archive(archive);
  // Done before any folder is touched, so a damaged or refused archive leaves an earlier staging
  // as it was.
  const std::vector<StagedMember> members = checked_staging_members(zip.get());

  // Clears what an interrupted staging left behind, since unpack_staging_member refuses files that
  // already exist. It stands outside the try because nothing has been unpacked yet that would need
  // removing.
  remove_staging_folder(work);
  const fs::path payload = work / "payload";
  fs::path package_root;
  try {
    fs::create_directories(payload);
    for (const StagedMember& member : members) unpack_staging_member(zip.get(), member, payload);
    package_root = find_package_root(payload, release.root);
    write_staged_marker(work, payload, package_root, release);
  } catch (...) {
    remove_failed_work(work);
    throw;
  }
  zip.reset();
  try {
    // An earlier staging of this version is kept until its replacement is complete. It has to go
    // before the rename, which cannot replace a folder that still has contents.
    remove_staging_folder(final_folder);
  } catch (...) {
    remove_failed_work(work);
    throw;
  }
  // Both names share one parent folder, so this moves the finished tree in a single step without
  // copying.
  fs::rename(work, final_folder);
  // package_root still names the work folder, so its part below that folder is joined to the new
  // name.
  return final_folder / package_root.lexically_relative(work);
}

}  // namespace tf
