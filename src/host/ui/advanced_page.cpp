// The Advanced page: a generic editor over every key of the document. The
// key descriptions come from the document itself; the page only presents
// them and commits what the operator enters. Secret keys are masked and
// their values never take part in a search.

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

#include "host/server_process.h"
#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/pages.h"

namespace tf::host::ui {

namespace {

// Changes the ASCII letters A to Z only, so UTF-8 bytes of other letters pass through untouched.
// keys_to_show() sends both the query and the searched text through it, which is what makes "Port"
// find "port".
std::string advanced_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Text made up only of blanks gives an empty string. For "  port \n" the first kept index is 2 and
// the last is 5, so substr(2, 4) returns "port".
std::string advanced_trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// `wrap` is a width before scaling. At 0 the label stays on one line; above 0 it breaks its lines
// and grows no wider than that. The parent owns the label.
QLabel* advanced_label(QWidget* parent, const std::string& text, std::string_view colour, const QString& font,
                       int wrap = 0) {
  auto* label = new QLabel(qstr(text), parent);
  if (wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(scaled(wrap));
  }
  label->setStyleSheet(label_css(colour, font));
  return label;
}

// The rule selects by object name, so the widget must carry exactly this name as its objectName.
// That also keeps the background and corners off the widget's children.
QString advanced_panel_css(const char* name, int corner) {
  return QStringLiteral("QWidget#%1 { background: %2; border: none; border-radius: %3px; }")
      .arg(QLatin1String(name), qstr(theme::PANEL))
      .arg(scaled(corner));
}

// The text an entry shows for a value: texts as they are, others as TOML.
std::string advanced_entry_text(const KeySpec& spec, const std::optional<ConfigValue>& value) {
  // An absent value gives an empty entry. A "str" key that holds something other than text falls
  // through to the TOML form, so the operator sees what is really stored.
  if (!value) return {};
  if (spec.kind == "str" && value->is_text()) return value->as_text();
  return format_toml_value(*value);
}

// The result of one full check. An exit code of 0 is a pass; -1 stands for a process that did not
// exit normally.
struct CheckRun {
  int exit_code = 0;
  std::vector<std::string> lines;
};

// Splits at line feeds, drops a trailing carriage return and skips what is then empty.
// "a\r\n\r\nb" splits into "a\r", "\r" and "b", and adds just "a" and "b".
void advanced_add_lines(const QByteArray& bytes, std::vector<std::string>& lines) {
  const QString text = QString::fromUtf8(bytes);
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
    QString clean = line;
    if (clean.endsWith('\r')) clean.chop(1);
    if (!clean.isEmpty()) lines.push_back(clean.toStdString());
  }
}

// Runs the server's full check in the root folder and collects its output,
// standard output first. A start failure or a run past the time limit throws.
CheckRun advanced_run_check(const std::vector<std::string>& command, const std::filesystem::path& root,
                            int timeout_seconds) {
  // The function blocks through the waitFor calls, so it belongs on a background job. The process
  // object is created and destroyed here and never crosses threads.
  QProcess process;
  // The first word is the program and the rest are its arguments, so `command` must not be empty.
  process.setProgram(qstr(command.front()));
  QStringList arguments;
  for (std::size_t i = 1; i < command.size(); ++i) arguments << qstr(command[i]);
  arguments << QStringLiteral("--check");
  process.setArguments(arguments);
  process.setWorkingDirectory(QString::fromStdString(root.string()));
  // This object starts empty instead of as a copy of the host's environment; the variables put
  // into it are those child_environment() returns.
  QProcessEnvironment environment;
  for (const auto& [key, value] : child_environment()) environment.insert(qstr(key), qstr(value));
  process.setProcessEnvironment(environment);
  // With the null device as input, a child that reads from standard input meets the end of the
  // file at once instead of waiting until the time limit.
  process.setStandardInputFile(QProcess::nullDevice());
#ifdef _WIN32
  // Stops Windows from opening a console window for the child.
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
  process.start();
  // The start has its own limit of 30 seconds. The caller's limit counts from here on, in
  // milliseconds: 60 seconds become 60000.
  if (!process.waitForStarted(30000)) throw std::runtime_error(process.errorString().toStdString());
  if (!process.waitForFinished(timeout_seconds * 1000)) {
    // kill() asks for the end but does not wait for it. The second wait, 5 seconds at most, lets
    // the process go before the exception destroys the QProcess.
    process.kill();
    process.waitForFinished(5000);
    throw std::runtime_error("the check did not finish within " + std::to_string(timeout_seconds) +
                             " seconds");
  }
  CheckRun run;
  // After a crash exitCode() means nothing, so -1 takes its place and the run cannot pass for a
  // success.
  run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // The two streams are read one after the other, so the lines of standard error follow all of
  // standard output and do not show when they were written.
  advanced_add_lines(process.readAllStandardOutput(), run.lines);
  advanced_add_lines(process.readAllStandardError(), run.lines);
  return run;
}

}  // namespace

