#pragma once

// The canonical mode codes the bot worker plans with, whatever spelling a
// mode object, a configuration or an operator used.

#include <string>
#include <string_view>

namespace tf::bots {

// Lower-cased, hyphens taken as blanks, the words between runs of blanks
// joined by one underscore, then known aliases mapped to their codes ("zombies" -> "zom",
// "team_deathmatch" -> "tdm", ...); any other text stays as normalised.
std::string canonical_mode_id(std::string_view text);

}  // namespace tf::bots
