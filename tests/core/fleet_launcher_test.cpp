// The fleet manifest's refusals and defaults, and the supervision of real
// child processes (a small shell stand-in for the server executable that
// records what it was given and how it was asked to stop).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/log_console.h"
#include "core/fleet_launcher.h"
#include "runtime/config_file.h"
#include "support/harness.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using test::TempRoot;
using ::testing::HasSubstr;

// Turns a refusal into its text so that cases can be compared as strings. An accepted manifest
// gives a marker that matches no expected message, and an exception of another type passes through
// and fails the test.
std::string fleet_refusal(const fs::path& manifest) {
  try {
    load_fleet_manifest(manifest);
  } catch (const FleetManifestError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(FleetManifestTest, RefusalsNameTheFirstProblem) {
  TempRoot root;
  root.write("a.toml", "[server]\nport = 27100\n");
  root.write("plain.toml", "name = 'x'\n");
  root.write("broken.toml", "[server]\npassword = Zecret\n");
  root.write("bad_port.toml", "[server]\nport = \"abc\"\n");
  fs::create_directories(root.path() / "folder.toml");
  // The fleet and its instance would each read it: a pipe is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((root.path() / "pipe.toml").c_str(), 0600), 0);
  // The messages name files by their absolute, normalised path, so the expected text is built in
  // the same way.
  const std::string dir = fs::absolute(root.path()).lexically_normal().string();
  const std::string long_text(100000, 'n');
  // Long text is cut to 64 bytes and the rest is counted: 100000 - 64 = 99936. In the quoted form
  // the count stands outside the quotes.
  const std::string long_shown = std::string(64, 'n') + "[+99936 bytes]";
  const std::string long_quoted = "'" + std::string(64, 'n') + "'[+99936 bytes]";
  struct Case {
    std::string manifest;
    std::string refusal;
  };
  // Each manifest is refused for one reason. Names are trimmed and compared without regard to
  // case, so "Alpha" and "alpha" collide. Ports are compared after defaults are filled in: two
  // instances on plain.toml, which sets no port, both get 27015, and a port taken from a.toml
  // collides with the same one given in the manifest. A path is kept up to PATH_MAX bytes, not 64,
  // before the rest is counted.
  const std::vector<Case> cases = {
      {"fleet = 3\n", "fleet must be a TOML table"},
      {"instances = 3\n", "fleet instances must use [[instances]] tables"},
      {"instances = [1]\n", "fleet instance 1 must be a TOML table"},
      {"[[instances]]\nname = \"  \"\nconfig = \"a.toml\"\n", "fleet instance 1 has no name"},
      {"[[instances]]\nname = \"Alpha\"\nconfig = \"a.toml\"\n[[instances]]\nname = \"alpha\"\nconfig = "
       "\"plain.toml\"\n",
       "duplicate fleet instance name: alpha"},
      {"[[instances]]\nname = \"A\"\n", "fleet instance 'A' has no config"},
      {"[[instances]]\nname = \"A\"\nconfig = \"missing.toml\"\n",
       "fleet instance 'A' config does not exist: " + dir + "/missing.toml"},
      {"[[instances]]\nname = \"A\"\nconfig = \"folder.toml\"\n",
       "fleet instance 'A' config is a folder, not a regular file: " + dir + "/folder.toml"},
      {"[[instances]]\nname = \"A\"\nconfig = \"pipe.toml\"\n",
       "fleet instance 'A' config is a pipe, not a regular file: " + dir + "/pipe.toml"},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\nport = \"27x\"\n",
       "invalid fleet server port: '27x'"},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\nport = 1.5\n",
       "invalid fleet server port: '1.5'"},
      {"[[instances]]\nname = \"A\"\nconfig = \"bad_port.toml\"\n", "invalid fleet server port: 'abc'"},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\nport = 0\n",
       "fleet server port must be between 1 and 65535: 0"},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\nport = 65536\n",
       "fleet server port must be between 1 and 65535: 65536"},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\n[[instances]]\nname = \"B\"\nconfig = "
       "\"plain.toml\"\n",
       "duplicate fleet UDP port: 27015"},
      {"[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\n[[instances]]\nname = \"B\"\nconfig = "
       "\"plain.toml\"\nport = 27100\n",
       "duplicate fleet UDP port: 27100"},
      {"[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\nenabled = false\n",
       "fleet manifest has no enabled instances"},
      {"", "fleet manifest has no enabled instances"},
      {"[fleet]\nshutdown_timeout_seconds = 0.5\n[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\n",
       "fleet shutdown timeout must be between 1 and 60 seconds"},
      {"[fleet]\nshutdown_timeout_seconds = \"5\"\n[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\n",
       "fleet shutdown timeout must be numeric"},
      {"[fleet]\nshutdown_timeout_seconds = nan\n[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\n",
       "fleet shutdown timeout must be between 1 and 60 seconds"},
      // A name or a value from the file is quoted short.
      {"[[instances]]\nname = \"" + long_text + "\"\n", "fleet instance " + long_quoted + " has no config"},
      {"[[instances]]\nname = \"" + long_text + "\"\nconfig = \"a.toml\"\n[[instances]]\nname = \"" +
           long_text + "\"\nconfig = \"plain.toml\"\n",
       "duplicate fleet instance name: " + long_shown},
      {"[[instances]]\nname = \"A\"\nconfig = \"plain.toml\"\nport = \"" + long_text + "\"\n",
       "invalid fleet server port: " + long_quoted},
      {"[[instances]]\nname = \"A\"\nconfig = \"" + long_text + "\"\n",
       "fleet instance 'A' config does not exist: " + (dir + "/" + long_text).substr(0, PATH_MAX) + "[+" +
           std::to_string(dir.size() + 1 + long_text.size() - PATH_MAX) + " bytes]"},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case in the folder that holds the configs, since
    // relative config names are looked up beside the manifest.
    const fs::path manifest = root.write("fleet.toml", c.manifest);
    EXPECT_EQ(fleet_refusal(manifest), c.refusal) << c.manifest.substr(0, 200);
  }

  EXPECT_EQ(fleet_refusal(root / "nope.toml"), "fleet manifest does not exist: " + dir + "/nope.toml");
  EXPECT_EQ(fleet_refusal(root / "folder.toml"),
            "fleet manifest is a folder, not a regular file: " + dir + "/folder.toml");
  EXPECT_EQ(fleet_refusal(root / "pipe.toml"),
            "fleet manifest is a pipe, not a regular file: " + dir + "/pipe.toml");
  const fs::path unparsable = root.write("fleet.toml", "[[instances]\nname = 'Zecret\n");
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_THAT(fleet_refusal(unparsable),
              ::testing::StartsWith("cannot parse fleet manifest " + dir + "/fleet.toml: "));
  // The reader's reason never quotes the file: an instance config may hold a password.
  const fs::path quoting =
      root.write("fleet.toml", "[[instances]]\nname = \"A\"\nconfig = \"broken.toml\"\n");
  const std::string refusal = fleet_refusal(quoting);
  EXPECT_THAT(refusal,
              ::testing::StartsWith("cannot parse fleet instance 'A' config " + dir + "/broken.toml: "));
  EXPECT_THAT(refusal, HasSubstr("(line 2, column "));
  EXPECT_EQ(refusal.find("Zecret"), std::string::npos) << refusal;

  // Neither the manifest nor an instance's configuration is read past the bound.
  const std::string oversized = "#" + std::string(CONFIG_FILE_MAX_BYTES, 'x') + "\n";
  root.write("huge.toml", oversized);
  const fs::path to_huge = root.write("fleet.toml", "[[instances]]\nname = \"A\"\nconfig = \"huge.toml\"\n");
  EXPECT_EQ(fleet_refusal(to_huge),
            "cannot parse fleet instance 'A' config " + dir +
                "/huge.toml: larger than 4 MiB (4194304 bytes), the most a configuration file may hold");
  const fs::path huge_manifest = root.write("fleet.toml", oversized);
  EXPECT_EQ(fleet_refusal(huge_manifest),
            "cannot parse fleet manifest " + dir +
                "/fleet.toml: larger than 4 MiB (4194304 bytes), the most a configuration file may hold");
}

