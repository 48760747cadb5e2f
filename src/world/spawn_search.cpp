#include "world/spawn_search.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "gamedata/world.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& logger() {
  return get_logger("server.world_manager");
}

constexpr int WATERPLANE = Z_ABOVE_WATERPLANE;
constexpr SpawnRect NEUTRAL_REGION = {192, 192, 320, 320};

// Static initialisation runs on the main thread.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();

// A long scan off the main thread (a map loading on a worker) pauses 1 ms
// after every 2 ms of work so the gameplay thread keeps its share; on the
// main thread it never pauses.
class ScanPacer {
 public:
  // Pacing shares real processor time, so it reads the system clock, never a
  // server's (possibly manual) one.
  ScanPacer() : paced_(std::this_thread::get_id() != MAIN_THREAD), since_(system_clock().monotonic()) {}
  void step() {
    if (!paced_ || ++count_ % 64 != 0) return;
    if (system_clock().monotonic() - since_ < WORK_SECONDS) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    since_ = system_clock().monotonic();
  }

 private:
  static constexpr double WORK_SECONDS = 0.002;
  bool paced_;
  std::uint32_t count_ = 0;
  double since_;
};

PlayerPosition spawn_position(int x, int y, double floor) {
  return {x + 0.5, y + 0.5, floor - SPAWN_STANDING_EYE - SPAWN_DROP};
}

std::string position_repr(const PlayerPosition& p) {
  return "(" + py_float_repr(p[0]) + ", " + py_float_repr(p[1]) + ", " + py_float_repr(p[2]) + ")";
}

bool in_map_columns(int x, int y) {
  return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}

// The cells at exactly Chebyshev distance r from (cx, cy): dx outer, dy inner.
template <class Visit>
bool visit_ring(int cx, int cy, int r, Visit visit) {
  for (int dx = -r; dx <= r; ++dx) {
    if (std::abs(dx) == r) {
      for (int dy = -r; dy <= r; ++dy)
        if (visit(cx + dx, cy + dy)) return true;
      continue;
    }
    if (visit(cx + dx, cy - r) || visit(cx + dx, cy + r)) return true;
  }
  return false;
}

// The column's air runs, each as (first air z, the solid z under it), top to
// bottom; a run the bed does not close is none.
void air_runs(const WorldManager& world, int x, int y, std::vector<std::pair<int, int>>& runs) {
  runs.clear();
  if (!world.map || !in_map_columns(x, y)) return;
  const std::uint64_t* words = world.map->column_bits(x, y);
  // The first z at or after `from` whose bit is `solid`; MAP_Z when none.
  const auto first = [&](int from, bool solid) {
    for (int w = from >> 6; w < voxel::VXL::WORDS_PER_COLUMN; ++w) {
      std::uint64_t bits = solid ? words[w] : ~words[w];
      if (w == from >> 6) bits &= ~std::uint64_t{0} << (from & 63);
      if (bits != 0) return std::min(MAP_Z, w * 64 + std::countr_zero(bits));
    }
    return MAP_Z;
  };
  for (int z = 0; z < MAP_Z;) {
    const int air = first(z, false);
    if (air >= MAP_Z) return;
    const int floor = first(air, true);
    if (floor >= MAP_Z) return;
    runs.emplace_back(air, floor);
    z = floor + 1;
  }
}

// Whether a zone with the drop range (top, bottom) lets a body reach the
// floor under the air run that starts at `air`, and takes that floor: the
// floor lies below the zone's top, the run reaches into the drop range, and
// only a water zone takes the bed. These are the zone's parts of the floor
// levels and the floor test.
bool floor_reached(int air, int floor, int top, int bottom, bool water) {
  const int scan_top = std::max(0, top);
  if (floor - 1 < scan_top || std::max(air, scan_top) > bottom) return false;
  return floor != MAP_Z - 1 || water;
}

// A float's whole part toward zero, kept well inside int range.
int whole(double v) {
  return static_cast<int>(std::clamp(std::trunc(v), -1e6, 1e6));
}

}  // namespace

SpawnSearch::SpawnSearch(const WorldManager& world, std::optional<std::uint64_t> seed)
    : world_(world), rng_(static_cast<std::int64_t>(seed ? *seed : std::random_device{}())) {}

