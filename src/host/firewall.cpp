/*
 * Builds the inbound UDP rule for a server program and either adds it through an elevated netsh,
 * looks it up by name, or describes the manual steps for each system. Ports pass through
 * firewall_ports first, so the rule name, the netsh arguments and the lookup agree whatever order
 * the caller used. Program paths are checked by windows_program_problem before they enter a
 * Windows command line. Running netsh is compiled in only on Windows, while the text builders work
 * on every platform.
 */
#include "host/firewall.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <shellapi.h>
#include <windows.h>
#endif

#include <set>

namespace tf::host {
namespace {

std::string join_firewall_ports(const std::vector<int>& ports, std::string_view separator) {
  std::string joined;
  for (int port : ports) {
    if (!joined.empty()) joined += separator;
    joined += std::to_string(port);
  }
  return joined;
}

// u8string yields UTF-8 on every platform, and its char8_t units are copied byte for byte into a
// plain string. firewall_wide relies on that encoding when it converts back.
std::string firewall_path_text(const std::filesystem::path& program) {
  const std::u8string utf8 = program.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string join_quoted_netsh_arguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quote_netsh_argument(argument);
  }
  return line;
}

constexpr std::string_view MACOS_FIREWALL_TOOL = "sudo /usr/libexec/ApplicationFirewall/socketfilterfw";

#ifdef _WIN32
std::wstring firewall_wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. Passing the explicit length leaves the terminator out of the
  // count, so the wide string gets no stray trailing null.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// netsh by its full path: an elevated start must not pick up a netsh.exe from
// the working folder or PATH.
std::wstring system_netsh_path() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small.
  // Both become an empty path, which callers must test before starting anything.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\netsh.exe";
}

// Empty means netsh could not be asked: no system path, no pipe, no start, or no exit within ten
// seconds. False means it ran but returned a nonzero code or did not print the name.
std::optional<bool> query_windows_rule(const std::string& name) {
  const std::wstring netsh = system_netsh_path();
  if (netsh.empty()) return std::nullopt;
  // TRUE makes both pipe ends inheritable. The read end is taken out again below, so the child
  // receives only the end it writes to.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // A large pipe so netsh never blocks on a full buffer while we wait for it.
  if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 20)) return std::nullopt;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + netsh + L"\" advfirewall firewall show rule " +
                         firewall_wide(quote_netsh_argument("name=" + name));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line, hence the writable data(). Handle inheritance must
  // be on for the redirected output to reach the child. Our copy of the write end is closed right
  // after, because the ReadFile loop ends only once no writer is left.
  const BOOL started = ::CreateProcessW(netsh.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return std::nullopt;
  }
  std::optional<bool> answer;
  if (::WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0) {
    // Starts as a failure code, so an exit code that cannot be read counts as no rule.
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    answer = code == 0 && output.find(name) != std::string::npos;
  } else {
    ::TerminateProcess(process.hProcess, 1);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(read_end);
  return answer;
}
#endif

}  // namespace

HostSystem current_system() {
#if defined(_WIN32)
  return HostSystem::windows;
#elif defined(__APPLE__)
  return HostSystem::macos;
#else
  return HostSystem::other;
#endif
}

// The set sorts and removes duplicates: {27016, 27015, 27016} becomes {27015, 27016}. An empty
// list stays empty.
std::vector<int> firewall_ports(const std::vector<int>& ports) {
  const std::set<int> distinct(ports.begin(), ports.end());
  return {distinct.begin(), distinct.end()};
}

// Ports 27016 and 27015 give the prefix followed by " (UDP 27015,27016)". The lookup searches for
// this exact text, so changing the format stops it from finding rules added earlier.
std::string rule_name(const std::vector<int>& ports) {
  return std::string(RULE_PREFIX) + " (UDP " + join_firewall_ports(firewall_ports(ports), ",") + ")";
}

std::vector<std::string> netsh_add_arguments(const std::filesystem::path& program,
                                             const std::vector<int>& ports) {
  return {
      "advfirewall",
      "firewall",
      "add",
      "rule",
      "name=" + rule_name(ports),
      "dir=in",
      "action=allow",
      "protocol=UDP",
      "localport=" + join_firewall_ports(firewall_ports(ports), ","),
      "program=" + firewall_path_text(program),
      "profile=any",
      "enable=yes",
  };
}

// Quotes only the value of a key=value pair, split at the first equals sign: dir=in stays as it
// is, while name=A B becomes name="A B". A quote inside the value is not escaped, so program paths
// must pass windows_program_problem first.
std::string quote_netsh_argument(std::string_view argument) {
  const auto equals = argument.find('=');
  if (equals == std::string_view::npos) {
    if (argument.find(' ') == std::string_view::npos) return std::string(argument);
    return "\"" + std::string(argument) + "\"";
  }
  const std::string_view key = argument.substr(0, equals);
  const std::string_view value = argument.substr(equals + 1);
  // Names and paths are always quoted: cmd splits an unquoted value at & | ^ < >.
  const bool always = key == "name" || key == "program";
  if (!always && value.find_first_of(" (") == std::string_view::npos) return std::string(argument);
  return std::string(key) + "=\"" + std::string(value) + "\"";
}

