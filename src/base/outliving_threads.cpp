#include "base/outliving_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
  if (outliving_threads() == 0) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tf
