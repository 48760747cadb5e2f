#pragma once

// What the legacy worker knows of each launchable tool's explosion: how the
// item ends its flight, its blast radius and its damage. The worker process
// runs without the server's projectile engine, so it reads the same shared
// constants the engine's launch table reads, with the same fallbacks.

#include <optional>
#include <string_view>

namespace tf::bots {

struct ExplosiveFacts {
  std::string_view behavior;  // "bounce", "contact", "stick" or "deploy"
  double blast_radius = 0.0;
  double damage = 0.0;
};

// The facts of a launchable tool; none for any other tool.
std::optional<ExplosiveFacts> explosive_facts(int tool);

}  // namespace tf::bots
