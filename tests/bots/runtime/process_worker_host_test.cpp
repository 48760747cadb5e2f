#include "bots/runtime/process_worker_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/child_spawn.h"
#include "bots/records/worker_channel.h"
#include "support/harness.h"
#include "worker_host_fixtures.h"

namespace tf::bots {
namespace {

using test::bare_snapshot;
using test::eventually;
using test::host_frame;
using test::one_cell_ladder;
using test::SharedManualClock;
using test::TrackedSnapshot;

ProcessHostOptions child_options(const Clock& clock, std::vector<std::string> switches = {}) {
  ProcessHostOptions options;
  options.clock = &clock;
  options.worker_program = TF_WORKER_PROGRAM;
  options.extra_arguments = std::move(switches);
  return options;
}

// Waits for a running child other than `previous` and answers its pid.
std::int64_t next_child(const AIWorkerSupervisor& host, std::int64_t previous = -1) {
  std::int64_t pid = -1;
  eventually([&] {
    const WorkerStatus status = host.status();
    if (!status.running || !status.process_id || *status.process_id == previous) return false;
    pid = *status.process_id;
    return true;
  });
  return pid;
}

// Waits until the child has taken in the current snapshot.
bool snapshot_delivered(const AIWorkerSupervisor& host) {
  return eventually([&] {
    const WorkerStatus status = host.status();
    return status.running && status.last_heartbeat_batch_id >= 1 && !status.awaiting_snapshot_transfer_id;
  });
}

TEST(ProcessWorkerHost, GameplaySideQueuesAreBoundedWithoutAChild) {
  AIWorkerSupervisor host;
  EXPECT_FALSE(host.recover_if_stopped());
  for (int bot = 0; bot < 64; ++bot) EXPECT_TRUE(host.submit_frame(host_frame(bot + 1, bot)));
  EXPECT_TRUE(host.submit_frame(host_frame(100, 5)));  // replaces bot 5's frame without a drop
  EXPECT_EQ(host.status().dropped_frames, 0);
  EXPECT_TRUE(host.submit_frame(host_frame(101, 64)));  // a 65th bot pushes out bot 0
  WorkerStatus status = host.status();
  EXPECT_EQ(status.dropped_frames, 1);
  EXPECT_EQ(status.queued_frames, 64);
  EXPECT_EQ(status.intent_silence_seconds, 0.0);
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(host.drain_intents(-1).empty());

  host.publish_map(bare_snapshot(3));
  EXPECT_EQ(host.status().queued_frames, 0);
  for (int i = 0; i < TERRAIN_REBASE_THRESHOLD - 1; ++i)
    host.publish_world_change({i % 512, i / 512, 9, true}, 3, 1);
  EXPECT_FALSE(host.snapshot_required());
  host.publish_world_change({0, 0, 9, false}, 3, 2);
  EXPECT_FALSE(host.snapshot_required());
  host.publish_world_change({0, 0, 10, true}, 3, 2);
  EXPECT_TRUE(host.snapshot_required());
  EXPECT_EQ(host.status().pending_terrain_cells, TERRAIN_REBASE_THRESHOLD);
}

TEST(ProcessWorkerHost, ChildAnswersFramesAndHandsBackCredits) {
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock));
  host.start(bare_snapshot());
  ASSERT_GT(next_child(host), 0);
  ASSERT_TRUE(snapshot_delivered(host));
  // Well over both queues' sizes: the child must hand credits back for this to flow.
  std::vector<BotIntent> intents;
  std::int64_t frame_id = 0;
  for (int round = 0; round < 5; ++round) {
    for (int bot = 0; bot < 60; ++bot) host.submit_frame(host_frame(++frame_id, bot));
    ASSERT_TRUE(eventually([&] {
      for (BotIntent& intent : host.drain_intents(64)) intents.push_back(std::move(intent));
      // The acknowledgement can overtake the last intents on the bridge: wait for every answer.
      return host.status().last_acknowledged_frame_id == frame_id && host.status().queued_intents == 0 &&
             intents.size() == static_cast<std::size_t>(frame_id);
    }));
  }
  EXPECT_EQ(intents.size(), 300u);
  EXPECT_EQ(intents.back().debug_role, "idle_no_goal");  // no map: no sight line, no goal
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.dropped_intents, 0);
  EXPECT_EQ(status.last_heartbeat_frame_id, frame_id);
  EXPECT_FALSE(status.awaiting_frame_id.has_value());
  EXPECT_EQ(status.snapshot_rejections, 0);
  host.close();
  EXPECT_FALSE(host.status().running);
  EXPECT_FALSE(host.status().process_id.has_value());
  EXPECT_FALSE(host.recover_if_stopped());
}

