/*
 * Keeps stuck grenades and riot shields, which clients attach to a player, in step with the
 * projectile engine, the entity registry and the player table. Sticky events drained from the
 * engine are matched to live grenades, whose flying entity is then swapped for a stuck one or
 * freed from its target. A shield's anchor entity is placed on the first hit, remembered in the
 * server's ledger by player id, and released by the sweep or when the player is forgotten. Clients
 * must know an entity before they are sent its target, so creation goes first and each send checks
 * what the connection knows.
 */
#include "entities/attached_entities.h"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "projectiles/projectile_engine.h"
#include "protocol/conversions.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "protocol/teams.h"
#include "session/connection.h"

namespace tf::attached_entities {
namespace {

Logger& attached_log() {
  return get_logger("Tumbleforge");
}

// The live engine projectile an event was copied from: the one showing the
// same client entity.
Projectile* live_sticky_projectile(ProjectileEngine& engine, const Projectile& copy) {
  if (!copy.entity_id) return nullptr;
  for (Projectile& p : engine.projectiles) {
    // Thrower and spawn time are compared as well, so a different grenade showing the same entity
    // id does not match. The pointer leads into the engine's own container and must be used before
    // that changes.
    if (p.entity_id == copy.entity_id && p.thrower_id == copy.thrower_id && p.spawned_at == copy.spawned_at)
      return &p;
  }
  return nullptr;
}

// The pointers are borrowed from server.connections, so the list is meant for immediate use and
// not for keeping.
std::vector<Connection*> attached_in_game_connections(TumbleforgeServer& server) {
  std::vector<Connection*> out;
  out.reserve(server.connections.size());
  for (const auto& [peer, connection] : server.connections) {
    if (connection && connection->in_game) out.push_back(connection.get());
  }
  return out;
}

std::shared_ptr<Player> table_player(TumbleforgeServer& server, int player_id) {
  const auto found = server.players.find(player_id);
  return found == server.players.end() ? nullptr : found->second;
}

// The bearer's anchor when the ledger holds one for this very player object
// and the registry still holds that very entity.
MapEntity* live_shield(TumbleforgeServer& server, const Player& bearer) {
  if (!server.entity_registry) return nullptr;
  const auto found = server._riot_shield_entities.find(bearer.id);
  if (found == server._riot_shield_entities.end()) return nullptr;
  const RiotShieldRecord& record = found->second;
  // Objects are compared, not ids, because an id can pass to another player. An expired bearer
  // locks to null and so never matches.
  if (record.bearer.lock().get() != &bearer) return nullptr;
  // The same test for the entity: its id may by now name a different one in the registry.
  if (!record.anchor || server.entity_registry->get(record.anchor->entity_id) != record.anchor.get())
    return nullptr;
  return record.anchor.get();
}

}  // namespace

std::vector<std::uint8_t> _target_packet(int entity_id, int target_id) {
  protocol::ChangeEntity packet;
  packet.entity_id = protocol::wire_entity_id(entity_id);
  packet.action = static_cast<std::uint8_t>(_SET_TARGET);
  // The target travels as a signed byte, so only ids up to 127 arrive unchanged.
  packet.target_id = static_cast<std::int8_t>(target_id);
  return packet.generate();
}

std::vector<std::uint8_t> _position_packet(int entity_id, const std::array<double, 3>& position) {
  protocol::ChangeEntity packet;
  packet.entity_id = protocol::wire_entity_id(entity_id);
  packet.action = static_cast<std::uint8_t>(_SET_POSITION);
  packet.pos_x = static_cast<float>(position[0]);
  packet.pos_y = static_cast<float>(position[1]);
  packet.pos_z = static_cast<float>(position[2]);
  return packet.generate();
}

bool _knows_entity(const Connection& connection, int entity_id) {
  return connection.known_entity_ids.contains(entity_id);
}

bool _knows_player(const Connection& connection, int player_id) {
  return connection.known_player_lives.contains(player_id);
}

// Clients resolve the target in their own player table: a connection that
// never learned of the player is not sent it.
void _send_target(TumbleforgeServer& server, int entity_id, int target_id) {
  const std::vector<std::uint8_t> packet = _target_packet(entity_id, target_id);
  for (Connection* connection : attached_in_game_connections(server)) {
    if (!_knows_entity(*connection, entity_id)) continue;
    // _NO_TARGET names no player, so clearing a target goes to each in-game connection that knows
    // the entity.
    if (target_id != _NO_TARGET && !_knows_player(*connection, target_id)) continue;
    connection->send(packet, true);
  }
}

// Hands the engine's pending sticky events to clients. The result counts all drained events,
// including those whose grenade is already gone.
int publish_sticky_events(TumbleforgeServer& server) {
  ProjectileEngine* engine = server.projectile_engine.get();
  if (engine == nullptr) return 0;
  const std::vector<StickyEvent> events = engine->drain_attachment_events();
  for (const StickyEvent& event : events) {
    if (const auto* attachment = std::get_if<StickyAttachment>(&event)) {
      // A grenade that stuck and exploded in the same update is never swapped.
      Projectile* live = live_sticky_projectile(*engine, attachment->projectile);
      // The target is read from the live grenade and not from the event's copy, so clients learn
      // the present one.
      if (live != nullptr) attach_sticky(server, *live, live->attached_player_id);
    } else {
      const auto& detachment = std::get<StickyDetachment>(event);
      if (Projectile* live = live_sticky_projectile(*engine, detachment.projectile))
        detach_sticky(server, *live);
    }
  }
  return static_cast<int>(events.size());
}

// Replaces the flying entity with a stuck one at the grenade's position. Returns null and changes
// nothing unless the grenade's entity is still the flying type, so a second call for the same
// grenade has no effect. The projectile is updated to name the new entity.
MapEntity* attach_sticky(TumbleforgeServer& server, Projectile& projectile, std::optional<int> target_id) {
  if (!server.entity_registry) return nullptr;
  EntityRegistry& registry = *server.entity_registry;
  const MapEntity* flying = registry.get(projectile.entity_id);
  if (flying == nullptr || flying->type != STICKY_GRENADE_FLYING_ENTITY) return nullptr;
  // Everything wanted from the flying entity is copied before the removal below, after which the
  // pointer may no longer be valid.
  EntityPlacement placement;
  placement.state = flying->state;
  placement.player_id = flying->player_id;
  placement.kind = "projectile";
  placement.radius = flying->radius;
  const int old_id = flying->entity_id;
  if (registry.remove(old_id)) server.broadcast_destroy_entity(old_id);
  double fuse = STICKY_GRENADE_STICK_FUSE;
  // Clients get the time that is really left: a grenade due 0.4 seconds ago gets 0, and one due
  // later than the stick fuse allows gets the full stick fuse. Without a set time the full fuse
  // applies.
  if (projectile.explode_at)
    fuse = std::clamp(*projectile.explode_at - server.clock.wall(), 0.0, STICKY_GRENADE_STICK_FUSE);
  placement.fuse = fuse;
  MapEntity& stuck =
      registry.place(ATTACHED_STICKY_ENTITY, projectile.x, projectile.y, projectile.z, placement);
  // The explosion destroys whatever entity the projectile names.
  projectile.entity_id = stuck.entity_id;
  // The create goes out before the target, because _send_target skips connections that do not know
  // the entity yet.
  server.broadcast_create_entity(stuck);
  if (target_id) _send_target(server, stuck.entity_id, *target_id);
  attached_log().info("STICKY id={} stuck at ({:.1f},{:.1f},{:.1f}) target={}", stuck.entity_id, projectile.x,
                      projectile.y, projectile.z,
                      target_id ? std::to_string(*target_id) : std::string("none"));
  return &stuck;
}

// Frees a stuck grenade from its player and leaves it at the projectile's position. Returns false
// when the projectile's entity is gone or is not the stuck type, as for a grenade that was never
// swapped.
bool detach_sticky(TumbleforgeServer& server, const Projectile& projectile) {
  if (!server.entity_registry) return false;
  MapEntity* entity = server.entity_registry->get(projectile.entity_id);
  if (entity == nullptr || entity->type != ATTACHED_STICKY_ENTITY) return false;
  entity->x = projectile.x;
  entity->y = projectile.y;
  entity->z = projectile.z;
  // The target is cleared first, so the position does not reach clients while they still tie the
  // entity to a player.
  _send_target(server, entity->entity_id, _NO_TARGET);
  server.broadcast_known_entity_packet(_position_packet(entity->entity_id, {entity->x, entity->y, entity->z}),
                                       entity->entity_id, true);
  return true;
}

// Shows a hit on the bearer's shield to the in-game connections that know the bearer, placing the
// anchor entity first if there is no valid one. Returns true when at least one connection was sent
// the hit.
bool riot_shield_hit(TumbleforgeServer& server, Player& bearer, const std::array<double, 3>& position,
                     bool melee) {
  if (!server.entity_registry) return false;
  MapEntity* anchor = live_shield(server, bearer);
  if (anchor == nullptr) {
    // A stale record's old anchor goes first, so it never lingers on clients.
    _release_shield(server, bearer.id);
    const std::shared_ptr<Player> entry = table_player(server, bearer.id);
    EntityPlacement placement;
    // The team is stored in wire form; sweep_riot_shields compares it later to notice a bearer who
    // changed sides.
    placement.state = protocol::internal_team_to_wire(bearer.team);
    placement.kind = "projectile";
    placement.player_id = bearer.id;
    // Never broadcast and never moved here: clients make it follow its target.
    MapEntity& placed =
        server.entity_registry->place(RIOT_SHIELD_ENTITY, bearer.x, bearer.y, bearer.z, placement);
    // The record shares ownership of the anchor, so its address cannot be reused while the ledger
    // compares against it. If the player table holds another object under this id, the bearer is
    // left empty: the next hit then replaces the anchor, and the sweep retires it.
    server._riot_shield_entities[bearer.id] =
        RiotShieldRecord{server.entity_registry->shared(placed.entity_id),
                         entry.get() == &bearer ? std::weak_ptr<Player>(entry) : std::weak_ptr<Player>()};
    anchor = &placed;
  }
  protocol::HitEntity hit;
  hit.entity_id = protocol::wire_entity_id(anchor->entity_id);
  hit.type = static_cast<std::uint8_t>(melee ? MELEE_KILL : WEAPON_KILL);
  hit.x = static_cast<float>(position[0]);
  hit.y = static_cast<float>(position[1]);
  hit.z = static_cast<float>(position[2]);
  const std::vector<std::uint8_t> hit_packet = hit.generate();
  const std::vector<std::uint8_t> target_packet = _target_packet(anchor->entity_id, bearer.id);
  bool sent = false;
  for (Connection* connection : attached_in_game_connections(server)) {
    if (!_knows_player(*connection, bearer.id)) continue;
    // A connection that was just sent the entity needs its target before the hit. One that already
    // knew it gets the hit alone, and one that still does not know it is skipped.
    if (send_create_entity_to(*connection, *anchor)) {
      connection->send(target_packet, true);
    } else if (!_knows_entity(*connection, anchor->entity_id)) {
      continue;
    }
    connection->send(hit_packet, true);
    sent = true;
  }
  return sent;
}

void _release_shield(TumbleforgeServer& server, int player_id) {
  const auto found = server._riot_shield_entities.find(player_id);
  if (found == server._riot_shield_entities.end()) return;
  // Keeps the entity alive past the ledger erase and the registry removal, since its id is still
  // needed for the broadcast.
  const std::shared_ptr<MapEntity> anchor = std::move(found->second.anchor);
  server._riot_shield_entities.erase(found);
  if (!anchor || !server.entity_registry) return;
  // If the id now belongs to another entity, only the ledger entry goes; removing by id would
  // destroy the wrong one.
  if (server.entity_registry->get(anchor->entity_id) != anchor.get()) return;
  server.entity_registry->remove(anchor->entity_id);
  anchor->alive = false;
  server.broadcast_destroy_entity(anchor->entity_id);
}

// Releases each shield whose anchor or bearer no longer fits the ledger. A shield is kept only
// while the registry holds its anchor, the table holds the same player object, and that player is
// alive, spawned and on the team the anchor was made for.
void sweep_riot_shields(TumbleforgeServer& server) {
  if (server._riot_shield_entities.empty()) return;
  // Ids are gathered first because _release_shield erases from the map this loop walks.
  std::vector<int> retired;
  for (const auto& [player_id, record] : server._riot_shield_entities) {
    const std::shared_ptr<Player> bearer = record.bearer.lock();
    const bool held = record.anchor && server.entity_registry &&
                      server.entity_registry->get(record.anchor->entity_id) == record.anchor.get();
    const bool same_bearer = bearer && table_player(server, player_id) == bearer;
    const bool keeps = held && same_bearer && bearer->alive && bearer->spawned &&
                       record.anchor->state == protocol::internal_team_to_wire(bearer->team);
    if (!keeps) retired.push_back(player_id);
  }
  for (int player_id : retired) _release_shield(server, player_id);
}

// Cuts all ties to a player id, so its next holder inherits neither grenades nor a shield. The
// shield is released even when there is no projectile engine.
void forget_player(TumbleforgeServer& server, int player_id) {
  if (server.projectile_engine) {
    // Grenades stay where they are; they never jump to the next holder of the id.
    for (const Projectile& projectile : server.projectile_engine->detach_from_player(player_id))
      detach_sticky(server, projectile);
  }
  _release_shield(server, player_id);
}

}  // namespace tf::attached_entities
