/*
 * Keeps a helper process logged on to the Steam master and feeds it the server's current name,
 * map, player count and tags. A repeating timer takes snapshots, while a supervisor thread starts
 * the helper, reads its lines, writes updates to it and restarts it after it ends. Both sides meet
 * in fields guarded by mutex_; changed_ wakes threads waiting on those fields, and an eventfd
 * wakes the supervisor out of poll. start() sets all this up, and close() stops the timer and
 * joins the supervisor before it frees what they use.
 */
#include "discovery/steam_master.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/child_spawn.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_remove.h"
#include "base/file_replace.h"
#include "base/file_streams.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/utf8_check.h"
#include "core/server.h"
#include "discovery/server_population.h"
#include "discovery/steam_runtime.h"
#include "gamedata/modes.h"
#include "world/world_manager.h"

extern char** environ;

namespace tf {
namespace fs = std::filesystem;
namespace {

Logger& steam_master_log() {
  static Logger& logger = get_logger("discovery.steam");
  return logger;
}

double steam_now() {
  return system_clock().monotonic();
}

// Keeps the mode and the modification time of the source, as the runtime
// loader may look at them. Only a regular file is copied: a pipe put in the
// runtime folder would hold the helper's start.
void steam_copy_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) error.assign(errno, std::generic_category());
  std::optional<std::string> bytes;
  if (!error) bytes = read_file_at_most(from, STEAM_RUNTIME_FILE_LIMIT, error, FileKinds::regular_only);
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. Each step
  // runs only while error is clear, so the throw below reports the first failure.
  if (!error)
    replace_file(to, *bytes, error, {.mode = static_cast<mode_t>(info.st_mode & 07777), .keep_mode = false});
  if (error) throw fs::filesystem_error("cannot copy the Steam runtime", from, to, error);
  // Failing to carry the time over is tolerated, as contents and mode are already in place.
  const auto when = fs::last_write_time(from, error);
  if (!error) fs::last_write_time(to, when, error);
}

// The only inherited variables the helper may see. Keys are compared with case, which is why some
// appear in two spellings.
constexpr std::string_view STEAM_HELPER_ENVIRONMENT_KEYS[] = {"PATH",
                                                              "HOME",
                                                              "USER",
                                                              "LOGNAME",
                                                              "LANG",
                                                              "LC_ALL",
                                                              "LC_CTYPE",
                                                              "TZ",
                                                              "TMPDIR",
                                                              "TEMP",
                                                              "TMP",
                                                              "SystemRoot",
                                                              "SYSTEMROOT",
                                                              "windir",
                                                              "WINDIR",
                                                              "ComSpec",
                                                              "PATHEXT",
                                                              "APPDATA",
                                                              "LOCALAPPDATA",
                                                              "USERPROFILE",
                                                              "ProgramFiles",
                                                              "ProgramFiles(x86)",
                                                              "ProgramData",
                                                              "WINEPREFIX",
                                                              "WINEARCH",
                                                              "WINEDEBUG",
                                                              "WINEDLLOVERRIDES",
                                                              "DISPLAY",
                                                              "XDG_RUNTIME_DIR"};

}  // namespace

// ------------------------------------------------------------------ free functions

int effective_query_port(const ServerConfig& config) {
  return config.steam.enabled ? config.steam.effective_query_port(config.port) : config.port;
}

int steam_server_mode(const SteamMasterConfig& config) {
  // secure wins over is_public, so a secure server that is not public still gets 3.
  if (config.secure) return 3;
  return config.is_public ? 2 : 1;
}

// Standard Base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". Empty
// input gives an empty string.
std::string steam_base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    // Each byte goes through uint8_t first: where char is signed, a byte from 0x80 up would
    // otherwise extend its sign over the bits of its neighbours.
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[at]) << 16) |
                            (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[at + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest == 1) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[at]) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n =
        (static_cast<std::uint8_t>(bytes[at]) << 16) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::vector<std::string> steam_helper_command(const fs::path& helper, const fs::path& runtime,
                                              const ServerConfig& config,
                                              const SteamMasterAdvertisement& advertisement) {
  // Builds the whole argument list from the configuration and the first advertisement; later
  // changes travel as SET lines instead. The free-text values go as Base64, so no blank, quote or
  // non-ASCII byte in a name reaches the command line.
  const SteamMasterConfig& steam = config.steam;
  return {helper.string(),
          "--runtime",
          runtime.string(),
          "--app-id",
          std::to_string(STEAM_APP_ID),
          "--steam-port",
          std::to_string(steam.steam_port),
          "--game-port",
          std::to_string(config.port),
          "--query-port",
          std::to_string(effective_query_port(config)),
          "--server-mode",
          std::to_string(steam_server_mode(steam)),
          "--version",
          steam.game_version,
          "--name-b64",
          steam_base64(advertisement.server_name),
          "--map-b64",
          steam_base64(advertisement.map_name),
          "--max-players",
          std::to_string(advertisement.max_players),
          "--players",
          std::to_string(advertisement.player_count),
          "--tags-b64",
          steam_base64(advertisement.tags),
          "--region-b64",
          steam_base64(advertisement.region)};
}

