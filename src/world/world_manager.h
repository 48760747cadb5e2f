#pragma once

// The server's one authoritative voxel world: the map and the physics world
// over it, the map's metadata, the raw file bytes with their CRC, the
// terrain-change feed and the map-sync caches. Gameplay thread only, except
// that a map change may load a candidate manager on a worker thread before
// anything else can reach it.

#include <bitset>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "runtime/config.h"
#include "voxel/physics_world.h"
#include "world/block_edits.h"
#include "world/collapse.h"
#include "world/edited_columns.h"
#include "world/map_metadata.h"
#include "world/map_sync.h"
#include "world/server_map.h"
#include "world/spawn_search.h"

namespace tf {

class Abandonment;

class WorldManager {
 public:
  static constexpr int FLAT_MAP_Z = 62;
  static constexpr std::uint32_t FLAT_MAP_COLOR = 2130743040;  // 0x7F008F00
  static constexpr double DEFAULT_RAYCAST_DISTANCE = 128.0;

  // One changed cell as the feed publishes it.
  struct CellChange {
    int x = 0;
    int y = 0;
    int z = 0;
    bool solid = false;
    std::uint32_t rgb = 0;  // low 24 bits of the colour word
  };
  using MutationListener =
      std::function<void(int x, int y, int z, bool solid, std::uint32_t rgb, std::uint64_t topology_version)>;
  using StaticLightListener = std::function<void(int x, int y, int z, std::uint32_t rgb)>;
  using AirMask = std::bitset<voxel::MAP_HEIGHT>;

  // Keeps its own copy of the configuration (a map change builds a candidate
  // manager from a copy); loads nothing.
  explicit WorldManager(const ServerConfig& config);
  ~WorldManager();
  WorldManager(const WorldManager&) = delete;
  WorldManager& operator=(const WorldManager&) = delete;

  // ---- loading ----
  // Loads `name` below the maps folder (".vxl" appended unless present). A
  // missing file installs the flat map "flat" and answers true. A refused
  // name or a file that does not load logs the error and answers false with
  // the world left exactly as it was. A load for a `job` (a map change's)
  // looks at it as it goes and, once the job is given up, ends with false,
  // the world as it was and nothing more in the log.
  bool load_map(std::string_view name, Abandonment* job = nullptr);
  void generate_flat_map();

  // ---- read-only queries ----
  bool get_solid(int x, int y, int z) const { return map && map->get_solid(x, y, z); }
  // The colour word (readers use its low 24 bits); 0 without a map.
  std::uint32_t get_color(int x, int y, int z) const { return map ? map->get_color(x, y, z) : 0; }
  bool has_explicit_color(int x, int y, int z) const { return map && map->has_explicit_color(x, y, z); }
  bool can_build(int x, int y, int z) const { return map && map->can_build(x, y, z); }
  // Top solid z of a column; 239 without a map or outside it.
  int get_height(int x, int y) const { return map ? map->surface_z(x, y) : voxel::BED_Z; }
  int surface_z(int x, int y) const { return get_height(x, y); }
  int _get_surface_z(int x, int y) const { return get_height(x, y); }
  // Only the bed is solid in the column.
  bool is_water_column(int x, int y) const { return get_height(x, y) > voxel::WATER_Z; }
  // Blocked at a point for player collision; without a map nothing but the
  // map's outside is blocked.
  bool clipbox(double x, double y, double z) const;
  // The first solid cell along the ray within max_dist, or none. The
  // direction is used as given (callers pass unit vectors).
  std::optional<voxel::Cell> raycast(double x, double y, double z, double dx, double dy, double dz,
                                     double max_dist = DEFAULT_RAYCAST_DISTANCE) const;
  static bool _valid_block_position(int x, int y, int z) { return voxel::in_map(x, y, z); }

  // ---- terrain-change feed ----
  // Throws std::invalid_argument("mutation callback must be callable") for an empty callback.
  int subscribe_mutations(MutationListener callback);
  void unsubscribe_mutations(int token);
  // Advances topology_version once for the batch and tells every listener of
  // every change, listener by listener. An empty batch does nothing. A
  // listener that throws is logged and the others still run.
  void publish_mutations(std::span<const CellChange> batch);
  void mark_column_dirty(int x, int y) { dirty_columns.insert({x, y}); }
  // Records that a cell became air (or solid again) since the map loaded.
  void set_air_override(int x, int y, int z, bool air);
  // Non-empty air masks as (x, y, mask), by x, then y.
  std::vector<std::tuple<int, int, AirMask>> snapshot_air_overrides() const;

