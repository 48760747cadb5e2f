/*
 * Turns running player counters into one JSON event per capture by reporting their growth since
 * stored baselines. Players who leave are folded into records keyed by account id; `capture` adds
 * those still on the server to a copy of these records, builds the entries and then moves the
 * baselines forward so that nothing is reported twice. Baselines are keyed by the player's
 * address, so `accumulate_departing_player` must run while the object still exists. `begin_round`
 * gives the match its id and start time, and scoreboard baselines have a reset of their own.
 */
#include "discovery/round_results.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {
namespace {

// A counter that has fallen below its baseline counts as no growth: a baseline of 7 and a current
// 2 give 0, not -5.
long long floored(long long value) {
  return std::max(0LL, value);
}

// Seconds truncated to whole ones.
long long whole_seconds(double seconds) {
  // Converting NaN or infinity to an integer is undefined in C++, so both become 0. A finite 59.9
  // becomes 59.
  return std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
}

}  // namespace

// Both flag modes share one total. An unknown code gives nothing, and `capture` then writes no
// mode total.
std::optional<int> mode_total_stat(std::string_view mode_code) {
  static const std::map<std::string_view, int> totals{
      {"tdm", TDM_TOTAL_SCORE}, {"vip", VIP_TOTAL_SCORE}, {"tc", TC_TOTAL_SCORE},   {"oc", OCC_TOTAL_SCORE},
      {"dia", DIA_TOTAL_SCORE}, {"ctf", CTF_TOTAL_SCORE}, {"cctf", CTF_TOTAL_SCORE}, {"zom", ZOM_TOTAL_SCORE},
      {"dem", DEM_TOTAL_SCORE}, {"mh", MH_TOTAL_SCORE}};
  const auto found = totals.find(mode_code);
  if (found == totals.end()) return std::nullopt;
  return found->second;
}

std::string result_timestamp(double wall_seconds) {
  // Rounding to microseconds before splitting lets the carry reach the seconds: 1.9999996 becomes
  // 2000000 microseconds, printed as second 2 without a fraction.
  const auto micros = static_cast<long long>(std::llround(wall_seconds * 1e6));
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -0.25 the
  // parts are 0 and -250000, which become -1 second and 750000 microseconds.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (fraction != 0) out += fmt::format(".{:06d}", fraction);
  return out + "+00:00";
}

// Draws 32 hex digits, four bits at a time, for both match ids and event ids.
std::string result_random_hex() {
  std::random_device device;
  std::string out;
  while (out.size() < 32) {
    const unsigned value = device();
    for (int shift = 0; shift < 32 && out.size() < 32; shift += 4) out.push_back("0123456789abcdef"[(value >> shift) & 15]);
  }
  return out;
}

RoundResultTracker::RoundResultTracker(TumbleforgeServer& server)
    : server_(server), started_at_(server.clock.wall()), match_id_(result_random_hex()) {}

RoundResultTracker::Scoreboard RoundResultTracker::scoreboard_of(const Player& player) {
  return {floored(player.kills), floored(player.deaths), floored(player.captures), floored(player.score)};
}

// A player without profile statistics contributes no participation time.
RoundResultTracker::Participation RoundResultTracker::participation_of(const Player& player) {
  if (!player.profile_stats) return {};
  const ProfileStats& stats = *player.profile_stats;
  return {std::max(0.0, stats.connected_seconds), std::max(0.0, stats.active_seconds),
          std::max(0.0, stats.afk_seconds)};
}

// A player without a baseline, such as one who joined after the last reset, has the whole current
// scoreboard counted as growth.
RoundResultTracker::Scoreboard RoundResultTracker::scoreboard_delta(const Player& player) const {
  const Scoreboard now = scoreboard_of(player);
  const auto found = player_baselines_.find(&player);
  if (found == player_baselines_.end()) return now;
  const Scoreboard& base = found->second;
  return {floored(now.kills - base.kills), floored(now.deaths - base.deaths), floored(now.captures - base.captures),
          floored(now.score - base.score)};
}

