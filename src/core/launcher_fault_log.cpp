#include "core/launcher_fault_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {
namespace {

constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Read by a handler on whichever thread failed.
std::atomic<int> g_fault_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it without a lock");
std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous{};

void write_text(int fd, const char* text) {
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

void on_fatal_signal(int signal_number) {
  int fd = g_fault_fd.load();
  if (fd >= 0) {
    write_text(fd, "Fatal error: ");
    const char* name = sigdescr_np(signal_number);
    write_text(fd, name != nullptr ? name : "signal");
    write_text(fd, "\nStack of the failing thread (most recent call first):\n");
    void* frames[128];
    int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, count, fd);
    write_text(fd, "\n");
    ::fsync(fd);
  }
  // Die with the signal's own default action so the exit status tells what happened.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

FaultLog::FaultLog(const Clock& clock) : clock_(clock) {}

FaultLog::~FaultLog() {
  close();
}

bool FaultLog::open(const std::filesystem::path& path) {
  close();
  std::lock_guard lock(mutex_);
  const int fd = open_for_appending(path, 0644);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  astray_ = false;
  next_look_ = clock_.monotonic() + PATH_LOOK_SECONDS;
  // backtrace() loads its unwinder lazily; do that now, not inside a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  g_fault_fd = fd;
  for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(FATAL_SIGNALS[i], &action, &g_previous[i]);
  }
  return true;
}

void FaultLog::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
  g_fault_fd = -1;
  ::close(fd_);
  fd_ = -1;
}

bool FaultLog::is_open() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void FaultLog::look_at_path() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  const double now = clock_.monotonic();
  if (now < next_look_) return;
  next_look_ = now + PATH_LOOK_SECONDS;
  if (const AtPath found = what_path_names(path_, fd_); found != AtPath::other) {
    if (found == AtPath::open_file) astray_ = false;
    return;
  }
  const int fresh = open_for_appending(path_, 0644);
  // dup3 puts the new file under the number the handlers write to in one
  // step: a crash on any thread meanwhile writes to the old file or to the
  // new one, never to a closed number or one reused for something else.
  const bool swapped = fresh >= 0 && ::dup3(fresh, fd_, O_CLOEXEC) == fd_;
  const int error = errno;
  if (fresh >= 0) ::close(fresh);
  if (swapped) {
    astray_ = false;
    return;
  }
  if (astray_) return;
  astray_ = true;
  get_logger("Tumbleforge")
      .warning(
          "Crash-dump log {} was removed or moved and cannot be made again ({}); fatal errors go to the "
          "old file until it can",
          escape_control(path_.string()), std::strerror(error));
}

}  // namespace tf
