/*
 * Collects what a joining client is told about the game into a StateDataContent and turns that
 * into the packet body. build_state_data takes values from the config, the map metadata and the
 * team table, lets the mode change them, and filters the class lists last. encode then writes the
 * fields in one fixed order, cutting or clamping whatever does not fit its wire width. Building
 * and encoding are separate steps, so the content can be changed or compared before any bytes
 * exist.
 */
#include "session/state_data_builder.h"

#include <algorithm>
#include <cmath>

#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "player/team.h"
#include "protocol/byte_writer.h"
#include "protocol/conversions.h"
#include "runtime/config.h"
#include "world/world_manager.h"

namespace tf {
namespace {

void write_flag(protocol::ByteWriter& w, bool value) {
  w.write_byte(value ? 1 : 0);
}

// Clamps before narrowing, so 300 is sent as 255 and -5 as 0; a bare cast would wrap them to 44
// and 251.
void write_small(protocol::ByteWriter& w, int value) {
  w.write_byte(static_cast<std::uint8_t>(std::clamp(value, 0, 255)));
}

void write_rgb(protocol::ByteWriter& w, const StateRgb& rgb) {
  for (const int channel : rgb) write_small(w, channel);
}

void write_vec3(protocol::ByteWriter& w, const StateVec3& v) {
  w.write_vector3(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

void write_classes(protocol::ByteWriter& w, const std::vector<int>& classes) {
  // The count byte and the loop share n, so a list of 300 is cut to its first 255 entries and the
  // count still matches what follows it.
  const std::size_t n = std::min<std::size_t>(classes.size(), 255);
  w.write_byte(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) write_small(w, classes[i]);
}

void write_vec3_list(protocol::ByteWriter& w, const std::vector<StateVec3>& items) {
  const std::size_t n = std::min<std::size_t>(items.size(), 255);
  w.write_byte(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) write_vec3(w, items[i]);
}

// Writes an Entity record through its field list, as CreateEntity carries it.
struct EntityRecordWriter {
  protocol::ByteWriter& w;
  // The C++ type of an Entity field picks the overload and with it the width on the wire, so
  // changing a field's type changes the record's layout. The name argument is not written.
  void operator()(const char*, std::int16_t v) { w.write_short(v); }
  void operator()(const char*, std::uint8_t v) { w.write_byte(v); }
  void operator()(const char*, std::int32_t v) { w.write_int(v); }
  void operator()(const char*, float v) { w.write_float(v); }
  void operator()(const char*, const protocol::Color& c) {
    w.write_byte(c.r);
    w.write_byte(c.g);
    w.write_byte(c.b);
  }
  // Each element goes back through operator(), so a list works only for element types that have an
  // overload above.
  template <class T>
  void list8(const char* name, const std::vector<T>& items) {
    const std::size_t n = std::min<std::size_t>(items.size(), 255);
    w.write_byte(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) (*this)(name, items[i]);
  }
};

// floor(g x 64 + 0.5) steps, the client's own rounding of gravity.
std::int16_t gravity_steps(double gravity) {
  const double steps = protocol::wire_gravity(gravity) * 64.0;
  // Converting a double outside the int16 range is undefined, so the clamp comes first; the
  // largest gravity that can be sent is 32767 / 64, just under 512.
  return static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
}

StateRgb to_state_rgb(const std::array<int, 3>& rgb) {
  return {rgb[0], rgb[1], rgb[2]};
}

// The mode's own limit wins, then a nonzero configured one, then the mode table's default. A mode
// that returns 0 really gets 0, because the optional is tested and not its value, while 0 in the
// config means "not set".
int configured_score_limit(const TumbleforgeServer& server, const ModeData& mode) {
  if (server.mode) {
    if (const std::optional<int> own = server.mode->state_data_score_limit()) return *own;
  }
  if (server.config.score_limit != 0) return server.config.score_limit;
  return mode.default_score_limit;
}

// A missing or null team leaves the outputs untouched, so the client then gets the struct
// defaults: an empty name, a zero colour and score 0.
void fill_team(const TumbleforgeServer& server, int team_id, std::string& name, StateRgb& color, int& score) {
  const auto found = server.teams.find(team_id);
  if (found == server.teams.end() || found->second == nullptr) return;
  const Team& team = *found->second;
  name = team.name;
  color = to_state_rgb(team.color);
  score = team.score;
}

std::vector<int> enabled_only(const std::vector<int>& classes, const GameRules& rules) {
  std::vector<int> kept;
  for (const int class_id : classes) {
    if (rules.is_class_enabled(class_id)) kept.push_back(class_id);
  }
  return kept;
}

}  // namespace

// No field names or tags are written, so the order of these calls is the format: moving, adding or
// dropping one shifts everything the client reads after it.
protocol::Bytes StateDataContent::encode() const {
  protocol::ByteWriter w(256);
  write_small(w, player_id);
  write_rgb(w, fog_color);
  w.write_short(gravity_steps(gravity));
  write_rgb(w, light_color);
  write_vec3(w, light_direction);
  write_rgb(w, back_light_color);
  write_vec3(w, back_light_direction);
  write_rgb(w, ambient_light_color);
  w.write_float(static_cast<float>(ambient_light_intensity));
  w.write_float(static_cast<float>(time_scale));
  w.write_int(score_limit);
  write_small(w, mode_type);
  write_small(w, team_headcount_type);
  w.write_string(team1_name);
  write_rgb(w, team1_color);
  w.write_int(team1_score);
  write_classes(w, team1_classes);
  w.write_string(team2_name);
  write_rgb(w, team2_color);
  w.write_int(team2_score);
  write_classes(w, team2_classes);
  // Twelve flags at one byte each, not packed into bits; the order in this list is the wire order.
  for (const bool flag : {team1_show_score, team2_show_score, team1_show_max_score, team2_show_max_score,
                          team1_locked_class, team2_locked_class, team1_locked, team2_locked, lock_team_swap,
                          lock_spectator_swap, team1_infinite_blocks, team2_infinite_blocks}) {
    write_flag(w, flag);
  }
  const std::size_t prefab_count = std::min<std::size_t>(prefabs.size(), 255);
  w.write_byte(static_cast<std::uint8_t>(prefab_count));
  for (std::size_t i = 0; i < prefab_count; ++i) w.write_string(prefabs[i]);
  // Entities have a 16-bit count, so their cut is at 65535 and not at 255 as for the other lists.
  const std::size_t entity_count = std::min<std::size_t>(entities.size(), 0xFFFF);
  w.write_uint16(static_cast<std::uint16_t>(entity_count));
  EntityRecordWriter entity_writer{w};
  for (std::size_t i = 0; i < entity_count; ++i) protocol::Entity::fields(entity_writer, entities[i]);
  write_vec3_list(w, screenshot_cameras_points);
  write_vec3_list(w, screenshot_cameras_rotations);
  write_flag(w, has_map_ended);
  return std::move(w).get_data();
}

protocol::StateData StateDataContent::to_packet() const {
  protocol::StateData packet;
  packet.body = encode();
  return packet;
}

StateDataContent build_state_data(const TumbleforgeServer& server, int player_id) {
  const ServerConfig& config = server.config;
  const ModeData& mode = mode_data::get(config.game_mode());
  // Without a world manager the metadata is null: fog then comes from the override or the config,
  // gravity is 1.0 and the lighting keeps the struct's defaults.
  const MapMetadata* metadata =
      server.world_manager != nullptr ? &server.world_manager->map_metadata : nullptr;

  StateDataContent state;
  state.player_id = player_id >= 0 ? player_id : 0;
  // A running override beats the map's fog colour, which beats the configured one.
  if (server.fog_color_override) {
    state.fog_color = to_state_rgb(*server.fog_color_override);
  } else if (metadata != nullptr && metadata->fog_color) {
    state.fog_color = to_state_rgb(*metadata->fog_color);
  } else {
    state.fog_color = to_state_rgb(config.fog_color());
  }
  state.gravity = metadata != nullptr ? metadata->gravity : 1.0;
  if (metadata != nullptr) {
    // The fallbacks are the same constants the struct starts with, so a map that leaves out a
    // lighting value looks the same as having no metadata.
    state.light_color = metadata->light_color.value_or(DEFAULT_LIGHT_COLOR);
    state.light_direction = metadata->light_direction.value_or(DEFAULT_LIGHT_DIRECTION);
    state.back_light_color = metadata->back_light_color.value_or(DEFAULT_BACK_LIGHT_COLOR);
    state.back_light_direction = metadata->back_light_direction.value_or(DEFAULT_BACK_LIGHT_DIRECTION);
    state.ambient_light_color = metadata->ambient_light_color.value_or(DEFAULT_AMBIENT_LIGHT_COLOR);
    state.ambient_light_intensity =
        metadata->ambient_light_intensity.value_or(DEFAULT_AMBIENT_LIGHT_INTENSITY);
  }
  state.time_scale = 1.0;
  state.score_limit = configured_score_limit(server, mode);
  state.mode_type = mode.mode_id;
  state.team_headcount_type = TEAM_HEADCOUNT_TYPE;
  fill_team(server, TEAM1, state.team1_name, state.team1_color, state.team1_score);
  state.team1_classes = mode.allowed_classes;
  fill_team(server, TEAM2, state.team2_name, state.team2_color, state.team2_score);
  state.team2_classes = mode.allowed_classes;
  // In vip both teams start with their class locked. This is set before the mode hook, which can
  // still change it.
  const bool vip = mode_data::normalize_code(config.game_mode()) == "vip";
  state.team1_locked_class = vip;
  state.team2_locked_class = vip;
  // Both camera lists start with one zero entry, so their counts agree unless the hook changes one
  // of them.
  state.screenshot_cameras_points = {StateVec3{0.0, 0.0, 0.0}};
  state.screenshot_cameras_rotations = {StateVec3{0.0, 0.0, 0.0}};
  state.has_map_ended = false;

  // The hook gets the filled struct by reference and can read or replace anything set above. A
  // default assigned after this call would overwrite the mode's choice.
  if (server.mode) server.mode->configure_state_data(state);

  // After the hook, so no mode can offer a class the rules switch off.
  const GameRules& rules = get_rules(config);
  state.team1_classes = enabled_only(state.team1_classes, rules);
  state.team2_classes = enabled_only(state.team2_classes, rules);
  return state;
}

}  // namespace tf
