// The Network page: the game port and the Steam browser listing in the
// document, the addresses players use, forwarding, the firewall rule, the
// connection check and the router guide. Blocking work runs as jobs.

#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <charconv>

#include "host/firewall.h"
#include "host/net_check.h"
#include "host/port_forward.h"
#include "host/theme.h"
#include "host/ui/app.h"
#include "host/ui/pages.h"

namespace tf::host::ui {

namespace {

constexpr std::string_view GUIDE_SITE_NAME = "portforward.com";
constexpr std::string_view GUIDE_SITE_URL = "https://portforward.com/router.htm";
constexpr std::string_view FORWARD_OFF_TEXT = "Off. Mappings are removed again when the server stops.";
constexpr std::string_view PORT_PROBLEM = "Enter a number between 1 and 65535.";

// Text and colour are replaced together, so a label cannot keep the colour of an earlier message.
void network_set(QLabel* label, const std::string& text, std::string_view colour) {
  label->setText(qstr(text));
  label->setStyleSheet(label_css(colour, body_font_rule(12)));
}

// The separator goes in front of a number only once the text has content: 7777 and 7778 give
// "7777, 7778", and an empty list gives an empty string.
std::string network_join_ports(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports) out += (out.empty() ? "" : ", ") + std::to_string(port);
  return out;
}

// Accepts the text only if all of it, apart from surrounding blanks, is a number in range. " 8080
// " gives 8080; "80a" stops before the end, "70000" is out of range, and "+80" fails because
// from_chars takes no plus sign. An empty text also gives nullopt.
std::optional<int> network_port_number(const QString& text) {
  const std::string trimmed = text.trimmed().toStdString();
  int value = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
  if (trimmed.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return value;
}

// The fallback covers both a missing key and a value of another type, so a string where a boolean
// belongs counts as not set.
bool network_flag(const ConfigDocument& doc, std::string_view section, std::string_view key, bool fallback) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  return value && value->is_boolean() ? value->as_boolean() : fallback;
}

// Replaces the labels of `column` by one line per finding: mark, two blanks, text.
void network_fill_findings(QWidget* parent, QVBoxLayout* column, const std::vector<Finding>& findings) {
  // takeAt() only detaches the item from the layout and leaves its ownership here, so the label
  // and the item are each deleted. The loop ends when takeAt() returns null on an empty column.
  while (QLayoutItem* item = column->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const Finding& finding : findings) {
    const std::string mark(theme::lookup(theme::FINDING_MARKS, finding.level));
    std::string_view colour = theme::lookup(theme::FINDING_COLOURS, finding.level);
    // A level that yields no colour is still shown, in the muted one.
    if (colour.empty()) colour = theme::MUTED;
    // The layout moves the label to the widget it is installed on, so callers can pass the page
    // itself as parent.
    column->addWidget(note(parent, mark + "  " + finding.text, colour, 12, 520));
  }
}

// Reads the lines back from the labels, top to bottom; items that are not a QLabel are skipped.
std::vector<std::string> network_texts(QVBoxLayout* column) {
  std::vector<std::string> out;
  for (int i = 0; i < column->count(); ++i)
    if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget()))
      out.push_back(label->text().toStdString());
  return out;
}

// What the connection check hands from its job to the completion handler. The addresses travel
// with the findings so that the job itself never has to write to App or to a widget.
struct CheckOutcome {
  std::vector<Finding> findings;
  std::optional<std::string> lan_ip;
  std::optional<std::string> public_ip;
};

}  // namespace

