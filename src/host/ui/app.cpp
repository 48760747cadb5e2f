/*
 * Builds the host window, holds the config document and runs the server as a child process. Pages
 * change the document and report it through doc_changed(), which raises a version and refreshes
 * the others. Slow work runs on other threads, and the server's and the site check's callbacks
 * come back through calls_, which a timer drains on the window's thread. The server state goes
 * from stopped over starting to running, and the child's exit brings it back to stopped. Closing
 * stops the child first, then gives the router a bounded time to drop its ports, and then lets the
 * window go.
 */
#include "host/ui/app.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "base/clock.h"
#include "base/file_remove.h"
#include "host/firewall.h"
#include "host/ui/pages.h"
#include "host/ui/startup.h"
#include "host/ui/widgets.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "update/curl_sockets.h"

namespace tf::host::ui {

namespace fs = std::filesystem;

namespace {

// Puts a separator before each port but the first: {5000, 5001} gives "5000, 5001", and no ports
// give an empty text.
std::string app_join_ports(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports) out += (out.empty() ? "" : ", ") + std::to_string(port);
  return out;
}

// Changes the ASCII letters a to z only; other bytes stay as they are, whatever the locale.
std::string app_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A missing key and a value that is not text both give an empty string, so callers treat the two
// alike as "not configured".
std::string app_text_value(const ConfigDocument& doc, std::string_view section, std::string_view key) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  return value && value->is_text() ? value->as_text() : std::string();
}

// The window's mark in its 64 x 64 header canvas.
class AppLogoCanvas final : public QWidget {
 public:
  explicit AppLogoCanvas(QWidget* parent) : QWidget(parent) { setFixedSize(scaled(64), scaled(64)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    draw_logo(painter, scaled(6), scaled(4), scaled(26));
  }
};

QString app_label_css(std::string_view colour, const QString& font) {
  return QStringLiteral("color: %1; background: transparent; border: none; %2").arg(qstr(colour), font);
}

}  // namespace

// Times one HEAD request to the site and blocks until it ends or times out. The handle is new on
// each call, so name lookup and connecting count towards the time. Any HTTP status is an answer, a
// 404 as much as a 200; "unreachable" means that none came.
std::string site_latency(const std::string& base_url, double timeout_seconds) {
  static std::once_flag once;
  // libcurl's global setup has to come before the first handle and must not run twice at once, so
  // it is tied to a once flag.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return "unreachable";
  const std::string url = base_url + std::string(SITE_CHECK_PATH);
  const std::string agent(SITE_CHECK_AGENT);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // Seconds become whole milliseconds: 2.5 turns into 2500.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000.0));
  // Keeps libcurl from using signals for its timeouts, which is not suitable for a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  open_curl_sockets_close_on_exec(curl);
  // A redirect counts as the answer, so the time is that of the configured site and not of the
  // place it points to. The next option restricts the configured address to http and https.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A monotonic clock, so that a change of the system time during the request cannot distort the
  // result.
  const double began = system_clock().monotonic();
  const CURLcode code = curl_easy_perform(curl);
  const double elapsed = (system_clock().monotonic() - began) * 1000.0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || status <= 0) return "unreachable";
  // Rounded to the nearest whole number: 0.0426 seconds are 42.6, shown as "43 ms".
  return std::to_string(std::lround(elapsed)) + " ms";
}

