// The commented example config.toml, written from the key table so that the
// shipped file can never drift from what the loader reads.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/pyfmt.h"
#include "runtime/config_schema.h"

namespace tf {

namespace {

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string literal_of(const ConfigKey& key, ServerConfig& defaults) {
  // One overload per kind of field binding; std::visit does not compile if a new kind is left
  // without one.
  struct Writer {
    ServerConfig& c;
    // A key bound to no field has no value to print, so its row needs an example; otherwise the
    // line would end after the equals sign.
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(BindBool f) const { return f(c) ? "true" : "false"; }
    std::string operator()(BindInt f) const { return fmt::format("{}", f(c)); }
    std::string operator()(BindInt64 f) const { return fmt::format("{}", f(c)); }
    std::string operator()(BindUInt64 f) const { return fmt::format("{}", f(c)); }
    std::string operator()(BindLongLong f) const { return fmt::format("{}", f(c)); }
    // Keeps the decimal point of a whole number, 10.0 and not 10, so that TOML reads a float.
    std::string operator()(BindDouble f) const { return py_float_repr(f(c)); }
    std::string operator()(BindText f) const { return toml_string(f(c)); }
    std::string operator()(BindRgb f) const { return fmt::format("[{}, {}, {}]", f(c)[0], f(c)[1], f(c)[2]); }
    std::string operator()(BindTextList f) const {
      const std::vector<std::string>& items = f(c);
      if (items.empty()) return "[]";
      std::string out = "[\n";
      for (const std::string& item : items) out += "  " + toml_string(item) + ",\n";
      return out + "]";
    }
    std::string operator()(BindIntList f) const { return fmt::format("[{}]", fmt::join(f(c), ", ")); }
  };
  return std::visit(Writer{defaults}, key.field);
}

std::string range_note(const ConfigKey& key) {
  if (!key.choices.empty()) return fmt::format(" (one of: {})", fmt::join(key.choices, ", "));
  // Each end is chosen by itself: `min` goes before `hold_min`, `max` before `hold_max`. A `min`
  // of 1 with a `hold_max` of 60 reads " (1..60)".
  const std::optional<double> low = key.min ? key.min : key.hold_min;
  const std::optional<double> high = key.max ? key.max : key.hold_max;
  // These test whether a bound is present, not its value, so a bound of 0 is still printed.
  if (low && high) return fmt::format(" ({}..{})", config_bound_text(*low), config_bound_text(*high));
  if (low) return fmt::format(" (at least {})", config_bound_text(*low));
  if (high) return fmt::format(" (at most {})", config_bound_text(*high));
  return {};
}

constexpr std::string_view HEADER =
    "# Tumbleforge server configuration.\n"
    "#\n"
    "# Read once at start; changes apply at the next start. Numbers outside their\n"
    "# range are brought into it; a value that cannot be used stops the start with\n"
    "# a message naming the key. Lines starting with # are examples or notes.\n";

constexpr std::string_view GAME_RULES_EXAMPLE =
    "# RULE_RESPAWN_TIMES = 5\n"
    "# one_hit_kill = false\n";

constexpr std::string_view MODES_EXAMPLE =
    "# [modes.tdm]\n"
    "# time_limit = 900\n"
    "# score_limit = 200\n";

}  // namespace

std::string example_config_toml(const ServerConfig& values) {
  // The bindings take a mutable ServerConfig, so they work on a copy of the const argument.
  ServerConfig defaults = values;
  std::string out(HEADER);
  for (const ConfigSection& section : config_sections_in_file_order()) {
    const std::vector<const ConfigKey*> keys = config_keys_of(section.name);
    // A keyed section whose keys are all retired is left out whole, header included; a section
    // without fixed keys always appears.
    const bool shown = !section.keyed ||
                       std::any_of(keys.begin(), keys.end(), [](const ConfigKey* k) { return !k->retired; });
    if (!shown) continue;
    out += '\n';
    if (!section.doc.empty()) out += fmt::format("# {}\n", section.doc);
    // Modes are subtables such as [modes.tdm], so only the commented sample is written, with no
    // [modes] header.
    if (section.name == "modes") {
      out += MODES_EXAMPLE;
      continue;
    }
    out += fmt::format("[{}]\n", section.name);
    // Placed under the table header, so that a line whose # is removed lands in [game_rules].
    if (section.name == "game_rules") out += GAME_RULES_EXAMPLE;
    for (const ConfigKey* key : keys) {
      if (key->retired) continue;
      out += fmt::format("# {}{}\n", key->doc, range_note(*key));
      if (!key->example.empty()) {
        out += fmt::format("# {} = {}\n", key->key, key->example);
      } else {
        out += fmt::format("{} = {}\n", key->key, literal_of(*key, defaults));
      }
    }
  }
  return out;
}

}  // namespace tf
