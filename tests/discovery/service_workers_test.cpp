#include "discovery/service_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "support/harness.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// A job held by its device (an outbox on a mount that stopped answering)
// holds the pool's end no longer than its bound. The queued jobs are
// dropped, and the thread let go ends by itself once the device answers,
// with nothing more in the log.
TEST(ServiceWorkerPool, AHeldJobHoldsThePoolsEndNoLongerThanItsBound) {
  test::LogCapture capture;
  const int threads_before = outliving_threads();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> held = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto ran_queued = std::make_shared<std::atomic<bool>>(false);
  auto pool = std::make_unique<ServiceWorkerPool>(1);
  pool->submit([held, entered] {
    entered->set_value();
    held.wait();
    get_logger("discovery.workers").info("the held job ended");
  });
  pool->submit([ran_queued] { ran_queued->store(true); });
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);

  const auto began = std::chrono::steady_clock::now();
  std::future<void> going = std::async(std::launch::async, [&] { pool.reset(); });
  const bool gone = going.wait_for(20s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - began;
  release->set_value();
  going.wait();
  EXPECT_TRUE(gone) << "the pool's end waited for the held job";
  EXPECT_LT(took, std::chrono::duration<double>(FILE_WRITE_STOP_SECONDS + 5.0));

  EXPECT_TRUE(test::outliving_threads_back_to(threads_before)) << "the let-go thread never ended";
  EXPECT_FALSE(ran_queued->load()) << "a queued job ran after the pool went";
  EXPECT_FALSE(capture.contains("the held job ended")) << "the let-go thread logged after its pool went";
}

}  // namespace
}  // namespace tf