// Falls back to the community service if there is no document or no configured address. Trailing
// slashes go, so that a path can be appended without doubling them.
std::string site_base_url(const ConfigDocument* doc) {
  std::string base;
  if (doc != nullptr) base = app_text_value(*doc, "renewal", "base_url");
  if (base.empty()) base = std::string(COMMUNITY_SERVICE_ORIGIN);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Makes a command readable for the Console. Words with a space get quotes, but quotes inside a
// word are not escaped, so the text is not meant to be run; the process is started from the word
// list itself.
std::string command_text(const std::vector<std::string>& command) {
  std::string out;
  for (const std::string& word : command) {
    if (!out.empty()) out += ' ';
    out += word.find(' ') != std::string::npos ? "\"" + word + "\"" : word;
  }
  return out;
}

// ---- construction ----

App::App(HostPaths paths, GuiState state, SingleInstance* lock, AppServices services)
    : paths_(std::move(paths)), state_data_(std::move(state)), lock_(lock), services_(std::move(services)) {
  // Each service the caller left empty gets its real implementation; one that was passed in is
  // kept. This has to come first, because lan_ip() is called a few lines down and load_document()
  // may open a dialog.
  if (!services_.dialogs) services_.dialogs = std::make_shared<QtDialogs>();
  if (!services_.forwarder) services_.forwarder = std::make_shared<PortForwarder>();
  if (!services_.public_ip) services_.public_ip = [] { return host::public_ip(); };
  if (!services_.lan_ip) services_.lan_ip = [] { return host::local_ip(); };
  if (!services_.open_url) services_.open_url = [](const std::string& url) { open_url(url); };
  if (!services_.open_folder) services_.open_folder = [](const fs::path& folder) { open_path(folder); };
  if (!services_.a2s_probe)
    services_.a2s_probe = [](const std::string& address, int port) { return host::a2s_probe(address, port); };
  if (!services_.router_external) {
    services_.router_external = []() -> std::optional<std::string> {
      SsdpOptions options;
      options.window_seconds = ROUTER_CHECK_WINDOW_SECONDS;
      return UPnPClient::discover(options).external_ip();
    };
  }

  // 1. The window and its fields.
  setObjectName("tfApp");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#tfApp { background: %1; }").arg(qstr(theme::BG)));
  // Asked directly, so that an address is there before refresh_addresses() brings the results of
  // its background lookup.
  lan_ip_ = services_.lan_ip();
  version_ = read_version_text(paths_.root);

  // 2. Title, minimum size and icon.
  setWindowTitle(qstr(APP_TITLE));
  setMinimumSize(scaled(980), scaled(640));
  const fs::path icon = program_folder() / "assets" / "tumbleforge-server.png";
  std::error_code icon_ec;
  // The error code overload makes an unreadable folder count as "no icon" instead of throwing.
  if (fs::is_regular_file(icon, icon_ec)) {
    const QIcon image(QString::fromStdString(icon.string()));
    if (!image.isNull()) {
      QApplication::setWindowIcon(image);
      setWindowIcon(image);
    }
  }

  // 3 to 5. The document, the shipped defaults and the first-run defaults.
  load_document();
  apply_first_run_defaults();
  // The site check thread started below reads this address, so it must be set before that thread
  // runs.
  publish_site_base();

  // 6. Chrome and pages.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The builders add to the window's layout, so the layout must exist, and their order is the
  // order from top to bottom. The header sets the server state while no page exists yet, which is
  // why set_server_state() tests the page pointers.
  build_header();
  build_tab_bar();
  stack_ = new QStackedWidget(this);
  host_page_ = new HostPage(*this);
  network_page_ = new NetworkPage(*this);
  console_page_ = new ConsolePage(*this);
  advanced_page_ = new AdvancedPage(*this);
  // show_tab() finds a page by these names, so they must be spelled as in TAB_NAMES.
  pages_ = {{"Host", host_page_}, {"Network", network_page_}, {"Console", console_page_}, {"Advanced", advanced_page_}};
  for (const auto& [name, page] : pages_) stack_->addWidget(page);
  column->addWidget(stack_, 1);
  build_footer();

  // 7. Geometry and the remembered tab.
  restore_geometry();
  const bool known_tab =
      std::find(TAB_NAMES.begin(), TAB_NAMES.end(), std::string_view(state_data_.tab)) != TAB_NAMES.end();
  // The remembered tab comes from the saved state and may name no tab at all; the Host page is
  // shown then.
  show_tab(known_tab ? std::string_view(state_data_.tab) : std::string_view("Host"));

  // 8. The close request goes to on_close (closeEvent).
  // 9. The drain and the first status poll.
  drain_timer_ = new QTimer(this);
  drain_timer_->setInterval(DRAIN_INTERVAL_MS);
  connect(drain_timer_, &QTimer::timeout, this, [this] {
    drain_calls();
    // While the child is still stopping, the timer must go on after a close request, because the
    // exit callback that finishes the close arrives through the queue.
    if (closing() && !server_) drain_timer_->stop();
  });
  drain_timer_->start();
  // A single shot that poll_status() sets again at its end, so two polls never overlap.
  QTimer::singleShot(POLL_INTERVAL_MS, this, [this] { poll_status(); });

  // 10. Jobs: addresses, the community site check, the validator warm-up.
  refresh_addresses();
  start_site_check();
  if (services_.warm_up_validator) {
    background<bool>([] {
      warm_up_validator();
      return true;
    });
  }

  // 11.
  refresh_dirty();
}

App::~App() {
  // Tells the site check thread to end. That thread is detached and keeps its own shared handles
  // to this flag and the address, so it may outlive the window by a moment.
  closing_->store(true);
  // A child still running is stopped (bounded) by its handle.
  server_.reset();
}

// Without a readable file doc_ stays empty and the window still opens, which is why the methods
// here test doc_ before they use it.
void App::load_document() {
  std::optional<std::string> disk_text;
  std::error_code ec;
  if (!fs::exists(paths_.config, ec)) {
    dialogs().error(this, "config.toml was not found in\n" + paths_.root.string() +
                              "\n\nExtract the complete release zip and start the server window from that folder.");
  } else {
    try {
      doc_.emplace(ConfigDocument::load(paths_.config));
      // Taken before the first-run defaults change the document, so a snapshot made from it holds
      // the file as it was on disk.
      disk_text = doc_->text();
    } catch (const std::exception& error) {
      doc_.reset();
      dialogs().error(this, std::string("config.toml could not be read:\n") + error.what() +
                                "\n\nFix the file in a text editor, then start again.");
    }
  }
  load_defaults(disk_text);
}

// Uses bundled defaults where they exist. Otherwise the file as just read becomes the snapshot,
// but only if there is none yet, so that later edits by the operator are never recorded as
// defaults.
void App::load_defaults(const std::optional<std::string>& disk_text) {
  defaults_ = host::load_defaults(paths_.bundled_defaults());
  if (defaults_ || !disk_text) return;
  std::error_code ec;
  if (fs::exists(paths_.defaults_snapshot(), ec)) return;
  try {
    write_defaults_snapshot(*disk_text, paths_.defaults_snapshot());
    defaults_ = host::load_defaults({paths_.defaults_snapshot()});
  } catch (const std::exception&) {
    // Having no defaults is allowed: the Advanced page then marks no key as changed and disables
    // its restore button.
    defaults_.reset();
  }
}

// Changes the document in memory only; config.toml is written by the next save.
void App::apply_first_run_defaults() {
  if (!doc_) return;
  try {
    generated_admin_password_ = ensure_admin_password(*doc_);
  } catch (const std::exception&) {
    // A [admin] that is not a table is left for the loader to report at save.
  }
  // The flag is set after the first look, whether or not the port was changed. An operator who
  // later chooses the sample port on purpose therefore keeps it. The flag reaches the disk with
  // the next save_state().
  if (!state_data_.port_default_applied) {
    const std::optional<ConfigValue> port = doc_->get("server", "port");
    // A missing port counts as the sample port. A port of another type or number was set by
    // someone and is left alone.
    const bool sample_port = !port || (port->is_integer() && port->as_integer() == SHIPPED_SAMPLE_PORT);
    if (sample_port) {
      try {
        doc_->set("server", "port", ConfigValue::make_integer(RETAIL_GAME_PORT));
        first_run_port_note_ = true;
      } catch (const std::exception&) {
      }
    }
    state_data_.port_default_applied = true;
  }
}

void App::build_header() {
  auto* header = new QFrame(this);
  header->setObjectName("tfHeader");
  header->setFixedHeight(scaled(74));
  header->setStyleSheet(QStringLiteral("QFrame#tfHeader { background: %1; border: none; border-bottom: %2px solid %3; }")
                            .arg(qstr(theme::PANEL))
                            .arg(std::max(1, scaled(2)))
                            .arg(qstr(theme::OLIVE)));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(scaled(14), scaled(4), scaled(20), scaled(4));
  row->setSpacing(scaled(10));
  row->addWidget(new AppLogoCanvas(header));
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  auto* title = new QLabel("TUMBLEFORGE", header);
  title->setStyleSheet(app_label_css(theme::KHAKI, heading_font_rule(30)));
  auto* subtitle = new QLabel(qstr("DEDICATED SERVER  \u00b7  v" + version_), header);
  subtitle->setStyleSheet(app_label_css(theme::OLIVE_BRIGHT, heading_font_rule(14)));
  titles->addStretch(1);
  titles->addWidget(title);
  titles->addWidget(subtitle);
  titles->addStretch(1);
  row->addLayout(titles);
  row->addStretch(1);
  state_label_ = new QLabel(header);
  row->addWidget(state_label_, 0, Qt::AlignVCenter);
  layout()->addWidget(header);
  // Gives the state label its first text and colour.
  set_server_state(server_state_);
}

void App::build_tab_bar() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(scaled(16), scaled(12), scaled(16), scaled(4));
  row->setSpacing(scaled(6));
  for (std::string_view name : TAB_NAMES) {
    auto* button = new QPushButton(qstr(app_upper(name)), bar);
    button->setFixedSize(scaled(130), scaled(36));
    button->setCursor(Qt::PointingHandCursor);
    // The handler gets its own copy of the name, since it runs long after the loop has ended.
    const std::string tab(name);
    connect(button, &QPushButton::clicked, this, [this, tab] { show_tab(tab); });
    row->addWidget(button);
    // The buttons are stored in the order of TAB_NAMES, and restyle_tabs() pairs the two by index.
    tab_buttons_.push_back(button);
  }
  row->addStretch(1);
  dirty_label_ = new QLabel(bar);
  row->addWidget(dirty_label_);
  save_button_ = accent_button(bar, "Save settings", [this] { save_settings(); });
  save_button_->setFixedWidth(scaled(130));
  row->addWidget(save_button_);
  layout()->addWidget(bar);
}

