/*
 * Converts stimulus kinds to text and back through one table indexed by enumerator value; a kind
 * outside the table throws, an unknown text gives none.
 */
#include "bots/records/perception_records.h"

#include <array>

namespace tf::bots {
namespace {

// Same order as StimulusKind: "footstep" at index 3 is FOOTSTEP.
constexpr std::array<std::string_view, STIMULUS_KIND_COUNT> STIMULUS_KIND_VALUES = {
    "shot", "explosion", "block_destroyed", "footstep", "objective", "deployable", "team_sighting",
};

}  // namespace

std::string_view stimulus_kind_value(StimulusKind kind) {
  return STIMULUS_KIND_VALUES.at(static_cast<std::size_t>(kind));
}

std::optional<StimulusKind> parse_stimulus_kind(std::string_view value) {
  for (std::size_t i = 0; i < STIMULUS_KIND_VALUES.size(); ++i)
    if (STIMULUS_KIND_VALUES[i] == value) return static_cast<StimulusKind>(i);
  return std::nullopt;
}

}  // namespace tf::bots
