#pragma once

// Display names for joining humans and new bots. Two live characters with one
// name break the retail client (the second can capture the first client's
// link to its own character), so every name is made unique by its confusable
// skeleton before a roster packet carries it. Everything here is pure: the
// caller passes the names that are online.

#include <array>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tf {

inline constexpr std::size_t MAX_PLAYER_NAME_BYTES = 15;
inline constexpr std::string_view FALLBACK_NAME = "Player";

inline constexpr std::array<std::string_view, 24> RESERVED_NAMES = {
    "gm",        "op",        "dev",       "mod",        "vac",         "host",
    "mods",      "root",      "admin",     "owner",      "staff",       "steam",
    "sysop",     "admins",    "server",    "system",     "console",     "operator",
    "anticheat", "developer", "moderator", "gamemaster", "tumbleforge", "administrator"};

inline constexpr std::array<std::string_view, 17> RESERVED_TAGS = {
    "gm",    "op",     "adm",    "dev",     "mod",       "host",      "admin",       "owner",        "staff",
    "sysop", "server", "system", "console", "developer", "moderator", "tumbleforge", "administrator"};

// One online character as name allocation sees it; humans and bots alike.
struct OnlineName {
  std::string_view name;
  bool admin = false;
};

// The name for a joining human: safe, not posing as staff or as a bot, and
// unique by skeleton among `players` ("~N" appended on a collision).
std::string allocate_unique_player_name(std::string_view requested, std::span<const OnlineName> players,
                                        std::span<const std::string> extra_reserved = {},
                                        std::string_view bot_label = "");

// The name for a new bot: the label (at most 12 bytes, always whole) and then
// the base name, within 15 bytes; a collision shortens the base, never the label.
std::string allocate_bot_display_name(std::string_view base, std::string_view prefix,
                                      std::span<const OnlineName> players);

// The comparison key: two names with one skeleton may not be online together.
std::string name_skeleton(std::string_view name);

// Whether the name poses as the server, the console or staff.
bool is_reserved_name(std::string_view name, std::span<const std::string> extra_reserved = {});

// Whether a human name wears the server's bot label.
bool poses_as_bot(std::string_view name, std::string_view bot_label);

// A case-insensitive prefix match for operator look-ups by name. The empty
// query matches nobody: otherwise "/kick" with an empty name would hit the
// first player of the table.
bool name_matches_query(std::string_view name, std::string_view query);

// Logs "Renamed duplicate/unsafe player 'a' to 'b'" when the names differ,
// with every unprintable character of the client's text escaped; returns
// whether it logged.
bool log_player_rename(std::string_view requested, std::string_view allocated);

// The quoted form of client text for a log line: tf::log_repr, and beyond
// its escapes every character that shows as nothing or as a blank other than
// the space (format characters, unassigned and private code points, the
// other spaces) is escaped as \xNN, \uNNNN or \UNNNNNNNN, so a name can
// neither hide nor pose as another in a log line.
std::string quoted_client_text(std::string_view text);

// Internal steps, exposed for their tests.
std::string _truncate_utf8(std::string_view value, std::ptrdiff_t limit);
bool _is_invisible(char32_t character);
std::string _safe_base_name(std::string_view requested);
std::string _alnum_skeleton(std::string_view name);
std::string _fold_keep_separators(std::string_view text);
// `used` holds the skeletons of every online name.
std::string _unique_with_suffix(std::string_view head, std::string_view body,
                                const std::set<std::string>& used);

}  // namespace tf
