/*
 * Drives an AIThreadSupervisor through its public calls and checks what its worker thread does
 * with maps, terrain changes, frames and intents. A typical test starts the host with a map, waits
 * for status().running, submits frames, waits until status() acknowledges the last one and then
 * drains the intents. Start and decisions happen on another thread, so results are polled with
 * eventually() instead of being read right after a call. Where timing matters, a hook in Options
 * stops or fails the worker at a known point. The hooks refer to locals of the test, so those are
 * declared before the host and outlive it.
 */
#include "bots/runtime/thread_worker_host.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "bots/nav/world_fixtures.h"
#include "support/harness.h"
#include "worker_host_fixtures.h"

namespace tf::bots {
namespace {

using test::bare_snapshot;
using test::eventually;
using test::host_frame;
using test::one_cell_ladder;
using test::TrackedSnapshot;

// The intents the worker has handed over, taken as the gameplay thread takes
// them: a call that finds the worker holding the lock (between batches, or
// looking for work) returns nothing and a later one gets them, so this calls
// until some come.
std::vector<BotIntent> drain_handed_over(AIThreadSupervisor& host, int limit = 12) {
  std::vector<BotIntent> intents;
  // The poll's own result is ignored: if nothing comes before the time limit, an empty vector is
  // returned and the caller's size check fails. Polling stops at the first non-empty batch, so
  // callers that expect several intents first wait until the last frame is acknowledged.
  eventually([&] {
    intents = host.drain_intents(limit);
    return !intents.empty();
  });
  return intents;
}

// The hosts here are never started, so no worker takes frames away and the counts are exact. After
// frame 7, both the older 5 and the repeated 7 are refused, which gives two drops and one queued
// frame.
TEST(ThreadWorkerHost, KeepsTheNewestFrameOfEachBotAndCountsStaleOnes) {
  AIThreadSupervisor host;
  EXPECT_TRUE(host.submit_frame(host_frame(7)));
  EXPECT_FALSE(host.submit_frame(host_frame(5)));
  EXPECT_FALSE(host.submit_frame(host_frame(7)));
  EXPECT_EQ(host.status().dropped_frames, 2);
  EXPECT_EQ(host.status().queued_frames, 1);

  AIThreadSupervisor other;
  EXPECT_TRUE(other.submit_frame(host_frame(5)));
  EXPECT_TRUE(other.submit_frame(host_frame(7)));
  EXPECT_TRUE(other.submit_frame(host_frame(8, 1, 2)));  // a new generation is another bot
  const WorkerStatus status = other.status();
  // Replacing 5 with the newer 7 is not a drop. Bot 1 holds one slot per generation, so frames 7
  // and 8 make two queued frames.
  EXPECT_EQ(status.dropped_frames, 0);
  EXPECT_EQ(status.queued_frames, 2);
  // The awaited id is still 5 although frame 7 has taken that frame's place in the queue.
  EXPECT_EQ(status.awaiting_frame_id, 5);
}

TEST(ThreadWorkerHost, UnstartedHostReportsNothingRunning) {
  AIThreadSupervisor host;
  EXPECT_TRUE(host.drain_intents(-1).empty());
  EXPECT_TRUE(host.drain_intents(0).empty());
  EXPECT_FALSE(host.recover_if_stopped());
  const WorkerStatus status = host.status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.process_id.has_value());
  EXPECT_EQ(status.intent_silence_seconds, 0.0);
  // For the last acknowledged frame and the last heartbeat batch, -1 means there has been none
  // yet, while the process and the awaited transfer are empty optionals.
  EXPECT_EQ(status.last_acknowledged_frame_id, -1);
  EXPECT_EQ(status.last_heartbeat_batch_id, -1);
  EXPECT_FALSE(status.awaiting_snapshot_transfer_id.has_value());
}

TEST(ThreadWorkerHost, SnapshotIsRequiredFromTheRebaseThresholdOn) {
  AIThreadSupervisor host;
  host.publish_map(bare_snapshot(4));
  host.publish_world_change({1, 1, 1, true}, 3, 9);  // another map's change
  EXPECT_EQ(host.status().pending_terrain_cells, 0);
  // Each i gives a different cell, for example 513 gives (1, 1, 10), so the loop leaves the count
  // exactly one below the threshold. Changes are counted by cell: repeating (0, 0, 10) below adds
  // nothing, and only the new cell (0, 0, 11) reaches the threshold.
  for (int i = 0; i < TERRAIN_REBASE_THRESHOLD - 1; ++i)
    host.publish_world_change({i % 512, i / 512, 10, true}, 4, 1);
  host.publish_world_change({0, 0, 10, false}, 4, 2);  // the same cell again
  EXPECT_FALSE(host.snapshot_required());
  EXPECT_EQ(host.status().pending_terrain_cells, TERRAIN_REBASE_THRESHOLD - 1);
  host.publish_world_change({0, 0, 11, true}, 4, 3);
  EXPECT_TRUE(host.snapshot_required());
  EXPECT_TRUE(host.status().snapshot_required);
}

TEST(ThreadWorkerHost, AnswersLiveBotsAndDropsTheOldestIntentBeyondTheLimit) {
  AIThreadSupervisor host;
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  // One dead bot gets no answer but still counts as processed.
  host.submit_frame(host_frame(1, 200, 1, 1, false));
  // Bots 0 to 128 send frames 10 to 138, so acknowledgement of 138 means that the whole lot is
  // done. That makes 129 intents for a queue that holds 128, and the oldest one goes. The dead
  // bot's id, 200, lies outside this range and so shares no slot with them.
  for (int bot = 0; bot < 129; ++bot) host.submit_frame(host_frame(10 + bot, bot));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 138; }));
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.dropped_intents, 1);
  EXPECT_EQ(status.queued_intents, 128);
  EXPECT_FALSE(status.awaiting_frame_id.has_value());
  EXPECT_EQ(status.intent_silence_seconds, 0.0);
  const std::vector<BotIntent> first = drain_handed_over(host, 12);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first.front().frame_id, 11);  // frame 10's intent was pushed out
  // Without a map there is no sight line to the enemy, and a frame without objectives has no goal.
  EXPECT_EQ(first.front().debug_role, "idle_no_goal");
  EXPECT_EQ(first.front().bot_id, 1);
  // The 12 intents taken above leave 116 of the 128.
  EXPECT_EQ(drain_handed_over(host, 1000).size(), 116u);
  host.close();
  EXPECT_FALSE(host.status().running);
  // A worker ended by close() is not one to recover, unlike a thread that ended on its own.
  EXPECT_FALSE(host.recover_if_stopped());
}

