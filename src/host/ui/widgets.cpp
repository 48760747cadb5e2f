/*
 * Builds the window's widgets ready styled, writing their style sheets from the theme's colours, a
 * font rule and scaled pixel sizes. Two globals, the scaling factor and the heading family, feed
 * the size and font helpers. They are read while a widget is built or restyled, so they must be
 * set before the first widget exists; setting them later does not update widgets already there.
 * Widgets belong to the parent they are given, and callbacks are connected to signals only when
 * one was passed. Folders and web addresses share one opener that differs by platform.
 */
#include "host/ui/widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "host/theme.h"

namespace tf::host::ui {

namespace {

double g_widget_scaling = 1.0;
std::optional<std::string> g_heading_family;

QString widgets_colour(std::string_view colour) { return qstr(colour); }

QString widgets_button_css(std::string_view fill, std::string_view hover, std::string_view text,
                           const QString& font, int corner, int height, std::string_view border = "") {
  const QString border_rule =
      border.empty() ? QStringLiteral("border: none;")
                     : QStringLiteral("border: %1px solid %2;").arg(std::max(1, scaled(1))).arg(qstr(border));
  // Each arg call fills the lowest markers still left, so the calls must follow the numbering:
  // three strings, three numbers, four strings. The style sheet height leaves out the border, so
  // both edges are taken off: a 30 pixel button with a 1 pixel border gets 28 and still measures
  // 30. Equal minimum and maximum fix the height.
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; %3 border-radius: %4px; min-height: %5px; "
             "max-height: %5px; padding: 0 %6px; %7 }"
             "QPushButton:hover { background: %8; }"
             "QPushButton:disabled { background: %9; color: %10; }")
      .arg(widgets_colour(fill), widgets_colour(text), font)
      .arg(scaled(corner))
      .arg(scaled(height) - 2 * (border.empty() ? 0 : std::max(1, scaled(1))))
      .arg(scaled(12))
      .arg(border_rule, widgets_colour(hover), qstr(theme::PANEL_ALT), qstr(theme::FAINT));
}

// An entry's look from its border colour and font rule (kept as properties).
void widgets_style_entry(QLineEdit* field) {
  // The whole sheet is rebuilt from the two properties, so both must be set before the first call.
  // At scaling 1.0 the inner height is 32 - 2 * 2 = 28, and the border brings the field back to
  // 32.
  field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: %3px solid %4; "
                                      "border-radius: %5px; min-height: %6px; max-height: %6px; "
                                      "padding: 0 %7px; %8 }"
                                      "QLineEdit:disabled { color: %9; }")
                           .arg(qstr(theme::PANEL_ALT), qstr(theme::TEXT))
                           .arg(std::max(1, scaled(2)))
                           .arg(field->property("tfBorder").toString())
                           .arg(scaled(6))
                           .arg(scaled(32) - 2 * std::max(1, scaled(2)))
                           .arg(scaled(8))
                           .arg(field->property("tfFont").toString(), qstr(theme::FAINT)));
}

// Hands a folder or web address to the desktop's opener as one argument
// (no shell), without waiting for it.
void widgets_open_with_system(const QString& target) {
#if defined(_WIN32)
  // "://" tells an address from a folder: "C:/data" has no such sequence and is turned into a file
  // URL.
  const QUrl url = target.contains(QStringLiteral("://")) ? QUrl(target) : QUrl::fromLocalFile(target);
  QDesktopServices::openUrl(url);
#elif defined(__APPLE__)
  QProcess::startDetached(QStringLiteral("open"), {target});
#else
  QProcess::startDetached(QStringLiteral("xdg-open"), {target});
#endif
}

}  // namespace

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  // Only the bytes a to z change. The bytes of multi-byte UTF-8 characters lie outside that range,
  // so such text stays valid and the length is kept.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

QString label_css(std::string_view colour, const QString& font_rule) {
  return QStringLiteral("color: %1; background: transparent; border: none; %2").arg(qstr(colour), font_rule);
}

// The length is passed along, so the view need not end in a null character.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor qcolour(std::string_view hex) { return QColor(qstr(hex)); }

// Zero, a negative factor and not-a-number all fail the comparison and become 1.0.
void set_widget_scaling(double factor) { g_widget_scaling = factor > 0.0 ? factor : 1.0; }
double widget_scaling() { return g_widget_scaling; }
// Rounds to the nearest pixel, halves away from zero: 14 at 1.25 is 17.5 and becomes 18. Small
// sizes can round to 0 at factors below 0.5, hence the lower limit of 1 that callers put on
// borders and fonts.
int scaled(double pixels) { return static_cast<int>(std::lround(pixels * g_widget_scaling)); }

