#pragma once

// Connection, handshake, join, replication and map transfer.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/packet_records.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// ClockSync (0).
// A client sends only client_time.
#define TF_CLOCK_SYNC_FIELDS(F) \
  F(i32, client_time)           \
  F(tail_i32, server_loop_count)

// WorldUpdate (2).
// Header, 56-byte player rows, entity rows kept as raw bytes, 6-byte turret rows.
#define TF_WORLD_UPDATE_FIELDS(F)                        \
  F(i32, loop_count)                                     \
  F(list16<wire::record<WorldUpdatePlayerRow>>, players) \
  F(entity_rows, entity_rows)                            \
  F(list16<wire::record<WorldUpdateTurretRow>>, rocket_turrets)

// NewPlayerConnection (15).
// team is a wire team.
#define TF_NEW_PLAYER_CONNECTION_FIELDS(F) \
  F(u8, team)                              \
  F(u8, class_id)                          \
  F(text, name)                            \
  F(text, local_language)

// StateData (45).
// Built by the StateData builder; held here as the body after the id.
#define TF_STATE_DATA_FIELDS(F) F(rest, body)

// MapSyncStart (55).
#define TF_MAP_SYNC_START_FIELDS(F) F(i32, size)

// MapSyncChunk (57).
#define TF_MAP_SYNC_CHUNK_FIELDS(F) \
  F(u8, percent_complete)           \
  F(rest, data)

// MapDataValidation (60).
// CRC-32 of the map file as a signed value; 0: no file.
#define TF_MAP_DATA_VALIDATION_FIELDS(F) F(i32, crc)

// PlayerLeft (64).
#define TF_PLAYER_LEFT_FIELDS(F) F(u8, player_id)

// SteamSessionTicket (105).
// i32 length and the ticket, then the optional flight-capability trailer.
#define TF_STEAM_SESSION_TICKET_FIELDS(F) \
  F(secret_blob32, ticket)                \
  F(rest, trailer)

// ClientInMenu (110).
#define TF_CLIENT_IN_MENU_FIELDS(F) F(u8, in_menu)

// Password (111).
#define TF_PASSWORD_FIELDS(F) F(secret, password)

// PasswordProvided (113).
#define TF_PASSWORD_PROVIDED_FIELDS(F) F(secret, password)

// InitialInfo (114).
// Built by the InitialInfo builder (with any flight-profile block); held here as the body after the id.
#define TF_INITIAL_INFO_FIELDS(F) F(rest, body)

#define TF_SESSION_PACKETS(FIELD_PACKET, HAND_PACKET)                        \
  FIELD_PACKET(ClockSync, 0, both, TF_CLOCK_SYNC_FIELDS)                     \
  FIELD_PACKET(WorldUpdate, 2, out, TF_WORLD_UPDATE_FIELDS)                  \
  HAND_PACKET(ClientData, 4, in, RuntimeClientData)                          \
  FIELD_PACKET(NewPlayerConnection, 15, in, TF_NEW_PLAYER_CONNECTION_FIELDS) \
  FIELD_PACKET(StateData, 45, out, TF_STATE_DATA_FIELDS)                     \
  FIELD_PACKET(MapSyncStart, 55, out, TF_MAP_SYNC_START_FIELDS)              \
  FIELD_PACKET(MapSyncChunk, 57, out, TF_MAP_SYNC_CHUNK_FIELDS)              \
  FIELD_PACKET(MapSyncEnd, 59, out, TF_NO_FIELDS)                            \
  FIELD_PACKET(MapDataValidation, 60, both, TF_MAP_DATA_VALIDATION_FIELDS)   \
  FIELD_PACKET(PlayerLeft, 64, out, TF_PLAYER_LEFT_FIELDS)                   \
  FIELD_PACKET(SteamSessionTicket, 105, in, TF_STEAM_SESSION_TICKET_FIELDS)  \
  FIELD_PACKET(ClientInMenu, 110, in, TF_CLIENT_IN_MENU_FIELDS)              \
  FIELD_PACKET(Password, 111, in, TF_PASSWORD_FIELDS)                        \
  FIELD_PACKET(PasswordNeeded, 112, out, TF_NO_FIELDS)                       \
  FIELD_PACKET(PasswordProvided, 113, in, TF_PASSWORD_PROVIDED_FIELDS)       \
  FIELD_PACKET(InitialInfo, 114, out, TF_INITIAL_INFO_FIELDS)                \
  HAND_PACKET(PositionData, 116, in, RuntimePositionData)

TF_SESSION_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
