#pragma once

// The packets with which a client changes terrain by hand: PaintBlockPacket
// (7), BlockBuild (32), BlockLiberate (35) and BlockLine (40), and the
// construct requests BuildPrefabAction (30) and ErasePrefabAction (31). They check only
// what belongs to the packet layer and hand the packet to the terrain action
// system, which validates, charges, replicates and repairs.

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct PaintBlockPacket;
struct BlockBuild;
struct BlockLiberate;
struct BlockLine;
struct BuildPrefabAction;
struct ErasePrefabAction;
}  // namespace protocol

inline constexpr int PAINT_BLOCK_PACKET_ID = 7;
inline constexpr int BLOCK_BUILD_PACKET_ID = 32;
inline constexpr int BLOCK_LIBERATE_PACKET_ID = 35;
inline constexpr int BLOCK_LINE_PACKET_ID = 40;
inline constexpr int BUILD_PREFAB_PACKET_ID = 30;
inline constexpr int ERASE_PREFAB_PACKET_ID = 31;

// Whether the map creator's block capacity is exhausted; never outside the
// map-creator runtime.
bool ugc_capacity_full(const TumbleforgeServer& server);

void handle_paint_block(TumbleforgeServer& server, Player& player, const protocol::PaintBlockPacket& packet);
void handle_block_build(TumbleforgeServer& server, Player& player, const protocol::BlockBuild& packet);
// Outside the map-creator runtime the retail client never sends this: a
// protocol violation.
void handle_block_destroy(TumbleforgeServer& server, Player& player, const protocol::BlockLiberate& packet);
void handle_block_line(TumbleforgeServer& server, Player& player, const protocol::BlockLine& packet);

// Constructs go to the construct placement service; erasing exists only in
// the map-creator runtime.
void handle_build_prefab(TumbleforgeServer& server, Player& player, const protocol::BuildPrefabAction& packet);
void handle_erase_prefab(TumbleforgeServer& server, Player& player, const protocol::ErasePrefabAction& packet);

void register_block_handlers(HandlerRegistry& registry);

}  // namespace tf
