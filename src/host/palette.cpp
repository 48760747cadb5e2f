/*
 * Holds the table of quick console commands and turns an entry plus the user's field values, or a
 * freely typed line, into something the console can take. Each entry's field list is read out of
 * its own template when the table is built. For a quick command, fill asks fill_problem for a
 * reason to refuse and only then puts the values into the template. A typed line goes through
 * validate_command, which looks at its shape and first word but not at its arguments. Problems
 * come back as message text, and an empty optional from either check means no objection.
 */
#include "host/palette.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/host_text.h"
#include "runtime/operator_console.h"

namespace tf::host {
namespace {

// Collects the text between each pair of braces from left to right, so "ban {player} {duration}
// {reason}" gives player, duration, reason. An opening brace without a closing one ends the scan.
std::vector<std::string> template_fields(std::string_view text) {
  std::vector<std::string> fields;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    fields.emplace_back(text.substr(open + 1, close - open - 1));
  }
  return fields;
}

// The fields are derived from the template here, so the two cannot drift apart when an entry is
// edited.
PaletteEntry palette_entry(const char* category, const char* label, const char* text, const char* help) {
  return PaletteEntry{label, text, template_fields(text), help, category};
}

// An absent field and a blank one both give an empty view, so callers need not tell them apart.
// The view may point into `values`, which must outlive it.
std::string_view palette_value(const FieldValues& values, const std::string& field) {
  const auto it = values.find(field);
  return it == values.end() ? std::string_view() : trim_blanks(it->second);
}

// The text without its leading slashes, then trimmed again.
std::string_view without_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

}  // namespace

// For "bots add {count}" this is "bots"; a blank template gives an empty string.
std::string PaletteEntry::command() const {
  const std::vector<std::string> words = split_words(command_template);
  return words.empty() ? std::string() : words.front();
}

// A field that may hold blanks, such as {message} or {reason}, has to come last in its template,
// because fill_problem refuses white space in the others. The table is built during static
// initialisation, so static objects in other source files must not rely on it.
const std::vector<PaletteEntry> PALETTE = {
    palette_entry("Server", "Status", "status", "Map, mode, players and uptime"),
    palette_entry("Server", "Players", "players", "Who is on which team"),
    palette_entry("Server", "Scores", "score", "Team scores"),
    palette_entry("Server", "Broadcast", "say {message}", "Announce a message to everyone"),
    palette_entry("Match", "Restart round", "restart", "Restart the current round on the same map"),
    palette_entry("Match", "End round", "endround", "End the round now (leader wins)"),
    palette_entry("Match", "Change map", "map {map}", "Switch every player to another map"),
    palette_entry("Match", "Change mode", "mode {mode}", "Switch game mode (tdm, ctf, zom...)"),
    palette_entry("Match", "Time left", "time {seconds}", "Set the remaining round time"),
    palette_entry("Match", "Balance teams", "balance", "Move dead players to even the teams"),
    palette_entry("Players", "Kick", "kick {player} {reason}", "Disconnect a player"),
    palette_entry("Players", "Ban", "ban {player} {duration} {reason}",
                  "Ban by address; duration like 30m, 2h, 1d or perma"),
    palette_entry("Players", "Unban", "unban {player}", "Lift a ban by address or name"),
    palette_entry("Players", "Ban list", "banlist", "Show active bans"),
    palette_entry("Players", "Mute", "mute {player}", "Silence a player's chat"),
    palette_entry("Players", "Unmute", "unmute {player}", "Allow a player to chat again"),
    palette_entry("Bots", "Bot status", "bots status", "Bot count and worker health"),
    palette_entry("Bots", "Add bots", "bots add {count}", "Add bots now"),
    palette_entry("Bots", "Remove bots", "bots remove {count}", "Remove bots (number or all)"),
    palette_entry("Bots", "Fill with bots", "bots fill {count}",
                  "Keep the server filled to this many players"),
    palette_entry("Bots", "Bot difficulty", "bots difficulty {level}", "casual, normal, hard or mixed"),
    palette_entry("Admin", "Anti-cheat report", "acreport", "Suspicion scores (detection only)"),
    palette_entry("Admin", "Help", "commands", "List every console command"),
};

// Entries must be lower case, since validate_command compares them with a lowered first word.
const std::vector<std::string_view> COMMAND_ALIASES = {
    "?",      "b",       "k",        "nc",       "who",       "list",     "reset",
    "scores", "endgame", "forceend", "gamemode", "changemap", "infblocks"};

// Checks the fields in template order and reports the first problem. For the ban entry with player
// "Bob", no duration and reason "spam", the answer is "Fill in the duration before the reason."
std::optional<std::string> fill_problem(const PaletteEntry& entry, const FieldValues& values) {
  std::optional<std::string> empty_before;
  for (std::size_t i = 0; i < entry.fields.size(); ++i) {
    const std::string& field = entry.fields[i];
    const std::string_view value = palette_value(values, field);
    if (has_control_chars(value)) return fmt::format("The {} cannot hold control characters.", field);
    if (value.empty()) {
      // Remembers the earliest gap only, so the message names the first field to fill in.
      if (!empty_before) empty_before = field;
      continue;
    }
    if (empty_before) return fmt::format("Fill in the {} before the {}.", *empty_before, field);
    // Only the last field takes the rest of the line; a blank in any other
    // would move the arguments after it (a name "Bob perma" as a ban's length).
    if (i + 1 < entry.fields.size() && has_white_space(value))
      return fmt::format("The {} must be a single word without blanks.", field);
  }
  // Empty fields at the end are accepted: "kick {player} {reason}" needs no reason here.
  return std::nullopt;
}

std::optional<std::string> fill(const PaletteEntry& entry, const FieldValues& values) {
  if (fill_problem(entry, values)) return std::nullopt;
  std::string text;
  std::string_view rest = entry.command_template;
  while (!rest.empty()) {
    const std::size_t open = rest.find('{');
    // When no brace opens, `close` becomes npos too, so the one test below covers both plain
    // remaining text and an unclosed brace.
    const std::size_t close = open == std::string_view::npos ? open : rest.find('}', open);
    if (close == std::string_view::npos) {
      text += rest;
      break;
    }
    text += rest.substr(0, open);
    text += palette_value(values, std::string(rest.substr(open + 1, close - open - 1)));
    rest.remove_prefix(close + 1);
  }
  // A field left empty leaves a stray blank behind, as in "kick Bob ", which is tidied here.
  return collapse_blanks(text);
}

std::optional<std::string> validate_command(std::string_view text) {
  const std::string_view command = without_slashes(trim_blanks(text));
  if (command.empty()) return "Type a command.";
  // This looks at the text as typed, so a line break that trimming took off the ends still refuses
  // the command.
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return "Commands must be a single line.";
  // Leading slashes are already gone and do not count toward the limit.
  if (count_chars(command) > MAX_COMMAND_CHARS)
    return fmt::format("Commands are limited to {} characters.", MAX_COMMAND_CHARS);
  const std::vector<std::string> words = split_words(command);
  // Only the first word is compared and its case is ignored, so "MAP x" is looked up as "map".
  const std::string name = words.empty() ? std::string() : lower_text(words.front());
  const auto known = [&](const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (!known(CONSOLE_COMMANDS) && !known(BUILTIN_COMMANDS) && !known(COMMAND_ALIASES))
    return fmt::format("Unknown console command '{}'. Type 'commands' for the list.", name);
  return std::nullopt;
}

}  // namespace tf::host
