/*
 * Reads fighting ranges, bursts and recoil from one constant table keyed by weapon category, and
 * hashes integers into a repeatable jitter. The functions taking a tool id first find its hit-scan
 * profile and then pass the category on, so both routes share the same rows. Unknown tools and
 * categories end in the default envelope and a kick of zero.
 */
#include "bots/strategy/engagement_envelope.h"

#include <algorithm>
#include <array>

#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

struct CategoryRow {
  std::string_view category;
  EngagementEnvelope envelope;
  double recoil_kick;
};

constexpr std::array<CategoryRow, 6> CATEGORY_ROWS = {{
    {CAT_SNIPER, {40.0, 120.0, 160.0, true, {1, 1}, {0.9, 1.8}}, 0.09},
    {CAT_RIFLE, {25.0, 70.0, 120.0, false, {2, 4}, {0.5, 1.1}}, 0.055},
    {CAT_SMG, {8.0, 30.0, 60.0, false, {4, 8}, {0.35, 0.8}}, 0.03},
    {CAT_SHOTGUN, {4.0, 14.0, 30.0, false, {1, 2}, {0.4, 0.9}}, 0.075},
    {CAT_MG, {15.0, 50.0, 90.0, true, {6, 12}, {0.6, 1.2}}, 0.04},
    {CAT_PISTOL, {6.0, 25.0, 50.0, false, {2, 3}, {0.4, 0.9}}, 0.045},
}};

const CategoryRow* category_row(std::string_view category) {
  for (const CategoryRow& row : CATEGORY_ROWS) {
    if (row.category == category) return &row;
  }
  return nullptr;
}

}  // namespace

EngagementEnvelope envelope_for_weapon(std::string_view category, double reach) {
  const CategoryRow* row = category_row(category);
  EngagementEnvelope envelope = row != nullptr ? row->envelope : DEFAULT_ENGAGEMENT_ENVELOPE;
  // A rifle with reach 40 gets ideal_max min(70, 30) = 30, hard_max 38 and ideal_min min(25, 15) =
  // 15. ideal_min is computed last because it depends on the reduced ideal_max.
  if (reach > 0.0 && reach < envelope.hard_max) {
    envelope.ideal_max = std::min(envelope.ideal_max, 0.75 * reach);
    envelope.hard_max = 0.95 * reach;
    envelope.ideal_min = std::min(envelope.ideal_min, 0.5 * envelope.ideal_max);
  }
  return envelope;
}

EngagementEnvelope envelope_for(int tool_id) {
  const WeaponProfile* profile = find_hitscan_profile(tool_id);
  if (profile == nullptr) return DEFAULT_ENGAGEMENT_ENVELOPE;
  return envelope_for_weapon(profile->category, profile->max_range);
}

double recoil_kick_for_category(std::string_view category) {
  const CategoryRow* row = category_row(category);
  return row != nullptr ? row->recoil_kick : 0.0;
}

double recoil_kick_for(int tool_id) {
  const WeaponProfile* profile = find_hitscan_profile(tool_id);
  return profile != nullptr ? recoil_kick_for_category(profile->category) : 0.0;
}

double _mix_words(std::span<const std::int64_t> values) {
  std::uint32_t accumulator = 2166136261U;
  for (const std::int64_t value : values) {
    // The cast keeps the low 32 bits, so -1 and 4294967295 hash alike. The order of the values
    // matters.
    accumulator ^= static_cast<std::uint32_t>(value);
    accumulator = static_cast<std::uint32_t>(static_cast<std::uint64_t>(accumulator) * 16777619U);
  }
  // The remainder is at most 996, which keeps the result below 1.
  return static_cast<double>(accumulator % 997U) / 997.0;
}

}  // namespace tf::bots
