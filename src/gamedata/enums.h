/*
 * Defines the shared numbers as scoped enumerations, name tables and plain int constants. A list
 * macro takes another macro as its argument and applies it to each member, so one list yields
 * enumerators, table rows or flat constants depending on what is passed in. The lookup templates
 * reach the rows through EnumTraits, whose members() functions are defined in enums.cpp, and scan
 * them from the front, so declaration order decides which of two names for a value is reported.
 * Six lists also generate their flat twins; the other flat constants are written out by hand and
 * must be kept in step with the lists they mirror.
 */
#pragma once

// The wire vocabularies the client and the server share. Every value here is
// the client's own number: it goes into packets, received bytes are compared
// against it and tables are keyed by it, so none of them may change.
//
// Each integer enumeration is an `enum class` with explicit values, and most
// also have flat `constexpr int` twins, which is what gameplay code mostly
// uses (`TEAM1`, `CLASS_MEDIC`, `RPG_TOOL`). The member lists are kept once,
// as X-lists, so the enumeration, its flat twins and its name table cannot
// drift apart.

#include <optional>
#include <span>
#include <string_view>

namespace tf {

// ---------------------------------------------------------------- member lists

#define TF_ENUM_ACTION(X) X(BUILD, 0) X(DESTROY, 1) X(SPADE, 2) X(GRENADE, 3) X(WEAPON, 4)

// TEAM is also the name of an enumeration. The two can coexist because this one is a scoped
// member, reached as SCORE::TEAM, and its flat twin carries a prefix, SCORE_TEAM.
#define TF_ENUM_SCORE(X) X(TEAM, 0) X(PLAYER, 1)

// These members are not the source of the flat SET_ constants further down. The two agree on 0 and
// 1 only: 2 is CARRIER here but SET_VELOCITY there, and 3 is ORIENTATION here but SET_PLAYER
// there.
#define TF_ENUM_SET(X) X(STATE, 0) X(POSITION, 1) X(CARRIER, 2) X(ORIENTATION, 3)

// This is a different vocabulary from the flat constants that end in _DAMAGE. HEAL is 2 here,
// while SPADE_DAMAGE, also 2, belongs to the block-damage types.
#define TF_ENUM_DAMAGE(X) X(SELF, 0) X(OTHER, 1) X(HEAL, 2)

// The last four are second names of the first four.
#define TF_ENUM_TEAM(X)                                                                  \
  X(TEAM_SPECTATOR, 0) X(TEAM_NEUTRAL, 1) X(TEAM1, 2) X(TEAM2, 3) X(SPECTATOR, 0) \
  X(NEUTRAL, 1) X(BLUE, 2) X(GREEN, 3)

// ZOMBIE is a member here with value 2 and also a member of the class list with value 4. That is
// harmless in scoped enumerations, but it means that neither list can be expanded into unprefixed
// flat constants. The MODE_ and CLASS_ twins are therefore separate definitions, to be edited
// along with these lists.
#define TF_ENUM_MODE(X)                                                                         \
  X(NORMAL, 0) X(DEMOLITION, 1) X(ZOMBIE, 2) X(MULTIHILL, 3) X(OCCUPATION, 4) X(DIAMONDMINE, 5) \
  X(TDM, 6) X(VIP, 7) X(CTF, 8) X(TERRITORY, 9) X(TUTORIAL, 10) X(CCTF, 11) X(UGC, 12)

// NOOF is a count placed at the end of the list: the classes run from 0 to 17, so it is 18. It is
// still an ordinary member, with a row in the name table, so enum_from_value<CLASS>(18) succeeds
// and a caller that needs a real class has to exclude it.
#define TF_ENUM_CLASS(X)                                                                      \
  X(SOLDIER, 0) X(SCOUT, 1) X(ROCKETEER, 2) X(MINER, 3) X(ZOMBIE, 4) X(CLASSIC_SOLDIER, 5)    \
  X(GANGSTER_1, 6) X(GANGSTER_2, 7) X(GANGSTER_3, 8) X(GANGSTER_4, 9) X(GANGSTER_VIP_1, 10)   \
  X(GANGSTER_VIP_2, 11) X(ENGINEER, 12) X(UGCBUILDER, 13) X(FAST_ZOMBIE, 14) X(JUMP_ZOMBIE, 15) \
  X(SPECIALIST, 16) X(MEDIC, 17) X(NOOF, 18)

// The ids run from 0 to 65 without a gap, and the last one is the closing count member, not a
// tool. A further member would need more than a new entry: NUMBER_OF_WEAPONS and the size
// assertion in enums.cpp both say 66, and the loadout items that follow the tools already occupy
// 65 to 69. Every line but the last must end in a backslash, or the macro stops there.
#define TF_ENUM_WEAPON(X)                                                                          \
  X(PICKAXE_TOOL, 0) X(KNIFE_TOOL, 1) X(SPADE_TOOL, 2) X(SUPERSPADE_TOOL, 3)                       \
  X(CLASSIC_SPADE_TOOL, 4) X(BLOCK_TOOL, 5) X(RIFLE_TOOL, 6) X(SMG_TOOL, 7) X(MINIGUN_TOOL, 8)     \
  X(SHOTGUN_TOOL, 9) X(SHOTGUN2_TOOL, 10) X(GRENADE_TOOL, 11) X(RPG_TOOL, 12) X(RPG2_TOOL, 13)     \
  X(DRILLGUN_TOOL, 14) X(MG_TOOL, 15) X(ROCKET_TURRET_TOOL, 16) X(PISTOL_TOOL, 17)                 \
  X(SNIPER_TOOL, 18) X(SNIPER2_TOOL, 19) X(LANDMINE_TOOL, 20) X(DYNAMITE_TOOL, 21)                 \
  X(FLAREBLOCK_TOOL, 22) X(PREFAB_TOOL, 23) X(ZOMBIEHAND_TOOL, 24) X(BOMB_TOOL, 25)                \
  X(DIAMOND_TOOL, 26) X(SHRAPNEL_TOOL, 27) X(ZOMBIE_PREFAB_TOOL, 28) X(SNOWBLOWER_TOOL, 29)        \
  X(INTEL_TOOL, 30) X(CLASSIC_GRENADE_TOOL, 31) X(ANTIPERSONNEL_GRENADE_TOOL, 32)                  \
  X(MOLOTOV_TOOL, 33) X(CROWBAR_TOOL, 34) X(TOMMYGUN_TOOL, 35) X(SNUB_PISTOL_TOOL, 36)             \
  X(CLASSIC_SHOTGUN_TOOL, 37) X(CLASSIC_SMG_TOOL, 38) X(NULL_TOOL, 39) X(FAKE_PISTOL_TOOL, 40)     \
  X(UGC_TOOL, 41) X(UGC_PREFAB_TOOL, 42) X(PAINTBRUSH_TOOL, 43) X(UGC_PICKAXE_TOOL, 44)            \
  X(UGC_SUPERSPADE_TOOL, 45) X(UGC_RPG2_TOOL, 46) X(UGC_DRILLGUN_TOOL, 47)                         \
  X(UGC_SNOWBLOWER_TOOL, 48) X(RIOTSTICK_TOOL, 49) X(MACHETE_TOOL, 50) X(MEDPACK_TOOL, 51)         \
  X(RIOTSHIELD_TOOL, 52) X(AUTOMATIC_PISTOL_TOOL, 53) X(CHEMICALBOMB_TOOL, 54)                     \
  X(GRENADE_LAUNCHER_WEAPON_TOOL, 55) X(RADAR_STATION_TOOL, 56) X(STICKY_GRENADE_TOOL, 57)         \
  X(MINE_LAUNCHER_TOOL, 58) X(C4_TOOL, 59) X(ASSAULT_RIFLE_TOOL, 60)                               \
  X(LIGHT_MACHINE_GUN_TOOL, 61) X(AUTO_SHOTGUN_TOOL, 62) X(BLOCK_SUCKER_TOOL, 63)                  \
  X(DISGUISE_TOOL, 64) X(NOOF_SELECTABLE_TOOLS, 65)

// Members listed with S have no flat twin of their own (see the flat score
// reasons below); everything else is listed with X.
#define TF_ENUM_SCORE_REASON(X, S)                                                                 \
  X(NO_SCORE_REASON, 0) X(KILL_SCORE_REASON, 1) X(SUICIDE_SCORE_REASON, 2)                         \
  X(KILL_SCORE_HEADSHOT_REASON, 3) X(KILL_SCORE_MELEE_REASON, 4) X(KILL_SCORE_ASSIST_REASON, 5)    \
  X(KILL_SCORE_TEAMKILL_REASON, 6) X(KILL_SCORE_REVENGE_REASON, 7)                                 \
  X(KILL_SCORE_DISTRACT_REASON, 8) X(KILL_SCORE_PAYBACK_REASON, 9)                                 \
  X(KILL_SCORE_RELOAD_REASON, 10) X(KILL_SCORE_DEFEND_REASON, 11)                                  \
  X(VIP_SURVIVE_SCORE_REASON, 12) X(VIP_ESCORT_SCORE_REASON, 13)                                   \
  X(VIP_KILLENEMYVIP_SCORE_REASON, 14) X(VIP_DISTRACT_SCORE_REASON, 15)                            \
  X(VIP_KILL_SCORE_REASON, 16) X(VIP_ASSAULT_SCORE_REASON, 17)                                     \
  X(VIP_ASSAULT_ENEMY_SCORE_REASON, 18) X(VIP_DEFEND_SCORE_REASON, 19)                             \
  X(TC_OCCUPY_SCORE_REASON, 20) X(TC_CLAIM_SCORE_REASON, 21) X(TC_CONTROL_SCORE_REASON, 22)        \
  X(TC_DEFEND_SCORE_REASON, 23) X(TC_ASSAULT_SCORE_REASON, 24) X(TC_CONTEND_SCORE_REASON, 25)      \
  X(OCC_OCCUPY_SCORE_REASON, 26) X(OCC_CARRY_SCORE_REASON, 27) X(OCC_BOOM_SCORE_REASON, 28)        \
  X(OCC_DISTRACT_SCORE_REASON, 29) X(OCC_CARRIER_DEFEND_SCORE_REASON, 30)                          \
  X(OCC_DEFEND_SCORE_REASON, 31) X(OCC_ASSAULT_SCORE_REASON, 32) X(OCC_SURVIVE_SCORE_REASON, 33)   \
  X(OCC_INTERCEPT_SCORE_REASON, 34) X(OCC_LASTMAN_TOTAL, 35) X(OCC_DISPOSAL_SCORE_REASON, 36)      \
  X(OCC_INTERCEPT_DISPOSAL_SCORE_REASON, 37) X(DIA_CAPTURE_SCORE_REASON, 38)                       \
  X(DIA_UNCOVER_SCORE_REASON, 39) X(DIA_CARRY_SCORE_REASON, 40) X(DIA_ESCORT_SCORE_REASON, 41)     \
  X(DIA_DISTRACT_SCORE_REASON, 42) X(DIA_CARRIER_DEFEND_SCORE_REASON, 43)                          \
  X(DIA_DEFEND_SCORE_REASON, 44) X(DIA_ASSAULT_SCORE_REASON, 45) X(DIA_INTERCEPT_SCORE_REASON, 46) \
  X(DIA_STEAL_TOTAL, 47) X(DIA_FINDANDCASHIN_TOTAL, 48) X(CTF_CAPTURE_SCORE_REASON, 49)            \
  X(CTF_CARRY_SCORE_REASON, 50) X(CTF_ESCORT_SCORE_REASON, 51) X(CTF_CLAIM_SCORE_REASON, 52)       \
  X(CTF_DISTRACT_SCORE_REASON, 53) X(CTF_DEFEND_SCORE_REASON, 54) X(CTF_ASSAULT_SCORE_REASON, 55)  \
  X(CTF_ASSAULT_ENEMY_SCORE_REASON, 56) X(CTF_CARRIER_DEFEND_SCORE_REASON, 57)                     \
  X(CTF_INTERCEPT_SCORE_REASON, 58) X(ZOM_SURVIVE_SCORE_REASON, 59)                                \
  X(ZOM_LASTMAN_SCORE_REASON, 60) X(ZOM_KILLSURVIVOR_SCORE_REASON, 61)                             \
  X(ZOM_LASTMAN_ZOMBIEKILL_SCORE_REASON, 62) X(ZOM_ZOMBIES_KILLED_TOTAL, 63)                       \
  X(ZOM_TIME_SURVIVED_TOTAL, 64) X(ZOM_LASTMAN_TIME_TOTAL, 65) X(ZOM_PISTOL_ZOMBIEKILL_TOTAL, 66)   \
  X(ZOM_LASTMAN_KILLS_TOTAL, 67) X(ZOM_LASTMANSTANDING_TOTAL, 68) X(DEM_DESTROY_SCORE_REASON, 69)   \
  X(DEM_REPAIR_SCORE_REASON, 70) X(DEM_DEFEND_SCORE_REASON, 71) X(DEM_ASSAULT_SCORE_REASON, 72)    \
  X(DEM_REPAIR_TOTAL, 73) X(DEM_DAMAGE_TOTAL, 74) X(DEM_FINAL_DAMAGE_TOBASE_TOTAL, 75)             \
  X(MH_OCCUPY_SCORE_REASON, 76) X(MH_FIRST_SCORE_REASON, 77) X(MH_CLAIM_SCORE_REASON, 78)          \
  X(MH_CONTROL_SCORE_REASON, 79) X(MH_DEFEND_SCORE_REASON, 80) X(MH_ASSAULT_SCORE_REASON, 81)      \
  X(MH_CONTEST_SCORE_REASON, 82) X(MH_SURVIVE_AIRSTRIKE_TOTAL, 83)                                 \
  X(MH_TRIGGER_AIRSTRIKE_TOTAL, 84) X(ZOMBIE_HUMANS_KILLED_TOTAL, 85)                              \
  X(ZOMBIE_HUMANS_KILLED_IN_WATER_TOTAL, 86) X(ZOMBIE_HUMANS_KILLED_AS_PATIENTZERO_TOTAL, 87)      \
  X(ZOMBIE_BLOCKS_DESTROYED_TOTAL, 88) X(ZOMBIE_HANDS_KILLS_TOTAL, 89)                             \
  X(SOLDIER_MINIGUN_KILLS, 90) X(SOLDIER_RPG_KILLS, 91) X(SOLDIER_RPG2_KILLS, 92)                  \
  X(SOLDIER_PISTOL_KILLS, 93) X(SOLDIER_GRENADE_KILLS, 94) X(SOLDIER_APG_KILLS, 95)                \
  X(SOLDIER_SNOWBLOWER_KILLS, 96) X(SOLDIER_SPADE_KILLS, 97) X(SOLDIER_KNIFE_KILLS, 98)            \
  X(SOLDIER_MINIGUN_DEMOLISH_TOTAL, 99) X(SOLDIER_RPG_FALL_TOTAL, 100)                             \
  X(SOLDIER_AIRBORNE_ROCKET_KILLS, 101) X(SCOUT_SNIPER_KILLS, 102) X(SCOUT_SNIPER2_KILLS, 103)     \
  X(SCOUT_LANDMINE_KILLS, 104) X(SCOUT_SNOWBLOWER_KILLS, 105) X(SCOUT_PICKAXE_KILLS, 106)          \
  X(SCOUT_KNIFE_KILLS, 107) X(SCOUT_SNIPER_STREAK3_TOTAL, 108) X(SCOUT_SNIPER_STREAK6_TOTAL, 109)  \
  X(SCOUT_SNIPER_HEADSHOT_TOTAL, 110) X(SCOUT_SNIPER2_SPEED_TOTAL, 111)                            \
  X(ROCKETEER_SMG_KILLS, 112) X(ROCKETEER_TURRET_KILLS, 113) X(ROCKETEER_GRENADE_KILLS, 114)        \
  X(ROCKETEER_SPADE_KILLS, 115) X(ROCKETEER_PICKAXE_KILLS, 116) X(ROCKETEER_JETPACK_KILLS, 117)    \
  X(ROCKETEER_JETPACK_GRENADE_KILLS, 118) X(ROCKETEER_JETPACK_SMG_KILLS, 119)                      \
  X(MINER_SHOTGUN_KILLS, 120) X(MINER_SHOTGUN2_KILLS, 121) X(MINER_DYNAMITE_KILLS, 122)            \
  X(MINER_SNOWBLOWER_KILLS, 123) X(MINER_SUPERSPADE_KILLS, 124) X(MINER_PICKAXE_KILLS, 125)        \
  X(MINER_DRILL_DEMOLISH_TOTAL, 126) X(MINER_DYNAMITE_BELOW_KILLS, 127)                            \
  X(MINER_SHOTGUN_HEADSHOT_TOTAL, 128) X(MINER_SHOTGUN_ZOMBIE_KILLS, 129)                          \
  X(GANGSTER_TOMMYGUN_KILLS, 130) X(GANGSTER_PISTOL_KILLS, 131) X(GANGSTER_MOLOTOV_KILLS, 132)     \
  X(GANGSTER_CROWBAR_KILLS, 133) X(CLASSIC_SOLDIER_RIFLE_KILLS, 134)                               \
  X(CLASSIC_SOLDIER_GRENADE_KILLS, 135) X(CLASSIC_SOLDIER_SPADE_KILLS, 136)                        \
  X(CLASSIC_SOLDIER_RIFLE_HEADSHOT_TOTAL, 137) X(CLASSIC_SOLDIER_INTEL_KILLS, 138)                  \
  X(COMBAT_5INAROW_TOTAL, 139) X(COMBAT_10INAROW_TOTAL, 140) X(COMBAT_15INAROW_TOTAL, 141)         \
  X(COMBAT_DISTANCE_RAN_TOTAL, 142) X(COMBAT_AMMO_DROP_TOTAL, 143)                                 \
  X(COMBAT_HEALTH_DROP_TOTAL, 144) X(COMBAT_BLOCK_DROP_TOTAL, 145)                                 \
  X(COMBAT_GRENADE_DEMOLISH_TOTAL, 146) X(COMBAT_KILL_JETPACK_TOTAL, 147)                          \
  X(COMBAT_PICKAXE_KILLS, 148) X(COMBAT_PISTOL_KILLS, 149) X(COMBAT_SPADE_KILLS, 150)              \
  X(COMBAT_TURRET_EVASION_TOTAL, 151) X(COMBAT_TEABAG_TOTAL, 152)                                  \
  X(COMBAT_TEABAG_CLASSIC_TOTAL, 153) X(COMBAT_KILLSATLOWHEALTH_TOTAL, 154)                        \
  X(COMBAT_TIMEINAIR_TOTAL, 155) X(MAP_SINGLEBLOCKS_ADDED_TOTAL, 156)                              \
  X(MAP_PREFAB_ADDED_TOTAL, 157) X(MAP_BLOCKS_DESTROYED_TOTAL, 158) X(GAME_WINS_TOTAL, 159)        \
  X(GAME_LOSSES_TOTAL, 160) X(GAME_DRAWS_TOTAL, 161)                                               \
  TF_ENUM_STOCK_MAP_TIME_SCORES(X)                                                                 \
  X(ZOM_MODE_SCORE_REASON, 182) X(TDM_MODE_SCORE_REASON, 183) X(DIA_MODE_SCORE_REASON, 184)        \
  X(OC_MODE_SCORE_REASON, 185) X(DEM_MODE_SCORE_REASON, 186) X(MH_MODE_SCORE_REASON, 187)          \
  X(VIP_MODE_SCORE_REASON, 188) X(CTF_MODE_SCORE_REASON, 189) X(TC_MODE_SCORE_REASON, 190)         \
  X(CCTF_MODE_SCORE_REASON, 191) X(TDM_TOTAL_SCORE, 192) X(VIP_TOTAL_SCORE, 193)                   \
  X(TC_TOTAL_SCORE, 194) X(OCC_TOTAL_SCORE, 195) X(DIA_TOTAL_SCORE, 196) X(CTF_TOTAL_SCORE, 197)   \
  X(ZOM_TOTAL_SCORE, 198) X(DEM_TOTAL_SCORE, 199) X(MH_TOTAL_SCORE, 200)                           \
  X(COMPLETE_TOTAL_SCORE, 201) X(COM_TDM_ASSIST, 202) X(COM_TDM_RETRIBUTION, 203)                  \
  X(COM_VIP_SURVIVE, 204) X(COM_VIP_ASSAULT, 205) X(COM_VIP_DEFEND, 206) X(COM_VIP_ESCORT, 207)    \
  X(COM_TC_CONTEND, 208) X(COM_OCC_CARRY, 209) X(COM_OCC_ASSIST, 210) X(COM_OCC_DEFEND, 211)       \
  X(COM_OCC_SURVIVAL, 212) X(COM_DIA_ASSIST, 213) X(COM_DIA_ASSAULT, 214) X(COM_DIA_STEAL, 215)    \
  X(COM_CTF_ASSIST, 216) X(COM_CTF_DEFEND, 217) X(COM_CTF_ASSAULT, 218) X(COM_MH_CONTROL, 219)     \
  X(DEATH_SCORE_REASON, 220) X(TEABAG_SCORE_REASON, 221) X(SUPER_MARKSMAN_SCORE_REASON, 222)       \
  X(SUPER_SPRINTER_SCORE_REASON, 223) X(KICKED_SCORE_REASON, 224) X(ENGINEER_SMG_KILLS, 225)       \
  X(ENGINEER_TURRET_KILLS, 226) X(ENGINEER_GRENADE_KILLS, 227) X(ENGINEER_SPADE_KILLS, 228)        \
  X(ENGINEER_PICKAXE_KILLS, 229) X(ENGINEER_JETPACK_KILLS, 230)                                    \
  X(ENGINEER_JETPACK_GRENADE_KILLS, 231) X(ENGINEER_JETPACK_SMG_KILLS, 232)                        \
  X(ENGINEER_SNOWBLOWER_KILLS, 233) X(MEDIC_RIOTSTICK_KILLS, 234) X(MEDIC_RIOTSHIELD_KILLS, 235)   \
  X(MEDIC_LIGHTMACHINEGUN_KILLS, 236) X(SPECIALIST_MACHETE_KILLS, 237)                             \
  S(SPECIALIST_AUTOPISTOL_KILLS, 238) X(SPECIALIST_CHEMICALBOMB_KILLS, 239)                        \
  X(SPECIALIST_GRENADELAUNCHER_KILLS, 240) X(SPECIALIST_STICKYGRENADE_KILLS, 241)                  \
  X(SPECIALIST_AUTOSHOTGUN_KILLS, 242) X(SPECIALIST_SPADE_KILLS, 243) X(SPECIALIST_SMG_KILLS, 244) \
  X(MEDIC_PICKAXE_KILLS, 245) X(MEDIC_SHOTGUN2_KILLS, 246) X(MINER_C4_KILLS, 247)                  \
  X(ENGINEER_MINELAUNCHER_KILLS, 248) X(SOLDIER_ASSAULTRIFLE_KILLS, 249)                           \
  S(SPECIALIST_ASSAULTRIFLE__KILLS, 250)

// Score reasons 162 to 181 are one time score per stock map of the retail
// game, named after the map. We ship no stock map list, so they carry
// placeholder map names; the profile counters find them by their ending.
#define TF_ENUM_STOCK_MAP_TIME_SCORES(X)                                                           \
  X(STOCK_MAP_01_TIME_SCORE, 162) X(STOCK_MAP_02_TIME_SCORE, 163) X(STOCK_MAP_03_TIME_SCORE, 164)  \
  X(STOCK_MAP_04_TIME_SCORE, 165) X(STOCK_MAP_05_TIME_SCORE, 166) X(STOCK_MAP_06_TIME_SCORE, 167)  \
  X(STOCK_MAP_07_TIME_SCORE, 168) X(STOCK_MAP_08_TIME_SCORE, 169) X(STOCK_MAP_09_TIME_SCORE, 170)  \
  X(STOCK_MAP_10_TIME_SCORE, 171) X(STOCK_MAP_11_TIME_SCORE, 172) X(STOCK_MAP_12_TIME_SCORE, 173)  \
  X(STOCK_MAP_13_TIME_SCORE, 174) X(STOCK_MAP_14_TIME_SCORE, 175) X(STOCK_MAP_15_TIME_SCORE, 176)  \
  X(STOCK_MAP_16_TIME_SCORE, 177) X(STOCK_MAP_17_TIME_SCORE, 178) X(STOCK_MAP_18_TIME_SCORE, 179)  \
  X(STOCK_MAP_19_TIME_SCORE, 180) X(STOCK_MAP_20_TIME_SCORE, 181)

// Member 20 keeps its client name although it sits among the kill types.
#define TF_ENUM_KILL(X)                                                                            \
  X(WEAPON_KILL, 0) X(HEADSHOT_KILL, 1) X(MELEE_KILL, 2) X(GRENADE_KILL, 3) X(ROCKET_KILL, 4)      \
  X(ROCKET2_KILL, 5) X(DRILL_KILL, 6) X(FALL_KILL, 7) X(FORCED_TEAM_CHANGE_KILL, 8)                \
  X(TEAM_CHANGE_KILL, 9) X(CLASS_CHANGE_KILL, 10) X(ENTITY_KILL, 11) X(CORPSE_KILL, 12)            \
  X(GRAVE_KILL, 13) X(LANDMINE_KILL, 14) X(DYNAMITE_KILL, 15) X(AIRSTRIKE_KILL, 16)                \
  X(BOMB_KILL, 17) X(ROCKET_TURRET_KILL, 18) X(SHRAPNEL_KILL, 19) X(HEALTHCRATE_HP, 20)            \
  X(SNOWBALL_KILL, 21) X(CLASSIC_GRENADE_KILL, 22) X(ANTIPERSONNEL_GRENADE_KILL, 23)               \
  X(MOLOTOV_KILL, 24) X(BLOCKFIRE_KILL, 25) X(VIP_MODE_KILL, 26) X(UGC_ROCKET2_KILL, 27)           \
  X(UGC_DRILL_KILL, 28) X(UGC_SNOWBALL_KILL, 29) X(SOME_KILL, 30) X(CHEMICALBOMB_KILL, 31)         \
  X(GRENADE_LAUNCHER_KILL, 32) X(RADAR_STATION_KILL, 33) X(STICKY_GRENADE_KILL, 34)                \
  X(MINE_KILL, 35) X(C4_KILL, 36)

// The ids are contiguous from 0 to 39, which ENTITY_COUNT and the size assertion in enums.cpp rely
// on. The numbered UNKNOWN_ENTITY members start at 30, so the number in the name is 29 less than
// the value: UNKNOWN_ENTITY4 is 33. Several of them have more telling names among the flat
// constants, but the name table knows them only by the names given here.
#define TF_ENUM_ENTITY(X)                                                                          \
  X(FLAG, 0) X(BASE, 1) X(HELICOPTER, 2) X(AMMO_CRATE, 3) X(HEALTH_CRATE, 4) X(BLOCK_CRATE, 5)     \
  X(JETPACK_CRATE, 6) X(MACHINE_GUN, 7) X(ROCKET_TURRET, 8) X(LANDMINE, 9) X(DYNAMITE, 10)         \
  X(GRAVE, 11) X(CORPSE, 12) X(FLARE_BLOCK, 13) X(BOMB_PICKUP, 14) X(DIAMOND_PICKUP, 15)           \
  X(INTEL_PICKUP, 16) X(AIRSTRIKE_ENTITY, 17) X(AMMO_DROP_POINT, 18) X(HEALTH_DROP_POINT, 19)      \
  X(BLOCK_CRATE_DROP_POINT, 20) X(ROCKET_ENTITY, 21) X(ROCKET2_ENTITY, 22) X(DRILL_ENTITY, 23)     \
  X(SNOWBALL_ENTITY, 24) X(CAPTURE_POINT, 25) X(TANK_ENTITY, 26) X(MOLOTOV_ENTITY, 27)             \
  X(BLOCKFIRE, 28) X(UGC_ENTITY, 29) X(UNKNOWN_ENTITY1, 30) X(UNKNOWN_ENTITY2, 31)                 \
  X(UNKNOWN_ENTITY3, 32) X(UNKNOWN_ENTITY4, 33) X(UNKNOWN_ENTITY5, 34) X(UNKNOWN_ENTITY6, 35)      \
  X(UNKNOWN_ENTITY7, 36) X(UNKNOWN_ENTITY8, 37) X(UNKNOWN_ENTITY9, 38) X(UNKNOWN_ENTITY10, 39)

// 7, 14, 15 and 21 are unused by this system and must not be reused.
#define TF_ENUM_DISCONNECT(X)                                                                      \
  X(ERROR_UNDEFINED, 0) X(ERROR_BANNED, 1) X(ERROR_KICKED, 2) X(ERROR_SERVER_OUT_OF_DATE, 3)       \
  X(ERROR_FULL, 4) X(ERROR_NOSTEAM, 5) X(ERROR_NOVAC, 6) X(ERROR_NOTICKET, 8)                      \
  X(ERROR_VACBANNED, 9) X(ERROR_CLIENT_OUT_OF_DATE, 10) X(ERROR_TIMEOUT, 11)                       \
  X(ERROR_RANKED_SERVER, 12) X(ERROR_DATA, 13) X(ERROR_AFK_TIMEOUT, 16)                            \
  X(ERROR_CUSTOM_SERVER, 17) X(ERROR_MATCH_ENDED, 18) X(ERROR_TEMP_BANNED, 19)                     \
  X(ERROR_CONTROL_ALREADY_BOUND, 20) X(ERROR_HOST_HAS_LEFT, 22) X(ERROR_KICK_GRIEFING, 23)         \
  X(ERROR_KICK_HACKING, 24) X(ERROR_KICK_ABUSE, 25) X(ERROR_LOBBY_CLOSED, 26)                      \
  X(ERROR_LOBBY_FULL, 27) X(ERROR_LOBBY_UNKNOWN, 28) X(ERROR_LOBBY_CONNECTION_FAILED, 29)          \
  X(ERROR_PUBLISHING_MAP_NO_JOIN, 30) X(ERROR_UNKNOWN, 31)

// The PART_ prefix is part of each member name, so this list can be expanded straight into flat
// constants without clashing with the other lists. PART_HEAD is therefore both HIT::PART_HEAD and
// a plain int, each with value 0.
#define TF_ENUM_HIT(X)                                                                             \
  X(PART_HEAD, 0) X(PART_TORSO, 1) X(PART_ARMS, 2) X(PART_LEFT_LEG, 3) X(PART_RIGHT_LEG, 4)        \
  X(PART_TORSO_CROUCH, 5) X(PART_LEG_CROUCH, 6) X(PART_ENTITY1, 7) X(PART_ENTITY2, 8)

// As with the hit parts, the prefix is in the member name itself. A lookup by name needs the whole
// of it: "CHAT_TEAM" is found, "TEAM" is not.
#define TF_ENUM_CHAT(X) X(CHAT_ALL, 0) X(CHAT_TEAM, 1) X(CHAT_SYSTEM, 2) X(CHAT_BIG, 3)

// ---------------------------------------------------------------- enumerations

#define TF_ENUM_MEMBER(name, value) name = value,
// Expands to nothing. It is passed as the second argument of the score reason list when the flat
// twins are made, so that entries marked S produce no constant.
#define TF_ENUM_SKIP(name, value)

// The underlying type is fixed to int, so a cast from any int is well defined even when no member
// has that value. The cast alone therefore checks nothing; a number from outside should go through
// enum_from_value, which returns an empty optional for an unlisted one.
enum class ACTION : int { TF_ENUM_ACTION(TF_ENUM_MEMBER) };
enum class SCORE : int { TF_ENUM_SCORE(TF_ENUM_MEMBER) };
enum class SET : int { TF_ENUM_SET(TF_ENUM_MEMBER) };
enum class DAMAGE : int { TF_ENUM_DAMAGE(TF_ENUM_MEMBER) };
// Two enumerators may share a value, so TEAM::BLUE and TEAM::TEAM1 compare equal, both being 2. A
// switch cannot list both as cases, since the labels would be duplicates.
enum class TEAM : int { TF_ENUM_TEAM(TF_ENUM_MEMBER) };
enum class MODE : int { TF_ENUM_MODE(TF_ENUM_MEMBER) };
enum class CLASS : int { TF_ENUM_CLASS(TF_ENUM_MEMBER) };
enum class WEAPON : int { TF_ENUM_WEAPON(TF_ENUM_MEMBER) };
// Both arguments are the same macro here, so the entries marked S become ordinary enumerators and
// the values cover 0 to 250. The nested list of stock map scores is only expanded at this point of
// use, which is why its definition may come after the list that refers to it.
enum class SCORE_REASON : int { TF_ENUM_SCORE_REASON(TF_ENUM_MEMBER, TF_ENUM_MEMBER) };
enum class KILL : int { TF_ENUM_KILL(TF_ENUM_MEMBER) };
enum class ENTITY : int { TF_ENUM_ENTITY(TF_ENUM_MEMBER) };
// The values have holes, so 28 members are spread over 0 to 31. Code that walks the reasons should
// go through enum_members rather than count upwards, because enum_from_value<DISCONNECT>(7)
// returns an empty optional.
enum class DISCONNECT : int { TF_ENUM_DISCONNECT(TF_ENUM_MEMBER) };
enum class HIT : int { TF_ENUM_HIT(TF_ENUM_MEMBER) };
enum class CHAT : int { TF_ENUM_CHAT(TF_ENUM_MEMBER) };

// Scoped enumerations do not convert to int by themselves, so this makes the step explicit where a
// member has to be compared with a flat constant or used as an integer key. It is constexpr and
// can serve in constant expressions: to_int(TEAM::GREEN) is 3. The template does not restrict E to
// enumerations.
template <class E>
constexpr int to_int(E value) {
  return static_cast<int>(value);
}

// The names of the class constructs, as they travel in construct packets and
// loadouts. Three member names differ from their values on purpose.
namespace PREFAB {
// The identifier and the text spell the word differently, and the text is what travels. Deriving
// the string from the identifier, for instance by lower-casing it, would give a name that does not
// match.
inline constexpr std::string_view PREFAB_UTLRABARRIER = "prefab_ultrabarrier";
inline constexpr std::string_view PREFAB_SUPERBARRIER = "prefab_superbarrier";
inline constexpr std::string_view PREFAB_SUPERSMALLWALL = "prefab_supersmallwall";
inline constexpr std::string_view PREFAB_FORT_WALL = "prefab_fort_wall";
inline constexpr std::string_view PREFAB_SUPERTOWER = "prefab_supertower";
inline constexpr std::string_view PREFAB_SUPERBRIDGE = "prefab_superbridge";
inline constexpr std::string_view PREFAB_SUPERMINIBUNKER = "prefab_superminibunker";
// The second of the three differing pairs: the identifier ends in CALTRAP, the text in caltrop.
inline constexpr std::string_view PREFAB_CALTRAP = "prefab_caltrop";
inline constexpr std::string_view PREFAB_ZOMBIEHAND = "prefab_zombiehand";
inline constexpr std::string_view PREFAB_ZOMBIEBONE = "prefab_zombiebone";
inline constexpr std::string_view PREFAB_ZOMBIEHEAD = "prefab_zombiehead";
inline constexpr std::string_view PREFAB_SAFETY_CORRIDOR = "prefab_safety_corridor";
inline constexpr std::string_view PREFAB_SMALL_PLATFORM = "prefab_small_platform";
inline constexpr std::string_view PREFAB_LADDER = "prefab_ladder";
inline constexpr std::string_view PREFAB_SQUARE_BUNKER = "prefab_square_bunker";
// The third differing pair: the identifier says SUPERDOOM, the text says superdome. Like the
// others, the view refers to a string literal, so it can be kept for as long as the program runs.
inline constexpr std::string_view PREFAB_SUPERDOOM = "prefab_superdome";
inline constexpr std::string_view PREFAB_SUPERPOLE = "prefab_superpole";
inline constexpr std::string_view PREFAB_PLATFORM = "prefab_platform";
}  // namespace PREFAB

// ---------------------------------------------------------------- name tables

struct EnumMember {
  // Refers to a string literal made from the member's spelling in its list, so the text needs no
  // owner. The table rows are brace-initialised by position, which means that name has to stay
  // ahead of value.
  std::string_view name;
  // Kept as a plain int so that one row type can serve all the enumerations; the lookup templates
  // cast it back to the enumeration they were asked for. Aliases such as TEAM1 and BLUE have
  // separate rows that hold the same number.
  int value;
};

// Specialised for every integer enumeration above.
template <class E>
struct EnumTraits;

// Writes one specialisation for each enumeration. The primary template is declared but has no
// body, so a lookup on an enumeration that is not listed below fails to compile. members() is only
// declared here, because the arrays live in enums.cpp; a new enumeration also needs its array and
// its definition there, or the program will not link once a lookup uses it.
#define TF_ENUM_TRAITS(E)                                   \
  template <>                                               \
  struct EnumTraits<E> {                                    \
    static constexpr std::string_view name = #E;            \
    static std::span<const EnumMember> members();           \
  };

// These specialisations have to come after the enumerations they name and after EnumMember, and
// before any code that instantiates a lookup for one of them.
TF_ENUM_TRAITS(ACTION)
TF_ENUM_TRAITS(SCORE)
TF_ENUM_TRAITS(SET)
TF_ENUM_TRAITS(DAMAGE)
TF_ENUM_TRAITS(TEAM)
TF_ENUM_TRAITS(MODE)
TF_ENUM_TRAITS(CLASS)
TF_ENUM_TRAITS(WEAPON)
TF_ENUM_TRAITS(SCORE_REASON)
TF_ENUM_TRAITS(KILL)
TF_ENUM_TRAITS(ENTITY)
TF_ENUM_TRAITS(DISCONNECT)
TF_ENUM_TRAITS(HIT)
TF_ENUM_TRAITS(CHAT)
#undef TF_ENUM_TRAITS

// Every member name with its value, in declaration order, aliases included.
template <class E>
std::span<const EnumMember> enum_members() {
  // The span covers a constant array with static lifetime, so a caller may hold on to it. Its size
  // is the number of names, not of distinct values: TEAM yields eight rows for four values, and
  // code that must handle a value only once has to skip repeats.
  return EnumTraits<E>::members();
}

// The member of that exact name (aliases resolve to their value).
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  // A linear scan that compares whole names, including their case. The names are those in the
  // lists, without the prefix of the flat twins, so for CLASS the text "MEDIC" gives 17 while
  // "CLASS_MEDIC" and "medic" reach the end of the table.
  for (const EnumMember& member : EnumTraits<E>::members()) {
    // An alias is converted through its number, so the spelling that was asked for is not
    // remembered: "GREEN" returns the member with value 3, which is the same as TEAM::TEAM2.
    if (member.name == name) return static_cast<E>(member.value);
  }
  // Unknown and empty names end up here. The caller has to test the optional before using it,
  // since 0 is a real member in these enumerations and could not serve as a marker for failure.
  return std::nullopt;
}

