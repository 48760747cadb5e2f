#pragma once

// Assists, kill steals and the round awards of the end-of-round screen,
// counted from real events. The player's damage, death and healing paths
// feed it; the tick calls round_tick after each player's step.

#include <optional>

#include "combat/combat_scores_state.h"

namespace tf {

class Player;
class TumbleforgeServer;

namespace combat_scores {

inline constexpr double ASSIST_WINDOW_SECONDS = 5.0;
inline constexpr double ASSIST_THRESHOLD = 50.0;  // MAX_HEALTH x GENERIC_ASSIST_PERCENTAGE / 100
inline constexpr int GENERIC_SCORE_ASSIST = 50;
inline constexpr double MAX_CONTRIBUTION = 100.0;
inline constexpr int LOW_HEALTH_KILL_HP = 20;
inline constexpr double AIRSTRIKE_SURVIVE_DEDUPE_SECONDS = 3.0;
inline constexpr double MAX_COUNTED_STEP = 2.0;  // a longer step is a teleport or respawn

// A player on one of the two playing teams.
bool playable(const Player& player);
// Unless the mode has ended, the map creator runs, or the default mode is a tutorial.
bool scoring_active(const TumbleforgeServer* server);
// The roster still holds this very record under its id (true without a roster).
bool owns_slot(const TumbleforgeServer* server, const Player& player);
RoundCombatStats& round_stats(Player& player);

// `damage` is the health actually removed. `now` defaults to the monotonic clock.
void record_damage(TumbleforgeServer* server, Player& victim, Player* source, double damage,
                   std::optional<double> now = std::nullopt);
void record_damage_taken(TumbleforgeServer* server, Player& victim, Player* source, double damage,
                         int kill_type, std::optional<double> now = std::nullopt);
// `restored` is the health actually restored.
void record_healing(Player& victim, double restored);
// Consumes the victim's contributions; pays assists and counts the kill awards.
void record_death(TumbleforgeServer* server, Player& victim, Player* killer, int kill_type,
                  std::optional<double> now = std::nullopt, bool domination = false);
// The player's absolute score row to the clients that know it, after the
// profile counters saw the change; nothing for a departed record.
void send_player_score(TumbleforgeServer& server, Player& player, int reason);
// Distance on the ground, time in the air and time on fire; 0 < dt <= 1.
void round_tick(Player& player, TumbleforgeServer& server, double dt);

}  // namespace combat_scores
}  // namespace tf
