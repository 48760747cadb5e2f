/*
 * Turns a manifest into running server processes and sees them through to their end. run_fleet
 * loads the manifest, then FleetSupervisor::run starts the children in manifest order, polls them,
 * and goes through stop_children whether they ended, a start failed or a stop was requested.
 * Signals reach the supervisor only as the flag fleet_stop_seen, which it reads between steps. The
 * result is 1 when supervise saw an instance end with a nonzero code, otherwise 0.
 */
#include "core/fleet_launcher.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <toml++/toml.h>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/client_text.h"
#include "base/file_kind.h"
#include "base/log_console.h"
#include "base/pyfmt.h"
#include "core/child_process.h"
#include "gamedata/text_forms.h"
#include "runtime/config.h"
#include "runtime/config_file.h"
#include "runtime/paths.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Global because a signal handler is given no context, and of the type the language lets a handler
// write.
volatile sig_atomic_t fleet_stop_seen = 0;

void note_fleet_stop(int) {
  fleet_stop_seen = 1;
}

// The keyboard's interrupt, the terminate signal and the hang-up of the
// terminal set a flag for the supervision loop while the fleet runs, which
// then stops every instance; the previous dispositions come back afterwards.
// A hang-up ignored when the fleet started (nohup) stays ignored.
class FleetInterruptScope {
 public:
  FleetInterruptScope() {
    // Cleared so that a stop noted in an earlier run does not end this one at once.
    fleet_stop_seen = 0;
    struct sigaction action {};
    action.sa_handler = note_fleet_stop;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      struct sigaction current {};
      ::sigaction(SIGNALS[i], nullptr, &current);
      // The flag is tested first because sa_handler is meaningful only without SA_SIGINFO; the two
      // handler fields may share storage.
      if (SIGNALS[i] == SIGHUP && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)
        continue;
      // Records which handlers were installed, so the destructor restores just those and leaves an
      // ignored SIGHUP alone.
      caught_[i] = ::sigaction(SIGNALS[i], &action, &previous_[i]) == 0;
    }
  }
  ~FleetInterruptScope() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      if (caught_[i]) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    }
  }
  FleetInterruptScope(const FleetInterruptScope&) = delete;
  FleetInterruptScope& operator=(const FleetInterruptScope&) = delete;

 private:
  static constexpr std::array<int, 3> SIGNALS{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, SIGNALS.size()> previous_{};
  std::array<bool, SIGNALS.size()> caught_{};
};

// Gives the key under which names are compared, so "Arena" and "ARENA" collide. The length of 0 is
// ignored because of the NULLTERM option. utf8proc allocates the result with malloc, hence the
// free; when it reports an error, as for invalid UTF-8, plain lower-casing takes over.
std::string fleet_casefold(const std::string& text) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()), 0, &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_CASEFOLD));
  if (size < 0) return text_forms::lower(text);
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(size));
  std::free(folded);
  return out;
}

// A TOML value as an operator wrote it, for a refusal that quotes it.
std::string fleet_value_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* number = node.as_integer()) return std::to_string(number->get());
  if (const auto* real = node.as_floating_point()) return py_float_repr(real->get());
  if (const auto* flag = node.as_boolean()) return flag->get() ? "True" : "False";
  if (node.is_array()) return "[...]";
  if (node.is_table()) return "{...}";
  std::ostringstream out;
  // What is left here is a date, a time or both, which toml++ streams in TOML notation.
  node.visit([&out](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>) {
      out << value;
    }
  });
  return out.str();
}

// An integer is accepted as text, so name = 7 gives "7". A missing key and any other type both
// give an empty string, which the loader refuses as no name or no config.
std::string trimmed_text(const toml::node* node) {
  if (node == nullptr) return {};
  if (const auto* text = node->as_string()) return std::string(text_forms::strip(text->get()));
  if (const auto* number = node->as_integer()) return std::to_string(number->get());
  return {};
}

// Reads and parses one TOML file; the reader's failure as a reason that
// quotes nothing of the file (an instance configuration may hold a password).
std::optional<toml::table> parse_fleet_toml(const fs::path& path, std::string& reason) {
  std::error_code read_error;
  const std::optional<std::string> text = read_config_file(path, read_error);
  if (!text) {
    reason = config_read_failure(read_error);
    return std::nullopt;
  }
  try {
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    reason = toml_error_reason(error.description()) + " (line " + std::to_string(where.line) + ", column " +
             std::to_string(where.column) + ")";
    return std::nullopt;
  }
}

