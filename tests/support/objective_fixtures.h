#pragma once

// Objective maps for the mode tests: flat ground with two team bases, either
// authored in the map's metadata or left to the fallback anchors, a raised
// base with an open pit, a deep pit and a roofed tunnel under it, and a
// sealed air pocket. Every objective mode's tests build on these.

#include <functional>
#include <string>

#include "support/mode_harness.h"
#include "voxel/map_generator.h"
#include "world/map_metadata.h"

namespace tf::test {

namespace objective_sites {
inline constexpr int GROUND_Z = voxel::FLAT_GROUND_Z;  // surface of the flat ground
inline constexpr double STAND_Z = GROUND_Z - 2.25;     // a body standing on it
inline constexpr int BASE1_X = 100;
inline constexpr int BASE1_Y = 256;
inline constexpr int BASE2_X = 400;
inline constexpr int BASE2_Y = 256;
inline constexpr int BASE_HALF_EDGE = 6;
// The raised base of the pit map: a plateau around BASE1 with this surface.
inline constexpr int PLATEAU_Z = 200;
inline constexpr int PLATEAU_HALF_EDGE = 12;
// Open pits in the raised base, (x, y) of their first column, two columns wide.
inline constexpr int SHALLOW_PIT_X = 104;
inline constexpr int DEEP_PIT_X = 94;
inline constexpr int PIT_Y = 256;
inline constexpr int SHALLOW_PIT_DEPTH = 10;
inline constexpr int DEEP_PIT_DEPTH = 30;
// A chamber under the base's roof: its floor lies as deep as the shallow pit's.
inline constexpr int TUNNEL_X0 = 99;
inline constexpr int TUNNEL_X1 = 106;
inline constexpr int TUNNEL_Y = 250;
}  // namespace objective_sites

enum class ObjectiveMap {
  authored_bases,  // flat ground, a base zone per team around BASE1 and BASE2
  no_bases,        // flat ground, nothing authored
  pit_and_tunnel,  // authored bases; TEAM1's raised, with pits and a roofed tunnel
};

// A harness on a flat map prepared as `map`, running `mode`.
ModeHarness::Options objective_options(const std::string& mode, ObjectiveMap map,
                                       std::function<void(ServerConfig&)> configure = {});

// A base zone whose box spans the given world z range, authored in the map
// file's own z (the loader's shift is taken off, as a sidecar would hold it).
MapZone authored_base_zone(const WorldManager& world, int team, double x, double y, double z_top, double z_bottom,
                           double half_edge);
// Replaces both teams' authored base zones and forgets cached anchors.
void author_base_zones(WorldManager& world, const MapZone& team1, const MapZone& team2);

// Solid (or air) cells over the inclusive box, through the world's own edits.
void fill_cells(WorldManager& world, int x0, int x1, int y0, int y1, int z0, int z1, bool solid = true);
// A closed air pocket of edge^3 cells (at most 48) whose floor cells rest on
// z_floor + 1; answers the cell above the floor at (x, y).
voxel::Cell carve_sealed_pocket(WorldManager& world, int x, int y, int z_floor, int edge = 3);

// Where a body stands on the column's top (x and y at the cell centre).
std::array<double, 3> standing_on(const WorldManager& world, int x, int y);

}  // namespace tf::test
