/*
 * Builds a network page and an advanced page as plain cards on top of App, which holds the data
 * and does the work. The network page copies ports and addresses from App into labels when its
 * refresh methods are called, and its buttons only call App. The advanced page lists the section
 * names of the document and remembers the version it drew, so showing it again costs nothing until
 * that version changes or invalidate() is called.
 */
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

// The value label takes the grid's parent widget as its own parent, so the grid must already be
// installed on a widget.
QLabel* pages_value(QGridLayout* grid, int row, std::string_view label) {
  field_label(grid, label, row);
  auto* value = new QLabel(grid->parentWidget());
  value->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                           .arg(qstr(theme::TEXT), body_font_rule(13)));
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(value, row, 1);
  return value;
}

// Changes only the ASCII letters a to z, whatever the locale: "steam" becomes "STEAM", while
// digits, underscores and the bytes of UTF-8 characters stay as they are.
std::string pages_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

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
  // Both refreshes write to the labels created above, so they have to come after them.
  refresh_from_doc();
  refresh_addresses();
}

void NetworkPage::refresh_from_doc() {
  std::string text;
  for (int port : app_.game_ports()) text += (text.empty() ? "" : ", ") + std::to_string(port);
  ports_->setText(qstr(text));
}

// Separate from refresh_from_doc(), since the addresses do not come from the document; on_show()
// does not call it.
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

// Relies on App never reporting -1 as a version, so the next on_show() is sure to redraw.
void AdvancedPage::invalidate() { drawn_version_ = -1; }

void AdvancedPage::on_show() {
  if (drawn_version_ == app_.doc_version()) return;
  // Recorded before the null check, so the "not loaded" message also counts as drawn and stays
  // until the version changes.
  drawn_version_ = app_.doc_version();
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) {
    summary_->setText("config.toml is not loaded.");
    return;
  }
  std::string text = "Sections: ";
  // A flag is needed because the text already starts with "Sections: " and so is never empty.
  bool first = true;
  for (const std::string& name : doc->section_names()) {
    text += (first ? "" : ", ") + pages_upper(name);
    first = false;
  }
  summary_->setText(qstr(text));
}

}  // namespace tf::host::ui
