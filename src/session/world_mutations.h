#pragma once

// Client terrain edits wait here between validation and commit. The retail
// client replays its own recorded movement against the map it had before an
// edit's echo arrived, so an edit becomes real only once the owner's
// simulated input has reached the client frame that sent it; the commit then
// runs in the tick phase after player physics.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace tf {

class TumbleforgeServer;

// One validated, already charged edit. `apply` commits it, `cancel` gives
// back what validation reserved and corrects the client; exactly one of the
// two runs, once.
struct PendingWorldMutation {
  int owner_id = 0;
  long long action_loop = 0;  // client frame label of the request, at least 0
  long long enqueued_tick = 0;
  std::string kind;    // "block_build", "block_line" or "block_destroy"
  int cell_count = 0;  // cells charged to the per-tick cell budget
  std::function<void()> apply;
  std::function<void()> cancel;
};

class WorldMutationService {
 public:
  explicit WorldMutationService(TumbleforgeServer& server) : server_(server) {}

  // False when the queue was full; the record was then cancelled at once.
  bool enqueue(PendingWorldMutation mutation);
  // Commits the records whose owner is ready, within the per-tick budgets;
  // answers how many committed.
  int commit_ready();
  // Cancels every record of one owner. Must run before the id can be reused:
  // a record also holds the player object, which the id cannot prove.
  int cancel_owner(int owner_id);
  void cancel_all();
  std::size_t pending_count() const { return _pending.size(); }

 private:
  bool owner_ready(const PendingWorldMutation& mutation) const;
  void run_cancel(PendingWorldMutation& mutation);

  TumbleforgeServer& server_;
  std::deque<PendingWorldMutation> _pending;
};

}  // namespace tf