void App::build_footer() {
  auto* bar = new QFrame(this);
  bar->setObjectName("tfFooter");
  bar->setFixedHeight(scaled(40));
  bar->setStyleSheet(QStringLiteral("QFrame#tfFooter { background: %1; border: none; }").arg(qstr(theme::PANEL)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(scaled(16), 0, scaled(12), 0);
  row->setSpacing(scaled(6));
  footer_label_ = new QLabel(bar);
  row->addWidget(footer_label_, 1);
  row->addWidget(quiet_button(bar, "Server folder", [this] { services_.open_folder(paths_.root); }, 26));
  row->addWidget(quiet_button(bar, "Logs", [this] { services_.open_folder(paths_.logs); }, 26));
  row->addWidget(quiet_button(bar, "Check for updates", [this] { check_updates(); }, 26));
  row->addWidget(quiet_button(bar, COMMUNITY_SITE_NAME, [this] { open_site(); }, 26));
  layout()->addWidget(bar);
  footer("");
}

// Reads a size with an optional position. "1180x780+40-20" is a window of 1180 by 780, placed 40
// from the left and 20 from the bottom. Text that does not match, or a size of 0, gives the
// default size and no position.
void App::restore_geometry() {
  static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})x(\\d{1,5})(?:([+-]-?\\d{1,6})([+-]-?\\d{1,6}))?$"));
  const QRegularExpressionMatch match = pattern.match(QString::fromStdString(state_data_.geometry));
  int width = 0;
  int height = 0;
  if (match.hasMatch()) {
    width = match.captured(1).toInt();
    height = match.captured(2).toInt();
  }
  // Remembered sizes are at 96 dots per inch, like every other size.
  if (width < 1 || height < 1) {
    resize(scaled(1180), scaled(780));
  } else {
    // The size is scaled before the position is worked out, because an offset from the right or
    // bottom edge needs the real width and height. Offsets themselves are not scaled.
    width = scaled(width);
    height = scaled(height);
    resize(width, height);
    if (!match.captured(3).isEmpty()) {
      // "+x" counts from the left or top edge, "-x" from the right or bottom.
      const auto offset = [](const QString& text, int span, int screen) {
        // On a screen 1920 wide with a window 1180 wide, "-20" gives 1920 - 1180 - 20 = 720, and
        // "+40" gives 40.
        const bool from_end = text.startsWith('-');
        const int value = text.mid(1).toInt();
        return from_end ? screen - span - value : value;
      };
      const QScreen* screen = QGuiApplication::primaryScreen();
      const QRect area = screen != nullptr ? screen->virtualGeometry() : QRect(0, 0, 1920, 1080);
      move(offset(match.captured(3), width, area.width()), offset(match.captured(4), height, area.height()));
    }
  }
#ifdef _WIN32
  // The normal size is set first and the window maximised afterwards, so leaving the maximised
  // state has a size to return to.
  if (state_data_.zoomed) QTimer::singleShot(100, this, [this] { showMaximized(); });
#endif
}

