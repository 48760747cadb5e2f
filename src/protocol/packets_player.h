/*
 * Defines the layouts of packets about a player's life, loadout, team and carried items, and
 * expands them into declarations at the end. Most rows point to a field list, while
 * SetClassLoadout and VoiceData name a Runtime type instead, which is why hand_decoders.h is
 * included. The loadout and prefabs lists of CreatePlayer have an 8-bit count, so neither can hold
 * more than 255 entries. Team values in CreatePlayer and ChangeTeam are wire numbers and must be
 * converted before they are used as internal ones.
 */
#pragma once

// Players: spawn, life, loadout, team and class, carried items.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// CreatePlayer (5).
// team is a wire team.
#define TF_CREATE_PLAYER_FIELDS(F) \
  F(u8, player_id)                 \
  F(u8, demo_player)               \
  F(u8, class_id)                  \
  F(u8, team)                      \
  F(u8, dead)                      \
  F(text, local_language)          \
  F(f32, x)                        \
  F(f32, y)                        \
  F(f32, z)                        \
  F(f32, ori_x)                    \
  F(f32, ori_y)                    \
  F(f32, ori_z)                    \
  F(text_bytes<15>, name)          \
  F(list8<wire::u8>, loadout)      \
  F(list8<wire::text>, prefabs)

// KillAction (9).
#define TF_KILL_ACTION_FIELDS(F) \
  F(u8, player_id)               \
  F(u8, killer_id)               \
  F(u8, kill_type)               \
  F(u8, respawn_time)            \
  F(i32, kill_count)             \
  F(flag, isDominationKill)      \
  F(flag, isRevengeKill)

// UseOrientedItem (10).
// value takes the kind of velocity above it.
#define TF_USE_ORIENTED_ITEM_FIELDS(F) \
  F(i32, loop_count)                   \
  F(u8, player_id)                     \
  F(u8, tool)                          \
  F(vec3, position)                    \
  F(vec3, velocity)                    \
  F(f32, value)

// SetColor (11).
#define TF_SET_COLOR_FIELDS(F) \
  F(u8, player_id)             \
  F(colour, value)

// SetHP (14).
// Exception: hp is a u8; senders clamp it to 0..255.
#define TF_SET_HP_FIELDS(F) \
  F(u8, hp)                 \
  F(u8, damage_type)        \
  F(f32, source_x)          \
  F(f32, source_y)          \
  F(f32, source_z)

// ChangePlayer (28).
#define TF_CHANGE_PLAYER_FIELDS(F) \
  F(u8, player_id)                 \
  F(u8, type)                      \
  F(flag, high_minimap_visibility)

// PickPickup (29).
#define TF_PICK_PICKUP_FIELDS(F) \
  F(u8, player_id)               \
  F(u8, pickup_id)               \
  F(flag, burdensome)

// ExplodeCorpse (36).
#define TF_EXPLODE_CORPSE_FIELDS(F) \
  F(u8, player_id)                  \
  F(flag, show_explosion_effect)

// Restock (69).
#define TF_RESTOCK_FIELDS(F) \
  F(u8, player_id)           \
  F(u8, type)

// DropPickup (71).
#define TF_DROP_PICKUP_FIELDS(F) \
  F(i32, loop_count)             \
  F(u8, player_id)               \
  F(u8, pickup_id)               \
  F(vec3, position)              \
  F(vec3, velocity)

// WeaponReload (76).
#define TF_WEAPON_RELOAD_FIELDS(F) \
  F(u8, player_id)                 \
  F(u8, tool_id)                   \
  F(flag, is_done)

// ChangeTeam (77).
// team is a wire team.
#define TF_CHANGE_TEAM_FIELDS(F) F(u8, team)

// ChangeClass (78).
#define TF_CHANGE_CLASS_FIELDS(F) F(u8, class_id)

// UseDisguise (95).
#define TF_USE_DISGUISE_FIELDS(F) \
  F(flag, active)                 \
  F(i32, loop_count)

// The third column gives the direction as the server sees it: in comes from a client, out goes to
// one, and both uses a single layout for the two ways. Changing a list on a both row, such as
// DropPickup, therefore alters what is read as well as what is written. A HAND_PACKET row differs
// in its fourth column, which is a type and not a macro, so a packet can't move between the two
// forms by renaming the row macro alone.
#define TF_PLAYER_PACKETS(FIELD_PACKET, HAND_PACKET)                   \
  FIELD_PACKET(CreatePlayer, 5, out, TF_CREATE_PLAYER_FIELDS)          \
  FIELD_PACKET(KillAction, 9, out, TF_KILL_ACTION_FIELDS)              \
  FIELD_PACKET(UseOrientedItem, 10, both, TF_USE_ORIENTED_ITEM_FIELDS) \
  FIELD_PACKET(SetColor, 11, both, TF_SET_COLOR_FIELDS)                \
  HAND_PACKET(SetClassLoadout, 13, both, RuntimeSetClassLoadout)       \
  FIELD_PACKET(SetHP, 14, out, TF_SET_HP_FIELDS)                       \
  FIELD_PACKET(ChangePlayer, 28, out, TF_CHANGE_PLAYER_FIELDS)         \
  FIELD_PACKET(PickPickup, 29, out, TF_PICK_PICKUP_FIELDS)             \
  FIELD_PACKET(ExplodeCorpse, 36, out, TF_EXPLODE_CORPSE_FIELDS)       \
  FIELD_PACKET(Restock, 69, out, TF_RESTOCK_FIELDS)                    \
  FIELD_PACKET(DropPickup, 71, both, TF_DROP_PICKUP_FIELDS)            \
  FIELD_PACKET(WeaponReload, 76, both, TF_WEAPON_RELOAD_FIELDS)        \
  FIELD_PACKET(ChangeTeam, 77, in, TF_CHANGE_TEAM_FIELDS)              \
  FIELD_PACKET(ChangeClass, 78, in, TF_CHANGE_CLASS_FIELDS)            \
  FIELD_PACKET(UseDisguise, 95, in, TF_USE_DISGUISE_FIELDS)            \
  HAND_PACKET(VoiceData, 103, in, RuntimeVoiceData)

// Turns the rows into declarations, with the first macro receiving the field list rows and the
// second the two hand rows. Swapping the arguments would hand a type name to a macro that expects
// a list. The same table can be expanded again elsewhere with another pair of macros, so names,
// ids and directions need no second copy.
TF_PLAYER_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
