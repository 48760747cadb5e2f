#pragma once

// Fighting scenes for the legacy brain on the flat field: an armed bot of
// team 2 at the field's middle facing +x, enemies of team 3 ahead of it, and
// a profile whose reaction is fixed so that timing checks are exact.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "brain_fixtures.h"

namespace tf::bots::test {

inline constexpr double SCENE_X = 250.5;
inline constexpr double SCENE_Y = 250.5;
inline constexpr double SCENE_REACTION = 0.3;

// No reaction bonus (skill 1), a fixed reaction time, no hurry to jump.
inline BotProfile scene_profile() {
  BotProfile profile = _fallback_profile(1);
  profile.skill = 1.0;
  profile.aggression = 0.0;
  profile.reaction_time = SCENE_REACTION;
  profile.creativity = 1.0;
  return profile;
}

inline PlayerSnapshot rifleman(std::int64_t id, int team, double x, double y, double facing = 0.0) {
  PlayerSnapshot bot = field_bot(id, team, x, y, facing);
  bot.health = 100;
  bot.loadout = {SPADE_TOOL, BLOCK_TOOL, RIFLE_TOOL};
  bot.weapon_tool = RIFLE_TOOL;
  bot.tool = RIFLE_TOOL;
  bot.ammo_clip = 10;
  bot.ammo_reserve = 50;
  bot.blocks = 50;
  return bot;
}

inline PlayerSnapshot enemy_at(std::int64_t id, double distance, double bearing = 0.0) {
  PlayerSnapshot enemy = rifleman(id, 3, SCENE_X + distance * std::cos(bearing),
                                  SCENE_Y + distance * std::sin(bearing), bearing + 3.14159265358979);
  return enemy;
}

// A brain whose frames all carry the scene profile.
class SceneBrain {
 public:
  explicit SceneBrain(WorkerVoxelWorld& world = field_world(),
                      std::optional<ModeBotDecision> mode = std::nullopt, std::int64_t seed = 7)
      : brain(world, seed, 0.0, 24.0, clock, fixed_objective(std::move(mode))) {}

  std::optional<BotIntent> decide(std::int64_t observer, double at,
                                  const std::vector<PlayerSnapshot>& players,
                                  std::function<void(PerceptionFrame&)> edit = {}) {
    PerceptionFrame frame = brain_frame(++frame_id, observer, at, players);
    frame.profile = profile;
    if (edit) edit(frame);
    return brain.decide(frame);
  }

  ManualClock clock;
  BotBrain brain;
  BotProfile profile = scene_profile();
  std::int64_t frame_id = 0;
};

inline EntitySnapshot live_grenade(double x, double y, double radius = 4.0) {
  EntitySnapshot grenade;
  grenade.entity_id = 90;
  grenade.kind = "grenade";
  grenade.tool_id = GRENADE_TOOL;
  grenade.position = {x, y, FIELD_BODY_Z};
  grenade.blast_radius = radius;
  grenade.hazardous = true;
  return grenade;
}

}  // namespace tf::bots::test
