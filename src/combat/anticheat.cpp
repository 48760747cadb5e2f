/*
 * Counts failed checks per player, writes rate-limited warnings about them and answers lookups of
 * the anticheat configuration by name. A report first raises the player's counter, then asks the
 * player's own log limiter whether this one may be written, so the counters stay complete while
 * the log stays short. protocol_violation builds on report and may disconnect the player
 * afterwards. The name lookups go through tables of member pointers, which tie each text name to a
 * configuration field.
 */
#include "combat/anticheat.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "runtime/config.h"

namespace tf::anticheat {
namespace {

const Logger& log() {
  return get_logger("anticheat");
}

struct BoolSwitch {
  std::string_view name;
  bool AntiCheatConfig::*field;
};

// enforcing knows a switch by its entry here; a name without one reads as off.
constexpr BoolSwitch SWITCHES[] = {
    {"enforce_shot_origin", &AntiCheatConfig::enforce_shot_origin},
    {"enforce_aim_direction", &AntiCheatConfig::enforce_aim_direction},
    {"enforce_input_starvation", &AntiCheatConfig::enforce_input_starvation},
    {"enforce_input_backlog", &AntiCheatConfig::enforce_input_backlog},
    {"enforce_block_interval", &AntiCheatConfig::enforce_block_interval},
    {"kick_on_protocol_violation", &AntiCheatConfig::kick_on_protocol_violation},
    {"report_enabled", &AntiCheatConfig::report_enabled},
};

struct DoubleSetting {
  std::string_view name;
  double AntiCheatConfig::*field;
};
struct IntSetting {
  std::string_view name;
  int AntiCheatConfig::*field;
};

// Doubles and integers need separate tables because a member pointer fixes the type of the field
// it points to. setting searches both, so a caller need not know which one holds a name.
constexpr DoubleSetting DOUBLE_SETTINGS[] = {
    {"shot_origin_tolerance", &AntiCheatConfig::shot_origin_tolerance},
    {"aim_direction_tolerance_deg", &AntiCheatConfig::aim_direction_tolerance_deg},
    {"starvation_timeout_seconds", &AntiCheatConfig::starvation_timeout_seconds},
    {"summary_interval_seconds", &AntiCheatConfig::summary_interval_seconds},
    {"flag_min_score", &AntiCheatConfig::flag_min_score},
    {"headshot_kill_ratio", &AntiCheatConfig::headshot_kill_ratio},
    {"headshot_hit_ratio", &AntiCheatConfig::headshot_hit_ratio},
    {"accuracy_percentile", &AntiCheatConfig::accuracy_percentile},
    {"accuracy_min_margin", &AntiCheatConfig::accuracy_min_margin},
    {"snap_min_deg", &AntiCheatConfig::snap_min_deg},
    {"snap_head_radius", &AntiCheatConfig::snap_head_radius},
    {"snap_margin_deg", &AntiCheatConfig::snap_margin_deg},
    {"snap_ratio", &AntiCheatConfig::snap_ratio},
    {"reaction_acquire_deg", &AntiCheatConfig::reaction_acquire_deg},
    {"reaction_median_ms", &AntiCheatConfig::reaction_median_ms},
    {"reaction_reengage_seconds", &AntiCheatConfig::reaction_reengage_seconds},
    {"engage_cone_deg", &AntiCheatConfig::engage_cone_deg},
    {"pellet_seed_top_share", &AntiCheatConfig::pellet_seed_top_share},
    {"sustained_min_minutes", &AntiCheatConfig::sustained_min_minutes},
    {"sustained_per_minute", &AntiCheatConfig::sustained_per_minute},
};

constexpr IntSetting INT_SETTINGS[] = {
    {"starvation_airborne_ticks", &AntiCheatConfig::starvation_airborne_ticks},
    {"backlog_max_frames", &AntiCheatConfig::backlog_max_frames},
    {"admin_login_attempts", &AntiCheatConfig::admin_login_attempts},
    {"report_max_bytes", &AntiCheatConfig::report_max_bytes},
    {"report_backups", &AntiCheatConfig::report_backups},
    {"headshot_kill_min_kills", &AntiCheatConfig::headshot_kill_min_kills},
    {"headshot_hit_min_hits", &AntiCheatConfig::headshot_hit_min_hits},
    {"accuracy_min_shots", &AntiCheatConfig::accuracy_min_shots},
    {"accuracy_min_population", &AntiCheatConfig::accuracy_min_population},
    {"snap_frames", &AntiCheatConfig::snap_frames},
    {"snap_min_events", &AntiCheatConfig::snap_min_events},
    {"snap_min_engaged", &AntiCheatConfig::snap_min_engaged},
    {"reaction_history_frames", &AntiCheatConfig::reaction_history_frames},
    {"reaction_min_samples", &AntiCheatConfig::reaction_min_samples},
    {"pellet_seed_min_shots", &AntiCheatConfig::pellet_seed_min_shots},
    {"sustained_min_count", &AntiCheatConfig::sustained_min_count},
};

// Prefers the given server's clock, then that of the player's server, and uses the system clock
// when there is neither. Times given to one player's log limiter should come from the same clock
// to be comparable.
const Clock& clock_of(const TumbleforgeServer* server, const Player& player) {
  if (server != nullptr) return server->clock;
  if (const TumbleforgeServer* owner = player.server()) return owner->clock;
  return system_clock();
}

// Joins the details as "name=value" pairs in order of name, so {"tool", 7} and {"dist", 3} become
// "dist=3 tool=7". The vector is taken by value because it is sorted here, and details sharing a
// name keep the caller's order.
std::string details_text(std::vector<Detail> details) {
  std::stable_sort(details.begin(), details.end(),
                   [](const Detail& a, const Detail& b) { return a.name < b.name; });
  std::string out;
  for (const Detail& detail : details) {
    if (!out.empty()) out += ' ';
    out += detail.name;
    out += '=';
    out += escape_control(detail.value);
  }
  return out;
}

}  // namespace

Detail::Detail(std::string detail_name, std::string text)
    : name(std::move(detail_name)), value(std::move(text)) {}
Detail::Detail(std::string detail_name, const char* text) : name(std::move(detail_name)), value(text) {}
Detail::Detail(std::string detail_name, long long number)
    : name(std::move(detail_name)), value(std::to_string(number)) {}
// Without this overload an int would be ambiguous, as it converts equally well to long long and to
// double.
Detail::Detail(std::string detail_name, int number)
    : name(std::move(detail_name)), value(std::to_string(number)) {}
// Formatted here, when the detail is built, so the sink handles text alone.
Detail::Detail(std::string detail_name, double number)
    : name(std::move(detail_name)), value(py_float_repr(number)) {}
Detail::Detail(std::string detail_name, std::array<int, 3> cell)
    : name(std::move(detail_name)), value(fmt::format("({}, {}, {})", cell[0], cell[1], cell[2])) {}

// Returns the player's own map, not a copy. Its keys are the ones report forms, with ":observed"
// at the end for checks that were not enforced.
tsl::ordered_map<std::string, long long>& counters(Player& player) {
  return player.anticheat_counts;
}

void report(TumbleforgeServer* server, Player* player, std::string_view kind, bool enforced,
            std::vector<Detail> details) {
  if (player == nullptr) return;
  std::string key(kind);
  if (!enforced) key += ":observed";
  // Raised before the rate limit is asked, so a logged count also covers the reports that were
  // held back. Twenty quick failures can show as count=1 now and count=21 at the next line.
  const long long count = ++player->anticheat_counts[key];

  const double now = clock_of(server, *player).monotonic();
  // The limiter is created at the player's first report and lives with the player.
  if (!player->_anticheat_log) player->_anticheat_log.emplace(_LOG_INTERVAL_SECONDS);
  // Admission goes by key, so frequent reports of one kind do not use up another kind's turn in
  // the log.
  if (!player->_anticheat_log->admit(key, now)) return;
  log().warning("anticheat {} player={} name={} count={} {}{}", escape_control(key), player->id,
                py_repr(player->name), count, enforced ? "" : "(log-only) ",
                details_text(std::move(details)));
}

bool protocol_violation(TumbleforgeServer* server, Player* player, std::string_view kind,
                        std::vector<Detail> details) {
  // Reported before the tests below, so bots and servers with kicking switched off still get the
  // count. The enforced flag is passed as true whatever the kick switch says, which keeps
  // ":observed" out of the key.
  report(server, player, "protocol:" + std::string(kind), true, std::move(details));
  if (player == nullptr || player->is_bot) return false;
  // A caller without a server at hand still gets the switch of the player's own server; with
  // neither, the answer is no kick.
  if (!enforcing(server != nullptr ? server : player->server(), "kick_on_protocol_violation")) return false;
  log().warning("anticheat kick player={} name={} reason={}", player->id, py_repr(player->name),
                escape_control(kind));
  player->disconnect(ERROR_KICK_HACKING);
  return true;
}

bool enforcing(const TumbleforgeServer* server, std::string_view switch_name) {
  if (server == nullptr) return false;
  for (const BoolSwitch& entry : SWITCHES) {
    // The member pointer picks the field, so the current configuration is read at each call and
    // nothing is cached.
    if (entry.name == switch_name) return server->config.anticheat.*entry.field;
  }
  return false;
}

// The caller's default covers a missing server or an unknown name. A setting configured as 0 comes
// back as 0, not as the default.
double setting(const TumbleforgeServer* server, std::string_view name, double default_value) {
  if (server == nullptr) return default_value;
  const AntiCheatConfig& config = server->config.anticheat;
  for (const DoubleSetting& entry : DOUBLE_SETTINGS) {
    if (entry.name == name) return config.*entry.field;
  }
  for (const IntSetting& entry : INT_SETTINGS) {
    // Integer settings are widened to double, and callers that need a count convert back, as the
    // aim sampling does for its frame numbers.
    if (entry.name == name) return config.*entry.field;
  }
  return default_value;
}

}  // namespace tf::anticheat
