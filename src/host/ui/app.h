#pragma once

// The desktop host's one top-level window: header, tab bar, the four pages,
// footer, and everything that drives the server child on their behalf. Only
// the window thread touches widgets and the fields below; other threads hand
// their results back through call_soon.

#include <QWidget>

#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/config_document.h"
#include "host/console.h"
#include "host/gui_state.h"
#include "host/host_paths.h"
#include "host/host_settings.h"
#include "host/host_updates.h"
#include "host/log_parse.h"
#include "host/net_check.h"
#include "host/port_forward.h"
#include "host/server_process.h"
#include "host/single_instance.h"
#include "host/theme.h"
#include "host/ui/call_queue.h"
#include "host/ui/dialogs.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace tf::host::ui {

class HostPage;
class NetworkPage;
class ConsolePage;
class AdvancedPage;

inline constexpr std::array<std::string_view, 4> TAB_NAMES = {"Host", "Network", "Console", "Advanced"};
inline constexpr std::size_t MAX_LOG_LINES = CONSOLE_MAX_LINES;
inline constexpr int DRAIN_INTERVAL_MS = 50;
inline constexpr std::size_t DRAIN_LIMIT = 400;
inline constexpr int POLL_INTERVAL_MS = 1000;
inline constexpr int RESTART_DELAY_MS = 400;
inline constexpr std::string_view DEFAULT_GEOMETRY = "1180x780";
inline constexpr std::string_view SITE_CHECK_PATH = "/updates/stable.json";
inline constexpr std::string_view SITE_CHECK_AGENT = "Tumbleforge-Server-GUI";
inline constexpr double SITE_CHECK_TIMEOUT_SECONDS = 6.0;
inline constexpr int SITE_CHECK_PERIOD_SECONDS = 60;
// Closing waits at most this long for the router to drop the mappings.
inline constexpr double CLOSE_UNFORWARD_SECONDS = 5.0;
// The connection check's own router search listens this long.
inline constexpr double ROUTER_CHECK_WINDOW_SECONDS = 2.0;
inline constexpr std::string_view COMMUNITY_SITE_NAME = "Community site";

// What a job produced, or the failure it raised.
template <class R>
struct JobResult {
  std::optional<R> value;
  std::string error;  // the failure's text when value is empty

  bool ok() const { return value.has_value(); }
};

// The outside world of the window, replaceable by tests. Empty members take
// the real service.
struct AppServices {
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<PortForwarder> forwarder;
  std::function<std::optional<std::string>()> public_ip;
  std::function<std::optional<std::string>()> lan_ip;
  updates::UpdateChecker update_checker;
  std::function<void(const std::string&)> open_url;
  std::function<void(const std::filesystem::path&)> open_folder;
  // The connection check's query of a server (numeric IPv4 host, port), and
  // the router's outside address from a fresh UPnP search.
  std::function<bool(const std::string&, int)> a2s_probe;
  std::function<std::optional<std::string>()> router_external;
  // The Steam libraries the workshop dialog searches; none: those found.
  std::optional<std::vector<std::filesystem::path>> workshop_libraries;
  // Loads the server's configuration loader once at start-up.
  bool warm_up_validator = true;
  // Stretches every wait of a server stop (tests shrink them).
  double server_time_scale = 1.0;
  double close_unforward_seconds = CLOSE_UNFORWARD_SECONDS;
};

// The "HEAD <base>/updates/stable.json" round trip: "<n> ms" for any HTTP
// answer, "unreachable" for anything else.
std::string site_latency(const std::string& base_url, double timeout_seconds = SITE_CHECK_TIMEOUT_SECONDS);

// The base address of the site check: [renewal] base_url, or the built-in
// community service, without trailing slashes.
std::string site_base_url(const ConfigDocument* doc);

// "Starting: " words: each word holding a blank is wrapped in double quotes.
std::string command_text(const std::vector<std::string>& command);