// Why a fleet's file cannot be read, as "does not exist" or "is a pipe, not
// a regular file"; empty for a regular file. The fleet and each instance
// read an instance's configuration, and a manifest's relative paths are
// taken from its folder: a fleet takes files only.
std::string not_a_fleet_file(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file is accepted.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "does not exist";
  if (S_ISREG(info.st_mode)) return {};
  return "is " + not_a_regular_file(info.st_mode).message();
}

// A relative path is taken from the current folder; "." and ".." are then resolved by text alone,
// without consulting symbolic links.
fs::path normalised_absolute(const fs::path& path) {
  return fs::absolute(path).lexically_normal();
}

// The row's own port wins, then server.port of the instance's configuration, then the default.
// Text is stripped and parsed like a number, while a float such as 27016.0 leaves the port unset
// and is refused.
int fleet_port(const toml::node* row_port, const toml::table& instance_config) {
  const toml::node* value = row_port;
  if (value == nullptr) {
    if (const toml::table* server = instance_config["server"].as_table()) value = server->get("port");
  }
  if (value == nullptr) return FLEET_DEFAULT_PORT;
  std::optional<std::int64_t> port;
  if (const auto* number = value->as_integer()) {
    port = number->get();
  } else if (const auto* text = value->as_string()) {
    port = text_forms::parse_int(text_forms::strip(text->get()));
  }
  if (!port) throw FleetManifestError("invalid fleet server port: " + log_repr(fleet_value_text(*value)));
  // Checked while still 64 bits wide: 4294994311 is refused here, where narrowing first would have
  // turned it into 27015.
  if (*port < 1 || *port > 65535) {
    throw FleetManifestError("fleet server port must be between 1 and 65535: " + std::to_string(*port));
  }
  return static_cast<int>(*port);
}

// A null table, from a manifest without a fleet section, gives the default just as a missing key
// does.
double fleet_shutdown_timeout(const toml::table* fleet) {
  const toml::node* value = fleet != nullptr ? fleet->get("shutdown_timeout_seconds") : nullptr;
  if (value == nullptr) return FLEET_DEFAULT_SHUTDOWN_TIMEOUT_SECONDS;
  double seconds = 0.0;
  if (const auto* number = value->as_integer()) {
    seconds = static_cast<double>(number->get());
  } else if (const auto* real = value->as_floating_point()) {
    seconds = real->get();
  } else {
    throw FleetManifestError("fleet shutdown timeout must be numeric");
  }
  // Written as a negated range so that NaN, which TOML can express, is refused too: its
  // comparisons are false.
  if (!(seconds >= 1.0 && seconds <= 60.0)) {
    throw FleetManifestError("fleet shutdown timeout must be between 1 and 60 seconds");
  }
  return seconds;
}

// Holds the children of one run. The manifest and the options are kept by reference and must
// outlive it, as they do in run_fleet. Children stay in members_ until the supervisor is
// destroyed, when the ChildProcess destructor kills any that outlasted stop_children.
class FleetSupervisor {
 public:
  FleetSupervisor(const FleetManifest& manifest, const fs::path& root, const FleetRunOptions& options)
      : manifest_(manifest), root_(root), options_(options), out_(options.out) {}

  int run() {
    // Must precede the first start: an interrupt during start-up then only sets the flag, and the
    // children already running are still stopped. It lasts until stop_children has returned, so a
    // second interrupt does not cut the stopping short.
    FleetInterruptScope interrupt_scope;
    try {
      for (const FleetInstance& instance : manifest_.instances) {
        if (interrupted()) break;
        start(instance);
      }
    } catch (const ChildProcessError& error) {
      stop_children();
      throw FleetStartError(error.what());
    }
    if (interrupted()) {
      say("Stopping Tumbleforge fleet...");
    } else {
      supervise();
    }
    stop_children();
    return status_;
  }

 private:
  struct Member {
    FleetInstance instance;
    ChildProcess process;
    bool reported = false;
  };

  // A stop may come from a signal or from the caller's atomic; both are read without being reset,
  // so a signal noted once holds for the rest of the run.
  bool interrupted() const {
    return fleet_stop_seen != 0 || (options_.interrupt != nullptr && options_.interrupt->load());
  }