// Builds the parts that stay: the top bar, the section buttons and the empty scroll area. The key
// rows are left to render(), first reached through on_show(). App must have loaded its document
// before this runs, because the section buttons are made from it here; render() later restyles
// them but adds none.
AdvancedPage::AdvancedPage(App& app) : QWidget(&app), app_(app) {
  if (const ConfigDocument* doc = app_.doc()) specs_ = doc->describe();
  // The first section is the one shown at the start. Without a document current_ keeps its initial
  // value and there are no section buttons.
  if (!specs_.empty()) current_ = specs_.front().name;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  column->setSpacing(scaled(12));

  // The top bar.
  auto* bar = new QWidget(this);
  bar->setObjectName("tfAdvancedBar");
  bar->setAttribute(Qt::WA_StyledBackground, true);
  bar->setStyleSheet(advanced_panel_css("tfAdvancedBar", 10));
  auto* bar_row = new QHBoxLayout(bar);
  bar_row->setContentsMargins(scaled(12), scaled(10), scaled(12), scaled(10));
  bar_row->setSpacing(scaled(10));
  search_ = entry(bar);
  search_->setPlaceholderText("Find a setting");
  search_->setFixedWidth(scaled(240));
  bar_row->addWidget(search_);
  bar_row->addWidget(
      note(bar, std::string(RESTART_NOTE) + " Values are checked with the server's own loader before saving.",
           theme::MUTED, 12, 520),
      1);
  restore_button_ = quiet_button(
      bar, "Restore section defaults", [this] { restore_defaults(); }, 32);
  restore_button_->setFixedWidth(scaled(180));
  bar_row->addWidget(restore_button_);
  auto* revert = quiet_button(
      bar, "Revert", [this] { app_.revert_settings(); }, 32);
  revert->setFixedWidth(scaled(80));
  bar_row->addWidget(revert);
  check_button_ = quiet_button(
      bar, "Run full check", [this] { run_check(); }, 32);
  check_button_->setFixedWidth(scaled(120));
  bar_row->addWidget(check_button_);
  column->addWidget(bar);
  // textEdited reports typing only, not setText() or clear(), which is why select() and
  // set_search() call render() themselves. The zero timer puts the rebuild after the current key
  // event, and `this` as its context cancels it if the page goes first.
  connect(search_, &QLineEdit::textEdited, this,
          [this] { QTimer::singleShot(0, this, [this] { render(); }); });

  // The section list and the key list.
  auto* body = new QHBoxLayout;
  body->setSpacing(scaled(12));
  auto* sections = new QScrollArea(this);
  sections->setObjectName("tfAdvancedSections");
  sections->setWidgetResizable(true);
  sections->setFixedWidth(scaled(190));
  sections->setFrameShape(QFrame::NoFrame);
  sections->setStyleSheet(
      QStringLiteral("QScrollArea { background: %1; border: none; }").arg(qstr(theme::PANEL)));
  auto* section_list = new QWidget(sections);
  section_list->setStyleSheet(QStringLiteral("background: %1;").arg(qstr(theme::PANEL)));
  auto* section_column = new QVBoxLayout(section_list);
  section_column->setContentsMargins(scaled(6), scaled(8), scaled(6), scaled(8));
  section_column->setSpacing(scaled(2));
  for (const SectionSpec& section : specs_) {
    auto* button = new QPushButton(qstr(section.title()), section_list);
    button->setCursor(Qt::PointingHandCursor);
    // The handler needs its own copy of the name: `section` refers into specs_, which every
    // render() replaces.
    const std::string name = section.name;
    connect(button, &QPushButton::clicked, this, [this, name] { select(name); });
    section_column->addWidget(button);
    section_buttons_.emplace_back(name, button);
  }
  section_column->addStretch(1);
  sections->setWidget(section_list);
  body->addWidget(sections);

  key_scroll_ = new QScrollArea(this);
  key_scroll_->setObjectName("tfAdvancedKeys");
  key_scroll_->setWidgetResizable(true);
  key_scroll_->setFrameShape(QFrame::NoFrame);
  key_scroll_->setStyleSheet(QStringLiteral("QScrollArea#tfAdvancedKeys { background: %1; border: none; "
                                            "border-radius: %2px; }")
                                 .arg(qstr(theme::PANEL))
                                 .arg(scaled(10)));
  body->addWidget(key_scroll_, 1);
  column->addLayout(body, 1);
}

