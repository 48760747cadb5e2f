#pragma once

// The one authoritative path of a thrown or launched item, shared by the
// UseOrientedItem handler and the bots' gateway: the held tool, the launch
// point against the eyes the server simulated for the thrower, speed and fuse
// caps, cadence and stock; then the item is spent, the projectile registered
// with the engine and shown to the other clients.

#include <array>
#include <optional>

namespace tf {

class TumbleforgeServer;
class Player;

namespace protocol {
struct UseOrientedItem;
}  // namespace protocol

using LaunchVec = std::array<double, 3>;

struct ValidatedLaunch {
  LaunchVec position{};
  LaunchVec velocity{};
  double fuse = 0.0;
};

class OrientedActionService {
 public:
  static constexpr double LAUNCH_ORIGIN_TOLERANCE = 3.0;
  static constexpr double LAUNCH_MUZZLE_RADIUS = 1.0;
  static constexpr double LAUNCH_LOS_END_SHRINK = 0.6;
  static constexpr double _DEFAULT_LAUNCH_SPEED = 150.0;
  static constexpr double _SPEED_HEADROOM_SCALE = 1.5;
  static constexpr double _SPEED_HEADROOM_ADD = 20.0;
  static constexpr double _DEFAULT_MAX_FUSE = 10.0;

  explicit OrientedActionService(TumbleforgeServer& server) : server_(server) {}

  static double max_launch_speed(int tool_id);
  static double max_fuse(int tool_id);

  // True when the item was launched and spent. `loop` is the action's client
  // frame label when known.
  bool use(Player& player, int tool_id, const LaunchVec& position, const LaunchVec& velocity, double fuse,
           std::optional<long long> loop = std::nullopt);

  std::optional<ValidatedLaunch> _validated_launch(Player& player, int tool_id, const LaunchVec& position,
                                                   const LaunchVec& velocity, double fuse,
                                                   std::optional<long long> loop = std::nullopt) const;

 private:
  TumbleforgeServer& server_;
};

// Whether spawn_grenade would register this launch: the tool has a spec and
// every number is finite with magnitude at most 1,000,000.
bool launch_registrable(const protocol::UseOrientedItem& packet);
// Registers the projectile, shows it (its entity, or the relayed launch for
// items without one) and logs it; false when it is not registrable.
bool spawn_grenade(TumbleforgeServer& server, Player& player, const protocol::UseOrientedItem& packet);

}  // namespace tf
