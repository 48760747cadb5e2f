// Block edits, block health and the terrain-change feed's edit side.

#include <cmath>
#include <exception>
#include <string>
#include <variant>

#include "base/log.h"
#include "base/pyfmt.h"
#include "gamedata/modes.h"
#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& logger() {
  return get_logger("server.world_manager");
}

constexpr double QUARTER_MATCH_TOLERANCE = 1e-9;

// A mode lookup that throws counts as not classic.
bool classic_mode(const ServerConfig& config) {
  try {
    return mode_data::get(config.game_mode()).classic;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Each channel wraps into 0 to 255, negatives included: 300 becomes 44 and -1 becomes 255. Adding
// 256 is needed because % keeps the sign of v.
std::uint32_t WorldManager::_canonical_vxl_color(int r, int g, int b) {
  auto channel = [](int v) { return static_cast<std::uint32_t>(((v % 256) + 256) % 256); };
  return 0x80000000U | (channel(r) << 16) | (channel(g) << 8) | channel(b);
}

// The ledgers belong to one map identity. After a map change this reads as empty until
// ledgers_for_edit clears the old records, so entries of the former map do not show through.
const BlockLedgers& WorldManager::block_ledgers() const {
  static const BlockLedgers EMPTY;
  return block_ledgers_identity_ == map_identity_ ? block_ledgers_ : EMPTY;
}

BlockLedgers& WorldManager::ledgers_for_edit() {
  if (block_ledgers_identity_ != map_identity_) {
    block_ledgers_.clear();
    block_ledgers_identity_ = map_identity_;
  }
  return block_ledgers_;
}

double WorldManager::block_health_scale() const {
  // Read on every hit of a blast, so the stored value is looked up directly;
  // the full lookup (catalogue default, key folding) covers the rest.
  static const std::string KEY = "RULE_BLOCK_HEALTH";
  double scale = 1.0;
  try {
    const auto stored = config.game_rules.values.find(KEY);
    if (stored != config.game_rules.values.end()) {
      const RuleValue& v = stored->second;
      scale = std::holds_alternative<double>(v)         ? std::get<double>(v)
              : std::holds_alternative<std::int64_t>(v) ? static_cast<double>(std::get<std::int64_t>(v))
                                                        : (std::get<bool>(v) ? 1.0 : 0.0);
    } else {
      scale = config.game_rules.get_number(KEY);
    }
  } catch (const std::exception&) {
    return 1.0;
  }
  // Zero, negative and non-finite scales fall back to 1, so a rule stored as false (0.0) leaves
  // block health unscaled.
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}

// UGC is tested before classic, so a UGC runtime gets no health even in a classic mode.
std::optional<double> WorldManager::user_block_health(std::optional<double> health) const {
  if (config.ugc_runtime) return std::nullopt;
  if (classic_mode(config)) return DEFAULT_BLOCK_HEALTH;
  return health;
}

bool WorldManager::client_colored(int x, int y, int z) const {
  return !map->has_explicit_color(x, y, z) || (map->get_color(x, y, z) & 0xFFFFFFU) == 0;
}

// Interior cells that a removal exposes get explicit colours, so the map
// stream sent to late joiners carries the colour clients already show.
void WorldManager::color_exposed_neighbours(std::span<const voxel::Cell> removed) {
  static constexpr int FACES[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (const voxel::Cell& c : removed) {
    for (const auto& f : FACES) {
      const int nx = c.x + f[0];
      const int ny = c.y + f[1];
      const int nz = c.z + f[2];
      if (!map->get_solid(nx, ny, nz) || map->has_explicit_color(nx, ny, nz)) continue;
      map->color_block(nx, ny, nz, _canonical_vxl_color(map->get_color(nx, ny, nz)));
      // The neighbour may sit in another column than the removed cell, so its own column is
      // marked.
      mark_column_dirty(nx, ny);
    }
  }
}

bool WorldManager::set_block(int x, int y, int z, bool solid, std::uint32_t color,
                             std::optional<double> health) {
  if (!map || !voxel::in_map(x, y, z)) return false;
  // The bed cannot be removed; answering true would report a change no map made.
  if (!solid && z == voxel::BED_Z) return false;
  // Remembered before user_block_health can turn the value into none; otherwise a new block placed
  // over a solid cell in a UGC runtime would pass for a recolour.
  const bool health_given = health.has_value();
  if (health_given) health = user_block_health(health);
  const bool recolor = solid && !health_given && map->get_solid(x, y, z);
  const CellKey key = pack_cell(x, y, z);
  BlockLedgers& ledgers = ledgers_for_edit();

  if (health && std::isfinite(*health) && *health > 0.0) {
    ledgers.block_health.put(key, *health);
  } else if (!recolor) {
    ledgers.block_health.erase(key);
  }
  // Must come before set_point, because the repaint may read the undamaged colour from the map.
  if (recolor && ledgers.block_damage.contains(key)) repaint_damaged_cell(x, y, z, color);

  const std::uint32_t word = _canonical_vxl_color(color);
  // Compares with the state before the write, so it has to precede set_point and remove_point.
  if (map->get_solid(x, y, z) != solid) note_solidity_change(x, y, z);
  if (solid) {
    map->set_point(x, y, z, word);
    set_air_override(x, y, z, false);
  } else {
    map->remove_point(x, y, z);
    set_air_override(x, y, z, true);
    const voxel::Cell cell{x, y, z};
    color_exposed_neighbours({&cell, 1});
  }
  mark_column_dirty(x, y);
  if (!recolor) ledgers.forget_damage(key);
  edited_columns.note_column(x, y, map->column_bits(x, y));
  // Read back from the ledger, since a recolour leaves an earlier health in place.
  const double* recorded = ledgers.block_health.find(key);
  edited_columns.set_health(x, y, z, recorded != nullptr ? std::optional<double>(*recorded) : std::nullopt);

  const CellChange change{x, y, z, solid, word & 0xFFFFFFU};
  publish_mutations({&change, 1});
  return true;
}

// Removes a group of cells and returns those that really went. Cells outside the map, repeats,
// cells already air and the bed are left out, and an empty result publishes nothing.
std::vector<voxel::Cell> WorldManager::destroy_blocks(std::span<const voxel::Cell> positions) {
  std::vector<voxel::Cell> removed;
  if (!map) return removed;
  BlockLedgers& ledgers = ledgers_for_edit();
  CellKeySet repeats;
  for (const voxel::Cell& c : positions) {
    if (!voxel::in_map(c.x, c.y, c.z)) continue;
    const CellKey key = pack_cell(c);
    if (!repeats.insert(key)) continue;
    if (!map->get_solid(c.x, c.y, c.z)) {
      ledgers.forget_all(key);
      continue;
    }
    note_solidity_change(c.x, c.y, c.z);
    if (!map->remove_point_nochecks(c.x, c.y, c.z)) continue;  // the bed stays
    set_air_override(c.x, c.y, c.z, true);
    mark_column_dirty(c.x, c.y);
    ledgers.forget_all(key);
    edited_columns.note_column(c.x, c.y, map->column_bits(c.x, c.y));
    edited_columns.set_health(c.x, c.y, c.z, std::nullopt);
    removed.push_back(c);
  }
  if (removed.empty()) return removed;
  // Done after the whole group is gone, so that a neighbour removed in the same call is already
  // air and gets no colour.
  color_exposed_neighbours(removed);
  std::vector<CellChange> batch;
  batch.reserve(removed.size());
  for (const voxel::Cell& c : removed) batch.push_back({c.x, c.y, c.z, false, 0});
  publish_mutations(batch);
  return removed;
}

// Adds up damage on a cell until it reaches the cell's health, then destroys it. With no recorded
// health, a threshold of 5 and a scale of 2, the limit is 10: a hit of 4 leaves the cell standing
// and a further 6 removes it. A recorded health takes the place of the threshold.
BlockDamageResult WorldManager::apply_block_damage(int x, int y, int z, double damage, double threshold) {
  // The bed and cells outside the map never take damage.
  if (!map || !(damage > 0.0) || !voxel::in_map(x, y, z) || z > MAX_DAMAGEABLE_Z) return {};
  const CellKey key = pack_cell(x, y, z);
  BlockLedgers& ledgers = ledgers_for_edit();
  if (!map->get_solid(x, y, z)) {
    ledgers.forget_all(key);
    return {};
  }
  const double* recorded = ledgers.block_health.find(key);
  const double effective = (recorded != nullptr ? *recorded : threshold) * block_health_scale();
  const double* prior = ledgers.block_damage.find(key);
  const bool first_hit = prior == nullptr;
  const double total = (prior != nullptr ? *prior : 0.0) + damage;
  if (total >= effective) {
    const voxel::Cell cell{x, y, z};
    destroy_blocks({&cell, 1});
    return {total, true};
  }
  ledgers.block_damage.put(key, total);
  record_surviving_hit(x, y, z, damage, first_hit);
  return {total, false};
}

// Records how a damaged cell looks, in one of two ways chosen at the first hit. A client_colored
// cell keeps a list of its hits; other cells keep a pair of colours, the original and the one now
// shown.
void WorldManager::record_surviving_hit(int x, int y, int z, double damage, bool first_hit) {
  BlockLedgers& ledgers = ledgers_for_edit();
  const CellKey key = pack_cell(x, y, z);
  const std::uint32_t current = map->get_color(x, y, z) & 0xFFFFFFU;
  if (first_hit) {
    ledgers.block_shade.erase(key);
    ledgers.block_hits.erase(key);
    if (client_colored(x, y, z)) {
      ledgers.block_hits.put(key, HitHistory{});
    } else {
      ledgers.block_shade.put(key, pack_shade(current, current));
    }
  }
  if (HitHistory* history = ledgers.block_hits.find(key)) {
    if (history->spoiled) return;
    // A hit is replayable only when one Damage packet can carry it exactly.
    const double q = py_round(damage * 4.0);
    // Damage is stored in quarters: 2.5 becomes 10 and fits exactly, while 0.3 gives 1.2, rounds
    // to 1 and fails the match. One misfit, or one hit too many, spoils the history and later hits
    // are then ignored, since a partial list would not add up to the real damage.
    if (q > 0.0 && q <= WIRE_DAMAGE_MAX_QUARTERS && std::fabs(q / 4.0 - damage) < QUARTER_MATCH_TOLERANCE &&
        history->quarters.size() < static_cast<std::size_t>(MAX_REPLAY_HITS)) {
      history->quarters.push_back(static_cast<std::uint8_t>(q));
    } else {
      history->spoiled = true;
      history->quarters.clear();
      history->quarters.shrink_to_fit();
    }
    return;
  }
  const std::uint64_t* shade = ledgers.block_shade.find(key);
  const std::uint32_t original = shade != nullptr ? shade_original(*shade) : current;
  const std::uint32_t shown = shade != nullptr ? shade_shown(*shade) : current;
  // Dims the colour already shown, so hits build on each other, while the original is carried over
  // unchanged.
  ledgers.block_shade.put(key, pack_shade(original, dim_rgb(shown, damage)));
}

// A paint over a damaged cell shows the new colour undarkened, while its
// undamaged colour stays what the first hit found.
void WorldManager::repaint_damaged_cell(int x, int y, int z, std::uint32_t rgb) {
  BlockLedgers& ledgers = ledgers_for_edit();
  const CellKey key = pack_cell(x, y, z);
  std::uint32_t original = 0;
  if (const std::uint64_t* shade = ledgers.block_shade.find(key)) {
    original = shade_original(*shade);
  } else {
    original = map->get_color(x, y, z) & 0xFFFFFFU;
    // With the history gone, later hits on this cell take the colour-pair path in
    // record_surviving_hit.
    ledgers.block_hits.erase(key);
  }
  ledgers.block_shade.put(key, pack_shade(original, rgb & 0xFFFFFFU));
}

void WorldManager::clear_block_damage(int x, int y, int z) {
  if (!voxel::in_map(x, y, z)) return;
  ledgers_for_edit().forget_damage(pack_cell(x, y, z));
}

// Writes a solid block in the given colour and records its RGB as a static light. It tells
// static_light_listeners itself and does not call publish_mutations.
bool WorldManager::restore_static_light_block(int x, int y, int z, int r, int g, int b) {
  if (!map || !voxel::in_map(x, y, z)) return false;
  const std::uint32_t word = _canonical_vxl_color(r, g, b);
  if (!map->get_solid(x, y, z)) note_solidity_change(x, y, z);
  map->set_point(x, y, z, word);
  const CellKey key = pack_cell(x, y, z);
  BlockLedgers& ledgers = ledgers_for_edit();
  ledgers.static_light_cells.put(key, word & 0xFFFFFFU);
  for (const StaticLightListener& listener : static_light_listeners) {
    // Caught per listener, so one that throws a standard exception does not keep the rest from
    // being told.
    try {
      if (listener) listener(x, y, z, word & 0xFFFFFFU);
    } catch (const std::exception& e) {
      logger().debug("static light listener failed\n{}", e.what());
    }
  }
  ledgers.forget_all(key);
  edited_columns.refresh_column(x, y, map->column_bits(x, y));
  edited_columns.set_health(x, y, z, std::nullopt);
  return true;
}

}  // namespace tf
