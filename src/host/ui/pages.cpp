#include "host/ui/pages.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/widgets.h"

namespace tf::host::ui {

namespace {

QVBoxLayout* pages_column(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  column->setSpacing(scaled(14));
  return column;
}

QLabel* pages_value(QGridLayout* grid, int row, std::string_view label) {
  field_label(grid, label, row);
  auto* value = new QLabel(grid->parentWidget());
  value->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                           .arg(qstr(theme::TEXT), body_font_rule(13)));
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(value, row, 1);
  return value;
}

std::string pages_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// ---- Host ----

HostPage::HostPage(App& app) : QWidget(&app), app_(app) {
  QVBoxLayout* column = pages_column(this);

  welcome_ = new Card(this, "Welcome", "Your server is ready to start.");
  welcome_text_ = note(welcome_, "", theme::TEXT, 12, 900);
  static_cast<Card*>(welcome_)->body()->addWidget(welcome_text_, 0, 0, 1, 2);
  column->addWidget(welcome_);
  welcome_->setVisible(app.state_data().first_run);

  auto* server = new Card(this, "Server", "Start the server with the settings of config.toml.");
  QGridLayout* grid = server->body();
  start_button_ = accent_button(server, "START SERVER", [this] { app_.toggle_server(); });
  start_button_->setFixedWidth(scaled(220));
  grid->addWidget(start_button_, 0, 0);
  restart_button_ = quiet_button(server, "Restart now", [this] { app_.restart_server(); });
  restart_button_->setFixedWidth(scaled(130));
  grid->addWidget(restart_button_, 0, 1, Qt::AlignLeft);
  status_state_ = pages_value(grid, 1, "State");
  status_players_ = pages_value(grid, 2, "Players");
  status_site_ = pages_value(grid, 3, COMMUNITY_SITE_NAME);
  column->addWidget(server);
  column->addStretch(1);
  load_from_doc();
  refresh_status();
}

void HostPage::push_to_doc() {}

void HostPage::load_from_doc() {
  std::string text;
  if (app_.first_run_port_note())
    text += "The game port is now 32887, the port the game's server browser connects to. ";
  if (app_.generated_admin_password())
    text += "A new administrator password was generated; it is stored in config.toml when you save. ";
  text += "Press START SERVER when you are ready.";
  welcome_text_->setText(qstr(text));
}

void HostPage::refresh_status() {
  const std::string& state = app_.server_state();
  const bool active = state == "starting" || state == "running";
  start_button_->setText(active || state == "stopping" ? "STOP SERVER" : "START SERVER");
  start_button_->setEnabled(state != "stopping" && app_.doc() != nullptr);
  restart_button_->setEnabled(state != "stopping" && app_.doc() != nullptr);
  status_state_->setText(qstr(state));
  std::string players = "-";
  if (const auto& status = app_.status(); status && app_.server() != nullptr) {
    players = std::to_string(status->humans) + " human(s), " + std::to_string(status->bots) + " bot(s)";
  }
  status_players_->setText(qstr(players));
  status_site_->setText(qstr(app_.master_latency()));
}

void HostPage::hide_first_run() { welcome_->setVisible(false); }

bool HostPage::welcome_visible() const { return !welcome_->isHidden(); }

// ---- Network ----

NetworkPage::NetworkPage(App& app) : QWidget(&app), app_(app) {
  QVBoxLayout* column = pages_column(this);
  auto* card = new Card(this, "Connection", "How players reach this server.");
  QGridLayout* grid = card->body();
  ports_ = pages_value(grid, 0, "UDP ports");
  public_ip_ = pages_value(grid, 1, "Public address");
  lan_ip_ = pages_value(grid, 2, "LAN address");
  auto* buttons = new QWidget(card);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(accent_button(buttons, "Forward ports", [this] { app_.forward_ports(); }));
  row->addWidget(quiet_button(buttons, "Remove forwarding", [this] { app_.unforward_ports(); }));
  row->addWidget(quiet_button(buttons, "Copy join info", [this] { app_.copy_join_info(); }));
  row->addStretch(1);
  grid->addWidget(buttons, 3, 0, 1, 2);
  forward_status_ = note(card, "", theme::MUTED, 12, 900);
  grid->addWidget(forward_status_, 4, 0, 1, 2);
  column->addWidget(card);
  column->addStretch(1);
  refresh_from_doc();
  refresh_addresses();
}

void NetworkPage::refresh_from_doc() {
  std::string text;
  for (int port : app_.game_ports()) text += (text.empty() ? "" : ", ") + std::to_string(port);
  ports_->setText(qstr(text));
}

void NetworkPage::refresh_addresses() {
  public_ip_->setText(qstr(app_.public_ip().value_or("unknown")));
  lan_ip_->setText(qstr(app_.lan_ip().value_or("unknown")));
}

void NetworkPage::set_forward_status(const std::string& text, std::string_view colour) {
  forward_status_->setText(qstr(text));
  forward_status_->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                                     .arg(qstr(colour), body_font_rule(12)));
}