TEST(FleetManifestTest, EnabledRowsInFileOrderWithTheirPortsAndPaths) {
  TempRoot root;
  root.write("configs/a.toml", "[server]\nport = 27100\n");
  root.write("configs/b.toml", "[game]\nx = 1\n");
  // The disabled row has a name already in use, a port that is not a number and no config, and
  // still does no harm: it is passed over before those checks. The other rows cover a name and a
  // port with blanks around them, a config given by absolute path, and one config shared by two
  // instances on different ports.
  const fs::path manifest =
      root.write("fleets/main.toml",
                 "[fleet]\nshutdown_timeout_seconds = 60\n"
                 "[[instances]]\nname = \" Alpha \"\nconfig = \"../configs/a.toml\"\n"
                 "[[instances]]\nname = \"alpha\"\nenabled = false\nport = \"junk\"\n"
                 "[[instances]]\nname = \"Bravo\"\nconfig = \"" +
                     (root / "configs/b.toml").string() +
                     "\"\n"
                     "[[instances]]\nname = \"Charlie\"\nconfig = \"../configs/b.toml\"\n"
                     "port = \" 27200 \"\n");
  const FleetManifest loaded = load_fleet_manifest(manifest);
  // The manifest lies in one folder and the configs in another, so "../configs" must be resolved
  // from the manifest's folder and come out normalised.
  EXPECT_EQ(loaded.path, fs::absolute(manifest).lexically_normal());
  EXPECT_EQ(loaded.shutdown_timeout_seconds, 60.0);
  ASSERT_EQ(loaded.instances.size(), 3u);
  const fs::path configs = fs::absolute(root.path()).lexically_normal() / "configs";
  EXPECT_EQ(loaded.instances[0].name, "Alpha");
  EXPECT_EQ(loaded.instances[0].config, configs / "a.toml");
  EXPECT_EQ(loaded.instances[0].port, 27100);
  EXPECT_EQ(loaded.instances[1].name, "Bravo");
  // b.toml has no server table, so the default port applies.
  EXPECT_EQ(loaded.instances[1].port, 27015);
  EXPECT_EQ(loaded.instances[2].config, configs / "b.toml");
  EXPECT_EQ(loaded.instances[2].port, 27200);

  const fs::path defaulted =
      root.write("fleets/one.toml", "[[instances]]\nname = \"A\"\nconfig = \"../configs/a.toml\"\n");
  // Without a [fleet] table the shutdown timeout is 10 seconds.
  EXPECT_EQ(load_fleet_manifest(defaulted).shutdown_timeout_seconds, 10.0);

  // The executable's path contains a blank and must stay a single argument. FAKE_SERVER relies on
  // this order too: it reads the config path as $2 and the port as $4.
  EXPECT_THAT(instance_command(loaded.instances[0], "/opt/tf dir/Tumbleforge"),
              ::testing::ElementsAre("/opt/tf dir/Tumbleforge", "--config", (configs / "a.toml").string(),
                                     "--port", "27100", "--control-stdin"));
}

