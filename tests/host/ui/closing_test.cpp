// Closing the window: a running child is stopped first, unsaved changes are
// saved or kept, and a router that stops answering cannot hold the window open.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "host/port_forward.h"
#include "support/router_standin.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Takes an App window through close() and checks when it may really go away. Each test puts
// something at stake first (a child with players, an unsaved edit, mapped ports), then reads
// closing(), finished() and server(). With a child alive, close() only begins the work and the
// event loop ends it, so those tests wait; with just a router to tell, everything happens inside
// the call. The stub reports three humans and sleeps 0.3 seconds after "shutdown", so the state
// between the two can be seen.
const std::string STUB_WITH_THREE_HUMANS =
    "echo '2026-01-02 03:04:05 [INFO] Tumbleforge: Server started: stand-in on port 32887'\n"
    "printf '{\"schema\": 1, \"state\": \"running\", \"updated_at\": %s, \"humans\": 3, \"bots\": 0}' "
    "\"$(date +%s)\" > \"$status\"\n"
    "while read line; do if [ \"$line\" = shutdown ]; then sleep 0.3; exit 0; fi; done\n"
    "exit 0";

class ClosingTest : public ::testing::Test {
 protected:
  // The window borrows the fixture's lock by pointer, so it must be destroyed before the fixture;
  // each test holds it in a local, which sees to that.
  std::unique_ptr<App> make_app(AppServices services) {
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), &lock_, std::move(services));
    app->show();
    return app;
  }
  // lock_ is constructed before this runs, so the folder of its file is made here, ahead of
  // acquire().
  void SetUp() override {
    fs::create_directories(root_.path() / "state");
    ASSERT_TRUE(lock_.acquire());
  }

  UiRoot root_;
  SingleInstance lock_{root_.path() / "state" / "server-gui.lock"};
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(ClosingTest, WithPlayersOnlineTheWindowClosesOnlyAfterTheChildEnded) {
  root_.install_stub_server(STUB_WITH_THREE_HUMANS);
  auto app = make_app(quiet_services(dialogs_));
  app->start_server();
  // Waiting for the count, not just for "running", matters because the question quotes the number
  // of players.
  ASSERT_TRUE(wait_for([&] { return app->status() && app->status()->humans == 3; }, 5000));

  app->close();
  ASSERT_EQ(dialogs_->boxes_of("yes_no").size(), 1u);
  EXPECT_EQ(dialogs_->boxes_of("yes_no")[0].text, "3 player(s) are online.\n\nStop the server and close?");
  EXPECT_EQ(dialogs_->boxes_of("yes_no")[0].icon, BoxIcon::warning);
  EXPECT_TRUE(app->closing());
  EXPECT_FALSE(app->finished());
  EXPECT_TRUE(app->isVisible());
  EXPECT_NE(app->server(), nullptr);
  EXPECT_EQ(app->footer_text(), "Stopping the server before closing...");

  ASSERT_TRUE(wait_for([&] { return app->finished(); }, 10000));
  EXPECT_EQ(app->server(), nullptr);
  EXPECT_FALSE(app->isVisible());
  // Closing also gives up the single-instance lock, which this fixture took itself.
  EXPECT_FALSE(lock_.held());
  EXPECT_TRUE(dialogs_->boxes_of("error").empty());
}

TEST_F(ClosingTest, ARefusedSaveKeepsTheWindowAndTheChild) {
  root_.install_stub_server(STUB_WITH_THREE_HUMANS);
  auto app = make_app(quiet_services(dialogs_));
  app->start_server();
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "running"; }, 5000));
  // The edit bypasses the fields, so doc_changed() has to tell the window about it.
  app->doc()->set("updates", "update_manifest_url", ConfigValue::make_text("ftp://updates.invalid/stable.json"));
  app->doc_changed();

  app->close();  // yes to stopping, yes to saving
  ASSERT_TRUE(wait_for([&] { return !dialogs_->boxes_of("error").empty(); }, 10000));
  EXPECT_EQ(dialogs_->boxes_of("yes_no_cancel")[0].text, "Save your changes to config.toml before closing?");
  EXPECT_NE(dialogs_->boxes_of("error")[0].text.find("These settings were not saved, because the server would refuse them:\n\n"),
            std::string::npos);
  // A refused save calls off the whole close. The child is still "running", so the save has to be
  // tried before the child is told to stop.
  EXPECT_FALSE(app->closing());
  EXPECT_FALSE(app->finished());
  EXPECT_TRUE(app->isVisible());
  ASSERT_NE(app->server(), nullptr);
  EXPECT_EQ(app->server_state(), "running");
  EXPECT_TRUE(app->doc()->dirty());

  // Cancel keeps everything too; no discards the edit and closes.
  dialogs_->answer_three_way(Answer::cancel);
  app->close();
  EXPECT_FALSE(app->closing());
  dialogs_->answer_three_way(Answer::no);
  app->close();
  EXPECT_TRUE(app->closing());
  ASSERT_TRUE(wait_for([&] { return app->finished(); }, 10000));
}

TEST_F(ClosingTest, ASilentRouterStillLetsTheWindowClose) {
  test::RouterStandIn router;
  PortForwarder::Collaborators c;
  c.discover = []() -> UPnPClient { throw UPnPError("No UPnP router answered."); };
  c.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
  c.lan_ip = [] { return std::optional<std::string>("127.0.0.1"); };
  c.route_ip = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
  const int natpmp_port = router.natpmp_port();
  c.natpmp_map = [natpmp_port](const std::string& gateway, int port, int lifetime) {
    NatPmpOptions options;
    options.port = natpmp_port;
    return natpmp_map(gateway, port, lifetime, options);
  };
  AppServices services = quiet_services(dialogs_);
  services.forwarder = std::make_shared<PortForwarder>(c);
  root_.install_stub_server("exit 0");
  root_.write("config.toml", SECRET_ADMIN + "[server]\nport = 32887\n[steam]\nenabled = true\n");
  auto app = make_app(services);
  // Several mappings make the time limit below cover their removal together.
  ASSERT_GE(app->game_ports().size(), 2u);

  app->forward_ports();
  ASSERT_TRUE(wait_for([&] { return app->forward_result().has_value(); }, 10000));
  ASSERT_TRUE(app->forward_result()->ok) << app->forward_result()->message;
  EXPECT_EQ(app->forwarder().mapped(), app->game_ports());

  // From now on the router hears every request and answers none.
  router.script_natpmp(std::vector<std::string>(40, ""));
  QElapsedTimer clock;
  clock.start();
  app->close();
  EXPECT_TRUE(app->finished());
  EXPECT_LT(clock.elapsed(), 6000);
  // The lower bound shows that the close did wait for the router, the upper one that the wait is
  // cut off.
  EXPECT_GE(clock.elapsed(), 4500);
  EXPECT_TRUE(app->console_page()->contains("may stay forwarded until the lease ends."));
}

}  // namespace
}  // namespace tf::host::ui
