/*
 * Connects mode codes to policies and declared strategies, and runs the policy for a frame.
 * objective_decision_for normalises the frame's mode id, asks the matching policy for a decision
 * and lets _watch_approach add a point to look at; objective_goal_for keeps just the position of
 * that result. The policies live in one registry built on first use, which checks that both tables
 * cover the same codes.
 */
#include "bots/strategy/mode_policies.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "bots/strategy/area_policies.h"
#include "bots/strategy/block_mode_policies.h"
#include "bots/strategy/ctf_policy.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/team_policies.h"
#include "bots/strategy/vip_policy.h"
#include "bots/strategy/zombie_policy.h"

namespace tf::bots {
namespace {

using P = ModeBotPosture;

// The first row doubles as the answer of mode_strategy_for for unknown codes, so it must stay
// first.
constexpr std::array<ModeBotStrategy, 14> MODE_STRATEGIES = {{
    {"nor", "Advance together and hold the opposing side.", P::BALANCED},
    {"tdm", "Win the kill count by pushing the enemy side as a team.", P::ASSAULT},
    {"arena", "Eliminate the other team; lives are not replaced.", P::SURVIVE},
    {"ctf", "Capture enemy intel, escort carriers and recover own intel.", P::ESCORT},
    {"cctf", "Capture enemy intel, escort carriers and recover own intel nearby.", P::ESCORT},
    {"zom", "Survivors fortify while the infected breach.", P::SURVIVE},
    {"vip", "Escort the own VIP and hunt the enemy VIP.", P::ESCORT},
    {"mh", "Take and hold the hills.", P::DEFEND},
    {"tc", "Capture territories and relieve those under siege.", P::ASSAULT},
    {"oc", "Deliver bombs as the attacking side and intercept them as the defending side.", P::ESCORT},
    {"dem", "Break the enemy base and repair the own.", P::BUILD},
    {"dia", "Mine diamonds and bring them to the drop-off.", P::MINE},
    {"tut", "Stay passive in tutorial and authoring modes.", P::SURVIVE},
    {"ugc", "Stay passive in tutorial and authoring modes.", P::SURVIVE},
}};

struct PolicyEntry {
  std::string_view code;
  const ModeBotPolicy* policy;
};

// The entries point at members of the same object, so a copy would still refer to the original's
// policies; registry() hands out a const reference for that reason. Several codes may share one
// policy.
struct Registry {
  // Has no code of its own; mode_policy_for returns it when no entry matches.
  PatrolCombatPolicy fallback;
  TeamDeathmatchBotPolicy deathmatch;
  ArenaBotPolicy arena;
  CTFBotPolicy ctf;
  CTFBotPolicy cctf;
  PassiveIsolatedModePolicy passive;
  ZombieBotPolicy zombie;
  VIPBotPolicy vip;
  MultiHillBotPolicy multihill;
  TerritoryControlBotPolicy territory;
  OccupationBotPolicy occupation;
  DemolitionBotPolicy demolition;
  DiamondMineBotPolicy diamond;
  std::array<PolicyEntry, 14> policies;

  Registry()
      : policies{{{"nor", &deathmatch},
                  {"tdm", &deathmatch},
                  {"arena", &arena},
                  {"ctf", &ctf},
                  {"cctf", &cctf},
                  {"zom", &zombie},
                  {"vip", &vip},
                  {"mh", &multihill},
                  {"tc", &territory},
                  {"oc", &occupation},
                  {"dem", &demolition},
                  {"dia", &diamond},
                  {"tut", &passive},
                  {"ugc", &passive}}} {
    // A code added to one table but not to the other throws here, which surfaces at the first
    // policy lookup. The static then stays uninitialised, and the next lookup tries again.
    std::vector<std::string_view> policy_codes, strategy_codes;
    for (const PolicyEntry& e : policies) policy_codes.push_back(e.code);
    for (const ModeBotStrategy& s : MODE_STRATEGIES) strategy_codes.push_back(s.code);
    check_mode_registries(policy_codes, strategy_codes);
  }
};

const Registry& registry() {
  static const Registry instance;
  return instance;
}

}  // namespace

// Compares the codes as sets: after sorting and removing repeats, order and duplicates make no
// difference. It works on copies, leaving the callers' lists untouched.
void check_mode_registries(std::span<const std::string_view> policy_codes,
                           std::span<const std::string_view> strategy_codes) {
  std::vector<std::string_view> a(policy_codes.begin(), policy_codes.end());
  std::vector<std::string_view> b(strategy_codes.begin(), strategy_codes.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  if (a != b) throw std::logic_error(std::string(REGISTRY_MISMATCH));
}

const ModeBotStrategy& mode_strategy_for(std::string_view mode_id) {
  for (const ModeBotStrategy& s : MODE_STRATEGIES) {
    if (s.code == mode_id) return s;
  }
  return MODE_STRATEGIES[0];
}

// Expects a canonical code: "zom" finds its policy, while the alias "zombies" would get the
// fallback. Unknown codes get the patrol policy here, not the one listed for "nor".
const ModeBotPolicy& mode_policy_for(std::string_view code) {
  const Registry& r = registry();
  for (const PolicyEntry& e : r.policies) {
    if (e.code == code) return *e.policy;
  }
  return r.fallback;
}

std::optional<ModeBotDecision> _watch_approach(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                               std::optional<ModeBotDecision> decision) {
  // A watch point set by the policy itself wins, such as the enemy intel during a CTF rally.
  if (!decision || decision->watch_position) return decision;
  // These three postures pass unchanged; the defending, escorting, evasive, surviving and building
  // ones go on to receive a watch point.
  switch (decision->posture) {
    case P::ASSAULT:
    case P::BALANCED:
    case P::MINE:
      return decision;
    default:
      break;
  }
  // The enemy team_anchor is preferred and the enemy vip is second choice; with neither in the
  // frame the watch point stays unset.
  const ObjectiveSnapshot* approach = _enemy_objective(frame, observer, "team_anchor");
  if (approach == nullptr) approach = _enemy_objective(frame, observer, "vip");
  if (approach != nullptr) decision->watch_position = approach->position;
  return decision;
}

std::optional<ModeBotDecision> objective_decision_for(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer) {
  // Normalising comes first because the lookup compares codes exactly.
  const ModeBotPolicy& policy = mode_policy_for(canonical_mode_id(frame.mode_id));
  return _watch_approach(frame, observer, policy.decide(frame, observer));
}

std::optional<Vector3> objective_goal_for(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  // Runs the whole decision again, so a caller that also needs role or posture should ask for the
  // decision once.
  std::optional<ModeBotDecision> d = objective_decision_for(frame, observer);
  if (!d) return std::nullopt;
  return d->position;
}

}  // namespace tf::bots
