/*
 * Fills the entity registry with the pickup crates and static lights of the loaded map. A rebuild
 * first clears the entities an earlier rebuild left, then places crates and then lights,
 * announcing each to clients only when the entity wire is enabled. Positions come from the map
 * metadata, from markers in the voxel map or, when no crate is declared, from fallback spots near
 * the team bases and the map centre. Crates of one type share a behaviour object, which calls back
 * into this service for the drop sound and the score award.
 */
#include "entities/map_resources.h"

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "combat/combat_scores.h"
#include "core/server.h"
#include "entities/entity_behaviors.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/packets_sound.h"
#include "session/connection.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& map_resources_log() {
  return get_logger("map_resources");
}

struct CrateRow {
  // Rows must stay in type order without gaps, because place_pickups finds a row by subtracting 3
  // from the type.
  int type;
  const char* kind;
  // Without a value the pickup refills the player but records no score.
  std::optional<int> award;
  int sound;
};

// ammo, health, blocks, jetpack
constexpr std::array<CrateRow, 4> MAP_CRATE_ROWS = {{
    {3, "map_ammo", MOST_AMMO_CRATES_COLLECTED, CRATE_SOUND_ID},
    {4, "map_health", MOST_HEALTH_CRATES_COLLECTED, HEALTHCRATE_SOUND_ID},
    {5, "map_block", MOST_BLOCK_CRATES_COLLECTED, CRATE_BLOCKS_SOUND_ID},
    {6, "map_jetpack", std::nullopt, CRATE_SOUND_ID},
}};

// remove_previous recognises its own entities by these kinds alone. A kind placed here but absent
// from the list would outlive a rebuild and be placed a second time.
constexpr std::array<std::string_view, 5> MAP_RESOURCE_KINDS = {"map_ammo", "map_health", "map_block",
                                                                "map_jetpack", "map_flare"};
constexpr int MAP_LIGHT_ENTITY_TYPE = 13;

std::string lowered_name(std::string_view text) {
  std::string out(text);
  // The unsigned char cast matters: tolower is undefined for negative values, which a plain char
  // above 127 can give.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string position_text(double x, double y, double z) {
  return fmt::format("({}, {}, {})", x, y, z);
}

// The accepted range has to match MAP_CRATE_ROWS, since accepted types index that table unchecked.
bool is_crate_type(int type) {
  return type >= 3 && type <= 6;
}

}  // namespace

bool crate_skybox_is_vintage(std::string_view skybox) {
  return lowered_name(skybox) == "skybox_ww2.png";
}

bool skybox_is_space(std::string_view skybox) {
  const std::string name = lowered_name(skybox);
  return name == "skybox_space.png" || name == "skybox_moon.png";
}

// A missing world or a map without a skybox name counts as not space.
bool is_space_map(const TumbleforgeServer& server) {
  if (!server.world_manager || !server.world_manager->map_metadata.skybox_name) return false;
  return skybox_is_space(*server.world_manager->map_metadata.skybox_name);
}

std::string MapResourceService::map_label() const {
  if (!server_.world_manager || server_.world_manager->map_name.empty()) return "unknown";
  return server_.world_manager->map_name;
}

// Does nothing, not even the removal, until registry, world and map all exist. The helpers below
// rely on this check and dereference those pointers directly.
void MapResourceService::rebuild() {
  if (!server_.entity_registry || !server_.world_manager || !server_.world_manager->map) return;
  remove_previous();
  const int pickups = place_pickups();
  const int lights = place_static_flares();
  map_resources_log().info("Map resources rebuilt for {}: {} pickups, {} static flare lights{}", map_label(), pickups,
                           lights,
                           server_.config.entities_wire_ready ? "" : " (server-side only; entity wire disabled)");
}

void MapResourceService::remove_previous() {
  EntityRegistry& registry = *server_.entity_registry;
  // The loop walks the list returned by all(), not the registry's own table, so removing members
  // inside it is allowed.
  for (const auto& entity : registry.all()) {
    if (std::find(MAP_RESOURCE_KINDS.begin(), MAP_RESOURCE_KINDS.end(), entity->kind) == MAP_RESOURCE_KINDS.end())
      continue;
    // Dead or server-only entities are removed without a destroy message. The broadcast is needed
    // because the registry announces nothing on removal.
    if (entity->alive && entity->wire_visible) server_.broadcast_destroy_entity(entity->entity_id);
    registry.remove(entity->entity_id);
  }
}

// Space is tested before the vintage skybox, and everything else, a missing skybox included, gets
// the ordinary sound.
int MapResourceService::crate_flyby_sound() const {
  if (is_space_map(server_)) return CRATEDROP_FLYBY_SPACE_POS_SOUND_ID;
  const auto& skybox = server_.world_manager ? server_.world_manager->map_metadata.skybox_name : std::nullopt;
  if (skybox && crate_skybox_is_vintage(*skybox)) return CRATEDROP_FLYBY_POS_WW_SOUND_ID;
  return CRATEDROP_FLYBY_POS_SOUND_ID;
}

