// The supervised child: its command line, the lines written to its input,
// the output pump, the staged stop, and the status file it writes.

#include "host/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace tf::host {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ProcessTestClock = std::chrono::steady_clock;

// Collects what the pump hands on, with the time each line arrived.
class ChildRecorder {
 public:
  // The lambda holds a bare pointer to this recorder, so each test declares the recorder before
  // its ServerProcess and it is destroyed after it.
  ServerProcess::LineCallback line_callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      arrivals_.push_back(ProcessTestClock::now());
      changed_.notify_all();
      // The line is already stored and announced when the throw happens, so a failing callback
      // still leaves its line in lines_. With a count of 1 the first line throws and later lines
      // do not.
      if (throw_on_lines_ > 0) {
        --throw_on_lines_;
        throw std::runtime_error("callback failure");
      }
    };
  }
  ServerProcess::ExitCallback exit_callback() {
    return [this](int code) {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
      // Counting the reports, not just keeping the code, lets a test tell one exit report from
      // two.
      ++exits_;
      changed_.notify_all();
    };
  }
  // Set this before start(): the counter is written here without the lock that the line callback
  // holds.
  void throw_on_first_lines(int count) { throw_on_lines_ = count; }

  // The exit code once the pump reported it (bounded wait).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // On a timeout this falls through and returns an empty optional. exits_ is never reset, so
    // after a restart the wait would return at once with the code of the earlier session.
    changed_.wait_for(lock, timeout, [this] { return exits_ > 0; });
    return exit_code_;
  }
  bool wait_line(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate scans the lines collected so far before it sleeps, so a line that arrived
    // before this call counts too.
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_)
        if (line.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::optional<ProcessTestClock::time_point> arrival_of(const std::string& text) const {
    std::lock_guard lock(mutex_);
    // Unlike wait_line this needs the whole line to match, and it gives the time of the first
    // match.
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i] == text) return arrivals_[i];
    return std::nullopt;
  }
  int exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Runs parallel to lines_: both grow under one lock, so index i names the same line in each.
  std::vector<ProcessTestClock::time_point> arrivals_;
  std::optional<int> exit_code_;
  int exits_ = 0;
  int throw_on_lines_ = 0;
};

std::vector<std::string> shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// The count is in pieces, not bytes: a two-byte piece taken 1024 times gives 2048 bytes.
std::string repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(BuildCommand, AppendsItsOptionsInOneFixedOrder) {
  struct Case {
    std::optional<fs::path> config;
    std::optional<int> port;
    std::vector<std::string> expected;
  };
  // An absent config or port drops the flag together with its value, and the other options keep
  // their places.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Tumbleforge", "--control-stdin", "--status-file", "S", "--steam-p2p"}},
      {fs::path("c.toml"),
       27016,
       {"Tumbleforge", "--control-stdin", "--config", "c.toml", "--port", "27016", "--status-file", "S",
        "--steam-p2p"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_command({"Tumbleforge"}, true, fs::path("S"), c.config, c.port), c.expected);
  }
  // With the other arguments left at their defaults, only the control flag follows the program.
  EXPECT_EQ(build_command({"Tumbleforge"}), (std::vector<std::string>{"Tumbleforge", "--control-stdin"}));
}

TEST(ChildEnvironment, CopiesTheBaseAndSetsUtf8Streams) {
  const Environment env = child_environment(Environment{{"KEEP", "1"}, {"LC_ALL", "de_DE.ISO-8859-1"}});
  EXPECT_EQ(env.at("KEEP"), "1");
  // The base's own LC_ALL is replaced, not kept, while unrelated variables pass through.
  EXPECT_EQ(env.at("LC_ALL"), "C.UTF-8");
  ::setenv("TF_HOST_ENV_PROBE", "here", 1);
  // Without an argument the base is this process's environment as it stands at the call, so the
  // variable set just above shows up.
  EXPECT_EQ(child_environment().at("TF_HOST_ENV_PROBE"), "here");
  ::unsetenv("TF_HOST_ENV_PROBE");
}