// Holds the worker thread before its next batch while the test queues frames.
struct HeldWorker {
  // The test sets hold and the worker answers with held, so the test can tell a request to stop
  // from a worker that has really stopped.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  AIThreadSupervisor::Options options() {
    AIThreadSupervisor::Options options;
    // The hook captures this, so the HeldWorker must stay in place and outlive the host that gets
    // these options.
    options.batch_hook = [this] {
      while (hold.load()) {
        held.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    return options;
  }
  void pause() {
    // Clearing held first matters when pause() is used again: a true left from an earlier pause
    // would let the wait below end before the worker is back in the hook. No frame needs to be
    // queued, since the hook also runs for an idle worker. A failed assertion here leaves only
    // pause(), not the test that called it.
    held.store(false);
    hold.store(true);
    ASSERT_TRUE(eventually([&] { return held.load(); }));
  }
  void resume() { hold.store(false); }
};

TEST(ThreadWorkerHost, DecidesTheNewestFrameOfEachBotInFrameOrder) {
  HeldWorker held;
  AIThreadSupervisor host({}, held.options());
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  // Without the pause the worker could answer frame 9 before frame 7 is even submitted, and the
  // order of the intents would prove nothing.
  held.pause();
  EXPECT_TRUE(host.submit_frame(host_frame(9, 1)));
  EXPECT_FALSE(host.submit_frame(host_frame(5, 1)));
  EXPECT_TRUE(host.submit_frame(host_frame(7, 2)));
  held.resume();
  ASSERT_TRUE(eventually([&] { return host.status().last_heartbeat_frame_id == 9; }));
  const std::vector<BotIntent> intents = drain_handed_over(host, 10);
  ASSERT_EQ(intents.size(), 2u);
  // Bot 1 submitted first, but the intents follow the frame ids: 7 from bot 2, then 9 from bot 1.
  // The refused frame 5 leaves no trace.
  EXPECT_EQ(intents[0].bot_id, 2);
  EXPECT_EQ(intents[0].frame_id, 7);
  EXPECT_EQ(intents[1].bot_id, 1);
  EXPECT_EQ(intents[1].frame_id, 9);
}

TEST(ThreadWorkerHost, FramesAheadOfItsTerrainGetNoIntentAndOlderOnesTheWorldsVersion) {
  HeldWorker held;
  AIThreadSupervisor host({}, held.options());
  // A copy is made so that the version can be set before the host receives the snapshot. The world
  // is then at version 4, between the frame that is ahead at 5 and the one behind at 3.
  auto snapshot = std::make_shared<MapSnapshot>(*bare_snapshot());
  snapshot->topology_version = 4;
  host.start(snapshot);
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  held.pause();
  PerceptionFrame ahead = host_frame(3, 1);
  ahead.topology_version = 5;
  PerceptionFrame behind = host_frame(4, 2);
  behind.topology_version = 3;
  host.submit_frame(ahead);
  host.submit_frame(behind);
  held.resume();
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 4; }));
  const std::vector<BotIntent> intents = drain_handed_over(host, 10);
  // Frame 3 claims terrain the worker does not have yet, so it yields no intent. Frame 4 is
  // answered, and its intent carries the world's version 4, not the 3 it was submitted with.
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].bot_id, 2);
  EXPECT_EQ(intents[0].topology_version, 4);
}

