/*
 * Builds fixed sample records by arithmetic on an index, so a test sees the same values on each
 * run. full_frame assembles the largest one, calling full_player, full_entity and full_objective
 * in loops and adding one full_profile; full_intent and full_prefab stand alone. The functions
 * share no state and are inline because several test sources include the header. Some integers lie
 * above 32 bits, so a codec that narrows them cannot give back an equal record.
 */
#pragma once

// Boundary records with every field set, for the codec and transport tests.

#include <string>

#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "bots/records/perception_records.h"

namespace tf::bots::test {

// Seed 2 yields (2.25, -5.0, 199.75). The seeds used here are multiples of one eighth, so the
// results are exact in binary and compare equal without a tolerance.
inline Vector3 point(double seed) {
  return {seed + 0.25, -seed * 2.5, 200.0 - seed / 8.0};
}

// Varies a player by id through remainders, so neighbouring ids differ in team, class and bot
// flag. Id 3 gives team 3, class 3, health 97 and alive false, because ids divisible by 3 are
// dead.
inline PlayerSnapshot full_player(int id) {
  PlayerSnapshot p;
  p.player_id = id;
  p.generation = 1000 + id;
  p.team = 2 + id % 2;
  p.class_id = id % 5;
  p.alive = id % 3 != 0;
  p.spawned = true;
  p.position = point(id);
  p.eye = point(id + 0.5);
  p.orientation = {0.6, -0.8, 0.0};
  p.velocity = {0.01 * id, 0.0, -0.125};
  p.health = 100 - id;
  p.tool = id % 20;
  p.blocks = 50;
  p.ammo_clip = 7;
  p.ammo_reserve = 42;
  p.is_bot = id % 2 == 0;
  p.weapon_tool = 4;
  p.loadout = {0, 3, 4, 5, 16};
  p.prefabs = {"bunker", "tower"};
  p.oriented_stock = {{7, 2}, {9, 1}};
  p.carried_entity_id = 12;
  p.jetpack_id = 1;
  p.jetpack_fuel = 37.5;
  p.grounded = false;
  p.wade = true;
  p.reloading = true;
  p.last_action_kind = "build_line";
  p.last_action_accepted = false;
  p.last_action_position = point(-id);
  // The int64 has to come before the shift: moving a 32-bit int by 35, or by 40 as below, is
  // undefined.
  p.last_action_frame = (std::int64_t{1} << 35) + id;
  p.last_action_at = 1234.5;
  p.last_damage_at = 1230.25;
  p.last_damage_source_id = 31 - id;
  p.last_damage_source_position = point(id * 3);
  p.life_id = 77 + id;
  p.deployable_stock = {{11, 1}};
  p.last_action_request_id = (std::int64_t{1} << 40) + id;
  p.last_action_reason = "service_rejected";
  p.last_task_accepted = false;
  p.last_task_at = 1229.0;
  p.can_shoot = false;
  p.weapon_ammo = {{4, 7, 42}, {18, 5, 20}};
  p.spawn_protected = true;
  return p;
}

inline EntitySnapshot full_entity(int index) {
  EntitySnapshot e;
  // Indexes from 100 up get negative ids: 99 stays 99 and 100 becomes -101. The kind switches to
  // projectile at the same index, so a full frame holds ids of both signs.
  e.entity_id = index < 100 ? index : -1 - index;
  e.entity_type = index % 12;
  e.team = 2 + index % 2;
  e.owner_id = index % 32;
  e.position = point(index * 0.5);
  e.alive = index % 7 != 0;
  e.kind = index < 100 ? "landmine" : "projectile";
  e.tool_id = 10 + index % 6;
  e.velocity = {1.0, -2.0, 0.5};
  e.blast_radius = 4.5;
  e.detonate_at = 1240.75;
  e.hazardous = true;
  e.uses_remaining = 3;
  e.hit_position = point(index + 0.125);
  e.hit_radius = 0.8;
  return e;
}

inline ObjectiveSnapshot full_objective(int index, std::string kind) {
  ObjectiveSnapshot o;
  o.kind = std::move(kind);
  o.team = 1 + index % 3;
  o.position = point(index * 10);
  o.carrier_id = index;
  o.state = index % 6;
  o.bounds = {10, 20, 200, 30, 40, 230};
  o.cells = {{1, 2, 3}, {511, 511, 239}};
  o.repair_cells = {{4, 5, 6}};
  o.progress = 0.5;
  o.attacker = 3;
  o.expires_in = 12.25;
  return o;
}

// Filled by position, so the values must follow the field order of BotProfile.
inline BotProfile full_profile() {
  return {"Sgt. Pebble", "hard", 0.9,  0.7,  0.3, 0.8,  0.6,  0.22,
          0.12,          6.5,    30.0, 0.75, 0.5, 40.0, 0.01, {1, 3}};
}

// A frame the size the director may send: 32 players, 192 entities, every
// objective kind and 24 stimuli of every kind.
inline PerceptionFrame full_frame() {
  PerceptionFrame f;
  f.frame_id = (std::int64_t{1} << 33) + 5;
  f.map_epoch = 4;
  f.mode_epoch = 9;
  f.topology_version = (std::int64_t{1} << 34) + 1;
  f.observer_id = 6;
  f.observer_generation = 3;
  f.created_at = 98765.4321;
  f.mode_id = "ctf";
  for (int i = 0; i < MAX_FRAME_PLAYERS; ++i) f.players.push_back(full_player(i));
  f.profile = full_profile();
  for (int i = 0; i < MAX_FRAME_ENTITIES; ++i) f.entities.push_back(full_entity(i));
  int index = 0;
  for (std::string_view kind : OBJECTIVE_KINDS)
    f.objectives.push_back(full_objective(index++, std::string(kind)));
  for (int i = 0; i < MAX_FRAME_STIMULI; ++i) {
    f.stimuli.push_back({static_cast<StimulusKind>(i % STIMULUS_KIND_COUNT), point(i), 1000.0 + i, 1005.0 + i,
                         i, 2 + i % 2, 1.5});
  }
  f.mode_phase = "build_up";
  f.behavior_version = "cooperative";
  f.friendly_mischief = false;
  f.local_safety_complete = false;
  return f;
}

inline BotIntent full_intent() {
  BotIntent i;
  i.bot_id = 17;
  i.bot_generation = 4;
  i.frame_id = (std::int64_t{1} << 36) + 3;
  i.map_epoch = 2;
  i.mode_epoch = 3;
  i.topology_version = 99;
  i.created_at = 500.5;
  i.expires_at = 500.9;
  i.movement = {{0.7, -0.7, 0.1}, true,     true,     true, true, MovementAffordance::JETPACK_CLIMB, false,
                point(1),         point(2), point(3), 3};
  i.look = LookIntent{point(4), true, 9, 12, -0.5};
  i.tool_id = 5;
  i.action = {BotActionKind::BUILD_LINE, 5, point(5), point(6), "rgb:a0b1c2", 3, 1.5707963, 4, 0.35,
              std::int64_t{1} << 40};
  i.priority = BotIntentPriority::SURVIVAL;
  i.secondary_fire = true;
  i.zoom = true;
  i.debug_goal = point(7);
  i.debug_path = {point(8), point(9)};
  i.debug_role = "water_escape";
  i.life_id = 55;
  // Covers an empty value, an integer, a floating-point number, a boolean, a text and a point. The
  // int64 and the string are spelled out so that the variant holds exactly those types.
  i.debug_navigation = {{"absent", std::monostate{}}, {"expansions", std::int64_t{812}}, {"cost", 12.75},
                        {"deferred", true},           {"reason", std::string("budget")}, {"goal", point(10)}};
  return i;
}

inline PrefabGeometry full_prefab(const std::string& name) {
  PrefabGeometry g;
  g.name = name;
  for (int yaw = 0; yaw < 4; ++yaw) {
    // The three cells stay distinct in each yaw and match block_count. For yaw 2 the second cell
    // is (2, -2, -1) and the bounds run from (0, -2, -2) to (3, 1, 0), so cells, bounds and count
    // must change together.
    g.cells_by_yaw[yaw] = {{0, 0, 0}, {yaw, -yaw, -1}, {1, 1, -2}};
    g.bounds_by_yaw[yaw] = {{0, -yaw, -2}, {yaw + 1, 1, 0}};
  }
  g.block_count = 3;
  return g;
}

}  // namespace tf::bots::test
