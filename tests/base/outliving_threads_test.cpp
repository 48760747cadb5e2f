#include "base/outliving_threads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tf {
namespace {

// A static whose destructor says so on stderr.
struct Announced {
  ~Announced() { std::fputs("static destroyed\n", stderr); }
};

// The process's statics are destroyed at its end only when no thread that
// may still read them holds a token; with one held it ends at once, with
// the same status.
TEST(OutlivingThreadsDeathTest, TheProcessEndsWithoutItsStaticsWhileAThreadMayStillReadThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Announced announced;
        std::exit(end_process(3));
      },
      ::testing::ExitedWithCode(3), "static destroyed");
  EXPECT_EXIT(
      {
        static Announced announced;
        std::promise<void> holding;
        std::promise<void> release;
        start_outliving_thread("test holder", [&holding, release = release.get_future()]() mutable {
          holding.set_value();
          release.wait();
        }).detach();
        holding.get_future().wait();
        std::exit(end_process(3));
      },
      ::testing::ExitedWithCode(3), "^$");
}

TEST(OutlivingThreads, ATokenCountsUntilItsLastCopyIsDropped) {
  const int before = outliving_threads();
  {
    auto token = hold_outliving_thread();
    auto copy = token;
    EXPECT_EQ(outliving_threads(), before + 1);
    token.reset();
    EXPECT_EQ(outliving_threads(), before + 1);
  }
  EXPECT_EQ(outliving_threads(), before);
}

// Whatever the body owns is freed while its thread still counts, whichever
// order the compiler gives a lambda's captures, and the token goes with it.
TEST(OutlivingThreads, AThreadCountsUntilEverythingItsBodyOwnedIsFreed) {
  const int before = outliving_threads();
  std::promise<int> counted_while_freeing;
  // Owned by the body only; tells how many threads count as it is freed.
  std::shared_ptr<const void> owned(nullptr, [&counted_while_freeing](const void*) {
    counted_while_freeing.set_value(outliving_threads());
  });
  start_outliving_thread("test owner", [owned = std::move(owned)] {}).join();
  EXPECT_EQ(counted_while_freeing.get_future().get(), before + 1);
  EXPECT_EQ(outliving_threads(), before);
}

}  // namespace
}  // namespace tf
