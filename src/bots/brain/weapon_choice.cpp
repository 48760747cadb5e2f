/*
 * Derives from a player snapshot which tool to hold and how the body may move, and supplies the
 * direction helpers. The firearm choice first gathers ammunition figures in loadout order, so that
 * order decides which weapon is primary and which is sidearm. The movement choice builds on the
 * fuel reserve and the dig profile; when either has no value, the matching ability is withheld.
 */
#include "bots/brain/weapon_choice.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "gamedata/classes.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

bool owns(const PlayerSnapshot& player, int tool) {
  return std::ranges::find(player.loadout, tool) != player.loadout.end();
}

bool firearm(int tool) {
  return find_hitscan_profile(tool) != nullptr;
}

// A firearm's ammunition for the choice: without an entry the wallet is empty.
struct Wallet {
  int tool = 0;
  int clip = 0;
  int reserve = 0;
  bool live() const { return clip + reserve > 0; }
};

// Gives zeros for a tool without an entry, unlike _weapon_wallet, so a stowed firearm does not
// borrow the ammunition of the one in hand.
Wallet listed_wallet(const PlayerSnapshot& player, int tool) {
  for (const WeaponAmmo& ammo : player.weapon_ammo) {
    if (ammo.tool == tool) return {tool, ammo.clip, ammo.reserve};
  }
  return {tool, 0, 0};
}

}  // namespace

int _weapon_tool(const PlayerSnapshot& player, std::optional<double> distance) {
  std::vector<Wallet> firearms;
  for (int tool : player.loadout) {
    if (firearm(tool)) firearms.push_back(listed_wallet(player, tool));
  }
  // Reserve counts as live: a primary with 0 in the clip and 30 in reserve stays the choice unless
  // a range rule below overrides it.
  const auto first_live = std::ranges::find_if(firearms, &Wallet::live);
  if (first_live != firearms.end()) {
    const Wallet& primary = firearms.front();
    const Wallet& choice = primary.live() ? primary : *first_live;
    const auto sidearm =
        std::ranges::find_if(firearms, [&](const Wallet& w) { return w.live() && w.tool != primary.tool; });
    // A dry primary has already been replaced by the first live firearm, so the range rules apply
    // only while it is still the choice. Both references point into the same unchanged vector,
    // which makes the address comparison valid.
    if (distance && sidearm != firearms.end() && &choice == &primary) {
      if (sidearm->clip > 0 && primary.clip <= 0 && *distance < SIDEARM_EMPTY_PRIMARY_RANGE)
        return sidearm->tool;
      // Two limits prevent swapping back and forth: at 18 blocks a sidearm in hand is kept (18 <
      // 22), but a rifle in hand is not exchanged (18 >= 13).
      const double sniper_range =
          player.weapon_tool == sidearm->tool ? SNIPER_SIDEARM_KEEP : SNIPER_SIDEARM_ENTER;
      if (find_hitscan_profile(primary.tool)->category == CAT_SNIPER && *distance < sniper_range) {
        return sidearm->tool;
      }
    }
    return choice.tool;
  }
  // With no ammunition anywhere, a firearm already in hand is preferred to the first one in the
  // loadout.
  if (owns(player, player.weapon_tool) && firearm(player.weapon_tool)) return player.weapon_tool;
  if (owns(player, player.tool) && firearm(player.tool)) return player.tool;
  if (!firearms.empty()) return firearms.front().tool;
  if (!player.loadout.empty()) return player.loadout.front();
  return player.tool;
}

std::pair<int, int> _weapon_wallet(const PlayerSnapshot& player, int tool_id) {
  for (const WeaponAmmo& ammo : player.weapon_ammo) {
    if (ammo.tool == tool_id) return {ammo.clip, ammo.reserve};
  }
  return {player.ammo_clip, player.ammo_reserve};
}

std::optional<int> _melee_tool(const PlayerSnapshot& player) {
  if (!player.can_shoot) return std::nullopt;
  const std::vector<int>& melee = game_constants().SPADE_TOOL_IDS;
  for (int tool : player.loadout) {
    if (GameConstants::contains(melee, tool)) return tool;
  }
  return std::nullopt;
}

double _melee_swing_interval(std::optional<int> tool_id) {
  const WeaponProfile* profile = tool_id ? find_weapon_profile(*tool_id) : nullptr;
  return std::max(MIN_MELEE_SWING_INTERVAL, profile != nullptr ? profile->fire_interval : 0.0);
}

std::optional<DigProfile> _dig_profile(const PlayerSnapshot& player) {
  if (!player.can_shoot) return std::nullopt;
  return best_navigation_dig_profile(player.loadout);
}

std::optional<double> _jetpack_fuel_reserve(std::int64_t jetpack_id) {
  const auto flight =
      std::ranges::find(_PACK_FLIGHT_SECONDS, jetpack_id, &std::pair<std::int64_t, double>::first);
  if (flight == _PACK_FLIGHT_SECONDS.end()) return std::nullopt;
  const JetpackProperties* pack = jetpack_properties(static_cast<int>(jetpack_id));
  if (pack == nullptr) return std::nullopt;
  return pack->fuel_activation_cost + pack->fuel_flying_consumption * flight->second + JETPACK_FUEL_MARGIN;
}

AffordanceSet _movement_abilities(const PlayerSnapshot& player) {
  AffordanceSet abilities{MovementAffordance::JUMP};
  const std::optional<double> reserve = _jetpack_fuel_reserve(player.jetpack_id);
  if (reserve && player.grounded && !player.wade && player.jetpack_fuel >= *reserve) {
    abilities.add(MovementAffordance::JETPACK);
    if (std::ranges::find(_CLIMBING_PACKS, player.jetpack_id) != _CLIMBING_PACKS.end()) {
      abilities.add(MovementAffordance::JETPACK_CLIMB);
    }
  }
  if (_dig_profile(player)) abilities.add(MovementAffordance::BREACH);
  return abilities;
}

Vector3 _normalized_xy(double dx, double dy) {
  const double length = std::hypot(dx, dy);
  // The negated comparison also catches NaN, which would pass a plain length <= 1e-6 test.
  if (!(length > 1e-6)) return {};
  return {dx / length, dy / length, 0.0};
}

std::pair<double, double> _deterministic_pair_axis(std::int64_t first_id, std::int64_t second_id) {
  const std::int64_t low = std::min(first_id, second_id);
  const std::int64_t high = std::max(first_id, second_id);
  // Nothing wraps for ids below 2^31.
  const std::int64_t mixed = (low * 73856093) ^ (high * 19349663) ^ std::int64_t{2654435769};
  const auto degrees = static_cast<double>(floor_mod(mixed, 360));
  const double angle = degrees * std::numbers::pi / 180.0;
  // Sorting the ids gives both members the same angle, and the sign then turns one of them around.
  // Ids 1 and 2 mix to 2552171738, hence 338 degrees; bot 1 goes that way and bot 2 the opposite
  // way. Equal ids would both get the positive sign.
  const double sign = first_id == low ? 1.0 : -1.0;
  return {std::cos(angle) * sign, std::sin(angle) * sign};
}

}  // namespace tf::bots
