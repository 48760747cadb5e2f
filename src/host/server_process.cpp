#include "host/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/child_spawn.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_streams.h"
#include "base/utf8_check.h"
#include "host/host_text.h"

extern char** environ;

namespace tf::host {
namespace fs = std::filesystem;
using ProcessSteadyTime = std::chrono::steady_clock;

namespace {

// Longest output line kept whole; a longer one is handed on in pieces, so a
// child that never ends its line cannot grow the host's memory.
constexpr std::size_t MAX_OUTPUT_LINE_BYTES = 64 * 1024;
// How long one write to the child's input may wait for room in the pipe: a
// child that stopped reading must not hang the window or the staged stop.
constexpr int STDIN_WRITE_WAIT_MS = 5000;
// How long the destructor lets the output thread finish reading on its own.
constexpr auto PUMP_DRAIN_WAIT = std::chrono::seconds(2);
// How often the output thread looks whether the child has ended.
constexpr int EXIT_POLL_MS = 100;
// The most the output thread reads after the child's end.
constexpr std::size_t END_DRAIN_BYTES = 4 * 1024 * 1024;

// A line as the callback receives it: valid UTF-8 without its line ending.
std::string output_line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return replace_invalid_utf8(raw);
}

}  // namespace

std::vector<std::string> build_command(const std::vector<std::string>& base, bool steam_p2p,
                                       const std::optional<fs::path>& status_file,
                                       const std::optional<fs::path>& config_path, std::optional<int> port) {
  std::vector<std::string> command = base;
  command.emplace_back("--control-stdin");
  if (config_path) {
    command.emplace_back("--config");
    command.push_back(config_path->string());
  }
  if (port) {
    command.emplace_back("--port");
    command.push_back(std::to_string(*port));
  }
  if (status_file) {
    command.emplace_back("--status-file");
    command.push_back(status_file->string());
  }
  if (steam_p2p) command.emplace_back("--steam-p2p");
  return command;
}