// The member with that value, when there is one.
template <class E>
std::optional<E> enum_from_value(int value) {
  // The table is searched instead of testing a range, which handles lists with holes as well as
  // contiguous ones. For DISCONNECT, 6 and 8 are found but 7 is not. Negative numbers match no row
  // either, as the listed values start at 0.
  for (const EnumMember& member : EnumTraits<E>::members()) {
    // It does not matter which of several aliases matches first, because they all convert to the
    // same enumeration value. Count members match too, so WEAPON accepts 65.
    if (member.value == value) return static_cast<E>(value);
  }
  return std::nullopt;
}

// The first name declared for the value (never an alias).
template <class E>
std::optional<std::string_view> enum_name(E value) {
  // The scan stops at the first row with the value, so the order of a list is part of its
  // behaviour. For TEAM::SPECTATOR, value 0, it finds TEAM_SPECTATOR, which is declared before the
  // alias. Moving the aliases to the front of the list would change the names reported for all
  // four teams.
  for (const EnumMember& member : EnumTraits<E>::members()) {
    if (member.value == static_cast<int>(value)) return member.name;
  }
  // Reached when the argument was cast from a number that no member has, for example
  // static_cast<DISCONNECT>(14).
  return std::nullopt;
}

// ---------------------------------------------------------------- flat twins