// Holds just the statistics that grew, so an empty result means there is nothing to report. A
// baseline of (3, 30) and a current (5, 50) give (2, 20); a statistic missing from the baseline is
// measured from zero.
RoundResultTracker::Profile RoundResultTracker::profile_delta(const Player& player) const {
  const Profile now = profile_stats::snapshot(player);
  const auto found = profile_baselines_.find(&player);
  Profile delta;
  for (const auto& [stat, pair] : now) {
    std::pair<long long, long long> base{0, 0};
    if (found != profile_baselines_.end()) {
      if (const auto entry = found->second.find(stat); entry != found->second.end()) base = entry->second;
    }
    const std::pair<long long, long long> change{floored(pair.first - base.first), floored(pair.second - base.second)};
    if (change.first != 0 || change.second != 0) delta[stat] = change;
  }
  return delta;
}

RoundResultTracker::Participation RoundResultTracker::participation_delta(const Player& player) const {
  const Participation now = participation_of(player);
  const auto found = participation_baselines_.find(&player);
  if (found == participation_baselines_.end()) return now;
  const Participation& base = found->second;
  return {std::max(0.0, now.connected - base.connected), std::max(0.0, now.active - base.active),
          std::max(0.0, now.afk - base.afk)};
}

// Adds one stay of a player to the account's record; the callers add the scoreboard totals
// themselves. Seconds and statistics are summed, while opponent counts keep the highest value:
// stays of 100 and 50 seconds against 3 and 5 humans give 150 seconds and 5 opponents.
void RoundResultTracker::merge(Record& record, const Player& player, const Profile& profile,
                               const Participation& participation) const {
  record.seconds.connected += participation.connected;
  record.seconds.active += participation.active;
  record.seconds.afk += participation.afk;
  if (player.profile_stats) {
    record.human_opponents = std::max(record.human_opponents, player.profile_stats->human_opponents);
    record.bot_opponents = std::max(record.bot_opponents, player.profile_stats->bot_opponents);
    record.profile_managed = true;
  }
  for (const auto& [stat, pair] : profile) {
    auto& sum = record.profile[stat];
    sum.first += pair.first;
    sum.second += pair.second;
  }
}

// The keys are plain addresses. An entry left behind could be taken for the baseline of a later
// player allocated at the same place.
void RoundResultTracker::forget(const Player& player) {
  player_baselines_.erase(&player);
  profile_baselines_.erase(&player);
  participation_baselines_.erase(&player);
}

// Call it once per departure, before the player object is destroyed. The growth is kept under the
// account id, so someone who rejoins as a new object continues the same record. Since the
// baselines are dropped at the end, a second call for the same object would count its counters
// from zero.
void RoundResultTracker::accumulate_departing_player(Player& player) {
  // Baselines are keyed by the player object, so they go with it whatever it was.
  if (player.is_bot || !player.account_legacy_id || player.account_legacy_id->empty()) return forget(player);
  const Scoreboard scoreboard = scoreboard_delta(player);
  const Profile profile = profile_delta(player);
  const Participation participation = participation_delta(player);
  if (scoreboard.zero() && profile.empty() && participation.connected == 0.0) return forget(player);
  auto found = departed_.find(*player.account_legacy_id);
  // Name and team are taken at the account's first recorded departure; later departures just add
  // to the record.
  if (found == departed_.end()) {
    Record created;
    created.name = player.account_nickname.value_or(player.name);
    created.team = player.team;
    found = departed_.emplace(*player.account_legacy_id, std::move(created)).first;
  }
  // The map's iterators give read-only access to the mapped value; `value()` is its way to a
  // mutable one.
  Record& record = found.value();
  record.totals.kills += scoreboard.kills;
  record.totals.deaths += scoreboard.deaths;
  record.totals.captures += scoreboard.captures;
  record.totals.score += scoreboard.score;
  merge(record, player, profile, participation);
  forget(player);
}

void RoundResultTracker::begin_round() {
  started_at_ = server_.clock.wall();
  match_id_ = result_random_hex();
  completed_ = false;
  departed_.clear();
  // Participation is measured afresh from here, so time spent before the round is left out.
  // Scoreboard and profile baselines are not touched.
  participation_baselines_.clear();
  for (const auto& [id, player] : server_.players) {
    if (!player) continue;
    participation_baselines_[player.get()] = participation_of(*player);
    if (player->profile_stats) {
      // Opponent counts are not measured against a baseline but merged by maximum, so they have to
      // restart from zero for each round.
      player->profile_stats->human_opponents = 0;
      player->profile_stats->bot_opponents = 0;
      player->profile_stats->opponent_sample_seconds = 0.0;
      player->profile_stats->activity_seen = false;
    }
  }
}

