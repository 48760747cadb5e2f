#include "core/serve.h"

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

Logger& log() { return get_logger("Tumbleforge"); }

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

// "shutdown signal received" -> "Shutdown signal received".
std::string capitalised(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// One server's life on the event loop.
class ServeSession {
 public:
  ServeSession(asio::io_context& io, TumbleforgeServer& server, const ServeOptions& options)
      : io_(io), server_(server), options_(options), start_done_(io), loops_done_(io), stop_done_(io),
        signals_(io, SIGINT, SIGTERM) {}

  asio::awaitable<void> run() {
    // The native-host status (supervised runs) publishes "starting" here once it exists.
    asio::co_spawn(io_, start_task(), [this](std::exception_ptr error) {
      start_error_ = error;
      start_done_.set();
    });
    // The status loop starts here when options_.status_file is given, once it exists.
    arm_signals();
    // The stdin monitor starts here when options_.control_stdin is set, once it exists.

    co_await start_done_.wait();

    if (stop_started_) {
      co_await stop_done_.wait();
    } else {
      server_.stop();
    }
    signals_closed_ = true;
    asio::error_code ignored;
    signals_.cancel(ignored);
    status_state_ = start_error_ ? "failed" : "stopped";
    if (start_error_) std::rethrow_exception(start_error_);
  }

  // Acts once; later calls do nothing.
  void request_shutdown(std::string_view reason = "shutdown signal received") {
    if (shutdown_requested_) return;
    shutdown_requested_ = true;
    log().info("{}...", capitalised(reason));
    status_state_ = "stopping";
    stop_started_ = true;
    asio::co_spawn(io_, stop_task(), [this](std::exception_ptr) { stop_done_.set(); });
  }

 private:
  asio::awaitable<void> start_task() {
    server_.start();
    server_.spawn_loops(io_, [this](std::exception_ptr error) {
      loops_error_ = error;
      loops_done_.set();
    });
    co_await loops_done_.wait();
    if (loops_error_) std::rethrow_exception(loops_error_);
  }

  // A stop requested while the server is still starting waits for the start boundary.
  asio::awaitable<void> stop_task() {
    asio::steady_timer timer(io_);
    while (!server_.running && !start_done_.is_set()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    server_.stop();
  }

  void arm_signals() {
    signals_.async_wait([this](const asio::error_code& error, int) {
      if (error || signals_closed_) return;
      request_shutdown();
      arm_signals();
    });
  }

  asio::io_context& io_;
  TumbleforgeServer& server_;
  [[maybe_unused]] const ServeOptions& options_;
  Event start_done_;
  Event loops_done_;
  Event stop_done_;
  asio::signal_set signals_;
  std::exception_ptr start_error_;
  std::exception_ptr loops_error_;
  bool shutdown_requested_ = false;
  bool stop_started_ = false;
  bool signals_closed_ = false;
  std::string status_state_ = "starting";
};

}  // namespace

void serve(const ServerConfig& config, LoggingRuntime& logging, const ServeOptions& options) {
  asio::io_context io;
  TelemetryService telemetry(&logging);
  TumbleforgeServer server(config, system_clock(), &telemetry);
  ServeSession session(io, server, options);
  std::exception_ptr failure;
  asio::co_spawn(io, session.run(), [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tf