// A stand-in server: it notes its arguments, then acts as its configuration says.
constexpr const char* FAKE_SERVER = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls.txt"
echo $$ > "$here/$4.pid"
if grep -q 'fake = "exit3"' "$2"; then exit 3; fi
if grep -q 'fake = "brief"' "$2"; then sleep 0.3; exit 0; fi
if grep -q 'fake = "deaf"' "$2"; then exec sleep 30; fi
while read -r line; do
  if [ "$line" = shutdown ]; then echo "$4" >> "$here/shutdown.txt"; exit 0; fi
done
exit 0
)";

// Runs fleets of FAKE_SERVER children in a temporary folder. The script leaves its traces beside
// itself, so tests learn what the children did from files: calls.txt for the arguments,
// shutdown.txt for the ports asked to stop, and one pid file named after each port. What the
// supervisor prints goes to out_ when a test uses run().
class FleetRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = root_.write("fake-server.sh", FAKE_SERVER);
    // The script is started as a program, so it needs execute permission.
    fs::permissions(server_, fs::perms::owner_all);
  }

  // Writes one config for each instance and a manifest that lists them. Ports count up from 28000
  // in list order, which is how tests recognise a child: the first is 28000, the second 28001. The
  // second string of a pair picks the script's behaviour; "listen" matches none of its special
  // cases, so that child waits for its shutdown line.
  fs::path manifest(const std::vector<std::pair<std::string, std::string>>& instances, int timeout = 10) {
    std::string text = "[fleet]\nshutdown_timeout_seconds = " + std::to_string(timeout) + "\n";
    int port = 28000;
    for (const auto& [name, fake] : instances) {
      root_.write(name + ".toml", "fake = \"" + fake + "\"\n");
      text += "[[instances]]\nname = \"" + name + "\"\nconfig = \"" + name +
              ".toml\"\nport = " + std::to_string(port++) + "\n";
    }
    return root_.write("fleet.toml", text);
  }

  // Runs the fleet on this thread; `interrupt_after` raises the interrupt flag,
  // or sends this process `signal`, once that many children have started
  // (seen in calls.txt).
  int run(const fs::path& manifest_path, std::optional<size_t> interrupt_after = std::nullopt,
          int signal = 0) {
    std::atomic<bool> interrupt{false};
    std::thread interrupter;
    if (interrupt_after) {
      // The thread uses this call's locals by reference, so it must be joined before they go away.
      interrupter = std::thread([&] {
        // The wait is bounded to 1000 rounds of 5 ms. After about 5 seconds the interrupt comes
        // anyway, so a fleet whose children never report cannot hang the test.
        for (int i = 0; i < 1000; ++i) {
          if (test::lines_of(test::read_file(root_ / "calls.txt")).size() >= *interrupt_after) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The signal goes to the test process itself, which is also the supervisor. Unless
        // run_fleet handles it, its default action would end the whole test program.
        if (signal != 0) {
          ::kill(::getpid(), signal);
        } else {
          interrupt = true;
        }
      });
    }
    FleetRunOptions options;
    options.executable = server_;
    options.out = &out_;
    // A short interval lets the supervisor notice an ended child or the interrupt within a few
    // hundredths of a second.
    options.poll_interval = std::chrono::milliseconds(20);
    options.interrupt = &interrupt;
    int status = -1;
    try {
      status = run_fleet(manifest_path, root_.path(), options);
    } catch (...) {
      // The join comes before the rethrow because destroying a thread that is still joinable ends
      // the program.
      if (interrupter.joinable()) interrupter.join();
      throw;
    }
    if (interrupter.joinable()) interrupter.join();
    return status;
  }

  std::vector<std::string> out_lines() const { return test::lines_of(out_.str()); }
  void check_interrupt(int signal);

  TempRoot root_;
  fs::path server_;
  std::ostringstream out_;
};