// Scoreboard growth that has not been captured by now is dropped from later results. Players
// missing from the new table are measured from zero.
void RoundResultTracker::reset_scoreboard_baselines() {
  player_baselines_.clear();
  for (const auto& [id, player] : server_.players) {
    if (player) player_baselines_[player.get()] = scoreboard_of(*player);
  }
}

// An absent winner in a finished round means a draw. Without `finished` the results read
// "unfinished", but the baselines still advance, so a later capture in the same round reports just
// the remainder, under the same match id and start time.
std::optional<nlohmann::ordered_json> RoundResultTracker::capture(std::optional<int> winner, bool finished,
                                                                  const CaptureContext& context) {
  // The entries: departed records first, then every account holder on the server.
  tsl::ordered_map<std::string, Record> records = departed_;
  std::vector<std::pair<const Player*, Scoreboard>> snapshots;
  for (const auto& [id, shared] : server_.players) {
    const Player* player = shared.get();
    if (player == nullptr || player->is_bot || !player->account_legacy_id || player->account_legacy_id->empty())
      continue;
    const Scoreboard delta = scoreboard_delta(*player);
    // The scoreboard is remembered as it was reported and becomes the new baseline at the end,
    // once an event is certain to be returned.
    snapshots.emplace_back(player, scoreboard_of(*player));
    // An account that left and came back meets its departed record here: 3 kills from before and 2
    // since give 5. The team becomes the current one, while the recorded name stays.
    auto found = records.find(*player->account_legacy_id);
    if (found == records.end()) {
      Record created;
      created.name = player->account_nickname.value_or(player->name);
      found = records.emplace(*player->account_legacy_id, std::move(created)).first;
    }
    Record& record = found.value();
    record.totals.kills += delta.kills;
    record.totals.deaths += delta.deaths;
    record.totals.captures += delta.captures;
    record.totals.score += delta.score;
    record.team = player->team;
    record.connected = true;
    merge(record, *player, profile_delta(*player), participation_delta(*player));
  }

  const std::optional<int> mode_total = mode_total_stat(context.mode_code);
  const bool ctf = context.mode_code == "ctf" || context.mode_code == "cctf";
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& [legacy_id, record] : records) {
    // Accounts with no score, no statistics and no connected time get no entry.
    if (record.totals.zero() && record.profile.empty() && record.seconds.connected == 0.0) continue;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    const auto pair = [](long long count, long long score) { return nlohmann::ordered_json::array({count, score}); };
    // Each pair is a count and a score: five kills give [5, 5], four deaths give [4, 0], and the
    // round total is one round with its score.
    stats[std::to_string(KILL_SCORE_REASON)] = pair(record.totals.kills, record.totals.kills);
    stats[std::to_string(DEATH_SCORE_REASON)] = pair(record.totals.deaths, 0);
    stats[std::to_string(COMPLETE_TOTAL_SCORE)] = pair(1, record.totals.score);
    if (record.totals.captures > 0 && ctf)
      stats[std::to_string(CTF_CAPTURE_SCORE_REASON)] = pair(record.totals.captures, record.totals.captures);
    // Accounts with profile statistics take their kills, deaths and captures from there, so the
    // scoreboard's figures are cleared to avoid mixing two sources. Kills or deaths that the
    // profile does not mention stay at [0, 0].
    if (record.profile_managed) {
      stats[std::to_string(KILL_SCORE_REASON)] = pair(0, 0);
      stats[std::to_string(DEATH_SCORE_REASON)] = pair(0, 0);
      stats.erase(std::to_string(CTF_CAPTURE_SCORE_REASON));
    }
    // This must follow the clearing above, because profile values overwrite the entries. The mode
    // total and the win, loss or draw are written later and take precedence over a profile value
    // with the same number.
    for (const auto& [stat, counts] : record.profile) stats[std::to_string(stat)] = pair(counts.first, counts.second);
    if (mode_total) stats[std::to_string(*mode_total)] = pair(1, record.totals.score);
    // Someone who left before the end gets neither a win nor a loss, even when the round was
    // finished; the entry says "unfinished".
    const bool decided = finished && record.connected;
    std::string result = "unfinished";
    if (decided) {
      if (!winner) {
        stats[std::to_string(GAME_DRAWS_TOTAL)] = pair(1, 0);
        result = "draw";
      } else if (record.team == *winner) {
        stats[std::to_string(GAME_WINS_TOTAL)] = pair(1, 0);
        result = "win";
      } else {
        stats[std::to_string(GAME_LOSSES_TOTAL)] = pair(1, 0);
        result = "loss";
      }
    }
    nlohmann::ordered_json entry;
    entry["steamid"] = legacy_id;
    entry["name"] = record.name;
    entry["total"] = pair(1, record.totals.score);
    entry["stats"] = std::move(stats);
    entry["participation"] = {{"connected_seconds", whole_seconds(record.seconds.connected)},
                              {"active_seconds", whole_seconds(record.seconds.active)},
                              {"afk_seconds", whole_seconds(record.seconds.afk)},
                              {"human_opponents", std::min(record.human_opponents, RESULT_OPPONENTS_LIMIT)},
                              {"bot_opponents", std::min(record.bot_opponents, RESULT_OPPONENTS_LIMIT)},
                              {"result", result}};
    entries.push_back(std::move(entry));
  }
  // Set before the early return, so a finished round without any entries still counts as
  // completed. That return leaves the departed records and baselines as they were.
  if (finished) completed_ = true;
  if (entries.empty()) return std::nullopt;

  const double ended_at = server_.clock.wall();
  // A wall clock that was set back gives 0 instead of a negative length; 300.7 seconds count as
  // 300.
  const long long duration = std::max(0LL, static_cast<long long>(std::floor(ended_at - started_at_)));
  nlohmann::ordered_json event;
  event["event_id"] = "round_" + result_random_hex();
  event["server_id"] = context.server_id;
  event["recorded_at"] = result_timestamp(ended_at);
  event["players"] = std::move(entries);
  if (!context.relay_lobby_id.empty()) event["relay_lobby_id"] = context.relay_lobby_id;
  // The match block needs a length within both limits, inclusive, and a known map checksum.
  // Otherwise the event goes out without it, and the participation of every entry is removed as
  // well.
  if (duration >= RESULT_MATCH_MIN_SECONDS && duration <= RESULT_MATCH_MAX_SECONDS && context.map_crc) {
    event["match"] = {{"match_id", match_id_},
                      {"playlist_id", std::to_string(context.playlist_id)},
                      {"mode_id", context.mode_code},
                      {"map_crc", fmt::format("{:08x}", *context.map_crc)},
                      {"duration_seconds", duration},
                      {"started_at", result_timestamp(started_at_)},
                      {"ended_at", result_timestamp(ended_at)}};
    for (auto& entry : event["players"]) {
      auto& participation = entry["participation"];
      // Player times are accumulated apart from the wall clock and may exceed the truncated
      // length. The clamps keep connected within the duration, and active plus idle within
      // connected: for 300 seconds, the values 301, 250 and 60 become 300, 250 and 50.
      const long long connected = std::min(duration, participation["connected_seconds"].get<long long>());
      const long long active = std::min(connected, participation["active_seconds"].get<long long>());
      const long long afk = std::min(connected - active, participation["afk_seconds"].get<long long>());
      participation["connected_seconds"] = connected;
      participation["active_seconds"] = active;
      participation["afk_seconds"] = afk;
    }
  } else {
    for (auto& entry : event["players"]) entry.erase("participation");
  }

  // The event now holds everything gathered so far. Departed records are emptied and the reported
  // players' three baselines move to the present, so the next capture starts from here.
  departed_.clear();
  for (const auto& [player, snapshot] : snapshots) {
    player_baselines_[player] = snapshot;
    profile_baselines_[player] = profile_stats::snapshot(*player);
    participation_baselines_[player] = participation_of(*player);
  }
  return event;
}

}  // namespace tf
