#pragma once

// The mover's tunable movement parameters, overridable for the whole process
// (every simulated player) by the debug tooling. Reads and writes may come
// from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tf::voxel {

struct MovementParameter {
  std::string_view name;
  double default_value;
  double min_value;
  double max_value;
};

// Every tunable parameter with its built-in value and accepted range.
const std::vector<MovementParameter>& movement_parameters();

// The parameters currently overridden, name -> value.
std::map<std::string, double> get_debug_movement_overrides();
std::vector<std::string> get_debug_movement_override_names();
// Throws std::invalid_argument for an unknown name or a value that is not
// finite or lies outside the parameter's range.
void set_debug_movement_override(std::string_view name, double value);
// Throws std::invalid_argument for an unknown name.
void reset_debug_movement_override(std::string_view name);
void reset_debug_movement_overrides();
// The value in force: the override when one is set, else the built-in value.
// Throws std::invalid_argument for an unknown name.
double movement_parameter_value(std::string_view name);

}  // namespace tf::voxel