void SpawnSearch::reset() {
  // Emptied in place: a caller may hold a team's list while it reads it.
  for (auto& [team, list] : _spawn_candidates) std::vector<SpawnCandidate>().swap(list);
  _team_base_anchors.clear();
  pristine_.clear();
  map_seen_ = world_.map;
}

void SpawnSearch::follow_map() {
  const bool same = !map_seen_.owner_before(world_.map) && !world_.map.owner_before(map_seen_);
  if (!same || (world_.map && map_seen_.expired())) reset();
}

void SpawnSearch::prewarm_spawn_candidates() {
  follow_map();
  for (int team : {TEAM1, TEAM2}) {
    _get_spawn_candidates(team);
    team_base_anchor(team);
  }
}

SpawnRect SpawnSearch::_spawn_region(int team) const {
  const auto it = world_.map_metadata.fallback_spawn_regions.find(team);
  return it == world_.map_metadata.fallback_spawn_regions.end() ? NEUTRAL_REGION : it->second;
}

const MapZone* SpawnSearch::_zone_at(const std::vector<MapZone>& zones, int x, int y) {
  for (const MapZone& zone : zones)
    if (zone_holds_column(zone, x, y)) return &zone;
  return nullptr;
}

std::vector<const MapZone*> SpawnSearch::_zones_containing(const std::vector<MapZone>& zones, int x, int y) {
  std::vector<const MapZone*> out;
  for (const MapZone& zone : zones)
    if (zone_holds_column(zone, x, y)) out.push_back(&zone);
  return out;
}

std::optional<PlayerPosition> SpawnSearch::column_spawn(int x, int y) const {
  if (!_safe_spawn_column(world_, x, y, nullptr, true)) return std::nullopt;
  return spawn_position(x, y, world_.get_height(x, y));
}

// ---- candidates ---------------------------------------------------------------

std::vector<SpawnCandidate> SpawnSearch::_zone_candidates(const MapZone& zone) const {
  std::vector<SpawnCandidate> out;
  const auto [bx0, bx1, by0, by1] = zone.xy_bounds();
  const int x0 = std::max(bx0, 1);
  const int x1 = std::min(bx1, MAP_X - 2);
  const int y0 = std::max(by0, 1);
  const int y1 = std::min(by1, MAP_Y - 2);
  ScanPacer pacer;
  for (int x = x0; x <= x1; ++x)
    for (int y = y0; y <= y1; ++y) {
      pacer.step();
      const int surface = world_.get_height(x, y);
      const bool top_passed = _safe_spawn_column(world_, x, y, &zone, false);
      if (top_passed) out.push_back({x, y, std::nullopt});
      for (int floor : _zone_floor_levels(world_, x, y, zone)) {
        if (top_passed && floor == surface) continue;
        if (_safe_spawn_floor(world_, x, y, floor, zone)) out.push_back({x, y, floor});
      }
    }
  return out;
}

