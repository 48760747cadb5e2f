#pragma once

// The window's four pages. Each is a stand-in with the operations the window
// calls, until its full page (fields, dialogs, checks) is built.

#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "host/log_parse.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tf::host::ui {

class App;

// Stand-in for the Host page: the start/stop button, the welcome banner and a status column.
class HostPage : public QWidget {
 public:
  explicit HostPage(App& app);
  void push_to_doc();
  void load_from_doc();
  void refresh_status();
  void hide_first_run();
  QPushButton* start_button() const { return start_button_; }
  bool welcome_visible() const;

 private:
  App& app_;
  QWidget* welcome_ = nullptr;
  QLabel* welcome_text_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* restart_button_ = nullptr;
  QLabel* status_state_ = nullptr;
  QLabel* status_players_ = nullptr;
  QLabel* status_site_ = nullptr;
};

// Stand-in for the Network page: addresses, forwarding buttons and status.
class NetworkPage : public QWidget {
 public:
  explicit NetworkPage(App& app);
  void refresh_from_doc();
  void refresh_addresses();
  void set_forward_status(const std::string& text, std::string_view colour);
  void on_show();
  std::string forward_status() const;

 private:
  App& app_;
  QLabel* ports_ = nullptr;
  QLabel* public_ip_ = nullptr;
  QLabel* lan_ip_ = nullptr;
  QLabel* forward_status_ = nullptr;
};

// Stand-in for the Console page: the coloured log ring of the server's output and the window's own notes.
class ConsolePage : public QWidget {
 public:
  explicit ConsolePage(App& app);
  LogLine append_server(const std::string& raw);
  void append_local(const std::string& text, std::string_view level = "INFO");
  void refresh_state();
  // The lines shown, oldest first.
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  void add_line(const std::string& text, std::string_view level);

  App& app_;
  QPlainTextEdit* view_ = nullptr;
  std::string previous_level_ = "INFO";
};

// Stand-in for the Advanced page: a summary of the document and the Revert button.
class AdvancedPage : public QWidget {
 public:
  explicit AdvancedPage(App& app);
  void invalidate();
  void on_show();

 private:
  App& app_;
  QLabel* summary_ = nullptr;
  int drawn_version_ = -1;
};

}  // namespace tf::host::ui
