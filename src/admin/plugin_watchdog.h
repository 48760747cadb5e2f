#pragma once

// The last word on a plugin that will not return. The instruction hook ends
// any plugin call that runs Lua code, but a call can sit where no hook
// reaches: a C module of the plugin's own, a blocking read, os.execute, a
// finalizer (at run time, or when the plugin's state closes). Once a stop
// has been asked for, no new plugin call starts (but the close of a state),
// and the watchdog counts PLUGIN_STOP_GRACE_SECONDS from the ask: a plugin
// call still running then, or one running at any look after, ends the
// process. Calls that return in time leave the ordinary stop alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tf {

class Clock;

inline constexpr double PLUGIN_STOP_GRACE_SECONDS = 3.0;

// The gameplay thread marks each outermost call into a plugin's state and
// each close of a state. Calls nest: a plugin's host call may run another
// plugin's hook, and when that returns the outer call is the running one
// again.
void mark_plugin_call_begin(std::string_view plugin, std::string_view hook);
void mark_plugin_call_end();

struct PluginCallState {
  std::uint64_t call = 0;  // the call's number, counting the calls begun
  bool running = false;
  std::string plugin;
  std::string hook;
};
PluginCallState running_plugin_call();

// Decides, from what it sees at each look, whether a call has overstayed.
class PluginStopJudge {
 public:
  explicit PluginStopJudge(double grace_seconds) : grace_seconds_(grace_seconds) {}
  // True when a call runs once the grace has passed, counted from the first
  // look that saw the stop asked for, whichever call it is and whenever it
  // began.
  bool overstayed(double now, bool stop_requested, const PluginCallState& call);

 private:
  double grace_seconds_;
  std::optional<double> asked_at_;
};

// A thread that looks every `poll` once a stop is asked for
// (plugin_stop_requested) and calls `expire` with the plugin and the hook of
// a call that overstayed; `expire` is meant not to return.
class PluginStopWatchdog {
 public:
  using Expire = std::function<void(const PluginCallState&)>;
  PluginStopWatchdog(const Clock& clock, double grace_seconds, Expire expire,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  ~PluginStopWatchdog();
  PluginStopWatchdog(const PluginStopWatchdog&) = delete;
  PluginStopWatchdog& operator=(const PluginStopWatchdog&) = delete;

 private:
  void watch();

  const Clock& clock_;
  PluginStopJudge judge_;
  Expire expire_;
  std::chrono::milliseconds poll_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace tf
