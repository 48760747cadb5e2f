#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "bots/brain/worker_loop.h"

namespace tf::bots {

namespace {

// The child's log lines go to its standard error, which it shares with the server.
class WorkerStderrSink final : public LogSink {
 public:
  void emit(LogRecord&& record) override {
    const std::string line =
        "[" + std::string(log_level_name(record.level)) + "] " + record.logger + ": " + record.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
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

  static WorkerStderrSink sink;
  set_log_sink(&sink);
  WorkerChannel channel(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), arguments.output_capacity,
                        arguments.input_capacity);
  try {
    loop(channel, arguments.seed, arguments.decision_hz, arguments.path_requests_per_second,
         arguments.switches);
  } catch (const std::exception& error) {
    get_logger("bots.worker").error("AI worker failed: {}", error.what());
    return 1;
  }
  return 0;
}

}  // namespace tf::bots
