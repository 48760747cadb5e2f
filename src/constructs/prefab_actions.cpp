/*
 * Turns requests to place or erase prefab models into map writes spread over ticks. An ordinary
 * placement is checked in full by place, paid for in _enqueue and later written as a whole by
 * tick. Map creator requests take another route, through a preparing and a validating stage, and
 * are written cell by cell. Jobs wait in one queue served strictly from the front, with separate
 * cell budgets for the two kinds. Blocks are charged and cells reserved before a job is queued, so
 * a job must leave through _finish or _cancel, which release the reservation; _cancel also refunds
 * what was not built.
 */
#include "constructs/prefab_actions.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_system.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/block_state_packets.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "session/terrain_repair.h"
#include "world/construction_safety.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& prefab_log() {
  return get_logger("server.prefab_actions");
}

constexpr int PREFAB_TOOL_IDS[] = {PREFAB_TOOL, ZOMBIE_PREFAB_TOOL, FLAREBLOCK_TOOL, UGC_TOOL,
                                   UGC_PREFAB_TOOL};

std::string prefab_owner_text(const Player& player) {
  return player.name.empty() ? std::to_string(player.id) : player.name;
}

std::string prefab_cell_text(const voxel::Cell& cell) {
  return fmt::format("({}, {}, {})", cell.x, cell.y, cell.z);
}

// Round half to even, as the client's anchor does; none for a value that is
// not finite or not a cell coordinate at all.
std::optional<int> prefab_anchor_component(double value) {
  // The bound comes before the cast because converting a double that does not fit an int is
  // undefined. Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
  if (!std::isfinite(value) || std::abs(value) > 1e6) return std::nullopt;
  return static_cast<int>(std::nearbyint(value));
}

// The value counts quarter turns, not degrees. It is cut towards zero and then wrapped to 0..3, so
// 5.9 gives 1 and -1 gives 3. The bound keeps the integer cast defined.
std::optional<int> prefab_quarter_turns(double value) {
  if (!std::isfinite(value) || std::abs(value) > 1e9) return std::nullopt;
  return static_cast<int>(static_cast<long long>(value) & 3);
}

// The map edges are half-open: 0 is allowed, MAP_EDGE is not. Height has its own rule in
// build_z_is_safe.
bool prefab_build_cell_ok(const voxel::Cell& cell) {
  return cell.x >= 0 && cell.x < voxel::MAP_EDGE && cell.y >= 0 && cell.y < voxel::MAP_EDGE &&
         build_z_is_safe(cell.z);
}

std::vector<voxel::Cell> prefab_cells_of(const std::vector<PrefabWorldCell>& cells) {
  std::vector<voxel::Cell> out;
  out.reserve(cells.size());
  for (const PrefabWorldCell& c : cells) out.push_back(c.cell);
  return out;
}

// Packs the channels as 0xRRGGBB, so (255, 128, 0) becomes 0xFF8000. Each channel is masked first
// so that a stray high bit cannot spill into its neighbour.
std::uint32_t prefab_rgb_word(const PrefabRgb& rgb) {
  return (static_cast<std::uint32_t>(rgb[0] & 0xFF) << 16) |
         (static_cast<std::uint32_t>(rgb[1] & 0xFF) << 8) | static_cast<std::uint32_t>(rgb[2] & 0xFF);
}

// Snapshot of the bot state that a queued job depends on. tick takes a fresh one and cancels the
// job if any field differs. The values are positional, so their order must follow the struct.
_BotPrefabOwner capture_bot_owner(const Player& player) {
  return {player.bot_generation, player.deaths,     player.replication_generation,
          player.team,           player.class_id(), player.tool,
          player.loadout,        player.prefabs};
}

// A player without a team pays for blocks.
bool team_has_infinite_blocks(const Player& player) {
  const Team* team = player.team_record();
  return team != nullptr && team->infinite_blocks;
}

}  // namespace

PrefabActionService::PrefabActionService(TumbleforgeServer& server) : server_(server) {}

