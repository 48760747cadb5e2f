/*
 * Finds the folders and files the Steam helper needs and checks them by reading bytes from disk.
 * Each resolver takes the configured value first, then an environment variable, then default
 * places, and passes configured text through expand_steam_path. Inspection demands an x86
 * steam_api.dll, while a missing steamclient.dll or app id is merely left out of the result. A
 * path that is returned is not always one that exists, so callers still have to handle a missing
 * file.
 */
#include "discovery/steam_runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/file_streams.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "runtime/config.h"

namespace tf {
namespace fs = std::filesystem;
namespace {

Logger& steam_runtime_log() {
  static Logger& logger = get_logger("discovery.steam");
  return logger;
}

// An unset variable and one set to nothing both come back empty, so callers only test for empty.
std::string steam_env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// $NAME and ${NAME}; an unknown variable is left as written.
std::string steam_expand_vars(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // The cast matters: isalnum is undefined for negative char values, which bytes of UTF-8 text can
  // be.
  const auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  while (at < text.size()) {
    // A "$" at the very end has no name after it and is copied like any other character.
    if (text[at] != '$' || at + 1 >= text.size()) {
      out += text[at++];
      continue;
    }
    std::size_t start = at + 1;
    std::size_t end = start;
    bool braced = false;
    if (text[start] == '{') {
      braced = true;
      end = text.find('}', start + 1);
      // An unclosed "${" ends the expansion, and the rest of the text is kept unchanged.
      if (end == std::string_view::npos) {
        out += text.substr(at);
        break;
      }
      ++start;
    } else {
      while (end < text.size() && is_name(text[end])) ++end;
    }
    const std::string name(text.substr(start, end - start));
    const std::size_t next = braced ? end + 1 : end;
    // "${}" or a "$" before a character such as "-" gives an empty name and is copied as written.
    // In "$HOME/x" start is 1 and end is 5, so the name is "HOME" and reading goes on at the
    // slash.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      out += text.substr(at, next - at);
    } else {
      out += value;
    }
    // Only the input is scanned, so a "$" inside an inserted value is not expanded again.
    at = next;
  }
  return out;
}

// Filesystem errors do not escape from here: if links cannot be resolved, the path is only tidied
// by its text, dropping "." and ".." parts.
fs::path steam_resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : resolved;
}

// Handles "~" alone and "~/...", while "~name" stays literal, as does everything when HOME is
// empty. The slash after "~" is cut off too, because joining a path that begins with a slash would
// replace the home folder.
fs::path steam_expand_user(std::string_view text) {
  if (!text.empty() && text.front() == '~' && (text.size() == 1 || text[1] == '/')) {
    const std::string home = steam_env_value("HOME");
    if (!home.empty()) return fs::path(home) / std::string(text.substr(text.size() == 1 ? 1 : 2));
  }
  return fs::path(std::string(text));
}

// Links are followed, so a link to a regular file counts. Any error, such as a missing path, reads
// as false.
bool steam_is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string steam_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Variables are expanded before "~", so a variable whose value starts with "~/" still leads to the
// home folder.
std::optional<fs::path> expand_steam_path(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return steam_resolved(steam_expand_user(steam_expand_vars(value)));
}

std::uint16_t read_pe_machine(const fs::path& path) {
  // Regular files only: a pipe put in the runtime folder would hold the start.
  std::error_code error;
  const std::optional<std::string> image =
      read_file_at_most(path, STEAM_RUNTIME_FILE_LIMIT, error, FileKinds::regular_only);
  // A file that cannot be read raises filesystem_error, not SteamRuntimeError, so callers meet two
  // kinds of exception.
  if (!image) throw fs::filesystem_error("cannot open", path, error);
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*image)[at]));
  };
  // The size test comes first and also covers bytes 60 to 63, which are read below.
  if (image->size() < 64 || byte(0) != 'M' || byte(1) != 'Z') {
    throw SteamRuntimeError(fmt::format("{} is not a PE image", path.string()));
  }
  // The header offset is little-endian: bytes 80 00 00 00 give 128.
  const std::uint32_t offset = byte(60) | (byte(61) << 8) | (byte(62) << 16) | (byte(63) << 24);
  // Six bytes must remain, four of signature and two of machine code. Subtracting after the first
  // comparison avoids the wrap that offset + 6 could have in 32 bits.
  if (offset > image->size() || image->size() - offset < 6 || byte(offset) != 'P' ||
      byte(offset + 1) != 'E' || byte(offset + 2) != 0 || byte(offset + 3) != 0) {
    throw SteamRuntimeError(fmt::format("{} has no PE signature", path.string()));
  }
  // Also little-endian: bytes 4C 01 give 0x014C, the x86 code.
  return static_cast<std::uint16_t>(byte(offset + 4) | (byte(offset + 5) << 8));
}

fs::path resolve_runtime_dir(const SteamMasterConfig& config) {
  const std::string given = !config.runtime_dir.empty() ? config.runtime_dir : steam_env_value("TUMBLEFORGE_STEAM_RUNTIME");
  if (std::optional<fs::path> expanded = expand_steam_path(given)) return *expanded;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    // This folder is taken only if it exists. The working-directory fallback below is returned
    // unchecked, and inspect_runtime then reports the missing library.
    const fs::path beside = executable.parent_path() / "steam-runtime";
    if (fs::is_directory(beside, error)) return steam_resolved(beside);
  }
  return steam_resolved(fs::current_path() / "steam-runtime");
}