// Points this process's standard error at a pipe nobody reads, filled to
// the brim, for the object's life: a console that takes nothing (a pager
// left on one screen, a terminal stopped with Ctrl-S).
class FullConsole {
 public:
  FullConsole() {
    if (::pipe(ends_) != 0) return;
    ::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends_[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(ends_[1], F_SETFL, 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends_[1], STDERR_FILENO);
  }
  ~FullConsole() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    for (const int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  FullConsole(const FullConsole&) = delete;
  FullConsole& operator=(const FullConsole&) = delete;
  bool ready() const { return saved_ >= 0; }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

// A worker started while the server's console takes nothing loads its map
// and decides: its log lines go to the bridge, never to the console, and
// reach the server's log under its mark.
TEST(ProcessWorkerHost, AWorkerStartedWhileTheConsoleIsFullRunsAndDecides) {
  tf::test::LogCapture capture;
  const FullConsole console;
  ASSERT_TRUE(console.ready());
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock));
  host.start(bare_snapshot());
  const std::int64_t pid = next_child(host);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(snapshot_delivered(host));
  std::vector<BotIntent> intents;
  for (int bot = 0; bot < 4; ++bot) host.submit_frame(host_frame(bot + 1, bot));
  ASSERT_TRUE(eventually([&] {
    for (BotIntent& intent : host.drain_intents(64)) intents.push_back(std::move(intent));
    return intents.size() == 4u;
  }));
  const std::string mark = "TumbleforgeAI[" + std::to_string(pid) + "].bots.worker";
  EXPECT_TRUE(eventually([&] {
    for (const LogRecord& record : capture.records()) {
      if (record.logger == mark && record.message.starts_with("AI worker loaded map")) return true;
    }
    return false;
  })) << "the worker's line did not reach the log";
  host.close();
  EXPECT_EQ(host.status().stalled_restarts, 0);
}

TEST(ProcessWorkerHost, TheWorkerProgramRunsTheLegacyBrainWhenAskedTo) {
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock, {"--brain", "legacy"}));
  host.start(bare_snapshot());
  ASSERT_GT(next_child(host), 0);
  ASSERT_TRUE(snapshot_delivered(host));
  for (int bot = 0; bot < 3; ++bot) host.submit_frame(host_frame(bot + 1, bot));
  std::vector<BotIntent> intents;
  ASSERT_TRUE(eventually([&] {
    for (BotIntent& intent : host.drain_intents(64)) intents.push_back(std::move(intent));
    return intents.size() == 3;
  }));
  for (const BotIntent& intent : intents) {
    EXPECT_EQ(intent.debug_role, "");  // the legacy brain's patrol, not the live stand-in
    EXPECT_EQ(intent.life_id, -1);
  }
  host.close();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  return tf::test::lines_of(tf::test::read_file(path));
}

std::ptrdiff_t first_index(const std::vector<std::string>& lines, const std::string& prefix) {
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  return it == lines.end() ? -1 : it - lines.begin();
}

std::ptrdiff_t last_index(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(lines.size()) - 1; i >= 0; --i)
    if (lines[static_cast<std::size_t>(i)].starts_with(prefix)) return i;
  return -1;
}

