#pragma once

// The loader handshake a client runs between its session ticket (and the
// join password) and its team and class menu: a reserved player id, the
// InitialInfo, the map stream over the client's own copy of the map file,
// the StateData, the skybox and the roster. The Connection members live in
// loader_handshake.cpp; this header holds what other code plugs into it.

#include <cstdint>
#include <memory>
#include <string>

#include "core/map_journal.h"

namespace tf {

class Connection;
class TumbleforgeServer;

inline constexpr double MAP_VALIDATION_TIMEOUT = 5.0;  // seconds
inline constexpr double MAP_VALIDATION_SETTLE = 0.1;   // seconds after the validation reply
inline constexpr int INFO_FRAME_PREFIX = 0x30;         // InitialInfo, SkyboxData, the roster
inline constexpr int STATE_FRAME_PREFIX = 0x31;        // MapDataValidation, chunks, end, StateData
inline constexpr int MAP_SYNC_START_FRAME_PREFIX = 0x32;
// Used when neither the map nor [world] default_skybox names a valid skybox.
inline constexpr const char* DEFAULT_SKYBOX_NAME = "default_skybox.txt";

// percent_complete of chunk `index` (from 0) of `count`: floor(index / count * 100) + 1.
int map_sync_percent(std::size_t index, std::size_t count);

// MapSyncStart with the total size, every chunk with its percentage, MapSyncEnd.
void send_map_sync_stream(Connection& connection, const MapSyncChunks& chunks);

// The skybox name a joiner is sent: the map's, else [world] default_skybox,
// else DEFAULT_SKYBOX_NAME (with a WARNING); unsafe names never pass.
std::string skybox_for(const TumbleforgeServer& server);

// The join catch-up journal's output: cell repairs through the terrain-repair
// service's canonical packets, and disconnects, to the server's connections.
std::unique_ptr<MapJournalSink> make_map_journal_sink(TumbleforgeServer& server);

}  // namespace tf
