// The Host page and the rotation dialog. The fields only bind HostSettings:
// every watched change writes the settings back into the document at once.

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "host/catalog.h"
#include "host/server_process.h"
#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/pages.h"
#include "host/workshop_import.h"
#include "runtime/config.h"

namespace tf::host::ui {

namespace {

// Top of the bot slider and of the clamp in load_from_doc. A document that asks for 40 bots shows
// as 32, and the next change on the page passes 32 on to the document.
constexpr int HOST_MAX_BOTS = 32;
// Only decides when refresh_hints turns the name counter into a warning; it doesn't stop the
// typing. The number is also spelled out in the counter text and in the field hint in build_match,
// so those must change with it.
constexpr std::size_t HOST_NAME_LIMIT = 31;
constexpr std::size_t HOST_ROTATION_NOTE_MAPS = 6;

// Pairs the code stored in the settings with the button text. The button texts are also compared
// literally in on_rotation_change and imported, so renaming one here means renaming it there too.
// The list is built on the first call and lives until the program ends, which keeps the returned
// reference valid.
const std::vector<std::pair<std::string, std::string>>& host_rotation_labels() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"retail", "Retail playlist"}, {"single", "This map only"}, {"custom", "Custom"}};
  return labels;
}

// Folds ASCII letters only and ignores the locale. Other bytes pass through unchanged, so
// multi-byte UTF-8 characters stay intact but are compared exactly.
std::string host_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool host_contains_nocase(const std::vector<std::string>& names, const std::string& name) {
  const std::string wanted = host_lower(name);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return host_lower(n) == wanted; });
}

// Accepts a string only if the whole of it is a number: "24" gives 24, while "24x" stops at the x
// and gives nullopt. Empty text, a leading space or plus sign, and values too large for an int
// give nullopt as well.
std::optional<int> host_whole_number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Replaces the label's whole style sheet, so a caller that leaves out size and bold sets them back
// to 12 and regular. host_set_note relies on those defaults.
void host_colour(QLabel* label, std::string_view colour, int size = 12, bool bold = false) {
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                           .arg(qstr(colour), body_font_rule(size, bold)));
}

void host_set_note(QLabel* label, const std::string& text, std::string_view colour) {
  label->setText(qstr(text));
  host_colour(label, colour);
}

QString host_big_button_css(std::string_view fill, std::string_view hover) {
  // Each single arg() fills the lowest place marker still open, so the order of the calls matters:
  // fill, radius, height, then font and hover together. The disabled rule repeats the normal
  // colours, so the button keeps its look while refresh_status has it disabled for "stopping".
  return QStringLiteral(
             "QPushButton { background: %1; color: #f6f3e6; border: none; border-radius: %2px; "
             "min-height: %3px; max-height: %3px; %4 }"
             "QPushButton:hover { background: %5; }"
             "QPushButton:disabled { background: %1; color: #f6f3e6; }")
      .arg(qstr(fill))
      .arg(scaled(12))
      .arg(scaled(74))
      .arg(heading_font_rule(28), qstr(hover));
}

}  // namespace

// ---- RotationDialog ----

RotationDialog::RotationDialog(QWidget* owner, const std::vector<std::string>& maps,
                               const std::vector<std::string>& current, const std::vector<std::string>& recommended)
    : QDialog(owner), maps_(maps), recommended_(recommended) {
  setWindowTitle("Map rotation");
  setModal(true);
  resize(scaled(520), scaled(620));
  setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(qstr(theme::BG)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(scaled(16), scaled(16), scaled(16), scaled(16));
  column->addWidget(note(this, "Tick the maps players can vote for. Maps the original game used for this mode are marked ★.",
                         theme::MUTED, 12, 480));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: 1px solid %2; border-radius: %3px; }")
                            .arg(qstr(theme::PANEL), qstr(theme::BORDER))
                            .arg(scaled(8)));
  auto* list = new QWidget(scroll);
  list->setStyleSheet(QStringLiteral("background: %1;").arg(qstr(theme::PANEL)));
  auto* rows = new QVBoxLayout(list);
  // boxes_ gets one entry per map in the same order as maps_. The other methods pair the two lists
  // by index, so a map skipped here, or a later sort of only one list, would tick the wrong maps.
  for (const std::string& map : maps_) {
    const bool star = host_contains_nocase(recommended_, map);
    // Both the star and the initial tick ignore case, so a rotation entry written in other
    // capitals than the installed map still shows as chosen. An entry with no installed map gets
    // no box and drops out once the dialog is confirmed.
    auto* box = switch_box(list, map_title(map) + (star ? "  ★" : ""), host_contains_nocase(current, map));
    rows->addWidget(box);
    boxes_.push_back(box);
  }
  rows->addStretch(1);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(quiet_button(this, "Recommended", [this] { tick_recommended(); }));
  buttons->addWidget(quiet_button(this, "None", [this] { tick_none(); }));
  buttons->addStretch(1);
  buttons->addWidget(quiet_button(this, "Cancel", [this] { reject(); }));
  buttons->addWidget(accent_button(this, "Use these maps", [this] { confirm(); }));
  column->addLayout(buttons);
  // Grab input once the window manager has shown the dialog.
  QTimer::singleShot(100, this, [this] {
    if (isVisible()) activateWindow();
  });
}

void RotationDialog::tick_recommended() {
  // Sets every box one way or the other, so maps outside the recommended list lose their tick
  // instead of keeping it.
  for (std::size_t i = 0; i < maps_.size(); ++i) boxes_[i]->setChecked(host_contains_nocase(recommended_, maps_[i]));
}

