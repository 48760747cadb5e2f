/*
 * Picks a dry, level high spot near the survivors and keeps it current. RefugeElection walks a
 * grid of columns around the survivors' centre and scores those that pass its tests;
 * SurvivorRefugeKeeper runs it in time slices and decides when a new spot is needed.
 * RefugeRegionSource reads region labels on a detached thread and gets them back through a
 * mutex-guarded Load. Labels reach the election only through the RefugeRound given to the keeper.
 * Smaller z is higher throughout, so height comparisons look reversed.
 */
#include "bots/runtime/bot_refuge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "base/clock.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "bots/nav/navigation_atlas.h"
#include "bots/nav/navigation_cache.h"

namespace tf::bots {
namespace {

Logger& refuge_log() {
  static Logger& logger = get_logger("bots.refuge");
  return logger;
}

// Offsets roughly on a circle: the straight ones are 4 blocks out, the diagonals about 4.2.
constexpr std::array<std::pair<int, int>, 8> RING = {
    {{4, 0}, {-4, 0}, {0, 4}, {0, -4}, {3, 3}, {3, -3}, {-3, 3}, {-3, -3}}};
constexpr std::array<std::pair<int, int>, 8> WIDE_RING = {
    {{8, 0}, {-8, 0}, {0, 8}, {0, -8}, {6, 6}, {6, -6}, {-6, 6}, {-6, -6}}};

double planar(double ax, double ay, double bx, double by) {
  return std::hypot(ax - bx, ay - by);
}

// The multiple of `step` at or below `value`.
int floor_to_step(int value, int step) {
  // Integer division truncates toward zero, so negatives are rounded by hand: -5 with step 4 gives
  // -(8 / 4) = -2, hence -8.
  const int q = value >= 0 ? value / step : -((-value + step - 1) / step);
  return q * step;
}

}  // namespace

// ------------------------------------------------------------------ election

RefugeElection::RefugeElection(SurfaceFunction surface_z, std::vector<Vector3> survivors,
                               std::vector<Vector3> zombies, std::vector<Vector3> exclude, RegionFunction region_of,
                               RefugeElectionOptions options)
    : surface_z_(std::move(surface_z)),
      exclude_(std::move(exclude)),
      region_of_(std::move(region_of)),
      options_(options) {
  // A step of zero or less would keep the cursor loops from advancing.
  options_.step = std::max(1, options_.step);
  if (survivors.empty()) {
    done_ = true;
    return;
  }
  for (const Vector3& s : survivors) {
    centre_x_ += s.x;
    centre_y_ += s.y;
  }
  centre_x_ /= static_cast<double>(survivors.size());
  centre_y_ /= static_cast<double>(survivors.size());
  if (region_of_) {
    for (const Vector3& s : survivors) {
      // If no survivor stands in a labelled column, the list stays empty and examine() skips its
      // region test.
      const std::uint32_t label = region_of_(static_cast<int>(s.x), static_cast<int>(s.y));
      if (label != 0 && std::find(allowed_regions_.begin(), allowed_regions_.end(), label) == allowed_regions_.end())
        allowed_regions_.push_back(label);
    }
  }
  if (!zombies.empty()) {
    double zx = 0.0, zy = 0.0;
    for (const Vector3& z : zombies) {
      zx += z.x;
      zy += z.y;
    }
    zombie_centre_ = std::make_pair(zx / static_cast<double>(zombies.size()), zy / static_cast<double>(zombies.size()));
    from_survivors_ = planar(centre_x_, centre_y_, zombie_centre_->first, zombie_centre_->second);
  }
  // Snapping the start to a multiple of the step keeps candidates on a fixed grid as the survivors
  // move: with radius 56 and step 4, centres 100.7 and 102.3 both start at 44.
  x_begin_ = floor_to_step(static_cast<int>(centre_x_ - options_.search_radius), options_.step);
  x_end_ = static_cast<int>(centre_x_ + options_.search_radius);
  y_begin_ = floor_to_step(static_cast<int>(centre_y_ - options_.search_radius), options_.step);
  y_end_ = static_cast<int>(centre_y_ + options_.search_radius);
  gx_ = x_begin_;
  gy_ = y_begin_;
}

// Moves the cursor to the next counted column and leaves it pending; false
// after the last column.
bool RefugeElection::advance_cursor() {
  // gy_ is reset only when gx_ advances, so a later call resumes in the middle of a row.
  for (; gx_ <= x_end_; gx_ += options_.step, gy_ = y_begin_) {
    for (; gy_ <= y_end_; gy_ += options_.step) {
      const int gx = gx_, gy = gy_;
      // The margin covers the one-block flatness patch but not the rings, which reach 8 blocks
      // out; surface_z_ therefore has to answer for columns beyond the map edge too.
      if (gx < 2 || gx >= REFUGE_MAP_SIZE - 2 || gy < 2 || gy >= REFUGE_MAP_SIZE - 2) continue;
      if (planar(gx, gy, centre_x_, centre_y_) > options_.search_radius) continue;
      pending_ = std::make_pair(gx, gy);
      // The return skips the loop's own increment; without this the same column would be handed
      // out again.
      gy_ += options_.step;
      return true;
    }
  }
  return false;
}

bool RefugeElection::step() {
  if (done_) return true;
  // Each step examines the column found by the previous step and then looks for the next, so the
  // first step only finds one.
  if (pending_) {
    const auto [gx, gy] = *pending_;
    pending_.reset();
    examine(gx, gy);
  }
  if (!advance_cursor()) {
    done_ = true;
    return true;
  }
  // The column just found is over the limit and is dropped unexamined: with a limit of 1200,
  // finding the 1201st ends the election.
  if (++counted_ > options_.max_candidates) {
    pending_.reset();
    done_ = true;
    return true;
  }
  // The counted column is examined at the next step: control goes back first.
  return false;
}

// Tests run from cheap to costly, with distance and label checks before any height query. A
// candidate that passes them all is scored and replaces the best so far only if it beats it.
void RefugeElection::examine(int gx, int gy) {
  // Measured from the spot this column would give, so that a new refuge
  // lies at least 12 blocks from every excluded one.
  for (const Vector3& spot : exclude_)
    if (planar(gx + 0.5, gy + 0.5, spot.x, spot.y) < REFUGE_EXCLUDE_RADIUS) return;
  // region_of_ needs no check of its own, since allowed_regions_ is filled only when it is set.
  if (!allowed_regions_.empty() &&
      std::find(allowed_regions_.begin(), allowed_regions_.end(), region_of_(gx, gy)) == allowed_regions_.end())
    return;
  const int top = surface_z_(gx, gy);
  if (top >= REFUGE_WATER_SURFACE_Z) return;
  std::array<int, 8> ring{};
  for (std::size_t i = 0; i < RING.size(); ++i) {
    ring[i] = surface_z_(gx + RING[i].first, gy + RING[i].second);
    // One wet column in the near ring rejects the candidate, whereas wet columns in the wide ring
    // are merely left out of the mean.
    if (ring[i] >= REFUGE_WATER_SURFACE_Z) return;
  }
  int highest = top, lowest = top;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int z = surface_z_(gx + dx, gy + dy);
      highest = std::min(highest, z);
      lowest = std::max(lowest, z);
    }
  }
  // The 3x3 patch may differ by one block at most: 200 and 201 pass, 200 and 202 do not.
  if (lowest - highest > 1) return;
  // The top must be at least as high as the highest near ring column; equal height passes.
  if (top > *std::min_element(ring.begin(), ring.end())) return;
  double wide_sum = 0.0;
  int wide_count = 0;
  for (const auto& [dx, dy] : WIDE_RING) {
    const int z = surface_z_(gx + dx, gy + dy);
    if (z < REFUGE_WATER_SURFACE_Z) {
      wide_sum += z;
      ++wide_count;
    }
  }
  double ring_sum = 0.0;
  for (const int z : ring) ring_sum += z;
  const double ring_mean = ring_sum / static_cast<double>(ring.size());
  // With no dry column in the wide ring, its mean falls back to the top and adds no advantage.
  const double wide_mean = wide_count > 0 ? wide_sum / wide_count : static_cast<double>(top);
  const double advantage = std::max(ring_mean - top, wide_mean - top);
  // Height dominates: top 200, ring mean 204 and wide mean 206 give an advantage of 6, worth 18
  // points, and lying 10 blocks from the centre costs 0.6, leaving 17.4. Advantage beyond 12
  // blocks earns nothing more.
  double score = 3.0 * std::min(advantage, 12.0) - 0.06 * planar(gx, gy, centre_x_, centre_y_);
  if (zombie_centre_) {
    // Positive when the column is farther from the zombies' centre than the survivors' centre is.
    // The clamp limits this term to 1.6 points either way.
    const double away = planar(gx, gy, zombie_centre_->first, zombie_centre_->second) - from_survivors_;
    score += 0.04 * std::clamp(away, -40.0, 40.0);
  }
  // The strict comparison lets the earliest column in cursor order win a tie.
  if (!best_score_ || score > *best_score_) {
    best_score_ = score;
    // The spot is the middle of the column at player height: a top of 200 gives z 197.75.
    best_ = Vector3{gx + 0.5, gy + 0.5, top - REFUGE_PLAYER_ABOVE_SURFACE};
  }
}

