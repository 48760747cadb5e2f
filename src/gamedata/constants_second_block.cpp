// The second block of the shared constants, loaded after the developer
// override step: the per-class tables (built from the per-class scalars as
// they stand now, so overrides of those reach the tables) and the complete
// tool block. Then the closing block, whose assignments are final.

#include <string>

#include "gamedata/constants_blocks.h"
#include "gamedata/enums.h"

namespace tf {
namespace {

using V = ConstantValue;

V tbl(std::initializer_list<V::Entry> entries) { return V::table(entries); }

// The class prefix of the per-class scalars for the older classes; the later
// four classes have no scalars of their own.
std::string_view scalar_prefix(int class_id) {
  // The four later classes return an empty prefix, so a caller has to handle them before building
  // a key, or the lookup name would start with a bare underscore. Every id not listed, including
  // one newly added to the enum, falls through to GANGSTER and silently takes that class's
  // scalars.
  switch (class_id) {
    case CLASS_SOLDIER: return "SOLDIER";
    case CLASS_SCOUT: return "SCOUT";
    case CLASS_ROCKETEER: return "ROCKETEER";
    case CLASS_MINER: return "MINER";
    case CLASS_ZOMBIE: return "ZOMBIE";
    case CLASS_CLASSIC_SOLDIER: return "CLASSIC_SOLDIER";
    case CLASS_ENGINEER: return "ENGINEER";
    case CLASS_UGCBUILDER: return "UGCBUILDER";
    case CLASS_FAST_ZOMBIE:
    case CLASS_JUMP_ZOMBIE:
    case CLASS_SPECIALIST:
    case CLASS_MEDIC: return {};
    default: return "GANGSTER";
  }
}

// The block-wallet prefix, which exists for all thirteen prefixes.
std::string_view wallet_prefix(int class_id) {
  // Only the later classes are named here. The rest go through scalar_prefix, so any id unknown to
  // both functions again ends up with the GANGSTER wallet.
  switch (class_id) {
    case CLASS_FAST_ZOMBIE: return "FAST_ZOMBIE";
    case CLASS_JUMP_ZOMBIE: return "JUMP_ZOMBIE";
    case CLASS_SPECIALIST: return "SPECIALIST";
    case CLASS_MEDIC: return "MEDIC";
    default: return scalar_prefix(class_id);
  }
}

// One row of values for a class that scalar_prefix gives no prefix. Rows are filled positionally,
// so the field order here must match the column order of the table in define_class_tables.
struct LaterClassRow {
  int class_id;
  V headshot, damage, accel, sprint, crouch, jump, water_friction, water_fall;
  // These are plain ints rather than V, which is why Property below needs a second kind of member
  // pointer to reach them.
  int fall_min, fall_max, fall_damage;
};

// Turns per-class values into one table per property, keyed by class id. It reads the older
// classes' scalars and every class's block counts from the registry, so these must be defined
// before it runs.
void define_class_tables(ConstantRegistry& r) {
  // These values are literals, so overriding a scalar in the registry does not change them. To
  // tune one of these classes, edit its row here.
  const LaterClassRow later[] = {
      {CLASS_FAST_ZOMBIE, 2.5, 0.5, 1.1, 3.0, 0.25, 2.5, 12.0, 2.0, 6, 20, 500},
      {CLASS_JUMP_ZOMBIE, 1.5, 0.5, 0.5, 1.0, 0.5, 3.0, 8, 0.5, 15, 25, 100},
      {CLASS_SPECIALIST, 1.5, 1.1765, 0.85, 1.55, 0.5, 1.5, 8, 0.5, 10, 40, 100},
      {CLASS_MEDIC, 1.0, 1.0, 0.6, 1.35, 0.5, 1.2, 8, 0.5, 10, 40, 100},
  };
  // Returns a pointer into the local array, valid only while define_class_tables runs. A null
  // result is the normal answer for an older class and sends the caller to the registry scalars.
  const auto later_row = [&later](int class_id) -> const LaterClassRow* {
    for (const LaterClassRow& row : later) {
      if (row.class_id == class_id) return &row;
    }
    return nullptr;
  };

  // Links a constant's name suffix to the LaterClassRow field that holds it. Exactly one of the
  // two member pointers must be set: the loop below tests only field and uses int_field whenever
  // field is null.
  struct Property {
    std::string_view suffix;
    V LaterClassRow::*field;
    int LaterClassRow::*int_field;
  };
  const Property properties[] = {
      {"HEADSHOT_DAMAGE_MULTIPLIER", &LaterClassRow::headshot, nullptr},
      {"DAMAGE_MULTIPLIER", &LaterClassRow::damage, nullptr},
      {"ACCEL_MULTIPLIER", &LaterClassRow::accel, nullptr},
      {"SPRINT_MULTIPLIER", &LaterClassRow::sprint, nullptr},
      {"CROUCH_SNEAK_MULTIPLIER", &LaterClassRow::crouch, nullptr},
      {"JUMP_MULTIPLIER", &LaterClassRow::jump, nullptr},
      {"WATER_FRICTION", &LaterClassRow::water_friction, nullptr},
      {"FALL_ON_WATER_DAMAGE_MULTIPLIER", &LaterClassRow::water_fall, nullptr},
      {"FALLING_DAMAGE_MIN_DISTANCE", nullptr, &LaterClassRow::fall_min},
      {"FALLING_DAMAGE_MAX_DISTANCE", nullptr, &LaterClassRow::fall_max},
      {"FALLING_DAMAGE_MAX_DAMAGE", nullptr, &LaterClassRow::fall_damage},
  };
  for (const Property& property : properties) {
    std::vector<V::Entry> table;
    // Walks every id from 0 up to but excluding CLASS_NOOF, so each table has exactly one entry
    // per class and a lookup by valid class id finds a row.
    for (int class_id = 0; class_id < CLASS_NOOF; ++class_id) {
      if (const LaterClassRow* row = later_row(class_id)) {
        table.emplace_back(class_id, property.field ? row->*property.field : V(row->*property.int_field));
      } else {
        // Builds the scalar's name from class and property. For CLASS_MINER and ACCEL_MULTIPLIER
        // it reads MINER_ACCEL_MULTIPLIER, and the value lands in CLASS_ACCEL_MULTIPLIER under the
        // miner's id.
        table.emplace_back(class_id, r.at(std::string(scalar_prefix(class_id)) + "_" + std::string(property.suffix)));
      }
    }
    r.define("CLASS_" + std::string(property.suffix), V::table(std::move(table)));
  }

  std::vector<V::Entry> uphill;
  std::vector<V::Entry> blocks;
  for (int class_id = 0; class_id < CLASS_NOOF; ++class_id) {
    // Stores a boolean: false for the classic soldier and the jump zombie, true for every other
    // class.
    uphill.emplace_back(class_id, class_id != CLASS_CLASSIC_SOLDIER && class_id != CLASS_JUMP_ZOMBIE);
    const std::string prefix(wallet_prefix(class_id));
    // The pair is ordered starting count first, maximum second. Unlike the property tables, this
    // reads the registry for the later classes too, so overrides of their block scalars do take
    // effect.
    blocks.emplace_back(class_id, V::tuple({r.at(prefix + "_STARTING_BLOCKS"), r.at(prefix + "_MAX_BLOCKS")}));
  }
  r.define("CLASS_CAN_SPRINT_UPHILL", V::table(std::move(uphill)));
  r.define("CLASS_BLOCKS", V::table(std::move(blocks)));
}

// One row of explosion constants, filled positionally: the members after source follow the order
// of the set calls in define_blasts.
struct Blast {
  std::string_view source;
  V radius, wave, damage, block_damage, knockback_max, knockback_min, fuse;
};

void define_blasts(ConstantRegistry& r) {
  // Marks a property that a source does not have. Use it rather than 0 to leave a constant out:
  // the 0 in the SNOWBALL row is a real block damage value and gets defined.
  const V none;
  const Blast blasts[] = {
      {"GRENADE", 4, none, 230.0, 4, 1.0, 0.5, 2.5},
      {"CLASSIC_GRENADE", 2.0, 9.0, 130.0, 15, 0.1, 0.1, 3.0},
      {"ANTIPERSONNEL_GRENADE", 2.0, 6.0, 500.0, 0.5, 0.5, 0.25, 2.5},
      {"STICKY_GRENADE", 5.0, none, 200.0, 6.0, none, none, none},
      {"GRENADE_LAUNCHER", 4.0, none, 100.0, 6.0, none, none, none},
      {"CHEMICALBOMB", 3.0, none, 50.0, 3.0, none, none, none},
      {"MOLOTOV", 4, none, 50, 3, 0.1, 0.0, none},
      {"ROCKET", 4.0, 6.0, 140, 5, 0.25, 0, none},
      {"ROCKET2", 4.0, 4.0, 50, 2, 0.25, 0, none},
      {"UGC_ROCKET2", 4.0, 4.0, 50, 2, 0.25, 0, none},
      {"SNOWBALL", 5.0, none, 10, 0, 0.3, 0.3, none},
      {"UGC_SNOWBALL", 5.0, none, 10, 0, 0.3, 0.3, none},
      {"DRILL", 3.0, none, 50, 5.0, 0.1, 0.01, none},
      {"DRILL_DESTROYED", 3.5, none, 95, 10.0, 0.2, 0.1, none},
      {"UGC_DRILL", 3.0, none, 50, 5.0, 0.1, 0.01, none},
      {"UGC_DRILL_DESTROYED", 3.5, none, 95, 10.0, 0.2, 0.1, none},
      {"DYNAMITE", 5, none, 300.0, 7, 0.15, 0.1, 7},
      {"C4", 8, none, 300.0, 7, 0.15, 0.1, none},
      {"LANDMINE", 3.0, 6.0, 100, 15, 0.75, 0.75, none},
      {"MG", 3.0, none, 100, 5, 1.0, 0.2, none},
      {"ROCKET_TURRET", 3.0, none, 100, 15, 1.0, 0.2, none},
      {"ROCKET_TURRET_ROCKET", 3, none, 50, 10, 0.3, 0.1, none},
  };
  for (const Blast& blast : blasts) {
    // The source name becomes the key's prefix, so the GRENADE row yields names such as
    // GRENADE_EXPLOSION_RADIUS with 4 and GRENADE_EXPLOSION_FUSE with 2.5.
    const std::string p = std::string(blast.source) + "_EXPLOSION_";
    const auto set = [&r, &p](std::string_view property, const V& value) {
      // Skipping none means no define call at all, so a value registered earlier under that name
      // stays as it was.
      if (!value.is_none()) r.define(p + std::string(property), value);
    };
    set("RADIUS", blast.radius);
    set("BLAST_WAVE_RADIUS", blast.wave);
    set("DAMAGE", blast.damage);
    set("BLOCK_DAMAGE", blast.block_damage);
    set("KNOCKBACK_MAX", blast.knockback_max);
    set("KNOCKBACK_MIN", blast.knockback_min);
    set("FUSE", blast.fuse);
  }
  r.define("LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET", -0.5);
}

void define_flight(ConstantRegistry& r) {
  r.define("GRENADE_THROW_SPEED", 50.0);
  r.define("CLASSIC_GRENADE_THROW_SPEED", 35.0);
  r.define("ANTIPERSONNEL_GRENADE_THROW_SPEED", 50.0);
  r.define("MOLOTOV_THROW_SPEED", 40.0);
  r.define("BOMB_THROW_SPEED", 10);
  r.define("DIAMOND_THROW_SPEED", 15);
  r.define("INTEL_THROW_SPEED", 15);
  r.define("ROCKET_SPEED", 75);
  r.define("ROCKET_GRAVITY_MULTIPLIER", 0.05);
  r.define("ROCKET2_SPEED", 150);
  r.define("ROCKET2_GRAVITY_MULTIPLIER", 0.025);
  for (std::string_view p : {"SNOWBALL", "UGC_SNOWBALL"}) {
    r.define(std::string(p) + "_SPEED", 50);
    r.define(std::string(p) + "_GRAVITY_MULTIPLIER", 0.5);
  }
  // The two drills share their flight values through this loop. To give them different ones, split
  // the pair or redefine one name after the loop.
  for (std::string_view p : {"DRILL", "UGC_DRILL"}) {
    r.define(std::string(p) + "_FLYING_SPEED", 40.0);
    r.define(std::string(p) + "_GRAVITY_MULTIPLIER", 1.5);
    r.define(std::string(p) + "_LIFESPAN", 3.0);
  }
  r.define("DRILL_DRILLING_BLOCK_DAMAGE", 20.0);
  r.define("GRENADE_LAUNCHER_PROJECTILE_SPEED", 75.0);
  r.define("GRENADE_LAUNCHER_PROJECTILE_LIFESPAN", 3.0);
  r.define("MINE_LAUNCHER_PROJECTILE_SPEED", 75);
  r.define("STICKY_GRENADE_STICK_FUSE", 5.0);
  r.define("AIRSTRIKE_SHELL_SPEED", 100);
  r.define("AIRSTRIKE_GRAVITY_MULTIPLIER", 100);
}

void define_deployables(ConstantRegistry& r) {
  const V none;
  struct Deployable {
    std::string_view name;
    V stock, initial, restock, interval, far_radius, health;
  };
  // Columns run stock, initial stock, restock amount, shoot interval, far radius, health. The MG
  // row has no stock columns, and DISGUISE has neither a far radius nor health, so those names are
  // not defined here.
  const Deployable deployables[] = {
      {"MEDPACK", 2, 2, 1, 1.0, 5.0, 1},
      {"DYNAMITE", 3, 1, 3, 1.0, 5.0, 1},
      {"LANDMINE", 5, 3, 5, 1.0, 5.0, 1},
      {"C4", 2, 2, 1, 1.0, 5.0, 1},
      {"RADAR_STATION", 1, 1, 1, 1.5, 10, 45},
      {"ROCKET_TURRET", 4, 2, 2, 1.5, 10, 100},
      {"MG", none, none, none, 0.5, 5.0, 100},
      {"DISGUISE", 3, 2, 3, 0.5, none, none},
  };
  for (const Deployable& d : deployables) {
    const std::string p(d.name);
    // The suffixes passed in carry their own leading underscore, because the prefix here is the
    // bare name, unlike the one in define_blasts.
    const auto set = [&r, &p](std::string_view property, const V& value) {
      if (!value.is_none()) r.define(p + std::string(property), value);
    };
    set("_STOCK", d.stock);
    set("_INITIAL_STOCK", d.initial);
    set("_RESTOCK_AMOUNT", d.restock);
    set("_SHOOT_INTERVAL", d.interval);
    set("_FAR_RADIUS", d.far_radius);
    set("_HEALTH", d.health);
  }
  r.define("MEDPACK_HEAL_AMOUNT", 25);
  r.define("MEDPACK_USES", 3);
  r.define("LANDMINE_ACTIVATION_TIMER", 4);
  r.define("LANDMINE_DETECTION_RANGE", 2.5);
  r.define("LANDMINE_DETECTION_LAYERS", 3);
  r.define("RADAR_STATION_RANGE", 250);
  r.define("RADAR_STATION_LIFETIME", 45);
  r.define("MG_AMMO", 999);
  r.define("MG_DEPLOYED_SHOOT_INTERVAL", 0.1);

  r.define("ROCKET_TURRET_DETECTION_RANGE", 30.0);
  r.define("ROCKET_TURRET_TRACKING_RANGE", 50.0);
  r.define("ROCKET_TURRET_TOLERANCE", 0.1);
  r.define("ROCKET_TURRET_AIMING_SPEED", 180);
  r.define("ROCKET_TURRET_LOWER_PITCH_LIMIT", 30);
  r.define("ROCKET_TURRET_AMMO", 10);
  r.define("ROCKET_TURRET_MODEL_SIZE", 0.06);
  // Derived from the model size, which is read back from the registry and so must be defined
  // first. With 0.06 the offset is -11.0 * 0.06 = -0.66, and it follows if the size above is
  // changed.
  r.define("ROCKET_TURRET_GUN_MODEL_OFFSET_Z", -11.0 * r.get_float("ROCKET_TURRET_MODEL_SIZE"));
}

void define_fire(ConstantRegistry& r) {
  r.define("BLOCKFIRE_CHARACTER_DAMAGE", 2.5);
  r.define("BLOCKFIRE_CHARACTER_DAMAGE_TIMER", 0.3);
  r.define("BLOCKFIRE_CHARACTER_SPREAD_RANGE", 3);
  r.define("BLOCKFIRE_CHARACTER_DURATION", 10);
  r.define("BLOCKFIRE_BLOCK_DAMAGE", 0.7);
  r.define("BLOCKFIRE_BLOCK_DAMAGE_TIMER", 0.4);
  r.define("BLOCKFIRE_MAX_LIFESPAN", 4.0);
  r.define("BLOCKFIRE_SPREAD_COUNT", 5);
  r.define("BLOCKFIRE_SPREAD_TIMER", 0.5);
  r.define("BLOCKFIRE_SPREAD_RADIUS", 2.0);
  r.define("BLOCKFIRE_MAX_RANDOM_CHANCE", 0.3);
  r.define("BLOCKFIRE_MAX_FALLING_DISTANCE", 1.0);
  r.define("BLOCKFIRE_INITIAL_SPREAD_RADIUS", 2);
}

void define_tool_handling(ConstantRegistry& r) {
  r.define("MELEE_RANGE", 3);
  r.define("MELEE_WORLD_RANGE", 4);
  r.define("WEAPON_WORLD_RANGE", 10000);
  r.define("SELF_EXPLOSION_DAMAGE_REDUCTION", 0.5);
  r.define("TEAM_EXPLOSION_DAMAGE_REDUCTION", 0.5);
  r.define("THROWABLE_EXPLOSIVE_TOOLS",
           V::tuple({ANTIPERSONNEL_GRENADE_TOOL, GRENADE_TOOL, MOLOTOV_TOOL, CHEMICALBOMB_TOOL, LANDMINE_TOOL,
                     DYNAMITE_TOOL, RPG_TOOL, RPG2_TOOL}));
  r.define("UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT", 7.5);
  r.define("ZOMBIEHAND_SHOOT_INTERVAL", 0.4);

  r.define("RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT", 50);
  r.define("RIOTSHIELD_KNOCKBACK", 0.5);
  // The MG row in define_deployables assigns this name again later in the block, so a new value
  // has to go in both places.
  r.define("MG_SHOOT_INTERVAL", 0.5);
  r.define("PAINTBRUSH_RANGE", 15);
  r.define("PAINTBRUSH_SHOOT_INTERVAL", 0.03);
  r.define("PAINTBRUSH_SECONDARY_RADIUS", 3);
  r.define("BLOCK_SUCKER_SHOOT_INTERVAL", 0.2);
  r.define("BLOCK_SUCKER_BLOCK_DAMAGE", 9);
  r.define("BLOCK_SUCKER_RANGE", 10.0);
  r.define("BLOCK_SUCKER_WARM_UP_DELAY", 1.0);
  // The three states are published straight from the enum, so code using the registry names and
  // code using the enum see the same numbers.
  r.define("BLOCK_SUCKER_STATE_INACTIVE", BLOCK_SUCKER_STATE_INACTIVE);
  r.define("BLOCK_SUCKER_STATE_WARMING_UP", BLOCK_SUCKER_STATE_WARMING_UP);
  r.define("BLOCK_SUCKER_STATE_FULL_POWER", BLOCK_SUCKER_STATE_FULL_POWER);
  r.define("GRENADE_INITIAL_STOCK", 2);
}

}  // namespace

void define_second_block(ConstantRegistry& r) {
  // Both air times are multiples of UPDATE_INTERVAL, which must already be registered. An interval
  // of 0.1, for example, would give 0.1 here and 0.4 for the maximum. They are computed once, so
  // changing the interval afterwards does not move them.
  r.define("ZERO_FALL_DAMAGE_AIR_TIME", r.get_float("UPDATE_INTERVAL"));
  r.define("MAX_FALL_DAMAGE_AIR_TIME", r.get_float("UPDATE_INTERVAL") * 4);
  r.define("ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER", 0.2);
  define_class_tables(r);
  // Stock skybox fog colours are retail content that we do not ship; map
  // metadata falls back to its own colour when a skybox has no row here.
  r.define("FOG_COLORS", tbl({}));
  r.define("UGC_MAX_LOADOUT_PREFABS", 5);
  r.define("MAX_LOADOUT_PREFABS", 3);
  define_tool_handling(r);
  define_blasts(r);
  define_flight(r);
  define_deployables(r);
  define_fire(r);
}

// Must run after define_second_block, because some names below are also set there and the later
// assignment has to win.
void define_closing_block(ConstantRegistry& r) {
  r.define("SPADE_SHOOT_INTERVAL", 0.8);
  r.define("PICKAXE_SHOOT_INTERVAL", 0.6);
  r.define("PICKAXE_DAMAGE_AMOUNT", 7);
  r.define("PICKAXE_HITPLAYER_DAMAGE_AMOUNT", 40);
  r.define("KNIFE_SHOOT_INTERVAL", 0.5);
  r.define("KNIFE_HITPLAYER_DAMAGE_AMOUNT", 80);
  r.define("CROWBAR_SHOOT_INTERVAL", 0.5);
  // Replaces the 50 from the ROCKET2 row in define_blasts. UGC_ROCKET2 has its own name and keeps
  // 50.
  r.define("ROCKET2_EXPLOSION_DAMAGE", 40);
  // These three replace the DYNAMITE row in define_deployables: stock goes from 3 to 1, restock
  // from 3 to 1, and the initial stock stays 1. Editing that row's stock columns alone therefore
  // has no lasting effect.
  r.define("DYNAMITE_STOCK", 1);
  r.define("DYNAMITE_INITIAL_STOCK", 1);
  r.define("DYNAMITE_RESTOCK_AMOUNT", 1);
}

}  // namespace tf
