// Server-driven audio: one-shot cues and who hears them, loop stops, the
// music switches with their family memory, and the map ambience of a joiner.

#include <gtest/gtest.h>

#include <stdexcept>

#include "gamedata/audio.h"
#include "modes/mode_test_support.h"
#include "session/audio_cues.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// These tests call the audio functions on a harness server and check which players received which
// packets, with what contents and in what order. Packets are often picked by number: 22 registers
// an ambient loop, 24 starts it, 25 stops a loop, 23 plays a single sound, 26 starts music and 27
// stops it. The server remembers the family of the music it last switched to for everybody, and
// later switches depend on that memory. Joining sends packets too, so the harness is cleared
// before the call under test. The helper here keeps just the audio packets, in sending order.
std::vector<int> audio_ids(const ModeHarness& harness, const Player& player) {
  std::vector<int> ids;
  for (const RecordedPacket& packet : harness.packets(player)) {
    if (packet.id >= 22 && packet.id <= 27) ids.push_back(packet.id);
  }
  return ids;
}

TEST(AudioCuesTest, TeamCuesReachSettledMembersOnly) {
  ModeHarness harness;
  Player& blue_a = harness.add_player("BlueA", TEAM1);
  Player& blue_b = harness.add_player("BlueB", TEAM1);
  Player& green = harness.add_player("Green", TEAM2);
  Player& watcher = harness.add_player("Watcher", TEAM_SPECTATOR);
  Player& loading = harness.add_player("Loading", TEAM1);
  // Set after joining, to put the player back into the state of a client that is still loading.
  harness.connection_of(loading).in_game = false;
  harness.clear_packets();

  // The result is the number of receivers: of three Blue players one is excluded and one is still
  // loading, which leaves 1.
  EXPECT_EQ(audio::play_sound_to_team(*harness.server, TEAM1, FLAG_RETURNED_SOUND_ID, &blue_b), 1);
  ASSERT_EQ(harness.packets(blue_a, 23).size(), 1U);
  EXPECT_TRUE(harness.packets(blue_b, 23).empty()) << "the excluded player";
  EXPECT_TRUE(harness.packets(loading, 23).empty()) << "not settled yet";
  EXPECT_TRUE(harness.packets(green, 23).empty());

  harness.clear_packets();
  audio::play_team_relative(*harness.server, TEAM2);
  // at(0) throws when nothing was sent, so a missing cue fails the test instead of reading past
  // the end.
  EXPECT_EQ(harness.packets(green, 23).at(0).as<protocol::PlaySound>().sound_id, EVENT_POSITIVE_SOUND_ID);
  EXPECT_EQ(harness.packets(blue_a, 23).at(0).as<protocol::PlaySound>().sound_id, EVENT_NEGATIVE_SOUND_ID);
  EXPECT_TRUE(harness.packets(watcher, 23).empty()) << "spectators hear neither";

  harness.clear_packets();
  // Spectators are not a side that can gain or lose, so naming them sends no cue to either team.
  audio::play_team_relative(*harness.server, TEAM_SPECTATOR);
  for (const Player* player : {&blue_a, &green, &watcher}) EXPECT_TRUE(harness.packets(*player, 23).empty());
}

TEST(AudioCuesTest, CuesCarryTheirPositionAndReliability) {
  ModeHarness harness;
  Player& actor = harness.add_player("Actor", TEAM1);
  Player& other = harness.add_player("Other", TEAM2);
  harness.clear_packets();

  // Leaves out the actor and asks for unreliable sending, while the other player gets the volume,
  // position and attenuation as given.
  audio::play_sound(*harness.server, BUILD_SOUND_ID, 0.5, audio::SoundPosition{10.0, 20.0, 30.0}, 2.0, &actor,
                    false);
  EXPECT_TRUE(harness.packets(actor, 23).empty()) << "its client predicted the sound";
  const auto sent = harness.packets(other, 23);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].reliable);
  const auto cue = sent[0].as<protocol::PlaySound>();
  EXPECT_TRUE(cue.positioned);
  EXPECT_FLOAT_EQ(cue.volume, 0.5F);
  EXPECT_FLOAT_EQ(cue.z, 30.0F);
  EXPECT_FLOAT_EQ(cue.attenuation, 2.0F);

  harness.clear_packets();
  // Without further arguments the sound has full volume, no position and no attenuation.
  audio::play_sound_to(other, CRATE_SOUND_ID);
  const auto plain = harness.packets(other, 23).at(0).as<protocol::PlaySound>();
  EXPECT_FALSE(plain.positioned);
  EXPECT_FLOAT_EQ(plain.attenuation, 0.0F);
  EXPECT_FLOAT_EQ(plain.volume, 1.0F);
}