TEST(ThreadWorkerHost, RejectedSnapshotWaitsForANewOne) {
  tf::test::LogCapture logs;
  AIThreadSupervisor host;
  auto broken = std::make_shared<MapSnapshot>(*bare_snapshot(1, "broken-map"));
  // Five bytes are no loadable map, whereas a snapshot with no bytes at all is accepted and
  // decided without a map.
  broken->raw_vxl = {1, 2, 3, 4, 5};
  host.start(broken);
  ASSERT_TRUE(eventually([&] { return host.status().snapshot_rejections == 1; }));
  EXPECT_TRUE(logs.contains("AI thread rejected map snapshot serial 1 (broken-map); waiting for a new one"));
  host.submit_frame(host_frame(1));
  EXPECT_FALSE(host.status().running);

  host.publish_map(bare_snapshot(2, "good"));
  // The last argument is the map epoch, which has to match the newly published map.
  host.submit_frame(host_frame(2, 1, 1, 2));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 2; }));
  EXPECT_TRUE(host.status().running);
  EXPECT_EQ(host.status().snapshot_rejections, 1);
  // Two frames were submitted but one intent is expected: frame 1 belonged to epoch 1, the
  // rejected map.
  ASSERT_EQ(drain_handed_over(host).size(), 1u);
}