// A maximised window updates only its flag. The stored geometry keeps the last normal size, which
// would otherwise be replaced by that of the whole screen.
void App::remember_geometry() {
  state_data_.zoomed = isMaximized();
  if (state_data_.zoomed) return;
  const QRect frame = geometry();
  if (frame.width() < 1 || frame.height() < 1) return;
  const QPoint at = pos();
  // The reverse of the scaling in restore_geometry(): at a factor of 1.5 a width of 1770 pixels is
  // stored as 1180, so the text fits a display with another factor.
  const auto unscaled = [](int pixels) { return static_cast<int>(std::lround(pixels / widget_scaling())); };
  state_data_.geometry = std::to_string(unscaled(frame.width())) + "x" + std::to_string(unscaled(frame.height())) +
                         (at.x() < 0 ? "" : "+") + std::to_string(at.x()) + (at.y() < 0 ? "" : "+") +
                         std::to_string(at.y());
}

// ---- marshalling ----

void App::call_soon(std::function<void()> call) { calls_->post(std::move(call)); }

// Runs queued calls on the window's thread, with DRAIN_LIMIT as the bound for one turn so that a
// burst of server output leaves time for other events. The handler turns a failed call into a
// Console line.
std::size_t App::drain_calls() {
  return calls_->drain(DRAIN_LIMIT, [this](const std::string& type, const std::string& what) {
    if (console_page_ != nullptr) console_page_->append_local("Window error: " + type + ": " + what, "ERROR");
  });
}

// ---- chrome ----

void App::show_tab(std::string_view name) {
  // A name without a page changes nothing. The page becomes current before its on_show() runs, so
  // current_tab() already names it there.
  for (const auto& [tab, page] : pages_) {
    if (tab != name) continue;
    stack_->setCurrentWidget(page);
    // `name` can be a view of this very string, as in the constructor, so it must not be read
    // after the assignment.
    state_data_.tab = tab;
    restyle_tabs();
    if (page == network_page_) network_page_->on_show();
    if (page == advanced_page_) advanced_page_->on_show();
    return;
  }
}

std::string App::current_tab() const {
  for (const auto& [tab, page] : pages_)
    if (stack_->currentWidget() == page) return tab;
  return {};
}

void App::restyle_tabs() {
  const std::string current = current_tab();
  for (std::size_t i = 0; i < tab_buttons_.size(); ++i) {
    const bool selected = TAB_NAMES[i] == current;
    tab_buttons_[i]->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; %4 }"
                       "QPushButton:hover { background: %5; }")
            .arg(qstr(selected ? theme::OLIVE : theme::PANEL), qstr(selected ? "#f4f1e4" : theme::MUTED))
            .arg(scaled(8))
            .arg(heading_font_rule(17), qstr(selected ? theme::OLIVE_HOVER : theme::PANEL_ALT)));
  }
}

void App::footer(const std::string& text, std::string_view colour) {
  footer_label_->setText(qstr(text));
  footer_label_->setStyleSheet(app_label_css(colour, body_font_rule(12)));
}

std::string App::footer_text() const { return footer_label_->text().toStdString(); }

// `source` names the page that made the change, which is skipped so that its editors are not
// replaced while in use. The version goes up first, because a page rendering from here records it.
// The Host page is not told; callers that need it call load_from_doc() themselves.
void App::doc_changed(std::string_view source) {
  ++doc_version_;
  refresh_dirty();
  publish_site_base();
  if (source != "advanced") advanced_page_->invalidate();
  // A hidden Network page is left alone; show_tab() calls its on_show() when it is opened.
  if (source != "network" && current_tab() == "Network") network_page_->refresh_from_doc();
}

void App::refresh_dirty() {
  const bool dirty = doc_ && doc_->dirty();
  dirty_label_->setText(dirty ? QStringLiteral("\u25cf Unsaved changes") : QStringLiteral("All changes saved"));
  dirty_label_->setStyleSheet(app_label_css(dirty ? theme::WARN : theme::FAINT, body_font_rule(12)));
  // The button stays off while a save is running even if new edits make the document dirty, so two
  // saves cannot overlap by this route.
  save_button_->setEnabled(dirty && !saving_);
}

void App::save_state() { state_data_.save(paths_.gui_state()); }

void App::publish_site_base() {
  // The address is worked out from the document on the window's thread; the lock covers only the
  // hand-over to the site check thread.
  const std::string base = site_base_url(doc());
  std::lock_guard lock(site_base_->mutex);
  site_base_->url = base;
}

// ---- settings ----

