// The worker's brain over a recorded match: 60 s of perception frames of 32
// bots (16 a side, tdm, perception and decisions at 8 Hz) on the generated
// battlefield map, replayed through the process worker's own batch step in
// one thread. The director builds its player cache over a few ticks and
// sends dead bots nothing, so a bot's frames come somewhat slower than 8 Hz;
// the rate recorded is printed.
//
// Recording: a real server object runs the match in process on a manual
// clock (60 s of game time at its tick rate), with the director's worker host
// replaced by one that records every record the director hands it (the map
// snapshot cut into its transfer chunks, the coalesced terrain changes and
// the frames) as the batches a worker would read, and decides each batch at
// once on its own brain so that the bots play. The recording is kept in the
// worker's record encoding; with TF_BRAIN_REPLAY_FILE set it is read from that
// file when the file exists and written there otherwise.
//
// Replay: a fresh world and brain take every batch as the worker does
// (decode, snapshot reassembly, then the batch step with its planning budget,
// pacing and pipeline). Targets: a decision at most 0.5 ms mean and 10 ms p99
// ("decision_mean_ms", "decision_p99_ms"), route search at least 1 M
// expansions per second of planning work ("expansions_per_s"), and every batch
// answered well within the worker's 5 s lease ("batch_max_ms"). The split of
// decision time by pipeline stage is printed beside them.
//
// Bypassed real costs: no ENet and no network, no process pipe (no socket, no
// credits, no heartbeat or intent encoding), and no other thread competes for
// the core; the bench times what the worker's own thread spends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "bench_support.h"
#include "bots/brain/brain_stage_profile.h"
#include "bots/brain/worker_decisions.h"
#include "bots/brain/worker_loop.h"
#include "bots/records/snapshot_transport.h"
#include "bots/runtime/bot_director.h"
#include "bots/runtime/worker_host.h"
#include "core/server.h"
#include "core/tick_scheduler.h"
#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace {

using tf::bots::Bytes;
using tf::bots::WorkerInput;

constexpr int BOT_COUNT = 32;
constexpr double RECORDED_SECONDS = 60.0;
constexpr double FRAME_HZ = 8.0;
constexpr double LEASE_SECONDS = 5.0;
constexpr char MAP_NAME[] = "BenchBattlefield";
// The worker's settings, the same for the recording and the replay.
constexpr tf::bots::WorkerSettings WORKER_SETTINGS{
    .seed = 81, .decision_hz = FRAME_HZ, .path_requests_per_second = 24.0};

// Each batch: the encoded records a worker reads in one go.
using EncodedBatch = std::vector<Bytes>;

struct Recording {
  std::vector<EncodedBatch> batches;
  std::int64_t frames = 0;
  std::int64_t changed_cells = 0;
  std::int64_t bots = 0;
};

// ------------------------------------------------------------------ the recording host

// Stands in for the worker host: keeps what the director sends until the
// director next asks for intents, then decides it as one batch (as the
// worker would) and records that batch.
class RecordingHost final : public tf::bots::WorkerHost {
 public:
  RecordingHost(Recording& out, const tf::bots::WorkerSettings& settings, const tf::Clock& clock)
      : out_(out),
        world_(tf::bots::PlanningBudget(settings.path_requests_per_second, settings.decision_hz)),
        brain_(world_, settings.decision_hz, clock) {}

  void start(tf::bots::SnapshotHandle snapshot) override { publish_map(std::move(snapshot)); }
  void close(double) override {}
  void publish_map(tf::bots::SnapshotHandle snapshot) override {
    pending_.clear();
    changes_.clear();
    for (WorkerInput& record : tf::bots::encode_map_snapshot(*snapshot, ++transfer_id_).messages())
      pending_.push_back(std::move(record));
  }
  void publish_prefab_geometry(tf::bots::PrefabGeometryHandle geometry) override {
    if (geometry) pending_.push_back(tf::bots::PrefabGeometryUpdate{*geometry});
  }
  void discard_timeline() override {
    frames_.clear();
    intents_.clear();
  }
  void publish_world_change(const tf::bots::VoxelChange& change, std::int64_t map_epoch,
                            std::int64_t topology_version) override {
    changes_[{change.x, change.y, change.z}] = change;
    change_epoch_ = map_epoch;
    change_version_ = topology_version;
  }
  bool snapshot_required() const override { return false; }
  bool submit_frame(tf::bots::PerceptionFrame frame) override {
    frames_.push_back(std::move(frame));
    return true;
  }
  std::vector<tf::bots::BotIntent> drain_intents(int limit) override {
    decide_pending();
    std::vector<tf::bots::BotIntent> out;
    while (!intents_.empty() && static_cast<int>(out.size()) < limit) {
      out.push_back(std::move(intents_.front()));
      intents_.pop_front();
    }
    return out;
  }
  tf::bots::WorkerStatus status() const override {
    tf::bots::WorkerStatus status;
    status.running = true;
    return status;
  }