void set_heading_family(std::optional<std::string> family) { g_heading_family = std::move(family); }
std::optional<std::string> heading_family() { return g_heading_family; }

QFont heading_font(int size) {
  // Must choose the family the same way as heading_font_rule, or painted headings and styled ones
  // would differ.
  QFont font(qstr(g_heading_family ? std::string_view(*g_heading_family) : theme::body_family()));
  font.setPixelSize(std::max(1, scaled(size)));
  font.setBold(true);
  return font;
}

QFont body_font(int size, bool bold) {
  QFont font(qstr(theme::body_family()));
  font.setPixelSize(std::max(1, scaled(size)));
  font.setBold(bold);
  return font;
}

QFont mono_font(int size) {
  QFont font(qstr(theme::mono_family()));
  // The hint makes the toolkit look for another fixed-width font when the named family is not
  // installed.
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(std::max(1, scaled(size)));
  return font;
}

QString heading_font_rule(int size) {
  const std::string_view family = g_heading_family ? std::string_view(*g_heading_family) : theme::body_family();
  return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: bold;")
      .arg(qstr(family))
      .arg(std::max(1, scaled(size)));
}

QString body_font_rule(int size, bool bold) {
  return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
      .arg(qstr(theme::body_family()))
      .arg(std::max(1, scaled(size)))
      .arg(bold ? QStringLiteral("bold") : QStringLiteral("normal"));
}

QString mono_font_rule(int size) {
  return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: normal;")
      .arg(qstr(theme::mono_family()))
      .arg(std::max(1, scaled(size)));
}

// Stacks a header row, an optional subtitle and the form grid in one vertical layout.
Card::Card(QWidget* parent, std::string_view title, std::string_view subtitle) : QFrame(parent) {
  setObjectName("tfCard");
  // The rule is tied to the object name because QLabel is a QFrame too: a plain QFrame rule would
  // draw the fill and border around the labels inside the card as well.
  setStyleSheet(QStringLiteral("QFrame#tfCard { background: %1; border: %2px solid %3; border-radius: %4px; }")
                    .arg(qstr(theme::PANEL))
                    .arg(std::max(1, scaled(1)))
                    .arg(qstr(theme::BORDER))
                    .arg(scaled(10)));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(scaled(16), scaled(14), scaled(16), scaled(14));
  outer->setSpacing(scaled(6));
  auto* header = new QHBoxLayout();
  header->setSpacing(scaled(10));
  auto* bar = new QFrame(this);
  bar->setFixedSize(scaled(4), scaled(20));
  bar->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 0;").arg(qstr(theme::OLIVE_BRIGHT)));
  header->addWidget(bar);
  auto* heading = new QLabel(qstr(upper_ascii(title)), this);
  heading->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                             .arg(qstr(theme::KHAKI), heading_font_rule(19)));
  header->addWidget(heading);
  // The stretch takes the spare width, which keeps the bar and the title together at the left.
  header->addStretch(1);
  outer->addLayout(header);
  if (!subtitle.empty()) {
    QLabel* sub = note(this, subtitle, theme::MUTED, 12, 560);
    outer->addWidget(sub);
  }
  body_ = new QGridLayout();
  body_->setHorizontalSpacing(scaled(12));
  body_->setVerticalSpacing(scaled(6));
  body_->setColumnStretch(1, 1);
  // Adding the grid to the outer layout ties it to the card, so field_label gets the card from
  // parentWidget().
  outer->addLayout(body_);
}

QLabel* field_label(QGridLayout* grid, std::string_view text, int row, std::string_view hint) {
  // The grid must already be part of a widget's layout, otherwise there is no parent to hand to
  // the labels.
  QWidget* parent = grid->parentWidget();
  auto* label = new QLabel(qstr(text), parent);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                           .arg(qstr(theme::TEXT), body_font_rule(13, true)));
  grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  if (!hint.empty()) {
    auto* hint_label = new QLabel(qstr(hint), parent);
    hint_label->setWordWrap(true);
    hint_label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                                  .arg(qstr(theme::FAINT), body_font_rule(11)));
    // The hint takes up a grid row of its own: a field at row 2 with a hint also fills row 3, so
    // the next field belongs at row 4.
    grid->addWidget(hint_label, row + 1, 0, Qt::AlignLeft | Qt::AlignTop);
  }
  return label;
}