TEST(ThreadWorkerHost, RestoresAThreadThatEndedOnItsOwn) {
  tf::test::LogCapture logs;
  std::atomic<bool> fail_once{false};
  AIThreadSupervisor::Options options;
  options.batch_hook = [&] {
    // The exchange disarms the failure as it fires, so the thread that replaces the failed one
    // runs on instead of throwing again.
    if (fail_once.exchange(false)) throw std::runtime_error("injected");
  };
  AIThreadSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  EXPECT_FALSE(host.recover_if_stopped());  // alive

  // The failure is armed before the change is published, so the batch that takes the change
  // already finds it set.
  fail_once = true;
  host.publish_world_change({5, 5, 5, true}, 1, 3);
  ASSERT_TRUE(eventually([&] { return !host.status().running; }));
  EXPECT_TRUE(host.recover_if_stopped());
  EXPECT_TRUE(logs.contains("AI thread exited unexpectedly; restoring current map and bots"));
  host.submit_frame(host_frame(4, 1, 1, 1));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 4; }));
  const WorkerStatus status = host.status();
  EXPECT_TRUE(status.running);
  // A recovery counts in both restarts and crash_restarts; a requested restart counts in restarts
  // and planned_recycles instead.
  EXPECT_EQ(status.restarts, 1);
  EXPECT_EQ(status.crash_restarts, 1);
  EXPECT_EQ(drain_handed_over(host).size(), 1u);
}

TEST(ThreadWorkerHost, StartWhileTheOldThreadIsStillStoppingFails) {
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  bool release = false;
  bool blocked = false;
  AIThreadSupervisor::Options options;
  options.batch_hook = [&] {
    std::unique_lock lock(mutex);
    // Noted under the mutex just before the wait, which gives the mutex up. Once the test reads
    // blocked as true, the worker is inside the hook and cannot notice a close until it is
    // released.
    blocked = hold;
    released.wait(lock, [&] { return !hold || release; });
  };
  AIThreadSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  host.submit_frame(host_frame(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return blocked;
  }));
  // A timeout of zero gives up on the blocked thread at once, leaving it alive. The start below
  // must refuse to run a second worker beside it.
  host.close(0.0);
  try {
    host.start(bare_snapshot());
    FAIL() << "start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "previous AI thread is still shutting down");
  }
  EXPECT_FALSE(host.recover_if_stopped());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // With the thread released, this close has time to see it end, and the host can start again. The
  // new worker passes the hook although hold is still true, because release stays true.
  host.close(3.0);
  host.start(bare_snapshot());
  EXPECT_TRUE(eventually([&] { return host.status().running; }));
}

// While no worker runs to free them (its thread cannot be made, or the host
// has not started), the maps that new ones replace are freed on a thread of
// their own rather than kept for a worker that may never come. A retried
// hand-over of the same map keeps nothing twice, and the newest map stays.
TEST(ThreadWorkerHost, MapsReplacedWhileNoWorkerRunsAreNotKept) {
  struct Case {
    const char* name;
    std::function<void(AIThreadSupervisor&, const SnapshotHandle&)> hand_over;
  };
  const Case cases[] = {
      {"starts whose thread cannot be made",
       [](AIThreadSupervisor& host, const SnapshotHandle& map) {
         EXPECT_THROW(host.start(map), std::system_error);
       }},
      {"maps published before the start",
       [](AIThreadSupervisor& host, const SnapshotHandle& map) { host.publish_map(map); }},
  };
  for (const Case& c : cases) {
    // This makes the launch fail for the first case. The second case never reaches a launch until
    // failing is cleared, so both run through the same steps.
    std::atomic<bool> failing{true};
    AIThreadSupervisor::Options options;
    options.launch_hook = [&failing] {
      if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    AIThreadSupervisor host({}, std::move(options));
    TrackedSnapshot first(1);
    TrackedSnapshot second(2);
    TrackedSnapshot third(3);
    c.hand_over(host, first.handle);
    // The same handle is handed over twice: an additional reference kept by the host would outlast
    // the replacement and keep the first map from being released.
    c.hand_over(host, first.handle);
    // The test gives up its own reference; otherwise the map could not be freed whatever the host
    // does.
    first.handle.reset();
    c.hand_over(host, second.handle);
    second.handle.reset();
    // released() waits, because the freeing happens on another thread, while held() below only
    // looks at the present state.
    EXPECT_TRUE(first.released()) << c.name;
    c.hand_over(host, third.handle);
    third.handle.reset();
    EXPECT_TRUE(second.released()) << c.name;
    EXPECT_TRUE(third.held()) << c.name << ": the newest map went";

    failing = false;
    host.start(bare_snapshot(4));
    EXPECT_TRUE(eventually([&] { return host.status().running; })) << c.name;
    // Once a worker runs with map 4, the third map has been replaced too and must go.
    EXPECT_TRUE(third.released()) << c.name;
  }
}

TEST(ThreadWorkerHost, RecycleCountsAndReloadsWithTheOverlay) {
  AIThreadSupervisor host;
  host.request_restart();  // nothing to rebuild yet
  EXPECT_EQ(host.status().planned_recycles, 0);
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  host.publish_world_change({3, 3, 3, true}, 1, 5);
  host.submit_frame(host_frame(1));
  host.request_restart();
  // The restart discards the queued frame 1, so only frame 2, submitted afterwards, shows that the
  // rebuilt worker is answering.
  EXPECT_EQ(host.status().queued_frames, 0);
  host.submit_frame(host_frame(2));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 2; }));
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.restarts, 1);
  EXPECT_EQ(status.planned_recycles, 1);
  EXPECT_EQ(status.crash_restarts, 0);
  // The cell changed before the restart went into the reload and is no longer pending.
  EXPECT_EQ(status.pending_terrain_cells, 0);
}

