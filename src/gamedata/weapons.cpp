/*
 * Holds the weapon catalogue and the derived game constants, each built once on first use and
 * read-only afterwards. Four builder functions turn rows of figures into WeaponProfile records for
 * melee tools, guns, projectiles and utilities; the catalogue then indexes the records by tool id
 * and keeps a separate list of those in hitscan categories. Building the catalogue calls
 * game_constants() for the melee reach, so the constants must not depend on the catalogue in turn.
 * Lookups return pointers, references or spans into this static storage.
 */
#include "gamedata/weapons.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "gamedata/classes.h"
#include "gamedata/constants.h"

namespace tf {
namespace {

// Cuts the last five characters off the enumerator's name, so RIFLE_TOOL gives "RIFLE". The id
// must be a WEAPON enumerator whose name ends in "_TOOL", because neither condition is tested
// here.
std::string row_name(int tool_id) {
  std::string name(*enum_name(static_cast<WEAPON>(tool_id)));
  return name.substr(0, name.size() - std::string_view("_TOOL").size());
}

// Melee rows carry no ammunition, and their reach is stored as max_range. part_damage and
// head_damage are not set, so damage_for_part works from the defaults of WeaponProfile for them.
WeaponProfile melee(int tool, double damage, double block, double interval, double secondary, double reach) {
  WeaponProfile p;
  p.base_damage = damage;
  p.block_damage = block;
  p.fire_interval = interval;
  p.max_range = reach;
  p.clip_size = 0;
  p.reserve_ammo = 0;
  p.kill_type = MELEE_KILL;
  p.tool_id = tool;
  p.name = row_name(tool);
  p.category = CAT_MELEE;
  p.is_melee = true;
  p.secondary_fire_interval = secondary;
  return p;
}

// One row of the gun table. The rows are filled by position, so reordering or inserting a field
// means changing every row with it; neighbouring fields of the same type would swap without a
// compile error.
struct GunFigures {
  int tool;
  std::string_view category;
  double torso, head, arms, left_leg, right_leg, block, entity;
  int pellets;
  double range, interval;
  int clip, largest_reserve, initial_reserve, restock;
  double reload, spread, worst_accuracy;
  bool clip_reload;
  double short_range;
};

WeaponProfile hitscan(const GunFigures& g) {
  WeaponProfile p;
  p.base_damage = g.torso;
  p.head_damage = g.head;
  // The multiplier is derived from the head and torso figures: the rifle's 150 and 70 give about
  // 2.14. A torso figure of 0 would divide by zero, so it yields 1.0.
  p.headshot_multiplier = g.torso != 0.0 ? g.head / g.torso : 1.0;
  // damage_for_part reads this list by index, so the order torso, head, arms, left leg, right leg
  // must be kept in both places.
  p.part_damage = {g.torso, g.head, g.arms, g.left_leg, g.right_leg};
  p.block_damage = g.block;
  p.entity_damage = g.entity;
  p.pellet_count = g.pellets;
  p.max_range = g.range;
  p.fire_interval = g.interval;
  p.clip_size = g.clip;
  p.reserve_ammo = g.largest_reserve;
  p.initial_reserve = g.initial_reserve;
  p.restock_amount = g.restock;
  p.reload_time = g.reload;
  p.spread = g.spread;
  // The spread column also serves as the lower accuracy bound; the upper one has its own column.
  // Equal figures, as for RIFLE_TOOL with 0.003 twice, leave no range between them.
  p.accuracy_min = g.spread;
  p.accuracy_max = g.worst_accuracy;
  p.clip_reload = g.clip_reload;
  p.short_ranged_distance = g.short_range;
  p.kill_type = WEAPON_KILL;
  p.damage_type = WEAPON_DAMAGE;
  p.tool_id = g.tool;
  p.name = row_name(g.tool);
  p.category = g.category;
  return p;
}

// The single radius fills both max_range and blast_radius, so for these rows max_range is the size
// of the blast, not a flight distance. For RPG_TOOL both are 6.
WeaponProfile projectile(int tool, std::string_view category, double damage, double radius, double interval, int clip,
                         int reserve, double reload, double block, double fuse, int kill_type) {
  WeaponProfile p;
  p.base_damage = damage;
  p.block_damage = block;
  p.fire_interval = interval;
  p.max_range = radius;
  p.blast_radius = radius;
  p.clip_size = clip;
  p.reserve_ammo = reserve;
  p.reload_time = reload;
  p.fuse_time = fuse;
  p.kill_type = kill_type;
  p.is_projectile = true;
  p.tool_id = tool;
  p.name = row_name(tool);
  p.category = category;
  return p;
}

// No damage figures are set, so those fields keep the defaults of WeaponProfile, even though the
// kill type is WEAPON_KILL.
WeaponProfile utility(int tool, std::string_view category, double interval, int clip, double reload) {
  WeaponProfile p;
  p.fire_interval = interval;
  p.clip_size = clip;
  p.reload_time = reload;
  p.kill_type = WEAPON_KILL;
  p.tool_id = tool;
  p.name = row_name(tool);
  p.category = category;
  return p;
}

// Rows come out in the order melee, guns, projectiles, utilities, which is the order
// weapon_catalog() shows. Each tool id should occur once, because the index built from these rows
// holds one position per id.
std::vector<WeaponProfile> build_catalog(double reach) {
  // After the tool come damage, block damage, interval and secondary interval. SPADE_TOOL thus has
  // 35 damage, 5 block damage, 0.8 between swings and 1.0 for the secondary action.
  std::vector<WeaponProfile> rows = {
      melee(PICKAXE_TOOL, 40.0, 7.0, 0.6, 0.0, reach),
      melee(KNIFE_TOOL, 80.0, 1.0, 0.5, 0.0, reach),
      melee(SPADE_TOOL, 35.0, 5.0, 0.8, 1.0, reach),
      melee(SUPERSPADE_TOOL, 50.0, 7.5, 0.6, 0.0, reach),
      melee(CLASSIC_SPADE_TOOL, 50.0, 3.0, 0.3, 0.8, reach),
      melee(ZOMBIEHAND_TOOL, 70.0, 2.0, 0.4, 0.0, reach),
      melee(CROWBAR_TOOL, 80.0, 5.0, 0.5, 0.0, reach),
      melee(UGC_PICKAXE_TOOL, 0.0, 9.0, 0.2, 0.0, reach),
      melee(UGC_SUPERSPADE_TOOL, 0.0, 7.5, 0.2, 0.2, reach),
      melee(RIOTSTICK_TOOL, 85.0, 1.75, 0.5, 0.0, reach),
      melee(MACHETE_TOOL, 100.0, 2.0, 0.7, 0.0, reach),
      melee(RIOTSHIELD_TOOL, 2.0, 2.0, 1.0, 0.0, reach),
  };

  // The three reserve columns are separate because they can differ: RIFLE_TOOL has a largest
  // reserve of 50, an initial reserve of 30 and a restock of 50, while CLASSIC_SHOTGUN_TOOL has
  // 45, 20 and 20.
  static constexpr GunFigures GUNS[] = {
      // tool, category, torso, head, arms, left leg, right leg, block, entity, pellets, range, interval,
      // clip, largest reserve, initial reserve, restock, reload, spread, worst accuracy, clip reload, short range
      {RIFLE_TOOL, CAT_RIFLE, 70, 150, 35, 35, 35, 2.0, 25, 1, 10000, 0.5, 10, 50, 30, 50, 2.5, 0.003, 0.003, false, 0},
      {SMG_TOOL, CAT_SMG, 10, 15, 10, 10, 10, 1.0, 15, 1, 350, 0.1, 25, 100, 100, 100, 1.25, 0.02, 0.04, false, 0},
      {MINIGUN_TOOL, CAT_MG, 15, 30, 15, 15, 15, 2.5, 20, 1, 100, 0.3, 100, 300, 300, 300, 2.0, 0.015, 0.03, false, 0},
      {SHOTGUN_TOOL, CAT_SHOTGUN, 20, 30, 12, 12, 12, 1.0, 25, 10, 60, 1.0, 5, 20, 20, 20, 0.5, 0.04, 0.08, true, 25},
      {SHOTGUN2_TOOL, CAT_SHOTGUN, 40, 50, 50, 50, 50, 2.5, 25, 10, 20, 1.0, 2, 14, 14, 14, 1.0, 0.05, 0.1, true, 25},
      {MG_TOOL, CAT_MG, 30, 20, 20, 20, 20, 2.0, 20, 1, 300, 0.5, 100, 400, 400, 400, 4.0, 0.01, 0.06, false, 0},
      {PISTOL_TOOL, CAT_PISTOL, 20, 45, 20, 20, 20, 3.0, 20, 1, 550, 0.4, 6, 30, 30, 30, 0.6, 0.015, 0.015, false, 0},
      {SNIPER_TOOL, CAT_SNIPER, 50, 175, 50, 50, 50, 5.0, 100, 1, 10000, 1.0, 1, 7, 7, 7, 2.0, 0.025, 0.025, false, 0},
      {SNIPER2_TOOL, CAT_SNIPER, 34, 85, 34, 34, 34, 3.0, 100, 1, 10000, 1.1, 5, 15, 15, 15, 3.0, 0.025, 0.025, false,
       0},
      {TOMMYGUN_TOOL, CAT_SMG, 30, 35, 30, 30, 30, 1.0, 30, 1, 500, 0.12, 30, 120, 120, 120, 2.0, 0.01, 0.05, false,
       0},
      {SNUB_PISTOL_TOOL, CAT_PISTOL, 40, 70, 30, 30, 30, 1.0, 20, 1, 500, 0.5, 6, 30, 30, 30, 0.75, 0.01, 0.01, true,
       0},
      {CLASSIC_SHOTGUN_TOOL, CAT_SHOTGUN, 20, 30, 12, 12, 12, 1.0, 25, 12, 75, 1.0, 5, 45, 20, 20, 0.5, 0.04, 0.08,
       true, 25},
      {CLASSIC_SMG_TOOL, CAT_SMG, 20, 20, 20, 20, 20, 2.0, 20, 1, 100, 0.1, 25, 100, 100, 100, 1.25, 0.01, 0.06, false,
       0},
      {AUTOMATIC_PISTOL_TOOL, CAT_PISTOL, 15, 30, 15, 15, 15, 2.5, 15, 1, 300, 0.175, 15, 50, 50, 50, 1.0, 0.02, 0.04,
       false, 0},
      {ASSAULT_RIFLE_TOOL, CAT_RIFLE, 20, 40, 20, 20, 20, 2.5, 20, 1, 400, 0.5, 15, 60, 60, 60, 0.9, 0.01, 0.02, false,
       0},
      {LIGHT_MACHINE_GUN_TOOL, CAT_MG, 20, 37, 20, 20, 20, 2.5, 20, 1, 175, 0.15, 50, 250, 250, 250, 2.0, 0.02, 0.04,
       false, 0},
      {AUTO_SHOTGUN_TOOL, CAT_SHOTGUN, 20, 25, 10, 10, 10, 2.0, 20, 10, 60, 0.35, 8, 40, 40, 40, 2.5, 0.05, 0.1, false,
       25},
  };
  for (const GunFigures& gun : GUNS) rows.push_back(hitscan(gun));

  // After the category come damage, radius, interval, clip, reserve, reload, block damage, fuse
  // and kill type. GRENADE_TOOL reads as 230 damage, radius 4, interval 0.5, clip 4, no reserve,
  // no reload, no block damage and a fuse of 2.5.
  const WeaponProfile projectiles[] = {
      projectile(GRENADE_TOOL, CAT_GRENADE, 230, 4, 0.5, 4, 0, 0.0, 0, 2.5, GRENADE_KILL),
      projectile(RPG_TOOL, CAT_LAUNCHER, 140, 6, 0.7, 1, 3, 1.5, 5, 0.0, ROCKET_KILL),
      projectile(RPG2_TOOL, CAT_LAUNCHER, 40, 6, 0.75, 3, 3, 1.0, 0, 0.0, ROCKET2_KILL),
      projectile(DRILLGUN_TOOL, CAT_LAUNCHER, 50, 3, 0.2, 1, 3, 4.0, 5, 0.0, DRILL_KILL),
      projectile(ROCKET_TURRET_TOOL, CAT_DEPLOYABLE, 50, 3, 1.5, 4, 0, 0.0, 0, 0.0, ROCKET_TURRET_KILL),
      projectile(LANDMINE_TOOL, CAT_DEPLOYABLE, 100, 6, 1.0, 5, 0, 0.0, 0, 0.0, LANDMINE_KILL),
      projectile(DYNAMITE_TOOL, CAT_DEPLOYABLE, 300, 8, 1.0, 1, 0, 0.0, 0, 7.0, DYNAMITE_KILL),
      projectile(BOMB_TOOL, CAT_OBJECTIVE, 500, 7, 0.0, 0, 0, 0.0, 0, 10.0, BOMB_KILL),
      projectile(SNOWBLOWER_TOOL, CAT_LAUNCHER, 10, 5, 0.2, 0, 0, 3.0, 0, 0.0, SNOWBALL_KILL),
      projectile(CLASSIC_GRENADE_TOOL, CAT_GRENADE, 130, 9, 0.5, 4, 0, 0.0, 0, 3.0, CLASSIC_GRENADE_KILL),
      projectile(ANTIPERSONNEL_GRENADE_TOOL, CAT_GRENADE, 500, 6, 0.5, 4, 0, 0.0, 0, 2.5, ANTIPERSONNEL_GRENADE_KILL),
      projectile(MOLOTOV_TOOL, CAT_GRENADE, 50, 4, 1.0, 3, 0, 0.0, 3, 0.0, MOLOTOV_KILL),
      projectile(UGC_RPG2_TOOL, CAT_LAUNCHER, 50, 4, 0.5, 1, 1, 1.0, 0, 0.0, UGC_ROCKET2_KILL),
      projectile(UGC_DRILLGUN_TOOL, CAT_LAUNCHER, 50, 3, 0.2, 1, 3, 4.0, 0, 0.0, UGC_DRILL_KILL),
      projectile(UGC_SNOWBLOWER_TOOL, CAT_LAUNCHER, 10, 5, 0.2, 0, 0, 3.0, 0, 0.0, UGC_SNOWBALL_KILL),
      projectile(CHEMICALBOMB_TOOL, CAT_GRENADE, 50, 3, 1.0, 4, 0, 0.0, 3, 0.0, CHEMICALBOMB_KILL),
      projectile(GRENADE_LAUNCHER_WEAPON_TOOL, CAT_LAUNCHER, 100, 4, 0.35, 1, 5, 2.0, 6, 3.0, GRENADE_LAUNCHER_KILL),
      projectile(STICKY_GRENADE_TOOL, CAT_GRENADE, 200, 5, 1.0, 4, 0, 0.0, 6, 5.0, STICKY_GRENADE_KILL),
      projectile(MINE_LAUNCHER_TOOL, CAT_LAUNCHER, 100, 6, 0.35, 1, 5, 2.0, 15, 0.0, MINE_KILL),
      projectile(C4_TOOL, CAT_DEPLOYABLE, 300, 8, 1.0, 2, 0, 0.0, 7, 0.0, C4_KILL),
  };
  rows.insert(rows.end(), std::begin(projectiles), std::end(projectiles));

  // After the category come interval, clip and reload: MEDPACK_TOOL has an interval of 1.0, a clip
  // of 2 and a reload of 1.5.
  const WeaponProfile utilities[] = {
      utility(BLOCK_TOOL, CAT_DEPLOYABLE, 0.5, 0, 0.0),
      utility(FLAREBLOCK_TOOL, CAT_DEPLOYABLE, 0.5, 0, 0.0),
      utility(PREFAB_TOOL, CAT_DEPLOYABLE, 0.5, 0, 0.0),
      utility(ZOMBIE_PREFAB_TOOL, CAT_DEPLOYABLE, 0.5, 0, 0.0),
      utility(PAINTBRUSH_TOOL, CAT_DEPLOYABLE, 0.05, 0, 0.0),
      utility(MEDPACK_TOOL, CAT_DEPLOYABLE, 1.0, 2, 1.5),
      utility(RADAR_STATION_TOOL, CAT_DEPLOYABLE, 1.5, 1, 0.0),
      utility(BLOCK_SUCKER_TOOL, CAT_DEPLOYABLE, 0.2, 0, 1.0),
      utility(DISGUISE_TOOL, CAT_SPECIAL, 0.5, 3, 0.0),
      utility(DIAMOND_TOOL, CAT_OBJECTIVE, 0.0, 0, 0.0),
      utility(SHRAPNEL_TOOL, CAT_SPECIAL, 0.0, 0, 0.0),
      utility(INTEL_TOOL, CAT_OBJECTIVE, 0.0, 0, 0.0),
      utility(NULL_TOOL, CAT_SPECIAL, 0.0, 0, 0.0),
      utility(FAKE_PISTOL_TOOL, CAT_SPECIAL, 0.0, 0, 0.0),
      utility(UGC_TOOL, CAT_SPECIAL, 0.5, 0, 0.0),
      utility(UGC_PREFAB_TOOL, CAT_SPECIAL, 0.1, 0, 0.0),
  };
  rows.insert(rows.end(), std::begin(utilities), std::end(utilities));
  return rows;
}

// Mixes lists fixed here with values read from the registry. Some fields are computed from fields
// assigned earlier, so the order of the statements matters.
GameConstants build_game_constants(const ConstantRegistry& c) {
  GameConstants g;
  g.BLOCK_TOOL_IDS = {BLOCK_TOOL, FLAREBLOCK_TOOL};
  g.PALETTE_TOOL_IDS = {BLOCK_TOOL, FLAREBLOCK_TOOL, PAINTBRUSH_TOOL, SNOWBLOWER_TOOL, UGC_SNOWBLOWER_TOOL};
  g.SPADE_TOOL_IDS = c.get_int_list("ALL_MELEE_WEAPONS");
  g.GRENADE_TOOL_IDS = c.get_int_list("THROWABLE_EXPLOSIVE_TOOLS");
  g.WEAPON_TOOL_IDS = {RIFLE_TOOL,       SMG_TOOL,          MINIGUN_TOOL,          SHOTGUN_TOOL,
                       SHOTGUN2_TOOL,    RPG_TOOL,          RPG2_TOOL,             DRILLGUN_TOOL,
                       MG_TOOL,          PISTOL_TOOL,       SNIPER_TOOL,           SNIPER2_TOOL,
                       SNUB_PISTOL_TOOL, TOMMYGUN_TOOL,     CLASSIC_SHOTGUN_TOOL,  CLASSIC_SMG_TOOL,
                       ASSAULT_RIFLE_TOOL, LIGHT_MACHINE_GUN_TOOL, AUTO_SHOTGUN_TOOL, AUTOMATIC_PISTOL_TOOL};
  // The registry value is read as a float and the cast drops any fraction.
  g.MAX_HEALTH = static_cast<int>(c.get_float("INITIAL_HEALTH"));
  g.MAX_GRENADES = static_cast<int>(c.get_int("GRENADE_INITIAL_STOCK"));
  // Ends as the largest second figure among the class wallets: {10, 50} and {20, 80} would give
  // 80. Entries with fewer than two figures are passed over, and with none left the result stays
  // 0.
  g.MAX_BLOCKS = 0;
  for (const auto& [class_id, wallet] : c.at("CLASS_BLOCKS").entries()) {
    const std::vector<int> pair = wallet.int_items();
    if (pair.size() >= 2) g.MAX_BLOCKS = std::max(g.MAX_BLOCKS, pair[1]);
  }
  g.DEFAULT_BLOCK_HEALTH = c.get_float("DEFAULT_BLOCK_HEALTH");
  g.MELEE_RANGE = c.get_float("MELEE_WORLD_RANGE");
  g.WEAPON_RANGE = c.get_float("WEAPON_WORLD_RANGE");
  g.PLAYER_WIDTH_HALF = c.get_float("PLAYER_RADIUS");
  g.PLAYER_STANDING_POS_ABOVE_GROUND = c.get_float("PLAYER_STANDING_POS_ABOVE_GROUND");
  g.PLAYER_CROUCHING_POS_ABOVE_GROUND = c.get_float("PLAYER_CROUCHING_POS_ABOVE_GROUND");
  // Both heights add PLAYER_WIDTH_HALF to a position above ground, so the three fields they use
  // have to be assigned before them.
  g.PLAYER_HEIGHT = g.PLAYER_STANDING_POS_ABOVE_GROUND + g.PLAYER_WIDTH_HALF;
  g.PLAYER_CROUCH_HEIGHT = g.PLAYER_CROUCHING_POS_ABOVE_GROUND + g.PLAYER_WIDTH_HALF;
  g.WATER_LEVEL = static_cast<int>(c.get_int("Z_ABOVE_WATERPLANE"));
  g.MIN_BUILD_Z = 1;
  // The build range reaches down to WATER_LEVEL itself, since z grows downward and build_z_is_safe
  // includes both ends.
  g.MAX_BUILD_Z = g.WATER_LEVEL;
  g.DEFAULT_TEAM_CLASSES = c.get_int_list("DEFAULT_TEAM_CLASSES");
  return g;
}

// by_tool stores positions in rows, while hitscan stores addresses of its elements. Rows must
// therefore not grow or be reordered once the other two are filled.
struct Catalog {
  std::vector<WeaponProfile> rows;
  std::map<int, std::size_t> by_tool;
  std::vector<const WeaponProfile*> hitscan;
};

// The hitscan pointers survive the return from the lambda because the local is moved or built in
// place, and a moved vector keeps its buffer. Copying a Catalog would leave the copy's pointers
// aimed at the source's rows.
const Catalog& catalog() {
  static const Catalog built = [] {
    Catalog c;
    c.rows = build_catalog(game_constants().MELEE_RANGE);
    // Should a tool id occur twice, the later row would take its place in the index.
    for (std::size_t i = 0; i < c.rows.size(); ++i) c.by_tool[c.rows[i].tool_id] = i;
    for (const WeaponProfile& row : c.rows) {
      // The row's category decides, not the function that built it, so a new gun category has to
      // be in HITSCAN_CATEGORIES for its rows to be listed.
      if (std::find(HITSCAN_CATEGORIES.begin(), HITSCAN_CATEGORIES.end(), row.category) != HITSCAN_CATEGORIES.end()) {
        c.hitscan.push_back(&row);
      }
    }
    return c;
  }();
  return built;
}

}  // namespace

// With five part figures the part picks one, and an unlisted part counts as torso: RIFLE_TOOL
// gives 150 for PART_HEAD, 35 for PART_ARMS and 70 otherwise.
double WeaponProfile::damage_for_part(int part) const {
  if (part_damage.size() == 5) {
    switch (part) {
      case PART_HEAD: return part_damage[1];
      case PART_ARMS: return part_damage[2];
      case PART_LEFT_LEG: return part_damage[3];
      case PART_RIGHT_LEG: return part_damage[4];
      default: return part_damage[0];
    }
  }
  // Without a full part table just the head is told apart; a head_damage of 0 means no figure of
  // its own, so base_damage applies.
  if (part == PART_HEAD && head_damage != 0.0) return head_damage;
  return base_damage;
}

std::span<const WeaponProfile> weapon_catalog() { return catalog().rows; }

const WeaponProfile* find_weapon_profile(int tool_id) {
  const auto& by_tool = catalog().by_tool;
  const auto found = by_tool.find(tool_id);
  return found == by_tool.end() ? nullptr : &catalog().rows[found->second];
}

// An unknown id gets the rifle's profile instead of an error. Callers that must tell unknown ids
// apart need find_weapon_profile.
const WeaponProfile& get_weapon_profile(int tool_id) {
  const WeaponProfile* profile = find_weapon_profile(tool_id);
  return profile != nullptr ? *profile : rifle_profile();
}

std::span<const WeaponProfile* const> weapon_profiles() { return catalog().hitscan; }

// Also returns nullptr for a tool that is in the catalogue but outside the hitscan categories.
const WeaponProfile* find_hitscan_profile(int tool_id) {
  for (const WeaponProfile* profile : catalog().hitscan) {
    if (profile->tool_id == tool_id) return profile;
  }
  return nullptr;
}

// These four dereference the lookup directly, so their rows must stay in build_catalog; the
// fallback of get_weapon_profile relies on the rifle's too.
const WeaponProfile& rifle_profile() { return *find_weapon_profile(RIFLE_TOOL); }
const WeaponProfile& smg_profile() { return *find_weapon_profile(SMG_TOOL); }
const WeaponProfile& shotgun_profile() { return *find_weapon_profile(SHOTGUN_TOOL); }
const WeaponProfile& spade_profile() { return *find_weapon_profile(SPADE_TOOL); }

bool GameConstants::contains(const std::vector<int>& ids, int id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads the registry once; a constant changed after the first call would not show up here.
const GameConstants& game_constants() {
  static const GameConstants built = build_game_constants(constants());
  return built;
}

bool build_z_is_safe(double z) {
  if (!std::isfinite(z)) return false;
  const double cut = std::trunc(z);
  const auto& g = game_constants();
  return cut >= g.MIN_BUILD_Z && cut <= g.MAX_BUILD_Z;
}

// Takes a whole cell as it is, with the same inclusive limits as the overload for fractions.
bool build_z_is_safe(long long z) {
  const auto& g = game_constants();
  return z >= g.MIN_BUILD_Z && z <= g.MAX_BUILD_Z;
}

}  // namespace tf
