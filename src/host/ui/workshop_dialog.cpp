// The workshop dialog: every Workshop map found on this computer, with a tick
// box for each importable one, and the import of the ticked ones. Scans and
// imports run as jobs; an answer that arrives after the dialog closed is
// dropped.

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/pages.h"

namespace tf::host::ui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view WORKSHOP_DOTS = "  \u00b7  ";

// Builds the small line under a map's title. A failed item shows just its error. Otherwise the
// known parts are joined: author Ann, id 12345, 3145728 bytes and mode tdm give "by Ann · id 12345
// · 3.0 MB · modes: TDM". An empty author, id or mode list leaves no gap or stray separator.
std::string workshop_details(const workshop::WorkshopItem& item) {
  if (!item.ok()) return "Cannot import: " + item.error;
  std::vector<std::string> parts;
  if (!item.author.empty()) parts.push_back("by " + item.author);
  if (!item.published_id.empty()) parts.push_back("id " + item.published_id);
  char size[32];
  // One MB here is 1024 * 1024 bytes, the same unit as the 64 MiB limit in the import's messages.
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(item.size) / (1024.0 * 1024.0));
  parts.emplace_back(size);
  if (!item.modes.empty()) {
    std::string modes;
    for (const std::string& mode : item.modes) modes += (modes.empty() ? "" : ", ") + upper_ascii(mode);
    parts.push_back("modes: " + modes);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : std::string(WORKSHOP_DOTS)) + part;
  return out;
}

QLabel* workshop_label(QWidget* parent, const std::string& text, std::string_view colour, int size,
                       bool bold = false) {
  auto* label = new QLabel(qstr(text), parent);
  label->setWordWrap(true);
  label->setStyleSheet(label_css(colour, body_font_rule(size, bold)));
  return label;
}

}  // namespace

// Builds the widgets from top to bottom and starts the first scan last, because scan() writes to
// status_ and its answer fills rows_ and switches import_button_.
WorkshopDialog::WorkshopDialog(App& app, fs::path maps_dir)
    : QDialog(&app), app_(app), maps_dir_(std::move(maps_dir)) {
  setWindowTitle("Import from Steam Workshop");
  setModal(true);
  resize(scaled(760), scaled(600));
  setMinimumSize(scaled(620), scaled(420));
  setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(qstr(theme::BG)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  column->setSpacing(scaled(10));
  auto* heading = new QLabel("STEAM WORKSHOP MAPS", this);
  heading->setStyleSheet(label_css(theme::KHAKI, heading_font_rule(22)));
  column->addWidget(heading);
  column->addWidget(
      note(this,
           "Maps you subscribed to on the Jack of Picks Workshop, read straight from Steam's download "
           "folders (Steam does not need to be running). Imported maps are copied into the server's "
           "maps folder: " +
               maps_dir_.string(),
           theme::MUTED, 12, 700));

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea { background: %1; border: 1px solid %2; border-radius: %3px; }")
          .arg(qstr(theme::PANEL), qstr(theme::BORDER))
          .arg(scaled(8)));
  list_ = new QWidget(scroll);
  // Scoped to the list itself, so the tick boxes keep their own look.
  list_->setObjectName("tfWorkshopList");
  list_->setStyleSheet(QStringLiteral("QWidget#tfWorkshopList { background: %1; }").arg(qstr(theme::PANEL)));
  auto* list_column = new QVBoxLayout(list_);
  list_column->setContentsMargins(scaled(12), scaled(10), scaled(12), scaled(10));
  // The rows have a layout of their own above a stretch. The stretch keeps a short list at the
  // top, and clear_list() can empty rows_ without removing it.
  rows_ = new QVBoxLayout;
  rows_->setSpacing(scaled(2));
  list_column->addLayout(rows_);
  list_column->addStretch(1);
  scroll->setWidget(list_);
  column->addWidget(scroll, 1);

  status_ = note(this, "", theme::MUTED, 12, 700);
  column->addWidget(status_);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(quiet_button(
      this, "Pick folder…", [this] { pick_folder(); }, 34));
  buttons->addWidget(quiet_button(
      this, "Refresh", [this] { scan(); }, 34));
  buttons->addStretch(1);
  buttons->addWidget(quiet_button(
      this, "Close", [this] { reject(); }, 34));
  import_button_ = accent_button(this, "Import selected", [this] { do_import(); });
  buttons->addWidget(import_button_);
  column->addLayout(buttons);

  // Grab input once the window manager has shown the dialog.
  QTimer::singleShot(100, this, [this] {
    // The dialog may be closed within these 100 ms, so a hidden one is not brought forward.
    // Passing this as the timer's context cancels the call if the dialog is destroyed first.
    if (isVisible()) activateWindow();
  });
  scan();
}

