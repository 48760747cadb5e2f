// Block build and block line: validation and charging in the packet drain,
// the commit in the mutation phase, the refund and repair of a cancel.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/combat_scores.h"
#include "combat/profile_stats.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/block_state_packets.h"
#include "protocol/packets.h"
#include "session/world_mutations.h"
#include "voxel/physics_world.h"
#include "world/construction_safety.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

bool build_cell_in_map(long long x, long long y, long long z) {
  return x >= 0 && x < voxel::MAP_EDGE && y >= 0 && y < voxel::MAP_EDGE && z >= 0 && z < voxel::MAP_HEIGHT;
}

bool build_team_infinite(const Player& player) {
  const Team* team = player.team_record();
  return team != nullptr && team->infinite_blocks;
}

bool holds_plain_block_tool(const Player& player) {
  return player.tool_is_raw && player.tool == BLOCK_TOOL;
}

protocol::Color build_color(std::uint32_t rgb) {
  const auto c = terrain_rgb(rgb);
  return {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2])};
}

std::uint32_t current_palette(const Player& player) {
  return static_cast<std::uint32_t>(player.block_color) & 0xFFFFFFU;
}

void play_build_sound(TumbleforgeServer& server, const voxel::Cell& cell) {
  protocol::PlaySound sound;
  sound.sound_id = static_cast<std::uint8_t>(BUILD_SOUND_ID);
  sound.looping = false;
  sound.positioned = true;
  sound.volume = 1.0F;
  sound.time = 0.0F;
  sound.loop_id = 0;
  sound.x = static_cast<float>(cell.x);
  sound.y = static_cast<float>(cell.y);
  sound.z = static_cast<float>(cell.z);
  sound.attenuation = 1.0F;
  server.broadcast(sound.generate(), nullptr, false, true, false);
}

}  // namespace

// Uses the running mode's name and falls back to the configured one when no mode exists; the
// comparison ignores case, so "CCTF" also gets the classic reach.
double TerrainActionSystem::_build_reach() const {
  std::string code = server_.mode ? server_.mode->name : server_.config.game_mode();
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  return code == "cctf" ? CLASSIC_BUILD_REACH : BUILD_REACH;
}

std::vector<voxel::Cell> TerrainActionSystem::block_line_cells(const voxel::Cell& a, const voxel::Cell& b) {
  return voxel::cube_line(a.x, a.y, a.z, b.x, b.y, b.z);
}

// True when a neighbour is solid in the world or listed in pending, which lets a line rest on its
// own earlier cells. Single builds pass no pending list, so for them only blocks in the world
// count.
bool TerrainActionSystem::_block_supported(int x, int y, int z,
                                           const std::vector<voxel::Cell>* pending) const {
  if (!build_z_is_safe(z)) return false;
  for (const auto& d : _NEIGHBOR_OFFSETS) {
    const voxel::Cell n{x + d[0], y + d[1], z + d[2]};
    if (pending != nullptr && std::find(pending->begin(), pending->end(), n) != pending->end()) return true;
    if (server_.world_manager && server_.world_manager->get_solid(n.x, n.y, n.z)) return true;
  }
  return false;
}

bool TerrainActionSystem::_build_overlaps_player(std::span<const voxel::Cell> cells) const {
  return server_.construction && server_.construction->_overlaps_living_player(cells);
}

// Decides whether this build comes too soon after the player's last one. Bots are timed here on
// the server clock, while other players go through their "build" action lane with the loop number
// from the packet. A refusal has already queued the terrain repair, so callers just return false.
bool TerrainActionSystem::_block_interval_ok(Player& player, std::span<const voxel::Cell> cells,
                                             std::optional<long long> loop) {
  const double at = now();
  const auto last = _last_block_build_at.find(player.id);
  bool admitted = false;
  if (!player.is_bot) {
    const CadenceRequest request{loop, MIN_BLOCK_INTERVAL, at, std::nullopt, MIN_BLOCK_INTERVAL_GRACE};
    admitted = player._action_lanes.admit(player.cadence_view(), "build", request);
  } else {
    admitted = last == _last_block_build_at.end() ||
               at - last->second >= MIN_BLOCK_INTERVAL - MIN_BLOCK_INTERVAL_GRACE;
  }
  // A build that comes too soon is reported in either case, but it is turned away only when
  // enforcement is on; otherwise it goes ahead and its time is recorded like an admitted one.
  if (!admitted) {
    const double gap = last == _last_block_build_at.end() ? 0.0 : py_round(at - last->second, 3);
    const bool enforced = anticheat::enforcing(&server_, "enforce_block_interval");
    anticheat::report(&server_, &player, "block_interval", enforced, {{"gap", gap}});
    if (enforced) {
      _queue_canonical_terrain_repair(cells);
      return false;
    }
  }
  _last_block_build_at[player.id] = at;
  return true;
}