std::optional<Vector3> elect_refuge(SurfaceFunction surface_z, std::vector<Vector3> survivors,
                                    std::vector<Vector3> zombies, std::vector<Vector3> exclude,
                                    RegionFunction region_of, RefugeElectionOptions options) {
  RefugeElection job(std::move(surface_z), std::move(survivors), std::move(zombies), std::move(exclude),
                     std::move(region_of), options);
  while (!job.step()) {
  }
  return job.result();
}

bool refuge_breached(const Vector3& refuge, const std::vector<Vector3>& zombies, double radius,
                     double height_tolerance) {
  // Both distances must hold, so a zombie far below the top does not count. With the default
  // tolerance and a refuge at z 197.75, a zombie at 200 breaches it and one at 201 does not.
  return std::any_of(zombies.begin(), zombies.end(), [&](const Vector3& z) {
    return planar(z.x, z.y, refuge.x, refuge.y) <= radius && std::abs(z.z - refuge.z) <= height_tolerance;
  });
}

// ------------------------------------------------------------------ region labels

struct RefugeRegionSource::Load {
  // The mutex guards both other fields. The loading thread and the source each hold a shared
  // pointer, so a load dropped by the source still has somewhere to write.
  std::mutex mutex;
  bool done = false;
  RegionFunction result;
};

