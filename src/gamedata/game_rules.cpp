/*
 * Builds the catalogue of game rules, checks configured values against it, and answers questions
 * about rules, tools and classes. Input enters through GameRules::apply(), which finds a
 * definition by key or alias, lets coerce_rule_value() pick the matching catalogue choice, and
 * stores that choice under the catalogue key. Reads go through get(), which falls back to the
 * definition's default; the tool and class queries first walk id lists derived from the catalogue.
 * The catalogue, both id lists and the server defaults are built on first use and shared unchanged
 * afterwards.
 */
#include "gamedata/game_rules.h"

#include <algorithm>

#include "base/client_text.h"
#include "base/pyfmt.h"
#include "gamedata/enums.h"
#include "gamedata/text_forms.h"

namespace tf {
namespace {

using Choices = std::vector<RuleValue>;

Choices toggle() { return {false, true}; }

// The last value is included when the steps land on it: int_range(10, 60, 5) gives 10, 15 and so
// on up to 60. The step must be positive, or the loop would not reach its end.
Choices int_range(std::int64_t first, std::int64_t last, std::int64_t step) {
  Choices choices;
  for (std::int64_t value = first; value <= last; value += step) choices.emplace_back(value);
  return choices;
}

Choices floats(std::initializer_list<double> values) { return Choices(values.begin(), values.end()); }

// The std::int64_t parameter fixes the stored type, which matters because matches() compares types
// as well as values.
Choices ints(std::initializer_list<std::int64_t> values) { return Choices(values.begin(), values.end()); }

// Puts a boolean false ahead of the numbers, so a numeric rule can also be switched off.
// has_false_choice() then finds it, and the text "off" becomes false instead of 0.0.
Choices off_then(Choices numbers) {
  numbers.insert(numbers.begin(), false);
  return numbers;
}

// A tool given here puts the rule into tool_rule_ids(), so switching it off also disables that
// tool. Without one the rule is a plain switch.
RuleDefinition general_toggle(std::string key, bool value, std::optional<int> tool = std::nullopt) {
  return {std::move(key), "GENERAL", value, toggle(), {}, tool, std::nullopt, true};
}

RuleDefinition general(std::string key, RuleValue value, Choices choices, bool menu = true) {
  return {std::move(key), "GENERAL", value, std::move(choices), {}, std::nullopt, std::nullopt, menu};
}

RuleDefinition class_rule(std::string key, int class_id) {
  return {std::move(key), "CLASSES", true, toggle(), {}, std::nullopt, class_id, true};
}

RuleDefinition tool_rule(std::string category, std::string key, int tool_id, bool value = true, bool menu = true) {
  return {std::move(key), std::move(category), value, toggle(), {}, tool_id, std::nullopt, menu};
}

RuleDefinition mode_rule(std::string key, std::vector<std::string> modes, RuleValue value, Choices choices,
                         bool menu = true) {
  // The category is copied before modes is moved from. The list must not be empty, because front()
  // on an empty vector is undefined.
  std::string category = modes.front();
  return {std::move(key), std::move(category), value, std::move(choices), std::move(modes), std::nullopt,
          std::nullopt, menu};
}

// The order here is the catalogue order: general, classes, equipment, weapons, then modes. Lookups
// scan in this order and both id lists inherit it.
std::vector<RuleDefinition> build_catalogue() {
  std::vector<RuleDefinition> rules = {
      general_toggle("RULE_ENABLE_BLOCKS", true, BLOCK_TOOL),
      general_toggle("RULE_ENABLE_FLARE_BLOCKS", true, FLAREBLOCK_TOOL),
      general_toggle("RULE_ENABLE_PREFABS", true, PREFAB_TOOL),
      general_toggle("RULE_ENABLE_GRAVESTONES", true),
      general_toggle("RULE_ENABLE_CORPSE_EXPLOSION", true),
      general_toggle("RULE_ENABLE_SNIPER_BEAM", true),
      general_toggle("RULE_ENABLE_DEATH_CAM", true),
      general_toggle("RULE_ENABLE_MINI_MAP", true),
      general_toggle("RULE_ENABLE_SPECTATORS", true),
      general_toggle("RULE_ENABLE_FALL_ON_WATER_DAMAGE", true),
      general_toggle("RULE_ENABLE_COLOUR_PICKER", true),
      general_toggle("RULE_ONE_HIT_KILL", false),
      general_toggle("RULE_POINTS_FROM_TEABAGGING", false),
      general("RULE_RESPAWN_TIMES", std::int64_t{10}, int_range(0, 60, 5)),
      general("RULE_BLOCK_HEALTH", 1.0, floats({0.5, 1.0, 2.0})),
      general("RULE_WEAPON_DAMAGE", 1.0, floats({0.5, 1.0, 2.0})),
      general("RULE_SPAWN_PROTECTION_TIME", 3.0, floats({0.0, 1.0, 2.0, 3.0})),
      general("RULE_CHARACTER_BLOCK_WALLETS", 1.0, floats({0.5, 1.0, 2.0})),
      general("RULE_CHARACTER_SPEED", 1.0, floats({0.5, 1.0, 1.5, 2.0})),
      general("RULE_CRATES_SPAWN_TIME", std::int64_t{25}, int_range(10, 60, 5)),
      general("RULE_VOTES_REQUIRED_FOR_KICK", 0.5, floats({0.25, 0.5, 0.75}), false),

      class_rule("RULE_ENABLE_CLASS_COMMANDO", CLASS_SOLDIER),
      class_rule("RULE_ENABLE_CLASS_MARKSMAN", CLASS_SCOUT),
      class_rule("RULE_ENABLE_CLASS_MINER", CLASS_MINER),
      class_rule("RULE_ENABLE_CLASS_ENGINEER", CLASS_ENGINEER),
      class_rule("RULE_ENABLE_CLASS_ROCKETEER", CLASS_ROCKETEER),
      class_rule("RULE_ENABLE_CLASS_SPECIALIST", CLASS_SPECIALIST),
      class_rule("RULE_ENABLE_CLASS_MEDIC", CLASS_MEDIC),
  };

  static constexpr std::pair<std::string_view, int> EQUIPMENT[] = {
      {"CLASSIC_SPADE", CLASSIC_SPADE_TOOL},
      {"CLASSIC_GRENADE", CLASSIC_GRENADE_TOOL},
      {"SPADE", SPADE_TOOL},
      {"GRENADE", GRENADE_TOOL},
      {"ANTIPERSONNEL_GRENADE", ANTIPERSONNEL_GRENADE_TOOL},
      {"SNOWBLOWER", SNOWBLOWER_TOOL},
      {"PICKAXE", PICKAXE_TOOL},
      {"LANDMINE", LANDMINE_TOOL},
      {"ROCKET_TURRET", ROCKET_TURRET_TOOL},
      {"GLIDE_JETPACK", JETPACK2},
      {"JUMP_JETPACK", JETPACK_NORMAL},
      {"JETPACK", JETPACK_ENGINEER},
      {"SUPER_SPADE", SUPERSPADE_TOOL},
      {"DRILL_CANNON", DRILLGUN_TOOL},
      {"DYNAMITE", DYNAMITE_TOOL},
      {"MEDPACK", MEDPACK_TOOL},
      {"CHEMICALBOMB", CHEMICALBOMB_TOOL},
      {"RADAR_STATION", RADAR_STATION_TOOL},
      {"C4", C4_TOOL},
      {"DISGUISE", DISGUISE_TOOL},
      {"PARACHUTE_NORMAL", PARACHUTE_NORMAL},
  };
  // The parachute rule is hidden from the menu but stays in the catalogue, so configuration can
  // still set it and the tool queries still obey it.
  for (const auto& [name, tool] : EQUIPMENT) {
    rules.push_back(tool_rule("EQUIPMENT", "RULE_ENABLE_EQUIPMENT_" + std::string(name), tool, true,
                              tool != PARACHUTE_NORMAL));
  }

  static constexpr std::pair<std::string_view, int> WEAPONS[] = {
      {"KNIFE", KNIFE_TOOL},
      {"MINIGUN", MINIGUN_TOOL},
      {"RPG", RPG_TOOL},
      {"TRIPLE_BARREL_RPG", RPG2_TOOL},
      {"PISTOL", PISTOL_TOOL},
      {"SNIPER_RIFLE", SNIPER_TOOL},
      {"SNIPER_RIFLE2", SNIPER2_TOOL},
      {"RIFLE", RIFLE_TOOL},
      {"DOUBLE_BARREL_SHOTGUN", SHOTGUN2_TOOL},
      {"PUMP_ACTION_SHOTGUN", SHOTGUN_TOOL},
      {"SMG", SMG_TOOL},
      {"CLASSIC_SHOTGUN", CLASSIC_SHOTGUN_TOOL},
      {"CLASSIC_SMG", CLASSIC_SMG_TOOL},
      {"TOMMYGUN", TOMMYGUN_TOOL},
      {"SNUB_PISTOL", SNUB_PISTOL_TOOL},
      {"CROWBAR", CROWBAR_TOOL},
      {"MOLOTOV", MOLOTOV_TOOL},
      {"RIOTSTICK", RIOTSTICK_TOOL},
      {"RIOTSHIELD", RIOTSHIELD_TOOL},
      {"MACHETE", MACHETE_TOOL},
      {"AUTOPISTOL", AUTOMATIC_PISTOL_TOOL},
      {"GRENADE_LAUNCHER", GRENADE_LAUNCHER_WEAPON_TOOL},
      {"STICKY_GRENADE", STICKY_GRENADE_TOOL},
      {"MINE_LAUNCHER", MINE_LAUNCHER_TOOL},
      {"ASSAULTRIFLE", ASSAULT_RIFLE_TOOL},
      {"LIGHTMACHINEGUN", LIGHT_MACHINE_GUN_TOOL},
      {"AUTOSHOTGUN", AUTO_SHOTGUN_TOOL},
      {"BLOCKSUCKER", BLOCK_SUCKER_TOOL},
  };
  for (const auto& [name, tool] : WEAPONS) {
    // The two classic weapons are off by default and all other weapons are on, so with untouched
    // defaults disabled_tools() reports just these two tools.
    const bool classic = tool == CLASSIC_SHOTGUN_TOOL || tool == CLASSIC_SMG_TOOL;
    rules.push_back(tool_rule("WEAPONS", "RULE_ENABLE_WEAPON_" + std::string(name), tool, !classic,
                              tool != RIOTSHIELD_TOOL));
  }

  // These rules belong to both modes, but mode_rule() takes the first entry as the category, so
  // they are filed under "ctf".
  const std::vector<std::string> ctf = {"ctf", "cctf"};
  // Integer defaults are spelled std::int64_t so that they hold the same alternative as the
  // choices they must agree with.
  const std::vector<RuleDefinition> mode_rules = {
      mode_rule("RULE_TDM_SCORE_TARGET", {"tdm"}, std::int64_t{200},
                off_then(ints({5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 60, 70, 80, 90, 100, 200}))),
      mode_rule("RULE_CTF_ENABLE_SHOOT_WITH_INTEL", ctf, false, toggle()),
      mode_rule("RULE_CTF_ENABLE_INTEL_RETURN_ON_TOUCH", ctf, false, toggle()),
      mode_rule("RULE_CTF_SCORE_TARGET", ctf, std::int64_t{5}, int_range(1, 10, 1)),
      mode_rule("RULE_CTF_ENABLE_INTEL_AUTO_RETURN", ctf, true, toggle()),
      mode_rule("RULE_CTF_ENABLE_INTEL_IN_OWN_BASE_TO_SCORE", ctf, false, toggle(), false),
      mode_rule("RULE_ZOMBIE_NOOF_ROUNDS", {"zom"}, std::int64_t{3}, int_range(1, 5, 1)),
      mode_rule("RULE_NOOF_FIRST_INFECTED_ZOMBIES", {"zom"}, std::int64_t{2}, int_range(1, 5, 1)),
      mode_rule("RULE_CLASS_SPEED", {"zom"}, 1.0, floats({0.5, 1.0, 2.0})),
      mode_rule("RULE_ZOMBIE_CLASS_DAMAGE", {"zom"}, 1.0, floats({0.5, 1.0, 2.0})),
      mode_rule("RULE_VIP_NOOF_ROUNDS", {"vip"}, std::int64_t{3}, int_range(1, 5, 1)),
      mode_rule("RULE_VIP_HEALTH", {"vip"}, 1.0, floats({0.5, 1.0, 2.0})),
      mode_rule("RULE_ENABLE_SUDDEN_DEATH", {"vip"}, true, toggle()),
      mode_rule("RULE_MULTIHILL_MAX_ACTIVE_BASES", {"mh"}, std::int64_t{1}, int_range(1, 5, 1)),
      mode_rule("RULE_BASE_ACTIVE_TIME", {"mh"}, std::int64_t{240},
                ints({30, 60, 90, 120, 180, 240, 300, 360, 420, 480, 540, 600})),
      mode_rule("RULE_TC_MAX_ACTIVE_BASES", {"tc"}, std::int64_t{5}, int_range(2, 5, 1)),
      mode_rule("RULE_CAPTURE_RATE", {"tc"}, 1.0, floats({0.5, 1.0, 2.0})),
      mode_rule("RULE_DIAMOND_MAX_ACTIVE_BASES", {"dia"}, std::int64_t{1}, int_range(1, 5, 1)),
      mode_rule("RULE_DIA_SCORE_TARGET", {"dia"}, std::int64_t{15}, int_range(5, 60, 5)),
      mode_rule("RULE_MAX_ACTIVE_DIAMONDS", {"dia"}, std::int64_t{2}, int_range(1, 5, 1)),
      mode_rule("RULE_DIAMOND_LIFETIME", {"dia"}, std::int64_t{60}, int_range(10, 60, 10)),
      mode_rule("RULE_BUILD_STATE_LENGTH", {"dem"}, std::int64_t{30}, off_then(int_range(10, 120, 10))),
      mode_rule("RULE_OCC_SCORE_TARGET", {"oc"}, std::int64_t{30},
                off_then(ints({3, 6, 9, 15, 30, 45, 60, 75, 90, 150}))),
      mode_rule("RULE_MAX_ACTIVE_BOMBS", {"oc"}, std::int64_t{1}, ints({1, 2, 3})),
      mode_rule("RULE_BOMB_FUSE_TIME", {"oc"}, std::int64_t{10}, ints({5, 10, 15, 20})),
  };
  rules.insert(rules.end(), mode_rules.begin(), mode_rules.end());
  return rules;
}

using text_forms::lower;
using text_forms::parse_float;
using text_forms::parse_int;
using text_forms::upper;

std::string_view trim(std::string_view text) { return text_forms::strip(text); }

// Looks for a boolean false only; a numeric zero does not count. RULE_SPAWN_PROTECTION_TIME offers
// 0.0, yet this returns false for it.
bool has_false_choice(const RuleDefinition& definition) {
  return std::any_of(definition.choices.begin(), definition.choices.end(), [](const RuleValue& choice) {
    return std::holds_alternative<bool>(choice) && !std::get<bool>(choice);
  });
}

// The first pass of the coercion: a text becomes a boolean or a number where it can;
// a text that does not convert stays as it was given.
RuleInput convert_text(const RuleDefinition& definition, const std::string& given) {
  // Upper case makes the words below case-insensitive. The untouched text is what gets returned on
  // failure, so a refusal shows what was written.
  const std::string text = upper(trim(given));
  if (text == "ON" || text == "TRUE") return true;
  if (text == "OFF" || text == "FALSE") {
    // For a rule without a false choice, "off" means 0.0. That matches the 0.0 of
    // RULE_SPAWN_PROTECTION_TIME, but not the integer 0 of RULE_RESPAWN_TIMES, which is therefore
    // refused.
    if (has_false_choice(definition)) return false;
    return 0.0;
  }
  // A percentage becomes a fraction: "50%" gives 0.5, a valid RULE_BLOCK_HEALTH. The result is a
  // float, so integer rules refuse it. The emptiness test must come first because back() needs a
  // character.
  if (!text.empty() && text.back() == '%') {
    const std::string_view number_text = trim(std::string_view(text).substr(0, text.size() - 1));
    if (const auto number = parse_float(number_text)) return *number / 100.0;
    return given;
  }
  // A decimal point decides for a float, so "5.0" is refused by an integer rule even though "5"
  // would be accepted.
  if (text.find('.') != std::string::npos) {
    if (const auto number = parse_float(text)) return *number;
    return given;
  }
  // Whole numbers stay integers here; a float rule still accepts them, since matches() widens
  // them.
  if (const auto number = parse_int(text)) return *number;
  return given;
}

// A choice matches by type as well as value: false is not 0, and a float
// given for an integer rule does not match.
bool matches(const RuleValue& choice, const RuleInput& value) {
  if (const bool* b = std::get_if<bool>(&choice)) {
    const bool* given = std::get_if<bool>(&value);
    return given != nullptr && *given == *b;
  }
  if (const std::int64_t* i = std::get_if<std::int64_t>(&choice)) {
    const std::int64_t* given = std::get_if<std::int64_t>(&value);
    return given != nullptr && *given == *i;
  }
  const double f = std::get<double>(choice);
  // An integer may stand for a float choice: 2 matches 2.0. The reverse is refused above.
  if (const std::int64_t* given = std::get_if<std::int64_t>(&value)) return static_cast<double>(*given) == f;
  // Exact comparison works because the float choices, such as 0.25, 0.5 and 1.5, are exact in
  // binary, so "25%" divided by 100 is precisely 0.25.
  if (const double* given = std::get_if<double>(&value)) return *given == f;
  return false;
}

std::string input_repr(const RuleInput& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        // The branch must be resolved at compile time, because a RuleValue cannot be built from a
        // string. Text arrives here only when convert_text() could not convert it.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return log_repr(v);
        } else {
          return rule_value_repr(RuleValue(v));
        }
      },
      value);
}

