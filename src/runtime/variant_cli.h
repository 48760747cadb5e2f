#pragma once

// The command line of a launch variant (the tutorial and map-creator hosts):
// a table of long options, parsed in the familiar "usage: ... / prog: error:
// ..." shape with -h/--help, unique prefixes, "--name=value", mutually
// exclusive groups and a per-option value check.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

struct VariantOption {
  std::string_view name;     // "--port"
  std::string_view metavar;  // empty for a switch
  std::string_view help;     // empty: the option is listed without a text
  int group = 0;             // options sharing a non-zero group exclude each other
};

// Options as given, or a finished answer (help or an argument error) with its
// texts and exit status.
struct VariantArguments {
  std::map<std::string, std::string, std::less<>> values;  // option -> its last value
  std::set<std::string, std::less<>> switches;
  std::optional<int> exit_status;
  std::string out_text;
  std::string err_text;

  bool has(std::string_view name) const { return switches.contains(name); }
  std::optional<std::string> value(std::string_view name) const;
};

class VariantCommandLine {
 public:
  // Checks one value (throws ArgumentTypeError, whose text follows "argument --x: ").
  using ValueCheck = std::function<void(std::string_view option, const std::string& value)>;

  VariantCommandLine(std::string_view program, std::string_view description,
                     std::vector<VariantOption> options);

  // args excludes the program name.
  VariantArguments parse(const std::vector<std::string>& args, const ValueCheck& check = nullptr) const;
  std::string usage_text() const;
  std::string help_text() const;

 private:
  const VariantOption* find(std::string_view name) const;

  std::string program_;
  std::string description_;
  std::vector<VariantOption> options_;
};

}  // namespace tf
