// The combat system's frame: construction, per-player state, and the small
// checks every combat action uses to hold a client's claim against what the
// server simulated (line of sight, candidate eyes, movement allowance), with
// the per-shot tally and the per-player shot log window.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "combat/shot_stats_state.h"
#include "core/server.h"
#include "player/player.h"
#include "session/terrain_repair.h"
#include "world/world_manager.h"

namespace tf {

namespace {

bool finite3(const CombatVec& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// A missing eye and one with a NaN or infinite component both come back empty, so callers need
// only one test before using the point.
std::optional<CombatVec> finite_eye(const std::optional<Vec3f>& eye) {
  if (!eye) return std::nullopt;
  const CombatVec v{(*eye)[0], (*eye)[1], (*eye)[2]};
  if (!finite3(v)) return std::nullopt;
  return v;
}

// Equality is exact, so nearly equal eyes are both kept. The order of insertion is preserved.
void add_unique_eye(std::vector<CombatVec>& eyes, const CombatVec& eye) {
  if (std::find(eyes.begin(), eyes.end(), eye) == eyes.end()) eyes.push_back(eye);
}

bool cell_listed(std::span<const CombatCell> cells, int x, int y, int z) {
  return std::any_of(cells.begin(), cells.end(),
                     [&](const CombatCell& c) { return c.x == x && c.y == y && c.z == z; });
}

// Floor of a finite coordinate, held far outside the map so the cast stays defined.
int floor_cell(double v) {
  // Converting a double outside the range of int is undefined, hence the clamp before the cast.
  // NaN passes through clamp, so callers must check for finite input first.
  return static_cast<int>(std::clamp(std::floor(v), -1e6, 1e6));
}

}  // namespace

namespace combat {

// The first bound that holds the value wins, so bounds must ascend. With bounds 1 and 2.5, the
// value 2.5 gives "<=2.5" and 3 gives ">2.5". NaN fails every comparison and lands in the last
// bucket.
std::string bucket_label(double value, std::span<const double> bounds) {
  if (bounds.empty()) return ">";
  for (const double bound : bounds) {
    if (value <= bound) return fmt::format("<={:g}", bound);
  }
  return fmt::format(">{:g}", bounds.back());
}

// Yields 15 points: the centre, six near the face centres and eight near the corners. With inset
// 0.1 a cell at x = 4 is sampled at 4.1, 4.5 and 4.9. An inset of 0 would put the far points on
// the border, where floor assigns them to the neighbouring cell.
std::vector<CombatVec> cell_sample_points(const CombatCell& cell, double inset) {
  const CombatVec corner{static_cast<double>(cell.x), static_cast<double>(cell.y),
                         static_cast<double>(cell.z)};
  std::vector<CombatVec> points;
  points.reserve(15);
  points.push_back({corner[0] + 0.5, corner[1] + 0.5, corner[2] + 0.5});
  for (int axis = 0; axis < 3; ++axis) {
    for (const double offset : {inset, 1.0 - inset}) {
      CombatVec p{corner[0] + 0.5, corner[1] + 0.5, corner[2] + 0.5};
      p[axis] = corner[axis] + offset;
      points.push_back(p);
    }
  }
  for (const double ox : {inset, 1.0 - inset}) {
    for (const double oy : {inset, 1.0 - inset}) {
      for (const double oz : {inset, 1.0 - inset})
        points.push_back({corner[0] + ox, corner[1] + oy, corner[2] + oz});
    }
  }
  return points;
}

// Walks the grid cell by cell along the shortened segment and stops at the first solid cell not in
// the ignore list. Without a world everything is clear; a non-finite end point counts as blocked.
bool segment_clear(const WorldManager* world, const CombatVec& start, const CombatVec& end,
                   double shrink_start, double shrink_end, std::span<const CombatCell> ignore) {
  if (world == nullptr) return true;
  if (!finite3(start) || !finite3(end)) return false;
  const CombatVec delta{end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const double length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
  const double usable = length - shrink_start - shrink_end;
  // A segment used up by the shrinks has nothing left to test: a length of 0.3 with shrinks
  // totalling 0.4 is clear. With non-negative shrinks this also keeps a zero length from reaching
  // the division below.
  if (!(usable > 1e-6)) return true;
  const CombatVec dir{delta[0] / length, delta[1] / length, delta[2] / length};
  const CombatVec origin{start[0] + dir[0] * shrink_start, start[1] + dir[1] * shrink_start,
                         start[2] + dir[2] * shrink_start};
  std::array<int, 3> cell{floor_cell(origin[0]), floor_cell(origin[1]), floor_cell(origin[2])};
  const std::array<int, 3> last{floor_cell(origin[0] + dir[0] * usable),
                                floor_cell(origin[1] + dir[1] * usable),
                                floor_cell(origin[2] + dir[2] * usable)};
  constexpr double never = std::numeric_limits<double>::infinity();
  std::array<int, 3> step{0, 0, 0};
  // Distance along the ray to the next cell border on each axis, while spacing is the distance
  // between two such borders. An axis the ray barely moves along stays at infinity and is never
  // picked.
  std::array<double, 3> boundary{never, never, never};
  std::array<double, 3> spacing{never, never, never};
  for (int a = 0; a < 3; ++a) {
    if (dir[a] > 1e-12) {
      step[a] = 1;
      // For origin 2.25 in cell 2 and direction 0.5, the border at 3 is (3 - 2.25) / 0.5 = 1.5
      // away, and further ones follow every 2.0.
      boundary[a] = (cell[a] + 1 - origin[a]) / dir[a];
      spacing[a] = 1.0 / dir[a];
    } else if (dir[a] < -1e-12) {
      step[a] = -1;
      // Going down, the border is the cell's own lower side: origin 2.25 with direction -0.5
      // reaches 2 after 0.5.
      boundary[a] = (origin[a] - cell[a]) / -dir[a];
      spacing[a] = -1.0 / dir[a];
    }
  }
  // Each unit of travel crosses about one border per axis at most, so three steps per unit plus a
  // margin cover the walk; a usable length of 10 allows 38. The cap guarantees that the loop ends.
  const long long max_steps = static_cast<long long>(std::floor(std::min(usable, 1e6) * 3.0)) + 8;
  for (long long i = 0; i < max_steps; ++i) {
    if (!cell_listed(ignore, cell[0], cell[1], cell[2]) && world->get_solid(cell[0], cell[1], cell[2]))
      return false;
    if (cell == last) return true;
    // Advance across the nearest border. The comparisons are strict, so a tie goes to the lower
    // axis, and a ray through an exact edge also tests a cell beside it rather than jumping
    // diagonally.
    int axis = 0;
    if (boundary[1] < boundary[axis]) axis = 1;
    if (boundary[2] < boundary[axis]) axis = 2;
    // The next border lies past the end of the segment. This ends the walk even if rounding makes
    // it miss the last cell.
    if (boundary[axis] > usable) return true;
    cell[axis] += step[axis];
    boundary[axis] += spacing[axis];
  }
  return true;
}

// One clear line from any eye to any sample point is enough; no eyes means not visible. The target
// cell joins the ignore list because, being solid, it would otherwise block the lines to its own
// sample points.
bool cell_visible(const WorldManager* world, std::span<const CombatVec> eyes, const CombatCell& cell,
                  std::span<const CombatCell> ignore) {
  std::vector<CombatCell> air(ignore.begin(), ignore.end());
  air.push_back(cell);
  for (const CombatVec& point : cell_sample_points(cell)) {
    for (const CombatVec& eye : eyes) {
      if (segment_clear(world, eye, point, LOS_SHRINK, 0.0, air)) return true;
    }
  }
  return false;
}

// The first result is the eye at the claimed loop, empty if unknown. The second lists the distinct
// candidates: that eye, the current one, then those from recent history. It can be empty, which
// callers must handle.
std::pair<std::optional<CombatVec>, std::vector<CombatVec>> reference_eyes(const Player& player,
                                                                           std::optional<long long> loop) {
  std::optional<CombatVec> at_label;
  if (loop) at_label = finite_eye(player.eye_at_loop(loop));
  std::vector<CombatVec> eyes;
  if (at_label) eyes.push_back(*at_label);
  const CombatVec current = player.eye();
  if (finite3(current)) add_unique_eye(eyes, current);
  if (const auto applied = player.applied_loop()) {
    // Offsets count back from the applied loop, not the claimed one: with 100 applied, an offset
    // of 2 looks up loop 98.
    for (const long long back : _HISTORY_LOOKBACK) {
      if (const auto eye = finite_eye(player.eye_at_loop(*applied - back))) add_unique_eye(eyes, *eye);
    }
  }
  return {at_label, std::move(eyes)};
}

// The allowance grows with the player's speed up to MAX_LAG_SLACK. A non-finite velocity earns
// none.
double lag_slack(const Player& player) {
  const CombatVec v = player.velocity();
  if (!finite3(v)) return 0.0;
  const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return std::min(speed * 32.0 * FALLBACK_LAG_SECONDS, MAX_LAG_SLACK);
}

// The record is created on first use. The callers in this file turn bots away first, so they
// create none for them.
AnticheatStats& anticheat_stats(Player& player) {
  if (!player.anticheat_stats) player.anticheat_stats.emplace();
  return *player.anticheat_stats;
}

}  // namespace combat

// ---------------------------------------------------------------------- the system

CombatSystem::CombatSystem(TumbleforgeServer& owner) : server(owner) {}

CombatSystem& get_combat_system(TumbleforgeServer& server) {
  if (!server.combat) server.combat = std::make_unique<CombatSystem>(server);
  return *server.combat;
}

// Erasing an absent id does nothing, so this suits a player who never used these tools. State left
// behind would pass to a later player with the same id, so any new per-player map needs a line
// here.
void CombatSystem::forget_player(int player_id) {
  _pellet_spread.erase(player_id);
  _assault_bursts.erase(player_id);
  _minigun_runs.erase(player_id);
  _paintbrush_next_use.erase(player_id);
  _liberate_next_use.erase(player_id);
  _paint_budget.erase(player_id);
}

double CombatSystem::_now() const {
  return server.clock.monotonic();
}

bool CombatSystem::friendly_fire() const {
  return server.config.friendly_fire;
}

bool CombatSystem::_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool CombatSystem::_cell_in_map(const CombatCell& cell) {
  return voxel::in_map(cell.x, cell.y, cell.z);
}

double CombatSystem::_eye_distance(const Player& player, const CombatCell& cell) {
  const CombatVec eye = player.eye();
  // Infinity exceeds any finite reach, so a broken eye position fails the reach check.
  if (!finite3(eye)) return std::numeric_limits<double>::infinity();
  return _distance(eye, _block_center(cell));
}

bool CombatSystem::_cell_within_reach(const Player& player, const CombatCell& cell, double reach) {
  return _eye_distance(player, cell) <= reach;
}

// No eye set at all means the check is waived, whereas a set that is present but empty fails.
bool CombatSystem::_within_eye_reach(std::optional<std::span<const CombatVec>> eyes, const CombatVec& point,
                                     double reach) {
  if (!eyes) return true;
  if (!finite3(point) || eyes->empty()) return false;
  return std::any_of(eyes->begin(), eyes->end(),
                     [&](const CombatVec& eye) { return _distance(eye, point) <= reach; });
}

// Failure has a side effect: it files a rejection under the given kind, so calling this twice for
// one action counts twice. Bots pass without a check, and a human with no usable eye is refused.
bool CombatSystem::_cell_in_sight(Player& player, const CombatCell& cell, std::optional<long long> loop,
                                  std::string_view kind) {
  if (player.is_bot) return true;
  const auto [at_label, eyes] = combat::reference_eyes(player, loop);
  if (!eyes.empty() && combat::cell_visible(server.world_manager.get(), eyes, cell)) return true;
  _reject(player, kind, {{"cell", std::array<int, 3>{cell.x, cell.y, cell.z}}});
  return false;
}

// The report goes out for bots too, but only humans have the rejection counted in their
// statistics.
void CombatSystem::_reject(Player& player, std::string_view kind, std::vector<anticheat::Detail> details) {
  anticheat::report(&server, &player, kind, true, std::move(details));
  if (!player.is_bot) ++combat::anticheat_stats(player).rejected[std::string(kind)];
}

void CombatSystem::_queue_canonical_terrain_repair(std::span<const CombatCell> cells) {
  if (server.terrain_repair && !cells.empty()) server.terrain_repair->record_cells(cells);
}

std::optional<CombatVec> CombatSystem::_normalize(const CombatVec& vector) {
  const double length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
  // The negated comparison also catches NaN, and the second test an overflowing length. A vector
  // (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
  if (!(length > 1e-6) || !std::isfinite(length)) return std::nullopt;
  return CombatVec{vector[0] / length, vector[1] / length, vector[2] / length};
}

double CombatSystem::_distance(const CombatVec& a, const CombatVec& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

CombatVec CombatSystem::_block_center(const CombatCell& cell) {
  return {cell.x + 0.5, cell.y + 0.5, cell.z + 0.5};
}

// There is a single tally slot, so a shot must run begin, hits, end before the next begins; a new
// begin discards an unfinished tally.
void CombatSystem::_begin_shot_tally(const Player& player) {
  _shot_tally = ShotTally{player.id, false, false, 0};
}

// Called once per pellet that lands. Three landing pellets raise pellet_hits to 3 but set the hit
// flag just once. Hits from anyone other than the tally's player are ignored.
void CombatSystem::_note_player_hit(const Player& attacker, bool headshot) {
  if (!_shot_tally || _shot_tally->player != attacker.id) return;
  _shot_tally->hit = true;
  if (headshot) _shot_tally->headshot = true;
  ++_shot_tally->pellet_hits;
}

void CombatSystem::_end_shot_tally(Player& player) {
  // The slot is emptied before any early return, so a mismatched player or a bot cannot leave a
  // stale tally behind.
  const std::optional<ShotTally> tally = std::exchange(_shot_tally, std::nullopt);
  if (!tally || tally->player != player.id || player.is_bot) return;
  AnticheatStats& stats = combat::anticheat_stats(player);
  // The shot is booked under the tool held now, so the tool must not change between firing and
  // this call.
  WeaponShotCounts& weapon = stats.weapons[player.tool];
  ++stats.shots;
  ++weapon.shots;
  if (tally->hit) {
    ++stats.hits;
    ++weapon.hits;
  }
  if (tally->headshot) {
    ++stats.headshots;
    ++weapon.headshots;
  }
  stats.pellet_hits += tally->pellet_hits;
}

// Returns whether to log this shot and the count that admit handed back. An admitted shot may
// carry a count of 0, so permission is read from the optional being set, not from its value.
std::pair<bool, long long> CombatSystem::_shot_log_allowed(Player& player) {
  if (player.is_bot) return {false, 0};
  if (!player._shot_log)
    player._shot_log.emplace(combat::SHOT_LOG_WINDOW_SECONDS, static_cast<int>(combat::SHOT_LOG_BURST));
  const std::optional<long long> held_back = player._shot_log->admit("shot", _now());
  return {held_back.has_value(), held_back.value_or(0)};
}

}  // namespace tf
