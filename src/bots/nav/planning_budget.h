#pragma once

// Admission control for the route and corridor work of one bot worker: rate
// credits refilled from perception timestamps, and a first-in, first-out queue
// of waiting bots so that the order in which the worker decides its bots does
// not decide who gets to plan. One grant per bot and timestamp; a waiting place
// lives while its bot keeps asking.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tf::bots {

inline constexpr int MAX_PENDING_OBSERVERS = 128;
inline constexpr int MAX_BURST_JOBS = 8;
inline constexpr double REQUESTS_PER_BOT = 6.0;
inline constexpr int MAX_SEARCHES_PER_JOB = 2;
inline constexpr int MAX_EXPANSIONS_PER_JOB = 512;
inline constexpr int MAX_PROFILE_SAMPLES = 256;

// The bot whose decision is running: (player id, generation).
struct ObserverKey {
  std::int64_t player_id = 0;
  std::int64_t generation = 0;
  bool operator==(const ObserverKey&) const = default;
};

// One admitted request: a route search with its dig fallback, or a corridor slice.
struct PlanningJob {
  int searches = 0;
  std::int64_t expansions = 0;  // the searcher adds what it spends

  // The expansions the next search may spend, 0 when the job is spent.
  int begin_search(int maximum);
};

using BudgetStatistic = std::variant<std::int64_t, double>;
using BudgetSnapshot = std::vector<std::pair<std::string, BudgetStatistic>>;

// "key=value, ..." in the snapshot's order, for the worker's log line.
std::string format_budget_snapshot(const BudgetSnapshot& snapshot);

class PlanningBudget {
 public:
  // Throws std::invalid_argument "planning rate must be finite and positive" or
  // "decision frequency must be finite and positive".
  explicit PlanningBudget(double requests_per_second = 24.0, double decision_hz = 8.0);

  // Forgets the queue, the grant records and the last time and refills the
  // credits; counters and samples stay.
  void reset();
  // Raises the rate to at least REQUESTS_PER_BOT per live bot; the configured
  // rate is the floor.
  void scale_for(std::int64_t bots);
  // Keeps the waiting places of these observers alive. Throws
  // std::invalid_argument "planning timestamp must be finite".
  void refresh_waiters(std::span<const ObserverKey> observers, double now);
  void cancel(const ObserverKey& observer);
  // A new job, or nothing when refused. Throws std::invalid_argument
  // "planning timestamp must be finite".
  std::optional<PlanningJob> try_acquire(const ObserverKey& observer, double now);
  // Whether try_acquire would admit now; changes nothing.
  bool would_grant(const ObserverKey& observer, double now) const;
  void finish(const PlanningJob& job, double seconds);
  BudgetSnapshot snapshot() const;

  double configured_rate() const { return configured_rate_; }
  double decision_hz() const { return decision_hz_; }
  double requests_per_second() const { return requests_per_second_; }
  int burst() const { return burst_; }
  double stale_seconds() const { return stale_seconds_; }
  double credits() const { return credits_; }
  std::size_t pending() const { return pending_.size(); }

  std::int64_t requested = 0;
  std::int64_t granted = 0;
  std::int64_t deferred = 0;
  std::int64_t expired = 0;
  std::int64_t queue_full = 0;
  std::int64_t searches = 0;
  std::int64_t expansions = 0;
  // Seconds of every finished job with a finite duration (not in the snapshot).
  double work_seconds = 0.0;

 private:
  using TimedObserver = std::pair<ObserverKey, double>;
  int burst_for(double rate) const;

  double configured_rate_;
  double decision_hz_;
  double requests_per_second_;
  int burst_;
  double stale_seconds_;
  std::vector<TimedObserver> pending_;       // head first, at most 128
  std::vector<TimedObserver> last_granted_;  // oldest first, at most 128
  std::optional<double> last_time_;
  double credits_;
  std::vector<double> durations_;  // ring of milliseconds
  std::size_t durations_next_ = 0;
};

}  // namespace tf::bots
