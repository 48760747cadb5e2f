// Team rules (/lockscore, /infiniteblocks) and the anti-cheat review
// (/acreport, /acstats). The review only reads; it never punishes.

#include <algorithm>

#include "admin/command_families.h"
#include "base/client_text.h"
#include "core/server.h"
#include "combat/anticheat_report.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "session/hud_packets.h"

namespace tf {
namespace {

// Four admin chat commands are registered at the bottom, and each handler reads the typed words
// from its CommandContext and answers the player who typed them. The two team commands share
// apply_team_rule, which is driven by a TeamRule holding the texts and the setter and getter for
// one rule. The two review commands find a player, fetch figures from the anti-cheat report code
// and format them as text. That text goes through send_review, which wraps it and sends each piece
// as its own message. The functions outside the anonymous namespace build plain strings and never
// touch the server, apart from the registration itself.
constexpr std::string_view REVIEW_BLANKS = " \t\n\r\f\v";

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass through unchanged, so a team
// name with accented letters must be typed with their exact case.
std::string review_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result. For "  red " the
// first kept index is 2 and the last is 4, giving a length of 4 - 2 + 1 = 3.
std::string_view review_trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(REVIEW_BLANKS);
  // Text that is empty or all blanks must leave here, because substr with npos as its start would
  // throw.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(REVIEW_BLANKS) - start + 1);
}

// ------------------------------------------------------------------ team rules

struct TeamRule {
  std::string_view usage;
  std::string_view label;
  // A true result counts the team as changed in the reply; a false one leaves it out.
  bool (*set)(TumbleforgeServer&, int, bool);
  bool (*get)(const TumbleforgeServer&, int);
};

// The casts name the exact signatures wanted, which picks the right function if the name is
// overloaded and stops the build if none matches.
constexpr TeamRule LOCK_SCORE_RULE{
    "/lockscore <1|2|all> [on|off]", "Score lock",
    static_cast<bool (*)(TumbleforgeServer&, int, bool)>(&hud::set_team_lock_score),
    static_cast<bool (*)(const TumbleforgeServer&, int)>(&hud::team_score_locked)};
constexpr TeamRule INFINITE_BLOCKS_RULE{
    "/infiniteblocks <1|2|all> [on|off]", "Infinite blocks",
    static_cast<bool (*)(TumbleforgeServer&, int, bool)>(&hud::set_team_infinite_blocks),
    static_cast<bool (*)(const TumbleforgeServer&, int)>(&hud::team_infinite_blocks)};

// An empty result means that no team matched. The fixed words are tried before the names, so a
// team actually called "all" or "1" cannot be picked by that name.
std::vector<int> teams_for_word(const TumbleforgeServer& server, std::string_view typed) {
  const std::string word = review_lower(review_trim(typed));
  if (word == "all" || word == "both" || word == "*") return {TEAM1, TEAM2};
  if (word == "1" || word == "team1") return {TEAM1};
  if (word == "2" || word == "team2") return {TEAM2};
  // Looks through every entry of server.teams, not just the two playing teams, and the first match
  // in the map's order wins.
  for (const auto& [id, team] : server.teams)
    if (review_lower(team->name) == word) return {id};
  return {};
}

// Keeps "not a state word" apart from "off", so that a mistyped word gets the usage line instead
// of switching the rule off.
std::optional<bool> state_for_word(std::string_view typed) {
  const std::string word = review_lower(review_trim(typed));
  for (std::string_view on : {"1", "on", "yes", "true", "enable", "enabled"})
    if (word == on) return true;
  for (std::string_view off : {"0", "no", "off", "false", "disable", "disabled"})
    if (word == off) return false;
  return std::nullopt;
}

// Falls back to the number as text when the id has no entry, so a reply can be built for any id.
std::string team_name_of(const TumbleforgeServer& server, int team_id) {
  auto found = server.teams.find(team_id);
  return found == server.teams.end() ? std::to_string(team_id) : found->second->name;
}

// The argument count picks the action: none prints the usage, one shows the current state, two or
// more set it. Words after the second are ignored.
void apply_team_rule(CommandContext& context, const TeamRule& rule) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  const std::string usage_line = "Usage: " + std::string(rule.usage);
  if (context.args.empty()) {
    send_message(server, player, usage_line);
    return;
  }
  const std::vector<int> teams = teams_for_word(server, context.args[0]);
  if (teams.empty()) {
    send_message(server, player, "Unknown team '" + context.args[0] + "'. " + std::string(rule.usage));
    return;
  }
  // Reads through rule.get and changes nothing. For "all" the reply takes the form "Score lock -
  // A: on, B: off", with the teams in the order teams_for_word gave them.
  if (context.args.size() == 1) {
    std::string line = std::string(rule.label) + " - ";
    for (std::size_t i = 0; i < teams.size(); ++i) {
      if (i > 0) line += ", ";
      line += team_name_of(server, teams[i]) + ": " + (rule.get(server, teams[i]) ? "on" : "off");
    }
    send_message(server, player, line);
    return;
  }
  const std::optional<bool> state = state_for_word(context.args[1]);
  if (!state) {
    send_message(server, player, usage_line);
    return;
  }
  std::string applied;
  for (int team : teams) {
    // A refusal for one team does not stop the others. Only when no setter returns true does the
    // reply say "unchanged".
    if (!rule.set(server, team, *state)) continue;
    applied += (applied.empty() ? "" : ", ") + team_name_of(server, team);
  }
  if (applied.empty()) {
    send_message(server, player, std::string(rule.label) + " unchanged");
    return;
  }
  send_message(server, player, std::string(rule.label) + (*state ? " on" : " off") + " for " + applied);
}

