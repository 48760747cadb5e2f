#pragma once

// Every projectile in flight, advanced once per tick. The grenade's ballistic
// step is the retail client's, step for step, so the server's outcome is the
// one the clients simulate. The engine does no damage: each tick it hands
// back the outcomes (explosions, drill contacts, mine deployments) for the
// server to resolve, and queues the sticky-grenade transitions apart.
// Gameplay thread only.

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "projectiles/projectile_specs.h"

namespace tf {

// A player body as the engine sees it.
struct ProjectileBody {
  int id = -1;
  bool alive = false;
  bool spawned = false;
  double x = 0.0, y = 0.0, z = 0.0;  // the head end; the body reaches down to z + height
  bool crouch = false;
};

// Whether the integer cell is solid.
using ProjectileSolidTest = std::function<bool(int x, int y, int z)>;

using ProjectileOutcome = std::variant<Explosion, DrillContact, ProjectileDeployment>;
using StickyEvent = std::variant<StickyAttachment, StickyDetachment>;

class ProjectileEngine {
 public:
  static constexpr double MAX_SPEED = 511.98999;
  static constexpr double BOUNCE_DAMP = 0.36;
  static constexpr double CONTACT_STEP = 0.5;
  static constexpr double STICK_ARM_SECONDS = 5.0;
  static constexpr double MAX_FLIGHT_SECONDS = 10.0;
  static constexpr double PLAYER_RADIUS = 0.45;
  static constexpr double PLAYER_STANDING_HEIGHT = 2.7;
  static constexpr double PLAYER_CROUCHING_HEIGHT = 1.8;
  static constexpr double STICKY_RIDE_OFFSET = 1.0;

  ProjectileEngine() = default;

  std::vector<Projectile> projectiles;
  std::vector<StickyEvent> attachment_events;

  std::vector<StickyEvent> drain_attachment_events();
  // Clears the ride of every sticky grenade on that player; answers copies of them.
  std::vector<Projectile> detach_from_player(int player_id);
  // The new projectile, or nullptr for a tool without a spec. The pointer
  // lives until the next change of the list.
  Projectile* spawn(int tool, const ProjectileVec& position, const ProjectileVec& velocity,
                    std::optional<double> fuse, int thrower_id, double now);
  // A server-owned projectile of an explicit spec (tool -1, no fuse).
  Projectile& spawn_spec(const ProjectileSpec& spec, const ProjectileVec& position,
                         const ProjectileVec& velocity, int thrower_id, double now);
  std::vector<Projectile> remove_by_thrower(int thrower_id);
  std::vector<ProjectileOutcome> update(double dt, const ProjectileSolidTest& solid, double now,
                                        std::span<const ProjectileBody> players = {});

  // Ballistic step; true when it hit terrain or a player.
  static bool _advance_bounce(Projectile& p, double dt, const ProjectileSolidTest& solid,
                              std::span<const ProjectileBody> players);
  enum class ContactResult { none, world, player, bounds };
  static ContactResult _advance_contact(Projectile& p, double dt, const ProjectileSolidTest& solid,
                                        std::span<const ProjectileBody> players);
  // (entry parameter, player id) of the earliest body the segment enters.
  static std::optional<std::pair<double, int>> _first_player_contact(const ProjectileVec& start,
                                                                     const ProjectileVec& end, int thrower_id,
                                                                     std::span<const ProjectileBody> players);
  static std::optional<double> _segment_aabb_entry(const ProjectileVec& start, const ProjectileVec& end,
                                                   const ProjectileVec& low, const ProjectileVec& high);

 private:
  // Outcome of one projectile this tick; true when it stays in the list.
  bool advance_one(Projectile& p, double dt, const ProjectileSolidTest& solid, double now,
                   std::span<const ProjectileBody> players, std::vector<ProjectileOutcome>& out);
};

}  // namespace tf
