#pragma once

// Assists, kill steals and the round awards of the end-of-round screen,
// counted from real events. The player's damage, death and healing paths
// feed it; the tick calls round_tick after each player's step.

#include <optional>
#include <span>

#include "combat/combat_scores_state.h"
#include "voxel/vxl.h"

namespace tf {

class BaseMode;
class Player;
class TumbleforgeServer;
using Cell = voxel::Cell;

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
inline constexpr const char* SHOTS_MEASURE = "shots";
inline constexpr int SEA_BED_Z = 239;

// Objective scoring: scoring is active and neither the given nor the current
// mode has ended or is being replaced.
bool objective_scoring_open(const TumbleforgeServer* server, const BaseMode* mode = nullptr);
// A real cross-team kill between two different playable players, not a transition death.
bool eligible_kill(const Player* killer, const Player* victim, int kill_type);
void record_shot(TumbleforgeServer* server, Player& player);
void record_blocks_placed(TumbleforgeServer* server, Player& player, std::span<const Cell> cells);
// `chunks` holds the cell count of each collapsed chunk.
void record_blocks_destroyed(TumbleforgeServer* server, Player& player, long long count,
                             std::span<const long long> chunks = {});
void record_crate(TumbleforgeServer* server, Player& player, int award);
// The profile statistic and every commendation aggregate that lists it.
void record_profile_total(Player& player, int stat, long long count = 1);
// Pays a personal score event; true when paid.
bool award_score_event(TumbleforgeServer* server, Player* player, int amount, int reason,
                       std::optional<int> award = std::nullopt, const BaseMode* mode = nullptr);

inline constexpr double TEABAG_TIME_THRESHOLD = 0.5;
inline constexpr std::size_t TEABAG_CROUCH_COUNT = 3;
inline constexpr double TEABAG_MAX_DISTANCE = 1.75;
inline constexpr double TEABAG_VERTICAL_TOLERANCE = 3.0;
inline constexpr int TEABAG_SCORE = 2;  // NORMAL_SCORE_TEABAG and CLASSIC_SCORE_TEABAG alike

// One crouch press of a living player; true when it completed a teabag on a
// dead enemy's body.
bool record_teabag_crouch(TumbleforgeServer* server, Player& player, double now);

// Distance on the ground, time in the air and time on fire; 0 < dt <= 1.
void round_tick(Player& player, TumbleforgeServer& server, double dt);

}  // namespace combat_scores
}  // namespace tf
