#pragma once

// The Match Lobby game rules: one catalogue of 102 rules under their stable
// "RULE_" names, the coercion that validates configured values against each
// rule's choices, and GameRules, the resolved values of one server.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tf {

// A rule value keeps its catalogue type: a boolean, an integer or a float.
using RuleValue = std::variant<bool, std::int64_t, double>;
// What configuration may hand to apply(): a rule value or a text to coerce.
using RuleInput = std::variant<bool, std::int64_t, double, std::string>;

struct RuleDefinition {
  std::string key;       // "RULE_" and upper-case words
  std::string category;  // GENERAL, CLASSES, EQUIPMENT, WEAPONS or a mode code
  RuleValue default_value;
  std::vector<RuleValue> choices;  // the only accepted values, in menu order
  std::vector<std::string> modes;  // empty: a rule of every mode
  std::optional<int> tool_id;
  std::optional<int> class_id;
  bool menu_visible = true;

  // The key without "RULE_", in lower case; configuration accepts it as an alias.
  std::string config_key() const;
};

// A configured rule that is unknown or has no acceptable value.
class GameRuleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// RULE_DEFINITIONS in catalogue order.
const std::vector<RuleDefinition>& rule_definitions();
// The definition of an exact catalogue key; nullptr for any other text.
const RuleDefinition* find_rule_definition(std::string_view key);
// CLASS_RULE_IDS and TOOL_RULE_IDS, in catalogue order.
const std::vector<std::pair<std::string, int>>& class_rule_ids();
const std::vector<std::pair<std::string, int>>& tool_rule_ids();

// The literal form of a value as refusals print it: "True", "3", "0.5", "1.0".
std::string rule_value_repr(const RuleValue& value);
// False for false, 0 and 0.0; true otherwise.
bool rule_value_truth(const RuleValue& value);

// The stored form of a configured value, or GameRuleError with the sentence
// "<KEY> must be one of <choices>; received <value>".
RuleValue coerce_rule_value(const RuleDefinition& definition, const RuleInput& input);

class GameRules {
 public:
  std::map<std::string, RuleValue> values;
  std::set<std::string> explicit_keys;  // keys that configuration named

  // Every rule at its Match Lobby default.
  static GameRules retail_defaults();
  // The retail defaults with respawn time 5 and spawn protection 0.0.
  static GameRules server_defaults();

  // Validates and applies a [game_rules] table in its order; stops with
  // GameRuleError at the first bad entry, keeping the entries before it.
  void apply(const std::vector<std::pair<std::string, RuleInput>>& mapping);

  // The rule's value (its default when unset); the key is upper-cased first.
  // A key outside the catalogue is a programming error: std::out_of_range.
  RuleValue get(std::string_view key) const;
  // get() as a number: booleans count 0 and 1.
  double get_number(std::string_view key) const;
  bool enabled(std::string_view key) const;

  // True when every rule mapped to the tool (or class) is enabled, and for
  // one without a rule.
  bool is_tool_enabled(int tool_id) const;
  bool is_class_enabled(int class_id) const;
  // Ascending ids whose rule is off.
  std::vector<int> disabled_tools() const;
  // Hidden from the class menu and from every loadout: the disabled tools.
  std::vector<int> selection_disabled_tools() const;
  std::vector<int> disabled_classes() const;
};

// The configuration's rules when it has them; otherwise the (immutable)
// server defaults. Every domain reads rules through this.
const GameRules& get_rules(const GameRules* configured);

template <class Config>
auto get_rules(const Config& config) -> decltype(get_rules(&config.game_rules)) {
  return get_rules(&config.game_rules);
}
// A configuration whose rules may be absent.
template <class Config>
auto get_rules(const Config& config) -> decltype(get_rules(&*config.game_rules)) {
  return get_rules(config.game_rules ? &*config.game_rules : nullptr);
}

}  // namespace tf
