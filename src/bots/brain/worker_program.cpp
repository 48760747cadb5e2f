#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "bots/brain/worker_loop.h"
#include "bots/records/worker_log_lines.h"

namespace tf::bots {

namespace {

// How long an ending worker waits for room for its last log record.
constexpr std::chrono::milliseconds WORKER_LAST_WORDS_WAIT{250};

// The worker's log records go to its standard error, one line each, for
// the server to read and put into its own log. The server's end of that
// pipe never blocks the worker: a record that finds no room waits as the
// one unsent record, and those that come while it waits are dropped,
// counted, and said by the next one that goes. (Started by hand on a
// console, the worker writes as any program does.)
class WorkerLogSink final : public LogSink {
 public:
  void emit(LogRecord&& record) override {
    std::lock_guard lock(mutex_);
    if (!send_unsent()) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      LogRecord note;
      note.level = LogLevel::warning;
      note.logger = "bots.worker";
      note.message = fmt::format("{} log record(s) dropped: the server took none", dropped_);
      unsent_ = encode_worker_log_line(note);
      dropped_ = 0;
    }
    unsent_ += encode_worker_log_line(record);
    send_unsent();
  }

  // Waits up to `limit` for the room the unsent record needs: the worker's
  // last words before it ends.
  void finish(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    const double deadline = system_clock().monotonic() + std::chrono::duration<double>(limit).count();
    while (!send_unsent()) {
      const double left_ms = std::ceil((deadline - system_clock().monotonic()) * 1000.0);
      if (left_ms <= 0.0) return;
      pollfd room{STDERR_FILENO, POLLOUT, 0};
      ::poll(&room, 1, static_cast<int>(std::min(left_ms, 1000.0)));
    }
  }

 private:
  // True when nothing is left unsent; a broken pipe drops what it held.
  bool send_unsent() {
    while (!unsent_.empty()) {
      const ssize_t wrote = ::write(STDERR_FILENO, unsent_.data(), unsent_.size());
      if (wrote > 0) {
        unsent_.erase(0, static_cast<std::size_t>(wrote));
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno == EAGAIN) return false;
      unsent_.clear();
    }
    return true;
  }

  std::mutex mutex_;
  std::string unsent_;
  std::uint64_t dropped_ = 0;
};

template <typename T>
bool parse_worker_number(std::string_view text, T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      const double parsed = std::stod(std::string(text), &used);
      if (used != text.size()) return false;
      value = parsed;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  }
}

struct WorkerArguments {
  std::int64_t seed = 0;
  double decision_hz = 8.0;
  double path_requests_per_second = 24.0;
  int input_capacity = WORKER_INPUT_CAPACITY;
  int output_capacity = WORKER_OUTPUT_CAPACITY;
  long parent_pid = 0;
  std::string name;
  WorkerTestSwitches switches;
};

bool parse_worker_arguments(int argc, char** argv, WorkerArguments& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    std::int64_t number = 0;
    bool ok = true;
    if (key == "--seed") {
      ok = parse_worker_number(value, out.seed);
    } else if (key == "--decision-hz") {
      ok = parse_worker_number(value, out.decision_hz);
    } else if (key == "--path-requests-per-second") {
      ok = parse_worker_number(value, out.path_requests_per_second);
    } else if (key == "--input-capacity") {
      ok = parse_worker_number(value, out.input_capacity) && out.input_capacity > 0 &&
           out.input_capacity <= 4096;
    } else if (key == "--output-capacity") {
      ok = parse_worker_number(value, out.output_capacity) && out.output_capacity > 0 &&
           out.output_capacity <= 4096;
    } else if (key == "--parent-pid") {
      ok = parse_worker_number(value, out.parent_pid);
    } else if (key == "--name") {
      out.name = std::string(value);
    } else if (key == "--test-log-inputs") {
      out.switches.input_log = std::string(value);
    } else if (key == "--test-wedge-on-frame") {
      ok = parse_worker_number(value, number);
      out.switches.wedge_on_frame = number;
    } else if (key == "--test-exit-on-frame") {
      ok = parse_worker_number(value, number);
      out.switches.exit_on_frame = number;
    } else {
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int worker_program_main(int argc, char** argv, WorkerLoop loop) {
  WorkerArguments arguments;
  if (!parse_worker_arguments(argc, argv, arguments)) {
    std::fputs(
        "usage: TumbleforgeAI [--seed N] [--decision-hz HZ] [--path-requests-per-second N] "
        "[--input-capacity N] [--output-capacity N] [--parent-pid PID] [--name NAME]\n"
        "The bot worker of the Tumbleforge server; it speaks to the server over the socket on its "
        "standard input.\n",
        stderr);
    return 2;
  }
  // The worker must never outlive the server, even one killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (arguments.parent_pid > 0 && ::getppid() != static_cast<pid_t>(arguments.parent_pid)) return 0;
  if (!arguments.name.empty()) ::prctl(PR_SET_NAME, arguments.name.substr(0, 15).c_str());
  ::signal(SIGINT, SIG_IGN);

  static WorkerLogSink sink;
  set_log_sink(&sink);
  WorkerChannel channel(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), arguments.output_capacity,
                        arguments.input_capacity);
  int status = 0;
  try {
    loop(channel, arguments.seed, arguments.decision_hz, arguments.path_requests_per_second,
         arguments.switches);
  } catch (const std::exception& error) {
    get_logger("bots.worker").error("AI worker failed: {}", error.what());
    status = 1;
  }
  sink.finish(WORKER_LAST_WORDS_WAIT);
  return status;
}

}  // namespace tf::bots
