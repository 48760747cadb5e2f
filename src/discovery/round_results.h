#pragma once

// What each account-holding human did in a round, as one round-result event
// for the community master. Baselines make every event carry only its own
// round's increments; players who leave before the end keep their share.
// Bots and players who joined under a typed name never appear. Gameplay
// thread only: a capture is pure computation.

#include <array>
#include <cstdint>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int RESULT_MATCH_MIN_SECONDS = 30;
inline constexpr int RESULT_MATCH_MAX_SECONDS = 14400;
inline constexpr int RESULT_OPPONENTS_LIMIT = 100;

// The statistic id of a mode's round total (192 to 200); none for "nor" and the rest.
std::optional<int> mode_total_stat(std::string_view mode_code);
// ISO 8601 in UTC to the microsecond (the fraction left out when zero) with "+00:00".
std::string result_timestamp(double wall_seconds);
// 32 lowercase hexadecimal characters from the system's random source.
std::string result_random_hex();

class RoundResultTracker {
 public:
  using Profile = std::map<int, std::pair<long long, long long>>;  // statistic id -> (count, score)

  struct Scoreboard {
    long long kills = 0;
    long long deaths = 0;
    long long captures = 0;
    long long score = 0;
    bool zero() const { return kills == 0 && deaths == 0 && captures == 0 && score == 0; }
  };
  struct Participation {
    double connected = 0.0;
    double active = 0.0;
    double afk = 0.0;
  };
  struct Record {
    std::string name;
    Scoreboard totals;
    int team = 0;
    Profile profile;
    Participation seconds;
    int human_opponents = 0;
    int bot_opponents = 0;
    bool profile_managed = false;
    bool connected = false;
  };
  // What the service needs to know to build an event.
  struct CaptureContext {
    std::string server_id;
    std::string mode_code;
    int playlist_id = 8;
    std::optional<std::uint32_t> map_crc;
    std::string relay_lobby_id;  // empty: none
  };

  explicit RoundResultTracker(TumbleforgeServer& server);

  void accumulate_departing_player(Player& player);
  void begin_round();
  void reset_scoreboard_baselines();
  // Builds the event of the round ending now; nothing when no entry
  // results. A finished capture marks the round completed either way.
  std::optional<nlohmann::ordered_json> capture(std::optional<int> winner, bool finished,
                                                const CaptureContext& context);

  bool round_completed() const { return completed_; }
  void mark_completed() { completed_ = true; }
  double round_started_at() const { return started_at_; }
  const std::string& match_id() const { return match_id_; }

 private:
  static Scoreboard scoreboard_of(const Player& player);
  static Participation participation_of(const Player& player);
  Scoreboard scoreboard_delta(const Player& player) const;
  Profile profile_delta(const Player& player) const;
  Participation participation_delta(const Player& player) const;
  void merge(Record& record, const Player& player, const Profile& profile, const Participation& participation) const;
  void forget(const Player& player);

  TumbleforgeServer& server_;
  std::unordered_map<const Player*, Scoreboard> player_baselines_;
  std::unordered_map<const Player*, Profile> profile_baselines_;
  std::unordered_map<const Player*, Participation> participation_baselines_;
  double started_at_ = 0.0;
  std::string match_id_;
  bool completed_ = false;
  tsl::ordered_map<std::string, Record> departed_;
};

}  // namespace tf
