#include "core/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "admin/lua_plugins.h"
#include "admin/plugin_watchdog.h"
#include "base/clock.h"
#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/once_per_cause.h"
#include "base/pyfmt.h"
#include "core/native_host_status.h"
#include "core/operator_console.h"
#include "core/server.h"
#include "core/status_file.h"
#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

Logger& log() {
  return get_logger("Tumbleforge");
}

// A one-shot flag that coroutines can wait on.
class Event {
 public:
  explicit Event(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  void set() {
    is_set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return is_set_; }
  asio::awaitable<void> wait() {
    while (!is_set_) {
      asio::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer timer_;
  bool is_set_ = false;
};

// The signals that ask for the stop: the keyboard's interrupt, the
// terminate signal, and the hang-up of the terminal the server was started
// from (which would otherwise end it with no stop at all).
constexpr std::array<int, 3> STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP};

std::size_t stop_signal_slot(int number) {
  return number == SIGINT ? 0 : number == SIGTERM ? 1 : 2;
}

// A process started with the hang-up ignored (nohup) keeps it ignored: its
// starter asked for it to run on when the terminal goes.
bool ignored_here(int number) {
  struct sigaction current {};
  return number == SIGHUP && ::sigaction(number, nullptr, &current) == 0 &&
         (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

// The event loop hears the stop signals through a pipe that our own
// handler writes, not through an asio signal set: a set puts back the
// default action when it goes, and a signal in that moment would end the
// process in the middle of its stop. The handler first tells the plugin
// layer to end any running hook, since one that never returns keeps the
// loop in it. The pipe is made once and never closed, so that a handler
// still running on another thread never writes into a descriptor reused
// since.
std::atomic<int> g_stop_signal_write_end{-1};
int g_stop_signal_read_end = -1;
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

void stop_signal_handler(int number) {
  const int saved_errno = errno;
  request_plugin_stop();
  const int write_end = g_stop_signal_write_end.load(std::memory_order_relaxed);
  if (write_end >= 0) {
    // A full pipe already holds a stop the loop has yet to hear.
    const char signal_number = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(write_end, &signal_number, 1);
  }
  errno = saved_errno;
}

// Made on the first session of the process; false when it cannot be.
bool open_stop_signal_pipe() {
  if (g_stop_signal_read_end >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_stop_signal_read_end = ends[0];
  g_stop_signal_write_end.store(ends[1], std::memory_order_relaxed);
  return true;
}

// Reads what the pipe holds; true when it held a stop.
bool drain_stop_signal_pipe() {
  bool held = false;
  char bytes[64];
  while (::read(g_stop_signal_read_end, bytes, sizeof(bytes)) > 0) held = true;
  return held;
}

// The stop signals go to stop_signal_handler for one session's life; after
// it they act as they did before it (the early handler of a program's main,
// or what a test left), one handler swapped for the other with nothing
// between them. One ignored stays ignored.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(asio::io_context& io) : pipe_(io) {
    clear_plugin_stop();
    if (!open_stop_signal_pipe()) throw std::system_error(errno, std::generic_category(), "stop signal pipe");
    // A stop left from an earlier session of the process is not this one's.
    drain_stop_signal_pipe();
    const int read_end = ::fcntl(g_stop_signal_read_end, F_DUPFD_CLOEXEC, 0);
    if (read_end < 0) throw std::system_error(errno, std::generic_category(), "stop signal pipe");
    pipe_.assign(read_end);
    struct sigaction action {};
    action.sa_handler = stop_signal_handler;
    ::sigfillset(&action.sa_mask);
    for (const int number : STOP_SIGNALS) {
      if (ignored_here(number)) continue;
      ::sigaction(number, &action, &before_[stop_signal_slot(number)]);
      caught_[stop_signal_slot(number)] = true;
    }
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  ~StopSignalWatch() {
    for (const int number : STOP_SIGNALS) {
      if (caught_[stop_signal_slot(number)]) ::sigaction(number, &before_[stop_signal_slot(number)], nullptr);
    }
  }

  // Calls `heard` for each time the pipe has something, until cancel.
  template <typename Heard>
  void wait(Heard heard) {
    pipe_.async_wait(asio::posix::stream_descriptor::wait_read, [this, heard](const asio::error_code& error) {
      if (error) return;
      const bool held = drain_stop_signal_pipe();
      if (held && !heard()) return;
      wait(heard);
    });
  }
  void cancel() {
    asio::error_code ignored;
    pipe_.cancel(ignored);
  }

 private:
  asio::posix::stream_descriptor pipe_;
  std::array<struct sigaction, STOP_SIGNALS.size()> before_{};
  std::array<bool, STOP_SIGNALS.size()> caught_{};
};

// The stop signal that came while no event loop took it: 0 for none.
// Lock-free, so the handler may set it.
std::atomic<int> g_early_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What the stop signals did before they were first caught early; only the
// main thread changes them.
struct EarlyStopDispositions {
  bool saved = false;
  std::array<struct sigaction, STOP_SIGNALS.size()> before{};
  std::array<bool, STOP_SIGNALS.size()> caught{};
};
EarlyStopDispositions g_early_dispositions;

void early_stop_handler(int number) {
  g_early_stop.store(number);
}

bool early_stop_handler_installed(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == early_stop_handler;
}

// "shutdown signal received" -> "Shutdown signal received".
std::string capitalised(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// The lifecycle file of a player-hosted room, written off the gameplay
// thread: the client's folder may be on a device that stops answering.
class NativeHostPublisher {
 public:
  explicit NativeHostPublisher(std::optional<NativeHostStatus> host)
      : host_(std::move(host)), writer_(host_ ? escape_control(host_->path().string()) : std::string()) {}

  // Checks the state at once; the write follows on the writer's thread.
  void publish(std::string_view state) {
    if (!host_) return;
    NativeHostStatus::check_state(state);
    writer_.submit([host = *host_, state = std::string(state)](int) {
      host.publish(state);
      return true;
    });
  }
  bool close(double seconds) { return writer_.close(seconds); }

 private:
  std::optional<NativeHostStatus> host_;
  LatestFileWriter writer_;
};

// One server's life on the event loop.
class ServeSession {
 public:
  ServeSession(asio::io_context& io, TumbleforgeServer& server, const ServeOptions& options,
               NativeHostPublisher& native_host)
      : io_(io),
        server_(server),
        options_(options),
        native_host_(native_host),
        status_writer_(options.status_file ? escape_control(options.status_file->string()) : std::string()),
        start_done_(io),
        loops_done_(io),
        stop_done_(io),
        status_done_(io),
        monitor_done_(io),
        status_timer_(io),
        signals_(io),
        dispatcher_(server, io) {}

  asio::awaitable<void> run() {
    asio::co_spawn(io_, start_task(), [this](std::exception_ptr error) {
      start_error_ = error;
      start_done_.set();
    });
    if (options_.status_file) {
      asio::co_spawn(io_, status_task(*options_.status_file),
                     [this](std::exception_ptr) { status_done_.set(); });
    } else {
      status_done_.set();
    }
    arm_signals();
    if (options_.control_stdin) {
      asio::co_spawn(
          io_,
          control_stdin_monitor(
              STDIN_FILENO,
              // The commands read before the shutdown line run before the stop is asked for.
              [this](std::string_view reason) {
                dispatcher_.after_queued([this, reason = std::string(reason)] { request_shutdown(reason); });
              },
              [this](std::string text) { dispatcher_.submit(std::move(text)); }, monitor_stop_),
          [this](std::exception_ptr) { monitor_done_.set(); });
    } else {
      monitor_done_.set();
    }

    co_await start_done_.wait();

    if (stop_started_) {
      co_await stop_done_.wait();
    } else {
      // A failed start or run: a command still queued would be answered after the stop's last line.
      dispatcher_.close();
      server_.stop();
    }
    signals_closed_ = true;
    signals_.cancel();

    *monitor_stop_ = true;
    co_await monitor_done_.wait();
    dispatcher_.close();
    status_stopping_ = true;
    status_timer_.cancel();
    co_await status_done_.wait();

    status_state_ = start_error_ ? "failed" : "stopped";
    if (options_.status_file) {
      try {
        publish_status(*options_.status_file);
      } catch (...) {
        // The last status is best effort; the stop itself succeeded or failed on its own.
      }
    }
    publish_native_host(status_state_);
    // Both files get what is left of the stop's one bound, which the server's
    // own files began: a device that took none of them holds the end no longer.
    status_writer_.close(server_.stop_deadline->left());
    native_host_.close(server_.stop_deadline->left());
    if (start_error_) std::rethrow_exception(start_error_);
  }

  // Acts once; later calls do nothing.
  void request_shutdown(std::string_view reason = "shutdown signal received") {
    if (shutdown_requested_) return;
    shutdown_requested_ = true;
    // Arms the stop watchdog for a stop asked for on stdin (a signal has already).
    request_plugin_stop();
    server_.stop_asked();
    log().info("{}...", capitalised(reason));
    dispatcher_.seal();
    status_state_ = "stopping";
    publish_native_host("stopping");
    stop_started_ = true;
    asio::co_spawn(io_, stop_task(), [this](std::exception_ptr) { stop_done_.set(); });
  }

 private:
  void publish_native_host(std::string_view state) { native_host_.publish(state); }

  // The snapshot is taken here; its file is written on the status writer's
  // thread, the newest snapshot replacing one that still waits there.
  void publish_status(const std::filesystem::path& path) {
    status_writer_.submit([path, folder_made = status_folder_made_, refusals = status_refusals_,
                           status = build_status(server_, status_state_)](int) {
      // Made once, by whichever snapshot is written first.
      if (!*folder_made && path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
      }
      *folder_made = true;
      return write_status_said_once(path, status, *refusals);
    });
  }

  asio::awaitable<void> start_task() {
    // A stop asked for before the start: nothing to start, the stop ends the session.
    if (shutdown_requested_) co_return;
    server_.start();
    if (!shutdown_requested_) publish_native_host("ready");
    server_.spawn_loops(io_, [this](std::exception_ptr error) {
      loops_error_ = error;
      loops_done_.set();
    });
    co_await loops_done_.wait();
    if (loops_error_) std::rethrow_exception(loops_error_);
  }

  // The commands read before the stop was asked for run first, each answered
  // before the stop's last line. A stop requested while the server is still
  // starting waits for the start boundary.
  asio::awaitable<void> stop_task() {
    asio::steady_timer timer(io_);
    while (!dispatcher_.idle() || (!server_.running && !start_done_.is_set())) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    server_.stop();
  }

  // Publishes the status file about once a second until the session stops it.
  asio::awaitable<void> status_task(std::filesystem::path path) {
    server_.status_started_at = server_.clock.wall();
    while (!status_stopping_) {
      if (status_state_ == "starting" && server_.running) status_state_ = "running";
      try {
        publish_status(path);
      } catch (const std::exception& error) {
        get_logger("Tumbleforge.console").debug("Status snapshot failed: {}", escape_control(error.what()));
      }
      status_timer_.expires_after(
          std::chrono::microseconds(static_cast<long long>(STATUS_INTERVAL_SECONDS * 1e6)));
      asio::error_code wait_error;
      co_await status_timer_.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    }
  }

  void arm_signals() {
    signals_.wait([this] {
      if (signals_closed_) return false;
      request_shutdown();
      return true;
    });
  }

  asio::io_context& io_;
  TumbleforgeServer& server_;
  const ServeOptions& options_;
  NativeHostPublisher& native_host_;
  LatestFileWriter status_writer_;
  // Only the status writer's thread reads and sets it.
  std::shared_ptr<bool> status_folder_made_ = std::make_shared<bool>(false);
  std::shared_ptr<OncePerCause> status_refusals_ = std::make_shared<OncePerCause>();
  Event start_done_;
  Event loops_done_;
  Event stop_done_;
  Event status_done_;
  Event monitor_done_;
  asio::steady_timer status_timer_;
  StopSignalWatch signals_;
  CommandDispatcher dispatcher_;
  std::shared_ptr<bool> monitor_stop_ = std::make_shared<bool>(false);
  bool status_stopping_ = false;
  std::exception_ptr start_error_;
  std::exception_ptr loops_error_;
  bool shutdown_requested_ = false;
  bool stop_started_ = false;
  bool signals_closed_ = false;
  std::string status_state_ = "starting";
};

// The stop watchdog's last resort: a plugin call that no hook can end would
// keep the process alive after the stop. A command the plugin waits on goes
// with it rather than outliving the server. It is killed only once the log
// is closed: its end lets the gameplay thread run on, and nothing it does
// then may reach the log after the CRITICAL line.
[[noreturn]] void end_for_stuck_plugin(LoggingRuntime& logging, const PluginCallState& call) {
  log().critical("Plugin {} has not returned from {} {:g} s after the stop was asked for; ending the process",
                 call.plugin, call.hook, PLUGIN_STOP_GRACE_SECONDS);
  logging.stop();
  end_running_plugin_command();
  std::_Exit(EXIT_FAILURE);
}

// Once the session is over the server goes, and the plugins' Lua states
// close with it, running finalizers that no hook reaches: asks for the stop
// (again) so that the watchdog bounds them however the session ended.
struct PluginStatesCloseUnderWatch {
  PluginStatesCloseUnderWatch() = default;
  PluginStatesCloseUnderWatch(const PluginStatesCloseUnderWatch&) = delete;
  PluginStatesCloseUnderWatch& operator=(const PluginStatesCloseUnderWatch&) = delete;
  ~PluginStatesCloseUnderWatch() { request_plugin_stop(); }
};

}  // namespace

bool catch_early_stop_signals() {
  const bool caught_before = g_early_dispositions.saved;
  struct sigaction action {};
  action.sa_handler = early_stop_handler;
  ::sigemptyset(&action.sa_mask);
  sigset_t stop_signals;
  ::sigemptyset(&stop_signals);
  for (const int number : STOP_SIGNALS) {
    const std::size_t slot = stop_signal_slot(number);
    if (!caught_before) {
      if (ignored_here(number)) continue;
      ::sigaction(number, &action, &g_early_dispositions.before[slot]);
      g_early_dispositions.caught[slot] = true;
    } else if (!g_early_dispositions.caught[slot]) {
      continue;
    } else if (!early_stop_handler_installed(number)) {
      ::sigaction(number, &action, nullptr);
    }
    ::sigaddset(&stop_signals, number);
  }
  g_early_dispositions.saved = true;
  // Let in only now: one held back by the launcher reaches the handler.
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  return !caught_before;
}

bool early_stop_noted() {
  return g_early_stop.load() != 0;
}

void release_early_stop_signals(bool drop_noted) {
  if (!g_early_dispositions.saved) return;
  for (const int number : STOP_SIGNALS) {
    const std::size_t slot = stop_signal_slot(number);
    if (g_early_dispositions.caught[slot]) ::sigaction(number, &g_early_dispositions.before[slot], nullptr);
    g_early_dispositions.caught[slot] = false;
  }
  g_early_dispositions.saved = false;
  const int noted = g_early_stop.exchange(0);
  if (noted != 0 && !drop_noted) ::raise(noted);
}

void serve(const ServerConfig& config, LoggingRuntime& logging, const ServeOptions& options) {
  // The client that started a player-hosted room follows its lifecycle (supervised runs only).
  NativeHostPublisher native_host(options.control_stdin
                                      ? NativeHostStatus::from_environment(config.port, config.game_mode())
                                      : std::nullopt);
  native_host.publish("starting");
  asio::io_context io;
  TelemetryService telemetry(&logging);
  // Made before the server and gone after it: it watches the close of the
  // plugins' states too.
  PluginStopWatchdog watchdog(
      system_clock(), PLUGIN_STOP_GRACE_SECONDS,
      [&logging](const PluginCallState& call) { end_for_stuck_plugin(logging, call); });
  std::optional<TumbleforgeServer> server_slot;
  try {
    server_slot.emplace(config, system_clock(), &telemetry);
  } catch (...) {
    native_host.publish("failed");
    throw;
  }
  TumbleforgeServer& server = *server_slot;
  if (options.stop_deadline) server.stop_deadline = options.stop_deadline;
  const PluginStatesCloseUnderWatch close_under_watch;
  ServeSession session(io, server, options, native_host);
  // The loop's handlers are in place now; a signal caught before them is its first.
  if (g_early_stop.exchange(0) != 0) session.request_shutdown();
  std::exception_ptr failure;
  asio::co_spawn(io, session.run(), [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tf