Environment child_environment(const std::optional<Environment>& base) {
  Environment env;
  if (base) {
    env = *base;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  // UTF-8 streams, and system error texts (an address in use) as the log
  // parser looks for them.
  env["LC_ALL"] = "C.UTF-8";
  return env;
}

struct ServerProcess::Impl {
  std::vector<std::string> command;
  fs::path cwd;
  LineCallback on_line;
  ExitCallback on_exit;
  std::optional<Environment> env;

  std::atomic<double> time_scale{1.0};
  std::atomic<double> started_at{0.0};
  std::atomic<bool> stopping{false};

  // Guards the child's id and its reaping: only a holder of this lock reaps,
  // so a signal never reaches a recycled process id.
  mutable std::mutex state_mutex;
  pid_t pid = -1;
  std::optional<int> exit_code;

  // Serialises every write to the child's standard input, and its closing.
  std::mutex write_mutex;
  int stdin_fd = -1;

  std::thread pump;
  int wake_read = -1;
  int wake_write = -1;
  std::mutex pump_mutex;
  std::condition_variable pump_done_cv;
  bool pump_done = true;

  ~Impl() {
    close_child_fd(stdin_fd);
    close_child_fd(wake_read);
    close_child_fd(wake_write);
  }

  std::optional<int> reap_locked() const {
    auto* self = const_cast<Impl*>(this);
    if (exit_code || pid <= 0) return exit_code;
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid) {
      self->exit_code = child_exit_code(status);
    } else if (done < 0) {
      self->exit_code = -1;  // not our child any more; nothing to wait for
    }
    return exit_code;
  }

  std::optional<int> poll_exit() const {
    std::lock_guard lock(state_mutex);
    return reap_locked();
  }

  bool running() const {
    std::lock_guard lock(state_mutex);
    return pid > 0 && !reap_locked();
  }

  std::optional<int> wait_exit(double seconds) const {
    const auto deadline =
        ProcessSteadyTime::now() + std::chrono::duration_cast<ProcessSteadyTime::duration>(
                                       std::chrono::duration<double>(seconds * time_scale.load()));
    while (true) {
      if (auto code = poll_exit()) return code;
      const auto now = ProcessSteadyTime::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(
          std::min<ProcessSteadyTime::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
  }

  void send_signal(int signal_number) {
    std::lock_guard lock(state_mutex);
    if (pid > 0 && !reap_locked()) ::kill(pid, signal_number);
  }

  void close_stdin() {
    std::lock_guard lock(write_mutex);
    close_child_fd(stdin_fd);
  }

  // The bytes, whole or not at all as far as the caller knows; false when
  // there is no running child, no input pipe, or the pipe broke.
  bool write_input(std::string_view bytes) {
    if (!running()) return false;
    std::lock_guard lock(write_mutex);
    if (stdin_fd < 0) return false;
    // A broken pipe answers with EPIPE instead of ending the host with SIGPIPE.
    sigset_t pipe_set;
    sigset_t previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const std::size_t total = bytes.size();
    bool ok = true;
    bool broke = false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd room{stdin_fd, POLLOUT, 0};
        const int wait_ms = static_cast<int>(std::ceil(STDIN_WRITE_WAIT_MS * time_scale.load()));
        const int ready = ::poll(&room, 1, wait_ms);
        if (ready > 0 && (room.revents & POLLOUT) != 0) continue;
        if (ready < 0 && errno == EINTR) continue;
      }
      broke = n < 0 && errno == EPIPE;
      ok = false;
      break;
    }
    // A line cut off by a child that stopped reading must never be completed
    // by a later write: the input ends here, so the cut line never runs.
    if (!ok && bytes.size() != total) close_child_fd(stdin_fd);
    if (broke && !was_pending) {
      const timespec no_wait{0, 0};
      ::sigtimedwait(&pipe_set, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
  }

  bool request_stop() {
    stopping = true;
    return write_input("shutdown\n");
  }

  std::optional<int> stop(double timeout) {
    {
      std::lock_guard lock(state_mutex);
      if (pid <= 0) return std::nullopt;
      if (auto code = reap_locked()) return code;
    }
    request_stop();  // a failed write still waits: the child may be stopping already
    if (auto code = wait_exit(timeout)) return code;
    close_stdin();  // end of input is a second graceful stop request
    if (auto code = wait_exit(STOP_STAGE_SECONDS)) return code;
    send_signal(SIGTERM);
    if (auto code = wait_exit(STOP_STAGE_SECONDS)) return code;
    send_signal(SIGKILL);
    if (auto code = wait_exit(STOP_STAGE_SECONDS)) return code;
    throw StopTimeoutError("the server did not exit after it was killed");
  }

  void deliver_line(std::string_view raw) {
    const std::string text = output_line_text(raw);
    try {
      if (on_line) on_line(text);
    } catch (...) {
      // The callback's failure is its own; the child must never block on a full pipe.
    }
  }

  // Whether the child has ended; its reaping stays with the holder of state_mutex.
  bool child_ended() const {
    pid_t child = -1;
    {
      std::lock_guard lock(state_mutex);
      if (exit_code) return true;
      child = pid;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return errno == ECHILD;
    }
    return info.si_pid == child;
  }

  // One read of the output, its whole lines delivered; false at its end.
  bool read_output(int out_fd, std::string& pending, std::vector<char>& buffer, std::size_t& taken) {
    const ssize_t n = ::read(out_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    taken += static_cast<std::size_t>(n);
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      deliver_line(std::string_view(pending).substr(start, lf + 1 - start));
      start = lf + 1;
    }
    pending.erase(0, start);
    while (pending.size() > MAX_OUTPUT_LINE_BYTES) {
      std::string_view piece = cut_utf8_bytes(pending, MAX_OUTPUT_LINE_BYTES);
      if (piece.empty()) piece = std::string_view(pending).substr(0, MAX_OUTPUT_LINE_BYTES);
      deliver_line(piece);
      pending.erase(0, piece.size());
    }
    return true;
  }

  // The output thread: lines as they come, and the child's end as soon as
  // the process has ended, not only once its output has: a command the
  // server started and left running may hold that pipe long after. What the
  // pipe holds at the end is read first, so the child's last lines come
  // before its exit code.
  void run_pump(int out_fd, int wake_fd) {
    pthread_setname_np(pthread_self(), "server-output");
    std::string pending;
    std::vector<char> buffer(16 * 1024);
    bool output_open = true;
    bool cancelled = false;
    std::size_t taken = 0;
    while (!child_ended()) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {output_open ? out_fd : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 2, EXIT_POLL_MS);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) {
        cancelled = true;  // by the owner
        break;
      }
      if (fds[1].revents != 0) output_open = read_output(out_fd, pending, buffer, taken);
    }
    if (!cancelled) {
      // Bounded: a command left running may go on writing.
      taken = 0;
      while (output_open && taken < END_DRAIN_BYTES) {
        pollfd ready{out_fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        output_open = read_output(out_fd, pending, buffer, taken);
      }
      if (!pending.empty()) deliver_line(pending);
    }
    ::close(out_fd);
    if (auto code = poll_exit()) {
      try {
        if (on_exit) on_exit(*code);
      } catch (...) {
      }
    }
    std::lock_guard lock(pump_mutex);
    pump_done = true;
    pump_done_cv.notify_all();
  }

  // Lets the output thread read to the end for a while, then cancels and joins it.
  void finish_pump(std::chrono::steady_clock::duration drain) {
    if (!pump.joinable()) return;
    {
      std::unique_lock lock(pump_mutex);
      pump_done_cv.wait_for(lock, drain, [this] { return pump_done; });
    }
    if (wake_write >= 0) {
      const char wake = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_write, &wake, 1);
    }
    pump.join();
    close_child_fd(wake_read);
    close_child_fd(wake_write);
  }

  void start(const std::shared_ptr<Impl>& self) {
    if (running()) throw ServerProcessError("the server is already running");
    if (command.empty()) throw std::invalid_argument("the server command is empty");
    finish_pump(std::chrono::steady_clock::duration::zero());
    close_stdin();

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int wake_pipe[2] = {-1, -1};
    auto close_all = [&] {
      for (int* ends : {in_pipe, out_pipe, wake_pipe}) {
        close_child_fd(ends[0]);
        close_child_fd(ends[1]);
      }
    };
    try {
      make_child_pipe(in_pipe);
      make_child_pipe(out_pipe);
      make_child_pipe(wake_pipe);
    } catch (...) {
      close_all();
      throw;
    }

    // A session of its own: signals to the host's terminal or process group
    // never reach the server, which stops only when asked.
    std::vector<std::string> env_entries;
    for (const auto& [key, value] : child_environment(env)) env_entries.push_back(key + "=" + value);
    ChildSpawn request;
    request.argv = command;
    request.search_path = true;
    request.environment = &env_entries;
    request.cwd = cwd;
    request.stdin_fd = in_pipe[0];
    request.stdout_fd = out_pipe[1];
    request.stderr_fd = out_pipe[1];
    request.group = ChildGroup::own_session;
    pid_t child = -1;
    const int error = spawn_child(request, child);
    if (error != 0) {
      close_all();
      throw std::system_error(error, std::generic_category(), "cannot start " + command.front());
    }
    close_child_fd(in_pipe[0]);
    close_child_fd(out_pipe[1]);
    ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);

    {
      std::lock_guard lock(state_mutex);
      pid = child;
      exit_code.reset();
    }
    {
      std::lock_guard lock(write_mutex);
      stdin_fd = in_pipe[1];
    }
    stopping = false;
    started_at = system_clock().wall();
    wake_read = wake_pipe[0];
    wake_write = wake_pipe[1];
    {
      std::lock_guard lock(pump_mutex);
      pump_done = false;
    }
    const int out_fd = out_pipe[0];
    const int wake_fd = wake_read;
    pump = std::thread([self, out_fd, wake_fd] { self->run_pump(out_fd, wake_fd); });
  }
};

