/*
 * Rations route planning with credits that refill over time and a first-come queue of observers.
 * try_acquire refills, drops stale waiters and grants a PlanningJob only to the head of the queue;
 * would_grant predicts that answer without changing anything. The job limits its own searches
 * through begin_search, and finish adds its counts to the totals. The caller supplies the clock,
 * and no lock is taken here, so calls on one budget must not overlap.
 */
#include "bots/nav/planning_budget.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tf::bots {

namespace {

std::vector<std::pair<ObserverKey, double>>::iterator find_timed_observer(
    std::vector<std::pair<ObserverKey, double>>& entries, const ObserverKey& observer) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == observer; });
}

// last_time_ only moves forward in try_acquire, so an infinite timestamp would stay there until
// reset.
void require_finite_timestamp(double now) {
  if (!std::isfinite(now)) throw std::invalid_argument("planning timestamp must be finite");
}

}  // namespace

// Returns how many expansions the search may use, or 0 when the job is spent. It only counts the
// search; the expansions must be added to the job afterwards, or the remaining allowance does not
// shrink. A maximum of 0 or less still uses up a search.
int PlanningJob::begin_search(int maximum) {
  if (searches >= MAX_SEARCHES_PER_JOB) return 0;
  const std::int64_t remaining = MAX_EXPANSIONS_PER_JOB - expansions;
  if (remaining <= 0) return 0;
  ++searches;
  return static_cast<int>(std::min<std::int64_t>(std::max(0, maximum), remaining));
}

std::string format_budget_snapshot(const BudgetSnapshot& snapshot) {
  std::string out;
  for (const auto& [key, value] : snapshot) {
    if (!out.empty()) out += ", ";
    if (const auto* count = std::get_if<std::int64_t>(&value))
      out += fmt::format("{}={}", key, *count);
    else
      out += fmt::format("{}={:.3f}", key, std::get<double>(value));
  }
  return out;
}

PlanningBudget::PlanningBudget(double requests_per_second, double decision_hz) {
  if (!std::isfinite(requests_per_second) || requests_per_second <= 0.0)
    throw std::invalid_argument("planning rate must be finite and positive");
  if (!std::isfinite(decision_hz) || decision_hz <= 0.0)
    throw std::invalid_argument("decision frequency must be finite and positive");
  configured_rate_ = requests_per_second;
  decision_hz_ = decision_hz;
  requests_per_second_ = requests_per_second;
  burst_ = burst_for(requests_per_second);
  // Two decision periods, but at least one second: 0.5 Hz gives 4 seconds, 10 Hz gives 1.
  stale_seconds_ = std::max(1.0, 2.0 / decision_hz);
  // Starting full lets the first requests through without waiting for a refill.
  credits_ = burst_;
  pending_.reserve(MAX_PENDING_OBSERVERS + 1);
  // try_acquire briefly holds one entry over the limit before it drops the first, hence the extra
  // place.
  last_granted_.reserve(MAX_PENDING_OBSERVERS + 1);
  durations_.reserve(MAX_PROFILE_SAMPLES);
}

// The credits earned in one decision period, rounded up: 25 requests per second at 10 Hz gives 3,
// unless MAX_BURST_JOBS is lower.
int PlanningBudget::burst_for(double rate) const {
  const double jobs = std::ceil(rate / decision_hz_);
  return static_cast<int>(std::max(1.0, std::min(static_cast<double>(MAX_BURST_JOBS), jobs)));
}

// Forgetting last_time_ allows the next clock to start at an earlier time. The counters, the
// duration samples and the scaled rate are kept.
void PlanningBudget::reset() {
  pending_.clear();
  last_granted_.clear();
  last_time_.reset();
  credits_ = burst_;
}

void PlanningBudget::scale_for(std::int64_t bots) {
  const double rate =
      std::max(configured_rate_, REQUESTS_PER_BOT * static_cast<double>(std::max<std::int64_t>(0, bots)));
  if (rate == requests_per_second_) return;
  requests_per_second_ = rate;
  // Credits stay as they are; if the burst shrank, the next timed refill trims the surplus.
  burst_ = burst_for(rate);
}

// Keeps observers that are already queued from going stale, without changing their place. Unknown
// observers are not added.
void PlanningBudget::refresh_waiters(std::span<const ObserverKey> observers, double now) {
  require_finite_timestamp(now);
  for (const ObserverKey& observer : observers) {
    const auto it = find_timed_observer(pending_, observer);
    if (it != pending_.end()) it->second = std::max(now, it->second);
  }
}

void PlanningBudget::cancel(const ObserverKey& observer) {
  const auto it = find_timed_observer(pending_, observer);
  if (it != pending_.end()) pending_.erase(it);
}

