// The real executable as an operator runs it for a release: the self-check
// over a staged root, and a fleet of two supervised servers stopped by an
// interrupt. Every wait is bounded.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using OpsClock = std::chrono::steady_clock;

// The server executable linked into a fresh root (its folder is its root),
// run with the root as current directory and output in two files.
class StagedServer {
 public:
  // A hard link makes staging cheap. Where the link fails, as it does across file systems, the
  // error code stays set and the file is copied instead; a failing copy throws and ends the test.
  StagedServer() {
    const fs::path built = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
    binary_ = root_.path() / "Tumbleforge";
    std::error_code ec;
    fs::create_hard_link(built, binary_, ec);
    if (ec) fs::copy_file(built, binary_);
    // The bot worker program ships beside the server.
    const fs::path worker = root_.path() / "TumbleforgeAI";
    fs::create_hard_link(built.parent_path() / "TumbleforgeAI", worker, ec);
    if (ec) fs::copy_file(built.parent_path() / "TumbleforgeAI", worker);
  }
  // An ASSERT that fails returns from the test early, so a child still running is killed and
  // reaped here. Once wait() has collected a status, the pid may belong to another process and
  // must not be signalled.
  ~StagedServer() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  const test::TempRoot& root() const { return root_; }
  // Symbolic links in the temporary path are resolved, so that comparisons with paths printed by
  // the program don't fail on spelling alone.
  fs::path root_path() const { return fs::weakly_canonical(root_.path()); }

