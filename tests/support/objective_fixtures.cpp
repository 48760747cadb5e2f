/*
 * Shapes flat maps for objective tests. objective_options() returns harness options whose
 * prepare_world hook edits the loaded world before the mode starts: it raises and hollows the
 * first base if asked, then authors a zone for each team. z grows downwards, so a higher surface
 * has a smaller z and a pit's floor a larger one. The other helpers can be called on a world
 * directly for further zones, cells, pockets and standing positions.
 */
#include "support/objective_fixtures.h"

#include <stdexcept>

#include "world/world_manager.h"

namespace tf::test {
namespace {

constexpr std::uint32_t FIXTURE_BLOCK_COLOR = 0x806040;

// The plateau is filled solid first and the hollows are cut out of it afterwards; the other order
// would fill them in again.
void raise_pit_base(WorldManager& world) {
  using namespace objective_sites;
  // Built straight into the map before anyone joins: no feed, no ledgers.
  for (int x = BASE1_X - PLATEAU_HALF_EDGE; x <= BASE1_X + PLATEAU_HALF_EDGE; ++x)
    for (int y = BASE1_Y - PLATEAU_HALF_EDGE; y <= BASE1_Y + PLATEAU_HALF_EDGE; ++y)
      world.map->fill_column(x, y, PLATEAU_Z, GROUND_Z);
  // Clears z 200 to 209 in a block of two by two columns, which leaves the floor at 210.
  fill_cells(world, SHALLOW_PIT_X, SHALLOW_PIT_X + 1, PIT_Y, PIT_Y + 1, PLATEAU_Z,
             PLATEAU_Z + SHALLOW_PIT_DEPTH - 1, false);
  fill_cells(world, DEEP_PIT_X, DEEP_PIT_X + 1, PIT_Y, PIT_Y + 1, PLATEAU_Z, PLATEAU_Z + DEEP_PIT_DEPTH - 1, false);
  // Three cells high, its floor as deep as the shallow pit's; the plateau is its roof.
  const int floor = PLATEAU_Z + SHALLOW_PIT_DEPTH;
  // With the floor at 210 this opens z 207 to 209 and leaves 200 to 206 as the roof.
  fill_cells(world, TUNNEL_X0, TUNNEL_X1, TUNNEL_Y, TUNNEL_Y + 1, floor - 3, floor - 1, false);
}

}  // namespace

// Only the origin takes the shift, as the extents are relative to it: z_top 196, z_bottom 204 and
// a shift of 5 give z 191 and a z extent of 0 to 8. Without a map the shift is 0.
MapZone authored_base_zone(const WorldManager& world, int team, double x, double y, double z_top, double z_bottom,
                           double half_edge) {
  const int shift = world.map ? world.map->source_z_shift() : 0;
  MapZone zone;
  zone.kind = "base";
  zone.team = team;
  zone.x = x;
  zone.y = y;
  zone.z = z_top - shift;
  zone.extents = {-half_edge, half_edge, -half_edge, half_edge, 0.0, z_bottom - z_top};
  zone.item = "fixture";
  return zone;
}

void author_base_zones(WorldManager& world, const MapZone& team1, const MapZone& team2) {
  world.map_metadata.base_zones[TEAM1] = {team1};
  world.map_metadata.base_zones[TEAM2] = {team2};
  world.spawn_search.reset();
}

// A range whose end lies below its start edits nothing.
void fill_cells(WorldManager& world, int x0, int x1, int y0, int y1, int z0, int z1, bool solid) {
  for (int x = x0; x <= x1; ++x)
    for (int y = y0; y <= y1; ++y)
      for (int z = z0; z <= z1; ++z) world.set_block(x, y, z, solid, FIXTURE_BLOCK_COLOR);
}

// Edge 3 is the largest that passes (27 cells; 4 would need 64). At z_floor 220 it clears z 218 to
// 220 and one cell to each side of x and y. The cells around are not touched, so the pocket is
// closed only where they are already solid.
voxel::Cell carve_sealed_pocket(WorldManager& world, int x, int y, int z_floor, int edge) {
  if (edge < 1 || edge * edge * edge > 48) throw std::invalid_argument("a sealed pocket holds at most 48 cells");
  const int x0 = x - edge / 2;
  const int y0 = y - edge / 2;
  fill_cells(world, x0, x0 + edge - 1, y0, y0 + edge - 1, z_floor - edge + 1, z_floor, false);
  return voxel::Cell{x, y, z_floor};
}

std::array<double, 3> standing_on(const WorldManager& world, int x, int y) {
  return {x + 0.5, y + 0.5, world.get_height(x, y) - 2.25};
}

ModeHarness::Options objective_options(const std::string& mode, ObjectiveMap map,
                                       std::function<void(ServerConfig&)> configure) {
  ModeHarness::Options options;
  options.mode = mode;
  options.map = voxel::MapKind::flat;
  // World z as it is: authored zones then line up with the terrain for every
  // reader, whether or not it applies the loader's shift.
  options.map_options.lift = 0;
  options.configure = std::move(configure);
  // Captures the map kind by value, since the hook runs later, when the harness is built.
  options.prepare_world = [map](TumbleforgeServer& server) {
    using namespace objective_sites;
    WorldManager& world = *server.world_manager;
    if (map == ObjectiveMap::no_bases) return;
    const bool raised = map == ObjectiveMap::pit_and_tunnel;
    if (raised) raise_pit_base(world);
    // The zone reaches 4 above and below the surface. On the raised base that is z 196 to 204, so
    // the pit floors at 210 and 230 lie below the box.
    const double base1_top = raised ? PLATEAU_Z : GROUND_Z;
    author_base_zones(world,
                      authored_base_zone(world, TEAM1, BASE1_X, BASE1_Y, base1_top - 4, base1_top + 4, BASE_HALF_EDGE),
                      authored_base_zone(world, TEAM2, BASE2_X, BASE2_Y, GROUND_Z - 4, GROUND_Z + 4, BASE_HALF_EDGE));
  };
  return options;
}

}  // namespace tf::test
