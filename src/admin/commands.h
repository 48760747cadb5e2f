#pragma once

// Slash commands: the shared Command and CommandContext records, the
// process-wide registry the command families fill at start-up, and the
// dispatcher that parses one command line, checks the admin right, runs the
// handler and answers every outcome to the one who typed it.
//
// Everything here runs on the gameplay thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class TumbleforgeServer;
class Player;

// The longest command line (without its slash) the dispatcher reads; a
// longer one is cut on a character boundary first, so a client cannot make
// the parser or a reply walk an arbitrarily long text.
inline constexpr std::size_t MAX_COMMAND_LINE_BYTES = 1024;

// Canonical names whose arguments are secrets and never reach the log.
inline constexpr std::string_view CREDENTIAL_COMMANDS[] = {"admin", "claimhost"};

// True for a canonical command name whose arguments are secrets.
bool is_credential_command(std::string_view canonical_name);

inline constexpr std::string_view UNKNOWN_COMMAND_REPLY = "Unknown command: /";
inline constexpr std::string_view NO_PERMISSION_REPLY = "You don't have permission to use this command.";
inline constexpr std::string_view COMMAND_FAILED_REPLY = "Command failed; see server log";

struct CommandContext {
  TumbleforgeServer& server;
  // Who typed the command. Handlers never assume a connection, a body or a
  // team: the operator console stands in for a player without any of them.
  Player& player;
  // The text after the command name split on runs of whitespace.
  std::vector<std::string> args;
  // The text after the command name and the whitespace that follows it,
  // inner and trailing whitespace kept.
  std::string raw_args;
};

// A command body runs to its end inside the packet drain; a command that has
// to wait for something starts its own task on the event loop.
using CommandHandler = std::function<void(CommandContext&)>;

struct Command {
  std::string name;  // lower case, as registered
  CommandHandler handler;
  std::vector<std::string> aliases;
  bool admin_only = false;
  std::string usage;
  std::string description;
  bool hidden = false;  // left out of the /help listing; still runs
};

struct CommandOptions {
  std::vector<std::string> aliases{};
  bool admin_only = false;
  std::string usage{};
  std::string description{};
  bool hidden = false;
};

// Lower-cased keys (each name and each alias) to their command, in the order
// they were entered. A later entry under an existing key replaces that key only.
class CommandRegistry {
 public:
  void add(std::shared_ptr<const Command> command);
  const Command* find(std::string_view name) const;
  // Every distinct command once (by name), in registration order.
  std::vector<const Command*> all() const;
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  tsl::ordered_map<std::string, std::shared_ptr<const Command>> entries_;
};

// The process-wide registry.
CommandRegistry& command_registry();

// Builds the command, enters it under its name and each alias and gives the
// handler back unchanged.
CommandHandler register_command(std::string name, CommandOptions options, CommandHandler handler,
                                CommandRegistry& registry = command_registry());

// Loads the command families into the registry; the server calls it at
// start-up. Loading again re-enters the same commands in the same places.
void register_all_commands(CommandRegistry& registry = command_registry());
void register_transition_commands(CommandRegistry& registry);
// The server-management family: /netcode, the transitions, /endround, /say,
// /fog, /time, /balance and /bots.
void register_server_commands(CommandRegistry& registry);

const Command* get_command(std::string_view name, const CommandRegistry& registry = command_registry());
std::vector<const Command*> get_all_commands(const CommandRegistry& registry = command_registry());

// Parses and runs one command line; `message` is the line without its
// leading slash. Every outcome is told to the player.
void handle_command(TumbleforgeServer& server, Player& player, std::string_view message,
                    const CommandRegistry& registry = command_registry());

// One system chat line to one player; a player without a connection (a
// server-owned bot) receives nothing.
void send_message(TumbleforgeServer& server, Player& player, std::string_view message);

}  // namespace tf
