#pragma once

// Objectives a player carries rather than leaves in the world (the bomb, the
// diamond, the intel): the single place where a player starts or stops
// carrying one. The modes pick up and force drops through here, the
// DropPickup handler drops voluntarily, and the join reveal re-sends who
// carries what.

#include <array>
#include <optional>

namespace tf {

class TumbleforgeServer;
class Player;

using PickupVec = std::array<double, 3>;

inline constexpr int BOMB_PICKUP_ID = 14;
inline constexpr int DIAMOND_PICKUP_ID = 15;
inline constexpr int INTEL_PICKUP_ID = 16;
inline constexpr double PICKUP_DISTANCE = 3.0;
inline constexpr double PICKUP_DROP_REACH = PICKUP_DISTANCE + 2.0;

bool is_pickup_type(int pickup_id);
// The largest drop speed of the objective, blocks per second.
double pickup_throw_speed(int pickup_id);

struct PickupDrop {
  int pickup_id = 0;
  int state = 0;
  PickupVec position{};
  PickupVec velocity{};
};

// True when the player now carries the objective (nothing changes otherwise).
bool broadcast_pickup(TumbleforgeServer& server, Player& player, int pickup_id, bool burdensome,
                      std::optional<int> state);
// The drop that took place, or nothing (the carrier then keeps the objective).
std::optional<PickupDrop> broadcast_drop(TumbleforgeServer& server, Player& player, const PickupVec& position,
                                         const PickupVec& velocity);
// The cleaned (position, velocity), or nothing when the drop is refused.
std::optional<std::pair<PickupVec, PickupVec>> sanitize_drop(const Player& player, int pickup_id,
                                                             const PickupVec& position,
                                                             const PickupVec& velocity);
// The native mover's burden follows pickup_burdensome.
void _set_native_burden(Player& player);

}  // namespace tf