void App::save_settings(std::function<void(bool)> after) {
  // Without a document `after` is not called at all, so callers that depend on it check doc_
  // first. In every other case it is called with the outcome, sometimes before this method
  // returns.
  if (!doc_) return;
  const auto finish = [after](bool saved) {
    if (after) after(saved);
  };
  // The Host page may hold edits that are not in the document yet; they must be there before its
  // text is taken below.
  host_page_->push_to_doc();
  std::vector<std::string> found;
  try {
    // The page's own settings: a custom rotation left empty reads back from
    // the file as the retail playlist.
    (void)HostSettings::read(*doc_);
    found = problems(host_page_->collect());
  } catch (const std::exception& error) {
    // A document that cannot be read as settings is reported like any other problem and stops the
    // save.
    found = {error.what()};
  }
  if (!found.empty()) {
    std::string text;
    for (const std::string& problem : found) text += (text.empty() ? "" : "\n") + problem;
    dialogs().warning(this, text);
    finish(false);
    return;
  }
  footer("Checking settings...");
  saving_ = true;
  save_button_->setEnabled(false);
  // The job works on this text in a document of its own. Later edits neither race with it nor slip
  // into the file.
  const std::string text = doc_->text();
  const fs::path target = paths_.config;
  const fs::path maps = maps_dir();
  background<ValidationResult>(
      [text, target, maps] {
        ConfigDocument copy(text, target);
        return copy.save(target, maps, text);
      },
      [this, text, target, finish](JobResult<ValidationResult> result) {
        saving_ = false;
        // This branch is for a save that threw, such as a failed write. A file the server's rules
        // refuse comes back as a result with ok false and is handled next.
        if (!result.ok()) {
          dialogs().error(this, "Could not save config.toml:\n" + result.error);
          refresh_dirty();
          finish(false);
          return;
        }
        const ValidationResult& verdict = *result.value;
        if (!verdict.ok) {
          dialogs().error(this, "These settings were not saved, because the server would refuse them:\n\n" +
                                    verdict.error);
          footer("Settings not saved: " + verdict.error, theme::DANGER);
          refresh_dirty();
          finish(false);
          return;
        }
        // Passes the text that was written and not the current one, since the operator may have
        // edited the document while the job ran.
        if (doc_) doc_->mark_saved(text, target);
        save_state();
        std::string message = "Settings saved to config.toml.";
        // Only a child that already runs misses these settings; the save a
        // start makes before its launch is read by the child it launches.
        if (server_ && (server_state_ == "starting" || server_state_ == "running")) {
          restart_needed_ = true;
          message += " " + std::string(RESTART_NOTE);
        }
        // The footer has room for the first warning only; the Console gets them all.
        if (!verdict.warnings.empty()) message += "  Note: " + verdict.warnings.front();
        footer(message, verdict.warnings.empty() ? theme::OK : theme::WARN);
        for (const std::string& warning : verdict.warnings) console_page_->append_local("Config note: " + warning, "WARNING");
        refresh_dirty();
        host_page_->refresh_status();
        advanced_page_->invalidate();
        // Comes last, because the callback may launch the server or close the window and needs the
        // saved state in place.
        finish(true);
      });
}

void App::revert_settings() {
  if (!doc_ || !doc_->dirty()) return;
  if (!dialogs().ask_yes_no(this, "Discard all unsaved changes and reload config.toml?")) return;
  try {
    // The file is loaded before the old document is replaced, so if loading throws, the unsaved
    // one is still there.
    doc_.emplace(ConfigDocument::load(paths_.config));
  } catch (const std::exception&) {
    return;
  }
  host_page_->load_from_doc();
  doc_changed("");
  footer("Reloaded config.toml from disk.");
}

Readiness App::steam_p2p_readiness() const {
  if (!doc_) return Readiness{false, "config.toml is not loaded.", ""};
  return host::steam_p2p_readiness(paths_.root, *doc_, current_system(), steam_relay_helper(paths_.root),
                                   steam_running());
}

// A configured path is resolved against the root folder; without one, or with a value that is not
// text, the standard maps folder is used.
fs::path App::maps_dir() const {
  if (doc_) {
    const std::string value = app_text_value(*doc_, "world", "maps_path");
    if (!value.empty()) return RuntimePaths::from_root(paths_.root).resolve_configured_path(value);
  }
  return paths_.maps;
}

std::vector<int> App::game_ports() const {
  if (!doc_) return {RETAIL_GAME_PORT};
  return server_ports(*doc_);
}

// ---- routers ----

void App::forward_ports() {
  const std::vector<int> ports = game_ports();
  network_page_->set_forward_status("Asking the router to forward UDP " + app_join_ports(ports) + "...", theme::MUTED);
  // The job holds its own share of the forwarder, so the object stays alive for as long as the
  // router takes to answer.
  std::shared_ptr<PortForwarder> forwarder = services_.forwarder;
  background<ForwardResult>([forwarder, ports] { return forwarder->open(ports); },
                            [this, ports](JobResult<ForwardResult> result) {
                              // A job that threw is turned into a failed result with the ports it
                              // was about, so the code below has one form to deal with.
                              ForwardResult outcome =
                                  result.ok() ? *result.value : ForwardResult{false, "", ports, result.error};
                              forward_result_ = outcome;
                              network_page_->set_forward_status(outcome.message, outcome.ok ? theme::OK : theme::WARN);
                              console_page_->append_local("Port forwarding: " + outcome.message,
                                                          outcome.ok ? "INFO" : "WARNING");
                            });
}