class App : public QWidget {
 public:
  App(HostPaths paths, GuiState state, SingleInstance* lock, AppServices services = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- marshalling ----
  // Any thread: queues the call for the window thread.
  void call_soon(std::function<void()> call);
  // Any thread: runs `function` on a new job thread and hands its result, or
  // the failure it raised, to `done` on the window thread.
  template <class R>
  void background(std::function<R()> function, std::function<void(JobResult<R>)> done = {}) {
    std::weak_ptr<CallQueue> calls = calls_;
    std::thread([function = std::move(function), done = std::move(done), calls]() mutable {
      JobResult<R> result;
      try {
        result.value.emplace(function());
      } catch (const std::exception& error) {
        result.error = error.what();
      } catch (...) {
        result.error = "unknown failure";
      }
      if (!done) return;
      if (auto queue = calls.lock()) {
        queue->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
      }
    }).detach();
  }
  // Runs one pass of the queue now (the timer does this every 50 ms).
  std::size_t drain_calls();

  // ---- pages and chrome ----
  void show_tab(std::string_view name);
  std::string current_tab() const;
  void footer(const std::string& text, std::string_view colour = theme::MUTED);
  std::string footer_text() const;
  void doc_changed(std::string_view source = "");
  void refresh_dirty();

  // ---- settings ----
  void save_settings(std::function<void(bool)> after = {});
  void revert_settings();
  Readiness steam_p2p_readiness() const;

  // ---- server control ----
  void start_server();
  void stop_server(std::function<void()> then = {});
  void restart_server();
  void toggle_server();
  void set_server_state(std::string_view state);

  std::filesystem::path maps_dir() const;
  std::vector<int> game_ports() const;
  void forward_ports();
  void unforward_ports(bool quiet = false);
  void copy_join_info();
  void check_updates();
  void on_close();

  // ---- state the pages read ----
  const HostPaths& paths() const { return paths_; }
  GuiState& state_data() { return state_data_; }
  void save_state();
  ConfigDocument* doc() { return doc_ ? &*doc_ : nullptr; }
  const ConfigDocument* defaults() const { return defaults_ ? &*defaults_ : nullptr; }
  int doc_version() const { return doc_version_; }
  const std::string& server_state() const { return server_state_; }
  ServerProcess* server() { return server_.get(); }
  const std::optional<StatusSnapshot>& status() const { return status_; }
  const SessionEvents& events() const { return events_; }
  const std::optional<ForwardResult>& forward_result() const { return forward_result_; }
  const std::optional<std::string>& public_ip() const { return public_ip_; }
  const std::optional<std::string>& lan_ip() const { return lan_ip_; }
  // Replaces the public and LAN addresses by the measured ones that are known.
  void set_addresses(const std::optional<std::string>& public_ip, const std::optional<std::string>& lan_ip) {
    if (public_ip) public_ip_ = public_ip;
    if (lan_ip) lan_ip_ = lan_ip;
  }
  const std::string& master_latency() const { return master_latency_; }
  bool restart_needed() const { return restart_needed_; }
  void set_restart_needed() { restart_needed_ = true; }
  bool closing() const { return closing_->load(); }
  // True once closing finished and the window was closed.
  bool finished() const { return finished_; }
  const std::string& version() const { return version_; }
  const std::optional<std::string>& generated_admin_password() const { return generated_admin_password_; }
  bool first_run_port_note() const { return first_run_port_note_; }
  Dialogs& dialogs() { return *services_.dialogs; }
  const AppServices& services() const { return services_; }
  PortForwarder& forwarder() { return *services_.forwarder; }
  HostPage* host_page() const { return host_page_; }
  NetworkPage* network_page() const { return network_page_; }
  ConsolePage* console_page() const { return console_page_; }
  AdvancedPage* advanced_page() const { return advanced_page_; }
  QPushButton* save_button() const { return save_button_; }
  QLabel* dirty_label() const { return dirty_label_; }
  QLabel* state_label() const { return state_label_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void load_document();
  void load_defaults(const std::optional<std::string>& disk_text);
  void apply_first_run_defaults();
  void build_header();
  void build_tab_bar();
  void build_footer();
  void restore_geometry();
  void remember_geometry();
  void restyle_tabs();
  void publish_site_base();
  void start_site_check();
  void refresh_addresses();
  void schedule_drain();
  void poll_status();
  void launch();
  void on_server_line(const std::string& line);
  void on_server_exit(int code);
  void begin_close();
  void finish_close();
  void open_site();

  HostPaths paths_;
  GuiState state_data_;
  SingleInstance* lock_ = nullptr;
  AppServices services_;
  std::shared_ptr<CallQueue> calls_ = std::make_shared<CallQueue>();
  std::unique_ptr<ServerProcess> server_;
  std::string server_state_ = "stopped";
  std::optional<StatusSnapshot> status_;
  SessionEvents events_;
  std::optional<ForwardResult> forward_result_;
  std::optional<std::string> public_ip_;
  std::optional<std::string> lan_ip_;
  std::string master_latency_ = "checking...";
  std::optional<ConfigDocument> doc_;
  std::optional<ConfigDocument> defaults_;
  int doc_version_ = 0;
  bool restart_needed_ = false;
  // Read by the site check thread.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  bool finished_ = false;
  bool saving_ = false;
  std::string version_;
  std::optional<std::string> generated_admin_password_;
  bool first_run_port_note_ = false;
  // The site check's base address, handed over from the window thread.
  struct SiteBase {
    std::mutex mutex;
    std::string url;
  };
  std::shared_ptr<SiteBase> site_base_ = std::make_shared<SiteBase>();

  HostPage* host_page_ = nullptr;
  NetworkPage* network_page_ = nullptr;
  ConsolePage* console_page_ = nullptr;
  AdvancedPage* advanced_page_ = nullptr;
  std::vector<std::pair<std::string, QWidget*>> pages_;
  std::vector<QPushButton*> tab_buttons_;
  QStackedWidget* stack_ = nullptr;
  QLabel* state_label_ = nullptr;
  QLabel* dirty_label_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QLabel* footer_label_ = nullptr;
  QTimer* drain_timer_ = nullptr;
};

}  // namespace tf::host::ui
