#pragma once

// A bot director over the mode harness's real server, with a worker host
// that only records what the director asks of it.

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bots/runtime/bot_services.h"
#include "bots/runtime/worker_host.h"
#include "support/mode_harness.h"

namespace tf::test {

class RecordingWorkerHost final : public bots::WorkerHost {
 public:
  struct Change {
    bots::VoxelChange change;
    std::int64_t map_epoch = 0;
    std::int64_t topology_version = 0;
  };

  void start(bots::SnapshotHandle snapshot) override {
    if (failing_starts > 0) {
      --failing_starts;
      throw std::runtime_error("previous AI thread is still shutting down");
    }
    latest_map = snapshot;
    starts.push_back(std::move(snapshot));
    changes_at_last_map = changes.size();
  }
  void request_stop() override {
    ++stops_asked;
    if (on_stop_asked) on_stop_asked();
  }
  void close(double) override { ++closes; }
  void publish_map(bots::SnapshotHandle snapshot) override {
    latest_map = snapshot;
    maps.push_back(std::move(snapshot));
    changes_at_last_map = changes.size();
  }
  void publish_prefab_geometry(bots::PrefabGeometryHandle geometry) override {
    geometries.push_back(std::move(geometry));
  }
  void discard_timeline() override { ++discards; }
  void request_restart() override { ++restarts; }
  void publish_world_change(const bots::VoxelChange& change, std::int64_t map_epoch,
                            std::int64_t topology_version) override {
    changes.push_back({change, map_epoch, topology_version});
  }
  bool snapshot_required() const override { return false; }
  bool submit_frame(bots::PerceptionFrame frame) override {
    frames.push_back(std::move(frame));
    if (on_frame) on_frame(frames.back());
    return true;
  }
  std::vector<bots::BotIntent> drain_intents(int limit) override {
    std::vector<bots::BotIntent> out;
    while (!intents.empty() && static_cast<int>(out.size()) < limit) {
      out.push_back(intents.front());
      intents.pop_front();
    }
    return out;
  }
  bots::WorkerStatus status() const override { return worker_status; }

  std::vector<bots::SnapshotHandle> starts;
  std::vector<bots::SnapshotHandle> maps;
  std::vector<bots::PrefabGeometryHandle> geometries;
  std::vector<Change> changes;
  // The map last started or published, and how many changes there were
  // then: the worker applies only those that follow it.
  bots::SnapshotHandle latest_map;
  std::size_t changes_at_last_map = 0;
  std::deque<bots::BotIntent> intents;
  std::vector<bots::PerceptionFrame> frames;
  // Runs after each submitted frame (a test may move the clock here).
  std::function<void(const bots::PerceptionFrame&)> on_frame;
  bots::WorkerStatus worker_status;
  // The next this many starts fail, as a host whose last thread has not ended does.
  int failing_starts = 0;
  int stops_asked = 0;
  std::function<void()> on_stop_asked;
  int closes = 0;
  int discards = 0;
  int restarts = 0;
};

// The harness with its own [bots] settings and a director installed as the
// server's (not started).
struct DirectorHarness {
  explicit DirectorHarness(const std::function<void(ServerConfig&)>& configure = {},
                           ModeHarness::Options options = {})
      : h(with_bots(std::move(options), configure)) {
    auto owned_host = std::make_unique<RecordingWorkerHost>();
    host = owned_host.get();
    auto owned = std::make_unique<BotDirector>(*h.server, std::move(owned_host));
    director = owned.get();
    h.server->bots = std::move(owned);
  }

  static ModeHarness::Options with_bots(ModeHarness::Options options,
                                        const std::function<void(ServerConfig&)>& configure) {
    options.configure = [configure](ServerConfig& config) {
      config.bots.configured = true;
      config.bots.enabled = true;
      config.bots.seed = 11;
      config.max_players = 24;
      if (configure) configure(config);
    };
    return options;
  }

  BotConfig& settings() { return h.server->config.bots; }
  double now() const { return h.clock.monotonic(); }
  // A population pass now, whatever its schedule.
  void populate() {
    director->request_population_refresh();
    director->_maintain_population(now());
  }

  ModeHarness h;
  RecordingWorkerHost* host = nullptr;
  BotDirector* director = nullptr;
};

}  // namespace tf::test