  // The console never holds the supervision: a line it has no room for is
  // held and written as it takes lines again, or dropped and counted.
  void say(const std::string& line) {
    if (out_ != nullptr) {
      *out_ << line << '\n' << std::flush;
    } else {
      write_console_line(STDOUT_FILENO, line);
    }
  }

  // The child runs in root_, not in the manifest's folder, which is why the loader makes the
  // configuration path absolute.
  void start(const FleetInstance& instance) {
    const fs::path executable = options_.executable.empty() ? executable_path() : options_.executable;
    ChildProcess process = ChildProcess::start(instance_command(instance, executable), root_);
    // Read before the move below, which leaves the source with a pid of -1.
    const pid_t pid = process.pid();
    members_.push_back(Member{instance, std::move(process)});
    say("Started " + log_text(instance.name) + " pid=" + std::to_string(pid) +
        " port=" + std::to_string(instance.port) + " config=" + escape_control(instance.config.string()));
  }

  // The end of one instance does not stop the others; the loop goes on until none runs. The
  // reported flag gives each ended instance one line and one say in the status. A child ended by
  // SIGKILL shows as -9 and, like any nonzero code, sets the status to 1.
  void supervise() {
    while (true) {
      bool any_running = false;
      for (Member& member : members_) {
        if (member.reported) continue;
        if (std::optional<int> code = member.process.poll()) {
          member.reported = true;
          say(log_text(member.instance.name) + " stopped with exit code " + std::to_string(*code));
          if (*code != 0) status_ = 1;
        } else {
          any_running = true;
        }
      }
      if (!any_running) return;
      if (wait_or_interrupt()) {
        say("Stopping Tumbleforge fleet...");
        return;
      }
    }
  }

  // Sleeps one poll interval in short steps; true when interrupted.
  bool wait_or_interrupt() {
    // The duration cast turns milliseconds into the clock's seconds: 200 ms becomes 0.2, slept in
    // about twenty steps of 10 ms, so an interrupt is noticed within about one step.
    const double until = clock().monotonic() + std::chrono::duration<double>(options_.poll_interval).count();
    while (clock().monotonic() < until) {
      if (interrupted()) return true;
      // Lines the console had no room for get another try at each step.
      flush_console_lines();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return interrupted();
  }

  // Every child gets its shutdown line first, so all stop side by side
  // against one common deadline; stragglers are terminated, then killed.
  void stop_children() {
    for (Member& member : members_) {
      // running() reaps a child that has already ended, so it is not written to. A failed write
      // needs no handling here: it closes the pipe, and the deadline below covers a child that
      // runs on.
      if (member.process.running() && member.process.stdin_open()) member.process.write_stdin("shutdown\n");
    }
    const Clock& time = clock();
    // Shared by all: with 10 seconds, a first child that takes 7 leaves the second 3, and the
    // whole pass stays near 10.
    const double deadline = time.monotonic() + manifest_.shutdown_timeout_seconds;
    for (Member& member : members_) {
      if (!member.process.wait_until(deadline, time)) member.process.terminate();
    }
    for (Member& member : members_) {
      // The grace after terminate is counted per child, one after another, so three that ignore it
      // add about 6 seconds. The wait after kill reaps the child.
      if (member.process.wait_until(time.monotonic() + 2.0, time)) continue;
      member.process.kill();
      member.process.wait_until(time.monotonic() + 2.0, time);
    }
  }

  const Clock& clock() const { return options_.clock != nullptr ? *options_.clock : system_clock(); }

  const FleetManifest& manifest_;
  fs::path root_;
  const FleetRunOptions& options_;
  std::ostream* out_;
  std::vector<Member> members_;
  int status_ = 0;
};

}  // namespace

