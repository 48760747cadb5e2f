#include "core/launcher_fault_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

namespace tf {
namespace {

constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
volatile sig_atomic_t g_fault_fd = -1;
std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous{};

void write_text(int fd, const char* text) {
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

void on_fatal_signal(int signal_number) {
  int fd = g_fault_fd;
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

FaultLog::~FaultLog() {
  close();
}

bool FaultLog::open(const std::filesystem::path& path) {
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  fd_ = fd;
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
  if (fd_ < 0) return;
  for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
  g_fault_fd = -1;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tf