  // ---- map-sync streams ----
  std::shared_ptr<const MapSyncSnapshot> capture_map_sync(const ColumnSet& snapshot_columns, bool full);
  void cache_map_sync(const MapSyncSnapshot& snapshot, const SharedMapSyncChunks& chunks);
  // Capture, build and cache in one synchronous call; null when building fails.
  SharedMapSyncChunks iter_full_sync_chunks(const std::optional<ColumnSet>& snapshot_columns = std::nullopt);
  // One zlib stream (level 6, not cut) of the records of the given columns,
  // or of dirty_columns; empty without columns or a map.
  voxel::Bytes serialize_dirty_columns_compressed(const std::optional<ColumnSet>& snapshot_columns = std::nullopt) const;
  // The map's own full-stream chunker; none without a map.
  std::optional<voxel::VxlChunker> get_chunker() const;

  // ---- state (read by the other services) ----
  ServerConfig config;
  std::shared_ptr<ServerVXL> map;          // null before the first load
  std::shared_ptr<voxel::World> world;     // null without a map
  std::string map_name;                    // "" before the first load, then the name or "flat"
  std::filesystem::path maps_path;
  MapMetadata map_metadata;
  // Spawn candidates and anchors of the installed map; rebuilt with every load.
  SpawnSearch spawn_search{*this};
  std::shared_ptr<const voxel::Bytes> map_raw_bytes;  // null before the first load
  std::uint32_t map_file_crc = 0;
  ColumnSet dirty_columns;
  // The solidity of the columns edited since the load and the recorded
  // health of built cells, for readers on other threads (the bots' map).
  EditedColumns edited_columns;
  std::uint64_t topology_version = 0;
  std::vector<StaticLightListener> static_light_listeners;
  MapSyncLock map_sync_lock;

  // ---- block edits, block health and their ledgers ----
  // (set_block, destroy_blocks and apply_block_damage are the only ways the
  // map changes after a load; block_edits.cpp, collapse.cpp, block_state_rows.cpp)
  static constexpr double DEFAULT_BLOCK_HEALTH = 5.0;  // a map voxel
  static constexpr int MAX_REPLAY_HITS = 64;

  // Builds, paints or clears one cell. `color` is 0xRRGGBB; `health`, when
  // given, passes through user_block_health(). False without a map, outside
  // the map, or when asked to clear the bed.
  bool set_block(int x, int y, int z, bool solid, std::uint32_t color = 0,
                 std::optional<double> health = std::nullopt);
  // Removes the solid cells among `positions` (repeats and cells outside the
  // map skipped) as one batch; returns the removed cells in input order.
  std::vector<voxel::Cell> destroy_blocks(std::span<const voxel::Cell> positions);
  // Adds scaled damage to a solid cell; the cell breaks once the total reaches
  // its health (its recorded health, else `threshold`) times the rule scale.
  BlockDamageResult apply_block_damage(int x, int y, int z, double damage, double threshold = DEFAULT_BLOCK_HEALTH);
  // Forgets a cell's damage, shade and hit history (not its initial health).
  void clear_block_damage(int x, int y, int z);
  // Puts a light-marker voxel back after load; load-derived, so no dirty
  // column, no air bit and no published batch.
  bool restore_static_light_block(int x, int y, int z, int r, int g, int b);
  // The initial health to record for a placed cell under the current rules.
  std::optional<double> user_block_health(std::optional<double> health) const;
  // RULE_BLOCK_HEALTH as a number; 1.0 when unreadable or not above 0.
  double block_health_scale() const;
  // The solid components that `removed_positions` cut loose from the bed.
  CollapseChunks find_unsupported_chunks(std::span<const voxel::Cell> removed_positions) const;
  // The collapse search work one tick may spend, about 2 ms of the gameplay
  // thread (bench_terrain shows the per-tick cost).
  static constexpr std::int64_t COLLAPSE_TICK_WORK = 100'000;
  // The same search without stalling the tick: it runs at once as far as this
  // tick's collapse work allows and goes on in later ticks; `done` receives
  // the chunks when it ends (at once when it fits). Searches end in the order
  // they began; a map change forgets them without calling `done`.
  void find_unsupported_chunks_spread(std::span<const voxel::Cell> removed_positions, CollapseDone done);
  // Once per tick: spends what is left of this tick's collapse work on the
  // pending searches, then grants the next tick its share.
  void advance_collapse_searches();
  std::size_t pending_collapse_searches() const { return pending_collapses_.size(); }
  std::int64_t collapse_tick_work = COLLAPSE_TICK_WORK;
  CollapseCounters collapse_counters;

