#pragma once

// What a demolition mode shows the bots of its bases: each team's base zone,
// its objective cells, the ones destroyed so far and whether the base was
// authored as a whole volume. The sets are the mode's own, read in place;
// the view is valid until the mode changes them.

#include <array>
#include <map>
#include <optional>
#include <set>

#include "modes/objective_zones.h"
#include "voxel/vxl.h"

namespace tf {

using DemolitionCell = voxel::Cell;

struct DemolitionObjectiveView {
  std::map<int, ObjectiveZone> base_zones;
  std::map<int, const std::set<DemolitionCell>*> objective_cells;
  std::map<int, const std::set<DemolitionCell>*> destroyed_cells;
  // Absent when the mode keeps no such record.
  std::optional<std::map<int, bool>> authored_base;
};

class DemolitionObjectiveSource {
 public:
  virtual ~DemolitionObjectiveSource() = default;
  virtual DemolitionObjectiveView demolition_objective_view() const = 0;
};

}  // namespace tf
