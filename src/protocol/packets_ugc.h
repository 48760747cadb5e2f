#pragma once

// Map creator: edit mode, items, objectives, previews and map upload.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/packet_records.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// SetUGCEditMode (12).
#define TF_SET_UGC_EDIT_MODE_FIELDS(F) F(u8, mode)

// MapDataChunk (56).
// data is not last, so it carries a u16 length.
#define TF_MAP_DATA_CHUNK_FIELDS(F) \
  F(blob16, data)                   \
  F(u8, percent_complete)

// UGCObjectives (68).
// noOfObjectives counts both lists.
#define TF_UGC_OBJECTIVES_FIELDS(F)                   \
  F(u8, mode)                                         \
  F(u8, noOfObjectives)                               \
  F(counted<wire::u8>, objective_ids, noOfObjectives) \
  F(counted<wire::i32>, objective_values, noOfObjectives)

// InitialUGCBatch (98).
// More than 255 items may travel, so the count is a u16.
#define TF_INITIAL_UGC_BATCH_FIELDS(F) F(list16<wire::record<UGCBatchEntity>>, items)

// UGCMessage (100).
#define TF_UGC_MESSAGE_FIELDS(F) F(u8, message_id)

// UGCMapInfo (102).
#define TF_UGC_MAP_INFO_FIELDS(F) F(rest, png_data)

// ForceTeamJoin (115).
#define TF_FORCE_TEAM_JOIN_FIELDS(F) \
  F(u8, team_id)                     \
  F(flag, instant)

// PlaceUGC uses the 12-byte layout in both directions.
#define TF_UGC_PACKETS(FIELD_PACKET, HAND_PACKET)                     \
  FIELD_PACKET(SetUGCEditMode, 12, both, TF_SET_UGC_EDIT_MODE_FIELDS) \
  FIELD_PACKET(MapDataStart, 54, out, TF_NO_FIELDS)                   \
  FIELD_PACKET(MapDataChunk, 56, out, TF_MAP_DATA_CHUNK_FIELDS)       \
  FIELD_PACKET(MapDataEnd, 58, out, TF_NO_FIELDS)                     \
  FIELD_PACKET(UGCObjectives, 68, out, TF_UGC_OBJECTIVES_FIELDS)      \
  HAND_PACKET(PlaceUGC, 97, both, RuntimePlaceEntity)                 \
  FIELD_PACKET(InitialUGCBatch, 98, out, TF_INITIAL_UGC_BATCH_FIELDS) \
  FIELD_PACKET(RequestUGCEntities, 99, in, TF_NO_FIELDS)              \
  FIELD_PACKET(UGCMessage, 100, in, TF_UGC_MESSAGE_FIELDS)            \
  FIELD_PACKET(UGCMapInfo, 102, both, TF_UGC_MAP_INFO_FIELDS)         \
  FIELD_PACKET(ForceTeamJoin, 115, out, TF_FORCE_TEAM_JOIN_FIELDS)

TF_UGC_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
