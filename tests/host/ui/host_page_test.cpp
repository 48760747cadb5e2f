// The Host page over the configuration document: the fields as loaded and
// pushed back, the rotation dialog, Steam P2P, the passwords and the status.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include "host/catalog.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

class HostPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> make_app(const std::string& config) {
    root_.install_stub_server("exit 0");
    root_.write("config.toml", SECRET_ADMIN + config);
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr,
                                     quiet_services(dialogs_));
    app->show();
    return app;
  }
  // Keeps the order of the menu, so the comparisons check the sorting as well as the contents.
  static std::vector<std::string> items(QComboBox* menu) {
    std::vector<std::string> out;
    for (int i = 0; i < menu->count(); ++i) out.push_back(menu->itemText(i).toStdString());
    return out;
  }
  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(HostPageTest, DocumentsShowInTheFieldsAndPushBackUnchanged) {
  struct Case {
    std::string name;
    std::string config;
    std::function<void(App&)> check;
  };
  const std::vector<Case> cases = {
      {"a mode outside the lobby list",
       "[game]\ndefault_mode = \"arena\"\n",
       [](App& app) {
         HostPage* page = app.host_page();
         EXPECT_EQ(page->mode_menu()->currentText().toStdString(), mode_title("arena"));
         // The menu gets one extra entry for a mode it does not list. Without it the page could
         // not show "arena", nor push it back unchanged.
         EXPECT_EQ(page->mode_menu()->count(), static_cast<int>(mode_choices().size()) + 1);
         page->push_to_doc();
         EXPECT_EQ(HostSettings::read(*app.doc()).mode, "arena");
       }},
      {"a player limit outside the choices",
       "[server]\nmax_players = 17\n",
       [](App& app) {
         QComboBox* menu = app.host_page()->players_menu();
         EXPECT_EQ(menu->currentText().toStdString(), "17");
         // The odd limit is put in by value, so 17 stands between 16 and 18, not at the end.
         EXPECT_EQ(items(menu), (std::vector<std::string>{"2", "4", "6", "8", "10", "12", "14", "16", "17", "18",
                                                          "20", "22", "24", "32"}));
         app.host_page()->push_to_doc();
         EXPECT_EQ(HostSettings::read(*app.doc()).max_players, 17);
       }},
      {"more bots than the slider holds",
       "[bots]\nenabled = true\npopulation_mode = \"fixed\"\nmax_bots = 40\n",
       [](App& app) {
         // Here pushing back does change the document: 40 is cut to the slider's top of 32, and 32
         // is what gets written.
         EXPECT_EQ(app.host_page()->bot_slider()->value(), 32);
         app.host_page()->push_to_doc();
         EXPECT_EQ(HostSettings::read(*app.doc()).bot_target, 32);
       }},
      {"an installed start map outside the mode's pool",
       "[game]\ndefault_mode = \"ctf\"\ndefault_map = \"hills\"\n",
       [](App& app) {
         QComboBox* menu = app.host_page()->map_menu();
         // Only Zed carries the ctf tag. The configured map "hills" is listed beside it, so that
         // opening the page does not change the start map.
         EXPECT_EQ(items(menu), (std::vector<std::string>{"hills", "Zed"}));
         EXPECT_EQ(menu->currentText().toStdString(), "hills");
         EXPECT_EQ(app.host_page()->collect().start_map, "hills");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map and its tag file have to exist before make_app(), whose window reads the installed
    // maps.
    root_.write("maps/Zed.vxl", "stand-in map");
    root_.write("maps/Zed.ugc", R"({"tags": ["ctf"]})");
    auto app = make_app(c.config);
    c.check(*app);
  }
}

TEST_F(HostPageTest, CustomRotationOpensTheDialogAndAnEmptyListIsRefusedAtSave) {
  auto app = make_app("[server]\nport = 32887\n");
  HostPage* page = app->host_page();
  int asked = 0;
  // Stands in for the dialog and checks what the page hands over: the installed maps and a
  // rotation that is still empty. Returning nullopt means the user cancelled.
  page->set_rotation_chooser([&](const std::vector<std::string>& maps, const std::vector<std::string>& current,
                                 const std::vector<std::string>&) -> std::optional<std::vector<std::string>> {
    ++asked;
    EXPECT_EQ(maps, std::vector<std::string>{"hills"});
    EXPECT_TRUE(current.empty());
    return std::nullopt;  // cancelled
  });
  page->rotation()->set_value("Custom");
  // The handler is called by hand after set_value(), and the counter shows that the dialog was
  // asked for exactly once.
  page->on_rotation_change();
  EXPECT_EQ(asked, 1);
  // Cancelling does not switch the rotation back, so "Custom" can stand with no maps. That is the
  // state the save has to refuse.
  EXPECT_EQ(page->rotation()->value(), "Custom");
  app->save_settings();
  const std::vector<Box> warnings = dialogs_->boxes_of("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "Pick at least one map for the custom rotation.");

  // Confirmed maps become the rotation.
  page->set_rotation_chooser([](const std::vector<std::string>&, const std::vector<std::string>&,
                                const std::vector<std::string>&) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"hills"});
  });
  page->choose_rotation();
  // The choice reaches the document without a separate push_to_doc().
  EXPECT_EQ(HostSettings::read(*app->doc()).custom_rotation, std::vector<std::string>{"hills"});
}

