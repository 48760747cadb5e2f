#include "world/spawn_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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

// The cells of a rectangle in rings of growing Chebyshev distance around a
// centre, in visit_ring's order, one at a time, so that a walk can stop and
// go on at a later spawn.
class RingWalk {
 public:
  RingWalk(int cx, int cy, const SpawnRect& region, int reach)
      : cx_(cx),
        cy_(cy),
        x0_(region[0] - cx),
        y0_(region[1] - cy),
        x1_(region[2] - cx),
        y1_(region[3] - cy),
        // Rings past the region's farthest corner hold none of its cells.
        reach_(std::min(reach, std::max({std::abs(x0_), std::abs(x1_), std::abs(y0_), std::abs(y1_)}))) {
    start_ring();
  }

  std::optional<std::array<int, 2>> next() {
    while (r_ <= reach_) {
      if (dx_ > std::min(r_, x1_)) {
        ++r_;
        start_ring();
        continue;
      }
      // On the ring's two sides every dy, elsewhere only -r and r.
      const bool side = std::abs(dx_) == r_;
      if (side) dy_ = std::max(dy_, y0_);
      if (dy_ > std::min(r_, y1_)) {
        ++dx_;
        dy_ = -r_;
        continue;
      }
      const int dy = dy_;
      dy_ += side ? 1 : 2 * r_;
      if (dy < y0_) continue;
      return std::array<int, 2>{cx_ + dx_, cy_ + dy};
    }
    return std::nullopt;
  }

 private:
  void start_ring() {
    dx_ = std::max(-r_, x0_);
    dy_ = -r_;
  }

  int cx_, cy_, x0_, y0_, x1_, y1_, reach_;
  int r_ = 0;
  int dx_ = 0;
  int dy_ = 0;
};

// What a build may still spend, in units of about one column's tests; a
// load's build is not cut.
class Work {
 public:
  static Work unbounded() { return Work(0, false); }
  static Work of(std::int64_t units) { return Work(units, true); }
  bool spent() const { return bounded_ && left_ <= 0; }
  void spend(std::int64_t units) { left_ -= units; }

 private:
  Work(std::int64_t left, bool bounded) : left_(left), bounded_(bounded) {}
  std::int64_t left_;
  bool bounded_;
};

// Zone checks a column's tests are worth.
constexpr std::int64_t ZONE_CHECKS_PER_UNIT = 64;
// What testing one lower floor is worth (the ground around it and the air
// above it are read); a column of a map of many floors holds dozens.
constexpr std::int64_t GROUND_TEST_UNITS = 4;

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

// ---- the candidate list ------------------------------------------------------

namespace {

constexpr int WORD_COORD_BITS = 9;
constexpr SpawnCandidateList::Word WORD_COORD_MASK = (1U << WORD_COORD_BITS) - 1;
constexpr SpawnCandidateList::Word WORD_NO_FLOOR = 0xFF;
static_assert(MAP_X <= 1 << WORD_COORD_BITS && MAP_Y <= 1 << WORD_COORD_BITS && MAP_Z <= WORD_NO_FLOOR);

}  // namespace

SpawnCandidateList::SpawnCandidateList(std::initializer_list<SpawnCandidate> candidates) {
  for (const SpawnCandidate& candidate : candidates) push_back(candidate);
}

SpawnCandidateList::Word SpawnCandidateList::pack(const SpawnCandidate& candidate) {
  if (!in_map_columns(candidate.x, candidate.y) ||
      (candidate.floor && (*candidate.floor < 0 || *candidate.floor >= MAP_Z)))
    throw std::out_of_range("spawn candidate outside the map");
  const Word floor = candidate.floor ? static_cast<Word>(*candidate.floor) : WORD_NO_FLOOR;
  return static_cast<Word>(candidate.x) | static_cast<Word>(candidate.y) << WORD_COORD_BITS |
         floor << (2 * WORD_COORD_BITS);
}

SpawnCandidate SpawnCandidateList::unpack(Word word) {
  const Word floor = word >> (2 * WORD_COORD_BITS) & 0xFF;
  return {static_cast<int>(word & WORD_COORD_MASK),
          static_cast<int>(word >> WORD_COORD_BITS & WORD_COORD_MASK),
          floor == WORD_NO_FLOOR ? std::nullopt : std::optional<int>(static_cast<int>(floor))};
}