void RotationDialog::tick_none() {
  for (QCheckBox* box : boxes_) box->setChecked(false);
}

// Collects the names in the order of maps_, not in the order they were ticked, and with the
// spelling of maps_ even where the earlier rotation used other capitals.
void RotationDialog::confirm() {
  std::vector<std::string> ticked;
  for (std::size_t i = 0; i < maps_.size(); ++i)
    if (boxes_[i]->isChecked()) ticked.push_back(maps_[i]);
  // Written only on this path, so Cancel stores nothing. Confirming with no ticks stores an empty
  // list, which choose_rotation accepts as a real choice, unlike a missing result.
  result_ = std::move(ticked);
  accept();
}

// Reads the boxes as they stand now, whether or not the dialog has been confirmed.
std::vector<std::pair<std::string, bool>> RotationDialog::ticks() const {
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t i = 0; i < maps_.size(); ++i) out.emplace_back(maps_[i], boxes_[i]->isChecked());
  return out;
}

void RotationDialog::set_ticked(const std::string& map, bool ticked) {
  // Goes through the whole list without stopping at the first hit, so names that differ only in
  // case are set together. A name that isn't listed changes nothing.
  for (std::size_t i = 0; i < maps_.size(); ++i)
    if (host_lower(maps_[i]) == host_lower(map)) boxes_[i]->setChecked(ticked);
}

// ---- HostPage ----

HostPage::HostPage(App& app) : QWidget(&app), app_(app) {
  // Must come before build_match, which makes the mode menu from this list. Later lookups go from
  // the shown title back to the code through the same pairs.
  for (const ModeChoice& choice : mode_choices()) mode_codes_.emplace_back(choice.title, choice.code);
  // exec() blocks until the dialog closes, so choose_rotation gets its answer as a plain return
  // value and the dialog can live on the stack. The Workshop opener below works the same way.
  rotation_chooser_ = [this](const std::vector<std::string>& maps, const std::vector<std::string>& current,
                             const std::vector<std::string>& recommended) {
    RotationDialog dialog(&app_, maps, current, recommended);
    dialog.exec();
    return dialog.result();
  };
  workshop_opener_ = [this](const std::filesystem::path& maps_dir) {
    WorkshopDialog dialog(app_, maps_dir);
    dialog.exec();
    return dialog.imported();
  };

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  outer->setSpacing(scaled(16));

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* form_widget = new QWidget(scroll);
  form_widget->setStyleSheet("background: transparent;");
  auto* form = new QVBoxLayout(form_widget);
  form->setContentsMargins(0, 0, scaled(6), 0);
  form->setSpacing(scaled(14));

  welcome_ = new QFrame(form_widget);
  welcome_->setObjectName("welcome");
  welcome_->setStyleSheet(QStringLiteral("QFrame#welcome { background: #2c3a17; border: 1px solid %1; border-radius: %2px; }")
                              .arg(qstr(theme::OLIVE))
                              .arg(scaled(10)));
  auto* welcome_column = new QVBoxLayout(welcome_);
  auto* welcome_title = new QLabel("YOUR SERVER IS READY", welcome_);
  welcome_title->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                                   .arg(qstr(theme::KHAKI), heading_font_rule(22)));
  welcome_column->addWidget(welcome_title);
  welcome_text_ = note(welcome_, "", theme::TEXT, 12, 900);
  welcome_column->addWidget(welcome_text_);
  form->addWidget(welcome_);
  welcome_->setVisible(app.state_data().first_run);
  welcome_text_->setText(qstr(first_run_welcome(app.steam_p2p_readiness().available, app.first_run_port_note())));

  // These calls and build_status create the widgets that load_from_doc and refresh_status use
  // without null checks, so both must stay at the end of the constructor.
  build_match(form);
  build_bots(form);
  build_access(form);
  form->addStretch(1);
  scroll->setWidget(form_widget);
  outer->addWidget(scroll, 1);

  auto* right = new QWidget(this);
  right->setMinimumWidth(scaled(360));
  right->setMaximumWidth(scaled(360));
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(scaled(12));
  build_status(column);
  outer->addWidget(right);

  load_from_doc();
  // Needed even though load_from_doc normally gets here through on_p2p_change: with no document,
  // or one that can't be read, it returns early and the status column would keep its placeholders.
  refresh_status();
}