TEST(ServerProcess, WritesCleanedCommandsAndRefusesWhatTheServerWould) {
  test::TempRoot root;
  ChildRecorder recorder;
  // cat returns its input unchanged, so the recorded lines are exactly what was written to the
  // child.
  ServerProcess process({"cat"}, root.path(), recorder.line_callback(), recorder.exit_callback());
  EXPECT_FALSE(process.running());
  EXPECT_EQ(process.pid(), std::nullopt);
  EXPECT_FALSE(process.send_command("status"));  // no child yet

  process.start();
  ASSERT_TRUE(process.running());
  ASSERT_TRUE(process.pid().has_value());
  EXPECT_GT(process.started_at(), 0.0);
  try {
    process.start();
    ADD_FAILURE() << "a second start must fail";
  } catch (const ServerProcessError& error) {
    EXPECT_STREQ(error.what(), "the server is already running");
  }

  // Counted in characters, not bytes.
  const std::string longest = repeated("\xC3\xA9", 1024);
  // Each run of blanks, the newline included, becomes one space and the ends are trimmed. The
  // newline therefore cannot split one command into two input lines.
  EXPECT_TRUE(process.send_command("  say  hello\n world "));
  // The limit applies after trimming: 1024 characters with a space and a tab around them pass, and
  // one character more is refused.
  EXPECT_TRUE(process.send_command(" " + longest + "\t"));
  EXPECT_FALSE(process.send_command(longest + "e"));
  EXPECT_FALSE(process.send_command(" \t\r\n "));
  EXPECT_FALSE(process.send_command(""));

  // cat echoes "shutdown" and goes on; the end of input that follows ends it.
  EXPECT_EQ(process.stop(0.0), 0);
  EXPECT_TRUE(process.stopping());
  EXPECT_EQ(recorder.wait_exit(), 0);
  // Comparing the whole list also shows that none of the refused strings reached the child.
  // Commands carry the "command " prefix, while "shutdown" is sent bare.
  EXPECT_EQ(recorder.lines(),
            (std::vector<std::string>{"command say hello world", "command " + longest, "shutdown"}));

  EXPECT_FALSE(process.running());
  EXPECT_FALSE(process.send_command("status"));
  EXPECT_FALSE(process.request_stop());
}

TEST(ServerProcess, PumpRepairsTextStripsLineEndsAndSurvivesItsCallback) {
  test::TempRoot root;
  ChildRecorder recorder;
  recorder.throw_on_first_lines(1);
  // Octal 377 is the byte FF, which is never valid in UTF-8, so it arrives as U+FFFD, the bytes EF
  // BF BD. The empty line is kept, and "last" is delivered although no newline ends it.
  ServerProcess process(shell("printf 'a\\377b\\r\\nplain\\n\\nlast'; exit 7"), root.path(),
                        recorder.line_callback(), recorder.exit_callback());
  process.start();
  EXPECT_EQ(recorder.wait_exit(), 7);
  // The literal is split after BD because a following b would be read as one more hex digit of the
  // escape.
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                        "b",
                                                        "plain", "", "last"}));
  EXPECT_EQ(recorder.exits(), 1);
}

// A server that ends while a command it started still holds the output
// pipe (a plugin's background command) is seen to end at once, its last
// lines first, not when the command ends.
TEST(ServerProcess, TheEndComesFromTheProcessNotFromTheEndOfItsOutput) {
  test::TempRoot root;
  ChildRecorder recorder;
  // $! is the process id of the background sleep. It is echoed so that the test can end that
  // process itself and leave nothing running.
  ServerProcess process(shell("sleep 30 & echo \"holder $!\"; echo last words; exit 4"), root.path(),
                        recorder.line_callback(), recorder.exit_callback());
  process.start();
  // The 5 s bound is far below the 30 s for which the sleep holds the pipe, so a pump that waited
  // for the end of output would fail here.
  EXPECT_EQ(recorder.wait_exit(5s), 4);
  const std::vector<std::string> lines = recorder.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "last words");
  EXPECT_FALSE(process.running());
  // "holder " is seven characters long, so substr(7) leaves just the process id for the kill.
  ASSERT_TRUE(lines[0].starts_with("holder "));
  ::kill(std::stoi(lines[0].substr(7)), SIGKILL);
}

TEST(ServerProcess, StopOfAnExitedOrNeverStartedChild) {
  test::TempRoot root;
  ChildRecorder recorder;
  ServerProcess never({"true"}, root.path(), recorder.line_callback(), recorder.exit_callback());
  EXPECT_EQ(never.stop(), std::nullopt);

  ServerProcess exited(shell("exit 3"), root.path(), recorder.line_callback(), recorder.exit_callback());
  exited.start();
  // Waiting for the exit first makes sure that stop() meets a child that has already ended, and it
  // still hands back that child's code.
  ASSERT_EQ(recorder.wait_exit(), 3);
  EXPECT_EQ(exited.stop(), 3);
  EXPECT_FALSE(exited.stopping());  // nothing was written or requested
  EXPECT_TRUE(recorder.lines().empty());

  // A restart after the exit is a new session.
  exited.start();
  // The result comes from stop() because the recorder has already counted one exit, so wait_exit
  // could answer with the first session's code.
  EXPECT_EQ(exited.stop(), 3);
}

