// The Advanced page over the document: refused and committed entries,
// search, optional keys, section restore, masked secrets and the full check.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Writes k0 = 0, k1 = 1 and so on. The 90 keys used below are more than a search shows, so the cut
// in the hit list can be seen.
std::string many_keys(int count) {
  std::string out = "\n[many]\n";
  for (int i = 0; i < count; ++i) out += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return out;
}

// motd exists only as a commented example, which makes it an optional key. "zebra" occurs only in
// a trailing comment, so a search hit on it must come from the comment text.
const std::string ADVANCED_CONFIG =
    "# Who the server is.\n"
    "[server]\n"
    "# The game port.\n"
    "port = 32887\n"
    "max_players = 24   # zebra crossing limit\n"
    "password = \"join-secret-value\"\n"
    "\n"
    "# Shown after joining.\n"
    "# motd = \"hello\"\n"
    "name = \"Test\"\n"
    "\n"
    "[bots]\n"
    "enabled = false\n" +
    many_keys(90);

class AdvancedPageTest : public ::testing::Test {
 protected:
  // The shipped defaults differ in max_players and hold no [many] section.
  std::unique_ptr<App> make_app() {
    // The page tests need a server program in place but not its behaviour, so a stub that exits at
    // once is enough.
    root_.install_stub_server("exit 0");
    root_.write("config.toml", SECRET_ADMIN + ADVANCED_CONFIG);
    root_.write("share/server_gui/config.defaults.toml",
                SECRET_ADMIN +
                    "[server]\nport = 32887\nmax_players = 16\nname = \"Test\"\n"
                    "password = \"join-secret-value\"\n[bots]\nenabled = false\n");
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr,
                                     quiet_services(dialogs_));
    app->show();
    app->show_tab("Advanced");
    return app;
  }
  // The result is null when the key's editor is not a line edit, so callers that depend on the
  // kind check it first.
  static QLineEdit* field(App& app, const std::string& name) {
    return qobject_cast<QLineEdit*>(app.advanced_page()->editor(name));
  }
  static void press_return(QLineEdit* field) { QTest::keyClick(field, Qt::Key_Return); }

  UiRoot root_;
  // The app and the test share this object, so a test can queue answers and afterwards read which
  // boxes were shown.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(AdvancedPageTest, RowsShowChangedMarksAndWidgetsByKind) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  page->select("server");
  // motd comes last although it stands before name in the file: keys that are set are listed
  // first, then the absent optional ones.
  EXPECT_EQ(page->row_names(), (std::vector<std::string>{"port", "max_players", "password", "name", "motd"}));
  // max_players differs from the shipped defaults; port does not.
  EXPECT_EQ(page->row_texts("max_players").front(), "\u25cf max_players");
  EXPECT_EQ(page->row_texts("port"), (std::vector<std::string>{"The game port.", "port"}));
  EXPECT_EQ(field(*app, "port")->text().toStdString(), "32887");
  // An absent optional key shows its example, disabled, with "set" unticked.
  ASSERT_NE(field(*app, "motd"), nullptr);
  EXPECT_EQ(field(*app, "motd")->text().toStdString(), "hello");
  EXPECT_FALSE(field(*app, "motd")->isEnabled());
  ASSERT_NE(page->set_box("motd"), nullptr);
  EXPECT_FALSE(page->set_box("motd")->isChecked());
  // port is set and has no commented example, so it offers no box to switch it off.
  EXPECT_EQ(page->set_box("port"), nullptr);

  page->select("bots");
  auto* enabled = qobject_cast<QCheckBox*>(page->editor("enabled"));
  ASSERT_NE(enabled, nullptr);
  EXPECT_FALSE(enabled->isChecked());
  enabled->setChecked(true);
  // A check box writes to the document as soon as it changes, with no Return as in the text
  // fields.
  EXPECT_EQ(app->doc()->get("bots", "enabled"), ConfigValue::make_boolean(true));
  EXPECT_TRUE(app->doc()->dirty());
}