// Cancelling refunds players and releases reservations through server_, so the server's tables
// must still be usable when this runs.
PrefabActionService::~PrefabActionService() {
  close();
}

// ------------------------------------------------------------------ requests

bool PrefabActionService::is_map_creator_editor(const Player& player) const {
  // The tool in hand counts as well as the class: the same builder holding another prefab tool
  // goes through the ordinary place checks.
  return server_.config.ugc_runtime && player.class_id() == CLASS_UGCBUILDER &&
         player.tool == UGC_PREFAB_TOOL;
}

// Checks state, tool and prefab permission without changing anything. tick runs it again for bots,
// so a right lost while the job waited also stops the build.
bool PrefabActionService::_authorized(const Player& player, std::string_view name) const {
  if (name.empty() || !player.alive || !player.spawned) return false;
  if (std::find(std::begin(PREFAB_TOOL_IDS), std::end(PREFAB_TOOL_IDS), player.tool) ==
      std::end(PREFAB_TOOL_IDS))
    return false;
  // Holding a prefab tool is not enough; it must also be part of the player's loadout.
  if (std::find(player.loadout.begin(), player.loadout.end(), player.tool) == player.loadout.end())
    return false;
  return player.tool_is_raw && prefab_allowed(player, name);
}

// Returns the table's own shared pointer if the table holds this very object. The fallback pointer
// has an empty deleter and keeps nothing alive, so such a player must outlive the job.
std::shared_ptr<Player> PrefabActionService::_hold(Player& player) const {
  auto found = server_.players.find(player.id);
  if (found != server_.players.end() && found->second.get() == &player) return found->second;
  // A player outside the table is not owned here; its job is cancelled at the next tick.
  return std::shared_ptr<Player>(&player, [](Player*) {});
}

// Map creator requests are queued with their raw float rotation, while all others are reduced to
// quarter turns first. True means the request was queued, not that blocks were placed.
bool PrefabActionService::place_packet(Player& player, const protocol::BuildPrefabAction& packet) {
  const std::array<double, 3> position{packet.position.x, packet.position.y, packet.position.z};
  const std::array<int, 3> color{packet.color.r, packet.color.g, packet.color.b};
  if (is_map_creator_editor(player)) {
    return _queue_editor_request(player, packet.prefab_name, position, packet.prefab_yaw, packet.prefab_pitch,
                                 packet.prefab_roll, color, false);
  }
  const auto yaw = prefab_quarter_turns(packet.prefab_yaw);
  const auto pitch = prefab_quarter_turns(packet.prefab_pitch);
  const auto roll = prefab_quarter_turns(packet.prefab_roll);
  if (!yaw || !pitch || !roll) return false;
  return place(player, packet.prefab_name, position, *yaw, *pitch, *roll, std::span<const int>(color));
}

// Only a map creator editor may erase. The colour is left empty because nothing is painted, and
// the final argument marks the request as an erase.
bool PrefabActionService::erase_packet(Player& player, const protocol::ErasePrefabAction& packet) {
  if (!is_map_creator_editor(player)) return false;
  const std::array<double, 3> position{packet.position.x, packet.position.y, packet.position.z};
  return _queue_editor_request(player, packet.prefab_name, position, packet.prefab_yaw, packet.prefab_pitch,
                               packet.prefab_roll, {}, true);
}