std::string steam_set_line(const SteamMasterAdvertisement& advertisement) {
  // Tabs separate the fields and a newline ends the line, and Base64 text contains neither, so a
  // server name cannot break the format. With 24 slots and 3 players the fourth and fifth fields
  // read 24 and 3.
  return fmt::format("SET\t{}\t{}\t{}\t{}\t{}\t{}", steam_base64(advertisement.server_name),
                     steam_base64(advertisement.map_name), advertisement.max_players,
                     advertisement.player_count, steam_base64(advertisement.tags),
                     steam_base64(advertisement.region));
}

std::vector<std::string> steam_helper_environment(const char* const* environment) {
  std::vector<std::string> out;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Skips entries without "=" and those that begin with it, since they have no key to look up.
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view key = text.substr(0, equals);
    if (std::find(std::begin(STEAM_HELPER_ENVIRONMENT_KEYS), std::end(STEAM_HELPER_ENVIRONMENT_KEYS), key) ==
        std::end(STEAM_HELPER_ENVIRONMENT_KEYS)) {
      continue;
    }
    // A kept name may still hold a secret's value.
    if (environment_entry_withheld(text)) continue;
    out.emplace_back(text);
  }
  // Neither name is on the kept list, so an inherited value cannot appear beside these.
  out.push_back(fmt::format("SteamAppId={}", STEAM_APP_ID));
  out.push_back(fmt::format("SteamGameId={}", STEAM_APP_ID));
  return out;
}

// ------------------------------------------------------------------ the helper process

struct SteamMasterService::Helper {
  // Owns the child process and the parent's ends of its three pipes; -1 marks a descriptor or
  // process that is not there. The destructor kills and reaps a child still running, so every way
  // out of run_helper_once, exceptions included, leaves no process or zombie.
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string out_buffer;
  std::string err_buffer;
  bool out_skipping = false;  // inside a line over the limit
  bool err_skipping = false;
  std::optional<int> exit_code;

  ~Helper() {
    // A run that ends by an error never leaves its helper behind.
    if (pid > 0 && !exited()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close_child_fd(in);
    close_child_fd(out);
    close_child_fd(err);
  }

  bool exited() {
    // The code is cached because a child can be reaped only once; a second waitpid would fail. For
    // a positive pid, true therefore means that exit_code is set, which run_helper_once relies on
    // when it dereferences it.
    if (exit_code) return true;
    if (pid <= 0) return true;
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) exit_code = child_exit_code(status);
    return exit_code.has_value();
  }

  // Writes one line whole (pipes take short writes atomically); false when
  // the helper is gone or its pipe is full or broken.
  bool write_line(std::string_view line) {
    if (in < 0 || exited()) return false;
    std::string text(line);
    text += '\n';
    // The newline counts towards the limit. The descriptor was made non-blocking after the spawn,
    // so a helper that stops reading makes the write fail instead of holding up the supervisor.
    if (text.size() > PIPE_BUF) return false;
    const ssize_t written = ::write(in, text.data(), text.size());
    return written == static_cast<ssize_t>(text.size());
  }
};

// ------------------------------------------------------------------ service

SteamMasterService::SteamMasterService(TumbleforgeServer& server) : server_(server) {}

SteamMasterService::~SteamMasterService() {
  try {
    // An exception leaving a destructor would end the program, so whatever close() throws is
    // dropped.
    close();
  } catch (...) {
  }
}

bool SteamMasterService::enabled() const {
  return server_.config.steam.enabled;
}

bool SteamMasterService::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void SteamMasterService::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // Adds one to the eventfd counter. Several wake-ups before the next read merge into one, which
  // is enough because the reader looks at the shared fields and not at the count.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