// `quiet` only keeps the outcome out of the Console; the Network page shows it either way.
void App::unforward_ports(bool quiet) {
  std::shared_ptr<PortForwarder> forwarder = services_.forwarder;
  background<ForwardResult>([forwarder] { return forwarder->close(); },
                            [this, quiet](JobResult<ForwardResult> result) {
                              forward_result_.reset();
                              const ForwardResult outcome =
                                  result.ok() ? *result.value : ForwardResult{false, "", {}, result.error};
                              if (outcome.message.empty()) return;
                              network_page_->set_forward_status(outcome.message, outcome.ok ? theme::MUTED : theme::WARN);
                              if (!quiet) console_page_->append_local("Port forwarding: " + outcome.message, "INFO");
                            });
}

void App::refresh_addresses() {
  using Addresses = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The lookups are copied, so the job does not touch the window. If it fails, the addresses
  // already shown stay.
  auto public_lookup = services_.public_ip;
  auto lan_lookup = services_.lan_ip;
  background<Addresses>([public_lookup, lan_lookup] { return Addresses{public_lookup(), lan_lookup()}; },
                        [this](JobResult<Addresses> result) {
                          if (!result.ok()) return;
                          public_ip_ = result.value->first;
                          lan_ip_ = result.value->second;
                          network_page_->refresh_addresses();
                        });
}

