/*
 * Turns the packets a ModeHarness has recorded for one player into plain values that a test can
 * compare: sounds, destroyed entity ids, created entities and score rows. The readers keep sending
 * order and change nothing, so they see whatever has piled up since the harness was last cleared.
 * A test that wants the effect of a single step clears the packets first.
 */
#pragma once

// Readers and settings shared by the carried-objective mode tests (diamond
// mine, occupation).

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "modes/mode_test_support.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "runtime/config_value.h"
#include "support/mode_harness.h"

namespace tf::test {

inline std::vector<protocol::PlaySound> sounds_sent(const ModeHarness& harness, const Player& player) {
  std::vector<protocol::PlaySound> out;
  for (const auto& packet : harness.packets(player, protocol::PlaySound::ID))
    out.push_back(packet.as<protocol::PlaySound>());
  return out;
}

// Matches on the id alone, so it tells neither how often the sound was sent nor with what other
// fields.
inline bool sound_sent(const ModeHarness& harness, const Player& player, int sound_id) {
  const auto all = sounds_sent(harness, player);
  return std::any_of(all.begin(), all.end(), [&](const auto& sound) { return sound.sound_id == sound_id; });
}

inline std::vector<int> destroyed_entities(const ModeHarness& harness, const Player& player) {
  std::vector<int> out;
  for (const auto& packet : harness.packets(player, protocol::DestroyEntity::ID))
    out.push_back(packet.as<protocol::DestroyEntity>().entity_id);
  return out;
}

inline std::vector<protocol::Entity> created_entities(const ModeHarness& harness, const Player& player) {
  std::vector<protocol::Entity> out;
  for (const auto& packet : harness.packets(player, protocol::CreateEntity::ID))
    out.push_back(packet.as<protocol::CreateEntity>().set_entity);
  return out;
}

// The personal score rows about `subject` with one reason, as absolute scores.
inline std::vector<int> reason_rows(const ModeHarness& harness, const Player& receiver, const Player& subject,
                                    int reason) {
  std::vector<int> out;
  // The rows come from what `receiver` was sent, while `subject` is the player they score; the two
  // may differ.
  for (const auto& [row_reason, value] : player_rows(harness, receiver, subject.id)) {
    if (row_reason == reason) out.push_back(value);
  }
  return out;
}

}  // namespace tf::test