void HostPage::build_match(QVBoxLayout* form) {
  auto* card = new Card(this, "Match", "What players see in the server list and what they play.");
  QGridLayout* grid = card->body();
  field_label(grid, "Server name", 0, "up to 31 characters");
  name_ = entry(card);
  grid->addWidget(name_, 0, 1);
  name_counter_ = note(card, "", theme::FAINT, 11);
  grid->addWidget(name_counter_, 1, 1);
  connect(name_, &QLineEdit::textChanged, this, [this] { on_change(); });

  field_label(grid, "Game mode", 2);
  std::vector<std::string> titles;
  for (const auto& [title, code] : mode_codes_) titles.push_back(title);
  // Has its own handler instead of on_change, because a new mode also means a new list of start
  // maps.
  mode_menu_ = option_menu(card, titles, [this](const std::string&) { on_mode_change(); });
  grid->addWidget(mode_menu_, 2, 1, Qt::AlignLeft);

  field_label(grid, "Start map", 3);
  auto* map_row = new QHBoxLayout;
  // Starts out empty; fill_maps adds the entries, since they depend on the mode and on the maps
  // folder.
  map_menu_ = option_menu(card, {});
  map_row->addWidget(map_menu_);
  import_button_ = quiet_button(card, "Import from Steam Workshop…", [this] { import_workshop(); });
  map_row->addWidget(import_button_);
  map_row->addStretch(1);
  grid->addLayout(map_row, 3, 1);
  connect(map_menu_, &QComboBox::currentIndexChanged, this, [this] { on_change(); });

  field_label(grid, "Next maps", 4, "voted at the end of a round");
  auto* rotation_row = new QHBoxLayout;
  std::vector<std::string> labels;
  for (const auto& [code, label] : host_rotation_labels()) labels.push_back(label);
  // A press passes true, so the choice is written to the document and may open the map dialog. The
  // page itself calls the handler with false when it only needs the note and the button brought up
  // to date.
  rotation_ = new Segmented(card, labels, [this](const std::string&) { on_rotation_change(true); });
  rotation_row->addWidget(rotation_);
  choose_button_ = quiet_button(card, "Choose maps...", [this] { choose_rotation(); });
  rotation_row->addWidget(choose_button_);
  rotation_row->addStretch(1);
  grid->addLayout(rotation_row, 4, 1);
  rotation_note_ = note(card, "", theme::FAINT, 11);
  grid->addWidget(rotation_note_, 5, 1);

  field_label(grid, "Max players", 6);
  std::vector<std::string> counts;
  // These are just the usual sizes. load_from_doc adds the saved limit when it isn't among them.
  for (int count : player_count_options()) counts.push_back(std::to_string(count));
  players_menu_ = option_menu(card, counts);
  grid->addWidget(players_menu_, 6, 1, Qt::AlignLeft);
  connect(players_menu_, &QComboBox::currentIndexChanged, this, [this] { on_change(); });
  form->addWidget(card);
}

void HostPage::build_bots(QVBoxLayout* form) {
  auto* card = new Card(this, "Bots", "Computer-controlled players. They leave to make room when people join.");
  QGridLayout* grid = card->body();
  field_label(grid, "Bots", 0);
  bots_switch_ = switch_box(card, "Add bots", true, [this](bool) {
    refresh_bot_widgets();
    on_change();
  });
  grid->addWidget(bots_switch_, 0, 1);

  field_label(grid, "How many", 1);
  auto* row = new QHBoxLayout;
  bot_mode_ = new Segmented(card, {"Fill empty slots", "Fixed number"}, [this](const std::string&) {
    refresh_bot_widgets();
    on_change();
  });
  row->addWidget(bot_mode_);
  bot_slider_ = new QSlider(Qt::Horizontal, card);
  bot_slider_->setRange(0, HOST_MAX_BOTS);
  bot_slider_->setSingleStep(1);
  bot_slider_->setPageStep(1);
  // Set before valueChanged is connected below. The handler runs refresh_bot_widgets, which uses
  // bot_note_ and difficulty_, and neither exists yet at this point.
  bot_slider_->setValue(12);
  bot_slider_->setFixedWidth(scaled(200));
  row->addWidget(bot_slider_);
  bot_number_ = new QLabel(card);
  bot_number_->setFixedWidth(scaled(30));
  row->addWidget(bot_number_);
  row->addStretch(1);
  grid->addLayout(row, 1, 1);
  // A slider reports each new value during a drag by default, so the label, the note and the
  // document follow the handle and don't wait for its release.
  connect(bot_slider_, &QSlider::valueChanged, this, [this] {
    refresh_bot_widgets();
    on_change();
  });
  bot_note_ = note(card, "", theme::FAINT, 11);
  grid->addWidget(bot_note_, 2, 1);

  field_label(grid, "Difficulty", 3);
  std::vector<std::string> labels;
  for (const auto& [code, label] : DIFFICULTIES) labels.emplace_back(label);
  difficulty_ = new Segmented(card, labels, [this](const std::string&) { on_change(); });
  difficulty_->set_value("Mixed");
  grid->addWidget(difficulty_, 3, 1, Qt::AlignLeft);
  form->addWidget(card);
}

