#include "admin/plugin_watchdog.h"

#include <utility>
#include <vector>

#include "admin/lua_plugins.h"
#include "base/clock.h"
#include "base/outliving_threads.h"

namespace tf {
namespace {

std::mutex g_call_mutex;
std::uint64_t g_calls_begun = 0;
// The calls running now, the running one last, after the calls it runs
// inside: a host call of one plugin may end in another plugin's hook. The
// slots past them are kept for the next calls, so that marking a call
// allocates nothing once the nesting has been seen.
std::vector<PluginCallState> g_calls;
std::size_t g_calls_running = 0;

}  // namespace

void mark_plugin_call_begin(std::string_view plugin, std::string_view hook) {
  std::lock_guard lock(g_call_mutex);
  if (g_calls_running == g_calls.size()) g_calls.emplace_back();
  PluginCallState& call = g_calls[g_calls_running++];
  call.call = ++g_calls_begun;
  call.running = true;
  call.plugin.assign(plugin);
  call.hook.assign(hook);
}

void mark_plugin_call_end() {
  std::lock_guard lock(g_call_mutex);
  if (g_calls_running > 0) --g_calls_running;
}

PluginCallState running_plugin_call() {
  std::lock_guard lock(g_call_mutex);
  if (g_calls_running == 0) return PluginCallState{g_calls_begun, false, {}, {}};
  return g_calls[g_calls_running - 1];
}

bool PluginStopJudge::overstayed(double now, bool stop_requested, const PluginCallState& call) {
  if (!stop_requested) {
    asked_at_.reset();
    return false;
  }
  if (!asked_at_) asked_at_ = now;
  return call.running && now - *asked_at_ >= grace_seconds_;
}

PluginStopWatchdog::PluginStopWatchdog(const Clock& clock, double grace_seconds, Expire expire,
                                       std::chrono::milliseconds poll)
    : clock_(clock), judge_(grace_seconds), expire_(std::move(expire)), poll_(poll) {
  thread_ = start_thread("plugin stop watchdog", [this] { watch(); });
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
