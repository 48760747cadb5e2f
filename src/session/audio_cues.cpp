/*
 * Builds the sound, ambient and music packets and sends them to everyone, a team or one player.
 * Cues share one packet builder, and the sends to a single player or team skip listeners who are
 * not ready. Music for everyone is switched in a fixed order of packets, after which the server's
 * audio_music_family records the family being played. The ending and last-man music read that
 * record so as not to restart a family already running, and stopping the music clears it.
 */
#include "session/audio_cues.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "core/server.h"
#include "gamedata/audio.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "voxel/vxl_format.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf::audio {
namespace {

std::vector<std::uint8_t> music_switch_bytes(std::string_view track) {
  protocol::PlayMusic music;
  music.name = std::string(track);
  music.seconds_played = 0.0F;
  return music.generate();
}

// One switch for everyone in game; the family follows it.
void broadcast_music(TumbleforgeServer& server, std::string_view track) {
  // The stop has to come before the new track, or it would end the music just started.
  server.broadcast(al_error_flush_bytes());
  server.broadcast(protocol::StopMusic{}.generate());
  server.broadcast(music_switch_bytes(track));
  // Stores the family rather than the track, so another numbered track of it counts as already
  // playing.
  server.audio_music_family = music_family(track);
}

// Without a position the attenuation is ignored and the packet's positional fields keep their
// defaults.
std::vector<std::uint8_t> cue_bytes(int sound_id, double volume, const std::optional<SoundPosition>& position,
                                    double attenuation) {
  protocol::PlaySound sound;
  sound.sound_id = static_cast<std::uint8_t>(sound_id);
  sound.volume = static_cast<float>(volume);
  if (position) {
    sound.positioned = true;
    sound.x = static_cast<float>((*position)[0]);
    sound.y = static_cast<float>((*position)[1]);
    sound.z = static_cast<float>((*position)[2]);
    sound.attenuation = static_cast<float>(attenuation);
  }
  return sound.generate();
}

// A bot or a player whose client is still loading hears nothing.
bool audio_settled(const Player& player) {
  return !player.is_bot && player.connection != nullptr && player.connection->in_game;
}

std::vector<std::uint8_t> stop_sound_bytes(int loop_id) {
  // Checked before the narrowing cast, since 256 would wrap to 0 and name a different loop.
  if (loop_id < 0 || loop_id > 255) throw std::invalid_argument("sound loop_id must fit in one byte");
  protocol::StopSound stop;
  stop.loop_id = static_cast<std::uint8_t>(loop_id);
  return stop.generate();
}

// The list must not be empty: its first track stands for the family of all. After stop_music the
// record is empty and matches no family, so the music starts. Returns whether it switched.
bool play_family_unless_playing(TumbleforgeServer& server, std::span<const std::string_view> tracks) {
  if (server.audio_music_family == music_family(tracks[0])) return false;
  broadcast_music(server, random_track(server, tracks));
  return true;
}

}  // namespace

// Drops a trailing underscore and number: "theme_12" gives "theme", while "theme12" and "12" stay
// whole. The unsigned char cast is needed because isdigit is undefined for negative char values.
std::string music_family(std::string_view track) {
  size_t end = track.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(track[end - 1]))) --end;
  if (end < track.size() && end > 0 && track[end - 1] == '_') return std::string(track.substr(0, end - 1));
  return std::string(track);
}

// A cue at zero volume, sent ahead of the music and ambient packets.
std::vector<std::uint8_t> al_error_flush_bytes() {
  protocol::PlaySound flush;
  flush.sound_id = BUILD_SOUND_ID;
  flush.volume = 0.0F;
  return flush.generate();
}

void play_sound(TumbleforgeServer& server, int sound_id, double volume, std::optional<SoundPosition> position,
                double attenuation, const Player* exclude, bool reliable) {
  server.broadcast(cue_bytes(sound_id, volume, position, attenuation), exclude, reliable);
}