void HostPage::build_access(QVBoxLayout* form) {
  auto* card = new Card(this, "Access", "Who can join and who can run admin commands.");
  QGridLayout* grid = card->body();
  field_label(grid, "Steam P2P", 0);
  // This switch starts from the app's own state, not from HostSettings. on_p2p_change saves it
  // separately, so it takes effect without the document being saved.
  p2p_switch_ = switch_box(card, "Friends can join through Steam without port forwarding",
                           app_.state_data().steam_p2p, [this](bool) { on_p2p_change(true); });
  grid->addWidget(p2p_switch_, 0, 1);
  p2p_note_ = note(card, "", theme::FAINT, 11);
  grid->addWidget(p2p_note_, 1, 1);

  field_label(grid, "Join password", 2, "optional");
  auto* join_row = new QHBoxLayout;
  join_password_ = entry(card);
  join_password_->setEchoMode(QLineEdit::Password);
  join_password_->setPlaceholderText("leave empty for a public server");
  join_row->addWidget(join_password_, 1);
  show_join_ = new QCheckBox("Show", card);
  show_join_->setStyleSheet(QStringLiteral("color: %1; %2").arg(qstr(theme::TEXT), body_font_rule(12)));
  join_row->addWidget(show_join_);
  grid->addLayout(join_row, 2, 1);
  grid->addWidget(note(card, "Only the Tumbleforge client can answer a password prompt.", theme::FAINT, 11), 4, 1);
  connect(join_password_, &QLineEdit::textChanged, this, [this] { on_change(); });
  // Changes only how the text is drawn. The text itself stays the same, so on_change doesn't run
  // and the document isn't marked as changed.
  connect(show_join_, &QCheckBox::toggled, this, [this](bool on) {
    join_password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });

  field_label(grid, "Admin password", 5, "for /admin in game");
  auto* admin_row = new QHBoxLayout;
  admin_password_ = entry(card);
  admin_password_->setEchoMode(QLineEdit::Password);
  admin_password_->setPlaceholderText("12+ characters");
  admin_row->addWidget(admin_password_, 1);
  show_admin_ = new QCheckBox("Show", card);
  show_admin_->setStyleSheet(QStringLiteral("color: %1; %2").arg(qstr(theme::TEXT), body_font_rule(12)));
  admin_row->addWidget(show_admin_);
  generate_button_ = quiet_button(card, "Generate", [this] { generate_admin(); });
  admin_row->addWidget(generate_button_);
  grid->addLayout(admin_row, 5, 1);
  admin_note_ = note(card, "", theme::FAINT, 11);
  grid->addWidget(admin_note_, 7, 1);
  connect(admin_password_, &QLineEdit::textChanged, this, [this] { on_change(); });
  connect(show_admin_, &QCheckBox::toggled, this, [this](bool on) {
    admin_password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });

  field_label(grid, "Auto-admin", 8, "optional");
  auto_admin_ = entry(card);
  auto_admin_->setPlaceholderText("steam:7656119... or jopplay:ply_..., comma separated");
  grid->addWidget(auto_admin_, 8, 1);
  grid->addWidget(note(card,
                       "These verified Steam / JoPPlay accounts become admin when they join. Names are never "
                       "trusted. You already have admin rights in the Console tab.",
                       theme::FAINT, 11),
                  10, 1);
  connect(auto_admin_, &QLineEdit::textChanged, this, [this] { on_change(); });
  form->addWidget(card);
}

void HostPage::build_status(QVBoxLayout* column) {
  start_button_ = new QPushButton("START SERVER", this);
  start_button_->setCursor(Qt::PointingHandCursor);
  connect(start_button_, &QPushButton::clicked, this, [this] { app_.toggle_server(); });
  column->addWidget(start_button_);

  restart_banner_ = new QFrame(this);
  restart_banner_->setObjectName("restartBanner");
  restart_banner_->setStyleSheet(
      QStringLiteral("QFrame#restartBanner { background: #3b3215; border: 1px solid %1; border-radius: %2px; }")
          .arg(qstr(theme::WARN))
          .arg(scaled(8)));
  auto* banner_row = new QHBoxLayout(restart_banner_);
  banner_row->addWidget(note(restart_banner_, "Saved changes apply after a restart.", theme::WARN, 12), 1);
  banner_row->addWidget(quiet_button(restart_banner_, "Restart now", [this] { app_.restart_server(); }));
  // Hidden until refresh_status finds both a pending restart and a server that is starting or
  // running.
  restart_banner_->setVisible(false);
  column->addWidget(restart_banner_);

  auto* card = new Card(this, "Live status");
  QGridLayout* grid = card->body();
  int row = 0;
  // The names double as lookup keys: refresh_status finds its labels by the same strings and uses
  // the result directly. Renaming or removing a row here must be matched there.
  for (std::string_view name : {std::string_view("State"), std::string_view("Players"), std::string_view("Map"),
                                std::string_view("Mode"), std::string_view("Uptime"), std::string_view("Steam P2P"),
                                COMMUNITY_SITE_NAME}) {
    field_label(grid, name, row);
    auto* value = new QLabel("-", card);
    host_colour(value, theme::TEXT, 13);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(value, row, 1);
    status_rows_.emplace_back(std::string(name), value);
    ++row;
  }
  column->addWidget(card);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(quiet_button(this, "Copy join info", [this] { app_.copy_join_info(); }));
  buttons->addWidget(quiet_button(this, "Open console", [this] { app_.show_tab("Console"); }));
  column->addLayout(buttons);
  join_preview_ = note(this, "", theme::FAINT, 12, 360);
  column->addWidget(join_preview_);
  column->addStretch(1);
}

// Returns nullptr for a name that build_status didn't add, so callers that don't check must pass
// one of its row names exactly, capitals included.
QLabel* HostPage::status_value(std::string_view row) const {
  for (const auto& [name, label] : status_rows_)
    if (name == row) return label;
  return nullptr;
}

std::string HostPage::mode_code_of(const std::string& title) const {
  for (const auto& [t, code] : mode_codes_)
    if (t == title) return code;
  // Fallback for a title without a pair. load_from_doc and select_imported add a pair for an
  // unfamiliar mode before they select it, so that such a mode isn't turned into "tdm" by the next
  // collect().
  return "tdm";
}