QPushButton* accent_button(QWidget* parent, std::string_view text, std::function<void()> command) {
  auto* button = new QPushButton(qstr(text), parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      widgets_button_css(theme::OLIVE, theme::OLIVE_HOVER, "#f4f1e4", body_font_rule(13, true), 8, 34));
  // Calling an empty std::function throws, so nothing is connected without a command. The button
  // is also the context object, which ends the connection when the button is destroyed.
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command = std::move(command)] { command(); });
  return button;
}

QPushButton* quiet_button(QWidget* parent, std::string_view text, std::function<void()> command, int height) {
  auto* button = new QPushButton(qstr(text), parent);
  button->setCursor(Qt::PointingHandCursor);
  // The fill is close to the panel's, so this button passes a border colour, and
  // widgets_button_css takes that border off the inner height.
  button->setStyleSheet(widgets_button_css(theme::PANEL_ALT, theme::BORDER, theme::TEXT, body_font_rule(12), 8,
                                           height, theme::BORDER));
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command = std::move(command)] { command(); });
  return button;
}

QLineEdit* entry(QWidget* parent, std::string_view text) {
  auto* field = new QLineEdit(qstr(text), parent);
  // Both properties go in before the styling call, which reads them back.
  field->setProperty("tfBorder", qstr(theme::BORDER));
  field->setProperty("tfFont", body_font_rule(13));
  widgets_style_entry(field);
  return field;
}

void set_entry_border(QLineEdit* field, std::string_view colour) {
  // Changes the border alone; the font rule stays in its own property and is applied again with
  // the rebuilt sheet.
  field->setProperty("tfBorder", qstr(colour));
  widgets_style_entry(field);
}

void set_entry_font(QLineEdit* field, const QString& font_rule) {
  field->setProperty("tfFont", font_rule);
  widgets_style_entry(field);
}

QComboBox* option_menu(QWidget* parent, const std::vector<std::string>& values,
                       std::function<void(const std::string&)> command) {
  auto* menu = new QComboBox(parent);
  if (values.empty()) {
    menu->addItem(QString());
  } else {
    for (const std::string& value : values) menu->addItem(qstr(value));
  }
  // Long choices do not widen the box; its width is fixed below, at 220 pixels before scaling.
  menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  menu->setFixedWidth(scaled(220));
  menu->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: none; border-radius: %3px; "
                                     "min-height: %4px; max-height: %4px; padding: 0 %5px; %6 }"
                                     "QComboBox QAbstractItemView { background: %1; color: %2; "
                                     "selection-background-color: %7; %6 }")
                          .arg(qstr(theme::PANEL_ALT), qstr(theme::TEXT))
                          .arg(scaled(6))
                          .arg(scaled(32))
                          .arg(scaled(8))
                          .arg(body_font_rule(13), qstr(theme::OLIVE)));
  if (command) {
    // textActivated comes from a choice made by the user, so selecting an entry from code does not
    // run the command.
    QObject::connect(menu, &QComboBox::textActivated, menu,
                     [command = std::move(command)](const QString& text) { command(text.toStdString()); });
  }
  return menu;
}

Segmented::Segmented(QWidget* parent, const std::vector<std::string>& values,
                     std::function<void(const std::string&)> command)
    : QFrame(parent), values_(values), command_(std::move(command)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(scaled(2));
  // buttons_ is filled in the order of values_, and set_value relies on equal indexes in the two.
  for (const std::string& value : values_) {
    auto* button = new QPushButton(qstr(value), this);
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
    buttons_.push_back(button);
    // The value is captured by copy because the loop variable refers to an element only for this
    // pass. The new value is stored before the command runs, so a command that asks value() gets
    // the new choice.
    QObject::connect(button, &QPushButton::clicked, this, [this, value] {
      set_value(value);
      if (command_) command_(value);
    });
  }
  // Runs after all buttons exist, so each gets its first style here. The command is not called for
  // this initial choice; with an empty list value() stays empty.
  if (!values_.empty()) set_value(values_.front());
}

// Restyles every button instead of tracking the old choice, and does not run the command. A value
// that is not in the list is still stored but leaves no button highlighted; a value listed twice
// highlights both.
void Segmented::set_value(const std::string& value) {
  value_ = value;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const bool selected = values_[i] == value;
    buttons_[i]->setStyleSheet(widgets_button_css(selected ? theme::OLIVE : theme::PANEL_ALT,
                                                  selected ? theme::OLIVE_HOVER : theme::BORDER,
                                                  selected ? std::string_view("#f4f1e4") : theme::TEXT,
                                                  body_font_rule(12), 6, 30));
  }
}

