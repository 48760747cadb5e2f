// Server control as the operator drives it: the real console server started
// and stopped from the Host page's button, and shell stand-ins for the exits
// that are hard to provoke in the real one.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>

#include "support/planted_paths.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// The server's start line and a status file with three humans; ends on "shutdown".
const std::string STUB_WITH_PLAYERS =
    "echo '2026-01-02 03:04:05 [INFO] Tumbleforge: Server started: stand-in on port 32887'\n"
    "printf '{\"schema\": 1, \"state\": \"running\", \"updated_at\": %s, \"humans\": 3, \"bots\": 1}' "
    "\"$(date +%s)\" > \"$status\"\n"
    "while read line; do if [ \"$line\" = shutdown ]; then sleep 0.3; exit 0; fi; done\n"
    "exit 0";

class ServerControlTest : public ::testing::Test {
 protected:
  // Shows a settled state unless the test passes its own, as the welcome test does to get a first
  // run.
  std::unique_ptr<App> make_app(GuiState state = settled_state()) {
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), std::move(state), nullptr,
                                     quiet_services(dialogs_));
    app->show();
    return app;
  }
  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(ServerControlTest, StartServerRunsTheRealServerAndStopEndsIt) {
  root_.install_real_server();
  GuiState state = settled_state();
  state.first_run = true;
  auto app = make_app(state);
  ASSERT_TRUE(app->host_page()->welcome_visible());
  QPushButton* button = app->host_page()->start_button();
  ASSERT_EQ(button->text().toStdString(), "START SERVER");

  // An unsaved edit is saved before the launch, and the launched child reads it.
  app->doc()->set("server", "name", ConfigValue::make_text("Walkthrough Server"));
  app->host_page()->load_from_doc();  // as an edit on the Advanced page does
  app->doc_changed();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(app->server_state(), "starting");
  EXPECT_EQ(app->state_label()->text().toStdString(), "\u25cf  STARTING");
  // The state reads "starting" right after the click, while the server object appears only later,
  // so the two are checked separately.
  ASSERT_TRUE(wait_for([&] { return app->server() != nullptr; }, 10000)) << app->footer_text();
  EXPECT_EQ(app->footer_text(), "Settings saved to config.toml.");
  EXPECT_FALSE(app->restart_needed());
  EXPECT_TRUE(app->console_page()->contains("Starting: " + (root_.path() / "Tumbleforge").string() +
                                            " --control-stdin --status-file " +
                                            (root_.path() / "state" / "server-gui-status.json").string()));
  // The real server has to load before it reports in, hence the long limit of 30 seconds.
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "running"; }, 30000))
      << app->console_page()->lines().size() << " lines";
  EXPECT_TRUE(app->console_page()->contains("Server started: Walkthrough Server"));
  EXPECT_EQ(app->state_label()->text().toStdString(), "\u25cf  RUNNING");
  EXPECT_EQ(button->text().toStdString(), "STOP SERVER");
  // The first launch retires the welcome banner, and the state says so on disk.
  EXPECT_FALSE(app->host_page()->welcome_visible());
  EXPECT_FALSE(GuiState::load(root_.path() / "state" / "server-gui.json").first_run);

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(app->server_state(), "stopping");
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "stopped"; }, 15000));
  EXPECT_TRUE(app->console_page()->contains("Stopping the server (graceful shutdown)..."));
  EXPECT_TRUE(app->console_page()->contains("Server stopped (exit code 0)."));
  EXPECT_EQ(app->footer_text(), "Server stopped.");
  EXPECT_EQ(app->server(), nullptr);
  // Nobody is online and the exit code is 0, so neither the question before a stop nor an error
  // box may have appeared.
  EXPECT_TRUE(dialogs_->boxes().empty());
}

TEST_F(ServerControlTest, APortInUseExitShowsTheBoxWithThePortHint) {
  root_.install_stub_server(
      "echo '2026-01-02 03:04:05 [INFO] Tumbleforge: Loading map hills'\n"
      "echo '2026-01-02 03:04:05 [ERROR] Tumbleforge: Server startup/runtime failed: [Errno 98] address already in use'\n"
      "exit 3");
  auto app = make_app();
  app->start_server();
  ASSERT_TRUE(wait_for([&] { return !dialogs_->boxes_of("error").empty(); }, 10000));
  EXPECT_EQ(dialogs_->boxes_of("error")[0].text,
            "The server stopped unexpectedly (exit code 3).\n\n"
            "The port is already in use: another server (or another program) is using it.\n\n"
            "The Console tab shows its last messages.");
  EXPECT_EQ(app->server_state(), "stopped");
  EXPECT_TRUE(app->console_page()->contains("Server exited unexpectedly (exit code 3)."));
  EXPECT_EQ(app->footer_text(), "Server stopped unexpectedly (exit code 3). See the Console tab.");
}

