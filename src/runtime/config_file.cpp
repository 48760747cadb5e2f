#include "runtime/config_file.h"

#include <fmt/format.h>

#include "base/file_streams.h"

namespace tf {

std::optional<std::string> read_config_file(const std::filesystem::path& path, std::error_code& error) {
  return read_file_at_most(path, CONFIG_FILE_MAX_BYTES, error);
}

std::string config_read_failure(const std::error_code& error) {
  if (error == std::errc::file_too_large)
    return fmt::format("larger than {} MiB ({} bytes), the most a configuration file may hold",
                       CONFIG_FILE_MAX_BYTES / (1024 * 1024), CONFIG_FILE_MAX_BYTES);
  return error.message();
}

}  // namespace tf