TEST(AudioCuesTest, WaterAndSpaceVariants) {
  // The water sound starts somewhere above z 238.0 and no later than 238.5: the first position
  // gets it and the second does not. Without a position the ordinary sound, the second argument,
  // is used.
  EXPECT_EQ(audio::explosion_sound(audio::SoundPosition{1, 1, 238.5}, BOMB_EXPLODE_SOUND_ID,
                                   BOMB_EXPLODE_WATER_SOUND_ID),
            BOMB_EXPLODE_WATER_SOUND_ID);
  EXPECT_EQ(audio::explosion_sound(audio::SoundPosition{1, 1, 238.0}, BOMB_EXPLODE_SOUND_ID,
                                   BOMB_EXPLODE_WATER_SOUND_ID),
            BOMB_EXPLODE_SOUND_ID);
  EXPECT_EQ(audio::explosion_sound(std::nullopt, 18, 17), 18);

  ModeHarness harness;
  harness.server->world_manager->map_metadata.skybox_name = "sunset.txt";
  EXPECT_EQ(audio::airstrike_flyby_sound(*harness.server), AIRSTRIKE_FLYBY_SOUND_ID);
  // Any skybox outside the list of space skyboxes, such as the sunset one above, keeps the normal
  // fly-by.
  harness.server->world_manager->map_metadata.skybox_name = std::string(audio::SPACE_SKYBOXES[1]);
  EXPECT_EQ(audio::airstrike_flyby_sound(*harness.server), AIRSTRIKE_FLYBY_SPACE_SOUND_ID);
}

TEST(AudioCuesTest, LoopStopsMustFitInOneByte) {
  ModeHarness harness;
  Player& player = harness.add_player("Player", TEAM1);
  harness.clear_packets();
  // 255 and 0 are the two ends of the range of a byte, and both must be accepted.
  audio::stop_sound(*harness.server, 255);
  audio::stop_sound_to(player, 0);
  const auto stops = harness.packets(player, 25);
  ASSERT_EQ(stops.size(), 2U);
  EXPECT_EQ(stops[0].as<protocol::StopSound>().loop_id, 255);
  for (int bad : {256, -1}) {
    // Caught by hand because the text of the error is checked too; if nothing is thrown, the next
    // line records the failure.
    try {
      audio::stop_sound(*harness.server, bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "sound loop_id must fit in one byte");
    }
    EXPECT_THROW(audio::stop_sound_to(player, bad), std::invalid_argument);
  }
  // Still the two good stops, so the id is checked before anything is sent.
  EXPECT_EQ(harness.packets(player, 25).size(), 2U) << "nothing sent for a bad id";
}

TEST(AudioCuesTest, MusicSwitchesAreFlushStopPlayAndRememberTheirFamily) {
  ModeHarness harness;
  Player& player = harness.add_player("Player", TEAM1);
  harness.clear_packets();

  // A switch sends three packets in a fixed order: a sound at zero volume, the stop for the old
  // music, then the new track.
  audio::play_timeout_music(*harness.server);
  EXPECT_EQ(audio_ids(harness, player), (std::vector<int>{23, 27, 26}));
  const auto flush = harness.packets(player, 23).at(0).as<protocol::PlaySound>();
  EXPECT_EQ(flush.sound_id, BUILD_SOUND_ID);
  EXPECT_FLOAT_EQ(flush.volume, 0.0F);
  EXPECT_EQ(harness.server->audio_music_family, "game_ending");

  harness.clear_packets();
  // The timeout music already belongs to the ending family, so this call sends nothing and returns
  // false.
  EXPECT_FALSE(audio::play_ending_music(*harness.server)) << "the last-minute track keeps playing";
  audio::play_timeout_music(*harness.server);
  EXPECT_EQ(audio_ids(harness, player), (std::vector<int>{23, 27, 26})) << "a timeout switch always sends";

  harness.clear_packets();
  EXPECT_TRUE(audio::play_last_man_music(*harness.server));
  EXPECT_FALSE(audio::play_last_man_music(*harness.server));
  // Three packets for two calls: the first switched, and the second found its family already
  // playing.
  EXPECT_EQ(audio_ids(harness, player).size(), 3U);
  EXPECT_EQ(harness.server->audio_music_family, "last_man_standing");

  harness.clear_packets();
  // Switching a single client must not change the server's memory, which describes the music for
  // everybody.
  audio::play_music_to(harness.connection_of(player), "game_ending_002");
  EXPECT_EQ(harness.server->audio_music_family, "last_man_standing") << "one client's switch";
  // Stopping for everybody empties the memory, so the next switch is not skipped as already
  // playing.
  audio::stop_music(*harness.server);
  EXPECT_FALSE(harness.server->audio_music_family.has_value());
}