// Creates the six cards in a scrollable grid of two columns. The callbacks capture the page, and
// the fields they use are filled in along the way, so the first refresh has to wait until the last
// card exists.
NetworkPage::NetworkPage(App& app) : QWidget(&app), app_(app) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(scaled(18), scaled(16), scaled(18), scaled(16));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* body = new QWidget(scroll);
  body->setStyleSheet("background: transparent;");
  auto* grid = new QGridLayout(body);
  grid->setContentsMargins(0, 0, scaled(6), 0);
  grid->setHorizontalSpacing(scaled(14));
  grid->setVerticalSpacing(scaled(14));
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  // Row 1, left: the port.
  auto* port_card = new Card(body, "Port", "Players connect to this UDP port.");
  QGridLayout* port_grid = port_card->body();
  field_label(port_grid, "Game port", 0);
  auto* port_row = new QHBoxLayout;
  port_ = entry(port_card);
  port_->setFixedWidth(scaled(110));
  port_row->addWidget(port_);
  // The button only sets the text; textChanged then runs on_port_change(), so the value takes the
  // same path as typed input.
  port_row->addWidget(quiet_button(port_card, "Use " + std::to_string(RETAIL_GAME_PORT),
                                   [this] { port_->setText(QString::number(RETAIL_GAME_PORT)); }));
  port_row->addStretch(1);
  port_grid->addLayout(port_row, 0, 1);
  port_note_ = note(port_card, "", theme::FAINT, 11, 380);
  port_grid->addWidget(port_note_, 1, 1);
  field_label(port_grid, "Query port", 2);
  query_port_ = note(port_card, "", theme::TEXT, 12, 380);
  port_grid->addWidget(query_port_, 2, 1);
  field_label(port_grid, "Addresses", 3);
  addresses_ = new QLabel("Detecting...", port_card);
  addresses_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  addresses_->setStyleSheet(label_css(theme::TEXT, mono_font_rule(12)));
  port_grid->addWidget(addresses_, 3, 1);
  // textChanged also fires for setText() from code, not just for typing, which is why
  // refresh_from_doc() has to raise loading_ around its own writes.
  connect(port_, &QLineEdit::textChanged, this, [this] { on_port_change(); });
  grid->addWidget(port_card, 0, 0);

  // Row 1, right: the Steam browser listing.
  auto* steam_card =
      new Card(body, "Steam server browser", "List this server in the original game's Steam server browser.");
  QGridLayout* steam_grid = steam_card->body();
  // The initial false is only a start value; refresh_from_doc() sets the real state once a
  // document is loaded.
  browser_ = switch_box(steam_card, "List on the Steam server browser", false,
                        [this](bool) { on_browser_change(); });
  steam_grid->addWidget(browser_, 0, 0, 1, 2);
  steam_grid->addWidget(
      note(steam_card,
           "Needs the ports forwarded and the original Steam runtime (steam_api.dll) beside the "
           "server. Steam P2P on the Host tab works without either.",
           theme::FAINT, 11, 480),
      1, 0, 1, 2);
  readiness_ = new QVBoxLayout;
  readiness_->setSpacing(scaled(2));
  steam_grid->addLayout(readiness_, 2, 0, 1, 2);
  grid->addWidget(steam_card, 0, 1);

  // Row 2, left: automatic forwarding.
  auto* forward_card = new Card(body, "Automatic port forwarding",
                                "Ask your router to open the ports while the server runs (UPnP or NAT-PMP).");
  QGridLayout* forward_grid = forward_card->body();
  // This switch takes its state from the saved window state, not from the configuration document,
  // so refresh_from_doc() leaves it alone.
  forward_ = switch_box(forward_card, "Forward ports automatically when the server starts",
                        app_.state_data().auto_forward, [this](bool) { on_forward_toggle(); });
  forward_grid->addWidget(forward_, 0, 0, 1, 2);
  auto* forward_row = new QHBoxLayout;
  forward_button_ = accent_button(forward_card, "Forward now", [this] { app_.forward_ports(); });
  forward_row->addWidget(forward_button_);
  forward_row->addWidget(quiet_button(
      forward_card, "Remove", [this] { app_.unforward_ports(); }, 34));
  forward_row->addStretch(1);
  forward_grid->addLayout(forward_row, 1, 0, 1, 2);
  forward_status_ = note(forward_card, "", theme::FAINT, 12, 480);
  forward_grid->addWidget(forward_status_, 2, 0, 1, 2);
  set_forward_status(std::string(FORWARD_OFF_TEXT), theme::FAINT);
  grid->addWidget(forward_card, 1, 0);

  // Row 2, right: the firewall.
  auto* firewall_card = new Card(body, "Firewall", "Let the operating system accept players on these ports.");
  QGridLayout* firewall_grid = firewall_card->body();
  auto* firewall_row = new QHBoxLayout;
  // Next free grid row. Windows has an extra note below the buttons, so the text box lands in row
  // 2 and the status in row 3; elsewhere they take rows 1 and 2.
  int firewall_line = 0;
  if (current_system() == HostSystem::windows) {
    firewall_row->addWidget(
        accent_button(firewall_card, "Add firewall rule", [this] { add_firewall_rule(); }));
    firewall_row->addWidget(quiet_button(
        firewall_card, "Copy command", [this] { copy_firewall(); }, 34));
    firewall_row->addStretch(1);
    firewall_grid->addLayout(firewall_row, firewall_line++, 0, 1, 2);
    firewall_grid->addWidget(
        note(firewall_card,
             "Windows asks for permission once, then adds an inbound UDP rule for the server "
             "program.",
             theme::FAINT, 11, 480),
        firewall_line++, 0, 1, 2);
  } else {
    firewall_row->addWidget(quiet_button(
        firewall_card, "Copy commands", [this] { copy_firewall(); }, 34));
    firewall_row->addStretch(1);
    firewall_grid->addLayout(firewall_row, firewall_line++, 0, 1, 2);
  }
  firewall_box_ = new QPlainTextEdit(firewall_card);
  firewall_box_->setReadOnly(true);
  firewall_box_->setFixedHeight(scaled(112));
  // The first arg() call fills %1 to %3 in one go; each later call fills the lowest place marker
  // left, so the radius must come before the font rule.
  firewall_box_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                     "border-radius: %4px; %5 }")
          .arg(qstr(theme::PANEL_ALT), qstr(theme::TEXT), qstr(theme::BORDER))
          .arg(scaled(6))
          .arg(mono_font_rule(11)));
  firewall_grid->addWidget(firewall_box_, firewall_line++, 0, 1, 2);
  firewall_status_ = note(firewall_card, "", theme::MUTED, 12, 480);
  firewall_grid->addWidget(firewall_status_, firewall_line, 0, 1, 2);
  grid->addWidget(firewall_card, 1, 1);

  // Row 3, left: the connection check.
  auto* check_card = new Card(body, "Check connection", "What can be measured from here, honestly reported.");
  QGridLayout* check_grid = check_card->body();
  auto* check_row = new QHBoxLayout;
  check_button_ = accent_button(check_card, "Check now", [this] { run_check(); });
  check_row->addWidget(check_button_);
  check_row->addStretch(1);
  check_grid->addLayout(check_row, 0, 0, 1, 2);
  findings_ = new QVBoxLayout;
  findings_->setSpacing(scaled(2));
  check_grid->addLayout(findings_, 1, 0, 1, 2);
  grid->addWidget(check_card, 2, 0);

  // Row 3, right: the router guide.
  auto* guide_card =
      new Card(body, "Port forwarding guide", "Only needed for direct internet play without Steam P2P.");
  QGridLayout* guide_grid = guide_card->body();
  guide_ = note(guide_card, "", theme::TEXT, 12, 480);
  guide_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  guide_grid->addWidget(guide_, 0, 0, 1, 2);
  auto* guide_row = new QHBoxLayout;
  guide_button_ = quiet_button(
      guide_card, "Open router guides (" + std::string(GUIDE_SITE_NAME) + ")",
      [this] { app_.services().open_url(std::string(GUIDE_SITE_URL)); }, 34);
  guide_row->addWidget(guide_button_);
  guide_row->addStretch(1);
  guide_grid->addLayout(guide_row, 1, 0, 1, 2);
  grid->addWidget(guide_card, 2, 1);

  // Cards of one row share its height; their contents stay at the top.
  for (Card* card : body->findChildren<Card*>(Qt::FindDirectChildrenOnly))
    if (auto* column = qobject_cast<QVBoxLayout*>(card->layout())) column->addStretch(1);
  // Row 3 holds no card. It takes the spare height, so the three card rows are not stretched in a
  // tall window.
  grid->setRowStretch(3, 1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  // Must come last: it writes to labels in several cards, and all of them have to exist by now.
  refresh_from_doc();
}

