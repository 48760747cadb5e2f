#pragma once

// The map's fixed geometry: 512 x 512 x 240 cells, z growing downward, the
// water plane at z 238 and the indestructible sea bed at z 239. These are the
// stock values of MAP_X, MAP_Y, MAP_Z and Z_ABOVE_WATERPLANE in the shared
// constants, fixed here because the wire formats and the voxel store are
// sized by them.

#include <array>

#include "gamedata/enums.h"

namespace tf {

inline constexpr int MAP_X = 512;
inline constexpr int MAP_Y = 512;
inline constexpr int MAP_Z = 240;
inline constexpr int Z_ABOVE_WATERPLANE = MAP_Z - 2;

// The outward normal of a block face (FACE_RIGHT .. FACE_BOTTOM), in map
// coordinates.
inline constexpr std::array<std::array<int, 3>, 6> FACE_NORMALS = {{
    {1, 0, 0},   // FACE_RIGHT
    {-1, 0, 0},  // FACE_LEFT
    {0, -1, 0},  // FACE_BACK
    {0, 1, 0},   // FACE_FRONT
    {0, 0, -1},  // FACE_TOP
    {0, 0, 1},   // FACE_BOTTOM
}};

}  // namespace tf
