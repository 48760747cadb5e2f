#pragma once

// The top-screen announcement lane as the broadcast family needs it:
// localised overlays by string id and bounded free text. Texts are refused
// (std::invalid_argument) before any packet is built; nothing is truncated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

inline constexpr std::size_t MAX_ANNOUNCEMENT_LENGTH = 256;
inline constexpr std::size_t MAX_LOCALISED_PARAMETERS = 16;

// Terrain packets the plain broadcast offers to the packet-level journal:
// PaintBlockPacket, BlockBuild, BlockBuildColored, Damage, BlockLine.
inline constexpr int JOURNALED_TERRAIN_PACKET_IDS[] = {7, 32, 33, 37, 40};

// The free text with every variable token (TEAM_NEUTRAL, TEAM1_COLOR,
// TEAM2_COLOR, ZOMBIE_TEAM, SURVIVOR_TEAM) that stands as a whole word
// replaced by its English name.
std::string resolve_freeform_variables(std::string_view message);

// One encoded free-text announcement: a ChatMessage from the system sender
// with chat type CHAT_BIG.
std::vector<std::uint8_t> build_overlay_message(std::string_view message);

// One encoded LocalisedMessage with chat type CHAT_BIG.
std::vector<std::uint8_t> build_localised_overlay(std::string_view string_id,
                                                  const std::vector<std::string>& parameters = {},
                                                  bool localise_parameters = false, bool override_previous = false);

// A name shaped like a string-table key (ASCII letter or underscore, then
// letters, digits or underscores) gets one trailing blank, so the client
// shows it by name instead of looking it up; any other name is unchanged.
std::string localisation_safe_name(std::string_view name);

}  // namespace tf