RegionFunction RefugeRegionSource::load(const std::vector<std::uint8_t>& raw_map, const std::string& map_directory,
                                        const std::string& map_name) {
  try {
    const Bytes data = read_cache_file(cache_path(map_directory, map_name));
    const Digest128 digest = source_digest(raw_map);
    auto atlas = std::make_shared<const NavigationAtlas>(NavigationAtlas::from_cache_bytes(data, digest));
    // The returned function shares ownership of the atlas, so it and its copies stay usable after
    // this call. Columns outside the atlas get label 0.
    return [atlas](int x, int y) -> std::uint32_t {
      if (x < 0 || y < 0 || x >= atlas->width || y >= atlas->height) return 0;
      return atlas->regions[static_cast<std::size_t>(y) * static_cast<std::size_t>(atlas->width) +
                            static_cast<std::size_t>(x)];
    };
  } catch (const std::exception& error) {
    refuge_log().debug("refuge region lookup unavailable for {}: {}", escape_control(map_name), error.what());
    return {};
  }
}

RegionFunction RefugeRegionSource::lookup(const MapInputs& inputs) {
  const auto key = std::make_pair(inputs.map_name, inputs.map_crc);
  if (key_ != key) {
    // A load started for another map is left to finish on its own and ignored.
    key_ = key;
    result_.reset();
    load_.reset();
  }
  // An engaged result_ may hold an empty function, meaning that this map has no labels; a failed
  // load is therefore not retried until the key changes.
  if (result_) return *result_;
  if (load_) {
    // Held past the guard: once load_ lets go, this may be the last owner,
    // and the mutex must outlive its unlock.
    const std::shared_ptr<Load> load = load_;
    {
      std::lock_guard lock(load->mutex);
      if (!load->done) return {};
      result_ = std::move(load->result);
    }
    load_.reset();
    return *result_;
  }
  if (!inputs.raw_map || inputs.map_directory.empty() || inputs.map_name.empty()) {
    result_ = RegionFunction{};
    return {};
  }
  auto load = std::make_shared<Load>();
  try {
    std::thread thread = start_outliving_thread(
        "bot refuge regions",
        [load, raw = *inputs.raw_map, directory = inputs.map_directory, name = inputs.map_name] {
#if defined(__linux__)
          pthread_setname_np(pthread_self(), "BotRefugeRegions");
#endif
          // The file work is done before the lock is taken, so a poll waits only for the short
          // hand-over.
          RegionFunction result = RefugeRegionSource::load(raw, directory, name);
          std::lock_guard lock(load->mutex);
          load->result = std::move(result);
          load->done = true;
        });
    thread.detach();
    // Set only once the thread has started; if the start throws, the key is settled without labels
    // instead.
    load_ = std::move(load);
  } catch (const std::exception& error) {
    refuge_log().debug("refuge region lookup unavailable: {}", error.what());
    result_ = RegionFunction{};
  }
  return {};
}

