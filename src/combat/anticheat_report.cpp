/*
 * Scores human players on several statistical checks and writes those above a threshold to the log
 * and to a file of JSON lines. anticheat_report_run keeps a track per player, archives the
 * accuracies of those who have left and, once per interval, runs analyze_all over one shared
 * population. Flagged reports become one batch of text for a background writer; while that is
 * busy, later batches wait in a bounded queue. The state created by anticheat_report_state holds
 * the tracks, archive, queue and writer, and closing it sends the queued lines before the writer
 * is shut.
 */
#include "combat/anticheat_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/ban_list.h"
#include "base/file_append.h"
#include "base/file_kind.h"
#include "base/file_replace.h"
#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/once_per_cause.h"
#include "base/operator_link.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/profile_stats.h"
#include "combat/shot_stats_state.h"
#include "core/server.h"
#include "player/player.h"
#include "runtime/config.h"
#include "runtime/numbered_backups.h"
#include "session/connection.h"

namespace tf {

namespace {

// Kept apart from the pellet tools because the headshot-per-hit check counts these alone, while
// the accuracy check takes both lists.
constexpr std::array<int, 12> SUSPICION_SINGLE_RAY_TOOLS = {6, 7, 8, 15, 17, 18, 19, 35, 36, 53, 60, 61};
constexpr std::array<int, 3> SUSPICION_PELLET_TOOLS = {9, 10, 62};
constexpr std::array<const char*, 4> SUSPICION_SUSTAINED_KINDS = {
    "shot_origin_drift", "aim_direction_mismatch", "input_backlog", "input_label_ahead"};
// The per-class weapon kill statistics of the tools explosive kill types map to.
constexpr std::array<int, 21> SUSPICION_EXPLOSIVE_KILL_STATS = {
    91, 92, 94, 95, 96, 104, 105, 113, 114, 122, 123, 132, 135, 226, 227, 233, 239, 240, 241, 247, 248};
constexpr int SUSPICION_KILL_STAT = 1;
constexpr int SUSPICION_HEADSHOT_STAT = 3;
constexpr int SUSPICION_MELEE_STAT = 4;

constexpr double WEIGHT_HEADSHOT_KILLS = 1.0;
constexpr double WEIGHT_HEADSHOT_HITS = 1.0;
constexpr double WEIGHT_ACCURACY = 1.0;
constexpr double WEIGHT_AIM_SNAP = 2.0;
constexpr double WEIGHT_REACTION = 1.5;
constexpr double WEIGHT_PELLET_SEED = 1.5;
constexpr double WEIGHT_SUSTAINED = 0.5;

const Logger& suspicion_log() {
  return get_logger("anticheat");
}

bool suspicion_hitscan_tool(int tool) {
  return std::find(SUSPICION_SINGLE_RAY_TOOLS.begin(), SUSPICION_SINGLE_RAY_TOOLS.end(), tool) !=
             SUSPICION_SINGLE_RAY_TOOLS.end() ||
         std::find(SUSPICION_PELLET_TOOLS.begin(), SUSPICION_PELLET_TOOLS.end(), tool) !=
             SUSPICION_PELLET_TOOLS.end();
}

bool suspicion_single_ray_tool(int tool) {
  return std::find(SUSPICION_SINGLE_RAY_TOOLS.begin(), SUSPICION_SINGLE_RAY_TOOLS.end(), tool) !=
         SUSPICION_SINGLE_RAY_TOOLS.end();
}

// A ratio check's excess; a limit of 0 reads as the maximum.
double suspicion_excess(double value, double limit) {
  return limit > 0.0 ? value / limit : 3.0;
}

// The lower bound gives a check that fires at least its full weight; the upper one stops a single
// extreme ratio from swamping the sum. Weight 1.5 with an excess of 5 scores 1.5 * 3 = 4.5.
double suspicion_reason_score(double weight, double excess) {
  return py_round(weight * std::clamp(excess, 1.0, 3.0), 2);
}

// Rounded to whole percent for reading only. The checks compare the unrounded ratios, so a detail
// text may show the same figure on both sides of its ">".
std::string suspicion_percent(double fraction) {
  return fmt::format("{}%", static_cast<long long>(py_round(fraction * 100.0)));
}

std::string suspicion_plain(double value) {
  return fmt::format("{}", value);
}

// The first member of the stored pair is the count. A statistic the player has no entry for counts
// as 0.
long long suspicion_stat_count(const ProfileStats& stats, int stat) {
  const auto found = stats.values.find(stat);
  return found == stats.values.end() ? 0 : found->second.first;
}

// (hitscan kills, headshot kills), or absent without profile counters.
std::optional<std::pair<long long, long long>> suspicion_hitscan_kills(const Player& player) {
  if (player.profile_stats == nullptr) return std::nullopt;
  const ProfileStats& stats = *player.profile_stats;
  const long long kills = suspicion_stat_count(stats, SUSPICION_KILL_STAT);
  const long long headshots = suspicion_stat_count(stats, SUSPICION_HEADSHOT_STAT);
  const long long melee = suspicion_stat_count(stats, SUSPICION_MELEE_STAT);
  long long explosive = 0;
  for (int stat : SUSPICION_EXPLOSIVE_KILL_STATS) explosive += suspicion_stat_count(stats, stat);
  // Hitscan kills are what remains after melee and explosive kills are taken off: 20 kills with 3
  // melee and 5 explosive leave 12. If the headshot counter says 14, the result is 14, so the
  // headshot ratio cannot go above 1.
  return std::pair{std::max(headshots, kills - melee - explosive), headshots};
}

// Tool -> (accuracy, shots) for the hitscan tools with enough shots.
std::map<int, std::pair<double, long long>> suspicion_weapon_accuracies(const Player& player,
                                                                        const AntiCheatConfig& settings) {
  std::map<int, std::pair<double, long long>> result;
  if (!player.anticheat_stats) return result;
  for (const auto& [tool, counts] : player.anticheat_stats->weapons) {
    // The test for zero shots protects the division below even when the configured minimum is 0 or
    // less.
    if (!suspicion_hitscan_tool(tool) || counts.shots <= 0 || counts.shots < settings.accuracy_min_shots)
      continue;
    result[tool] = {static_cast<double>(counts.hits) / static_cast<double>(counts.shots), counts.shots};
  }
  return result;
}

double suspicion_median(std::vector<double> values) {
  return report_percentile(std::move(values), 50.0);
}

// Shows the last two examples, which are the newest since sample_shot appends at the back. With
// five stored, the loop starts at index 3.
std::string suspicion_snap_examples(const AnticheatAim& aim) {
  std::string text = "[";
  const std::size_t count = aim.snap_examples.size();
  for (std::size_t i = count > 2 ? count - 2 : 0; i < count; ++i) {
    const SnapExample& example = aim.snap_examples[i];
    if (text.size() > 1) text += ", ";
    text += fmt::format("{{'deg': {}, 'frames': {}, 'head_err_deg': {}, 'dist': {}, 'target': {}}}",
                        py_float_repr(example.deg), example.frames, py_float_repr(example.head_err_deg),
                        py_float_repr(example.dist), example.target);
  }
  return text + "]";
}

std::string suspicion_utc_stamp(double wall) {
  // floor rounds towards the past for times before 1970 as well, where a plain cast would round
  // towards zero. gmtime_r fills the local struct instead of the shared one gmtime returns.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(wall));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> buffer{};
  const std::size_t written = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer.data(), written);
}

// JSON with keys sorted at every level, ", " and ": " separators and every
// character outside ASCII as a \u escape.
void suspicion_dump_json(const nlohmann::json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {  // nlohmann keeps object keys sorted
      if (!first) out += ", ";
      first = false;
      // The arguments ask for compact output with ASCII escapes, and invalid UTF-8, say from a
      // player's name, is replaced instead of making dump throw.
      out += nlohmann::json(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      out += ": ";
      suspicion_dump_json(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      suspicion_dump_json(item, out);
    }
    out += ']';
  } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    // JSON has no form for NaN or infinity and nlohmann would write null, so the value goes out as
    // quoted text.
    out += nlohmann::json(py_float_repr(value.get<double>())).dump();
  } else {
    out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

nlohmann::json suspicion_counts_json(const std::map<std::string, long long>& counts) {
  // Starting from an explicit object makes an empty map come out as {}; a default json value would
  // be null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : counts) object[key] = value;
  return object;
}

nlohmann::json suspicion_raw_json(const RawAnticheatStats& raw) {
  nlohmann::json stats = nlohmann::json::object();
  stats["kills"] = raw.kills;
  stats["deaths"] = raw.deaths;
  // Absent optionals leave their key out, so a reader can tell "not known" from a real 0.
  if (raw.hitscan_kills) stats["hitscan_kills"] = *raw.hitscan_kills;
  if (raw.headshot_kills) stats["headshot_kills"] = *raw.headshot_kills;
  stats["shots"] = raw.shots;
  stats["hits"] = raw.hits;
  stats["headshots"] = raw.headshots;
  stats["pellet_hits"] = raw.pellet_hits;
  nlohmann::json weapons = nlohmann::json::object();
  for (const auto& [tool, counts] : raw.weapons) {
    // JSON keys are text, so the tools sort as text too: "10" comes before "6".
    weapons[std::to_string(tool)] = {
        {"shots", counts.shots}, {"hits", counts.hits}, {"headshots", counts.headshots}};
  }
  stats["weapons"] = weapons;
  stats["origin_error"] = suspicion_counts_json(raw.origin_error);
  stats["origin_error_fallback"] = suspicion_counts_json(raw.origin_error_fallback);
  stats["aim_angle"] = suspicion_counts_json(raw.aim_angle);
  stats["aim_angle_fallback"] = suspicion_counts_json(raw.aim_angle_fallback);
  stats["pellet_seed_shots"] = raw.pellet_seed_shots;
  stats["rejected"] = suspicion_counts_json(raw.rejected);
  stats["violations"] = suspicion_counts_json(raw.violations);
  if (raw.input_queue_delay) {
    stats["input_queue_delay"] = {{"samples", raw.input_queue_delay->samples},
                                  {"p50", raw.input_queue_delay->p50},
                                  {"max", raw.input_queue_delay->max}};
  }
  nlohmann::json aim = {{"shots", raw.aim.shots},
                        {"engaged", raw.aim.engaged},
                        {"on_head", raw.aim.on_head},
                        {"snaps", raw.aim.snaps},
                        {"acquisition_samples", raw.aim.acquisition_samples}};
  if (raw.aim.acquisition_median_ms) aim["acquisition_median_ms"] = *raw.aim.acquisition_median_ms;
  stats["aim"] = aim;
  return stats;
}

// Looks the player up again by id. The pointer belongs to the roster, and null means the id is no
// longer there.
Player* suspicion_roster_player(TumbleforgeServer& server, int id) {
  const auto found = server.players.find(id);
  return found == server.players.end() ? nullptr : found->second.get();
}

// Entries without a connection are left out, so they are neither scored by analyze_all nor part of
// the live population.
std::vector<Player*> suspicion_humans(TumbleforgeServer& server) {
  std::vector<Player*> humans;
  for (const auto& [id, player] : server.players) {
    if (player != nullptr && !player->is_bot && player->connection != nullptr) humans.push_back(player.get());
  }
  return humans;
}

}  // namespace

namespace {

// Hands one batch to the writer's thread, which is idle or writing the one
// batch before it; a failure loses that batch only.
void start_report_write(AnticheatReportState& state, std::filesystem::path path, std::string lines,
                        long long max_bytes, int backups) {
  // After close nothing more is submitted. That is why close has to hand over its queued lines
  // before it sets the flag.
  if (state.closed) return;
  if (!state.report_writer)
    state.report_writer = std::make_unique<LatestFileWriter>(
        "the newest lines of the anticheat report", LatestFileWriter::Options{.logger = "anticheat"});
  if (!state.refusals) state.refusals = std::make_shared<OncePerCause>();
  // The job carries its own copies of the path, lines, limits and writer function and shares
  // ownership of `refusals`, so the writer's thread does not read the state that the tick goes on
  // changing. One `refusals` object serves all batches, which lets it recognise a cause it has
  // already seen.
  state.report_writer->submit([writer = state.writer, refusals = state.refusals, path = std::move(path),
                               lines = std::move(lines), max_bytes, backups](int) {
    try {
      writer(path, lines, max_bytes, backups);
      refusals->went_through();
      return true;
    } catch (const std::exception& error) {
      // The path is part of the cause: a report moved elsewhere says its own trouble.
      if (refusals->failed(path.string() + '\n' + error.what()))
        suspicion_log().warning("anticheat report: cannot write {}\n{}", escape_control(path.string()),
                                error.what());
    }
    return false;
  });
}

// The queued lines go to the worker as one batch once it is free.
void start_queued_report_write(AnticheatReportState& state) {
  // The queue waits as long as a write is running, so no more than one batch from here or from the
  // report run is with the writer at a time.
  if (state.queued_lines.empty() || state.write_running()) return;
  // std::exchange leaves the queue truly empty. A string that was merely moved from has no
  // guaranteed content, and an empty queue is the sign that nothing is waiting.
  start_report_write(state, state.queued_path, std::exchange(state.queued_lines, {}), state.queued_max_bytes,
                     state.queued_backups);
}

}  // namespace

// The writing function is a member, so it can be replaced before the first batch; jobs copy it
// when they are submitted.
AnticheatReportState::AnticheatReportState() : writer(write_report_lines) {}

AnticheatReportState::~AnticheatReportState() {
  // Does nothing if close was already called. Otherwise the wait for the writer is limited by the
  // given time.
  close(FILE_WRITE_STOP_SECONDS);
}

bool AnticheatReportState::write_running() const {
  return report_writer && report_writer->busy();
}

// True at once when no batch was ever started, because the writer is created with the first one.
bool AnticheatReportState::wait_for_write(double seconds) {
  return !report_writer || report_writer->settle(seconds);
}

void AnticheatReportState::close(double seconds) {
  if (closed) return;
  // The queued lines follow the batch being written; the writer keeps both in order.
  if (!queued_lines.empty()) {
    // Must come before `closed` is set, since start_report_write drops whatever it is given once
    // the state is closed.
    start_report_write(*this, queued_path, std::exchange(queued_lines, {}), queued_max_bytes, queued_backups);
  }
  closed = true;
  if (report_writer) report_writer->close(seconds);
}

// Created at first need and owned by the server. The analysis functions read
// server.anticheat_report directly instead, so analysing alone creates no state.
AnticheatReportState& anticheat_report_state(TumbleforgeServer& server) {
  if (server.anticheat_report == nullptr) server.anticheat_report = std::make_unique<AnticheatReportState>();
  return *server.anticheat_report;
}

// The key joins host and name, so a player who reconnects from the same host under the same name
// picks up the same track and archive entries. Without a usable host it falls back to id and name.
// The key appears in the tracks, the archive and the report file, and changing its form in one
// place would break the matching.
std::string report_track_key(TumbleforgeServer& server, const Player& player) {
  if (player.connection != nullptr) {
    const std::string host = address_host(&player.connection->link(), &server);
    if (!host.empty() && host != "unknown") return "ip:" + host + ":" + player.name;
  }
  return "player:" + std::to_string(player.id) + ":" + player.name;
}

// Interpolates between the two nearest sorted values. For 1, 2, 3, 4 at 50 percent the rank is 3 *
// 0.5 = 1.5, halfway between the values 2 and 3, giving 2.5. An empty list gives NaN, which
// callers avoid by checking the size first.
double report_percentile(std::vector<double> values, double pct) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  if (values.size() == 1) return values.front();
  const double rank = static_cast<double>(values.size() - 1) * std::clamp(pct, 0.0, 100.0) / 100.0;
  const auto low = static_cast<std::size_t>(std::floor(rank));
  // At 100 percent the rank is the last index, and this bound keeps the upper neighbour inside the
  // list.
  const std::size_t high = std::min(values.size() - 1, low + 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

// Collects, per tool, the accuracy of each connected human with enough shots and of archived
// players. Live entries carry the player pointer, which analyze_player uses to leave the player
// out of their own comparison; archived ones carry a key and a null pointer.
PopulationAccuracies population_accuracies(TumbleforgeServer& server) {
  const AntiCheatConfig& settings = server.config.anticheat;
  PopulationAccuracies population;
  std::set<std::string> current_keys;
  for (Player* player : suspicion_humans(server)) {
    current_keys.insert(report_track_key(server, *player));
    for (const auto& [tool, accuracy] : suspicion_weapon_accuracies(*player, settings)) {
      population[tool].push_back({player, {}, accuracy.first});
    }
  }
  if (server.anticheat_report != nullptr) {
    for (const ArchivedAccuracy& entry : server.anticheat_report->archive) {
      // Someone who has come back is counted by their live figures, and their archived ones are
      // skipped. Otherwise they would be compared with their own past.
      if (current_keys.contains(entry.key)) continue;
      population[entry.tool].push_back({nullptr, entry.key, entry.accuracy});
    }
  }
  return population;
}

std::optional<SuspicionReport> analyze_player(TumbleforgeServer& server, Player& player,
                                              std::optional<double> now,
                                              const PopulationAccuracies* population) {
  if (player.is_bot) return std::nullopt;
  const AntiCheatConfig& settings = server.config.anticheat;
  const double at = now.value_or(server.clock.monotonic());
  PopulationAccuracies computed;
  // A call for one player builds the population itself. analyze_all builds it once and passes it
  // in, which spares a pass over the roster and archive per player.
  if (population == nullptr) {
    computed = population_accuracies(server);
    population = &computed;
  }
  SuspicionReport report{player.id, player.name, 0.0, false, {}};
  auto add_reason = [&](std::string check, double weight, double excess, std::string detail) {
    report.reasons.push_back({std::move(check), suspicion_reason_score(weight, excess), std::move(detail)});
  };

  if (const auto kills = suspicion_hitscan_kills(player)) {
    const auto [hitscan, headshots] = *kills;
    // The test for more than 0 keeps the division valid when the configured minimum is 0. The
    // other ratio checks repeat this guard for the same reason.
    if (hitscan >= settings.headshot_kill_min_kills && hitscan > 0) {
      const double ratio = static_cast<double>(headshots) / static_cast<double>(hitscan);
      if (ratio > settings.headshot_kill_ratio) {
        add_reason("headshot_kills", WEIGHT_HEADSHOT_KILLS,
                   suspicion_excess(ratio, settings.headshot_kill_ratio),
                   fmt::format("{}/{} hitscan kills are headshots ({} > {})", headshots, hitscan,
                               suspicion_percent(ratio), suspicion_percent(settings.headshot_kill_ratio)));
      }
    }
  }

  if (player.anticheat_stats) {
    long long hits = 0;
    long long headshots = 0;
    for (const auto& [tool, counts] : player.anticheat_stats->weapons) {
      // Pellet tools are left out, so this ratio rests on tools that fire one ray per shot.
      if (!suspicion_single_ray_tool(tool)) continue;
      hits += counts.hits;
      headshots += counts.headshots;
    }
    if (hits >= settings.headshot_hit_min_hits && hits > 0) {
      const double ratio = static_cast<double>(headshots) / static_cast<double>(hits);
      if (ratio > settings.headshot_hit_ratio) {
        add_reason("headshot_hits", WEIGHT_HEADSHOT_HITS,
                   suspicion_excess(ratio, settings.headshot_hit_ratio),
                   fmt::format("{}/{} hits are headshots ({} > {})", headshots, hits,
                               suspicion_percent(ratio), suspicion_percent(settings.headshot_hit_ratio)));
      }
    }
  }

  for (const auto& [tool, accuracy_shots] : suspicion_weapon_accuracies(player, settings)) {
    const auto [accuracy, shots] = accuracy_shots;
    std::vector<double> others;
    if (const auto found = population->find(tool); found != population->end()) {
      for (const PopulationEntry& entry : found->second) {
        if (entry.player != &player) others.push_back(entry.accuracy);
      }
    }
    // With too few others to compare with, the percentile says little, so the tool is skipped.
    if (others.empty() || static_cast<long long>(others.size()) < settings.accuracy_min_population) continue;
    const double cutoff = report_percentile(others, settings.accuracy_percentile);
    const double median = suspicion_median(others);
    // Both tests must hold: above the percentile, and clear of the median by the margin, so a
    // tight population does not make a tiny lead suspicious. With accuracy 0.60, cutoff 0.50,
    // median 0.30 and margin 0.15, the excess is 1 + 0.10 / 0.15 = 1.67.
    if (accuracy > cutoff && accuracy - median >= settings.accuracy_min_margin) {
      add_reason(
          fmt::format("accuracy:{}", tool), WEIGHT_ACCURACY,
          1.0 + (accuracy - cutoff) / std::max(0.05, settings.accuracy_min_margin),
          fmt::format("tool {} accuracy {} over {} shots > p{} {} (median {}, n={})", tool,
                      suspicion_percent(accuracy), shots, suspicion_plain(settings.accuracy_percentile),
                      suspicion_percent(cutoff), suspicion_percent(median), others.size()));
    }
  }

  if (player.anticheat_aim) {
    const AnticheatAim& aim = *player.anticheat_aim;
    // Needs both enough engaged shots and enough snaps, so one snap in a handful of shots does not
    // count as a high ratio.
    if (aim.engaged >= settings.snap_min_engaged && aim.engaged > 0 &&
        aim.snaps >= settings.snap_min_events) {
      const double ratio = static_cast<double>(aim.snaps) / static_cast<double>(aim.engaged);
      if (ratio >= settings.snap_ratio) {
        add_reason("aim_snap", WEIGHT_AIM_SNAP, suspicion_excess(ratio, settings.snap_ratio),
                   fmt::format("{} snap-to-head shots of {} engaged ({}); e.g. {}", aim.snaps, aim.engaged,
                               suspicion_percent(ratio), suspicion_snap_examples(aim)));
      }
    }
    const auto samples = static_cast<long long>(aim.acquisition_ms.size());
    if (samples >= settings.reaction_min_samples && samples > 0) {
      const double median = suspicion_median({aim.acquisition_ms.begin(), aim.acquisition_ms.end()});
      // Lower is more suspicious here, so the excess is limit over median: a limit of 150 ms and a
      // median of 100 ms give 1.5, scored as 1.5 * 1.5 = 2.25. The bound of 1 ms in the division
      // keeps it away from zero.
      if (median < settings.reaction_median_ms) {
        add_reason("reaction", WEIGHT_REACTION, settings.reaction_median_ms / std::max(1.0, median),
                   fmt::format("median target acquisition {:.0f} ms over {} engagements (< {} ms)", median,
                               samples, suspicion_plain(settings.reaction_median_ms)));
      }
    }
  }

  if (player.anticheat_stats && !player.anticheat_stats->pellet_seeds.empty()) {
    long long total = 0;
    for (const auto& [seed, count] : player.anticheat_stats->pellet_seeds) total += count;
    // The histogram is kept by seed, so among equal counts the lowest seed wins.
    int top_seed = 0;
    // Below any real count, so the first seed is taken even if its count is 0.
    long long top = -1;
    for (const auto& [seed, count] : player.anticheat_stats->pellet_seeds) {
      if (count > top) {
        top = count;
        top_seed = seed;
      }
    }
    // Asks whether one seed accounts for too large a share of the shotgun shots. With a share
    // limit of 0.5, a seed used 30 times in 50 shots passes the test, as 30 is at least 25.
    if (total > 0 && total >= settings.pellet_seed_min_shots &&
        static_cast<double>(top) >= settings.pellet_seed_top_share * static_cast<double>(total)) {
      const double share = static_cast<double>(top) / static_cast<double>(total);
      add_reason("pellet_seed", WEIGHT_PELLET_SEED, suspicion_excess(share, settings.pellet_seed_top_share),
                 fmt::format("seed {} used {}/{} shotgun shots ({}; uniform ~0.4%)", top_seed, top, total,
                             suspicion_percent(share)));
    }
  }

  if (server.anticheat_report != nullptr) {
    // The rate needs a start time, which the track holds. A player the report run has not yet seen
    // has no track and skips this check.
    const auto track = server.anticheat_report->tracks.find(report_track_key(server, player));
    if (track != server.anticheat_report->tracks.end()) {
      const double minutes = (at - track->second.first_seen) / 60.0;
      if (minutes >= settings.sustained_min_minutes && minutes > 0.0) {
        tsl::ordered_map<std::string, long long>& counts = anticheat::counters(player);
        for (const char* kind : SUSPICION_SUSTAINED_KINDS) {
          // Adds the enforced and the ":observed" counters that anticheat::report keeps apart, so
          // switching enforcement on or off during a match does not split the total. 60 events
          // over 12 minutes make 5.0 per minute.
          long long total = 0;
          if (const auto found = counts.find(kind); found != counts.end()) total += found->second;
          if (const auto found = counts.find(std::string(kind) + ":observed"); found != counts.end())
            total += found->second;
          if (total < settings.sustained_min_count) continue;
          const double rate = static_cast<double>(total) / minutes;
          if (rate < settings.sustained_per_minute) continue;
          add_reason(std::string("sustained:") + kind, WEIGHT_SUSTAINED,
                     suspicion_excess(rate, settings.sustained_per_minute),
                     fmt::format("{} {} in {:.1f} min ({:.1f}/min)", total, kind, minutes, rate));
        }
      }
    }
  }

  double total = 0.0;
  for (const SuspicionReason& reason : report.reasons) total += reason.score;
  report.score = py_round(total, 2);
  // Needing at least one reason keeps a threshold of 0 from flagging players with an empty report.
  report.flagged = !report.reasons.empty() && report.score >= settings.flag_min_score;
  return report;
}

std::vector<SuspicionReport> analyze_all(TumbleforgeServer& server, std::optional<double> now) {
  const PopulationAccuracies population = population_accuracies(server);
  std::vector<SuspicionReport> reports;
  for (Player* player : suspicion_humans(server)) {
    if (std::optional<SuspicionReport> report = analyze_player(server, *player, now, &population)) {
      reports.push_back(std::move(*report));
    }
  }
  // Highest score first, and equal scores by player id, which gives the log and the file a
  // repeatable order.
  std::stable_sort(reports.begin(), reports.end(), [](const SuspicionReport& a, const SuspicionReport& b) {
    return a.score != b.score ? a.score > b.score : a.player_id < b.player_id;
  });
  return reports;
}

// Copies the figures behind a report into a plain structure for suspicion_raw_json. Parts the
// player has no record of keep their defaults or stay absent.
RawAnticheatStats raw_stats(Player& player) {
  RawAnticheatStats raw;
  raw.kills = player.kills;
  raw.deaths = player.deaths;
  if (const auto kills = suspicion_hitscan_kills(player)) {
    raw.hitscan_kills = kills->first;
    raw.headshot_kills = kills->second;
  }
  if (player.anticheat_stats) {
    const AnticheatStats& stats = *player.anticheat_stats;
    raw.shots = stats.shots;
    raw.hits = stats.hits;
    raw.headshots = stats.headshots;
    raw.pellet_hits = stats.pellet_hits;
    for (const auto& [seed, shots] : stats.pellet_seeds) raw.pellet_seed_shots += shots;
    for (const auto& [tool, counts] : stats.weapons)
      raw.weapons[tool] = {counts.shots, counts.hits, counts.headshots};
    // The sources may be maps of another type, so this copies entry by entry into std::map, which
    // also puts the keys in order.
    const auto copy = [](const auto& from, std::map<std::string, long long>& to) {
      for (const auto& [key, value] : from) to[key] = value;
    };
    copy(stats.origin_error, raw.origin_error);
    copy(stats.origin_error_fallback, raw.origin_error_fallback);
    copy(stats.aim_angle, raw.aim_angle);
    copy(stats.aim_angle_fallback, raw.aim_angle_fallback);
    copy(stats.rejected, raw.rejected);
  }
  for (const auto& [key, value] : anticheat::counters(player)) raw.violations[key] = value;
  try {
    const InputQueueDelayStats delay = player.input_queue_delay_stats();
    // With no samples the whole field is left out, rather than showing a delay of 0 that was not
    // measured.
    if (delay.samples > 0) {
      raw.input_queue_delay =
          RawQueueDelay{static_cast<long long>(delay.samples), static_cast<double>(delay.p50.value_or(0)),
                        static_cast<double>(delay.max.value_or(0))};
    }
  } catch (const std::exception&) {
    // Without readable queue statistics the field is left out.
  }
  if (player.anticheat_aim) {
    const AnticheatAim& aim = *player.anticheat_aim;
    raw.aim.shots = aim.shots;
    raw.aim.engaged = aim.engaged;
    raw.aim.on_head = aim.on_head;
    raw.aim.snaps = aim.snaps;
    raw.aim.acquisition_samples = static_cast<long long>(aim.acquisition_ms.size());
    // report_percentile gives NaN for an empty list, so the median is set just when there are
    // samples.
    if (!aim.acquisition_ms.empty()) {
      raw.aim.acquisition_median_ms =
          py_round(suspicion_median({aim.acquisition_ms.begin(), aim.acquisition_ms.end()}), 1);
    }
  }
  return raw;
}

std::string report_json_line(TumbleforgeServer& server, const SuspicionReport& report,
                             const std::string& stamp) {
  nlohmann::json line = nlohmann::json::object();
  line["ts"] = stamp;
  line["server"] = server.config.server_name();
  line["port"] = server.config.port;
  line["map"] = server.config.map_name();
  // The report holds id and name but no pointer, so the player is fetched from the roster. If the
  // id is gone, the key and stats become null while the name and score still come from the report.
  Player* player = suspicion_roster_player(server, report.player_id);
  line["key"] =
      player != nullptr ? nlohmann::json(report_track_key(server, *player)) : nlohmann::json(nullptr);
  line["player_id"] = report.player_id;
  line["name"] = report.name;
  line["score"] = report.score;
  line["flagged"] = report.flagged;
  nlohmann::json reasons = nlohmann::json::array();
  for (const SuspicionReason& reason : report.reasons) {
    reasons.push_back({{"check", reason.check}, {"detail", reason.detail}, {"score", reason.score}});
  }
  line["reasons"] = reasons;
  line["stats"] = player != nullptr ? suspicion_raw_json(raw_stats(*player)) : nlohmann::json(nullptr);
  std::string out;
  suspicion_dump_json(line, out);
  // One object per line: dump escapes line breaks inside strings, so the newline here is the only
  // one and batches can simply be joined.
  return out + "\n";
}

namespace {

// An operator's link at the report is written through and never rotated
// (a rotation would rename the link): said once per report.
void say_link_not_rotated(const std::filesystem::path& path) {
  // Writes run on the writer's thread and the set is shared by the whole process, so access to it
  // is locked.
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!said.insert(path.string()).second) return;
  suspicion_log().warning(
      "anticheat report: {} is a symbolic link, which is written through but never rotated",
      escape_control(path.string()));
}

}  // namespace

void write_report_lines(const std::filesystem::path& path, const std::string& lines, long long max_bytes,
                        int backups) {
  struct stat info {};
  // lstat describes the link itself, where the stat below follows it to the target. `info` is
  // reused, so the owner check has to read it before that second call overwrites it.
  const bool link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  // Only the operator's link is written through; the append refuses another's.
  const bool operators_link = link && link_is_operators(info);
  // Size is checked before the batch is added, so a file may pass the limit by one batch: with a
  // limit of 1000, a file of 990 takes 300 more and is rotated at the next write. A limit of 0 or
  // less turns this off.
  const bool full = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && max_bytes > 0 &&
                    static_cast<long long>(info.st_size) >= max_bytes;
  const std::filesystem::path temporary = path.string() + ".tmp";
  std::error_code error;
  if (full && operators_link) say_link_not_rotated(path);
  if (full && !link && backups <= 0) {
    // The batch replaces the full file in one rename, so a reader never sees it half written.
    if (!replace_file(path, lines, error, {.make_folder = true}))
      throw std::runtime_error(write_failure_text(path, temporary, error));
    return;
  }
  // A report whose backups are not all its own (an operator's folder at a
  // name) takes the batch itself, past its limit, rather than lose it.
  if (full && !link) rotate_numbered_backups(path, backups);
  const int fd = open_for_appending(path, error, {.make_folder = true});
  if (fd < 0) throw std::runtime_error(write_failure_text(path, temporary, error));
  const bool written = write_all(fd, lines, error);
  // A failed close can mean data was not stored, so it counts as a failure, but it does not
  // replace an earlier write error.
  if (::close(fd) != 0 && written) error.assign(errno, std::generic_category());
  if (error) throw std::runtime_error(error.message());
}

// Meant to be called over and over with the current monotonic time. Each call with the report
// enabled sends waiting lines and updates the tracks; the analysis itself runs once per interval.
// The result is empty unless this call made a summary that flagged somebody.
std::vector<SuspicionReport> anticheat_report_run(TumbleforgeServer& server, double now) {
  try {
    const AntiCheatConfig& settings = server.config.anticheat;
    if (!settings.report_enabled) return {};
    AnticheatReportState& state = anticheat_report_state(server);
    // Done before the interval test, so queued lines leave as soon as the writer is free and not
    // just at the next summary.
    start_queued_report_write(state);
    std::set<std::string> current;
    for (const auto& [id, player] : server.players) {
      if (player == nullptr || player->is_bot || player->connection == nullptr) continue;
      const std::string key = report_track_key(server, *player);
      current.insert(key);
      // try_emplace leaves an existing track's first_seen alone, so the sustained rates cover the
      // full time. Just the player pointer is refreshed, as a reconnect brings a new object under
      // the same key.
      auto [track, created] = state.tracks.try_emplace(key, ReportTrack{now, player});
      if (!created) track->second.player = player;
    }
    for (auto track = state.tracks.begin(); track != state.tracks.end();) {
      if (current.contains(track->first)) {
        ++track;
        continue;
      }
      // The track's own pointer still reaches the player after they have left the roster, and this
      // is the last chance to read their accuracies. They go on serving as comparison values in
      // population_accuracies.
      if (track->second.player != nullptr) {
        for (const auto& [tool, accuracy] : suspicion_weapon_accuracies(*track->second.player, settings)) {
          state.archive.push_back({track->first, tool, accuracy.first});
          // The oldest entries go first once the archive is over its limit.
          if (state.archive.size() > AnticheatReportState::ARCHIVE_LIMIT) state.archive.pop_front();
        }
      }
      // erase returns the next valid iterator, which is why the loop header advances nothing.
      track = state.tracks.erase(track);
    }
    const double interval = std::max(1.0, settings.summary_interval_seconds);
    if (!state.last_summary) {
      // The first call just starts the interval, so the first summary comes one full interval
      // later.
      state.last_summary = now;
      return {};
    }
    if (now - *state.last_summary < interval) return {};
    // Set before the analysis, so an exception in it waits for the next interval instead of
    // recurring on every call.
    state.last_summary = now;
    std::vector<SuspicionReport> flagged;
    for (SuspicionReport& report : analyze_all(server, now)) {
      if (report.flagged) flagged.push_back(std::move(report));
    }
    if (flagged.empty()) return flagged;
    std::string lines;
    // One stamp for the whole batch, which lets a reader group the lines of one summary.
    const std::string stamp = suspicion_utc_stamp(server.clock.wall());
    for (const SuspicionReport& report : flagged) {
      std::string reasons;
      for (const SuspicionReason& reason : report.reasons) {
        if (!reasons.empty()) reasons += "; ";
        reasons += reason.check + ": " + reason.detail;
      }
      suspicion_log().warning("anticheat suspect player={} name={} score={:.2f} reasons={}", report.player_id,
                              py_repr(report.name), report.score, escape_control(reasons));
      lines += report_json_line(server, report, stamp);
    }
    // The queue must be empty as well: sending directly past waiting lines would put the batches
    // out of order.
    if (!state.write_running() && state.queued_lines.empty()) {
      start_report_write(state, settings.report_path, std::move(lines), settings.report_max_bytes,
                         settings.report_backups);
    } else if (state.queued_lines.size() + lines.size() <= AnticheatReportState::QUEUED_BYTES_LIMIT) {
      // A slow disk never holds up the tick: the lines wait for the writer, in order.
      state.queued_lines += lines;
      // The newest settings apply to all queued lines, including those queued before the path or
      // limits changed.
      state.queued_path = settings.report_path;
      state.queued_max_bytes = settings.report_max_bytes;
      state.queued_backups = settings.report_backups;
    } else {
      // The queue is full, so this batch does not reach the file. Its suspects were already logged
      // above, and they are still returned to the caller.
      state.dropped_batches += 1;
      suspicion_log().warning(
          "anticheat report: the writer of {} is stalled; dropped a batch of {} report{} ({} so far)",
          escape_control(settings.report_path), flagged.size(), flagged.size() == 1 ? "" : "s",
          state.dropped_batches);
    }
    return flagged;
  } catch (const std::exception& error) {
    // A failure costs this run's result and leaves a debug line, so no exception from here reaches
    // the server's tick.
    suspicion_log().debug("anticheat report tick failed\n{}", error.what());
  } catch (...) {
    suspicion_log().debug("anticheat report tick failed");
  }
  return {};
}

}  // namespace tf
