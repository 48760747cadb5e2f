#pragma once

// The Match Lobby's public hosting presets and choices, and the one colour
// convention of every server path: a colour is a packed 0xRRGGBB integer or
// an (r, g, b) triple, and every colour passes pack_rgb / unpack_rgb before
// it reaches a packet, so a map cell's top byte or an out-of-range channel
// never leaks onto the wire. The packet codec handles the client's byte
// order; callers never swap channels by hand.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tf {

// Player counts the lobby offers: 2 to 24 in steps of 2.
inline constexpr std::array<int, 12> LOBBY_MAX_PLAYER_OPTIONS = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24};
// Match lengths in minutes: 5 to 60 in steps of 5, then 90.
inline constexpr std::array<int, 13> LOBBY_MATCH_LENGTH_OPTIONS = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 90};

struct LobbyModeDefinition {
  std::string code;
  std::string title;
  double default_seconds = 0.0;
  std::vector<std::string> maps;  // stock map names, in the lobby's order
  std::vector<int> recommended_players;
  bool classic = false;
  bool mafia = false;
};

// The ten presets in the stock menu order: tdm, ctf, cctf, zom, vip, mh, tc,
// dia, dem, oc. The stock map lists name retail content we do not ship, so
// they are empty; the desktop host then takes installed maps instead.
const std::vector<LobbyModeDefinition>& lobby_modes();
// The preset of a code; nullptr when the lobby has none.
const LobbyModeDefinition* find_lobby_mode(std::string_view code);

using Rgb = std::array<int, 3>;

// The error of a colour that has fewer than three channels.
class ColourError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An integer colour masked to its low 24 bits (drops a map cell's top byte).
int pack_rgb(std::int64_t color);
// A sequence: its first three channels, each masked to 8 bits, packed red
// highest; items past the third are ignored. Fewer than three channels throw
// ColourError("RGB colour needs three channels").
int pack_rgb(std::span<const std::int64_t> channels);
int pack_rgb(std::initializer_list<std::int64_t> channels);
int pack_rgb(const Rgb& channels);

// The colour as an (r, g, b) triple of 0..255, through pack_rgb.
Rgb unpack_rgb(std::int64_t color);
Rgb unpack_rgb(std::span<const std::int64_t> channels);
Rgb unpack_rgb(std::initializer_list<std::int64_t> channels);

}  // namespace tf
