#pragma once

// What a map's authored sidecars say about it: the environment clients render
// (skybox, fog, lights, gravity, palette, ambience) and the gameplay layout
// (spawn and base volumes, neutral and objective bases, crate and bomb
// points). Sidecars are untrusted: every field is validated on its own and a
// bad one is dropped without touching the rest. Until a map's sidecars are
// read, a map carries the defaults below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/enums.h"
#include "voxel/vxl.h"

namespace tf {

struct SidecarValue;
struct SidecarData;

using MetaRgb = std::array<int, 3>;
using MetaPoint = std::array<double, 3>;
// Offsets (x0, x1, y0, y1, z0, z1) of a zone's volume from its centre.
using ZoneExtents = std::array<double, 6>;
// An inclusive column rectangle (x0, y0, x1, y1).
using SpawnRect = std::array<int, 4>;

// An authored volume: a team's spawn area or a base.
struct MapZone {
  std::string kind;  // "spawn" or "base"
  int team = TEAM_NEUTRAL;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  ZoneExtents extents{};
  std::string item;  // the key, "key[row]" for a row of parallel lists, or the editor item

  // (x + x0, x + x1, y + y0, y + y1), each truncated toward zero.
  std::array<int, 4> xy_bounds() const;
  bool contains_surface_z(double surface_z) const {
    return z + extents[4] <= surface_z && surface_z <= z + extents[5];
  }
  bool operator==(const MapZone&) const = default;
};

// A map entity placed by the sidecars (crate drop points, static flares).
struct MapEntitySpec {
  int entity_type = 0;
  std::string kind;  // "ammo", "health", "block" or "static_flare"
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::string item;
  std::optional<MetaRgb> color;  // static flares only
  bool operator==(const MapEntitySpec&) const = default;
};

// One ambient loop of a map.
struct MapAmbientSound {
  std::string name;                 // the client's ambience resource name
  std::vector<voxel::Cell> points;  // local emitters (at most 255); empty for a global bed
  double volume = 1.0;
  double attenuation = 0.0;
};

struct MapMetadata {
  std::optional<std::filesystem::path> source;  // the first contributing sidecar
  bool official_map = false;
  double gravity = 1.0;
  std::map<int, SpawnRect> fallback_spawn_regions = {{TEAM1, {64, 128, 192, 384}},
                                                     {TEAM2, {320, 128, 448, 384}}};
  std::optional<std::string> skybox_name;
  std::optional<MetaRgb> fog_color;
  std::optional<MetaRgb> light_color;
  std::optional<MetaRgb> back_light_color;
  std::optional<MetaRgb> ambient_light_color;
  std::optional<std::array<double, 3>> light_direction;
  std::optional<std::array<double, 3>> back_light_direction;
  std::optional<double> ambient_light_intensity;
  std::vector<MapAmbientSound> ambient_sounds;
  std::vector<std::array<std::uint8_t, 4>> ground_colors;  // RGBA, at most 32
  std::map<int, MetaRgb> static_light_colors;              // marker family 0 or 1
  std::map<int, std::vector<MapZone>> spawn_zones = {{TEAM1, {}}, {TEAM2, {}}};
  std::map<int, std::vector<MapZone>> base_zones = {{TEAM1, {}}, {TEAM2, {}}};
  std::vector<MapZone> neutral_base_zones;
  std::optional<MapZone> occupation_base_zone;
  std::vector<MetaPoint> occupation_bomb_points;
  std::vector<MapZone> diamond_base_zones;
  std::vector<int> diamond_base_capacities;  // parallel to diamond_base_zones, each >= 1
  std::map<int, int> base_min_destruction = {{TEAM1, 0}, {TEAM2, 0}};
  std::vector<MapEntitySpec> entities;
  std::map<std::string, std::string> layout_sources;  // layout family -> the key that supplied it
  std::vector<std::string> retail_modes;              // the catalogue's valid modes for the map