#define TF_FLAT(name, value) inline constexpr int name = value;

// Same names as the members.
TF_ENUM_WEAPON(TF_FLAT)
TF_ENUM_KILL(TF_FLAT)
TF_ENUM_DISCONNECT(TF_FLAT)
TF_ENUM_HIT(TF_FLAT)
TF_ENUM_CHAT(TF_FLAT)
TF_ENUM_SCORE_REASON(TF_FLAT, TF_ENUM_SKIP)
// The flat name is bound to 250 a second time; the enumeration keeps 238.
inline constexpr int SPECIALIST_AUTOPISTOL_KILLS = 250;

// Written by hand, so the numbers must match the team list. The aliases have no flat twins:
// SPECTATOR, NEUTRAL, BLUE and GREEN exist only as members of TEAM. The two playing teams are 2
// and 3, so a team id cannot index a two-element array without subtracting TEAM1.
inline constexpr int TEAM_SPECTATOR = 0;
inline constexpr int TEAM_NEUTRAL = 1;
inline constexpr int TEAM1 = 2;
inline constexpr int TEAM2 = 3;

// The prefix keeps these apart from other vocabularies that use the same words, such as the zombie
// mode. It is shared with the item slots and the construct list ids below, so CLASS_SCOUT,
// CLASS_PRIMARY_WEAPONS and CLASS_PREFABS_SCOUT are all 1 but mean different things, and being
// plain ints they can be mixed up without a compile error.
inline constexpr int CLASS_SOLDIER = 0;
inline constexpr int CLASS_SCOUT = 1;
inline constexpr int CLASS_ROCKETEER = 2;
inline constexpr int CLASS_MINER = 3;
inline constexpr int CLASS_ZOMBIE = 4;
inline constexpr int CLASS_CLASSIC_SOLDIER = 5;
inline constexpr int CLASS_GANGSTER_1 = 6;
inline constexpr int CLASS_GANGSTER_2 = 7;
inline constexpr int CLASS_GANGSTER_3 = 8;
inline constexpr int CLASS_GANGSTER_4 = 9;
inline constexpr int CLASS_GANGSTER_VIP_1 = 10;
inline constexpr int CLASS_GANGSTER_VIP_2 = 11;
inline constexpr int CLASS_ENGINEER = 12;
inline constexpr int CLASS_UGCBUILDER = 13;
inline constexpr int CLASS_FAST_ZOMBIE = 14;
inline constexpr int CLASS_JUMP_ZOMBIE = 15;
inline constexpr int CLASS_SPECIALIST = 16;
inline constexpr int CLASS_MEDIC = 17;
// An exclusive upper bound: a loop with id < CLASS_NOOF visits 0 to 17. It has to move together
// with the NOOF member if a class is ever added.
inline constexpr int CLASS_NOOF = 18;

