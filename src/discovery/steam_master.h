#pragma once

// Listing the server on Steam's master servers. The legacy Steam game-server
// library is 32-bit, so the server never loads it: it supervises a helper
// executable that does, and speaks short TAB-separated lines with it over
// its standard streams. A supervisor thread owns the helper (start, lines,
// restarts with back-off, the QUIT sequence); the gameplay thread takes the
// snapshots of what is advertised and reads the reported state. Nothing here
// ever waits on the helper from the tick.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/deadline_timers.h"

namespace tf {

class TumbleforgeServer;
struct ServerConfig;
struct SteamMasterConfig;

inline constexpr int STEAM_APP_ID = 873211;
inline constexpr std::string_view STEAM_DESCRIPTION = "Jack of Picks";
inline constexpr int RETAIL_BROWSER_GAME_PORT = 32887;
inline constexpr std::size_t STEAM_ADVERTISED_NAME_LIMIT = 63;

// One advertised state; the bot count takes part in the comparison only.
struct SteamMasterAdvertisement {
  std::string server_name;
  std::string map_name;
  int max_players = 0;
  int player_count = 0;
  int bot_count = 0;
  std::string tags;
  std::string region;
  bool operator==(const SteamMasterAdvertisement&) const = default;
};

// The game port when Steam is disabled, else the helper's query port.
int effective_query_port(const ServerConfig& config);
// 3 when secure, else 2 when public, else 1.
int steam_server_mode(const SteamMasterConfig& config);
std::string steam_base64(std::string_view bytes);
std::vector<std::string> steam_helper_command(const std::filesystem::path& helper,
                                              const std::filesystem::path& runtime,
                                              const ServerConfig& config,
                                              const SteamMasterAdvertisement& advertisement);
// "SET" and its six fields, without the line end.
std::string steam_set_line(const SteamMasterAdvertisement& advertisement);
// The helper's environment, built from a short list of what a Windows
// program (or its compatibility layer) needs, plus SteamAppId and
// SteamGameId; credentials of other services never reach it, nor an entry
// of that list withheld from every child (environment_entry_withheld).
std::vector<std::string> steam_helper_environment(const char* const* environment);

class SteamMasterService {
 public:
  static constexpr std::array<double, 4> RESTART_BACKOFF_SECONDS = {1.0, 2.0, 5.0, 30.0};
  static constexpr double QUIT_WAIT_SECONDS = 3.0;
  static constexpr double TERMINATE_WAIT_SECONDS = 2.0;
  static constexpr double READY_POLL_SECONDS = 0.05;
  // Longer helper lines are cut here; SET lines to the helper and queued writes are bounded too.
  static constexpr std::size_t HELPER_LINE_LIMIT = 4096;
  static constexpr std::size_t PENDING_WRITE_LIMIT = 8;

  explicit SteamMasterService(TumbleforgeServer& server);
  ~SteamMasterService();
  SteamMasterService(const SteamMasterService&) = delete;
  SteamMasterService& operator=(const SteamMasterService&) = delete;

  // Checks the local inputs and starts supervision. Throws only with
  // require_registration (no runtime, or no logon before the start-up limit).
  void start();
  // Stops the helper (QUIT, then terminate after 3 s, kill 2 s later) and
  // resets everything reported.
  void close();

  bool enabled() const;
  // The helper said READY and still runs: it owns its Steam query socket.
  bool query_active() const {
    std::lock_guard lock(mutex_);
    return ready_ && helper_running_;
  }
  // What the helper reported: 0 and false while it has not (or no longer runs).
  std::uint64_t steam_id() const {
    std::lock_guard lock(mutex_);
    return steam_id_;
  }
  std::uint32_t public_ip() const {
    std::lock_guard lock(mutex_);
    return public_ip_;
  }
  bool secure() const {
    std::lock_guard lock(mutex_);
    return secure_;
  }
  bool logged_on() const {
    std::lock_guard lock(mutex_);
    return logged_on_;
  }
  std::string last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

  // What would be advertised now (gameplay thread). Throws SteamTagsError.
  SteamMasterAdvertisement snapshot() const;
  // One publisher pass: refresh the snapshot the supervisor uses and queue a
  // SET when the helper is ready and holds something else. The start timer
  // runs it every publish_interval_seconds.
  void publish();

  // Every wait, time limit and back-off is multiplied by this (tests).
  void set_time_scale(double scale) { time_scale_ = scale; }

 private:
  struct Helper;
  void supervise();
  void run_helper_once();
  void prepare_work_folder();
  void handle_stdout_line(std::string_view line);
  void handle_status(std::string_view line, const std::vector<std::string_view>& fields);
  void reset_reported_state();
  bool wait_unless_closing(double seconds);
  void schedule_publish();
  void remove_work_folder();
  bool closing() const;
  void wake();

  TumbleforgeServer& server_;
  double time_scale_ = 1.0;
  std::filesystem::path runtime_dir_;
  std::optional<std::filesystem::path> client_runtime_dir_;
  std::filesystem::path helper_path_;
  std::optional<std::filesystem::path> supplied_steamclient_;
  std::filesystem::path work_folder_;  // supervisor thread, then close()
  std::thread supervisor_;
  DeadlineTimers::Handle publish_timer_ = 0;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool helper_running_ = false;
  bool ready_ = false;
  bool registered_ = false;
  bool logged_on_ = false;
  bool secure_ = false;
  std::uint64_t steam_id_ = 0;
  std::uint32_t public_ip_ = 0;
  std::string last_error_;
  std::optional<SteamMasterAdvertisement> latest_snapshot_;
  std::string snapshot_error_;
  std::optional<SteamMasterAdvertisement> last_advertisement_;
  std::optional<SteamMasterAdvertisement> pending_set_;
};

}  // namespace tf
