#pragma once

// Event sounds and music driven by the server: one-shot cues to a player and
// the music switches of a round (the in-round bed, the last-minute track and
// the ending track). The server remembers which music family everyone hears
// (`audio_music_family`) so that a cue that would restart it does nothing.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class Connection;
class Player;
class TumbleforgeServer;

namespace audio {

inline constexpr double TIMEOUT_MUSIC_SECONDS = 61.0;
inline constexpr std::array<std::string_view, 4> GAMEPLAY_TRACKS = {
    "last_man_standing_001", "last_man_standing_002", "last_man_standing_003", "last_man_standing_004"};
inline constexpr std::array<std::string_view, 4> GAME_ENDING_TRACKS = {"game_ending_001", "game_ending_002",
                                                                       "game_ending_003", "game_ending_004"};

// The name without a final underscore and digits ("game_ending_003" gives "game_ending").
std::string music_family(std::string_view track);
// An inaudible one-shot that clears a pending audio error on the client,
// behind which no music or ambient stream would start.
std::vector<std::uint8_t> al_error_flush_bytes();
// One unpositioned cue to a settled player; nothing for a bot or a player still loading.
void play_sound_to(Player& player, int sound_id, double volume = 1.0);
// Switches one client to the track: the flush, StopMusic, then PlayMusic.
void play_music_to(Connection& connection, std::string_view track);
// A random track of the list, drawn from the server's random source.
std::string random_track(TumbleforgeServer& server, std::span<const std::string_view> tracks);
// A random bed track; none when the bed is switched off.
std::optional<std::string> gameplay_bed_track(TumbleforgeServer& server);
// Everyone to the bed, or only a stop of the music when the bed is off.
void play_gameplay_music(TumbleforgeServer& server);
// Everyone to a random ending track.
void play_timeout_music(TumbleforgeServer& server);
// Everyone to a random ending track unless one already plays; true when switched.
bool play_ending_music(TumbleforgeServer& server);

}  // namespace audio
}  // namespace tf
