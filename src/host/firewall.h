#pragma once

// The operating system's firewall rule for the server's UDP ports. On Windows
// the host runs netsh once, elevated; on macOS and Linux it only produces the
// commands for the operator to paste into a terminal.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tf::host {

inline constexpr std::string_view RULE_PREFIX = "Tumbleforge Server";
inline constexpr int FIREWALL_WAIT_MS = 60000;

// `other` is Linux and every further system.
enum class HostSystem { windows, macos, other };

// The system this host was built for.
HostSystem current_system();

struct FirewallResult {
  bool ok = false;
  std::string message;
};

// A program path that cannot be written safely into a Windows command line.
class FirewallPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every operation takes the ports each once, ascending, whatever order they come in.
std::vector<int> firewall_ports(const std::vector<int>& ports);

// "Tumbleforge Server (UDP 32887,32888)".
std::string rule_name(const std::vector<int>& ports);

// The twelve arguments of `netsh advfirewall firewall add rule`, unquoted.
std::vector<std::string> netsh_add_arguments(const std::filesystem::path& program,
                                             const std::vector<int>& ports);

// One argument as written on a Windows command line: the values of name= and
// program= always in double quotes, others quoted only when they hold a blank.
std::string quote_netsh_argument(std::string_view argument);

// The message refusing a program path that a Windows command line cannot
// carry safely (a double quote, a percent sign or a control character), or none.
std::optional<std::string> windows_program_problem(const std::filesystem::path& program);

// "netsh " and the quoted arguments joined by blanks; throws FirewallPathError
// for a path that windows_program_problem refuses.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<int>& ports);

// Adds the rule through the elevation prompt and waits at most `wait_ms` for
// netsh; off Windows not ok, "Only available on Windows.", and nothing runs.
FirewallResult add_windows_rule(const std::filesystem::path& program, const std::vector<int>& ports,
                                int wait_ms = FIREWALL_WAIT_MS);

// Whether the rule for these ports exists; none off Windows or when netsh
// cannot be asked.
std::optional<bool> windows_rule_exists(const std::vector<int>& ports);

// A text for a POSIX shell that stands for exactly `text`: single quotes,
// with each ' written as '\''.
std::string posix_shell_quote(std::string_view text);

// The steps for `system`, one per line, without a line break at the end.
std::string instructions(HostSystem system, const std::filesystem::path& program,
                         const std::vector<int>& ports);

}  // namespace tf::host
