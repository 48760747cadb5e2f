/*
 * Starts real children through spawn_child and checks what each one received, mostly by having the
 * child print it or by reading /proc. A test fills a ChildSpawn, starts it, closes its own copies
 * of the child's pipe ends, reads the output to its end and then reaps the child. That order
 * matters: a write end still open on our side would keep the reading from ever finishing. Most
 * tests run once for each entry of START_KINDS, so that both ways of starting are held to the same
 * results.
 */
#include "base/child_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/harness.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// The two ways a child is started: without a parent-death signal, and with one.
struct StartKind {
  const char* name;
  // Zero asks for no signal.
  int parent_death_signal;
};
constexpr StartKind START_KINDS[] = {{"plain", 0}, {"ending with its parent", SIGTERM}};

// The child's wait status once it has ended, within `seconds`; a child still
// running then is killed and nothing is answered.
std::optional<int> wait_for_end(pid_t pid, double seconds = 10.0) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the child is still running, so the loop goes on only
  // that long.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid after it reaps the child and
    // leaves no zombie behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Reads until end of file or an error. On a pipe the end comes only when every write end is
// closed, the caller's own included.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Whatever the calling thread blocks or ignores, the child starts clean, in
// the folder, group and streams asked for.
TEST(ChildSpawn, BothWaysOfStartingGiveTheChildTheSameStart) {
  test::TempRoot root;
  for (const StartKind& kind : START_KINDS) {
    SCOPED_TRACE(kind.name);
    sigset_t blocked;
    sigset_t previous_mask;
    // A blocked signal and an ignored one both survive fork and exec, unlike a handler. Unless the
    // start resets them, the child would show SIGUSR1 in SigBlk and SIGUSR2 in SigIgn.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_action {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_action), 0);

    int in[2];
    int out[2];
    make_child_pipe(in);
    make_child_pipe(out);
    ChildSpawn request;
    // The script prints five lines: its folder, the line it read, the two signal masks, and its
    // pid with its process group. The grep reads its own status, inherited from the shell. Field 5
    // of the stat file is the process group, and the name "sh" has no space that would shift the
    // count.
    request.argv = {"sh", "-c",
                    "pwd; read line; echo \"$line\"; grep -E '^(SigBlk|SigIgn):' /proc/self/status; "
                    "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\""};
    request.search_path = true;
    request.cwd = root.path();
    request.stdin_fd = in[0];
    request.stdout_fd = out[1];
    request.group = ChildGroup::own_group;
    request.parent_death_signal = kind.parent_death_signal;
    pid_t pid = -1;
    // The result is asserted only after the mask and the disposition are restored, so a failed
    // start does not leave them changed for the next tests.
    const int error = spawn_child(request, pid);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGUSR2, &previous_action, nullptr);
    close_child_fd(in[0]);
    close_child_fd(out[1]);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(::write(in[1], "hello\n", 6), 6);
    close_child_fd(in[1]);
    const std::string output = read_all(out[0]);
    close_child_fd(out[0]);
    const std::optional<int> status = wait_for_end(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(child_exit_code(*status), 0);
    const std::vector<std::string> lines = test::lines_of(output);
    ASSERT_EQ(lines.size(), 5u) << output;
    EXPECT_EQ(lines[0], fs::canonical(root.path()).string());
    EXPECT_EQ(lines[1], "hello");
    // The C library keeps its own signals above these to itself.
    const auto standard_signals = [](const std::string& line) {
      // Bit n-1 of the hexadecimal mask stands for signal n, so signal 10 shows as 0x200. The low
      // 31 bits kept here cover signals 1 to 31.
      return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & ((1ull << 31) - 1);
    };
    EXPECT_EQ(lines[2].rfind("SigBlk:", 0), 0u);
    EXPECT_EQ(standard_signals(lines[2]), 0u) << "blocked: " << lines[2];
    EXPECT_EQ(lines[3].rfind("SigIgn:", 0), 0u);
    EXPECT_EQ(standard_signals(lines[3]), 0u) << "ignored: " << lines[3];
    const std::string id = std::to_string(pid);
    // A process that leads its own group has a group number equal to its pid.
    EXPECT_EQ(lines[4], id + " " + id) << "its own process group";
  }
}

