#pragma once

// Finding and checking what the Steam master helper needs, without loading
// any of it: the legacy 32-bit runtime folder with steam_api.dll, a
// compatible x86 Steam client runtime, and the helper executable. A library
// is examined by reading its PE header only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tf {

struct SteamMasterConfig;

class SteamRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t PE_MACHINE_X86 = 0x014C;
inline constexpr std::string_view STEAM_HELPER_NAME = "tumbleforge-steam-bridge.exe";

struct SteamRuntimeInspection {
  std::filesystem::path runtime_dir;  // absolute, links resolved
  std::filesystem::path steam_api;
  std::optional<std::filesystem::path> steamclient;
  std::optional<long long> app_id_file;  // from steam_appid.txt; none when missing or malformed
  std::uint16_t machine = PE_MACHINE_X86;
};

// An empty value is none; otherwise $VAR and ${VAR} are expanded, a leading
// "~" becomes the home folder, and the result is made absolute with links
// resolved (as far as the path exists).
std::optional<std::filesystem::path> expand_steam_path(std::string_view value);

// The runtime's libraries are a few MiB each; a file past this bound is
// none of them, and is never read into memory.
inline constexpr std::uintmax_t STEAM_RUNTIME_FILE_LIMIT = 256u << 20;

// The PE machine code of a regular file. Throws SteamRuntimeError
// "{path} is not a PE image" or "{path} has no PE signature".
std::uint16_t read_pe_machine(const std::filesystem::path& path);

std::filesystem::path resolve_runtime_dir(const SteamMasterConfig& config);
SteamRuntimeInspection inspect_runtime(const std::filesystem::path& runtime_dir);
// The client runtime folder, or none when the desktop Steam client must supply it.
std::optional<std::filesystem::path> resolve_steamclient_dir(const SteamMasterConfig& config,
                                                             const std::filesystem::path& supplied_runtime);
std::filesystem::path resolve_helper_path(const SteamMasterConfig& config);

}  // namespace tf
