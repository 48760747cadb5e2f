#pragma once

// Reading the TOML files the programs take: a server's configuration (and
// the map creator's defaults in it), a fleet's manifest and its instances'
// configurations, the desktop host's copy. Each is read whole and parsed
// into a tree many times its size, so the read stops at a bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tf {

struct RuntimePaths;

// The largest configuration file read. The shipped config.toml is about
// 22 KB and a configuration of thousands of maps and admins stays far below
// this, while reading one this large already takes a few hundred MiB.
inline constexpr std::uintmax_t CONFIG_FILE_MAX_BYTES = 4 * 1024 * 1024;

// What a configuration is read from. A character device is read in either
// case, at once and never waiting, as what it gives (/dev/null as an empty
// configuration, the defaults).
enum class ConfigFrom {
  // A regular file: one found where a configuration is kept (config.toml,
  // a fleet's files), where a pipe is a stray that would hold the start.
  file,
  // A pipe too: one named on the command line (/dev/stdin, a process
  // substitution, a FIFO a renderer writes into), read to its end.
  file_or_pipe,
};

// A read from a pipe whose writer has given nothing yet waits for it:
// `told` is called once before the wait, and the wait ends, as canceled,
// once `go_on` says false (a stop asked for meanwhile).
struct PipeWait {
  std::function<void()> told;
  std::function<bool()> go_on;
};

// What read_config_file() sets for a pipe that ended without a byte: a
// renderer that failed before it wrote, not a configuration of defaults.
std::error_code empty_pipe_error();

// The text of the file, or nothing with `error` set: the system's error when
// it cannot be opened or read, not_a_regular_file (base/file_kind.h) for a
// folder, a block device or a socket, and for a pipe where only files are
// taken, empty_pipe_error() for a pipe that ended without a byte,
// std::errc::file_too_large when it holds more than CONFIG_FILE_MAX_BYTES (a
// regular file is refused by its size before any read, a pipe or a device
// once it gave more), std::errc::operation_canceled for a wait `wait` ended.
std::optional<std::string> read_config_file(const std::filesystem::path& path, std::error_code& error,
                                            ConfigFrom from = ConfigFrom::file, const PipeWait& wait = {});

// The text of the configuration `paths` selected: what the selection kept
// of a pipe, which gives its bytes only once, else the file read now.
std::optional<std::string> read_selected_config(const RuntimePaths& paths, std::error_code& error);

// Where a configuration is kept (config.toml), nothing there means the
// defaults. A link there that leads nowhere (a shared folder not mounted
// yet) or a path that cannot be looked at is not nothing: this says why, as
// a clause that does not name the file, and is empty for nothing at all or
// something there.
std::string why_no_config_is_not_nothing(const std::filesystem::path& path);

// Why read_config_file() failed, as a clause that does not name the file.
std::string config_read_failure(const std::error_code& error);

}  // namespace tf
