#pragma once

// A file held open at a path that follows the path: the log file and the
// crash-dump log beside it. About once a second each looks whether its path
// still names the file it has open (device and inode) and, when it names
// another file or none (removed, moved, its folder removed), opens the path
// again, making its folder, through the one way files that grow are opened
// (base/file_append.h): it never waits, follows only the operator's links,
// and takes a regular file, a pipe with a reader or a character device.

#include <filesystem>
#include <string>
#include <system_error>

namespace tf {

// How often a file looks whether its path still names it: a look costs two
// system calls.
inline constexpr double PATH_LOOK_SECONDS = 1.0;

enum class AtPath { open_file, other, unknown };

// What the path names beside the open descriptor, through a link at the
// path as the open does (an operator's link is written through). Unknown when it cannot be
// looked at (a folder without search rights), errno then saying why: such a
// path is left alone, and nothing there is renamed.
AtPath what_path_names(const std::filesystem::path& path, int fd);

// Why a file that follows its path keeps its old one, from the error of
// the open at the path: "was removed or moved and cannot be made again
// (why)", naming what is in the way of its folder when that is why; for
// what is not taken there (a folder, a socket, a link of another user's),
// "cannot be made again: something else is at its path (a folder, not a
// regular file), left as it is"; for a pipe no one reads, "names a pipe
// with no reader yet".
std::string why_the_old_file_stays(const std::filesystem::path& path, const std::error_code& error);

// A file the log's listener has look at its path at the listener's pace
// (about once a second, and between batches of lines): one held open beside
// the log for another writer, which keeps its own pace on its clock.
class FollowsItsPath {
 public:
  virtual ~FollowsItsPath() = default;
  // Called on the listener thread; never waits on a reader.
  virtual void look_at_path() = 0;
};

}  // namespace tf