  // Rows that restate the ledgers to joiners and repaired clients; with
  // `cells`, only those cells. Entries of cells no longer solid are dropped.
  BlockManagerRows block_manager_rows(std::optional<std::span<const voxel::Cell>> cells = std::nullopt,
                                      bool replay_hits = false);
  std::vector<protocol::BlockShadeRow> block_shade_rows(std::optional<std::span<const voxel::Cell>> cells = std::nullopt);
  std::vector<protocol::BlockHitReplay> block_hit_replays(
      std::optional<std::span<const voxel::Cell>> cells = std::nullopt);
  std::vector<BlockHealthState> iter_block_health_state();

  // The ledgers of the installed map (empty right after a load).
  const BlockLedgers& block_ledgers() const;
  // 0xRRGGBB -> the map's colour word (top bit set).
  static std::uint32_t _canonical_vxl_color(std::uint32_t rgb) { return (rgb & 0xFFFFFFU) | 0x80000000U; }
  static std::uint32_t _canonical_vxl_color(int r, int g, int b);

 private:
  BlockLedgers& ledgers_for_edit();
  bool client_colored(int x, int y, int z) const;
  void color_exposed_neighbours(std::span<const voxel::Cell> removed);
  void record_surviving_hit(int x, int y, int z, double damage, bool first_hit);
  void repaint_damaged_cell(int x, int y, int z, std::uint32_t rgb);
  bool replayable(CellKey key, double damage) const;
  double initial_health_of(CellKey key) const;
  // Called before a cell's solidity flips, so pending collapse searches keep
  // reading the map as it stood when they began.
  void note_solidity_change(int x, int y, int z);
  void run_collapse_searches();
  // Runs the oldest search with this tick's work; true when it ended.
  bool run_front_collapse();
  void finish_collapse(PendingCollapse& finished);

  // Ledgers belong to one installed map: a stamp that differs from the
  // current map identity means a load happened and they are stale.
  BlockLedgers block_ledgers_;
  std::uint64_t block_ledgers_identity_ = 0;

  std::deque<std::unique_ptr<PendingCollapse>> pending_collapses_;
  SolidityJournal solidity_journal_;  // kept only while searches are pending
  std::int64_t collapse_work_left_ = COLLAPSE_TICK_WORK;
  bool collapse_running_ = false;
  std::int64_t collapse_tick_ = 0;
  std::int64_t collapse_logged_tick_ = -(std::int64_t{1} << 40);

 public:
  // ---- end of block edits ----

 private:
  // Everything a load builds aside before it is installed.
  struct LoadedMap;
  void install(LoadedMap&& loaded);
  void reset_block_ledgers();

  std::map<voxel::Column, AirMask> air_override_masks_;
  std::map<int, MutationListener> mutation_listeners_;  // by token, i.e. subscription order
  int next_mutation_listener_id_ = 1;

  std::uint64_t map_identity_ = 0;  // advances with every installed map
  SharedMapSyncChunks full_sync_chunks_;
  struct PreparedSyncKey {
    std::uint64_t map_identity = 0;
    std::uint64_t revision = 0;
    bool full = true;
    ColumnSet columns;
    bool operator==(const PreparedSyncKey&) const = default;
  };
  std::optional<PreparedSyncKey> prepared_sync_key_;
  SharedMapSyncChunks prepared_sync_chunks_;
};

}  // namespace tf