// Fills the widgets from the document. The settings are read in full before any widget is touched,
// so a document that can't be read leaves the form as it was and shows the reason in the footer.
void HostPage::load_from_doc() {
  ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  HostSettings s;
  try {
    s = HostSettings::read(*doc);
  } catch (const std::exception& error) {
    app_.footer(error.what(), theme::DANGER);
    return;
  }
  // Setting a widget fires the same signals as a user's edit. While this flag is up, on_change and
  // push_to_doc return at once; without it, setting the name would write the document back with
  // all the other fields still at their old values.
  loading_ = true;
  {
    name_->setText(qstr(s.name));
    const std::string title = mode_title(s.mode);
    const bool known = std::any_of(mode_codes_.begin(), mode_codes_.end(),
                                   [&](const auto& pair) { return pair.first == title; });
    // Keeps a mode that isn't in the standard list. It joins both the pairs and the menu, so
    // opening and saving such a document doesn't change its mode.
    if (!known) {
      mode_codes_.emplace_back(title, s.mode);
      QSignalBlocker block(mode_menu_);
      mode_menu_->addItem(qstr(title));
    }
    mode_menu_->setCurrentText(qstr(title));
    // Comes after the mode is selected, since that may already have run on_mode_change and
    // refilled the list around the previous map. This call has the last word and selects the saved
    // start map.
    fill_maps(mode_code_of(title), s.start_map);

    for (const auto& [code, label] : host_rotation_labels())
      if (code == s.rotation) rotation_->set_value(label);
    custom_rotation_ = s.custom_rotation;

    const QString limit = qstr(std::to_string(s.max_players));
    // Makes room for a limit the menu doesn't offer. If it held 16, 24 and 32 and the document
    // says 20, it is rebuilt as 16, 20, 24, 32. The entries are sorted as numbers, because as text
    // "8" would land after "24".
    if (players_menu_->findText(limit) < 0) {
      std::vector<int> values;
      for (int i = 0; i < players_menu_->count(); ++i)
        if (auto v = host_whole_number(players_menu_->itemText(i).toStdString())) values.push_back(*v);
      values.push_back(s.max_players);
      std::sort(values.begin(), values.end());
      QSignalBlocker block(players_menu_);
      players_menu_->clear();
      for (int v : values) players_menu_->addItem(qstr(std::to_string(v)));
    }
    players_menu_->setCurrentText(limit);

    bots_switch_->setChecked(s.bots_enabled);
    bot_mode_->set_value(s.bot_mode == "fixed" ? "Fixed number" : "Fill empty slots");
    bot_slider_->setValue(std::clamp(s.bot_target, 0, HOST_MAX_BOTS));
    std::string difficulty = "Mixed";
    for (const auto& [code, label] : DIFFICULTIES)
      if (code == s.difficulty) difficulty = label;
    difficulty_->set_value(difficulty);
    join_password_->setText(qstr(s.password));
    // The shipped default appears as an empty field. refresh_hints therefore asks the document
    // which of the two cases it has, and warns about the default.
    admin_password_->setText(admin_password_is_shipped_default(*doc) ? QString() : qstr(s.admin_password));
    std::string identities;
    // Joined with a comma and a space, the form the field's placeholder asks for; collect() turns
    // the text back into a list with parse_auto_admin.
    for (const std::string& id : s.auto_admin) identities += (identities.empty() ? "" : ", ") + id;
    auto_admin_->setText(qstr(identities));
  }
  // Lowered only once every field is set. The calls below then bring the notes and enabled states
  // up to date in one go, with false where a handler would otherwise save.
  loading_ = false;
  refresh_bot_widgets();
  on_rotation_change(false);
  on_p2p_change(false);
  refresh_hints();
}

// Rebuilds the start map menu for a mode and tries to keep one map selected. It sends no change
// signal, so a caller that wants the result in the document must call on_change itself.
void HostPage::fill_maps(const std::string& mode, const std::string& keep) {
  const std::filesystem::path maps_dir = app_.maps_dir();
  std::vector<std::string> offered = mode_pool(maps_dir, mode);
  const std::vector<std::string> installed = available_maps(maps_dir);
  // A mode with no maps of its own offers everything that is installed, so the menu is empty only
  // if there are no maps at all.
  if (offered.empty()) offered = installed;
  // A map outside the mode's pool stays selectable as long as it is installed: with a and b
  // offered and c to keep, the menu becomes c, a, b with c selected. If c isn't installed either,
  // it is dropped and a is selected.
  if (!keep.empty() && std::find(offered.begin(), offered.end(), keep) == offered.end() &&
      std::find(installed.begin(), installed.end(), keep) != installed.end())
    offered.insert(offered.begin(), keep);
  // Clearing and refilling moves the current index several times. Unblocked, each move would run
  // on_change and write a half-built choice to the document. The block lasts until the function
  // returns.
  QSignalBlocker block(map_menu_);
  map_display_.clear();
  map_menu_->clear();
  if (offered.empty()) {
    // With map_display_ empty too, collect() reads this blank entry as an empty start map.
    map_menu_->addItem(QString());
    return;
  }
  for (const std::string& name : offered) {
    map_display_.emplace_back(map_title(name), name);
    map_menu_->addItem(qstr(map_title(name)));
  }
  const auto kept = std::find(offered.begin(), offered.end(), keep);
  map_menu_->setCurrentIndex(kept != offered.end() ? static_cast<int>(kept - offered.begin()) : 0);
}

