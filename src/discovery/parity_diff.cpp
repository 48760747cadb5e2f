/*
 * Compares a client's report of its own movement with the state the server holds for that player.
 * One function reads the live player and map into a JSON snapshot, and another sets that snapshot
 * against the client's payload to give deltas, a true or false value per category and a list of
 * flags. Client data may lack any member: lookups then give null, which passes through the
 * arithmetic as null instead of throwing. Nothing is kept between calls.
 */
#include "discovery/parity_diff.h"

#include <array>
#include <cmath>
#include <string_view>

#include "core/server.h"
#include "player/player.h"
#include "voxel/movement_overrides.h"
#include "voxel/player_mover.h"
#include "voxel/vxl.h"
#include "world/world_manager.h"

namespace tf {

using nlohmann::json;

namespace {

// Height used while the player has no world object.
constexpr double PARITY_DEFAULT_HEIGHT = 2.7;
// Used for both stances when the movement parameter cannot be read.
constexpr double PARITY_DEFAULT_CONTACT_OFFSET = 2.25;

// Four decimals keep float noise out of the output, so 1.23456 is written as 1.2346.
json parity_vec_json(double x, double y, double z) {
  return json{{"x", parity_round(x, 4)}, {"y", parity_round(y, 4)}, {"z", parity_round(z, 4)}};
}

// A member of an object, null when the value is no object or lacks it.
const json& parity_member(const json& value, std::string_view key) {
  // One shared null lets the function return a reference even for a missing member, so lookups can
  // be chained. The reference is valid only as long as the value passed in, so do not keep one
  // taken from a temporary.
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

// A member sent as JSON null counts as not given, just like a missing one.
bool parity_given(const json& value) { return !value.is_null(); }

// Truth values compare as JSON values do: 1 equals true, 0 equals false.
bool parity_values_differ(const json& a, const json& b) {
  // Values that are neither number nor boolean fall through to plain JSON equality, so true and 1
  // agree while "1" and 1 differ.
  auto numeric = [](const json& v) -> std::optional<double> {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  };
  const auto na = numeric(a), nb = numeric(b);
  if (na && nb) return *na != *nb;
  return a != b;
}

// Text is not parsed, so "2.5" gives no number.
std::optional<double> parity_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

bool parity_truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

double parity_round(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Halves round away from zero: at one decimal 1.25 becomes 1.3 and -1.25 becomes -1.3.
  return std::round(value * scale) / scale;
}

// Client minus server, so a client at x 10.5 against a server at 10.25 gives 0.25. One axis that
// is missing or not a number makes the whole delta null, since a partial distance would mislead.
json parity_vector_delta(const json& client_value, const json& server_value) {
  if (!client_value.is_object() || !server_value.is_object()) return nullptr;
  std::array<double, 3> delta{};
  const std::array<const char*, 3> axes{"x", "y", "z"};
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto c = parity_number(parity_member(client_value, axes[i]));
    const auto s = parity_number(parity_member(server_value, axes[i]));
    if (!c || !s) return nullptr;
    delta[i] = parity_round(*c - *s, 4);
  }
  return json{{"x", delta[0]}, {"y", delta[1]}, {"z", delta[2]}};
}

// Expects null or a delta from parity_vector_delta, because at() throws when an axis is missing.
// The length comes from the rounded axes, and a null delta gives a null distance.
json parity_distance(const json& delta) {
  if (!delta.is_object()) return nullptr;
  const double x = delta.at("x").get<double>(), y = delta.at("y").get<double>(), z = delta.at("z").get<double>();
  return parity_round(std::sqrt(x * x + y * y + z * z), 4);
}

std::optional<int> parity_surface_z(const voxel::VXL* map, double x, double y) {
  // Non-finite values must be turned away before the casts, because converting them to int is
  // undefined behaviour.
  if (map == nullptr || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // Floor rather than truncation sends -0.5 to cell -1, which the range check rejects. Truncation
  // would place it in cell 0.
  const int cx = static_cast<int>(std::floor(x)), cy = static_cast<int>(std::floor(y));
  if (cx < 0 || cx >= voxel::MAP_EDGE || cy < 0 || cy >= voxel::MAP_EDGE) return std::nullopt;
  // Height grows downward in this map, so the first solid cell counted from 0 is the topmost one
  // in the column. It may be a roof above the player rather than the ground below. A column
  // without solid cells gives no surface.
  for (int z = 0; z < voxel::MAP_HEIGHT; ++z) {
    if (map->get_solid(cx, cy, z)) return z;
  }
  return std::nullopt;
}

// Reads the state as it stands at the time of the call. The member names are a contract with
// build_parity_diff, which looks them up as text, so a renamed member would silently read as null
// there.
json build_parity_snapshot(const TumbleforgeServer& server, Player& player,
                           const std::map<std::string, double>& override_state) {
  const bool crouched = player.hitbox_crouched();
  double height = PARITY_DEFAULT_HEIGHT;
  if (player._world_object) height = player._world_object->height();
  double contact_offset = PARITY_DEFAULT_CONTACT_OFFSET;
  try {
    contact_offset = voxel::movement_parameter_value(crouched ? "crouching_pos_above_ground"
                                                              : "standing_pos_above_ground");
  } catch (const std::exception&) {
    contact_offset = PARITY_DEFAULT_CONTACT_OFFSET;
  }
  // Without a world manager the map is null, and surface_z and anchor_delta then come out as null.
  const voxel::VXL* map = server.world_manager ? server.world_manager->map.get() : nullptr;
  const std::optional<int> surface = parity_surface_z(map, player.x, player.y);

  // Stays null until the client has reported a position. These coordinates are not rounded, unlike
  // the drift vector.
  json drift_last = nullptr;
  if (player.last_reported_position) {
    const Vec3d& p = *player.last_reported_position;
    drift_last = json::array({p[0], p[1], p[2]});
  }
  json movement_debug = json::object();
  // Either the whole debug block is filled or none of it. An exception part way resets it to an
  // empty object, and the diff then finds no step_delta and no landed value.
  try {
    for (const auto& [key, value] : player.get_debug_movement_state()) movement_debug[key] = value;
    json pre = json::object(), post = json::object();
    for (const auto& [key, value] : player.last_native_pre_update) pre[key] = value;
    for (const auto& [key, value] : player.last_native_post_update) post[key] = value;
    movement_debug["pre_update"] = pre;
    movement_debug["post_update"] = post;
    movement_debug["step_delta"] = parity_round(player.last_step_delta, 4);
    movement_debug["landed"] = player.last_landed;
  } catch (const std::exception&) {
    movement_debug = json::object();
  }

  json snapshot;
  snapshot["server_loop_count"] = server.loop_count;
  snapshot["player_id"] = player.id;
  snapshot["player_name"] = player.name;
  snapshot["team_id"] = player.team;
  snapshot["class_id"] = player.class_id();
  snapshot["tool"] = player.tool;
  snapshot["position"] = parity_vec_json(player.x, player.y, player.z);
  snapshot["velocity"] = parity_vec_json(player.vx, player.vy, player.vz);
  snapshot["orientation"] = parity_vec_json(player.o_x, player.o_y, player.o_z);
  snapshot["side"] = parity_vec_json(player.side_x, player.side_y, player.side_z);
  snapshot["head"] = parity_vec_json(player.head_x, player.head_y, player.head_z);
  snapshot["eye"] = parity_vec_json(player.eye_x, player.eye_y, player.eye_z);
  snapshot["states"] = json{{"grounded", player.grounded},     {"airborne", player.airborne},
                            {"wade", player.wade},             {"crouch", player.input.crouch},
                            {"sprint", player.input.sprint},   {"sneak", player.input.sneak},
                            {"hover", player.input.hover},     {"jump_held", player.jump_held},
                            {"pending_jump", player.pending_jump}};
  const Vec3d& dv = player.last_position_drift_vector;
  snapshot["drift"] = json{{"magnitude", parity_round(player.last_position_drift, 4)},
                           {"vector", json::array({parity_round(dv[0], 4), parity_round(dv[1], 4), parity_round(dv[2], 4)})},
                           {"last_reported_position", drift_last}};
  json derived;
  derived["height"] = parity_round(height, 4);
  derived["contact_offset"] = parity_round(contact_offset, 4);
  derived["surface_z"] = surface ? json(*surface) : json(nullptr);
  // Distance from the player's anchor down to the surface, positive while the anchor is above it.
  // With the surface at 60 and the player at 57.75 it is 2.25. With a contact offset of 2.25,
  // feet_z is then 60, exactly on the surface.
  derived["anchor_delta"] = surface ? json(parity_round(*surface - player.z, 4)) : json(nullptr);
  derived["feet_z"] = parity_round(player.z + contact_offset, 4);
  derived["body_bottom_z"] = parity_round(player.z + height, 4);
  snapshot["derived"] = derived;
  snapshot["input_flags"] = player.pack_input_flags();
  snapshot["action_flags"] = player.pack_action_flags();
  snapshot["movement_debug"] = movement_debug;
  snapshot["override_state"] = override_state;
  return snapshot;
}

// The client's values sit under snapshot.player and snapshot.derived, while the server snapshot
// holds its own at the top level. The distances, deltas and raw values of both sides are returned
// next to the verdicts, so a reader can check why a category is on.
json build_parity_diff(const json& client_payload, const json& server_snapshot) {
  const json& client_snapshot = parity_member(client_payload, "snapshot");
  const json& client_player = parity_member(client_snapshot, "player");
  const json& client_states = parity_member(client_player, "states");
  const json& client_derived = parity_member(client_snapshot, "derived");
  const json& client_state = parity_member(client_payload, "client_state");
  const json& server_states = parity_member(server_snapshot, "states");
  const json& server_derived = parity_member(server_snapshot, "derived");
  const json& movement_debug = parity_member(server_snapshot, "movement_debug");

  const json position_delta = parity_vector_delta(parity_member(client_player, "position"),
                                                  parity_member(server_snapshot, "position"));
  const json velocity_delta = parity_vector_delta(parity_member(client_player, "velocity"),
                                                  parity_member(server_snapshot, "velocity"));
  const json orientation_delta = parity_vector_delta(parity_member(client_player, "orientation"),
                                                     parity_member(server_snapshot, "orientation"));
  const json position_distance = parity_distance(position_delta);
  const json velocity_distance = parity_distance(velocity_delta);
  const json orientation_distance = parity_distance(orientation_delta);

  // The two sides name the same thing differently: estimated_grounded is matched with grounded,
  // jump with jump_held, and delta_anchor_to_surface with anchor_delta.
  const json& client_grounded = parity_member(client_derived, "estimated_grounded");
  const json& server_grounded = parity_member(server_states, "grounded");
  const json& client_airborne = parity_member(client_states, "airborne");
  const json& server_airborne = parity_member(server_states, "airborne");
  const json& client_wade = parity_member(client_states, "wade");
  const json& server_wade = parity_member(server_states, "wade");
  const json& client_jump = parity_member(client_states, "jump");
  const json& server_jump = parity_member(server_states, "jump_held");
  const json& client_crouch = parity_member(client_states, "crouch");
  const json& server_crouch = parity_member(server_states, "crouch");
  const json& client_surface = parity_member(client_derived, "surface_z");
  const json& server_surface = parity_member(server_derived, "surface_z");
  const json& client_anchor = parity_member(client_derived, "delta_anchor_to_surface");
  const json& server_anchor = parity_member(server_derived, "anchor_delta");
  const json& client_step = parity_member(client_derived, "step_delta");
  const json& server_step = parity_member(movement_debug, "step_delta");
  const json& client_landing = parity_member(client_derived, "last_landing_speed");
  const json& server_landed = parity_member(movement_debug, "landed");
  const json& server_pending_jump = parity_member(server_states, "pending_jump");
  const bool input_disabled = parity_truthy(parity_member(client_state, "disable_player_input"));

  // The limit itself still passes: a distance of 0.25 is not above 0.25. A null value is never
  // above a limit.
  auto above = [](const json& value, double limit) {
    const auto n = parity_number(value);
    return n && *n > limit;
  };
  // Needs a number from both sides, so a missing surface on either one raises nothing.
  auto apart = [](const json& a, const json& b, double limit) {
    const auto na = parity_number(a), nb = parity_number(b);
    return na && nb && std::fabs(*na - *nb) > limit;
  };
  // Not symmetric. A value the client did not send is no mismatch, but one it sent that the server
  // snapshot lacks is.
  auto differs = [](const json& client, const json& server) {
    return parity_given(client) && parity_values_differ(client, server);
  };
  const auto client_step_n = parity_number(client_step);
  const auto client_landing_n = parity_number(client_landing);
  // The client reports a landing speed and the server a yes or no, so any nonzero speed counts as
  // landed. A missing speed counts as not landed, so fall_landing can turn on when the client sent
  // nothing.
  const bool client_landed = client_landing_n && *client_landing_n != 0.0;
  const bool server_did_land = parity_truthy(server_landed);

  // The array size must match the number of entries, because a missing entry would leave a null
  // name for the loop below. For step_climb the client must report a nonzero step: 1.0 against a
  // server step of 0.5 differs by 0.5 and exceeds 0.35, while 0 against 1.0 raises nothing.
  // smoothing_correction compares no client movement; it looks at the server's recorded drift and
  // at whether client input is disabled.
  const std::array<std::pair<const char*, bool>, 13> categories{{
      {"position", above(position_distance, 0.25)},
      {"velocity", above(velocity_distance, 0.25)},
      {"orientation", above(orientation_distance, 0.05)},
      {"grounded", differs(client_grounded, server_grounded)},
      {"airborne", differs(client_airborne, server_airborne)},
      {"wade", differs(client_wade, server_wade)},
      {"jump_edge", differs(client_jump, server_jump)},
      {"crouch_height", differs(client_crouch, server_crouch)},
      {"surface_z", apart(client_surface, server_surface, 0.5)},
      {"anchor_semantics", apart(client_anchor, server_anchor, 0.2)},
      {"step_climb", client_step_n && *client_step_n != 0.0 && apart(client_step, server_step, 0.35)},
      {"fall_landing", (client_landed && !server_did_land) || (server_did_land && !client_landed)},
      {"smoothing_correction",
       input_disabled || above(parity_member(parity_member(server_snapshot, "drift"), "magnitude"), 0.25)},
  }};

  json flags = json::array();
  json category_map = json::object();
  for (const auto& [name, on] : categories) {
    // Every category is listed here, on or off, while flags holds just those that are on.
    category_map[name] = on;
    if (!on) continue;
    const std::string_view bare(name);
    // These three keep their plain name. The others get a suffix, so wade becomes "wade_mismatch".
    // A new category gets the suffix unless it is added to this test.
    if (bare == "step_climb" || bare == "fall_landing" || bare == "smoothing_correction") {
      flags.push_back(name);
    } else {
      flags.push_back(std::string(name) + "_mismatch");
    }
  }
  // Disabled input therefore shows up twice, as this flag and as smoothing_correction.
  if (input_disabled) flags.push_back("client_input_disabled");

  // Stays 0 when the snapshot has no usable count. The cast turns the double from parity_number
  // back into a whole number.
  json loop_count = 0;
  if (const auto n = parity_number(parity_member(server_snapshot, "server_loop_count"))) {
    loop_count = static_cast<long long>(*n);
  }
  const json client_anchors = parity_member(client_payload, "anchors");

  json diff;
  diff["flags"] = flags;
  diff["categories"] = category_map;
  diff["position_delta"] = position_delta;
  diff["position_distance"] = position_distance;
  diff["velocity_delta"] = velocity_delta;
  diff["velocity_distance"] = velocity_distance;
  diff["orientation_delta"] = orientation_delta;
  diff["orientation_distance"] = orientation_distance;
  diff["client_grounded"] = client_grounded;
  diff["server_grounded"] = server_grounded;
  diff["client_airborne"] = client_airborne;
  diff["server_airborne"] = server_airborne;
  diff["client_wade"] = client_wade;
  diff["server_wade"] = server_wade;
  diff["client_surface_z"] = client_surface;
  diff["server_surface_z"] = server_surface;
  diff["client_anchor_delta"] = client_anchor;
  diff["server_anchor_delta"] = server_anchor;
  diff["client_step_delta"] = client_step;
  diff["server_step_delta"] = server_step;
  diff["client_landing_speed"] = client_landing;
  diff["server_landed"] = server_landed;
  diff["server_pending_jump"] = server_pending_jump;
  diff["client_input_disabled"] = input_disabled;
  // Anything but an object is replaced by an empty one, so readers of the diff can rely on the
  // type.
  diff["client_anchors"] = client_anchors.is_object() ? client_anchors : json::object();
  // Either position is null when the debug state holds no such member, which includes a debug
  // block that was reset after an exception.
  diff["server_anchors"] =
      json{{"server_loop_count", loop_count},
           {"pre_update_position", parity_member(parity_member(movement_debug, "pre_update"), "position")},
           {"post_update_position", parity_member(parity_member(movement_debug, "post_update"), "position")}};
  return diff;
}

}  // namespace tf
