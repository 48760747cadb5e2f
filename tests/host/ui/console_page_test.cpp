// The Console page: sending through the real console server, history, the
// hint by state, saving and copying the log, and the palette dialog.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/planted_paths.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Runs the Console page inside an App window. Commands go from the entry to a server child and
// into the history; log lines go into the page's ring and from there through the level filter to
// the view and the clipboard, or unfiltered to a file; palette entries become command text. The
// first test needs the real server, because it checks what that accepts and echoes, while the
// others install a stub that just exits. The lookup throws on an unknown label, so a renamed
// palette entry fails its test at once.
const PaletteEntry& console_entry(const std::string& label) {
  for (const PaletteEntry& entry : PALETTE)
    if (entry.label == label) return entry;
  throw std::out_of_range(label);
}

class ConsolePageTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> make_app() {
    auto app = std::make_unique<App>(HostPaths::discover(root_.path()), settled_state(), nullptr,
                                     quiet_services(dialogs_));
    app->show();
    return app;
  }
  UiRoot root_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(ConsolePageTest, CommandsReachTheRealServerWithoutSlashesAndFillTheHistory) {
  root_.install_real_server();
  auto app = make_app();
  ConsolePage* page = app->console_page();
  EXPECT_EQ(page->hint()->text().toStdString(),
            "Start the server to send commands. Replies appear in the log above.");
  EXPECT_FALSE(page->send_button()->isEnabled());
  page->set_command("status");
  // A send without a server leaves the text in the entry, so the user can send it again after the
  // start.
  page->send();
  EXPECT_EQ(page->hint()->text().toStdString(), "The server is not running.");
  EXPECT_EQ(page->command_field()->text().toStdString(), "status");

  // Up with an empty history leaves the entry alone.
  QTest::keyClick(page->command_field(), Qt::Key_Up);
  EXPECT_EQ(page->command_field()->text().toStdString(), "status");

  app->start_server();
  // The limit is far longer than for the stubs, since a real server has to come up.
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "running"; }, 20000));
  EXPECT_TRUE(page->send_button()->isEnabled());
  EXPECT_EQ(page->hint()->text().toStdString(), "Commands run as the server operator (admin).");

  // Blanks and slashes are stripped before sending: "  //status " goes out as "status". The log
  // below then shows "> /status" with one slash, and the history gives back the bare word.
  page->set_command("  //status ");
  page->send();
  EXPECT_EQ(page->hint()->text().toStdString(), "Sent. The reply appears in the log.");
  EXPECT_TRUE(page->command_field()->text().isEmpty());
  ASSERT_TRUE(wait_for([&] { return page->contains("Tumbleforge.console: > /status"); }, 5000));

  page->set_command("players");
  QTest::keyClick(page->command_field(), Qt::Key_Return);
  EXPECT_TRUE(page->command_field()->text().isEmpty());

  // The history now holds "status" and "players". Up walks back to "players", then "status", and
  // stays at the oldest; Down returns to "players", then to an empty entry, and stays there.
  const std::vector<std::pair<Qt::Key, std::string>> steps = {
      {Qt::Key_Up, "players"}, {Qt::Key_Up, "status"}, {Qt::Key_Up, "status"},
      {Qt::Key_Down, "players"}, {Qt::Key_Down, ""}, {Qt::Key_Down, ""}};
  for (const auto& [key, expected] : steps) {
    QTest::keyClick(page->command_field(), key);
    EXPECT_EQ(page->command_field()->text().toStdString(), expected);
  }

  // An unknown command is known to be refused by the time send() returns, since nothing waits
  // here. It stays in the entry to be corrected.
  page->set_command("nosuchcommand");
  page->send();
  EXPECT_EQ(page->command_field()->text().toStdString(), "nosuchcommand");
  EXPECT_NE(page->hint()->text().toStdString(), "Sent. The reply appears in the log.");

  app->stop_server();
  ASSERT_TRUE(wait_for([&] { return app->server_state() == "stopped"; }, 15000));
  EXPECT_EQ(page->hint()->text().toStdString(),
            "Start the server to send commands. Replies appear in the log above.");
}

