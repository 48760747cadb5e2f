#pragma once

// Checks the configuration loader shares with other subsystems: the
// construct table of [lobby] map_prefabs, service URLs, map names, tokens.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/client_text.h"
#include "runtime/config_value.h"

namespace tf {

std::string trim_ascii_space(std::string_view text);
std::string ascii_lower(std::string_view text);

// The map name a rotation entry names: trimmed, the stem of its last path
// component ("maps/Foo.vxl" gives "Foo"); nullopt when nothing usable is left.
std::optional<std::string> map_rotation_stem(std::string_view entry);

// Whether a URL may reach a service: https anywhere, or plain http only to
// this machine (localhost, 127.0.0.1, [::1]); never with user information.
// `origin_only` also refuses a query or fragment.
bool allowed_service_url(std::string_view url, bool origin_only);

// A short token for the Steam and community adverts: at most 31 ASCII
// letters, digits, "_", "." or "-". The problem, or nullopt when fine.
enum class TokenProblem { too_long, bad_character };
std::optional<TokenProblem> advert_token_problem(std::string_view token);

namespace map_prefabs {

inline constexpr size_t MAX_MAP_PREFABS = 8;

// Validates the [lobby] map_prefabs table: map name -> construct names, in
// file order, repeats (ignoring case) dropped. Throws ConfigError.
std::vector<std::pair<std::string, std::vector<std::string>>> normalize_table(const ConfigValue& table);

}  // namespace map_prefabs

}  // namespace tf
