#pragma once

// The map creator's preparation worker: one thread that loads and rotates the
// model of an editor request, so the gameplay thread never waits for a model.
// It receives an immutable snapshot and hands back a new cell list; the
// gameplay thread polls each result without blocking.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "constructs/prefab_geometry.h"

namespace tf {

struct _EditorPacketSnapshot {
  std::string prefab_name;
  voxel::Cell position;
  int prefab_yaw = 0;
  int prefab_pitch = 0;
  int prefab_roll = 0;
  PrefabRgb color{};
  bool erase = false;
};

// One row of a job: the cell, its colour (none for an erase) and whether the
// wallet paid for it.
struct PrefabJobCell {
  voxel::Cell cell;
  std::optional<PrefabRgb> color;
  bool charged = false;
};

struct PreparedEditorPrefab {
  std::vector<PrefabJobCell> cells;  // deepest layer first
  int block_count = 0;
};

// Rotates the model of the snapshot to its anchor: cells inside the map,
// deepest layer first, model order within a layer. A build with a cell at
// z 0 prepares no cells. Reads only the snapshot and the registry.
PreparedEditorPrefab prepare_editor_prefab(PrefabRegistry& registry, const _EditorPacketSnapshot& snapshot);

// The pending result of one preparation.
class EditorPreparation {
 public:
  bool finished() const { return state_.load(std::memory_order_acquire) == DONE; }
  // Only after finished(): the result, or the failure text.
  const std::optional<PreparedEditorPrefab>& result() const { return result_; }
  // Moves the result out, so a large model's cells are not copied on the gameplay thread.
  PreparedEditorPrefab take_result() { return std::move(*result_); }
  const std::string& failure() const { return failure_; }
  // A preparation that has not started never runs.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class EditorPreparationWorker;
  static constexpr int WAITING = 0;
  static constexpr int DONE = 1;
  std::atomic<int> state_{WAITING};
  std::atomic<bool> cancelled_{false};
  std::optional<PreparedEditorPrefab> result_;
  std::string failure_;
};

class EditorPreparationWorker {
 public:
  explicit EditorPreparationWorker(std::shared_ptr<PrefabRegistry> registry);
  // Stops without waiting for a running preparation (see stop()).
  ~EditorPreparationWorker();
  EditorPreparationWorker(const EditorPreparationWorker&) = delete;
  EditorPreparationWorker& operator=(const EditorPreparationWorker&) = delete;

  std::shared_ptr<EditorPreparation> submit(_EditorPacketSnapshot snapshot);
  // Cancels what has not started and lets the thread end on its own after
  // the preparation it is running, if any.
  void stop();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<_EditorPacketSnapshot, std::shared_ptr<EditorPreparation>>> queue;
    bool stopping = false;
    std::shared_ptr<PrefabRegistry> registry;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tf