// A hand-written copy of the mode list with a prefix. There is no count constant for the modes;
// the highest id is MODE_UGC, 12, which makes thirteen of them.
inline constexpr int MODE_NORMAL = 0;
inline constexpr int MODE_DEMOLITION = 1;
inline constexpr int MODE_ZOMBIE = 2;
inline constexpr int MODE_MULTIHILL = 3;
inline constexpr int MODE_OCCUPATION = 4;
inline constexpr int MODE_DIAMONDMINE = 5;
inline constexpr int MODE_TDM = 6;
inline constexpr int MODE_VIP = 7;
inline constexpr int MODE_CTF = 8;
inline constexpr int MODE_TERRITORY = 9;
inline constexpr int MODE_TUTORIAL = 10;
inline constexpr int MODE_CCTF = 11;
inline constexpr int MODE_UGC = 12;

// There is no flat weapon action.
inline constexpr int ACTION_BUILD = 0;
// The flat actions stop at 3. The fifth action has to be written as to_int(ACTION::WEAPON), which
// is 4.
inline constexpr int ACTION_DESTROY = 1;
inline constexpr int ACTION_SPADE = 2;
inline constexpr int ACTION_GRENADE = 3;

// Here DAMAGE_ is a prefix and the numbers follow the DAMAGE enumeration. The block-damage
// constants below carry the word as a suffix and are a separate set, so DAMAGE_OTHER and
// KNIFE_DAMAGE are both 1 without being related.
inline constexpr int DAMAGE_SELF = 0;
inline constexpr int DAMAGE_OTHER = 1;
inline constexpr int DAMAGE_HEAL = 2;