 private:
  void decide_pending() {
    if (!changes_.empty()) {
      tf::bots::WorldDelta delta{change_epoch_, change_version_, {}};
      for (const auto& [cell, change] : changes_) delta.changed_cells.push_back(change);
      out_.changed_cells += static_cast<std::int64_t>(delta.changed_cells.size());
      pending_.push_back(std::move(delta));
      changes_.clear();
    }
    for (tf::bots::PerceptionFrame& frame : frames_) pending_.push_back(std::move(frame));
    out_.frames += static_cast<std::int64_t>(frames_.size());
    frames_.clear();
    if (pending_.empty()) return;
    EncodedBatch encoded;
    for (const WorkerInput& record : pending_) encoded.push_back(tf::bots::encode_worker_input(record));
    out_.batches.push_back(std::move(encoded));
    std::vector<WorkerInput> assembled = assembler_.consume(std::move(pending_));
    pending_.clear();
    for (tf::bots::BotIntent& intent : tf::bots::_process_worker_batch(world_, brain_, assembled).second)
      intents_.push_back(std::move(intent));
  }

  Recording& out_;
  tf::bots::SimpleVoxelWorld world_;
  tf::bots::SimpleBotBrain brain_;
  tf::bots::MapSnapshotAssembler assembler_;
  std::int64_t transfer_id_ = 0;
  std::vector<WorkerInput> pending_;
  std::vector<tf::bots::PerceptionFrame> frames_;
  std::unordered_map<tf::bots::VoxelCoordinate, tf::bots::VoxelChange, tf::bots::VoxelCellHash> changes_;
  std::int64_t change_epoch_ = 0;
  std::int64_t change_version_ = 0;
  std::deque<tf::bots::BotIntent> intents_;
};