TEST_F(HostPageTest, RotationDialogTicksInListOrderIgnoringCase) {
  // The arguments are the installed maps, the current rotation and the recommended maps. "ALPHA"
  // ticks "alpha" despite its case, and "gone", which is not installed, is dropped.
  RotationDialog dialog(nullptr, {"alpha", "Beta", "gamma"}, {"ALPHA", "gone"}, {"beta", "Gamma"});
  EXPECT_EQ(dialog.ticks(), (std::vector<std::pair<std::string, bool>>{{"alpha", true}, {"Beta", false}, {"gamma", false}}));
  // The recommended maps replace the ticks and are not added to them, so "alpha" loses its tick.
  dialog.tick_recommended();
  EXPECT_EQ(dialog.ticks(), (std::vector<std::pair<std::string, bool>>{{"alpha", false}, {"Beta", true}, {"gamma", true}}));
  dialog.tick_none();
  // Ticks alone give no result; it stays empty until confirm().
  EXPECT_FALSE(dialog.result());
  dialog.set_ticked("GAMMA", true);
  dialog.set_ticked("alpha", true);
  dialog.confirm();
  ASSERT_TRUE(dialog.result());
  // "GAMMA" was ticked first, yet the result follows the order and the spelling of the list.
  EXPECT_EQ(*dialog.result(), (std::vector<std::string>{"alpha", "gamma"}));
}

TEST_F(HostPageTest, AnImportTaggedForAnotherModeSwitchesToIt) {
  root_.write("maps/Quarry_Run.vxl", "stand-in map");
  root_.write("maps/Quarry_Run.ugc", R"({"tags": ["ctf"]})");
  auto app = make_app("[game]\ndefault_mode = \"tdm\"\n");
  HostPage* page = app->host_page();
  ASSERT_EQ(page->mode_menu()->currentText().toStdString(), mode_title("tdm"));
  // The map is tagged for ctf only while the page is on tdm, so the page changes the mode along
  // with the start map, and both reach the document.
  page->imported({"Quarry_Run"});
  EXPECT_EQ(page->mode_menu()->currentText().toStdString(), mode_title("ctf"));
  EXPECT_EQ(page->map_menu()->currentText().toStdString(), map_title("Quarry_Run"));
  const HostSettings settings = HostSettings::read(*app->doc());
  EXPECT_EQ(settings.mode, "ctf");
  EXPECT_EQ(settings.start_map, "Quarry_Run");
  // The footer shows the title "Quarry Run", while the document keeps the file's name
  // "Quarry_Run".
  EXPECT_EQ(app->footer_text(),
            "Imported Quarry Run. Select it as the start map or add it to a custom rotation.");
}

TEST_F(HostPageTest, SteamP2PUnavailableHereIsOffWithItsReasonAndKeepsTheChoice) {
  auto app = make_app("");
  // The two asserts set the scene: the user wants Steam P2P, but it cannot run here. Without both,
  // the checks below would prove nothing.
  ASSERT_TRUE(app->state_data().steam_p2p);
  const Readiness readiness = app->steam_p2p_readiness();
  ASSERT_FALSE(readiness.available);
  HostPage* page = app->host_page();
  EXPECT_FALSE(page->p2p_switch()->isEnabled());
  EXPECT_FALSE(page->p2p_switch()->isChecked());
  EXPECT_EQ(page->p2p_note()->text().toStdString(), readiness.reason);
  // The switch shows off, but the stored choice must stay on; writing the switch back would lose
  // the user's wish.
  EXPECT_TRUE(app->state_data().steam_p2p);
  EXPECT_EQ(page->status_value("Steam P2P")->text().toStdString(), "Off");
  // Nor does the first-run welcome promise what the switch cannot do here.
  EXPECT_EQ(page->welcome_note()->text().toStdString().find("Steam"), std::string::npos)
      << page->welcome_note()->text().toStdString();
}

