/*
 * Keeps count of the deployables a player carries and of when each tool may next be placed. Two
 * tables, stock rules and placement intervals, are built on first use and stay fixed afterwards;
 * the intervals start from the stock rules, so both agree on every stocked tool. A placement asks
 * deployable_ready first and then calls commit_deployable_use, which does not repeat those checks.
 * The changing state lives on the player, in deployable_stock and _deployable_next_use.
 */
#include "player/deployable_stock.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {
namespace {

struct StockRuleSource {
  int tool;
  const char* name;
  DeployableStockRule fallback;
};

// Fallbacks stand in the order initial, maximum, restock, interval, each the default of its own
// constant. The name is a key prefix: LANDMINE leads to LANDMINE_INITIAL_STOCK, LANDMINE_STOCK,
// LANDMINE_RESTOCK_AMOUNT and LANDMINE_SHOOT_INTERVAL.
constexpr StockRuleSource STOCK_RULE_SOURCES[] = {
    {MEDPACK_TOOL, "MEDPACK", {2, 2, 1, 1.0}},
    {DYNAMITE_TOOL, "DYNAMITE", {1, 1, 1, 1.0}},
    {LANDMINE_TOOL, "LANDMINE", {3, 5, 5, 1.0}},
    {C4_TOOL, "C4", {2, 2, 1, 1.0}},
    {RADAR_STATION_TOOL, "RADAR_STATION", {1, 1, 1, 1.5}},
};

std::map<int, DeployableStockRule> build_stock_rules() {
  const ConstantRegistry& c = constants();
  std::map<int, DeployableStockRule> rules;
  for (const StockRuleSource& source : STOCK_RULE_SOURCES) {
    const std::string name = source.name;
    rules[source.tool] = DeployableStockRule{
        static_cast<int>(c.get_int_or(name + "_INITIAL_STOCK", source.fallback.initial)),
        static_cast<int>(c.get_int_or(name + "_STOCK", source.fallback.maximum)),
        static_cast<int>(c.get_int_or(name + "_RESTOCK_AMOUNT", source.fallback.restock)),
        c.get_float_or(name + "_SHOOT_INTERVAL", source.fallback.interval),
    };
  }
  return rules;
}

std::map<int, double> build_deployable_intervals() {
  std::map<int, double> intervals;
  for (const auto& [tool, rule] : deployable_stock_rules()) intervals[tool] = rule.interval;
  const ConstantRegistry& c = constants();
  // These two tools have a cadence but no stock rule, so a committed use delays the next one and
  // takes nothing from the wallet.
  intervals[ROCKET_TURRET_TOOL] = c.get_float_or("ROCKET_TURRET_SHOOT_INTERVAL", 1.5);
  intervals[MG_TOOL] = c.get_float_or("MG_SHOOT_INTERVAL", 0.5);
  return intervals;
}

}  // namespace

const std::map<int, DeployableStockRule>& deployable_stock_rules() {
  static const std::map<int, DeployableStockRule> rules = build_stock_rules();
  return rules;
}

const std::map<int, double>& deployable_intervals() {
  static const std::map<int, double> intervals = build_deployable_intervals();
  return intervals;
}

void reset_deployable_inventory(Player& player) {
  for (const auto& [tool, rule] : deployable_stock_rules()) player.deployable_stock[tool] = rule.initial;
  player._deployable_next_use.clear();
}

void restock_deployable_inventory(Player& player) {
  for (const auto& [tool, rule] : deployable_stock_rules()) {
    int& stock = player.deployable_stock[tool];
    // A negative count is lifted to zero before the amount is added. With the landmine fallbacks,
    // 3 held plus 5 makes 8, cut to the maximum of 5.
    stock = std::min(rule.maximum, std::max(0, stock) + rule.restock);
  }
}

int deployable_carried_stock(const Player& player, int tool) {
  const auto& rules = deployable_stock_rules();
  if (auto rule = rules.find(tool); rule != rules.end()) {
    auto held = player.deployable_stock.find(tool);
    // A tool without an entry counts as none held; the const player is not given one.
    const int count = held == player.deployable_stock.end() ? 0 : held->second;
    return std::clamp(count, 0, rule->second.maximum);
  }
  if (tool == ROCKET_TURRET_TOOL) return std::clamp(player.rocket_turret_stock, 0, ROCKET_TURRET_STOCK);
  if (tool == DISGUISE_TOOL) return std::max(0, player.disguise_stock);
  if (tool == MG_TOOL) return 1;
  return 0;
}

bool deployable_ready(const Player& player, int tool, double now) {
  if (!deployable_intervals().contains(tool)) return false;
  if (!std::isfinite(now)) return false;
  auto due = player._deployable_next_use.find(tool);
  const double due_at = due == player._deployable_next_use.end() ? 0.0 : due->second;
  if (now + DEPLOYABLE_CADENCE_GRACE < due_at) return false;
  return deployable_carried_stock(player, tool) > 0;
}

void commit_deployable_use(Player& player, int tool, double now) {
  if (auto held = player.deployable_stock.find(tool);
      held != player.deployable_stock.end() && deployable_stock_rules().contains(tool)) {
    // Nothing stops the count at zero here; the positive stock found by deployable_ready does.
    held->second -= 1;
  }
  const auto& intervals = deployable_intervals();
  auto interval = intervals.find(tool);
  if (interval == intervals.end()) return;
  auto [entry, inserted] = player._deployable_next_use.try_emplace(tool, 0.0);
  // Counting from the later of now and the due time keeps the grace from adding up: a use at 9.96
  // that was due at 10.0, with an interval of 1.0, makes the next one due at 11.0, not 10.96.
  entry->second = std::max(now, entry->second) + interval->second;
}

}  // namespace tf
