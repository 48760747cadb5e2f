// The window around the pages: first-run defaults, geometry, dirty tracking,
// saving, the community site check and join info.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>

#include "support/http_stub.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Drives the main window through its App object, on a root whose stub server and config.toml are
// written before the window is built. Saving, the site check and the LAN address lookup deliver
// their results later, so the tests wait for them with wait_for, which keeps Qt events running.
// All windows of one test share the same root and dialog recorder, so files and recorded boxes
// carry over from one window to the next.
class WindowTest : public ::testing::Test {
 protected:
  // The default state marks the first run as over and the port default as applied, so a configured
  // port is left alone. A test of the first start has to pass its own state.
  std::unique_ptr<App> make_app(GuiState state = settled_state()) {
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), std::move(state), nullptr,
                                     quiet_services(dialogs_));
    app->show();
    return app;
  }
  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(WindowTest, ASiteAnsweringWithAnErrorStatusStillShowsItsLatency) {
  test::HttpStub site;
  test::HttpStub::Reply failure;
  failure.status = 500;
  failure.body = "broken";
  site.set("/updates/stable.json", failure);
  root_.install_stub_server("exit 0");
  // One more slash is appended to the base address, yet the recorded path must be exactly
  // /updates/stable.json, so trailing slashes may not end up in the request.
  root_.write("config.toml", SECRET_ADMIN + "[server]\nport = 32887\n[renewal]\nbase_url = \"" + site.url("/") + "/\"\n");
  auto app = make_app();
  EXPECT_EQ(app->master_latency(), "checking...");
  ASSERT_TRUE(wait_for([&] { return app->master_latency() != "checking..."; }, 8000));
  // A 500 reply still proves that the site answers, so the text has to be whole milliseconds, such
  // as "12 ms", and not "unreachable".
  EXPECT_TRUE(QRegularExpression("^\\d+ ms$").match(QString::fromStdString(app->master_latency())).hasMatch())
      << app->master_latency();
  const std::vector<test::HttpStub::Request> requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  // HEAD asks for the headers alone, so the round trip is measured without fetching the body.
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].path, "/updates/stable.json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Tumbleforge-Server-GUI");
}

TEST_F(WindowTest, ASiteThatIsNotThereIsUnreachable) {
  // The first address is well formed but nothing is expected to listen on port 1; the second is no
  // address at all. Both come back as a word to display, not as an exception.
  EXPECT_EQ(site_latency("http://127.0.0.1:1", 2.0), "unreachable");
  EXPECT_EQ(site_latency("not a url at all", 2.0), "unreachable");
}

TEST_F(WindowTest, FirstStartMovesTheSamplePortOnceAndGeneratesTheAdminPassword) {
  root_.install_stub_server("exit 0");
  const std::string shipped = "[admin]\npassword = \"" + std::string(ServerConfig::DEFAULT_ADMIN_PASSWORD) +
                              "\"\n[server]\nport = 27015\n";
  root_.write("config.toml", shipped);
  // Unlike settled_state, a default state lets the window replace both shipped values: port 27015
  // becomes 32887 and the sample password becomes a generated one.
  GuiState fresh;
  {
    auto app = make_app(fresh);
    EXPECT_EQ(app->doc()->get("server", "port")->as_integer(), 32887);
    EXPECT_TRUE(app->first_run_port_note());
    ASSERT_TRUE(app->generated_admin_password().has_value());
    EXPECT_EQ(app->doc()->get("admin", "password")->as_text(), *app->generated_admin_password());
    EXPECT_TRUE(app->state_data().port_default_applied);
    // Nothing is written until the operator saves.
    EXPECT_EQ(test::read_file(root_.path() / "config.toml"), shipped);
    EXPECT_EQ(app->dirty_label()->text().toStdString(), "\u25cf Unsaved changes");
    EXPECT_TRUE(app->save_button()->isEnabled());

    // The empty optional means that the callback has not run yet, which keeps a pending save apart
    // from one that reported false.
    std::optional<bool> saved;
    app->save_settings([&](bool ok) { saved = ok; });
    ASSERT_TRUE(wait_for([&] { return saved.has_value(); }, 10000));
    ASSERT_TRUE(*saved) << app->footer_text();
    // rfind with position 0 can match only at the start, so this is a prefix test that allows more
    // text after the sentence.
    EXPECT_EQ(app->footer_text().rfind("Settings saved to config.toml.", 0), 0u);
    EXPECT_EQ(app->dirty_label()->text().toStdString(), "All changes saved");
    EXPECT_FALSE(app->save_button()->isEnabled());
  }
  // The operator chooses 27015 later: it stays.
  GuiState remembered = GuiState::load(root_.path() / "state" / "server-gui.json");
  // The state comes from disk after the first window is gone, so the flag was really stored. The
  // flag, not the port's value, decides that 27015 now stays.
  EXPECT_TRUE(remembered.port_default_applied);
  root_.write("config.toml", "[admin]\npassword = \"a-long-enough-secret\"\n[server]\nport = 27015\n");
  auto again = make_app(remembered);
  EXPECT_EQ(again->doc()->get("server", "port")->as_integer(), 27015);
  EXPECT_FALSE(again->first_run_port_note());
  EXPECT_FALSE(again->generated_admin_password().has_value());
  EXPECT_EQ(again->dirty_label()->text().toStdString(), "All changes saved");
}

