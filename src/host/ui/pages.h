#pragma once

// The window's four pages and their dialogs.

#include <QDialog>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/config_document.h"
#include "host/console.h"
#include "host/host_settings.h"
#include "host/log_parse.h"
#include "host/palette.h"
#include "host/server_process.h"
#include "host/ui/app.h"
#include "host/ui/widgets.h"
#include "host/workshop_import.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QScrollArea;
class QLineEdit;
class QSlider;
class QVBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tf::host::ui {

// Ticks the maps of a custom rotation; `result` stays empty until "Use these maps".
class RotationDialog : public QDialog {
 public:
  RotationDialog(QWidget* owner, const std::vector<std::string>& maps, const std::vector<std::string>& current,
                 const std::vector<std::string>& recommended);
  const std::optional<std::vector<std::string>>& result() const { return result_; }
  void tick_recommended();
  void tick_none();
  void confirm();
  // The maps in list order with whether each is ticked.
  std::vector<std::pair<std::string, bool>> ticks() const;
  void set_ticked(const std::string& map, bool ticked);

 private:
  std::vector<std::string> maps_;
  std::vector<std::string> recommended_;
  std::vector<QCheckBox*> boxes_;
  std::optional<std::vector<std::string>> result_;
};

// The first tab: the friendly form over HostSettings, the big start/stop
// button, the live status of the child and the join preview.
class HostPage : public QWidget {
 public:
  // Shows the rotation dialog (installed maps, current list, recommended) and
  // returns its result; tests replace it.
  using RotationChooser = std::function<std::optional<std::vector<std::string>>(
      const std::vector<std::string>&, const std::vector<std::string>&, const std::vector<std::string>&)>;
  // Shows the workshop dialog on the maps folder and returns the maps it
  // imported; tests replace it.
  using WorkshopOpener = std::function<std::vector<std::string>(const std::filesystem::path&)>;

  explicit HostPage(App& app);
  void push_to_doc();
  void load_from_doc();
  void refresh_status();
  void hide_first_run();
  HostSettings collect() const;
  void choose_rotation();
  // What the page does after the workshop dialog imported `maps`.
  void imported(const std::vector<std::string>& maps);
  void select_imported(const std::string& map);
  void set_rotation_chooser(RotationChooser chooser) { rotation_chooser_ = std::move(chooser); }
  void import_workshop();
  void set_workshop_opener(WorkshopOpener opener) { workshop_opener_ = std::move(opener); }
  QPushButton* import_button() const { return import_button_; }

  QPushButton* start_button() const { return start_button_; }
  bool welcome_visible() const;
  QLabel* welcome_note() const { return welcome_text_; }
  QLineEdit* name_field() const { return name_; }
  QComboBox* mode_menu() const { return mode_menu_; }
  QComboBox* map_menu() const { return map_menu_; }
  QComboBox* players_menu() const { return players_menu_; }
  Segmented* rotation() const { return rotation_; }
  QSlider* bot_slider() const { return bot_slider_; }
  QCheckBox* p2p_switch() const { return p2p_switch_; }
  QLabel* p2p_note() const { return p2p_note_; }
  QLineEdit* join_password() const { return join_password_; }
  QLineEdit* admin_password() const { return admin_password_; }
  QCheckBox* show_join() const { return show_join_; }
  QCheckBox* show_admin() const { return show_admin_; }
  QPushButton* generate_button() const { return generate_button_; }
  QLabel* admin_note() const { return admin_note_; }
  QLabel* status_value(std::string_view row) const;
  QLabel* join_preview() const { return join_preview_; }
  QWidget* restart_banner() const { return restart_banner_; }
  void on_rotation_change(bool push = true);

 private:
  void build_match(QVBoxLayout* form);
  void build_bots(QVBoxLayout* form);
  void build_access(QVBoxLayout* form);
  void build_status(QVBoxLayout* column);
  void fill_maps(const std::string& mode, const std::string& keep);
  void on_change();
  void on_mode_change();
  void on_p2p_change(bool save = true);
  void refresh_bot_widgets();
  void refresh_hints();
  void generate_admin();
  std::string mode_code_of(const std::string& title) const;

  App& app_;
  bool loading_ = false;
  std::vector<std::string> custom_rotation_;
  std::vector<std::pair<std::string, std::string>> mode_codes_;  // title, code
  std::vector<std::pair<std::string, std::string>> map_display_;  // title, name
  RotationChooser rotation_chooser_;
  WorkshopOpener workshop_opener_;