// Nobody asked this server to stop, but exit code 0 alone makes it an ordinary stop: the same
// footer as after a click on the button, and no box.
TEST_F(ServerControlTest, AnUnrequestedCleanExitIsAnOrdinaryStop) {
  root_.install_stub_server("echo 'plain output'\nexit 0");
  auto app = make_app();
  app->start_server();
  ASSERT_TRUE(wait_for([&] { return app->console_page()->contains("Server stopped (exit code 0)."); }, 10000));
  EXPECT_EQ(app->server_state(), "stopped");
  EXPECT_EQ(app->footer_text(), "Server stopped.");
  EXPECT_TRUE(dialogs_->boxes().empty());
}

// A launch removes the last run's status file, and only that: a pipe, a
// link, a folder or a device at its name stays where it is.
TEST_F(ServerControlTest, ALaunchRemovesOnlyTheLastRunsStatusFile) {
  root_.install_stub_server("exit 0");
  auto app = make_app();
  const fs::path status = root_.path() / "state" / "server-gui-status.json";
  const fs::path canary = root_.write("outside/canary.txt", test::CANARY_TEXT);
  const auto launched = [&] {
    app->start_server();
    return wait_for([&] { return app->server_state() == "stopped"; }, 10000);
  };
  for (const test::Plant plant : test::PLANTS) {
    SCOPED_TRACE(test::plant_name(plant));
    // Writes the canary afresh each round, so damage done in one round cannot show up as a failure
    // of the next.
    root_.write("outside/canary.txt", test::CANARY_TEXT);
    // Skips the kinds of file that cannot be created on this system or with these rights.
    if (!test::plant_at(status, plant, canary)) continue;
    ASSERT_TRUE(launched());
    std::string why;
    EXPECT_TRUE(test::plant_untouched(status, plant, canary, &why)) << why;
    // Clears the name for the next round. For a link this removes the link itself and not the
    // canary it points to.
    fs::remove_all(status);
  }
  root_.write("state/server-gui-status.json", "{\"schema\": 1, \"state\": \"running\"}");
  ASSERT_TRUE(launched());
  // Looks at the name without following links, so even a dangling link left there would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(status)));
}

TEST_F(ServerControlTest, RestartWithoutAChildStartsFourHundredMillisecondsLater) {
  root_.install_stub_server("exit 0");
  auto app = make_app();
  QElapsedTimer clock;
  clock.start();
  // With no child to wait for, the restart is only a delayed start: the state still reads
  // "stopped" right after the call, and the launch line follows about 400 ms later.
  app->restart_server();
  EXPECT_EQ(app->server_state(), "stopped");
  ASSERT_TRUE(wait_for([&] { return app->console_page()->contains("Starting: "); }, 3000));
  // The lower bound leaves 20 ms for a timer that fires a little early. The upper one leaves room
  // for a slow machine.
  EXPECT_GE(clock.elapsed(), 380);
  EXPECT_LT(clock.elapsed(), 2000);
}

TEST_F(ServerControlTest, StoppingWithPlayersOnlineAsksFirst) {
  root_.install_stub_server(STUB_WITH_PLAYERS);
  auto app = make_app();
  app->start_server();
  // The question depends on the number of players, so the test waits until the status file with
  // its three humans has been read.
  ASSERT_TRUE(wait_for([&] { return app->status() && app->status()->humans == 3; }, 5000));
  EXPECT_EQ(app->server_state(), "running");

  // Refuses the first question. The server must then keep running, and the scripted refusal is
  // used up, so the second toggle is answered with yes.
  dialogs_->answer_yes_no(false);
  app->toggle_server();
  ASSERT_EQ(dialogs_->boxes_of("yes_no").size(), 1u);
  EXPECT_EQ(dialogs_->boxes_of("yes_no")[0].text, "3 player(s) are online. Stop the server?");
  EXPECT_EQ(app->server_state(), "running");

  app->toggle_server();  // answered yes
  EXPECT_EQ(app->server_state(), "stopping");
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "stopped"; }, 10000));
  EXPECT_TRUE(dialogs_->boxes_of("error").empty());
}

}  // namespace
}  // namespace tf::host::ui
