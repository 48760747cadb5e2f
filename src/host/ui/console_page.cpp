// The Console page and the palette dialog. The ring, the filter and the
// command checks live in the toolkit-free core; the widgets only show them.

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/file_replace.h"
#include "host/catalog.h"
#include "host/host_text.h"
#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/pages.h"

namespace tf::host::ui {

namespace {

constexpr std::string_view CONSOLE_HINT_IDLE = "Start the server to send commands. Replies appear in the log above.";
constexpr std::string_view CONSOLE_HINT_RUNNING = "Commands run as the server operator (admin).";

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside 'a' to 'z', so
// they pass through unchanged.
std::string console_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string console_capital(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string console_local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // The format yields 19 characters for a four-digit year, so the stamp and its terminator fit the
  // 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void console_colour(QLabel* label, std::string_view colour, QString font) {
  // This replaces the label's whole style sheet, so colour and font have to be given together on
  // each call.
  label->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; border: none; %2").arg(qstr(colour), font));
}

// Offers values for one palette field. An empty result is meaningful: the dialog then builds a
// plain text box instead of a menu, as happens for an unlisted field name or for "player" without
// a snapshot.
std::vector<std::string> console_suggestions(const PaletteEntry& entry, const std::string& field,
                                             const std::optional<StatusSnapshot>& snapshot,
                                             const std::filesystem::path& maps_dir) {
  std::vector<std::string> out;
  if (field == "player") {
    if (snapshot) {
      // Two passes over the same list put people ahead of bots while keeping the snapshot's order
      // within each group.
      for (const StatusPlayer& player : snapshot->player_list)
        if (!player.bot) out.push_back(player.name);
      for (const StatusPlayer& player : snapshot->player_list)
        if (player.bot) out.push_back(player.name);
    }
  } else if (field == "map") {
    out = available_maps(maps_dir);
  } else if (field == "mode") {
    for (std::string_view code : REGISTERED_MODE_CODES) out.emplace_back(code);
  } else if (field == "level") {
    for (const auto& [code, label] : DIFFICULTIES) out.emplace_back(code);
  } else if (field == "duration") {
    out = {"30m", "2h", "1d", "perma"};
  } else if (field == "count") {
    out = {"1", "2", "4", "8"};
    // "all" is offered only when the command is "bots" and its template contains "remove"; other
    // count fields get just the numbers.
    if (entry.command() == "bots" && entry.command_template.find("remove") != std::string::npos) out.emplace_back("all");
  }
  return out;
}

}  // namespace

// ---- PaletteDialog ----

PaletteDialog::PaletteDialog(QWidget* owner, const PaletteEntry& entry, const std::optional<StatusSnapshot>& snapshot,
                             const std::filesystem::path& maps_dir)
    : QDialog(owner), entry_(entry) {
  setWindowTitle(qstr(entry.label));
  setModal(true);
  setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(qstr(theme::BG)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(scaled(20), scaled(18), scaled(20), scaled(18));
  auto* title = new QLabel(qstr(console_upper(entry.label)), this);
  console_colour(title, theme::KHAKI, heading_font_rule(22));
  column->addWidget(title);
  column->addWidget(note(this, entry.help, theme::MUTED, 12, 380));
  auto* grid = new QGridLayout;
  int row = 0;
  // Each turn appends one widget and one suggestion list, so inputs_[i] and suggestions_[i] belong
  // to entry_.fields[i]. set_field() and finish() rely on that shared index.
  for (const std::string& field : entry.fields) {
    auto* label = new QLabel(qstr(console_capital(field)), this);
    console_colour(label, theme::TEXT, body_font_rule(13, true));
    grid->addWidget(label, row, 0);
    std::vector<std::string> offered = console_suggestions(entry, field, snapshot, maps_dir);
    QWidget* input = nullptr;
    if (!offered.empty()) {
      QComboBox* menu = option_menu(this, offered);
      // Editable, so a value outside the suggestions can still be typed. Index -1 and the empty
      // text keep the first suggestion from being preselected and sent by mistake.
      menu->setEditable(true);
      menu->setCurrentIndex(-1);
      menu->setEditText(QString());
      menu->setFixedWidth(scaled(260));
      input = menu;
    } else {
      // The qualified name is needed because the constructor's parameter, also called entry, hides
      // the function that builds the text box.
      QLineEdit* field_entry = tf::host::ui::entry(this);
      field_entry->setFixedWidth(scaled(260));
      connect(field_entry, &QLineEdit::returnPressed, this, [this] { finish(); });
      input = field_entry;
    }
    grid->addWidget(input, row, 1);
    inputs_.push_back(input);
    suggestions_.push_back(std::move(offered));
    ++row;
  }
  column->addLayout(grid);
  problem_ = note(this, "", theme::WARN, 12, 380);
  column->addWidget(problem_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* cancel = quiet_button(this, "Cancel", [this] { reject(); });
  cancel->setFixedWidth(scaled(90));
  buttons->addWidget(cancel);
  QPushButton* send = accent_button(this, "Send", [this] { finish(); });
  send->setFixedWidth(scaled(100));
  send->setDefault(true);
  buttons->addWidget(send);
  column->addLayout(buttons);
  // Passing this as the context drops the timer if the dialog is destroyed first, and the
  // visibility test covers one that was closed within the 100 ms.
  QTimer::singleShot(100, this, [this] {
    if (isVisible()) activateWindow();
  });
}

// Fills the input of the named field; an unknown name changes nothing. An input is either a menu
// or a text box, so just one of the two casts succeeds.
void PaletteDialog::set_field(const std::string& field, const std::string& value) {
  for (std::size_t i = 0; i < entry_.fields.size(); ++i) {
    if (entry_.fields[i] != field) continue;
    if (auto* menu = dynamic_cast<QComboBox*>(inputs_[i])) menu->setEditText(qstr(value));
    if (auto* line = dynamic_cast<QLineEdit*>(inputs_[i])) line->setText(qstr(value));
  }
}

// Collects the inputs, checks them and builds the command. The dialog closes as accepted only when
// fill() returns a value; each earlier exit leaves it open with the typed values intact.
void PaletteDialog::finish() {
  FieldValues values;
  for (std::size_t i = 0; i < entry_.fields.size(); ++i) {
    std::string value;
    if (auto* menu = dynamic_cast<QComboBox*>(inputs_[i])) value = menu->currentText().toStdString();
    if (auto* line = dynamic_cast<QLineEdit*>(inputs_[i])) value = line->text().toStdString();
    values[entry_.fields[i]] = value;
  }
  // A blank first field stops here without a message. Blanks in later fields go on to
  // fill_problem(), which decides whether they are acceptable.
  if (!entry_.fields.empty() && trim_blanks(values[entry_.fields.front()]).empty()) return;
  // A value that would move the command's arguments is refused here, with
  // its reason, instead of being sent as a different command.
  if (const std::optional<std::string> problem = fill_problem(entry_, values)) {
    problem_->setText(qstr(*problem));
    return;
  }
  result_ = fill(entry_, values);
  if (result_) accept();
}

// ---- ConsolePage ----

ConsolePage::ConsolePage(App& app) : QWidget(&app), app_(app) {
  // Asking goes through a stored function, so use_palette() depends only on getting a command or
  // nothing back. exec() blocks in a nested event loop until the dialog closes, so the result is
  // final when it is read.
  palette_asker_ = [this](const PaletteEntry& entry) {
    static const std::optional<StatusSnapshot> none;
    PaletteDialog dialog(&app_, entry, app_.status() ? app_.status() : none, app_.maps_dir());
    dialog.exec();
    return dialog.result();
  };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  outer->setSpacing(scaled(10));

  auto* bar = new QFrame(this);
  bar->setObjectName("consoleBar");
  bar->setStyleSheet(QStringLiteral("QFrame#consoleBar { background: %1; border-radius: %2px; }")
                         .arg(qstr(theme::PANEL))
                         .arg(scaled(10)));
  auto* bar_row = new QHBoxLayout(bar);
  auto* show = new QLabel("Show", bar);
  console_colour(show, theme::TEXT, body_font_rule(13));
  bar_row->addWidget(show);
  std::vector<std::string> levels(LEVELS.begin(), LEVELS.end());
  level_menu_ = option_menu(bar, levels, [this](const std::string&) { rerender(); });
  level_menu_->setFixedWidth(scaled(110));
  const std::string& remembered = app.state_data().console_level;
  // A remembered level that is not in LEVELS, for example from an edited state, falls back to
  // INFO.
  level_menu_->setCurrentText(qstr(std::find(levels.begin(), levels.end(), remembered) != levels.end() ? remembered
                                                                                                        : "INFO"));
  bar_row->addWidget(level_menu_);
  search_ = entry(bar);
  search_->setPlaceholderText("Search the log");
  search_->setFixedWidth(scaled(220));
  // Keys typed here reach eventFilter() first, which is how the search text triggers a new
  // rendering.
  search_->installEventFilter(this);
  bar_row->addWidget(search_);
  autoscroll_ = switch_box(bar, "Auto-scroll", app.state_data().console_autoscroll, [this](bool on) {
    app_.state_data().console_autoscroll = on;
  });
  bar_row->addWidget(autoscroll_);
  bar_row->addStretch(1);
  using ConsoleAction = void (ConsolePage::*)();
  // Pairs each label with a member function, so the loop below can build all three buttons with
  // one lambda that captures the pointer by value.
  const std::array<std::pair<const char*, ConsoleAction>, 3> bar_buttons = {
      {{"Copy", &ConsolePage::copy}, {"Save...", &ConsolePage::save}, {"Clear", &ConsolePage::clear}}};
  for (const auto& [label, action] : bar_buttons) {
    QPushButton* button = quiet_button(bar, label, [this, action] { (this->*action)(); });
    button->setFixedWidth(scaled(70));
    bar_row->addWidget(button);
  }
  outer->addWidget(bar);

  auto* middle = new QHBoxLayout;
  view_ = new QPlainTextEdit(this);
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setFont(mono_font(12));
  view_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #0f110b; color: %1; border: 1px solid %2; "
                                      "border-radius: %3px; padding: %4px; }")
                           .arg(qstr(theme::TEXT), qstr(theme::BORDER))
                           .arg(scaled(10))
                           .arg(scaled(6)));
  middle->addWidget(view_, 1);

  auto* palette_scroll = new QScrollArea(this);
  palette_scroll->setWidgetResizable(true);
  palette_scroll->setFixedWidth(scaled(230));
  palette_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; border-radius: %2px; }")
                                    .arg(qstr(theme::PANEL))
                                    .arg(scaled(10)));
  auto* palette = new QWidget(palette_scroll);
  palette->setStyleSheet(QStringLiteral("background: %1;").arg(qstr(theme::PANEL)));
  auto* palette_column = new QVBoxLayout(palette);
  auto* palette_title = new QLabel("QUICK COMMANDS", palette);
  console_colour(palette_title, theme::KHAKI, heading_font_rule(17));
  palette_column->addWidget(palette_title);
  std::string category;
  for (const PaletteEntry& item : PALETTE) {
    // A heading appears whenever the category differs from the previous entry's, so entries of one
    // category must be adjacent in PALETTE: A, A, B gives two headings, while A, B, A gives three.
    if (item.category != category) {
      category = item.category;
      auto* heading = new QLabel(qstr(console_upper(category)), palette);
      console_colour(heading, theme::OLIVE_BRIGHT, body_font_rule(11, true));
      palette_column->addWidget(heading);
    }
    // The lambda keeps a reference to the PALETTE element itself. Looping by value instead would
    // leave each button with a dangling reference once its turn of the loop ended.
    QPushButton* button = quiet_button(palette, item.label, [this, &item] { use_palette(item); }, 28);
    button->setStyleSheet(button->styleSheet() + "QPushButton { text-align: left; }");
    palette_column->addWidget(button);
  }
  palette_column->addStretch(1);
  palette_scroll->setWidget(palette);
  middle->addWidget(palette_scroll);
  outer->addLayout(middle, 1);

  auto* command_row = new QHBoxLayout;
  auto* slash = new QLabel("/", this);
  console_colour(slash, theme::OLIVE_BRIGHT, heading_font_rule(22));
  command_row->addWidget(slash);
  command_ = entry(this);
  command_->setFont(mono_font(13));
  command_->setFixedHeight(scaled(36));
  command_->setPlaceholderText("Type a command, e.g.  say Welcome!   or   kick Name   (Up/Down: history)");
  command_->installEventFilter(this);
  connect(command_, &QLineEdit::returnPressed, this, [this] { send(); });
  command_row->addWidget(command_, 1);
  send_button_ = accent_button(this, "Send", [this] { send(); });
  send_button_->setFixedSize(scaled(90), scaled(36));
  command_row->addWidget(send_button_);
  outer->addLayout(command_row);
  hint_ = note(this, "", theme::FAINT, 11, 900);
  outer->addWidget(hint_);

  // Hands the ring the level chosen above, so that lines added before any rerender() are already
  // filtered by it. refresh_state() comes last because it uses the send button and the hint label.
  ring_.set_filter(level_menu_->currentText().toStdString(), "");
  refresh_state();
}