// The candidates of a set of zones, each once: what the zones' own lists
// (_zone_candidates) would give one after the other with every repeat
// dropped, in the same order. Each column is scanned once however many zones
// cover it; its own tests run once, and what a zone changes (the surface's
// height range, the drop range, water) is checked per zone from them.
std::vector<SpawnCandidate> SpawnSearch::zone_set_candidates(const std::vector<const MapZone*>& zones) const {
  struct Cover {
    const MapZone* zone;
    std::array<int, 4> rect;  // x0, x1, y0, y1, cut to the columns a body may use
    int top;                  // the drop range
    int bottom;
    bool water;
  };
  std::vector<Cover> covers;
  covers.reserve(zones.size());
  for (const MapZone* zone : zones) {
    const auto [bx0, bx1, by0, by1] = zone->xy_bounds();
    const auto [top, bottom] = _zone_drop_range(*zone);
    covers.push_back(
        {zone,
         {std::max(bx0, 1), std::min(bx1, MAP_X - 2), std::max(by0, 1), std::min(by1, MAP_Y - 2)},
         top,
         bottom,
         _zone_allows_water(zone)});
  }
  // Zones by their first column: a sweep over x keeps those that cover it.
  std::vector<std::size_t> by_start;
  for (std::size_t i = 0; i < covers.size(); ++i) {
    const auto& r = covers[i].rect;
    if (r[0] <= r[1] && r[2] <= r[3]) by_start.push_back(i);
  }
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return covers[a].rect[0] < covers[b].rect[0]; });
  // Which zone first gives each candidate: the zones' lists are laid end to end.
  std::vector<std::uint32_t> first_zone;
  std::vector<SpawnCandidate> out;
  std::vector<std::size_t> active;  // the zones covering column x, in zone order
  std::vector<std::size_t> covering;
  std::vector<char> top_passed;
  std::vector<std::pair<int, int>> runs;      // (first air, floor below it), top to bottom
  std::vector<std::pair<int, bool>> grounds;  // floor -> its zone-free test
  ScanPacer pacer;
  std::size_t started = 0;
  for (int x = 1; x <= MAP_X - 2 && (started < by_start.size() || !active.empty()); ++x) {
    std::erase_if(active, [&](std::size_t i) { return covers[i].rect[1] < x; });
    const std::size_t before = active.size();
    while (started < by_start.size() && covers[by_start[started]].rect[0] <= x)
      active.push_back(by_start[started++]);
    if (active.size() != before) std::sort(active.begin(), active.end());
    if (active.empty()) continue;
    for (int y = 1; y <= MAP_Y - 2; ++y) {
      covering.clear();
      for (std::size_t i : active)
        if (covers[i].rect[2] <= y && y <= covers[i].rect[3]) covering.push_back(i);
      if (covering.empty()) continue;
      pacer.step();
      const int surface = world_.get_height(x, y);
      // The top surface: its own tests once, the height range per zone.
      std::optional<bool> column_safe;
      top_passed.assign(covering.size(), 0);
      std::optional<std::size_t> top_zone;
      for (std::size_t k = 0; k < covering.size(); ++k) {
        if (!covers[covering[k]].zone->contains_surface_z(surface)) continue;
        if (!column_safe) column_safe = _safe_spawn_column(world_, x, y, nullptr, false);
        if (!*column_safe) break;
        top_passed[k] = 1;
        if (!top_zone) top_zone = covering[k];
      }
      if (top_zone) {
        out.push_back({x, y, std::nullopt});
        first_zone.push_back(static_cast<std::uint32_t>(*top_zone));
      }
      // The column's air runs, each with the floor under it.
      air_runs(world_, x, y, runs);
      grounds.clear();
      for (const auto& [air, floor] : runs) {
        std::optional<std::size_t> floor_zone;
        for (std::size_t k = 0; k < covering.size() && !floor_zone; ++k) {
          const Cover& c = covers[covering[k]];
          if (top_passed[k] && floor == surface) continue;
          if (!floor_reached(air, floor, c.top, c.bottom, c.water)) continue;
          auto known =
              std::find_if(grounds.begin(), grounds.end(), [&](const auto& g) { return g.first == floor; });
          if (known == grounds.end()) {
            grounds.emplace_back(floor, _spawn_floor_ground_is_safe(world_, x, y, floor));
            known = grounds.end() - 1;
          }
          if (known->second) floor_zone = covering[k];
        }
        if (!floor_zone) continue;
        out.push_back({x, y, floor});
        first_zone.push_back(static_cast<std::uint32_t>(*floor_zone));
      }
    }
  }
  // Zone by zone, each zone's candidates in scan order (a stable bucket sort).
  if (std::is_sorted(first_zone.begin(), first_zone.end())) return out;
  std::vector<std::size_t> start(covers.size() + 1, 0);
  for (std::uint32_t z : first_zone) ++start[z + 1U];
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<SpawnCandidate> ordered(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) ordered[start[first_zone[i]]++] = out[i];
  return ordered;
}

std::vector<SpawnCandidate> SpawnSearch::_zone_spawn_candidates(int team) const {
  const std::vector<MapZone>& zones = world_.map_metadata.team_spawn_zones(team);
  std::vector<const MapZone*> wet;
  for (const MapZone& zone : zones)
    if (_zone_allows_water(&zone)) wet.push_back(&zone);
  if (!wet.empty()) {
    auto out = zone_set_candidates(wet);
    if (!out.empty()) return out;
  }
  std::vector<const MapZone*> all;
  for (const MapZone& zone : zones) all.push_back(&zone);
  return zone_set_candidates(all);
}

