#pragma once

// A map-wide table of per-column facts, derived once from one collision
// snapshot: water or dry ground, the topmost standable support and the number
// of supports, ground regions and the main one, distance to a region's edge,
// narrow passages, and for water the next step of a monotonic route to the
// nearest usable bank. Every answer is one array lookup. Built when the
// worker loads a map (from the collision map or a cache file) and never
// changed afterwards.
//
// Columns are indexed y * width + x; z grows downward. Neighbours are visited
// in the order x+1, x-1, y+1, y-1.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bots/nav/compact_vxl.h"

namespace tf::bots {

inline constexpr int DEFAULT_MAP_SIZE = 512;
inline constexpr int DEFAULT_WATER_SUPPORT = 239;
inline constexpr int NO_SUPPORT = 255;
inline constexpr int NO_INDEX = -1;
// The highest bank, in cells above the water support, that a swimmer climbs
// out onto unaided.
inline constexpr int MAX_NATIVE_WATER_BANK_RISE = 1;

// One byte of bits per column.
struct ColumnFlag {
  static constexpr std::uint8_t NONE = 0;
  static constexpr std::uint8_t WATER = 1;
  static constexpr std::uint8_t DRY = 2;
  static constexpr std::uint8_t LAYERED = 4;
  static constexpr std::uint8_t MAIN_GROUND = 8;
  static constexpr std::uint8_t SHORE = 16;
  static constexpr std::uint8_t CHOKEPOINT = 32;
  static constexpr std::uint8_t ALL = 63;
};

struct NavigationContext {
  int support_z = 0;
  std::optional<int> primary_support_z;
  int layer_count = 0;
  std::int64_t region_id = 0;
  int clearance = 0;
  bool water = false;
  bool underground = false;
  bool main_ground = false;
  bool shore = false;
  bool chokepoint = false;
  bool operator==(const NavigationContext&) const = default;
};

struct WaterRouteStep {
  int next_x = 0;
  int next_y = 0;
  int goal_x = 0;
  int goal_y = 0;
  int goal_support_z = 0;
  int distance = 0;
  bool climbable = false;
  bool operator==(const WaterRouteStep&) const = default;
};

struct NavigationAtlasStats {
  int width = 0;
  int height = 0;
  int dry_columns = 0;
  int water_columns = 0;
  int reachable_water_columns = 0;
  int assisted_water_columns = 0;
  int unreachable_water_columns = 0;
  int layered_columns = 0;
  std::int64_t regions = 0;
  int main_region_columns = 0;
  int chokepoints = 0;
  int maximum_water_distance = 0;
  bool operator==(const NavigationAtlasStats&) const = default;
};

class NavigationAtlas {
 public:
  // Throws std::invalid_argument for a dimension below 1 or a water support
  // outside 2..239.
  NavigationAtlas(int width, int height, int water_support = DEFAULT_WATER_SUPPORT);

  static NavigationAtlas from_vxl(const CompactVoxelMap& vxl);
  // Exactly width * height masks in row-major order; only bits 0..239 count.
  static NavigationAtlas from_masks(std::span<const ColumnMask> masks, int width, int height,
                                    int water_support = DEFAULT_WATER_SUPPORT);

  int area() const { return width * height; }
  std::optional<NavigationContext> context(int x, int y, int support_z) const;
  std::optional<WaterRouteStep> water_route(int x, int y) const;
  // Throws std::invalid_argument at the first inconsistency.
  void validate() const;
  NavigationAtlasStats stats() const;

  // The .botnav file (navigation_cache.h): a 40-byte header and one zlib
  // stream of the arrays.
  Bytes to_cache_bytes(ByteView digest) const;
  static NavigationAtlas from_cache_bytes(ByteView data, ByteView expected_digest);
  // Replaces the file atomically; returns the absolute path written.
  std::filesystem::path write_cache(const std::filesystem::path& path, ByteView digest) const;

  // Read directly by the worker's planners; nothing writes them after a build.
  int width;
  int height;
  int water_support;
  std::vector<std::uint8_t> primary_support;
  std::vector<std::uint8_t> layer_count;
  std::vector<std::uint8_t> flags;
  std::vector<std::uint8_t> clearance;
  std::vector<std::uint32_t> regions;
  std::vector<std::int32_t> water_next;
  std::vector<std::int32_t> water_goal;
  std::vector<std::uint16_t> water_distance;
  std::uint32_t main_region_id = 0;
  std::uint32_t region_count = 0;

 private:
  void classify_columns(std::span<const ColumnMask> masks);
  void label_regions();
  void measure_clearance();
  void mark_chokepoints();
  void route_water(int bank_rise_limit);
};

}  // namespace tf::bots
