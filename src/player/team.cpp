/*
 * Keeps a team's roster, score and intel mirror as plain state that callers drive. Players are raw
 * pointers the team does not own, so a player must be removed before being destroyed, and
 * intel_holder cleared too.
 */
#include "player/team.h"

#include <algorithm>
#include <utility>

#include "base/saturating.h"

namespace tf {

Team::Team(int team_id, std::string team_name, std::array<int, 3> team_color)
    : id(team_id), name(std::move(team_name)), color(team_color) {}

int Team::color_int() const {
  // Each component must lie in 0 to 255, since nothing masks it: (255, 128, 0) gives 0xFF8000.
  return (color[0] << 16) | (color[1] << 8) | color[2];
}

void Team::add_player(Player& player) {
  if (std::find(players.begin(), players.end(), &player) == players.end()) players.push_back(&player);
}

void Team::remove_player(Player& player) {
  std::erase(players, &player);
}

void Team::add_score(long long points) {
  if (locked_score) return;
  score = saturating_add(score, points);
}

void Team::add_capture() {
  ++captures;
  add_score(1);
}

void Team::reset() {
  score = 0;
  captures = 0;
  intel_holder = nullptr;
}

void Team::set_intel_position(double x, double y, double z) {
  intel_position = Position{x, y, z};
  intel_holder = nullptr;
}

void Team::pick_up_intel(Player& player) {
  // The resting position is left as it was.
  intel_holder = &player;
}

void Team::drop_intel(double x, double y, double z) {
  set_intel_position(x, y, z);
}

void Team::return_intel(const Position& base_position) {
  intel_position = base_position;
  intel_holder = nullptr;
}

}  // namespace tf