SteamMasterAdvertisement SteamMasterService::snapshot() const {
  const ServerConfig& config = server_.config;
  const ServerPopulation population = server_population(server_);
  const std::string loaded = server_.world_manager ? server_.world_manager->map_name : std::string();
  SteamMasterAdvertisement advertisement;
  advertisement.server_name = replace_invalid_utf8(cut_code_points(config.name, STEAM_ADVERTISED_NAME_LIMIT));
  // Before a world has loaded a map, the configured map name stands in for it.
  advertisement.map_name = build_steam_map_name(mode_data::get(config.game_mode()).code,
                                                loaded.empty() ? config.map_name() : loaded);
  advertisement.max_players = population.max_players;
  advertisement.player_count = population.players;
  advertisement.bot_count = population.bots;
  // Throws when the tags grow too long; publish() catches that and keeps the message.
  advertisement.tags = build_game_tags(config);
  advertisement.region = config.steam.region;
  return advertisement;
}

void SteamMasterService::publish() {
  SteamMasterAdvertisement advertisement;
  try {
    // Taken before the mutex is locked, so the supervisor is not held up while game state is read.
    advertisement = snapshot();
  } catch (const std::exception& error) {
    std::lock_guard lock(mutex_);
    // Dropping the old snapshot makes the next helper start fail with this message instead of
    // advertising stale data. A helper already running keeps what it was last sent.
    latest_snapshot_.reset();
    snapshot_error_ = error.what();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    latest_snapshot_ = advertisement;
    snapshot_error_.clear();
    // Nothing is queued before the helper reports READY, nor when the same advertisement was the
    // last one recorded or already waits. pending_set_ has room for one, so a newer snapshot
    // replaces one not yet sent.
    if (!ready_ || last_advertisement_ == advertisement || pending_set_ == advertisement) return;
    pending_set_ = advertisement;
  }
  wake();
}

void SteamMasterService::schedule_publish() {
  // The timer fires once and arms itself again after each publish, at least 0.25 and at most 10
  // seconds later. The callback holds this, so close() must cancel it before the service goes
  // away.
  const double interval = std::clamp(server_.config.steam.publish_interval_seconds, 0.25, 10.0);
  publish_timer_ = server_.timers.call_at(server_.clock.monotonic() + interval, [this] {
    // The timer has fired, so its id is cleared first; close() then has nothing stale to cancel.
    publish_timer_ = 0;
    publish();
    schedule_publish();
  });
}

void SteamMasterService::start() {
  const ServerConfig& config = server_.config;
  const SteamMasterConfig& steam = config.steam;
  // A supervisor not yet joined means the service is already started. close() joins it, after
  // which start() may be called again.
  if (!steam.enabled || supervisor_.joinable()) return;
  if (steam.is_public && config.port != RETAIL_BROWSER_GAME_PORT) {
    steam_master_log().warning(
        "The stock Jack of Picks server browser always connects rows to UDP {}; game port {} requires direct "
        "connect or an updated client",
        RETAIL_BROWSER_GAME_PORT, config.port);
  }
  try {
    const SteamRuntimeInspection inspection = inspect_runtime(resolve_runtime_dir(steam));
    runtime_dir_ = inspection.runtime_dir;
    supplied_steamclient_ = inspection.steamclient;
    client_runtime_dir_ = resolve_steamclient_dir(steam, inspection.runtime_dir);
    helper_path_ = resolve_helper_path(steam);
    std::error_code error;
    if (!fs::is_regular_file(helper_path_, error)) {
      throw SteamRuntimeError(fmt::format("missing Steam bridge {}", helper_path_.string()));
    }
    if (inspection.app_id_file && *inspection.app_id_file != STEAM_APP_ID) {
      steam_master_log().warning(
          "{} contains app id {}; the bridge uses an isolated app id {} instead (480 is Spacewar)",
          (runtime_dir_ / "steam_appid.txt").string(), *inspection.app_id_file, STEAM_APP_ID);
    }
    // A missing client runtime only earns a warning in this and the last branch, since the Steam
    // client on the machine may supply one.
    if (steam.use_supplied_steamclient && !inspection.steamclient) {
      steam_master_log().warning(
          "No steamclient.dll beside {}; Steam must supply a compatible client runtime",
          escape_control(inspection.steam_api.string()));
    } else if (client_runtime_dir_) {
      steam_master_log().info("Using compatible x86 Steam client runtime from {}",
                              client_runtime_dir_->string());
    } else {
      steam_master_log().warning(
          "No standalone x86 Steam client runtime found; SteamGameServer_Init requires the desktop Steam "
          "client");
    }
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(mutex_);
      last_error_ = error.what();
    }
    // With require_registration a broken setup stops the server's start. Without it the server
    // goes on unregistered: neither supervisor nor publish timer is started, and last_error_ keeps
    // the reason.
    if (steam.require_registration) {
      throw std::runtime_error(fmt::format("Steam registration unavailable: {}", error.what()));
    }
    steam_master_log().warning("Steam master registration disabled: {}", error.what());
    return;
  }

  // Must exist before the supervisor starts, which polls it. Close-on-exec keeps it out of the
  // helper.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
  }
  // Publishes before the supervisor starts, so its first run finds a snapshot; otherwise it would
  // throw and sit out a restart delay.
  publish();
  supervisor_ = start_thread("Steam helper supervisor", [this] { supervise(); });
  schedule_publish();

  if (steam.require_registration) {
    // The scale applies after the clamp: a timeout of 90 becomes 60, and a scale of 0.1 then makes
    // it 6 seconds.
    const double limit = std::clamp(steam.startup_timeout_seconds, 1.0, 60.0) * time_scale_;
    std::unique_lock lock(mutex_);
    // registered_ follows the logon flag of a STATUS line, so a helper that only said READY does
    // not end this wait.
    const bool registered =
        changed_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return registered_; });
    // close() locks the same mutex and joins a thread that needs it, so holding the lock here
    // would deadlock.
    lock.unlock();
    if (!registered) {
      close();
      throw std::runtime_error("Steam helper started but did not log on before the startup timeout");
    }
  }
}