ServerProcess::ServerProcess(std::vector<std::string> command, fs::path cwd, LineCallback on_line,
                             ExitCallback on_exit, std::optional<Environment> env)
    : impl_(std::make_shared<Impl>()) {
  impl_->command = std::move(command);
  impl_->cwd = std::move(cwd);
  impl_->on_line = std::move(on_line);
  impl_->on_exit = std::move(on_exit);
  impl_->env = std::move(env);
}

ServerProcess::~ServerProcess() {
  if (impl_->running()) {
    try {
      impl_->stop(STOP_TIMEOUT_SECONDS);
    } catch (...) {
    }
  }
  impl_->finish_pump(PUMP_DRAIN_WAIT);
}

const std::vector<std::string>& ServerProcess::command() const {
  return impl_->command;
}
const fs::path& ServerProcess::cwd() const {
  return impl_->cwd;
}

void ServerProcess::start() {
  impl_->start(impl_);
}

bool ServerProcess::send_command(std::string_view text) {
  const std::string cleaned = collapse_blanks(text);
  if (cleaned.empty() || count_chars(cleaned) > MAX_COMMAND_CHARS) return false;
  return impl_->write_input("command " + cleaned + "\n");
}

bool ServerProcess::request_stop() {
  return impl_->request_stop();
}