// Builds a complete HostSettings from the widgets and changes nothing. Menus and buttons hold
// display texts, so each is translated back to its code, with a default where no text matches.
HostSettings HostPage::collect() const {
  HostSettings s;
  s.name = name_->text().toStdString();
  s.mode = mode_code_of(mode_menu_->currentText().toStdString());
  const std::string title = map_menu_->currentText().toStdString();
  // The title itself stands in when no pair matches; otherwise the loop swaps it for the map's
  // file name.
  s.start_map = title;
  for (const auto& [t, name] : map_display_)
    if (t == title) {
      s.start_map = name;
      break;
    }
  s.rotation = "retail";
  for (const auto& [code, label] : host_rotation_labels())
    if (label == rotation_->value()) s.rotation = code;
  s.custom_rotation = custom_rotation_;
  s.max_players = host_whole_number(players_menu_->currentText().toStdString()).value_or(24);
  s.bots_enabled = bots_switch_->isChecked();
  s.bot_mode = bot_mode_->value() == "Fixed number" ? "fixed" : "backfill";
  s.bot_target = bot_slider_->value();
  s.difficulty = "mixed";
  for (const auto& [code, label] : DIFFICULTIES)
    if (label == difficulty_->value()) s.difficulty = std::string(code);
  s.password = join_password_->text().toStdString();
  s.admin_password = admin_password_->text().toStdString();
  s.auto_admin = parse_auto_admin(auto_admin_->text().toStdString());
  const ConfigDocument* doc = app_.doc();
  // No field on this page edits the port, so it is carried over from the document, or set to the
  // retail port when none is loaded.
  s.port = doc != nullptr ? game_port(*doc) : RETAIL_GAME_PORT;
  return s;
}

void HostPage::push_to_doc() {
  ConfigDocument* doc = app_.doc();
  if (doc == nullptr || loading_) return;
  // Hands over the whole form rather than the one field that changed, which is why it must not run
  // while load_from_doc is still filling the widgets.
  HostSettings::apply(*doc, collect());
}

void HostPage::on_change() {
  if (loading_) return;
  // Goes first because refresh_hints asks the document whether the shipped admin password is still
  // in place, and has to see the new value. The app is told last, when the document and the hints
  // agree.
  push_to_doc();
  refresh_hints();
  app_.doc_changed("host");
}

void HostPage::on_mode_change() {
  // Read before fill_maps clears the menu and the title pairs, which collect() needs to find the
  // map's name. A map that also suits the new mode, or is at least installed, thus survives the
  // switch.
  const std::string keep = collect().start_map;
  fill_maps(mode_code_of(mode_menu_->currentText().toStdString()), keep);
  on_change();
}

// Updates the button and the note from the selected choice. Only with push set does it also write
// the document, so other methods can call it to refresh the text without starting another save.
void HostPage::on_rotation_change(bool push) {
  const std::string label = rotation_->value();
  choose_button_->setEnabled(label == "Custom");
  std::string text;
  if (label == "Retail playlist") {
    text = "Players vote between the maps the original game used for this mode.";
  } else if (label == "This map only") {
    text = "The same map every round.";
  } else {
    // Gives the full count but names only the first few: with eight maps the note reads "8 map(s):
    // ", six titles and "...".
    text = std::to_string(custom_rotation_.size()) + " map(s): ";
    for (std::size_t i = 0; i < custom_rotation_.size() && i < HOST_ROTATION_NOTE_MAPS; ++i)
      text += (i == 0 ? "" : ", ") + map_title(custom_rotation_[i]);
    if (custom_rotation_.size() > HOST_ROTATION_NOTE_MAPS) text += "...";
  }
  rotation_note_->setText(qstr(text));
  if (push && !loading_) {
    // Picking Custom with nothing in it opens the dialog right away. Cancelling leaves Custom
    // selected with an empty list, and on_change still records the new choice.
    if (label == "Custom" && custom_rotation_.empty()) choose_rotation();
    on_change();
  }
}

void HostPage::choose_rotation() {
  const std::filesystem::path maps_dir = app_.maps_dir();
  const std::vector<std::string> installed = available_maps(maps_dir);
  // Follows the mode selected in the menu right now, so the stars and the Recommended button
  // change with it.
  const std::vector<std::string> recommended =
      mode_pool(maps_dir, mode_code_of(mode_menu_->currentText().toStdString()));
  const std::optional<std::vector<std::string>> result = rotation_chooser_(installed, custom_rotation_, recommended);
  // No result means the dialog was cancelled, and the rotation stays as it was. An empty list gets
  // past this check and clears the rotation.
  if (!result) return;
  custom_rotation_ = *result;
  // Must pass false: with true, confirming an empty list would lead straight back into this
  // dialog.
  on_rotation_change(false);
  on_change();
}

void HostPage::import_workshop() {
  imported(workshop_opener_(app_.maps_dir()));
}

void HostPage::imported(const std::vector<std::string>& maps) {
  if (maps.empty()) return;
  // Makes the first imported map the start map, perhaps along with a mode change. This sends no
  // signals, so the single on_change below writes the start map, mode and rotation together.
  select_imported(maps.front());
  // The custom list grows only while Custom is selected; with the other choices the new maps are
  // left for the user to add. Maps already in the list are skipped, so importing one again doesn't
  // give it a second entry.
  if (rotation_->value() == "Custom") {
    for (const std::string& map : maps)
      if (std::find(custom_rotation_.begin(), custom_rotation_.end(), map) == custom_rotation_.end())
        custom_rotation_.push_back(map);
    on_rotation_change(false);
  }
  on_change();
  std::string titles;
  for (const std::string& map : maps) titles += (titles.empty() ? "" : ", ") + map_title(map);
  app_.footer("Imported " + titles + ". Select it as the start map or add it to a custom rotation.", theme::OK);
}

