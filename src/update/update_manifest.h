#pragma once

// The published update manifest: release versions, the addresses we accept
// for it and its mirrors, and the server component it offers.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tf {

inline constexpr std::string_view UPDATE_COMPONENT = "server";
inline constexpr std::string_view UPDATE_PRODUCT = "Tumbleforge";
inline constexpr int UPDATE_MANIFEST_SCHEMA = 2;

// A manifest that cannot be used: a publishing error rather than an outage.
class ManifestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A failed download, verification or staging step.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sort key of a semantic version. Numbers are kept as their digits (no
// leading zeros), so any length compares correctly.
struct VersionKey {
  struct Identifier {
    bool numeric = false;
    std::string text;
  };
  std::string major;
  std::string minor;
  std::string patch;
  bool release = true;  // no pre-release part: ranks above every pre-release of the same core
  std::vector<Identifier> pre_release;

  friend int compare(const VersionKey& a, const VersionKey& b);
  friend bool operator<(const VersionKey& a, const VersionKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const VersionKey& a, const VersionKey& b) { return compare(a, b) == 0; }
};

std::optional<VersionKey> version_key(std::string_view text);
// True only when both versions parse and the candidate sorts higher.
bool is_newer(std::string_view candidate, std::string_view current);

// https, or plain http only to this machine (localhost, 127.0.0.1, [::1])
// without user info; the same rule as the configured service addresses.
bool acceptable_url(std::string_view url);

struct ServerRelease {
  std::string version;
  std::string package;
  std::vector<std::string> urls;
  std::uint64_t size = 0;
  std::string sha256;  // lower case
  std::string root;
  bool required = false;
  std::optional<std::int64_t> protocol;
  std::vector<std::string> preserve;
  std::vector<std::string> mirror_directories;
  std::vector<std::string> remove;
};

// The server release a decoded manifest offers, or nullopt when it offers
// none; throws ManifestError.
std::optional<ServerRelease> parse_manifest(const nlohmann::json& document);

}  // namespace tf
