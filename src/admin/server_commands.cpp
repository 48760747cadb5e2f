// The server-management commands besides the match transitions: live netcode
// tuning, forcing the end of a round, announcements, fog, the round clock,
// a forced team balance and the server-owned bot population.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "admin/command_families.h"
#include "admin/commands.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/saturating.h"
#include "bots/runtime/bot_services.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/text_forms.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/player_services.h"
#include "protocol/conversions.h"
#include "protocol/packets.h"
#include "runtime/config.h"

namespace tf {
namespace {

// Chat commands here turn typed words into changes on the running server, reached through the
// CommandContext: its config, its current mode, its fog colour and its bot director. Handlers
// check their arguments, answer the caller with one line and return early on a bad value. Integers
// are read through server_command_int, so blanks, signs and range are treated alike everywhere.
// The /bots command is a small dispatcher of its own: status only reads, while the other
// subcommands first make sure that a director exists and then work on it and on the bot settings.
// Registration at the bottom ties the handlers to their names.
constexpr std::string_view NETCODE_USAGE = "usage: /netcode selfrow on|off offset <n> interval <n>";
// Counts towards the announcement limit: its 9 characters leave MAX_ANNOUNCEMENT_LENGTH - 9 for
// the message itself.
constexpr std::string_view SERVER_ANNOUNCEMENT_PREFIX = "[SERVER] ";
// The most bots one /bots add can ask for. A larger number is lowered to this, not refused.
constexpr int BOTS_ADD_LIMIT = 12;
constexpr std::size_t BOTS_DEBUG_LINE_CHARACTERS = 240;

std::string server_command_lower(std::string_view text) {
  return text_forms::lower(text);
}

// An integer as the commands read one (surrounding blanks and one sign
// allowed), within the range of `int`.
std::optional<int> server_command_int(std::string_view text) {
  // Parses into 64 bits first and checks the range before narrowing, so "3000000000" is rejected
  // instead of turning into some other int.
  const std::optional<std::int64_t> parsed = text_forms::parse_int(text_forms::strip(text));
  if (!parsed || *parsed < std::numeric_limits<int>::min() || *parsed > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*parsed);
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 is counted and A9 is skipped, which gives 1.
std::size_t announcement_characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const char* python_bool(bool value) {
  return value ? "True" : "False";
}

// Sends the refusal itself, so a caller that gets true should just return without a second
// message.
bool refused_in_single_purpose_session(CommandContext& ctx) {
  if (ctx.server.config.ugc_runtime) {
    send_message(ctx.server, ctx.player, "Not available in the Map Creator session.");
    return true;
  }
  if (ctx.server.config.tutorial_runtime) {
    send_message(ctx.server, ctx.player, "Not available in the Tutorial.");
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ /netcode

std::string netcode_values(const ServerConfig& config) {
  return fmt::format("selfrow={} offset={} interval={}", python_bool(config.worldupdate_include_self),
                     config.worldupdate_loop_offset, config.worldupdate_self_row_interval);
}

// Each pair applies as soon as it is read: a fault later in the line keeps
// what came before it.
void netcode_command(CommandContext& ctx) {
  // A reference to the live config, not a copy, so each assignment below acts on the running
  // server.
  ServerConfig& config = ctx.server.config;
  if (ctx.args.empty()) {
    send_message(ctx.server, ctx.player, netcode_values(config));
    return;
  }
  // Walks the words in pairs, the key at i and its value at i + 1. "/netcode offset 3 interval 0"
  // stores offset 3 and then interval 1, because the interval has a floor of 1.
  for (std::size_t i = 0; i < ctx.args.size(); i += 2) {
    const std::string key = server_command_lower(ctx.args[i]);
    const bool switch_key = key == "selfrow" || key == "self";
    // The key is checked before its value is looked for, so a mistyped last word is named in the
    // reply instead of drawing the general usage line.
    if (!switch_key && key != "offset" && key != "interval") {
      send_message(ctx.server, ctx.player, "unknown key: " + key);
      return;
    }
    if (i + 1 >= ctx.args.size()) {
      send_message(ctx.server, ctx.player, NETCODE_USAGE);
      return;
    }
    const std::string& value = ctx.args[i + 1];
    if (switch_key) {
      const std::string lowered = server_command_lower(value);
      // Only on, true and 1 switch it on. Any other word switches it off without a usage reply.
      config.worldupdate_include_self = lowered == "on" || lowered == "true" || lowered == "1";
      continue;
    }
    const std::optional<int> number = server_command_int(value);
    if (!number) {
      send_message(ctx.server, ctx.player, NETCODE_USAGE);
      return;
    }
    if (key == "offset") {
      config.worldupdate_loop_offset = *number;
    } else {
      // Raises zero and negative intervals to 1, while the offset above is stored as typed,
      // negative values included.
      config.worldupdate_self_row_interval = std::max(1, *number);
    }
  }
  // Reached only when every pair was accepted; the early returns have already sent their own
  // reply. It prints the stored values, so a raised interval shows as it really is.
  send_message(ctx.server, ctx.player, "netcode -> " + netcode_values(config));
}

// ------------------------------------------------------------------ /endround, /say, /fog, /time

void endround_command(CommandContext& ctx) {
  if (refused_in_single_purpose_session(ctx)) return;
  BaseMode* mode = ctx.server.mode.get();
  // The ended flag is tested as well as the pointer, so a round that is already over is not ended
  // a second time.
  if (mode == nullptr || mode->ended) {
    send_message(ctx.server, ctx.player, "No active round to end.");
    return;
  }
  // An absent or unreadable team leaves this empty, and an empty optional equals neither 1 nor 2.
  // So a bare /endround, "/endround 3" and "/endround blue" all end the round by time.
  const std::optional<int> team = ctx.args.empty() ? std::nullopt : server_command_int(ctx.args.front());
  if (team == 1 || team == 2) {
    // The typed 1 or 2 is mapped to the team constants and not passed on as a team id.
    mode->_end_by_score(*team == 1 ? TEAM1 : TEAM2);
  } else {
    mode->_end_by_time();
  }
}

void say_command(CommandContext& ctx) {
  // Takes the raw text, not the split words, so the spacing inside the message is kept.
  const std::string_view message = text_forms::strip(ctx.raw_args);
  if (message.empty()) {
    send_message(ctx.server, ctx.player, "Usage: /say <message>");
    return;
  }
  const std::string too_long =
      fmt::format("Announcement is too long (max {} characters)", MAX_ANNOUNCEMENT_LENGTH);
  const std::string line = std::string(SERVER_ANNOUNCEMENT_PREFIX) + std::string(message);
  // Measures the prefixed line in characters, not bytes, so accented text is not cut short of the
  // limit.
  if (announcement_characters(line) > MAX_ANNOUNCEMENT_LENGTH) {
    send_message(ctx.server, ctx.player, too_long);
    return;
  }
  try {
    ctx.server.broadcast_message(line);
  } catch (const std::invalid_argument&) {
    // Team words resolved to their names made the line too long.
    send_message(ctx.server, ctx.player, too_long);
  }
}

// All three values are parsed and range-checked before anything is sent or stored, so a bad one
// leaves the current fog as it was.
void fog_command(CommandContext& ctx) {
  if (ctx.args.size() != 3) {
    send_message(ctx.server, ctx.player, "Usage: /fog <r> <g> <b>");
    return;
  }
  std::array<int, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<int> value = server_command_int(ctx.args[i]);
    if (!value) {
      send_message(ctx.server, ctx.player, "Invalid RGB values");
      return;
    }
    rgb[i] = *value;
  }
  // Must come before the packing below, where a value over 255 would spill into the neighbouring
  // channel.
  if (std::any_of(rgb.begin(), rgb.end(), [](int value) { return value < 0 || value > 255; })) {
    send_message(ctx.server, ctx.player, "RGB values must be in range 0-255");
    return;
  }
  protocol::FogColor packet;
  // Packs the channels as 0xRRGGBB: (255, 128, 0) becomes 16711680 + 32768 + 0 = 16744448, or
  // 0xFF8000.
  packet.color = protocol::unpack_color(static_cast<std::uint32_t>(rgb[0] * 65536 + rgb[1] * 256 + rgb[2]));
  ctx.server.broadcast(packet.generate());
  // The packet carries the colour to the clients, while this keeps it in the server's own state.
  ctx.server.fog_color_override = Rgb{rgb[0], rgb[1], rgb[2]};
  send_message(ctx.server, ctx.player, fmt::format("Fog color set to ({}, {}, {})", rgb[0], rgb[1], rgb[2]));
}

void time_command(CommandContext& ctx) {
  BaseMode* mode = ctx.server.mode.get();
  if (mode == nullptr) {
    send_message(ctx.server, ctx.player, "No active game mode");
    return;
  }
  if (!ctx.args.empty()) {
    const std::optional<int> seconds = server_command_int(ctx.args.front());
    // Zero passes this check on purpose, since it has its own meaning as a limit; only negative or
    // unreadable values are refused.
    if (!seconds || *seconds < 0) {
      send_message(ctx.server, ctx.player, "Invalid time value");
      return;
    }
    // A limit of 0 is no limit at all.
    mode->time_limit = *seconds;
    // The start and the elapsed time are reset with the limit so that the new value counts from
    // now. With 400 seconds already played, a new limit of 300 would otherwise leave 300 - 400,
    // which is no time at all.
    mode->start_time = ctx.server.clock.wall();
    mode->elapsed_time = 0.0;
    send_message(ctx.server, ctx.player, fmt::format("Time remaining set to {} seconds", *seconds));
    return;
  }
  // The lower bound keeps an overrun round from showing a negative time. A limit of 600 with 475
  // elapsed leaves 125, shown as 2:05.
  const long long remaining =
      std::max(0LL, saturating_cast<long long>(mode->time_limit - mode->elapsed_time));
  send_message(ctx.server, ctx.player,
               fmt::format("Time remaining: {}:{:02d}", remaining / 60, remaining % 60));
}

// ------------------------------------------------------------------ /balance

int playable_team_gap(const TumbleforgeServer& server) {
  // Holds the counts in a non-const map because operator[] adds a missing team with 0, so an empty
  // team counts as no players. Sides of 5 and 2 give a gap of 3.
  std::map<int, int> counts = team_counts(server);
  return std::abs(counts[TEAM1] - counts[TEAM2]);
}

void balance_command(CommandContext& ctx) {
  if (!ctx.server.team_balance) {
    send_message(ctx.server, ctx.player, "Team balancing is unavailable");
    return;
  }
  // A gap of 1 counts as balanced, because an odd number of players cannot be split more evenly.
  if (playable_team_gap(ctx.server) <= 1) {
    send_message(ctx.server, ctx.player, "Teams are already balanced");
    return;
  }
  const int moved = ctx.server.team_balance->force_balance();
  // Counted again after the move, since force_balance may move fewer players than needed. From 6
  // against 2, one move gives 5 against 3, and the reply adds that the teams are still 2 apart.
  const int remaining = playable_team_gap(ctx.server);
  std::string reply = fmt::format("Teams balanced: {} player(s) moved", moved);
  if (remaining > 1)
    reply +=
        fmt::format("; still {} apart (live, carrying or mode-locked players are never moved)", remaining);
  send_message(ctx.server, ctx.player, reply);
}

// ------------------------------------------------------------------ /bots

void bots_status(CommandContext& ctx) {
  // Reads the pointer directly instead of calling ensure_bot_director, so asking for the status
  // never starts a director.
  BotDirector* director = ctx.server.bots.get();
  if (director == nullptr) {
    send_message(ctx.server, ctx.player, "Bots disabled (0 active)");
    return;
  }
  const auto status = director->status();
  send_message(
      ctx.server, ctx.player,
      fmt::format("Bots={} worker={} pid={} recycles={} crashes={} stalls={} silence={:.1f}s frames={} "
                  "intents={} terrain={}",
                  director->bots.size(), status.running ? "up" : "down",
                  status.process_id ? std::to_string(*status.process_id) : std::string("-"),
                  status.planned_recycles, status.crash_restarts, status.stalled_restarts,
                  status.intent_silence_seconds, status.queued_frames, status.queued_intents,
                  status.pending_terrain_cells));
}

// Every subcommand but status runs on a director; an empty one is started
// when there is none, even for a call that turns out malformed.
BotDirector& ensure_bot_director(TumbleforgeServer& server) {
  // The server owns the director, and the returned reference lasts only as long as server.bots
  // holds it. The config flag is set here too, so that the settings agree with a director started
  // by command.
  if (!server.bots) {
    server.bots = std::make_unique<BotDirector>(server);
    server.bots->start(0);
    server.config.bots.enabled = true;
  }
  return *server.bots;
}

void bots_fill(CommandContext& ctx, BotDirector& director) {
  if (ctx.args.size() != 2) {
    send_message(ctx.server, ctx.player, "Usage: /bots fill <count>");
    return;
  }
  // The count is read before the population settings are touched, so a bad number leaves them
  // unchanged.
  const std::optional<int> count = server_command_int(ctx.args[1]);
  if (!count) {
    send_message(ctx.server, ctx.player, "Bot fill count must be an integer");
    return;
  }
  BotConfig& bots = ctx.server.config.bots;
  // Clamps the target to the player limit: with 24 slots, 100 becomes 24 and -5 becomes 0. The
  // inner max keeps the upper bound from falling below the lower one, which std::clamp does not
  // allow.
  const int target = std::clamp(*count, 0, std::max(0, ctx.server.config.max_players));
  bots.population_mode = "backfill";
  bots.fill_target = target;
  // Only ever raises the cap, so a smaller fill target leaves an earlier, higher cap in place.
  bots.max_bots = std::max(bots.max_bots, target);
  // The handler adds and removes no bots itself; it stores the target and then asks the director
  // to look at the population again.
  director.request_population_refresh();
  send_message(ctx.server, ctx.player, fmt::format("Bot backfill target set to {}", target));
}

void bots_add(CommandContext& ctx, BotDirector& director) {
  if (ctx.args.size() < 2) {
    send_message(ctx.server, ctx.player, "Usage: /bots add <count> [team]");
    return;
  }
  const std::optional<int> parsed = server_command_int(ctx.args[1]);
  if (!parsed) {
    send_message(ctx.server, ctx.player, "Bot add count must be an integer");
    return;
  }
  // A negative count becomes 0 and goes on to a normal reply about no bots, while 50 becomes 12.
  const int count = std::clamp(*parsed, 0, BOTS_ADD_LIMIT);
  int team = BOT_TEAM_ANY;
  // The team word is settled before any setting changes, so an unknown team leaves the population
  // mode and the cap alone. Without the word, the bots are added with BOT_TEAM_ANY.
  if (ctx.args.size() > 2) {
    const std::string word = server_command_lower(ctx.args[2]);
    if (word == "1" || word == "team1" || word == "blue") {
      team = TEAM1;
    } else if (word == "2" || word == "team2" || word == "green") {
      team = TEAM2;
    } else {
      send_message(ctx.server, ctx.player, "Team must be 1/blue or 2/green");
      return;
    }
  }
  BotConfig& bots = ctx.server.config.bots;
  bots.population_mode = "admin";
  // Raised before any bot is added, so the cap has room for them: a roster of 10 and a request for
  // 4 need at least 14. A higher cap stays.
  bots.max_bots = std::max(bots.max_bots, director.roster_size() + count);
  if (director.transition_under_way()) {
    // As outside a change, only free slots take a bot: the kept clients hold
    // theirs, and the old roster rejoins before the bots asked for now.
    const int rejoining = director.roster_size() - static_cast<int>(director.bots.size());
    // With a roster of 8 of whom 3 are present, 5 are still to rejoin; 7 free slots then leave
    // room for 2, so a request for 4 is cut to 2. The max turns a shortage of slots into 0 instead
    // of a negative count.
    const int room = std::max(0, ctx.server.free_player_slots() - rejoining);
    // The reply uses the number the director returns, not the number asked for.
    const int waiting = director.join_after_transition(std::min(count, room), team);
    send_message(ctx.server, ctx.player,
                 fmt::format("{} bot(s) will join once the map change ends", waiting));
    return;
  }
  int added = 0;
  for (int i = 0; i < count; ++i) {
    // Stops at the first bot that cannot be added, so the reply gives the bots really created,
    // which may be fewer than asked for.
    if (director.add_bot(team) == nullptr) break;
    ++added;
  }
  send_message(ctx.server, ctx.player, fmt::format("Added {} bot(s)", added));
}

void bots_remove(CommandContext& ctx, BotDirector& director) {
  if (ctx.args.size() != 2) {
    send_message(ctx.server, ctx.player, "Usage: /bots remove <count|name|all>");
    return;
  }
  // The old game's bots have left and the new game's have not joined yet:
  // there is nobody to remove, and the roster must not shrink unseen.
  if (director.transition_under_way()) {
    send_message(ctx.server, ctx.player, "Bots can be removed once the map change ends");
    return;
  }
  // Set before the word is examined, so the mode becomes "admin" even when no bot matches in the
  // end.
  ctx.server.config.bots.population_mode = "admin";
  const std::string& word = ctx.args[1];
  // The copied shared pointers also keep each bot alive while remove_bot works on a reference to
  // it.
  const std::vector<std::shared_ptr<Player>> roster = director.bots;  // remove_bot changes the list
  std::vector<std::shared_ptr<Player>> selected;
  if (server_command_lower(word) == "all") {
    selected = roster;
  } else if (const std::optional<int> count = server_command_int(word)) {
    // Takes bots from the front of the roster. With 3 bots, 5 is lowered to 3, and a negative
    // number removes none. A word that reads as an integer is always a count, never the start of a
    // name.
    const auto take = static_cast<std::size_t>(std::clamp(*count, 0, static_cast<int>(roster.size())));
    selected.assign(roster.begin(), roster.begin() + static_cast<std::ptrdiff_t>(take));
  } else {
    const std::string lowered = server_command_lower(word);
    const std::string& prefix = ctx.server.config.bots.name_prefix;
    // Lets the admin leave out the configured name prefix: with the prefix "Bot_", the word "gru"
    // also finds "Bot_Grumpy". It stays empty when no prefix is set, and the later check skips it
    // then, because every name starts with an empty string.
    const std::string prefixed = prefix.empty() ? std::string() : server_command_lower(prefix + word);
    for (const auto& bot : roster) {
      const std::string name = server_command_lower(bot->name);
      if (name.starts_with(lowered) || (!prefixed.empty() && name.starts_with(prefixed))) {
        selected.push_back(bot);
        // Only the first match is removed, even if several names begin with the same word.
        break;
      }
    }
  }
  int removed = 0;
  // A bot the director declines to remove is left out of the count, which is why the number can be
  // lower than the number selected.
  for (const auto& bot : selected) removed += director.remove_bot(*bot) ? 1 : 0;
  send_message(ctx.server, ctx.player,
               fmt::format("Removed {} bot(s); objective-protected bots were kept", removed));
}

void bots_difficulty(CommandContext& ctx) {
  // A missing or extra word leaves this empty, and an empty value fails the check below, so the
  // one usage reply covers both a wrong count and a wrong word.
  const std::string value = ctx.args.size() == 2 ? server_command_lower(ctx.args[1]) : std::string();
  if (value != "casual" && value != "normal" && value != "hard" && value != "mixed") {
    send_message(ctx.server, ctx.player, "Usage: /bots difficulty <casual|normal|hard|mixed>");
    return;
  }
  ctx.server.config.bots.difficulty = value;
  send_message(ctx.server, ctx.player, "Bot difficulty set to " + value + " for new profiles");
}

void bots_debug(CommandContext& ctx, BotDirector& director) {
  if (ctx.args.size() != 2) {
    send_message(ctx.server, ctx.player, "Usage: /bots debug <on|off|name>");
    return;
  }
  const std::string lowered = server_command_lower(ctx.args[1]);
  // These two words are taken as the switch before any name lookup, so a bot named "On" cannot be
  // looked up by its full name.
  if (lowered == "on" || lowered == "off") {
    ctx.server.config.bots.debug_visualization = lowered == "on";
    send_message(ctx.server, ctx.player,
                 std::string("Bot debug visualization ") + (lowered == "on" ? "enabled" : "disabled"));
    return;
  }
  // The lookup gets the word as typed, while the search for an exact name below compares lowercase
  // forms. An empty result covers two cases, which the reply names together.
  const std::vector<BotDebugRow> rows = director.debug_snapshot(ctx.args[1]);
  if (rows.empty()) {
    send_message(ctx.server, ctx.player, "Bot debug is disabled or no matching bot exists");
    return;
  }
  // The rows are every bot whose name begins with the word; a bot named
  // exactly so comes first, or "Grumpy" could never be asked for beside an
  // earlier "GrumpyWolf".
  const auto exact = std::find_if(rows.begin(), rows.end(),
                                  [&](const BotDebugRow& row) { return server_command_lower(row.name) == lowered; });
  // Without an exact match, the first row stands in for all the bots whose names begin with the
  // word.
  const BotDebugRow& row = exact != rows.end() ? *exact : rows.front();
  const std::string line = fmt::format("{} action={} edge={} goal={} path={}", row.name, row.action,
                                       row.affordance, row.goal.value_or("None"), row.path);
  // The path can make the line long, so it is cut to 240 characters. Cutting by characters keeps a
  // multi-byte one from being split.
  send_message(ctx.server, ctx.player, cut_code_points(line, BOTS_DEBUG_LINE_CHARACTERS));
}

// A bare /bots means status. Status is handled before ensure_bot_director so that it stays a pure
// read; the remaining words, unknown ones included, go past that call.
void bots_command(CommandContext& ctx) {
  const std::string sub = ctx.args.empty() ? std::string("status") : server_command_lower(ctx.args.front());
  if (sub == "status") return bots_status(ctx);
  BotDirector& director = ensure_bot_director(ctx.server);
  if (sub == "fill") return bots_fill(ctx, director);
  if (sub == "add") return bots_add(ctx, director);
  if (sub == "remove") return bots_remove(ctx, director);
  if (sub == "difficulty") return bots_difficulty(ctx);
  if (sub == "debug") return bots_debug(ctx, director);
  send_message(ctx.server, ctx.player, "Unknown /bots subcommand");
}

}  // namespace

// The ten server-management commands in their /help order; /map, /mode and
// /restart come from the match transition family.
void register_server_commands(CommandRegistry& registry) {
  register_command("netcode",
                   {.aliases = {"nc"},
                    .admin_only = true,
                    .usage = "/netcode [selfrow on|off] [offset <n>] [interval <n>]",
                    .description = "Live-tune WorldUpdate self-row reconciliation (no restart)"},
                   netcode_command, registry);
  // The place of this call among the others decides where its commands come in the order, right
  // after netcode, so moving it would reorder the list.
  register_transition_commands(registry);
  register_command("endround",
                   {.aliases = {"endgame", "forceend"},
                    .admin_only = true,
                    .usage = "/endround [team]",
                    .description = "Force the current round to end (victory audio → stats screen → restart)"},
                   endround_command, registry);
  register_command(
      "say", {.admin_only = true, .usage = "/say <message>", .description = "Send a server announcement"},
      say_command, registry);
  register_command("fog", {.admin_only = true, .usage = "/fog <r> <g> <b>", .description = "Set fog color"},
                   fog_command, registry);
  register_command(
      "time", {.admin_only = true, .usage = "/time [seconds]", .description = "Show or set remaining time"},
      time_command, registry);
  register_command("balance", {.admin_only = true, .usage = "/balance", .description = "Force team balance"},
                   balance_command, registry);
  // The usage text is two adjacent literals that the compiler joins, so the first must keep its
  // trailing space. New subcommands need an entry here as well as a branch in bots_command.
  register_command(
      "bots",
      {.admin_only = true,
       .usage = "/bots status|fill <count>|add <count> [team]|remove <count|name|all>|difficulty "
                "<casual|normal|hard|mixed>|debug <on|off|name>",
       .description = "Manage isolated server-owned bots"},
      bots_command, registry);
}

}  // namespace tf