FleetManifest load_fleet_manifest(const fs::path& path) {
  FleetManifest manifest;
  manifest.path = normalised_absolute(expand_user(path));
  const std::string shown = manifest.path.string();
  if (const std::string missing = not_a_fleet_file(manifest.path); !missing.empty())
    throw FleetManifestError("fleet manifest " + missing + ": " + shown);
  std::string reason;
  std::optional<toml::table> document = parse_fleet_toml(manifest.path, reason);
  if (!document) throw FleetManifestError("cannot parse fleet manifest " + shown + ": " + reason);

  // These pointers lead into document, which has to stay alive until the timeout is read at the
  // end.
  const toml::node* fleet_node = document->get("fleet");
  const toml::table* fleet = fleet_node != nullptr ? fleet_node->as_table() : nullptr;
  if (fleet_node != nullptr && fleet == nullptr) throw FleetManifestError("fleet must be a TOML table");
  const toml::node* rows_node = document->get("instances");
  const toml::array* rows = rows_node != nullptr ? rows_node->as_array() : nullptr;
  // Only a wrong type is refused here; a missing key leaves rows null, skips the loop and ends in
  // the refusal for having no enabled instances.
  if (rows_node != nullptr && rows == nullptr) {
    throw FleetManifestError("fleet instances must use [[instances]] tables");
  }

  const fs::path base = manifest.path.parent_path();
  std::set<std::string> names;
  std::set<int> ports;
  for (size_t index = 0; rows != nullptr && index < rows->size(); ++index) {
    // Counts from 1 and includes disabled rows, so the number in a message is the row's place in
    // the file: index 2 is instance 3.
    const std::string number = std::to_string(index + 1);
    const toml::table* row = rows->get(index)->as_table();
    if (row == nullptr) throw FleetManifestError("fleet instance " + number + " must be a TOML table");
    // Only the boolean false disables a row; enabled = 0 or "false" does not. The test comes
    // first, so a disabled row may be incomplete or repeat another's name or port.
    if (const toml::node* enabled = row->get("enabled");
        enabled != nullptr && enabled->is_boolean() && !enabled->as_boolean()->get()) {
      continue;
    }
    FleetInstance instance;
    instance.name = trimmed_text(row->get("name"));
    if (instance.name.empty()) throw FleetManifestError("fleet instance " + number + " has no name");
    // The folded name serves only as the key; the instance keeps its name as written.
    if (!names.insert(fleet_casefold(instance.name)).second) {
      throw FleetManifestError("duplicate fleet instance name: " + log_text(instance.name));
    }
    const std::string quoted = log_repr(instance.name);
    const std::string config = trimmed_text(row->get("config"));
    if (config.empty()) throw FleetManifestError("fleet instance " + quoted + " has no config");
    fs::path config_path = expand_user(config);
    if (config_path.is_relative()) config_path = base / config_path;
    instance.config = config_path.lexically_normal();
    // The path as written may be of any length; no path the system opens is longer than PATH_MAX.
    const std::string config_shown = std::string(cut_utf8_bytes(instance.config.native(), PATH_MAX)) +
                                     clipped_marker(instance.config.native(), PATH_MAX);
    if (const std::string missing = not_a_fleet_file(instance.config); !missing.empty()) {
      throw FleetManifestError("fleet instance " + quoted + " config " + missing + ": " + config_shown);
    }
    // Parsed even when the row sets a port, so a malformed configuration is refused before any
    // child starts.
    std::optional<toml::table> instance_config = parse_fleet_toml(instance.config, reason);
    if (!instance_config) {
      throw FleetManifestError("cannot parse fleet instance " + quoted + " config " + config_shown + ": " +
                               reason);
    }
    instance.port = fleet_port(row->get("port"), *instance_config);
    // Compares the ports in effect, wherever they came from: two instances that name none both get
    // 27015, and the second is refused.
    if (!ports.insert(instance.port).second) {
      throw FleetManifestError("duplicate fleet UDP port: " + std::to_string(instance.port));
    }
    manifest.instances.push_back(std::move(instance));
  }
  if (manifest.instances.empty()) throw FleetManifestError("fleet manifest has no enabled instances");
  manifest.shutdown_timeout_seconds = fleet_shutdown_timeout(fleet);
  return manifest;
}

// The port is passed even when it came from the configuration, so the child is told the very
// number checked for duplicates. Each argument is its own string and no shell is involved, so
// blanks in a path need no quoting.
std::vector<std::string> instance_command(const FleetInstance& instance, const fs::path& executable) {
  return {executable.string(),           "--config",       instance.config.string(), "--port",
          std::to_string(instance.port), "--control-stdin"};
}

std::vector<std::string> instance_command(const FleetInstance& instance) {
  return instance_command(instance, executable_path());
}

// A refused manifest throws before the supervisor exists, so no signal handler has been changed by
// then.
int run_fleet(const fs::path& manifest_path, const fs::path& runtime_root, const FleetRunOptions& options) {
  const FleetManifest manifest = load_fleet_manifest(manifest_path);
  return FleetSupervisor(manifest, runtime_root, options).run();
}

}  // namespace tf
