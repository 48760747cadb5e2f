#pragma once

// The declarative key table behind load_config(): every key of config.toml
// with its section, field, kind, range and refusal. Loading, clamping, the
// unknown-key warnings and the example config.toml all come from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/log_limit.h"
#include "runtime/config.h"

namespace tf {

struct ConfigLoad;
struct ConfigKey;

using BindBool = bool& (*)(ServerConfig&);
using BindInt = int& (*)(ServerConfig&);
using BindInt64 = std::int64_t& (*)(ServerConfig&);
using BindUInt64 = std::uint64_t& (*)(ServerConfig&);
using BindLongLong = long long& (*)(ServerConfig&);
using BindDouble = double& (*)(ServerConfig&);
using BindText = std::string& (*)(ServerConfig&);
using BindRgb = Rgb& (*)(ServerConfig&);
using BindTextList = std::vector<std::string>& (*)(ServerConfig&);
using BindIntList = std::vector<int>& (*)(ServerConfig&);
using FieldBinding = std::variant<std::monostate, BindBool, BindInt, BindInt64, BindUInt64, BindLongLong,
                                  BindDouble, BindText, BindRgb, BindTextList, BindIntList>;

// Reads one present key in place of the generic reading.
using KeyHandler = void (*)(const ConfigKey& key, const ConfigValue& value, ServerConfig& config,
                            ConfigLoad& load);
// Runs once per present section, before or after its keys.
using SectionHook = void (*)(const ConfigValue& section, ServerConfig& config, ConfigLoad& load);

enum class RangeMode {
  clamp,   // out-of-range values are brought into range
  refuse,  // out-of-range values stop loading
};

enum class OtherChoice {
  keep_default,  // an unrecognised word leaves the field as it was
  refuse,        // an unrecognised word stops loading
};

// The largest number a setting holds where the file format sets no ceiling:
// as seconds it stays exact on the wall clock, whole it fits an int, and
// in nanoseconds it fits 64 bits.
inline constexpr double LARGEST_SETTING = 1e9;

struct ConfigKey {
  std::string_view section;
  std::string_view key;
  FieldBinding field;
  KeyHandler handler = nullptr;
  // The range the file format promises: clamped silently or refused.
  std::optional<double> min;
  std::optional<double> max;
  // Where the reader of the field stops, on a side the range leaves open: a
  // value past it is brought to it with one warning naming the key. The
  // field's own type is always such a limit.
  std::optional<double> hold_min;
  std::optional<double> hold_max;
  RangeMode range_mode = RangeMode::clamp;
  std::string_view range_sentence;  // refusal for RangeMode::refuse; generic when empty
  bool trim = false;
  bool lower = false;
  bool text_from_scalar = false;  // numbers become their text form
  std::vector<std::string_view> choices;
  OtherChoice other_choice = OtherChoice::keep_default;
  std::string_view choice_sentence;
  bool retired = false;  // read but without effect; the example leaves it out
  bool secret = false;   // never quoted in any message
  std::string_view doc;
  std::string_view example;  // for keys whose default is not written as a literal

  std::string dotted() const;
};

enum class NotTable {
  refuse,           // "<section> must be a TOML table"
  refuse_nonempty,  // refused unless an empty value
  ignore,
};

struct ConfigSection {
  std::string_view name;
  NotTable not_table = NotTable::refuse;
  SectionHook before = nullptr;
  SectionHook after = nullptr;
  bool keyed = true;  // read key by key from the table; false: the hooks read it all
  std::string_view doc;
};

// A logger of the loader: a warning goes to the report of the load_config()
// call running on this thread when that call asked for one, else to the log.
class ConfigLog {
 public:
  explicit ConfigLog(std::string_view logger_name);

  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... args) const {
    warn(fmt::format(f, std::forward<A>(args)...));
  }
  void warn(std::string message) const;

 private:
  Logger* logger_;
};

// The state of one load; lives only for the call.
struct ConfigLoad {
  std::string path;  // as passed to load_config, for messages
  const ConfigLog* module_log = nullptr;
  const ConfigLog* admin_log = nullptr;
  bool respawn_rule_named = false;
  bool fall_rule_named = false;
  std::optional<std::int64_t> steam_port;
  std::optional<std::int64_t> steam_query_port;
};

// After a tally of one kind of warning: one line saying how many more there
// were, "<where>... and N more <what> are ignored".
void warn_held_back(const WarningTally& tally, std::string_view where, std::string_view what,
                    ConfigLoad& load);

// What one key of a [modes.<code>] overlay holds, as the mode reads it.
enum class ModeSettingKind {
  number,  // a number; true and false count as 1 and 0
  whole,   // the same, truncated to an int by the mode
  truth,   // true, false or a number (0 is false)
  text,    // read and checked by the mode itself
};

// One overlay key a mode reads. `min` and `max` are what the mode can use
// (a whole number defaults to the int range, a number to LARGEST_SETTING
// either way); a value past them is brought to them with one warning.
struct ModeSettingKey {
  std::string_view mode;  // canonical mode code
  std::string_view key;
  ModeSettingKind kind = ModeSettingKind::number;
  std::optional<double> min;
  std::optional<double> max;
  // 0 (or false) hands the setting to the game rule or the mode's default,
  // so it is kept as written rather than raised to `min`.
  bool zero_defers = false;
};

// Every overlay key of every mode, grouped by mode.
std::span<const ModeSettingKey> mode_setting_keys();

// Every key, grouped by section in reading order within the section.
std::span<const ConfigKey> config_keys();
// Every section in the order the loader reads them.
std::span<const ConfigSection> config_sections_in_load_order();
// Every section in the order the example file shows them.
std::span<const ConfigSection> config_sections_in_file_order();
const ConfigSection* find_config_section(std::string_view name);
std::vector<const ConfigKey*> config_keys_of(std::string_view section);

// [game_rules], the tie of two rules to older [game] keys, and [modes].
void read_game_rules(const ConfigValue& section, ServerConfig& config, ConfigLoad& load);
void tie_game_rules(ServerConfig& config, ConfigLoad& load);
void read_modes(const ConfigValue& section, ServerConfig& config, ConfigLoad& load);

// The commented example config.toml, written from the table with the values
// of `values` (the defaults for the shipped file).
std::string example_config_toml(const ServerConfig& values = ServerConfig{});

// Conversions shared by the generic reading and the handlers; each throws
// ConfigError naming the key.
bool config_switch(const ConfigKey& key, const ConfigValue& value);
std::int64_t config_integer(const ConfigKey& key, const ConfigValue& value);
double config_number(const ConfigKey& key, const ConfigValue& value);
std::string config_text(const ConfigKey& key, const ConfigValue& value);
// A bound or number as messages show it: whole numbers without a point.
std::string config_bound_text(double value);
// A number read from `value` as a warning shows it: as written when it was
// written as a number, else as read (a text is never quoted).
std::string config_number_text(const ConfigValue& value, double number);
// The text form of a scalar as the operator wrote it (numbers, switches, texts).
std::optional<std::string> config_scalar_text(const ConfigValue& value);
// Reads the key into its bound field the generic way.
void read_config_key(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad& load);

}  // namespace tf