// A withheld name or value never reaches a child that inherits our
// environment, whichever way it starts; a child given an environment of
// its own gets it whole.
TEST(ChildSpawn, AChildInheritsOurEnvironmentWithoutWhatIsWithheld) {
  ::setenv("TF_SPAWN_CREDENTIAL", "token-of-ours", 1);
  ::setenv("TF_SPAWN_PASSWORD_COPY", "password-of-ours", 1);
  ::setenv("TF_SPAWN_KEPT", "kept", 1);
  withhold_environment_name("TF_SPAWN_CREDENTIAL");
  // TF_SPAWN_PASSWORD_COPY is not withheld by name, so only its value can keep it from the child.
  withhold_environment_value("password-of-ours");
  // This list names a withheld variable on purpose: it must arrive all the same.
  const std::vector<std::string> given = {"TF_SPAWN_CREDENTIAL=given", "PATH=/usr/bin:/bin"};
  for (const StartKind& kind : START_KINDS) {
    for (const std::vector<std::string>* environment :
         {static_cast<const std::vector<std::string>*>(nullptr), &given}) {
      SCOPED_TRACE(std::string(kind.name) + (environment != nullptr ? ", given its environment" : ""));
      int out[2];
      make_child_pipe(out);
      ChildSpawn request;
      request.argv = {"/usr/bin/env"};
      request.environment = environment;
      request.stdout_fd = out[1];
      request.parent_death_signal = kind.parent_death_signal;
      pid_t pid = -1;
      const int error = spawn_child(request, pid);
      close_child_fd(out[1]);
      ASSERT_EQ(error, 0);
      // The output is drained before the wait, since a child blocked on a full pipe would never
      // end.
      const std::vector<std::string> lines = test::lines_of(read_all(out[0]));
      close_child_fd(out[0]);
      ASSERT_TRUE(wait_for_end(pid).has_value());
      if (environment != nullptr) {
        EXPECT_EQ(lines, given);
        continue;
      }
      // Shows that the environment was inherited at all; an empty one would pass the checks below.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "TF_SPAWN_KEPT=kept"), lines.end());
      for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("TF_SPAWN_CREDENTIAL=")) << line;
        EXPECT_EQ(line.find("password-of-ours"), std::string::npos) << line;
      }
    }
  }
}

// What each descriptor of a process refers to, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> found;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // For our own pid the listing also holds the descriptor that reads the folder. It takes the
  // lowest free number, so two calls agree while the same descriptors are open.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // A descriptor closed between the listing and this read is left out.
    if (!ec) found[std::stoi(entry.path().filename().string())] = target.string();
  }
  return found;
}