// App only counts its document version up, so -1 marks the rows as out of date. A hidden page is
// not rebuilt now; on_show() sees the mismatch and does it when the tab is opened.
void AdvancedPage::invalidate() {
  rendered_version_ = -1;
  if (app_.current_tab() == "Advanced") render();
}

// Rebuilds only if the document or the chosen section has changed since the last render(), so
// switching tabs back and forth keeps the rows and their scroll position.
void AdvancedPage::on_show() {
  if (rendered_version_ != app_.doc_version() || rendered_section_ != current_) render();
}

// Choosing a section also ends a search, since a query left in place would win over current_ in
// keys_to_show(). Clearing the field does not emit textEdited, so the page is rendered once, and
// the new list starts at its top.
void AdvancedPage::select(const std::string& name) {
  current_ = name;
  search_->clear();
  render();
  key_scroll_->verticalScrollBar()->setValue(0);
}

// Sets the query from code. The rebuild is direct, so the rows match the query on return.
void AdvancedPage::set_search(const std::string& text) {
  search_->setText(qstr(text));
  render();
}

// A query searches every section; without one the keys of current_ are returned. If no section has
// that name, the list is empty.
std::vector<KeySpec> AdvancedPage::keys_to_show() const {
  std::vector<KeySpec> out;
  const std::string query = advanced_lower(advanced_trim(search_->text().toStdString()));
  if (!query.empty()) {
    // Names and help texts only: values, secret or not, are never searched.
    for (const SectionSpec& section : specs_) {
      for (const KeySpec& key : section.keys) {
        // Section and key are joined with a dot, so a query such as "server.port" matches the full
        // name, while "port" matches it as a part of the name or of the help text.
        const std::string text = advanced_lower(section.name + "." + key.key + " " + key.help_text());
        if (text.find(query) == std::string::npos) continue;
        out.push_back(key);
        // The cap bounds how many rows render() has to build for a short query. Hits are taken in
        // document order, so later sections are the ones cut off.
        if (out.size() >= MAX_SEARCH_HITS) return out;
      }
    }
    return out;
  }
  for (const SectionSpec& section : specs_)
    if (section.name == current_) return section.keys;
  return out;
}

