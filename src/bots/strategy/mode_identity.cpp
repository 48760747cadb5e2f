/*
 * Reduces differently spelt mode names to one code. The text is first normalised in a single pass
 * and then looked up in the alias table; text without an alias is returned in its normalised form.
 */
#include "bots/strategy/mode_identity.h"

#include <array>
#include <cctype>
#include <utility>

namespace tf::bots {
namespace {

// Keys must be written in normalised form, lower case with underscores, because the lookup runs
// after normalising.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> MODE_ALIASES = {{
    {"normal", "nor"},
    {"classic_ctf", "cctf"},
    {"classicctf", "cctf"},
    {"capture_the_flag", "ctf"},
    {"team_deathmatch", "tdm"},
    {"teamdeathmatch", "tdm"},
    {"zombie", "zom"},
    {"zombies", "zom"},
    {"multihill", "mh"},
    {"multi_hill", "mh"},
    {"demolition", "dem"},
    {"territory_control", "tc"},
    {"territorycontrol", "tc"},
    {"diamond", "dia"},
    {"diamond_mine", "dia"},
    {"diamondmine", "dia"},
    {"occupation", "oc"},
    {"tutorial", "tut"},
}};

bool blank(char c) {
  // The cast matters: isspace is undefined for negative char values other than EOF.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string canonical_mode_id(std::string_view text) {
  // Hyphens count as blanks; every run of blanks between words becomes one
  // underscore and blanks at either end vanish.
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (const char c : text) {
    if (c == '-' || blank(c)) {
      // A gap is noted only after some output and written only before the next character, which
      // drops blanks at both ends. " Team--Deathmatch " becomes "team_deathmatch" and then "tdm".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back('_');
    gap = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const auto& [alias, code] : MODE_ALIASES) {
    if (out == alias) return std::string(code);
  }
  return out;
}

}  // namespace tf::bots
