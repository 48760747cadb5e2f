/*
 * Defines the packets that change blocks and prefabs or set the look of the map. Single blocks and
 * line ends are addressed by u16 coordinates, which can't express a negative cell, while prefab
 * actions use a vec3 position with three separate angles. BlockManagerState is held as one opaque
 * body made elsewhere, so its inner layout can't be changed here. SetGroundColors uses fixed rows
 * of four bytes under an 8-bit count: three colours take 12 bytes after the count, and 255 rows is
 * the limit.
 */
#pragma once

// Blocks, prefabs and the look of the map.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/packet_records.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// PaintBlockPacket (7).
#define TF_PAINT_BLOCK_PACKET_FIELDS(F) \
  F(i32, loop_count)                    \
  F(u16, x)                             \
  F(u16, y)                             \
  F(u16, z)                             \
  F(colour, color)

// FogColor (17).
#define TF_FOG_COLOR_FIELDS(F) F(colour, color)

// BuildPrefabAction (30).
#define TF_BUILD_PREFAB_ACTION_FIELDS(F) \
  F(i32, loop_count)                     \
  F(u8, player_id)                       \
  F(text, prefab_name)                   \
  F(vec3, position)                      \
  F(f32, prefab_yaw)                     \
  F(f32, prefab_pitch)                   \
  F(f32, prefab_roll)                    \
  F(colour, color)                       \
  F(i32, from_block_index)               \
  F(i32, to_block_index)                 \
  F(flag, add_to_user_blocks)

// ErasePrefabAction (31).
#define TF_ERASE_PREFAB_ACTION_FIELDS(F) \
  F(i32, loop_count)                     \
  F(u8, player_id)                       \
  F(text, prefab_name)                   \
  F(vec3, position)                      \
  F(f32, prefab_yaw)                     \
  F(f32, prefab_pitch)                   \
  F(f32, prefab_roll)                    \
  F(i32, from_block_index)               \
  F(i32, to_block_index)

// BlockBuild (32).
#define TF_BLOCK_BUILD_FIELDS(F) \
  F(i32, loop_count)             \
  F(u8, player_id)               \
  F(u16, x)                      \
  F(u16, y)                      \
  F(u16, z)                      \
  F(u8, block_type)

// BlockBuildColored (33).
#define TF_BLOCK_BUILD_COLORED_FIELDS(F) \
  F(i32, loop_count)                     \
  F(u8, player_id)                       \
  F(u16, x)                              \
  F(u16, y)                              \
  F(u16, z)                              \
  F(colour, color)

// BlockLiberate (35).
#define TF_BLOCK_LIBERATE_FIELDS(F) \
  F(i32, loop_count)                \
  F(u16, x)                         \
  F(u16, y)                         \
  F(u16, z)

// BlockManagerState (38).
// Encoded by block_state_packets.h; held here as the body after the id.
#define TF_BLOCK_MANAGER_STATE_FIELDS(F) F(rest, body)

// BlockLine (40).
#define TF_BLOCK_LINE_FIELDS(F) \
  F(i32, loop_count)            \
  F(u8, player_id)              \
  F(u16, x1)                    \
  F(u16, y1)                    \
  F(u16, z1)                    \
  F(u16, x2)                    \
  F(u16, y2)                    \
  F(u16, z2)

// SkyboxData (51).
#define TF_SKYBOX_DATA_FIELDS(F) F(text, value)

// SetGroundColors (118).
// Exception: each row is four bytes r, g, b, a (GroundColorRow), as the map
// metadata keeps them.
#define TF_SET_GROUND_COLORS_FIELDS(F) F(list8<wire::record<GroundColorRow>>, ground_colors)

// Similar packets differ in small ways that matter when one is edited. BlockBuildColored ends in a
// colour where BlockBuild ends in a block_type, and it is outbound only. ErasePrefabAction lacks
// the color and add_to_user_blocks fields of BuildPrefabAction, so the two lists can't be merged.
// BlockLiberate comes from a client without a player_id, so its sender has to be known from the
// connection. PlaceFlareBlock is the one row described by a type instead of a field list.
#define TF_WORLD_PACKETS(FIELD_PACKET, HAND_PACKET)                        \
  FIELD_PACKET(PaintBlockPacket, 7, both, TF_PAINT_BLOCK_PACKET_FIELDS)    \
  FIELD_PACKET(FogColor, 17, out, TF_FOG_COLOR_FIELDS)                     \
  FIELD_PACKET(BuildPrefabAction, 30, both, TF_BUILD_PREFAB_ACTION_FIELDS) \
  FIELD_PACKET(ErasePrefabAction, 31, both, TF_ERASE_PREFAB_ACTION_FIELDS) \
  FIELD_PACKET(BlockBuild, 32, both, TF_BLOCK_BUILD_FIELDS)                \
  FIELD_PACKET(BlockBuildColored, 33, out, TF_BLOCK_BUILD_COLORED_FIELDS)  \
  FIELD_PACKET(BlockLiberate, 35, in, TF_BLOCK_LIBERATE_FIELDS)            \
  FIELD_PACKET(BlockManagerState, 38, out, TF_BLOCK_MANAGER_STATE_FIELDS)  \
  FIELD_PACKET(PrefabComplete, 39, out, TF_NO_FIELDS)                      \
  FIELD_PACKET(BlockLine, 40, both, TF_BLOCK_LINE_FIELDS)                  \
  FIELD_PACKET(SkyboxData, 51, both, TF_SKYBOX_DATA_FIELDS)                \
  HAND_PACKET(PlaceFlareBlock, 104, in, RuntimePlaceFlareBlock)            \
  FIELD_PACKET(SetGroundColors, 118, both, TF_SET_GROUND_COLORS_FIELDS)

// Expansion happens here, after the lists and the included record types are known: SetGroundColors
// names GroundColorRow, which must be declared by now. A misspelled list name in a row shows up as
// an error at this line and not at the row, since the table body is only text until it is used.
TF_WORLD_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