std::optional<PlanningJob> PlanningBudget::try_acquire(const ObserverKey& observer, double now) {
  require_finite_timestamp(now);
  ++requested;
  if (last_time_) {
    // A clock that steps back counts as no time passed. Otherwise 0.25 seconds at 8 per second
    // adds 2 credits, up to the burst.
    now = std::max(now, *last_time_);
    credits_ = std::min(static_cast<double>(burst_), credits_ + (now - *last_time_) * requests_per_second_);
  }
  last_time_ = now;

  const double cutoff = now - stale_seconds_;
  const auto stale = [cutoff](const TimedObserver& e) { return e.second < cutoff; };
  const auto expired_count = std::count_if(pending_.begin(), pending_.end(), stale);
  expired += expired_count;
  std::erase_if(pending_, stale);
  std::erase_if(last_granted_, stale);

  // Looked up after the erasures above, which would invalidate the iterator.
  const auto grant = find_timed_observer(last_granted_, observer);
  const auto refuse = [this] {
    ++deferred;
    return std::optional<PlanningJob>{};
  };
  // An observer gets at most one grant per timestamp; this refusal does not put it in the queue.
  if (grant != last_granted_.end() && grant->second == now) return refuse();

  auto waiting = find_timed_observer(pending_, observer);
  if (waiting == pending_.end()) {
    if (pending_.size() >= static_cast<std::size_t>(MAX_PENDING_OBSERVERS)) {
      ++queue_full;
      return refuse();
    }
    pending_.emplace_back(observer, now);
    waiting = pending_.end() - 1;
  } else {
    // Asking again renews the waiter's time but keeps its place.
    waiting->second = now;
  }
  // Only the head may spend a credit, even when several are available. The small tolerance covers
  // rounding, such as ten additions of 0.1 that end just below 1.
  if (waiting != pending_.begin() || credits_ + 1e-9 < 1.0) return refuse();

  pending_.erase(pending_.begin());
  credits_ = std::max(0.0, credits_ - 1.0);
  if (grant != last_granted_.end()) {
    grant->second = now;
  } else {
    last_granted_.emplace_back(observer, now);
    // Renewed grants keep their position, so this drops the entry that was inserted first, not the
    // one granted longest ago.
    if (last_granted_.size() > static_cast<std::size_t>(MAX_PENDING_OBSERVERS))
      last_granted_.erase(last_granted_.begin());
  }
  ++granted;
  return PlanningJob{};
}

bool PlanningBudget::would_grant(const ObserverKey& observer, double now) const {
  double credits = credits_;
  if (last_time_)
    credits = std::min(static_cast<double>(burst_),
                       credits + std::max(0.0, now - *last_time_) * requests_per_second_);
  if (!(credits + 1e-9 >= 1.0)) return false;
  for (const TimedObserver& entry : last_granted_)
    if (entry.first == observer && entry.second == now) return false;
  const double cutoff = now - stale_seconds_;
  // Stale waiters are skipped because try_acquire would erase them; the first live one is the
  // effective head.
  for (const TimedObserver& entry : pending_)
    if (!(entry.second < cutoff)) return entry.first == observer;
  return true;
}

void PlanningBudget::finish(const PlanningJob& job, double seconds) {
  searches += job.searches;
  expansions += job.expansions;
  // The job's counts are already added; only the timing sample is skipped.
  if (!std::isfinite(seconds)) return;
  work_seconds += std::max(0.0, seconds);
  const double milliseconds = std::max(0.0, seconds) * 1000.0;
  if (durations_.size() < static_cast<std::size_t>(MAX_PROFILE_SAMPLES)) {
    durations_.push_back(milliseconds);
  } else {
    // Once full, the buffer is a ring and the oldest sample is overwritten, so the snapshot's p95
    // and maximum cover recent jobs only.
    durations_[durations_next_] = milliseconds;
    durations_next_ = (durations_next_ + 1) % durations_.size();
  }
}

BudgetSnapshot PlanningBudget::snapshot() const {
  std::vector<double> sorted = durations_;
  std::sort(sorted.begin(), sorted.end());
  double p95 = 0.0;
  double maximum = 0.0;
  if (!sorted.empty()) {
    const auto n = static_cast<double>(sorted.size());
    // Nearest-rank percentile as a zero-based index: 50 samples give ceil(47.5) - 1 = 47, the 48th
    // smallest.
    const auto rank = std::max(0.0, std::ceil(0.95 * n) - 1.0);
    p95 = sorted[static_cast<std::size_t>(rank)];
    maximum = sorted.back();
  }
  return {
      {"requested", requested},
      {"granted", granted},
      {"deferred", deferred},
      {"expired", expired},
      {"queue_full", queue_full},
      {"pending", static_cast<std::int64_t>(pending_.size())},
      {"searches", searches},
      {"expansions", expansions},
      {"samples", static_cast<std::int64_t>(durations_.size())},
      {"work_p95_ms", p95},
      {"work_max_ms", maximum},
      {"rate", requests_per_second_},
      {"burst", static_cast<std::int64_t>(burst_)},
  };
}

}  // namespace tf::bots