// Repeats the latency check until the window closes. The detached thread owns shares of the flag
// and the address but only a weak handle on the queue, and it uses `this` solely inside posted
// calls, which run on the window's thread.
void App::start_site_check() {
  std::shared_ptr<std::atomic<bool>> closing = closing_;
  std::shared_ptr<SiteBase> base = site_base_;
  std::weak_ptr<CallQueue> calls = calls_;
  std::thread([this, closing, base, calls] {
    while (!closing->load()) {
      std::string url;
      {
        // Held just for the copy, so publish_site_base() never has to wait for a request on the
        // network.
        std::lock_guard lock(base->mutex);
        url = base->url;
      }
      std::string text = site_latency(url);
      // The request may have taken its whole timeout, so the flag is looked at again before
      // posting.
      if (closing->load()) return;
      {
        // An expired handle means the window is gone, and the thread ends. The strong handle is
        // released before the pause so that it does not keep the queue alive.
        std::shared_ptr<CallQueue> queue = calls.lock();
        if (!queue) return;
        queue->post([this, text] {
          master_latency_ = text;
          host_page_->refresh_status();
        });
      }
      // The pause is cut into seconds so that a close is noticed within about one second and not
      // after the whole period.
      for (int second = 0; second < SITE_CHECK_PERIOD_SECONDS && !closing->load(); ++second)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

void App::copy_join_info() {
  if (!doc_) return;
  const std::optional<ConfigValue> port = doc_->get("server", "port");
  const std::optional<ConfigValue> password = doc_->get("server", "password");
  // Either source is enough: the status file reports hosting, and the server's log may have named
  // a lobby already.
  const bool steam_hosted = (status_ && status_->steam_p2p_hosted) || !events_.steam_lobby.empty();
  // Only whether a password is set goes into the text, never the password. A port that is missing
  // or not a whole number is given as the retail port.
  const std::string text =
      join_info(app_text_value(*doc_, "server", "name"), public_ip_, lan_ip_,
                port && port->is_integer() ? static_cast<int>(port->as_integer()) : RETAIL_GAME_PORT,
                password && password->is_text() && !password->as_text().empty(), steam_hosted, events_.steam_lobby);
  QGuiApplication::clipboard()->setText(qstr(text));
  footer("Join info copied to the clipboard.", theme::OK);
}

void App::check_updates() {
  footer("Checking for updates...");
  std::optional<std::string> url;
  if (doc_) {
    const std::string configured = app_text_value(*doc_, "updates", "update_manifest_url");
    if (!configured.empty()) url = configured;
  }
  const fs::path root = paths_.root;
  const updates::UpdateChecker checker = services_.update_checker;
  background<updates::UpdateStatus>([root, url, checker] { return updates::check(root, url, checker); },
                                    [this](JobResult<updates::UpdateStatus> result) {
                                      if (!result.ok()) {
                                        footer("Update check failed: " + result.error, theme::WARN);
                                        return;
                                      }
                                      const updates::UpdateStatus& status = *result.value;
                                      // Green means the check worked and nothing newer exists. A
                                      // newer release and a check that reported a failure both get
                                      // the warning colour.
                                      footer(status.message, status.ok && !status.newer ? theme::OK : theme::WARN);
                                      if (status.newer &&
                                          dialogs().ask_yes_no(this, status.message +
                                                                         "\n\nOpen the community web site now?"))
                                        open_site();
                                    });
}

void App::open_site() { services_.open_url(std::string(COMMUNITY_SITE)); }

// ---- server control ----

void App::start_server() {
  if (!doc_ || server_state_ != "stopped") return;
  // Set before the save, so that a second click finds the state changed and cannot start another
  // run. Until launch() there is no server_, which is how this phase is told apart from a real
  // start.
  set_server_state("starting");
  // The save can take a while, so the state is tested again when it ends. A refused save returns
  // to "stopped", and a window that is closing launches nothing.
  const auto proceed = [this](bool saved) {
    if (!saved) {
      if (server_state_ == "starting" && !server_) set_server_state("stopped");
      return;
    }
    if (server_state_ == "starting" && !server_ && !closing()) launch();
  };
  std::error_code ec;
  // Also saves when the file is missing, because the child reads its settings from disk.
  if (doc_->dirty() || !fs::exists(paths_.config, ec)) {
    save_settings(proceed);
    return;
  }
  // Moving the Host page's edits into the document can make it dirty, hence the second test.
  host_page_->push_to_doc();
  if (doc_->dirty()) {
    save_settings(proceed);
    return;
  }
  launch();
}

void App::launch() {
  const bool p2p = state_data_.steam_p2p && steam_p2p_readiness().available;
  // The last run's status file, as the child writes it: only a regular file
  // of its name goes, whatever else is there stays.
  std::error_code ec;
  // Left in place, the old file could make poll_status() report "running" before the new child has
  // written anything.
  remove_regular_file(paths_.status_file(), ec);
  std::optional<fs::path> config_arg;
  const fs::path stock = paths_.root / "config.toml";
  // Compares resolved paths, so another spelling of the standard path still counts as the same
  // file. The child gets the path as an argument only if it differs.
  if (fs::weakly_canonical(paths_.config, ec) != fs::weakly_canonical(stock, ec)) config_arg = paths_.config;
  const std::vector<std::string> command =
      build_command(paths_.server_command(), p2p, paths_.status_file(), config_arg);
  events_ = SessionEvents{};
  status_.reset();
  restart_needed_ = false;
  // The child's callbacks only post to the queue, so the handlers run when the timer drains it.
  // The weak handle makes them do nothing once the window is gone.
  std::weak_ptr<CallQueue> calls = calls_;
  server_ = std::make_unique<ServerProcess>(
      command, paths_.root,
      [this, calls](const std::string& line) {
        if (auto queue = calls.lock()) queue->post([this, line] { on_server_line(line); });
      },
      [this, calls](int code) {
        if (auto queue = calls.lock()) queue->post([this, code] { on_server_exit(code); });
      });
  server_->set_time_scale(services_.server_time_scale);
  console_page_->append_local("Starting: " + command_text(command), "COMMAND");
  try {
    server_->start();
  } catch (const std::exception& error) {
    // Undoes the half-made start, so the next click begins again from "stopped".
    server_.reset();
    set_server_state("stopped");
    dialogs().error(this, std::string("The server could not be started:\n") + error.what());
    return;
  }
  // Cleared only after a start that worked; a failed one leaves the first-run help on the page.
  if (state_data_.first_run) {
    state_data_.first_run = false;
    host_page_->hide_first_run();
  }
  save_state();
  if (state_data_.auto_forward) forward_ports();
}

void App::on_server_line(const std::string& line) {
  const LogLine parsed = console_page_->append_server(line);
  events_.feed(parsed);
  // The log and the status file polled by poll_status() can each report the start; whichever comes
  // first moves the state on.
  if (events_.started && server_state_ == "starting") set_server_state("running");
}

void App::poll_status() {
  if (server_) {
    // A file that is missing or cannot be read keeps the last known status instead of clearing it.
    if (std::optional<StatusSnapshot> snapshot = read_status(paths_.status_file())) {
      status_ = std::move(snapshot);
      if (status_->state == "running" && server_state_ == "starting") set_server_state("running");
    }
    // Mappings are renewed only while a server runs; nobody waits for the outcome, and a later
    // poll asks again whether a renewal is due.
    if (services_.forwarder->renew_due()) {
      std::shared_ptr<PortForwarder> forwarder = services_.forwarder;
      background<ForwardResult>([forwarder] { return forwarder->renew(); });
    }
  }
  host_page_->refresh_status();
  if (!closing()) QTimer::singleShot(POLL_INTERVAL_MS, this, [this] { poll_status(); });
}

// Calls `then` at once if no child exists, otherwise after the stop has ended. The state becomes
// "stopped" in on_server_exit() and not here.
void App::stop_server(std::function<void()> then) {
  if (!server_) {
    if (then) then();
    return;
  }
  set_server_state("stopping");
  console_page_->append_local("Stopping the server (graceful shutdown)...", "COMMAND");
  std::weak_ptr<CallQueue> calls = calls_;
  // The callback belongs to the stopping thread, so `then` is posted to the queue and not called
  // directly. Detaching lets the window stay responsive during the shutdown.
  std::thread stopper = server_->stop_async([calls, then](std::optional<int>) {
    if (!then) return;
    if (auto queue = calls.lock()) queue->post(then);
  });
  stopper.detach();
}

void App::restart_server() {
  stop_server([this] {
    // The start happens only if the exit has been handled by the time the delay ends; in any other
    // state nothing is started.
    QTimer::singleShot(RESTART_DELAY_MS, this, [this] {
      if (server_state_ == "stopped") start_server();
    });
  });
}

void App::toggle_server() {
  if (server_state_ == "stopped") {
    start_server();
    return;
  }
  // A click while the server is "stopping" is ignored.
  if (server_state_ != "running" && server_state_ != "starting") return;
  if (!server_) return;  // still saving before the launch
  // Without a status yet the number of players counts as 0, and the server is stopped without a
  // question.
  const std::int64_t humans = status_ ? status_->humans : 0;
  if (humans > 0 &&
      !dialogs().ask_yes_no(this, std::to_string(humans) + " player(s) are online. Stop the server?"))
    return;
  stop_server();
}

void App::on_server_exit(int code) {
  // Must be read before server_ is reset in the next line, since the child's handle is what knows
  // whether a stop was asked for.
  const bool expected = server_ && server_->stopping();
  server_.reset();
  status_.reset();
  if (!services_.forwarder->mapped().empty()) unforward_ports(true);
  set_server_state("stopped");
  const std::string number = std::to_string(code);
  // An exit code of 0 counts as a normal end even if nobody asked for it; any other code without a
  // stop request is reported as unexpected.
  if (expected || code == 0) {
    console_page_->append_local("Server stopped (exit code " + number + ").", "COMMAND");
    footer("Server stopped.");
  } else {
    console_page_->append_local("Server exited unexpectedly (exit code " + number + ").", "ERROR");
    footer("Server stopped unexpectedly (exit code " + number + "). See the Console tab.", theme::DANGER);
    // No dialog while closing, because it would hold up the close until someone answers it.
    if (!closing()) {
      std::string text = "The server stopped unexpectedly (exit code " + number + ").";
      if (events_.port_in_use)
        text += "\n\nThe port is already in use: another server (or another program) is using it.";
      text += "\n\nThe Console tab shows its last messages.";
      dialogs().error(this, text);
    }
  }
  // Second half of a close that begin_close() left waiting for the child.
  if (closing()) finish_close();
}

// The states are plain words that other methods compare, so a new or differently spelled one must
// be added there too. The pages are null during build_header(), hence the tests.
void App::set_server_state(std::string_view state) {
  server_state_ = std::string(state);
  std::string_view colour = theme::MUTED;
  if (state == "starting" || state == "stopping") colour = theme::WARN;
  if (state == "running") colour = theme::OK;
  state_label_->setText(qstr("\u25cf  " + app_upper(state)));
  state_label_->setStyleSheet(app_label_css(colour, heading_font_rule(20)));
  if (host_page_ != nullptr) host_page_->refresh_status();
  if (console_page_ != nullptr) console_page_->refresh_state();
}

// ---- closing ----

void App::closeEvent(QCloseEvent* event) {
  // The first request is refused and starts the orderly close instead. finish_close() sets the
  // flag and calls close() again, and that second request is accepted.
  if (finished_) {
    event->accept();
    return;
  }
  event->ignore();
  on_close();
}

// Asks before anything is changed, so each "no" or "cancel" that keeps the window open leaves the
// server and the document as they were.
void App::on_close() {
  if (closing()) return;
  if (server_) {
    const std::int64_t humans = status_ ? status_->humans : 0;
    const bool yes =
        humans > 0 ? dialogs().ask_yes_no(this, std::to_string(humans) + " player(s) are online.\n\nStop the server and close?",
                                          BoxIcon::warning)
                   : dialogs().ask_yes_no(this, "The server is running.\n\nStop it and close the window?",
                                          BoxIcon::question);
    if (!yes) return;
  }
  if (doc_ && doc_->dirty()) {
    switch (dialogs().ask_yes_no_cancel(this, "Save your changes to config.toml before closing?")) {
      case Answer::cancel:
        return;
      case Answer::yes:
        save_settings([this](bool saved) {
          // Saving ends later, so this looks again whether a close has already begun. A refused
          // save leaves the window open with the changes still in it.
          if (saved && !closing()) begin_close();
        });
        return;
      case Answer::no:
        break;
    }
  }
  begin_close();
}

void App::begin_close() {
  // Set first: it ends the status polling and the site check, and keeps a save that finishes late
  // from launching a server.
  closing_->store(true);
  remember_geometry();
  save_state();
  if (server_) {
    footer("Stopping the server before closing...", theme::WARN);
    // The close goes on in on_server_exit() once the child has ended, so this returns without
    // calling finish_close().
    stop_server();
    return;
  }
  finish_close();
}

void App::finish_close() {
  if (finished_) return;
  // A copy taken before the removal starts, so the warning below can still name the ports.
  const std::vector<int> held = services_.forwarder->mapped();
  if (!held.empty()) {
    // The router gets a bounded time to drop the mappings; a silent one must
    // not keep the window open. The removal goes on in the background.
    struct Removal {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
    };
    // Shared by both sides, because the thread may still use it after the wait below has given up
    // and this method has returned.
    auto removal = std::make_shared<Removal>();
    std::shared_ptr<PortForwarder> forwarder = services_.forwarder;
    std::thread([removal, forwarder] {
      try {
        forwarder->close();
      } catch (...) {
      }
      // The flag changes under the mutex, so the waiting side cannot miss the notification between
      // its test and its sleep.
      std::lock_guard lock(removal->mutex);
      removal->finished = true;
      removal->done.notify_all();
    }).detach();
    std::unique_lock lock(removal->mutex);
    // Blocks the window for at most close_unforward_seconds. The test of the flag covers a thread
    // that finished before the wait began as well as wake-ups without a cause; false means the
    // time ran out.
    const bool in_time =
        removal->done.wait_for(lock, std::chrono::duration<double>(services_.close_unforward_seconds),
                               [&] { return removal->finished; });
    if (!in_time) {
      const std::string text = "Port forwarding: the router did not confirm the removal in time; UDP " +
                               app_join_ports(held) + " may stay forwarded until the lease ends.";
      console_page_->append_local(text, "WARNING");
      // Repeated on standard error because the Console page disappears with the window.
      std::cerr << text << std::endl;
    }
  }
  if (lock_ != nullptr) lock_->release();
  // Must be set before close(), or closeEvent() would refuse the request and start over.
  finished_ = true;
  if (drain_timer_ != nullptr) drain_timer_->stop();
  close();
}

}  // namespace tf::host::ui
