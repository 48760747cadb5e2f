/*
 * Lays out the packets that drive the heads-up display as preprocessor tables, which produce
 * nothing until the last statement expands them. TF_HUD_PACKETS calls a macro given by its user
 * once per packet, and each row hands on the name of a field list, which in turn calls another
 * given macro once per field. Every row goes out to clients except ProgressBar, whose direction is
 * never. Units differ between minimap packets: zone corners are plain i16, while a billboard
 * position is in 1/64 steps, so 100.5 travels as 6432 and the limit is 32767 / 64 = 511.984375. In
 * GameStats the count stands ahead of the two lists that name it.
 */
#pragma once

// HUD, minimap, scores, team rules and round screens.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_kinds.h"

namespace tf::protocol {

// POIFocus (18).
#define TF_POI_FOCUS_FIELDS(F) \
  F(f32, target_x)             \
  F(f32, target_y)             \
  F(f32, target_z)

// MinimapBillboard (41).
// icon_name is cut to 64 characters. Exception: x, y, z are signed 16-bit
// fields in 1/64 steps, which is why positions are held to +-511.984375.
#define TF_MINIMAP_BILLBOARD_FIELDS(F) \
  F(i16, entity_id)                    \
  F(u8, key)                           \
  F(text_chars<64>, icon_name)         \
  F(q64s, x)                           \
  F(q64s, y)                           \
  F(q64s, z)                           \
  F(flag, tracking)                    \
  F(colour, color)

// MinimapBillboardClear (42).
#define TF_MINIMAP_BILLBOARD_CLEAR_FIELDS(F) F(i16, entity_id)

// MinimapZone (43).
#define TF_MINIMAP_ZONE_FIELDS(F) \
  F(u8, key)                      \
  F(colour, color)                \
  F(i16, x1)                      \
  F(i16, y1)                      \
  F(i16, z1)                      \
  F(i16, x2)                      \
  F(i16, y2)                      \
  F(i16, z2)                      \
  F(f32, icon_scale)              \
  F(u8, icon_id)                  \
  F(flag, locked_in_zone)

// MinimapZoneClear (44).
#define TF_MINIMAP_ZONE_CLEAR_FIELDS(F) \
  F(i16, x1)                            \
  F(i16, y1)                            \
  F(i16, z1)                            \
  F(i16, x2)                            \
  F(i16, y2)                            \
  F(i16, z2)

// GameStats (67).
// noOfStats counts both lists.
#define TF_GAME_STATS_FIELDS(F)               \
  F(u8, team_id)                              \
  F(u8, noOfStats)                            \
  F(counted<wire::u8>, player_ids, noOfStats) \
  F(counted<wire::u8>, types, noOfStats)

// ForceShowScores (72).
#define TF_FORCE_SHOW_SCORES_FIELDS(F) F(flag, forced)

// LockTeam (79).
#define TF_LOCK_TEAM_FIELDS(F) \
  F(u8, team_id)               \
  F(flag, locked)

// TeamLockClass (80).
#define TF_TEAM_LOCK_CLASS_FIELDS(F) \
  F(u8, team_id)                     \
  F(flag, locked)

// TeamLockScore (81).
#define TF_TEAM_LOCK_SCORE_FIELDS(F) \
  F(u8, team_id)                     \
  F(flag, locked)

// TeamInfiniteBlocks (82).
#define TF_TEAM_INFINITE_BLOCKS_FIELDS(F) \
  F(u8, team_id)                          \
  F(flag, infinite_blocks)

// DisplayCountdown (84).
#define TF_DISPLAY_COUNTDOWN_FIELDS(F) F(f32, timer)

// SetScore (85).
// specifier is a wire team or a player id.
#define TF_SET_SCORE_FIELDS(F) \
  F(u8, type)                  \
  F(u8, reason)                \
  F(u8, specifier)             \
  F(i32, value)

// TerritoryBaseState (106).
#define TF_TERRITORY_BASE_STATE_FIELDS(F) \
  F(u8, base_index)                       \
  F(u8, action)                           \
  F(u8, controlled_by)                    \
  F(u8, attacked_by)                      \
  F(f32, capture_amount)

// LockToZone (108).
#define TF_LOCK_TO_ZONE_FIELDS(F) \
  F(i16, x1)                      \
  F(i16, y1)                      \
  F(i16, z1)                      \
  F(i16, x2)                      \
  F(i16, y2)                      \
  F(i16, z2)

// TeamProgress (117).
#define TF_TEAM_PROGRESS_FIELDS(F) \
  F(u8, team_id)                   \
  F(flag, visible)                 \
  F(u8, percent)                   \
  F(i32, numerator)                \
  F(i32, denominator)              \
  F(flag, show_as_percent)         \
  F(flag, show_particle)           \
  F(flag, show_previous)           \
  F(u8, icon_id)

// ProgressBar is never sent: drawing it crashes the retail client.
#define TF_HUD_PACKETS(FIELD_PACKET, HAND_PACKET)                                 \
  FIELD_PACKET(POIFocus, 18, out, TF_POI_FOCUS_FIELDS)                            \
  FIELD_PACKET(MinimapBillboard, 41, out, TF_MINIMAP_BILLBOARD_FIELDS)            \
  FIELD_PACKET(MinimapBillboardClear, 42, out, TF_MINIMAP_BILLBOARD_CLEAR_FIELDS) \
  FIELD_PACKET(MinimapZone, 43, out, TF_MINIMAP_ZONE_FIELDS)                      \
  FIELD_PACKET(MinimapZoneClear, 44, out, TF_MINIMAP_ZONE_CLEAR_FIELDS)           \
  FIELD_PACKET(MapEnded, 52, out, TF_NO_FIELDS)                                   \
  FIELD_PACKET(ShowGameStats, 53, out, TF_NO_FIELDS)                              \
  FIELD_PACKET(ProgressBar, 65, never, TF_NO_FIELDS)                              \
  FIELD_PACKET(GameStats, 67, out, TF_GAME_STATS_FIELDS)                          \
  FIELD_PACKET(ForceShowScores, 72, out, TF_FORCE_SHOW_SCORES_FIELDS)             \
  FIELD_PACKET(LockTeam, 79, out, TF_LOCK_TEAM_FIELDS)                            \
  FIELD_PACKET(TeamLockClass, 80, out, TF_TEAM_LOCK_CLASS_FIELDS)                 \
  FIELD_PACKET(TeamLockScore, 81, out, TF_TEAM_LOCK_SCORE_FIELDS)                 \
  FIELD_PACKET(TeamInfiniteBlocks, 82, out, TF_TEAM_INFINITE_BLOCKS_FIELDS)       \
  FIELD_PACKET(DisplayCountdown, 84, out, TF_DISPLAY_COUNTDOWN_FIELDS)            \
  FIELD_PACKET(SetScore, 85, out, TF_SET_SCORE_FIELDS)                            \
  FIELD_PACKET(TerritoryBaseState, 106, out, TF_TERRITORY_BASE_STATE_FIELDS)      \
  FIELD_PACKET(LockToZone, 108, out, TF_LOCK_TO_ZONE_FIELDS)                      \
  FIELD_PACKET(TeamProgress, 117, out, TF_TEAM_PROGRESS_FIELDS)

// Expands the table into declarations, so every field list must be defined above this point. A
// list name without parentheses is not expanded while it is passed along: the ForceShowScores row
// first becomes TF_DECLARE_FIELD_PACKET(ForceShowScores, 72, out, TF_FORCE_SHOW_SCORES_FIELDS),
// and the declaring macro then applies the list. Rows have no separators and no semicolon follows
// here, so each declaring macro must finish its own declaration. The hand macro is passed although
// no row here uses it, because the table takes both parameters. A new row needs a trailing
// backslash unless it is the last one.
TF_HUD_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