TEST_F(AdvancedPageTest, LettersInAWholeNumberAreRefusedUntilAGoodValueReturns) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  page->select("server");
  const std::string before = app->doc()->text();
  const int version = app->doc_version();
  QLineEdit* players = field(*app, "max_players");
  ASSERT_NE(players, nullptr);

  players->setText("lots");
  // setText alone commits nothing; Return makes the page check the entry.
  press_return(players);
  const std::string message = "server.max_players must be a whole number";
  EXPECT_TRUE(players->styleSheet().contains(qstr(theme::DANGER)));
  EXPECT_EQ(page->row_texts("max_players").back(), message);
  EXPECT_EQ(app->footer_text(), message);
  // A refused entry stays in the widget: neither the document's text nor its version moves, so
  // other pages see no change.
  EXPECT_EQ(app->doc()->text(), before);
  EXPECT_EQ(app->doc_version(), version);
  // A redraw keeps the refusal beside the key.
  page->render();
  EXPECT_EQ(page->row_texts("max_players").back(), message);

  // The old value clears the refusal and counts as a commit, though the document keeps its text.
  players = field(*app, "max_players");
  players->setText("24");
  press_return(players);
  EXPECT_FALSE(players->styleSheet().contains(qstr(theme::DANGER)));
  EXPECT_NE(page->row_texts("max_players").back(), message);
  EXPECT_EQ(app->doc_version(), version + 1);
  EXPECT_EQ(app->doc()->text(), before);

  // Return twice on an unchanged value commits nothing.
  press_return(players);
  press_return(players);
  EXPECT_EQ(app->doc_version(), version + 1);
  EXPECT_FALSE(app->doc()->dirty());

  // A new value is committed and the Host page follows.
  players->setText("18");
  press_return(players);
  EXPECT_EQ(app->doc()->get("server", "max_players"), ConfigValue::make_integer(18));
  // The other page shows the new value without being reloaded by the test, so the commit must have
  // reached it.
  EXPECT_EQ(app->host_page()->players_menu()->currentText().toStdString(), "18");
}

TEST_F(AdvancedPageTest, SearchFindsNamesAndCommentsButNeverSecretValues) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  // The upper-case text finds the lower-case comment, so case does not matter. Hits carry their
  // section in front because they can come from several.
  page->set_search("ZEBRA");
  EXPECT_EQ(page->row_names(), (std::vector<std::string>{"server.max_players"}));
  // Restoring works on one section, and during a search none is selected.
  EXPECT_FALSE(page->restore_button()->isEnabled());

  page->set_search("many.");
  const std::vector<std::string> hits = page->row_names();
  ASSERT_EQ(hits.size(), AdvancedPage::MAX_SEARCH_HITS);
  EXPECT_EQ(hits.front(), "many.k0");
  // All 90 keys match, but the list stops after 80, from k0 to k79, in file order.
  EXPECT_EQ(hits.back(), "many.k79");

  // The word matches the key names, so both rows appear, but their editors must hide the values in
  // search results too.
  page->set_search("password");
  EXPECT_EQ(page->row_names(), (std::vector<std::string>{"admin.password", "server.password"}));
  for (const std::string& name : page->row_names()) {
    auto* secret = qobject_cast<QLineEdit*>(page->editor(name));
    ASSERT_NE(secret, nullptr) << name;
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password) << name;
  }
  // "Test" is the value of server.name, which is no secret: values of ordinary keys are not
  // searched either.
  for (const char* value : {"a-long-enough-secret", "join-secret", "Test"}) {
    page->set_search(value);
    EXPECT_TRUE(page->row_names().empty()) << value;
  }

  // Selecting a section ends the search; the admin password stays masked until Show.
  page->select("admin");
  EXPECT_TRUE(page->search_field()->text().isEmpty());
  EXPECT_TRUE(page->restore_button()->isEnabled());
  auto* password = field(*app, "password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  QCheckBox* show = nullptr;
  // The box is found by its label among the children of the field's parent widget, since the page
  // offers no accessor for it here.
  for (QCheckBox* box : password->parentWidget()->findChildren<QCheckBox*>())
    if (box->text() == "Show") show = box;
  ASSERT_NE(show, nullptr);
  show->setChecked(true);
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
}

TEST_F(AdvancedPageTest, OptionalKeysAreSwitchedOnWithTheirExampleAndOffByRemoval) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  page->select("server");
  page->set_box("motd")->setChecked(true);
  // The value written is the one from the commented example, so switching a key on needs no
  // typing.
  EXPECT_EQ(app->doc()->get("server", "motd"), ConfigValue::make_text("hello"));
  ASSERT_NE(field(*app, "motd"), nullptr);
  EXPECT_TRUE(field(*app, "motd")->isEnabled());
  EXPECT_TRUE(page->set_box("motd")->isChecked());

  page->set_box("motd")->setChecked(false);
  // Unticking removes the key from the document instead of storing an empty value, and the row
  // returns to its disabled state.
  EXPECT_FALSE(app->doc()->has("server", "motd"));
  EXPECT_FALSE(field(*app, "motd")->isEnabled());
}