// Hands an already validated and charged edit to the mutation queue. Without a queue, apply runs
// at once, cancel is dropped and the answer is true. The closures may run after the packet handler
// has returned, so they must own what they use.
bool TerrainActionSystem::enqueue_edit(const std::shared_ptr<Player>& player, long long label,
                                       const char* kind, int cell_count, std::function<void()> apply,
                                       std::function<void()> cancel) {
  if (!server_.world_mutations) {
    apply();
    return true;
  }
  PendingWorldMutation mutation;
  mutation.owner_id = player->id;
  mutation.action_loop = std::max(0LL, label);
  mutation.enqueued_tick = server_.loop_count;
  mutation.kind = kind;
  mutation.cell_count = cell_count;
  mutation.apply = std::move(apply);
  mutation.cancel = std::move(cancel);
  return server_.world_mutations->enqueue(std::move(mutation));
}

void TerrainActionSystem::refund_and_repair(Player& player, int charged, std::span<const voxel::Cell> cells) {
  // Only blocks that validation actually took go back.
  if (charged > 0) player.add_blocks(charged);
  _queue_canonical_terrain_repair(cells);
}

// ------------------------------------------------------------------ single build

bool TerrainActionSystem::handle_block_build(Player& player, const protocol::BlockBuild& packet) {
  // Nothing is taken from the player until the checks before the charge have passed. The tests up
  // to reach just return false; from the sight check on, a refusal also queues a repair of the
  // cell, so that the client's view of it returns to the map's.
  if (!player.alive || !player.spawned || !holds_plain_block_tool(player)) return false;
  if (!get_rules(server_.config).enabled("RULE_ENABLE_BLOCKS")) return false;
  const voxel::Cell cell{packet.x, packet.y, packet.z};
  const std::vector<voxel::Cell> cells{cell};
  if (!build_cell_in_map(cell.x, cell.y, cell.z) ||
      !CombatSystem::_cell_within_reach(player, cell, _build_reach()))
    return false;
  const long long label = packet.loop_count;
  auto refuse = [&] {
    _queue_canonical_terrain_repair(cells);
    return false;
  };
  if (!get_combat_system(server_)._cell_in_sight(player, cell, label, "build_occluded")) return refuse();
  if (!server_.world_manager || !server_.world_manager->can_build(cell.x, cell.y, cell.z)) return refuse();
  if (!_block_supported(cell.x, cell.y, cell.z)) return refuse();
  // An infinite team still needs at least one block in hand.
  if (player.blocks <= 0) return refuse();
  // Returns false directly because _block_interval_ok has queued the repair itself. It comes after
  // the other tests so that a build refused by them does not use up the player's interval.
  if (!_block_interval_ok(player, cells, label)) return false;
  const int charged = build_team_infinite(player) ? 0 : 1;
  if (!player.remove_block()) return refuse();
  const std::uint32_t color = current_palette(player);
  // The shared pointer keeps the player alive while the edit waits in the queue.
  std::shared_ptr<Player> owner = hold(player);
  const long long action_label = std::max(0LL, label);
  return enqueue_edit(
      owner, label, "block_build", 1,
      [this, owner, cell, action_label, color, charged] {
        commit_single_build(owner, cell, action_label, color, charged);
      },
      [this, owner, cell, charged] {
        refund_and_repair(*owner, charged, std::span<const voxel::Cell>(&cell, 1));
      });
}

// Runs in the mutation phase, where the world may have changed since validation: a player may have
// stepped into the cell, or its support may be gone. The tests are therefore repeated, and a
// failure gives back what was charged and repairs the cell.
void TerrainActionSystem::commit_single_build(const std::shared_ptr<Player>& player, const voxel::Cell& cell,
                                              long long label, std::uint32_t reserved_color, int charged) {
  const std::span<const voxel::Cell> one(&cell, 1);
  WorldManager* world = server_.world_manager.get();
  if (_build_overlaps_player(one) || world == nullptr || !world->can_build(cell.x, cell.y, cell.z) ||
      !_block_supported(cell.x, cell.y, cell.z)) {
    refund_and_repair(*player, charged, one);
    return;
  }
  (void)reserved_color;  // the palette is always readable, so a later colour change wins
  const std::uint32_t color = current_palette(*player);
  // Passing a health makes set_block treat this as a new block, with its old damage forgotten, and
  // not as a repaint.
  if (!world->set_block(cell.x, cell.y, cell.z, true, color, USER_BLOCK_HEALTH)) {
    refund_and_repair(*player, charged, one);
    return;
  }
  protocol::BlockBuild echo;
  echo.loop_count = static_cast<std::int32_t>(label);
  echo.player_id = static_cast<std::uint8_t>(player->id);
  echo.x = static_cast<std::uint16_t>(cell.x);
  echo.y = static_cast<std::uint16_t>(cell.y);
  echo.z = static_cast<std::uint16_t>(cell.z);
  echo.block_type = 0;
  // The echo goes out before announce_build, whose paint packet must find the block already placed
  // on the builder's client.
  player->send_packet(echo, true);
  announce_build(*player, one, label, color);
  profile_stats::add(player.get(), MAP_SINGLEBLOCKS_ADDED_TOTAL);
  combat_scores::record_blocks_placed(&server_, *player, one);
  server_.queue_mode_event("on_blocks_built", {player, std::vector<Cell>{cell}});
  play_build_sound(server_, cell);
}

