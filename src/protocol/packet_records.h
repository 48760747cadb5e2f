#pragma once

// The records that travel inside packets, each declared once by its field list,
// and the fixed sizes and action values the packets around them rely on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_kinds.h"

namespace tf::protocol {

// ChangeEntity actions that carry a value.
inline constexpr std::uint8_t CHANGE_ENTITY_SET_POSITION = 1;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_PLAYER = 3;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_TARGET = 5;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_AMMO = 7;

// Byte sizes of the fixed WorldUpdate parts.
inline constexpr std::size_t WORLD_UPDATE_HEADER_SIZE = 7;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_ROW_SIZE = 56;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_TOOL_OFFSET = 48;
inline constexpr std::size_t WORLD_UPDATE_ENTITY_ROW_SIZE = 33;
inline constexpr std::size_t WORLD_UPDATE_TURRET_ROW_SIZE = 6;

// The entity record of CreateEntity. entity_id is already wire_entity_id();
// ugc_mode goes as one byte.
#define TF_ENTITY_FIELDS(F)           \
  F(i16, entity_id)                   \
  F(u8, type)                         \
  F(u8, state)                        \
  F(f32, pos_x)                       \
  F(f32, pos_y)                       \
  F(f32, pos_z)                       \
  F(f32, vel_x)                       \
  F(f32, vel_y)                       \
  F(f32, vel_z)                       \
  F(f32, yaw)                         \
  F(colour, color)                    \
  F(u8, face)                         \
  F(f32, fuse)                        \
  F(f32, radius)                      \
  F(u8, player_id)                    \
  F(u8, ugc_mode)                     \
  F(list8<wire::i32>, int_properties) \
  F(list8<wire::f32>, float_properties)
TF_RECORD(Entity, TF_ENTITY_FIELDS)

#define TF_UGC_BATCH_ENTITY_FIELDS(F) \
  F(u8, mode)                         \
  F(u8, ugc_item_id)                  \
  F(u16, x)                           \
  F(u16, y)                           \
  F(u16, z)
TF_RECORD(UGCBatchEntity, TF_UGC_BATCH_ENTITY_FIELDS)

#define TF_VOTE_CANDIDATE_FIELDS(F) F(text, name)
TF_RECORD(VoteCandidate, TF_VOTE_CANDIDATE_FIELDS)

// One ground colour row of SetGroundColors: four bytes r, g, b, a (not the
// three-byte colour kind).
#define TF_GROUND_COLOR_FIELDS(F) \
  F(u8, r)                        \
  F(u8, g)                        \
  F(u8, b)                        \
  F(u8, a)
TF_RECORD(GroundColorRow, TF_GROUND_COLOR_FIELDS)

// One 56-byte WorldUpdate player row (byte offsets in PROTOCOL.md); jetpack
// fuel and spawn protection seconds travel in 1/64 steps.
#define TF_WORLD_UPDATE_PLAYER_ROW_FIELDS(F) \
  F(u8, player_id)                           \
  F(vec3, position)                          \
  F(vec3, orientation)                       \
  F(vec3, velocity)                          \
  F(u16, ping)                               \
  F(i32, ack_loop)                           \
  F(u16, health)                             \
  F(u8, input_flags)                         \
  F(u8, action_flags)                        \
  F(u8, state_flags)                         \
  F(u8_none, tool_id)                        \
  F(u8_none, pickup_id)                      \
  F(q64u, jetpack_fuel)                      \
  F(q64u, spawn_protection)                  \
  F(zero16, constant)
TF_RECORD(WorldUpdatePlayerRow, TF_WORLD_UPDATE_PLAYER_ROW_FIELDS)

// One 6-byte WorldUpdate turret row; entity_id is already wire_entity_id(),
// angles are in degrees.
#define TF_WORLD_UPDATE_TURRET_ROW_FIELDS(F) \
  F(i16, entity_id)                          \
  F(yaw64, yaw)                              \
  F(q64s, pitch)
TF_RECORD(WorldUpdateTurretRow, TF_WORLD_UPDATE_TURRET_ROW_FIELDS)

}  // namespace tf::protocol
