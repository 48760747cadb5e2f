#pragma once

// Entry logic of the map-metadata fuzz target: sidecar bytes, read as JSON and
// as assignment text, must never crash the readers; an assignment-text result
// holds only recognised names with values inside the nesting and length
// bounds; and every value survives the metadata validators. The libFuzzer
// target and the corpus test in tests/world call the same function.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

inline void fuzz_map_metadata(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto json = parse_sidecar_json(text)) {
    validate_value(*json);
    for (const auto& [key, value] : json->entries) validate_value(value);
  }
  if (const auto legacy = _parse_legacy_environment(text)) {
    metadata_check(!legacy->empty(), "an empty result instead of nothing");
    const auto& names = legacy_environment_keys();
    for (const auto& [key, value] : *legacy) {
      metadata_check(std::find(names.begin(), names.end(), key) != names.end(), "an unrecognised name");
      metadata_check(within_bounds(value, 0), "a value beyond the bounds");
      validate_value(value);
    }
  }
}

}  // namespace tf::fuzz
