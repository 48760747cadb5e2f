#pragma once

// Event sounds and music driven by the server: one-shot cues to a player and
// the music switches of a round (the in-round bed, the last-minute track and
// the ending track). The server remembers which music family everyone hears
// (`audio_music_family`) so that a cue that would restart it does nothing.

#include <array>
#include <cstdint>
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

inline constexpr double TIME_AFTER_WIN_BEFORE_SCORES = 5.0;
inline constexpr double ZOMBIE_TIMER_SOUND_LEAD = 8.0;
inline constexpr std::array<std::string_view, 4> LAST_MAN_TRACKS = GAMEPLAY_TRACKS;
// The client's two stock space skyboxes.
inline constexpr std::array<std::string_view, 2> SPACE_SKYBOXES = {"space.txt", "space_station.txt"};
// Ambient loops a client can hold at once (loop ids 1..255).
inline constexpr std::size_t MAX_AMBIENT_LOOPS = 255;

using SoundPosition = std::array<double, 3>;

// The name without a final underscore and digits ("game_ending_003" gives "game_ending").
std::string music_family(std::string_view track);
// An inaudible one-shot that clears a pending audio error on the client,
// behind which no music or ambient stream would start.
std::vector<std::uint8_t> al_error_flush_bytes();
// One cue to every in-game connection but `exclude` (whose client already
// predicted it). Unreliable cues go sequenced, for cosmetic bursts.
void play_sound(TumbleforgeServer& server, int sound_id, double volume = 1.0,
                std::optional<SoundPosition> position = std::nullopt, double attenuation = 1.0,
                const Player* exclude = nullptr, bool reliable = true);
// One cue to a settled player; nothing for a bot or a player still loading.
void play_sound_to(Player& player, int sound_id, double volume = 1.0,
                   std::optional<SoundPosition> position = std::nullopt, double attenuation = 1.0,
                   bool reliable = true);
// One cue to every settled member of the team but `exclude`; the number reached.
int play_sound_to_team(TumbleforgeServer& server, int team, int sound_id, const Player* exclude = nullptr,
                       double volume = 1.0, std::optional<SoundPosition> position = std::nullopt,
                       double attenuation = 1.0);
// The objective stinger pair: `good` to the playable `good_team`, `bad` to the other.
void play_team_relative(TumbleforgeServer& server, int good_team, int good = 2, int bad = 3, double volume = 1.0);
bool is_space_map(const TumbleforgeServer& server);
int airstrike_flyby_sound(const TumbleforgeServer& server);
// `wet` below the water plane (z grows downward), else `dry`.
int explosion_sound(std::optional<SoundPosition> position, int dry, int wet);
// StopSound for one loop id; std::invalid_argument when it does not fit in a byte.
void stop_sound(TumbleforgeServer& server, int loop_id);
void stop_sound_to(Player& player, int loop_id);
// StopMusic for everyone in game; the family becomes none.
void stop_music(TumbleforgeServer& server);
bool mode_start_music_enabled(const TumbleforgeServer& server);
// Registers and starts every ambient loop of the map on the player's client.
void send_map_ambient(TumbleforgeServer& server, Player& player);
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
// Everyone to a random last-survivor track unless one already plays; true when switched.
bool play_last_man_music(TumbleforgeServer& server);

}  // namespace audio
}  // namespace tf