// The flat pair for the SCORE enumeration, which says whose score is meant. It has nothing to do
// with the score reasons, where 0 and 1 are NO_SCORE_REASON and KILL_SCORE_REASON.
inline constexpr int SCORE_TEAM = 0;
inline constexpr int SCORE_PLAYER = 1;

// A tool id is valid when 0 <= id < NUMBER_OF_WEAPONS (the count included).
inline constexpr int NUMBER_OF_WEAPONS = 66;

// Flat entity types: the ENTITY values, some under other names.
inline constexpr int FLAG = 0;
inline constexpr int BASE = 1;
inline constexpr int HELICOPTER = 2;
inline constexpr int AMMO_CRATE = 3;
inline constexpr int HEALTH_CRATE = 4;
inline constexpr int BLOCK_CRATE = 5;
inline constexpr int JETPACK_CRATE = 6;
inline constexpr int MACHINE_GUN = 7;
// The first flat name that departs from its member: ENTITY::ROCKET_TURRET is ROCKET_TURRET_ENTITY
// here. Because of such differences, enum_from_name<ENTITY> does not recognise every flat name;
// "ROCKET_TURRET" is found and "ROCKET_TURRET_ENTITY" is not.
inline constexpr int ROCKET_TURRET_ENTITY = 8;
inline constexpr int LANDMINE_ENTITY = 9;
inline constexpr int DYNAMITE_ENTITY = 10;
inline constexpr int GRAVE_ENTITY = 11;
inline constexpr int CORPSE_ENTITY = 12;
inline constexpr int FLARE_BLOCK = 13;
inline constexpr int BOMB_PICKUP = 14;
inline constexpr int DIAMOND_PICKUP = 15;
inline constexpr int INTEL_PICKUP = 16;
inline constexpr int AIRSTRIKE_ENTITY = 17;
// The three drop points also gain the _ENTITY ending here, while their numbers stay those of the
// enumeration, 18 to 20.
inline constexpr int AMMO_DROP_POINT_ENTITY = 18;
inline constexpr int HEALTH_DROP_POINT_ENTITY = 19;
inline constexpr int BLOCK_CRATE_DROP_POINT_ENTITY = 20;
inline constexpr int ROCKET_ENTITY = 21;
inline constexpr int ROCKET2_ENTITY = 22;
inline constexpr int DRILL_ENTITY = 23;
inline constexpr int SNOWBALL_ENTITY = 24;
inline constexpr int CAPTURE_POINT_ENTITY = 25;
inline constexpr int TANK_ENTITY = 26;
inline constexpr int MOLOTOV_ENTITY = 27;
inline constexpr int BLOCKFIRE = 28;
inline constexpr int UGC_ENTITY = 29;
inline constexpr int UNKNOWN_ENTITY1 = 30;
inline constexpr int UNKNOWN_ENTITY2 = 31;
inline constexpr int UNKNOWN_ENTITY3 = 32;
inline constexpr int UNKNOWN_ENTITY4 = 33;
inline constexpr int UNKNOWN_ENTITY5 = 34;
inline constexpr int UNKNOWN_ENTITY6 = 35;
inline constexpr int UNKNOWN_ENTITY7 = 36;
inline constexpr int UNKNOWN_ENTITY8 = 37;
inline constexpr int UNKNOWN_ENTITY9 = 38;
inline constexpr int UNKNOWN_ENTITY10 = 39;
// From here to RIOT_SHIELD_ENTITY the constants give second names to the ids 30 to 39, so
// MEDPACK_ENTITY equals UNKNOWN_ENTITY1. These names are not in the member list, so enum_name for
// value 30 still returns "UNKNOWN_ENTITY1".
inline constexpr int MEDPACK_ENTITY = 30;
inline constexpr int BLOCK_GOO_ENTITY = 31;
inline constexpr int CHEMICAL_BOMB_ENTITY = 32;
// 32 has two descriptive names, as do 33 and 37. Either spelling gives the same entity type, but
// both cannot appear as cases of one switch.
inline constexpr int CHEMICALBOMB_ENTITY = 32;
inline constexpr int GL_GRENADE_ENTITY = 33;
inline constexpr int GRENADE_LAUNCHER_ENTITY = 33;
inline constexpr int STICKY_GRENADE_ENTITY = 34;
// An attached sticky grenade has a type of its own, 35, next to 34 for the sticky grenade. A test
// for one does not cover the other.
inline constexpr int ATTACHED_STICKY_GRENADE_ENTITY = 35;
inline constexpr int RADAR_STATION_ENTITY = 36;
inline constexpr int PROJECTILE_MINE_ENTITY = 37;
inline constexpr int MINE_PROJECTILE_ENTITY = 37;
inline constexpr int C4_ENTITY = 38;
inline constexpr int RIOT_SHIELD_ENTITY = 39;
inline constexpr int ENTITY_COUNT = 40;  // ENTITY_LIST is every type 0 .. ENTITY_COUNT - 1

