#pragma once

// The game modes and maps the Host page and the console palette offer: the
// lobby's mode presets, the installed maps, each mode's retail playlist
// narrowed to what is installed, custom maps tagged for a mode, readable map
// titles and the player-count choices.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf::host {

// The codes the server's mode registry accepts, in the palette's order.
inline constexpr std::array<std::string_view, 11> REGISTERED_MODE_CODES = {
    "tdm", "ctf", "cctf", "zom", "vip", "mh", "tc", "dia", "dem", "oc", "arena"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DIFFICULTIES = {
    {{"casual", "Casual"}, {"normal", "Normal"}, {"hard", "Hard"}, {"mixed", "Mixed"}}};

struct ModeChoice {
  std::string code;
  std::string title;
  int default_minutes = 0;

  bool operator==(const ModeChoice&) const = default;
};

// The ten lobby modes in the stock menu order.
std::vector<ModeChoice> mode_choices();
// The lobby title of a code (compared in lower case); "Arena"; else the code in capitals.
std::string mode_title(std::string_view code);

// The stems of the regular files directly in the folder whose extension is
// exactly ".vxl", sorted case-insensitively; empty when it cannot be read.
std::vector<std::string> available_maps(const std::filesystem::path& maps_dir);
// The installed maps of the mode's retail playlist (or its lobby preset), in
// that order, then the installed custom maps tagged for the mode.
std::vector<std::string> mode_pool(const std::filesystem::path& maps_dir, std::string_view mode);
// The custom maps whose sidecar tags list the mode, sorted case-insensitively.
std::vector<std::string> custom_maps_for_mode(const std::filesystem::path& maps_dir, std::string_view mode);

// "OldTown2" reads "Old Town 2", "XYZFort" "XYZ Fort", "my_map" "my map".
std::string map_title(std::string_view name);

// The lobby's player counts 2..24, then 32 for Classic CTF.
std::vector<int> player_count_options();

}  // namespace tf::host