QCheckBox* switch_box(QWidget* parent, std::string_view text, bool on, std::function<void(bool)> command) {
  auto* box = new QCheckBox(qstr(text), parent);
  // Set before the signal is connected, so the starting state does not run the command.
  box->setChecked(on);
  box->setCursor(Qt::PointingHandCursor);
  // The corner radius is half the indicator's height, 9 of 18 pixels, which gives the 36 pixel
  // wide switch round ends. On and off differ by the fill colour alone.
  box->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: transparent; spacing: %2px; %3 }"
                                    "QCheckBox::indicator { width: %4px; height: %5px; border-radius: %6px; "
                                    "background: %7; }"
                                    "QCheckBox::indicator:checked { background: %8; }"
                                    "QCheckBox::indicator:hover { border: 1px solid #ffffff; }")
                         .arg(qstr(theme::TEXT))
                         .arg(scaled(8))
                         .arg(body_font_rule(13))
                         .arg(scaled(36))
                         .arg(scaled(18))
                         .arg(scaled(9))
                         .arg(qstr(theme::BORDER), qstr(theme::OLIVE_BRIGHT)));
  // toggled fires on changes made from code as well as on clicks, so a later setChecked that
  // alters the state runs the command too.
  if (command) QObject::connect(box, &QCheckBox::toggled, box, [command = std::move(command)](bool checked) { command(checked); });
  return box;
}

QLabel* note(QWidget* parent, std::string_view text, std::string_view colour, int size, int wrap) {
  auto* label = new QLabel(qstr(text), parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // wrap is given before scaling, like the font size, so lines break at about the same words at
  // each factor: 560 becomes 700 at 1.25.
  label->setMaximumWidth(scaled(wrap));
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none; %2")
                           .arg(qstr(colour.empty() ? theme::MUTED : colour), body_font_rule(size)));
  return label;
}

void draw_logo(QPainter& painter, double x, double y, double s) {
  // Pen, brush and render hints are changed below; the matching restore gives the caller its own
  // settings back.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  const auto face = [&](std::initializer_list<QPointF> points, std::string_view colour) {
    painter.setBrush(qcolour(colour));
    painter.drawPolygon(QPolygonF(QList<QPointF>(points)));
  };
  // Three faces that share the corner (x + s, y + s): the top, then the left and right sides.
  // Together they cover 2s by 2.1s, so a unit of 20 needs 40 by 42 pixels.
  face({{x, y + 0.5 * s}, {x + s, y}, {x + 2 * s, y + 0.5 * s}, {x + s, y + s}}, "#a7bd62");
  face({{x, y + 0.5 * s}, {x + s, y + s}, {x + s, y + 2.1 * s}, {x, y + 1.6 * s}}, "#5f7a2e");
  face({{x + s, y + s}, {x + 2 * s, y + 0.5 * s}, {x + 2 * s, y + 1.6 * s}, {x + s, y + 2.1 * s}}, "#3f521e");
  // The centre for the notched face and the handle, halfway across the right side. Both are drawn
  // after the sides and so lie on top of them.
  const QPointF c(x + 1.5 * s, y + 1.15 * s);
  // The top edge rises 0.22s over a width of 0.44s, the same slope as the right side's edges, so
  // the shape appears to lie flat on it.
  face({c + QPointF(-0.22 * s, -0.1 * s), c + QPointF(0.22 * s, -0.32 * s), c + QPointF(0.22 * s, 0.18 * s),
        c + QPointF(0, 0.42 * s), c + QPointF(-0.22 * s, 0.38 * s)},
       "#e4dcc0");
  QPen handle(qcolour("#e4dcc0"));
  // The width follows the unit in whole pixels but stays at 2 or more: a unit of 20 gives 1.8,
  // floored to 1 and raised to 2, and a unit of 40 gives 3.
  handle.setWidthF(std::max(2.0, std::floor(0.09 * s)));
  painter.setPen(handle);
  // Starts at the middle of the notched face's top edge, halfway between -0.1s and -0.32s, and
  // runs straight up.
  painter.drawLine(c + QPointF(0, -0.21 * s), c + QPointF(0, -0.62 * s));
  painter.restore();
}

void open_path(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existing folder is no error. A failure is not reported here; the opener is still given the
  // path.
  std::filesystem::create_directories(folder, ec);
  // A relative path is made absolute so that it does not depend on the opener's working directory.
  // This call sets ec afresh, so the test below concerns this step and not the creation; on
  // failure the path goes out as given.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  widgets_open_with_system(QString::fromStdString((ec ? folder : absolute).string()));
}

void open_url(const std::string& url) {
  widgets_open_with_system(QString::fromStdString(url));
}

}  // namespace tf::host::ui