// Construct geometry that loads after the worker started reaches its map as
// it is: no reload, so the bots' brain and routes stay. A later reload keeps
// the geometry.
TEST(ThreadWorkerHost, GeometryPublishedAfterTheMapJoinsItWithoutAReload) {
  // The messages counted below are looked for at info level, so the capture is opened for it.
  tf::test::LogCapture logs(LogLevel::info);
  AIThreadSupervisor host;
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  host.submit_frame(host_frame(1));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 1; }));
  const BehaviorMetrics before = host.behavior_metrics();

  host.publish_prefab_geometry(one_cell_ladder());
  host.submit_frame(host_frame(2));
  // Frame 2 was submitted after the geometry, so its acknowledgement is the point from which the
  // log can be checked for how the geometry was taken in.
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 2; }));
  EXPECT_EQ(logs.count("AI thread took 1 construct model(s) into its map"), 1u);
  EXPECT_EQ(logs.count("AI thread loaded map"), 1u) << "the worker kept its map and its brain";
  EXPECT_TRUE(host.status().running);
  EXPECT_EQ(host.behavior_metrics().active_lives, before.active_lives);

  host.request_restart();
  host.submit_frame(host_frame(3));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 3; }));
  EXPECT_EQ(logs.count("AI thread loaded map"), 2u);
  EXPECT_EQ(logs.count("AI thread took"), 1u) << "the reload took the geometry in with the map";
}

TEST(ThreadWorkerHost, SilenceGrowsOnlyWhileAFrameIsAwaited) {
  test::SharedManualClock clock;
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  AIThreadSupervisor::Options options;
  options.clock = &clock;
  bool blocked = false;
  options.batch_hook = [&] {
    std::unique_lock lock(mutex);
    blocked = hold;
    released.wait(lock, [&] { return !hold; });
    blocked = false;
  };
  AIThreadSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  {
    std::lock_guard lock(mutex);
    hold = true;  // the worker's next batch waits
  }
  // The worker must be stuck before the frame is submitted, or it could answer at once and the
  // silence would drop back to zero.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return blocked;
  }));
  clock.advance(3.0);
  EXPECT_EQ(host.status().intent_silence_seconds, 0.0);
  host.submit_frame(host_frame(1));
  // The clock does not move between submission and this reading, yet the silence is at least 3
  // seconds: it is not counted from the submission but reaches back over the idle time, which
  // stayed hidden while no frame was awaited.
  EXPECT_GE(host.status().intent_silence_seconds, 3.0);
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  released.notify_all();
  ASSERT_TRUE(eventually([&] { return !host.status().awaiting_frame_id.has_value(); }));
  EXPECT_EQ(host.status().intent_silence_seconds, 0.0);
}

