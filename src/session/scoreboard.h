#pragma once

// The server's only writer of the client's score and clock presentation:
// SetScore rows, the round countdown, the end-of-round award rows and the
// small scene packets around the end of a round. Its per-round state lives on
// the server (`_game_stats_sent`, `_game_stats_packets`).
//
// The client keeps its scoreboard from player SetScore rows, and a row for an
// id it never received a CreatePlayer for fails inside the client, so every
// player-addressed packet here goes only to connections that know the id.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tf {

class Connection;
class Player;
class Team;
class TumbleforgeServer;

namespace scoreboard {

inline constexpr int REASON_KILL = 1;
// The HUD clock never goes past one hour.
inline constexpr double HUD_CLOCK_MAX_SECONDS = 3599.999;
inline constexpr int NOOF_GAME_STATS_TO_SHOW = 3;
inline constexpr int FEWEST_SHOTS_MIN_KILLS = 3;
inline constexpr int HEADLINE_ID_MAX = 8;
inline constexpr double HEADLINE_SECONDS_MAX = 120.0;

// A player row (type 1) with the player's absolute score; encodes only.
std::vector<std::uint8_t> player_score_packet(const Player* player, int reason = 0);
// The bytes to the in-game connections that know `player_id`.
void broadcast_player_packet(TumbleforgeServer& server, std::span<const std::uint8_t> data, int player_id,
                             bool reliable = true);
// Tells the profile counters of the change, then sends the player's row
// unless its id now belongs to another player.
void send_player_score(TumbleforgeServer& server, Player& player, int reason = REASON_KILL);
// A team row with the wire team id and the team's score, to everyone in game.
void send_team_score(TumbleforgeServer& server, const Team& team, int reason = REASON_KILL);
// NaN shows 0, everything else is held to 0..HUD_CLOCK_MAX_SECONDS.
double hud_clock_seconds(double seconds_remaining);
// DisplayCountdown to everyone in game. The once-per-second refresh goes out
// unreliable: a lost refresh must not stall the channel behind it.
void send_round_timer(TumbleforgeServer& server, double seconds_remaining, bool reliable = true);
// Scores, then the stored award rows while the round has ended, to one joiner.
void reveal_to(TumbleforgeServer& server, Connection& connection);
// Every player's round counters to zero with its zero row; clears the awards.
void reset_round_scores(TumbleforgeServer& server);

// One award row: (player id, stat type).
using AwardRow = std::pair<int, int>;
// The award rows of one team, at most NOOF_GAME_STATS_TO_SHOW, in stat-type
// order; more than that are cut down at random with the server's source.
std::vector<AwardRow> choose_team_awards(TumbleforgeServer& server, int team_id);
// The two teams' award rows, once per round; `winner` is a team id or none.
void broadcast_game_stats(TumbleforgeServer& server, std::optional<int> winner);
void show_game_stats(TumbleforgeServer& server);
// The scoreboard headline; id and seconds are clamped, never refused.
void send_show_text_message(TumbleforgeServer& server, int message_id, double duration);
void force_show_scores(TumbleforgeServer& server, bool forced);
void send_lock_team(TumbleforgeServer& server, int team_id, bool locked);
void send_team_lock_class(TumbleforgeServer& server, int team_id, bool locked);

}  // namespace scoreboard
}  // namespace tf