// The throwing form of find_rule_definition(). The reference points into the static catalogue and
// so stays valid.
const RuleDefinition& definition_of(std::string_view key) {
  const RuleDefinition* definition = find_rule_definition(key);
  if (definition == nullptr) throw std::out_of_range(std::string(key));
  return *definition;
}

}  // namespace

// Cuts the first five characters without checking them, so every catalogue key has to start with
// "RULE_". "RULE_BLOCK_HEALTH" gives "block_health".
std::string RuleDefinition::config_key() const {
  return lower(std::string_view(key).substr(std::string_view("RULE_").size()));
}

// The vector is never changed after construction, which is what lets callers keep pointers and
// references to its elements.
const std::vector<RuleDefinition>& rule_definitions() {
  static const std::vector<RuleDefinition> catalogue = build_catalogue();
  return catalogue;
}

// The comparison is case-sensitive, so callers upper-case user text first.
const RuleDefinition* find_rule_definition(std::string_view key) {
  for (const RuleDefinition& definition : rule_definitions()) {
    if (definition.key == key) return &definition;
  }
  return nullptr;
}

const std::vector<std::pair<std::string, int>>& class_rule_ids() {
  static const auto ids = [] {
    std::vector<std::pair<std::string, int>> result;
    for (const RuleDefinition& d : rule_definitions()) {
      // Tests whether an id is present, not its value, so an id of 0 would still be listed.
      if (d.class_id) result.emplace_back(d.key, *d.class_id);
    }
    return result;
  }();
  return ids;
}

