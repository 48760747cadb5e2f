/*
 * Scores grid columns around the survivors' average position and keeps the best as a standing
 * position. The constructor fixes the search square, the permitted regions and the infected's
 * average position; each step() then has advance() pick one column and examine() filter and score
 * it. The grid cursor and best score persist between calls, so a caller can spread the search out
 * or let elect_refuge() run it through. result() is final only once done() is true.
 */
#include "bots/runtime/survivor_refuge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

namespace tf::bots {

namespace {

constexpr std::array<std::array<int, 2>, 8> RING{
    {{4, 0}, {-4, 0}, {0, 4}, {0, -4}, {3, 3}, {3, -3}, {-3, 3}, {-3, -3}}};
constexpr std::array<std::array<int, 2>, 8> WIDE_RING{
    {{8, 0}, {-8, 0}, {0, 8}, {0, -8}, {6, 6}, {6, -6}, {-6, 6}, {-6, -6}}};

// Rounds down to a multiple of step for negatives too, where % yields a negative remainder: -5
// with step 4 gives -8, not -4.
int grid_floor(int value, int step) {
  const int r = value % step;
  return r < 0 ? value - r - step : value - r;
}

}  // namespace

RefugeElection::RefugeElection(SurfaceFn surface_z, std::span<const Vector3> survivors,
                               std::span<const Vector3> zombies, std::span<const Vector3> exclude,
                               RegionFn region_of, double search_radius, int step, int max_candidates)
    : surface_z_(std::move(surface_z)),
      exclude_(exclude.begin(), exclude.end()),
      region_of_(std::move(region_of)),
      search_radius_(search_radius),
      grid_step_(std::max(1, step)),
      max_candidates_(max_candidates) {
  // Returning here avoids dividing by zero below; the result stays empty.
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
      const int label = region_of_(static_cast<int>(s.x), static_cast<int>(s.y));
      // Label 0 is not collected. If no survivor stands in a labelled region, the list stays empty
      // and examine() skips the region test.
      if (label != 0 &&
          std::find(allowed_regions_.begin(), allowed_regions_.end(), label) == allowed_regions_.end()) {
        allowed_regions_.push_back(label);
      }
    }
  }
  if (!zombies.empty()) {
    double zx = 0.0, zy = 0.0;
    for (const Vector3& z : zombies) {
      zx += z.x;
      zy += z.y;
    }
    zombie_centre_ = {zx / static_cast<double>(zombies.size()), zy / static_cast<double>(zombies.size())};
    from_survivors_ = std::hypot(centre_x_ - zombie_centre_->first, centre_y_ - zombie_centre_->second);
  }
  // Starting on a multiple of the step keeps candidates on the same lattice as the centre drifts.
  x_begin_ = grid_floor(static_cast<int>(centre_x_ - search_radius_), grid_step_);
  x_end_ = static_cast<int>(centre_x_ + search_radius_);
  y_begin_ = grid_floor(static_cast<int>(centre_y_ - search_radius_), grid_step_);
  y_end_ = static_cast<int>(centre_y_ + search_radius_);
  gx_ = x_begin_;
  gy_ = y_begin_;
}

// Moves to the next grid column that lies inside the map and the radius;
// false when the grid is exhausted.
bool RefugeElection::advance() {
  while (gx_ <= x_end_) {
    while (gy_ <= y_end_) {
      const int gx = gx_;
      const int gy = gy_;
      // Advanced before the checks, so a skipped column cannot repeat and the next call resumes
      // after this one.
      gy_ += grid_step_;
      // The wide ring reaches 8 further, so surface_z_ must answer for coordinates from -6 to 517.
      if (gx < 2 || gx >= 510 || gy < 2 || gy >= 510) continue;
      if (std::hypot(gx - centre_x_, gy - centre_y_) > search_radius_) continue;
      ++counted_;
      if (counted_ > max_candidates_) return false;
      examine(gx, gy);
      return true;
    }
    gx_ += grid_step_;
    gy_ = y_begin_;
  }
  return false;
}