// A tdm match of 32 bots on the battlefield, stepped tick by tick on a manual clock.
Recording record_match(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "maps");
  {
    const tf::voxel::Bytes file = tf::voxel::generate_map_file(tf::voxel::MapKind::battlefield);
    std::ofstream out(root / "maps" / (std::string(MAP_NAME) + ".vxl"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  tf::ServerConfig config;
  config.plugins_enabled = false;
  config.maps_path = (root / "maps").string();
  config.bans_path = (root / "bans.json").string();
  config.default_map = MAP_NAME;
  config.default_mode = "tdm";
  config.max_players = BOT_COUNT + config.bots.reserve_human_slots;
  config.bots.configured = true;
  config.bots.enabled = true;
  config.bots.seed = WORKER_SETTINGS.seed;
  config.bots.population_mode = "fixed";
  config.bots.max_bots = BOT_COUNT;
  config.bots.perception_hz = FRAME_HZ;
  config.bots.decision_hz = WORKER_SETTINGS.decision_hz;
  config.bots.path_requests_per_second = static_cast<int>(WORKER_SETTINGS.path_requests_per_second);

  Recording recording;
  tf::ManualClock clock;
  {
    tf::TumbleforgeServer server(config, clock);
    server.running = true;
    if (!server.world_manager->load_map(server.config.map_name()))
      throw std::runtime_error("the battlefield map did not load");
    const std::optional<std::string> mode = tf::canonical_mode_code(server.config.game_mode());
    if (!mode) throw std::runtime_error("no tdm mode");
    server.mode = tf::get_mode_class(*mode)->create(server);
    server.mode->on_mode_start();

    server.bots = std::make_unique<tf::BotDirector>(
        server, std::make_unique<RecordingHost>(recording, WORKER_SETTINGS, clock));
    server.bots->start();
    const double until = clock.monotonic() + RECORDED_SECONDS;
    while (clock.monotonic() < until) {
      clock.advance(server.tick_interval);
      server.simulation_runtime->advance();
    }
    recording.bots = static_cast<std::int64_t>(server.bots->bots.size());
    server.bots->close();
    server.bots.reset();
    server.running = false;
    server._stopping = true;
    server.mode.reset();
  }
  return recording;
}

// ------------------------------------------------------------------ the recording file

// "TFBRPL01", u32 bots, u32 changed cells, u32 batches, then per batch a u32
// record count and per record a u32 length and the record's bytes; numbers
// little-endian.
constexpr char FILE_MAGIC[8] = {'T', 'F', 'B', 'R', 'P', 'L', '0', '1'};

void save_recording(const std::filesystem::path& path, const Recording& recording) {
  tf::protocol::ByteWriter out;
  out.write({reinterpret_cast<const std::uint8_t*>(FILE_MAGIC), sizeof FILE_MAGIC});
  out.write_uint32(static_cast<std::uint32_t>(recording.bots));
  out.write_uint32(static_cast<std::uint32_t>(recording.changed_cells));
  out.write_uint32(static_cast<std::uint32_t>(recording.batches.size()));
  for (const EncodedBatch& batch : recording.batches) {
    out.write_uint32(static_cast<std::uint32_t>(batch.size()));
    for (const Bytes& record : batch) {
      out.write_uint32(static_cast<std::uint32_t>(record.size()));
      out.write(record);
    }
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.get_data().data()), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("the recording could not be written");
}

// Every count and length is checked against the bytes left: a short or
// damaged file throws instead of reading past its end.
Recording load_recording(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  tf::protocol::ByteReader in(bytes);
  try {
    const Bytes magic = in.read(sizeof FILE_MAGIC);
    if (!std::equal(magic.begin(), magic.end(), FILE_MAGIC)) throw std::runtime_error("not a brain replay recording");
    Recording recording;
    recording.bots = in.read_uint32();
    recording.changed_cells = in.read_uint32();
    const std::uint32_t batches = in.read_uint32();
    for (std::uint32_t b = 0; b < batches; ++b) {
      const std::uint32_t records = in.read_uint32();
      EncodedBatch batch;
      for (std::uint32_t r = 0; r < records; ++r) {
        Bytes record = in.read(in.read_uint32());
        if (record.size() > 1 && record[1] == static_cast<std::uint8_t>(tf::bots::RecordTag::PERCEPTION_FRAME))
          ++recording.frames;
        batch.push_back(std::move(record));
      }
      recording.batches.push_back(std::move(batch));
    }
    return recording;
  } catch (const tf::protocol::NoDataLeft&) {
    throw std::runtime_error("the recording is cut short");
  }
}

Recording recording_for_run(const std::filesystem::path& root) {
  const char* file = std::getenv("TF_BRAIN_REPLAY_FILE");
  if (file != nullptr && *file != '\0' && std::filesystem::exists(file)) return load_recording(file);
  Recording recording = record_match(root);
  if (file != nullptr && *file != '\0') save_recording(file, recording);
  return recording;
}

// ------------------------------------------------------------------ the replay

void BM_BrainReplayBattlefield32(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tf-brain-replay-bench-" + std::to_string(::getpid()));
  const Recording recording = recording_for_run(root);
  std::filesystem::remove_all(root);

  const tf::Clock& clock = tf::system_clock();
  for (auto _ : state) {
    tf::bots::SimpleVoxelWorld world(
        tf::bots::PlanningBudget(WORKER_SETTINGS.path_requests_per_second, WORKER_SETTINGS.decision_hz));
    tf::bots::SimpleBotBrain brain(world, WORKER_SETTINGS.decision_hz);
    tf::bots::BrainStageProfile stages(clock);
    brain.stage_profile = &stages;
    tf::bots::MapSnapshotAssembler assembler;
    tf::bots::DecisionTiming timing(static_cast<std::size_t>(recording.frames) + 1);
    double batch_max = 0.0;
    double first_batch = 0.0;
    double frame_batch_max = 0.0;  // the batches after the map's
    std::int64_t intents = 0;
    const double started = clock.monotonic();
    for (const EncodedBatch& encoded : recording.batches) {
      const double batch_started = clock.monotonic();
      std::vector<WorkerInput> batch;
      batch.reserve(encoded.size());
      for (const Bytes& record : encoded) batch.push_back(tf::bots::decode_worker_input(record));
      const std::vector<WorkerInput> assembled = tf::bots::assemble_worker_batch(assembler, std::move(batch));
      intents += static_cast<std::int64_t>(
          tf::bots::_process_worker_batch(world, brain, assembled, &timing).second.size());
      const double batch_seconds = clock.monotonic() - batch_started;
      if (&encoded == &recording.batches.front())
        first_batch = batch_seconds;
      else
        frame_batch_max = std::max(frame_batch_max, batch_seconds);
      batch_max = std::max(batch_max, batch_seconds);
    }
    const double replay_seconds = clock.monotonic() - started;

    const tf::bots::PlanningBudget& budget = *world.planning_budget();
    const double decision_seconds = timing.mean_ms() * static_cast<double>(timing.count()) / 1000.0;
    double staged_seconds = 0.0;
    for (double seconds : stages.seconds) staged_seconds += seconds;
    state.counters["bots"] = static_cast<double>(recording.bots);
    state.counters["frames"] = static_cast<double>(recording.frames);
    state.counters["batches"] = static_cast<double>(recording.batches.size());
    state.counters["decisions"] = static_cast<double>(timing.count());
    state.counters["intents"] = static_cast<double>(intents);
    state.counters["decision_mean_ms"] = timing.mean_ms();
    state.counters["decision_p99_ms"] = timing.p99_ms();
    state.counters["decision_max_ms"] = timing.max_ms();
    state.counters["batch_max_ms"] = batch_max * 1000.0;
    state.counters["map_batch_ms"] = first_batch * 1000.0;
    state.counters["frame_batch_max_ms"] = frame_batch_max * 1000.0;
    state.counters["searches"] = static_cast<double>(budget.searches);
    state.counters["expansions"] = static_cast<double>(budget.expansions);
    state.counters["expansions_per_s"] =
        budget.work_seconds > 0.0 ? static_cast<double>(budget.expansions) / budget.work_seconds : 0.0;
    state.counters["replay_s"] = replay_seconds;

    const double frame_rate = recording.bots > 0 ? static_cast<double>(recording.frames) /
                                                       static_cast<double>(recording.bots) / RECORDED_SECONDS
                                                 : 0.0;
    std::printf(
        "\nRecorded: %lld bots, %lld frames (%.2f per bot and second) in %zu batches, %lld changed cells\n",
        static_cast<long long>(recording.bots), static_cast<long long>(recording.frames), frame_rate,
        recording.batches.size(), static_cast<long long>(recording.changed_cells));
    std::printf("Decisions: %s\n", timing.format().c_str());
    std::printf(
        "Batches: max %.3f ms (lease %.0f s); the map's batch %.3f ms, the slowest after it %.3f ms\n",
        batch_max * 1000.0, LEASE_SECONDS, first_batch * 1000.0, frame_batch_max * 1000.0);
    std::printf(
        "Route search: %lld searches, %lld expansions in %.3f s of planning work = %.0f per second\n",
        static_cast<long long>(budget.searches), static_cast<long long>(budget.expansions),
        budget.work_seconds,
        budget.work_seconds > 0.0 ? static_cast<double>(budget.expansions) / budget.work_seconds : 0.0);
    std::printf("Decision time by stage (of %.3f s):\n", decision_seconds);
    for (std::size_t i = 0; i < tf::bots::BRAIN_STAGE_COUNT; ++i) {
      const double share = decision_seconds > 0.0 ? 100.0 * stages.seconds[i] / decision_seconds : 0.0;
      std::printf("  %-13s %9.3f ms %5.1f%% over %lld entries\n",
                  std::string(tf::bots::brain_stage_name(static_cast<tf::bots::BrainStage>(i))).c_str(),
                  stages.seconds[i] * 1000.0, share, static_cast<long long>(stages.entries[i]));
    }
    const double rest = std::max(0.0, decision_seconds - staged_seconds);
    std::printf("  %-13s %9.3f ms %5.1f%%\n", "rest", rest * 1000.0,
                decision_seconds > 0.0 ? 100.0 * rest / decision_seconds : 0.0);
    if (recording.frames == 0)
      state.SkipWithError("the match recorded no frame");
    else if (batch_max > LEASE_SECONDS)
      state.SkipWithError("a batch took longer than the worker's lease");
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_BrainReplayBattlefield32)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
