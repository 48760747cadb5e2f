#pragma once

// The fair-play records a human player carries for the shot checks: the
// per-shot aggregates the suspicion report reads, the window that bounds the
// player's shot log lines, and the aim samples of its trigger pulls.

#include <deque>
#include <map>
#include <string>

#include <tsl/ordered_map.h>

namespace tf {

struct WeaponShotCounts {
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
};

// Counts of accepted shots and what they did; histograms by bucket label.
struct AnticheatStats {
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
  long long pellet_hits = 0;
  std::map<int, WeaponShotCounts> weapons;
  tsl::ordered_map<std::string, long long> origin_error;
  tsl::ordered_map<std::string, long long> origin_error_fallback;
  tsl::ordered_map<std::string, long long> aim_angle;
  tsl::ordered_map<std::string, long long> aim_angle_fallback;
  std::map<int, long long> pellet_seeds;  // seed 0..255 -> shots
  tsl::ordered_map<std::string, long long> rejected;
};

struct SnapExample {
  double deg = 0.0;
  int frames = 0;
  double head_err_deg = 0.0;
  double dist = 0.0;
  int target = 0;
};

// How the aim moved before each hitscan trigger pull.
struct AnticheatAim {
  static constexpr std::size_t SNAP_EXAMPLES = 5;
  static constexpr std::size_t ACQUISITION_SAMPLES = 200;
  long long shots = 0;
  long long engaged = 0;
  long long on_head = 0;
  long long snaps = 0;
  std::deque<SnapExample> snap_examples;
  std::deque<double> acquisition_ms;
  std::map<int, double> engaged_at;  // target id -> monotonic time of the last engaged shot
};

}  // namespace tf
