/*
 * Turns the capture-the-flag mode into its classic variant by giving CTFMode different defaults
 * and overriding a few hooks. Fighting teams are held to one class with a fixed set of tools
 * disabled, both when a selection is prepared and when one is checked, and the state and initial
 * info packets tell clients the same limits.
 */
#include "modes/classic_ctf_mode.h"

#include <algorithm>

#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/corpse_lifecycle.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"

namespace tf {
namespace {

constexpr CTFMode::Defaults CLASSIC_CTF_DEFAULTS{
    .intel_auto_return_default = false,
    .shoot_with_intel_default = true,
    .intel_offset_from_base = CTFMode::CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE,
    .intel_fallback_offset_from_base = CTFMode::CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE,
};

bool classic_fighting_team(int team) {
  return team == TEAM1 || team == TEAM2;
}

}  // namespace

ClassicCTFMode::ClassicCTFMode(TumbleforgeServer& owner)
    : CTFMode(owner, "Classic CTF", "cctf", CLASSIC_CTF_DEFAULTS) {
  death_representation = CLASSIC_CORPSE_REPRESENTATION;
  // Callers read this flag rather than the mode's type, so without it the allows_class_selection
  // override would not replace the class list.
  offered_hooks.allows_class_selection = true;
  // No stock map names ship with the server: `stock_maps` stays empty and
  // the map vote keeps the whole catalogue.
  const ServerConfig& config = server.config;
  // The classic limit applies only when neither the mode's overlay nor an explicitly set game rule
  // gives one; otherwise the limit set by the base stays.
  if (config.mode_setting(*mode_code, "score_limit") == nullptr &&
      !config.game_rules.explicit_keys.contains("RULE_CTF_SCORE_TARGET"))
    score_limit = DEFAULT_SCORE_LIMIT;
}

std::optional<ClassSelection> ClassicCTFMode::prepare_join_selection(int team, const ClassSelection& selection) {
  // Teams other than the two fighting ones keep their selection untouched.
  if (!classic_fighting_team(team)) return selection;
  const std::vector<int> disabled(CLASSIC_DISABLED_TOOLS.begin(), CLASSIC_DISABLED_TOOLS.end());
  // The requested class is ignored; only the loadout, prefabs and tools are taken from the
  // selection.
  return normalize_class_selection(CLASSIC_CLASS, selection.loadout, selection.prefabs, selection.ugc_tools,
                                   std::nullopt, disabled);
}

std::optional<bool> ClassicCTFMode::allows_class_selection(Player& player, const ClassSelection& selection) {
  if (!classic_fighting_team(player.team)) return false;
  // Accepts a selection only if normalising it changes nothing, so another class is refused here
  // rather than corrected.
  return prepare_join_selection(player.team, selection) == selection;
}

void ClassicCTFMode::configure_state_data(StateDataContent& packet) {
  packet.team1_classes = {CLASSIC_CLASS};
  packet.team2_classes = {CLASSIC_CLASS};
  packet.team1_locked_class = true;
  packet.team2_locked_class = true;
}

void ClassicCTFMode::configure_initial_info(InitialInfoContent& packet) {
  packet.classic = true;
  packet.enable_minimap = false;
  // Read from the member, not the classic default, so clients are told the value in force when the
  // packet is built.
  packet.allow_shooting_holding_intel = shoot_with_intel;
  for (int tool : CLASSIC_DISABLED_TOOLS) {
    // Tools already disabled stay in the list, and none is added twice.
    if (std::find(packet.disabled_tools.begin(), packet.disabled_tools.end(), tool) == packet.disabled_tools.end())
      packet.disabled_tools.push_back(tool);
  }
}

}  // namespace tf
