/*
 * Draws a bot's class, tools and constructs, and renews them after a number of lives. Classes are
 * weighted by team crowding, profile preference and game mode; loadouts and constructs are
 * filtered lists from which the stream picks. update_class_lifetime ties these together: it asks
 * the hooks for a class, draws constructs and then tools for it, and passes the result through the
 * hooks' checks before staging it. The draws share the caller's BotRandom, so their order decides
 * the outcome for a seed.
 */
#include "bots/profiles/class_choice.h"

#include <algorithm>
#include <array>

#include "bots/skills/bot_prefab_table.h"
#include "gamedata/classes.h"
#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

constexpr double CLASS_CROWDING = 0.85;
constexpr double CLASS_PREFERRED_BONUS = 1.35;
constexpr double LOADOUT_LONG_REACH = 30.0;
constexpr double LOADOUT_LONG_SWAP = 0.6;

constexpr std::array<std::string_view, 7> TRAVERSAL_TOKENS = {"bridge", "corridor", "ladder", "steps",
                                                              "stair",  "platform", "tube"};
constexpr std::array<std::string_view, 6> COVER_TOKENS = {"barricade", "wall",   "barrier",
                                                          "bunker",    "shield", "caltrop"};

// Unlisted classes weigh 1.0. In tdm a scout drops to 0.2 once the team has two; with crowding
// that makes 0.2 / 2.7, about 0.07.
double class_mode_weight(std::string_view mode, int class_id, int scouts_on_team) {
  struct Row {
    int class_id;
    double weight;
  };
  std::vector<Row> rows;
  if (mode == "ctf" || mode == "cctf") {
    rows = {{CLASS_SCOUT, 1.25}, {CLASS_ENGINEER, 1.4}, {CLASS_MINER, 1.15}, {CLASS_MEDIC, 1.25}};
  } else if (mode == "arena") {
    rows = {{CLASS_SOLDIER, 1.25}, {CLASS_MEDIC, 1.35}, {CLASS_SPECIALIST, 1.15}};
  } else if (mode == "zom") {
    rows = {{CLASS_ENGINEER, 1.5}, {CLASS_MINER, 1.3}, {CLASS_MEDIC, 1.3}};
  } else {
    rows = {{CLASS_SOLDIER, 1.2}, {CLASS_SPECIALIST, 1.15}, {CLASS_MEDIC, 1.15}};
    if (mode == "tdm" && scouts_on_team >= 2) rows.push_back({CLASS_SCOUT, 0.2});
  }
  for (const Row& row : rows)
    if (row.class_id == class_id) return row.weight;
  return 1.0;
}

double loadout_reach(int tool_id) {
  const WeaponProfile* profile = find_hitscan_profile(tool_id);
  return profile != nullptr ? profile->max_range : 0.0;
}

std::string class_choice_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

template <std::size_t N>
bool prefab_matches(std::string_view name, const std::array<std::string_view, N>& tokens) {
  const std::string folded = class_choice_lower(name);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view token) { return folded.find(token) != std::string::npos; });
}

}  // namespace

std::vector<int> standard_bot_classes() {
  std::vector<int> classes;
  for (int class_id : TUMBLEFORGE_TEAM_CLASSES)
    if (class_items(class_id) != nullptr) classes.push_back(class_id);
  return classes;
}

std::vector<std::pair<int, double>> bot_class_weights(const ClassChoiceContext& context,
                                                      const BotProfile& profile) {
  const std::vector<int> standard = standard_bot_classes();
  std::vector<int> candidates;
  if (context.selectable)
    for (int class_id : standard)
      if (std::find(context.selectable->begin(), context.selectable->end(), class_id) !=
          context.selectable->end())
        candidates.push_back(class_id);
  // No overlap with the selectable list, or an empty list, falls back to the full standard set
  // rather than leaving nothing to choose.
  if (candidates.empty()) candidates = standard;

  const auto members = [&](int class_id) {
    const auto it = context.team_class_counts.find(class_id);
    return it == context.team_class_counts.end() ? 0 : std::max(0, it->second);
  };
  std::vector<std::pair<int, double>> weights;
  for (int class_id : candidates) {
    // Two members give 1 / (1 + 0.85 * 2) = 0.37, and a preferred class is raised to 0.37 * 1.35 =
    // 0.5. Crowding lowers a weight but never takes it to zero.
    double weight = 1.0 / (1.0 + CLASS_CROWDING * members(class_id));
    if (std::find(profile.class_preferences.begin(), profile.class_preferences.end(), class_id) !=
        profile.class_preferences.end())
      weight *= CLASS_PREFERRED_BONUS;
    weight *= class_mode_weight(context.mode_code, class_id, members(CLASS_SCOUT));
    weights.emplace_back(class_id, weight);
  }
  return weights;
}

int choose_bot_class(const ClassChoiceContext& context, const BotProfile& profile, BotRandom& rng) {
  const std::vector<std::pair<int, double>> weights = bot_class_weights(context, profile);
  if (weights.empty()) return CLASS_CLASSIC_SOLDIER;
  double total = 0.0;
  for (const auto& [class_id, weight] : weights) total += weight;
  // Walks the running sum until it passes the target. With weights 0.5 and 1.5 and a draw of 0.3
  // the target is 0.6, so the second class is taken.
  const double target = rng.random() * total;
  double running = 0.0;
  for (const auto& [class_id, weight] : weights) {
    running += weight;
    if (target < running) return class_id;
  }
  return weights.back().first;
}