std::vector<SpawnCandidate> SpawnSearch::_fallback_spawn_candidates(int team) const {
  const auto [x0, y0, x1, y1] = _spawn_region(team);
  std::vector<SpawnCandidate> safe;
  std::vector<SpawnCandidate> dry;
  ScanPacer pacer;
  for (int x = x0; x <= x1; x += 4)
    for (int y = y0; y <= y1; y += 4) {
      pacer.step();
      if (_safe_spawn_column(world_, x, y, nullptr, true)) safe.push_back({x, y, std::nullopt});
      if (in_map_columns(x, y) && world_.get_height(x, y) <= WATERPLANE) dry.push_back({x, y, std::nullopt});
    }
  return safe.empty() ? dry : safe;
}

const std::vector<SpawnCandidate>& SpawnSearch::_get_spawn_candidates(int team) {
  follow_map();
  std::vector<SpawnCandidate>& cached = _spawn_candidates[team];
  if (!cached.empty()) return cached;
  cached = _zone_spawn_candidates(team);
  const char* origin = "authored metadata";
  if (!cached.empty()) pristine_.insert(team);
  if (cached.empty()) {
    cached = _fallback_spawn_candidates(team);
    origin = "safe terrain fallback";
  }
  logger().info("TEAM{} has {} spawn columns from {}", team, cached.size(), origin);
  return cached;
}

