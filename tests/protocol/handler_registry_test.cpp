/*
 * Checks the handler table keyed by packet id and the limiter that thins repeated log lines per
 * id. Times are passed in as plain seconds, so no clock is involved.
 */
#include "protocol/handler_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tf::protocol {
namespace {

TEST(HandlerRegistry, LaterRegistrationReplaces) {
  HandlerRegistry<std::function<std::string()>> registry;
  registry.register_handler(6, [] { return std::string("first"); });
  registry.register_handler(6, [] { return std::string("second"); });
  ASSERT_NE(registry.find(6), nullptr);
  EXPECT_EQ((*registry.find(6))(), "second");
  EXPECT_EQ(registry.size(), 1U);
  EXPECT_EQ(registry.find(103), nullptr);
  // Ids outside the byte range give null, like an unregistered id.
  EXPECT_EQ(registry.find(-1), nullptr);
  EXPECT_EQ(registry.find(256), nullptr);
}

TEST(PerIdLogLimiter, OneLinePerWindowReportsWhatItSuppressed) {
  PerIdLogLimiter limiter(HANDLER_ERROR_LOG_INTERVAL_SECONDS);
  EXPECT_EQ(limiter.admit(4, 100.0), 0);
  EXPECT_EQ(limiter.admit(4, 105.0), std::nullopt);
  EXPECT_EQ(limiter.admit(4, 109.9), std::nullopt);
  EXPECT_EQ(limiter.admit(6, 109.9), 0) << "windows are per id";
  // The window opened at 100.0 ends at exactly 110.0. This call reports the two refused lines,
  // resets the count and opens the next window.
  EXPECT_EQ(limiter.admit(4, 110.0), 2);
  EXPECT_EQ(limiter.admit(4, 119.0), std::nullopt);
  EXPECT_EQ(limiter.admit(4, 121.0), 1);
}

}  // namespace
}  // namespace tf::protocol