void SteamMasterService::close() {
  if (publish_timer_ != 0) {
    server_.timers.cancel(publish_timer_);
    publish_timer_ = 0;
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // The supervisor can be waiting in two places: changed_ ends the restart delay, and wake() ends
  // the poll.
  changed_.notify_all();
  wake();
  if (supervisor_.joinable()) supervisor_.join();
  reset_reported_state();
  // Only after the join, because the supervisor polls this descriptor until it ends.
  close_child_fd(wake_fd_);
  remove_work_folder();
}

void SteamMasterService::reset_reported_state() {
  {
    // Clears everything that described the helper that has ended. last_error_ and latest_snapshot_
    // stay: the first tells why it ended, the second starts the next helper.
    std::lock_guard lock(mutex_);
    helper_running_ = false;
    logged_on_ = false;
    secure_ = false;
    steam_id_ = 0;
    public_ip_ = 0;
    ready_ = false;
    registered_ = false;
    last_advertisement_.reset();
    pending_set_.reset();
  }
  changed_.notify_all();
}

void SteamMasterService::remove_work_folder() {
  if (work_folder_.empty()) return;
  // Made by mkdtemp for this helper alone: all it holds is ours.
  std::error_code error;
  remove_own_folder(work_folder_, error);
  work_folder_.clear();
}

bool SteamMasterService::wait_unless_closing(double seconds) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's last value, so the result is true when the full time passed
  // and false as soon as closing_ is set.
  return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return closing_; });
}

void SteamMasterService::supervise() {
  int restarts = 0;
  while (!closing()) {
    try {
      run_helper_once();
      // Only a run that returns without throwing resets the count. Successive failures use delays
      // 0, 1, 2, 3 and then 3 again.
      restarts = 0;
    } catch (const std::exception& error) {
      {
        std::lock_guard lock(mutex_);
        last_error_ = error.what();
      }
      steam_master_log().error("Steam bridge failed: {}", error.what());
    }
    // Done before the delay, so that nobody reads a logon that no longer exists while no helper
    // runs.
    reset_reported_state();
    if (closing()) break;
    const double delay = RESTART_BACKOFF_SECONDS[static_cast<std::size_t>(std::min(restarts, 3))];
    steam_master_log().info("Restarting Steam bridge in {:.0f} second(s)", delay);
    if (!wait_unless_closing(delay * time_scale_)) break;
    ++restarts;
  }
}

