#pragma once

// Construct placement. A placeholder until the world subsystem provides it.

#include <filesystem>
#include <vector>

namespace tf {

class TumbleforgeServer;

// Replaces the folders in which construct models are looked up.
inline void configure_prefab_search_dirs(const std::vector<std::filesystem::path>&) {}

class PrefabActionService {
 public:
  // Defers every commit to tick() when the server already has its tick scheduler.
  PrefabActionService(TumbleforgeServer& server, bool deferred) : server_(server), deferred_(deferred) {}
  // Commits queued construct placements within the per-tick budgets; answers cells committed.
  int tick() { return 0; }
  void close() {}
  bool deferred() const { return deferred_; }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
  bool deferred_;
};

}  // namespace tf
