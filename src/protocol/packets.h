#pragma once

// Every packet of the codec, by family. Include the family header you need
// (packets_session.h, packets_player.h, packets_combat.h, packets_world.h,
// packets_entity.h, packets_chat.h, packets_sound.h, packets_hud.h,
// packets_ugc.h); this header includes them all.
//
// The byte grammar and the ids the protocol leaves to us are described in
// PROTOCOL.md; where a field's kind was a choice, the choice is noted by the
// packet's field list. Ids chosen by this codec:
//   WorldUpdate 2, CreatePlayer 5, KillAction 9, SetHP 14, FogColor 17,
//   ChangePlayer 28, PickPickup 29, HelpMessage 34, PrefabComplete 39,
//   ShootResponse 46, MapSyncStart 55, MapSyncChunk 57, MapSyncEnd 59.
//
// Exceptions: fields whose width is stated for that one field outside the
// packet vocabulary (each is noted by its field list as well):
//   Damage (37)            damage        u8, quarter units (0..255 = 0.0..63.75)
//   Damage (37)            seed          u8
//   ShootPacket (6)        seed          u8 (the client's one-byte pellet seed)
//   SetHP (14)             hp            u8 (0..255)
//   MinimapBillboard (41)  x, y, z       i16, value x 64 (a signed 16-bit field in 1/64 steps)
//   StopSound (25)         loop_id       u8 (must fit in one byte)
//   KillAction (9)         respawn_time  u8 (0..255)
//   Entity record          entity_id     i16; ugc_mode u8 (sent as one byte)
//   CreateEntity (21)      entity_id     i16 in bytes 1 and 2 (the roster row key)
//   CreatePlayer (5)       player_id     u8 in byte 1 (the roster row key)
//   MapDataValidation (60) crc           i32, the unsigned CRC's bits

#include "protocol/packet_records.h"
#include "protocol/packets_chat.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_hud.h"
#include "protocol/packets_player.h"
#include "protocol/packets_session.h"
#include "protocol/packets_sound.h"
#include "protocol/packets_ugc.h"
#include "protocol/packets_world.h"

// Every family's table, for code that walks all packets (definitions, the id table).
#define TF_ALL_PACKETS(FIELD_PACKET, HAND_PACKET) \
  TF_SESSION_PACKETS(FIELD_PACKET, HAND_PACKET)   \
  TF_PLAYER_PACKETS(FIELD_PACKET, HAND_PACKET)    \
  TF_COMBAT_PACKETS(FIELD_PACKET, HAND_PACKET)    \
  TF_WORLD_PACKETS(FIELD_PACKET, HAND_PACKET)     \
  TF_ENTITY_PACKETS(FIELD_PACKET, HAND_PACKET)    \
  TF_CHAT_PACKETS(FIELD_PACKET, HAND_PACKET)      \
  TF_SOUND_PACKETS(FIELD_PACKET, HAND_PACKET)     \
  TF_HUD_PACKETS(FIELD_PACKET, HAND_PACKET)       \
  TF_UGC_PACKETS(FIELD_PACKET, HAND_PACKET)
