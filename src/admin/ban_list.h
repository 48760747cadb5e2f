#pragma once

// The persistent ban list: client key to ban entry, kept in memory in the
// order bans were made and rewritten whole to the ban file after every
// change. The client key is the relay identity of a relayed peer, else the
// peer's IP address without its port, so a reconnect from another source
// port is still recognised.
//
// Used on the gameplay thread only; the file is written by a worker thread
// of its own, so a ban never waits for the disk, nor the stop longer than
// its bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class Clock;
class LatestFileWriter;
class OncePerCause;
class PeerLink;
class TumbleforgeServer;

struct BanEntry {
  std::string name;
  std::string reason;
  double until = 0.0;  // wall-clock seconds; 0: permanent
};

// A full list refuses new bans (after purging expired ones) instead of
// growing the file without end. The file limit is the writer's and the
// reader's alike: a ban that would take the file past it is refused, so the
// list read at start is always the list that was written.
inline constexpr std::size_t MAX_BAN_ENTRIES = 10000;
inline constexpr std::uintmax_t MAX_BAN_FILE_BYTES = 16 * 1024 * 1024;
// Names and reasons are cut to this many bytes (on a character boundary).
inline constexpr std::size_t MAX_BAN_TEXT_BYTES = 512;
inline constexpr std::size_t MAX_BAN_KEY_BYTES = 128;
// The longest ban the file holds as a temporary one: a longer duration is
// cut to it rather than read as permanent. About 31,700 years, so its end
// stays an exact whole second in the file's double.
inline constexpr long long MAX_BAN_DURATION_SECONDS = 1'000'000'000'000LL;

inline constexpr std::string_view UNKNOWN_CLIENT_KEY = "unknown";

// What `add` did; true when the ban was stored. A refusal says why, as a
// clause to show whoever asked for the ban.
struct BanAddResult {
  bool added = false;
  std::string refusal;
  explicit operator bool() const { return added; }
};

class BanManager {
 public:
  // How a list reaches the file: replace_file, made durable. Tests put a
  // held write in its place to stand for a device that stops answering.
  using FileWrite = std::function<bool(const std::filesystem::path&, std::string_view, std::error_code&)>;

  // Loads the file at once. A regular file at `path`, or one the operator's
  // links at it lead to, is read, and written through (the link stays);
  // for anything else there (a pipe, a device, a folder, a link to one or to
  // nothing, a link of another owner), which is left where it is, bans are
  // kept for the run only. `clock` gives the wall time of ban ends; it must
  // outlive the manager (the system clock when none is given).
  explicit BanManager(std::filesystem::path path, const Clock* clock = nullptr);
  // Gives the newest list FILE_WRITE_STOP_SECONDS to land, unless closed before.
  ~BanManager();
  BanManager(const BanManager&) = delete;
  BanManager& operator=(const BanManager&) = delete;

  // Adds or replaces the entry for `key`; a duration of 0 or less is
  // permanent. Refused (nothing changed) for an empty or overlong key, a
  // full list or a ban that would take the file past its limit.
  BanAddResult add(std::string_view key, std::string_view name, std::string_view reason,
                   double duration_seconds = 0);
  // The live entry; an expired one is removed (and the file saved) first.
  std::optional<BanEntry> is_banned(std::string_view key);
  // True when there was an entry (then the file is saved).
  bool remove(std::string_view key);

  const tsl::ordered_map<std::string, BanEntry>& bans() const { return bans_; }
  const std::filesystem::path& path() const { return path_; }
  // The size of the file the current list makes.
  std::uintmax_t file_bytes() const;

  // True when bans are kept for this run only: the file is never written.
  bool kept_for_this_run_only() const { return kept_for_run_; }
  void set_file_write(FileWrite write) { file_write_ = std::move(write); }

  // Waits at most `seconds` until the newest list has been written (or its
  // write has failed once more); false when the time ran out. For tests; the
  // gameplay never waits.
  bool flush(double seconds);
  // The stop: the newest list gets at most `seconds` to land, and the log
  // says so when it does not. Changes made after it stay in memory.
  void close(double seconds);

 private:
  void load();
  // The file was unreadable: a regular file at the path is moved aside.
  void move_aside(const std::string& problem);
  // Says once why bans are kept for this run only.
  void keep_for_this_run(const std::string& why);
  void save();
  void put(const std::string& key, BanEntry entry);
  void drop(const std::string& key);
  // True when an expired ban was removed.
  bool purge_expired(double now);

  std::filesystem::path path_;
  const Clock* clock_;
  tsl::ordered_map<std::string, BanEntry> bans_;
  // Each entry's text in the file, in the same order as `bans_`: a change
  // hands the writer these shared pieces instead of copying the whole list.
  tsl::ordered_map<std::string, std::shared_ptr<const std::string>> fragments_;
  std::uintmax_t fragment_bytes_ = 0;
  std::unique_ptr<LatestFileWriter> writer_;
  bool closed_ = false;
  FileWrite file_write_;
  // The writer's refusals, said once per cause.
  std::shared_ptr<OncePerCause> refusals_;
  // Set when what is at the path is not ours to replace (a pipe, a device, a
  // folder, a link to none of ours, an unreadable file that could not be
  // moved aside): changes stay in memory only.
  bool kept_for_run_ = false;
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
