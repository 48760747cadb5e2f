/*
 * Answers two kinds of question about players: a suspicion report, which is a fixed zero score for
 * any human, and a copy of the raw counters combat and the anticheat keep. analyze_all builds its
 * list by calling analyze_player for each connected human, while raw_stats stands apart and needs
 * only the player.
 */
#include "core/stubs/anticheat_report.h"

#include <algorithm>

#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "combat/shot_stats_state.h"
#include "core/server.h"
#include "player/player.h"

namespace tf {

std::optional<SuspicionReport> analyze_player(TumbleforgeServer&, Player& player) {
  if (player.is_bot) return std::nullopt;
  return SuspicionReport{player.id, player.name, 0.0, false, {}};
}

std::vector<SuspicionReport> analyze_all(TumbleforgeServer& server) {
  std::vector<SuspicionReport> reports;
  for (const auto& [id, player] : server.players) {
    if (player->is_bot || player->connection == nullptr) continue;
    if (std::optional<SuspicionReport> report = analyze_player(server, *player)) reports.push_back(*report);
  }
  // Equal scores fall through to the id, so reports scoring 0.0 for ids 7 and 3 come out as 3, 7.
  std::stable_sort(reports.begin(), reports.end(), [](const SuspicionReport& a, const SuspicionReport& b) {
    return a.score != b.score ? a.score > b.score : a.player_id < b.player_id;
  });
  return reports;
}

// Fields not assigned here keep their defaults: the optional kill counts and queue delay stay
// empty and the aim counts stay zero.
RawAnticheatStats raw_stats(Player& player) {
  RawAnticheatStats raw;
  raw.kills = player.kills;
  raw.deaths = player.deaths;
  const AnticheatStats& stats = combat::anticheat_stats(player);
  raw.shots = stats.shots;
  raw.hits = stats.hits;
  raw.headshots = stats.headshots;
  raw.pellet_hits = stats.pellet_hits;
  // Sums the shots over the seeds: counts of 2 and 1 add up to 3.
  for (const auto& [seed, shots] : stats.pellet_seeds) raw.pellet_seed_shots += shots;
  for (const auto& [tool, counts] : stats.weapons)
    raw.weapons[tool] = {counts.shots, counts.hits, counts.headshots};
  // Generic over the source so that one helper serves differing map types; the std::map target
  // puts the keys in sorted order.
  const auto copy = [](const auto& from, std::map<std::string, long long>& to) {
    for (const auto& [key, value] : from) to[key] = value;
  };
  copy(stats.origin_error, raw.origin_error);
  copy(stats.origin_error_fallback, raw.origin_error_fallback);
  copy(stats.aim_angle, raw.aim_angle);
  copy(stats.aim_angle_fallback, raw.aim_angle_fallback);
  copy(stats.rejected, raw.rejected);
  copy(anticheat::counters(player), raw.violations);
  return raw;
}

}  // namespace tf
