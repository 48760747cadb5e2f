#pragma once

// Placeholder of the suspicion report until the fair-play subsystem builds
// it: every human reads as unsuspicious; the raw counters are the real ones.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class Player;
class TumbleforgeServer;

struct SuspicionReason {
  std::string check;
  double score = 0.0;
  std::string detail;
};

struct SuspicionReport {
  int player_id = 0;
  std::string name;
  double score = 0.0;  // rounded to two decimals
  bool flagged = false;
  std::vector<SuspicionReason> reasons;
};

struct RawWeaponCounts {
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
};

struct RawQueueDelay {
  long long samples = 0;
  double p50 = 0.0;
  double max = 0.0;
};

struct RawAimCounts {
  long long shots = 0;
  long long engaged = 0;
  long long on_head = 0;
  long long snaps = 0;
  long long acquisition_samples = 0;
  std::optional<double> acquisition_median_ms;
};

struct RawAnticheatStats {
  long long kills = 0;
  long long deaths = 0;
  std::optional<long long> hitscan_kills;
  std::optional<long long> headshot_kills;
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
  long long pellet_hits = 0;
  long long pellet_seed_shots = 0;
  std::map<int, RawWeaponCounts> weapons;
  std::map<std::string, long long> origin_error;
  std::map<std::string, long long> origin_error_fallback;
  std::map<std::string, long long> aim_angle;
  std::map<std::string, long long> aim_angle_fallback;
  std::map<std::string, long long> violations;
  std::map<std::string, long long> rejected;
  std::optional<RawQueueDelay> input_queue_delay;
  RawAimCounts aim;
};

// The report of one human; nothing for a bot.
std::optional<SuspicionReport> analyze_player(TumbleforgeServer& server, Player& player);
// Every connected human's report, highest score first, ties by player id.
std::vector<SuspicionReport> analyze_all(TumbleforgeServer& server);
RawAnticheatStats raw_stats(Player& player);

}  // namespace tf
