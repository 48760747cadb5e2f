#pragma once

// The retail profile statistics of each human player: per statistic id a
// count and a score. They belong to the connection, survive respawns and
// rounds, and leave the server only through snapshot().

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tf {

class Player;
class TumbleforgeServer;

struct ProfileStats {
  std::map<int, std::pair<long long, long long>> values;  // id -> (count, score)
  std::map<int, double> remainder;
  long long shot_serial = 0;
  long long hit_serial = -1;
  long long last_score = 0;
  double connected_seconds = 0.0;
  double active_seconds = 0.0;
  double idle_seconds = 0.0;
  double afk_seconds = 0.0;
  bool activity_seen = false;
  int human_opponents = 0;
  int bot_opponents = 0;
  double opponent_sample_seconds = 0.0;
  std::optional<std::array<double, 3>> last_position;
  std::optional<std::array<double, 3>> last_orientation;

  // Adds to one statistic; throws std::invalid_argument for an unknown id or
  // a negative delta.
  void add(int stat, long long count = 1, long long score = 0);
  // Adds the fraction to the remainder and counts its whole part.
  void fractional(int stat, double amount);
};

namespace profile_stats {

inline constexpr int STATS_MAX_WEAPONS = 66;
inline constexpr double IDLE_AFTER_SECONDS = 60.0;
inline constexpr double OPPONENT_SAMPLE_SECONDS = 1.0;

// Shots and hits of one tool.
constexpr int shots_stat(int tool) {
  return 1000 + tool;
}
constexpr int hits_stat(int tool) {
  return 2000 + tool;
}

bool valid_stat(int stat);
// The player's counters, created on first use; nullptr for bots, detached
// players, tutorial and map-creator servers, and once the mode has ended.
ProfileStats* tracker(Player* player);
void add(Player* player, int stat, long long count = 1, long long score = 0);
void shot(Player& player);
void hit(Player& player, const Player* target);
void death(Player& victim, Player* killer, int kill_type);
void score_changed(Player& player, int reason);
void tick(Player& player, TumbleforgeServer& server, double dt);
std::map<int, std::pair<long long, long long>> snapshot(const Player& player);
// The commendation aggregates (202 to 219) whose reason list names the statistic.
std::vector<int> commendation_aggregates(int stat);

// The tool a kill type stands for; the killer's tool for weapon, headshot and melee kills.
std::optional<int> kill_type_tool(int kill_type);

}  // namespace profile_stats
}  // namespace tf
