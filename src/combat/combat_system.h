#pragma once

// The server's one authority over what a client does with a weapon: shots
// and their validation against the server's own simulation, pellets and
// automatic-fire cadence, hit tests against oriented class hitboxes under lag
// compensation, and the terrain damage these actions cause, replicated so
// that every client derives the same map. Bots reach the same operations
// through their gateway.
//
// Gameplay thread only: one shot resolves completely before the next begins.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combat/anticheat.h"
#include "combat/lag_compensation.h"
#include "player/corpse_lifecycle.h"
#include "voxel/vxl.h"

namespace tf {

class Player;
class TumbleforgeServer;
class WorldManager;
struct WeaponProfile;
struct AnticheatStats;

namespace protocol {
struct ShootPacket;
struct Damage;
}  // namespace protocol

using CombatVec = std::array<double, 3>;
using CombatCell = voxel::Cell;

namespace combat {

inline constexpr double SHOT_ORIGIN_TOLERANCE = 8.0;
inline constexpr double SHOT_ORIENTATION_DOT_TOLERANCE = 0.25;
inline constexpr double BUILD_REACH = 19.0;
inline constexpr double CLASSIC_BUILD_REACH = 14.0;
inline constexpr double DIG_REACH = 13.0;
inline constexpr double USER_BLOCK_HEALTH = 9.0;
inline constexpr double LOS_SHRINK = 0.3;
inline constexpr double MELEE_RANGE = 4.0;
inline constexpr double MELEE_EYE_SLACK = 1.5;
inline constexpr double _CELL_HALF_DIAGONAL = 0.8660254037844386;
inline constexpr double FALLBACK_LAG_SECONDS = 0.3;
inline constexpr double MAX_LAG_SLACK = 4.0;
inline constexpr std::array<long long, 3> _HISTORY_LOOKBACK = {6, 12, 24};
inline constexpr long long SHOT_LOG_BURST = 20;
inline constexpr double SHOT_LOG_WINDOW_SECONDS = 10.0;
inline constexpr std::array<double, 8> ORIGIN_ERROR_BUCKETS = {0.1, 0.25, 0.5, 1.0, 1.5, 2.0, 4.0, 8.0};
inline constexpr std::array<double, 8> AIM_ANGLE_BUCKETS = {0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 45.0, 90.0};

inline constexpr double MG_DEPLOYED_SHOOT_INTERVAL = 0.1;
inline constexpr double NEAR_MISS_MIN_INTERVAL = 0.4;
inline constexpr double NEAR_MISS_DISTANCE = 1.0;

inline constexpr int SEED_SKEW_MIN_SHOTS = 32;
inline constexpr int SEED_SKEW_MIN_REPEATS = 6;
inline constexpr double SEED_SKEW_SHARE = 0.2;
inline constexpr int ASSAULT_BURST_SIZE = 3;
inline constexpr double ASSAULT_BURST_WINDOW = 0.3;
inline constexpr long long ASSAULT_BURST_LOOP_INTERVAL = 6;
inline constexpr double MINIGUN_INTERVAL_INITIAL = 0.3;
inline constexpr double MINIGUN_INTERVAL_MIN = 0.1;
inline constexpr double MINIGUN_INTERVAL_RAMP_PER_SECOND = 0.15;
inline constexpr double MINIGUN_INTERVAL_RECOVER_PER_SECOND = 0.075;
inline constexpr double MINIGUN_FIRST_SHOT_INTERVAL = 0.28;
inline constexpr double MINIGUN_CONTINUITY_SLACK = 0.1;
inline constexpr double MINIGUN_HELD_GAP_LIMIT = 1.0;

inline constexpr double _BLOCK_KILL_DAMAGE = 31.75;
inline constexpr double DEFAULT_BLOCK_HEALTH = 5.0;

inline constexpr double HITBOX_SCALE = 0.05;

// Bloom of a gun with a growing inaccuracy: (min, max, increase per shot, recovery per second).
struct AccuracySpread {
  double min = 0.0;
  double max = 0.0;
  double increase = 0.0;
  double recovery = 0.0;
};
const AccuracySpread* retail_accuracy_spread(int tool);
// The accuracy of a zoomed shot of a sniper rifle; absent for other tools.
std::optional<double> retail_accuracy_zoom(int tool);

// One oriented hitbox: size and pivot in model units of HITBOX_SCALE.
struct HitboxShape {
  CombatVec size{};
  CombatVec pivot{};
};
struct ClassHitboxes {
  HitboxShape head, torso, arms, left_leg, right_leg;
};
// The class row; the soldier's for a class without one.
const ClassHitboxes& class_hitboxes(int class_id);
inline constexpr HitboxShape _CROUCH_TORSO = {{16, 16, 14}, {8, 14, 2}};
inline constexpr HitboxShape _CROUCH_LEG = {{6, 14, 16}, {3, 7, 3}};
inline constexpr HitboxShape _CLASSIC_CORPSE_BOUNDS = {{48, 50, 14}, {24.5, 25.0, 7.0}};

// Single-ray and pellet guns, the tools whose shots are aim-sampled.
bool is_hitscan_tool(int tool);

// The label text of the first bound the value does not exceed, e.g. "<=0.25";
// above every bound, ">" and the last bound.
std::string bucket_label(double value, std::span<const double> bounds);

// Pearson's chi-square of a seed histogram against 256 equally likely seeds.
double seed_chi_square(const std::map<int, long long>& seeds);

// The 15 sample points of a cell: centre, six face points, eight inset corners.
std::vector<CombatVec> cell_sample_points(const CombatCell& cell, double inset = 0.1);

// Whether the segment crosses only air (cells in `ignore` count as air);
// both ends shortened by the shrink lengths. Outside the map is air.
bool segment_clear(const WorldManager* world, const CombatVec& start, const CombatVec& end,
                   double shrink_start = LOS_SHRINK, double shrink_end = LOS_SHRINK,
                   std::span<const CombatCell> ignore = {});
// Whether some sample point of the cell is seen from some eye; the cell and
// the cells of `ignore` count as air.
bool cell_visible(const WorldManager* world, std::span<const CombatVec> eyes, const CombatCell& cell,
                  std::span<const CombatCell> ignore = {});

// (eye at the action's label or absent, candidate eyes): every candidate is a
// position the server simulated for the player.
std::pair<std::optional<CombatVec>, std::vector<CombatVec>> reference_eyes(
    const Player& player, std::optional<long long> loop = std::nullopt);
// How far the player may have moved while its claim was in flight, in blocks.
double lag_slack(const Player& player);
// The player's aggregates, created on first use.
AnticheatStats& anticheat_stats(Player& player);

// Entry distance and impact of a ray into a sphere, or absent.
std::optional<std::pair<double, CombatVec>> _ray_sphere_entry(const CombatVec& origin,
                                                              const CombatVec& direction, double max_distance,
                                                              const CombatVec& centre, double radius);

// A body as the hit test sees it: the eye point, aim, crouch and class.
struct HitBody {
  CombatVec position{};
  CombatVec orientation{};
  bool crouched = false;
  int class_id = 0;
};
// Entry distance and impact point of a ray into one oriented box, or absent.
std::optional<std::pair<double, CombatVec>> _ray_hits_model_bounds(const CombatVec& origin,
                                                                   const CombatVec& direction,
                                                                   double max_distance, const HitBody& body,
                                                                   const CombatVec& anchor,
                                                                   const HitboxShape& box);
struct BodyHit {
  double distance = 0.0;
  CombatVec impact{};
  bool head = false;
  int part = 0;
};
// The first body part in the order torso, head, arms, left leg, right leg that the ray enters.
std::optional<BodyHit> _ray_hits_target(const CombatVec& origin, const CombatVec& direction,
                                        double max_distance, const HitBody& body);

// What the aim sampling of the suspicion report keeps for one accepted
// hitscan shot of a human; never throws.
void observe_shot(TumbleforgeServer& server, Player& player, std::optional<long long> loop,
                  std::optional<CombatVec> origin, std::optional<CombatVec> direction, double now);

}  // namespace combat

// What one pellet or swing struck.
struct TraceHit {
  enum class Kind { player, corpse, entity, block };
  Kind kind = Kind::block;
  Player* player = nullptr;
  std::optional<ClassicCorpseState> corpse;
  int entity_id = -1;
  bool head = false;
  CombatVec impact{};
  std::optional<int> part;
  CombatCell cell{};
};

// A candidate of the nearest-hit choice, by entry distance.
struct HitCandidates {
  std::optional<double> player;
  std::optional<double> entity;
  std::optional<double> corpse;
  std::optional<double> terrain;  // set when the ray stopped at a cell
};
enum class NearestHit { none, player, entity, corpse, block };
// Players win ties with both others, corpses win ties with entities, and
// terrain only wins when nothing else lies within the ray's usable length.
NearestHit choose_nearest_hit(const HitCandidates& candidates);

// Result of the native footprint application.
struct NativeDamageOutcome {
  int seed = 0;
  double amount = 0.0;
  std::vector<CombatCell> destroyed;
  std::vector<std::pair<CombatCell, double>> damaged;
};

class CombatSystem {
 public:
  explicit CombatSystem(TumbleforgeServer& server);