// Tells the clients about cells that are already in the map: coloured build packets, then health
// rows, then paint packets to the builder. Call it after set_block, since the rows are read from
// the world, and after sending the builder's echo.
void TerrainActionSystem::announce_build(Player& player, std::span<const voxel::Cell> cells, long long label,
                                         std::uint32_t rgb) {
  const protocol::Color color = build_color(rgb);
  for (const voxel::Cell& cell : cells) {
    protocol::BlockBuildColored colored;
    colored.loop_count = static_cast<std::int32_t>(label);
    colored.player_id = static_cast<std::uint8_t>(player.id);
    colored.x = static_cast<std::uint16_t>(cell.x);
    colored.y = static_cast<std::uint16_t>(cell.y);
    colored.z = static_cast<std::uint16_t>(cell.z);
    colored.color = color;
    server_.broadcast(colored.generate(), &player, true, true, true);
  }
  // Observers' clients give a packet-33 block less health than the builder's.
  if (!server_.config.ugc_runtime && server_.world_manager) {
    // Skipped in a UGC runtime, where user_block_health turns a given health into none.
    const BlockManagerRows rows = server_.world_manager->block_manager_rows(cells);
    for (const auto& body : protocol::block_state_packets(rows.user_rows)) {
      server_.broadcast(body, &player, true, true, false);
    }
  }
  // The builder's client colours its echo with whatever palette it holds
  // when the echo arrives; the pin makes it match the map.
  for (const voxel::Cell& cell : cells) {
    protocol::PaintBlockPacket pin;
    pin.loop_count = static_cast<std::int32_t>(std::max(0LL, label));
    pin.x = static_cast<std::uint16_t>(cell.x);
    pin.y = static_cast<std::uint16_t>(cell.y);
    pin.z = static_cast<std::uint16_t>(cell.z);
    pin.color = color;
    player.send_packet(pin, true);
  }
}

// ------------------------------------------------------------------ block line