// Loadout items after the tools; 70 and 71 are no items of this system.
inline constexpr int NO_JETPACK = 65;
// 66 equals NUMBER_OF_WEAPONS, so this is the first loadout item that fails the tool id test.
// NO_JETPACK, at 65, still passes it, because 65 is also the value of NOOF_SELECTABLE_TOOLS.
inline constexpr int JETPACK_NORMAL = 66;
inline constexpr int JETPACK2 = 67;
inline constexpr int JETPACK_ENGINEER = 68;
inline constexpr int JETPACK_UGCBUILDER = 69;
// Set apart from the jetpacks by the two unused ids, so a range test from NO_JETPACK up to this
// value would also let 70 and 71 through.
inline constexpr int PARACHUTE_NORMAL = 72;
// The number of consecutive ids from NO_JETPACK, which is itself included: 65 to 69 makes five.
// The parachute is not counted. As a range, the jetpack ids satisfy NO_JETPACK <= id < NO_JETPACK
// + NUM_JETPACK.
inline constexpr int NUM_JETPACK = 5;

// Block-damage types: the footprint of a block hit and the health it costs.
inline constexpr int PICKAXE_DAMAGE = 0;
// The first five numbers happen to equal the tool ids of the same names, 0 for the pickaxe to 4
// for the classic spade. The match ends there: 5 is the classic spade's secondary damage here but
// BLOCK_TOOL among the tools, so a tool id cannot be used as a damage type.
inline constexpr int KNIFE_DAMAGE = 1;
inline constexpr int SPADE_DAMAGE = 2;
inline constexpr int SUPERSPADE_DAMAGE = 3;
inline constexpr int CLASSIC_SPADE_DAMAGE = 4;
// The secondary hit is a damage type of its own, so it can have a footprint and a cost that differ
// from the primary hit of the same tool.
inline constexpr int CLASSIC_SPADE_SECONDARY_DAMAGE = 5;
inline constexpr int WEAPON_DAMAGE = 6;
inline constexpr int GRENADE_DAMAGE = 7;
inline constexpr int ROCKET_DAMAGE = 8;
inline constexpr int ROCKET2_DAMAGE = 9;
inline constexpr int DRILL_DAMAGE = 10;
// Distinct from DRILL_DAMAGE, 10, so the two drill cases can be given different footprints and
// costs.
inline constexpr int DRILL_DESTROYED_DAMAGE = 11;
inline constexpr int ROCKET_TURRET_DAMAGE = 12;
inline constexpr int CORPSE_DAMAGE = 13;
inline constexpr int GRAVE_DAMAGE = 14;
inline constexpr int LANDMINE_DAMAGE = 15;
inline constexpr int DYNAMITE_DAMAGE = 16;
inline constexpr int ZOMBIE_DAMAGE = 17;
inline constexpr int AIRSTRIKE_DAMAGE = 18;
inline constexpr int BOMB_DAMAGE = 19;
inline constexpr int SNOWBALL_DAMAGE = 20;
// Not the same type as ROCKET_TURRET_DAMAGE, which is 12. The names differ by one word, so take
// care when choosing between them.
inline constexpr int ROCKET_TURRET_ROCKET_DAMAGE = 21;
inline constexpr int CLASSIC_GRENADE_DAMAGE = 22;
inline constexpr int ANTIPERSONNEL_GRENADE_DAMAGE = 23;
inline constexpr int MOLOTOV_DAMAGE = 24;
inline constexpr int BLOCKFIRE_DAMAGE = 25;
inline constexpr int CROWBAR_DAMAGE = 26;
inline constexpr int MG_DAMAGE = 27;
inline constexpr int UGC_PICKAXE_DAMAGE = 28;
inline constexpr int UGC_SUPERSPADE_DAMAGE = 29;
inline constexpr int UGC_ROCKET2_DAMAGE = 30;
// The secondary type does not directly follow its primary, which is 29, because 30 is taken by
// UGC_ROCKET2_DAMAGE. For the classic spade the two are neighbours, 4 and 5, so adding one to a
// primary type is not a general way to reach the secondary.
inline constexpr int UGC_SUPERSPADE_SECONDARY_DAMAGE = 31;
inline constexpr int UGC_SNOWBALL_DAMAGE = 32;
inline constexpr int UGC_DRILL_DAMAGE = 33;
inline constexpr int RIOTSTICK_DAMAGE = 34;
inline constexpr int MACHETE_DAMAGE = 35;
inline constexpr int RIOTSHIELD_DAMAGE = 36;
inline constexpr int GRENADE_LAUNCHER_DAMAGE = 37;
inline constexpr int SOME_DAMAGE = 38;
inline constexpr int STICKY_GRENADE_DAMAGE = 39;
inline constexpr int MINE_LAUNCHER_DAMAGE = 40;
inline constexpr int C4_DAMAGE = 41;
inline constexpr int BLOCK_SUCKER_DAMAGE = 42;
inline constexpr int UNKNOWN_DAMAGE = 43;
// One more than the last type, UNKNOWN_DAMAGE, which is 43. A new type has to go before this line
// and raise the count, or loops and tables sized by it will leave the type out.
inline constexpr int BLOCK_DAMAGE_TYPE_COUNT = 44;

