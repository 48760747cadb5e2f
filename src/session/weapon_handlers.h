#pragma once

// A client's trigger pulls, swings and reload requests. Both handlers only
// check that the sender is alive; the combat system alone validates a shot
// against the server's own simulation and runs the reload clock.

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct ShootPacket;
struct WeaponReload;
}  // namespace protocol

inline constexpr int SHOOT_PACKET_ID = 6;
inline constexpr int WEAPON_RELOAD_PACKET_ID = 76;

void handle_shoot(TumbleforgeServer& server, Player& player, const protocol::ShootPacket& packet);
// A report of a finished reload is ignored: the server's clock decides that.
void handle_weapon_reload(TumbleforgeServer& server, Player& player, const protocol::WeaponReload& packet);

void register_weapon_handlers(HandlerRegistry& registry);

}  // namespace tf