// Does nothing for a bot or a client still loading, so callers need not check first.
void play_sound_to(Player& player, int sound_id, double volume, std::optional<SoundPosition> position,
                   double attenuation, bool reliable) {
  if (!audio_settled(player)) return;
  player.connection->send(cue_bytes(sound_id, volume, position, attenuation), reliable);
}

// Serialises the packet once for all receivers and returns how many it was sent to. Empty player
// slots are passed over, and the excluded player is matched by id, not by address.
int play_sound_to_team(TumbleforgeServer& server, int team, int sound_id, const Player* exclude, double volume,
                       std::optional<SoundPosition> position, double attenuation) {
  const std::vector<std::uint8_t> bytes = cue_bytes(sound_id, volume, position, attenuation);
  int reached = 0;
  for (const auto& [id, player] : server.players) {
    if (!player || player->team != team) continue;
    if (exclude != nullptr && player->id == exclude->id) continue;
    if (!audio_settled(*player)) continue;
    player->connection->send(bytes, true);
    ++reached;
  }
  return reached;
}

// For TEAM2 as the good team, TEAM2 hears `good` and TEAM1 hears `bad`. Any value other than these
// two teams plays nothing, so no side is taken for the loser by default.
void play_team_relative(TumbleforgeServer& server, int good_team, int good, int bad, double volume) {
  if (good_team != TEAM1 && good_team != TEAM2) return;
  const int bad_team = good_team == TEAM1 ? TEAM2 : TEAM1;
  play_sound_to_team(server, good_team, good, nullptr, volume);
  play_sound_to_team(server, bad_team, bad, nullptr, volume);
}

// A server without a world, or a map that names no skybox, counts as not space; both are tested
// before the name is read.
bool is_space_map(const TumbleforgeServer& server) {
  if (!server.world_manager || !server.world_manager->map_metadata.skybox_name) return false;
  const std::string& skybox = *server.world_manager->map_metadata.skybox_name;
  return std::find(SPACE_SKYBOXES.begin(), SPACE_SKYBOXES.end(), skybox) != SPACE_SKYBOXES.end();
}

int airstrike_flyby_sound(const TumbleforgeServer& server) {
  return is_space_map(server) ? AIRSTRIKE_FLYBY_SPACE_SOUND_ID : AIRSTRIKE_FLYBY_SOUND_ID;
}

// Height grows downwards here: a z greater than WATER_Z is under water, and one exactly at it is
// still dry. A missing or non-finite position falls back to the dry sound, as an infinite z would
// otherwise pass for deep water.
int explosion_sound(std::optional<SoundPosition> position, int dry, int wet) {
  if (!position || !std::isfinite((*position)[2])) return dry;
  return (*position)[2] > static_cast<double>(voxel::WATER_Z) ? wet : dry;
}

void stop_sound(TumbleforgeServer& server, int loop_id) {
  server.broadcast(stop_sound_bytes(loop_id));
}

// The packet is built first, so a loop_id outside 0 to 255 throws even for a bot. Unlike
// play_sound_to, it does not ask for in_game, so a loading client is sent the stop too.
void stop_sound_to(Player& player, int loop_id) {
  const std::vector<std::uint8_t> bytes = stop_sound_bytes(loop_id);
  if (player.is_bot || player.connection == nullptr) return;
  player.connection->send(bytes, true);
}

void stop_music(TumbleforgeServer& server) {
  server.broadcast(protocol::StopMusic{}.generate());
  // Forgetting the family lets the same music be started again later.
  server.audio_music_family.reset();
}

bool mode_start_music_enabled(const TumbleforgeServer& server) {
  return server.config.mode_start_music;
}

