// The Network page over the document and its jobs: the port entry, the
// listing switch, automatic forwarding against a router of our own on
// loop-back, the connection check with recorded probes, the firewall steps
// and the router guide (whose link goes to a recorder).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <system_error>

#include "support/router_standin.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Drives the Network page through its real widgets and checks what lands in the document, in the
// saved window state and in the page's texts. Each test writes a config.toml, builds an App with
// replaced services and shows the Network tab before it touches anything. Probes and opened links
// go to recorders in the fixture instead of the network. Checks and forwarding finish later than
// the click that starts them, so tests wait for the check button to be enabled again or for a
// forwarding result before they read the outcome.
class NetworkPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> make_app(const std::string& config, AppServices services) {
    root_.install_stub_server("exit 0");
    root_.write("config.toml", SECRET_ADMIN + config);
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr,
                                     std::move(services));
    app->show();
    app->show_tab("Network");
    return app;
  }
  std::unique_ptr<App> make_app(const std::string& config) { return make_app(config, services()); }
  // Starts from the quiet services and swaps in the two recorders. Both lambdas hold a pointer to
  // the fixture, so an App built with them must be gone before the fixture is; the tests keep
  // theirs as a local. The probe locks because a check may call it away from the test's thread.
  AppServices services() {
    AppServices out = quiet_services(dialogs_);
    out.a2s_probe = [this](const std::string& host, int port) {
      std::lock_guard lock(mutex_);
      probes_.emplace_back(host, port);
      return true;
    };
    out.open_url = [this](const std::string& url) { opened_.push_back(url); };
    return out;
  }
  // Copies the list under the lock, so a test can compare it without holding the mutex.
  std::vector<std::pair<std::string, int>> probes() {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  // Reads the stored value and not the entry's text, which lets a test tell what was typed from
  // what was accepted.
  static std::optional<ConfigValue> port_of(App& app) { return app.doc()->get("server", "port"); }
  static bool contains_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> probes_;
  std::vector<std::string> opened_;
};

TEST_F(NetworkPageTest, ThePortEntryStoresOnlyPortsInRange) {
  auto app = make_app("[server]\nport = 32887\n");
  NetworkPage* page = app->network_page();
  EXPECT_EQ(page->port_field()->text().toStdString(), "32887");
  EXPECT_EQ(page->port_note()->text().toStdString(),
            "The original game's port: rows in the stock server browser connect here.");
  EXPECT_EQ(page->address_text()->text().toStdString(), "Public unknown:32887\nLAN     192.168.1.20:32887");
  EXPECT_EQ(page->query_port_text()->text().toStdString(),
            "32888  (game port + 1)  \u00b7 only used when listed on Steam");

  // 0 and 65536 lie just outside the valid range of 1 to 65535, and the other two are not numbers.
  // Each one marks the entry and leaves the last good port, 32887, in the document.
  for (const char* typed : {"0", "65536", "abc", " "}) {
    page->port_field()->setText(qstr(typed));
    EXPECT_EQ(page->port_note()->text().toStdString(), "Enter a number between 1 and 65535.") << typed;
    EXPECT_TRUE(page->port_note()->styleSheet().contains(qstr(theme::DANGER))) << typed;
    EXPECT_TRUE(page->port_field()->styleSheet().contains(qstr(theme::DANGER))) << typed;
    EXPECT_EQ(port_of(*app), ConfigValue::make_integer(32887)) << typed;
  }
  // Rejected input must not count as an edit, or the user would be asked to save nothing.
  EXPECT_FALSE(app->doc()->dirty());

  // Blanks around a number are accepted: " 27015 " is stored as the integer 27015, and the danger
  // colour goes away again.
  page->port_field()->setText(" 27015 ");
  EXPECT_EQ(port_of(*app), ConfigValue::make_integer(27015));
  EXPECT_FALSE(page->port_field()->styleSheet().contains(qstr(theme::DANGER)));
  EXPECT_EQ(
      page->port_note()->text().toStdString(),
      "The stock Steam browser always connects to 32887; other ports work for direct and Tumbleforge-client "
      "joins.");
  EXPECT_TRUE(page->port_note()->styleSheet().contains(qstr(theme::WARN)));
  // One accepted port has to reach the firewall steps and the router guide too, since users copy
  // their instructions from there.
  EXPECT_TRUE(page->firewall_box()->toPlainText().contains("27015"));
  EXPECT_TRUE(page->guide_text()->text().contains("3. Forward UDP 27015 to 192.168.1.20."));
  EXPECT_TRUE(app->doc()->dirty());

  // The button is found by its caption, so a changed label ends the test at the ASSERT below and
  // not with a click on a null pointer.
  QPushButton* use_default = nullptr;
  for (QPushButton* button : page->findChildren<QPushButton*>())
    if (button->text() == "Use 32887") use_default = button;
  ASSERT_NE(use_default, nullptr);
  QTest::mouseClick(use_default, Qt::LeftButton);
  EXPECT_EQ(port_of(*app), ConfigValue::make_integer(32887));

  // Another page's change shows here while the tab is current.
  app->doc()->set("server", "port", ConfigValue::make_integer(40000));
  app->doc_changed("advanced");
  EXPECT_EQ(page->port_field()->text().toStdString(), "40000");
}

