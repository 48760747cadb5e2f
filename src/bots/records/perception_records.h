/*
 * Defines the plain values a perception frame is made of, and the copy-on-write list that lets
 * several frames hold the same entities and objectives. Copying a PerceptionFrame duplicates its
 * players and stimuli but shares those two lists until one holder edits its own. Equality
 * throughout goes by content, so sharing never affects whether two frames compare equal. The size
 * limits are constants only; the structs do not enforce them.
 */
#pragma once

// Boundary records of perception: one bot's bounded view of the game at one
// moment, as the director builds it and the worker reads it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bots/records/map_records.h"

namespace tf::bots {

inline constexpr int MAX_FRAME_PLAYERS = 32;
inline constexpr int MAX_FRAME_ENTITIES = 192;
inline constexpr int MAX_FRAME_STIMULI = 24;

// The numeric values index the text table in perception_records.cpp, so a new kind needs its text
// at the same position and a higher STIMULUS_KIND_COUNT.
enum class StimulusKind : std::uint8_t {
  SHOT,
  EXPLOSION,
  BLOCK_DESTROYED,
  FOOTSTEP,
  OBJECTIVE,
  DEPLOYABLE,
  TEAM_SIGHTING,
};
inline constexpr int STIMULUS_KIND_COUNT = 7;

std::string_view stimulus_kind_value(StimulusKind kind);
std::optional<StimulusKind> parse_stimulus_kind(std::string_view value);

struct ToolCount {
  int tool = 0;
  int count = 0;
  bool operator==(const ToolCount&) const = default;
};

struct WeaponAmmo {
  int tool = 0;
  int clip = 0;
  int reserve = 0;
  bool operator==(const WeaponAmmo&) const = default;
};

// Ids that may be absent default to -1 and positions that may be absent are optional, so that a
// real point at the origin differs from no point. The defaulted equality covers each field,
// including any added later.
struct PlayerSnapshot {
  std::int64_t player_id = 0;
  std::int64_t generation = 0;
  int team = 0;
  std::int64_t class_id = 0;
  bool alive = false;
  bool spawned = false;
  Vector3 position;
  Vector3 eye;
  Vector3 orientation;
  Vector3 velocity;
  int health = 0;
  int tool = 0;
  int blocks = 0;
  int ammo_clip = 0;
  int ammo_reserve = 0;
  bool is_bot = false;
  int weapon_tool = -1;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  std::vector<ToolCount> oriented_stock;  // sorted by tool id
  std::int64_t carried_entity_id = -1;
  std::int64_t jetpack_id = 0;
  double jetpack_fuel = 0.0;
  bool grounded = true;
  bool wade = false;
  bool reloading = false;
  std::string last_action_kind;
  bool last_action_accepted = true;
  std::optional<Vector3> last_action_position;
  std::int64_t last_action_frame = -1;
  double last_action_at = 0.0;
  double last_damage_at = 0.0;
  std::int64_t last_damage_source_id = -1;
  std::optional<Vector3> last_damage_source_position;
  std::int64_t life_id = 0;
  std::vector<ToolCount> deployable_stock;
  std::int64_t last_action_request_id = 0;
  std::string last_action_reason;
  bool last_task_accepted = true;
  double last_task_at = 0.0;
  bool can_shoot = true;
  std::vector<WeaponAmmo> weapon_ammo;
  bool spawn_protected = false;
  bool operator==(const PlayerSnapshot&) const = default;
};

struct EntitySnapshot {
  // Index 0 gives -1 and index 2 gives -3, so projectiles in one list keep distinct negative ids.
  std::int64_t entity_id = 0;  // a projectile without an entity id: -1 - its index
  int entity_type = 0;
  int team = 0;
  std::int64_t owner_id = -1;
  Vector3 position;
  bool alive = true;
  std::string kind;
  std::int64_t tool_id = -1;
  Vector3 velocity;
  double blast_radius = 0.0;
  double detonate_at = 0.0;
  bool hazardous = false;
  int uses_remaining = -1;
  std::optional<Vector3> hit_position;
  double hit_radius = 0.0;
  bool operator==(const EntitySnapshot&) const = default;
};

// The objective kinds a mode lets bots know about.
inline constexpr std::string_view OBJECTIVE_KINDS[] = {
    "mh_hill",  "tc_territory", "dia_dropoff", "dia_diamond",   "oc_target",    "oc_bomb", "dem_base",
    "ctf_base", "ctf_intel",    "team_anchor", "zombie_refuge", "zombie_order", "vip",     "last_survivor",
};

struct ObjectiveSnapshot {
  std::string kind;
  int team = 0;
  Vector3 position;
  std::int64_t carrier_id = -1;
  int state = 0;
  std::vector<int> bounds;
  std::vector<VoxelCoordinate> cells;
  std::vector<VoxelCoordinate> repair_cells;
  double progress = 0.0;
  int attacker = -1;
  double expires_in = -1.0;
  bool operator==(const ObjectiveSnapshot&) const = default;
};

struct Stimulus {
  StimulusKind kind = StimulusKind::SHOT;
  Vector3 position;
  double created_at = 0.0;
  double expires_at = 0.0;
  std::int64_t source_id = -1;
  int team = -1;
  double uncertainty = 0.0;
  bool operator==(const Stimulus&) const = default;
};

struct BotProfile {
  std::string name;
  std::string difficulty;  // "casual", "normal" or "hard"
  double skill = 0.0;
  double aggression = 0.0;
  double caution = 0.0;
  double teamwork = 0.0;
  double creativity = 0.0;
  double reaction_time = 0.0;
  double tracking_delay = 0.0;
  double turn_speed = 0.0;
  double turn_acceleration = 0.0;
  double recoil_control = 0.0;
  double burst_discipline = 0.0;
  double preferred_range = 0.0;
  double aim_noise = 0.0;
  std::vector<int> class_preferences;
  bool operator==(const BotProfile&) const = default;
};

// A list that the frames of one perception build share: copies share the
// items, and a change first copies them for the changed list alone.
template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  // Leaves the pointer null, so an empty list allocates nothing.
  SharedList() = default;
  // Not explicit, so a plain vector can be assigned to a frame's list directly; passing an rvalue
  // avoids copying the items.
  SharedList(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : items_(std::make_shared<std::vector<T>>(items)) {}

  // Reads go through here, which is why a null pointer needs no check elsewhere. The reference
  // lasts only as long as some list still holds that vector.
  const std::vector<T>& items() const { return items_ ? *items_ : no_items(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  // No bounds check, as with a vector; front() and back() likewise need a non-empty list.
  const T& operator[](std::size_t index) const { return items()[index]; }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }
  // Whether both lists hold the very same items (not a copy of them).
  bool shares_with(const SharedList& other) const { return items_ == other.items_; }

  // Gives write access to items that belong to this list alone. If two lists share three items and
  // one calls push_back, that one gets its own vector of four while the other keeps three. Don't
  // keep the reference after copying the list: the copy shares the same vector, so later writes
  // through the reference would show in both.
  std::vector<T>& edit() {
    // A null pointer gets a fresh empty vector, and a sole owner is edited in place without a
    // copy. The new vector is filled before the old pointer is released, so the source items are
    // still alive while they are copied.
    if (!items_ || items_.use_count() > 1) items_ = std::make_shared<std::vector<T>>(items());
    return *items_;
  }
  // Taking the item by value means an element of this same list can be passed: it is copied before
  // edit() or a reallocation can move the storage.
  void push_back(T item) { edit().push_back(std::move(item)); }
  // Even shrinking a shared list first copies all its items.
  void resize(std::size_t size) { edit().resize(size); }
  // Drops only this list's hold; other lists that share the items keep them, and nothing is copied
  // as edit() would do.
  void clear() { items_.reset(); }

  // Compares contents, so a null list equals one that holds an empty vector, although
  // shares_with() tells them apart.
  bool operator==(const SharedList& other) const { return items() == other.items(); }

 private:
  // One empty vector per item type, made on first use and kept for the whole run, so that items()
  // can return a reference for a null list.
  static const std::vector<T>& no_items() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<std::vector<T>> items_;
};

// intent_answering copies the ids, epochs and topology version from here into the reply, which
// ties an intent to the frame it answers.
struct PerceptionFrame {
  std::int64_t frame_id = 0;
  std::int64_t map_epoch = 0;
  std::int64_t mode_epoch = 0;
  std::int64_t topology_version = 0;
  std::int64_t observer_id = 0;
  std::int64_t observer_generation = 0;
  double created_at = 0.0;
  std::string mode_id;
  std::vector<PlayerSnapshot> players;  // at most MAX_FRAME_PLAYERS
  std::optional<BotProfile> profile;
  SharedList<EntitySnapshot> entities;  // at most MAX_FRAME_ENTITIES
  SharedList<ObjectiveSnapshot> objectives;
  std::vector<Stimulus> stimuli;  // at most MAX_FRAME_STIMULI, nearest first
  std::string mode_phase;
  std::string behavior_version = "classic";
  bool friendly_mischief = true;
  bool local_safety_complete = true;
  bool operator==(const PerceptionFrame&) const = default;
};

}  // namespace tf::bots
