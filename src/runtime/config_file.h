#pragma once

// Reading the TOML files the programs take: a server's configuration (and
// the map creator's defaults in it), a fleet's manifest and its instances'
// configurations, the desktop host's copy. Each is read whole and parsed
// into a tree many times its size, so the read stops at a bound.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tf {

// The largest configuration file read. The shipped config.toml is about
// 22 KB and a configuration of thousands of maps and admins stays far below
// this, while reading one this large already takes a few hundred MiB.
inline constexpr std::uintmax_t CONFIG_FILE_MAX_BYTES = 4 * 1024 * 1024;

// The text of the file, or nothing with `error` set: the system's error when
// it cannot be opened or read, std::errc::file_too_large when it holds more
// than CONFIG_FILE_MAX_BYTES (a regular file is refused by its size before
// any read; a pipe or device is read only as far as the bound).
std::optional<std::string> read_config_file(const std::filesystem::path& path, std::error_code& error);

// Why read_config_file() failed, as a clause that does not name the file.
std::string config_read_failure(const std::error_code& error);

}  // namespace tf