  QWidget* welcome_ = nullptr;
  QLabel* welcome_text_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLabel* name_counter_ = nullptr;
  QComboBox* mode_menu_ = nullptr;
  QComboBox* map_menu_ = nullptr;
  QPushButton* import_button_ = nullptr;
  Segmented* rotation_ = nullptr;
  QPushButton* choose_button_ = nullptr;
  QLabel* rotation_note_ = nullptr;
  QComboBox* players_menu_ = nullptr;
  QCheckBox* bots_switch_ = nullptr;
  Segmented* bot_mode_ = nullptr;
  QSlider* bot_slider_ = nullptr;
  QLabel* bot_number_ = nullptr;
  QLabel* bot_note_ = nullptr;
  Segmented* difficulty_ = nullptr;
  QCheckBox* p2p_switch_ = nullptr;
  QLabel* p2p_note_ = nullptr;
  QLineEdit* join_password_ = nullptr;
  QCheckBox* show_join_ = nullptr;
  QLineEdit* admin_password_ = nullptr;
  QCheckBox* show_admin_ = nullptr;
  QPushButton* generate_button_ = nullptr;
  QLabel* admin_note_ = nullptr;
  QLineEdit* auto_admin_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QWidget* restart_banner_ = nullptr;
  std::vector<std::pair<std::string, QLabel*>> status_rows_;
  QLabel* join_preview_ = nullptr;
};

// The second tab: the game port, the Steam browser listing, the addresses
// players use, automatic forwarding, the firewall rule, the connection check
// and the router guide, in six cards.
class NetworkPage : public QWidget {
 public:
  explicit NetworkPage(App& app);
  void refresh_from_doc();
  void on_show();
  void refresh_addresses();
  void on_port_change();
  void on_browser_change();
  void on_forward_toggle();
  void set_forward_status(const std::string& text, std::string_view colour);
  void copy_firewall();
  void add_firewall_rule();
  void run_check();

  std::string forward_status() const;
  QLineEdit* port_field() const { return port_; }
  QLabel* port_note() const { return port_note_; }
  QLabel* query_port_text() const { return query_port_; }
  QLabel* address_text() const { return addresses_; }
  QCheckBox* browser_switch() const { return browser_; }
  QCheckBox* forward_switch() const { return forward_; }
  QPushButton* forward_button() const { return forward_button_; }
  QPushButton* check_button() const { return check_button_; }
  QPushButton* guide_button() const { return guide_button_; }
  QPlainTextEdit* firewall_box() const { return firewall_box_; }
  QLabel* firewall_status() const { return firewall_status_; }
  QLabel* guide_text() const { return guide_; }
  // The lines shown under the listing switch and under "Check now".
  std::vector<std::string> readiness_lines() const;
  std::vector<std::string> finding_lines() const;

 private:
  void refresh_texts();
  std::string firewall_text() const;

  App& app_;
  bool loading_ = false;
  QLineEdit* port_ = nullptr;
  QLabel* port_note_ = nullptr;
  QLabel* query_port_ = nullptr;
  QLabel* addresses_ = nullptr;
  QCheckBox* browser_ = nullptr;
  QVBoxLayout* readiness_ = nullptr;
  QCheckBox* forward_ = nullptr;
  QPushButton* forward_button_ = nullptr;
  QLabel* forward_status_ = nullptr;
  QPlainTextEdit* firewall_box_ = nullptr;
  QLabel* firewall_status_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QVBoxLayout* findings_ = nullptr;
  QLabel* guide_ = nullptr;
  QPushButton* guide_button_ = nullptr;
};

// Lists the Workshop maps found on this computer and imports the ticked ones
// into the maps folder. `imported` holds the map names imported while open.
class WorkshopDialog : public QDialog {
 public:
  WorkshopDialog(App& app, std::filesystem::path maps_dir);
  ~WorkshopDialog() override;
  void pick_folder();
  void scan();
  void do_import();

  const std::vector<std::string>& imported() const { return imported_; }
  const std::vector<workshop::WorkshopItem>& items() const { return items_; }
  // The tick box of each listed item, in list order.
  const std::vector<QCheckBox*>& ticks() const { return ticks_; }
  QPushButton* import_button() const { return import_button_; }
  QLabel* status_label() const { return status_; }
  std::string status_text() const;
  // Every text the list shows, top to bottom.
  std::vector<std::string> list_texts() const;
  // True while no scan's answer is outstanding.
  bool scan_settled() const { return scans_running_ == 0; }

 protected:
  void done(int result) override;

 private:
  void show_items(JobResult<std::vector<workshop::WorkshopItem>> result);
  void set_status(const std::string& text, std::string_view colour);
  void clear_list();

  App& app_;
  std::filesystem::path maps_dir_;
  std::vector<std::filesystem::path> extra_folders_;
  std::vector<workshop::WorkshopItem> items_;
  std::vector<QCheckBox*> ticks_;
  std::vector<std::string> imported_;
  std::optional<std::pair<std::string, std::string>> pending_;  // text, colour
  // Shared with the jobs: false once the dialog closed.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  int scans_running_ = 0;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* import_button_ = nullptr;
};

// Asks for the arguments of one quick command; `result` is the filled
// command line once "Send" succeeded.
class PaletteDialog : public QDialog {
 public:
  PaletteDialog(QWidget* owner, const PaletteEntry& entry, const std::optional<StatusSnapshot>& snapshot,
                const std::filesystem::path& maps_dir);
  const std::optional<std::string>& result() const { return result_; }
  // The suggestions offered for each field, in field order.
  const std::vector<std::vector<std::string>>& suggestions() const { return suggestions_; }
  void set_field(const std::string& field, const std::string& value);
  // "Send": stays open when the first field is empty or the values do not fit.
  void finish();
  QLabel* problem_label() const { return problem_; }

