#pragma once

// The suspicion report: scores each human from the counters validation
// keeps, explains every score, and once per summary interval logs and files
// the flagged players. It only reports; nobody is acted against.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class Player;
class TumbleforgeServer;

struct SuspicionReason {
  std::string check;
  double score = 0.0;
  std::string detail;
};

struct SuspicionReport {
  int player_id = 0;
  std::string name;
  double score = 0.0;  // rounded to two decimals
  bool flagged = false;
  std::vector<SuspicionReason> reasons;
};

struct RawWeaponCounts {
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
};

struct RawQueueDelay {
  long long samples = 0;
  double p50 = 0.0;
  double max = 0.0;
};

struct RawAimCounts {
  long long shots = 0;
  long long engaged = 0;
  long long on_head = 0;
  long long snaps = 0;
  long long acquisition_samples = 0;
  std::optional<double> acquisition_median_ms;
};

struct RawAnticheatStats {
  long long kills = 0;
  long long deaths = 0;
  std::optional<long long> hitscan_kills;
  std::optional<long long> headshot_kills;
  long long shots = 0;
  long long hits = 0;
  long long headshots = 0;
  long long pellet_hits = 0;
  long long pellet_seed_shots = 0;
  std::map<int, RawWeaponCounts> weapons;
  std::map<std::string, long long> origin_error;
  std::map<std::string, long long> origin_error_fallback;
  std::map<std::string, long long> aim_angle;
  std::map<std::string, long long> aim_angle_fallback;
  std::map<std::string, long long> violations;
  std::map<std::string, long long> rejected;
  std::optional<RawQueueDelay> input_queue_delay;
  RawAimCounts aim;
};

// (owner, accuracy): the owner is a connected player or an archived track key.
struct PopulationEntry {
  const Player* player = nullptr;
  std::string key;
  double accuracy = 0.0;
};
using PopulationAccuracies = std::map<int, std::vector<PopulationEntry>>;

struct ReportTrack {
  double first_seen = 0.0;
  std::shared_ptr<const Player> player;  // kept until the departed player is archived
};

struct ArchivedAccuracy {
  std::string key;
  int tool = 0;
  double accuracy = 0.0;
};

// Writes one batch of report lines to the file (rotating it first).
using ReportWriter = std::function<void(const std::filesystem::path& path, const std::string& lines,
                                        long long max_bytes, int backups)>;

class LatestFileWriter;
class OncePerCause;

// One per server, living as long as the server object.
class AnticheatReportState {
 public:
  static constexpr std::size_t ARCHIVE_LIMIT = 500;
  // Lines kept for the writer while it is busy with an earlier batch.
  static constexpr std::size_t QUEUED_BYTES_LIMIT = 4 * 1024 * 1024;
  AnticheatReportState();
  // Closes with FILE_WRITE_STOP_SECONDS unless closed before.
  ~AnticheatReportState();
  AnticheatReportState(const AnticheatReportState&) = delete;
  AnticheatReportState& operator=(const AnticheatReportState&) = delete;
  std::map<std::string, ReportTrack> tracks;
  std::deque<ArchivedAccuracy> archive;
  std::optional<double> last_summary;
  // Writes the batches on a thread of its own. The gameplay thread never
  // waits for it: a summary due while a batch is being written queues its
  // lines for a later run.
  std::unique_ptr<LatestFileWriter> report_writer;
  // A batch's failure is said once for its cause, not at every batch.
  std::shared_ptr<OncePerCause> refusals;
  std::string queued_lines;
  std::filesystem::path queued_path;
  long long queued_max_bytes = 0;
  int queued_backups = 0;
  long long dropped_batches = 0;
  ReportWriter writer;
  bool write_running() const;
  // Waits at most `seconds` for the batch being written; false when the time
  // ran out. For tests; the report run itself never calls it.
  bool wait_for_write(double seconds);
  // The stop: the batch being written and the lines queued behind it get at
  // most `seconds`, and the log says so when they do not land. Nothing is
  // written after it.
  void close(double seconds);
  bool closed = false;
};

AnticheatReportState& anticheat_report_state(TumbleforgeServer& server);

// "ip:<host>:<name>" when the peer's host is known, else "player:<id>:<name>".
std::string report_track_key(TumbleforgeServer& server, const Player& player);

// The linearly interpolated percentile; NaN for no values.
double report_percentile(std::vector<double> values, double pct);

// Per hitscan tool, the accuracies of the connected humans and of departed ones.
PopulationAccuracies population_accuracies(TumbleforgeServer& server);

// The report of one human; nothing for a bot.
std::optional<SuspicionReport> analyze_player(TumbleforgeServer& server, Player& player,
                                              std::optional<double> now = std::nullopt,
                                              const PopulationAccuracies* population = nullptr);
// Every connected human's report, highest score first, ties by player id.
std::vector<SuspicionReport> analyze_all(TumbleforgeServer& server, std::optional<double> now = std::nullopt);
RawAnticheatStats raw_stats(Player& player);

// Once per second: tracks the humans, archives the departed and, every
// summary interval, logs and files the flagged reports, which it returns.
// Never throws.
std::vector<SuspicionReport> anticheat_report_run(TumbleforgeServer& server, double now);

// The JSON line of one report (sorted keys, ", " and ": ", ASCII only).
std::string report_json_line(TumbleforgeServer& server, const SuspicionReport& report,
                             const std::string& stamp);

// Rotates the file when it has reached max_bytes, then appends the lines.
// With no backups the full file is replaced by the new lines in one rename.
// Only a regular file is written; a link is written through, never rotated
// nor replaced. Throws, saying what is in the way, when the lines cannot go.
void write_report_lines(const std::filesystem::path& path, const std::string& lines, long long max_bytes,
                        int backups);

}  // namespace tf
