#pragma once

// Our own test and demo maps: flat ground, rolling hills with water, open
// water with islands, pits and a tunnel, walls for sight tests, a smaller
// centred map, the twelve-lane training course of the tutorial
// (training_layout.h), and a battlefield of two bases parted by a ridge, a
// river and pits (battlefield_layout.h). Generation is deterministic for a
// kind, a seed and the options.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "voxel/vxl.h"

namespace tf::voxel {

enum class MapKind { flat, hills, water, pits, walls, small, training, battlefield };

struct MapGenOptions {
  std::uint32_t seed = 1;
  // Edge of the `small` map, placed centred (other kinds use the full 512).
  int edge = 256;
  // Levels the file is raised by: 176 writes a classic 64-high file, which
  // loads 176 levels down again; 0 writes world z as it is.
  int lift = 176;
};

// Where the generated kinds stand: flat and wall ground lies at FLAT_GROUND_Z.
inline constexpr int FLAT_GROUND_Z = 220;

std::optional<MapKind> parse_map_kind(std::string_view name);
std::string_view map_kind_name(MapKind kind);
const std::vector<std::string_view>& map_kind_names();

VXL generate_map(MapKind kind, const MapGenOptions& options = {});
// The generated map as VXL file bytes (edge and lift from the options).
Bytes generate_map_file(MapKind kind, const MapGenOptions& options = {});

}  // namespace tf::voxel
