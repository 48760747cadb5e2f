#pragma once

// Placed entities and the packets that place them.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/packet_records.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// ChangeEntity (16). The action decides what follows; other actions carry
// nothing more.
#define TF_CHANGE_ENTITY_FIELDS(F)                         \
  F(i16, entity_id)                                        \
  F(u8, action)                                            \
  F(when<CHANGE_ENTITY_SET_POSITION>::f32, pos_x, action)  \
  F(when<CHANGE_ENTITY_SET_POSITION>::f32, pos_y, action)  \
  F(when<CHANGE_ENTITY_SET_POSITION>::f32, pos_z, action)  \
  F(when<CHANGE_ENTITY_SET_PLAYER>::u8, player_id, action) \
  F(when<CHANGE_ENTITY_SET_TARGET>::i8, target_id, action) \
  F(when<CHANGE_ENTITY_SET_AMMO>::f32, ammo, action)

// DestroyEntity (19).
#define TF_DESTROY_ENTITY_FIELDS(F) F(i16, entity_id)

// CreateEntity (21).
// The entity record alone.
#define TF_CREATE_ENTITY_FIELDS(F) F(record<Entity>, set_entity)

#define TF_ENTITY_PACKETS(FIELD_PACKET, HAND_PACKET)             \
  HAND_PACKET(PlaceDynamite, 1, in, RuntimePlaceEntity)          \
  FIELD_PACKET(ChangeEntity, 16, out, TF_CHANGE_ENTITY_FIELDS)   \
  FIELD_PACKET(DestroyEntity, 19, out, TF_DESTROY_ENTITY_FIELDS) \
  FIELD_PACKET(CreateEntity, 21, out, TF_CREATE_ENTITY_FIELDS)   \
  FIELD_PACKET(UseCommand, 86, in, TF_NO_FIELDS)                 \
  HAND_PACKET(PlaceMG, 87, in, RuntimePlaceEntity)               \
  HAND_PACKET(PlaceRocketTurret, 88, in, RuntimePlaceEntity)     \
  HAND_PACKET(PlaceLandmine, 89, in, RuntimePlaceEntity)         \
  HAND_PACKET(PlaceMedPack, 90, in, RuntimePlaceEntity)          \
  HAND_PACKET(PlaceRadarStation, 91, in, RuntimePlaceEntity)     \
  HAND_PACKET(PlaceC4, 92, in, RuntimePlaceEntity)               \
  FIELD_PACKET(DetonateC4, 93, in, TF_NO_FIELDS)

TF_ENTITY_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
