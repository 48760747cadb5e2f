#pragma once

// The persistent ban list: client key to ban entry, kept in memory in the
// order bans were made and rewritten whole to the ban file after every
// change. The client key is the relay identity of a relayed peer, else the
// peer's IP address without its port, so a reconnect from another source
// port is still recognised.
//
// Used on the gameplay thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class Clock;
class PeerLink;
class TumbleforgeServer;

struct BanEntry {
  std::string name;
  std::string reason;
  double until = 0.0;  // wall-clock seconds; 0: permanent
};

// The file is rewritten synchronously on the event loop at each change, so
// the list and the file stay small: a full list refuses new bans (after
// purging expired ones) instead of growing the rewrite without end.
inline constexpr std::size_t MAX_BAN_ENTRIES = 10000;
inline constexpr std::uintmax_t MAX_BAN_FILE_BYTES = 4 * 1024 * 1024;
// Names and reasons are cut to this many bytes (on a character boundary).
inline constexpr std::size_t MAX_BAN_TEXT_BYTES = 512;
inline constexpr std::size_t MAX_BAN_KEY_BYTES = 128;

inline constexpr std::string_view UNKNOWN_CLIENT_KEY = "unknown";

class BanManager {
 public:
  // Loads the file at once. `clock` gives the wall time of ban ends; it must
  // outlive the manager (the system clock when none is given).
  explicit BanManager(std::filesystem::path path, const Clock* clock = nullptr);

  // Adds or replaces the entry for `key`; a duration of 0 or less is
  // permanent. False (nothing changed) for an empty key or a full list.
  bool add(std::string_view key, std::string_view name, std::string_view reason, double duration_seconds = 0);
  // The live entry; an expired one is removed (and the file saved) first.
  std::optional<BanEntry> is_banned(std::string_view key);
  // True when there was an entry (then the file is saved).
  bool remove(std::string_view key);

  const tsl::ordered_map<std::string, BanEntry>& bans() const { return bans_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void load();
  void save();

  std::filesystem::path path_;
  const Clock* clock_;
  tsl::ordered_map<std::string, BanEntry> bans_;
  // Set when an unreadable file could not be moved aside: it is never
  // overwritten, so changes stay in memory only.
  bool save_blocked_ = false;
};

// Seconds of a duration word ("30m", "2h", "90"), 0 for permanent ("",
// "perma", "0m"), -1 when the text is not a duration.
long long parse_duration(std::string_view text);

// The exact bytes of the ban file for a list.
std::string serialize_ban_file(const tsl::ordered_map<std::string, BanEntry>& bans);

// The client key of an IPv4 host in network byte order: its dotted quad.
std::string format_client_key(std::uint32_t ipv4_network_order);

// The client key of a peer's transport: "steam:" and the Steam id of a peer
// the server's Steam relay stands behind, else its address; "unknown"
// without a link or when the link has no address.
std::string address_host(const PeerLink* link, TumbleforgeServer* server = nullptr);

}  // namespace tf
