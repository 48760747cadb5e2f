#pragma once

// How fast a thrown or launched item falls: the gravity every projectile's
// `gravity_mult` scales. The server's projectile engine flies items by it and
// the bots' worker aims by it, so it lives below both.

namespace tf {

// Blocks per second squared, along +z (downward).
inline constexpr double BASE_GRAVITY = 30.0;

}  // namespace tf