// Copies the document into the port field and the listing switch, then redraws the derived texts.
// Without a document the page stays as it is.
void NetworkPage::refresh_from_doc() {
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  // While this is set, on_port_change() and on_browser_change() return at once. Without it,
  // filling the widgets would write the values back and report a change the user never made.
  loading_ = true;
  const QString port = QString::number(game_port(*doc));
  // Setting equal text again would still move the cursor to the end and drop the undo history, so
  // an unchanged port is left alone.
  if (port_->text() != port) port_->setText(port);
  set_entry_border(port_, theme::BORDER);
  // The switch shows on only when both keys allow it. A missing "public" counts as true, a missing
  // "enabled" as false; enabled with public = false therefore shows as off.
  browser_->setChecked(network_flag(*doc, "steam", "enabled", false) &&
                       network_flag(*doc, "steam", "public", true));
  loading_ = false;
  refresh_texts();
}

void NetworkPage::on_show() {
  refresh_from_doc();
}

// Redraws everything that follows from the document, without changing the document. It runs after
// a load and after each accepted edit, so it must see the new values already stored.
void NetworkPage::refresh_texts() {
  const ConfigDocument* doc = app_.doc();
  if (doc == nullptr) return;
  // 1. The query port.
  const std::optional<ConfigValue> configured = doc->get("steam", "query_port");
  // A missing query_port and an explicit 0 both mean that the port follows the game port, and only
  // then is the suffix shown. A value such as 27020 appears without it.
  const bool derived = !configured || (configured->is_integer() && configured->as_integer() == 0);
  const bool listed = network_flag(*doc, "steam", "enabled", false);
  query_port_->setText(qstr(
      std::to_string(query_port(*doc)) + (derived ? "  (game port + 1)" : "") +
      (listed ? "  \u00b7 used by the Steam browser listing" : "  \u00b7 only used when listed on Steam")));
  // 2. The port note.
  if (game_port(*doc) == RETAIL_GAME_PORT) {
    network_set(port_note_, "The original game's port: rows in the stock server browser connect here.",
                theme::FAINT);
  } else {
    network_set(port_note_,
                "The stock Steam browser always connects to " + std::to_string(RETAIL_GAME_PORT) +
                    "; other ports work for direct and Tumbleforge-client joins.",
                theme::WARN);
  }
  // 3. Readiness of the listing.
  network_fill_findings(this, readiness_,
                        browser_->isChecked()
                            ? steam_browser_readiness(app_.paths().root, *doc, current_system())
                            : std::vector<Finding>{});
  // 4. The firewall steps.
  firewall_box_->setPlainText(qstr(firewall_text()));
  // 5. The router guide.
  const std::vector<int> ports = app_.game_ports();
  // Until App knows a LAN address, step 3 falls back to the words "this computer's LAN address",
  // so the sentence still reads properly.
  guide_->setText(
      qstr("1. Open your router's admin page in a web browser (usually http://192.168.0.1 or "
           "http://192.168.1.1).\n"
           "2. Find Port Forwarding (also called Virtual Server or NAT).\n"
           "3. Forward UDP " +
           network_join_ports(ports) + " to " + app_.lan_ip().value_or("this computer's LAN address") +
           ".\n"
           "4. Save, start the server, then use Check connection.\n"
           "Give this computer a fixed (reserved) LAN address so the rule keeps working."));
  // 6. The addresses.
  refresh_addresses();
}

