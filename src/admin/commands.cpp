/*
 * Turns a typed slash line into a handler call and a reply. register_command builds one shared
 * record per command and files it under its name and aliases; handle_command later takes the first
 * word, finds the record, checks the admin right, runs the handler and logs the use. Entering and
 * finding both fold keys through lower_ascii, so the two have to change together. The registry
 * must be filled before lines are dispatched, or each command is answered as unknown.
 */
#include "admin/commands.h"

#include "admin/command_families.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "base/client_text.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/packets.h"

namespace tf {
namespace {

Logger& command_log() {
  static Logger& logger = get_logger("admin.commands");
  return logger;
}

constexpr std::string_view COMMAND_WHITESPACE = " \t\n\r\f\v";
constexpr std::string_view REDACTED_ARGUMENTS = "<redacted>";
constexpr int COMMAND_REPLY_SENDER_ID = 255;

// Folds A-Z only, whatever the locale; other bytes pass unchanged, so multi-byte UTF-8 characters
// stay whole.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Runs of whitespace count as one break and the ends yield no empty words: " bob  10 " gives "bob"
// and "10", and blank text gives an empty list.
std::vector<std::string> split_on_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = text.find_first_not_of(COMMAND_WHITESPACE);
  while (at != std::string_view::npos) {
    const std::size_t end = text.find_first_of(COMMAND_WHITESPACE, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(COMMAND_WHITESPACE, end);
  }
  return words;
}

}  // namespace

bool is_credential_command(std::string_view canonical_name) {
  return std::find(std::begin(CREDENTIAL_COMMANDS), std::end(CREDENTIAL_COMMANDS), canonical_name) !=
         std::end(CREDENTIAL_COMMANDS);
}

void CommandRegistry::add(std::shared_ptr<const Command> command) {
  // Assigning over an existing key keeps its place in the order. Aliases of a replaced command
  // that the new one doesn't list still lead to the old record.
  entries_.insert_or_assign(lower_ascii(command->name), command);
  for (const std::string& alias : command->aliases) entries_.insert_or_assign(lower_ascii(alias), command);
}

// The pointer is borrowed: it lasts only while some registry entry, or another owner, holds the
// record.
const Command* CommandRegistry::find(std::string_view name) const {
  auto found = entries_.find(lower_ascii(name));
  return found == entries_.end() ? nullptr : found->second.get();
}

std::vector<const Command*> CommandRegistry::all() const {
  std::vector<const Command*> out;
  // These views point into the records' own names, which the entries keep alive during the loop. A
  // command "kick" with alias "k" has two entries but is listed once, at the earlier one.
  std::vector<std::string_view> seen;
  for (const auto& [key, command] : entries_) {
    if (std::find(seen.begin(), seen.end(), command->name) != seen.end()) continue;
    seen.push_back(command->name);
    out.push_back(command.get());
  }
  return out;
}

CommandRegistry& command_registry() {
  static CommandRegistry registry;
  return registry;
}

CommandHandler register_command(std::string name, CommandOptions options, CommandHandler handler,
                                CommandRegistry& registry) {
  auto command = std::make_shared<Command>();
  command->name = std::move(name);
  // Copied, not moved, because the same handler is returned at the end.
  command->handler = handler;
  command->aliases = std::move(options.aliases);
  command->admin_only = options.admin_only;
  command->usage = std::move(options.usage);
  command->description = std::move(options.description);
  command->hidden = options.hidden;
  registry.add(std::move(command));
  return handler;
}

void register_all_commands(CommandRegistry& registry) {
  // This order is the order of /help.
  register_admin_commands(registry);
  register_player_commands(registry);
  register_server_commands(registry);
  register_review_commands(registry);
}

const Command* get_command(std::string_view name, const CommandRegistry& registry) {
  return registry.find(name);
}

std::vector<const Command*> get_all_commands(const CommandRegistry& registry) {
  return registry.all();
}

void handle_command(TumbleforgeServer& server, Player& player, std::string_view message,
                    const CommandRegistry& registry) {
  message = cut_utf8_bytes(message, MAX_COMMAND_LINE_BYTES);
  const std::size_t word_start = message.find_first_not_of(COMMAND_WHITESPACE);
  if (word_start == std::string_view::npos) return;
  const std::size_t word_end = message.find_first_of(COMMAND_WHITESPACE, word_start);
  // Without whitespace after the word, word_end is npos and the count is oversized; substr clamps
  // it to the end, so "  help" still gives "help".
  const std::string cmd_name = lower_ascii(message.substr(word_start, word_end - word_start));
  std::string_view remainder;
  if (word_end != std::string_view::npos) {
    const std::size_t args_start = message.find_first_not_of(COMMAND_WHITESPACE, word_end);
    if (args_start != std::string_view::npos) remainder = message.substr(args_start);
  }

  const Command* command = registry.find(cmd_name);
  if (command == nullptr) {
    send_message(server, player, std::string(UNKNOWN_COMMAND_REPLY) + cmd_name);
    return;
  }
  if (command->admin_only && !player.admin) {
    send_message(server, player, NO_PERMISSION_REPLY);
    return;
  }

  // An admin's lines are all kept; anyone else's are limited like every line a client sets off.
  const auto admit_line = [&player](std::string_view kind) -> std::optional<long long> {
    // Zero is still an engaged optional, so the line is written; an empty optional drops the log
    // line but not the reply.
    if (player.admin) return 0;
    return player.admit_client_log(kind);
  };
  CommandContext context{server, player, split_on_whitespace(remainder), std::string(remainder)};
  // The command may replace itself in the registry while it runs.
  const CommandHandler handler = command->handler;
  // Worked out before the handler runs, since replacing the command may free the record `command`
  // points to. The canonical name is tested, so a secret typed after an alias is redacted too.
  const bool credential = is_credential_command(command->name);
  try {
    handler(context);
  } catch (const std::exception& error) {
    if (const auto held = admit_line("Command error")) {
      command_log().error("Command error: {} - {}{}", log_text(cmd_name), escape_control(error.what()),
                          held_back_note(*held));
    }
    send_message(server, player, COMMAND_FAILED_REPLY);
    return;
  } catch (...) {
    if (const auto held = admit_line("Command error"))
      command_log().error("Command error: {} - {}{}", log_text(cmd_name), "unknown error",
                          held_back_note(*held));
    send_message(server, player, COMMAND_FAILED_REPLY);
    return;
  }
  // Reached only when the handler returned normally. admit_line reads player.admin now, so a right
  // the handler just granted already counts.
  if (server.config.log_commands) {
    if (const auto held = admit_line("Command")) {
      command_log().info("Command: {} used /{} {}{}", log_text(player.name), log_text(cmd_name),
                         credential ? std::string(REDACTED_ARGUMENTS) : log_text(remainder),
                         held_back_note(*held));
    }
  }
}

void send_message(TumbleforgeServer&, Player& player, std::string_view message) {
  // The operator console has no connection but takes the reply.
  if (player.connection == nullptr && !player.takes_replies_without_connection()) return;
  protocol::ChatMessage chat;
  chat.player_id = COMMAND_REPLY_SENDER_ID;
  chat.chat_type = CHAT_SYSTEM;
  chat.value = resolve_freeform_variables(message);
  player.send(chat.generate(), true);
}

}  // namespace tf