TEST_F(HostPageTest, GenerateRevealsOnlyTheAdminPassword) {
  auto app = make_app("[server]\npassword = \"friends\"\n");
  HostPage* page = app->host_page();
  ASSERT_EQ(page->join_password()->echoMode(), QLineEdit::Password);
  // The new password is shown so that the user can read it and pass it on. The join password is a
  // separate field and must stay masked.
  QTest::mouseClick(page->generate_button(), Qt::LeftButton);
  EXPECT_TRUE(page->show_admin()->isChecked());
  EXPECT_EQ(page->admin_password()->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(page->show_join()->isChecked());
  EXPECT_EQ(page->join_password()->echoMode(), QLineEdit::Password);
  const std::string generated = page->admin_password()->text().toStdString();
  // Sixteen characters clear the minimum of 12, so the note below is the one for a usable
  // password.
  EXPECT_EQ(generated.size(), 16u);
  EXPECT_EQ(HostSettings::read(*app->doc()).admin_password, generated);
  EXPECT_EQ(page->admin_note()->text().toStdString(), "Players type /admin <password> in chat to log in.");
  page->show_join()->setChecked(true);
  EXPECT_EQ(page->join_password()->echoMode(), QLineEdit::Normal);
}

TEST_F(HostPageTest, AdminNotesFollowTheField) {
  auto app = make_app("");
  HostPage* page = app->host_page();
  // The lengths are 0, 5 and 18 against a minimum of 12, one for each of the three notes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Not set: in-game /admin stays disabled (the console still works)."},
      {"short", "Too short: needs at least 12 characters."},
      {"long-enough-secret", "Players type /admin <password> in chat to log in."},
  };
  for (const auto& [text, expected] : cases) {
    // setText() emits textChanged but not textEdited, so the note has to follow changes made by
    // code as well as typing.
    page->admin_password()->setText(QString::fromStdString(text));
    EXPECT_EQ(page->admin_note()->text().toStdString(), expected) << text;
  }
}

TEST_F(HostPageTest, AStaleSnapshotWhileRunningShowsNotResponding) {
  // The stub writes 1000 as the update time, a Unix time long past, so its snapshot is stale from
  // the start although the child is alive and says "running".
  root_.install_stub_server(
      "echo '2026-01-02 03:04:05 [INFO] Tumbleforge: Server started: stand-in on port 32887'\n"
      "printf '{\"schema\": 1, \"state\": \"running\", \"updated_at\": 1000, \"humans\": 2, \"max_players\": 8}' "
      "> \"$status\"\n"
      "while read line; do if [ \"$line\" = shutdown ]; then exit 0; fi; done\n"
      "exit 0");
  // The App is built directly, because make_app() would put its "exit 0" stub in place of this
  // one.
  auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr,
                                   quiet_services(dialogs_));
  app->show();
  HostPage* page = app->host_page();
  EXPECT_EQ(page->start_button()->text().toStdString(), "START SERVER");
  app->start_server();
  EXPECT_EQ(page->start_button()->text().toStdString(), "STARTING...");
  // Both are awaited, since the state and the snapshot come by different ways and either may be
  // first.
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "running" && app->status().has_value(); }, 5000));
  page->refresh_status();
  // The button follows the child, not the snapshot: a server that does not respond can still be
  // stopped, and its last player numbers stay on show.
  EXPECT_EQ(page->start_button()->text().toStdString(), "STOP SERVER");
  EXPECT_EQ(page->status_value("State")->text().toStdString(), "Not responding");
  EXPECT_EQ(page->status_value("Players")->text().toStdString(), "2 / 8");
  EXPECT_EQ(page->join_preview()->text().toStdString(), "Direct join: 192.168.1.20:32887");
  app->stop_server();
  EXPECT_EQ(page->start_button()->text().toStdString(), "STOPPING...");
  // stop_server() returns before the child has ended, and the disabled button keeps a second press
  // out until then.
  EXPECT_FALSE(page->start_button()->isEnabled());
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "stopped"; }, 8000));
}

}  // namespace
}  // namespace tf::host::ui
