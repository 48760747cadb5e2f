#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tf {
namespace {

constexpr auto CHILD_WAIT_STEP = std::chrono::milliseconds(5);

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void close_child_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty()) throw ChildProcessError("no program to start");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw ChildProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (error != 0) {
    ::close(ends[1]);
    throw ChildProcessError("cannot start " + argv.front() + ": " + std::strerror(error));
  }
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return ChildProcess(pid, ends[1]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), exit_status_(other.exit_status_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    exit_status_ = other.exit_status_;
    other.pid_ = -1;
    other.stdin_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  close_child_fd(stdin_fd_);
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::optional<int> ChildProcess::poll() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exit_status_ = decode_wait_status(status);
  } else if (done < 0 && errno == ECHILD) {
    exit_status_ = -1;  // reaped elsewhere; nothing more to wait for
  }
  return exit_status_;
}

bool ChildProcess::write_stdin(std::string_view text) {
  if (stdin_fd_ < 0) return false;
  // A child that has ended leaves a broken pipe: answer false, not SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool whole = true;
  while (!text.empty()) {
    const ssize_t wrote = ::write(stdin_fd_, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      whole = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  if (!whole && errno == EPIPE) {
    const timespec no_wait{0, 0};
    siginfo_t info;
    while (::sigtimedwait(&pipe_signal, &info, &no_wait) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A line cut short must never run as a shorter one: close the pipe.
  if (!whole) close_stdin();
  return whole;
}

void ChildProcess::close_stdin() {
  close_child_fd(stdin_fd_);
}

std::optional<int> ChildProcess::wait_until(Clock::time_point deadline) {
  while (true) {
    if (std::optional<int> status = poll()) return status;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(CHILD_WAIT_STEP, deadline - now));
  }
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGKILL);
}

}  // namespace tf
