#pragma once

// Entry logic of the map-metadata fuzz target: sidecar bytes, read as JSON and
// as assignment text, must never crash the readers; an assignment-text result
// holds only recognised names with values inside the nesting and length
// bounds; every value survives the metadata validators; and the record built
// from what was read, for each mode that lays zones out its own way, either
// is refused as out of range or keeps every zone and point within the layout
// range, so that nothing built from it later overflows. The libFuzzer target
// and the corpus test in tests/world call the same function.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "world/map_metadata.h"
#include "world/sidecar_reader.h"

namespace tf::fuzz {

inline void metadata_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline bool within_bounds(const SidecarValue& v, int depth) {
  if (depth > SIDECAR_MAX_VALUE_DEPTH) return false;
  if (v.items.size() > SIDECAR_MAX_CONTAINER_ITEMS || v.entries.size() > SIDECAR_MAX_CONTAINER_ITEMS)
    return false;
  for (const SidecarValue& item : v.items)
    if (!within_bounds(item, depth + 1)) return false;
  for (const auto& [key, value] : v.entries)
    if (!within_bounds(key, depth + 1) || !within_bounds(value, depth + 1)) return false;
  return true;
}

inline void validate_value(const SidecarValue& v) {
  const double g = canonical_gravity(v);
  metadata_check(g > 0.0 && g <= 8.0, "gravity outside (0, 8]");
  if (const auto rgb = normalize_rgb(v))
    for (int c : *rgb) metadata_check(c >= 0 && c <= 255, "colour component outside a byte");
  metadata_check(normalize_ground_colors(v).size() <= 32, "more than 32 ground colours");
  (void)normalize_vector3(v);
  (void)normalize_skybox_name(v);
  (void)normalize_ambient_name(v);
}

inline bool within_layout(double v, double limit) {
  return std::isfinite(v) && std::abs(v) <= limit;
}

inline void check_layout(const MapMetadata& meta) {
  const auto point = [](double x, double y, double z) {
    metadata_check(within_layout(x, MAP_LAYOUT_LIMIT) && within_layout(y, MAP_LAYOUT_LIMIT) &&
                       within_layout(z, MAP_LAYOUT_LIMIT),
                   "a layout point beyond the limit");
  };
  const auto zone = [&](const MapZone& z) {
    point(z.x, z.y, z.z);
    const double centre[3] = {z.x, z.y, z.z};
    // An edge is a centre plus half a size; a spawn area's bottom reaches the bed.
    for (std::size_t i = 0; i < 6; ++i)
      metadata_check(within_layout(centre[i / 2] + z.extents[i], 2 * MAP_LAYOUT_LIMIT),
                     "a zone edge beyond the limit");
  };
  for (const auto* lists : {&meta.spawn_zones, &meta.base_zones})
    for (const auto& [team, zones] : *lists)
      for (const MapZone& z : zones) zone(z);
  for (const auto* zones : {&meta.neutral_base_zones, &meta.diamond_base_zones})
    for (const MapZone& z : *zones) zone(z);
  if (meta.occupation_base_zone) zone(*meta.occupation_base_zone);
  for (const MetaPoint& p : meta.occupation_bomb_points) point(p[0], p[1], p[2]);
  for (const MapEntitySpec& e : meta.entities) point(e.x, e.y, e.z);
}

// The record of every mode whose layout differs, built from the keys read.
inline void build_layouts(std::map<std::string, SidecarValue> values) {
  SidecarData data;
  data.values = std::move(values);
  for (const char* mode : {"tdm", "ctf", "tc", "oc", "zom", "dia"}) {
    try {
      check_layout(build_map_metadata("fuzz/Fuzz.vxl", mode, data));
    } catch (const MapLayoutError&) {
      // Refused as out of range: the map would not load.
    }
  }
}

inline void fuzz_map_metadata(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto json = parse_sidecar_json(text)) {
    validate_value(*json);
    std::map<std::string, SidecarValue> values;
    for (const auto& [key, value] : json->entries) {
      validate_value(value);
      if (key.kind == SidecarValue::Kind::text) values.emplace(key.text, value);
    }
    build_layouts(std::move(values));
  }
  if (const auto legacy = _parse_legacy_environment(text)) {
    metadata_check(!legacy->empty(), "an empty result instead of nothing");
    const auto& names = legacy_environment_keys();
    for (const auto& [key, value] : *legacy) {
      metadata_check(std::find(names.begin(), names.end(), key) != names.end(), "an unrecognised name");
      metadata_check(within_bounds(value, 0), "a value beyond the bounds");
      validate_value(value);
    }
    build_layouts(*legacy);
  }
}

}  // namespace tf::fuzz
