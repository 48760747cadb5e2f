#include "bots/strategy/mode_identity.h"

#include <array>
#include <cctype>
#include <utility>

namespace tf::bots {
namespace {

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
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string canonical_mode_id(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      out.push_back('_');
    } else if (blank(c)) {
      if (i == 0 || !blank(text[i - 1])) out.push_back('_');
    } else {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  for (const auto& [alias, code] : MODE_ALIASES) {
    if (out == alias) return std::string(code);
  }
  return out;
}

}  // namespace tf::bots