bool TerrainActionSystem::handle_block_line(Player& player, const protocol::BlockLine& packet) {
  // Works like the single build, but the line stands or falls as a whole: one air cell that cannot
  // be built refuses all of it, and nothing is charged before that is settled.
  if (!player.alive || !player.spawned || !holds_plain_block_tool(player)) return false;
  if (!get_rules(server_.config).enabled("RULE_ENABLE_BLOCKS")) return false;
  const voxel::Cell start{packet.x1, packet.y1, packet.z1};
  const voxel::Cell end{packet.x2, packet.y2, packet.z2};
  if (!build_cell_in_map(start.x, start.y, start.z) || !build_cell_in_map(end.x, end.y, end.z)) return false;
  // Counts the cells of a path that moves one axis at a time, ends included: from (10, 10, 50) to
  // (13, 11, 50) it is 3 + 1 + 0 + 1 = 5. This bounds the line before its cells are worked out.
  const int span = std::abs(end.x - start.x) + std::abs(end.y - start.y) + std::abs(end.z - start.z) + 1;
  if (span > BLOCK_LINE_MAX_CELLS) return false;
  const double reach = _build_reach();
  const double d1 = CombatSystem::_eye_distance(player, start);
  const double d2 = CombatSystem::_eye_distance(player, end);
  // One end must be within normal reach, and the other may lie further out by the slack.
  if (!(std::min(d1, d2) <= reach) || !(std::max(d1, d2) <= reach + BLOCK_LINE_FAR_SLACK)) return false;
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return false;
  const long long label = packet.loop_count;
  const std::vector<voxel::Cell> line = block_line_cells(start, end);
  if (!player.is_bot) {
    const std::vector<CombatVec> eyes = combat::reference_eyes(player, label).second;
    // One visible end is enough, and having no eye positions at all counts as unseen.
    const bool seen = !eyes.empty() && (combat::cell_visible(world, eyes, start) ||
                                        combat::cell_visible(world, eyes, end));
    if (!seen) {
      get_combat_system(server_)._reject(player, "build_occluded",
                                         {{"cell", std::array<int, 3>{end.x, end.y, end.z}}});
      // Only air cells are repaired, as a line leaves solid ones alone. The cap is needed here
      // because the size of the line itself is tested further down.
      std::vector<voxel::Cell> predicted;
      for (const voxel::Cell& c : line) {
        if (predicted.size() >= static_cast<std::size_t>(BLOCK_LINE_MAX_CELLS)) break;
        if (!world->get_solid(c.x, c.y, c.z)) predicted.push_back(c);
      }
      _queue_canonical_terrain_repair(predicted);
      return false;
    }
  }
  if (line.empty() || line.size() > static_cast<std::size_t>(BLOCK_LINE_MAX_CELLS)) return false;
  // Cells that are already solid are skipped and cost nothing: a line of 6 crossing 2 solid cells
  // wants 4 blocks, so a player holding 3 is refused unless the team is infinite.
  std::vector<voxel::Cell> build;
  for (const voxel::Cell& c : line) {
    if (!world->get_solid(c.x, c.y, c.z)) build.push_back(c);
  }
  const bool infinite = build_team_infinite(player);
  const int wanted = static_cast<int>(build.size());
  if (build.empty() || player.blocks <= 0 || (!infinite && player.blocks < wanted)) {
    _queue_canonical_terrain_repair(build);
    return false;
  }
  // Each cell may lean on the ones before it, so the order of the line matters. Going out from a
  // wall, the first cell touches the wall, the second touches the first, and so on; a first cell
  // with nothing solid next to it refuses the whole line.
  std::vector<voxel::Cell> pending;
  for (const voxel::Cell& c : build) {
    if (!world->can_build(c.x, c.y, c.z) || !_block_supported(c.x, c.y, c.z, &pending)) {
      _queue_canonical_terrain_repair(build);
      return false;
    }
    pending.push_back(c);
  }
  if (!_block_interval_ok(player, build, label)) return false;
  const int cost = infinite ? 0 : wanted;
  // Charged at once, so that another build handled before the commit sees the lower count.
  player.blocks -= cost;
  const std::uint32_t color = current_palette(player);
  std::shared_ptr<Player> owner = hold(player);
  const long long action_label = std::max(0LL, label);
  return enqueue_edit(
      owner, label, "block_line", cost,
      [this, owner, start, end, build, action_label, color, cost] {
        commit_line(owner, start, end, build, action_label, color, cost);
      },
      [this, owner, build, cost] { refund_and_repair(*owner, cost, build); });
}

// Commits the cells one by one after a single overlap test for the whole line. A living player in
// the way cancels the lot and returns the full charge, while a cell that set_block refuses affects
// only itself.
void TerrainActionSystem::commit_line(const std::shared_ptr<Player>& player, const voxel::Cell& start,
                                      const voxel::Cell& end, const std::vector<voxel::Cell>& cells,
                                      long long label, std::uint32_t reserved_color, int charged) {
  WorldManager* world = server_.world_manager.get();
  if (_build_overlaps_player(cells) || world == nullptr) {
    refund_and_repair(*player, charged, cells);
    return;
  }
  (void)reserved_color;
  const std::uint32_t color = current_palette(*player);
  std::vector<voxel::Cell> placed;
  std::vector<voxel::Cell> failed;
  for (const voxel::Cell& c : cells) {
    (world->set_block(c.x, c.y, c.z, true, color, USER_BLOCK_HEALTH) ? placed : failed).push_back(c);
  }
  // One block comes back per failed cell: with 5 charged and 1 failed, 1 is returned and 4 stay
  // spent. A line charged at 0 gets nothing back, but its failed cells are still repaired.
  if (!failed.empty()) refund_and_repair(*player, charged > 0 ? static_cast<int>(failed.size()) : 0, failed);
  protocol::BlockLine echo;
  echo.loop_count = static_cast<std::int32_t>(label);
  echo.player_id = static_cast<std::uint8_t>(player->id);
  echo.x1 = static_cast<std::uint16_t>(start.x);
  echo.y1 = static_cast<std::uint16_t>(start.y);
  echo.z1 = static_cast<std::uint16_t>(start.z);
  echo.x2 = static_cast<std::uint16_t>(end.x);
  echo.y2 = static_cast<std::uint16_t>(end.y);
  echo.z2 = static_cast<std::uint16_t>(end.z);
  player->send_packet(echo, true);
  // With nothing placed there is nothing to announce or score, and placed.front() below needs a
  // first cell.
  if (placed.empty()) return;
  announce_build(*player, placed, label, color);
  profile_stats::add(player.get(), MAP_SINGLEBLOCKS_ADDED_TOTAL, static_cast<long long>(placed.size()));
  combat_scores::record_blocks_placed(&server_, *player, placed);
  play_build_sound(server_, placed.front());
  server_.queue_mode_event("on_blocks_built", {player, placed});
}

}  // namespace tf
