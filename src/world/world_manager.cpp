/*
 * Builds a voxel map aside from the live one, swaps it in whole, answers point and ray queries
 * against it, and prepares the streams that bring clients up to date. Loading from a file and
 * generating the flat map both fill a LoadedMap and end in install(), which replaces the shared
 * state and advances the map identity. Edits reach listeners through publish_mutations(), whose
 * version counter also serves as the revision of sync snapshots. Capturing a snapshot, building
 * its chunks and caching them are separate steps, so caching checks again that the map and
 * revision still match.
 */
#include "world/world_manager.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "base/abandonment.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "world/map_name.h"

namespace tf {

namespace {

Logger& logger() { return get_logger("server.world_manager"); }

std::uint32_t crc32_of(const voxel::Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32_z(0L, bytes.data(), bytes.size()));
}

// Removes the suffix wherever it occurs, not just at the end, and searches from the start after
// each cut because a cut can join a new one: "a.v.vxlxl" becomes "a.vxl" and then "a".
std::string without_vxl_suffixes(std::string_view name) {
  std::string out(name);
  for (std::size_t at = out.find(".vxl"); at != std::string::npos; at = out.find(".vxl")) out.erase(at, 4);
  return out;
}

}  // namespace

struct WorldManager::LoadedMap {
  std::shared_ptr<ServerVXL> map;
  std::shared_ptr<voxel::World> world;
  // Left empty by the flat map, in which case install() keeps the current map_name.
  std::optional<std::string> name;
  MapMetadata metadata;
  std::shared_ptr<const voxel::Bytes> raw;
  std::uint32_t crc = 0;
};

// The path is read from the member copy of the configuration, so `config` must stay declared
// before `maps_path` in the class.
WorldManager::WorldManager(const ServerConfig& server_config)
    : config(server_config), maps_path(config.maps_path.empty() ? std::string("maps") : config.maps_path) {}

WorldManager::~WorldManager() = default;

// ---- loading ----------------------------------------------------------------

bool WorldManager::load_map(std::string_view name, Abandonment* job) {
  if (const auto problem = map_name_problem(name)) {
    logger().error("Error loading map {}: {}", escape_control(name), *problem);
    return false;
  }
  const auto path = resolve_map_path(maps_path, name);
  if (!path) {
    logger().error("Error loading map {}: map file lies outside the maps folder", escape_control(name));
    return false;
  }
  std::error_code ec;
  // The error_code overload does not throw; a lookup that fails answers false and so takes the
  // flat-map branch too.
  if (!std::filesystem::exists(*path, ec)) {
    logger().warning("Map not found: {}", escape_control(path->string()));
    logger().info("Generating flat map...");
    generate_flat_map();
    // Set after the call because install() gets no name from a flat map and would leave the
    // previous one standing.
    map_name = "flat";
    return true;
  }
  try {
    LoadedMap loaded;
    voxel::Bytes bytes = read_file_bytes(*path, job);
    loaded.map = std::make_shared<ServerVXL>(ServerVXL::from_bytes(bytes, path->string(), job));
    loaded.name = without_vxl_suffixes(name);
    // The checksum has to be taken before the next line moves the bytes away.
    loaded.crc = crc32_of(bytes);
    loaded.raw = std::make_shared<const voxel::Bytes>(std::move(bytes));
    loaded.metadata = load_map_metadata(*path, config.game_mode());
    loaded.world = std::make_shared<voxel::World>(loaded.map);
    loaded.world->set_gravity(loaded.metadata.gravity);
    // Last chance to give up: up to here only the local `loaded` has changed, so leaving now keeps
    // the current world intact.
    if (job != nullptr) job->check();
    install(std::move(loaded));
  } catch (const JobAbandoned&) {
    return false;
  } catch (const std::exception& e) {
    logger().error("Error loading map {}: {}", escape_control(name), escape_control(e.what()));
    return false;
  }
  logger().info("Loaded map: {} (file crc32={})", escape_control(map_name), map_file_crc);
  return true;
}

void WorldManager::generate_flat_map() {
  LoadedMap loaded;
  loaded.map = std::make_shared<ServerVXL>();
  for (int x = 0; x < voxel::MAP_EDGE; ++x)
    for (int y = 0; y < voxel::MAP_EDGE; ++y) {
      loaded.map->fill_column(x, y, FLAT_MAP_Z, voxel::BED_Z);
      loaded.map->set_point(x, y, FLAT_MAP_Z, FLAT_MAP_COLOR);
    }
  // The generated map is serialized so that it has raw bytes and a checksum just as a loaded file
  // does; sync snapshots carry those bytes.
  voxel::Bytes bytes = loaded.map->generate_vxl();
  loaded.crc = crc32_of(bytes);
  loaded.raw = std::make_shared<const voxel::Bytes>(std::move(bytes));
  loaded.world = std::make_shared<voxel::World>(loaded.map);
  loaded.world->set_gravity(loaded.metadata.gravity);
  install(std::move(loaded));
  logger().info("Generated flat map");
}