TEST_F(ConsolePageTest, SaveWritesHiddenLinesWhileCopyTakesTheShownOnes) {
  root_.install_stub_server("exit 0");
  auto app = make_app();
  ConsolePage* page = app->console_page();
  page->append_server("2026-01-02 03:04:05 [INFO] Tumbleforge: quiet line");
  page->append_server("2026-01-02 03:04:06 [WARNING] Tumbleforge: loud line");
  page->level_menu()->setCurrentText("WARNING");
  // The filter only hides the INFO line; it stays in the ring, which is why the save further down
  // still finds it.
  page->rerender();
  EXPECT_EQ(page->lines(), std::vector<std::string>{"2026-01-02 03:04:06 [WARNING] Tumbleforge: loud line"});
  EXPECT_EQ(app->state_data().console_level, "WARNING");

  page->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "2026-01-02 03:04:06 [WARNING] Tumbleforge: loud line");
  EXPECT_EQ(app->footer_text(), "Log copied to the clipboard.");

  page->save();  // cancelled: nothing happens
  EXPECT_EQ(app->footer_text(), "Log copied to the clipboard.");
  const fs::path target = root_.path() / "saved.log";
  dialogs_->answer_save_file(target);
  page->save();
  std::ifstream in(target, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds both lines, the hidden one included, each ended by a newline.
  EXPECT_EQ(saved,
            "2026-01-02 03:04:05 [INFO] Tumbleforge: quiet line\n"
            "2026-01-02 03:04:06 [WARNING] Tumbleforge: loud line\n");
  EXPECT_EQ(app->footer_text(), "Log saved to " + target.string() + ".");

  page->clear();
  EXPECT_TRUE(page->lines().empty());
  // The ring has to be emptied along with the view, or a later rerender() would bring the old
  // lines back.
  EXPECT_TRUE(page->ring().lines().empty());
}