// True as soon as one of the nearest cells is visible from the player's eyes. The cells must not
// be empty, since the refusal at the end reads the nearest one; place returns before this for an
// empty expansion.
bool PrefabActionService::_in_sight(Player& player, const std::vector<PrefabWorldCell>& cells) const {
  const std::vector<CombatVec> eyes = combat::reference_eyes(player).second;
  if (eyes.empty()) return false;
  // Distances are measured from the first eye only, while visibility is tested against all of
  // them.
  const CombatVec& eye = eyes.front();
  std::vector<std::pair<double, std::size_t>> by_distance;
  by_distance.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const voxel::Cell& c = cells[i].cell;
    // The half offset measures to the middle of the cell. Squared distances sort the same way as
    // real ones, so no square root is needed.
    const double dx = c.x + 0.5 - eye[0];
    const double dy = c.y + 0.5 - eye[1];
    const double dz = c.z + 0.5 - eye[2];
    by_distance.emplace_back(dx * dx + dy * dy + dz * dz, i);
  }
  // The stable sort keeps cells at equal distance in model order, so the same request tests the
  // same cells.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The cap bounds the number of sight tests for a large model, at the price of refusing one whose
  // only visible cells lie further down the list.
  const std::size_t tried = std::min(_VISIBILITY_SAMPLE_CELLS, by_distance.size());
  for (std::size_t i = 0; i < tried; ++i) {
    if (combat::cell_visible(server_.world_manager.get(), eyes, cells[by_distance[i].second].cell))
      return true;
  }
  const voxel::Cell& nearest = cells[by_distance.front().second].cell;
  get_combat_system(server_)._reject(player, "prefab_occluded",
                                     {{"cell", std::array<int, 3>{nearest.x, nearest.y, nearest.z}}});
  return false;
}

// Runs every check before it takes anything. The reservation comes last, so the earlier refusals
// have nothing to undo. Once it is held, _enqueue must either store it in a job or release it.
bool PrefabActionService::place(Player& player, std::string_view name, std::span<const double> position,
                                int yaw, int pitch, int roll, std::optional<std::span<const int>> color,
                                bool snap_to_surface) {
  if (!_authorized(player, name) || position.size() < 3) return false;
  const std::shared_ptr<const PrefabModel> model = get_registry()->get(name);
  if (!model) return false;
  // A footprint larger than one reservation may hold is refused in the end
  // anyway; refusing it before the expansion keeps a large model cheap.
  if (server_.construction && model->block_count() > ConstructionSafetyService::MAX_CELLS_PER_RESERVATION)
    return false;
  const auto ax = prefab_anchor_component(position[0]);
  const auto ay = prefab_anchor_component(position[1]);
  const auto az = prefab_anchor_component(position[2]);
  if (!ax || !ay || !az) return false;
  voxel::Cell anchor{*ax, *ay, *az};
  // Callers other than place_packet may pass any integer; the mask wraps it to 0..3, so -1 becomes
  // 3.
  yaw &= 3;
  pitch &= 3;
  roll &= 3;
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return false;
  if (snap_to_surface) {
    // z grows downwards, so the lowest part of the rotated model is its largest z. The sentinel
    // survives only if the model has no points, which is refused.
    int lowest = std::numeric_limits<int>::min();
    for (const voxel::Kv6Point& p : model->get_points())
      lowest = std::max(lowest, rotate_point(p.x, p.y, p.z, yaw, pitch, roll)[2]);
    if (lowest == std::numeric_limits<int>::min()) return false;
    // Puts the model's bottom one cell above the reported height. With height 60 and a largest
    // offset of 4, the anchor is 60 - 4 - 1 = 55 and the bottom lands at 59.
    const int z = world->get_height(anchor.x, anchor.y) - lowest - 1;
    if (!build_z_is_safe(z)) return false;
    anchor.z = z;
  }
  // The base colour comes from the request if it has three channels, then from the team, and is
  // mid grey if there is neither.
  std::optional<PrefabRgb> base;
  if (color && color->size() >= 3) {
    base = PrefabRgb{(*color)[0] & 0xFF, (*color)[1] & 0xFF, (*color)[2] & 0xFF};
  } else if (const Team* team = player.team_record()) {
    base = PrefabRgb{team->color[0] & 0xFF, team->color[1] & 0xFF, team->color[2] & 0xFF};
  } else {
    base = PrefabRgb{128, 128, 128};
  }
  const std::array<double, 3> at{static_cast<double>(anchor.x), static_cast<double>(anchor.y),
                                 static_cast<double>(anchor.z)};
  std::vector<PrefabWorldCell> cells = expand_prefab(*model, at, yaw, pitch, roll, base);
  if (cells.empty()) return false;
  for (PrefabWorldCell& c : cells) {
    // One cell outside the buildable space refuses the whole prefab; nothing is clipped.
    if (!prefab_build_cell_ok(c.cell)) return false;
    for (int& channel : c.color) channel &= 0xFF;
  }
  if (!touches_world(world, cells)) return false;
  // Bots skip the reach and sight checks.
  if (!player.is_bot) {
    const Vec3d eye = player.eye();
    if (!std::isfinite(eye[0]) || !std::isfinite(eye[1]) || !std::isfinite(eye[2])) return false;
    const double reach_squared = combat::BUILD_REACH * combat::BUILD_REACH;
    // One cell within reach is enough, so the rest of the model may stretch beyond it.
    const bool within = std::any_of(cells.begin(), cells.end(), [&](const PrefabWorldCell& c) {
      const double dx = c.cell.x + 0.5 - eye[0];
      const double dy = c.cell.y + 0.5 - eye[1];
      const double dz = c.cell.z + 0.5 - eye[2];
      return dx * dx + dy * dy + dz * dz <= reach_squared;
    });
    // Reach is tested first, so a prefab that is too far away is refused without the occlusion
    // rejection that _in_sight reports.
    if (!within || !_in_sight(player, cells)) return false;
  }
  std::vector<const Player*> everyone;
  for (const auto& [id, other] : server_.players) everyone.push_back(other.get());
  if (collides_with_player(cells, everyone)) return false;
  const bool infinite = team_has_infinite_blocks(player);
  // Refuses an unaffordable prefab before any cells are reserved. The charge itself is made in
  // _enqueue.
  if (!infinite && static_cast<long long>(cells.size()) > player.blocks) return false;
  std::optional<int> reservation;
  if (server_.construction) {
    const std::vector<voxel::Cell> footprint = prefab_cells_of(cells);
    auto [token, reason] = server_.construction->reserve_construction(player.id, player.team, footprint);
    if (!token) {
      prefab_log().debug("Prefab rejected by construction safety: {} player={} reason={}",
                         escape_control(name), prefab_owner_text(player), reason);
      return false;
    }
    reservation = token;
  }
  return _enqueue(player, name, anchor, yaw, pitch, roll, cells, reservation, base);
}

