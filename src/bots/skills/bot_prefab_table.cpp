/*
 * Answers from a fixed table whether a construct is small enough for a purpose. Names are folded
 * to lower case before the lookup, while purposes must match exactly.
 */
#include "bots/skills/bot_prefab_table.h"

#include <algorithm>
#include <string>

namespace tf::bots {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string prefab_table_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

// Names must be entered in lower case, since only the queried name is folded; the array bound must
// match the header's.
const std::pair<std::string_view, int> BOT_PREFAB_BLOCK_COUNTS[20] = {
    {"prefab_caltrop", 11},         {"prefab_fort_wall", 39},        {"prefab_ladder", 20},
    {"prefab_platform", 36},        {"prefab_safety_corridor", 452}, {"prefab_safety_tube", 120},
    {"prefab_small_platform", 6},   {"prefab_small_wall", 6},        {"prefab_square_bunker", 50},
    {"prefab_superbarrier", 96},    {"prefab_superbridge", 222},     {"prefab_superdome", 675},
    {"prefab_superminibunker", 68}, {"prefab_superpole", 126},       {"prefab_supersmallwall", 32},
    {"prefab_supertower", 138},     {"prefab_ultrabarrier", 268},    {"prefab_zombiebone", 142},
    {"prefab_zombiehand", 135},     {"prefab_zombiehead", 446},
};

int bot_prefab_block_count(std::string_view name) {
  const std::string folded = prefab_table_lower(name);
  for (const auto& [known, blocks] : BOT_PREFAB_BLOCK_COUNTS)
    if (known == folded) return blocks;
  return -1;
}

int bot_prefab_purpose_limit(std::string_view purpose) {
  if (purpose == "climb" || purpose == "variety") return 160;
  if (purpose == "traversal") return 256;
  // Covers "cover" as well as unknown purposes.
  return 128;
}

bool bot_prefab_is_suitable(std::string_view name, std::string_view purpose) {
  const int blocks = bot_prefab_block_count(name);
  // The lower bound keeps out unknown names, whose count of -1 would otherwise pass every limit.
  return blocks >= 0 && blocks <= bot_prefab_purpose_limit(purpose);
}

bool is_zombie_prefab(std::string_view name) {
  return prefab_table_lower(name).starts_with("prefab_zombie");
}

}  // namespace tf::bots