// However the stop comes (the caller's flag, the keyboard, the terminate
// signal, the terminal's hang-up), every child gets its shutdown line.
TEST_F(FleetRunTest, InterruptSendsEveryChildItsShutdownLine) {
  // Zero stands for the caller's flag; the others are real signals.
  for (const int signal : {0, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == 0 ? "flag" : strsignal(signal));
    check_interrupt(signal);
    // The script only ever appends to these files. A calls.txt left from the previous round would
    // already hold two lines, and the next interrupt would come before its children had started.
    // The output is emptied too, since its lines are counted.
    std::filesystem::remove(root_ / "shutdown.txt");
    std::filesystem::remove(root_ / "calls.txt");
    out_.str("");
  }
}

void FleetRunTest::check_interrupt(int signal) {
  const int status = run(manifest({{"Alpha", "listen"}, {"Bravo", "listen"}}), 2, signal);
  // A stop that was asked for counts as success.
  EXPECT_EQ(status, 0);
  const std::vector<std::string> lines = out_lines();
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("Started Alpha pid=[0-9]+ port=28000 config=.*/Alpha\\.toml"));
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("Started Bravo pid=[0-9]+ port=28001 config=.*/Bravo\\.toml"));
  EXPECT_EQ(lines[2], "Stopping Tumbleforge fleet...");
  std::vector<std::string> stopped = test::lines_of(test::read_file(root_ / "shutdown.txt"));
  // The children are separate processes and may write their lines in either order, so the ports
  // are sorted first.
  std::sort(stopped.begin(), stopped.end());
  EXPECT_THAT(stopped, ::testing::ElementsAre("28000", "28001"));
  const std::vector<std::string> calls = test::lines_of(test::read_file(root_ / "calls.txt"));
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr("--port 28000 --control-stdin")));
}