  // A team's spawn or base zones; empty for a team without any.
  const std::vector<MapZone>& team_spawn_zones(int team) const;
  const std::vector<MapZone>& team_base_zones(int team) const;
};

// The stock content tables: names of the game's own maps, skyboxes and
// ambience resources. They ship empty; whoever has the game's assets installs
// them at start-up (before any map loads).
struct StockMapTables {
  std::map<std::string, std::string> map_skyboxes;                     // casefolded map name -> skybox file
  std::map<std::string, double> map_gravity;                           // casefolded map name -> gravity
  std::map<std::string, std::pair<SpawnRect, SpawnRect>> spawn_rects;  // map -> (team 1, team 2)
  std::map<std::string, std::string> map_ambience;                     // casefolded map name -> ambience
  std::map<std::string, std::string> skybox_ambience;                  // skybox file -> ambience
  std::vector<std::string> ambient_sound_assets;                       // the names a sidecar may use
  std::string default_ambience;                                        // for maps that match no table
  std::string default_skybox_name;
};
std::shared_ptr<const StockMapTables> stock_map_tables();
void install_stock_map_tables(StockMapTables tables);

// How far from the origin a layout number (a point's component or a size)
// may lie. It is far beyond any map (512 columns by 240 cells), yet a zone's
// edges (centre plus or minus half its size, plus the map's vertical shift)
// stay well inside the integer range the column scans and objective boxes
// convert them to, and squared distances between such points stay finite
// even in single precision.
inline constexpr double MAP_LAYOUT_LIMIT = 1e9;

// How many rows of each list a map may hold. What the modes do with the rows
// grows with them: every crate is an entity that every client is sent at the
// change and that takes one of the registry's 65,536 ids (the static lights
// take at most 2,048 more, and play needs the rest for projectiles,
// deployables and corpses); every spawn area and base is scanned column by
// column when the map loads and looked at by every build near it. The modes
// use far fewer (the editor publishes at most 25 crates of a kind, 10 spawn
// areas of a team, one base of a team, 10 neutral bases and 5 bomb points).
inline constexpr std::size_t MAP_MAX_CRATE_POINTS = 256;  // of each kind: ammo, health, block
inline constexpr std::size_t MAP_MAX_TEAM_ZONES = 32;     // spawn areas of a team; bases of a team
// Neutral and diamond bases, bomb points, and the rows of any paired list.
inline constexpr std::size_t MAP_MAX_LAYOUT_ROWS = 64;
// The editor keeps no more rows in a project than this.
inline constexpr std::size_t MAP_MAX_EDITOR_ROWS = 8192;

// A layout number beyond MAP_LAYOUT_LIMIT, or a list past its limit, in a row
// the reader takes for the active mode (a row dropped as malformed, or one
// the mode does not read, refuses nothing; editor rows count whatever their
// mode). The map is refused: no mode or spawn search could build its layout
// from it.
class MapLayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the sidecars beside `map_path` and builds the record for the active
// mode. A malformed value is dropped on its own; only a layout number beyond
// MAP_LAYOUT_LIMIT or a list past its limit fails, with a MapLayoutError
// naming its key, row and file (and the limit).
MapMetadata load_map_metadata(const std::filesystem::path& map_path, std::string_view active_mode);
// The same from sidecars already read and merged.
MapMetadata build_map_metadata(const std::filesystem::path& map_path, std::string_view active_mode,
                               SidecarData data);

// The value as a multiple of 1/64 in (0, 8], the quantisation the client
// applies to the gravity it receives; `fallback` for anything else.
double canonical_gravity(double value, double fallback = 1.0);
double canonical_gravity(const SidecarValue& value, double fallback = 1.0);

// The validators of the sidecar keys, each giving the normalised value or
// nothing (an empty palette).
std::optional<std::string> normalize_skybox_name(std::string_view value);
std::optional<std::string> normalize_skybox_name(const SidecarValue& value);
std::optional<MetaRgb> normalize_rgb(const SidecarValue& value);
std::vector<std::array<std::uint8_t, 4>> normalize_ground_colors(const SidecarValue& value);
std::optional<std::array<double, 3>> normalize_vector3(const SidecarValue& value);
std::optional<std::string> normalize_ambient_name(std::string_view value);
std::optional<std::string> normalize_ambient_name(const SidecarValue& value);

// The ambience of a map without its own: the map's override, else the
// skybox's, else the default resource ("" when no tables are installed).
std::string default_ambient_sound(std::string_view map_name, const std::optional<std::string>& skybox_name);

// ASCII case folding of map names (they name files in the maps folder).
std::string casefold_map_name(std::string_view name);

}  // namespace tf
