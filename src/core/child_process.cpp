/*
 * Runs a child process behind a move-only owner of its pid and of the write end of its input pipe.
 * start makes both; poll reaps without blocking, and wait_until, terminate and kill go through it,
 * so once an exit status is recorded the pid, which the system may hand out again, gets no further
 * signal. release, called by the destructor and by move assignment, closes the pipe, kills a child
 * not yet reaped and waits for it.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/child_spawn.h"

namespace tf {
namespace {

constexpr auto CHILD_WAIT_STEP = std::chrono::milliseconds(5);

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.empty()) throw ChildProcessError("no program to start");
  int ends[2];
  try {
    make_child_pipe(ends);
  } catch (const std::system_error& error) {
    throw ChildProcessError(std::string("cannot make a pipe: ") + std::strerror(error.code().value()));
  }
  // A process group of its own: a terminal's interrupt reaches only us.
  ChildSpawn request;
  request.argv = argv;
  request.cwd = cwd;
  request.stdin_fd = ends[0];
  request.group = ChildGroup::own_group;
  pid_t pid = -1;
  const int error = spawn_child(request, pid);
  // The child has its own copy of the read end. Ours must go, or a write after the child's death
  // would find a reader left and not fail with EPIPE.
  close_child_fd(ends[0]);
  if (error != 0) {
    close_child_fd(ends[1]);
    throw ChildProcessError("cannot start " + argv.front() + ": " + std::strerror(error));
  }
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return ChildProcess(pid, ends[1]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), exit_status_(other.exit_status_) {
  // A pid of -1 keeps the source's release from killing the child that has moved here.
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
    // SIGKILL cannot be caught, so this blocking wait ends; a signal that interrupts it only
    // restarts it.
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
    exit_status_ = child_exit_code(status);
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
  // A write raises SIGPIPE in the writing thread, so blocking it for this thread is enough to keep
  // it pending.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool whole = true;
  while (!text.empty()) {
    const ssize_t wrote = ::write(stdin_fd_, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A full pipe ends up here too: start made the descriptor non-blocking, so write fails with
    // EAGAIN.
    if (wrote <= 0) {
      whole = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  // Takes the pending SIGPIPE before the mask comes back; left pending, it would be delivered at
  // that moment.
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

std::optional<int> ChildProcess::wait_until(double deadline, const Clock& clock) {
  while (true) {
    if (std::optional<int> status = poll()) return status;
    const double left = deadline - clock.monotonic();
    // The negated test also ends the wait for a NaN deadline. Polling comes first, so a child that
    // has ended is reported even when the deadline has passed.
    if (!(left > 0.0)) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::duration<double>>(CHILD_WAIT_STEP, std::chrono::duration<double>(left)));
  }
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGKILL);
}

}  // namespace tf