// Lets go a step on the window's thread that waits in the open of a pipe:
// after five seconds it opens the pipe both ways until the step is done,
// and says that it had to.
class HeldSaveWatch {
 public:
  // The watch needs a thread of its own, because a save stuck in open() blocks the thread that
  // called it.
  explicit HeldSaveWatch(fs::path pipe)
      : thread_([this, pipe = std::move(pipe)] {
          for (int round = 0; !done_.load(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A hundred rounds of 50 ms pass before anything is touched, so a save that returns in
            // time never meets a helper at the pipe.
            if (round < 100) continue;
            held_ = true;
            // The reader comes first: a non-blocking open for reading succeeds on a pipe with no
            // writer, while one for writing fails with ENXIO until there is a reader. Together
            // they release an open that waits in either direction.
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            if (reader >= 0) ::close(reader);
          }
        }) {}
  // Going through held() joins the thread; destroying a std::thread that is still joinable would
  // end the program.
  ~HeldSaveWatch() { (void)held(); }
  bool held() {
    // The flag is set before the join, or the loop would never end, and held_ is read after it,
    // when the thread can no longer change it. A second call, as from the destructor, finds
    // nothing to join.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return held_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> held_{false};
  // Declared last, so that both flags are initialised before the thread starts to use them.
  std::thread thread_;
};

// The log saved where a pipe, a link of another user's to a file outside, a
// folder or a device stands: the save never waits, never writes through it,
// and says why. Through a link of the user's own to a regular file it is
// written, and the link stays.
TEST_F(ConsolePageTest, SaveRefusesWhatIsPlantedAtTheChosenPath) {
  // A save let go into a pipe without a reader gets an error, not the signal.
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  root_.install_stub_server("exit 0");
  auto app = make_app();
  ConsolePage* page = app->console_page();
  page->append_server("2026-01-02 03:04:05 [INFO] Tumbleforge: a line");
  const fs::path target = root_.path() / "saved.log";
  const fs::path canary = root_.write("outside/canary.txt", test::CANARY_TEXT);
  std::size_t errors = 0;
  for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                  test::Plant::device, test::Plant::operator_link}) {
    SCOPED_TRACE(test::plant_name(plant));
    // The canary is written afresh each round, so that a change found afterwards comes from this
    // round's save.
    root_.write("outside/canary.txt", test::CANARY_TEXT);
    // A plant that cannot be made is skipped before a dialog answer is queued or an error counted,
    // so the later rounds still add up.
    if (!test::plant_at(target, plant, canary)) continue;
    dialogs_->answer_save_file(target);
    {
      // The inner block ends the watch, and with it the thread, before the plant is inspected.
      HeldSaveWatch watch(target);
      page->save();
      EXPECT_FALSE(watch.held()) << "the save waited";
    }
    std::string why;
    EXPECT_TRUE(test::plant_untouched(target, plant, canary, &why)) << why;
    if (plant == test::Plant::operator_link) {
      EXPECT_NE(test::read_file(canary).find("Tumbleforge: a line"), std::string::npos);
      EXPECT_EQ(dialogs_->boxes_of("error").size(), errors);
      // This removes the link itself, not the canary it points to.
      fs::remove(target);
      continue;
    }
    const std::vector<Box> boxes = dialogs_->boxes_of("error");
    // The boxes pile up over the rounds, so each refusal must add exactly one, and the last box
    // belongs to this round.
    ASSERT_EQ(boxes.size(), ++errors);
    // rfind() with position 0 tests only the start of the text; the reason after it differs from
    // plant to plant.
    EXPECT_EQ(boxes.back().text.rfind("Could not write " + target.string() + ": ", 0), 0u)
        << boxes.back().text;
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

TEST_F(ConsolePageTest, PaletteDialogSuggestsAndFillsCommands) {
  root_.install_stub_server("exit 0");
  auto app = make_app();
  StatusSnapshot snapshot;
  snapshot.player_list = {{"Bob perma", false}, {"Ann", false}, {"Bot 1", true}};

  PaletteDialog remove(app.get(), console_entry("Remove bots"), snapshot, app->maps_dir());
  // Only removing offers "all"; adding needs a number.
  EXPECT_EQ(remove.suggestions()[0], (std::vector<std::string>{"1", "2", "4", "8", "all"}));
  PaletteDialog add(app.get(), console_entry("Add bots"), snapshot, app->maps_dir());
  EXPECT_EQ(add.suggestions()[0], (std::vector<std::string>{"1", "2", "4", "8"}));

  PaletteDialog kick(app.get(), console_entry("Kick"), snapshot, app->maps_dir());
  EXPECT_EQ(kick.suggestions()[0], (std::vector<std::string>{"Bob perma", "Ann", "Bot 1"}));
  kick.finish();  // empty first field: stays open
  EXPECT_FALSE(kick.result());
  // The blanks around the name are trimmed, so " Ann " gives "kick Ann".
  kick.set_field("player", " Ann ");
  kick.finish();
  ASSERT_TRUE(kick.result());
  EXPECT_EQ(*kick.result(), "kick Ann");

  PaletteDialog ban(app.get(), console_entry("Ban"), snapshot, app->maps_dir());
  ban.set_field("player", "Bob perma");
  ban.set_field("duration", "1d");
  // A refused combination leaves result() empty and gives its reason in the label.
  ban.finish();
  EXPECT_FALSE(ban.result());
  EXPECT_FALSE(ban.problem_label()->text().isEmpty());

  // Without a running server the palette's command waits in the entry.
  ConsolePage* page = app->console_page();
  // The asker takes the place of the modal dialog, which would otherwise hold up the test.
  page->set_palette_asker([](const PaletteEntry&) { return std::optional<std::string>("mode ctf"); });
  page->use_palette(console_entry("Change mode"));
  EXPECT_EQ(page->command_field()->text().toStdString(), "mode ctf");
  // This entry goes straight to the command field. Had the asker been used, the field would read
  // "mode ctf" again.
  page->use_palette(console_entry("Status"));
  EXPECT_EQ(page->command_field()->text().toStdString(), "status");
}

}  // namespace
}  // namespace tf::host::ui
