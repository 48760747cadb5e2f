#pragma once

// What a player throws or launches (UseOrientedItem, 10) and what a carrier
// drops (DropPickup, 71). The handlers check only what belongs to the packet
// layer: the oriented action service validates the launch against the
// server's own simulation, and the drop goes through the one pickup path.

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct UseOrientedItem;
struct DropPickup;
}  // namespace protocol

inline constexpr int USE_ORIENTED_ITEM_PACKET_ID = 10;
inline constexpr int DROP_PICKUP_PACKET_ID = 71;

void handle_oriented_item(TumbleforgeServer& server, Player& player, const protocol::UseOrientedItem& packet);
void handle_drop_pickup(TumbleforgeServer& server, Player& player, const protocol::DropPickup& packet);

void register_oriented_item_handlers(HandlerRegistry& registry);

}  // namespace tf
