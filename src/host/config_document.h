#pragma once

// The desktop host's one in-memory copy of config.toml. Both settings pages
// edit it; it renders back byte for byte except the values that were changed,
// turns the file's own comments into help for every key, and saves only what
// the server's own loader accepts.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/config_value.h"

namespace tf::host {

class TomlEditText;

inline constexpr std::string_view RESTART_NOTE = "Applies the next time the server starts.";

// The keys that hold UDP ports, as (section, key).
inline constexpr std::pair<std::string_view, std::string_view> PORT_KEYS[] = {
    {"server", "port"}, {"steam", "query_port"}, {"steam", "steam_port"}};

// (section, key) -> the texts offered as fixed choices, in order.
using EnumTable = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
extern const EnumTable STATIC_ENUMS;

struct KeyChoice {
  std::string label;  // shown
  ConfigValue value;  // stored
};

// One editable key as the Advanced page shows it.
struct KeySpec {
  std::string section;  // dotted, "bots" or "modes.tdm"
  std::string key;
  std::string kind;  // "bool", "int", "float", "str", "list", "table" or "enum"
  std::string description;
  std::string group;
  std::string inline_note;  // the comment at the end of the key's own line
  std::vector<KeyChoice> choices;
  bool optional = false;  // only a commented-out example in the file
  std::optional<ConfigValue> example;

  std::string help_text() const;
};

struct SectionSpec {
  std::string name;
  std::string description;
  std::vector<KeySpec> keys;

  std::string title() const;
};

struct ValidationResult {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  std::shared_ptr<const ServerConfig> config;  // set when ok
};

// What the comments of the file say about one key.
struct KeyComment {
  std::string description;
  std::string group;
  bool optional = false;
  std::optional<ConfigValue> example;
};

class ConfigDocument {
 public:
  // Throws std::invalid_argument ("TOML syntax error: ...") for bad TOML.
  explicit ConfigDocument(std::string text, std::optional<std::filesystem::path> path = std::nullopt);
  ~ConfigDocument();
  ConfigDocument(ConfigDocument&&) noexcept;
  ConfigDocument& operator=(ConfigDocument&&) noexcept;

  // Reads the file byte for byte; a missing or unreadable file throws
  // std::filesystem::filesystem_error, bad TOML std::invalid_argument.
  static ConfigDocument load(const std::filesystem::path& path);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::string& original_text() const { return original_text_; }
  const std::string& text() const;
  bool dirty() const { return text() != original_text_; }

  bool has(std::string_view section, std::string_view key) const;
  std::optional<ConfigValue> get(std::string_view section, std::string_view key) const;
  ConfigValue get(std::string_view section, std::string_view key, ConfigValue fallback) const;

  // Creates the missing tables of the path, then assigns the value unless the
  // key holds an equal value of the same type. Throws std::invalid_argument
  // when the path crosses a value or the key is a table with its own header.
  void set(std::string_view section, std::string_view key, const ConfigValue& value);
  // Deletes a present key with its line; a table written with its own
  // header is refused with std::invalid_argument.
  void remove(std::string_view section, std::string_view key);

  std::vector<std::string> section_names() const;
  std::vector<SectionSpec> describe(const EnumTable* extra_enums = nullptr) const;
  // Resets one section to the values of `defaults`; returns the keys changed.
  std::vector<std::string> restore_section(std::string_view section, const ConfigDocument& defaults);

  // Validates the text (the given one, else text() taken once) and replaces
  // the file with it atomically. A refused text writes nothing and is
  // returned as the result; a failure to write throws and leaves the file.
  ValidationResult save(const std::optional<std::filesystem::path>& target = std::nullopt,
                        const std::optional<std::filesystem::path>& maps_dir = std::nullopt,
                        const std::optional<std::string>& text = std::nullopt);

  // Makes `text`, which a save wrote to `destination` elsewhere (a worker
  // saving a copy), the baseline that dirty() compares against.
  void mark_saved(std::string text, std::filesystem::path destination) {
    original_text_ = std::move(text);
    path_ = std::move(destination);
  }

  const std::map<std::string, std::string>& section_descriptions() const { return section_descriptions_; }
  const KeyComment* comment(std::string_view section, std::string_view key) const;

 private:
  void read_comments(std::string_view text);

  std::optional<std::filesystem::path> path_;
  std::string original_text_;
  std::unique_ptr<TomlEditText> edit_;
  std::map<std::string, std::string> section_descriptions_;
  std::map<std::pair<std::string, std::string>, KeyComment> comments_;
  std::vector<std::pair<std::string, std::string>> example_order_;  // first appearance
};

// Equality as an operator reads it: booleans and numbers compare by value,
// tables by their keys whatever their order.
bool loose_equal(const ConfigValue& a, const ConfigValue& b);
// Keys whose values are secrets: every key named `password`, and the keys
// the server never quotes. `section` is dotted.
bool is_secret_key(std::string_view section, std::string_view key);

// "bool", "int", "float", "str", "list" or "table"; dates and times are "str".
std::string kind_of(const ConfigValue& value);
// The TOML literal written after a key's equals sign.
std::string format_toml_value(const ConfigValue& value);
// The value of a one-line TOML document "value = <text>"; throws
// std::invalid_argument "not a valid TOML value: '<text>'".
ConfigValue parse_toml_value(std::string_view text);
// A widget's input in the TOML type of the key; throws std::invalid_argument
// with the sentence the page shows.
ConfigValue coerce(const KeySpec& spec, const ConfigValue& raw);
ConfigValue coerce(const KeySpec& spec, std::string_view raw);

// The server's verdict on a configuration text, as the host shows it.
ValidationResult validate_text(std::string_view text,
                               const std::optional<std::filesystem::path>& maps_dir = std::nullopt);

// The first candidate that is a file and loads; nullopt when none does.
std::optional<ConfigDocument> load_defaults(const std::vector<std::filesystem::path>& candidates);

// The text with the value of every key named `password`, and of every other
// key the server keeps secret, replaced by an empty text.
std::string blank_config_secrets(std::string_view text);
// Writes the first-start copy of the configuration that restoring a section
// falls back to: owner-only (0600), secrets blanked, never over an existing
// snapshot. False when one exists. Text that is not TOML throws
// std::invalid_argument; a failure to write throws std::system_error (or
// std::filesystem::filesystem_error for the folder) and leaves nothing behind.
bool write_defaults_snapshot(std::string_view config_text, const std::filesystem::path& snapshot);

}  // namespace tf::host