  // Returns right after the fork; wait() collects the result. Both output files are truncated on
  // each start, so out() and err() show the latest run only.
  void start(const std::vector<std::string>& args) {
    const fs::path out = root_.path() / "stdout.txt";
    const fs::path err = root_.path() / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves through _exit, so it neither runs the test program's exit handlers nor
      // flushes its copied buffers. A failed chdir or exec shows up in wait() as status 127.
      if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      std::string program = binary_.string();
      // execv takes pointers to mutable characters. They point into these copies, which must not
      // change or go away before the call.
      std::vector<std::string> copies = args;
      std::vector<char*> argv{program.data()};
      for (std::string& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }

  // The exit status, or nullopt when it did not end within the limit.
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto deadline = OpsClock::now() + limit;
    int wait_status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. On a timeout the child is left
    // running.
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
      if (OpsClock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137, so it
    // can't pass for a normal exit with 0.
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return status_;
  }

  std::optional<int> run(const std::vector<std::string>& args) {
    start(args);
    return wait(std::chrono::seconds(60));
  }

  // A positive pid addresses that one process and not its group, so children of the fleet don't
  // get the signal. Call it only after start(): with the initial -1, kill() would address every
  // process the test may signal.
  void signal(int number) const { ::kill(pid_, number); }
  std::string out() const { return test::read_file(root_.path() / "stdout.txt"); }
  std::string err() const { return test::read_file(root_.path() / "stderr.txt"); }

  // Reads the file afresh on each call, so it can be polled while the server writes.
  size_t count_in_err(const std::string& text) const {
    const std::string all = err();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

 private:
  test::TempRoot root_;
  fs::path binary_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(ReleaseCheckEndToEnd, AGoodRootPassesAndAMissingVersionFails) {
  StagedServer server;
  server.root().write("VERSION", "1.2.3\n");
  server.root().write("config.toml", "[game]\ndefault_map = \"hills\"\n");
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
  server.root().write("maps/hills.vxl", std::string(map.begin(), map.end()));
  std::string model = "Kvxl";
  // Each value is appended as four bytes, lowest first: 1 becomes 01 00 00 00. With the four
  // leading characters and the two bytes below, the model has 4 + 40 + 2 = 46 bytes.
  for (std::uint32_t value : {1u, 1u, 1u, 0u, 0u, 0u, 1u, 0u, 0u, 1u}) {
    for (int i = 0; i < 4; ++i) model.push_back(static_cast<char>(value >> (8 * i)));
  }
  // The explicit length keeps the zero byte, at which a plain literal would end.
  model += std::string("\x01\x00", 2);
  server.root().write("prefabs/post.kv6", model);

  ASSERT_EQ(server.run({"--check"}), 0) << server.err();
  const std::vector<std::string> lines = test::lines_of(server.out());
  ASSERT_EQ(lines.size(), 7u) << server.out();
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::StartsWith("OK ")) << line;
  EXPECT_EQ(lines[0], "OK version: 1.2.3");
  EXPECT_EQ(server.err(), "");

  // Only this file changes between the two runs, so the new result can come from nothing else.
  fs::remove(server.root() / "VERSION");
  ASSERT_EQ(server.run({"--check"}), 1);
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(test::lines_of(server.err()).front(),
            "FAIL version: cannot read release version: " + (server.root_path() / "VERSION").string());
}

// Two servers from one manifest; an interrupt reaches the fleet only, which
// stops both through their standard input.
TEST(FleetEndToEnd, TwoInstancesStartAndStopOnAnInterrupt) {
  StagedServer fleet;
  fleet.root().write("VERSION", "1.2.3\n");
  const int first = test::free_udp_port();
  int second = test::free_udp_port();
  // The second call may return the first port again, so it is repeated up to 20 times before the
  // assertion below gives up.
  for (int i = 0; i < 20 && second == first; ++i) second = test::free_udp_port();
  ASSERT_NE(first, 0);
  ASSERT_NE(second, first);
  const std::string instance_config =
      "[updates]\nupdate_check_enabled = false\n[admin]\npassword = \"a-long-enough-secret\"\n"
      "[bots]\nenabled = false\n";
  fleet.root().write("instances/a.toml", instance_config);
  fleet.root().write("instances/b.toml", instance_config);
  fleet.root().write("fleet.toml",
                     "[fleet]\nshutdown_timeout_seconds = 5\n"
                     "[[instances]]\nname = \"Alpha\"\nconfig = \"instances/a.toml\"\nport = " +
                         std::to_string(first) +
                         "\n[[instances]]\nname = \"Bravo\"\nconfig = \"instances/b.toml\"\nport = " +
                         std::to_string(second) + "\n");
  fleet.start({"--fleet", "fleet.toml"});
  const auto started_by = OpsClock::now() + std::chrono::seconds(40);
  // The interrupt must wait until both servers are up, or the test would measure a stop during
  // startup.
  while (fleet.count_in_err("Server started: ") < 2 && OpsClock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(fleet.count_in_err("Server started: "), 2u) << fleet.err();

  fleet.signal(SIGINT);
  // The first 5 is the manifest's shutdown_timeout_seconds; change both together. The whole limit
  // is 14 seconds.
  ASSERT_EQ(fleet.wait(std::chrono::seconds(5 + 4 + 5)), 0) << fleet.out() << fleet.err();
  const std::vector<std::string> lines = test::lines_of(fleet.out());
  ASSERT_EQ(lines.size(), 3u) << fleet.out();
  const fs::path root = fleet.root_path();
  std::smatch found;
  std::vector<pid_t> pids;
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "Alpha" : "Bravo";
    // Group 1 is the pid and group 2 the config path. The match refers to the text in lines, which
    // must outlive it.
    const std::regex started(
        "Started " + name + " pid=([0-9]+) port=" + std::to_string(i == 0 ? first : second) + " config=(.*)");
    ASSERT_TRUE(std::regex_match(lines[i], found, started)) << lines[i];
    EXPECT_EQ(fs::weakly_canonical(found[2].str()), root / "instances" / (i == 0 ? "a.toml" : "b.toml"));
    pids.push_back(static_cast<pid_t>(std::stol(found[1].str())));
  }
  EXPECT_EQ(lines[2], "Stopping Tumbleforge fleet...");
  EXPECT_EQ(fleet.count_in_err("Parent requested shutdown on stdin..."), 2u) << fleet.err();
  EXPECT_EQ(fleet.count_in_err("Shutdown signal received..."), 0u) << fleet.err();
  // Signal 0 delivers nothing and only tests whether the pid exists. It succeeds for a zombie too,
  // so each server must have been reaped as well as ended.
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

TEST(FleetEndToEnd, ARefusedManifestStartsNothing) {
  StagedServer fleet;
  fleet.root().write("a.toml", "[game]\n");
  fleet.root().write("b.toml", "[game]\n");
  // Neither entry names a port, so both fall to 27015 and collide. Comparing the whole of stderr
  // also rules out any server's startup output.
  fleet.root().write("fleet.toml",
                     "[[instances]]\nname = \"A\"\nconfig = \"a.toml\"\n"
                     "[[instances]]\nname = \"B\"\nconfig = \"b.toml\"\n");
  ASSERT_EQ(fleet.run({"--fleet", "fleet.toml"}), 1);
  EXPECT_EQ(fleet.err(), "Fleet startup failed: duplicate fleet UDP port: 27015\n");
  EXPECT_EQ(fleet.out(), "");
}

}  // namespace
}  // namespace tf
