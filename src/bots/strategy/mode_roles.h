/*
 * Gives the mode roles and directives one spelling as compile-time string views. A role's text
 * also steers code that never names it: mode_policy_memory.cpp commits a bot by the role's prefix
 * and treats a role as following a moving target when it contains a word such as "hunt" or
 * "escort". Renaming a role can therefore change how long its post is held. The schematic tasks
 * compare VIP roles and the fortify directive with the constants themselves.
 */
#pragma once

// The role and directive texts of mode decisions. Consumers key behaviour on
// these exact strings and on their prefixes, so every policy spells them from
// here.

#include <string_view>

namespace tf::bots::roles {

// Patrol and deathmatch.
inline constexpr std::string_view TEAM_ASSAULT_ENEMY_SIDE = "team_assault_enemy_side";
// None of the "tdm_" roles has a committing prefix, so a bot in one can be lent to team tasks
// unless its priority reaches 0.9 or it is told to mine.
inline constexpr std::string_view TDM_REGROUP_WOUNDED = "tdm_regroup_wounded";
// Listed by name as following a live position, since its text holds none of the words that mark
// one.
inline constexpr std::string_view TDM_SQUAD_SUPPORT = "tdm_squad_support";
inline constexpr std::string_view TDM_OVERWATCH_LANE = "tdm_overwatch_lane";

// Arena.
inline constexpr std::string_view ARENA_ELIMINATION_PUSH = "arena_elimination_push";
// Its prefix commits the bot, and its post can be held for 8 seconds.
inline constexpr std::string_view ARENA_REGROUP = "arena_regroup";

// Tutorial and authoring: the canonical mode code followed by this suffix.
inline constexpr std::string_view PASSIVE_SUFFIX = "_passive";

// Capture the flag; the classic variant puts CLASSIC_PREFIX before each but
// the intercept.
inline constexpr std::string_view CLASSIC_PREFIX = "classic_";
// With the classic prefix this becomes "classic_ctf_capture", which no longer starts with "ctf_";
// the memory lists "classic_ctf_" separately for that reason.
inline constexpr std::string_view CTF_CAPTURE = "ctf_capture";
inline constexpr std::string_view CTF_INTERCEPT_CARRIER = "ctf_intercept_carrier";
inline constexpr std::string_view CTF_ESCORT = "ctf_escort";
inline constexpr std::string_view CTF_RECOVER_INTEL = "ctf_recover_intel";
inline constexpr std::string_view CTF_DEFEND = "ctf_defend";
inline constexpr std::string_view CTF_RALLY = "ctf_rally";
inline constexpr std::string_view CTF_ATTACK_INTEL = "ctf_attack_intel";

// Demolition.
inline constexpr std::string_view DEMOLITION_BUILD_DEFENCES = "demolition_build_defences";
// The word "escape" exempts this role from the 8 second post hold, so a better way out is taken at
// once unless it lies within the jitter limits.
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

// Zombie infection.
inline constexpr std::string_view ZOMBIE_PREPARE_REFUGE = "zombie_prepare_refuge";
inline constexpr std::string_view ZOMBIE_PREPARE_FORTIFY = "zombie_prepare_fortify";
inline constexpr std::string_view ZOMBIE_HUNT_LAST_SURVIVOR = "zombie_hunt_last_survivor";
// "hunt" marks the target as moving, so the post follows the survivor instead of being held.
inline constexpr std::string_view ZOMBIE_HUNT_SURVIVOR = "zombie_hunt_survivor";
inline constexpr std::string_view ZOMBIE_HUNT_FLANK = "zombie_hunt_flank";
inline constexpr std::string_view ZOMBIE_SIEGE_DIG = "zombie_siege_dig";
inline constexpr std::string_view ZOMBIE_SIEGE_CLIMB = "zombie_siege_climb";
inline constexpr std::string_view ZOMBIE_SIEGE_SURROUND = "zombie_siege_surround";
inline constexpr std::string_view ZOMBIE_HUNT_TUNNEL = "zombie_hunt_tunnel";
inline constexpr std::string_view ZOMBIE_LAST_SURVIVOR_ESCAPE = "zombie_last_survivor_escape";
inline constexpr std::string_view ZOMBIE_SURVIVOR_REFUGE = "zombie_survivor_refuge";
inline constexpr std::string_view ZOMBIE_INFECTED_BREACH = "zombie_infected_breach";
inline constexpr std::string_view ZOMBIE_SURVIVOR_REGROUP = "zombie_survivor_regroup";

// Multi-hill.
inline constexpr std::string_view MULTIHILL_EVADE_AIRSTRIKE = "multihill_evade_airstrike";
// Contains none of the moving-target words, unlike the evade role above, so the waiting post can
// be held.
inline constexpr std::string_view MULTIHILL_AWAIT_ROTATION = "multihill_await_rotation";
inline constexpr std::string_view MULTIHILL_DEFEND = "multihill_defend";
inline constexpr std::string_view MULTIHILL_CLAIM = "multihill_claim";
inline constexpr std::string_view MULTIHILL_CONTEST = "multihill_contest";

// Territory control.
inline constexpr std::string_view TERRITORY_RELIEVE_SIEGE = "territory_relieve_siege";
inline constexpr std::string_view TERRITORY_DEFEND = "territory_defend";
inline constexpr std::string_view TERRITORY_CAPTURE = "territory_capture";
inline constexpr std::string_view TERRITORY_CONTEST = "territory_contest";

// Occupation.
inline constexpr std::string_view OCCUPATION_DELIVER_BOMB = "occupation_deliver_bomb";
inline constexpr std::string_view OCCUPATION_DISPOSE_BOMB = "occupation_dispose_bomb";
inline constexpr std::string_view OCCUPATION_ESCORT_CARRIER = "occupation_escort_carrier";
inline constexpr std::string_view OCCUPATION_RETRIEVE_BOMB = "occupation_retrieve_bomb";
inline constexpr std::string_view OCCUPATION_HUNT_CARRIER = "occupation_hunt_carrier";
// Counts as a moving target through "intercept"; the deny role below does not.
inline constexpr std::string_view OCCUPATION_INTERCEPT_LIVE_BOMB = "occupation_intercept_live_bomb";
inline constexpr std::string_view OCCUPATION_DENY_BOMB = "occupation_deny_bomb";
inline constexpr std::string_view OCCUPATION_DEFEND_BASE = "occupation_defend_base";
inline constexpr std::string_view OCCUPATION_PRESSURE_ENEMY_SIDE = "occupation_pressure_enemy_side";

// VIP; the memory treats all but the form-up specially.
inline constexpr std::string_view VIP_FORM_UP = "vip_form_up";
// The schematic tasks take a bot in this role for the protected player: it may start the shelter
// and later stand in it.
inline constexpr std::string_view VIP_RALLY = "vip_rally";
// Holds its post for 4 seconds whatever the distance, but a new damage source changes the
// signature and releases it.
inline constexpr std::string_view VIP_RETREAT = "vip_retreat";
inline constexpr std::string_view VIP_FLANK_ATTACK = "vip_flank_attack";
// Within 24 of its VIP, a bot in this role may help with the shelter or put up barriers.
inline constexpr std::string_view VIP_GUARD_FORMATION = "vip_guard_formation";
inline constexpr std::string_view VIP_SUDDEN_DEATH_ASSAULT = "vip_sudden_death_assault";
inline constexpr std::string_view VIP_LONE_HUNT = "vip_lone_hunt";
// Can be retained for 8 seconds like the flank and guard roles, but unlike them its post counts as
// fixed.
inline constexpr std::string_view VIP_MOP_UP = "vip_mop_up";

}  // namespace tf::bots::roles

namespace tf::bots::directives {

inline constexpr std::string_view NONE = "";
// A defender with this directive is refused schematic work unless a requested site or a VIP rule
// lets it in first.
inline constexpr std::string_view FORTIFY = "fortify";
inline constexpr std::string_view SIEGE = "siege";
inline constexpr std::string_view CLIMB = "climb";
// Commits the bot whatever its role or priority.
inline constexpr std::string_view MINE = "mine";
inline constexpr std::string_view DEMOLISH = "demolish";
inline constexpr std::string_view REPAIR = "repair";
// The schematic tasks use the same text, as literals of their own, for the shelter's schematic
// name and site purpose.
inline constexpr std::string_view VIP_SHELTER = "vip_shelter";

}  // namespace tf::bots::directives
