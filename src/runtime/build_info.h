#pragma once

// The display release and the build day shown to joining players.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tf {

inline constexpr std::string_view DISPLAY_RELEASE = "Tumbleforge Beta 0.2";
inline constexpr std::string_view BUILD_INFO_FILENAME = "build_info.json";

struct BuildInfo {
  std::string release;
  std::string date;              // YYYY-MM-DD, or "unknown"
  std::string source = "build";  // "build", or "binary" / "date" for the fallbacks

  // The date alone for a stamped build, else the source word and the date.
  std::string date_label() const;
};

// The UTC day of a time in seconds since the epoch, as YYYY-MM-DD; nullopt
// when the time cannot be represented.
std::optional<std::string> utc_day(std::int64_t epoch_seconds);

// Writes the build stamp at packaging time. Without an epoch it takes
// SOURCE_DATE_EPOCH, else the current time. Throws std::invalid_argument for
// a negative epoch and std::runtime_error when the file cannot be written.
void write_build_info(const std::filesystem::path& path, std::optional<std::int64_t> epoch = std::nullopt);

BuildInfo load_build_info(const std::filesystem::path& root, const std::filesystem::path& binary);

// The process's build stamp, computed once so the date never changes while
// the server runs.
const BuildInfo& runtime_build_info();

}  // namespace tf
