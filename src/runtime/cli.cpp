/*
 * Turns the argument list into options to run with, or into a finished answer made of text and an
 * exit status. The OPTIONS table drives the parser, the usage line and the help page, so the three
 * agree on names and placeholders. Parsing walks the tokens once from left to right, storing
 * switches and values as it goes and collecting unknown tokens for one message at the end.
 * Argument errors are thrown internally and become usage text with status 2 before
 * parse_command_line returns.
 */
#include "runtime/cli.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <utility>

#include "base/log_console.h"

namespace tf {
namespace {

// Texts wrap as on an 80-column console.
constexpr size_t TEXT_WIDTH = 78;
// Column where help texts start, which leaves them 78 - 24 = 54 columns.
constexpr size_t HELP_POSITION = 24;

enum class OptionId {
  version,
  check,
  fleet,
  update,
  config,
  port,
  control_stdin,
  status_file,
  steam_p2p,
  steam_p2p_bridge,
  steam_p2p_port,
  steam_p2p_private,
};

// An empty metavar makes the option a switch, which takes no value; otherwise exactly one value is
// required.
struct OptionSpec {
  OptionId id;
  std::string_view name;
  std::string_view metavar;  // empty for a switch
  std::string_view help;
  bool exclusive;  // one of the mutually exclusive actions
};

// Row order is the order shown in usage and help. A new row also needs its case in apply_switch or
// apply_value, whose default branches store nothing.
constexpr std::array<OptionSpec, 12> OPTIONS{{
    {OptionId::version, "--version", "", "print the packaged server version and exit", true},
    {OptionId::check, "--check", "", "validate configuration, assets, native modules, and worker spawn",
     true},
    {OptionId::fleet, "--fleet", "FLEET", "launch all enabled [[instances]] from a fleet TOML manifest",
     true},
    {OptionId::update, "--update", "",
     "download, verify and stage the newest server from the update manifest; never replaces files of this "
     "installation",
     true},
    {OptionId::config, "--config", "CONFIG", "load a TOML file for this process without changing config.toml",
     false},
    {OptionId::port, "--port", "PORT", "override the selected TOML file's UDP port for this process", false},
    {OptionId::control_stdin, "--control-stdin", "",
     "stop cleanly when redirected stdin receives 'shutdown' or EOF; intended for an embedding launcher",
     false},
    {OptionId::status_file, "--status-file", "STATUS_FILE",
     "write a small JSON status snapshot (state, players, map, mode) about once per second; intended for a "
     "supervising launcher",
     false},
    {OptionId::steam_p2p, "--steam-p2p", "",
     "publish this server for patched retail clients over Steam relays", false},
    {OptionId::steam_p2p_bridge, "--steam-p2p-bridge", "STEAM_P2P_BRIDGE",
     "path to the portable jop-retail-relay.exe helper", false},
    {OptionId::steam_p2p_port, "--steam-p2p-port", "0..999",
     "Steam virtual port (default 168; unique per hosting account)", false},
    {OptionId::steam_p2p_private, "--steam-p2p-private", "",
     "validation only: keep the advertisement out of the public retail browser", false},
}};

// Ends the parse with a complete message. ArgumentTypeError carries only the complaint about a
// value and is converted to this type once the option's name is known.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Greedy wrapping on spaces: runs of spaces collapse, a word longer than the width gets a line of
// its own, and blank text gives no lines.
std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string invocation(const OptionSpec& spec) {
  std::string text(spec.name);
  if (!spec.metavar.empty()) (text += ' ') += spec.metavar;
  return text;
}

// Tells a negative number from an option. "-5", "-1.5" and "-.5" qualify; "-" and "-5." do not.
bool looks_like_negative_number(std::string_view token) {
  if (token.size() < 2 || token[0] != '-') return false;
  std::string_view rest = token.substr(1);
  size_t dot = rest.find('.');
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (dot == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, dot)) && dot + 1 < rest.size() && digits(rest.substr(dot + 1));
}

std::string_view strip_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A decimal integer with optional blanks around it and an optional sign.
std::optional<long long> parse_integer(std::string_view text) {
  text = strip_blanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars consumes every digit even when the number overflows, so this test comes first:
  // trailing text is a form error whatever the size of the number.
  if (end != text.data() + text.size()) return std::nullopt;
  // A huge number is still a number: it fails the range check, not the form check.
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Paths are stored as given, while the two numeric options are checked here. A repeated option
// overwrites its earlier value.
void apply_value(CliOptions& options, const OptionSpec& spec, const std::string& value) {
  try {
    switch (spec.id) {
      case OptionId::fleet:
        options.fleet = value;
        return;
      case OptionId::config:
        options.config = value;
        return;
      case OptionId::status_file:
        options.status_file = value;
        return;
      case OptionId::steam_p2p_bridge:
        options.steam_p2p_bridge = value;
        return;
      case OptionId::port:
        options.port = parse_port(value);
        return;
      case OptionId::steam_p2p_port: {
        std::optional<long long> number = parse_integer(value);
        if (!number) throw ArgumentTypeError("invalid int value: '" + value + "'");
        if (*number < 0 || *number > 999) {
          throw ArgumentTypeError("invalid choice: " + std::string(strip_blanks(value)) +
                                  " (choose from 0..999)");
        }
        options.steam_p2p_port = static_cast<int>(*number);
        return;
      }
      default:
        return;
    }
  } catch (const ArgumentTypeError& error) {
    // The parser catches only ArgumentError, so the conversion is needed for the message to reach
    // the user, as in "argument --port: port must be an integer".
    throw ArgumentError("argument " + std::string(spec.name) + ": " + error.what());
  }
}

void apply_switch(CliOptions& options, OptionId id) {
  switch (id) {
    case OptionId::version:
      options.version = true;
      break;
    case OptionId::check:
      options.check = true;
      break;
    case OptionId::update:
      options.update = true;
      break;
    case OptionId::control_stdin:
      options.control_stdin = true;
      break;
    case OptionId::steam_p2p:
      options.steam_p2p = true;
      break;
    case OptionId::steam_p2p_private:
      options.steam_p2p_private = true;
      break;
    default:
      break;
  }
}

// Matches whole names only, so "--ver" is unknown. The pointer refers into the constant table,
// which lets the parser compare options by address.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : OPTIONS)
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace

// " +8080 " gives 8080. A number too big for long long arrives clamped and so gets the range
// message.
int parse_port(std::string_view text) {
  std::optional<long long> port = parse_integer(text);
  if (!port) throw ArgumentTypeError("port must be an integer");
  if (*port < 1 || *port > 65535) throw ArgumentTypeError("port must be between 1 and 65535");
  return static_cast<int>(*port);
}

// The exclusive actions form one bracketed group joined by bars, which is a single part and never
// split across lines; each other option is a part of its own.
std::string usage_text() {
  std::vector<std::string> parts{"[-h]"};
  std::string group = "[";
  for (const OptionSpec& spec : OPTIONS) {
    if (!spec.exclusive) continue;
    if (group.size() > 1) group += " | ";
    group += invocation(spec);
  }
  parts.push_back(group + "]");
  for (const OptionSpec& spec : OPTIONS) {
    if (!spec.exclusive) parts.push_back("[" + invocation(spec) + "]");
  }
  const std::string prefix = "usage: ";
  const std::string indent(prefix.size() + PROGRAM_NAME.size() + 1, ' ');
  std::vector<std::string> lines;
  std::string line = prefix + std::string(PROGRAM_NAME);
  for (const std::string& part : parts) {
    // The indent is 7 + 11 + 1 = 19 characters. A line holding only the program name or only the
    // indent has 18, so the second test keeps an overlong part from leaving such a line behind.
    if (line.size() + 1 + part.size() > TEXT_WIDTH && line.size() > indent.size()) {
      lines.push_back(line);
      // One space short, because the append below adds the separator.
      line = indent.substr(0, indent.size() - 1);
    }
    (line += ' ') += part;
  }
  lines.push_back(line);
  std::string text;
  for (const std::string& l : lines) (text += l) += '\n';
  return text;
}

std::string help_text() {
  std::string text = usage_text();
  text += '\n';
  for (const std::string& line : wrap_words(PROGRAM_DESCRIPTION, TEXT_WIDTH)) (text += line) += '\n';
  text += "\noptions:\n";
  auto add = [&](const std::string& head, std::string_view help) {
    std::string row = "  " + head;
    std::vector<std::string> lines = wrap_words(help, TEXT_WIDTH - HELP_POSITION);
    // Two spaces must separate the option from its help, so heads of up to 20 characters share the
    // row. "--steam-p2p-port 0..999" has 23 and pushes its help to the next line.
    if (row.size() + 2 <= HELP_POSITION) {
      row.resize(HELP_POSITION, ' ');
    } else {
      (row += '\n').append(HELP_POSITION, ' ');
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) row.append("\n").append(HELP_POSITION, ' ');
      row += lines[i];
    }
    (text += row) += '\n';
  };
  add("-h, --help", "show this help message and exit");
  for (const OptionSpec& spec : OPTIONS) add(invocation(spec), spec.help);
  return text;
}

// An empty exit_status means the program should run. Check it before using the options, since
// those set before an error remain in the result.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  std::vector<std::string> extras;
  const OptionSpec* exclusive_seen = nullptr;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      if (token == "--") {
        // No positional arguments exist, so whatever follows "--" ends up in the unrecognized
        // list.
        extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      if (token.size() < 2 || token[0] != '-' || looks_like_negative_number(token)) {
        extras.push_back(token);
        continue;
      }
      std::string name = token;
      std::optional<std::string> explicit_value;
      // Splits at the first equals sign: "--config=a=b" gives "a=b", and "--config=" gives an
      // empty value, which still counts as given.
      if (size_t eq = token.find('='); token.starts_with("--") && eq != std::string::npos) {
        name = token.substr(0, eq);
        explicit_value = token.substr(eq + 1);
      }
      if (name == "-h" || name == "--help") {
        if (explicit_value)
          throw ArgumentError("argument -h/--help: ignored explicit argument '" + *explicit_value + "'");
        // Help returns at once, so it wins over unknown tokens already collected and over errors
        // further right, but not over an error already thrown.
        parsed.out_text = help_text();
        parsed.exit_status = 0;
        return parsed;
      }
      const OptionSpec* spec = find_option(name);
      // An unknown option does not stop the parse, so one message can name several. A value
      // written after it as a separate token is judged on its own.
      if (spec == nullptr) {
        extras.push_back(token);
        continue;
      }
      if (spec->exclusive) {
        // Repeating the same action is allowed; "--check --update" fails and names both.
        if (exclusive_seen != nullptr && exclusive_seen != spec) {
          throw ArgumentError("argument " + std::string(spec->name) + ": not allowed with argument " +
                              std::string(exclusive_seen->name));
        }
        exclusive_seen = spec;
      }
      if (spec->metavar.empty()) {
        if (explicit_value) {
          throw ArgumentError("argument " + std::string(spec->name) + ": ignored explicit argument '" +
                              *explicit_value + "'");
        }
        apply_switch(parsed.options, spec->id);
        continue;
      }
      if (!explicit_value) {
        bool has_next = i + 1 < args.size();
        const std::string* next = has_next ? &args[i + 1] : nullptr;
        // A following token that looks like an option is not taken as the value, but a negative
        // number is: "--port -5" reaches the range check and gets its clearer message.
        bool next_is_value = next != nullptr && (next->empty() || (*next)[0] != '-' || *next == "-" ||
                                                 looks_like_negative_number(*next));
        if (!next_is_value)
          throw ArgumentError("argument " + std::string(spec->name) + ": expected one argument");
        explicit_value = *next;
        // Skips the token just used as the value.
        ++i;
      }
      apply_value(parsed.options, *spec, *explicit_value);
    }
    if (!extras.empty()) {
      std::string joined;
      for (const std::string& extra : extras) {
        if (!joined.empty()) joined += ' ';
        joined += extra;
      }
      throw ArgumentError("unrecognized arguments: " + joined);
    }
  } catch (const ArgumentError& error) {
    parsed.err_text = usage_text() + std::string(PROGRAM_NAME) + ": error: " + error.what() + "\n";
    parsed.exit_status = 2;
  }
  return parsed;
}

// A parse that ended fills just one of the two texts; the empty one writes nothing.
int finish_command_line(const std::string& out_text, const std::string& err_text, int exit_status) {
  // As the program's other lines: never waiting on the console, whose end
  // of the process gives a full one its bounded time.
  for (const auto& [fd, text] : {std::pair{STDOUT_FILENO, &out_text}, std::pair{STDERR_FILENO, &err_text}}) {
    if (text->empty()) continue;
    write_console_line(fd, text->ends_with('\n') ? std::string_view(*text).substr(0, text->size() - 1)
                                                 : std::string_view(*text));
  }
  return exit_status;
}

}  // namespace tf