// Descriptors that another thread opened without close-on-exec (a bound
// UDP socket as the game's, a file, a pipe) stay with us: the child holds
// its three streams, the further ones it was given, and nothing else.
TEST(ChildSpawn, AChildHoldsItsStreamsAndNoOtherDescriptorOfOurs) {
  test::TempRoot root;
  const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int file_fd = ::open(root.write("open.txt", "x").c_str(), O_RDWR);
  ASSERT_GE(file_fd, 0);
  int stray_pipe[2];
  ASSERT_EQ(::pipe(stray_pipe), 0);
  const auto ours_now = [] { return descriptors_of(::getpid()); };
  const std::map<int, std::string> ours = ours_now();
  for (const StartKind& kind : START_KINDS) {
    SCOPED_TRACE(kind.name);
    int in[2];
    int out[2];
    int further[2];
    make_child_pipe(in);
    make_child_pipe(out);
    make_child_pipe(further);
    const int further_file = ::open(root.write("further.txt", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(further_file, 0);
    ChildSpawn request;
    request.argv = {"/bin/sh", "-c", "echo ready; read line"};
    request.stdin_fd = in[0];
    request.stdout_fd = out[1];
    request.further_fds = {further_file, further[0]};
    request.parent_death_signal = kind.parent_death_signal;
    // The further descriptors are numbered from 3 in the order given, whatever their numbers here.
    // No stderr is set in the request, so the child's 2 is expected to be ours.
    const std::map<int, std::string> given = {{0, ours_now().at(in[0])},
                                              {1, ours_now().at(out[1])},
                                              {2, ours.at(2)},
                                              {3, ours_now().at(further_file)},
                                              {4, ours_now().at(further[0])}};
    pid_t pid = -1;
    ASSERT_EQ(spawn_child(request, pid), 0);
    close_child_fd(in[0]);
    close_child_fd(out[1]);
    close_child_fd(further[0]);
    close_child_fd(further[1]);
    ::close(further_file);
    // These six bytes, "ready" and its newline, prove that the shell is running. Looking earlier
    // could catch the child before exec has closed what it must not keep.
    char ready[6] = {};
    EXPECT_EQ(::read(out[0], ready, sizeof ready), 6);
    const std::map<int, std::string> held = descriptors_of(pid);
    // The newline ends the child's read, which held it alive while its descriptors were listed.
    ASSERT_EQ(::write(in[1], "\n", 1), 1);
    close_child_fd(in[1]);
    close_child_fd(out[0]);
    ASSERT_TRUE(wait_for_end(pid).has_value());
    EXPECT_EQ(held, given) << "the game's socket is " << ours.at(socket_fd);
    EXPECT_EQ(ours_now(), ours) << "the copies made for the start are closed";
  }
  ::close(socket_fd);
  ::close(file_fd);
  ::close(stray_pipe[0]);
  ::close(stray_pipe[1]);
}

// The start, good or failed, changes nothing of the caller's errno, though
// the child's refused steps run on the calling thread's.
TEST(ChildSpawn, TheCallersErrnoIsLeftAsItWas) {
  for (const StartKind& kind : START_KINDS) {
    for (const char* program : {"true", "tf-no-such-program"}) {
      SCOPED_TRACE(std::string(kind.name) + " " + program);
      ChildSpawn request;
      request.argv = {program};
      request.search_path = true;
      request.parent_death_signal = kind.parent_death_signal;
      pid_t pid = -1;
      // A value no system call sets, so any write to errno shows.
      errno = 4242;
      const int error = spawn_child(request, pid);
      EXPECT_EQ(errno, 4242);
      // Only a successful start leaves a child to reap.
      if (error == 0) wait_for_end(pid);
    }
  }
}

// A failed exec comes back as the errno value spawn_child returns, and pid keeps its -1, so the
// caller has nothing to wait for.
TEST(ChildSpawn, AProgramThatCannotRunIsAFailedStart) {
  test::TempRoot root;
  const fs::path plain = root.write("plain.txt", "not a program\n");
  struct Case {
    std::string program;
    bool search_path;
    int error;
  };
  const Case cases[] = {
      {(root.path() / "missing").string(), false, ENOENT},
      {"tf-no-such-program", true, ENOENT},
      {plain.string(), false, EACCES},
  };
  for (const StartKind& kind : START_KINDS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " " + c.program);
      ChildSpawn request;
      request.argv = {c.program};
      request.search_path = c.search_path;
      request.parent_death_signal = kind.parent_death_signal;
      pid_t pid = -1;
      EXPECT_EQ(spawn_child(request, pid), c.error);
      EXPECT_EQ(pid, -1);
    }
  }
}

// The signal comes when the thread that started the child ends, though the
// process goes on: a child never outlives the thread that owns it.
TEST(ChildSpawn, AChildGetsItsSignalWhenTheThreadThatStartedItEnds) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    ChildSpawn request;
    request.argv = {"sleep", "30"};
    request.search_path = true;
    request.parent_death_signal = signal;
    pid_t pid = -1;
    int error = -1;
    // The thread ends right after the start, and the join makes its writes to error and pid
    // visible here.
    std::thread([&] { error = spawn_child(request, pid); }).join();
    ASSERT_EQ(error, 0);
    // The sleep of 30 seconds outlasts the 10 second wait, so a signal that never came shows as no
    // status, not as a normal exit.
    const std::optional<int> status = wait_for_end(pid);
    ASSERT_TRUE(status.has_value()) << "the child outlived the thread that started it";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signal);
  }
}

}  // namespace
}  // namespace tf
