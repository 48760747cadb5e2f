#pragma once

// What the bot worker knows of each launchable tool's flight and explosion:
// how the item ends its flight, its blast radius, its damage and how strongly
// gravity pulls it. The worker runs without the server's projectile engine,
// so the table reads the same shared constants the engine's launch table
// reads, with the same fallbacks. Both worker brains use it.

#include <optional>
#include <string_view>

namespace tf::bots {

struct ExplosiveFacts {
  std::string_view behavior;  // "bounce", "contact", "stick" or "deploy"
  double blast_radius = 0.0;
  double damage = 0.0;
  double gravity = 1.0;  // a factor of the projectile engine's base gravity
};

// The facts of a launchable tool; none for any other tool.
std::optional<ExplosiveFacts> explosive_facts(int tool);

}  // namespace tf::bots