std::optional<SpawnCandidate> SpawnSearch::_fallback_base_candidate(
    int team, const std::vector<SpawnCandidate>& candidates) const {
  const auto [x0, y0, x1, y1] = _spawn_region(team);
  const double cx = (x0 + x1) / 2.0;
  const double cy = (y0 + y1) / 2.0;
  std::optional<SpawnCandidate> best;
  double best_d = 0.0;
  for (const SpawnCandidate& c : candidates) {
    const double d = (c.x - cx) * (c.x - cx) + (c.y - cy) * (c.y - cy);
    if (!best || d < best_d || (d == best_d && (c.x < best->x || (c.x == best->x && c.y < best->y)))) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

std::optional<PlayerPosition> SpawnSearch::spawn_candidate_position(
    const SpawnCandidate& candidate, const std::vector<MapZone>* authored_zones) const {
  static const std::vector<MapZone> no_zones;
  const std::vector<MapZone>& zones = authored_zones ? *authored_zones : no_zones;
  if (candidate.floor) {
    for (const MapZone* zone : _zones_containing(zones, candidate.x, candidate.y))
      if (_safe_spawn_floor(world_, candidate.x, candidate.y, *candidate.floor, *zone))
        return spawn_position(candidate.x, candidate.y, *candidate.floor);
    return std::nullopt;
  }
  const MapZone* zone = _zone_at(zones, candidate.x, candidate.y);
  if (!_safe_spawn_column(world_, candidate.x, candidate.y, zone, zone == nullptr)) return std::nullopt;
  return spawn_position(candidate.x, candidate.y, world_.get_height(candidate.x, candidate.y));
}

// ---- spawn points -------------------------------------------------------------------

std::size_t SpawnSearch::draw_below(std::size_t n) {
  // Rejection keeps every one of the n equally likely.
  const std::uint64_t span = std::uint64_t{1} << 32;
  const std::uint64_t usable = span - span % n;
  for (;;) {
    const std::uint64_t value = next_u32();
    if (value < usable) return static_cast<std::size_t>(value % n);
  }
}

// The candidates are drawn in random order, each remaining one equally likely
// next, as a shuffle would give them, but without copying or shuffling the
// list: a spawn costs the candidates it revalidates. An unsafe one leaves the
// cached list for good (the list's order means nothing, so the last one takes
// its place).
std::optional<PlayerPosition> SpawnSearch::draw_spawn(int team) {
  std::vector<SpawnCandidate>& cached = _spawn_candidates[team];
  const std::vector<MapZone>& zones = world_.map_metadata.team_spawn_zones(team);
  const auto drop = [&](std::size_t i) {
    cached[i] = cached.back();
    cached.pop_back();
    pristine_.erase(team);
  };
  if (!zones.empty()) {
    while (!cached.empty()) {
      const std::size_t i = draw_below(cached.size());
      if (auto position = spawn_candidate_position(cached[i], &zones)) return position;
      drop(i);
    }
    return std::nullopt;
  }
  // Terrain candidates (a lattice of a bounded region) draw from a cluster
  // around the base candidate when there is one.
  std::vector<std::size_t> choices;
  if (const auto base = _fallback_base_candidate(team, cached)) {
    const std::size_t wanted = std::min<std::size_t>(8, cached.size());
    for (int radius = 24;; radius += 4) {
      choices.clear();
      for (std::size_t i = 0; i < cached.size(); ++i) {
        const int dx = cached[i].x - base->x;
        const int dy = cached[i].y - base->y;
        if (dx * dx + dy * dy <= radius * radius) choices.push_back(i);
      }
      if (choices.size() >= wanted || radius >= 64) break;
    }
  }
  if (choices.empty()) {
    choices.resize(cached.size());
    for (std::size_t i = 0; i < cached.size(); ++i) choices[i] = i;
  }
  std::vector<std::size_t> unsafe;
  std::optional<PlayerPosition> found;
  while (!choices.empty() && !found) {
    const std::size_t k = draw_below(choices.size());
    found = spawn_candidate_position(cached[choices[k]], &zones);
    if (!found) unsafe.push_back(choices[k]);
    choices[k] = choices.back();
    choices.pop_back();
  }
  // From the back, so that a moved one is never one still to drop.
  std::sort(unsafe.rbegin(), unsafe.rend());
  for (std::size_t i : unsafe) drop(i);
  return found;
}

PlayerPosition SpawnSearch::get_spawn_point(int team) {
  if (!world_.map) return {256.0, 256.0, 237 - SPAWN_STANDING_EYE};
  follow_map();
  const SpawnRect region = _spawn_region(team);
  const int x0 = region[0];
  const int y0 = region[1];
  const int x1 = region[2];
  const int y1 = region[3];
  const int cx = (x0 + x1) / 2;
  const int cy = (y0 + y1) / 2;
  if (team != TEAM1 && team != TEAM2) {
    const auto cell = world_.map->get_random_pos(x0, y0, x1, y1, [this] { return next_u32(); });
    if (cell)
      return {cell->x + 0.5, cell->y + 0.5,
              world_.get_height(cell->x, cell->y) - SPAWN_STANDING_EYE - SPAWN_DROP};
    return dry_ground_anchor(cx, cy);
  }

  if (!_get_spawn_candidates(team).empty()) {
    if (auto position = draw_spawn(team)) return *position;
  }

  const int reach = std::max(x1 - x0, y1 - y0);
  std::optional<PlayerPosition> ring;
  for (int r = 0; r <= reach && !ring; ++r) {
    visit_ring(cx, cy, r, [&](int x, int y) {
      if (x < x0 || x > x1 || y < y0 || y > y1) return false;
      ring = column_spawn(x, y);
      return ring.has_value();
    });
  }
  if (ring) return *ring;
  return dry_ground_anchor(cx, cy);
}

std::optional<PlayerPosition> SpawnSearch::_nearest_safe_spawn_point(double x, double y, int search) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (x < -search - 1 || x > MAP_X + search + 1 || y < -search - 1 || y > MAP_Y + search + 1)
    return std::nullopt;
  const int cx = static_cast<int>(std::floor(x));
  const int cy = static_cast<int>(std::floor(y));
  for (int r = 0; r <= search; ++r) {
    std::vector<std::array<double, 3>> ring;  // (squared distance, x, y)
    visit_ring(cx, cy, r, [&](int px, int py) {
      if (px >= 1 && px < MAP_X - 1 && py >= 1 && py < MAP_Y - 1) {
        const double dx = px + 0.5 - x;
        const double dy = py + 0.5 - y;
        ring.push_back({dx * dx + dy * dy, static_cast<double>(px), static_cast<double>(py)});
      }
      return false;
    });
    std::sort(ring.begin(), ring.end());
    for (const auto& [d, px, py] : ring)
      if (auto position = column_spawn(static_cast<int>(px), static_cast<int>(py))) return position;
  }
  return std::nullopt;
}

PlayerPosition SpawnSearch::sanitize_spawn_point(const PlayerPosition& position, int team, int local_search) {
  if (spawn_position_is_safe(world_, position, team)) return position;
  std::optional<PlayerPosition> result;
  if (std::isfinite(position[0]) && std::isfinite(position[1]))
    result = _nearest_safe_spawn_point(position[0], position[1], local_search);
  if (!result) result = get_spawn_point(team);
  logger().warning("Relocated invalid spawn on {} for team {}: {} -> {}",
                   world_.map_name.empty() ? std::string("<unloaded>") : world_.map_name, team,
                   position_repr(position), position_repr(*result));
  return *result;
}

// ---- anchors --------------------------------------------------------------------------

PlayerPosition SpawnSearch::team_base_anchor(int team) {
  follow_map();
  if (const auto it = _team_base_anchors.find(team); it != _team_base_anchors.end()) return it->second;
  const auto resolve = [&]() -> PlayerPosition {
    // A column's own tests run once however many bases cover it; a base
    // only adds its height range.
    std::vector<signed char> column_safe;
    const auto safe_column = [&](int x, int y) {
      if (column_safe.empty()) column_safe.assign(static_cast<std::size_t>(MAP_X) * MAP_Y, -1);
      signed char& known = column_safe[static_cast<std::size_t>(x) * MAP_Y + y];
      if (known < 0) known = _safe_spawn_column(world_, x, y, nullptr, false) ? 1 : 0;
      return known == 1;
    };
    for (const MapZone& zone : world_.map_metadata.team_base_zones(team)) {
      const auto [bx0, bx1, by0, by1] = zone.xy_bounds();
      std::optional<std::array<int, 2>> best;
      double best_d = 0.0;
      ScanPacer pacer;
      for (int x = std::max(bx0, 1); x <= std::min(bx1, MAP_X - 2); ++x)
        for (int y = std::max(by0, 1); y <= std::min(by1, MAP_Y - 2); ++y) {
          pacer.step();
          if (!zone.contains_surface_z(world_.get_height(x, y)) || !safe_column(x, y)) continue;
          const double d = (x - zone.x) * (x - zone.x) + (y - zone.y) * (y - zone.y);
          if (!best || d < best_d) {
            best = std::array<int, 2>{x, y};
            best_d = d;
          }
        }
      if (best) return dry_ground_anchor((*best)[0], (*best)[1]);
    }
    const std::vector<MapZone>& spawns = world_.map_metadata.team_spawn_zones(team);
    if (!spawns.empty()) {
      const MapZone& first = spawns.front();
      // The list the load just built serves while it is as built.
      std::vector<SpawnCandidate> rebuilt;
      if (!pristine_.contains(team)) rebuilt = _zone_spawn_candidates(team);
      const std::vector<SpawnCandidate>& all = pristine_.contains(team) ? _spawn_candidates[team] : rebuilt;
      // The nearest surface candidate, or the nearest of all when there is none.
      const bool any_surface =
          std::any_of(all.begin(), all.end(), [](const SpawnCandidate& c) { return !c.floor; });
      const SpawnCandidate* nearest = nullptr;
      double best_d = 0.0;
      for (const SpawnCandidate& c : all) {
        if (any_surface && c.floor) continue;
        const double d = (c.x - first.x) * (c.x - first.x) + (c.y - first.y) * (c.y - first.y);
        if (nearest == nullptr || d < best_d) {
          nearest = &c;
          best_d = d;
        }
      }
      if (nearest != nullptr) {
        if (nearest->floor && *nearest->floor <= WATERPLANE)
          return {nearest->x + 0.5, nearest->y + 0.5, *nearest->floor - SPAWN_STANDING_EYE};
        return dry_ground_anchor(nearest->x, nearest->y);
      }
    }
    const std::vector<SpawnCandidate>& candidates = _get_spawn_candidates(team);
    if (const auto base = _fallback_base_candidate(team, candidates))
      return dry_ground_anchor(base->x, base->y);
    return team == TEAM1 ? dry_ground_anchor(64, 256) : dry_ground_anchor(448, 256);
  };
  const PlayerPosition anchor = resolve();
  _team_base_anchors[team] = anchor;
  return anchor;
}

PlayerPosition SpawnSearch::dry_ground_anchor(double x, double y, int search) const {
  const PlayerPosition surface = dry_surface_anchor(x, y, search);
  return {surface[0], surface[1], surface[2] - SPAWN_STANDING_EYE};
}

PlayerPosition SpawnSearch::dry_surface_anchor(double x, double y, int search) const {
  const int sx = whole(x);
  const int sy = whole(y);
  std::optional<PlayerPosition> found;
  for (int r = 0; r <= search && !found; ++r) {
    visit_ring(sx, sy, r, [&](int px, int py) {
      if (!in_map_columns(px, py)) return false;
      const int s = world_.get_height(px, py);
      if (s > WATERPLANE) return false;
      found = PlayerPosition{px + 0.5, py + 0.5, static_cast<double>(s)};
      return true;
    });
  }
  if (found) return *found;
  return {x, y, static_cast<double>(world_.get_height(sx, sy))};
}

}  // namespace tf
