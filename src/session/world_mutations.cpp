/*
 * Queues edits as records with an apply and a cancel callback and commits them later, as far as
 * owners and budgets allow. enqueue refuses when full, commit_ready runs, defers or expires what
 * waits, and the cancel methods clear one owner or the whole queue. A record is already out of the
 * queue when its callback runs.
 */
#include "session/world_mutations.h"

#include <algorithm>
#include <utility>

#include "core/server.h"
#include "player/player.h"
#include "runtime/metrics.h"

namespace tf {

void WorldMutationService::run_cancel(PendingWorldMutation& mutation) {
  if (mutation.cancel) mutation.cancel();
}

bool WorldMutationService::enqueue(PendingWorldMutation mutation) {
  const std::size_t limit = static_cast<std::size_t>(std::max(1, server_.config.world_mutation_queue_limit));
  if (_pending.size() >= limit) {
    run_cancel(mutation);
    if (server_.metrics != nullptr) ++server_.metrics->rejected_world_mutations;
    return false;
  }
  _pending.push_back(std::move(mutation));
  if (server_.metrics != nullptr) {
    auto& peak = server_.metrics->world_mutation_queue_peak;
    peak = std::max<std::int64_t>(peak, static_cast<std::int64_t>(_pending.size()));
  }
  return true;
}

bool WorldMutationService::owner_ready(const PendingWorldMutation& mutation) const {
  auto found = server_.players.find(mutation.owner_id);
  // Precondition: the owner exists, which commit_ready checks first. A bot has no client frame to
  // wait for.
  const Player& owner = *found->second;
  if (owner.is_bot) return true;
  return owner.last_applied_input_loop.has_value() && *owner.last_applied_input_loop >= mutation.action_loop;
}

int WorldMutationService::commit_ready() {
  if (_pending.empty()) return 0;
  const auto& config = server_.config;
  const int mutation_budget = std::max(1, config.world_mutation_batch_limit);
  const long long cell_budget = std::max(1, config.world_mutation_cell_budget);
  const long long timeout = std::max(1, config.world_mutation_timeout_ticks);
  // Fixed before the loop, because deferred records go to the back; a pass looks at a waiting
  // record at most once and leaves the deferred ones in their old order.
  const std::size_t depth = _pending.size();
  int commits = 0;
  long long cells = 0;
  for (std::size_t i = 0; i < depth && !_pending.empty(); ++i) {
    PendingWorldMutation mutation = std::move(_pending.front());
    _pending.pop_front();
    auto owner = server_.players.find(mutation.owner_id);
    // Expiry is tested before readiness: queued at tick 100 with a timeout of 60, a record is
    // cancelled at 160 even if its owner is ready.
    if (owner == server_.players.end() || !owner->second ||
        server_.loop_count - mutation.enqueued_tick >= timeout) {
      if (server_.metrics != nullptr) ++server_.metrics->expired_world_mutations;
      run_cancel(mutation);
      continue;
    }
    // A record too large for what is left waits while smaller ones may pass: with 90 of 100 cells
    // used, 20 cells wait and 10 commit.
    const bool over_budget = commits >= mutation_budget || cells + mutation.cell_count > cell_budget;
    if (!owner_ready(mutation) || over_budget) {
      _pending.push_back(std::move(mutation));
      continue;
    }
    ++commits;
    cells += mutation.cell_count;
    if (server_.metrics != nullptr) ++server_.metrics->committed_world_mutations;
    if (mutation.apply) mutation.apply();
  }
  return commits;
}

int WorldMutationService::cancel_owner(int owner_id) {
  std::deque<PendingWorldMutation> kept;
  std::deque<PendingWorldMutation> cancelled;
  while (!_pending.empty()) {
    PendingWorldMutation mutation = std::move(_pending.front());
    _pending.pop_front();
    (mutation.owner_id == owner_id ? cancelled : kept).push_back(std::move(mutation));
  }
  // The queue is whole again before the first cancel runs, so a callback that reads it sees a
  // consistent state.
  _pending = std::move(kept);
  for (PendingWorldMutation& mutation : cancelled) run_cancel(mutation);
  return static_cast<int>(cancelled.size());
}

void WorldMutationService::cancel_all() {
  while (!_pending.empty()) {
    PendingWorldMutation mutation = std::move(_pending.front());
    _pending.pop_front();
    run_cancel(mutation);
  }
}

}  // namespace tf