void MapResourceService::drop_cue(MapEntity& entity) {
  if (!server_.config.entities_wire_ready) return;
  protocol::PlaySound sound;
  sound.sound_id = static_cast<std::uint8_t>(crate_flyby_sound());
  sound.looping = false;
  sound.positioned = true;
  sound.volume = 1.0f;
  sound.x = static_cast<float>(entity.x);
  sound.y = static_cast<float>(entity.y);
  sound.z = static_cast<float>(entity.z);
  sound.attenuation = static_cast<float>(CRATE_FLYBY_ATTENUATION);
  // The packet is built once and the same bytes go to every connection that is in game.
  const auto data = sound.generate();
  for (const auto& [peer, connection] : server_.connections) {
    if (connection && connection->in_game) connection->send(data, true);
  }
}

// Builds one behaviour per crate type, shared by all crates of that type. The callbacks capture
// this service, so it must outlive every entity still holding a behaviour.
std::map<int, std::shared_ptr<PickupCrateBehavior>> MapResourceService::build_behaviors() {
  std::map<int, std::shared_ptr<PickupCrateBehavior>> table;
  for (const CrateRow& row : MAP_CRATE_ROWS) {
    PickupCrateBehavior::Refill refill;
    switch (row.type) {
      case 3: refill = [](Player& player) { player.restock_ammo(RESTOCK_AMMO_CRATE); }; break;
      case 4: refill = [](Player& player) { player.heal(player.max_health); }; break;
      case 5: refill = [](Player& player) { player.restock_blocks(); }; break;
      default: refill = [](Player& player) { player.restock_jetpack(); }; break;
    }
    if (row.award) {
      // Wraps the refill so that the score is recorded after it has run. The old function is moved
      // into the wrapper before the assignment replaces it, so the wrapper calls the inner refill
      // and not itself.
      refill = [this, award = *row.award, action = std::move(refill)](Player& player) {
        action(player);
        combat_scores::record_crate(&server_, player, award);
      };
    }
    table[row.type] = std::make_shared<PickupCrateBehavior>(
        std::move(refill), CRATE_SPAWN_DELAY, row.sound, true, CRATE_DROP_START_Z,
        [this](MapEntity& entity) { drop_cue(entity); });
  }
  return table;
}

// Three spots per team base come first, then three at the centre, so the rotation by three gives
// every group one crate each of types 3, 4 and 5. With a world that makes nine spots: index 4, the
// second spot of the second team, gets 4 % 3 = 1 and so type 4. Jetpack crates never appear here.
std::vector<std::tuple<double, double, int>> MapResourceService::_fallback_pickups() const {
  std::vector<std::array<double, 2>> spots;
  if (server_.world_manager) {
    for (int team : {TEAM1, TEAM2}) {
      const auto anchor = server_.world_manager->spawn_search.team_base_anchor(team);
      spots.push_back({anchor[0] + 8, anchor[1]});
      spots.push_back({anchor[0] - 8, anchor[1]});
      spots.push_back({anchor[0], anchor[1] + 8});
    }
  }
  spots.push_back({248, 256});
  spots.push_back({256, 256});
  spots.push_back({264, 256});
  std::vector<std::tuple<double, double, int>> out;
  constexpr int ROTATION[3] = {3, 4, 5};
  for (size_t i = 0; i < spots.size(); ++i) out.emplace_back(spots[i][0], spots[i][1], ROTATION[i % 3]);
  return out;
}

// Only z moves, by the shift the loaded map reports: an authored z of 50 with a shift of 10
// becomes 60.
EntityVec3 MapResourceService::authored_position(const MapEntitySpec& spec) const {
  const int shift = server_.world_manager && server_.world_manager->map ? server_.world_manager->map->source_z_shift() : 0;
  return {spec.x, spec.y, spec.z + shift};
}