const std::vector<std::pair<std::string, int>>& tool_rule_ids() {
  static const auto ids = [] {
    std::vector<std::pair<std::string, int>> result;
    for (const RuleDefinition& d : rule_definitions()) {
      // Besides equipment and weapons this picks up the general rules that carry a tool, such as
      // RULE_ENABLE_BLOCKS.
      if (d.tool_id) result.emplace_back(d.key, *d.tool_id);
    }
    return result;
  }();
  return ids;
}

std::string rule_value_repr(const RuleValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return py_float_repr(std::get<double>(value));
}

bool rule_value_truth(const RuleValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  return std::get<double>(value) != 0.0;
}

// Returns the matching choice rather than the input, so the stored type is the catalogue's: "2"
// for RULE_WEAPON_DAMAGE is parsed as integer 2, matches 2.0 and is stored as 2.0.
RuleValue coerce_rule_value(const RuleDefinition& definition, const RuleInput& input) {
  RuleInput value = input;
  if (const std::string* text = std::get_if<std::string>(&input)) value = convert_text(definition, *text);
  for (const RuleValue& choice : definition.choices) {
    if (matches(choice, value)) return choice;
  }
  std::string choices;
  for (const RuleValue& choice : definition.choices) {
    if (!choices.empty()) choices += ", ";
    choices += rule_value_repr(choice);
  }
  // The value is printed after conversion: "off" for RULE_MAX_ACTIVE_BOMBS reads "must be one of
  // 1, 2, 3; received 0.0".
  throw GameRuleError(definition.key + " must be one of " + choices + "; received " + input_repr(value));
}

