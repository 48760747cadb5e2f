/*
 * Defines the packets that start and stop sounds and music on clients, all of them outbound. The
 * loop_id field ties them together: StopSound carries nothing else, so the sender must remember
 * the id it used at the start. Coordinates have a place in the layout even when positioned is
 * false, because a field list has no conditional entries.
 */
#pragma once

// Sounds and music.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_kinds.h"

namespace tf::protocol {

// CreateAmbientSound (22).
#define TF_CREATE_AMBIENT_SOUND_FIELDS(F) \
  F(text, name)                           \
  F(u8, loop_id)                          \
  F(list8<wire::vec3>, points)

// PlaySound (23).
#define TF_PLAY_SOUND_FIELDS(F) \
  F(u8, sound_id)               \
  F(flag, looping)              \
  F(flag, positioned)           \
  F(f32, volume)                \
  F(f32, time)                  \
  F(u8, loop_id)                \
  F(f32, x)                     \
  F(f32, y)                     \
  F(f32, z)                     \
  F(f32, attenuation)

// PlayAmbientSound (24).
#define TF_PLAY_AMBIENT_SOUND_FIELDS(F) \
  F(text, name)                         \
  F(u8, sound_id)                       \
  F(flag, looping)                      \
  F(flag, positioned)                   \
  F(f32, volume)                        \
  F(f32, time)                          \
  F(u8, loop_id)                        \
  F(f32, x)                             \
  F(f32, y)                             \
  F(f32, z)                             \
  F(f32, attenuation)

// StopSound (25).
#define TF_STOP_SOUND_FIELDS(F) F(u8, loop_id)

// PlayMusic (26).
#define TF_PLAY_MUSIC_FIELDS(F) \
  F(text, name)                 \
  F(f32, seconds_played)

// PlayAmbientSound is PlaySound with a text name in front, so a change to the shared fields
// usually belongs in both lists. StopMusic carries no fields, so it can't single out a track.
#define TF_SOUND_PACKETS(FIELD_PACKET, HAND_PACKET)                         \
  FIELD_PACKET(CreateAmbientSound, 22, out, TF_CREATE_AMBIENT_SOUND_FIELDS) \
  FIELD_PACKET(PlaySound, 23, out, TF_PLAY_SOUND_FIELDS)                    \
  FIELD_PACKET(PlayAmbientSound, 24, out, TF_PLAY_AMBIENT_SOUND_FIELDS)     \
  FIELD_PACKET(StopSound, 25, out, TF_STOP_SOUND_FIELDS)                    \
  FIELD_PACKET(PlayMusic, 26, out, TF_PLAY_MUSIC_FIELDS)                    \
  FIELD_PACKET(StopMusic, 27, out, TF_NO_FIELDS)

// All rows here use field lists; the hand macro only fills the second parameter.
TF_SOUND_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