// While the worker holds the queues' lock, the gameplay thread's per-tick
// calls return at once: frames wait in its stash, stale ones are still
// refused, and intents come on a later call.
TEST(ThreadWorkerHost, TickCallsNeverWaitForTheWorkersLock) {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool holding = false;
  AIThreadSupervisor::Options options;
  options.handover_hook = [&] {
    std::unique_lock lock(mutex);
    holding = hold;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    holding = false;
  };
  AIThreadSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  // Bot 9 is used by no later frame, so nothing submitted during the hold can replace this one.
  host.submit_frame(host_frame(1, 9));  // a batch to hold up
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }

  // The calls run on a thread of their own so that one that blocks shows up as a timeout here
  // instead of hanging the test.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<bool> accepted;
    accepted.push_back(host.submit_frame(host_frame(7)));
    accepted.push_back(host.submit_frame(host_frame(5)));  // older than the stashed 7
    accepted.push_back(host.submit_frame(host_frame(8, 2)));
    accepted.push_back(host.drain_intents(12).empty());
    return accepted;
  });
  const bool returned = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    // The hold is lifted before the assertion on returned. Leaving the test destroys the future
    // from std::async, which waits for its task, and a task stuck on the worker's lock would never
    // end.
    hold = false;
  }
  changed.notify_all();
  ASSERT_TRUE(returned) << "a tick call waited for the worker's lock";
  EXPECT_EQ(calls.get(), (std::vector<bool>{true, false, true, true}));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 8; }));
  const WorkerStatus status = host.status();
  EXPECT_EQ(status.dropped_frames, 1);
  EXPECT_EQ(status.queued_frames, 0);
  std::vector<std::int64_t> answered;
  for (const BotIntent& intent : drain_handed_over(host, 12)) answered.push_back(intent.frame_id);
  // Frame 1 was already with the worker, and 7 and 8 came through the stash. The refused 5 is the
  // single drop.
  EXPECT_EQ(answered, (std::vector<std::int64_t>{1, 7, 8}));
}

// The worker thread is started from the gameplay thread, often onto its
// core: it runs as a batch thread below the server's priority, so that the
// map load that follows hands that core back to the tick at once. The
// server's own thread keeps its priority.
TEST(ThreadWorkerHost, TheWorkerThreadYieldsToTheGameplayThread) {
  // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells an
  // error apart.
  errno = 0;
  const int server_nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  std::promise<std::pair<int, int>> seen;  // the worker's policy and nice value
  std::atomic<bool> reported{false};
  AIThreadSupervisor::Options options;
  options.batch_hook = [&] {
    // A promise takes a value only once and the hook runs for every batch, so later runs return
    // here.
    if (reported.exchange(true)) return;
    // Both calls take 0 to mean the caller, so they must be made in the hook, on the worker's own
    // thread.
    seen.set_value({::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0)});
  };
  AIThreadSupervisor host({}, std::move(options));
  host.start(bare_snapshot());
  std::future<std::pair<int, int>> worker = seen.get_future();
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [policy, nice] = worker.get();
  EXPECT_EQ(policy, SCHED_BATCH);
  // 19 is the highest nice value, so a server already there leaves the worker no room below it.
  // With a server at 0, the worker must be at 1 or more.
  if (server_nice < 19) {
    EXPECT_GT(nice, server_nice);
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), server_nice);
  host.close();
}

// An idle worker parks itself; a frame still wakes it.
TEST(ThreadWorkerHost, AParkedWorkerWakesForAFrame) {
  AIThreadSupervisor host;
  host.start(bare_snapshot());
  ASSERT_TRUE(eventually([&] { return host.status().running; }));
  host.submit_frame(host_frame(1));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 1; }));
  // Long enough for an idle worker to park, even on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  host.submit_frame(host_frame(2));
  ASSERT_TRUE(eventually([&] { return host.status().last_acknowledged_frame_id == 2; }));
  // Nothing was drained between the two frames, so both intents are still queued.
  EXPECT_EQ(drain_handed_over(host, 12).size(), 2u);
}

}  // namespace
}  // namespace tf::bots