TEST_F(NetworkPageTest, TheListingSwitchStoresEnabledAndPublic) {
  auto app = make_app("[server]\nport = 32887\n[steam]\nenabled = false\npublic = false\n");
  NetworkPage* page = app->network_page();
  EXPECT_FALSE(page->browser_switch()->isChecked());
  EXPECT_TRUE(page->readiness_lines().empty());

  // Switching on writes two keys, because a listing needs both. Switching off further down clears
  // only enabled, so public stays true.
  page->browser_switch()->setChecked(true);
  EXPECT_EQ(app->doc()->get("steam", "enabled"), ConfigValue::make_boolean(true));
  EXPECT_EQ(app->doc()->get("steam", "public"), ConfigValue::make_boolean(true));
  EXPECT_TRUE(page->query_port_text()->text().contains("used by the Steam browser listing"));
  const std::vector<std::string> notes = page->readiness_lines();
  ASSERT_FALSE(notes.empty());
  // The ports follow from the config: 32887 is the game port and 32888 is the query port, one
  // above it.
  EXPECT_TRUE(contains_line(notes, "\u2022  Forward UDP 8766, 32887, 32888 on your router")) << notes.back();

  page->browser_switch()->setChecked(false);
  EXPECT_EQ(app->doc()->get("steam", "enabled"), ConfigValue::make_boolean(false));
  EXPECT_EQ(app->doc()->get("steam", "public"), ConfigValue::make_boolean(true));
  EXPECT_TRUE(page->readiness_lines().empty());
}

TEST_F(NetworkPageTest, AutomaticForwardingWhileStoppedOnlyRemembers) {
  // Counts the searches for a router. Looking for one while the server is stopped would raise it
  // above zero, and the counter is atomic because a search may run on another thread.
  std::atomic<int> discoveries{0};
  PortForwarder::Collaborators c;
  c.discover = [&discoveries]() -> UPnPClient {
    ++discoveries;
    throw UPnPError("No UPnP router answered.");
  };
  c.gateway = [] { return std::optional<std::string>(); };
  AppServices with_forwarder = services();
  with_forwarder.forwarder = std::make_shared<PortForwarder>(c);
  auto app = make_app("[server]\nport = 32887\n", with_forwarder);
  NetworkPage* page = app->network_page();
  const std::string off = "Off. Mappings are removed again when the server stops.";
  EXPECT_EQ(page->forward_status(), off);

  page->forward_switch()->setChecked(true);
  EXPECT_TRUE(app->state_data().auto_forward);
  // Loading the file again shows that the choice was written at once and does not wait for the
  // window to close.
  EXPECT_TRUE(GuiState::load(app->paths().gui_state()).auto_forward);
  // Gives a search started by mistake 100 ms to begin, and the drain lets its completion run,
  // before the checks for "nothing happened".
  QTest::qWait(100);
  app->drain_calls();
  EXPECT_EQ(discoveries.load(), 0);
  EXPECT_FALSE(app->forward_result().has_value());
  // The switch is on, yet the status keeps its "Off" text, because no mapping exists until the
  // server runs.
  EXPECT_EQ(page->forward_status(), off);

  page->forward_switch()->setChecked(false);
  EXPECT_FALSE(GuiState::load(app->paths().gui_state()).auto_forward);
  EXPECT_EQ(page->forward_status(), off);
}

