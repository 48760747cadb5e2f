#pragma once

// One of the two playable teams: members, round score and captures, and a
// mirror of where the team's intel rests and who carries it.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tf {

class Player;

class Team {
 public:
  using Position = std::array<double, 3>;

  Team(int team_id, std::string team_name, std::array<int, 3> team_color);

  int id;
  std::string name;
  std::array<int, 3> color;
  std::vector<Player*> players;  // each member once, in order of joining
  int score = 0;
  int captures = 0;
  std::optional<Position> intel_position;
  Player* intel_holder = nullptr;
  // Team-rule flags told to clients by the session layer.
  bool locked_score = false;     // the score must not move
  bool infinite_blocks = false;  // members' block wallets are not charged

  // 0xRRGGBB.
  int color_int() const;
  int player_count() const { return static_cast<int>(players.size()); }
  // Adding twice keeps one entry; removing a non-member does nothing.
  void add_player(Player& player);
  void remove_player(Player& player);
  // Points earned during play; nothing changes while the score is locked.
  // The sum stops at the ends of the wire's 32-bit score.
  void add_score(long long points = 1);
  // A capture always counts; its one point follows the score lock.
  void add_capture();
  // Score, captures and holder cleared; members, intel position and flags kept.
  void reset();
  void set_intel_position(double x, double y, double z);
  void pick_up_intel(Player& player);
  void drop_intel(double x, double y, double z);
  void return_intel(const Position& base_position);
};

}  // namespace tf