int MapResourceService::place_pickups() {
  behaviors_ = build_behaviors();
  double delay = CRATE_SPAWN_DELAY;
  try {
    // A rule lookup that throws leaves the default delay in force, so a bad setting does not stop
    // the crates from being placed.
    delay = server_.config.game_rules.get_number("RULE_CRATES_SPAWN_TIME");
  } catch (const std::exception&) {
    delay = CRATE_SPAWN_DELAY;
  }
  for (auto& [type, behavior] : behaviors_) behavior->respawn_delay = delay;

  WorldManager& world = *server_.world_manager;
  std::vector<std::pair<EntityVec3, int>> placements;
  for (const MapEntitySpec& spec : world.map_metadata.entities) {
    if (is_crate_type(spec.entity_type)) placements.emplace_back(authored_position(spec), spec.entity_type);
  }
  // Declared crates are counted before the bounds check below, so even one out-of-world crate
  // keeps the fallback from being used.
  if (placements.empty()) {
    for (const auto& [x, y, type] : _fallback_pickups()) {
      const auto surface = world.spawn_search.dry_surface_anchor(x, y);
      placements.push_back({{surface[0], surface[1], surface[2]}, type});
    }
  }
  int placed = 0;
  for (const auto& [position, type] : placements) {
    const auto [x, y, z] = position;
    // Upper bounds are exclusive, so z = 240 is refused. Writing the test as a negated conjunction
    // also refuses NaN, for which every comparison is false.
    if (!(x >= 0 && x < 512 && y >= 0 && y < 512 && z >= 0 && z < 240)) {
      map_resources_log().warning("Ignoring out-of-world map pickup at {}", position_text(x, y, z));
      continue;
    }
    // Type 5 gives index 2, the map_block row. Both sources of placements yield only types 3 to 6,
    // which keeps the index in range.
    const CrateRow& row = MAP_CRATE_ROWS[static_cast<size_t>(type - 3)];
    EntityPlacement options;
    options.state = TEAM_NEUTRAL;
    options.kind = row.kind;
    options.behavior = behaviors_.at(type);
    MapEntity& entity = server_.entity_registry->place(type, x, y, z, std::move(options));
    if (server_.config.entities_wire_ready) server_.broadcast_create_entity(entity);
    ++placed;
  }
  return placed;
}

// Collects lights from metadata entities and then from voxel markers, caps the list, and places
// those whose voxel could be restored. Returns the number placed.
int MapResourceService::place_static_flares() {
  WorldManager& world = *server_.world_manager;
  struct LightCandidate {
    EntityVec3 position;
    EntityRgb color;
  };
  std::vector<LightCandidate> candidates;
  for (const MapEntitySpec& spec : world.map_metadata.entities) {
    if (spec.entity_type == MAP_LIGHT_ENTITY_TYPE && spec.color)
      candidates.push_back({authored_position(spec), *spec.color});
  }
  std::map<int, int> skipped;
  int skipped_total = 0;
  for (const auto& marker : world.map->retail_marker_families()) {
    auto colour = world.map_metadata.static_light_colors.find(marker.family);
    if (colour == world.map_metadata.static_light_colors.end()) {
      // Counted per family so that one warning covers all skipped markers; the ordered map lists
      // the families in ascending order.
      ++skipped[marker.family];
      ++skipped_total;
      continue;
    }
    // Marker coordinates are used as they are, without the z shift applied to authored positions.
    candidates.push_back({{static_cast<double>(marker.x), static_cast<double>(marker.y), static_cast<double>(marker.z)},
                          colour->second});
  }
  if (skipped_total > 0) {
    std::string counts;
    for (const auto& [family, count] : skipped) {
      if (!counts.empty()) counts += ", ";
      counts += fmt::format("{}={}", family, count);
    }
    map_resources_log().warning("Skipped {} static-light markers on {} because their map palette is missing (family counts: {})",
                                skipped_total, map_label(), counts);
  }
  // Cutting from the end drops marker lights before authored ones. The cap comes ahead of the
  // bounds check, so lights refused later still use up places.
  if (candidates.size() > static_cast<size_t>(MAX_STATIC_LIGHTS)) {
    map_resources_log().warning("Map declares {} static lights; truncating to bounded limit {}", candidates.size(),
                                MAX_STATIC_LIGHTS);
    candidates.resize(MAX_STATIC_LIGHTS);
  }
  int placed = 0;
  for (const LightCandidate& light : candidates) {
    const auto [x, y, z] = light.position;
    const auto [r, g, b] = light.color;
    const bool inside = x >= 0 && x < 512 && y >= 0 && y < 512 && z >= 0 && z < 240;
    // Short-circuiting keeps outside coordinates away from the map change. A false result from the
    // restore skips the light as well, so no entity is placed for it.
    if (!inside || !world.restore_static_light_block(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                                                     static_cast<int>(std::floor(z)), r, g, b)) {
      map_resources_log().warning("Ignoring out-of-world static light at {} on {}", position_text(x, y, z), map_label());
      continue;
    }
    EntityPlacement options;
    options.state = TEAM_NEUTRAL;
    options.color = light.color;
    options.kind = "map_flare";
    options.player_id = 0;
    MapEntity& entity = server_.entity_registry->place(MAP_LIGHT_ENTITY_TYPE, x, y, z, std::move(options));
    if (server_.config.entities_wire_ready) server_.broadcast_create_entity(entity);
    ++placed;
  }
  return placed;
}

}  // namespace tf
