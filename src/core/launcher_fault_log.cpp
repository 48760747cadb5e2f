#include "core/launcher_fault_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_append.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"

namespace tf {
namespace {

constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Read by a handler on whichever thread failed.
std::atomic<int> g_fault_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it without a lock");
std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous{};

// Async-signal-safe: true when the whole text went. A write a signal
// interrupted ends it, as one the file refuses does: a crash never tries again.
bool write_text(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t wrote = ::write(fd, text, left);
    if (wrote <= 0) return false;
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// True when the text around the frames went whole: a file that refuses
// bytes (full, past its size limit) refuses the last line too, so the
// frames between are not known to be there either.
bool write_crash(int fd, int signal_number, void* const* frames, int count) {
  bool whole = write_text(fd, "Fatal error: ");
  const char* name = sigdescr_np(signal_number);
  whole = write_text(fd, name != nullptr ? name : "signal") && whole;
  whole = write_text(fd, "\nStack of the failing thread (most recent call first):\n") && whole;
  ::backtrace_symbols_fd(frames, count, fd);
  return write_text(fd, "\n") && whole;
}

// Standard error as it is at the crash, never waited on for long: a pipe
// or terminal through a non-blocking description of our own (the flag on
// the shared one would reach every process that holds it), a socket (the
// journal's) with a bounded send, a file as it is. Async-signal-safe.
void write_crash_to_standard_error(int signal_number, void* const* frames, int count) {
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return;
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return;
    write_crash(own, signal_number, frames, count);
    ::close(own);
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    const timeval bound{1, 0};
    ::setsockopt(STDERR_FILENO, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  } else if (!S_ISREG(info.st_mode)) {
    return;
  }
  write_crash(STDERR_FILENO, signal_number, frames, count);
}

// The crash's bound: a thread of its own, waiting on a pipe, that a handler
// wakes as it begins. A write to a device that stopped answering (a frozen
// FUSE daemon) is not ended by a signal with a handler (the kernel then
// waits on, for a fatal signal only), and a process-directed alarm may go
// to a thread held by the same device: so once the bound has passed, this
// thread takes the crash's signal itself, with its default action, which
// ends every thread, the one held in the write too, and the exit status
// tells the signal. It never takes another signal. A child forked without
// exec (a death test) has no such thread, and its crash no bound.
int g_bound_pipe[2] = {-1, -1};
std::atomic<pid_t> g_bound_process{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads it without a lock");

struct CrashBegun {
  pid_t process;
  int signal_number;
};

void bound_the_crash() {
  CrashBegun begun{};
  while (true) {
    const ssize_t got = ::read(g_bound_pipe[0], &begun, sizeof begun);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof begun)) return;
    if (begun.process == ::getpid()) break;
  }
  const int signal_number = begun.signal_number;
  timespec left{CRASH_WRITE_SECONDS, 0};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

// Once per process, before any handler is installed; false when it cannot
// be, and a crash's writes are then unbounded, as before.
bool start_the_crash_bound() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (::pipe2(g_bound_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_bound_pipe[1], F_SETFL, O_NONBLOCK);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(bound_the_crash).detach();
      g_bound_process = ::getpid();
      started = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
  return started;
}

void on_fatal_signal(int signal_number) {
  if (const pid_t here = ::getpid(); g_bound_process.load() == here) {
    // One write of a few bytes into a pipe is whole; it never waits.
    const CrashBegun begun{here, signal_number};
    (void)!::write(g_bound_pipe[1], &begun, sizeof begun);
  }
  void* frames[128];
  const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
  // Standard error first, which never waits long: the frames are seen
  // whatever the file's device does, or a full disk.
  write_crash_to_standard_error(signal_number, frames, count);
  const int fd = g_fault_fd.load();
  if (fd >= 0 && write_crash(fd, signal_number, frames, count)) ::fsync(fd);
  // Die with the signal's own default action so the exit status tells what happened.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The last close of a file on a device that stopped answering waits for
// the device: it is made on a thread the process may end without.
void close_off_this_thread(int fd) {
  try {
    start_outliving_thread("crash-dump log close", [fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    // Left open: the process's end closes it.
  }
}

}  // namespace

FaultLog::FaultLog(const Clock& clock) : clock_(clock) {}

FaultLog::~FaultLog() {
  close();
}

bool FaultLog::open(const std::filesystem::path& path, std::error_code* error) {
  close();
  std::error_code opened;
  const int fd = open_for_appending(path, opened, {.mode = 0644, .make_folder = true, .streams = true});
  // A pipe no one reads yet is looked at again at the pace of the looks; a
  // crash meanwhile goes to standard error.
  const bool waiting = fd < 0 && is_no_reader_yet(opened);
  if (fd < 0 && !waiting) {
    if (error != nullptr) *error = opened;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    installed_ = true;
    path_ = path;
    ++opened_;
    astray_ = waiting;
    next_look_ = clock_.monotonic() + PATH_LOOK_SECONDS;
    // backtrace() loads its unwinder lazily; do that now, not inside a signal handler.
    void* warm[1];
    ::backtrace(warm, 1);
    start_the_crash_bound();
    g_fault_fd = fd;
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      // A file past its size limit refuses the crash's bytes instead of ending the process with SIGXFSZ,
      // and a pipe whose reader has gone refuses them instead of ending it with SIGPIPE.
      sigaddset(&action.sa_mask, SIGXFSZ);
      sigaddset(&action.sa_mask, SIGPIPE);
      action.sa_flags = SA_RESETHAND;
      sigaction(FATAL_SIGNALS[i], &action, &g_previous[i]);
    }
  }
  if (waiting) {
    get_logger("Tumbleforge")
        .warning("Crash-dump log {} {}; fatal errors go to standard error until it can",
                 escape_control(path.string()), why_the_old_file_stays(path, opened));
  }
  return true;
}

// The descriptor is closed outside the lock, which a look never holds
// while it waits on the device either, and off the calling thread (the
// main one at the stop).
void FaultLog::close() {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return;
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
    g_fault_fd = -1;
    fd = std::exchange(fd_, -1);
    installed_ = false;
    ++opened_;
  }
  if (fd >= 0) close_off_this_thread(fd);
}

bool FaultLog::is_open() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

// The path is looked at and opened without the lock, through a copy of the
// descriptor: a device that takes long to answer holds the look, never the
// close. A look that a close or another open overtook lets its file go.
// One waiting for a pipe's reader tries the path at each look.
void FaultLog::look_at_path() {
  std::filesystem::path path;
  std::uint64_t opened = 0;
  int watched = -1;
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return;
    const double now = clock_.monotonic();
    if (now < next_look_) return;
    next_look_ = now + PATH_LOOK_SECONDS;
    if (fd_ >= 0) {
      watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (watched < 0) return;
    }
    path = path_;
    opened = opened_;
  }
  if (watched >= 0) {
    const AtPath found = what_path_names(path, watched);
    ::close(watched);
    if (found != AtPath::other) {
      std::lock_guard lock(mutex_);
      if (found == AtPath::open_file && opened == opened_) astray_ = false;
      return;
    }
  }
  std::error_code error;
  int fresh = open_for_appending(path, error, {.mode = 0644, .make_folder = true, .streams = true});
  bool say = false;
  bool to_old_file = false;
  {
    std::lock_guard lock(mutex_);
    if (opened != opened_) {
      // Closed or opened elsewhere meanwhile.
    } else if (fresh >= 0 && fd_ < 0) {
      fd_ = std::exchange(fresh, -1);
      g_fault_fd = fd_;
      astray_ = false;
    } else if (fresh >= 0 && ::dup3(fresh, fd_, O_CLOEXEC) == fd_) {
      // dup3 puts the new file under the number the handlers write to in one
      // step: a crash on any thread meanwhile writes to the old file or to the
      // new one, never to a closed number or one reused for something else.
      astray_ = false;
    } else {
      if (fresh >= 0) error.assign(errno, std::generic_category());
      say = !astray_;
      astray_ = true;
      to_old_file = fd_ >= 0;
    }
  }
  if (fresh >= 0) ::close(fresh);
  if (!say) return;
  get_logger("Tumbleforge")
      .warning("Crash-dump log {} {}; fatal errors go to {} until it can", escape_control(path.string()),
               why_the_old_file_stays(path, error), to_old_file ? "the old file" : "standard error");
}

}  // namespace tf