void SpawnCandidateList::remove_unordered(std::size_t i) {
  words_[i] = words_.back();
  words_.pop_back();
}

bool SpawnCandidateList::move_from(SpawnCandidateList& other, std::size_t most) {
  if (words_.empty()) {
    words_.swap(other.words_);
    other.release();
    return true;
  }
  for (; most > 0 && !other.words_.empty(); --most) {
    words_.push_back(other.words_.front());
    other.words_.pop_front();
  }
  return other.words_.empty();
}

void SpawnCandidateList::release() {
  std::deque<Word>().swap(words_);
}

SpawnSearch::SpawnSearch(const WorldManager& world, std::optional<std::uint64_t> seed)
    : world_(world), rng_(static_cast<std::int64_t>(seed ? *seed : std::random_device{}())) {}

SpawnSearch::~SpawnSearch() = default;

void SpawnSearch::reset() {
  // Emptied in place: a caller may hold a team's list while it reads it.
  for (auto& [team, list] : _spawn_candidates) list.release();
  _team_base_anchors.clear();
  pristine_.clear();
  team_work_.clear();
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

namespace {

// The candidates of a set of zones, each once: what the zones' own lists
// (_zone_candidates) would give one after the other with every repeat
// dropped, in the same order. Each column is scanned once however many zones
// cover it; its own tests run once, and what a zone changes (the surface's
// height range, the drop range, water) is checked per zone from them. The
// sweep runs x by x and may stop after any column and go on later.
class ZoneSweep {
 public:
  explicit ZoneSweep(std::vector<MapZone> zones) : zones_(std::move(zones)), given_(zones_.size()) {
    covers_.reserve(zones_.size());
    for (const MapZone& zone : zones_) {
      const auto [bx0, bx1, by0, by1] = zone.xy_bounds();
      const auto [top, bottom] = _zone_drop_range(zone);
      covers_.push_back(
          {{std::max(bx0, 1), std::min(bx1, MAP_X - 2), std::max(by0, 1), std::min(by1, MAP_Y - 2)},
           top,
           bottom,
           _zone_allows_water(&zone)});
    }
    // Zones by their first column: the sweep over x keeps those that cover it.
    for (std::size_t i = 0; i < covers_.size(); ++i) {
      const auto& r = covers_[i].rect;
      if (r[0] <= r[1] && r[2] <= r[3]) by_start_.push_back(i);
    }
    std::stable_sort(by_start_.begin(), by_start_.end(),
                     [&](std::size_t a, std::size_t b) { return covers_[a].rect[0] < covers_[b].rect[0]; });
  }
  ZoneSweep(const ZoneSweep&) = delete;
  ZoneSweep& operator=(const ZoneSweep&) = delete;

  // Sweeps until the candidates are all found and in order (true) or the
  // work is spent (false).
  bool run(const WorldManager& world, Work& work) {
    ScanPacer pacer;
    // What is known of the air holds for one terrain.
    if (air_version_ != world.topology_version) {
      air_.forget();
      air_version_ = world.topology_version;
    }
    while (!swept_) {
      if (y_ == 0 && !start_line()) continue;
      for (; y_ <= MAP_Y - 2; ++y_) {
        if (work.spent()) return false;
        covering_.clear();
        for (std::size_t i : active_)
          if (covers_[i].rect[2] <= y_ && y_ <= covers_[i].rect[3]) covering_.push_back(i);
        work.spend(1 + static_cast<std::int64_t>(active_.size()) / ZONE_CHECKS_PER_UNIT);
        if (covering_.empty()) continue;
        pacer.step();
        work.spend(GROUND_TEST_UNITS * scan_column(world, x_, y_, pacer));
      }
      y_ = 0;
      ++x_;
    }
    air_.forget();
    return order(work);
  }

  SpawnCandidateList take() { return std::move(ordered_); }

 private:
  struct Cover {
    std::array<int, 4> rect;  // x0, x1, y0, y1, cut to the columns a body may use
    int top;                  // the drop range
    int bottom;
    bool water;
  };

  // Brings the zones covering column line x_ in; false when the line has
  // none (x_ moved on, or the sweep ended).
  bool start_line() {
    if (x_ > MAP_X - 2 || (started_ >= by_start_.size() && active_.empty())) {
      swept_ = true;
      return false;
    }
    std::erase_if(active_, [&](std::size_t i) { return covers_[i].rect[1] < x_; });
    const std::size_t before = active_.size();
    while (started_ < by_start_.size() && covers_[by_start_[started_]].rect[0] <= x_)
      active_.push_back(by_start_[started_++]);
    if (active_.size() != before) std::sort(active_.begin(), active_.end());
    if (active_.empty()) {
      // No zone covers the lines up to the next one's first.
      x_ = started_ < by_start_.size() ? std::max(x_ + 1, covers_[by_start_[started_]].rect[0]) : MAP_X;
      return false;
    }
    y_ = 1;
    return true;
  }

  // Keeps the column's candidates; returns the lower floors it tested.
  int scan_column(const WorldManager& world, int x, int y, ScanPacer& pacer) {
    const int surface = world.get_height(x, y);
    // The top surface: its own tests once, the height range per zone.
    std::optional<bool> column_safe;
    top_passed_.assign(covering_.size(), 0);
    std::optional<std::size_t> top_zone;
    for (std::size_t k = 0; k < covering_.size(); ++k) {
      if (!zones_[covering_[k]].contains_surface_z(surface)) continue;
      if (!column_safe) column_safe = _safe_spawn_column(world, x, y, nullptr, false);
      if (!*column_safe) break;
      top_passed_[k] = 1;
      if (!top_zone) top_zone = covering_[k];
    }
    if (top_zone) keep({x, y, std::nullopt}, *top_zone);
    // The column's air runs, each with the floor under it.
    air_runs(world, x, y, runs_);
    grounds_.clear();
    for (const auto& [air, floor] : runs_) {
      std::optional<std::size_t> floor_zone;
      for (std::size_t k = 0; k < covering_.size() && !floor_zone; ++k) {
        const Cover& c = covers_[covering_[k]];
        if (top_passed_[k] && floor == surface) continue;
        if (!floor_reached(air, floor, c.top, c.bottom, c.water)) continue;
        auto known =
            std::find_if(grounds_.begin(), grounds_.end(), [&](const auto& g) { return g.first == floor; });
        if (known == grounds_.end()) {
          pacer.step();
          grounds_.emplace_back(floor, _spawn_floor_ground_is_safe(world, x, y, floor, &air_));
          known = grounds_.end() - 1;
        }
        if (known->second) floor_zone = covering_[k];
      }
      if (floor_zone) keep({x, y, floor}, *floor_zone);
    }
    return static_cast<int>(grounds_.size());
  }

  // A candidate the zone `zone` gives first, after that zone's others.
  void keep(const SpawnCandidate& candidate, std::size_t zone) {
    std::unique_ptr<SpawnCandidateList>& given = given_[zone];
    if (!given) given = std::make_unique<SpawnCandidateList>();
    given->push_back(candidate);
  }

  // Zone by zone, each zone's candidates in scan order. The first zone's
  // list becomes the whole list as it stands (one zone gives everything on
  // most maps); the others' follow it a few at a time.
  bool order(Work& work) {
    // A column's tests are worth about this many moves.
    constexpr std::size_t MOVES_PER_UNIT = 16;
    for (; zone_ < given_.size(); ++zone_) {
      std::unique_ptr<SpawnCandidateList>& given = given_[zone_];
      if (!given) continue;
      for (;;) {
        if (work.spent()) return false;
        work.spend(1);
        if (ordered_.move_from(*given, MOVES_PER_UNIT)) break;
      }
      given.reset();
    }
    return true;
  }

  std::vector<MapZone> zones_;
  std::vector<Cover> covers_;
  std::vector<std::size_t> by_start_;
  std::size_t started_ = 0;
  std::vector<std::size_t> active_;  // the zones covering line x_, in zone order
  int x_ = 1;
  int y_ = 0;  // 0: line x_ not started
  bool swept_ = false;
  // Each zone's candidates in scan order: those it gives first.
  std::vector<std::unique_ptr<SpawnCandidateList>> given_;
  std::size_t zone_ = 0;  // the next zone whose candidates are put in order
  SpawnCandidateList ordered_;
  // One column's scratch.
  std::vector<std::size_t> covering_;
  std::vector<char> top_passed_;
  std::vector<std::pair<int, int>> runs_;      // (first air, floor below it), top to bottom
  std::vector<std::pair<int, bool>> grounds_;  // floor -> its zone-free test
  AirMemo air_;
  std::uint64_t air_version_ = 0;
};

// The fallback lattice of a region: every fourth column whose column passes
// the column test with roof rejection or, when none does, whose top surface
// is dry. It may stop after any column and go on later.
class LatticeScan {
 public:
  explicit LatticeScan(const SpawnRect& region) : region_(region), x_(region[0]), y_(region[1]) {}

  bool run(const WorldManager& world, Work& work) {
    const auto [x0, y0, x1, y1] = region_;
    ScanPacer pacer;
    for (; x_ <= x1; x_ += 4, y_ = y0)
      for (; y_ <= y1; y_ += 4) {
        if (work.spent()) return false;
        work.spend(2);  // the roof test reads 16 more columns
        pacer.step();
        if (_safe_spawn_column(world, x_, y_, nullptr, true)) safe_.push_back({x_, y_, std::nullopt});
        if (in_map_columns(x_, y_) && world.get_height(x_, y_) <= WATERPLANE)
          dry_.push_back({x_, y_, std::nullopt});
      }
    return true;
  }

  SpawnCandidateList take() { return safe_.empty() ? std::move(dry_) : std::move(safe_); }

 private:
  SpawnRect region_;
  int x_;
  int y_;
  SpawnCandidateList safe_;
  SpawnCandidateList dry_;
};

}  // namespace

// A team's candidates: the zones' (those that admit water first), else the
// fallback lattice's. A load builds them at once; built again in play, the
// build goes on from spawn to spawn with a slice of work each.
class SpawnSearch::CandidateBuild {
 public:
  CandidateBuild(const WorldManager& world, int team, const SpawnRect& region, bool with_fallback)
      : version(world.topology_version), region_(region), with_fallback_(with_fallback) {
    const std::vector<MapZone>& zones = world.map_metadata.team_spawn_zones(team);
    std::vector<MapZone> wet;
    for (const MapZone& zone : zones)
      if (_zone_allows_water(&zone)) wet.push_back(zone);
    if (!wet.empty()) {
      all_zones_ = zones;
      sweep_.emplace(std::move(wet));
    } else {
      sweep_.emplace(zones);
    }
  }

  // True when the candidates are ready in `result`.
  bool run(const WorldManager& world, Work& work) {
    while (!done_) {
      if (sweep_) {
        if (!sweep_->run(world, work)) return false;
        result = sweep_->take();
        sweep_.reset();
        if (!result.empty()) {
          from_zones = true;
          done_ = true;
        } else if (all_zones_) {
          // The zones that admit water gave nothing: all of them.
          sweep_.emplace(std::move(*all_zones_));
          all_zones_.reset();
        } else {
          zones_empty = true;
          if (with_fallback_) {
            lattice_.emplace(region_);
          } else {
            done_ = true;
          }
        }
        continue;
      }
      if (!lattice_->run(world, work)) return false;
      result = lattice_->take();
      done_ = true;
    }
    return true;
  }

  const std::uint64_t version;  // the terrain the build began on
  SpawnCandidateList result;
  bool from_zones = false;
  bool zones_empty = false;

 private:
  SpawnRect region_;
  bool with_fallback_;
  bool done_ = false;
  std::optional<std::vector<MapZone>> all_zones_;
  std::optional<ZoneSweep> sweep_;
  std::optional<LatticeScan> lattice_;
};

struct SpawnSearch::TeamWork {
  std::optional<CandidateBuild> build;
  // The terrain the last finished build read, and the last one whose zones
  // gave nothing.
  std::optional<std::uint64_t> built_version;
  std::optional<std::uint64_t> zones_empty_version;
  // The ring search beyond the cells nearest the middle: a walk goes on
  // where the last spawn stopped until it finds a column or reaches the
  // region's end; once the terrain changed, a new walk starts, and the
  // column the last one found stands until the new one gets there.
  struct Ring {
    SpawnRect region{};
    std::optional<RingWalk> walk;
    std::uint64_t walk_version = 0;  // the terrain the walk began on
    bool walk_ended = false;
    std::optional<std::array<int, 2>> found;
  } ring;
};

SpawnSearch::TeamWork& SpawnSearch::team_work(int team) {
  std::unique_ptr<TeamWork>& work = team_work_[team];
  if (!work) work = std::make_unique<TeamWork>();
  return *work;
}

bool SpawnSearch::zones_known_empty(int team) const {
  const auto it = team_work_.find(team);
  return it != team_work_.end() && it->second->zones_empty_version == world_.topology_version;
}

SpawnCandidateList SpawnSearch::_zone_spawn_candidates(int team) const {
  CandidateBuild build(world_, team, _spawn_region(team), false);
  Work work = Work::unbounded();
  build.run(world_, work);
  return std::move(build.result);
}

SpawnCandidateList SpawnSearch::_fallback_spawn_candidates(int team) const {
  LatticeScan scan(_spawn_region(team));
  Work work = Work::unbounded();
  scan.run(world_, work);
  return scan.take();
}

const SpawnCandidateList& SpawnSearch::_get_spawn_candidates(int team) {
  follow_map();
  SpawnCandidateList& cached = _spawn_candidates[team];
  if (!cached.empty()) return cached;
  TeamWork& work = team_work(team);
  if (!work.build) {
    // The terrain the last build read would give the same list again: an
    // emptied list waits for a change.
    if (work.built_version == world_.topology_version) return cached;
    work.build.emplace(world_, team, _spawn_region(team), true);
  }
  // The map's first build runs whole (a load makes it); later ones run on
  // the gameplay thread, a slice at each request.
  Work budget = work.built_version ? Work::of(SPAWN_BUILD_WORK) : Work::unbounded();
  if (!work.build->run(world_, budget)) return cached;
  CandidateBuild& built = *work.build;
  cached = std::move(built.result);
  work.built_version = built.version;
  if (built.zones_empty) work.zones_empty_version = built.version;
  if (built.from_zones) pristine_.insert(team);
  const char* origin = built.from_zones ? "authored metadata" : "safe terrain fallback";
  work.build.reset();
  logger().info("TEAM{} has {} spawn columns from {}", team, cached.size(), origin);
  return cached;
}

std::optional<SpawnCandidate> SpawnSearch::_fallback_base_candidate(
    int team, const SpawnCandidateList& candidates) const {
  const auto [x0, y0, x1, y1] = _spawn_region(team);
  const double cx = (x0 + x1) / 2.0;
  const double cy = (y0 + y1) / 2.0;
  std::optional<SpawnCandidate> best;
  double best_d = 0.0;
  for (const SpawnCandidate c : candidates) {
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
// list: a spawn costs the candidates it revalidates, at most MAX_SPAWN_DRAWS.
// An unsafe one leaves the cached list for good (the list's order means
// nothing, so the last one takes its place).
std::optional<PlayerPosition> SpawnSearch::draw_spawn(int team) {
  SpawnCandidateList& cached = _spawn_candidates[team];
  const std::vector<MapZone>& zones = world_.map_metadata.team_spawn_zones(team);
  const auto drop = [&](std::size_t i) {
    cached.remove_unordered(i);
    pristine_.erase(team);
  };
  if (!zones.empty()) {
    for (std::size_t draws = 0; draws < MAX_SPAWN_DRAWS && !cached.empty(); ++draws) {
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
        const SpawnCandidate c = cached[i];
        const int dx = c.x - base->x;
        const int dy = c.y - base->y;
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
  while (!choices.empty() && !found && unsafe.size() < MAX_SPAWN_DRAWS) {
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
  if (auto ring = ring_spawn(team, region)) return *ring;
  return dry_ground_anchor(cx, cy);
}

// The first column of the region, in rings around its middle, that passes
// the column test. The nearest cells are tested at every spawn; a walk over
// the rest goes on from spawn to spawn, so that a spawn tests a bounded
// number of columns and, while the terrain stays as it is, the walk ends on
// the column a whole walk would give.
std::optional<PlayerPosition> SpawnSearch::ring_spawn(int team, const SpawnRect& region) {
  const int cx = (region[0] + region[2]) / 2;
  const int cy = (region[1] + region[3]) / 2;
  RingWalk near(cx, cy, region, std::max(region[2] - region[0], region[3] - region[1]));
  for (int i = 0; i < RING_NEAR_TESTS; ++i) {
    const auto cell = near.next();
    if (!cell) return std::nullopt;  // the region is all tested
    if (auto position = column_spawn((*cell)[0], (*cell)[1])) return position;
  }
  TeamWork::Ring& ring = team_work(team).ring;
  const std::uint64_t version = world_.topology_version;
  const bool fresh = !ring.walk || ring.region != region;
  if (fresh) ring.found.reset();
  if (fresh || (ring.walk_ended && ring.walk_version != version)) {
    ring.region = region;
    ring.walk = near;
    ring.walk_version = version;
    ring.walk_ended = false;
  }
  for (int i = 0; i < RING_FAR_TESTS && !ring.walk_ended; ++i) {
    const auto cell = ring.walk->next();
    ring.walk_ended = !cell;
    if (!cell) {
      ring.found.reset();
      break;
    }
    if (auto position = column_spawn((*cell)[0], (*cell)[1])) {
      ring.walk_ended = true;
      ring.found = cell;
      return position;
    }
  }
  // The walk has not got this far yet: the column the last one found.
  if (ring.found) return column_spawn((*ring.found)[0], (*ring.found)[1]);
  return std::nullopt;
}

std::optional<PlayerPosition> SpawnSearch::_nearest_safe_spawn_point(double x, double y, int search) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (x < -search - 1 || x > MAP_X + search + 1 || y < -search - 1 || y > MAP_Y + search + 1)
    return std::nullopt;
  const int cx = static_cast<int>(std::floor(x));
  const int cy = static_cast<int>(std::floor(y));
  // The nearest safe column of the first ring that has one, ties to the
  // lower x, then the lower y. Only safe columns are weighed, so a ring of
  // unsafe ones (a sea) costs its column tests and nothing more.
  for (int r = 0; r <= search; ++r) {
    std::optional<std::tuple<double, int, int>> best;  // (squared distance, x, y)
    std::optional<PlayerPosition> found;
    visit_ring(cx, cy, r, [&](int px, int py) {
      if (px < 1 || px >= MAP_X - 1 || py < 1 || py >= MAP_Y - 1) return false;
      auto position = column_spawn(px, py);
      if (!position) return false;
      const double dx = px + 0.5 - x;
      const double dy = py + 0.5 - y;
      const std::tuple<double, int, int> key{dx * dx + dy * dy, px, py};
      if (!best || key < *best) {
        best = key;
        found = position;
      }
      return false;
    });
    if (found) return found;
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
                   world_.map_name.empty() ? std::string("<unloaded>") : escape_control(world_.map_name),
                   team, position_repr(position), position_repr(*result));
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
      // The list the load just built serves while it is as built, and
      // zones that gave nothing on this terrain give nothing again.
      SpawnCandidateList rebuilt;
      if (!pristine_.contains(team) && !zones_known_empty(team)) rebuilt = _zone_spawn_candidates(team);
      const SpawnCandidateList& all = pristine_.contains(team) ? _spawn_candidates[team] : rebuilt;
      // The nearest surface candidate, or the nearest of all when there is none.
      const bool any_surface =
          std::any_of(all.begin(), all.end(), [](const SpawnCandidate& c) { return !c.floor; });
      std::optional<SpawnCandidate> nearest;
      double best_d = 0.0;
      for (const SpawnCandidate c : all) {
        if (any_surface && c.floor) continue;
        const double d = (c.x - first.x) * (c.x - first.x) + (c.y - first.y) * (c.y - first.y);
        if (!nearest || d < best_d) {
          nearest = c;
          best_d = d;
        }
      }
      if (nearest) {
        if (nearest->floor && *nearest->floor <= WATERPLANE)
          return {nearest->x + 0.5, nearest->y + 0.5, *nearest->floor - SPAWN_STANDING_EYE};
        return dry_ground_anchor(nearest->x, nearest->y);
      }
    }
    const SpawnCandidateList& candidates = _get_spawn_candidates(team);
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
