#pragma once

// The one door through which bots act on the world: it calls the same
// combat, construction, construct, deployable and oriented-item services as
// human packets do, and adds only the checks bots need (the slot still
// theirs, no charge or launch that endangers a teammate). Built by the
// director; gameplay thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bots/records/intent_records.h"
#include "voxel/vxl.h"

namespace tf {

class TumbleforgeServer;
class Player;
struct ProjectileSpec;
namespace protocol {
struct ShootPacket;
struct BlockBuild;
struct BlockLine;
}  // namespace protocol

// The game services a bot action reaches: by default the server's own, the
// ones human packets reach. Each answers false (or nothing) when its service
// is missing.
class BotGatewayServices {
 public:
  explicit BotGatewayServices(TumbleforgeServer& server) : server(server) {}
  virtual ~BotGatewayServices() = default;

  virtual bool handle_shot(Player& player, const protocol::ShootPacket& packet);
  virtual bool handle_weapon_reload(Player& player);
  virtual bool handle_block_build(Player& player, const protocol::BlockBuild& packet);
  virtual bool handle_block_line(Player& player, const protocol::BlockLine& packet);
  // The monotonic time of the player's last accepted build, if any.
  virtual std::optional<double> last_block_build_at(const Player& player);
  virtual std::vector<voxel::Cell> block_line_cells(const voxel::Cell& start, const voxel::Cell& end);
  virtual bool has_construction_safety();
  virtual std::optional<int> reserve_construction(int owner_id, int team, std::span<const voxel::Cell> cells);
  virtual void release_construction(std::optional<int> token);
  virtual void relay_color(Player& player);
  virtual bool place_prefab(Player& player, std::string_view name, std::span<const double> position, int yaw,
                            std::span<const int> color, bool snap_to_surface);
  virtual bool set_disguise(Player& player, bool active);
  virtual bool place_dynamite(Player& player, std::span<const double> position);
  virtual bool place_landmine(Player& player, std::span<const double> position);
  virtual bool place_c4(Player& player, std::span<const double> position, int face);
  virtual bool place_radar(Player& player, std::span<const double> position);
  virtual bool place_medpack(Player& player, std::span<const double> position, int face);
  virtual bool place_machine_gun(Player& player, std::span<const double> position, double yaw);
  virtual bool place_rocket_turret(Player& player, std::span<const double> position, double yaw);
  virtual bool use_oriented(Player& player, int tool_id, const std::array<double, 3>& position,
                            const std::array<double, 3>& velocity, double fuse);

 protected:
  TumbleforgeServer& server;
};

class BotActionGateway {
 public:
  static constexpr double CHARGE_TEAMMATE_MARGIN = 1.5;
  static constexpr double CHARGE_SPACING_MARGIN = 1.0;
  static constexpr double LAUNCH_CLEARANCE = 3.0;
  static constexpr double LAUNCH_LINE_RADIUS = 1.75;
  static constexpr double LAUNCH_LINE_NEAR = 0.75;
  static constexpr double LAUNCH_LINE_FAR = 96.0;
  static constexpr double LAUNCH_EYE_OFFSET = 0.6;
  static constexpr double LAUNCH_INHERITED_VELOCITY = 0.35;
  static constexpr double BOUNCING_FUSE = 2.5;

  // Without services the server's own are used.
  explicit BotActionGateway(TumbleforgeServer& server,
                            std::unique_ptr<BotGatewayServices> services = nullptr);
  ~BotActionGateway();

  // Guards, then dispatch by kind; never throws.
  bool execute(Player& player, const bots::BotAction& action);
  // Whether the player is still the registered occupant of its id.
  bool owns_live_slot(const Player& player) const;
  // Holds a tool of the player's loadout that the rules enable.
  bool select_tool(Player& player, std::int64_t tool_id);

  bool fire(Player& player);
  bool build(Player& player, const bots::BotAction& action);
  bool build_line(Player& player, const bots::BotAction& action);
  bool prefab(Player& player, const bots::BotAction& action);
  bool deploy(Player& player, const bots::BotAction& action);
  bool oriented(Player& player, const bots::BotAction& action);

  bool _block_interval_ready(const Player& player);
  bool _objective_repair(const Player& player, const voxel::Cell& cell) const;
  void _apply_palette(Player& player, std::string_view argument);
  bool _explosive_deploy_safe(const Player& player, const bots::Vector3& target, int tool) const;
  bool _oriented_launch_safe(const Player& player, const std::array<double, 3>& direction,
                             const ProjectileSpec& spec, const std::optional<bots::Vector3>& target) const;

  // The launch speed of a tool an oriented action may use; nothing for any other.
  static std::optional<double> launch_speed(int tool_id);
  // A yaw in radians as quarter turns 0 to 3.
  static int quarter_turns(double yaw);
  // The placed charge's radius: the larger of its fallback and its
  // projectile blast radius; 0 for a tool that is no charge.
  static double charge_radius(int tool_id);

  TumbleforgeServer& server;
  std::unique_ptr<BotGatewayServices> services;

 private:
  bool dispatch(Player& player, const bots::BotAction& action);
};

}  // namespace tf