// A configured limit of 0 or less still allows one job.
int PrefabActionService::_queue_limit() const {
  return std::clamp(server_.config.prefab_queue_limit, 1, MAX_QUEUE_LIMIT);
}

// Takes over the reservation, charges the player and queues the job. After a false return the
// reservation is released and the player has paid nothing.
bool PrefabActionService::_enqueue(Player& player, std::string_view name, const voxel::Cell& anchor, int yaw,
                                   int pitch, int roll, const std::vector<PrefabWorldCell>& cells,
                                   std::optional<int> reservation,
                                   const std::optional<PrefabRgb>& base_color) {
  auto refuse = [&] {
    if (server_.construction) server_.construction->release(reservation);
    return false;
  };
  if (static_cast<int>(_pending.size()) >= _queue_limit()) return refuse();
  // Map creator jobs count towards the whole queue's limit above, but not towards the player's
  // own.
  const auto own_jobs = std::count_if(_pending.begin(), _pending.end(), [&](const _PendingPrefab& job) {
    return !job.editor_native && job.player && job.player->id == player.id;
  });
  if (own_jobs >= PER_PLAYER_PENDING_LIMIT) return refuse();
  // One block per model voxel, also where it replaces a solid cell.
  const bool charged = !team_has_infinite_blocks(player);
  const int cost = charged ? static_cast<int>(cells.size()) : 0;
  if (cost > player.blocks) return refuse();
  // Paying at queue time stops waiting jobs from spending the same blocks twice. With 100 blocks,
  // a queued 60-cell prefab leaves 40, so a second one of 60 is refused.
  player.blocks -= cost;
  _PendingPrefab job;
  job.player = _hold(player);
  job.name = std::string(name);
  job.anchor = anchor;
  job.yaw = yaw;
  job.pitch = pitch;
  job.roll = roll;
  // Each cell remembers whether it was paid for, so a refund stays right even if the team's
  // infinite blocks setting changes while the job waits.
  for (const PrefabWorldCell& c : cells) job.cells.push_back({c.cell, c.color, charged});
  job.total_cells = static_cast<int>(cells.size());
  job.reservation = reservation;
  if (player.is_bot) job.bot_owner = capture_bot_owner(player);
  job.base_color = base_color;
  _pending.push_back(std::move(job));
  return true;
}

