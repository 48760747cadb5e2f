#pragma once

// The survivors' refuge in a Zombie round: one high, flat, dry spot near the
// survivors that every survivor bot converges on. The election is a pure,
// resumable job over column heights (one candidate per step) that the
// director steps under a time budget; the keeper holds the current refuge,
// re-elects it when it is breached or never reached, and loads walkable-region
// labels from the map's navigation cache on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bots/records/map_records.h"

namespace tf {

class Clock;

namespace bots {

// The z of a column's highest solid voxel (smaller is higher).
using SurfaceFunction = std::function<int(int x, int y)>;
// The walkable-region label of a column; 0 when it has none.
using RegionFunction = std::function<std::uint32_t(int x, int y)>;

inline constexpr int REFUGE_MAP_SIZE = 512;
inline constexpr int REFUGE_WATER_SURFACE_Z = 238;
inline constexpr double REFUGE_PLAYER_ABOVE_SURFACE = 2.25;
inline constexpr double REFUGE_EXCLUDE_RADIUS = 12.0;

struct RefugeElectionOptions {
  double search_radius = 56.0;
  int step = 4;
  int max_candidates = 1200;
};

// The resumable election: each step() examines at most one candidate.
class RefugeElection {
 public:
  RefugeElection(SurfaceFunction surface_z, std::vector<Vector3> survivors, std::vector<Vector3> zombies = {},
                 std::vector<Vector3> exclude = {}, RegionFunction region_of = {},
                 RefugeElectionOptions options = {});

  // One step; true once the election has finished.
  bool step();
  bool done() const { return done_; }
  // The elected refuge once done (nothing when no column qualified).
  const std::optional<Vector3>& result() const { return best_; }

 private:
  void examine(int gx, int gy);
  bool advance_cursor();

  SurfaceFunction surface_z_;
  std::vector<Vector3> exclude_;
  RegionFunction region_of_;
  RefugeElectionOptions options_;
  std::vector<std::uint32_t> allowed_regions_;
  double centre_x_ = 0.0, centre_y_ = 0.0;
  std::optional<std::pair<double, double>> zombie_centre_;
  double from_survivors_ = 0.0;
  int x_begin_ = 0, x_end_ = 0, y_begin_ = 0, y_end_ = 0;
  int gx_ = 0, gy_ = 0;
  int counted_ = 0;
  std::optional<std::pair<int, int>> pending_;
  bool done_ = false;
  std::optional<double> best_score_;
  std::optional<Vector3> best_;
};

// The whole election in one call.
std::optional<Vector3> elect_refuge(SurfaceFunction surface_z, std::vector<Vector3> survivors,
                                    std::vector<Vector3> zombies = {}, std::vector<Vector3> exclude = {},
                                    RegionFunction region_of = {}, RefugeElectionOptions options = {});

// A zombie stands on or beside the refuge top.
bool refuge_breached(const Vector3& refuge, const std::vector<Vector3>& zombies, double radius = 6.0,
                     double height_tolerance = 3.0);

// Region labels of one map, read from its navigation cache on a daemon
// thread "BotRefugeRegions" that gets its own copy of the inputs. The
// gameplay thread only polls.
class RefugeRegionSource {
 public:
  struct MapInputs {
    std::string map_name;
    std::uint32_t map_crc = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> raw_map;
    std::string map_directory;
  };

  // The lookup for this map, or nothing while none is available (the first
  // call for a map starts its load).
  RegionFunction lookup(const MapInputs& inputs);

  // Reads and decodes the cache; nothing for a missing, foreign, stale or
  // damaged file (logged at debug level).
  static RegionFunction load(const std::vector<std::uint8_t>& raw_map, const std::string& map_directory,
                             const std::string& map_name);

 private:
  struct Load;
  std::optional<std::pair<std::string, std::uint32_t>> key_;
  std::optional<RegionFunction> result_;
  std::shared_ptr<Load> load_;
};

// What the keeper is told about the round at one objective build.
struct RefugeRound {
  std::uint64_t mode_identity = 0;
  std::string map_name;
  bool waiting = false;
  // Countdown or active: only then is a refuge published.
  bool contested = false;
  std::vector<Vector3> survivors;
  std::vector<Vector3> zombies;
  SurfaceFunction surface_z;  // empty without a height query
  RegionFunction region_of;   // empty while no labels are available
};

struct PublishedRefuge {
  Vector3 position;
  int generation = 0;
};

class SurvivorRefugeKeeper {
 public:
  static constexpr double ELECTION_BUDGET_SECONDS = 0.002;
  static constexpr double HISTORY_SECONDS = 90.0;
  static constexpr double UNREACHED_SECONDS = 45.0;
  static constexpr double REACHED_RADIUS = 12.0;

  // `budget_clock` times the election slices; `now` of update() is the
  // monotonic time of the build.
  explicit SurvivorRefugeKeeper(const Clock& budget_clock) : budget_clock_(budget_clock) {}

  // One build's refuge work; the refuge to publish, if any.
  std::optional<PublishedRefuge> update(const RefugeRound& round, double now);
  // Forgets the refuge, the history and the job.
  void forget();
  // Drops the refuge and the job (after a failure); the history stays.
  void drop() {
    current_.reset();
    job_.reset();
  }
  bool election_running() const { return job_ != nullptr; }

  struct Current {
    Vector3 position;
    double elected_at = 0.0;
    int generation = 0;
  };
  const std::optional<Current>& current() const { return current_; }

 private:
  struct Job {
    std::string reason;
    std::unique_ptr<RefugeElection> election;
    int start_generation = 0;
  };

  const Clock& budget_clock_;
  std::optional<std::pair<std::uint64_t, std::string>> epoch_;
  std::optional<Current> current_;
  std::vector<std::pair<Vector3, double>> history_;
  std::unique_ptr<Job> job_;
};

}  // namespace bots
}  // namespace tf
