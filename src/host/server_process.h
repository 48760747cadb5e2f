#pragma once

// One supervised console server child. The host runs no game code: it starts
// `Tumbleforge --control-stdin`, talks to it only through "shutdown" and
// "command <text>" lines on its standard input, reads its merged output line
// by line on a thread of its own, and polls the status file it writes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/operator_console.h"

namespace tf::host {

// How long a graceful stop waits after the "shutdown" line before escalating.
inline constexpr double STOP_TIMEOUT_SECONDS = 25.0;
// How long each later stage of a stop (end of input, terminate, kill) waits.
inline constexpr double STOP_STAGE_SECONDS = 5.0;
// A status snapshot older than this is stale.
inline constexpr double STATUS_STALE_SECONDS = 6.0;

using Environment = std::map<std::string, std::string>;

// The child's command line: `base`, then --control-stdin, --config, --port,
// --status-file and --steam-p2p in that order, each only when asked for.
std::vector<std::string> build_command(const std::vector<std::string>& base, bool steam_p2p = false,
                                       const std::optional<std::filesystem::path>& status_file = std::nullopt,
                                       const std::optional<std::filesystem::path>& config_path = std::nullopt,
                                       std::optional<int> port = std::nullopt);

// A copy of `base` (the host's own environment when none) with the child's
// standard streams set to UTF-8 and operating-system texts untranslated.
// The server flushes every log line itself, so lines arrive as they are written.
Environment child_environment(const std::optional<Environment>& base = std::nullopt);

// Starting a child while one runs.
class ServerProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every wait of a stop ran out, the kill's too.
class StopTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServerProcess {
 public:
  using LineCallback = std::function<void(const std::string&)>;
  // The exit code: the child's status, or minus the signal that ended it.
  using ExitCallback = std::function<void(int)>;
  using StopCallback = std::function<void(std::optional<int>)>;

  ServerProcess(std::vector<std::string> command, std::filesystem::path cwd, LineCallback on_line,
                ExitCallback on_exit, std::optional<Environment> env = std::nullopt);
  // A child still running is stopped in stages first (bounded), then the
  // output thread is joined.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::vector<std::string>& command() const;
  const std::filesystem::path& cwd() const;

  // Throws ServerProcessError "the server is already running" while a child
  // runs, std::system_error when the child cannot be created.
  void start();
  // The text with white space collapsed; false and nothing written when it
  // is empty or longer than MAX_COMMAND_CHARS characters.
  bool send_command(std::string_view text);
  // Marks the session as stopping and writes "shutdown"; never waits.
  bool request_stop();
  // The staged stop: "shutdown" and `timeout`, end of input and 5 s,
  // terminate and 5 s, kill and 5 s. None when no child was ever started;
  // throws StopTimeoutError when even the kill's wait runs out.
  std::optional<int> stop(double timeout = STOP_TIMEOUT_SECONDS);
  // `stop` on a thread of its own, then `done` with its result there (not
  // called when `stop` throws). The caller joins or detaches the thread.
  std::thread stop_async(StopCallback done = {});

  bool running() const;
  std::optional<pid_t> pid() const;
  // Wall-clock seconds of the last start; 0.0 before.
  double started_at() const;
  // Set at start to false, true once a stop was requested.
  bool stopping() const;

  // Stretches or shrinks every wait of the staged stop, and the wait of a
  // write for room in a full input pipe (tests shrink them).
  void set_time_scale(double scale);

 private:
  // Shared with the output and stop threads, which may outlive this handle.
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct StatusPlayer {
  std::string name;
  bool bot = false;
};

// The status file as the host reads it: the fields it shows, and whether
// the snapshot is stale.
struct StatusSnapshot {
  std::string state;
  double updated_at = 0.0;
  double uptime_seconds = 0.0;
  std::int64_t humans = 0;
  std::int64_t bots = 0;
  std::int64_t max_players = 0;
  std::string name;
  std::int64_t port = 0;
  std::string map;
  std::string mode;
  std::string mode_name;
  bool steam_p2p_enabled = false;
  bool steam_p2p_hosted = false;
  bool renewal_registering = false;
  std::vector<StatusPlayer> player_list;
  bool stale = true;
};

// None for a missing, unreadable, half-written or non-JSON file, a value
// that is no object, or a schema other than 1. `now` defaults to the wall clock.
std::optional<StatusSnapshot> read_status(const std::filesystem::path& path,
                                          std::optional<double> now = std::nullopt);

// "45s", "1m 01s", "25h 01m": negative counts as 0, fractions are dropped,
// hours are not wrapped into days.
std::string format_uptime(double seconds);

}  // namespace tf::host