std::optional<int> ServerProcess::stop(double timeout) {
  return impl_->stop(timeout);
}

std::thread ServerProcess::stop_async(StopCallback done) {
  return std::thread([impl = impl_, done = std::move(done)] {
    pthread_setname_np(pthread_self(), "server-stop");
    std::optional<int> result;
    try {
      result = impl->stop(STOP_TIMEOUT_SECONDS);
    } catch (...) {
      return;  // the pump reports the exit when the child finally ends
    }
    if (done) done(result);
  });
}

bool ServerProcess::running() const {
  return impl_->running();
}

std::optional<pid_t> ServerProcess::pid() const {
  std::lock_guard lock(impl_->state_mutex);
  if (impl_->pid <= 0) return std::nullopt;
  return impl_->pid;
}

double ServerProcess::started_at() const {
  return impl_->started_at;
}
bool ServerProcess::stopping() const {
  return impl_->stopping;
}
void ServerProcess::set_time_scale(double scale) {
  impl_->time_scale = scale;
}

namespace {

using StatusJson = nlohmann::json;

std::string status_text(const StatusJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double status_number(const StatusJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0;
  const double value = it->get<double>();
  return std::isfinite(value) ? value : 0.0;
}

std::int64_t status_count(const StatusJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  return 0;
}

bool status_flag(const StatusJson& object, const char* outer, const char* key) {
  const auto it = object.find(outer);
  if (it == object.end() || !it->is_object()) return false;
  const auto inner = it->find(key);
  return inner != it->end() && inner->is_boolean() && inner->get<bool>();
}

}  // namespace

std::optional<StatusSnapshot> read_status(const fs::path& path, std::optional<double> now) {
  // The server writes a few hundred bytes; a regular file of more than 1 MiB is no status of its.
  std::error_code error;
  const std::optional<std::string> raw = read_file_at_most(path, 1u << 20, error, FileKinds::regular_only);
  if (!raw) return std::nullopt;
  const StatusJson object = StatusJson::parse(*raw, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto schema = object.find("schema");
  if (schema == object.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
    return std::nullopt;

  StatusSnapshot status;
  status.state = status_text(object, "state");
  status.updated_at = status_number(object, "updated_at");
  status.uptime_seconds = status_number(object, "uptime_seconds");
  status.humans = status_count(object, "humans");
  status.bots = status_count(object, "bots");
  status.max_players = status_count(object, "max_players");
  status.name = status_text(object, "name");
  status.port = status_count(object, "port");
  status.map = status_text(object, "map");
  status.mode = status_text(object, "mode");
  status.mode_name = status_text(object, "mode_name");
  status.steam_p2p_enabled = status_flag(object, "steam_p2p", "enabled");
  status.steam_p2p_hosted = status_flag(object, "steam_p2p", "hosted");
  status.renewal_registering = status_flag(object, "renewal", "registering");
  if (const auto list = object.find("player_list"); list != object.end() && list->is_array()) {
    for (const StatusJson& entry : *list) {
      if (!entry.is_object()) continue;
      const auto bot = entry.find("bot");
      status.player_list.push_back(
          {status_text(entry, "name"), bot != entry.end() && bot->is_boolean() && bot->get<bool>()});
    }
  }
  const double current = now ? *now : system_clock().wall();
  status.stale = current - status.updated_at > STATUS_STALE_SECONDS;
  return status;
}

std::string format_uptime(double seconds) {
  // Guards the conversion: NaN and negatives are 0, absurd values are capped.
  double whole = std::isnan(seconds) || seconds < 0 ? 0.0 : std::trunc(std::min(seconds, 1e15));
  const auto total = static_cast<std::int64_t>(whole);
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  const std::int64_t secs = total % 60;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(hours),
                  static_cast<long long>(minutes));
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(minutes),
                  static_cast<long long>(secs));
  } else {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(secs));
  }
  return text;
}

}  // namespace tf::host