// ------------------------------------------------------------------ the keeper

void SurvivorRefugeKeeper::forget() {
  current_.reset();
  history_.clear();
  job_.reset();
}

std::optional<PublishedRefuge> SurvivorRefugeKeeper::update(const RefugeRound& round, double now) {
  const auto epoch = std::make_pair(round.mode_identity, round.map_name);
  // Generations restart at 1 after this, because the next election finds no current refuge to
  // count from.
  if (epoch_ != epoch || round.waiting) {
    epoch_ = epoch;
    forget();
  }
  // Leaves the refuge and any job in place, but the job makes no progress until the round is
  // contested.
  if (!round.contested) return std::nullopt;
  if (round.survivors.empty()) {
    current_.reset();
    job_.reset();
    return std::nullopt;
  }
  // Once an entry expires, its surroundings can be elected again.
  std::erase_if(history_, [&](const auto& entry) { return now - entry.second > HISTORY_SECONDS; });

  std::string reason;
  if (!current_) {
    reason = "elect";
  } else if (refuge_breached(current_->position, round.zombies)) {
    reason = "breached";
  } else if (now - current_->elected_at > UNREACHED_SECONDS &&
             std::none_of(round.survivors.begin(), round.survivors.end(), [&](const Vector3& s) {
               return planar(s.x, s.y, current_->position.x, current_->position.y) <= REACHED_RADIUS;
             })) {
    reason = "unreached";
  }
  // A running job is never replaced by a second one; it keeps the survivors, zombies and
  // exclusions it was started with.
  if (!reason.empty() && !job_) {
    std::vector<Vector3> exclude;
    for (const auto& entry : history_) exclude.push_back(entry.first);
    if (reason != "elect") {
      // A refuge given up as breached or unreached is excluded at once and also remembered for
      // later elections.
      exclude.push_back(current_->position);
      history_.emplace_back(current_->position, now);
    }
    if (round.surface_z) {
      auto job = std::make_unique<Job>();
      job->reason = reason;
      // Replacing refuge 3 yields generation 4; a first election starts from 0 and yields 1.
      job->start_generation = current_ ? current_->generation : 0;
      job->election = std::make_unique<RefugeElection>(round.surface_z, round.survivors, round.zombies,
                                                       std::move(exclude), round.region_of);
      job_ = std::move(job);
    } else if (reason != "elect") {
      // Without a height query no replacement can be elected, so the lost refuge is withdrawn at
      // once.
      current_.reset();
    }
  }
  if (job_) {
    const double started = budget_clock_.monotonic();
    // At least one step runs per build whatever the budget. Time is checked only between steps, so
    // a slow step can overrun. The old refuge stays published while its replacement is being
    // elected.
    bool finished = job_->election->step();
    while (!finished && budget_clock_.monotonic() - started < ELECTION_BUDGET_SECONDS)
      finished = job_->election->step();
    if (finished) {
      const std::unique_ptr<Job> job = std::move(job_);
      if (const std::optional<Vector3>& spot = job->election->result()) {
        current_ = Current{*spot, now, job->start_generation + 1};
        refuge_log().info("Zombie refuge {} #{} at ({:.1f}, {:.1f}, {:.1f})", job->reason, current_->generation,
                          spot->x, spot->y, spot->z);
      } else if (job->reason != "elect") {
        // The refuge had already failed its check, so it is withdrawn when no replacement
        // qualifies. The next contested build then starts a plain election.
        current_.reset();
      }
    }
  }
  if (!current_) return std::nullopt;
  return PublishedRefuge{current_->position, current_->generation};
}

}  // namespace tf::bots