TEST(ServerProcess, MissingProgramFailsToStart) {
  test::TempRoot root;
  ChildRecorder recorder;
  ServerProcess process({(root.path() / "no-such-server").string()}, root.path(), recorder.line_callback(),
                        recorder.exit_callback());
  // A program that cannot be run surfaces as an exception from start(), not as an exit code
  // reported later.
  EXPECT_THROW(process.start(), std::system_error);
  EXPECT_FALSE(process.running());
}

// A child that stops reading its input: once the pipe is full a write gives
// up instead of hanging the window, and the staged stop still escalates.
TEST(ServerProcess, FullInputPipeNeverHangsAWriteOrTheStop) {
  test::TempRoot root;
  ChildRecorder recorder;
  ServerProcess process({"sleep", "30"}, root.path(), recorder.line_callback(), recorder.exit_callback());
  // sleep reads no input and ends only by a signal here, so the stages are shortened: the 30 s
  // before the terminate stage become 0.3 s.
  process.set_time_scale(0.01);
  process.start();
  // At 1004 characters the command stays under the 1024 limit, so a refusal in the loop cannot be
  // about its length. A thousand of them make about 1 MB, more than a pipe normally holds.
  const std::string command = "say " + std::string(1000, 'x');
  int written = 0;
  while (written < 1000 && process.send_command(command)) ++written;
  EXPECT_LT(written, 1000);
  // At least one write must succeed, or a channel that refused everything would pass as a full
  // pipe.
  EXPECT_GT(written, 0);
  const std::optional<int> code = process.stop();
  ASSERT_TRUE(code.has_value());
  // A negative code means that a signal ended the child; the value is the negated signal number.
  EXPECT_LT(*code, 0);
}

// A child that ignores "shutdown", end of input and the termination signal:
// the stop escalates at 25 + 5 = 30 s to terminate and at 35 s to kill.
// Time runs fifty times faster here.
TEST(ServerProcess, StagedStopTerminatesAtThirtyAndKillsAtThirtyFiveSeconds) {
  constexpr double scale = 0.02;
  test::TempRoot root;
  ChildRecorder recorder;
  // The shell runs a trap only after its foreground command returns, so the loop sleeps in 10 ms
  // steps to echo "term" promptly. It then carries on, and only the kill signal, which cannot be
  // trapped, ends it.
  ServerProcess process(shell("trap 'echo term' TERM; echo ready; while :; do sleep 0.01; done"), root.path(),
                        recorder.line_callback(), recorder.exit_callback());
  process.set_time_scale(scale);
  process.start();
  // "ready" is printed after the trap is set. Stopping earlier could let the termination signal
  // end the shell before it can echo anything.
  ASSERT_TRUE(recorder.wait_line("ready", 5s));

  std::optional<int> result;
  ProcessTestClock::time_point finished;
  const auto began = ProcessTestClock::now();
  std::thread stopper = process.stop_async([&](std::optional<int> code) {
    result = code;
    finished = ProcessTestClock::now();
  });
  // The callback fills result and finished on the other thread, so neither may be read before this
  // join.
  stopper.join();
  EXPECT_EQ(result, -SIGKILL);
  EXPECT_TRUE(process.stopping());

  // Turns real time back into unscaled seconds: 0.6 s after the start of the stop, divided by
  // 0.02, is 30.
  const auto virtual_seconds = [&](ProcessTestClock::time_point at) {
    return std::chrono::duration<double>(at - began).count() / scale;
  };
  const auto term = recorder.arrival_of("term");
  ASSERT_TRUE(term.has_value()) << "the child never saw the termination signal";
  EXPECT_GE(virtual_seconds(*term), 30.0);
  // The window from 30 to 35 is only 0.1 s of real time, which leaves little room for a slow
  // machine.
  EXPECT_LT(virtual_seconds(*term), 35.0);
  EXPECT_GE(virtual_seconds(finished), 35.0);
  EXPECT_LT(virtual_seconds(finished), 40.0);
  EXPECT_EQ(recorder.wait_exit(), -SIGKILL);
}