// Rebuilds all rows from the document and notes the version and section they show. Anything typed
// but not committed is lost, so ordinary commits avoid calling it.
void AdvancedPage::render() {
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  specs_ = doc->describe();
  for (const auto& [name, button] : section_buttons_) {
    const bool selected = name == current_;
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; "
                       "text-align: left; padding: %4px %5px; %6 }"
                       "QPushButton:hover { background: %7; }")
            .arg(selected ? qstr(theme::OLIVE) : QStringLiteral("transparent"),
                 qstr(selected ? std::string_view("#f4f1e4") : theme::TEXT))
            .arg(scaled(6))
            .arg(scaled(5))
            .arg(scaled(10))
            .arg(body_font_rule(13), qstr(selected ? theme::OLIVE_HOVER : theme::PANEL_ALT)));
  }

  // The old rows go once the current event is over; their handlers are cut first.
  if (QWidget* old = key_scroll_->takeWidget()) {
    // The handlers were connected with this page as their context, which is what lets this call
    // find them. Once cut, a focus loss while the old rows are hidden cannot commit through a row
    // that is being replaced.
    for (QObject* child : old->findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
    old->hide();
    // render() can run inside a signal of one of these widgets, for example the "set" box by way
    // of toggle_optional(). Deleting the sender at once would pull it away under its own handler.
    old->deleteLater();
  }
  // Rows hold plain pointers into the old list, so they are dropped together with it.
  rows_.clear();
  key_list_ = new QWidget;
  key_list_->setObjectName("tfAdvancedKeyList");
  key_list_->setStyleSheet(
      QStringLiteral("QWidget#tfAdvancedKeyList { background: %1; }").arg(qstr(theme::PANEL)));
  auto* column = new QVBoxLayout(key_list_);
  column->setContentsMargins(scaled(16), scaled(14), scaled(16), scaled(14));
  column->setSpacing(scaled(8));

  const bool searching = !advanced_trim(search_->text().toStdString()).empty();
  const std::vector<KeySpec> keys = keys_to_show();
  if (!searching) {
    for (const SectionSpec& section : specs_) {
      if (section.name != current_) continue;
      column->addWidget(
          advanced_label(key_list_, upper_ascii(section.title()), theme::KHAKI, heading_font_rule(22)));
      if (!section.description.empty())
        column->addWidget(
            advanced_label(key_list_, section.description, theme::MUTED, body_font_rule(12), 760));
    }
  } else if (keys.empty()) {
    column->addWidget(advanced_label(key_list_, "No setting matches.", theme::MUTED, body_font_rule(13)));
  }
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(scaled(14));
  grid->setVerticalSpacing(scaled(4));
  grid->setColumnStretch(1, 1);
  int line = 0;
  // add_row() moves `line` on by itself, because a key takes two to four grid lines: its name and
  // editor, the refusal, and where present the help text and the note.
  for (const KeySpec& spec : keys) add_row(grid, line, spec, searching);
  column->addLayout(grid);
  column->addStretch(1);
  // The scroll area takes ownership of the list here, which was created without a parent.
  key_scroll_->setWidget(key_list_);

  rendered_version_ = app_.doc_version();
  rendered_section_ = current_;
  // Restoring works on current_ alone, while search hits can come from several sections, so the
  // button is off during a search as well as when no defaults were found.
  restore_button_->setEnabled(app_.defaults() != nullptr && !searching);
}