// Joins the addresses App knows with the text of the port field, so port_ has to be filled first.
// An address that has not been found shows as "unknown".
void NetworkPage::refresh_addresses() {
  if (app_.doc() == nullptr) return;
  const std::string port = port_->text().toStdString();
  addresses_->setText(qstr("Public " + app_.public_ip().value_or("unknown") + ":" + port + "\nLAN     " +
                           app_.lan_ip().value_or("unknown") + ":" + port));
}

// Runs on each change of the text, so half-typed numbers are stored too. Typing 70000 stores 7,
// 70, 700 and 7000; the last digit is refused, and the document keeps 7000 while the field turns
// red.
void NetworkPage::on_port_change() {
  ConfigDocument* doc = app_.doc();
  if (loading_ || doc == nullptr) return;
  const std::optional<int> port = network_port_number(port_->text());
  if (!port) {
    set_entry_border(port_, theme::DANGER);
    network_set(port_note_, std::string(PORT_PROBLEM), theme::DANGER);
    return;
  }
  set_entry_border(port_, theme::BORDER);
  doc->set("server", "port", ConfigValue::make_integer(*port));
  app_.doc_changed("network");
  // Besides the derived texts, this replaces an earlier error message in the port note with the
  // normal one.
  refresh_texts();
}

// Switching on writes both keys, because refresh_from_doc() needs both: with public = false left
// in place, the switch would fall back to off at the next refresh. Switching off clears only
// "enabled" and leaves "public" as it was.
void NetworkPage::on_browser_change() {
  ConfigDocument* doc = app_.doc();
  if (loading_ || doc == nullptr) return;
  const bool on = browser_->isChecked();
  doc->set("steam", "enabled", ConfigValue::make_boolean(on));
  if (on) doc->set("steam", "public", ConfigValue::make_boolean(true));
  app_.doc_changed("network");
  refresh_texts();
}

// The choice is saved at once with the window state and does not mark the document as changed.
void NetworkPage::on_forward_toggle() {
  const bool on = forward_->isChecked();
  app_.state_data().auto_forward = on;
  app_.save_state();
  if (on) {
    // The switch normally takes effect at the next server start. If a server already exists and
    // nothing is mapped, forwarding is requested now; existing mappings are not requested a second
    // time.
    if (app_.server() != nullptr && app_.forwarder().mapped().empty()) app_.forward_ports();
    return;
  }
  // Switching off changes only the setting and the text here. Mappings already made are not
  // removed by this method; the Remove button asks App for that.
  set_forward_status(std::string(FORWARD_OFF_TEXT), theme::FAINT);
}

void NetworkPage::set_forward_status(const std::string& text, std::string_view colour) {
  network_set(forward_status_, text, colour);
}

