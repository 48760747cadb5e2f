#pragma once

// Frames, snapshots and a thread-safe manual clock for the worker host tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bots/records/perception_records.h"
#include "bots/runtime/worker_host.h"

namespace tf::bots::test {

// A manual monotonic clock that another thread may read while the test moves it.
class SharedManualClock final : public Clock {
 public:
  double wall() const override { return 1'767'225'600.0 + monotonic(); }
  double monotonic() const override { return now_.load(); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_{1000.0};
};

// An observer bot of team 2 at `position` with one enemy 8 blocks east. The
// frame's time grows with its id at the brain's default pace (8 Hz), so that
// every frame of one bot is due for a decision.
inline PerceptionFrame host_frame(std::int64_t frame_id, std::int64_t observer_id = 1,
                                  std::int64_t generation = 1, std::int64_t map_epoch = 1, bool alive = true,
                                  Vector3 position = {100.5, 100.5, 197.75}) {
  PlayerSnapshot self;
  self.player_id = observer_id;
  self.generation = generation;
  self.team = 2;
  self.alive = alive;
  self.spawned = true;
  self.position = position;
  self.eye = position;
  self.health = 100;
  self.is_bot = true;
  PlayerSnapshot enemy = self;
  enemy.player_id = observer_id + 100;
  enemy.team = 3;
  enemy.alive = true;
  enemy.position = {position.x + 8.0, position.y, position.z};
  enemy.eye = enemy.position;
  enemy.is_bot = false;
  PerceptionFrame frame;
  frame.frame_id = frame_id;
  frame.map_epoch = map_epoch;
  frame.mode_epoch = 1;
  frame.observer_id = observer_id;
  frame.observer_generation = generation;
  frame.mode_id = "tdm";
  frame.players = {self, enemy};
  frame.created_at = static_cast<double>(frame_id) * 0.125;
  return frame;
}

// A snapshot without map bytes: the worker decides without a map.
inline SnapshotHandle bare_snapshot(std::int64_t map_epoch = 1, std::string name = "bare") {
  auto snapshot = std::make_shared<MapSnapshot>();
  snapshot->map_epoch = map_epoch;
  snapshot->map_name = std::move(name);
  snapshot->mode_id = "tdm";
  return snapshot;
}

// A snapshot that tells when it is freed.
struct TrackedSnapshot {
  explicit TrackedSnapshot(std::int64_t map_epoch, std::size_t noise_bytes = 0) {
    auto snapshot = std::make_unique<MapSnapshot>(*bare_snapshot(map_epoch));
    // Incompressible map bytes make a transfer longer than the child's queue.
    std::mt19937 random(static_cast<std::uint32_t>(map_epoch));
    snapshot->raw_vxl.resize(noise_bytes);
    for (auto& byte : snapshot->raw_vxl) byte = static_cast<std::uint8_t>(random());
    auto signal = std::make_shared<std::promise<void>>();
    freed = signal->get_future();
    handle = SnapshotHandle(snapshot.release(), [signal](const MapSnapshot* held) {
      delete held;
      signal->set_value();
    });
  }
  // Waits for the host to let go of it; the bound only ends a wait that would never end.
  bool released() { return freed.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  bool held() { return freed.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  SnapshotHandle handle;
  std::future<void> freed;
};

// Construct geometry of one model, a ladder of a single cell at every yaw.
inline PrefabGeometryHandle one_cell_ladder() {
  PrefabGeometry ladder;
  ladder.name = "prefab_ladder";
  ladder.block_count = 1;
  for (auto& cells : ladder.cells_by_yaw) cells = {{0, 0, 0}};
  return std::make_shared<const std::vector<PrefabGeometry>>(1, ladder);
}

// Polls a condition for at most `seconds` of real time.
inline bool eventually(const std::function<bool()>& condition, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tf::bots::test
