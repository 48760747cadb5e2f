#pragma once

// Shots, hits and block damage.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_kinds.h"

namespace tf::protocol {

// ShootPacket (6).
// penetration takes the kind of damage above it. Exception: seed is the
// client's one-byte pellet seed, a u8.
#define TF_SHOOT_PACKET_FIELDS(F) \
  F(i32, loop_count)              \
  F(u8, shooter_id)               \
  F(f32, x)                       \
  F(f32, y)                       \
  F(f32, z)                       \
  F(f32, ori_x)                   \
  F(f32, ori_y)                   \
  F(f32, ori_z)                   \
  F(f32, damage)                  \
  F(f32, penetration)             \
  F(flag, secondary)              \
  F(u8, seed)                     \
  F(i32, shot_on_world_update)    \
  F(flag, affect_shooter)

// ShootFeedbackPacket (8).
// seed carries its low 8 bits.
#define TF_SHOOT_FEEDBACK_PACKET_FIELDS(F) \
  F(i32, loop_count)                       \
  F(u8, shooter_id)                        \
  F(u8, tool_id)                           \
  F(u8, seed)                              \
  F(i32, shot_on_world_update)

// HitEntity (20).
#define TF_HIT_ENTITY_FIELDS(F) \
  F(i16, entity_id)             \
  F(u8, type)                   \
  F(f32, x)                     \
  F(f32, y)                     \
  F(f32, z)

// Damage (37).
// chunk_check takes the kind of face above it. Exceptions: damage is one byte
// of quarter units (0..255 = 0.0..63.75) and seed is one byte; senders hold
// an amount to DAMAGE_PACKET_MAX_QUARTERS. causer_id is an i16: it carries a
// player id, or for a native blast the causer entity's id, already
// wire_entity_id().
#define TF_DAMAGE_FIELDS(F) \
  F(u8, player_id)          \
  F(u8, type)               \
  F(quarter8, damage)       \
  F(u8, face)               \
  F(u8, chunk_check)        \
  F(u8, seed)               \
  F(i16, causer_id)         \
  F(vec3, position)

// ShootResponse (46).
#define TF_SHOOT_RESPONSE_FIELDS(F) \
  F(flag, damaged)                  \
  F(u8, damage_by)                  \
  F(flag, blood)                    \
  F(f32, position_x)                \
  F(f32, position_y)                \
  F(f32, position_z)

// BlockSuckerPacket (94).
// shot takes the kind of state above it.
#define TF_BLOCK_SUCKER_PACKET_FIELDS(F) \
  F(i32, loop_count)                     \
  F(u8, shooter_id)                      \
  F(u8, state)                           \
  F(u8, shot)

#define TF_COMBAT_PACKETS(FIELD_PACKET, HAND_PACKET)                         \
  FIELD_PACKET(ShootPacket, 6, in, TF_SHOOT_PACKET_FIELDS)                   \
  FIELD_PACKET(ShootFeedbackPacket, 8, out, TF_SHOOT_FEEDBACK_PACKET_FIELDS) \
  FIELD_PACKET(HitEntity, 20, out, TF_HIT_ENTITY_FIELDS)                     \
  FIELD_PACKET(Damage, 37, out, TF_DAMAGE_FIELDS)                            \
  FIELD_PACKET(ShootResponse, 46, out, TF_SHOOT_RESPONSE_FIELDS)             \
  FIELD_PACKET(BlockSuckerPacket, 94, both, TF_BLOCK_SUCKER_PACKET_FIELDS)

TF_COMBAT_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
