// The legacy brain's stages that use a bot's class kit and the terrain
// outside a fight, and the choice of a melee tool and of a construct by its
// name that the fighting and recovery stages use too.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

#include "bots/legacy/brain_decision.h"
#include "bots/skills/bot_prefab_table.h"
#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

constexpr int MELEE_PREFERENCE[] = {SUPERSPADE_TOOL, UGC_SUPERSPADE_TOOL, ZOMBIEHAND_TOOL,
                                    SPADE_TOOL,      MACHETE_TOOL,        PICKAXE_TOOL};

constexpr double TRAVERSAL_MIN_HEADING = 0.1;
constexpr double BRIDGE_PREFAB_REACH = 4.0;
constexpr double CLIMB_PREFAB_REACH = 2.5;
constexpr double TRAVERSAL_PREFAB_SECONDS = 4.0;

LookIntent look_at(const Vector3& point) {
  LookIntent look;
  look.target = point;
  return look;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::span<const std::string_view> purpose_words(std::string_view purpose) {
  if (purpose == "traversal") return TRAVERSAL_PREFAB_TOKENS;
  if (purpose == "climb") return CLIMB_PREFAB_TOKENS;
  return COVER_PREFAB_TOKENS;
}

}  // namespace

std::optional<int> BotBrain::_preferred_melee_tool(const PlayerSnapshot& observer) {
  const std::vector<int>& melee = game_constants().SPADE_TOOL_IDS;
  for (int tool : MELEE_PREFERENCE)
    if (GameConstants::contains(melee, tool) && std::ranges::find(observer.loadout, tool) != observer.loadout.end())
      return tool;
  std::optional<int> lowest;
  for (int tool : observer.loadout)
    if (GameConstants::contains(melee, tool) && (!lowest || tool < *lowest)) lowest = tool;
  return lowest;
}

std::optional<std::string> BotBrain::_select_prefab(const std::vector<std::string>& names, std::string_view purpose,
                                                    std::int64_t selector, std::optional<int> block_budget) {
  const std::span<const std::string_view> words = purpose_words(purpose);
  // (rank, length, lower-case name, offered name)
  std::vector<std::tuple<std::size_t, std::size_t, std::string, const std::string*>> survivors;
  for (const std::string& name : names) {
    const std::string folded = lower(name);
    if (!bot_prefab_is_suitable(folded, purpose)) continue;
    if (block_budget) {
      const int count = bot_prefab_block_count(folded);
      if (count < 0 || count > *block_budget) continue;
    }
    const auto word = std::ranges::find_if(words, [&](std::string_view w) { return folded.find(w) != std::string::npos; });
    if (word == words.end()) continue;
    survivors.emplace_back(static_cast<std::size_t>(word - words.begin()), name.size(), folded, &name);
  }
  if (survivors.empty()) return std::nullopt;
  std::ranges::sort(survivors, [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), *std::get<3>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), *std::get<3>(b));
  });
  const std::size_t best = std::get<0>(survivors.front());
  const auto count = static_cast<std::int64_t>(
      std::ranges::count_if(survivors, [&](const auto& s) { return std::get<0>(s) == best; }));
  const std::int64_t index = ((selector % count) + count) % count;
  return *std::get<3>(survivors[static_cast<std::size_t>(index)]);
}

std::optional<BotIntent> BotBrain::_traversal_prefab_intent(const Decision& d, const Vector3& direction,
                                                            const std::optional<std::string>& prefab,
                                                            std::string_view role) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (!prefab) return std::nullopt;
  const int count = bot_prefab_block_count(*prefab);
  if (count < 0 || count > observer.blocks || d.now < state.next_traversal_prefab_at) return std::nullopt;
  if (!(std::hypot(direction.x, direction.y) > TRAVERSAL_MIN_HEADING)) return std::nullopt;
  const Vector3 heading = normalized_xy(direction.x, direction.y);
  const bool bridge = role.find("bridge") != std::string_view::npos;
  const double reach = bridge ? BRIDGE_PREFAB_REACH : CLIMB_PREFAB_REACH;
  const Vector3 target{observer.position.x + heading.x * reach, observer.position.y + heading.y * reach,
                       observer.position.z};
  state.next_traversal_prefab_at = d.now + TRAVERSAL_PREFAB_SECONDS;
  IntentParts parts;
  parts.movement.crouch = true;
  parts.movement.affordance = bridge ? MovementAffordance::BUILD_BRIDGE : MovementAffordance::BUILD_STEP;
  parts.look = look_at(target);
  parts.tool_id = PREFAB_TOOL;
  parts.action.kind = BotActionKind::PLACE_PREFAB;
  parts.action.tool_id = PREFAB_TOOL;
  parts.action.position = target;
  parts.action.argument = *prefab;
  parts.action.yaw = std::atan2(heading.y, heading.x);
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_role = std::string(role);
  return _intent(d.frame, d.now, std::move(parts));
}

std::optional<BotIntent> BotBrain::maintenance_reload(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  if (is_zombie_class(observer.class_id) || observer.reloading) return std::nullopt;
  if (std::ranges::find(observer.loadout, observer.weapon_tool) == observer.loadout.end()) return std::nullopt;
  if (observer.ammo_clip > 0 || observer.ammo_reserve <= 0) return std::nullopt;
  IntentParts parts;
  parts.movement.crouch = true;
  parts.tool_id = observer.weapon_tool;
  parts.action.kind = BotActionKind::RELOAD;
  parts.action.tool_id = observer.weapon_tool;
  parts.debug_role = "maintenance_reload";
  return _intent(d.frame, d.now, std::move(parts));
}

}  // namespace tf::bots