TEST_F(FleetRunTest, AFailedInstanceIsReportedWhileTheOthersRunOn) {
  // Nothing interrupts this fleet; it ends by itself once both children have. Alpha exits at once
  // and Bravo after 0.3 seconds, which fixes the order of the last two lines. One child with a
  // failing code makes the whole status 1.
  const int status = run(manifest({{"Alpha", "exit3"}, {"Bravo", "brief"}}));
  EXPECT_EQ(status, 1);
  const std::vector<std::string> lines = out_lines();
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[2], "Alpha stopped with exit code 3");
  EXPECT_EQ(lines[3], "Bravo stopped with exit code 0");
}

// A name is the operator's text: its lines show it short, on one line.
TEST_F(FleetRunTest, ANameIsShownShortAndOnOneLine) {
  root_.write("x.toml", "fake = \"brief\"\n");
  // The manifest holds a backslash and an n, which TOML reads as a line break. The name is
  // therefore 106 bytes long: 6 up to the end of "Al", break, "pha", then 100 letters.
  const std::string name = "Al\\npha" + std::string(100, 'a');
  const fs::path manifest = root_.write(
      "fleet.toml", "[[instances]]\nname = \"" + name + "\"\nconfig = \"x.toml\"\nport = 28000\n");
  EXPECT_EQ(run(manifest), 0);
  // The break is shown escaped but counts as one byte, so 6 + 58 = 64 bytes are kept and 42 are
  // cut.
  const std::string shown = "Al\\npha" + std::string(58, 'a') + "[+42 bytes]";
  const std::vector<std::string> lines = out_lines();
  ASSERT_EQ(lines.size(), 2u) << out_.str();
  EXPECT_THAT(lines[0], ::testing::StartsWith("Started " + shown + " pid="));
  EXPECT_EQ(lines[1], shown + " stopped with exit code 0");
}

