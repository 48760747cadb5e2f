// Work handed to the window thread: bounded passes in posting order, failing
// calls and jobs reported without taking the window down.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Checks that work handed to the window thread runs in posting order, in passes of limited length,
// and that an exception stays contained. A bare CallQueue is drained by hand first; the later
// tests go through an App, where drain_calls empties the queue on demand and the app's own timer
// does so while events are processed. Jobs report back through a JobResult, and a posted call that
// throws ends up as a console line with the window still open.
TEST(CallQueue, RunsInOrderAtMostTheLimitPerPassAndSurvivesAThrowingCall) {
  CallQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 1000; ++i) {
    queue.post([&ran, i] {
      if (i == 500) throw std::runtime_error("call 500 failed");
      ran.push_back(i);
    });
  }
  std::vector<std::string> failures;
  const auto on_failure = [&](const std::string& type, const std::string& what) { failures.push_back(type + ": " + what); };
  // The 1000 calls split into 400, 400 and 200. Call 500 throws in the second pass but still
  // counts there, so the passes add up to 1000 while ran holds 999 entries.
  EXPECT_EQ(queue.drain(400, on_failure), 400u);
  EXPECT_EQ(queue.drain(400, on_failure), 400u);
  EXPECT_EQ(queue.drain(400, on_failure), 200u);
  EXPECT_EQ(queue.drain(400, on_failure), 0u);
  ASSERT_EQ(ran.size(), 999u);
  for (std::size_t i = 1; i < ran.size(); ++i) ASSERT_LT(ran[i - 1], ran[i]);
  EXPECT_EQ(failures, std::vector<std::string>{"std::runtime_error: call 500 failed"});
}

class MarshallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.install_stub_server("exit 0");
    app_ = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr, quiet_services(dialogs_));
    app_->show();
  }
  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<App> app_;
};

TEST_F(MarshallingTest, AThousandCallsFromAnotherThreadRunInOrderOverThreePasses) {
  // Whatever construction posted runs first.
  wait_for([&] { return app_->drain_calls() == 0; }, 2000);
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) app_->call_soon([&ran, i] { ran.push_back(i); });
  });
  // Joining before the first drain puts all 1000 calls in the queue, so the passes below measure
  // the limit and not the speed of the poster.
  poster.join();
  std::vector<std::size_t> passes;
  while (ran.size() < 1000) {
    const std::size_t before = ran.size();
    app_->drain_calls();
    passes.push_back(ran.size() - before);
    // Ends the loop if passes stop making progress, which would otherwise spin forever.
    ASSERT_LT(passes.size(), 10u);
  }
  EXPECT_GE(passes.size(), 3u);
  for (std::size_t pass : passes) EXPECT_LE(pass, DRAIN_LIMIT);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);

  // The timer drains by itself too.
  bool timed = false;
  app_->call_soon([&] { timed = true; });
  EXPECT_TRUE(wait_for([&] { return timed; }, 1000));
}

TEST_F(MarshallingTest, AThrowingJobReachesItsCompletionAndAThrowingCallIsLogged) {
  std::optional<JobResult<int>> outcome;
  // The exception does not leave the job: its text arrives in the error field of the result, and
  // the completion still runs.
  app_->background<int>([]() -> int { throw std::runtime_error("the job broke"); },
                        [&](JobResult<int> result) { outcome = std::move(result); });
  ASSERT_TRUE(wait_for([&] { return outcome.has_value(); }, 2000));
  EXPECT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error, "the job broke");

  std::optional<JobResult<int>> good;
  app_->background<int>([] { return 7; }, [&](JobResult<int> result) { good = std::move(result); });
  ASSERT_TRUE(wait_for([&] { return good.has_value(); }, 2000));
  EXPECT_EQ(good->value, 7);

  bool after = false;
  // The second call is posted behind the throwing one, so seeing it run proves that the queue
  // carried on.
  app_->call_soon([] { throw std::logic_error("posted call broke"); });
  app_->call_soon([&] { after = true; });
  ASSERT_TRUE(wait_for([&] { return after; }, 1000));
  EXPECT_TRUE(app_->console_page()->contains("Window error: std::logic_error: posted call broke"));
  EXPECT_TRUE(app_->isVisible());
  EXPECT_FALSE(app_->closing());
}

}  // namespace
}  // namespace tf::host::ui
