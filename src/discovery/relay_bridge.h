#pragma once

// The controller of the retail relay helper, the separate program that owns
// Steam peer-to-peer networking and carries game datagrams between Steam
// peers and the game port on loopback. The controller starts the helper,
// hands it a private loopback TCP port and a one-time token, authenticates
// its connection and trades short TAB-separated lines with it. Nothing here
// waits: one owner drives `poll` from its loop, and every call does a bounded
// amount of work.
//
// Beside it live the validators of the relay's wire values, the local-host
// record (how a client on the same machine finds this server directly) and
// the parser of the relay's lobby rows, which serves the client side of the
// same protocol.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tf {

// A malformed or out-of-range relay value, or a refused control line.
class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int RELAY_STEAM_APP_ID = 873211;
inline constexpr std::string_view RELAY_LIBRARY_NAME = "steam_api64.dll";
inline constexpr std::size_t RELAY_TEXT_LIMIT = 160;
inline constexpr std::size_t RELAY_ERROR_TEXT_LIMIT = 1024;
inline constexpr std::uint64_t RELAY_NUMBER_MAX = 4294967295ULL;
// A local-host record older or newer than this (by its modification time) is stale.
inline constexpr double LOCAL_HOST_FRESH_SECONDS = 20.0;
inline constexpr std::size_t LOCAL_HOST_RECORD_LIMIT = 4096;

using RelayFields = std::vector<std::string>;

// Bytes as lower-case hexadecimal digits.
std::string encode(std::string_view value);
// Hexadecimal digits (either case) to text of at most `limit` bytes: strict
// UTF-8 with no character below 32 and no DEL.
std::string decode(std::string_view value, std::size_t limit = RELAY_TEXT_LIMIT);
// 1 to 20 ASCII digits within [minimum, maximum].
std::uint64_t integer(std::string_view value, std::uint64_t minimum = 0,
                      std::uint64_t maximum = RELAY_NUMBER_MAX);
// A public individual account's SteamID64, as canonical decimal text.
std::string steam_id(std::string_view value);
// Exactly 32 lower-case hexadecimal digits.
std::string instance_id(std::string_view value);

// A new server-session id: a random UUID as 32 lower-case hex digits.
std::string new_relay_instance();

// %LOCALAPPDATA%/JoPRetailFixes/host-<steam>-<virtual port>.json
std::filesystem::path local_host_path(std::string_view steam, std::string_view virtual_port);

struct RelayRow {
  std::uint64_t request = 0;
  std::string lobby;
  std::string steam;
  int virtual_port = 0;
  std::string instance;
  std::string name;
  std::string map;
  std::string mode;
  int maximum = 0;
  int players = 0;
  bool password = false;
  bool classic = false;
  std::string skin;
  int ping = -1;
  std::string key;  // "steam:<steam>:<virtual port>"
};

// One ROW line's fields, the verb included.
RelayRow parse_row(const RelayFields& fields);

// The game port of a fresh local-host record for the row's host and
// instance; nothing on any failure. Freshness is judged by `clock`'s wall time.
std::optional<int> local_host_port(const RelayRow& row, const Clock& clock = system_clock());

// The helper's environment: the short list of what a Windows program needs
// from ours (credentials of other services never pass), the Steam app ids
// and the control port and token.
std::vector<std::string> relay_helper_environment(const char* const* environment, int control_port,
                                                  std::string_view token);

class BridgeClient {
 public:
  using LogFunction = std::function<void(std::string_view)>;

  static constexpr std::size_t MAX_BUFFER = 262144;
  static constexpr std::size_t MAX_LINE = 8192;
  static constexpr std::size_t MAX_FIELDS = 24;
  static constexpr int READS_PER_POLL = 16;
  static constexpr std::size_t READ_CHUNK = 4096;
  static constexpr int LINES_PER_POLL = 128;
  static constexpr double HELLO_SECONDS = 2.0;
  static constexpr double READY_SECONDS = 25.0;
  static constexpr double REAP_GRACE_SECONDS = 2.0;

  // A helper that was closed but had not exited yet.
  struct PendingHelper {
    pid_t pid = -1;
    double since = 0.0;
  };

  explicit BridgeClient(std::filesystem::path executable, LogFunction log = {},
                        const Clock& clock = system_clock());
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Launches the helper with a new token and a new listener; does nothing
  // while one runs. Throws when a file is missing or a socket or the launch fails.
  void start();
  // Queues one line. Throws RelayError for a field holding CR, LF or TAB and
  // for a line that does not fit the queue.
  void send(const RelayFields& fields);
  void send(std::initializer_list<std::string_view> fields);
  // One bounded step; every failure comes back as the event ERROR, 0 and the
  // message in hex, after the bridge has closed itself.
  std::vector<RelayFields> poll();
  // Stops talking to the helper and queues it for `reap`; never waits.
  void close();
  // Drops exited helpers and asks the rest (all of them with `force`, else
  // those closed over 2 s ago) to terminate.
  void reap(bool force = false);

  bool ready() const { return ready_; }
  const std::optional<std::string>& steam() const { return steam_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::deque<PendingHelper>& pending() const { return pending_; }
  bool running() const { return pid_ > 0; }
  bool connected() const { return connection_ >= 0; }
  bool authenticated() const { return authenticated_; }
  bool listening() const { return listener_ >= 0; }
  std::size_t queued_output() const { return output_.size(); }
  const std::filesystem::path& executable() const { return executable_; }

 private:
  std::vector<RelayFields> fail(const std::string& message);
  void accept_waiting();
  // `exited`: the helper is gone, so the end of its stream is expected.
  void read_available(bool exited = false);
  void split_lines(std::vector<RelayFields>& events);
  void flush_output();
  std::optional<int> helper_exit_code();
  void drop_connection();
  void reap_strays();

  std::filesystem::path executable_;
  LogFunction log_;
  const Clock& clock_;
  pid_t pid_ = -1;
  int listener_ = -1;
  int connection_ = -1;
  bool authenticated_ = false;
  bool ready_ = false;
  std::optional<std::string> steam_;
  std::optional<std::string> error_;
  // The hex text of the last ERROR 0 line the helper sent, kept until it exits.
  std::optional<std::string> reported_error_;
  std::string input_;
  std::string output_;
  std::string token_;
  double started_ = 0.0;
  double accepted_ = 0.0;
  std::deque<PendingHelper> pending_;
  // Helpers dropped by a forced reap before they exited: only waited for.
  std::vector<pid_t> strays_;
};

}  // namespace tf
