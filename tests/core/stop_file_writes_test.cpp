#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "admin/ban_list.h"
#include "base/latest_file_writer.h"
#include "combat/anticheat_report.h"
#include "combat/profile_stats.h"
#include "player/player_fixture.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// A device that stops answering, for two of the server's writers: the ban
// file's write and the anticheat report's, each held on a latch. The stop
// waits for neither past its bound, says once what it did not write, and the
// server then goes without waiting for them either.
TEST(ServerStop, AStalledFileWriterHoldsTheStopNoLongerThanItsBound) {
  struct Case {
    const char* name;
    std::string unwritten;
    // Holds the device and starts a write on it; returns what lets it answer.
    std::function<std::function<void()>(test::PlayerServerFixture&)> stall;
  };
  const std::vector<Case> cases = {
      {"ban file", "bans.json unwritten: its device has taken nothing for",
       [](test::PlayerServerFixture& fx) -> std::function<void()> {
         auto release = std::make_shared<std::promise<void>>();
         std::shared_future<void> held = release->get_future().share();
         fx.server->ban_manager->set_file_write(
             [held](const std::filesystem::path&, std::string_view, std::error_code&) {
               held.wait();
               return true;
             });
         EXPECT_TRUE(fx.server->ban_manager->add("1.2.3.4", "someone", "held"));
         return [release] { release->set_value(); };
       }},
      {"anticheat report",
       "the newest lines of the anticheat report unwritten: its device has taken nothing for",
       [](test::PlayerServerFixture& fx) -> std::function<void()> {
         fx.server->config.anticheat.report_path = (fx.root.path() / "anticheat.jsonl").string();
         Player& player = fx.add_human(1, "Ace");
         player.profile_stats = std::make_unique<ProfileStats>();
         player.profile_stats->values[1] = {30, 0};
         player.profile_stats->values[3] = {30, 0};
         auto release = std::make_shared<std::promise<void>>();
         std::shared_future<void> held = release->get_future().share();
         anticheat_report_state(*fx.server).writer = [held](const std::filesystem::path&, const std::string&,
                                                            long long, int) { held.wait(); };
         const double start = fx.clock.monotonic();
         anticheat_report_run(*fx.server, start);
         EXPECT_EQ(anticheat_report_run(*fx.server, start + 60.0).size(), 1U);
         // A second batch queues behind the held one.
         EXPECT_EQ(anticheat_report_run(*fx.server, start + 120.0).size(), 1U);
         // The stop would disconnect the recording peer as an ENet one.
         player.connection = nullptr;
         fx.server->connections.clear();
         return [release] { release->set_value(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    auto fx = std::make_unique<test::PlayerServerFixture>();
    const std::function<void()> answer = c.stall(*fx);
    const auto began = std::chrono::steady_clock::now();
    std::future<void> stopping = std::async(std::launch::async, [&] { fx->server->stop(); });
    const bool stopped = stopping.wait_for(20s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    std::future<void> going;
    if (stopped) going = std::async(std::launch::async, [&] { fx.reset(); });
    const bool gone = stopped && going.wait_for(20s) == std::future_status::ready;
    answer();
    stopping.wait();
    if (going.valid()) going.wait();
    EXPECT_TRUE(stopped) << "the stop waited for the stalled device";
    EXPECT_TRUE(gone) << "the server's end waited for the stalled device";
    EXPECT_LT(took, std::chrono::duration<double>(FILE_WRITE_STOP_SECONDS + 5.0));
    EXPECT_EQ(capture.count(c.unwritten), 1U);
  }
}

}  // namespace
}  // namespace tf