GameRules GameRules::retail_defaults() {
  GameRules rules;
  for (const RuleDefinition& definition : rule_definitions()) rules.values[definition.key] = definition.default_value;
  return rules;
}

GameRules GameRules::server_defaults() {
  GameRules rules = retail_defaults();
  // These writes bypass coerce_rule_value(), so each value must already be one of the rule's
  // choices with the right type. They are not recorded in explicit_keys.
  rules.values["RULE_RESPAWN_TIMES"] = std::int64_t{5};
  rules.values["RULE_SPAWN_PROTECTION_TIME"] = 0.0;
  return rules;
}

void GameRules::apply(const std::vector<std::pair<std::string, RuleInput>>& mapping) {
  for (const auto& [given_key, input] : mapping) {
    const std::string_view key = trim(given_key);
    // The full key is tried first, in any letter case; only then is the text compared with the
    // aliases. "Block_Health" fails as "BLOCK_HEALTH" and is found as "block_health".
    const RuleDefinition* definition = find_rule_definition(upper(key));
    if (definition == nullptr) {
      const std::string alias = lower(key);
      for (const RuleDefinition& candidate : rule_definitions()) {
        if (candidate.config_key() == alias) {
          definition = &candidate;
          break;
        }
      }
    }
    if (definition == nullptr) throw GameRuleError("Unknown Match Lobby game rule: " + log_text(given_key));
    // Coercion runs before the assignment, so a refused value leaves the previous one in place and
    // the key unmarked. If a rule appears twice, by key or alias, the later entry wins.
    values[definition->key] = coerce_rule_value(*definition, input);
    explicit_keys.insert(definition->key);
  }
}

