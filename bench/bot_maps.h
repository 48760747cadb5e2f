#pragma once

// Generated maps for the bot benchmarks.

#include <cstdint>

#include "bots/nav/simple_navigation.h"
#include "bots/records/map_records.h"
#include "voxel/map_generator.h"

namespace tf::bench {

// VXL bytes of a 512 x 512 map of level ground with its top at `top`, but for
// the corner column (0, 0), which reaches down to the sea bed so that the map
// keeps its full depth.
inline tf::bots::Bytes flat_bot_map_bytes(int top) {
  tf::bots::Bytes out;
  out.reserve(512u * 512u * 8u);
  for (int i = 0; i < 512 * 512; ++i) {
    const int column_top = i == 0 ? 239 : top;
    for (int b : {0, column_top, column_top, 0}) out.push_back(static_cast<std::uint8_t>(b));
    for (int b : {0x80, 0x80, 0x80, 0x7F}) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// The worker's collision world over the generated hills map at sea level,
// built once.
inline const tf::bots::SimpleVoxelWorld& hills_nav_world() {
  static const tf::bots::SimpleVoxelWorld world = [] {
    tf::voxel::MapGenOptions options;
    options.lift = 0;
    tf::bots::MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.raw_vxl = tf::voxel::generate_map_file(tf::voxel::MapKind::hills, options);
    tf::bots::SimpleVoxelWorld out;
    out.load(snapshot);
    return out;
  }();
  return world;
}

}  // namespace tf::bench
