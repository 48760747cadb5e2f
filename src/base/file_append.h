#pragma once

// The one way our files that grow are opened: the log file, the crash-dump
// log, the anticheat report, the parity captures, the bot worker's log. The
// open never waits (a pipe with no reader, a device that blocks in its
// open). A symbolic link at the path is followed only when it is the
// operator's (base/operator_link.h), so an operator's link is written
// through, never replaced; one that leads nowhere has its target made, as a
// regular file only. A regular file is taken, and, where the caller writes
// a log, a pipe with a reader or a character device (a terminal,
// /dev/null); anything else at the path, or a link of another owner, is
// left as it is and refused by what it is.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tf {

struct AppendOptions {
  mode_t mode = 0644;
  // Makes the path's folder (and its parents) first.
  bool make_folder = false;
  // Takes a pipe with a reader or a character device too, as a log is
  // written through what an operator names. Its descriptor is a
  // description of its own and stays non-blocking, so that a write it has
  // no room for returns at once; a pipe with no reader yet is refused with
  // no_reader_yet().
  bool streams = false;
};

// A descriptor open for appending (close on exec; a regular file's writes
// block, a pipe's or device's do not), or -1 with `error` set: the system's
// error (not_a_directory when something is in the way of the folder made),
// foreign_link() for a link of another owner, not_a_regular_file for what
// is at the path, or no_reader_yet().
int open_for_appending(const std::filesystem::path& path, std::error_code& error,
                       const AppendOptions& options = {});

// "a pipe with no reader yet": a pipe no one has open for reading, which a
// log opened with `streams` looks at again later.
std::error_code no_reader_yet();
bool is_no_reader_yet(const std::error_code& error);

// The words for a failed open of `path`: what is in the way of its folder,
// when that is why, else the error's own words.
std::string append_failure_text(const std::filesystem::path& path, const std::error_code& error);

// Writes all of `bytes`, going on after a signal; false with `error` set on
// a failure, `written` then saying how many went.
bool write_all(int fd, std::string_view bytes, std::error_code& error, std::size_t* written = nullptr);

}  // namespace tf
