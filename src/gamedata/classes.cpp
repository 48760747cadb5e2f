/*
 * Turns the shared constants into typed tables keyed by class, jetpack item or construct list id.
 * The first call of an accessor that needs them builds the whole set through tables(), and later
 * calls read that same set, so returned references and pointers stay valid until the program ends.
 * A missing row or a short wallet throws during the build. Accessors differ on unknown ids:
 * movement and damage fall back to the soldier, while the others answer null, nothing or an empty
 * list.
 */
#include "gamedata/classes.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "gamedata/constants.h"

namespace tf {
namespace {

// The arrays are indexed directly by class id, so an id has to pass known_class before it is used
// here.
struct ClassTables {
  std::array<ClassMovement, CLASS_NOOF> movement{};
  std::array<ClassDamage, CLASS_NOOF> damage{};
  std::array<ClassItems, CLASS_NOOF> items{};
  std::array<BlockWallet, CLASS_NOOF> blocks{};
  std::map<int, JetpackProperties> jetpacks;
  std::map<int, std::vector<std::string>> prefab_lists;
};

// A developer override can replace a table with one keyed by text; that must
// stop the start with a clear message rather than read past the table.
const ConstantValue& row(const ConstantRegistry& c, std::string_view table, int key) {
  const ConstantValue* value = c.at(table).find(key);
  if (value == nullptr) {
    throw std::runtime_error("shared constant " + std::string(table) + " has no row " + std::to_string(key));
  }
  return *value;
}

double per_class(const ConstantRegistry& c, std::string_view table, int class_id) {
  return row(c, table, class_id).as_float();
}

ClassDamage damage_from_scalars(const ConstantRegistry& c, int class_id, std::string_view prefix) {
  const std::string p(prefix);
  // A missing scalar counts as 1.0, which leaves damage unchanged, whereas a missing table row
  // stops the build.
  return {class_id, c.get_float_or(p + "_DAMAGE_MULTIPLIER", 1.0), c.get_float_or(p + "_HEADSHOT_DAMAGE_MULTIPLIER", 1.0)};
}

ClassTables build_tables(const ConstantRegistry& c) {
  ClassTables t;
  for (int id : CLASS_IDS) {
    ClassMovement& m = t.movement[id];
    m.class_id = id;
    m.accel_multiplier = per_class(c, "CLASS_ACCEL_MULTIPLIER", id);
    m.sprint_multiplier = per_class(c, "CLASS_SPRINT_MULTIPLIER", id);
    m.crouch_sneak_multiplier = per_class(c, "CLASS_CROUCH_SNEAK_MULTIPLIER", id);
    m.jump_multiplier = per_class(c, "CLASS_JUMP_MULTIPLIER", id);
    m.water_friction = per_class(c, "CLASS_WATER_FRICTION", id);
    m.can_sprint_uphill = row(c, "CLASS_CAN_SPRINT_UPHILL", id).as_bool();
    m.fall_on_water_damage_multiplier = per_class(c, "CLASS_FALL_ON_WATER_DAMAGE_MULTIPLIER", id);
    // The cast cuts off any fraction: 7.9 becomes 7.
    m.falling_damage_min_distance = static_cast<int>(per_class(c, "CLASS_FALLING_DAMAGE_MIN_DISTANCE", id));
    m.falling_damage_max_distance = static_cast<int>(per_class(c, "CLASS_FALLING_DAMAGE_MAX_DISTANCE", id));
    m.falling_damage_max_damage = static_cast<int>(per_class(c, "CLASS_FALLING_DAMAGE_MAX_DAMAGE", id));

    const ConstantValue& slots = row(c, "CLASS_ITEMS", id);
    for (int slot = 0; slot < CLASS_NOOF_ITEMS; ++slot) {
      // A class may lack a slot, which then stays an empty list; only a missing class row is an
      // error.
      if (const ConstantValue* items = slots.find(slot)) t.items[id].slots[slot] = items->int_items();
    }
    const std::vector<int> wallet = row(c, "CLASS_BLOCKS", id).int_items();
    if (wallet.size() < 2) throw std::runtime_error("shared constant CLASS_BLOCKS needs (starting, maximum) pairs");
    t.blocks[id] = {wallet[0], wallet[1]};
  }

  static constexpr std::pair<int, std::string_view> PREFIXES[] = {
      {CLASS_SOLDIER, "SOLDIER"}, {CLASS_SCOUT, "SCOUT"},     {CLASS_ROCKETEER, "ROCKETEER"},
      {CLASS_MINER, "MINER"},     {CLASS_ZOMBIE, "ZOMBIE"},   {CLASS_CLASSIC_SOLDIER, "CLASSIC_SOLDIER"},
      {CLASS_ENGINEER, "ENGINEER"}, {CLASS_UGCBUILDER, "UGCBUILDER"}, {CLASS_GANGSTER_1, "GANGSTER"}};
  for (const auto& [id, prefix] : PREFIXES) t.damage[id] = damage_from_scalars(c, id, prefix);
  // These copy the first gangster's finished row, so the loop above has to run before this one.
  // The copied class id is then replaced with their own.
  for (int id : {CLASS_GANGSTER_2, CLASS_GANGSTER_3, CLASS_GANGSTER_4, CLASS_GANGSTER_VIP_1, CLASS_GANGSTER_VIP_2}) {
    t.damage[id] = t.damage[CLASS_GANGSTER_1];
    t.damage[id].class_id = id;
  }
  // The later classes have no scalars; their pairs are written here.
  t.damage[CLASS_FAST_ZOMBIE] = {CLASS_FAST_ZOMBIE, 0.5, 2.5};
  t.damage[CLASS_JUMP_ZOMBIE] = {CLASS_JUMP_ZOMBIE, 0.5, 1.5};
  t.damage[CLASS_SPECIALIST] = {CLASS_SPECIALIST, 1.1765, 1.5};
  t.damage[CLASS_MEDIC] = {CLASS_MEDIC, 1.0, 1.0};

  for (const auto& [key, properties] : c.at("JETPACK_PROPERTIES").entries()) {
    // Demands each property by index, so an incomplete jetpack row stops the build instead of
    // leaving a default in place.
    const auto value = [&properties](int index) {
      const ConstantValue* property = properties.find(index);
      if (property == nullptr) throw std::runtime_error("shared constant JETPACK_PROPERTIES has an incomplete row");
      return property->as_float();
    };
    // Filled by position: the order here must match the field order of JetpackProperties, since
    // swapped values would still compile.
    t.jetpacks[static_cast<int>(key.as_int())] = {
        value(JETPACK_START_DELAY),       value(JETPACK_MAX_FUEL),
        value(JETPACK_FUEL_ACTIVATION_COST), value(JETPACK_FUEL_REFILL_RATE),
        value(JETPACK_FUEL_FLYING_CONSUMPTION), value(JETPACK_BURDENED_SLOW_DOWN),
        value(JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE), value(JETPACK_DAMAGE_MULTIPLIER),
        value(JETPACK_DEATH_ACCELERATION)};
  }
  for (const auto& [key, names] : c.at("PREFAB_LISTS").entries()) {
    // The lookup creates the entry, so a list without names is stored as an empty one.
    std::vector<std::string>& list = t.prefab_lists[static_cast<int>(key.as_int())];
    for (const ConstantValue& name : names.items()) list.push_back(name.as_text());
  }
  return t;
}

const ClassTables& tables() {
  // If the build throws, the static stays unset and the next call tries again. Concurrent first
  // calls wait for one build.
  static const ClassTables built = build_tables(constants());
  return built;
}

bool known_class(int class_id) { return class_id >= 0 && class_id < CLASS_NOOF; }

}  // namespace

const ClassMovement& get_movement(int class_id) {
  return tables().movement[known_class(class_id) ? class_id : CLASS_SOLDIER];
}

const ClassDamage& get_damage(int class_id) {
  return tables().damage[known_class(class_id) ? class_id : CLASS_SOLDIER];
}

std::span<const ClassMovement> movement_table() { return tables().movement; }
std::span<const ClassDamage> damage_table() { return tables().damage; }

double wire_round(double value) {
  // 1.3 * 64 = 83.2 rounds to 83, giving 1.296875. nearbyint follows the current rounding mode, so
  // ties go to even only while the default mode is set.
  return std::nearbyint(value * 64.0) / 64.0;
}

double speed_scale(int class_id, double rule_multiplier) {
  // Rounds the product once, not each factor: 1.3 * 0.5 = 0.65 becomes 0.65625, while rounding 1.3
  // first would lead to 0.6484375.
  return wire_round(get_movement(class_id).sprint_multiplier * rule_multiplier);
}

std::vector<double> initial_info_movement_multipliers() {
  std::vector<double> result(CLASS_IDS.back() + 1, 1.0);
  // These are the plain sprint values, without the rule multiplier or the rounding that
  // speed_scale applies.
  for (int id : CLASS_IDS) result[id] = get_movement(id).sprint_multiplier;
  return result;
}

const ClassItems* class_items(int class_id) {
  return known_class(class_id) ? &tables().items[class_id] : nullptr;
}

std::optional<BlockWallet> class_blocks(int class_id) {
  if (!known_class(class_id)) return std::nullopt;
  return tables().blocks[class_id];
}

const JetpackProperties* jetpack_properties(int item_id) {
  const auto& jetpacks = tables().jetpacks;
  const auto found = jetpacks.find(item_id);
  return found == jetpacks.end() ? nullptr : &found->second;
}

const std::vector<std::string>& prefab_list(int list_id) {
  // Static, so the reference returned for an unknown id outlives the call.
  static const std::vector<std::string> empty;
  const auto& lists = tables().prefab_lists;
  const auto found = lists.find(list_id);
  return found == lists.end() ? empty : found->second;
}

}  // namespace tf
