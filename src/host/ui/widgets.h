#pragma once

// The look shared by the window, its pages and dialogs: fonts, the widget
// factories (cards, form labels, buttons, fields, choices, switches, notes),
// the window's mark and opening folders and web pages. Sizes are given as
// pixels at 96 dots per inch and multiplied by the widget scaling.

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;
class QWidget;

namespace tf::host::ui {

inline constexpr std::string_view APP_TITLE = "Tumbleforge Server";

QString qstr(std::string_view text);
QColor qcolour(std::string_view hex);
// ASCII letters in capitals (card titles, tab names, headings).
std::string upper_ascii(std::string_view text);
// The style sheet of a plain label: text colour and font rule, no fill or border.
QString label_css(std::string_view colour, const QString& font_rule);

// The factor every size is multiplied by (1.0 unless start-up scaled the window).
void set_widget_scaling(double factor);
double widget_scaling();
int scaled(double pixels);

// The heading family found at start-up; none leaves headings in the body family.
void set_heading_family(std::optional<std::string> family);
std::optional<std::string> heading_family();

QFont heading_font(int size = 20);
QFont body_font(int size = 13, bool bold = false);
QFont mono_font(int size = 12);
// The same fonts as style sheet rules ("font-family: ...; font-size: ...px; ...").
QString heading_font_rule(int size = 20);
QString body_font_rule(int size = 13, bool bold = false);
QString mono_font_rule(int size = 12);

// A titled panel; rows go into `body`, whose second column stretches.
class Card : public QFrame {
 public:
  Card(QWidget* parent, std::string_view title, std::string_view subtitle = "");
  QGridLayout* body() const { return body_; }

 private:
  QGridLayout* body_ = nullptr;
};

// The label cell (column 0) of a form row; a non-empty hint goes in the next row.
QLabel* field_label(QGridLayout* grid, std::string_view text, int row, std::string_view hint = "");
QPushButton* accent_button(QWidget* parent, std::string_view text, std::function<void()> command = {});
QPushButton* quiet_button(QWidget* parent, std::string_view text, std::function<void()> command = {},
                          int height = 30);
QLineEdit* entry(QWidget* parent, std::string_view text = "");
// Redraws an entry's border in `colour` (BORDER normally, DANGER for a refused value).
void set_entry_border(QLineEdit* field, std::string_view colour);
// Gives an entry another font (a style sheet rule from body_font_rule and the like).
void set_entry_font(QLineEdit* field, const QString& font_rule);
// A fixed-width drop-down; an empty list shows one empty choice.
QComboBox* option_menu(QWidget* parent, const std::vector<std::string>& values,
                       std::function<void(const std::string&)> command = {});
// A row of exclusive buttons; `command` gets the chosen value.
class Segmented : public QFrame {
 public:
  Segmented(QWidget* parent, const std::vector<std::string>& values,
            std::function<void(const std::string&)> command = {});
  std::string value() const { return value_; }
  void set_value(const std::string& value);

 private:
  std::vector<QPushButton*> buttons_;
  std::vector<std::string> values_;
  std::string value_;
  std::function<void(const std::string&)> command_;
};
QCheckBox* switch_box(QWidget* parent, std::string_view text, bool on = false,
                      std::function<void(bool)> command = {});
QLabel* note(QWidget* parent, std::string_view text, std::string_view colour = "", int size = 12,
             int wrap = 520);

// The window's mark: an isometric block of unit `s` with a notched face and a
// handle, drawn at (x, y) in polygons without outlines.
void draw_logo(QPainter& painter, double x, double y, double s);

// Creates the folder (with its parents) when missing and shows it in the
// system file manager without waiting for it.
void open_path(const std::filesystem::path& folder);
// Opens a web address in the default browser.
void open_url(const std::string& url);

}  // namespace tf::host::ui