void HostPage::select_imported(const std::string& map) {
  std::vector<std::string> modes;
  const auto tagged = workshop::custom_map_modes(app_.maps_dir());
  // A map without mode tags leaves the list empty, and the current mode is then kept.
  if (const auto found = tagged.find(map); found != tagged.end()) modes = found->second;
  std::string mode = mode_code_of(mode_menu_->currentText().toStdString());
  // Changes the mode only when the map is tagged for others. With the menu on tdm and a map tagged
  // for two different modes, the first tag wins; if tdm is among the tags, nothing moves.
  if (!modes.empty() && std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    mode = modes.front();
    const std::string title = mode_title(mode);
    if (std::none_of(mode_codes_.begin(), mode_codes_.end(), [&](const auto& pair) { return pair.first == title; })) {
      mode_codes_.emplace_back(title, mode);
      QSignalBlocker block(mode_menu_);
      mode_menu_->addItem(qstr(title));
    }
    // Keeps on_mode_change from running, which would refill the map list around the old start map
    // and save it. fill_maps is called below with the new map instead.
    QSignalBlocker block(mode_menu_);
    mode_menu_->setCurrentText(qstr(title));
  }
  fill_maps(mode, map);
}

// Works from the widgets alone and doesn't look at loading_, so its callers run it before
// on_change, and load_from_doc runs it once at the end. With bots off, the slider keeps its number
// for when they are turned on again.
void HostPage::refresh_bot_widgets() {
  const bool on = bots_switch_->isChecked();
  bot_mode_->setEnabled(on);
  bot_slider_->setEnabled(on);
  difficulty_->setEnabled(on);
  const int count = bot_slider_->value();
  bot_number_->setText(QString::number(count));
  host_colour(bot_number_, on ? theme::KHAKI : theme::FAINT, 13, true);
  std::string text;
  if (!on) {
    text = "No bots. Admins can still add some with the console's bot commands.";
  } else if (bot_mode_->value() == "Fixed number") {
    text = "Always " + std::to_string(count) + " bots (one slot always stays free for a joining player).";
  } else {
    text = "Bots fill the teams until " + std::to_string(count) + " are playing, and leave as people join.";
  }
  bot_note_->setText(qstr(text));
}

void HostPage::on_p2p_change(bool save) {
  const Readiness readiness = app_.steam_p2p_readiness();
  if (!readiness.available) {
    // Without the block, unticking would come back here with save set. The saved preference is
    // left alone, so the switch returns to the user's choice once Steam P2P is available again.
    QSignalBlocker block(p2p_switch_);
    p2p_switch_->setEnabled(false);
    p2p_switch_->setChecked(false);
    host_set_note(p2p_note_, readiness.reason, theme::FAINT);
  } else {
    p2p_switch_->setEnabled(true);
    if (save) {
      // Goes into the app's state and is saved at once, apart from the document. A server that is
      // already starting or running needs a restart to pick it up, hence the flag.
      app_.state_data().steam_p2p = p2p_switch_->isChecked();
      app_.save_state();
      const std::string& state = app_.server_state();
      if (app_.server() != nullptr && (state == "starting" || state == "running")) app_.set_restart_needed();
    } else {
      QSignalBlocker block(p2p_switch_);
      p2p_switch_->setChecked(app_.state_data().steam_p2p);
    }
    if (!readiness.warning.empty()) {
      host_set_note(p2p_note_, readiness.warning, theme::WARN);
    } else {
      host_set_note(p2p_note_,
                    "Players with the Steam relay drop-in see it as [Steam] in the in-game server browser. Needs "
                    "Steam running on this PC.",
                    theme::FAINT);
    }
  }
  // The Steam P2P row reads this switch while the server is stopped, and the restart banner may
  // have just become due, so both need redrawing.
  refresh_status();
}

void HostPage::generate_admin() {
  // Only the admin field is revealed; the join password keeps its own Show.
  show_admin_->setChecked(true);
  // The text change runs on_change, which puts the new password in the document and updates the
  // hint; no separate push is needed.
  admin_password_->setText(qstr(generate_admin_password()));
}

void HostPage::refresh_hints() {
  // Counts UTF-16 units, so most emoji count as two. The limit itself still fits: 31 shows as
  // normal and 32 gives the warning.
  const auto length = static_cast<std::size_t>(name_->text().size());
  const bool long_name = length > HOST_NAME_LIMIT;
  host_set_note(name_counter_, std::to_string(length) + "/31" + (long_name ? "  (longer names are cut off)" : ""),
                long_name ? theme::WARN : theme::FAINT);

  const std::string admin = admin_password_->text().toStdString();
  const ConfigDocument* doc = app_.doc();
  // Has to be tested before the plain empty case, because load_from_doc shows an empty field for
  // both. The document tells them apart.
  if (admin.empty() && doc != nullptr && admin_password_is_shipped_default(*doc)) {
    host_set_note(admin_note_,
                  "WARNING: still the shipped default \"" + std::string(ServerConfig::DEFAULT_ADMIN_PASSWORD) +
                      "\", so in-game /admin is disabled. Press Generate and save.",
                  theme::WARN);
  } else if (admin.empty()) {
    host_set_note(admin_note_, "Not set: in-game /admin stays disabled (the console still works).", theme::FAINT);
  } else if (app_.generated_admin_password() && admin == *app_.generated_admin_password()) {
    host_set_note(admin_note_, "A random admin password was generated for you (tick Show to see it). Save to keep it.",
                  theme::KHAKI);
  } else if (admin.size() < MIN_GENERATED_PASSWORD) {
    // The message and the field's placeholder spell out the number themselves, so they must follow
    // MIN_GENERATED_PASSWORD if it changes.
    host_set_note(admin_note_, "Too short: needs at least 12 characters.", theme::WARN);
  } else {
    host_set_note(admin_note_, "Players type /admin <password> in chat to log in.", theme::FAINT);
  }
}