// ------------------------------------------------------------------ review

void send_review(CommandContext& context, std::string_view text) {
  // Empty text yields no lines, so nothing is sent for it.
  for (const std::string& line : wrap_review_lines(text)) send_message(context.server, context.player, line);
}

// By name first; then "#7" or "7" as a player id.
Player* find_for_review(CommandContext& context, std::string_view text) {
  // A name match wins over an id: a player named "7" is found here even if another player has id
  // 7.
  if (Player* named = context.server.get_player_by_name(text)) return named;
  std::string_view digits = text;
  while (digits.starts_with('#')) digits.remove_prefix(1);
  // The empty check is needed because all_of is true for no characters and stoi would throw on
  // them. Nine digits reach at most 999999999, which fits an int, so stoi cannot overflow either.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return nullptr;
  auto found = context.server.players.find(std::stoi(std::string(digits)));
  // The pointer is borrowed from the players map, so it must not be kept beyond the entry's life.
  return found == context.server.players.end() ? nullptr : found->second.get();
}

void anticheat_report(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  // Uses the whole raw text rather than the first argument, so a name containing spaces can be
  // typed as it is.
  const std::string target_text(review_trim(context.raw_args));
  if (!target_text.empty()) {
    Player* target = find_for_review(context, target_text);
    if (target == nullptr) {
      send_review(context, "Player not found: " + target_text);
      return;
    }
    // No report here means that the target is a bot, which is different from a report with a score
    // of 0.
    const std::optional<SuspicionReport> report = analyze_player(server, *target);
    if (!report) {
      send_review(context, target->name + " is a bot (never analysed).");
      return;
    }
    send_review(context, fmt::format("AC {} (#{}) score {:.2f} {}", report->name, report->player_id,
                                     report->score, report->flagged ? "FLAGGED" : "not flagged"));
    if (report->reasons.empty()) send_review(context, "  no check over threshold (or samples too small)");
    // Each reason is sent separately. Its two-space indent survives on the first wrapped line
    // only, since continuation lines lose their leading blanks.
    for (const SuspicionReason& reason : report->reasons)
      send_review(context, fmt::format("  [{:.1f}] {}: {}", reason.score, reason.check, reason.detail));
    return;
  }
  for (const std::string& line : acreport_overview_lines(analyze_all(server))) send_review(context, line);
}

// A std::map iterates in key order, so the same counters print in the same order each time, such
// as "a=1 b=2".
std::string map_entries(const std::map<std::string, long long>& values) {
  std::string out;
  for (const auto& [key, value] : values) out += (out.empty() ? "" : " ") + key + "=" + std::to_string(value);
  return out;
}

// A dash marks a count that is absent, so it is not mistaken for a real 0.
std::string optional_count(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "-";
}

// Unlike the report, this also accepts bots and marks them "[bot]", because it prints raw counters
// without a verdict.
void anticheat_stats(CommandContext& context) {
  if (context.args.empty()) {
    send_review(context, "Usage: /acstats <player>");
    return;
  }
  const std::string target_text(review_trim(context.raw_args));
  Player* target = find_for_review(context, target_text);
  if (target == nullptr) {
    send_review(context, "Player not found: " + target_text);
    return;
  }
  const RawAnticheatStats raw = raw_stats(*target);
  send_review(context,
              fmt::format("AC stats {} (#{}){}", target->name, target->id, target->is_bot ? " [bot]" : ""));
  send_review(context, fmt::format("K/D {}/{} hitscan kills {} HS kills {}", raw.kills, raw.deaths,
                                   optional_count(raw.hitscan_kills), optional_count(raw.headshot_kills)));
  send_review(context, fmt::format("shots {} hits {} headshots {} pellet hits {} seed shots {}", raw.shots,
                                   raw.hits, raw.headshots, raw.pellet_hits, raw.pellet_seed_shots));
  for (const auto& [tool, counts] : raw.weapons) {
    // A tool with no shots gets a dash, which avoids dividing by zero. Multiplying by 100.0 first
    // keeps the division in floating point: 5 hits in 20 shots print as 25%.
    const std::string share =
        counts.shots > 0 ? fmt::format("{:.0f}%", 100.0 * static_cast<double>(counts.hits) / counts.shots)
                         : "-";
    send_review(context, fmt::format("  tool {}: {} shots {} hits ({}) {} hs", tool, counts.shots,
                                     counts.hits, share, counts.headshots));
  }
  send_review(context,
              fmt::format("aim: engaged {} on-head {} snaps {} acq {} median {} ms", raw.aim.engaged,
                          raw.aim.on_head, raw.aim.snaps, raw.aim.acquisition_samples,
                          raw.aim.acquisition_median_ms ? fmt::format("{}", *raw.aim.acquisition_median_ms)
                                                        : std::string("-")));
  // The table holds pointers into raw, which avoids copying the maps and requires raw to stay
  // alive until the loop below ends. Empty maps print no line.
  const std::pair<std::string_view, const std::map<std::string, long long>*> maps[] = {
      {"origin_error", &raw.origin_error}, {"origin_error_fallback", &raw.origin_error_fallback},
      {"aim_angle", &raw.aim_angle},       {"aim_angle_fallback", &raw.aim_angle_fallback},
      {"violations", &raw.violations},     {"rejected", &raw.rejected}};
  for (const auto& [name, values] : maps)
    if (!values->empty()) send_review(context, std::string(name) + ": " + map_entries(*values));
  if (raw.input_queue_delay)
    send_review(context,
                fmt::format("input queue delay: n={} p50={} max={} ticks", raw.input_queue_delay->samples,
                            raw.input_queue_delay->p50, raw.input_queue_delay->max));
}

}  // namespace