TEST(ProcessWorkerHost, ChildReceivesSnapshotThenDeltasThenFrames) {
  tf::test::TempRoot root;
  const std::filesystem::path input_log = root / "inputs.txt";
  SharedManualClock clock;
  ProcessHostOptions options = child_options(clock, {"--test-log-inputs", input_log.string()});
  // Incompressible map bytes make a transfer longer than the child's queue,
  // so it stays open across bridge passes.
  auto snapshot = std::make_shared<MapSnapshot>(*bare_snapshot(1, "noise"));
  std::mt19937 random(7);
  snapshot->raw_vxl.resize(4 << 20);
  for (auto& byte : snapshot->raw_vxl) byte = static_cast<std::uint8_t>(random());
  AIWorkerSupervisor* host_ptr = nullptr;
  options.pass_hook = [&](std::int64_t pass) {
    if (pass == 1) {
      // Pending at the capture: cell A and cell B.
      host_ptr->publish_world_change({10, 10, 50, true, 1}, 1, 1);
      host_ptr->publish_world_change({11, 10, 50, true, 2}, 1, 1);
      host_ptr->submit_frame(host_frame(1));
    } else if (pass == 2) {
      // Cell A changes again while the transfer is open.
      host_ptr->publish_world_change({10, 10, 50, false, 3}, 1, 2);
    }
  };
  AIWorkerSupervisor host({}, std::move(options));
  host_ptr = &host;
  host.start(snapshot);
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 1; }));
  host.close();

  const std::vector<std::string> lines = read_lines(input_log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "start transfer=1 chunks=86");
  const std::ptrdiff_t last_chunk = last_index(lines, "chunk transfer=1 ");
  EXPECT_EQ(lines[static_cast<std::size_t>(last_chunk)], "chunk transfer=1 index=85");
  EXPECT_EQ(last_chunk, 86);
  const std::ptrdiff_t delta = first_index(lines, "delta ");
  const std::ptrdiff_t frame = first_index(lines, "frame ");
  ASSERT_GT(delta, last_chunk);
  ASSERT_GT(frame, delta);
  // Cell B went with the snapshot's overlay; cell A follows with its newer state.
  EXPECT_EQ(lines[static_cast<std::size_t>(delta)], "delta epoch=1 version=2 cells=10,10,50:0;");
  EXPECT_EQ(last_index(lines, "delta "), delta);
}

TEST(ProcessWorkerHost, ARebaseResendsTheSnapshotWithTheWholeOverlay) {
  tf::test::TempRoot root;
  const std::filesystem::path input_log = root / "inputs.txt";
  SharedManualClock clock;
  ProcessHostOptions options = child_options(clock, {"--test-log-inputs", input_log.string()});
  std::atomic<bool> flood{false};
  AIWorkerSupervisor* host_ptr = nullptr;
  options.pass_hook = [&](std::int64_t) {
    if (!flood.exchange(false)) return;
    // On the bridge thread, so no delta leaves before the threshold is reached.
    for (int i = 0; i < TERRAIN_REBASE_THRESHOLD; ++i)
      host_ptr->publish_world_change({i % 512, i / 512, 100, true}, 1, 1);
  };
  AIWorkerSupervisor host({}, std::move(options));
  host_ptr = &host;
  host.start(bare_snapshot());
  ASSERT_TRUE(snapshot_delivered(host));
  flood = true;
  ASSERT_TRUE(eventually([&] {
    const WorkerStatus status = host.status();
    return status.last_heartbeat_batch_id >= 2 && !status.awaiting_snapshot_transfer_id && !flood;
  }));
  host.submit_frame(host_frame(1));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 1; }));
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.pending_terrain_cells, 0);
  EXPECT_FALSE(status.snapshot_required);
  host.close();

  const std::vector<std::string> lines = read_lines(input_log);
  const std::ptrdiff_t second = first_index(lines, "start transfer=2 ");
  ASSERT_GT(second, 0);
  EXPECT_EQ(first_index(lines, "delta "), -1);  // the overlay went with the snapshot
  EXPECT_GT(first_index(lines, "frame id=1 "), last_index(lines, "chunk transfer=2 "));
}

