#pragma once

// Everything keyed on a class id: the movement profile that drives the
// server's own simulation of a player, the damage multipliers a class takes,
// the per-class speed scale sent in InitialInfo, and typed views of the
// class items, block wallets and jetpacks. Built once from the shared
// constants; read-only afterwards and safe to read from any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamedata/enums.h"

namespace tf {

// The 18 class ids in ascending order.
inline constexpr std::array<int, 18> CLASS_IDS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// The seven standard team classes; readers iterate them in this order.
inline constexpr std::array<int, 7> TUMBLEFORGE_TEAM_CLASSES = {
    CLASS_SOLDIER, CLASS_SCOUT, CLASS_ENGINEER, CLASS_MINER, CLASS_ROCKETEER, CLASS_SPECIALIST, CLASS_MEDIC};

struct ClassMovement {
  int class_id = 0;
  double accel_multiplier = 1.0;
  double sprint_multiplier = 1.0;  // also the base of the speed scale
  double crouch_sneak_multiplier = 1.0;
  double jump_multiplier = 1.0;
  double water_friction = 0.0;
  bool can_sprint_uphill = true;
  double fall_on_water_damage_multiplier = 1.0;
  int falling_damage_min_distance = 0;
  int falling_damage_max_distance = 0;
  int falling_damage_max_damage = 0;
};

struct ClassDamage {
  int class_id = 0;
  double damage_multiplier = 1.0;    // on damage a member of the class takes
  double headshot_multiplier = 1.0;  // when a member of the class is hit in the head
};

// The profile of the class; SOLDIER's for an id that is not one of the 18.
const ClassMovement& get_movement(int class_id);
const ClassDamage& get_damage(int class_id);
// Every class's row, indexed by class id.
std::span<const ClassMovement> movement_table();
std::span<const ClassDamage> damage_table();

// The value rounded to the nearest 1/64 (ties to even): the step of the
// fixed-point form in which InitialInfo carries per-class speeds.
double wire_round(double value);

// The class's sprint multiplier times the rule multiplier, wire-rounded, so
// the client's prediction and the server's simulation multiply by the same
// number. Callers scale accel, sprint and crouch-sneak by it, never jump.
double speed_scale(int class_id, double rule_multiplier = 1.0);

// Sprint multipliers indexed by class id (18 entries): the length of the
// per-class speed list of InitialInfo.
std::vector<double> initial_info_movement_multipliers();

// The selectable and given items of a class, by item slot (CLASS_MELEE ..
// CLASS_UGC_TOOLS), in the client's order; the first entry of a slot is its
// default. The construct slot holds construct list ids.
struct ClassItems {
  std::array<std::vector<int>, CLASS_NOOF_ITEMS> slots;
  const std::vector<int>& slot(int index) const { return slots.at(static_cast<std::size_t>(index)); }
};
// Nullptr for an id that is not one of the 18.
const ClassItems* class_items(int class_id);

struct BlockWallet {
  int starting = 0;
  int maximum = 0;
};
std::optional<BlockWallet> class_blocks(int class_id);

struct JetpackProperties {
  double start_delay = 0.0;
  double max_fuel = 0.0;
  double fuel_activation_cost = 0.0;        // once per start
  double fuel_refill_rate = 0.0;
  double fuel_flying_consumption = 0.0;     // per second of flight
  double burdened_slow_down = 0.0;
  double fuel_refill_delay_due_damage = 0.0;
  double damage_multiplier = 1.0;           // on damage taken while thrusting
  double death_acceleration = 0.0;
};
// The row of a jetpack item id (66 to 69); nullptr means no jetpack.
const JetpackProperties* jetpack_properties(int item_id);

// The construct names of a construct list id; empty for an unknown id.
const std::vector<std::string>& prefab_list(int list_id);

}  // namespace tf
