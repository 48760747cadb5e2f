/*
 * Maps action kinds and movement affordances to fixed texts and back, checks integer priorities,
 * and starts the intent that answers a frame. Both text tables are indexed by enumerator value, so
 * formatting is an array lookup and parsing a linear search. Unknown input to a parser gives an
 * empty optional, whereas formatting a value outside its table throws.
 */
#include "bots/records/intent_records.h"

#include <array>

#include "bots/records/perception_records.h"

namespace tf::bots {
namespace {

// Must keep the order of BotActionKind. A list that is too short still compiles and leaves empty
// texts at the end, which an empty input would then match.
constexpr std::array<std::string_view, BOT_ACTION_KIND_COUNT> BOT_ACTION_KIND_VALUES = {
    "none", "fire", "reload", "melee", "build", "build_line", "mine", "place_prefab", "deploy", "oriented",
};

constexpr std::array<std::string_view, MOVEMENT_AFFORDANCE_COUNT> MOVEMENT_AFFORDANCE_VALUES = {
    "walk",          "swim",   "crouch",     "jump",         "drop",         "jetpack",
    "jetpack_climb", "breach", "build_step", "build_bridge", "place_prefab",
};

template <class E, std::size_t N>
std::optional<E> parse_bot_enum_value(const std::array<std::string_view, N>& values, std::string_view value) {
  // The index becomes the enum value: "melee" matches at 3, which is MELEE. Letter case must match
  // exactly.
  for (std::size_t i = 0; i < N; ++i)
    if (values[i] == value) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view bot_action_kind_value(BotActionKind kind) {
  return BOT_ACTION_KIND_VALUES.at(static_cast<std::size_t>(kind));
}

std::optional<BotActionKind> parse_bot_action_kind(std::string_view value) {
  return parse_bot_enum_value<BotActionKind>(BOT_ACTION_KIND_VALUES, value);
}

std::string_view movement_affordance_value(MovementAffordance affordance) {
  return MOVEMENT_AFFORDANCE_VALUES.at(static_cast<std::size_t>(affordance));
}

std::optional<MovementAffordance> parse_movement_affordance(std::string_view value) {
  return parse_bot_enum_value<MovementAffordance>(MOVEMENT_AFFORDANCE_VALUES, value);
}

std::optional<BotIntentPriority> bot_intent_priority_from(std::int64_t value) {
  // The numbers repeat the enumerators of BotIntentPriority, so a new priority needs a case here
  // too; 50 gives none, not the nearest one.
  switch (value) {
    case 10:
      return BotIntentPriority::ROUTINE;
    case 30:
      return BotIntentPriority::TRAVERSAL;
    case 70:
      return BotIntentPriority::COMBAT;
    case 100:
      return BotIntentPriority::SURVIVAL;
    default:
      return std::nullopt;
  }
}

BotIntent intent_answering(const PerceptionFrame& frame) {
  BotIntent intent;
  intent.bot_id = frame.observer_id;
  intent.bot_generation = frame.observer_generation;
  intent.frame_id = frame.frame_id;
  intent.map_epoch = frame.map_epoch;
  intent.mode_epoch = frame.mode_epoch;
  intent.topology_version = frame.topology_version;
  return intent;
}

}  // namespace tf::bots