TEST(AudioCuesTest, WithoutTheBedARoundStartOnlyStopsMusic) {
  ModeHarness::Options options;
  options.configure = [](ServerConfig& config) { config.mode_start_music = false; };
  ModeHarness harness(options);
  Player& player = harness.add_player("Player", TEAM1);
  harness.clear_packets();
  EXPECT_FALSE(audio::mode_start_music_enabled(*harness.server));
  // With the setting off just the stop is sent, without the silent sound that comes first in a
  // full switch.
  audio::play_gameplay_music(*harness.server);
  EXPECT_EQ(audio_ids(harness, player), (std::vector<int>{27}));
}

TEST(AudioCuesTest, MapAmbienceRegistersAndStartsAtMost255Loops) {
  ModeHarness harness;
  Player& player = harness.add_player("Player", TEAM1);
  // A position of its own for the listener, so that the start of the local loop can be told apart
  // from the map point.
  player.x = 100.0;
  player.y = 200.0;
  player.z = 50.0;
  auto& meta = harness.server->world_manager->map_metadata;
  meta.ambient_sounds.clear();
  // More sounds than there are ids: loops are numbered from 1 and the id must fit in one byte, so
  // 255 are sent and the last 45 are left out.
  for (int i = 0; i < 300; ++i) {
    MapAmbientSound sound;
    sound.name = "wind";
    // A point makes the first sound a local loop with a position; the others have none and are
    // heard everywhere.
    if (i == 0) sound.points = {voxel::Cell{5, 6, 7}};
    sound.volume = 0.5;
    sound.attenuation = 3.0;
    meta.ambient_sounds.push_back(sound);
  }
  harness.clear_packets();
  audio::send_map_ambient(*harness.server, player);

  const auto all = harness.packets(player);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].id, 23) << "the silent flush first";
  const auto creates = harness.packets(player, 22);
  const auto plays = harness.packets(player, 24);
  ASSERT_EQ(creates.size(), 255U);
  ASSERT_EQ(plays.size(), 255U);
  EXPECT_EQ(all[1].id, 22);
  EXPECT_EQ(all[2].id, 24) << "each registration is followed by its start";
  EXPECT_EQ(creates.front().as<protocol::CreateAmbientSound>().loop_id, 1);
  EXPECT_EQ(creates.back().as<protocol::CreateAmbientSound>().loop_id, 255);
  const auto local = plays.front().as<protocol::PlayAmbientSound>();
  EXPECT_TRUE(local.positioned);
  EXPECT_TRUE(local.looping);
  // The start is the player's x of 100, not the 5 of the map point.
  EXPECT_FLOAT_EQ(local.x, 100.0F) << "a local loop starts at the listener";
  EXPECT_FLOAT_EQ(local.attenuation, 3.0F);
  EXPECT_FALSE(plays.back().as<protocol::PlayAmbientSound>().positioned);

  // An empty list takes the other path: one loop without a position, again numbered 1.
  meta.ambient_sounds.clear();
  harness.clear_packets();
  audio::send_map_ambient(*harness.server, player);
  const auto bed = harness.packets(player, 24);
  ASSERT_EQ(bed.size(), 1U) << "a map without ambience still gets one global loop";
  EXPECT_FALSE(bed[0].as<protocol::PlayAmbientSound>().positioned);
  EXPECT_EQ(bed[0].as<protocol::PlayAmbientSound>().loop_id, 1);
}

}  // namespace
}  // namespace tf::test