// Sees key events before the watched boxes do. Up and Down in the command box become history steps
// and are consumed by returning true; everything else continues to its widget.
bool ConsolePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == command_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      history_step(key == Qt::Key_Up ? -1 : 1);
      return true;
    }
  }
  if (watched == search_ && event->type() == QEvent::KeyRelease) {
    // The zero delay postpones the rendering until control is back in the event loop, after this
    // key event has been delivered to the search box.
    QTimer::singleShot(0, this, [this] { rerender(); });
  }
  return QWidget::eventFilter(watched, event);
}

// Classifies a raw server line, shows it and returns the classified form. add() gets a copy, so
// the returned line stays complete.
LogLine ConsolePage::append_server(const std::string& raw) {
  LogLine line = ring_.classify(raw);
  add(line);
  return line;
}

void ConsolePage::append_local(const std::string& text, std::string_view level) {
  // Taken once and used twice, so the stamp inside the text and the separate one agree even if the
  // second changes in between.
  const std::string stamp = console_local_stamp();
  add(LogLine{stamp + " [window] " + text, std::string(level), "window", text, stamp});
}

// Adds one line to the ring and brings the view up to date without rebuilding it. The view holds
// the ring's visible lines in order, one text block per line, and the ring's report of the change
// says what to remove and what to append.
void ConsolePage::add(LogLine line) {
  // Text and level are copied first because the line is moved into the ring before they are needed
  // for display.
  const std::string text = line.text;
  const std::string level = line.level;
  const ConsoleRing::Change change = ring_.add(std::move(line));
  QTextDocument* document = view_->document();
  // The ring pushed out a line that was on screen, and the oldest shown line is always the first
  // block. Selecting up to the next block takes the line break too, so "a", "b", "c" becomes "b",
  // "c". A lone block has no next one, so only its text is removed.
  if (change.dropped_shown) {
    QTextCursor first(document->firstBlock());
    first.movePosition(document->blockCount() > 1 ? QTextCursor::NextBlock : QTextCursor::EndOfBlock,
                       QTextCursor::KeepAnchor);
    first.removeSelectedText();
  }
  // This test must follow the removal above: a line hidden by the filter can still push a shown
  // one out of the ring.
  if (!change.shown) return;
  QTextCharFormat format;
  const std::string_view colour = theme::level_colour(level);
  // A level without a colour of its own is drawn in the ordinary text colour.
  format.setForeground(qcolour(colour.empty() ? theme::TEXT : colour));
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  // An empty document already has one block, so the first line goes into it; a new block there
  // would leave a blank line at the top.
  if (!document->isEmpty()) cursor.insertBlock();
  cursor.insertText(qstr(text), format);
  if (autoscroll_->isChecked()) view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

// Copies the two settings into the app's state data, from which the constructor reads them back.
// The search text is not remembered.
void ConsolePage::remember_filter() {
  app_.state_data().console_level = level_menu_->currentText().toStdString();
  app_.state_data().console_autoscroll = autoscroll_->isChecked();
}

// Rebuilds the view from the ring after a change of level, search text or content. Lines must be
// drawn as add() draws them, one block each with the same colours, or later removals there would
// take out the wrong text.
void ConsolePage::rerender() {
  remember_filter();
  // The ring needs the new filter before the loop below asks visible() about each line.
  ring_.set_filter(level_menu_->currentText().toStdString(), search_->text().toStdString());
  view_->clear();
  QTextDocument* document = view_->document();
  QTextCursor cursor(document);
  for (const LogLine& line : ring_.lines()) {
    if (!ring_.visible(line)) continue;
    QTextCharFormat format;
    const std::string_view colour = theme::level_colour(line.level);
    format.setForeground(qcolour(colour.empty() ? theme::TEXT : colour));
    if (!document->isEmpty()) cursor.insertBlock();
    cursor.insertText(qstr(line.text), format);
  }
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

void ConsolePage::copy() {
  // The text comes from the ring under the current filter, not from the widget, so a selection in
  // the view makes no difference.
  QGuiApplication::clipboard()->setText(qstr(ring_.visible_text()));
  app_.footer("Log copied to the clipboard.", theme::OK);
}

void ConsolePage::save() {
  const std::optional<std::filesystem::path> path =
      app_.dialogs().save_file(this, "Save the log", "tumbleforge-console.log",
                               "Log files (*.log);;Text files (*.txt);;All files (*.*)");
  if (!path) return;
  std::filesystem::path target = *path;
  // Only a name without an extension is completed: "server" becomes "server.log", while
  // "server.txt" stays as it is.
  if (!target.has_extension()) target += ".log";
  // The ring holds a bounded number of lines: the text is whole in memory.
  // What is not a regular file at the chosen path (a pipe, a device, a
  // link to anything else) is refused by what it is, never written through;
  // a link of the user's own to a regular file is.
  std::error_code error;
  if (!replace_file(target, ring_.saved_text(), error)) {
    app_.dialogs().error(this, "Could not write " + target.string() + ": " + error.message() + ".");
    return;
  }
  app_.footer("Log saved to " + target.string() + ".", theme::OK);
}

void ConsolePage::clear() {
  // The ring has to be emptied first, since rerender() draws whatever it still holds.
  ring_.clear();
  rerender();
}

void ConsolePage::set_hint(const std::string& text, std::string_view colour) {
  hint_->setText(qstr(text));
  console_colour(hint_, colour, body_font_rule(11));
}

// Cleans up and checks the typed text, then passes it to the server. The box is cleared and the
// history extended only on success, so after a failure the text is still there to correct or
// resend.
void ConsolePage::send() {
  // The view named command points into this string, so it has to live until the end of the method.
  const std::string typed = command_->text().toStdString();
  std::string_view command = trim_blanks(typed);
  while (!command.empty() && command.front() == '/') command.remove_prefix(1);
  if (const std::optional<std::string> problem = validate_command(command)) {
    set_hint(*problem, theme::WARN);
    return;
  }
  ServerProcess* server = app_.server();
  // A missing server process and one that does not take the command lead to the same hint; the
  // null test must come first.
  if (server == nullptr || !server->send_command(command)) {
    set_hint("The server is not running.", theme::WARN);
    return;
  }
  history_.emplace_back(command);
  // One past the newest entry stands for the empty line, so the next Up recalls the command just
  // sent.
  history_index_ = history_.size();
  command_->clear();
  set_hint("Sent. The reply appears in the log.", theme::FAINT);
}

void ConsolePage::set_command(const std::string& text) {
  command_->setText(qstr(text));
  // The length is taken from the widget's UTF-16 text; the byte count of the UTF-8 string would be
  // too large for non-ASCII names.
  command_->setCursorPosition(static_cast<int>(command_->text().size()));
}

// Moves through the history and shows the entry reached. With three entries and index 3, Up gives
// 2; at 0, another Up gives -1, which is clamped to 0. Down from 2 gives 3, which shows an empty
// line.
void ConsolePage::history_step(int step) {
  if (history_.empty()) return;
  // Signed arithmetic is needed here: with an unsigned index, stepping back from 0 would wrap to a
  // huge value and be clamped to the wrong end.
  const long next = static_cast<long>(history_index_) + step;
  history_index_ = static_cast<std::size_t>(std::clamp(next, 0L, static_cast<long>(history_.size())));
  set_command(history_index_ < history_.size() ? history_[history_index_] : std::string());
}

// Puts a palette command into the command box and sends it if the server is running; otherwise it
// stays there for later. An entry without fields uses its template as it stands.
void ConsolePage::use_palette(const PaletteEntry& item) {
  std::string line = item.command_template;
  if (!item.fields.empty()) {
    const std::optional<std::string> filled = palette_asker_(item);
    // Nothing was filled in, so whatever the operator had already typed in the command box is
    // kept.
    if (!filled) return;
    line = *filled;
  }
  set_command(line);
  if (app_.server_state() == "running") send();
}

// Matches the button and the hint to the server state, replacing any earlier hint. Only the button
// is disabled: Return in the command box still reaches send(), which reports a stopped server
// itself.
void ConsolePage::refresh_state() {
  const bool running = app_.server_state() == "running";
  send_button_->setEnabled(running);
  set_hint(std::string(running ? CONSOLE_HINT_RUNNING : CONSOLE_HINT_IDLE), theme::FAINT);
}

std::vector<std::string> ConsolePage::lines() const {
  std::vector<std::string> out;
  // An empty document still contains one block, so without this test the result would be one empty
  // string instead of no lines.
  if (view_->document()->isEmpty()) return out;
  for (QTextBlock block = view_->document()->begin(); block.isValid(); block = block.next())
    out.push_back(block.text().toStdString());
  return out;
}

// Searches only what the view shows, so a line hidden by the filter is not found. A match cannot
// span two lines.
bool ConsolePage::contains(std::string_view text) const {
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace tf::host::ui