TEST_F(NetworkPageTest, ForwardNowAndTheCheckUseTheRouterOnLoopBack) {
  // Declared before the app, so it is destroyed after it and still answers while the app shuts
  // down.
  test::RouterStandIn router;
  PortForwarder::Collaborators c;
  const int ssdp_port = router.ssdp_port();
  c.discover = [ssdp_port] {
    SsdpOptions options;
    options.address = "127.0.0.1";
    options.port = ssdp_port;
    options.window_seconds = 0.5;
    return UPnPClient::discover(options);
  };
  c.lan_ip = [] { return std::optional<std::string>("127.0.0.1"); };
  c.route_ip = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
  AppServices with_router = services();
  with_router.forwarder = std::make_shared<PortForwarder>(c);
  // Fails the test if it is called. The forwarder already knows a router from the click on the
  // forward button, and the check has to reuse that one.
  with_router.router_external = []() -> std::optional<std::string> {
    ADD_FAILURE() << "the check searched afresh although the forwarder holds a router";
    return std::nullopt;
  };
  auto app = make_app("[server]\nport = 32887\n", with_router);
  NetworkPage* page = app->network_page();

  // Unlike the switch, this button acts while the server is stopped. The "Asking" text is expected
  // straight after the click, before any answer can have been handled.
  QTest::mouseClick(page->forward_button(), Qt::LeftButton);
  EXPECT_EQ(page->forward_status(), "Asking the router to forward UDP 32887...");
  ASSERT_TRUE(wait_for([&] { return app->forward_result().has_value(); }, 15000));
  EXPECT_EQ(page->forward_status(), "Router forwarded UDP 32887 to 127.0.0.1.");
  EXPECT_EQ(router.upnp_table().count(32887), 1u);

  // Stopped: no probe, the router asked for its outside address, the advice to start first.
  QTest::mouseClick(page->check_button(), Qt::LeftButton);
  // The button stays disabled for the length of a check. The tests use its return to enabled as
  // the sign that the findings are complete.
  EXPECT_FALSE(page->check_button()->isEnabled());
  EXPECT_EQ(page->check_button()->text().toStdString(), "Checking...");
  ASSERT_TRUE(wait_for([&] { return page->check_button()->isEnabled(); }, 15000));
  EXPECT_EQ(page->check_button()->text().toStdString(), "Check now");
  EXPECT_TRUE(probes().empty());
  bool asked = false;
  for (const auto& call : router.soap_calls()) asked = asked || call.action == "GetExternalIPAddress";
  EXPECT_TRUE(asked);
  const std::vector<std::string> findings = page->finding_lines();
  EXPECT_TRUE(contains_line(findings, "\u26a0  Start the server first")) << findings.size();

  QTest::mouseClick(page->guide_button(), Qt::LeftButton);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_.front(), "https://portforward.com/router.htm");
  EXPECT_EQ(page->guide_button()->text().toStdString(), "Open router guides (portforward.com)");
}

TEST_F(NetworkPageTest, AChecksProbesFollowTheServerState) {
  auto app = make_app("[server]\nport = 32887\n");
  NetworkPage* page = app->network_page();
  // Running without a public address: the local probe only.
  app->set_server_state("running");
  // The state was set by hand and no child process exists, so run_check sees a running server
  // without one being launched. It is set back to "stopped" afterwards.
  page->run_check();
  ASSERT_TRUE(wait_for([&] { return page->check_button()->isEnabled(); }, 15000));
  app->set_server_state("stopped");
  EXPECT_EQ(probes(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 32887}}));
  EXPECT_FALSE(page->finding_lines().empty());
  EXPECT_EQ(page->address_text()->text().toStdString(), "Public unknown:32887\nLAN     192.168.1.20:32887");
}

TEST_F(NetworkPageTest, AFailedCheckSaysSo) {
  AppServices failing = services();
  failing.router_external = []() -> std::optional<std::string> {
    // The text of a system_error starts with the given "router search" and continues with the
    // system's wording, which differs between platforms. The check below therefore compares only
    // the beginning.
    throw std::system_error(std::make_error_code(std::errc::network_unreachable), "router search");
  };
  failing.public_ip = [] { return std::optional<std::string>("203.0.113.9"); };
  auto app = make_app("[server]\nport = 32887\n", failing);
  NetworkPage* page = app->network_page();
  page->run_check();
  ASSERT_TRUE(wait_for([&] { return page->check_button()->isEnabled(); }, 15000));
  const std::vector<std::string> findings = page->finding_lines();
  // A public address was available, but the failed router step still leaves exactly one line, the
  // failure itself.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings.front().starts_with("Check failed: router search")) << findings.front();
}

TEST_F(NetworkPageTest, TheFirewallStepsAreCopied) {
  // The listing is enabled here because the steps are expected to name port 8766 next to the game
  // port.
  auto app = make_app("[server]\nport = 32887\n[steam]\nenabled = true\n");
  NetworkPage* page = app->network_page();
  const QString steps = page->firewall_box()->toPlainText();
  EXPECT_TRUE(steps.contains("32887")) << steps.toStdString();
  EXPECT_TRUE(steps.contains("8766"));
  QPushButton* copy = nullptr;
  for (QPushButton* button : page->findChildren<QPushButton*>())
    if (button->text() == "Copy commands" || button->text() == "Copy command") copy = button;
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), steps);
  EXPECT_EQ(app->footer_text(), "Firewall instructions copied.");
}

}  // namespace
}  // namespace tf::host::ui