TEST_F(AdvancedPageTest, RestoringASectionResetsItOrReportsNothing) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  // The shipped defaults have no [many] section, so there is nothing to restore to. The keys are
  // left as they are, not deleted.
  page->select("many");
  const std::string before = app->doc()->text();
  QTest::mouseClick(page->restore_button(), Qt::LeftButton);
  EXPECT_EQ(dialogs_->boxes_of("yes_no").back().text,
            "Restore every [many] setting to the shipped default?\n\nNothing is written until you press Save "
            "settings.");
  EXPECT_EQ(app->footer_text(), "[many]: 0 value(s) restored to defaults (not saved yet).");
  EXPECT_EQ(app->doc()->text(), before);

  page->select("server");
  // The scripted refusal covers one question: the first restore changes nothing, and the second,
  // with no new answer queued, goes through.
  dialogs_->answer_yes_no(false);
  page->restore_defaults();
  EXPECT_EQ(app->doc()->text(), before);
  page->restore_defaults();
  EXPECT_EQ(app->doc()->get("server", "max_players"), ConfigValue::make_integer(16));
  // Only max_players is counted, going from 24 to 16; port, name and password already equal the
  // defaults.
  EXPECT_EQ(app->footer_text(), "[server]: 1 value(s) restored to defaults (not saved yet).");
  // The changed mark is gone because the value now matches the default, while the trailing comment
  // survives the rewrite.
  EXPECT_EQ(page->row_texts("max_players"),
            (std::vector<std::string>{"max_players", "zebra crossing limit"}));
  EXPECT_EQ(app->host_page()->players_menu()->currentText().toStdString(), "16");
}

TEST_F(AdvancedPageTest, TheFullCheckWantsSavedSettings) {
  auto app = make_app();
  AdvancedPage* page = app->advanced_page();
  // Setting the value directly makes the document differ from the file on disk, which is the state
  // the check must refuse.
  app->doc()->set("server", "max_players", ConfigValue::make_integer(20));
  QTest::mouseClick(page->check_button(), Qt::LeftButton);
  ASSERT_EQ(dialogs_->boxes().size(), 1u);
  EXPECT_EQ(dialogs_->boxes().front().kind, "info");
  EXPECT_EQ(dialogs_->boxes().front().text,
            "Save your settings first: the full check reads config.toml from disk.");
  // The refusal comes before anything starts: the tab stays, the console gets no line and no check
  // is running.
  EXPECT_EQ(app->current_tab(), "Advanced");
  EXPECT_FALSE(app->console_page()->contains("Running the full server check"));
  EXPECT_FALSE(page->check_running());
}

TEST(AdvancedPageCheck, TheRealServerCheckPasses) {
  UiRoot root;
  root.install_real_server();
  root.install_release_files();
  auto dialogs = std::make_shared<ScriptedDialogs>();
  App app(HostPaths::discover(root.path()), settled_state(), nullptr, quiet_services(dialogs));
  app.show();
  app.show_tab("Advanced");
  // With unsaved changes the click would only bring up the request to save, so this is settled
  // first.
  ASSERT_FALSE(app.doc()->dirty());
  QTest::mouseClick(app.advanced_page()->check_button(), Qt::LeftButton);
  EXPECT_EQ(app.current_tab(), "Console");
  EXPECT_TRUE(app.console_page()->contains("Running the full server check (--check)..."));
  // The click returns while the check is still running, so the test waits for it to finish, for at
  // most two minutes.
  ASSERT_TRUE(wait_for([&] { return !app.advanced_page()->check_running(); }, 120000));
  const std::vector<std::string> lines = app.console_page()->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Check passed."), std::string::npos) << app.console_page()->visible_text();
  // The outcome goes to the console alone, with no box to dismiss.
  EXPECT_TRUE(dialogs->boxes().empty());
}

TEST(AdvancedPageCheck, AMissingServerIsReportedInTheConsole) {
  UiRoot root;
  // The config is written but no server program is installed, so the app can open and only the
  // check has something to miss.
  root.write("config.toml", SECRET_ADMIN + "[server]\nport = 32887\n");
  auto dialogs = std::make_shared<ScriptedDialogs>();
  App app(HostPaths::discover(root.path()), settled_state(), nullptr, quiet_services(dialogs));
  app.show();
  app.advanced_page()->run_check();
  // A check that could not start must still clear its running flag, or this wait would run to its
  // 30 s limit.
  ASSERT_TRUE(wait_for([&] { return !app.advanced_page()->check_running(); }, 30000));
  EXPECT_TRUE(app.console_page()->contains("Check could not run: "));
}

}  // namespace
}  // namespace tf::host::ui