// Covers a dialog destroyed without passing through done(). Running jobs hold their own share of
// the flag, so they can still read it once the dialog is gone.
WorkshopDialog::~WorkshopDialog() {
  *open_ = false;
}

// Accepting and rejecting a QDialog both end here, so this one override marks the dialog closed
// for each job still running. The flag is not raised again afterwards.
void WorkshopDialog::done(int result) {
  *open_ = false;
  QDialog::done(result);
}

// Sets text and colour together, so a plain message does not keep the warning colour of the one
// before it.
void WorkshopDialog::set_status(const std::string& text, std::string_view colour) {
  status_->setText(qstr(text));
  status_->setStyleSheet(label_css(colour, body_font_rule(12)));
}

std::string WorkshopDialog::status_text() const {
  return status_->text().toStdString();
}

void WorkshopDialog::pick_folder() {
  const std::optional<fs::path> folder =
      app_.dialogs().choose_folder(this, "Folder with Workshop items or Subscribed_* maps");
  if (!folder) return;
  // Picked folders add up for the life of the dialog, and each later Refresh scans them again.
  // Picking one twice lists no map twice, since find_items() keeps one item per id.
  extra_folders_.push_back(*folder);
  scan();
}

// Starts a search and returns at once; show_items() takes the answer. Scans may overlap, and each
// answer rebuilds the whole list, so the last to arrive is the one that stays.
void WorkshopDialog::scan() {
  set_status("Looking for Workshop maps...", theme::MUTED);
  ++scans_running_;
  // The job gets copies of its inputs, so it reads no member of the dialog while the user goes on
  // working with it.
  const std::vector<fs::path> extra = extra_folders_;
  const fs::path maps_dir = maps_dir_;
  // Without a value find_items() looks for Steam's libraries itself; a given list, even an empty
  // one, takes the place of that search.
  const std::optional<std::vector<fs::path>> libraries = app_.services().workshop_libraries;
  std::shared_ptr<bool> open = open_;
  app_.background<std::vector<workshop::WorkshopItem>>(
      [extra, maps_dir, libraries] { return workshop::find_items(extra, maps_dir, libraries); },
      [this, open](JobResult<std::vector<workshop::WorkshopItem>> result) {
        // Tests the captured copy of the flag, not open_, because this may already be destroyed
        // when the answer comes.
        if (!*open) return;
        show_items(std::move(result));
      });
}

// Empties the list widget by widget. Taking an item out of a layout passes its ownership here, but
// deleting a layout does not delete the widgets it placed, so those of a nested row are deleted
// one by one first.
void WorkshopDialog::clear_list() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QLayout* row = item->layout()) {
      while (QLayoutItem* inner = row->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    // For a nested row widget() is null, and deleting null does nothing; the next line then
    // deletes the row's layout itself.
    delete item->widget();
    delete item;
  }
  // The tick boxes were deleted above, so their pointers must go too. ticks_ and items_ are
  // cleared together because do_import() pairs them by index.
  ticks_.clear();
  items_.clear();
}