std::vector<int> choose_bot_loadout(int class_id, BotRandom& rng, const std::set<int>& disabled_tools) {
  std::vector<int> chosen;
  const ClassItems* items = class_items(class_id);
  if (items == nullptr) return chosen;
  for (int slot = 0; slot < CLASS_NOOF_SELECTABLE_ITEMS; ++slot) {
    if (slot == CLASS_PREFABS) continue;
    std::vector<int> options;
    for (int tool : items->slot(slot))
      if (!disabled_tools.contains(tool)) options.push_back(tool);
    // A slot without options adds nothing, so positions in the result do not map to slot numbers.
    if (options.empty()) continue;
    int choice = rng.pick(options);
    const double reach = loadout_reach(choice);
    // A short-ranged firearm is traded for one reaching 30 or more in 60 % of the cases where the
    // slot offers one.
    if (reach > 0.0 && reach < LOADOUT_LONG_REACH) {
      std::vector<int> longer;
      for (int tool : options)
        if (tool != choice && loadout_reach(tool) >= LOADOUT_LONG_REACH) longer.push_back(tool);
      if (!longer.empty()) {
        // A side stream, so that the swap does not shift the given stream's later draws.
        BotRandom side(rng.state_hash() ^
                       static_cast<std::uint64_t>(static_cast<std::int64_t>(choice) * 7919 +
                                                  static_cast<std::int64_t>(chosen.size())));
        if (side.random() < LOADOUT_LONG_SWAP) choice = side.pick(longer);
      }
    }
    chosen.push_back(choice);
  }
  return chosen;
}

std::vector<std::string> choose_bot_prefabs(std::span<const std::string> available, BotRandom& rng,
                                            int limit) {
  std::vector<std::string> pool(available.begin(), available.end());
  // Sorting and removing repeats makes the draw depend on the set of names, not on the order or
  // duplicates the caller passes.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  // Must precede the cast: a negative limit would become a huge size_t.
  if (pool.empty() || limit <= 0) return {};
  const auto wanted = static_cast<std::size_t>(limit);
  if (std::all_of(pool.begin(), pool.end(), [](const std::string& name) { return is_zombie_prefab(name); }))
    return rng.sample(pool, wanted);

  std::vector<std::string> chosen;
  // Picks at most one construct and takes it out of pool so that it cannot be drawn again. Without
  // candidates no draw is spent. With a limit of 1, a traversal pick leaves no room for cover.
  const auto take_for = [&](std::string_view purpose, const auto& tokens) {
    if (chosen.size() >= wanted) return;
    std::vector<std::string> candidates;
    for (const std::string& name : pool)
      if (prefab_matches(name, tokens) && bot_prefab_is_suitable(name, purpose)) candidates.push_back(name);
    if (candidates.empty()) return;
    const std::string pick = rng.pick(candidates);
    chosen.push_back(pick);
    std::erase(pool, pick);
  };
  take_for("traversal", TRAVERSAL_TOKENS);
  take_for("cover", COVER_TOKENS);
  // Filtered only after both picks, so a construct unsuited to variety can still serve as
  // traversal or cover.
  std::erase_if(pool, [](const std::string& name) { return !bot_prefab_is_suitable(name, "variety"); });
  if (chosen.size() < wanted)
    for (std::string& name : rng.sample(pool, wanted - chosen.size())) chosen.push_back(std::move(name));
  return chosen;
}

// Makes two passes, so a firearm late in the loadout still beats a spade that comes first.
int select_spawn_weapon(std::span<const int> loadout) {
  for (int tool : loadout)
    if (find_hitscan_profile(tool) != nullptr) return tool;
  const std::vector<int>& spades = game_constants().SPADE_TOOL_IDS;
  for (int tool : loadout)
    if (std::find(spades.begin(), spades.end(), tool) != spades.end()) return tool;
  if (!loadout.empty()) return loadout.front();
  return DEFAULT_WEAPON_TOOL;
}

void update_class_lifetime(ClassLifetime& lifetime, bool alive, BotRandom& own, ClassChangeHooks& hooks) {
  const bool died = lifetime.was_alive && !alive;
  lifetime.was_alive = alive;
  // The decrement runs only on a death, since || stops early otherwise. Starting from 3, the first
  // two deaths leave 2 and 1, and the third reaches 0 and goes on to the change.
  if (!died || --lifetime.class_lives_remaining > 0) return;

  BotClassSelection selection;
  selection.class_id = hooks.choose_class();
  const std::vector<std::string> allowed = hooks.allowed_prefabs(selection.class_id);
  selection.prefabs = choose_bot_prefabs(allowed, own);
  selection.loadout = choose_bot_loadout(selection.class_id, own, hooks.disabled_tools());
  selection = hooks.normalize(selection);
  if (std::optional<BotClassSelection> adjusted = hooks.prepare_join_selection(selection))
    selection = *adjusted;
  // Only an explicit false blocks the change; an empty optional compares unequal to false and
  // counts as consent.
  if (hooks.allows_class_selection(selection) != std::optional<bool>(false)) hooks.stage(selection);
  lifetime.class_lives_remaining = static_cast<int>(own.randint(2, 5));
}

}  // namespace tf::bots