// Does no sorting: it keeps the order it is given, so the "top" in the heading holds only if the
// caller passes the reports with the highest scores first.
std::vector<std::string> acreport_overview_lines(const std::vector<SuspicionReport>& reports) {
  std::vector<const SuspicionReport*> suspects;
  // Collects pointers into reports, used only within this call. A score of exactly 0 leaves the
  // player out of the list but still in the human total.
  for (const SuspicionReport& report : reports)
    if (report.score > 0) suspects.push_back(&report);
  if (suspects.empty())
    return {fmt::format("AC: no suspicious players ({} humans analysed).", reports.size())};
  std::vector<std::string> lines{
      fmt::format("AC top {} of {} humans:", std::min(REVIEW_TOP, suspects.size()), reports.size())};
  // Stops at the shorter of the list and REVIEW_TOP, matching the count in the heading.
  for (std::size_t i = 0; i < suspects.size() && i < REVIEW_TOP; ++i) {
    const SuspicionReport& report = *suspects[i];
    std::string checks;
    for (const SuspicionReason& reason : report.reasons)
      checks += (checks.empty() ? "" : ", ") + reason.check;
    // Flagged players start with "!", the rest with a space so that the columns line up. Only the
    // check names appear; their details are in the single-player report.
    lines.push_back(fmt::format("{}#{} {} score {:.2f}: {}", report.flagged ? "!" : " ", report.player_id,
                                report.name, report.score, checks));
  }
  return lines;
}

// Fills each line greedily and breaks at the last space that fits. At width 8, "aaa bbb ccc" gives
// "aaa bbb" and "ccc". The width must be at least 1, since each pass has to consume some text for
// the loop to end.
std::vector<std::string> wrap_review_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Widths are in characters: find the byte where the width-th one ends.
    std::string_view head = cut_code_points(rest, width);
    // An equal size means nothing was cut off, so the remainder fits on one last line.
    if (head.size() == rest.size()) {
      lines.emplace_back(rest);
      break;
    }
    // Looks for a space only inside the piece that fits, so a word ending exactly at the limit
    // still moves down: at width 7, "aaa bbb ccc" gives "aaa" and "bbb ccc".
    const std::size_t space = head.rfind(' ');
    // With no space to break at, a long word is split at the width. A space at index 0 counts as
    // none, because cutting there would consume nothing and loop forever.
    const std::size_t cut = space == std::string_view::npos || space == 0 ? head.size() : space;
    lines.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    // Drops all blanks at the break, line breaks included, so the next line starts with a visible
    // character and trailing blanks add no empty line.
    const std::size_t next = rest.find_first_not_of(REVIEW_BLANKS);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return lines;
}

// The two team commands use captureless lambdas to bind their rule, since a handler receives only
// the context. Their usage texts also stand in the TeamRule constants, so a change to one needs
// the same change in the other.
void register_review_commands(CommandRegistry& registry) {
  register_command("acreport",
                   {.admin_only = true,
                    .usage = "/acreport [player]",
                    .description = "Anti-cheat suspicion scores (detection only)"},
                   anticheat_report, registry);
  register_command("acstats",
                   {.admin_only = true,
                    .usage = "/acstats <player>",
                    .description = "Raw anti-cheat counters for a player"},
                   anticheat_stats, registry);
  register_command(
      "lockscore",
      {.admin_only = true,
       .usage = "/lockscore <1|2|all> [on|off]",
       .description = "Freeze a team's score (TeamLockScore)"},
      [](CommandContext& context) { apply_team_rule(context, LOCK_SCORE_RULE); }, registry);
  register_command(
      "infiniteblocks",
      {.aliases = {"infblocks"},
       .admin_only = true,
       .usage = "/infiniteblocks <1|2|all> [on|off]",
       .description = "Give a team an unlimited block wallet (TeamInfiniteBlocks)"},
      [](CommandContext& context) { apply_team_rule(context, INFINITE_BLOCKS_RULE); }, registry);
}

}  // namespace tf