  TumbleforgeServer& server;

  struct PelletSpreadState {
    int tool = 0;
    double spread = 0.0;
    double last_at = 0.0;
    std::optional<long long> label;
  };
  struct AssaultBurstState {
    int count = 0;
    long long last_loop = 0;
    long long first_loop = 0;
    double started_at = 0.0;
  };
  struct MinigunRunState {
    double last_packet_at = 0.0;
    double interval = 0.0;
    std::optional<long long> loop;
  };
  struct ShotTally {
    int player = -1;
    bool hit = false;
    bool headshot = false;
    long long pellet_hits = 0;
  };

  std::map<int, PelletSpreadState> _pellet_spread;
  std::map<int, AssaultBurstState> _assault_bursts;
  std::map<int, MinigunRunState> _minigun_runs;
  std::map<int, double> _paintbrush_next_use;
  std::map<int, double> _liberate_next_use;
  std::map<int, std::pair<double, double>> _paint_budget;
  std::optional<ShotTally> _shot_tally;
  std::optional<std::string> _shot_drop_reason;
  std::optional<RewindContext> _lag_rewind;

  // Drops every per-player state of the id; the wire id may then be reused.
  void forget_player(int player_id);

  // ---------------------------------------------------------------- shots (shot_validation.cpp)
  // True when the accepted shot hit something; false when it was dropped or missed.
  bool handle_shot(Player& player, const protocol::ShootPacket& packet);
  // False when the reload was refused; otherwise every in-game client hears of it.
  bool handle_weapon_reload(Player& player);

