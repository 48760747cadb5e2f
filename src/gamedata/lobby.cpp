/*
 * Holds the fixed table of lobby modes, searched by code, and converts colours between a packed
 * integer and three channels. The table is built on first use, so pointers from find_lobby_mode()
 * stay valid. Unpacking always packs first, so both directions treat out-of-range input alike.
 */
#include "gamedata/lobby.h"

namespace tf {

const std::vector<LobbyModeDefinition>& lobby_modes() {
  static const std::vector<LobbyModeDefinition> presets = {
      {"tdm", "Team Deathmatch", 900.0, {}, {16, 20, 24, 24}, false, false},
      {"ctf", "Capture the Flag", 1800.0, {}, {16, 20, 24}, false, false},
      {"cctf", "Classic CTF", 5400.0, {}, {32}, true, false},
      {"zom", "Zombie", 600.0, {}, {16, 20, 24, 24}, false, false},
      {"vip", "VIP", 900.0, {}, {16, 20, 24}, false, true},
      {"mh", "Multi-Hill", 1500.0, {}, {16, 20, 24}, false, false},
      {"tc", "Territory Control", 1500.0, {}, {16, 20, 24}, false, true},
      {"dia", "Diamond Mine", 900.0, {}, {16, 20, 24, 24}, false, false},
      {"dem", "Demolition", 900.0, {}, {16}, false, false},
      {"oc", "Occupation", 900.0, {}, {16, 20, 24}, false, false},
  };
  return presets;
}

const LobbyModeDefinition* find_lobby_mode(std::string_view code) {
  for (const LobbyModeDefinition& preset : lobby_modes()) {
    if (preset.code == code) return &preset;
  }
  return nullptr;
}

// Keeps the low 24 bits, so anything above them is dropped and the result is never negative.
int pack_rgb(std::int64_t color) {
  return static_cast<int>(color & 0xFFFFFF);
}

// Channels after the third are ignored, and each keeps its low eight bits: 256 becomes 0. {255,
// 128, 0} gives 0xFF8000.
int pack_rgb(std::span<const std::int64_t> channels) {
  if (channels.size() < 3) throw ColourError("RGB colour needs three channels");
  return static_cast<int>(((channels[0] & 0xFF) << 16) | ((channels[1] & 0xFF) << 8) | (channels[2] & 0xFF));
}

int pack_rgb(std::initializer_list<std::int64_t> channels) {
  return pack_rgb(std::span<const std::int64_t>(channels.begin(), channels.size()));
}

int pack_rgb(const Rgb& channels) {
  return pack_rgb({channels[0], channels[1], channels[2]});
}

namespace {
Rgb split(int packed) {
  return {(packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF};
}
}  // namespace

// Bits above the low 24 vanish: 0x1FF8000 gives {255, 128, 0}.
Rgb unpack_rgb(std::int64_t color) { return split(pack_rgb(color)); }
Rgb unpack_rgb(std::span<const std::int64_t> channels) { return split(pack_rgb(channels)); }
Rgb unpack_rgb(std::initializer_list<std::int64_t> channels) { return split(pack_rgb(channels)); }

}  // namespace tf
