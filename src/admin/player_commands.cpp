// The commands every player may use: /help, /kill, /team, /score, /players,
// /pm, /me, /ping and /stats.

#include <algorithm>

#include "admin/command_families.h"
#include "base/client_text.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/chat_handlers.h"
#include "session/class_handlers.h"
#include "session/connection.h"
#include "session/team_handlers.h"

namespace tf {
namespace {

// Chat command handlers plus the function that enters them in a registry. Each handler gets a
// CommandContext holding the server, the calling player and the arguments, checks its input first,
// and answers the caller with send_message; a refused command usually ends in one explanatory line
// and an early return. The handlers keep no state of their own: they read or change the server and
// player objects they are given. The small text helpers at the top normalise words and build lists
// for them.
constexpr std::string_view PLAYER_CMD_BLANKS = " \t\n\r\f\v";

// Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string player_cmd_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into `text`, so it must not outlive the caller's string.
std::string_view player_cmd_trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(PLAYER_CMD_BLANKS);
  // Text of blanks alone has no start; without this return, substr would be called with npos and
  // throw.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(PLAYER_CMD_BLANKS) - start + 1);
}

std::string command_list_line(const std::vector<const Command*>& commands) {
  std::string line;
  for (const Command* command : commands) {
    if (!line.empty()) line += ", ";
    line += "/" + command->name;
  }
  return line;
}

// With an argument it describes that one command; without one it lists the registry's commands by
// name. The `hidden` flag is tested only for the list.
void show_help(CommandContext& context, const CommandRegistry& registry) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  if (!context.args.empty()) {
    const Command* command = get_command(context.args[0], registry);
    if (command == nullptr) {
      send_message(server, player, "Unknown command: " + context.args[0]);
      return;
    }
    send_message(server, player, "/" + command->name + ": " + command->description);
    if (!command->usage.empty()) send_message(server, player, "Usage: " + command->usage);
    if (!command->aliases.empty()) {
      std::string aliases;
      for (const std::string& alias : command->aliases) aliases += (aliases.empty() ? "" : ", ") + alias;
      send_message(server, player, "Aliases: " + aliases);
    }
    return;
  }
  // One pass sorts the commands into two lists, so both keep the order get_all_commands gave. The
  // admin list is sent only to a player with the admin flag, and only when it has entries.
  std::vector<const Command*> everyone;
  std::vector<const Command*> admins;
  for (const Command* command : get_all_commands(registry)) {
    if (command->hidden) continue;
    (command->admin_only ? admins : everyone).push_back(command);
  }
  send_message(server, player, "Commands:");
  send_message(server, player, command_list_line(everyone));
  if (player.admin && !admins.empty()) {
    send_message(server, player, "Admin commands:");
    send_message(server, player, command_list_line(admins));
  }
}

void kill_self(CommandContext& context) {
  // A dead player has no life to end, so this check has to come before the call below.
  if (!context.player.alive) {
    send_message(context.server, context.player, "You're already dead!");
    return;
  }
  end_life_for_transition(context.server, context.player, KILL_CLASS_CHANGE);
}

// The digits are the internal team ids: "1" (neutral) is not a team to join.
std::optional<int> team_for_word(std::string_view word) {
  // Words are matched exactly and in lower case, so the caller folds its input first: "Team2"
  // becomes "team2" and gives TEAM2, while "team 2" or "1" gives nothing.
  struct TeamWord {
    std::string_view word;
    int team;
  };
  static constexpr TeamWord words[] = {{"team1", TEAM1},
                                       {"2", TEAM1},
                                       {"team2", TEAM2},
                                       {"3", TEAM2},
                                       {"spectator", TEAM_SPECTATOR},
                                       {"spec", TEAM_SPECTATOR},
                                       {"0", TEAM_SPECTATOR}};
  for (const TeamWord& entry : words)
    if (entry.word == word) return entry.team;
  return std::nullopt;
}

void join_team(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  Player& player = context.player;
  if (context.args.empty()) {
    send_message(server, player, "Usage: /team <team1|team2|spectator>");
    return;
  }
  const std::optional<int> team = team_for_word(player_cmd_lower(context.args[0]));
  if (!team) {
    send_message(server, player, "Invalid team. Use: team1, team2, or spectator");
    return;
  }
  // When change_team answers false nothing more is sent from here, so the player never reads a
  // confirmation of a change that did not happen.
  if (!change_team(server, player, *team, true)) return;
  // team_for_word yields just three values, so whatever is neither TEAM1 nor TEAM2 here is
  // TEAM_SPECTATOR. A team added to its table needs a branch here too.
  const char* joined = *team == TEAM1 ? "team 1" : *team == TEAM2 ? "team 2" : "the spectators";
  send_message(server, player, std::string("You joined ") + joined);
}

void show_scores(CommandContext& context) {
  for (const auto& [id, team] : context.server.teams) {
    send_message(context.server, context.player,
                 team->name + ": " + std::to_string(team->score) + " points (" +
                     std::to_string(team->player_count()) + " players)");
  }
}

