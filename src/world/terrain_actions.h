#pragma once

// The authority over what players do to terrain by hand: building single
// blocks and block lines, painting, digging with every melee tool, and the
// map creator's block removal. Each request is validated against the
// server's own simulation; builds and block-tool removals are charged now and
// committed later as pending world mutations (once the owner's simulated
// input reaches the request's client frame), digs and paint change the map at
// once. A refused or cancelled request enrols exactly its predicted cells for
// canonical repair. Gameplay thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "combat/combat_system.h"
#include "voxel/vxl.h"
#include "terrain/dig_profiles.h"

namespace tf {

class TumbleforgeServer;
class Player;

namespace protocol {
struct BlockBuild;
struct BlockLine;
struct BlockLiberate;
struct PaintBlockPacket;
}  // namespace protocol

class TerrainActionSystem {
 public:
  // ---- building
  static constexpr double BUILD_REACH = combat::BUILD_REACH;
  static constexpr double CLASSIC_BUILD_REACH = combat::CLASSIC_BUILD_REACH;
  static constexpr int BLOCK_LINE_MAX_CELLS = 64;
  static constexpr double BLOCK_LINE_FAR_SLACK = 64.0;
  static constexpr double MIN_BLOCK_INTERVAL = 0.1;
  static constexpr double MIN_BLOCK_INTERVAL_GRACE = 0.02;
  static constexpr double USER_BLOCK_HEALTH = combat::USER_BLOCK_HEALTH;
  static constexpr std::array<std::array<int, 3>, 6> _NEIGHBOR_OFFSETS = {{
      {1, 0, 0},
      {-1, 0, 0},
      {0, 1, 0},
      {0, -1, 0},
      {0, 0, 1},
      {0, 0, -1},
  }};
  // ---- paint
  static constexpr double PAINT_BURST = 16.0;
  static constexpr double PAINT_RATE = 30.0;
  static constexpr double PAINT_EDITOR_BURST = 256.0;
  static constexpr double PAINT_EDITOR_RATE = 4400.0;
  static constexpr double PAINTBRUSH_RANGE = 15.0;
  static constexpr double PAINTBRUSH_SHOOT_INTERVAL = 0.03;
  static constexpr int PAINTBRUSH_SECONDARY_RADIUS = 3;
  static constexpr std::size_t PAINTBRUSH_MAX_CELLS = 128;
  // ---- digging
  static constexpr double MELEE_RANGE = combat::MELEE_RANGE;
  static constexpr double MELEE_EYE_SLACK = combat::MELEE_EYE_SLACK;
  static constexpr double _CELL_HALF_DIAGONAL = combat::_CELL_HALF_DIAGONAL;
  static constexpr double DIG_REACH = combat::DIG_REACH;
  static constexpr double BLOCK_TOOL_LIBERATE_INTERVAL = 0.2;
  static constexpr double DEFAULT_BLOCK_HEALTH = combat::DEFAULT_BLOCK_HEALTH;
  static constexpr double _BLOCK_KILL_DAMAGE = combat::_BLOCK_KILL_DAMAGE;
  static constexpr int UGC_SUPERSPADE_TOOL = 45;
  static constexpr int UGC_SUPERSPADE_SECONDARY_DAMAGE = 31;
  static constexpr double UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT = 7.5;

  explicit TerrainActionSystem(TumbleforgeServer& server);

  // ---- block build and block line (block_build.cpp)
  // True when the build was reserved (or committed at once without a
  // world-mutation service).
  bool handle_block_build(Player& player, const protocol::BlockBuild& packet);
  // The same for a line, which builds whole or not at all.
  bool handle_block_line(Player& player, const protocol::BlockLine& packet);
  // The face-connected cells from a to b in the client's order.
  static std::vector<voxel::Cell> block_line_cells(const voxel::Cell& a, const voxel::Cell& b);
  bool _block_supported(int x, int y, int z, const std::vector<voxel::Cell>* pending = nullptr) const;
  bool _block_interval_ok(Player& player, std::span<const voxel::Cell> cells, std::optional<long long> loop);
  // The monotonic time of the player's last accepted build, if any.
  std::optional<double> last_block_build_at(int player_id) const {
    const auto found = _last_block_build_at.find(player_id);
    return found == _last_block_build_at.end() ? std::nullopt : std::optional<double>(found->second);
  }
  double _build_reach() const;
  bool _build_overlaps_player(std::span<const voxel::Cell> cells) const;

  // ---- paint (block_paint.cpp)
  bool handle_paint_packet(Player& player, const protocol::PaintBlockPacket& packet);
  bool handle_paintbrush_input(Player& player, bool primary, bool secondary, std::optional<long long> loop);
  bool _paintbrush_authorized(const Player& player) const;
  int _commit_paint(Player& player, std::span<const voxel::Cell> cells, std::uint32_t rgb,
                    long long loop_count);
  std::vector<voxel::Cell> _paintbrush_surface_cells(const voxel::Cell& centre, int radius) const;
  bool _consume_paint_budget(const Player& player, bool editor);

  // ---- digging and block destroy (melee_dig.cpp)
  // `reach_eyes` absent skips the eye checks (callers that start at the
  // authoritative eye); `reach_slack` widens the eye reach.
  bool _resolve_spade_dig(Player& player, const std::array<double, 3>& origin,
                          const std::array<double, 3>& direction, bool secondary,
                          const std::optional<std::vector<std::array<double, 3>>>& reach_eyes,
                          double reach_slack = 0.0);
  MeleeDigProfile _spade_profile_for_packet(const Player& player, bool secondary) const;
  bool _apply_native_dig(Player& player, const voxel::Cell& centre, std::span<const voxel::Cell> cells,
                         int damage_type, double amount);
  bool _apply_accumulating_melee_footprint(Player& player, const voxel::Cell& centre,
                                           std::span<const voxel::Cell> cells, int damage_type,
                                           double block_damage);
  // BlockLiberate in the map-creator runtime.
  bool handle_block_destroy(Player& player, const protocol::BlockLiberate& packet);
  void _commit_block_tool_destroy(Player& player, const voxel::Cell& cell);

  // ---- shared
  void _queue_canonical_terrain_repair(std::span<const voxel::Cell> cells);
  void forget_player(int player_id);

 private:
  // Cancel of a reservation: refund what was charged, repair the cells.
  void refund_and_repair(Player& player, int charged, std::span<const voxel::Cell> cells);
  void commit_single_build(const std::shared_ptr<Player>& player, const voxel::Cell& cell, long long label,
                           std::uint32_t reserved_color, int charged);
  void commit_line(const std::shared_ptr<Player>& player, const voxel::Cell& start, const voxel::Cell& end,
                   const std::vector<voxel::Cell>& cells, long long label, std::uint32_t reserved_color,
                   int charged);
  void announce_build(Player& player, std::span<const voxel::Cell> cells, long long label, std::uint32_t rgb);
  bool enqueue_edit(const std::shared_ptr<Player>& player, long long label, const char* kind, int cell_count,
                    std::function<void()> apply, std::function<void()> cancel);
  std::shared_ptr<Player> hold(Player& player) const;
  double now() const;

  TumbleforgeServer& server_;
  std::map<int, double> _paintbrush_next_use;
  std::map<int, double> _liberate_next_use;
  std::map<int, std::pair<double, double>> _paint_budget;  // (tokens, time of last refill)
  std::map<int, double> _last_block_build_at;
};

// The (r, g, b) triple of a 0xRRGGBB colour.
std::array<int, 3> terrain_rgb(std::uint32_t rgb);

}  // namespace tf
