#pragma once

// Administration services the server core calls: the plugin manager and
// loader (admin/plugin_manager.h, admin/plugin_loader.h); the vote manager
// runs the kick and next-map ballots; the ban list and the client key live in
// admin/ban_list.h.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/ban_list.h"
#include "admin/plugin_loader.h"
#include "admin/plugin_manager.h"
#include "core/mode_event.h"

struct _ENetPeer;

namespace tf {

class TumbleforgeServer;
class MapSurvey;
struct SurveyedMap;

class Player;
class Connection;

// Message types of the vote packet.
inline constexpr int VOTE_START = 0;
inline constexpr int VOTE_CAST = 1;
inline constexpr int VOTE_UPDATE = 2;
inline constexpr int VOTE_CLOSED = 3;
// Reasons of the kick packet; a starter withdraws its own ballot with KICK_CANCEL.
inline constexpr int KICK_GRIEFING = 0;
inline constexpr int KICK_HACKING = 1;
inline constexpr int KICK_ABUSE = 2;
inline constexpr int KICK_CANCEL = 3;
inline constexpr std::array<std::string_view, 3> KICK_REASON_IDS{"KICK_REASON_GRIEFING", "KICK_REASON_HACKING",
                                                                 "KICK_REASON_ABUSE"};
// ERROR_KICK_GRIEFING, ERROR_KICK_HACKING and ERROR_KICK_ABUSE.
inline constexpr std::array<int, 3> KICK_DISCONNECT_REASONS{23, 24, 25};
inline constexpr double VOTE_DURATION = 30.0;
inline constexpr double MAP_VOTE_DURATION = 10.0;
inline constexpr double VOTE_COOLDOWN = 300.0;
inline constexpr double CANCELLED_VOTE_COOLDOWN = 45.0;
inline constexpr int KICK_MIN_TEAM_PLAYERS = 3;
inline constexpr std::string_view KICK_DENIED_FOR_SPECTATOR = "KICK_DENIED_FOR_SPECTATOR";
inline constexpr std::string_view KICK_DENIED_SELF_KICK = "KICK_DENIED_REASON_SELF_KICK";
inline constexpr std::string_view KICK_DENIED_KICK_HOST = "KICK_DENIED_REASON_KICK_HOST";
inline constexpr std::string_view KICK_DENIED_VOTE_IN_PROGRESS = "KICK_DENIED_REASON_VOTE_IN_PROGRESS";
inline constexpr std::string_view KICK_DENIED_VOTE_TOO_SOON = "KICK_DENIED_REASON_VOTE_TOO_SOON";
inline constexpr std::string_view KICK_DENIED_NOT_ENOUGH_PLAYERS = "KICK_NOT_ENOUGH_PLAYERS";
// Overlay arguments made of player names are cut to this many characters.
inline constexpr std::size_t VOTE_NAME_CHARACTERS = 64;

inline constexpr double MAP_VOTE_AREA_PER_PLAYER = 8000.0;
inline constexpr double MAP_VOTE_MIN_AREA = 24000.0;
inline constexpr int MAP_VOTE_RECENT_EXCLUDE = 2;
inline constexpr int MAP_HISTORY_LIMIT = 16;
inline constexpr int FULL_MAP_AREA = 512 * 512;
inline constexpr int map_size_class_area(std::string_view size_class) {
  return size_class == "small" ? 50000 : size_class == "medium" ? 130000 : size_class == "large" ? 230000 : 0;
}

// 0 (good), 1 (acceptable or unknown) or 2 (poor) for a map of `area` columns.
int map_fit_tier(std::optional<double> area, double players, double per_player, double min_area);

// The one open ballot on the retail vote overlay: a kick ballot a player
// opens from the kick menu, or the next-map ballot near a round's end. Runs
// on the gameplay thread; deadlines use the monotonic clock, cooldowns and
// `opened_at` the wall clock.
class VoteManager {
 public:
  // Starts the first look at the maps folder (admin/map_survey.h).
  explicit VoteManager(TumbleforgeServer& server);
  ~VoteManager();
  VoteManager(const VoteManager&) = delete;
  VoteManager& operator=(const VoteManager&) = delete;