void send_map_ambient(TumbleforgeServer& server, Player& player) {
  if (!server.world_manager) return;
  const WorldManager& world = *server.world_manager;
  // A copy, so adding the fallback below leaves the map's own metadata unchanged.
  std::vector<MapAmbientSound> sounds = world.map_metadata.ambient_sounds;
  // A map that lists no ambient sounds gets one default bed. It has no points, so it plays
  // unpositioned.
  if (sounds.empty()) {
    MapAmbientSound bed;
    bed.name = default_ambient_sound(world.map_name, world.map_metadata.skybox_name);
    sounds.push_back(std::move(bed));
  }
  player.send(al_error_flush_bytes(), true);
  // Sounds beyond MAX_AMBIENT_LOOPS are left out, in list order.
  const std::size_t count = std::min(sounds.size(), MAX_AMBIENT_LOOPS);
  for (std::size_t i = 0; i < count; ++i) {
    const MapAmbientSound& sound = sounds[i];
    // Ids count from 1: the first sound is loop 1, the second loop 2. stop_sound takes the same
    // ids.
    const auto loop_id = static_cast<std::uint8_t>(i + 1);
    protocol::CreateAmbientSound create;
    create.name = sound.name;
    create.loop_id = loop_id;
    for (const voxel::Cell& cell : sound.points) {
      create.points.push_back(
          protocol::Vec3{static_cast<float>(cell.x), static_cast<float>(cell.y), static_cast<float>(cell.z)});
    }
    // The loop is created before the play packet that refers to it by loop_id.
    player.send(create.generate(), true);
    protocol::PlayAmbientSound play;
    play.name = sound.name;
    play.looping = true;
    play.loop_id = loop_id;
    play.volume = static_cast<float>(sound.volume);
    play.positioned = !sound.points.empty();
    if (play.positioned) {
      // Local loops start at the listener; the client moves them to their points.
      play.x = static_cast<float>(player.x);
      play.y = static_cast<float>(player.y);
      play.z = static_cast<float>(player.z);
      play.attenuation = static_cast<float>(sound.attenuation);
    }
    player.send(play.generate(), true);
  }
}

// Sends the same sequence as a broadcast switch but to one connection, and leaves
// audio_music_family alone, since the others' music has not changed.
void play_music_to(Connection& connection, std::string_view track) {
  connection.send(al_error_flush_bytes(), true);
  connection.send(protocol::StopMusic{}.generate(), true);
  connection.send(music_switch_bytes(track), true);
}

// With three tracks a draw of 0.5 gives 1.5 and so index 1. The min keeps a draw of 1.0 on the
// last track instead of one past the end. An empty list returns an empty name without drawing.
std::string random_track(TumbleforgeServer& server, std::span<const std::string_view> tracks) {
  if (tracks.empty()) return {};
  const auto pick = static_cast<size_t>(server.random() * static_cast<double>(tracks.size()));
  return std::string(tracks[std::min(pick, tracks.size() - 1)]);
}

std::optional<std::string> gameplay_bed_track(TumbleforgeServer& server) {
  if (!server.config.mode_start_music) return std::nullopt;
  return random_track(server, GAMEPLAY_TRACKS);
}

// Starts a track even if gameplay music is already playing. With mode_start_music off it still
// stops whatever was playing before.
void play_gameplay_music(TumbleforgeServer& server) {
  if (std::optional<std::string> track = gameplay_bed_track(server)) {
    broadcast_music(server, *track);
    return;
  }
  stop_music(server);
}

// Switches regardless of the current family, whereas play_ending_music, with the same tracks,
// leaves a running one alone.
void play_timeout_music(TumbleforgeServer& server) {
  broadcast_music(server, random_track(server, GAME_ENDING_TRACKS));
}

bool play_ending_music(TumbleforgeServer& server) {
  return play_family_unless_playing(server, GAME_ENDING_TRACKS);
}

// Returns false, sending nothing, when the last-man family is already on.
bool play_last_man_music(TumbleforgeServer& server) {
  return play_family_unless_playing(server, LAST_MAN_TRACKS);
}

}  // namespace tf::audio