void list_players(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  send_message(server, context.player,
               "Players (" + std::to_string(server.players.size()) + "/" +
                   std::to_string(server.config.max_players) + "):");
  for (const auto& [id, team] : server.teams) {
    // A team without players gets no line, though the header above still counts everyone on the
    // server.
    if (team->players.empty()) continue;
    std::string names;
    for (const Player* member : team->players) names += (names.empty() ? "" : ", ") + member->name;
    send_message(server, context.player, team->name + ": " + names);
  }
}

void private_message(CommandContext& context) {
  TumbleforgeServer& server = context.server;
  Player& sender = context.player;
  // Two arguments are the least that works: the recipient's name and one word of message.
  if (context.args.size() < 2) {
    send_message(server, sender, "Usage: /pm <player> <message>");
    return;
  }
  if (sender.muted) {
    send_message(server, sender, "You are muted.");
    return;
  }
  // The words after the name are joined again with single spaces: the arguments "bob", "hi",
  // "there" give "hi there".
  std::string joined;
  for (std::size_t i = 1; i < context.args.size(); ++i) joined += (i > 1 ? " " : "") + context.args[i];
  // The limit applies to the message alone; the "[PM from ...]" and "[PM to ...]" prefixes are
  // added after the cut and come on top of it.
  const std::string message(cut_code_points(joined, CHAT_MAX_LENGTH));
  Player* recipient = server.get_player_by_name(context.args[0]);
  if (recipient == nullptr) {
    send_message(server, sender, "Player not found: " + context.args[0]);
    return;
  }
  send_message(server, *recipient, "[PM from " + sender.name + "]: " + message);
  send_message(server, sender, "[PM to " + recipient->name + "]: " + message);
}

void emote(CommandContext& context) {
  // Uses the raw argument text rather than the split words, so blanks inside the action are kept
  // and just its ends are trimmed.
  const std::string_view action = player_cmd_trim(context.raw_args);
  // Unlike /pm, an empty action or a muted player gets no reply at all.
  if (action.empty() || context.player.muted) return;
  protocol::ChatMessage line;
  line.player_id = static_cast<std::uint8_t>(context.player.id);
  line.chat_type = static_cast<std::uint8_t>(CHAT_ALL);
  // The "* " marker counts towards CHAT_MAX_LENGTH here, as it is added before the cut. The
  // std::string is built in the same expression as the temporary text it is cut from, while that
  // text still exists.
  line.value = std::string(cut_code_points("* " + std::string(action), CHAT_MAX_LENGTH));
  _relay_chat(context.server, context.player, line.generate(), false);
}

void show_ping(CommandContext& context) {
  // Stays empty both without a connection and when the link has no statistics, so one reply covers
  // the two cases.
  std::optional<PeerStatsView> stats;
  if (context.player.connection != nullptr) stats = context.player.connection->link().peer_stats();
  if (!stats) {
    send_message(context.server, context.player, "Ping unavailable (no active connection).");
    return;
  }
  send_message(context.server, context.player, "Your ping: " + std::to_string(stats->round_trip_ms) + " ms");
}

void show_stats(CommandContext& context) {
  // The caller is the default target; a name replaces it, and the null test must come before the
  // target is read below.
  Player* target = &context.player;
  if (!context.args.empty()) {
    target = context.server.get_player_by_name(context.args[0]);
    if (target == nullptr) {
      send_message(context.server, context.player, "Player not found: " + context.args[0]);
      return;
    }
  }
  // Counting at least one death avoids a division by zero: 7 kills and 0 deaths show 7.00, 3 kills
  // and 2 deaths 1.50. The cast keeps the division from dropping the fraction.
  const double ratio = static_cast<double>(target->kills) / std::max(target->deaths, 1);
  send_message(context.server, context.player,
               fmt::format("{} - Kills: {}, Deaths: {}, K/D: {:.2f}", target->name, target->kills,
                           target->deaths, ratio));
}

}  // namespace

void register_player_commands(CommandRegistry& registry) {
  // The help handler captures the registry by reference and reads it when the command runs, so it
  // also lists commands registered later. The registry must therefore outlive the handler and stay
  // at the same address.
  register_command(
      "help",
      {.aliases = {"?", "commands"}, .usage = "/help [command]", .description = "Show available commands"},
      [&registry](CommandContext& context) { show_help(context, registry); }, registry);
  register_command("kill", {.aliases = {"suicide"}, .usage = "/kill", .description = "Kill yourself"},
                   kill_self, registry);
  register_command("team", {.usage = "/team <team1|team2|spectator>", .description = "Change your team"},
                   join_team, registry);
  register_command("score", {.aliases = {"scores"}, .usage = "/score", .description = "Show current scores"},
                   show_scores, registry);
  register_command("players",
                   {.aliases = {"who", "list"}, .usage = "/players", .description = "List all players"},
                   list_players, registry);
  register_command("pm",
                   {.aliases = {"msg", "whisper", "w"},
                    .usage = "/pm <player> <message>",
                    .description = "Send a private message"},
                   private_message, registry);
  register_command("me", {.usage = "/me <action>", .description = "Describe an action"}, emote, registry);
  register_command("ping", {.usage = "/ping", .description = "Show your ping"}, show_ping, registry);
  register_command("stats", {.usage = "/stats [player]", .description = "Show player stats"}, show_stats,
                   registry);
}

}  // namespace tf