void SteamMasterService::prepare_work_folder() {
  // Each helper start gets a fresh folder, and the previous one is removed first.
  remove_work_folder();
  std::string pattern = (fs::temp_directory_path() / "tumbleforge-steam-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create the Steam bridge work folder");
  }
  work_folder_ = pattern;
  std::error_code error;
  // The work folder is the helper's current directory, where the Steam API looks for this file.
  // The app id file in the configured runtime folder is left alone.
  if (!replace_file(work_folder_ / "steam_appid.txt", fmt::format("{}\n", STEAM_APP_ID), error)) {
    throw std::system_error(error, "cannot write steam_appid.txt");
  }
  const fs::path runtime = work_folder_ / "runtime";
  fs::create_directory(runtime);
  steam_copy_file(runtime_dir_ / "steam_api.dll", runtime / "steam_api.dll");
  const SteamMasterConfig& steam = server_.config.steam;
  if (steam.use_supplied_steamclient) {
    // A missing file is passed over here, as start() has already warned about it.
    if (fs::is_regular_file(runtime_dir_ / "steamclient.dll")) {
      steam_copy_file(runtime_dir_ / "steamclient.dll", runtime / "steamclient.dll");
    }
  } else if (client_runtime_dir_) {
    for (const char* name : {"steamclient.dll", "tier0_s.dll", "vstdlib_s.dll"}) {
      steam_copy_file(*client_runtime_dir_ / name, runtime / name);
    }
  }
}

void SteamMasterService::handle_stdout_line(std::string_view line) {
  // Accepts lines ending in CR LF, as a Windows helper may write them; the LF was removed by the
  // reader.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    // At least one field is pushed even for an empty line, so front() below is valid.
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  const std::string_view kind = fields.front();
  if (kind == "READY") {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      last_advertisement_ = latest_snapshot_;
    }
    changed_.notify_all();
    steam_master_log().info("Steam GameServer011 initialized");
  } else if (kind == "STATUS" && fields.size() >= 5) {
    handle_status(line, fields);
  } else if (kind == "FATAL") {
    // Takes the rest of the line and not just the second field, so a message with tabs stays
    // whole: "FATAL", tab, "init", tab, "failed" yields everything from position 6.
    std::string message = fields.size() > 1 ? std::string(line.substr(kind.size() + 1)) : std::string();
    if (message.empty()) message = "unknown bridge failure";
    message = replace_invalid_utf8(message);
    {
      std::lock_guard lock(mutex_);
      last_error_ = message;
    }
    steam_master_log().error("Steam bridge: {}", escape_control(message));
  } else if (kind == "STOPPED" || line.empty()) {
    // nothing to do
  } else {
    steam_master_log().debug("Steam bridge: {}", escape_control(line));
  }
}