RuleValue GameRules::get(std::string_view key) const {
  const std::string upper_key = upper(key);
  // The catalogue is checked before the stored values, so an unknown key throws even if someone
  // put it into values directly.
  const RuleDefinition& definition = definition_of(upper_key);
  const auto found = values.find(upper_key);
  return found != values.end() ? found->second : definition.default_value;
}

// A score target that is switched off holds false and reads as 0.0 here.
double GameRules::get_number(std::string_view key) const {
  const RuleValue value = get(key);
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

// Works for numeric rules too: RULE_TDM_SCORE_TARGET is enabled at 200 and not at false.
bool GameRules::enabled(std::string_view key) const {
  return rule_value_truth(get(key));
}

bool GameRules::is_tool_enabled(int tool_id) const {
  for (const auto& [key, tool] : tool_rule_ids()) {
    // The id is compared first, so the catalogue search inside enabled() runs only for rules of
    // this tool.
    if (tool == tool_id && !enabled(key)) return false;
  }
  return true;
}

bool GameRules::is_class_enabled(int class_id) const {
  for (const auto& [key, id] : class_rule_ids()) {
    if (id == class_id && !enabled(key)) return false;
  }
  return true;
}

std::vector<int> GameRules::disabled_tools() const {
  // The set gives ascending order and keeps a tool once even if several of its rules are off.
  std::set<int> tools;
  for (const auto& [key, tool] : tool_rule_ids()) {
    if (!enabled(key)) tools.insert(tool);
  }
  return {tools.begin(), tools.end()};
}

std::vector<int> GameRules::selection_disabled_tools() const {
  return disabled_tools();
}

std::vector<int> GameRules::disabled_classes() const {
  std::set<int> classes;
  for (const auto& [key, id] : class_rule_ids()) {
    if (!enabled(key)) classes.insert(id);
  }
  return {classes.begin(), classes.end()};
}

// A configured object is returned by reference, not copied, so it must outlive the use of the
// result.
const GameRules& get_rules(const GameRules* configured) {
  static const GameRules defaults = GameRules::server_defaults();
  return configured != nullptr ? *configured : defaults;
}

}  // namespace tf