void NetworkPage::on_show() { refresh_from_doc(); }

std::string NetworkPage::forward_status() const { return forward_status_->text().toStdString(); }

// ---- Console ----

ConsolePage::ConsolePage(App& app) : QWidget(&app), app_(app) {
  QVBoxLayout* column = pages_column(this);
  view_ = new QPlainTextEdit(this);
  view_->setReadOnly(true);
  view_->setMaximumBlockCount(static_cast<int>(MAX_LOG_LINES));
  view_->setFont(mono_font(12));
  view_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                      "border-radius: %4px; padding: %5px; }")
                           .arg(qstr(theme::PANEL), qstr(theme::TEXT), qstr(theme::BORDER))
                           .arg(scaled(8))
                           .arg(scaled(6)));
  column->addWidget(view_, 1);
}

LogLine ConsolePage::append_server(const std::string& raw) {
  LogLine line = parse(raw, previous_level_);
  if (line.level != "OUTPUT") previous_level_ = line.level;
  add_line(line.text, line.level);
  return line;
}

void ConsolePage::append_local(const std::string& text, std::string_view level) { add_line(text, level); }

void ConsolePage::refresh_state() {}

void ConsolePage::add_line(const std::string& text, std::string_view level) {
  QTextCharFormat format;
  const std::string_view colour = theme::level_colour(level);
  format.setForeground(qcolour(colour.empty() ? theme::TEXT : colour));
  QScrollBar* bar = view_->verticalScrollBar();
  const bool at_end = bar->value() >= bar->maximum();
  QTextCursor cursor(view_->document());
  cursor.movePosition(QTextCursor::End);
  if (!view_->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(qstr(text), format);
  if (at_end) bar->setValue(bar->maximum());
}

std::vector<std::string> ConsolePage::lines() const {
  std::vector<std::string> out;
  for (QTextBlock block = view_->document()->begin(); block.isValid(); block = block.next())
    out.push_back(block.text().toStdString());
  return out;
}

bool ConsolePage::contains(std::string_view text) const {
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// ---- Advanced ----

AdvancedPage::AdvancedPage(App& app) : QWidget(&app), app_(app) {
  QVBoxLayout* column = pages_column(this);
  auto* card = new Card(this, "config.toml", "Every key of the configuration file.");
  summary_ = note(card, "", theme::TEXT, 12, 900);
  card->body()->addWidget(summary_, 0, 0, 1, 2);
  card->body()->addWidget(quiet_button(card, "Revert", [this] { app_.revert_settings(); }), 1, 0, Qt::AlignLeft);
  column->addWidget(card);
  column->addStretch(1);
}

void AdvancedPage::invalidate() { drawn_version_ = -1; }

void AdvancedPage::on_show() {
  if (drawn_version_ == app_.doc_version()) return;
  drawn_version_ = app_.doc_version();
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) {
    summary_->setText("config.toml is not loaded.");
    return;
  }
  std::string text = "Sections: ";
  bool first = true;
  for (const std::string& name : doc->section_names()) {
    text += (first ? "" : ", ") + pages_upper(name);
    first = false;
  }
  summary_->setText(qstr(text));
}

}  // namespace tf::host::ui