void AdvancedPage::add_row(QGridLayout* grid, int& line, const KeySpec& described, bool searching) {
  const ConfigDocument* doc = app_.doc();
  // A key switched on from its commented example keeps its "set" box, so it
  // can be switched off again.
  KeySpec spec = described;
  if (const KeyComment* note = doc->comment(spec.section, spec.key);
      !spec.optional && note != nullptr && note->optional && note->example) {
    spec.optional = true;
    spec.example = note->example;
  }
  Row row;
  row.section = spec.section;
  row.key = spec.key;
  // This name is also what editor(), set_box() and row_texts() look up, so during a search they
  // need the "section.key" form.
  row.name = searching ? spec.section + "." + spec.key : spec.key;

  if (!spec.description.empty()) {
    QLabel* help = advanced_label(key_list_, spec.description, theme::FAINT, body_font_rule(11), 760);
    grid->addWidget(help, line++, 0, 1, 2);
    row.labels.push_back(help);
  }
  const std::optional<ConfigValue> value = doc->get(spec.section, spec.key);
  // A key is marked when the defaults have it and the document either lacks it or holds a value
  // that is not loosely equal. A key without a shipped default is never marked.
  bool changed = false;
  if (const ConfigDocument* defaults = app_.defaults()) {
    if (const std::optional<ConfigValue> shipped = defaults->get(spec.section, spec.key))
      changed = !value || !loose_equal(*shipped, *value);
  }
  QLabel* name = advanced_label(key_list_, (changed ? "\u25cf " : "") + row.name,
                                changed ? theme::OLIVE_BRIGHT : theme::TEXT, mono_font_rule(12));
  grid->addWidget(name, line, 0, Qt::AlignLeft | Qt::AlignVCenter);
  row.labels.push_back(name);

  auto* cell = new QHBoxLayout;
  cell->setSpacing(scaled(8));
  // An unset key shows its example. If it is optional the editor is disabled until "set" is
  // ticked; a missing key that is not optional stays open, so that a value can be entered.
  row.editor = make_editor(key_list_, spec, value ? value : spec.example);
  row.editor->setEnabled(value.has_value() || !spec.optional);
  cell->addWidget(row.editor);
  // The cast is null for switches and menus, so only a text entry is masked. The "Show" box
  // changes the echo mode and leaves the text alone.
  if (auto* field = qobject_cast<QLineEdit*>(row.editor);
      field != nullptr && is_secret_key(spec.section, spec.key)) {
    field->setEchoMode(QLineEdit::Password);
    auto* show = new QCheckBox("Show", key_list_);
    show->setStyleSheet(QStringLiteral("color: %1; %2").arg(qstr(theme::TEXT), body_font_rule(12)));
    connect(show, &QCheckBox::toggled, this,
            [field](bool on) { field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    cell->addWidget(show);
  }
  if (spec.optional) {
    row.set_box = new QCheckBox("set", key_list_);
    // Set before the signal is connected, so building the row does not call toggle_optional(). The
    // handler copies `spec` with the example filled in above, which is the value it writes.
    row.set_box->setChecked(value.has_value());
    row.set_box->setStyleSheet(QStringLiteral("color: %1; %2").arg(qstr(theme::MUTED), body_font_rule(12)));
    connect(row.set_box, &QCheckBox::toggled, this, [this, spec](bool on) { toggle_optional(spec, on); });
    cell->addWidget(row.set_box);
  }
  cell->addStretch(1);
  grid->addLayout(cell, line++, 1);

  if (!spec.inline_note.empty()) {
    QLabel* comment = advanced_label(key_list_, spec.inline_note, theme::FAINT, body_font_rule(11), 560);
    grid->addWidget(comment, line++, 1);
    row.labels.push_back(comment);
  }
  QLabel* refusal = advanced_label(key_list_, "", theme::DANGER, body_font_rule(11), 560);
  // errors_ outlives the rows, so a refusal is shown again after a rebuild. It goes away when
  // commit_text() accepts an entry for the same key.
  if (const auto kept = errors_.find({spec.section, spec.key}); kept != errors_.end()) {
    refusal->setText(qstr(kept->second));
    if (auto* field = qobject_cast<QLineEdit*>(row.editor)) set_entry_border(field, theme::DANGER);
  } else {
    refusal->hide();
  }
  grid->addWidget(refusal, line++, 1);
  row.labels.push_back(refusal);
  rows_.push_back(std::move(row));
}

// Picks the widget by kind: a switch for "bool", a menu for "enum", a text entry for the rest.
// Each one gets its value before its signal is connected, so building it commits nothing.
QWidget* AdvancedPage::make_editor(QWidget* parent, const KeySpec& spec,
                                   const std::optional<ConfigValue>& value) {
  if (spec.kind == "bool") {
    auto* box = switch_box(parent, "", value && value->is_boolean() && value->as_boolean());
    connect(box, &QCheckBox::toggled, this,
            [this, spec](bool on) { commit(spec, ConfigValue::make_boolean(on)); });
    return box;
  }
  if (spec.kind == "enum") {
    std::vector<std::string> labels;
    for (const KeyChoice& choice : spec.choices) labels.push_back(choice.label);
    QComboBox* menu = option_menu(parent, labels);
    int shown = -1;
    // An exact match over all choices comes before a loose one; in a single pass an earlier,
    // loosely equal choice could hide the exact one.
    if (value) {
      for (std::size_t i = 0; i < spec.choices.size() && shown < 0; ++i)
        if (spec.choices[i].value == *value) shown = static_cast<int>(i);
      for (std::size_t i = 0; i < spec.choices.size() && shown < 0; ++i)
        if (loose_equal(spec.choices[i].value, *value)) shown = static_cast<int>(i);
    }
    // If nothing matches, the menu shows its first choice while the document keeps its value. Only
    // a pick by the operator commits, since activated is not emitted by setCurrentIndex().
    menu->setCurrentIndex(std::max(shown, 0));
    connect(menu, &QComboBox::activated, this, [this, spec](int index) {
      if (index < 0 || static_cast<std::size_t>(index) >= spec.choices.size()) return;
      commit(spec, coerce(spec, spec.choices[static_cast<std::size_t>(index)].value));
    });
    return menu;
  }
  QLineEdit* field = entry(parent, advanced_entry_text(spec, value));
  if (spec.kind == "int" || spec.kind == "float") {
    field->setFixedWidth(scaled(190));
  } else {
    field->setFixedWidth(scaled(420));
    if (spec.kind == "list" || spec.kind == "table") set_entry_font(field, mono_font_rule(12));
  }
  // Return and focus loss both end an edit.
  connect(field, &QLineEdit::editingFinished, this, [this, spec, field] { commit_text(spec, field); });
  return field;
}

// Turns the entry's text into a value of the key's kind. A refusal is shown at the field and in
// the footer and kept in errors_, and the document stays as it was. It also runs on a focus loss
// without any edit, hence the comparison before committing.
void AdvancedPage::commit_text(const KeySpec& spec, QLineEdit* field) {
  ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  const std::pair<std::string, std::string> id{spec.section, spec.key};
  QLabel* refusal = nullptr;
  for (const Row& row : rows_)
    if (row.editor == field) refusal = row.labels.back();
  ConfigValue value;
  try {
    value = coerce(spec, field->text().toStdString());
  } catch (const std::invalid_argument& error) {
    set_entry_border(field, theme::DANGER);
    errors_[id] = error.what();
    if (refusal != nullptr) {
      refusal->setText(qstr(error.what()));
      refusal->show();
    }
    app_.footer(error.what(), theme::DANGER);
    return;
  }
  set_entry_border(field, theme::BORDER);
  const bool dropped = errors_.erase(id) > 0;
  if (refusal != nullptr) refusal->hide();
  const std::optional<ConfigValue> current = doc->get(spec.section, spec.key);
  // An unchanged value is not written again, unless it ends an earlier refusal or the document has
  // no value yet.
  if (dropped || !current || !loose_equal(*current, value)) commit(spec, value);
}

// Writes one value and tells the rest of the window. The rows are not rebuilt, so the editor in
// use survives; the document version has moved on, though, so the next on_show() rebuilds them.
void AdvancedPage::commit(const KeySpec& spec, const ConfigValue& value) {
  ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  try {
    doc->set(spec.section, spec.key, value);
  } catch (const std::invalid_argument& error) {
    app_.footer(error.what(), theme::DANGER);
    return;
  }
  app_.host_page()->load_from_doc();
  app_.doc_changed("advanced");
}

void AdvancedPage::toggle_optional(const KeySpec& spec, bool on) {
  ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  try {
    // Ticking the box without an example to write changes nothing. The render() at the end then
    // sets the box back to what the document holds, as it does after a refused change.
    if (on && spec.example) {
      doc->set(spec.section, spec.key, *spec.example);
    } else if (!on) {
      doc->remove(spec.section, spec.key);
    }
  } catch (const std::invalid_argument& error) {
    app_.footer(error.what(), theme::DANGER);
  }
  // The Host page must not push its stale copy of the key back at the next save.
  app_.host_page()->load_from_doc();
  app_.doc_changed("advanced");
  render();
}

// Changes the section in memory only. The rows need an explicit render(), because
// doc_changed("advanced") does not refresh this page.
void AdvancedPage::restore_defaults() {
  ConfigDocument* doc = app_.doc();
  const ConfigDocument* defaults = app_.defaults();
  if (doc == nullptr || defaults == nullptr) return;
  if (!app_.dialogs().ask_yes_no(
          this, "Restore every [" + current_ +
                    "] setting to the shipped default?\n\nNothing is written until you press "
                    "Save settings."))
    return;
  const std::vector<std::string> changed = doc->restore_section(current_, *defaults);
  app_.host_page()->load_from_doc();
  app_.doc_changed("advanced");
  render();
  app_.footer("[" + current_ + "]: " + std::to_string(changed.size()) +
                  " value(s) restored to defaults (not saved yet).",
              theme::MUTED);
}

void AdvancedPage::run_check() {
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  // The check reads the file and not the document in memory, so with unsaved changes its verdict
  // would be about other settings than those on screen.
  if (doc->dirty()) {
    app_.dialogs().info(this, "Save your settings first: the full check reads config.toml from disk.");
    return;
  }
  app_.show_tab("Console");
  ConsolePage* console = app_.console_page();
  console->append_local("Running the full server check (--check)...", "COMMAND");
  check_running_ = true;
  // Command and folder are copied here, so the job needs nothing of the window; the second lambda
  // does all the work on widgets.
  const std::vector<std::string> command = app_.paths().server_command();
  const std::filesystem::path root = app_.paths().root;
  app_.background<CheckRun>(
      [command, root] { return advanced_run_check(command, root, CHECK_TIMEOUT_SECONDS); },
      [this, console](JobResult<CheckRun> result) {
        check_running_ = false;
        // Taken when the check could not start or ran past its limit. A check that ran and found
        // something wrong has a result and goes on below.
        if (!result.ok()) {
          console->append_local("Check could not run: " + result.error, "ERROR");
          return;
        }
        const bool passed = result.value->exit_code == 0;
        for (const std::string& line : result.value->lines)
          console->append_local(line, passed ? "INFO" : "WARNING");
        if (passed) {
          console->append_local("Check passed.", "COMMAND");
        } else {
          console->append_local("Check failed (exit code " + std::to_string(result.value->exit_code) + ").",
                                "ERROR");
        }
      });
}

std::vector<std::string> AdvancedPage::row_names() const {
  std::vector<std::string> out;
  for (const Row& row : rows_) out.push_back(row.name);
  return out;
}

// Null when no row of that name is shown. The pointer holds only until the next render() replaces
// the rows.
QWidget* AdvancedPage::editor(const std::string& name) const {
  for (const Row& row : rows_)
    if (row.name == name) return row.editor;
  return nullptr;
}

// Null both for a row that is not shown and for a key without a "set" box.
QCheckBox* AdvancedPage::set_box(const std::string& name) const {
  for (const Row& row : rows_)
    if (row.name == name) return row.set_box;
  return nullptr;
}

std::vector<std::string> AdvancedPage::row_texts(const std::string& name) const {
  std::vector<std::string> out;
  for (const Row& row : rows_) {
    if (row.name != name) continue;
    // isHidden() is true only for labels hidden on purpose, such as an unused refusal, so the
    // texts can be read even while the page itself is not on screen.
    for (QLabel* label : row.labels)
      if (!label->isHidden()) out.push_back(label->text().toStdString());
  }
  return out;
}

}  // namespace tf::host::ui