void SteamMasterService::handle_status(std::string_view line, const std::vector<std::string_view>& fields) {
  const auto parse = [](std::string_view text, std::uint64_t limit) -> std::optional<std::uint64_t> {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With limit 4294967295 and value 429496729, digit 5
      // passes because 4294967290 / 10 is 429496729, while digit 6 fails because 4294967289 / 10
      // is 429496728.
      if (value > (limit - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  };
  const std::optional<std::uint64_t> id = parse(fields[3], UINT64_MAX);
  const std::optional<std::uint64_t> address = parse(fields[4], UINT32_MAX);
  // Both numbers are checked before any field is written, so a malformed line leaves the previous
  // status whole.
  if (!id || !address) {
    steam_master_log().warning("Ignoring malformed Steam status: {}", escape_control(line));
    return;
  }
  bool was_logged_on = false;
  bool now_logged_on = false;
  {
    std::lock_guard lock(mutex_);
    was_logged_on = logged_on_;
    logged_on_ = fields[1] == "1";
    secure_ = fields[2] == "1";
    steam_id_ = *id;
    public_ip_ = static_cast<std::uint32_t>(*address);
    registered_ = logged_on_;
    now_logged_on = logged_on_;
  }
  changed_.notify_all();
  // Logs only when the logon changes; a repeated STATUS is silent. The two copies let the logging
  // happen outside the lock.
  if (!was_logged_on && now_logged_on) {
    steam_master_log().info("Steam master logon complete: steam_id={} public_ip=0x{:08x}", *id,
                            static_cast<std::uint32_t>(*address));
  } else if (was_logged_on && !now_logged_on) {
    steam_master_log().warning("Steam master logon was lost");
  }
}

// Carries one helper from start to exit on the supervisor thread. It returns when the service
// closes or the helper exits with 0, and throws otherwise, which supervise() records before its
// delay.
void SteamMasterService::run_helper_once() {
  SteamMasterAdvertisement advertisement;
  {
    std::lock_guard lock(mutex_);
    if (!latest_snapshot_) {
      throw std::runtime_error(snapshot_error_.empty() ? "no advertisement snapshot yet" : snapshot_error_);
    }
    advertisement = *latest_snapshot_;
  }
  prepare_work_folder();
  const ServerConfig& config = server_.config;
  const std::vector<std::string> command =
      steam_helper_command(helper_path_, work_folder_ / "runtime", config, advertisement);
  const std::vector<std::string> environment = steam_helper_environment(environ);

  Helper helper;
  // -1 marks an end that was not made or was handed over, so close_pipes can run after a failure
  // at any point.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (int* ends : {in_pipe, out_pipe, err_pipe}) {
      close_child_fd(ends[0]);
      close_child_fd(ends[1]);
    }
  };
  try {
    make_child_pipe(in_pipe);
    make_child_pipe(out_pipe);
    make_child_pipe(err_pipe);
  } catch (...) {
    close_pipes();
    throw;
  }
  ChildSpawn request;
  request.argv = command;
  request.environment = &environment;
  request.cwd = work_folder_;
  request.stdin_fd = in_pipe[0];
  request.stdout_fd = out_pipe[1];
  request.stderr_fd = err_pipe[1];
  pid_t child = -1;
  const int spawn_error = spawn_child(request, child);
  if (spawn_error != 0) {
    close_pipes();
    throw std::system_error(spawn_error, std::generic_category(), "cannot start the Steam bridge");
  }
  helper.pid = child;
  helper.in = in_pipe[1];
  helper.out = out_pipe[0];
  helper.err = err_pipe[0];
  // The parent's ends now belong to helper. close_pipes then closes just the child's ends; if the
  // parent kept those open, reading the output would not reach its end after the helper exits.
  in_pipe[1] = out_pipe[0] = err_pipe[0] = -1;
  close_pipes();
  ::fcntl(helper.in, F_SETFL, ::fcntl(helper.in, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(mutex_);
    helper_running_ = true;
    ready_ = false;
  }
  steam_master_log().info("Steam bridge pid={} game={} query={} steam={}", child, config.port,
                          effective_query_port(config), config.steam.steam_port);

  // One wait for output, a wake-up or the limit; then the lines that came.
  const auto read_stream = [&](int& fd, std::string& buffer, bool& skipping, bool is_stdout) {
    char chunk[4096];
    // One read for each poll result. A line cut off by the chunk stays in the buffer until the
    // next call completes it.
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // The stream has ended or failed: a last line without a newline is still handled, then the
      // descriptor is closed, which the loops below watch for.
      if (!buffer.empty() && !skipping) {
        if (is_stdout) {
          handle_stdout_line(buffer);
        } else {
          steam_master_log().warning("Steam bridge stderr: {}", escape_control(buffer));
        }
      }
      buffer.clear();
      close_child_fd(fd);
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (!skipping) {
          if (is_stdout) {
            handle_stdout_line(buffer);
          } else {
            std::string_view text = buffer;
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
              text.remove_suffix(1);
            steam_master_log().warning("Steam bridge stderr: {}", escape_control(text));
          }
        }
        buffer.clear();
        skipping = false;
      } else if (!skipping) {
        buffer += c;
        // An overlong line is dropped whole up to its newline, so a helper that writes no newlines
        // cannot grow the buffer without end.
        if (buffer.size() > HELPER_LINE_LIMIT) {
          buffer.clear();
          skipping = true;
        }
      }
    }
  };
  bool quit_sent = false;
  const auto serve_once = [&](double wait_seconds) {
    // poll ignores negative descriptors, so a stream already closed simply drops out.
    pollfd fds[3] = {{helper.out, POLLIN, 0}, {helper.err, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // At least 1 ms, because a tiny remainder such as 0.0005 s would round down to 0 and make the
    // calling loop spin.
    const int timeout_ms = std::max(1, static_cast<int>(wait_seconds * 1000.0));
    const int ready = ::poll(fds, 3, timeout_ms);
    if (ready > 0) {
      // A hang-up must lead to a read as well: the read finds the end and closes the descriptor,
      // while an unhandled hang-up would make each poll return at once.
      if (helper.out >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_stream(helper.out, helper.out_buffer, helper.out_skipping, true);
      }
      if (helper.err >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_stream(helper.err, helper.err_buffer, helper.err_skipping, false);
      }
      if ((fds[2].revents & POLLIN) != 0) {
        // Drained before pending_set_ is taken. publish() stores first and wakes second, so an
        // update arriving in between is either taken below or leaves the eventfd set for the next
        // poll.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof count);
      }
    }
    std::optional<SteamMasterAdvertisement> pending;
    bool now_closing = false;
    {
      std::lock_guard lock(mutex_);
      pending = pending_set_;
      pending_set_.reset();
      now_closing = closing_;
    }
    // Recorded only once written. If the write fails, last_advertisement_ still differs and the
    // next publish queues the current state again.
    if (pending && !now_closing && helper.write_line(steam_set_line(*pending))) {
      std::lock_guard lock(mutex_);
      last_advertisement_ = pending;
    }
    if (now_closing && !quit_sent) {
      // Set even if the write fails; stop_helper then moves on to signals.
      quit_sent = true;
      helper.write_line("QUIT");
    }
  };
  // Serves the streams until the helper exits or `seconds` pass; true when it exited.
  const auto wait_exit = [&](double seconds) {
    const double until = steam_now() + seconds;
    while (!helper.exited()) {
      const double left = until - steam_now();
      if (left <= 0.0) return false;
      // Keeps serving the streams while waiting: a helper blocked on a full output pipe could not
      // exit, and QUIT itself is sent from here.
      serve_once(std::min(left, 0.01));
    }
    return true;
  };
  const auto stop_helper = [&] {
    // Escalates in three steps: QUIT through the pipe, then SIGTERM, then SIGKILL. closing_ is
    // already set at both calls, so serve_once has sent QUIT or sends it during this wait.
    if (wait_exit(QUIT_WAIT_SECONDS * time_scale_)) return;
    steam_master_log().warning("Steam bridge did not quit; terminating pid={}", helper.pid);
    ::kill(helper.pid, SIGTERM);
    if (wait_exit(TERMINATE_WAIT_SECONDS * time_scale_)) return;
    steam_master_log().warning("Steam bridge did not terminate; killing pid={}", helper.pid);
    ::kill(helper.pid, SIGKILL);
    int status = 0;
    // May block, as SIGKILL cannot be caught or ignored.
    while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so that ~Helper does not signal or wait for a pid that the system
    // may have given to another process.
    helper.exit_code = child_exit_code(status);
  };

  // Start-up: READY within the limit.
  const double startup_limit = std::clamp(config.steam.startup_timeout_seconds, 1.0, 60.0) * time_scale_;
  const double ready_deadline = steam_now() + startup_limit;
  while (true) {
    serve_once(READY_POLL_SECONDS);
    // Looked at before READY, so that closing during start-up takes the orderly stop and is not
    // reported as a failure.
    if (closing()) {
      stop_helper();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (ready_) break;
    }
    if (helper.exited()) {
      throw std::runtime_error(
          fmt::format("Steam bridge exited before READY with code {}", *helper.exit_code));
    }
    if (steam_now() >= ready_deadline) {
      ::kill(helper.pid, SIGTERM);
      // A helper stuck in its start gets no QUIT, only SIGTERM and then SIGKILL. A READY that
      // arrives during this wait no longer counts, since the throw below follows in any case.
      if (!wait_exit(TERMINATE_WAIT_SECONDS * time_scale_)) {
        ::kill(helper.pid, SIGKILL);
        int status = 0;
        while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
        }
        helper.exit_code = child_exit_code(status);
      }
      throw std::runtime_error("SteamGameServer_Init exceeded the helper startup timeout");
    }
  }
  // Running: until its output closes, then its exit.
  while (helper.out >= 0 || !helper.exited()) {
    // The loop needs both conditions: after the exit the last lines may still be in the pipe, and
    // a closed output does not yet give an exit code.
    serve_once(READY_POLL_SECONDS);
    if (closing()) {
      stop_helper();
      return;
    }
  }
  // What the helper still wrote to its error stream (a child it left behind may hold it open).
  const double drain_until = steam_now() + 0.2 * time_scale_ + 0.05;
  while (helper.err >= 0 && steam_now() < drain_until) serve_once(0.01);
  // exit_code is set here, because the loop above ends only after exited() has returned true for a
  // started child.
  if (*helper.exit_code != 0 && !closing()) {
    throw std::runtime_error(fmt::format("Steam bridge exited with code {}", *helper.exit_code));
  }
}

}  // namespace tf
