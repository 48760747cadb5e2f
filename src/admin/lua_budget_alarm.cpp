#include "admin/lua_budget_alarm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "admin/lua_work_meter.h"
#include "base/clock.h"
#include "base/outliving_threads.h"

namespace tf {
namespace {

std::atomic<LuaBudgetAlarmHandler> g_budget_alarm_handler{nullptr};
static_assert(std::atomic<LuaBudgetAlarmHandler>::is_always_lock_free, "read inside a signal handler");

std::atomic<std::uint32_t> g_budget_alarm_rings{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "rung inside a signal handler");

// The innermost watch of this thread's calls, if any. Initial-exec, so that
// the signal handler reads it without the dynamic linker.
[[gnu::tls_model("initial-exec")]] thread_local std::atomic<LuaBudgetAlarmWatch*> t_watch{nullptr};
static_assert(std::atomic<LuaBudgetAlarmWatch*>::is_always_lock_free, "read inside a signal handler");

void on_budget_alarm_signal(int) {
  // One sent from outside may land on any thread: only the thread of a
  // watched call acts on it.
  if (t_watch.load(std::memory_order_relaxed) == nullptr) return;
  const int saved_errno = errno;
  if (LuaBudgetAlarmHandler handler = g_budget_alarm_handler.load(std::memory_order_relaxed)) handler();
  errno = saved_errno;
}

}  // namespace

// The watcher thread and the calls it watches. The gameplay thread only
// takes the mutex to begin or end a call; the signal handler never does.
class LuaBudgetAlarm {
 public:
  static LuaBudgetAlarm& instance() {
    static LuaBudgetAlarm alarm;
    return alarm;
  }

  void begin(LuaBudgetAlarmWatch& watch) {
    std::lock_guard lock(mutex_);
    watch.outer_ = watched_;
    watched_ = &watch;
    clear_lua_work_alarm();
  }

  // Calls end in the reverse order of their beginning on one thread; a call
  // of another thread (a second server in one process) may end out of that
  // order, so the watch is taken out wherever it stands.
  void end(LuaBudgetAlarmWatch& watch) {
    std::lock_guard lock(mutex_);
    for (LuaBudgetAlarmWatch** link = &watched_; *link != nullptr; link = &(*link)->outer_) {
      if (*link == &watch) {
        *link = watch.outer_;
        break;
      }
    }
    clear_lua_work_alarm();
  }

 private:
  LuaBudgetAlarm() {
    // Made before the alarm, so that it is gone only after the watcher.
    system_clock();
    struct sigaction action {};
    action.sa_handler = on_budget_alarm_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(LUA_BUDGET_ALARM_SIGNAL, &action, nullptr);
    thread_ = start_thread("plugin budget alarm", [this] { watch(); });
  }
  ~LuaBudgetAlarm() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    // Between calls it looks about twice per budget of the last call seen,
    // so that a call that begins right after a look is seen well before its
    // deadline.
    auto idle_wait = LUA_BUDGET_ALARM_LONGEST_LOOK;
    while (!quitting_) {
      if (watched_ == nullptr) {
        wake_.wait_for(lock, idle_wait);
        continue;
      }
      const LuaBudgetAlarmWatch& call = *watched_;
      idle_wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::duration<double>(call.budget_seconds_ / 2)),
                             std::chrono::milliseconds(1), LUA_BUDGET_ALARM_LONGEST_LOOK);
      const bool rung = g_budget_alarm_rings.load(std::memory_order_relaxed) != call.rings_;
      const double left = call.deadline_ - system_clock().monotonic();
      if (left > 0 && !rung) {
        wake_.wait_for(lock, std::min<std::chrono::duration<double>>(std::chrono::duration<double>(left),
                                                                     LUA_BUDGET_ALARM_LONGEST_LOOK));
        continue;
      }
      // The call cannot end meanwhile (ending it takes the mutex), so its
      // thread is still there to signal.
      raise_lua_work_alarm();
      ::pthread_kill(call.thread_, LUA_BUDGET_ALARM_SIGNAL);
      wake_.wait_for(lock, LUA_BUDGET_ALARM_REPEAT);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  LuaBudgetAlarmWatch* watched_ = nullptr;
  bool quitting_ = false;
  std::thread thread_;
};

LuaBudgetAlarmHandler start_lua_budget_alarm(LuaBudgetAlarmHandler handler) {
  const LuaBudgetAlarmHandler replaced = g_budget_alarm_handler.exchange(handler, std::memory_order_relaxed);
  LuaBudgetAlarm::instance();
  return replaced;
}

void ring_lua_budget_alarm() noexcept {
  g_budget_alarm_rings.fetch_add(1, std::memory_order_relaxed);
}

LuaBudgetAlarmWatch::LuaBudgetAlarmWatch(double budget_seconds)
    : budget_seconds_(std::max(0.0, budget_seconds)),
      deadline_(system_clock().monotonic() + budget_seconds_),
      rings_(g_budget_alarm_rings.load(std::memory_order_relaxed)),
      thread_(::pthread_self()),
      outer_on_thread_(t_watch.exchange(this, std::memory_order_relaxed)) {
  LuaBudgetAlarm::instance().begin(*this);
}

LuaBudgetAlarmWatch::~LuaBudgetAlarmWatch() {
  LuaBudgetAlarm::instance().end(*this);
  t_watch.store(outer_on_thread_, std::memory_order_relaxed);
}

}  // namespace tf