// ------------------------------------------------------------------ tick

bool PrefabActionService::_owns(const _PendingPrefab& job) const {
  // Compares the object and not only the id, so a new player who received the same id does not
  // inherit the job.
  auto found = server_.players.find(job.player->id);
  return found != server_.players.end() && found->second.get() == job.player.get();
}

// Returns the number of cells handled, including those that failed to write. Jobs run strictly
// from the front: when the head exceeds its budget the loop ends, even if a later job of the other
// kind would still fit.
int PrefabActionService::tick() {
  // Both stages run before the empty check, so map creator requests move on even when no job is
  // waiting.
  _collect_editor_preparations();
  _validate_editor_requests();
  if (_pending.empty()) return 0;
  const int competitive_budget =
      std::clamp(server_.config.prefab_competitive_cell_budget, 1, COMPETITIVE_TICK_CELL_CEILING);
  const int editor_budget =
      std::clamp(server_.config.prefab_cell_batch_limit, 1, server_.config.ugc_runtime ? 2048 : 128);
  int competitive = 0;
  int editor = 0;
  int total = 0;
  while (!_pending.empty()) {
    _PendingPrefab& head = _pending.front();
    if (!_owns(head)) {
      // The job is moved out before the pop because head refers to the queue's front and dangles
      // afterwards.
      _PendingPrefab job = std::move(head);
      _pending.pop_front();
      _cancel(job);
      continue;
    }
    if (head.bot_owner) {
      Player& bot = *head.player;
      const bool still_paid = bot.alive && bot.spawned && bot.bot_generation == head.bot_owner->generation &&
                              bot.deaths == head.bot_owner->deaths &&
                              bot.replication_generation == head.bot_owner->life;
      // Any change since the bot paid cancels the job: a death, another tool, another team or a
      // lost permission. _refund then decides on its own whether the blocks may go back.
      if (!still_paid || !bot.is_bot || capture_bot_owner(bot) != *head.bot_owner ||
          !_authorized(bot, head.name)) {
        _PendingPrefab job = std::move(head);
        _pending.pop_front();
        _cancel(job);
        continue;
      }
    }
    if (!head.editor_native && !head.erase) {
      const int size = static_cast<int>(head.cells.size());
      // The first ordinary job of a tick always runs, otherwise one larger than the budget would
      // block the queue for good. With a budget of 100, jobs of 60 and 50 take two ticks, since
      // 110 is too many.
      if (competitive > 0 && competitive + size > competitive_budget) break;
      _PendingPrefab job = std::move(head);
      _pending.pop_front();
      std::vector<voxel::Cell> footprint;
      for (const PrefabJobCell& c : job.cells) footprint.push_back(c.cell);
      // Players may have walked into the space since the request was checked, so the overlap is
      // tested again just before writing.
      if (server_.construction && server_.construction->_overlaps_living_player(footprint)) {
        _cancel(job);
        // _cancel has refunded the cells and released the reservation. _finish still runs so that
        // a human player gets the completion packet; with nothing placed there is no sound and no
        // statistic.
        _finish(job);
        continue;
      }
      _commit_whole(job);
      competitive += size;
      total += size;
      _finish(job);
      continue;
    }
    if (editor >= editor_budget) break;
    _commit_editor_cell(head);
    ++editor;
    ++total;
    // A map creator job stays at the head until its last cell is done. With a budget of 2048, a
    // job of 5000 cells takes three ticks: 2048, 2048 and 904.
    if (head.cells.empty()) {
      _PendingPrefab job = std::move(head);
      _pending.pop_front();
      _finish(job);
    }
  }
  return total;
}