  // Candidate eyes and movement allowance of a valid packet; absent with
  // _shot_drop_reason set when it is not.
  struct ValidatedShot {
    std::vector<CombatVec> eyes;
    double allowance = 0.0;
  };
  std::optional<ValidatedShot> _validate_shot_packet(Player& player, const protocol::ShootPacket& packet);
  bool _resolve_hitscan(Player& player, const WeaponProfile& profile, const CombatVec& origin,
                        const CombatVec& direction);
  void _log_shot_drop(Player& player, const protocol::ShootPacket& packet, std::string_view reason,
                      const std::vector<anticheat::Detail>& details = {});
  // (target, distance along the aim, miss distance) of the enemy the aim passes closest to.
  std::optional<std::tuple<Player*, double, double>> _aimed_enemy(Player& player, const CombatVec& origin,
                                                                  const CombatVec& direction);
  void _log_near_miss(Player& player, const protocol::ShootPacket& packet, const WeaponProfile& profile,
                      const CombatVec& origin, const CombatVec& direction);

  // A digging tool's swing: the dig along the aim, then the strike on the nearest enemy.
  bool _resolve_spade_dig(Player& player, const protocol::ShootPacket& packet,
                          std::span<const CombatVec> eyes, double allowance);
  bool _resolve_melee_hit(Player& player, const protocol::ShootPacket& packet,
                          std::span<const CombatVec> eyes, double allowance);

  // ---------------------------------------------------------------- pellets and automatic fire (pellets.cpp)
  std::vector<CombatVec> _seeded_pellet_directions(Player& player, const CombatVec& direction,
                                                   const WeaponProfile& profile,
                                                   const protocol::ShootPacket& packet, double now);
  std::optional<double> _shot_label_gap(const Player& player, std::optional<long long> previous_label,
                                        const protocol::ShootPacket& packet) const;
  void _observe_pellet_seed(Player& player, const protocol::ShootPacket& packet);
  bool _accept_assault_burst_packet(Player& player, const protocol::ShootPacket& packet, double now);
  bool _accept_minigun_packet(Player& player, double now, std::optional<long long> loop);

