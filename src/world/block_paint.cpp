// Paint: recolouring voxels in place, by one PaintBlockPacket per cell or,
// in the map creator, by the editor's paintbrush held on the fire buttons.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Lower bound on the brush cooldown: handle_paintbrush_input takes the larger of this and
// PAINTBRUSH_SHOOT_INTERVAL.
constexpr double PAINTBRUSH_MIN_INTERVAL = 0.01;
// Bounds the cube scanned by _paintbrush_surface_cells to 9 x 9 x 9 cells, whatever radius is
// asked for.
constexpr int PAINTBRUSH_MAX_RADIUS = 4;
// Inclusive: z 238 can be painted, z 239 cannot.
constexpr int PAINTABLE_MAX_Z = 238;

bool paintable_cell(const voxel::Cell& c) {
  return c.x >= 0 && c.x < voxel::MAP_EDGE && c.y >= 0 && c.y < voxel::MAP_EDGE && c.z >= 0 &&
         c.z <= PAINTABLE_MAX_Z;
}

// Packs as 0xRRGGBB, so {255, 128, 0} gives 0xFF8000.
std::uint32_t paint_rgb(const protocol::Color& color) {
  return (std::uint32_t{color.r} << 16) | (std::uint32_t{color.g} << 8) | std::uint32_t{color.b};
}

bool rules_allow_held_tool(const TumbleforgeServer& server, const Player& player) {
  return get_rules(server.config).is_tool_enabled(player.tool);
}

}  // namespace

// Gate for both editor routes, the single-cell packet and the held brush. The tool has to be held,
// present in the loadout and enabled by the rules. A false result does not yet refuse a packet:
// handle_paint_packet then tries the block-tool conditions.
bool TerrainActionSystem::_paintbrush_authorized(const Player& player) const {
  if (!server_.config.ugc_runtime || !player.alive || !player.spawned) return false;
  if (player.class_id() != CLASS_UGCBUILDER || !player.tool_is_raw || player.tool != PAINTBRUSH_TOOL)
    return false;
  if (std::find(player.loadout.begin(), player.loadout.end(), PAINTBRUSH_TOOL) == player.loadout.end())
    return false;
  const GameRules& rules = get_rules(server_.config);
  return rules.enabled("RULE_ENABLE_COLOUR_PICKER") && rules.is_tool_enabled(player.tool);
}