// Change kinds of the entity-change and player-change packets.
inline constexpr int SET_STATE = 0;
// Only this constant and SET_STATE have the same number as a like-named member of the SET
// enumeration. From 2 upwards the two sets differ, so code that handles these change kinds should
// not cast to SET.
inline constexpr int SET_POSITION = 1;
inline constexpr int SET_VELOCITY = 2;
inline constexpr int SET_PLAYER = 3;
inline constexpr int SET_FORWARD_VECTOR = 4;
inline constexpr int SET_TARGET = 5;
inline constexpr int SET_FUSE = 6;
inline constexpr int SET_AMMO = 7;
inline constexpr int SET_HIGH_MINIMAP_VISIBILITY = 8;
inline constexpr int SET_CHASE_CAM = 9;

// Class item slots; slots below CLASS_NOOF_SELECTABLE_ITEMS are the player's choice.
inline constexpr int CLASS_MELEE = 0;
// Slots are positions in a class's item lists, not tool ids or class ids. The order matters
// because the selectable ones are recognised by comparison alone.
inline constexpr int CLASS_PRIMARY_WEAPONS = 1;
inline constexpr int CLASS_SECONDARY_WEAPONS = 2;
inline constexpr int CLASS_EQUIPMENT = 3;
inline constexpr int CLASS_PREFABS = 4;
inline constexpr int CLASS_COMMON = 5;
inline constexpr int CLASS_UGC_TOOLS = 6;
// Counts all the slots, 0 to 6, including the two that the player cannot choose.
inline constexpr int CLASS_NOOF_ITEMS = 7;
// Makes slots 0 to 4, melee to prefabs, selectable and leaves out CLASS_COMMON and
// CLASS_UGC_TOOLS. A new selectable slot would have to be placed below this bound, which shifts
// the numbers of the slots after it.
inline constexpr int CLASS_NOOF_SELECTABLE_ITEMS = 5;