 private:
  PaletteEntry entry_;
  std::vector<QWidget*> inputs_;
  std::vector<std::vector<std::string>> suggestions_;
  QLabel* problem_ = nullptr;
  std::optional<std::string> result_;
};

// The third tab: the filterable log of the child and the window, the command
// entry with its history, and the quick-command palette.
class ConsolePage : public QWidget {
 public:
  // Shows the palette dialog and returns its command line; tests replace it.
  using PaletteAsker = std::function<std::optional<std::string>(const PaletteEntry&)>;

  explicit ConsolePage(App& app);
  LogLine append_server(const std::string& raw);
  void append_local(const std::string& text, std::string_view level = "INFO");
  void refresh_state();
  void rerender();
  void copy();
  void save();
  void clear();
  void send();
  void set_command(const std::string& text);
  void use_palette(const PaletteEntry& entry);
  void history_step(int step);
  std::string visible_text() const { return ring_.visible_text(); }
  const ConsoleRing& ring() const { return ring_; }
  void set_palette_asker(PaletteAsker asker) { palette_asker_ = std::move(asker); }

  // The lines the view shows, oldest first.
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  QComboBox* level_menu() const { return level_menu_; }
  QLineEdit* search_field() const { return search_; }
  QCheckBox* autoscroll() const { return autoscroll_; }
  QLineEdit* command_field() const { return command_; }
  QPushButton* send_button() const { return send_button_; }
  QLabel* hint() const { return hint_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void add(LogLine line);
  void set_hint(const std::string& text, std::string_view colour);
  void remember_filter();

  App& app_;
  ConsoleRing ring_{CONSOLE_MAX_LINES};
  std::vector<std::string> history_;
  std::size_t history_index_ = 0;
  PaletteAsker palette_asker_;
  QComboBox* level_menu_ = nullptr;
  QLineEdit* search_ = nullptr;
  QCheckBox* autoscroll_ = nullptr;
  QPlainTextEdit* view_ = nullptr;
  QLineEdit* command_ = nullptr;
  QPushButton* send_button_ = nullptr;
  QLabel* hint_ = nullptr;
};

// The fourth tab: every key of config.toml by section, with a widget per
// kind, changed marks, optional keys, search, section restore and the
// server's own full check.
class AdvancedPage : public QWidget {
 public:
  static constexpr std::size_t MAX_SEARCH_HITS = 80;
  static constexpr int CHECK_TIMEOUT_SECONDS = 300;

  explicit AdvancedPage(App& app);
  void invalidate();
  void on_show();
  void select(const std::string& name);
  void render();
  void restore_defaults();
  void run_check();
  void set_search(const std::string& text);

  const std::string& current() const { return current_; }
  int rendered_version() const { return rendered_version_; }
  // The names of the rows on show: "key", or "section.key" during a search.
  std::vector<std::string> row_names() const;
  // The widget of a row on show (by its shown name), and its "set" box.
  QWidget* editor(const std::string& name) const;
  QCheckBox* set_box(const std::string& name) const;
  // The texts of the row's labels (name, help, refusal).
  std::vector<std::string> row_texts(const std::string& name) const;
  QPushButton* restore_button() const { return restore_button_; }
  QPushButton* check_button() const { return check_button_; }
  QLineEdit* search_field() const { return search_; }
  bool check_running() const { return check_running_; }

 private:
  struct Row {
    std::string name;
    std::string section;
    std::string key;
    QWidget* editor = nullptr;
    QCheckBox* set_box = nullptr;
    std::vector<QLabel*> labels;
  };
  std::vector<KeySpec> keys_to_show() const;
  void add_row(QGridLayout* grid, int& line, const KeySpec& described, bool searching);
  QWidget* make_editor(QWidget* parent, const KeySpec& spec, const std::optional<ConfigValue>& value);
  void commit_text(const KeySpec& spec, QLineEdit* field);
  void commit(const KeySpec& spec, const ConfigValue& value);
  void toggle_optional(const KeySpec& spec, bool on);

  App& app_;
  std::vector<SectionSpec> specs_;
  std::string current_;
  int rendered_version_ = -1;
  std::string rendered_section_;
  std::map<std::pair<std::string, std::string>, std::string> errors_;
  std::vector<Row> rows_;
  std::vector<std::pair<std::string, QPushButton*>> section_buttons_;
  bool check_running_ = false;
  QLineEdit* search_ = nullptr;
  QPushButton* restore_button_ = nullptr;
  QPushButton* check_button_ = nullptr;
  QScrollArea* key_scroll_ = nullptr;
  QWidget* key_list_ = nullptr;
};

}  // namespace tf::host::ui