  bool active = false;
  // "kick" or "map" while a ballot is open, else empty.
  std::string kind;
  std::optional<int> target_id;
  std::optional<int> starter_id;
  int kick_reason = KICK_GRIEFING;
  std::string target_name;
  std::string starter_name;
  std::vector<int> yes;
  std::vector<int> no;
  // Internal labels: "Kick <name>" and "Keep", or up to three map names.
  std::vector<std::string> candidates;
  // Player id -> index of the chosen candidate, in order of voting.
  std::vector<std::pair<int, int>> votes;
  double opened_at = 0.0;
  double deadline = 0.0;
  // Cooldown key -> wall-clock end of that starter's cooldown.
  std::map<std::string, double, std::less<>> cooldowns;
  // Client keys kicked by vote in this match, with their disconnect reason.
  std::map<std::string, int, std::less<>> match_kicks;

  bool start_kick(Player& starter, Player& target, int reason, double now);
  // A vote given as the candidate text the client echoed (compared, never evaluated).
  void cast_wire_candidate(Player& voter, std::string_view candidate);
  void cast(Player& voter, bool yes_vote);
  void cast_candidate(Player& voter, int index);
  void cast_candidate(Player& voter, std::string_view label);
  // Resolves an expired ballot.
  void tick(std::optional<double> now = std::nullopt);
  // Closes the open ballot without a result.
  void cancel(bool by_starter = false, std::optional<double> now = std::nullopt);
  // Drops a departing player before its id can be given to somebody else.
  void forget_player(int player_id);
  // Shows the open ballot to a client that has just entered the game.
  void reveal_to(Connection& connection);
  // The disconnect reason of a client kicked by vote in this match.
  std::optional<int> match_kick_reason(std::string_view key);
  void clear_match_kicks() { match_kicks.clear(); }

  // The next-map ballot.
  bool ensure_map_vote(double now);
  bool ensure_round_end_map_vote(double now);
  bool start_map_vote(const std::vector<std::string>& proposed, double now);
  // The end sequence's wait for the map ballot, one step at a time: true
  // while the ballot is open and its own deadline has not passed; once it has,
  // the ballot is resolved here, so a slow tick never holds the round's end.
  bool map_result_pending();
  // The winner of the last next-map ballot until the end of the round takes
  // it or a match transition discards it.
  std::optional<std::string> next_map;
  std::optional<std::string> consume_next_map();
  // The maps played, oldest first, at most MAP_HISTORY_LIMIT; a map follows itself only once.
  std::vector<std::string> map_history;
  void note_map_played(std::string_view map_name);
  std::vector<std::string> rank_map_candidates(std::vector<std::string> available, std::string_view current);
  // A map's area: its size override, else what the last look at the maps
  // folder counted (nothing: unknown).
  std::optional<double> map_area(std::string_view name);
  double lobby_size() const;
  // The catalogue's maps offered for the configured mode.
  std::vector<std::string> maps_for_mode();
  // Map names found in the map folder at start (after rotation and shuffle).
  std::vector<std::string> catalogue;

  // What the ballot ranks with: the looks at the maps folder, made off the
  // game loop. A look comes after every map change (look_at_maps) and every
  // MapSurvey::LOOK_INTERVAL_SECONDS (survey_tick, every second).
  MapSurvey& survey() { return *survey_; }
  void look_at_maps();
  void survey_tick();

 private:
  std::vector<int> _eligible_voters(std::optional<int> excluded = std::nullopt) const;
  bool _is_roster_player(const Player& player) const;
  bool _is_eligible(const Player& player) const;
  int _pass_threshold() const;
  std::string _client_key(const Player& player) const;
  std::string _cooldown_key(const Player& player) const;
  void _deny(Player& starter, const Player& target, std::string_view string_id,
             const std::vector<std::string>& parameters = {});
  std::vector<std::uint8_t> _build_packet(int message_type, const std::string* result_title = nullptr) const;
  std::vector<std::string> _wire_candidates() const;
  std::optional<int> _vote_of(int player_id) const;
  void _record_vote(int player_id, int index);
  void _expire_if_due(std::optional<double> now = std::nullopt);
  void _resolve_kick(bool passed, bool by_starter);
  void _resolve_map();
  void _clear_ballot();
  void _capture_catalogue();
  // The configured size overrides: folded map name -> area.
  std::map<std::string, double, std::less<>> _size_overrides() const;
  static std::optional<double> _map_area(std::string_view folded, const SurveyedMap* map,
                                         const std::map<std::string, double, std::less<>>& overrides);

  TumbleforgeServer& server_;
  std::unique_ptr<MapSurvey> survey_;
  std::optional<std::string> cooldown_key_;
  std::vector<std::string> last_invalid_warned_;
};

}  // namespace tf
