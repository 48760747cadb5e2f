/*
 * Turns editor requests into lists of map cells on a background thread. submit() queues a snapshot
 * together with a shared result handle, run() takes the entries in arrival order, and
 * prepare_editor_prefab() looks the model up, rotates it and clips it to the map. The shared mutex
 * guards the queue and the stop flag, while the model work runs outside it. The DONE store
 * publishes an outcome, so a caller must see finished() before it reads the result or the failure.
 */
#include "constructs/prefab_preparation.h"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include "base/outliving_threads.h"
#include "voxel/vxl_format.h"

namespace tf {

PreparedEditorPrefab prepare_editor_prefab(PrefabRegistry& registry, const _EditorPacketSnapshot& snapshot) {
  PreparedEditorPrefab prepared;
  const std::shared_ptr<const PrefabModel> model = registry.get(snapshot.prefab_name);
  if (!model) return prepared;
  // Counts the whole model before clipping, so it can be larger than the number of cells returned.
  prepared.block_count = static_cast<int>(model->block_count());
  std::vector<PrefabJobCell> kept;
  for (const voxel::Kv6Point& p : model->get_points()) {
    const PrefabOffset d =
        rotate_point(p.x, p.y, p.z, snapshot.prefab_yaw, snapshot.prefab_pitch, snapshot.prefab_roll);
    const voxel::Cell cell{snapshot.position.x + d[0], snapshot.position.y + d[1],
                           snapshot.position.z + d[2]};
    // A cell outside the map is dropped on its own and the rest of the model survives. The upper
    // bound is exclusive for x and y but inclusive for z, so a cell at WATER_Z is kept.
    if (cell.x < 0 || cell.x >= voxel::MAP_EDGE || cell.y < 0 || cell.y >= voxel::MAP_EDGE || cell.z < 0 ||
        cell.z > voxel::WATER_Z)
      continue;
    if (!snapshot.erase && cell.z == 0) return {{}, prepared.block_count};
    PrefabJobCell row{cell, std::nullopt, false};
    if (!snapshot.erase) row.color = PrefabRgb{p.r, p.g, p.b};
    kept.push_back(row);
  }
  // Stability keeps model order within a layer: rows with z 5, 9, 5 come out as 9, 5, 5 with the
  // two fives in their first order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const PrefabJobCell& a, const PrefabJobCell& b) { return a.cell.z > b.cell.z; });
  prepared.cells = std::move(kept);
  return prepared;
}

EditorPreparationWorker::EditorPreparationWorker(std::shared_ptr<PrefabRegistry> registry)
    : shared_(std::make_shared<Shared>()) {
  shared_->registry = std::move(registry);
  thread_ = start_outliving_thread("construct preparation", [shared = shared_] { run(shared); });
  // Thread names hold 15 characters: "ugc-prefab-prepare" is cut to that.
  pthread_setname_np(thread_.native_handle(), "ugc-prefab-prep");
}

EditorPreparationWorker::~EditorPreparationWorker() {
  stop();
}

std::shared_ptr<EditorPreparation> EditorPreparationWorker::submit(_EditorPacketSnapshot snapshot) {
  auto pending = std::make_shared<EditorPreparation>();
  {
    std::lock_guard lock(shared_->mutex);
    // A request made after stop() gets a cancelled handle that was never queued, so its finished()
    // stays false.
    if (shared_->stopping) {
      pending->cancel();
      return pending;
    }
    shared_->queue.emplace_back(std::move(snapshot), pending);
  }
  shared_->wake.notify_one();
  return pending;
}

void EditorPreparationWorker::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& [snapshot, pending] : shared_->queue) pending->cancel();
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
  // The thread holds its own share of the state, so it may finish the
  // preparation it is running after this object is gone.
  if (thread_.joinable()) thread_.detach();
}

void EditorPreparationWorker::run(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::pair<_EditorPacketSnapshot, std::shared_ptr<EditorPreparation>> next;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) return;
      next = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    EditorPreparation& pending = *next.second;
    // Cancellation is looked at once, before the work starts; a later cancel() does not interrupt
    // it.
    if (pending.cancelled()) continue;
    try {
      pending.result_ = prepare_editor_prefab(*shared->registry, next.first);
    } catch (const std::exception& error) {
      pending.failure_ = error.what();
    } catch (...) {
      pending.failure_ = "unknown error";
    }
    // The release store pairs with the acquire load in finished() and makes result_ or failure_
    // visible to the polling thread. It runs after a failure too, which then shows as finished
    // without a result.
    pending.state_.store(EditorPreparation::DONE, std::memory_order_release);
  }
}

}  // namespace tf
