#pragma once

// Class equipment packets: placing a medpack, dynamite, a landmine, a remote
// charge, a radar station, a machine gun or a rocket turret; detonating
// one's charges; the engineer's disguise; mounting and leaving a gun; the
// flare block; the miner's block sucker. The placements only decode and hand
// the request to the deployable action service, which enforces every rule;
// the flare block, the mount and the block sucker carry their own rules here.
// A committed placement ends the placer's disguise and spawn protection.

#include <array>
#include <optional>

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct RuntimePlaceEntity;
struct RuntimePlaceFlareBlock;
struct DetonateC4;
struct UseDisguise;
struct UseCommand;
struct BlockSuckerPacket;
}  // namespace protocol

inline constexpr int PLACE_DYNAMITE_PACKET_ID = 1;
inline constexpr int USE_COMMAND_PACKET_ID = 86;
inline constexpr int PLACE_MG_PACKET_ID = 87;
inline constexpr int PLACE_ROCKET_TURRET_PACKET_ID = 88;
inline constexpr int PLACE_LANDMINE_PACKET_ID = 89;
inline constexpr int PLACE_MEDPACK_PACKET_ID = 90;
inline constexpr int PLACE_RADAR_STATION_PACKET_ID = 91;
inline constexpr int PLACE_C4_PACKET_ID = 92;
inline constexpr int DETONATE_C4_PACKET_ID = 93;
inline constexpr int BLOCK_SUCKER_PACKET_ID = 94;
inline constexpr int USE_DISGUISE_PACKET_ID = 95;
inline constexpr int PLACE_FLARE_BLOCK_PACKET_ID = 104;

// A warm-up of one second passes under this much jitter by wall time, and
// never in less than the minimum wall time by frame labels alone.
inline constexpr double BLOCK_SUCKER_WARMUP_JITTER_SLACK = 0.35;
inline constexpr double BLOCK_SUCKER_WARMUP_MIN_WALL = 0.25;
inline constexpr int MAX_BLOCK_DISTANCE = 10;

// True placements end the placer's disguise, then its spawn protection.
bool _committed_placement(Player& player, bool placed);
// The point as three finite numbers within `max_distance` of the player's
// body; nothing otherwise.
std::optional<std::array<double, 3>> _deploy_pos(const Player& player, double x, double y, double z,
                                                 double max_distance = 15.0);

void handle_place_medpack(TumbleforgeServer& server, Player& player,
                          const protocol::RuntimePlaceEntity& packet);
void handle_place_dynamite(TumbleforgeServer& server, Player& player,
                           const protocol::RuntimePlaceEntity& packet);
void handle_place_landmine(TumbleforgeServer& server, Player& player,
                           const protocol::RuntimePlaceEntity& packet);
void handle_place_c4(TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceEntity& packet);
void handle_place_radar_station(TumbleforgeServer& server, Player& player,
                                const protocol::RuntimePlaceEntity& packet);
void handle_place_mg(TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceEntity& packet);
void handle_place_rocket_turret(TumbleforgeServer& server, Player& player,
                                const protocol::RuntimePlaceEntity& packet);
void handle_detonate_c4(TumbleforgeServer& server, Player& player, const protocol::DetonateC4& packet);
void handle_disguise(TumbleforgeServer& server, Player& player, const protocol::UseDisguise& packet);
void handle_use_command(TumbleforgeServer& server, Player& player, const protocol::UseCommand& packet);
// True when a flare block was placed.
bool handle_place_flare_block(TumbleforgeServer& server, Player& player,
                              const protocol::RuntimePlaceFlareBlock& packet);
// True when a pull was accepted.
bool handle_block_sucker(TumbleforgeServer& server, Player& player,
                         const protocol::BlockSuckerPacket& packet);
// Whether this life has earned full power; counts "block_sucker_warmup"
// for a refused pull.
bool _block_sucker_warm_up(TumbleforgeServer& server, Player& player, int state,
                           const protocol::BlockSuckerPacket& packet, double now);

void register_deployable_handlers(HandlerRegistry& registry);

}  // namespace tf
