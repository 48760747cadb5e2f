#pragma once

// The two conduct accounts a player carries for the life of its connection.

#include <array>
#include <optional>

namespace tf {

struct GriefState {
  double points = 0.0;
  std::optional<double> stamp;  // monotonic time of the last decay step
  bool warned = false;
  double incident_until = 0.0;
  double incident_points = 0.0;
  bool kick_pending = false;
  int team_kills = 0;
  long long team_damage = 0;
};

struct AfkState {
  double idle_seconds = 0.0;
  bool warned = false;
  std::optional<std::array<bool, 8>> last_flags;
  std::optional<std::array<bool, 4>> last_actions;
  std::optional<std::array<double, 3>> last_orientation;
  bool kicked = false;
};

}  // namespace tf
