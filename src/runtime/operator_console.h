#pragma once

// The vocabulary of the operator console that a supervising process drives
// through the server's standard input ("command <text>" lines). The server's
// console channel and the desktop host both read it, so they always agree on
// what the console accepts.

#include <array>
#include <cstddef>
#include <string_view>

namespace tf {

// Longest command text in characters; a longer one is refused, never cut,
// so a cut-off command never runs.
inline constexpr std::size_t MAX_COMMAND_CHARS = 1024;

// The chat commands the console runs as its operator.
inline constexpr std::array<std::string_view, 22> CONSOLE_COMMANDS = {
    "ban",     "fog",     "god",      "map",      "say",       "bots",          "help",    "kick",
    "mode",    "mute",    "time",     "score",    "unmute",    "acstats",       "balance", "netcode",
    "players", "restart", "acreport", "endround", "lockscore", "infiniteblocks"};

// The commands the console answers itself.
inline constexpr std::array<std::string_view, 4> BUILTIN_COMMANDS = {"unban", "status", "banlist",
                                                                     "commands"};

}  // namespace tf