// Token bucket per player id: each accepted call costs one token, and elapsed time refills at rate
// up to burst. With a burst of 10 and a rate of 5, a bucket holding 2 tokens has 7 one second
// later and 6 after the call. Editor and ordinary painting share the bucket, so switching to the
// smaller burst trims any surplus.
bool TerrainActionSystem::_consume_paint_budget(const Player& player, bool editor) {
  const double burst = editor ? PAINT_EDITOR_BURST : PAINT_BURST;
  const double rate = editor ? PAINT_EDITOR_RATE : PAINT_RATE;
  const double at = now();
  // Leaves an existing bucket untouched; a new one starts full and skips the refill.
  auto [slot, fresh] = _paint_budget.try_emplace(player.id, burst, at);
  auto& [tokens, refilled] = slot->second;
  if (!fresh) tokens = std::min(burst, tokens + std::max(0.0, at - refilled) * rate);
  // Moves forward on refusals too. The fraction earned so far is already in tokens, so frequent
  // refused calls lose nothing.
  refilled = at;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

// Refusals differ by route: an editor's out-of-reach or over-budget paint queues a repair of the
// cell, while a block-tool refusal just returns false.
bool TerrainActionSystem::handle_paint_packet(Player& player, const protocol::PaintBlockPacket& packet) {
  const bool editor = _paintbrush_authorized(player);
  if (!editor && (!player.alive || !player.spawned || !player.is_block_tool() ||
                  !rules_allow_held_tool(server_, player)))
    return false;
  const voxel::Cell cell{packet.x, packet.y, packet.z};
  const std::span<const voxel::Cell> one(&cell, 1);
  // Returns false in every case so that callers can return its result directly. The map check is
  // needed because the packet's coordinates are still unchecked here.
  auto repair_editor_cell = [&] {
    if (editor && voxel::in_map(cell.x, cell.y, cell.z)) _queue_canonical_terrain_repair(one);
    return false;
  };
  if (editor) {
    const double reach = PAINTBRUSH_RANGE + 1.0;
    const double dx = player.x - cell.x;
    const double dy = player.y - cell.y;
    const double dz = player.z - cell.z;
    // Written as a negated comparison so that a NaN position counts as out of reach.
    if (!(dx * dx + dy * dy + dz * dz <= reach * reach)) return repair_editor_cell();
  } else {
    if (!CombatSystem::_cell_within_reach(player, cell, _build_reach())) return false;
    if (!get_combat_system(server_)._cell_in_sight(player, cell, packet.loop_count, "paint_occluded"))
      return false;
  }
  // Charged after the reach and sight checks, so paints refused there cost no token. A paint that
  // later changes nothing still does.
  if (!_consume_paint_budget(player, editor)) return repair_editor_cell();
  const bool painted = _commit_paint(player, one, paint_rgb(packet.color), packet.loop_count) > 0;
  if (painted && editor && server_.mode) server_.mode->on_single_paint(player, cell.x, cell.y, cell.z);
  return painted;
}

bool TerrainActionSystem::handle_paintbrush_input(Player& player, bool primary, bool secondary,
                                                  std::optional<long long> loop) {
  if (!_paintbrush_authorized(player) || !(primary || secondary)) return false;
  const double at = now();
  auto next = _paintbrush_next_use.find(player.id);
  if (next != _paintbrush_next_use.end() && at < next->second) return false;
  // Set before the ray is cast, so a miss also uses up the interval. This timer paces the held
  // brush; the token bucket is not consulted here.
  _paintbrush_next_use[player.id] = at + std::max(PAINTBRUSH_MIN_INTERVAL, PAINTBRUSH_SHOOT_INTERVAL);
  const double ox = player.o_x, oy = player.o_y, oz = player.o_z;
  const double length = std::sqrt(ox * ox + oy * oy + oz * oz);
  // Normalising divides by this length, so zero, tiny and non-finite orientations have to stop
  // here.
  if (!std::isfinite(length) || length <= 1e-6 || !server_.world_manager) return false;
  const auto eye = player.eye();
  const auto hit = server_.world_manager->raycast(eye[0], eye[1], eye[2], ox / length, oy / length,
                                                  oz / length, PAINTBRUSH_RANGE);
  if (!hit) return false;
  // Secondary wins when both buttons are held; primary alone paints just the cell that was hit.
  const int radius = secondary ? PAINTBRUSH_SECONDARY_RADIUS : 0;
  const auto cells = _paintbrush_surface_cells(*hit, radius);
  const std::uint32_t rgb = static_cast<std::uint32_t>(player.block_color) & 0xFFFFFFU;
  return _commit_paint(player, cells, rgb, loop.value_or(server_.loop_count)) > 0;
}

// Collects solid cells in a ball around the centre, keeping only those with an open face, nearest
// first. Radius 0 skips the open-face test and yields at most the centre itself.
std::vector<voxel::Cell> TerrainActionSystem::_paintbrush_surface_cells(const voxel::Cell& centre,
                                                                        int radius) const {
  radius = std::clamp(radius, 0, PAINTBRUSH_MAX_RADIUS);
  std::vector<voxel::Cell> out;
  const WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return out;
  struct Candidate {
    int distance;
    voxel::Cell cell;
  };
  std::vector<Candidate> candidates;
  for (int dx = -radius; dx <= radius; ++dx) {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dz = -radius; dz <= radius; ++dz) {
        const int distance = dx * dx + dy * dy + dz * dz;
        // Trims the cube to a ball: at radius 2, offset (1,1,1) has distance 3 and stays, while
        // (2,1,0) has 5 and goes.
        if (distance > radius * radius) continue;
        const voxel::Cell c{centre.x + dx, centre.y + dy, centre.z + dz};
        if (!paintable_cell(c) || !world->get_solid(c.x, c.y, c.z)) continue;
        if (radius > 0) {
          bool exposed = false;
          for (const auto& d : _NEIGHBOR_OFFSETS) {
            const voxel::Cell n{c.x + d[0], c.y + d[1], c.z + d[2]};
            // Neighbours outside the paintable range do not count as open, so the map's border
            // alone exposes nothing.
            if (paintable_cell(n) && !world->get_solid(n.x, n.y, n.z)) {
              exposed = true;
              break;
            }
          }
          if (!exposed) continue;  // buried under other solid cells
        }
        candidates.push_back({distance, c});
      }
    }
  }
  // Nearest first, so the cell cap below cuts the outermost cells. The coordinates break ties,
  // which keeps the choice the same for equal input.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.distance, a.cell.x, a.cell.y, a.cell.z) <
           std::tie(b.distance, b.cell.x, b.cell.y, b.cell.z);
  });
  for (const Candidate& c : candidates) {
    if (out.size() >= PAINTBRUSH_MAX_CELLS) break;
    out.push_back(c.cell);
  }
  return out;
}

// Shared end of both paint routes: writes each cell, broadcasts it, and returns how many really
// changed. Cells that are unpaintable, empty or already in this colour are skipped silently.
int TerrainActionSystem::_commit_paint(Player& player, std::span<const voxel::Cell> cells, std::uint32_t rgb,
                                       long long loop_count) {
  (void)player;
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return 0;
  rgb &= 0xFFFFFFU;
  const auto channels = terrain_rgb(rgb);
  int changed = 0;
  for (const voxel::Cell& c : cells) {
    if (!paintable_cell(c) || !world->get_solid(c.x, c.y, c.z)) continue;
    std::uint32_t current = world->get_color(c.x, c.y, c.z) & 0xFFFFFFU;
    // A damaged cell is compared by the shade it shows. If get_color gives 0x808080 but the cell
    // shows 0x606060, painting 0x808080 goes ahead and painting 0x606060 is skipped.
    if (const std::uint64_t* shade = world->block_ledgers().block_shade.find(pack_cell(c.x, c.y, c.z)))
      current = shade_shown(*shade);
    if (current == rgb) continue;
    // Broadcast only after the map accepted the change, so clients are not told of a paint the
    // server did not make.
    if (!world->set_block(c.x, c.y, c.z, true, rgb)) continue;
    protocol::PaintBlockPacket paint;
    paint.loop_count = static_cast<std::int32_t>(std::max(0LL, loop_count));
    // The narrowing casts cannot wrap, as paintable_cell has already ruled out negative and
    // oversized coordinates.
    paint.x = static_cast<std::uint16_t>(c.x);
    paint.y = static_cast<std::uint16_t>(c.y);
    paint.z = static_cast<std::uint16_t>(c.z);
    paint.color = {static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
                   static_cast<std::uint8_t>(channels[2])};
    server_.broadcast(paint.generate(), nullptr, true, true, true);
    ++changed;
  }
  return changed;
}

}  // namespace tf