  // ---------------------------------------------------------------- hit tests (hit_tests.cpp)
  std::optional<TraceHit> _trace_authoritative_hit(Player& attacker, const CombatVec& origin,
                                                   const CombatVec& direction, double max_range);
  // (target, head, entry distance, impact, part) of the nearest player the ray enters.
  std::optional<std::pair<Player*, combat::BodyHit>> _find_first_player_hit(Player& attacker,
                                                                            const CombatVec& origin,
                                                                            const CombatVec& direction,
                                                                            double max_distance);
  struct EntityHit {
    int entity_id = -1;
    double distance = 0.0;
    CombatVec impact{};
  };
  // The nearest alive damage-taking entity whose hit sphere the ray enters.
  std::optional<EntityHit> _find_first_entity_hit(const CombatVec& origin, const CombatVec& direction,
                                                  double max_distance);
  std::optional<std::pair<ClassicCorpseState, std::pair<double, CombatVec>>> _find_first_classic_corpse_hit(
      const CombatVec& origin, const CombatVec& direction, double max_distance);
  double _calculate_damage(const Player* attacker, const WeaponProfile& profile, bool headshot,
                           const Player* target = nullptr, std::optional<int> part = std::nullopt) const;
  static double _entity_damage(const WeaponProfile& profile);
  double _apply_riot_shield_mitigation(Player& target, const Player& attacker, double damage,
                                       std::optional<CombatVec> impact = std::nullopt, bool melee = false);
  void _apply_riot_shield_knockback(const Player& attacker, Player& target);

  // ---------------------------------------------------------------- terrain damage (terrain_damage.cpp)
  NativeDamageOutcome apply_native_terrain_damage(Player* player, const CombatVec& centre, int damage_type,
                                                  double amount, std::optional<int> seed = std::nullopt);
  bool _apply_block_damage(Player* attacker, const CombatCell& cell, double damage,
                           std::optional<int> damage_type = std::nullopt,
                           std::optional<int> causer_id = std::nullopt);
  protocol::Damage _build_block_damage_packet(const Player* player, const CombatVec& position, double damage,
                                              std::optional<int> damage_type = std::nullopt, int seed = 0,
                                              std::optional<int> causer_id = std::nullopt) const;
  void _broadcast_block_damage(Player* player, const CombatVec& position, double damage,
                               std::optional<int> damage_type, int seed, std::optional<int> causer_id);
  void _broadcast_block_destroy(Player* player, std::span<const CombatCell> cells,
                                std::optional<int> damage_type = std::nullopt,
                                std::optional<int> causer_id = std::nullopt);
  std::vector<std::vector<std::uint8_t>> _exact_outcome_packets(
      const Player* player, std::span<const CombatCell> destroyed,
      std::span<const std::pair<CombatCell, double>> damaged) const;
  void record_exact_block_destroy_catchup(const Player* player, std::span<const CombatCell> cells,
                                          std::optional<int> causer_id = std::nullopt);
  void broadcast_native_terrain_damage(Player* player, const CombatVec& centre,
                                       std::span<const CombatCell> cells, double damage, int damage_type,
                                       int seed, bool mined = false);
  // A deployable's blast: its one native packet (causer = the entity) to the
  // peers that know the entity, the exact per-cell packets to the others.
  void broadcast_native_radius_destroy(Player* player, const CombatVec& centre,
                                       std::span<const CombatCell> destroyed, double damage, int damage_type,
                                       int causer_entity_id, int seed,
                                       std::span<const std::pair<CombatCell, double>> damaged);
  void _collapse_unsupported(Player* player, std::span<const CombatCell> removed);
  void _queue_blocks_destroyed(Player* player, std::span<const CombatCell> cells, bool mined);

  // ---------------------------------------------------------------- frame (combat_frame.cpp)
  static bool _finite(std::initializer_list<double> values);
  static bool _cell_in_map(const CombatCell& cell);
  static double _eye_distance(const Player& player, const CombatCell& cell);
  static bool _cell_within_reach(const Player& player, const CombatCell& cell, double reach);
  static bool _within_eye_reach(std::optional<std::span<const CombatVec>> eyes, const CombatVec& point,
                                double reach);
  bool _cell_in_sight(Player& player, const CombatCell& cell, std::optional<long long> loop,
                      std::string_view kind);
  void _reject(Player& player, std::string_view kind, std::vector<anticheat::Detail> details = {});
  void _queue_canonical_terrain_repair(std::span<const CombatCell> cells);
  static std::optional<CombatVec> _normalize(const CombatVec& vector);
  static double _distance(const CombatVec& a, const CombatVec& b);
  static CombatVec _block_center(const CombatCell& cell);
  void _begin_shot_tally(const Player& player);
  void _note_player_hit(const Player& attacker, bool headshot);
  void _end_shot_tally(Player& player);
  // (allowed, lines suppressed before this one in the previous window).
  std::pair<bool, long long> _shot_log_allowed(Player& player);

 private:
  double _now() const;
  bool friendly_fire() const;
};

// The server's combat system, built on first use.
CombatSystem& get_combat_system(TumbleforgeServer& server);

}  // namespace tf
