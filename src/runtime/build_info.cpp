/*
 * Writes, checks and loads the small JSON stamp that tells which release is running and on which
 * day it was built. The writer and the reader both derive the day from the epoch through utc_day,
 * so a stamp is accepted only if its date agrees with its own epoch. Loading tries two places for
 * a stamp, then falls back to the binary's modification time, then to an unknown date. The
 * process-wide accessor does this once and keeps the result.
 */
#include "runtime/build_info.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/file_replace.h"
#include "base/file_streams.h"
#include "runtime/paths.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

std::optional<BuildInfo> read_candidate(const fs::path& file) {
  // A stamp of a few fields: a regular file of more than 64 KiB is none.
  std::error_code error;
  const std::optional<std::string> text = read_file_at_most(file, 65536, error, FileKinds::regular_only);
  if (!text) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so is
  // refused by the next test.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto schema = doc.find("schema");
  auto epoch = doc.find("build_epoch");
  auto date = doc.find("build_date");
  auto release = doc.find("release");
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
    return std::nullopt;
  if (epoch == doc.end() || !epoch->is_number_integer()) return std::nullopt;
  // Values above INT64_MAX are held as unsigned and would turn negative in the signed read below.
  if (epoch->is_number_unsigned() && epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  std::int64_t seconds = epoch->get<std::int64_t>();
  if (seconds < 0) return std::nullopt;
  std::optional<std::string> day = utc_day(seconds);
  // An epoch of 86400 passes only with the date "1970-01-02".
  if (!day || date == doc.end() || !date->is_string() || date->get<std::string>() != *day)
    return std::nullopt;
  // A stamp left by another release counts as no stamp, so loading moves on to the next candidate.
  if (release == doc.end() || !release->is_string() || release->get<std::string>() != DISPLAY_RELEASE) {
    return std::nullopt;
  }
  return BuildInfo{std::string(DISPLAY_RELEASE), *day, "build"};
}

std::optional<std::int64_t> parse_epoch_text(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  // from_chars accepts neither blanks nor a plus sign, hence the trimming: " +86400\n" gives
  // 86400, while "12x" is refused because parsing stops before the end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string BuildInfo::date_label() const {
  // The fallbacks read as "binary 1970-01-02" or "date unknown".
  return source == "build" ? date : source + " " + date;
}

std::optional<std::string> utc_day(std::int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d", &parts) == 0) return std::nullopt;
  // A fifth year digit would break the YYYY-MM-DD form.
  if (parts.tm_year + 1900 > 9999) return std::nullopt;
  return std::string(text);
}

void write_build_info(const fs::path& path, std::optional<std::int64_t> epoch) {
  if (!epoch) {
    if (const char* env = std::getenv("SOURCE_DATE_EPOCH"); env != nullptr && *env != '\0') {
      // A malformed variable is an error and does not fall back to the clock; an empty one counts
      // as unset.
      epoch = parse_epoch_text(env);
      if (!epoch) throw std::invalid_argument("SOURCE_DATE_EPOCH must be an integer");
    } else {
      epoch = static_cast<std::int64_t>(std::time(nullptr));
    }
  }
  if (*epoch < 0) throw std::invalid_argument("build epoch must be nonnegative");
  std::optional<std::string> day = utc_day(*epoch);
  if (!day) throw std::invalid_argument("build epoch is out of range");
  nlohmann::json doc = {
      {"build_date", *day}, {"build_epoch", *epoch}, {"release", DISPLAY_RELEASE}, {"schema", 1}};
  // A bare file name has an empty parent path, so there is no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Replaced whole: a reader sees the old stamp or the new one.
  std::error_code error;
  if (!replace_file(path, doc.dump(2) + '\n', error)) {
    throw std::runtime_error("cannot write build stamp: " + path.string() + ": " + error.message());
  }
}

BuildInfo load_build_info(const fs::path& root, const fs::path& binary) {
  for (const fs::path& candidate : {root / BUILD_INFO_FILENAME, root / "_internal" / BUILD_INFO_FILENAME}) {
    if (auto info = read_candidate(candidate)) return *info;
  }
  struct stat status {};
  if (::stat(binary.c_str(), &status) == 0) {
    if (auto day = utc_day(static_cast<std::int64_t>(status.st_mtime))) {
      return BuildInfo{std::string(DISPLAY_RELEASE), *day, "binary"};
    }
  }
  return BuildInfo{std::string(DISPLAY_RELEASE), "unknown", "date"};
}

const BuildInfo& runtime_build_info() {
  static const BuildInfo info = [] {
    fs::path binary = executable_path();
    return load_build_info(binary.parent_path(), binary);
  }();
  return info;
}

}  // namespace tf