// Construct list ids (keys of PREFAB_LISTS).
inline constexpr int CLASS_PREFABS_SOLDIER = 0;
// The list ids match the class ids only from 0 to 5. After that they part: CLASS_ENGINEER is 12,
// but its list is 9, and list 12 belongs to the jump zombie. A class id therefore has to be mapped
// to its list id, not passed on as it is.
inline constexpr int CLASS_PREFABS_SCOUT = 1;
inline constexpr int CLASS_PREFABS_ROCKETEER = 2;
inline constexpr int CLASS_PREFABS_MINER = 3;
inline constexpr int CLASS_PREFABS_ZOMBIE = 4;
inline constexpr int CLASS_PREFABS_CLASSIC_SOLDIER = 5;
// One id stands for gangsters here, whereas the class list has four gangsters and two gangster
// VIPs.
inline constexpr int CLASS_PREFABS_GANGSTER = 6;
// This id and MAP_PREFABS are not tied to a class by name and sit in the middle of the range, so a
// walk over all the ids also meets these two.
inline constexpr int DEFAULT_PREFABS = 7;
inline constexpr int MAP_PREFABS = 8;
inline constexpr int CLASS_PREFABS_ENGINEER = 9;
inline constexpr int CLASS_PREFABS_UGCBUILDER = 10;
inline constexpr int CLASS_PREFABS_FAST_ZOMBIE = 11;
inline constexpr int CLASS_PREFABS_JUMP_ZOMBIE = 12;
inline constexpr int CLASS_PREFABS_SPECIALIST = 13;
inline constexpr int CLASS_PREFABS_MEDIC = 14;

// Block faces; the outward normals are in world.h.
inline constexpr int FACE_RIGHT = 0;
// The faces are numbered in opposite pairs: right and left, back and front, top and bottom.
// Flipping the lowest bit thus gives the other face of a pair, as in FACE_TOP ^ 1, which is 4 ^ 1
// = 5, FACE_BOTTOM. Renumbering them would break this and the match with the normals.
inline constexpr int FACE_LEFT = 1;
inline constexpr int FACE_BACK = 2;
inline constexpr int FACE_FRONT = 3;
inline constexpr int FACE_TOP = 4;
inline constexpr int FACE_BOTTOM = 5;

// What a team counter on the HUD shows.
inline constexpr int TEAM_PLAYERS_COUNT_VALUE = 0;
// These are kinds of display, not scores. The four-digit form and the inactive form are values of
// their own, so a test for TEAM_SCORE_VALUE does not match them.
inline constexpr int TEAM_SCORE_VALUE = 1;
inline constexpr int TEAM_4DIGIT_SCORE_VALUE = 2;
inline constexpr int TEAM_SCORE_INACTIVE = 3;

// Server-mode flag bits. SERVERMODE_ANY is the first four flags only.
inline constexpr int SERVERMODE_PUBLIC = 1;
// Each flag is a single bit, so modes combine with | and are tested with &. Public and ranked
// together are 1 | 2 = 3.
inline constexpr int SERVERMODE_RANKED = 2;
inline constexpr int SERVERMODE_TUTORIAL = 4;
inline constexpr int SERVERMODE_CUSTOM = 8;
inline constexpr int SERVERMODE_MONITOR = 16;
// The number of flags, not a flag. Used as a mask, 5 would be read as public plus tutorial, 1 | 4.
inline constexpr int SERVERMODE_NOOF = 5;
// The sum 1 + 2 + 4 + 8. As the monitor bit is 16, SERVERMODE_MONITOR & SERVERMODE_ANY is 0, so a
// server with only that bit set does not match.
inline constexpr int SERVERMODE_ANY = 15;

// Kinds of the territory base state packet.
inline constexpr int TC_INITIAL_INFO = 0;
// These are consecutive kinds, not bits, so one packet field holds exactly one of them and they
// must not be combined with |.
inline constexpr int TC_BASE_ACTIVATE = 1;
inline constexpr int TC_BASE_DEACTIVATE = 2;
inline constexpr int TC_BASE_ENTERING = 3;
inline constexpr int TC_BASE_LEAVING = 4;
inline constexpr int TC_BASE_CAPTURE_UPDATE = 5;
inline constexpr int TC_BASE_CONTENDED = 6;
inline constexpr int TC_BASE_UNCONTENDED = 7;

// Which line the client shows when a round ends.
inline constexpr int NEXT_MAP_MESSAGE = 0;
inline constexpr int TEAM_SCORES_MESSAGE = 1;
inline constexpr int DEMOLITION_END_MESSAGE = 2;
inline constexpr int ZOMBIE_WIN_MESSAGE = 3;
inline constexpr int SURVIVOR_WIN_MESSAGE = 4;
inline constexpr int OCCUPATION_WIN_MESSAGE = 5;
// The winning side is part of the message id, so a VIP round needs one of two values. They follow
// the order of the team ids, with TEAM1 at 2 going to 6 and TEAM2 at 3 going to 7.
inline constexpr int VIP_TEAM1_WIN_MESSAGE = 6;
inline constexpr int VIP_TEAM2_WIN_MESSAGE = 7;
// A draw has an id of its own at the end of the range, away from TEAM_SCORES_MESSAGE, which is 1.
inline constexpr int TEAM_SCORES_DRAW = 8;

// End-of-round award ids; GAME_STAT_TYPES (constants registry) names them.
inline constexpr int MOST_DISTANCE_RAN = 0;
// The ids run from 0 to 29 without a gap. Since GAME_STAT_TYPES ties names to these numbers, an
// award that is added or moved has to be changed there as well.
inline constexpr int MOST_TIME_IN_AIR = 1;
inline constexpr int MOST_HEALTH_CRATES_COLLECTED = 2;
inline constexpr int MOST_AMMO_CRATES_COLLECTED = 3;
inline constexpr int MOST_BLOCK_CRATES_COLLECTED = 4;
inline constexpr int MOST_KILLS = 5;
inline constexpr int MOST_KILLS_AT_LOW_HEALTH = 6;
inline constexpr int MOST_TEABAGS = 7;
inline constexpr int MOST_HEADSHOTS = 8;
inline constexpr int MOST_BLOCKS_PLACED = 9;
inline constexpr int MOST_BLOCKS_DESTROYED = 10;
inline constexpr int BIGGEST_KILL_STREAK = 11;
inline constexpr int BIGGEST_COLLAPSING_OBJECT = 12;
inline constexpr int LONGEST_RANGED_KILL = 13;
inline constexpr int MOST_MELEE_KILLS = 14;
inline constexpr int MOST_BRAINS_EATEN = 15;
inline constexpr int MOST_DISTRACTIONS = 16;
inline constexpr int MOST_DEFENDS = 17;
inline constexpr int MOST_ASSISTS = 18;
inline constexpr int MOST_AIRSTRIKES_SURVIVED = 19;
inline constexpr int MOST_DAMAGE_TAKEN = 20;
inline constexpr int HIGHEST_BLOCK = 21;
inline constexpr int MOST_HEADSHOTS_RECEIVED = 22;
inline constexpr int MOST_SNIPERS_KILLED = 23;
inline constexpr int FEWEST_SHOTS_FIRED = 24;
inline constexpr int MOST_SUICIDES = 25;
inline constexpr int MOST_KILL_STEALS = 26;
inline constexpr int MOST_TIME_ON_FIRE = 27;
inline constexpr int MOST_DOMINATED = 28;
inline constexpr int MOST_DOMINATIONS = 29;

// Jetpack property indices (rows of JETPACK_PROPERTIES).
inline constexpr int JETPACK_START_DELAY = 0;
// These are positions within a row of settings, not loadout items, although both kinds share the
// JETPACK_ prefix. JETPACK_MAX_FUEL is index 1, while JETPACK_NORMAL is item 66. Reordering them
// without reordering the table would read one setting as another.
inline constexpr int JETPACK_MAX_FUEL = 1;
inline constexpr int JETPACK_FUEL_ACTIVATION_COST = 2;
inline constexpr int JETPACK_FUEL_REFILL_RATE = 3;
inline constexpr int JETPACK_FUEL_FLYING_CONSUMPTION = 4;
inline constexpr int JETPACK_BURDENED_SLOW_DOWN = 5;
inline constexpr int JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE = 6;
inline constexpr int JETPACK_DAMAGE_MULTIPLIER = 7;
inline constexpr int JETPACK_DEATH_ACCELERATION = 8;

// Block-sucker states.
inline constexpr int BLOCK_SUCKER_STATE_INACTIVE = 0;
// The warming-up state lies between inactive and full power, so a test for "not inactive" covers
// both 1 and 2, and code that needs full power must compare with 2.
inline constexpr int BLOCK_SUCKER_STATE_WARMING_UP = 1;
inline constexpr int BLOCK_SUCKER_STATE_FULL_POWER = 2;

}  // namespace tf
