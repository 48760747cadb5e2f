#pragma once

// The Console tab's quick commands and the check that keeps it from sending
// a line the server's console channel would refuse.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::host {

struct PaletteEntry {
  std::string label;
  std::string command_template;     // the command line with "{field}" placeholders
  std::vector<std::string> fields;  // the placeholders, in the order they appear
  std::string help;
  std::string category;

  // The first word of the template.
  std::string command() const;
};

// The 23 quick commands, in the order the palette shows them.
extern const std::vector<PaletteEntry> PALETTE;

// First words the console also accepts: aliases of commands of its list.
extern const std::vector<std::string_view> COMMAND_ALIASES;

using FieldValues = std::map<std::string, std::string, std::less<>>;

// Why the values cannot fill the entry, or none: a value that would change
// where the command's arguments fall (white space in any field but the last,
// which takes the rest of the line; a field left empty before a filled one)
// or that holds control characters.
std::optional<std::string> fill_problem(const PaletteEntry& entry, const FieldValues& values);

// The template with each field replaced by its trimmed value (empty when
// none is given), white space collapsed; none when `fill_problem` has a reason.
std::optional<std::string> fill(const PaletteEntry& entry, const FieldValues& values);

// Why the typed line cannot be sent to the console, or none.
std::optional<std::string> validate_command(std::string_view text);

}  // namespace tf::host