SteamRuntimeInspection inspect_runtime(const fs::path& runtime_dir) {
  SteamRuntimeInspection inspection;
  inspection.runtime_dir = steam_resolved(steam_expand_user(runtime_dir.string()));
  inspection.steam_api = inspection.runtime_dir / "steam_api.dll";
  if (!steam_is_file(inspection.steam_api)) {
    throw SteamRuntimeError(fmt::format("missing {}", inspection.steam_api.string()));
  }
  inspection.machine = read_pe_machine(inspection.steam_api);
  if (inspection.machine != PE_MACHINE_X86) {
    throw SteamRuntimeError(fmt::format("{} is machine 0x{:04x}; the legacy bridge needs x86",
                                        inspection.steam_api.string(), inspection.machine));
  }
  const fs::path steamclient = inspection.runtime_dir / "steamclient.dll";
  if (steam_is_file(steamclient)) inspection.steamclient = steamclient;
  const fs::path app_id_path = inspection.runtime_dir / "steam_appid.txt";
  if (steam_is_file(app_id_path)) {
    // A number: a regular file of more than 4 KiB holds none.
    std::error_code error;
    std::string text = read_file_at_most(app_id_path, 4096, error, FileKinds::regular_only).value_or("");
    // Cuts at the first NUL or at 256 bytes, whichever comes first. With no NUL, find gives npos,
    // the largest value, so the other bound wins.
    text.resize(std::min(text.find('\0'), std::min<std::size_t>(text.size(), 256)));
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::size_t used = 0;
    long long value = 0;
    // At most 18 characters always fit in a long long, so the conversion cannot overflow.
    bool parsed = !trimmed.empty() && trimmed.size() <= 18 &&
                  std::all_of(trimmed.begin() + ((trimmed[0] == '-' || trimmed[0] == '+') ? 1 : 0), trimmed.end(),
                              [](unsigned char c) { return std::isdigit(c) != 0; });
    if (parsed) {
      // A lone "+" or "-" passes the digit test because no characters follow it. stoll throws on
      // it, and the text counts as malformed.
      try {
        value = std::stoll(trimmed, &used);
        parsed = used == trimmed.size();
      } catch (const std::exception&) {
        parsed = false;
      }
    }
    if (parsed) {
      inspection.app_id_file = value;
    } else {
      // A bad or empty app id file does not stop the inspection; app_id_file just stays unset.
      steam_runtime_log().warning("Ignoring malformed {}", escape_control(app_id_path.string()));
    }
  }
  return inspection;
}

std::optional<fs::path> resolve_steamclient_dir(const SteamMasterConfig& config, const fs::path& supplied_runtime) {
  // The supplied folder is returned as it is, without the checks made below.
  if (config.use_supplied_steamclient) return supplied_runtime;
  const std::string given =
      !config.steamclient_dir.empty() ? config.steamclient_dir : steam_env_value("TUMBLEFORGE_STEAMCLIENT_RUNTIME");
  const std::optional<fs::path> explicit_dir = expand_steam_path(given);
  std::vector<std::pair<fs::path, bool>> candidates;  // (folder, explicit)
  if (explicit_dir) candidates.emplace_back(*explicit_dir, true);
  // The desktop Steam installation (registry values and Program Files) is
  // only looked for on Windows, where that client exists.
#if defined(_WIN32)
  const std::string program_files = steam_env_value("ProgramFiles(x86)");
  if (!program_files.empty()) candidates.emplace_back(fs::path(program_files) / "Steam", false);
#endif
  std::set<std::string> seen;
  for (const auto& [candidate, is_explicit] : candidates) {
    const fs::path folder = steam_resolved(steam_expand_user(candidate.string()));
    // Folders differing only in letter case count as one. The explicit folder is listed first, so
    // it keeps its stricter handling.
    if (!seen.insert(steam_lower(folder.string())).second) continue;
    const fs::path steamclient = folder / "steamclient.dll";
    if (!steam_is_file(steamclient) || !steam_is_file(folder / "tier0_s.dll") ||
        !steam_is_file(folder / "vstdlib_s.dll")) {
      continue;
    }
    // A client of another machine type is an error only in the explicit folder; elsewhere the
    // search moves on.
    if (read_pe_machine(steamclient) == PE_MACHINE_X86) return folder;
    if (is_explicit) throw SteamRuntimeError(fmt::format("{} is not x86", steamclient.string()));
  }
  // Reached when no candidate qualified. An explicit folder lacking a file must not pass quietly
  // as "none", which would hand the choice to the desktop client.
  if (explicit_dir) {
    throw SteamRuntimeError(
        fmt::format("{} must contain steamclient.dll, tier0_s.dll, and vstdlib_s.dll", explicit_dir->string()));
  }
  return std::nullopt;
}

fs::path resolve_helper_path(const SteamMasterConfig& config) {
  const std::string given = !config.helper_path.empty() ? config.helper_path : steam_env_value("TUMBLEFORGE_STEAM_HELPER");
  if (std::optional<fs::path> expanded = expand_steam_path(given)) return *expanded;
  const std::array<fs::path, 2> built = {fs::path("build/steam-bridge/Release") / STEAM_HELPER_NAME,
                                         fs::path("build/steam-bridge") / STEAM_HELPER_NAME};
  for (const fs::path& relative : built) {
    const fs::path candidate = steam_resolved(fs::current_path() / relative);
    if (steam_is_file(candidate)) return candidate;
  }
  // With neither build present the first path is still returned, so the caller has a file name to
  // report.
  return steam_resolved(fs::current_path() / built.front());
}

}  // namespace tf
