/*
 * Stands in for the game behind the bot action gateway, so a test can check which services an
 * action reached and in what order. The action overrides append a tag to one shared list, and
 * several also keep arguments of their latest call, which the next such call overwrites. None of
 * them touches the player or a world, so a test sets the answers first, runs the gateway, then
 * reads the list and the kept values.
 */
#pragma once

// Game services for the bot action gateway that record what they are asked
// and answer as told.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bots/runtime/bot_action_gateway.h"
#include "player/player.h"
#include "protocol/packets.h"

namespace tf::test {

// Records what the gateway asks of the game and answers as told.
class FakeServices final : public BotGatewayServices {
 public:
  using BotGatewayServices::BotGatewayServices;

  bool handle_shot(Player& player, const protocol::ShootPacket& packet) override {
    calls.push_back("shot");
    // Read during the call, so a tool switched before the shot shows here and one switched
    // afterwards does not.
    shot_tool = player.tool;
    shot = packet;
    return answer;
  }
  bool handle_weapon_reload(Player&) override {
    calls.push_back("reload");
    return answer;
  }
  bool handle_block_build(Player&, const protocol::BlockBuild& packet) override {
    calls.push_back("build");
    built = voxel::Cell{packet.x, packet.y, packet.z};
    return answer;
  }
  bool handle_block_line(Player&, const protocol::BlockLine&) override {
    calls.push_back("line");
    return answer;
  }
  // This query and the next leave no entry in the list, so tests can compare the list exactly
  // however often they are asked.
  std::optional<double> last_block_build_at(const Player&) override { return last_build; }
  bool has_construction_safety() override { return true; }
  std::optional<int> reserve_construction(int, int, std::span<const voxel::Cell> cells) override {
    calls.push_back("reserve");
    // Only the number of cells is kept: a test can check the size of a reservation, not its place.
    reserved = static_cast<int>(cells.size());
    return reserve_answer;
  }
  void release_construction(std::optional<int> token) override {
    // An empty token leaves no trace, so "release" in the list means that a real reservation was
    // handed back.
    if (token) calls.push_back("release");
  }
  void relay_color(Player&) override { calls.push_back("relay"); }
  bool place_prefab(Player&, std::string_view name, std::span<const double>, int yaw, std::span<const int>,
                    bool snap) override {
    calls.push_back("prefab " + std::string(name));
    prefab_yaw = yaw;
    prefab_snapped = snap;
    return answer;
  }
  bool set_disguise(Player&, bool) override {
    calls.push_back("disguise");
    return answer;
  }
  bool place_dynamite(Player&, std::span<const double>) override {
    calls.push_back("dynamite");
    return answer;
  }
  bool place_c4(Player&, std::span<const double>, int face) override {
    // The face goes into the tag, so face 4 is recorded as "c4 4".
    calls.push_back("c4 " + std::to_string(face));
    return answer;
  }
  bool place_medpack(Player&, std::span<const double>, int face) override {
    calls.push_back("medpack " + std::to_string(face));
    return answer;
  }
  bool use_oriented(Player&, int tool_id, const std::array<double, 3>&, const std::array<double, 3>&,
                    double fuse) override {
    calls.push_back("oriented " + std::to_string(tool_id));
    launch_fuse = fuse;
    return answer;
  }

  std::vector<std::string> calls;
  bool answer = true;
  // Separate from `answer`, so a test can withhold the token while the other services still
  // accept.
  std::optional<int> reserve_answer = 7;
  std::optional<double> last_build;
  std::optional<voxel::Cell> built;
  int reserved = 0;
  // Stays -1 until a shot arrives.
  int shot_tool = -1;
  protocol::ShootPacket shot;
  int prefab_yaw = -1;
  bool prefab_snapped = false;
  double launch_fuse = -1.0;
};

}  // namespace tf::test
