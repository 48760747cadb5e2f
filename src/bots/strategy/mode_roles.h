#pragma once

// The role and directive texts of mode decisions. Consumers key behaviour on
// these exact strings and on their prefixes, so every policy spells them from
// here.

#include <string_view>

namespace tf::bots::roles {

// Patrol and deathmatch.
inline constexpr std::string_view TEAM_ASSAULT_ENEMY_SIDE = "team_assault_enemy_side";
inline constexpr std::string_view TDM_REGROUP_WOUNDED = "tdm_regroup_wounded";
inline constexpr std::string_view TDM_SQUAD_SUPPORT = "tdm_squad_support";
inline constexpr std::string_view TDM_OVERWATCH_LANE = "tdm_overwatch_lane";

// Arena.
inline constexpr std::string_view ARENA_ELIMINATION_PUSH = "arena_elimination_push";
inline constexpr std::string_view ARENA_REGROUP = "arena_regroup";

// Tutorial and authoring: the canonical mode code followed by this suffix.
inline constexpr std::string_view PASSIVE_SUFFIX = "_passive";

// Capture the flag; the classic variant puts CLASSIC_PREFIX before each but
// the intercept.
inline constexpr std::string_view CLASSIC_PREFIX = "classic_";
inline constexpr std::string_view CTF_CAPTURE = "ctf_capture";
inline constexpr std::string_view CTF_INTERCEPT_CARRIER = "ctf_intercept_carrier";
inline constexpr std::string_view CTF_ESCORT = "ctf_escort";
inline constexpr std::string_view CTF_RECOVER_INTEL = "ctf_recover_intel";
inline constexpr std::string_view CTF_DEFEND = "ctf_defend";
inline constexpr std::string_view CTF_RALLY = "ctf_rally";
inline constexpr std::string_view CTF_ATTACK_INTEL = "ctf_attack_intel";

// Demolition.
inline constexpr std::string_view DEMOLITION_BUILD_DEFENCES = "demolition_build_defences";
inline constexpr std::string_view DEMOLITION_ESCAPE_AIRSTRIKE = "demolition_escape_airstrike";
inline constexpr std::string_view DEMOLITION_REPAIR_BASE = "demolition_repair_base";
inline constexpr std::string_view DEMOLITION_DEFEND_BASE = "demolition_defend_base";
inline constexpr std::string_view DEMOLITION_ASSAULT_BASE = "demolition_assault_base";

// Diamond mine.
inline constexpr std::string_view DIAMOND_CASH_IN = "diamond_cash_in";
inline constexpr std::string_view DIAMOND_ESCORT = "diamond_escort";
inline constexpr std::string_view DIAMOND_COLLECT = "diamond_collect";
inline constexpr std::string_view DIAMOND_GUARD_DROPOFF = "diamond_guard_dropoff";
inline constexpr std::string_view DIAMOND_MINE_BLOCKS = "diamond_mine_blocks";

// VIP roles the memory treats specially.
inline constexpr std::string_view VIP_RALLY = "vip_rally";
inline constexpr std::string_view VIP_RETREAT = "vip_retreat";
inline constexpr std::string_view VIP_FLANK_ATTACK = "vip_flank_attack";
inline constexpr std::string_view VIP_GUARD_FORMATION = "vip_guard_formation";
inline constexpr std::string_view VIP_SUDDEN_DEATH_ASSAULT = "vip_sudden_death_assault";
inline constexpr std::string_view VIP_LONE_HUNT = "vip_lone_hunt";
inline constexpr std::string_view VIP_MOP_UP = "vip_mop_up";

}  // namespace tf::bots::roles

namespace tf::bots::directives {

inline constexpr std::string_view NONE = "";
inline constexpr std::string_view FORTIFY = "fortify";
inline constexpr std::string_view SIEGE = "siege";
inline constexpr std::string_view CLIMB = "climb";
inline constexpr std::string_view MINE = "mine";
inline constexpr std::string_view DEMOLISH = "demolish";
inline constexpr std::string_view REPAIR = "repair";
inline constexpr std::string_view VIP_SHELTER = "vip_shelter";

}  // namespace tf::bots::directives