// A snapshot of a map edited before the worker started carries the edits as
// changed cells; every child gets them, the first and a recycled one alike.
TEST(ProcessWorkerHost, TheSnapshotsOwnChangedCellsReachEveryChild) {
  tf::test::TempRoot root;
  const std::filesystem::path input_log = root / "inputs.txt";
  SharedManualClock clock;
  auto snapshot = std::make_shared<MapSnapshot>(*bare_snapshot());
  snapshot->changed_cells = {{10, 10, 50, true, 0, 20.0}, {11, 10, 50, false}};
  AIWorkerSupervisor host({}, child_options(clock, {"--test-log-inputs", input_log.string()}));
  host.start(snapshot);
  const std::int64_t first = next_child(host);
  ASSERT_TRUE(snapshot_delivered(host));
  host.publish_world_change({12, 10, 50, true}, 1, 1);
  host.request_restart();
  ASSERT_GT(next_child(host, first), 0);
  ASSERT_TRUE(eventually([&] {
    return first_index(read_lines(input_log), "start transfer=2 ") >= 0 && snapshot_delivered(host);
  }));
  host.close();

  std::vector<std::string> snapshots;
  for (const std::string& line : read_lines(input_log)) {
    if (line.starts_with("snapshot ")) snapshots.push_back(line);
  }
  EXPECT_EQ(snapshots, (std::vector<std::string>{"snapshot epoch=1 cells=10,10,50:1;11,10,50:0;",
                                                 "snapshot epoch=1 cells=10,10,50:1;11,10,50:0;12,10,50:1;"}));
}

// Construct geometry that loads after the child has its map follows as a
// record of its own, ahead of the frames: no second transfer, so the child
// keeps its map and its bots' brain. A new child gets it after its snapshot.
TEST(ProcessWorkerHost, GeometryFollowsTheSnapshotWithoutASecondTransfer) {
  tf::test::TempRoot root;
  const std::filesystem::path input_log = root / "inputs.txt";
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock, {"--test-log-inputs", input_log.string()}));
  host.start(bare_snapshot());
  const std::int64_t first = next_child(host);
  ASSERT_TRUE(snapshot_delivered(host));
  host.publish_prefab_geometry(one_cell_ladder());
  host.submit_frame(host_frame(1));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 1; }));

  std::vector<std::string> lines = read_lines(input_log);
  EXPECT_EQ(first_index(lines, "start transfer=2 "), -1) << "no second snapshot";
  const std::ptrdiff_t geometry = first_index(lines, "geometry prefabs=1");
  EXPECT_GT(geometry, last_index(lines, "chunk transfer=1 "));
  EXPECT_LT(geometry, first_index(lines, "frame id=1 "));
  EXPECT_EQ(last_index(lines, "geometry "), geometry);

  host.request_restart();
  ASSERT_GT(next_child(host, first), 0);
  host.submit_frame(host_frame(2));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 2; }));
  host.close();
  lines = read_lines(input_log);
  const std::ptrdiff_t second = first_index(lines, "start transfer=2 ");
  ASSERT_GT(second, geometry);
  const std::ptrdiff_t again = last_index(lines, "geometry prefabs=1");
  EXPECT_GT(again, last_index(lines, "chunk transfer=2 "));
  EXPECT_LT(again, first_index(lines, "frame id=2 "));
}