TEST_F(FleetRunTest, AChildThatIgnoresItsShutdownLineIsTerminatedAtTheDeadline) {
  const auto began = std::chrono::steady_clock::now();
  // Alpha becomes a 30 second sleep that reads no input, so the one second timeout has to end it.
  // The interrupt waits until both children have started, and the status is still 0 although Alpha
  // had to be terminated.
  EXPECT_EQ(run(manifest({{"Alpha", "deaf"}, {"Bravo", "listen"}}, 1), 2), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  // The bound lies well above the timeout and far below the 30 seconds Alpha would sleep if left
  // alone.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Bravo obeyed its line even though the other child did not.
  EXPECT_THAT(test::lines_of(test::read_file(root_ / "shutdown.txt")), ::testing::ElementsAre("28001"));
}

// With its console full (a pager left on one screen), the supervisor goes
// on: it reaps and reports an instance that ended and stops the others in
// time; its lines wait for the console, in order, and come once it reads.
TEST_F(FleetRunTest, AFullConsoleHoldsNeitherTheSupervisionNorTheStop) {
  using namespace std::chrono_literals;
  // Bravo obeys its shutdown line, so the stop should take far less than this timeout of 5
  // seconds. A stop held up by the console would go past it.
  const fs::path path = manifest({{"Alpha", "brief"}, {"Bravo", "listen"}}, 5);
  int console[2] = {-1, -1};
  // A pipe plays the console. Close-on-exec keeps its two ends from being passed on to the
  // children.
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ::fcntl(console[1], F_SETPIPE_SZ, 4096);
  ::fcntl(console[0], F_SETFL, O_NONBLOCK);
  ::fcntl(console[1], F_SETFL, O_NONBLOCK);
  // Dots fill the pipe because no expected line starts with one, so the filler can be cut off
  // later. The write end does not block at this point, so the loop ends when the pipe is full; it
  // is made blocking again before the fleet uses it.
  const std::string filler(512, '.');
  while (::write(console[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(console[1], F_SETFL, 0);

  // Standard output is the full pipe while the fleet runs: nothing is
  // asserted meanwhile, as a failure's report would go there too.
  std::fflush(stdout);
  // Keeps the real standard output so that it can be put back. The check has to come before the
  // switch, as its report could not be read afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(console[1], STDOUT_FILENO);
  std::atomic<bool> interrupt{false};
  // The promise carries the status or an exception out of the thread, and its future can be waited
  // on with a time limit, which a join cannot.
  std::promise<int> ended;
  std::future<int> status = ended.get_future();
  std::thread fleet([&] {
    // No output stream is set here, so the supervisor's lines go to standard output, which is the
    // full pipe.
    FleetRunOptions options;
    options.executable = server_;
    options.poll_interval = 20ms;
    options.interrupt = &interrupt;
    try {
      ended.set_value(run_fleet(path, root_.path(), options));
    } catch (...) {
      ended.set_exception(std::current_exception());
    }
  });
  // Alpha ends on its own; once reaped, its pid names no process.
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    // A missing or half-written pid file gives 0. That value must not reach kill, where 0 means
    // the caller's own process group and the call would succeed.
    const pid_t alpha = static_cast<pid_t>(std::atoi(test::read_file(root_ / "28000.pid").c_str()));
    // A child that has ended but has not been waited for still answers this probe. ESRCH therefore
    // shows that the supervisor reaped it, and not just that it exited.
    reaped = alpha > 0 && ::kill(alpha, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  // Nothing has been read from the pipe so far, so the whole stop is asked for and timed while the
  // console is still full.
  interrupt = true;
  const auto asked = std::chrono::steady_clock::now();
  // The wait is longer than the 5 second timeout, so a late stop is told apart from one that never
  // comes.
  const bool stopped = status.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  // The console reads again: what it held comes.
  std::string shown;
  bool drained = false;
  for (int i = 0; i < 1000 && !drained; ++i) {
    char buffer[4096];
    ssize_t got = 0;
    // The read end does not block, so the loop stops as soon as the pipe is empty for now, and the
    // outer loop tries again.
    while ((got = ::read(console[0], buffer, sizeof buffer)) > 0)
      shown.append(buffer, static_cast<std::size_t>(got));
    if (status.wait_for(0s) == std::future_status::ready) {
      // Draining is asked for only once the fleet has ended, when no more lines can be added. Each
      // try gets 10 ms, so it cannot wait long on a pipe that only this thread empties; a failed
      // try is repeated after the next read.
      drained = drain_console_lines(system_clock().monotonic() + 0.01);
      // Draining has just written to the pipe, so it is read once more before the loop can end.
      while ((got = ::read(console[0], buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  // Flushed before the real output is put back, so that text still buffered for the pipe does not
  // turn up in the test's own output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The thread uses this function's locals, so it must end before any ASSERT below can leave the
  // function.
  fleet.join();
  ::close(console[0]);
  ::close(console[1]);

  EXPECT_TRUE(reaped) << "an instance that ended was not reaped";
  ASSERT_TRUE(stopped) << "the stop waited on the console";
  EXPECT_LT(took, 5s);
  EXPECT_EQ(status.get(), 0);
  EXPECT_THAT(test::lines_of(test::read_file(root_ / "shutdown.txt")), ::testing::ElementsAre("28001"));
  EXPECT_TRUE(drained);
  // Everything before the first character that is not a dot is filler. If only filler came, the
  // text is taken as empty and the line count below fails.
  const std::size_t first = shown.find_first_not_of('.');
  const std::vector<std::string> lines =
      test::lines_of(first == std::string::npos ? std::string() : shown.substr(first));
  ASSERT_EQ(lines.size(), 4u) << shown;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Started Alpha pid="));
  EXPECT_THAT(lines[1], ::testing::StartsWith("Started Bravo pid="));
  // Alpha's end was noticed before the stop was asked for, and the lines keep that order although
  // none of them could be shown at the time.
  EXPECT_EQ(lines[2], "Alpha stopped with exit code 0");
  EXPECT_EQ(lines[3], "Stopping Tumbleforge fleet...");
}

TEST_F(FleetRunTest, AChildThatCannotStartFailsTheFleetBeforeAnythingRuns) {
  const fs::path path = manifest({{"Alpha", "listen"}});
  // The manifest is valid and only the program is gone, so the failure comes from starting the
  // child and not from reading the fleet's files.
  fs::remove(server_);
  try {
    run(path);
    FAIL() << "the fleet started";
  } catch (const FleetStartError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("cannot start " + server_.string() + ": "));
  }
  // No "Started" line may appear for a child that never ran.
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace tf