// Runs once for each scan answered while the dialog is open, and balances the increment in scan()
// before any early return.
void WorkshopDialog::show_items(JobResult<std::vector<workshop::WorkshopItem>> result) {
  --scans_running_;
  clear_list();
  if (!result.ok()) {
    set_status("Could not read the Workshop folders: " + result.error, theme::WARN);
    return;
  }
  items_ = std::move(*result.value);
  if (items_.empty()) {
    rows_->addWidget(workshop_label(list_, "No Workshop maps found.", theme::TEXT, 13, true));
    rows_->addWidget(workshop_label(list_, "", theme::MUTED, 12));
    rows_->addWidget(
        workshop_label(list_,
                       "Subscribe to maps on the Jack of Picks Workshop in Steam and let Steam download "
                       "them (starting the game once does that), or press 'Pick folder…' to choose a "
                       "folder with Workshop items or a client's ugc/maps folder with Subscribed_* maps.",
                       theme::MUTED, 12));
    set_status("", theme::MUTED);
    import_button_->setEnabled(false);
    return;
  }
  import_button_->setEnabled(true);
  std::size_t usable = 0;
  // Counts maps already imported; inside this function the name hides the member function done().
  std::size_t done = 0;
  for (const workshop::WorkshopItem& item : items_) {
    if (item.ok()) ++usable;
    if (!item.imported_as.empty()) ++done;
    auto* row = new QHBoxLayout;
    auto* tick = new QCheckBox(list_);
    // New importable maps start ticked. One already imported starts unticked, so updating it takes
    // a deliberate tick, and a broken one cannot be ticked.
    tick->setChecked(item.ok() && item.imported_as.empty());
    tick->setEnabled(item.ok());
    row->addWidget(tick);
    // Exactly one box is added per item, in the order of items_, which keeps the indexes of both
    // lists equal.
    ticks_.push_back(tick);
    row->addWidget(
        workshop_label(list_, item.display_title(), item.ok() ? theme::TEXT : theme::FAINT, 13, true), 1);
    if (!item.imported_as.empty())
      row->addWidget(workshop_label(list_, "Imported as " + item.imported_as, theme::OK, 11));
    rows_->addLayout(row);
    QLabel* details =
        workshop_label(list_, workshop_details(item), item.ok() ? theme::MUTED : theme::WARN, 11);
    details->setContentsMargins(scaled(26), 0, 0, scaled(8));
    rows_->addWidget(details);
  }
  // An import leaves its outcome here for the scan that follows it. It is shown in place of the
  // counts and then cleared, so the next refresh shows counts again.
  if (pending_) {
    set_status(pending_->first, pending_->second);
    pending_.reset();
    return;
  }
  set_status(std::to_string(items_.size()) + " map(s) found, " + std::to_string(usable) + " importable, " +
                 std::to_string(done) + " already imported. Re-importing a map updates it in place.",
             theme::MUTED);
}

void WorkshopDialog::do_import() {
  // The chosen items are copied because a refresh can replace items_ while the job is still
  // importing.
  std::vector<workshop::WorkshopItem> chosen;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].ok() && ticks_[i]->isChecked()) chosen.push_back(items_[i]);
  if (chosen.empty()) {
    set_status("Tick at least one map.", theme::WARN);
    return;
  }
  import_button_->setEnabled(false);
  import_button_->setText("Importing...");
  const fs::path maps_dir = maps_dir_;
  std::shared_ptr<bool> open = open_;
  app_.background<std::vector<workshop::ImportResult>>(
      [chosen = std::move(chosen), maps_dir] {
        std::vector<workshop::ImportResult> results;
        // Maps are imported one after another. A refused map comes back as a result with ok unset,
        // so the rest of the batch still runs.
        for (const workshop::WorkshopItem& item : chosen)
          results.push_back(workshop::import_item(item, maps_dir));
        return results;
      },
      [this, open](JobResult<std::vector<workshop::ImportResult>> result) {
        if (!*open) return;
        import_button_->setEnabled(true);
        import_button_->setText("Import selected");
        if (!result.ok()) {
          set_status("Import failed: " + result.error, theme::DANGER);
          return;
        }
        std::size_t count = 0;
        std::string failures;
        for (const workshop::ImportResult& outcome : *result.value) {
          const std::string title = outcome.item.display_title();
          app_.console_page()->append_local(
              "Workshop " + outcome.item.published_id + " (" + title + "): " + outcome.message,
              outcome.ok ? "INFO" : "WARNING");
          if (outcome.ok) {
            ++count;
            // Importing a map again normally yields the same stem, which is recorded once.
            if (std::find(imported_.begin(), imported_.end(), outcome.stem) == imported_.end())
              imported_.push_back(outcome.stem);
          } else {
            failures += (failures.empty() ? "" : "; ") + title + ": " + outcome.message;
          }
        }
        std::string text = "Imported " + std::to_string(count) + " map(s).";
        if (!failures.empty()) text += " Failed: " + failures;
        // Stored before scan(), which overwrites the status line at once. With one map imported
        // and one refused, the text reads like "Imported 1 map(s). Failed: Hill: the VXL map data
        // is empty".
        pending_.emplace(text, std::string(failures.empty() ? theme::OK : theme::WARN));
        scan();
      });
}

// Gathers the text of every label under the list: titles, "Imported as" notes and detail lines
// alike, and the empty spacer when no maps were found.
std::vector<std::string> WorkshopDialog::list_texts() const {
  std::vector<std::string> out;
  for (QLabel* label : list_->findChildren<QLabel*>()) out.push_back(label->text().toStdString());
  return out;
}

}  // namespace tf::host::ui
