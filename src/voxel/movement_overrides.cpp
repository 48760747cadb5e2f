/*
 * Keeps a process-wide table of named movement numbers and a sparse set of overrides on top of it.
 * Names are checked against the table first, so the override map holds only known names with
 * in-range values. Access to that map goes through one mutex, and callers receive copies, so no
 * reference into it escapes the lock.
 */
#include "voxel/movement_overrides.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tf::voxel {

namespace {

std::mutex overrides_mutex;
std::map<std::string, double, std::less<>> overrides;

// The returned reference stays valid because it points into a static table that never changes.
const MovementParameter& find_parameter(std::string_view name) {
  for (const MovementParameter& p : movement_parameters())
    if (p.name == name) return p;
  throw std::invalid_argument(fmt::format("unknown movement parameter {}", name));
}

}  // namespace

const std::vector<MovementParameter>& movement_parameters() {
  // Built on first use, which C++ makes thread-safe, and constant afterwards, so it is read
  // without the mutex.
  static const std::vector<MovementParameter> table = {
      {"standing_pos_above_ground", 2.25, 0.5, 4.0},
      {"crouching_pos_above_ground", 1.35, 0.5, 4.0},
      {"player_radius", 0.45, 0.1, 1.0},
  };
  return table;
}

std::map<std::string, double> get_debug_movement_overrides() {
  std::lock_guard lock(overrides_mutex);
  return {overrides.begin(), overrides.end()};
}

std::vector<std::string> get_debug_movement_override_names() {
  std::vector<std::string> names;
  for (const MovementParameter& p : movement_parameters()) names.emplace_back(p.name);
  return names;
}

void set_debug_movement_override(std::string_view name, double value) {
  const MovementParameter& p = find_parameter(name);
  if (!std::isfinite(value) || value < p.min_value || value > p.max_value)
    throw std::invalid_argument(fmt::format("movement parameter {} must lie in {}..{}", name, p.min_value, p.max_value));
  std::lock_guard lock(overrides_mutex);
  overrides.insert_or_assign(std::string(name), value);
}

void reset_debug_movement_override(std::string_view name) {
  // Called only for its throw, so a misspelled name fails instead of passing as a reset with
  // nothing to remove.
  find_parameter(name);
  std::lock_guard lock(overrides_mutex);
  if (auto it = overrides.find(name); it != overrides.end()) overrides.erase(it);
}

void reset_debug_movement_overrides() {
  std::lock_guard lock(overrides_mutex);
  overrides.clear();
}

double movement_parameter_value(std::string_view name) {
  const MovementParameter& p = find_parameter(name);
  std::lock_guard lock(overrides_mutex);
  auto it = overrides.find(name);
  return it != overrides.end() ? it->second : p.default_value;
}

}  // namespace tf::voxel
