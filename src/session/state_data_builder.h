#pragma once

// StateData (45, frame prefix 49): the game and team state a joining client
// needs before it picks a team: its player id, fog, gravity and lighting, the
// score limit, the mode, and both teams' names, colours, scores and classes.
//
// Wire form (our codec's grammar, fields in the order below): ids, the mode,
// the headcount type and switches u8; colours three bytes r, g, b; gravity
// an i16 of floor(g x 64 + 0.5); directions, the intensity and the time
// scale f32; the score limit and team scores i32; class lists a u8 count of
// u8 ids; constructs a u8 count of texts; entities a u16 count of Entity
// records; camera points and rotations a u8 count of three f32 each.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace tf {

class TumbleforgeServer;

using StateRgb = std::array<int, 3>;
using StateVec3 = std::array<double, 3>;

inline constexpr StateRgb DEFAULT_LIGHT_COLOR = {180, 192, 220};
inline constexpr StateVec3 DEFAULT_LIGHT_DIRECTION = {0.203125, 0.796875, 0.0};
inline constexpr StateRgb DEFAULT_BACK_LIGHT_COLOR = {64, 64, 64};
inline constexpr StateVec3 DEFAULT_BACK_LIGHT_DIRECTION = {-0.078125, -0.578125, 0.296875};
inline constexpr StateRgb DEFAULT_AMBIENT_LIGHT_COLOR = {52, 56, 64};
inline constexpr double DEFAULT_AMBIENT_LIGHT_INTENSITY = 0.203125;
inline constexpr int TEAM_HEADCOUNT_TYPE = 6;

// The packet's fields before encoding; mode hooks may change any of them.
struct StateDataContent {
  int player_id = 0;
  StateRgb fog_color{};
  double gravity = 1.0;
  StateRgb light_color = DEFAULT_LIGHT_COLOR;
  StateVec3 light_direction = DEFAULT_LIGHT_DIRECTION;
  StateRgb back_light_color = DEFAULT_BACK_LIGHT_COLOR;
  StateVec3 back_light_direction = DEFAULT_BACK_LIGHT_DIRECTION;
  StateRgb ambient_light_color = DEFAULT_AMBIENT_LIGHT_COLOR;
  double ambient_light_intensity = DEFAULT_AMBIENT_LIGHT_INTENSITY;
  double time_scale = 1.0;
  int score_limit = 0;
  int mode_type = 0;
  int team_headcount_type = TEAM_HEADCOUNT_TYPE;
  std::string team1_name;
  StateRgb team1_color{};
  int team1_score = 0;
  std::vector<int> team1_classes;
  std::string team2_name;
  StateRgb team2_color{};
  int team2_score = 0;
  std::vector<int> team2_classes;
  bool team1_show_score = true;
  bool team2_show_score = true;
  bool team1_show_max_score = true;
  bool team2_show_max_score = true;
  bool team1_locked_class = false;
  bool team2_locked_class = false;
  // Set only by mode hooks.
  bool team1_locked = false;
  bool team2_locked = false;
  bool lock_team_swap = false;
  bool lock_spectator_swap = false;
  bool team1_infinite_blocks = false;
  bool team2_infinite_blocks = false;
  std::vector<std::string> prefabs;
  std::vector<protocol::Entity> entities;
  std::vector<StateVec3> screenshot_cameras_points;
  std::vector<StateVec3> screenshot_cameras_rotations;
  bool has_map_ended = false;

  // The body after the id byte.
  protocol::Bytes encode() const;
  protocol::StateData to_packet() const;

  friend bool operator==(const StateDataContent&, const StateDataContent&) = default;
};

// `player_id` below 0 (none reserved yet) is sent as 0.
StateDataContent build_state_data(const TumbleforgeServer& server, int player_id = -1);

}  // namespace tf