// Redraws the whole right-hand column from the app's current state. It keeps nothing between calls
// and writes nothing to the document, so it can be called after any change.
void HostPage::refresh_status() {
  const std::string& state = app_.server_state();
  struct Look {
    const char* label;
    std::string_view fill;
    std::string_view hover;
  };
  // The look for a stopped server, which also covers any state not named below.
  Look look{"START SERVER", theme::OLIVE, theme::OLIVE_HOVER};
  if (state == "starting") look = {"STARTING...", theme::PANEL_ALT, theme::PANEL_ALT};
  if (state == "running") look = {"STOP SERVER", theme::DANGER, theme::DANGER_HOVER};
  if (state == "stopping") look = {"STOPPING...", theme::PANEL_ALT, theme::PANEL_ALT};
  start_button_->setText(look.label);
  start_button_->setStyleSheet(host_big_button_css(look.fill, look.hover));
  // Only "stopping" locks the button. During "starting" it looks muted, yet a click still reaches
  // toggle_server.
  start_button_->setEnabled(state != "stopping");

  const bool live = state == "starting" || state == "running";
  restart_banner_->setVisible(app_.restart_needed() && live);

  const ConfigDocument* doc = app_.doc();
  std::optional<HostSettings> settings;
  if (doc != nullptr) {
    try {
      // A document that can't be read just leaves settings empty, so the rows below keep their
      // dashes. load_from_doc is where the user gets to see the error.
      settings = HostSettings::read(*doc);
    } catch (const std::exception&) {
    }
  }
  const std::optional<StatusSnapshot>& snapshot = app_.status();

  QLabel* state_value = status_value("State");
  std::string state_text = state;
  // The cast to unsigned char is needed because toupper is undefined for negative values, and the
  // check above it keeps an empty state from being indexed.
  if (!state_text.empty()) state_text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state_text[0])));
  std::string_view state_colour = state == "running"                             ? theme::OK
                                  : (state == "starting" || state == "stopping") ? theme::WARN
                                                                                 : theme::MUTED;
  // A stale snapshot overrides the label only while the state is "running", so starting and
  // stopping keep their own names.
  if (state == "running" && snapshot && snapshot->stale) {
    state_text = "Not responding";
    state_colour = theme::DANGER;
  }
  state_value->setText(qstr(state_text));
  host_colour(state_value, state_colour, 13);

  std::string players = "-", map = "-", mode = "-", uptime = "-";
  // Live figures win over the document. With 5 people, a limit of 24 and 7 bots the row reads "5 /
  // 24  (+7 bots)"; a limit of zero or less shows as "?". Before the first snapshot, the map and
  // mode come from the settings, and a server that isn't stopped shows 0 players.
  if (snapshot) {
    players = std::to_string(snapshot->humans) + " / " +
              (snapshot->max_players > 0 ? std::to_string(snapshot->max_players) : std::string("?"));
    if (snapshot->bots > 0) players += "  (+" + std::to_string(snapshot->bots) + " bots)";
    map = map_title(snapshot->map);
    mode = mode_title(snapshot->mode);
    uptime = format_uptime(snapshot->uptime_seconds);
  } else if (settings) {
    if (state != "stopped") players = "0 / " + std::to_string(settings->max_players);
    map = map_title(settings->start_map);
    mode = mode_title(settings->mode);
  }
  status_value("Players")->setText(qstr(players));
  status_value("Map")->setText(qstr(map));
  status_value("Mode")->setText(qstr(mode));
  status_value("Uptime")->setText(qstr(uptime));

  std::string steam = "-";
  const std::string& lobby = app_.events().steam_lobby;
  // The order decides: a stopped server shows what the switch would do, then a snapshot with P2P
  // off wins over any lobby. A lobby id alone is enough for "Hosting", even before the first
  // snapshot. With neither, it says connecting if there is a snapshot and a dash if not.
  if (state == "stopped") {
    steam = p2p_switch_->isChecked() ? "On at start" : "Off";
  } else if (snapshot && !snapshot->steam_p2p_enabled) {
    steam = "Off";
  } else if ((snapshot && snapshot->steam_p2p_hosted) || !lobby.empty()) {
    steam = "Hosting";
    if (!lobby.empty()) steam += " (lobby " + lobby + ")";
  } else if (snapshot) {
    steam = "Connecting to Steam...";
  }
  status_value("Steam P2P")->setText(qstr(steam));

  std::string site = app_.master_latency();
  if (snapshot) site += snapshot->renewal_registering ? "  · listed" : "  · not listed";
  status_value(COMMUNITY_SITE_NAME)->setText(qstr(site));

  std::string address = "your address";
  // The public address is preferred, then the LAN one; an address that is present but empty counts
  // as missing.
  if (app_.public_ip() && !app_.public_ip()->empty()) {
    address = *app_.public_ip();
  } else if (app_.lan_ip() && !app_.lan_ip()->empty()) {
    address = *app_.lan_ip();
  }
  // Shows "?" unless the document really has a port entry, so the preview doesn't present a
  // fallback number as a configured one.
  const std::string port = doc != nullptr && doc->has("server", "port") ? std::to_string(game_port(*doc)) : "?";
  join_preview_->setText(qstr("Direct join: " + address + ":" + port));
}

void HostPage::hide_first_run() { welcome_->setVisible(false); }

// Tests the frame's own hidden flag. isVisible() would also be false whenever the page or its
// window isn't on screen, even with the welcome still in place.
bool HostPage::welcome_visible() const { return !welcome_->isHidden(); }

}  // namespace tf::host::ui