TEST(ProcessWorkerHost, ExitedChildrenRespawnAfterTheBackOff) {
  tf::test::LogCapture logs;
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock));
  host.start(bare_snapshot());
  std::int64_t pid = next_child(host);
  ASSERT_GT(pid, 0);
  const std::vector<std::string> delays = {"1.0", "2.0", "5.0", "30.0", "30.0"};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string line = "AI worker exited code=-9; restart in " + delays[i] + "s";
    const std::size_t seen = logs.count(line);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return logs.count(line) == seen + 1; })) << line;
    EXPECT_FALSE(host.status().running);
    clock.advance(std::stod(delays[i]) - 0.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(host.status().running) << "respawned before " << delays[i];
    clock.advance(0.25);
    pid = next_child(host, pid);
    ASSERT_GT(pid, 0);
  }
  WorkerStatus status = host.status();
  EXPECT_EQ(status.restarts, 5);
  EXPECT_EQ(status.crash_restarts, 5);

  host.request_restart();
  pid = next_child(host, pid);  // at once, without the clock moving
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(logs.contains("AI worker clean-slate recycle requested"));
  status = host.status();
  EXPECT_EQ(status.restarts, 6);
  EXPECT_EQ(status.planned_recycles, 1);
  const std::size_t seen = logs.count("AI worker exited code=-9; restart in 1.0s");
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(
      eventually([&] { return logs.count("AI worker exited code=-9; restart in 1.0s") == seen + 1; }));
}

// Opens a frame lease on a child wedged from `wedge_frame` on and checks the
// watchdog's limit.
void expect_watchdog_after(double limit, std::int64_t wedge_frame) {
  tf::test::LogCapture logs;
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock, {"--test-wedge-on-frame", std::to_string(wedge_frame)}));
  host.start(bare_snapshot());
  const std::int64_t pid = next_child(host);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(snapshot_delivered(host));
  for (std::int64_t frame = 1; frame < wedge_frame; ++frame) {
    host.submit_frame(host_frame(frame));
    ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == frame; }));
  }
  host.submit_frame(host_frame(wedge_frame));
  ASSERT_TRUE(eventually([&] { return host.status().awaiting_frame_id == wedge_frame; }));
  clock.advance(limit - 0.1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(host.status().stalled_restarts, 0);
  EXPECT_NEAR(host.status().intent_silence_seconds, limit - 0.1, 1e-9);
  clock.advance(0.1);
  ASSERT_TRUE(eventually([&] { return host.status().stalled_restarts == 1; }));
  EXPECT_TRUE(logs.contains("AI worker pid=" + std::to_string(pid) +
                            " stopped returning intentions; terminating wedged process (awaiting_frame=" +
                            std::to_string(wedge_frame) +
                            " last_ack=" + std::to_string(wedge_frame == 1 ? -1 : wedge_frame - 1)));
  EXPECT_TRUE(eventually([&] { return host.status().crash_restarts == 1; }));
}

TEST(ProcessWorkerHost, WatchdogEndsAChildWedgedBeforeItsFirstFrame) {
  expect_watchdog_after(8.0, 1);
}

TEST(ProcessWorkerHost, WatchdogEndsAChildWedgedAfterAnsweringFrames) {
  expect_watchdog_after(5.0, 2);
}

TEST(ProcessWorkerHost, DeadObserverOpensNoLease) {
  SharedManualClock clock;
  AIWorkerSupervisor host({}, child_options(clock, {"--test-wedge-on-frame", "1"}));
  host.start(bare_snapshot());
  ASSERT_GT(next_child(host), 0);
  ASSERT_TRUE(snapshot_delivered(host));
  host.submit_frame(host_frame(1, 1, 1, 1, false));
  ASSERT_TRUE(eventually([&] { return host.status().queued_frames == 0; }));
  clock.advance(60.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.stalled_restarts, 0);
  EXPECT_FALSE(status.awaiting_frame_id.has_value());
  EXPECT_EQ(status.intent_silence_seconds, 0.0);
  EXPECT_TRUE(status.running);
}