// Tries every cell, and a failure does not stop the rest. Clients get one echo for the whole model
// and no packet per cell, so failed cells need separate treatment.
int PrefabActionService::_commit_whole(_PendingPrefab& job) {
  WorldManager* world = server_.world_manager.get();
  std::vector<voxel::Cell> failed;
  int failed_charged = 0;
  for (const PrefabJobCell& c : job.cells) {
    bool written = false;
    // An exception counts as a failure of this one cell, so the others are still written and the
    // refund stays exact.
    try {
      written = world != nullptr &&
                world->set_block(c.cell.x, c.cell.y, c.cell.z, true,
                                 prefab_rgb_word(c.color.value_or(PrefabRgb{})), DEFAULT_PREFAB_HEALTH);
      if (!written) prefab_log().error("Prefab VXL commit failed at {}", prefab_cell_text(c.cell));
    } catch (const std::exception& error) {
      prefab_log().error("Prefab VXL commit failed at {}: {}", prefab_cell_text(c.cell), error.what());
    }
    if (written) {
      ++job.placed;
    } else {
      failed.push_back(c.cell);
      failed_charged += c.charged ? 1 : 0;
    }
  }
  // Emptied before any refund, so a later _cancel would find no charged cells to pay back again.
  job.cells.clear();
  // Without an echo clients build nothing, so there is nothing to restate and the refund is
  // enough.
  if (job.placed == 0) {
    _refund(job, failed_charged);
    return 0;
  }
  // Clients build the whole model from the echo: the cells the server could
  // not write are paid back and restated to them as they really are.
  if (!failed.empty()) {
    _refund(job, failed_charged);
    if (server_.terrain_repair) server_.terrain_repair->record_cells(failed);
  }
  protocol::BuildPrefabAction echo;
  echo.loop_count = static_cast<std::int32_t>(server_.loop_count);
  echo.prefab_name = job.name;
  echo.player_id = static_cast<std::uint8_t>(job.player->id);
  // Rotations travel as quarter turn counts from 0 to 3, stored as floats.
  echo.prefab_yaw = static_cast<float>(job.yaw);
  echo.prefab_pitch = static_cast<float>(job.pitch);
  echo.prefab_roll = static_cast<float>(job.roll);
  echo.from_block_index = 0;
  echo.to_block_index = 0;
  echo.position = {static_cast<float>(job.anchor.x), static_cast<float>(job.anchor.y),
                   static_cast<float>(job.anchor.z)};
  // Only the base colour is sent, not the colour of each cell.
  const PrefabRgb base = job.base_color.value_or(PrefabRgb{});
  echo.color = {static_cast<std::uint8_t>(base[0]), static_cast<std::uint8_t>(base[1]),
                static_cast<std::uint8_t>(base[2])};
  echo.add_to_user_blocks = true;
  server_.broadcast(echo.generate(), nullptr, true, true, false);
  return job.placed;
}

void PrefabActionService::_commit_editor_cell(_PendingPrefab& job) {
  const PrefabJobCell c = job.cells.front();
  // Removed before the attempt, so a missing world or an exception still uses the cell up.
  // Otherwise the job would stay at the head and retry the same cell.
  job.cells.pop_front();
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return;
  try {
    if (job.erase) {
      const voxel::Cell one[] = {c.cell};
      // Counts only if a block was really removed; erasing air leaves placed unchanged.
      if (!world->destroy_blocks(one).empty()) ++job.placed;
    } else if (build_z_is_safe(c.cell.z)) {
      // No health: the map creator keeps none for placed cells.
      if (world->set_block(c.cell.x, c.cell.y, c.cell.z, true,
                           prefab_rgb_word(c.color.value_or(PrefabRgb{}))))
        ++job.placed;
    }
  } catch (const std::exception& error) {
    prefab_log().error("{} at {}: {}", job.erase ? "Prefab VXL erase failed" : "Prefab VXL commit failed",
                       prefab_cell_text(c.cell), error.what());
  }
}

