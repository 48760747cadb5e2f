// The workshop dialog on a Steam library of our own: the listing, ticks and
// details, imports with failures, a batch that outlives the dialog, a picked
// folder, and the Host page's button that opens it.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "support/jop_container.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Exercises the Workshop import dialog on a Steam library laid out in the test's own root. Items
// are written first, because a new dialog starts its first scan by itself; the tests then read its
// rows, ticks and status line and run imports into the maps folder. Scans and batches finish
// later, while events are running, so results are read after a wait. The map bytes used for valid
// items are generated on first use and shared by the later tests in the process.
const std::string& flat_map() {
  static const std::string bytes = [] {
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
    return std::string(map.begin(), map.end());
  }();
  return bytes;
}

// Wraps the shared map and a small sidecar in a container. The title is pasted into the JSON
// without escaping, so it must not contain quotes or backslashes.
std::string workshop_item(const std::string& title) {
  const std::string sidecar = R"({"title": ")" + title + R"(", "author": "Mira", "tags": ["tdm"]})";
  return test::JopContainerWriter().ugc(sidecar).vxl(flat_map()).bytes();
}

class WorkshopDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.install_stub_server("exit 0");
    root_.write("config.toml", SECRET_ADMIN + "[server]\nport = 32887\n");
  }
  // Replaces the empty library list of quiet_services with the one folder that add_item fills, so
  // a scan finds just the items of this test.
  std::unique_ptr<App> make_app() {
    AppServices services = quiet_services(dialogs_);
    services.workshop_libraries = std::vector<fs::path>{root_.path() / "library"};
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr, services);
    app->show();
    return app;
  }
  // Follows Steam's layout, where an item has a folder named by its id below
  // steamapps/workshop/content. Empty `bytes` selects a valid container with this title, so an
  // item file of zero length cannot be made through this helper.
  fs::path add_item(const std::string& id, const std::string& title, const std::string& bytes = "") {
    return root_.write("library/steamapps/workshop/content/873211/" + id + "/item.jop",
                       bytes.empty() ? workshop_item(title) : bytes);
  }
  // A settled scan alone could be the one from before the batch. The button reads "Importing..."
  // during a batch, so its usual text shows that the batch has ended too.
  static bool settled(WorkshopDialog& dialog) {
    return dialog.scan_settled() && dialog.import_button()->text() == "Import selected";
  }
  static bool listed(const WorkshopDialog& dialog, const std::string& text) {
    for (const std::string& shown : dialog.list_texts())
      if (shown == text) return true;
    return false;
  }

  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(WorkshopDialogTest, AnEmptyLibraryExplainsWhereMapsComeFrom) {
  auto app = make_app();
  WorkshopDialog dialog(*app, app->maps_dir());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Import from Steam Workshop");
  EXPECT_EQ(dialog.minimumSize(), QSize(scaled(620), scaled(420)));
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.status_text(), "Looking for Workshop maps...");
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  EXPECT_TRUE(listed(dialog, "No Workshop maps found."));
  EXPECT_EQ(dialog.status_text(), "");
  // With no rows at all the button is disabled, unlike a list that has rows of which none can be
  // ticked.
  EXPECT_FALSE(dialog.import_button()->isEnabled());
}

TEST_F(WorkshopDialogTest, ThreeItemsWithTwoFailuresReportEach) {
  const fs::path alpha = add_item("1001", "Alpha");
  const fs::path bravo = add_item("1002", "Bravo");
  add_item("1003", "Charlie");
  add_item("1004", "Broken", "not a container");
  auto app = make_app();
  WorkshopDialog dialog(*app, app->maps_dir());
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  ASSERT_EQ(dialog.items().size(), 4u);
  // The broken container counts as found but not as importable, which gives 4 against 3.
  EXPECT_EQ(dialog.status_text(),
            "4 map(s) found, 3 importable, 0 already imported. Re-importing a map updates it in place.");
  // Importable items come first, ticked; the broken one is listed but cannot be ticked.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(dialog.ticks()[i]->isChecked()) << i;
    EXPECT_TRUE(dialog.ticks()[i]->isEnabled()) << i;
  }
  EXPECT_FALSE(dialog.ticks()[3]->isEnabled());
  EXPECT_FALSE(dialog.ticks()[3]->isChecked());
  char size[32];
  // The expected row is rebuilt from the reported size, with 1 MB taken as 1024 * 1024 bytes and
  // one decimal, so the test does not depend on how large the generated map is.
  std::snprintf(size, sizeof size, "%.1f MB",
                static_cast<double>(dialog.items()[0].size) / (1024.0 * 1024.0));
  EXPECT_TRUE(
      listed(dialog, std::string("by Mira  \u00b7  id 1001  \u00b7  ") + size + "  \u00b7  modes: TDM"));
  bool cannot = false;
  for (const std::string& text : dialog.list_texts()) cannot = cannot || text.starts_with("Cannot import: ");
  EXPECT_TRUE(cannot);

  // Two items vanish between the scan and the import.
  fs::remove(alpha);
  fs::remove(bravo);
  dialog.do_import();
  // do_import returns before the batch is over, so the disabled, renamed button can be seen here
  // before any wait lets the results in.
  EXPECT_FALSE(dialog.import_button()->isEnabled());
  EXPECT_EQ(dialog.import_button()->text().toStdString(), "Importing...");
  ASSERT_TRUE(wait_for([&] { return settled(dialog); }, 60000));
  const std::string status = dialog.status_text();
  // One unreadable item does not stop the batch: Charlie is still imported, and the two failures
  // follow in row order, joined by "; ".
  EXPECT_TRUE(status.starts_with("Imported 1 map(s). Failed: Alpha: cannot read item.jop: ")) << status;
  EXPECT_NE(status.find("; Bravo: cannot read item.jop: "), std::string::npos) << status;
  EXPECT_TRUE(dialog.status_label()->styleSheet().contains(qstr(theme::WARN)));
  EXPECT_EQ(dialog.imported(), (std::vector<std::string>{"Charlie"}));
  EXPECT_TRUE(fs::exists(app->maps_dir() / "Charlie.vxl"));
  EXPECT_TRUE(app->console_page()->contains("Workshop 1003 (Charlie): "));
  EXPECT_TRUE(app->console_page()->contains("Workshop 1001 (Alpha): cannot read item.jop"));
  // The rescan marks the import.
  EXPECT_TRUE(listed(dialog, "Imported as Charlie"));
  // Of the four rows, the two whose files were deleted are gone after the rescan. Charlie comes
  // first because it is importable, but a map that is already imported is not ticked by default.
  ASSERT_EQ(dialog.items().size(), 2u);
  EXPECT_FALSE(dialog.ticks()[0]->isChecked());
}

