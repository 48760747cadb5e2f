#pragma once

// The one way our files that grow are opened: the log file, the crash-dump
// log, the anticheat report, the parity captures, the bot worker's log. The
// open never waits (a pipe with no reader, a device that blocks in its
// open) and takes only a regular file: anything else at the path is left
// as it is and refused by what it is. A symbolic link is followed, so an
// operator's link is written through, never replaced.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tf {

struct AppendOptions {
  mode_t mode = 0644;
  // Makes the path's folder (and its parents) first.
  bool make_folder = false;
};

// A descriptor open for appending (close on exec, blocking writes), or -1
// with `error` set: the system's error, or not_a_regular_file for what is
// at the path.
int open_for_appending(const std::filesystem::path& path, std::error_code& error,
                       const AppendOptions& options = {});

// Writes all of `bytes`, going on after a signal; false with `error` set on
// a failure, `written` then saying how many went.
bool write_all(int fd, std::string_view bytes, std::error_code& error, std::size_t* written = nullptr);

}  // namespace tf