// The child runs in a session of its own: an interrupt aimed at the host's
// process group (a Ctrl+C in its terminal) never reaches the server.
TEST(ServerProcess, InterruptToTheHostsProcessGroupDoesNotReachTheChild) {
  test::TempRoot root;
  ChildRecorder recorder;
  ServerProcess process({"sleep", "30"}, root.path(), recorder.line_callback(), recorder.exit_callback());
  process.set_time_scale(0.01);

  const pid_t original_group = ::getpgrp();
  // A group of our own, so that the interrupt reaches nothing outside this test.
  const bool own_group = ::setpgid(0, 0) == 0 || ::getpgrp() == ::getpid();
  // setpgid fails for a process that leads its session, but such a process already leads its own
  // group, so that case counts as success. Without a group of its own the test must end before it
  // sends the signal.
  ASSERT_TRUE(own_group);
  // The test process belongs to the group it is about to interrupt, so it ignores SIGINT until the
  // earlier handling is put back.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);

  process.start();
  const pid_t child = *process.pid();
  // A session leader's session id equals its own process id, and a new session also brings a new
  // process group.
  EXPECT_EQ(::getsid(child), child);
  EXPECT_NE(::getpgid(child), ::getpgrp());
  ::killpg(::getpgrp(), SIGINT);
  // Signal delivery takes a moment, so a child that was wrongly hit gets time to end before the
  // check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process.running());

  ::sigaction(SIGINT, &previous, nullptr);
  if (original_group != ::getpgrp()) ::setpgid(0, original_group);
  // sleep ignores "shutdown" and end of input; a later stage's signal ends it.
  const std::optional<int> code = process.stop();
  ASSERT_TRUE(code.has_value());
  EXPECT_LT(*code, 0);
}

TEST(ReadStatus, ReadsSchemaOneAndMarksStaleSnapshots) {
  test::TempRoot root;
  const double written = 1'767'225'600.0;
  // The opening brace and the schema are left out so that each case below can put its own schema
  // number in front of the same fields.
  const std::string body =
      R"("state": "running", "updated_at": 1767225600.0, "uptime_seconds": 61.5, "humans": 2, "bots": 3,
         "max_players": 24, "map": "hills", "mode": "tdm", "steam_p2p": {"enabled": true, "hosted": false},
         "renewal": {"registering": true}, "player_list": [{"id": 0, "name": "Ann", "bot": false},
         {"id": 1, "name": "Bot 1", "bot": true}], "password": false)";
  const fs::path status = root.write("status.json", "{\"schema\": 1, " + body + "}");

  // The second argument stands for the current time, which fixes the snapshot's age without
  // waiting. An age of exactly 6.0 s still counts as fresh, and 6.1 s is stale.
  const auto fresh = read_status(status, written + 6.0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->stale);
  EXPECT_EQ(fresh->state, "running");
  EXPECT_EQ(fresh->humans, 2);
  EXPECT_EQ(fresh->bots, 3);
  EXPECT_EQ(fresh->max_players, 24);
  EXPECT_EQ(fresh->map, "hills");
  EXPECT_EQ(fresh->mode, "tdm");
  EXPECT_DOUBLE_EQ(fresh->uptime_seconds, 61.5);
  EXPECT_TRUE(fresh->steam_p2p_enabled);
  EXPECT_FALSE(fresh->steam_p2p_hosted);
  EXPECT_TRUE(fresh->renewal_registering);
  ASSERT_EQ(fresh->player_list.size(), 2u);
  EXPECT_EQ(fresh->player_list[1].name, "Bot 1");
  EXPECT_TRUE(fresh->player_list[1].bot);

  EXPECT_TRUE(read_status(status, written + 6.1)->stale);

  struct Case {
    const char* label;
    std::string contents;
  };
  // Each of these gives no snapshot at all, never a partly filled one, even where the fields
  // themselves are well formed, as under schema 2.
  const std::vector<Case> refused = {
      {"schema 2", "{\"schema\": 2, " + body + "}"},
      {"half written", ("{\"schema\": 1, " + body).substr(0, 40)},
      {"not an object", "[1, 2]"},
      {"no schema", "{\"state\": \"running\"}"},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(read_status(root.write("refused.json", c.contents), written), std::nullopt) << c.label;
  }
  EXPECT_EQ(read_status(root.path() / "missing.json"), std::nullopt);

  // A null or zero time is not a reason to refuse the file: the snapshot is returned, but marked
  // stale.
  for (const char* updated : {"", "\"updated_at\": null, ", "\"updated_at\": 0, "}) {
    const auto snapshot =
        read_status(root.write("old.json", std::string("{") + updated + "\"schema\": 1}"), written);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->stale) << updated;
  }
}

TEST(FormatUptime, HoursMinutesOrSeconds) {
  // Fractions are cut, not rounded, so 3599.99 stays below the hour. From one hour on the seconds
  // are dropped: 90061 s is 25 h, 1 min and 1 s and shows as 25h 01m. Negative and NaN input give
  // 0s.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0s"},  {59.9, "59s"},        {61, "1m 01s"},       {3600, "1h 00m"}, {25 * 3600 + 61, "25h 01m"},
      {-5, "0s"}, {std::nan(""), "0s"}, {3599.99, "59m 59s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

}  // namespace
}  // namespace tf::host