// Closes a job that is done or was given up in tick. The completion packet goes to human players
// whatever the result, while the sound and the statistic need at least one placed cell.
void PrefabActionService::_finish(_PendingPrefab& job) {
  Player& owner = *job.player;
  if (!owner.is_bot) owner.send_packet(protocol::PrefabComplete{}, true);
  if (job.placed > 0 && !job.erase) {
    // Adds one per prefab, however many cells it has.
    profile_stats::add(&owner, MAP_PREFAB_ADDED_TOTAL);
    protocol::PlaySound sound;
    sound.sound_id = static_cast<std::uint8_t>(PREFABBUILD_SOUND_ID);
    sound.looping = false;
    sound.positioned = true;
    sound.volume = 1.0F;
    sound.time = 0.0F;
    sound.loop_id = 0;
    sound.x = static_cast<float>(job.anchor.x);
    sound.y = static_cast<float>(job.anchor.y);
    sound.z = static_cast<float>(job.anchor.z);
    sound.attenuation = 1.0F;
    server_.broadcast(sound.generate(), &owner, false, true, false);
  }
  // Map creator jobs are written without the overlap test that tick makes for ordinary ones, so a
  // player may now stand inside the new blocks.
  if (job.editor_native && !job.erase && job.placed > 0) _lift_entombed_players();
  _release(job);
  prefab_log().info("PREFAB {} {} by {} at {} yaw={}: changed {}/{} blocks", job.erase ? "erase" : "build",
                    escape_control(job.name), prefab_owner_text(owner), prefab_cell_text(job.anchor), job.yaw,
                    job.placed, job.total_cells);
}

// Clearing the token means a second call passes an empty one. That happens when tick cancels a job
// and then finishes it.
void PrefabActionService::_release(_PendingPrefab& job) {
  if (server_.construction) server_.construction->release(job.reservation);
  job.reservation.reset();
}

// Human players get the full count back. A bot gets it only while it is still in the life that
// paid, and only up to its wallet limit.
void PrefabActionService::_refund(_PendingPrefab& job, int count) {
  if (count <= 0) return;
  Player& owner = *job.player;
  if (!job.bot_owner) {
    owner.blocks += count;
    return;
  }
  if (!_owns(job)) return;
  const _BotPrefabOwner& paid = *job.bot_owner;
  if (!owner.alive || !owner.spawned || owner.bot_generation != paid.generation ||
      owner.deaths != paid.deaths || owner.replication_generation != paid.life)
    return;
  // With a limit of 50 and 45 blocks in hand, a refund of 10 adds 5. The inner maximum keeps a bot
  // already over the limit from losing blocks.
  owner.blocks += std::min(count, std::max(0, owner._block_wallet_max() - owner.blocks));
}

// The charged cells are counted before the list is cleared, because the refund depends on that
// count. Only cells still waiting are paid back.
void PrefabActionService::_cancel(_PendingPrefab& job) {
  const auto charged =
      std::count_if(job.cells.begin(), job.cells.end(), [](const PrefabJobCell& c) { return c.charged; });
  job.cells.clear();
  _refund(job, static_cast<int>(charged));
  _release(job);
}