void WorldManager::install(LoadedMap&& loaded) {
  map = std::move(loaded.map);
  world = std::move(loaded.world);
  if (loaded.name) map_name = std::move(*loaded.name);
  map_metadata = std::move(loaded.metadata);
  map_raw_bytes = std::move(loaded.raw);
  map_file_crc = loaded.crc;
  // Must come before reset_block_ledgers(), which stamps the ledgers with this value. It also
  // tells maps apart once topology_version restarts at 0, when revision 0 of two maps would
  // otherwise look the same.
  ++map_identity_;
  full_sync_chunks_.reset();
  prepared_sync_key_.reset();
  prepared_sync_chunks_.reset();
  dirty_columns.clear();
  edited_columns.clear();
  air_override_masks_.clear();
  reset_block_ledgers();
  topology_version = 0;
  // Spawn data is rebuilt last, when the new map and its metadata are already in place.
  spawn_search.reset();
  spawn_search.prewarm_spawn_candidates();
}

// Every load starts with empty ledgers (health, damage, shade, hits, static
// lights). They are emptied here rather than at the first edit of the new map,
// so the old map's entries are not held until then.
void WorldManager::reset_block_ledgers() {
  block_ledgers_.clear();
  block_ledgers_identity_ = map_identity_;
}

// ---- queries ----------------------------------------------------------------

bool WorldManager::clipbox(double x, double y, double z) const {
  // NaN fails every comparison below and could not be converted to a cell, so it counts as
  // blocked.
  if (std::isnan(x) || std::isnan(y) || std::isnan(z)) return true;
  if (x < 0.0 || x >= voxel::MAP_EDGE || y < 0.0 || y >= voxel::MAP_EDGE) return true;
  // z grows downwards: above the map is open sky, while below it and beyond its sides is blocked.
  if (z < 0.0) return false;
  if (z >= voxel::MAP_HEIGHT) return true;
  int cell_z = static_cast<int>(std::floor(z));
  // A point at bed level is judged by the water cell instead, so the bed alone does not block a
  // player in a water column.
  if (cell_z == voxel::BED_Z) cell_z = voxel::WATER_Z;
  return get_solid(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), cell_z);
}

std::optional<voxel::Cell> WorldManager::raycast(double x, double y, double z, double dx, double dy, double dz,
                                                 double max_dist) const {
  if (!map) return std::nullopt;
  if (world) {
    if (auto hit = world->hitscan_accurate({x, y, z}, {dx, dy, dz}, max_dist)) return hit->cell;
  }
  // Reached when there is no physics world or its trace found nothing. The negated test also turns
  // away a NaN distance.
  if (!(max_dist > 0.0)) return std::nullopt;
  // Samples every 0.1 along the direction, start included and far end excluded: a max_dist of 1
  // gives 10 samples, at 0.0 to 0.9, unless the trace cap is lower.
  const double steps = std::floor(std::min(max_dist, voxel::World::MAX_TRACE_DISTANCE) / 0.1);
  const auto cell_of = [](double v) -> std::optional<int> {
    // Converting a double that does not fit an int is undefined, so huge and non-finite values are
    // stopped first.
    if (!std::isfinite(v) || std::abs(v) > 1e6) return std::nullopt;
    return static_cast<int>(v);  // toward zero
  };
  for (int i = 0; i < static_cast<int>(steps); ++i) {
    const auto cx = cell_of(x + dx * 0.1 * i);
    const auto cy = cell_of(y + dy * 0.1 * i);
    const auto cz = cell_of(z + dz * 0.1 * i);
    if (!cx || !cy || !cz || !voxel::in_map(*cx, *cy, *cz)) return std::nullopt;
    if (map->get_solid(*cx, *cy, *cz)) return voxel::Cell{*cx, *cy, *cz};
  }
  return std::nullopt;
}

// ---- terrain-change feed ----------------------------------------------------

int WorldManager::subscribe_mutations(MutationListener callback) {
  if (!callback) throw std::invalid_argument("mutation callback must be callable");
  const int token = next_mutation_listener_id_++;
  mutation_listeners_.emplace(token, std::move(callback));
  return token;
}

void WorldManager::unsubscribe_mutations(int token) { mutation_listeners_.erase(token); }

void WorldManager::publish_mutations(std::span<const CellChange> batch) {
  if (batch.empty()) return;
  // Advanced before delivery and even without listeners, since sync snapshots use it as their
  // revision. One batch is one step, so all its cells carry the same version.
  const std::uint64_t version = ++topology_version;
  // Listeners subscribed at this moment, so one that unsubscribes (or
  // subscribes another) during delivery cannot disturb the walk.
  std::vector<MutationListener> listeners;
  // The copies also mean that a listener unsubscribed during delivery still receives the rest of
  // this batch.
  listeners.reserve(mutation_listeners_.size());
  for (const auto& [token, listener] : mutation_listeners_) listeners.push_back(listener);
  for (const MutationListener& listener : listeners) {
    for (const CellChange& c : batch) {
      // The guard is around a single call, so a listener that throws on one cell is still told of
      // the next.
      try {
        listener(c.x, c.y, c.z, c.solid, c.rgb, version);
      } catch (const std::exception& e) {
        logger().error("Terrain mutation listener failed\n{}", e.what());
      }
    }
  }
}

