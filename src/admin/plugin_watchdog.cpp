#include "admin/plugin_watchdog.h"

#include <utility>

#include "admin/lua_plugins.h"
#include "base/clock.h"

namespace tf {
namespace {

std::mutex g_call_mutex;
PluginCallState g_call;

}  // namespace

void mark_plugin_call_begin(std::string_view plugin, std::string_view hook) {
  std::lock_guard lock(g_call_mutex);
  g_call.call += 1;
  g_call.running = true;
  g_call.plugin.assign(plugin);
  g_call.hook.assign(hook);
}

void mark_plugin_call_end() {
  std::lock_guard lock(g_call_mutex);
  g_call.running = false;
}

PluginCallState running_plugin_call() {
  std::lock_guard lock(g_call_mutex);
  return g_call;
}

bool PluginStopJudge::overstayed(double now, bool stop_requested, const PluginCallState& call) {
  if (!stop_requested || !call.running) {
    watched_since_.reset();
    return false;
  }
  if (!watched_since_ || call.call != watched_call_) {
    watched_call_ = call.call;
    watched_since_ = now;
    return false;
  }
  return now - *watched_since_ >= grace_seconds_;
}

PluginStopWatchdog::PluginStopWatchdog(const Clock& clock, double grace_seconds, Expire expire,
                                       std::chrono::milliseconds poll)
    : clock_(clock), judge_(grace_seconds), expire_(std::move(expire)), poll_(poll) {
  thread_ = std::thread([this] { watch(); });
}

PluginStopWatchdog::~PluginStopWatchdog() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PluginStopWatchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, poll_, [this] { return quitting_; })) {
    const bool stop_requested = plugin_stop_requested();
    if (!stop_requested) continue;
    const PluginCallState call = running_plugin_call();
    if (!judge_.overstayed(clock_.monotonic(), stop_requested, call)) continue;
    lock.unlock();
    expire_(call);
    return;
  }
}

}  // namespace tf
