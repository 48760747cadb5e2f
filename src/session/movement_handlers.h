#pragma once

// The packets an in-game client sends all the time: ClientData (its frame's
// buttons, aim and held tool), ClockSync (pacing its clock against our tick
// counter) and PositionData (where it thinks its body stands). Each passes a
// per-player token bucket first; a refused packet is dropped and counted as
// "rate:<kind>" by the anti-cheat sink, nothing is kicked.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;
class Connection;

namespace protocol {
struct RuntimeClientData;
struct RuntimePositionData;
struct ClockSync;
}  // namespace protocol

inline constexpr int CLOCK_SYNC_PACKET_ID = 0;
inline constexpr int CLIENT_DATA_PACKET_ID = 4;
inline constexpr int POSITION_DATA_PACKET_ID = 116;

// How far a bucket may refill after a pause: a backlog the link delivers at
// once after a stall is admitted rather than counted as a flood.
inline constexpr double RATE_CATCH_UP_SECONDS = 2.0;

enum class PacketRateKind { client_data = 0, clock_sync = 1, position_data = 2 };

struct PacketRateLimit {
  std::string_view name;
  double refill_per_second;
  double burst;
};

// Indexed by PacketRateKind; fixed, no configuration changes them.
inline constexpr std::array<PacketRateLimit, 3> RATE_LIMITS = {{
    {"client_data", 240.0, 64.0},
    {"clock_sync", 4.0, 16.0},
    {"position_data", 240.0, 64.0},
}};

// Token-bucket admission for one packet of `kind`. `now` defaults to the
// server's monotonic clock; simulated time (tick counter over tick rate)
// refills too, so packets drained together after a slow tick still pass.
bool _rate_allowed(TumbleforgeServer& server, Player* player, PacketRateKind kind,
                   std::optional<double> now = std::nullopt);

// The "clock_sync" admission for a peer that has no player yet, with the
// bucket kept on its connection (the player starts with a fresh one). A
// refusal is only counted by the caller: there is no player to report it for.
bool _pre_join_clock_sync_allowed(TumbleforgeServer& server, Connection& connection,
                                  std::optional<double> now = std::nullopt);

// The raw wire bytes of the movement and action buttons (bit 0 first).
std::uint8_t _input_flags(const protocol::RuntimeClientData& packet);
std::uint8_t _action_flags(const protocol::RuntimeClientData& packet);

void handle_client_data(TumbleforgeServer& server, Player& player, const protocol::RuntimeClientData& packet);
void handle_clock_sync(TumbleforgeServer& server, Player& player, const protocol::ClockSync& packet);
void handle_position_data(TumbleforgeServer& server, Player& player,
                          const protocol::RuntimePositionData& packet);

// Puts the three handlers into the table under their packet ids.
void register_movement_handlers(HandlerRegistry& registry);

}  // namespace tf
