#include "base/outliving_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/log_console.h"

namespace tf {
namespace {

std::atomic<int> g_outliving{0};

}  // namespace

std::shared_ptr<const void> hold_outliving_thread() {
  g_outliving.fetch_add(1);
  return std::shared_ptr<const void>(nullptr, [](const void*) { g_outliving.fetch_sub(1); });
}

int outliving_threads() {
  return g_outliving.load();
}

int end_process(int status) {
  // A console that takes nothing costs the lines it still holds, not the end.
  drain_console_lines(system_clock().monotonic() + CONSOLE_EXIT_DRAIN_SECONDS);
  if (outliving_threads() == 0) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tf
