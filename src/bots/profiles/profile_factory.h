#pragma once

// Who a bot is: a persistent personality (`BotProfile`) with a unique,
// human-looking call-sign that fits the client's name field, a difficulty
// band, aim and reaction parameters drawn inside the band, style traits and
// two preferred classes. The same seed and the same sequence of calls give
// the same profiles and names. Names are unique among live bots without
// regard to case.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "bots/profiles/bot_random.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

// Closed ranges (low, high); reaction and tracking in seconds.
struct DifficultyBand {
  std::string_view name;
  std::pair<double, double> skill;
  std::pair<double, double> reaction_time;
  std::pair<double, double> tracking_delay;
  std::pair<double, double> turn_speed;
  std::pair<double, double> turn_acceleration;
  std::pair<double, double> aim_noise;
};

// casual, normal and hard; the difficulty balancer keeps skills inside them.
extern const std::array<DifficultyBand, 3> DIFFICULTY_BANDS;

// The band of a name in any letter case, or nullptr.
const DifficultyBand* difficulty_band(std::string_view name);

inline double recoil_control_for(double skill) {
  return 0.3 + 0.65 * skill;
}

class ProfileFactory {
 public:
  // The director passes 15 minus the length of its name prefix, so that the
  // prefixed display name still fits the client's 15 bytes; clamped to 3..15.
  explicit ProfileFactory(std::int64_t seed = 0, int max_name_length = 15);

  BotProfile create(std::string_view difficulty = "mixed");
  // Makes a retired bot's name, and the legacy call-sign drawn with it,
  // available again.
  void release_name(std::string_view name);

  int max_name_length() const { return max_name_length_; }
  std::size_t names_in_use() const { return used_names_.size(); }

 private:
  std::string legacy_draw();
  std::string styled_name();
  std::string call_sign(const std::string& legacy_pick);

  BotRandom traits_;
  BotRandom names_;
  int max_name_length_;
  std::set<std::string> used_names_;              // case-folded
  std::set<std::string> legacy_names_;            // exact
  std::map<std::string, std::string> legacy_of_;  // case-folded name -> its legacy pick
};

}  // namespace tf::bots