void WorldManager::set_air_override(int x, int y, int z, bool air) {
  if (!voxel::in_map(x, y, z)) return;
  if (air) {
    air_override_masks_[{x, y}].set(static_cast<std::size_t>(z));
    return;
  }
  const auto it = air_override_masks_.find({x, y});
  if (it == air_override_masks_.end()) return;
  it->second.reset(static_cast<std::size_t>(z));
  // Dropping a mask with no bits left keeps the table to columns that still have an override.
  if (it->second.none()) air_override_masks_.erase(it);
}

std::vector<std::tuple<int, int, WorldManager::AirMask>> WorldManager::snapshot_air_overrides() const {
  std::vector<std::tuple<int, int, AirMask>> out;
  out.reserve(air_override_masks_.size());
  for (const auto& [column, mask] : air_override_masks_)
    if (mask.any()) out.emplace_back(column.first, column.second, mask);
  return out;
}

// ---- map-sync streams -------------------------------------------------------

std::shared_ptr<const MapSyncSnapshot> WorldManager::capture_map_sync(const ColumnSet& snapshot_columns, bool full) {
  auto snapshot = std::make_shared<MapSyncSnapshot>();
  snapshot->columns = snapshot_columns;
  snapshot->revision = topology_version;
  snapshot->full = full;
  snapshot->map_identity = map_identity_;
  // Prepared chunks hold for one exact state: the same map, revision, mode and column set.
  if (prepared_sync_key_ && prepared_sync_key_->map_identity == map_identity_ &&
      prepared_sync_key_->revision == topology_version && prepared_sync_key_->full == full &&
      prepared_sync_key_->columns == snapshot_columns)
    snapshot->cached_chunks = prepared_sync_chunks_;
  // The stream without columns is not tied to a revision, so it stays usable after edits until
  // install() drops it.
  if (full && snapshot_columns.empty() && full_sync_chunks_) snapshot->cached_chunks = full_sync_chunks_;
  // Columns are serialized now, while they match the recorded revision, and only if no cached
  // chunks make that work needless.
  if (!snapshot->cached_chunks && !snapshot_columns.empty() && map) {
    const std::vector<voxel::Column> columns(snapshot_columns.begin(), snapshot_columns.end());
    snapshot->overlay_data = map->serialize_columns(columns);
  }
  // Shared ownership keeps these bytes alive for the snapshot even if another map is installed
  // meanwhile.
  snapshot->raw = map_raw_bytes;
  snapshot->z_shift = map ? map->source_z_shift() : 0;
  snapshot->map_name = map_name;
  return snapshot;
}

void WorldManager::cache_map_sync(const MapSyncSnapshot& snapshot, const SharedMapSyncChunks& chunks) {
  // Chunks may arrive after a map change. The raw buffers are compared by pointer, not by content,
  // and the identity must match as well.
  if (!chunks || snapshot.raw != map_raw_bytes || snapshot.map_identity != map_identity_) return;
  if (snapshot.full && snapshot.columns.empty()) full_sync_chunks_ = chunks;
  // A snapshot taken at revision 7 is not kept as prepared once the map is at 8, though a full one
  // without columns was already stored above.
  if (snapshot.revision == topology_version) {
    prepared_sync_key_ = PreparedSyncKey{map_identity_, snapshot.revision, snapshot.full, snapshot.columns};
    prepared_sync_chunks_ = chunks;
  }
}

SharedMapSyncChunks WorldManager::iter_full_sync_chunks(const std::optional<ColumnSet>& snapshot_columns) {
  const auto snapshot = capture_map_sync(snapshot_columns.value_or(ColumnSet{}), true);
  SharedMapSyncChunks chunks;
  try {
    chunks = snapshot->build_chunks();
  } catch (const MapSyncError& e) {
    logger().warning("Map-sync stream of {} could not be built: {}", escape_control(map_name), e.what());
    return nullptr;
  }
  // Stored so that the next capture of the same state can reuse the chunks; a failed build returns
  // earlier and leaves the caches alone.
  cache_map_sync(*snapshot, chunks);
  return chunks;
}

voxel::Bytes WorldManager::serialize_dirty_columns_compressed(const std::optional<ColumnSet>& snapshot_columns) const {
  // An explicitly given empty set does not fall back to dirty_columns; it yields an empty result.
  const ColumnSet& columns = snapshot_columns ? *snapshot_columns : dirty_columns;
  if (!map || columns.empty()) return {};
  const std::vector<voxel::Column> ordered(columns.begin(), columns.end());
  const voxel::Bytes records = map->serialize_columns(ordered);
  if (records.empty()) return {};
  return voxel::zlib_compress(records, MAP_SYNC_ZLIB_LEVEL);
}

std::optional<voxel::VxlChunker> WorldManager::get_chunker() const {
  if (!map) return std::nullopt;
  return map->get_chunker();
}

}  // namespace tf