// Returns nothing when the path can be used, otherwise a message ready to show to the user.
std::optional<std::string> windows_program_problem(const std::filesystem::path& program) {
  const std::string text = firewall_path_text(program);
  bool control = false;
  // The cast keeps UTF-8 bytes from 0x80 up from turning negative where char is signed, which
  // would make accented letters count as control characters.
  for (const char c : text) control = control || (static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
  // Inside double quotes cmd still expands %NAME% and a " ends the quoting.
  if (text.find_first_of("\"%") == std::string::npos && !control) return std::nullopt;
  return "The server's path cannot be written into a Windows command line safely (it holds \", % or a "
         "control "
         "character). Move the server to a folder without them.";
}

// Throws FirewallPathError for an unusable path, so callers that want a message instead run the
// same check beforehand, as instructions does.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<int>& ports) {
  if (const auto problem = windows_program_problem(program)) throw FirewallPathError(*problem);
  return "netsh " + join_quoted_netsh_arguments(netsh_add_arguments(program, ports));
}

FirewallResult add_windows_rule(const std::filesystem::path& program, const std::vector<int>& ports,
                                [[maybe_unused]] int wait_ms) {
#ifndef _WIN32
  (void)program;
  (void)ports;
  return {false, "Only available on Windows."};
#else
  if (const auto problem = windows_program_problem(program)) return {false, *problem};
  const std::wstring netsh = system_netsh_path();
  if (netsh.empty())
    return {false, "Could not start netsh (error " + std::to_string(::GetLastError()) + ")."};
  const std::wstring parameters =
      firewall_wide(join_quoted_netsh_arguments(netsh_add_arguments(program, ports)));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag hProcess is not filled in, and there would be nothing to wait on or read an
  // exit code from. The runas verb below is what brings up the permission prompt.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = netsh.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    // Declining the prompt is the user's choice, so it gets its own message instead of an error
    // number.
    if (error == ERROR_CANCELLED) return {false, "Cancelled at the Windows permission prompt."};
    return {false, "Could not start netsh (error " + std::to_string(error) + ")."};
  }
  DWORD code = STILL_ACTIVE;
  if (info.hProcess != nullptr) {
    ::WaitForSingleObject(info.hProcess, static_cast<DWORD>(wait_ms < 0 ? 0 : wait_ms));
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
  }
  if (code != 0) return {false, "netsh failed (exit code " + std::to_string(code) + ")."};
  return {true, "Windows Firewall now allows inbound UDP " +
                    join_firewall_ports(firewall_ports(ports), ", ") + " for " +
                    firewall_path_text(program.filename()) + "."};
#endif
}

std::optional<bool> windows_rule_exists([[maybe_unused]] const std::vector<int>& ports) {
#ifndef _WIN32
  return std::nullopt;
#else
  return query_windows_rule(rule_name(ports));
#endif
}

// Nothing is special inside single quotes except the quote itself, so each one closes the text,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string posix_shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string instructions(HostSystem system, const std::filesystem::path& program,
                         const std::vector<int>& ports) {
  if (system == HostSystem::windows) {
    // Checked first so that windows_command_line below does not throw and the reader gets the
    // explanation as the instructions.
    if (const auto problem = windows_program_problem(program)) return *problem;
    return "Press 'Add firewall rule' and accept the Windows prompt, or run this in an administrator "
           "terminal:\n" +
           windows_command_line(program, ports);
  }
  if (system == HostSystem::macos) {
    const std::string quoted = posix_shell_quote(firewall_path_text(program));
    return "macOS asks 'Accept incoming network connections?' the first time the server starts: choose "
           "Allow. "
           "If the firewall is on and you missed it, run:\n" +
           std::string(MACOS_FIREWALL_TOOL) + " --add " + quoted + "\n" + std::string(MACOS_FIREWALL_TOOL) +
           " --unblockapp " + quoted;
  }
  const std::vector<int> distinct = firewall_ports(ports);
  std::string text = "Most desktop Linux systems have no firewall enabled. If yours does, run one of:";
  for (int port : distinct) text += "\nsudo ufw allow " + std::to_string(port) + "/udp";
  text += "\n# or, with firewalld:";
  for (int port : distinct)
    text += "\nsudo firewall-cmd --permanent --add-port=" + std::to_string(port) + "/udp";
  // The permanent option changes only the stored configuration, so the reload is what puts the new
  // ports into effect.
  text += "\nsudo firewall-cmd --reload";
  if (distinct.size() > 1) text += "\n# ports: " + join_firewall_ports(distinct, ",");
  return text;
}

}  // namespace tf::host