TEST(ProcessWorkerHost, FailedBridgeRecoversUnderTheBackOff) {
  tf::test::LogCapture logs;
  SharedManualClock clock;
  std::atomic<bool> fail{false};
  ProcessHostOptions options = child_options(clock);
  options.pass_hook = [&](std::int64_t) {
    if (fail.exchange(false)) throw std::runtime_error("injected bridge fault");
  };
  AIWorkerSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  const std::int64_t pid = next_child(host);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(host.recover_if_stopped());
  fail = true;
  ASSERT_TRUE(eventually([&] { return logs.contains("AI bridge failed: injected bridge fault"); }));
  ASSERT_TRUE(eventually([&] { return !host.status().running; }));
  EXPECT_TRUE(eventually([&] { return host.recover_if_stopped(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(host.status().running);  // the back-off holds the respawn
  clock.advance(1.0);
  ASSERT_GT(next_child(host, pid), 0);
  ASSERT_TRUE(snapshot_delivered(host));
  host.submit_frame(host_frame(3));
  std::vector<BotIntent> intents;
  ASSERT_TRUE(eventually([&] {
    intents = host.drain_intents();
    return !intents.empty();
  }));
  EXPECT_EQ(intents.front().frame_id, 3);
  EXPECT_EQ(host.status().crash_restarts, 1);
}

// A start while a closed host's bridge is still stopping is refused, as the
// thread host refuses one: that bridge ends whatever is published now. Once
// it has ended, the start the director tries again brings a worker back.
TEST(ProcessWorkerHost, StartWhileTheOldBridgeIsStillStoppingFails) {
  SharedManualClock clock;
  ProcessHostOptions options = child_options(clock);
  std::atomic<bool> hold{false};
  std::promise<void> holding;
  std::promise<void> release;
  options.pass_hook = [&, released = release.get_future().share()](std::int64_t) {
    if (!hold.exchange(false)) return;
    holding.set_value();
    released.wait();
  };
  AIWorkerSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  ASSERT_GT(next_child(host), 0);
  hold = true;
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  host.close(0.0);
  try {
    host.start(bare_snapshot(2));
    ADD_FAILURE() << "start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "previous AI bridge is still shutting down");
  }
  EXPECT_FALSE(host.recover_if_stopped());

  release.set_value();
  ASSERT_TRUE(eventually([&] {
    try {
      host.start(bare_snapshot(2));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  ASSERT_GT(next_child(host), 0);
  ASSERT_TRUE(snapshot_delivered(host));
  host.submit_frame(host_frame(3, 1, 1, 2));
  std::vector<BotIntent> intents;
  ASSERT_TRUE(eventually([&] {
    intents = host.drain_intents();
    return !intents.empty();
  }));
  EXPECT_EQ(intents.front().frame_id, 3);
}

// The host keeps the newest snapshot only: what a new map replaces is freed
// off the gameplay thread whatever the bridge is doing, be it streaming a
// transfer the child does not take, waiting out a back-off, or gone after a
// failure.
TEST(ProcessWorkerHost, AReplacedSnapshotIsFreedWhateverTheBridgeIsDoing) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    // Brings the bridge into the state; the host has `first` as its map.
    std::function<void(AIWorkerSupervisor&, TrackedSnapshot& first, std::atomic<bool>& fail)> stall;
  };
  const Case cases[] = {
      {"a transfer the child does not take",
       {"--test-wedge-on-frame", "1"},
       [](AIWorkerSupervisor& host, TrackedSnapshot& first, std::atomic<bool>&) {
         host.submit_frame(host_frame(1));
         ASSERT_TRUE(eventually([&] { return host.status().awaiting_frame_id == 1; }));
         // The wedged child reads no more: the big map's transfer stays open.
         TrackedSnapshot big(2, 4 << 20);
         host.publish_map(big.handle);
         big.handle.reset();
         ASSERT_TRUE(eventually([&] { return host.status().awaiting_snapshot_transfer_id == 2; }));
         host.publish_map(first.handle);
         EXPECT_TRUE(big.released()) << "the map whose transfer is open";
       }},
      {"a back-off",
       {},
       [](AIWorkerSupervisor& host, TrackedSnapshot& first, std::atomic<bool>&) {
         tf::test::LogCapture logs;
         const std::int64_t pid = next_child(host);
         ASSERT_GT(pid, 0);
         ::kill(static_cast<pid_t>(pid), SIGKILL);
         // The clock stands still: the respawn waits for ever.
         ASSERT_TRUE(eventually([&] { return logs.contains("AI worker exited code=-9; restart in 1.0s"); }));
         host.publish_map(first.handle);
       }},
      {"a failed bridge",
       {},
       [](AIWorkerSupervisor& host, TrackedSnapshot& first, std::atomic<bool>& fail) {
         tf::test::LogCapture logs;
         host.publish_map(first.handle);
         fail = true;
         ASSERT_TRUE(eventually([&] { return logs.contains("AI bridge failed: injected bridge fault"); }));
       }},
  };
  for (const Case& c : cases) {
    SharedManualClock clock;
    ProcessHostOptions options = child_options(clock, c.switches);
    std::atomic<bool> fail{false};
    options.pass_hook = [&](std::int64_t) {
      if (fail.load()) throw std::runtime_error("injected bridge fault");
    };
    AIWorkerSupervisor host({}, std::move(options));
    host.start(bare_snapshot());
    ASSERT_TRUE(snapshot_delivered(host)) << c.name;
    TrackedSnapshot first(3);
    TrackedSnapshot second(4);
    TrackedSnapshot third(5);
    c.stall(host, first, fail);
    first.handle.reset();
    host.publish_map(second.handle);
    second.handle.reset();
    EXPECT_TRUE(first.released()) << c.name;
    host.publish_map(third.handle);
    third.handle.reset();
    EXPECT_TRUE(second.released()) << c.name;
    EXPECT_TRUE(third.held()) << c.name << ": the newest map went";
    host.close();
  }
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool process_ended(pid_t pid) {
  const std::string stat = tf::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(ProcessWorkerHost, TheChildEndsWhenTheServerIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // A stand-in server: it starts a worker as the bridge does, wedges it so
    // that it no longer reads its socket, and waits to be killed.
    ::close(report[0]);
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    ChildSpawn request;
    request.argv = {TF_WORKER_PROGRAM, "--parent-pid", std::to_string(::getpid()), "--test-wedge-on-frame",
                    "1"};
    request.stdin_fd = ends[1];
    request.group = ChildGroup::own_group;
    pid_t worker = -1;
    if (spawn_child(request, worker) != 0) ::_exit(1);
    WorkerChannel channel(ends[0], 8, 8);
    channel.try_send_input(host_frame(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (::write(report[1], &worker, sizeof worker) != sizeof worker) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t worker = -1;
  ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(report[0]);
  EXPECT_FALSE(process_ended(worker));
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_TRUE(eventually([&] { return process_ended(worker); }, 5.0));
}

// A stop asked while the bridge restarts a killed worker starts no worker:
// not when it comes as the pass that respawns begins, nor during any step of
// the new child's start, after which the child goes at once, has been sent
// no map and was announced only if the stop came after that line. Each hook
// stands in for the server's stop arriving at that moment.
TEST(ProcessWorkerHost, ARestartThatMeetsTheStopLeavesNoWorker) {
  struct Case {
    const char* name;
    std::optional<WorkerStartStep> step;  // none: as the pass that respawns begins
    int announced;                        // "AI worker started" lines, the killed worker's included
  };
  const Case cases[] = {
      {"as the pass begins", std::nullopt, 1},
      {"once its channel is made", WorkerStartStep::channel, 1},
      {"once it is spawned", WorkerStartStep::spawned, 1},
      {"once it is announced", WorkerStartStep::announced, 2},
      {"once its map is sent", WorkerStartStep::map_sent, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tf::test::LogCapture logs;
    SharedManualClock clock;
    ProcessHostOptions options = child_options(clock);
    AIWorkerSupervisor* host_in_hooks = nullptr;
    std::atomic<bool> armed{false};
    std::promise<std::int64_t> stop_asked;  // with the pid of a child started meanwhile, or -1
    options.pass_hook = [&](std::int64_t) {
      if (c.step || !armed.exchange(false)) return;
      clock.advance(1.0);  // the respawn is due in this very pass
      host_in_hooks->close(0.0);
      stop_asked.set_value(-1);
    };
    options.start_hook = [&](WorkerStartStep step, std::int64_t pid) {
      if (step != c.step || !armed.exchange(false)) return;
      host_in_hooks->close(0.0);
      stop_asked.set_value(pid);
    };
    AIWorkerSupervisor host({}, std::move(options));
    host_in_hooks = &host;
    host.start(bare_snapshot());
    const std::int64_t first = next_child(host);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(snapshot_delivered(host));
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(eventually([&] { return logs.contains("AI worker exited code=-9; restart in 1.0s"); }));
    armed = true;
    if (c.step) clock.advance(1.0);
    std::future<std::int64_t> asked = stop_asked.get_future();
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::int64_t unwanted = asked.get();
    host.close();

    EXPECT_EQ(logs.count("AI worker started pid="), static_cast<std::size_t>(c.announced));
    const WorkerStatus status = host.status();
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.process_id.has_value());
    if (c.step != WorkerStartStep::map_sent) {
      EXPECT_FALSE(status.awaiting_snapshot_transfer_id.has_value())
          << "the map went to a worker after the stop";
    }
    if (unwanted > 0) {
      EXPECT_TRUE(process_ended(static_cast<pid_t>(unwanted)));
    }
  }
}

// A worker program that never says a word nor looks after its parent.
std::filesystem::path silent_worker(const tf::test::TempRoot& root) {
  const std::filesystem::path program = root.write("worker.sh", "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// A child that has not said anything yet cannot read its shutdown either:
// the close ends it at once instead of waiting for it.
TEST(ProcessWorkerHost, AChildStillStartingIsEndedAtOnceByTheClose) {
  tf::test::TempRoot root;
  ProcessHostOptions options;
  options.worker_program = silent_worker(root);
  AIWorkerSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  const std::int64_t pid = next_child(host);
  ASSERT_GT(pid, 0);
  const auto began = std::chrono::steady_clock::now();
  host.close();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(process_ended(static_cast<pid_t>(pid)));
  // A child that speaks is given 1.5 s to end on its own.
  EXPECT_LT(took, std::chrono::seconds(1)) << "the close waited for a child that could not read";
}

// A worker program that does nothing about its parent, killed with its
// server right after it started: it does not outlive the server.
TEST(ProcessWorkerHost, NoWorkerOutlivesItsServerWhateverItsProgramDoes) {
  tf::test::TempRoot root;
  const std::filesystem::path program = silent_worker(root);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // A stand-in server with the real host, whose bridge is held right
    // after the start until the server is killed.
    ::close(report[0]);
    ProcessHostOptions options;
    options.worker_program = program;
    options.start_hook = [&](WorkerStartStep step, std::int64_t pid) {
      if (step != WorkerStartStep::spawned) return;
      const pid_t worker = static_cast<pid_t>(pid);
      if (::write(report[1], &worker, sizeof worker) != sizeof worker) ::_exit(1);
      for (;;) ::pause();
    };
    AIWorkerSupervisor host({}, std::move(options));
    host.start(bare_snapshot());
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t worker = -1;
  ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(report[0]);
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  const bool ended = eventually([&] { return process_ended(worker); }, 10.0);
  if (!ended) ::kill(worker, SIGKILL);
  EXPECT_TRUE(ended) << "the worker outlived its server";
}

}  // namespace
}  // namespace tf::bots
