#pragma once

// The private welcome a client gets once it is in game: the configured
// greeting and then the message of the day, as bounded, printable lines.
// Building the lines is pure; sending them belongs to the connection.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

struct ServerConfig;
struct BuildInfo;

inline constexpr std::size_t MAX_MESSAGE_BYTES = 90;
inline constexpr std::size_t MAX_JOIN_LINES = 8;

// The line with every unprintable character dropped (all of Other and
// Separator but the ASCII space), surrounding white space stripped, cut to
// 90 UTF-8 bytes without splitting a character.
std::string make_safe_line(std::string_view line);

// The lines to send: the greeting, then each message-of-the-day entry, each
// split into lines with {player}, {release} and {build_date} expanded; empty
// lines are skipped and at most 8 are returned.
std::vector<std::string> join_message_lines(std::string_view greeting, std::span<const std::string> motd,
                                            std::string_view player_name, const BuildInfo& build);
std::vector<std::string> join_message_lines(const ServerConfig& config, std::string_view player_name,
                                            const BuildInfo& build);
// With the process's own build information.
std::vector<std::string> join_message_lines(const ServerConfig& config, std::string_view player_name);

}  // namespace tf