TEST_F(WorkshopDialogTest, OnlyUnusableItemsAskForATick) {
  add_item("2001", "Broken", "not a container");
  auto app = make_app();
  WorkshopDialog dialog(*app, app->maps_dir());
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  ASSERT_EQ(dialog.ticks().size(), 1u);
  EXPECT_FALSE(dialog.ticks()[0]->isEnabled());
  // The button has to stay enabled here, since a disabled one would ignore the click and the hint
  // could not appear.
  EXPECT_TRUE(dialog.import_button()->isEnabled());
  QTest::mouseClick(dialog.import_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.status_text(), "Tick at least one map.");
  EXPECT_TRUE(dialog.status_label()->styleSheet().contains(qstr(theme::WARN)));
}

TEST_F(WorkshopDialogTest, ClosingDuringABatchWritesTheMapsButSelectsNone) {
  add_item("3001", "Delta");
  auto app = make_app();
  const std::string footer = app->footer_text();
  // The list is copied out of the dialog because the dialog is destroyed at the end of the block,
  // while its batch may still be running.
  std::vector<std::string> imported;
  {
    WorkshopDialog dialog(*app, app->maps_dir());
    ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
    dialog.do_import();
    // No wait stands between the start of the batch and the closing, so imported() must still be
    // empty when it is read.
    dialog.reject();
    imported = dialog.imported();
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(app->maps_dir() / "Delta.vxl"); }, 60000));
  // The map file can appear before the batch has reported. The pause and the drained calls give a
  // late result its chance to arrive; checking at once could miss an unwanted console line.
  QTest::qWait(200);
  app->drain_calls();
  EXPECT_TRUE(imported.empty());
  EXPECT_FALSE(app->console_page()->contains("Workshop 3001"));
  // An empty list must leave the footer as it was before the dialog opened.
  app->host_page()->imported(imported);
  EXPECT_EQ(app->footer_text(), footer);
}

TEST_F(WorkshopDialogTest, APickedFolderJoinsTheScan) {
  // A synced copy is a pair of files with one stem, and the number in that stem, 77, becomes the
  // item's id.
  root_.write("picked/Subscribed_77.vxl", flat_map());
  root_.write("picked/Subscribed_77.ugc", R"({"title": "Echo", "tags": ["tdm"]})");
  auto app = make_app();
  WorkshopDialog dialog(*app, app->maps_dir());
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  EXPECT_TRUE(dialog.items().empty());
  dialogs_->answer_folder(std::nullopt);
  dialog.pick_folder();
  // Cancelling the chooser must not start a scan, so the dialog still counts as settled without
  // any wait.
  EXPECT_TRUE(dialog.scan_settled());
  dialogs_->answer_folder(root_.path() / "picked");
  dialog.pick_folder();
  EXPECT_EQ(dialogs_->boxes_of("choose_folder").back().text,
            "Folder with Workshop items or Subscribed_* maps");
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  ASSERT_EQ(dialog.items().size(), 1u);
  EXPECT_EQ(dialog.items()[0].published_id, "77");
  // Later scans keep the picked folder.
  dialog.scan();
  ASSERT_TRUE(wait_for([&] { return dialog.scan_settled(); }, 10000));
  EXPECT_EQ(dialog.items().size(), 1u);
}

TEST_F(WorkshopDialogTest, TheHostPageButtonOpensTheDialogAndSelectsTheImport) {
  auto app = make_app();
  HostPage* host = app->host_page();
  ASSERT_TRUE(host->import_button()->isEnabled());
  std::vector<fs::path> opened;
  // This opener takes the dialog's place. It writes the map before it returns the stem, so the
  // name handed to the page belongs to a map that exists.
  host->set_workshop_opener([&](const fs::path& maps_dir) {
    opened.push_back(maps_dir);
    root_.write("maps/Foxtrot.vxl", flat_map());
    return std::vector<std::string>{"Foxtrot"};
  });
  QTest::mouseClick(host->import_button(), Qt::LeftButton);
  EXPECT_EQ(opened, (std::vector<fs::path>{app->maps_dir()}));
  EXPECT_EQ(host->map_menu()->currentText().toStdString(), "Foxtrot");
  EXPECT_TRUE(app->footer_text().starts_with("Imported Foxtrot."));
}

}  // namespace
}  // namespace tf::host::ui
