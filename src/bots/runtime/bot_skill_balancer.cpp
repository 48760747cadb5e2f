/*
 * Turns the humans' kills, deaths and team scores into a factor per team and applies it to that
 * team's bots. On an update, compute_targets() weighs the results of human_edge(), the factors
 * move toward those targets at a limited rate, and apply_factors() rescales the profiles. The
 * first profile seen for a player id and generation is kept in base_profiles_ as the source of
 * later rescaling, so shifts do not pile up. applied_ holds the last team and factor used, which
 * lets unchanged bots be skipped.
 */
#include "bots/runtime/bot_skill_balancer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <set>

#include "base/log.h"
#include "bots/profiles/profile_factory.h"
#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"

namespace tf {

namespace {

int team_score(const TumbleforgeServer& server, int team) {
  const auto found = server.teams.find(team);
  return found != server.teams.end() && found->second ? found->second->score : 0;
}

int other_team(int team) { return team == PLAYABLE_TEAMS[0] ? PLAYABLE_TEAMS[1] : PLAYABLE_TEAMS[0]; }

std::map<int, double> zero_targets() {
  std::map<int, double> out;
  for (int team : PLAYABLE_TEAMS) out[team] = 0.0;
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Widens the limits to take in the unscaled value, so a field already outside them is not pulled
// in abruptly: value 0.9 with limits 0.3 to 0.8 and scaled 1.0 stays at 0.9.
double clamped_field(double value, double scaled, const std::pair<double, double>& limit) {
  return std::clamp(scaled, std::min(limit.first, value), std::max(limit.second, value));
}

}  // namespace

double human_edge(const TumbleforgeServer& server, int team, int min_events, double deadband) {
  long long kills = 0;
  long long deaths = 0;
  for (const auto& [id, player] : server.players) {
    if (!player || player->is_bot || player->team != team) continue;
    kills += std::max(0, player->kills);
    deaths += std::max(0, player->deaths);
  }
  const double events = static_cast<double>(kills + deaths);
  if (events == 0.0) return 0.0;
  // Adding one avoids division by zero and the logarithm of zero. A ratio of four reaches the end
  // of the range: 7 kills and 1 death give log2(8 / 2) / 2 = 1.
  const double kd = std::clamp(std::log2((kills + 1.0) / (deaths + 1.0)) / 2.0, -1.0, 1.0);
  const double own = team_score(server, team);
  const double other = team_score(server, other_team(team));
  // The floor damps early scores: 1 to 0 gives 1 / 5 = 0.2 instead of a full lead.
  const double gap = std::clamp((own - other) / std::max(BotSkillBalancer::SCORE_GAP_FLOOR, own + other), -1.0, 1.0);
  double edge = BotSkillBalancer::KD_WEIGHT * kd + (1.0 - BotSkillBalancer::KD_WEIGHT) * gap;
  // Thin evidence counts for less: 3 events with min_events 6 halve the edge.
  edge *= std::min(1.0, events / std::max(1, min_events));
  if (std::abs(edge) <= deadband) return 0.0;
  // Rescaled so the result grows from zero at the deadband instead of jumping: with 0.15, an edge
  // of 0.575 becomes 0.425 / 0.85 = 0.5. The deadband must be below 1.
  return std::copysign((std::abs(edge) - deadband) / (1.0 - deadband), edge);
}

BalanceLimits band_limits(const std::vector<std::string>& difficulties) {
  std::vector<const bots::DifficultyBand*> bands;
  for (const std::string& name : difficulties)
    if (const bots::DifficultyBand* band = bots::difficulty_band(name)) bands.push_back(band);
  // Unknown names are ignored, so a list holding only such names also falls back to all bands.
  if (bands.empty())
    for (const bots::DifficultyBand& band : bots::DIFFICULTY_BANDS) bands.push_back(&band);
  BalanceLimits limits;
  // Reversed infinities let the first band set both ends.
  limits.fill({INFINITY, -INFINITY});
  for (const bots::DifficultyBand* band : bands) {
    // The order must match the indexes scale_profile() uses.
    const std::array<std::pair<double, double>, 6> fields = {band->skill,      band->reaction_time,
                                                             band->tracking_delay, band->turn_speed,
                                                             band->turn_acceleration, band->aim_noise};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      limits[i].first = std::min(limits[i].first, fields[i].first);
      limits[i].second = std::max(limits[i].second, fields[i].second);
    }
  }
  return limits;
}

bots::BotProfile scale_profile(const bots::BotProfile& profile, double k, const BalanceLimits& limits) {
  // Returning early also keeps the profile's own recoil_control, which is otherwise recomputed
  // from skill.
  if (std::abs(k) < 1e-9) return profile;
  bots::BotProfile out = profile;
  out.skill = clamped_field(profile.skill, profile.skill + 0.4 * k, limits[0]);
  // Lower is sharper here, so a positive k shrinks the value: at k 0.35, a reaction time of 0.30
  // becomes 0.30 * 0.72 = 0.216 before limiting.
  out.reaction_time = clamped_field(profile.reaction_time, profile.reaction_time * (1.0 - 0.8 * k), limits[1]);
  out.tracking_delay = clamped_field(profile.tracking_delay, profile.tracking_delay * (1.0 - k), limits[2]);
  out.turn_speed = clamped_field(profile.turn_speed, profile.turn_speed * (1.0 + 0.5 * k), limits[3]);
  out.turn_acceleration =
      clamped_field(profile.turn_acceleration, profile.turn_acceleration * (1.0 + 0.5 * k), limits[4]);
  out.aim_noise = clamped_field(profile.aim_noise, profile.aim_noise * (1.0 - k), limits[5]);
  // Derived from the skill already limited above, so it has to come after it.
  out.recoil_control = std::clamp(bots::recoil_control_for(out.skill), 0.0, 1.0);
  return out;
}

BotSkillBalancer::BotSkillBalancer(TumbleforgeServer& server)
    : factors(zero_targets()), targets(zero_targets()), server_(server) {}

bool BotSkillBalancer::enabled() const { return server_.config.bots.skill_balance; }

std::map<int, double> BotSkillBalancer::compute_targets() const {
  std::map<int, double> out = zero_targets();
  std::map<int, int> humans;
  for (const auto& [id, player] : server_.players)
    if (player && !player->is_bot && is_playable_team(player->team)) ++humans[player->team];
  int total = 0;
  for (const auto& [team, count] : humans) total += count;
  // Zero targets let the factors drift back to neutral rather than drop at once.
  if (total == 0 || !server_.mode || server_.mode->ended) return out;
  const BotConfig& settings = server_.config.bots;
  const int min_events = settings.skill_balance_min_events;
  const double deadband = std::clamp(settings.skill_balance_deadband, 0.0, 0.95);
  for (int team : PLAYABLE_TEAMS) {
    const auto found = humans.find(team);
    if (found == humans.end() || found->second == 0) continue;
    // Each team's edge is weighted by its share of the humans. With 3 of 4 humans on one team and
    // an edge of 0.4, the opposing bots gain 0.3 and that team's own bots lose 0.15.
    const double w = static_cast<double>(found->second) / total;
    const double e = human_edge(server_, team, min_events, deadband);
    out[other_team(team)] += w * e;
    out[team] -= w * e * ALLY_WEIGHT;
  }
  for (auto& [team, target] : out) target = std::clamp(target, -1.0, 1.0);
  return out;
}

std::optional<bots::BotProfile> BotSkillBalancer::base_profile(int player_id, std::int64_t generation) const {
  const auto found = base_profiles_.find({player_id, generation});
  if (found == base_profiles_.end()) return std::nullopt;
  return found->second;
}

void BotSkillBalancer::update(double now) {
  const std::optional<double> previous = last_update_;
  // Recorded even without a bot director, so that time does not count toward the first step after
  // one appears.
  last_update_ = now;
  if (!server_.bots) return;
  // The first update counts as one second. The clamp ignores a clock that runs backwards and
  // bounds the step after a long pause.
  const double dt = previous ? std::clamp(now - *previous, 0.0, 5.0) : 1.0;
  targets = enabled() ? compute_targets() : zero_targets();
  const double step = std::max(0.0, server_.config.bots.skill_balance_rate) * dt;
  for (int team : PLAYABLE_TEAMS) {
    double& factor = factors[team];
    const double target = targets[team];
    // The min and max stop the factor at its target: with a step of 0.03, going from 0 to 0.05
    // takes two updates.
    factor = target > factor ? std::min(target, factor + step) : std::max(target, factor - step);
  }
  apply_factors();
}

void BotSkillBalancer::apply_factors() {
  const BotConfig& settings = server_.config.bots;
  // The 0.9 cap keeps the multipliers in scale_profile() above zero for factors within -1 to 1.
  const double max_shift = std::clamp(settings.skill_balance_max_shift, 0.0, 0.9);
  const std::string configured = lower(settings.difficulty);
  const bool configured_band = bots::difficulty_band(configured) != nullptr;
  std::set<Key> live;
  for (auto& [id, runtime] : server_.bots->_runtime) {
    if (!runtime.player) continue;
    const Key key{runtime.player->id, runtime.generation};
    live.insert(key);
    // try_emplace keeps the first stored profile; by later updates runtime.profile may already be
    // scaled and must not become the base.
    const bots::BotProfile& base = base_profiles_.try_emplace(key, runtime.profile).first->second;
    const int team = runtime.player->team;
    const auto factor_found = factors.find(team);
    const double factor = factor_found != factors.end() ? factor_found->second : 0.0;
    const auto mark = applied_.find(key);
    // Compared with the factor last applied, not last seen, so small moves add up until they reach
    // the threshold. A team change forces a rescale.
    if (mark != applied_.end() && mark->second.first == team &&
        std::abs(mark->second.second - factor) < _APPLY_EPSILON)
      continue;
    // The bot's own difficulty is allowed beside the configured one; without a valid configured
    // band the empty list selects all bands.
    const std::vector<std::string> allowed =
        configured_band ? std::vector<std::string>{configured, base.difficulty} : std::vector<std::string>{};
    try {
      runtime.profile = scale_profile(base, factor * max_shift, band_limits(allowed));
      // Written only after scaling succeeds, so a failed bot is tried again at the next update and
      // the others still get theirs.
      applied_[key] = {team, factor};
    } catch (const std::exception&) {
      get_logger("bots").debug("bot skill scaling failed for {}", runtime.player->id);
    }
  }
  // Skipped bots were added to live before the skip, so only departed players and old generations
  // are dropped.
  std::erase_if(base_profiles_, [&](const auto& entry) { return !live.contains(entry.first); });
  std::erase_if(applied_, [&](const auto& entry) { return !live.contains(entry.first); });
}

}  // namespace tf