TEST_F(WindowTest, GeometryIsRestoredOrFallsBackToTheDefaultSize) {
  root_.install_stub_server("exit 0");
  // A word, a zero size, a height without a width and an empty string are all refused as a whole,
  // so the window opens at 1180 by 780.
  for (const std::string& refused : {std::string("huge"), std::string("0x0+1+1"), std::string("x780"), std::string()}) {
    GuiState state = settled_state();
    state.geometry = refused;
    auto app = make_app(state);
    EXPECT_EQ(app->width(), 1180) << refused;
    EXPECT_EQ(app->height(), 780) << refused;
  }
  GuiState state = settled_state();
  state.geometry = "1200x800+10+20";
  state.tab = "Console";
  auto app = make_app(state);
  EXPECT_EQ(app->width(), 1200);
  EXPECT_EQ(app->height(), 800);
  EXPECT_EQ(app->current_tab(), "Console");

  state.tab = "Nowhere";
  EXPECT_EQ(make_app(state)->current_tab(), "Host");
}

TEST_F(WindowTest, MissingAndBrokenConfigurationsOpenTheWindowWithoutADocument) {
  root_.install_stub_server("exit 0");
  // install_stub_server has just written a config.toml, so it must be removed again to get the
  // case of an absent file.
  fs::remove(root_.path() / "config.toml");
  {
    auto app = make_app();
    EXPECT_EQ(app->doc(), nullptr);
    ASSERT_EQ(dialogs_->boxes_of("error").size(), 1u);
    EXPECT_EQ(dialogs_->boxes_of("error")[0].text,
              "config.toml was not found in\n" + root_.path().string() +
                  "\n\nExtract the complete release zip and start the server window from that folder.");
    EXPECT_FALSE(app->save_button()->isEnabled());
    // Without a document the call must return with the server still stopped, and the port list
    // falls back to 32887.
    app->start_server();
    EXPECT_EQ(app->server_state(), "stopped");
    EXPECT_EQ(app->game_ports(), std::vector<int>{32887});
  }
  // The section header is never closed, so the text cannot be parsed. The recorder still holds the
  // first window's error, hence two boxes and index 1.
  root_.write("config.toml", "[server\nport = ");
  auto app = make_app();
  EXPECT_EQ(app->doc(), nullptr);
  ASSERT_EQ(dialogs_->boxes_of("error").size(), 2u);
  EXPECT_EQ(dialogs_->boxes_of("error")[1].text.rfind("config.toml could not be read:\n", 0), 0u);
}

TEST_F(WindowTest, SaveRefusalsAndRevert) {
  root_.install_stub_server("exit 0");
  auto app = make_app();
  const std::string on_disk = test::read_file(root_.path() / "config.toml");

  app->doc()->set("updates", "update_manifest_url", ConfigValue::make_text("ftp://updates.invalid/x.json"));
  // The value was set directly on the document, so the window has to be told of the change. The
  // ftp address is refused only by the check that runs during the save.
  app->doc_changed();
  std::optional<bool> outcome;
  app->save_settings([&](bool saved) { outcome = saved; });
  EXPECT_EQ(app->footer_text(), "Checking settings...");
  ASSERT_TRUE(wait_for([&] { return outcome.has_value(); }, 10000));
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(app->footer_text().rfind("Settings not saved: ", 0), 0u);
  EXPECT_EQ(test::read_file(root_.path() / "config.toml"), on_disk);
  EXPECT_TRUE(app->save_button()->isEnabled());

  // A host-level problem never reaches the loader.
  app->doc()->set("server", "name", ConfigValue::make_text(""));
  app->host_page()->load_from_doc();  // as an edit on the Advanced page does
  outcome.reset();
  app->save_settings([&](bool saved) { outcome = saved; });
  // There is no wait here: an empty server name is refused before save_settings returns, so the
  // callback has already run. The reset above keeps the first save's result from satisfying this
  // check.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(dialogs_->boxes_of("warning").size(), 1u);

  // The scripted "no" serves the first revert only, which therefore keeps the edits. The second
  // finds the script empty, gets the recorder's default "yes" and reloads the file.
  dialogs_->answer_yes_no(false);
  app->revert_settings();
  EXPECT_TRUE(app->doc()->dirty());
  app->revert_settings();
  EXPECT_FALSE(app->doc()->dirty());
  EXPECT_EQ(app->footer_text(), "Reloaded config.toml from disk.");
  EXPECT_EQ(app->dirty_label()->text().toStdString(), "All changes saved");
}

TEST_F(WindowTest, JoinInfoGoesToTheClipboard) {
  root_.install_stub_server("exit 0");
  root_.write("config.toml", SECRET_ADMIN + "[server]\nname = \"Ridge Night\"\nport = 32887\npassword = \"club\"\n");
  auto app = make_app();
  // The LAN address arrives after the window is built; copying before it is there would give a
  // text without it.
  ASSERT_TRUE(wait_for([&] { return app->lan_ip().has_value(); }, 2000));
  app->copy_join_info();
  const std::string copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied, join_info("Ridge Night", std::nullopt, std::string("192.168.1.20"), 32887, true, false));
  // The join password itself must not reach the clipboard.
  EXPECT_EQ(copied.find("club"), std::string::npos);
  EXPECT_EQ(app->footer_text(), "Join info copied to the clipboard.");
}

}  // namespace
}  // namespace tf::host::ui
