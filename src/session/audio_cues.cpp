#include "session/audio_cues.h"

#include <algorithm>
#include <cctype>

#include "core/server.h"
#include "gamedata/audio.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/connection.h"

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
  server.broadcast(al_error_flush_bytes());
  server.broadcast(protocol::StopMusic{}.generate());
  server.broadcast(music_switch_bytes(track));
  server.audio_music_family = music_family(track);
}

}  // namespace

std::string music_family(std::string_view track) {
  size_t end = track.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(track[end - 1]))) --end;
  if (end < track.size() && end > 0 && track[end - 1] == '_') return std::string(track.substr(0, end - 1));
  return std::string(track);
}

std::vector<std::uint8_t> al_error_flush_bytes() {
  protocol::PlaySound flush;
  flush.sound_id = BUILD_SOUND_ID;
  flush.volume = 0.0F;
  return flush.generate();
}

void play_sound_to(Player& player, int sound_id, double volume) {
  if (player.is_bot || player.connection == nullptr || !player.connection->in_game) return;
  protocol::PlaySound sound;
  sound.sound_id = static_cast<std::uint8_t>(sound_id);
  sound.volume = static_cast<float>(volume);
  player.connection->send(sound.generate(), true);
}

void play_music_to(Connection& connection, std::string_view track) {
  connection.send(al_error_flush_bytes(), true);
  connection.send(protocol::StopMusic{}.generate(), true);
  connection.send(music_switch_bytes(track), true);
}

std::string random_track(TumbleforgeServer& server, std::span<const std::string_view> tracks) {
  if (tracks.empty()) return {};
  const auto pick = static_cast<size_t>(server.random() * static_cast<double>(tracks.size()));
  return std::string(tracks[std::min(pick, tracks.size() - 1)]);
}

std::optional<std::string> gameplay_bed_track(TumbleforgeServer& server) {
  if (!server.config.mode_start_music) return std::nullopt;
  return random_track(server, GAMEPLAY_TRACKS);
}

void play_gameplay_music(TumbleforgeServer& server) {
  if (std::optional<std::string> track = gameplay_bed_track(server)) {
    broadcast_music(server, *track);
    return;
  }
  server.broadcast(protocol::StopMusic{}.generate());
  server.audio_music_family.reset();
}

void play_timeout_music(TumbleforgeServer& server) {
  broadcast_music(server, random_track(server, GAME_ENDING_TRACKS));
}

bool play_ending_music(TumbleforgeServer& server) {
  if (server.audio_music_family == music_family(GAME_ENDING_TRACKS[0])) return false;
  play_timeout_music(server);
  return true;
}

}  // namespace tf::audio
