#include "base/latest_file_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outliving_threads.h"
#include "support/harness.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// A device the test holds: a write that finds it held waits until the test
// lets it answer. What it takes is kept in order.
class HeldDevice {
 public:
  LatestFileWriter::Write write(std::string content, bool lands = true) {
    return [state = state_, content = std::move(content), lands](int) {
      std::unique_lock lock(state->mutex);
      ++state->entered;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return !state->held; });
      if (lands) state->taken.push_back(content);
      return lands;
    };
  }
  void hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
  }
  void answer() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    state_->changed.notify_all();
  }
  // Waits (bounded) until `count` writes have reached the device.
  bool entered(int count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->entered >= count; });
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int entered = 0;
    std::vector<std::string> taken;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The caller never waits on a held device, and once it answers the newest
// content lands after the one it held: the ones between are let go, never
// queued, and nothing older follows the newest.
TEST(LatestFileWriter, AHeldDeviceNeverHoldsTheCallerAndTheNewestContentLandsLast) {
  HeldDevice device;
  LatestFileWriter writer("the test file");
  device.hold();
  // The first content reaches the device before the rest are handed over.
  std::future<bool> submitting = std::async(std::launch::async, [&] {
    writer.submit(device.write("1"));
    if (!device.entered(1)) return false;
    for (int i = 2; i <= 1000; ++i) writer.submit(device.write(std::to_string(i)));
    return true;
  });
  const bool returned = submitting.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(writer.busy());
  device.answer();
  ASSERT_TRUE(returned) << "a submit waited for the held device";
  ASSERT_TRUE(submitting.get()) << "the first content never reached the device";
  EXPECT_TRUE(writer.settle(10));
  EXPECT_FALSE(writer.busy());
  EXPECT_EQ(device.taken(), (std::vector<std::string>{"1", "1000"}));
}

// The stop waits for the newest content while the device answers in time,
// and no longer than its bound when it does not: then it says so once, and
// the thread it lets go ends by itself, with nothing more in the log, once
// the device answers after the writer is gone.
TEST(LatestFileWriter, TheStopWaitsForTheNewestContentNoLongerThanItsBound) {
  struct Case {
    const char* name;
    bool answers_in_time;
  };
  for (const Case& c : {Case{"answers in time", true}, Case{"stays held", false}}) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    HeldDevice device;
    const int threads_before = outliving_threads();
    std::future<void> answering;
    {
      LatestFileWriter writer("the test file");
      device.hold();
      writer.submit(device.write("running"));
      ASSERT_TRUE(device.entered(1));
      writer.submit(device.write("stopped"));
      if (c.answers_in_time) {
        answering = std::async(std::launch::async, [&] {
          std::this_thread::sleep_for(50ms);
          device.answer();
        });
      }
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(writer.close(c.answers_in_time ? 30.0 : 0.3), c.answers_in_time);
      const auto took = std::chrono::steady_clock::now() - began;
      if (!c.answers_in_time) {
        EXPECT_LT(took, 10s) << "the stop waited past its bound";
      }
      EXPECT_EQ(writer.close(0), c.answers_in_time) << "a second close says what the first did";
    }
    if (answering.valid()) answering.wait();
    if (c.answers_in_time) {
      EXPECT_EQ(device.taken(), (std::vector<std::string>{"running", "stopped"}));
      EXPECT_EQ(capture.count("unwritten"), 0U);
      continue;
    }
    EXPECT_EQ(capture.count("Stopping with the test file unwritten: its device has taken nothing for"), 1U);
    const std::size_t lines = capture.records().size();
    device.answer();
    EXPECT_TRUE(test::outliving_threads_back_to(threads_before)) << "the writer's thread never ended";
    EXPECT_EQ(capture.records().size(), lines) << "the let-go thread logged after the stop's line";
  }
}

// With retries a failed content is tried again until it lands, unless a
// newer one comes first; a content that still fails at the stop says so.
TEST(LatestFileWriter, AFailedContentIsRetriedUntilANewerOneOrTheStop) {
  test::LogCapture capture;
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  const auto failing_twice = [=](int failures_before) {
    std::lock_guard lock(*mutex);
    seen->push_back(failures_before);
    return failures->fetch_add(1) >= 2;
  };
  {
    LatestFileWriter writer("the retried file", {.retry = true});
    writer.submit(failing_twice);
    bool landed = false;
    for (int i = 0; i < 1000 && !landed; ++i) {
      landed = failures->load() >= 3;
      if (!landed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(landed);
    EXPECT_TRUE(writer.close(30));
  }
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(capture.count("unwritten"), 0U);

  LatestFileWriter failing("the failing file", {.retry = true});
  failing.submit([](int) { return false; });
  EXPECT_TRUE(failing.settle(30));
  EXPECT_TRUE(failing.close(30));
  EXPECT_EQ(capture.count("Stopping with the failing file unwritten: its last write failed"), 1U);
}

}  // namespace
}  // namespace tf
