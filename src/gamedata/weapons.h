#pragma once

// The weapon catalogue: every tool a player can hold, keyed by tool id, with
// the stock figures that combat validates shots and swings against, plus the
// tool-id sets gameplay code tests, the server-local names of a few shared
// values, the safe build range and the playable-team test. Built once from
// the shared constants; immutable and readable from any thread.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gamedata/enums.h"

namespace tf {

inline constexpr std::string_view CAT_MELEE = "melee";
inline constexpr std::string_view CAT_RIFLE = "rifle";
inline constexpr std::string_view CAT_SMG = "smg";
inline constexpr std::string_view CAT_SHOTGUN = "shotgun";
inline constexpr std::string_view CAT_SNIPER = "sniper";
inline constexpr std::string_view CAT_PISTOL = "pistol";
inline constexpr std::string_view CAT_MG = "mg";
inline constexpr std::string_view CAT_GRENADE = "grenade";
inline constexpr std::string_view CAT_LAUNCHER = "launcher";
inline constexpr std::string_view CAT_DEPLOYABLE = "deployable";
inline constexpr std::string_view CAT_OBJECTIVE = "objective";
inline constexpr std::string_view CAT_SPECIAL = "special";
inline constexpr std::array<std::string_view, 6> HITSCAN_CATEGORIES = {CAT_RIFLE, CAT_SMG,    CAT_SHOTGUN,
                                                                       CAT_SNIPER, CAT_PISTOL, CAT_MG};

struct WeaponProfile {
  double base_damage = 0.0;  // hit-scan: torso; melee: to a player; projectile: blast; utility: 0
  double headshot_multiplier = 1.0;
  double block_damage = 0.0;
  double fire_interval = 0.0;  // seconds between shots or swings
  double max_range = 0.0;      // hit-scan: range; melee: reach; projectile: blast radius
  int clip_size = 0;
  int reserve_ammo = 0;  // largest reserve
  double reload_time = 0.0;
  int pellet_count = 1;
  double spread = 0.0;
  int kill_type = WEAPON_KILL;
  int tool_id = -1;
  std::string name;  // the tool's member name without "_TOOL"
  std::string category;
  double head_damage = 0.0;
  int damage_type = WEAPON_DAMAGE;
  bool is_melee = false;
  bool is_projectile = false;
  double blast_radius = 0.0;
  double fuse_time = 0.0;
  // Hit-scan only: torso, head, arms, left leg, right leg.
  std::vector<double> part_damage;
  double entity_damage = 0.0;
  int initial_reserve = -1;  // negative: the largest reserve
  int restock_amount = -1;   // negative: the largest reserve
  bool clip_reload = false;  // reloads one shot at a time
  double short_ranged_distance = 0.0;
  double accuracy_min = 0.0;
  double accuracy_max = 0.0;
  double secondary_fire_interval = 0.0;

  // The stock damage of one hit on a body part (a HIT value). Parts without
  // a slot of their own (crouched torso and leg, entity parts) use the torso.
  double damage_for_part(int part) const;
};

// WEAPON_CATALOG: all 65 rows in catalogue order (melee, guns, projectiles,
// utility).
std::span<const WeaponProfile> weapon_catalog();
// The row of a tool; nullptr when the catalogue has none.
const WeaponProfile* find_weapon_profile(int tool_id);
// The row of a tool; the RIFLE row for a tool that has none.
const WeaponProfile& get_weapon_profile(int tool_id);

// WEAPON_PROFILES: the hit-scan rows in catalogue order; the first is RIFLE,
// the fallback of a player whose weapon has no hit-scan profile.
std::span<const WeaponProfile* const> weapon_profiles();
// The hit-scan row of a tool; nullptr when the tool is no firearm.
const WeaponProfile* find_hitscan_profile(int tool_id);

// RIFLE_PROFILE, SMG_PROFILE, SHOTGUN_PROFILE and SPADE_PROFILE.
const WeaponProfile& rifle_profile();
const WeaponProfile& smg_profile();
const WeaponProfile& shotgun_profile();
const WeaponProfile& spade_profile();

// KILL_TYPES: every kill-type name of the KILL enumeration with its value.
inline std::span<const EnumMember> kill_types() { return enum_members<KILL>(); }

inline constexpr int DEFAULT_WEAPON_TOOL = RIFLE_TOOL;

inline constexpr std::array<int, 2> PLAYABLE_TEAMS = {TEAM1, TEAM2};
inline constexpr int BLOCK_ACTION_BUILD = 0;
inline constexpr int BLOCK_ACTION_DESTROY = 1;
inline constexpr int BLOCK_ACTION_SPADE = 2;
inline constexpr int KILL_WEAPON = WEAPON_KILL;
inline constexpr int KILL_HEADSHOT = HEADSHOT_KILL;
inline constexpr int KILL_MELEE = MELEE_KILL;
inline constexpr int KILL_GRENADE = GRENADE_KILL;
inline constexpr int KILL_TEAM_CHANGE = TEAM_CHANGE_KILL;
inline constexpr int KILL_CLASS_CHANGE = CLASS_CHANGE_KILL;

// The server-local names of shared values, taken from the loaded constants.
struct GameConstants {
  std::vector<int> BLOCK_TOOL_IDS;
  std::vector<int> PALETTE_TOOL_IDS;
  std::vector<int> SPADE_TOOL_IDS;    // every melee tool
  std::vector<int> GRENADE_TOOL_IDS;  // the thrown explosives
  std::vector<int> WEAPON_TOOL_IDS;
  int MAX_HEALTH = 100;
  int MAX_GRENADES = 2;
  int MAX_BLOCKS = 3000;  // the largest block-wallet maximum of any class
  double DEFAULT_BLOCK_HEALTH = 5.0;
  double MELEE_RANGE = 4.0;  // the world melee reach, not the shared MELEE_RANGE
  double WEAPON_RANGE = 10000.0;
  double PLAYER_WIDTH_HALF = 0.45;
  double PLAYER_STANDING_POS_ABOVE_GROUND = 2.25;
  double PLAYER_CROUCHING_POS_ABOVE_GROUND = 1.35;
  double PLAYER_HEIGHT = 2.7;
  double PLAYER_CROUCH_HEIGHT = 1.8;
  int WATER_LEVEL = 238;
  int MIN_BUILD_Z = 1;
  int MAX_BUILD_Z = 238;
  std::vector<int> DEFAULT_TEAM_CLASSES;

  static bool contains(const std::vector<int>& ids, int id);
};
const GameConstants& game_constants();

// True when z, cut towards zero, lies in MIN_BUILD_Z..MAX_BUILD_Z; false for
// a value that is not a finite number.
bool build_z_is_safe(double z);
bool build_z_is_safe(long long z);
inline bool build_z_is_safe(int z) { return build_z_is_safe(static_cast<long long>(z)); }

// True exactly for TEAM1 and TEAM2.
constexpr bool is_playable_team(int team_id) { return team_id == TEAM1 || team_id == TEAM2; }

}  // namespace tf