std::string NetworkPage::forward_status() const {
  return forward_status_->text().toStdString();
}

// The text box and the clipboard both take their text from here, so they cannot differ in wording.
// It is built anew on each call from the current program path and ports.
std::string NetworkPage::firewall_text() const {
  return instructions(current_system(), app_.paths().firewall_program(), app_.game_ports());
}

void NetworkPage::copy_firewall() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(qstr(firewall_text()));
  app_.footer("Firewall instructions copied.", theme::OK);
}

void NetworkPage::add_firewall_rule() {
  network_set(firewall_status_, "Waiting for the Windows permission prompt...", theme::MUTED);
  // Program path and ports are read before the job starts and captured by value, so the job needs
  // neither the page nor App.
  const std::filesystem::path program = app_.paths().firewall_program();
  const std::vector<int> ports = app_.game_ports();
  app_.background<FirewallResult>(
      [program, ports] { return add_windows_rule(program, ports); },
      [this](JobResult<FirewallResult> result) {
        // A job that failed has no value to read, so its error text is turned into a refused
        // outcome. Both kinds of failure then end in the same warning line.
        const FirewallResult outcome = result.ok() ? *result.value : FirewallResult{false, result.error};
        network_set(firewall_status_, outcome.message, outcome.ok ? theme::OK : theme::WARN);
      });
}

// Gathers the inputs here, measures in a job and shows the result in the completion handler. Only
// the handler touches widgets; the job works on its own copies.
void NetworkPage::run_check() {
  const ConfigDocument* doc = app_.doc();
  AssessInput input;
  // Without a document the check assumes the original game's port.
  input.port = doc != nullptr ? game_port(*doc) : RETAIL_GAME_PORT;
  input.server_running = app_.server_state() == "running";
  input.forwarding = app_.forward_result();
  // Stays disabled until the handler runs, so the button cannot start a second check beside the
  // first.
  check_button_->setEnabled(false);
  check_button_->setText("Checking...");
  const AppServices& services = app_.services();
  // The lookups are copied out and the forwarder is shared, so the job keeps what it calls alive
  // and does not have to capture the page.
  auto probe = services.a2s_probe;
  auto router_external = services.router_external;
  auto public_lookup = services.public_ip;
  auto lan_lookup = services.lan_ip;
  std::shared_ptr<PortForwarder> forwarder = services.forwarder;
  app_.background<CheckOutcome>(
      [input, probe, router_external, public_lookup, lan_lookup, forwarder]() mutable {
        input.lan_ip = lan_lookup();
        input.public_address = public_lookup();
        try {
          // A UPnP gateway is asked for its external address directly; the general lookup is used
          // only when none is found. A UPnPError leaves the router address unset and the check
          // goes on, while other exceptions are not caught here.
          if (const std::optional<Gateway> gateway = forwarder->upnp_gateway()) {
            input.router_external = UPnPClient(*gateway).external_ip();
          } else {
            input.router_external = router_external();
          }
        } catch (const UPnPError&) {
          input.router_external.reset();
        }
        // With no server running there is nothing to answer, so both answers stay unset, which
        // differs from a probe that was tried and got no reply.
        if (input.server_running) {
          input.local_answer = probe("127.0.0.1", input.port);
          // The public address is tried only after the local probe succeeded. Otherwise silence
          // could come from the server itself and would say nothing about the way through the
          // router.
          if (input.public_address && *input.local_answer)
            input.hairpin_answer = probe(*input.public_address, input.port);
        }
        return CheckOutcome{assess(input), input.lan_ip, input.public_address};
      },
      [this](JobResult<CheckOutcome> result) {
        // Restored before the result is examined, so the button comes back after a failed check as
        // well.
        check_button_->setEnabled(true);
        check_button_->setText("Check now");
        if (!result.ok()) {
          // The empty list clears the lines of the previous check, leaving the error as the only
          // one.
          network_fill_findings(this, findings_, {});
          findings_->addWidget(note(this, "Check failed: " + result.error, theme::WARN, 12, 520));
          return;
        }
        // App must receive the addresses first, because refresh_addresses() reads them back from
        // there.
        app_.set_addresses(result.value->public_ip, result.value->lan_ip);
        refresh_addresses();
        network_fill_findings(this, findings_, result.value->findings);
      });
}

std::vector<std::string> NetworkPage::readiness_lines() const {
  return network_texts(readiness_);
}

// After a failed check this returns the single "Check failed" line, since it reads whatever labels
// are on show.
std::vector<std::string> NetworkPage::finding_lines() const {
  return network_texts(findings_);
}

}  // namespace tf::host::ui