void PrefabActionService::_lift_entombed_players() {
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return;
  // Tests the cell at z and the two below it, since z grows downwards. Cells outside 0 to WATER_Z
  // count as open.
  auto solid_from = [&](int x, int y, int z) {
    for (int k = z; k <= z + 2; ++k) {
      if (k >= 0 && k <= voxel::WATER_Z && world->get_solid(x, y, k)) return true;
    }
    return false;
  };
  for (const auto& [id, player] : server_.players) {
    if (!player || !player->alive || !player->spawned) continue;
    if (!std::isfinite(player->x) || !std::isfinite(player->y) || !std::isfinite(player->z)) continue;
    const int x = static_cast<int>(std::trunc(player->x));
    const int y = static_cast<int>(std::trunc(player->y));
    int z = static_cast<int>(std::trunc(player->z));
    if (!solid_from(x, y, z)) continue;
    while (z >= 0 && solid_from(x, y, z)) --z;
    // The search went past the top of the map without finding three open cells, so the player
    // stays in place.
    if (z < 0) {
      prefab_log().warning("UGC prefab entombed player {} without an upward escape",
                           prefab_owner_text(*player));
      continue;
    }
    // Centres the player in the column, slightly above the free cell. With solid cells from 40 to
    // 42 and a player at 40, the search stops at 37, where 37 to 39 are open, and sets z to 36.75.
    player->set_position(x + 0.5, y + 0.5, z - 0.25);
  }
}

// ------------------------------------------------------------------ joiners and cancellation

int PrefabActionService::reveal_to(Connection& connection) {
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return 0;
  // Brings one joining client up to date from the world's own records, without replaying the
  // prefab jobs. Block states go first, then shades, then the hit replays.
  const BlockManagerRows rows = world->block_manager_rows(std::nullopt, true);
  for (const auto& body : protocol::block_state_packets(rows.user_rows, rows.damaged_rows,
                                                        server_.config.prefab_health_state_batch)) {
    connection.send(body, true);
  }
  for (const auto& shade : protocol::block_shade_packets(world->block_shade_rows(),
                                                         static_cast<std::int32_t>(server_.loop_count))) {
    connection.send(shade.generate(), true);
  }
  // A connection without a player yet uses id 0 for the replayed hits.
  const int actor = connection.player != nullptr ? connection.player->id : 0;
  for (const auto& hit : protocol::block_hit_replay_packets(world->block_hit_replays(), actor)) {
    connection.send(hit.generate(), true);
  }
  // Counts the user and damaged rows, not the packets; shades and hits are left out.
  return static_cast<int>(rows.user_rows.size() + rows.damaged_rows.size());
}

// Removes an owner's work from all three stages and returns how many items went. Jobs are matched
// by id alone, and those of other players keep their order.
int PrefabActionService::cancel_owner(int owner_id) {
  int cancelled = 0;
  std::deque<_PendingPrefab> kept;
  for (_PendingPrefab& job : _pending) {
    if (job.player && job.player->id == owner_id) {
      // Only queued jobs go through _cancel, which refunds their charged cells and releases their
      // reservation.
      _cancel(job);
      ++cancelled;
    } else {
      kept.push_back(std::move(job));
    }
  }
  _pending = std::move(kept);
  const auto before_preparing = _preparing.size();
  std::erase_if(_preparing, [&](const _PreparingEditorPrefab& request) {
    if (request.player->id != owner_id) return false;
    // The preparation is told to stop before its request is dropped.
    request.pending->cancel();
    return true;
  });
  const auto before_validating = _validating.size();
  std::erase_if(_validating,
                [&](const _ValidatingEditorPrefab& request) { return request.player->id == owner_id; });
  return cancelled + static_cast<int>(before_preparing - _preparing.size()) +
         static_cast<int>(before_validating - _validating.size());
}

// Each queued job is cancelled before the queue is cleared, since clearing alone would lose the
// paid blocks and leave the reservations held.
void PrefabActionService::cancel_all() {
  for (_PendingPrefab& job : _pending) _cancel(job);
  _pending.clear();
  for (const _PreparingEditorPrefab& request : _preparing) request.pending->cancel();
  _preparing.clear();
  _validating.clear();
}

// Preparations are cancelled before the worker is stopped. A second call, such as the destructor's
// after an explicit close, finds empty queues and no worker and does nothing.
void PrefabActionService::close() {
  cancel_all();
  if (_worker) _worker->stop();
  _worker.reset();
}

}  // namespace tf
