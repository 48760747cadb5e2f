/*
 * Turns an argument list into option values and switches, or into a finished answer holding an
 * exit status and text; nothing here prints or exits. Parsing walks the tokens once and resolves
 * each long option by exact name or prefix against the table. Argument errors travel as one
 * internal exception, which the parser turns into status 2 and a usage message. Usage and help are
 * built from that same table, in its order.
 */
#include "runtime/variant_cli.h"

#include <stdexcept>

#include "runtime/cli.h"

namespace tf {

namespace {

// The column where help texts begin. Two spaces must fit before it, so a head of up to 22
// characters shares its line with the help.
constexpr std::size_t HELP_COLUMN = 24;

// A type of its own, so that parse catches just its argument errors; any other exception, from a
// value check for example, reaches the caller.
class VariantArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tells "-5", which may be an option's value, from "-x". The caller has already seen the leading
// dash.
bool starts_with_digit(std::string_view token) {
  return token.size() > 1 && token[1] >= '0' && token[1] <= '9';
}

}  // namespace

// An option that was not given yields nullopt, while "--name=" yields an empty string.
std::optional<std::string> VariantArguments::value(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

// Program and description are copied, but the options hold string_views, so the text behind them
// must outlive this object.
VariantCommandLine::VariantCommandLine(std::string_view program, std::string_view description,
                                       std::vector<VariantOption> options)
    : program_(program), description_(description), options_(std::move(options)) {}

std::string VariantCommandLine::usage_text() const {
  std::string text = "usage: " + program_ + " [-h]";
  // The inner loop advances i. Only neighbours with the same non-zero group merge, as in "[--a |
  // --b X]", so a group's options must stand together in the table.
  for (std::size_t i = 0; i < options_.size();) {
    const int group = options_[i].group;
    std::string item;
    do {
      if (!item.empty()) item += " | ";
      item += std::string(options_[i].name);
      if (!options_[i].metavar.empty()) item += " " + std::string(options_[i].metavar);
      ++i;
    } while (group != 0 && i < options_.size() && options_[i].group == group);
    text += " [" + item + "]";
  }
  return text + "\n";
}

std::string VariantCommandLine::help_text() const {
  std::string text = usage_text() + "\n" + description_ + "\n\noptions:\n";
  // "  -h, --help" has 12 characters and gets 12 spaces of padding; a head over 22 characters puts
  // its help on the next line.
  auto row = [&text](const std::string& head, std::string_view help) {
    if (help.empty()) {
      text += head + "\n";
    } else if (head.size() + 2 <= HELP_COLUMN) {
      text += head + std::string(HELP_COLUMN - head.size(), ' ') + std::string(help) + "\n";
    } else {
      text += head + "\n" + std::string(HELP_COLUMN, ' ') + std::string(help) + "\n";
    }
  };
  row("  -h, --help", "show this help message and exit");
  for (const VariantOption& option : options_) {
    std::string head = "  " + std::string(option.name);
    if (!option.metavar.empty()) head += " " + std::string(option.metavar);
    row(head, option.help);
  }
  return text;
}

// Exact names are tried first, so "--map" stays usable beside "--map-size". Returns null when
// nothing matches and throws when a prefix fits several; the pointer leads into options_.
const VariantOption* VariantCommandLine::find(std::string_view name) const {
  for (const VariantOption& option : options_)
    if (option.name == name) return &option;
  // A unique prefix of a long option, as the familiar parsers accept.
  const VariantOption* found = nullptr;
  // A bare "--", as left by "--=x", would otherwise be a prefix of every long option.
  if (name.size() > 2) {
    for (const VariantOption& option : options_) {
      if (option.name.substr(0, name.size()) != name) continue;
      if (found != nullptr) throw VariantArgumentError("ambiguous option: " + std::string(name));
      found = &option;
    }
  }
  return found;
}

VariantArguments VariantCommandLine::parse(const std::vector<std::string>& args,
                                           const ValueCheck& check) const {
  VariantArguments result;
  try {
    std::vector<std::string> unknown;
    std::map<int, const VariantOption*> chosen;  // group -> the option given
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& token = args[i];
      // Checked ahead of the table, so "--he" means help even if an option begins that way.
      // Whatever was gathered so far is dropped, unknown tokens included.
      if (token == "-h" || token == "--help" ||
          (token.size() > 3 && std::string_view("--help").starts_with(token))) {
        result = VariantArguments{};
        result.exit_status = 0;
        result.out_text = help_text();
        return result;
      }
      if (token.size() < 3 || token.compare(0, 2, "--") != 0) {
        unknown.push_back(token);
        continue;
      }
      const std::size_t equals = token.find('=');
      const VariantOption* option = find(token.substr(0, equals));
      if (option == nullptr) {
        unknown.push_back(token);
        continue;
      }
      // The table's full name is the key, so a shortened "--po=1" is stored under "--port".
      const std::string name(option->name);
      if (option->group != 0) {
        const VariantOption*& slot = chosen[option->group];
        // Repeating the same option is allowed; only a different one from its group is refused.
        if (slot != nullptr && slot != option) {
          throw VariantArgumentError("argument " + name + ": not allowed with argument " +
                                     std::string(slot->name));
        }
        slot = option;
      }
      if (option->metavar.empty()) {
        if (equals != std::string::npos) {
          throw VariantArgumentError("argument " + name + ": ignored explicit argument '" +
                                     token.substr(equals + 1) + "'");
        }
        result.switches.insert(name);
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        value = token.substr(equals + 1);
      } else {
        // A lone "-", an empty token and "-5" are accepted as values; "-x" counts as a missing
        // one.
        if (i + 1 >= args.size() ||
            (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !starts_with_digit(args[i + 1]))) {
          throw VariantArgumentError("argument " + name + ": expected one argument");
        }
        value = args[++i];
      }
      if (check) {
        try {
          check(name, value);
        } catch (const ArgumentTypeError& error) {
          throw VariantArgumentError("argument " + name + ": " + error.what());
        }
      }
      result.values[name] = std::move(value);
    }
    // Raised only after the loop, so one message names every unknown token, and help or another
    // error takes precedence.
    if (!unknown.empty()) {
      std::string list;
      for (const std::string& token : unknown) list += (list.empty() ? "" : " ") + token;
      throw VariantArgumentError("unrecognized arguments: " + list);
    }
  } catch (const VariantArgumentError& error) {
    // Drops values parsed before the error, so the caller never sees a partial result.
    result = VariantArguments{};
    result.exit_status = 2;
    result.err_text = usage_text() + program_ + ": error: " + error.what() + "\n";
  }
  return result;
}

}  // namespace tf
