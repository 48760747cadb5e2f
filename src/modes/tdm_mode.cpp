/*
 * Scores a contest between TEAM1 and TEAM2 in which killing an enemy earns points for the killer's
 * team. Limits and point values are read from the server's configuration at construction, while
 * the scores live in the server's team records, which are reset when the mode starts. A counted
 * kill updates the team's score, then runs the base handling, sounds and score message, and last
 * checks whether the round ends.
 */
#include "modes/tdm_mode.h"

#include <cmath>
#include <limits>

#include "base/log.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/scoreboard.h"

namespace tf {
namespace {

Logger& tdm_log() {
  return get_logger("modes.tdm");
}

bool tdm_playable(const Player& player) {
  return player.team == TEAM1 || player.team == TEAM2;
}

}  // namespace

TDMMode::TDMMode(TumbleforgeServer& owner) : BaseMode(owner, "Team Deathmatch") {
  GENERIC_TEAMPLAY_AWARDS = true;
  const ServerConfig& config = server.config;
  score_limit = mode_whole_number(config.mode_rule(MODE_CODE, "score_limit", "RULE_TDM_SCORE_TARGET"),
                                 DEFAULT_SCORE_LIMIT);
  time_limit = config.configured_time_limit(MODE_CODE, mode_data::get(config.game_mode()).default_time_limit);
  kill_points = mode_overlay_whole(config, MODE_CODE, "kill_points", kill_points);
  headshot_bonus = mode_overlay_whole(config, MODE_CODE, "headshot_bonus", headshot_bonus);
}

void TDMMode::on_mode_start() {
  BaseMode::on_mode_start();
  for (int team_id : {TEAM1, TEAM2}) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      team->second->reset();
  }
  broadcast_start_cue();
  tdm_log().info("TDM mode started (score_limit={}, time_limit={:.0f}s)", score_limit, time_limit);
}

void TDMMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  // Kills rejected by these checks also skip the base class handling below, not just the team
  // score.
  if (ended || killer == nullptr || victim == nullptr || killer == victim) return;
  if (killer->team == victim->team || !tdm_playable(*killer) || !tdm_playable(*victim)) return;
  // The cast makes the sum long long, so large configured values cannot overflow int. With
  // kill_points 2 and headshot_bonus 1, a headshot gives 3 and other kills give 2.
  const long long points =
      static_cast<long long>(kill_points) + (kill_type == HEADSHOT_KILL ? headshot_bonus : 0);
  auto found = server.teams.find(killer->team);
  if (found == server.teams.end() || !found->second) return;
  Team& team = *found->second;
  team.add_score(points);
  BaseMode::on_player_kill(killer, victim, kill_type);
  // A departed player's record no longer has a client to hear it.
  if (_owns_slot(killer)) audio::play_sound_to(*killer, EVENT_POSITIVE_SOUND_ID, STINGER_VOLUME);
  if (_owns_slot(victim) && victim->connection != nullptr)
    audio::play_sound_to(*victim, EVENT_NEGATIVE_SOUND_ID, STINGER_VOLUME);
  scoreboard::send_team_score(server, team);
  // A limit of zero or less turns off ending by score. The test is >= because a kill worth several
  // points can jump past the limit, as from 29 to 31 with a limit of 30.
  if (score_limit > 0 && team.score >= score_limit) _end_by_score(team.id);
}

std::optional<std::string> TDMMode::start_cue_for(const Player*) {
  return "TEAM_DEATHMATCH_START";
}

void TDMMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  send_start_cue_to(connection);
}

}  // namespace tf