// The call that examines the last column still returns false; the next one finds the grid
// exhausted.
bool RefugeElection::step() {
  if (!done_ && !advance()) done_ = true;
  return done_;
}

void RefugeElection::examine(int gx, int gy) {
  for (const Vector3& e : exclude_) {
    if (std::hypot(gx - e.x, gy - e.y) < REFUGE_EXCLUDE_RADIUS) return;
  }
  if (!allowed_regions_.empty() && std::find(allowed_regions_.begin(), allowed_regions_.end(),
                                             region_of_(gx, gy)) == allowed_regions_.end()) {
    return;
  }
  const int top = surface_z_(gx, gy);
  if (top >= WATER_SURFACE_Z) return;
  std::vector<int> ring;
  for (const auto& [dx, dy] : RING) {
    ring.push_back(surface_z_(gx + dx, gy + dy));
    if (ring.back() >= WATER_SURFACE_Z) return;
  }
  int highest = top;
  int lowest = top;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int z = surface_z_(gx + dx, gy + dy);
      highest = std::min(highest, z);
      lowest = std::max(lowest, z);
    }
  }
  if (lowest - highest > 1) return;
  // Smaller z is higher: one near-ring column above the candidate rejects it, equal height passes.
  // The near-ring advantage below is therefore never negative.
  if (top > *std::min_element(ring.begin(), ring.end())) return;
  std::vector<int> dry;
  for (const auto& [dx, dy] : WIDE_RING) {
    const int z = surface_z_(gx + dx, gy + dy);
    if (z < WATER_SURFACE_Z) dry.push_back(z);
  }
  // With the whole wide ring under water, top stands in, giving that ring zero advantage and
  // avoiding an empty mean.
  if (dry.empty()) dry.push_back(top);
  auto mean = [](const std::vector<int>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  };
  // With top 200, near mean 204 and dry mean 210 the advantage is 10, worth 30 points; 20 columns
  // from the centre costs 1.2. Height gains nothing beyond 12.
  const double advantage = std::max(mean(ring) - top, mean(dry) - top);
  double score = 3.0 * std::min(advantage, 12.0) - 0.06 * std::hypot(gx - centre_x_, gy - centre_y_);
  if (zombie_centre_) {
    // Negative when the column is nearer the infected than the survivors' centre is; the term
    // stays within 1.6 points either way.
    const double away = std::hypot(gx - zombie_centre_->first, gy - zombie_centre_->second) - from_survivors_;
    score += 0.04 * std::clamp(away, -40.0, 40.0);
  }
  // Strictly greater, so on a tie the column examined earlier stays.
  if (!best_score_ || score > *best_score_) {
    best_score_ = score;
    best_ = Vector3{gx + 0.5, gy + 0.5, top - PLAYER_ABOVE_SURFACE};
  }
}

// Blocks until the search ends; empty when there are no survivors or no column passes the filters.
std::optional<Vector3> elect_refuge(const SurfaceFn& surface_z, std::span<const Vector3> survivors,
                                    std::span<const Vector3> zombies, std::span<const Vector3> exclude,
                                    const RegionFn& region_of, double search_radius, int step,
                                    int max_candidates) {
  RefugeElection job(surface_z, survivors, zombies, exclude, region_of, search_radius, step, max_candidates);
  while (!job.step()) {
  }
  return job.result();
}

// Height is tested apart from horizontal distance, so infected at the foot of a tall refuge do not
// count. Both limits are inclusive.
bool refuge_breached(const Vector3& refuge, std::span<const Vector3> zombies, double radius,
                     double height_tolerance) {
  return std::any_of(zombies.begin(), zombies.end(), [&](const Vector3& z) {
    return std::hypot(z.x - refuge.x, z.y - refuge.y) <= radius &&
           std::abs(z.z - refuge.z) <= height_tolerance;
  });
}

}  // namespace tf::bots
