#pragma once

// Many scripted players in one process: each connects, sends its session
// ticket, answers the map validation, takes the map stream, joins and then
// plays like a retail client at 60 frames a second (walking in a circle,
// turning, now and then jumping and sprinting) while it keeps its clock in
// step with ClockSync. Play time is counted from each player's own join, so
// a slow join shortens nobody's play. At the end every player reports what it
// received.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testclient/test_client.h"

namespace tf::loadclient {

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int clients = 1;
  double seconds = 10.0;        // of play, from each player's join
  double join_seconds = 120.0;  // a player not in game by then has failed
  std::string name_prefix = "load";
};

inline constexpr int MAX_CLIENTS = 256;

// The loopback address player `index` sends from when the server is on
// loopback, so that the server sees one address per player as it would from
// real players (it limits unfinished connects per address); empty otherwise.
std::string loopback_source_for(int index, const std::string& server_host);
inline constexpr double MAX_SECONDS = 24.0 * 3600.0;

// The options, or the reason the command line is unusable.
struct ParsedOptions {
  std::optional<LoadOptions> options;
  std::string error;
};
ParsedOptions parse_load_options(const std::vector<std::string>& args);

enum class Stage { connecting, loading, selecting, joined, failed, gone };
const char* stage_name(Stage stage);

// What one player saw.
struct PlayerReport {
  std::string name;
  std::optional<int> player_id;
  Stage stage = Stage::connecting;
  std::map<int, long long> received_by_id;
  long long world_updates = 0;
  long long frames_sent = 0;
  long long clock_syncs_sent = 0;
  long long clock_sync_answers = 0;
  long long clock_sync_answers_in_game = 0;
  std::optional<double> last_round_trip_ms;
  // Set when the server ended the connection during the run.
  std::optional<std::uint32_t> disconnect_reason;
};

// Paces one player's frames to the server's tick counter as its ClockSync
// answers show it, the way the retail client does: one frame per server tick
// with consecutive labels, at the rate the server really ticks (a busy server
// ticks slower than 60 a second). A client that fell behind (its own thread
// stalled) does not send the missed frames in a burst: the server steps one
// frame per tick, so a burst would stay queued for good and trip the backlog
// and label-ahead checks. The server's own rows echo the last frame it
// stepped, so the client also holds back while more frames are unconsumed
// than the round trip explains (the server's queue grows after a stall of
// its own, and it never steps two moving frames in one tick).
class FramePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A ClockSync answer: the server's tick counter as it was at `at`.
  void observe_server_loop(std::int32_t server_loop, TimePoint at);
  // The label of the newest frame the server stepped, from this player's own
  // row, and the round trip the last ClockSync answer showed.
  void observe_applied_label(std::int32_t label);
  void observe_round_trip(double seconds) { round_trip_seconds_ = seconds; }
  // The server's tick counter estimated for `now`; nothing before any answer.
  std::optional<std::int32_t> estimated_server_loop(TimePoint now) const;
  // Labels start again from the server's tick counter (a new join).
  void restart() {
    started_ = false;
    applied_.reset();
  }
  // The label of the frame due at `now`, or nothing when none is due (no
  // answer yet, this client is a tick ahead of the server, or the server has
  // not yet stepped enough of the frames sent).
  std::optional<std::int32_t> next_frame(TimePoint now);

 private:
  // Frames sent but not yet echoed as stepped that still mean a short queue.
  std::int32_t unacknowledged_allowed() const;

  std::optional<std::pair<std::int32_t, TimePoint>> anchor_;
  // Start of the stretch over which the server's tick rate is measured.
  std::optional<std::pair<std::int32_t, TimePoint>> rate_anchor_;
  double ticks_per_second_ = 60.0;
  double round_trip_seconds_ = 0.0;
  std::optional<std::int32_t> applied_;
  bool started_ = false;
  std::int32_t next_label_ = 0;
  // Label minus estimated server tick; lowered when this client falls behind.
  std::int32_t offset_ = 0;
};

// One scripted player. Nothing runs in the background: `pump` services the
// connection and reacts to what arrived, `tick` sends what is due.
class ScriptedPlayer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ScriptedPlayer(int index, std::string name, TimePoint started, const std::string& source_host = {});

  // Starts connecting; `pump` sends the ticket once connected. False when
  // no attempt could start.
  bool start(const LoadOptions& options);
  void pump();
  void tick(TimePoint now);
  // True once the player has played its time, failed, or not joined in time.
  bool done(TimePoint now, const LoadOptions& options) const;
  // Leaves politely unless the server already ended the connection.
  void finish();
  // The same without waiting for the server's answer: players that begin
  // together leave together; finish() afterwards sees the departure through.
  void begin_finish();
  const PlayerReport& report() const { return report_; }

 private:
  void on_packet(const testclient::ReceivedPacket& packet, TimePoint now);
  void send_frame(std::int32_t label);
  void send_clock_sync(TimePoint now);

  int index_;
  TimePoint started_;
  testclient::TestClient client_;
  PlayerReport report_;
  bool join_sent_ = false;
  int tool_ = 6;
  FramePacer pacer_;
  long long frame_ = 0;
  std::optional<TimePoint> joined_at_;
  TimePoint next_clock_sync_{};
};

// Runs the whole load for its duration and returns one report per player.
std::vector<PlayerReport> run_load(const LoadOptions& options);

// The report as printed: one block per player, then the totals.
std::string format_report(const std::vector<PlayerReport>& reports);

// True when every player joined and none was disconnected by the server.
bool load_succeeded(const std::vector<PlayerReport>& reports);

}  // namespace tf::loadclient
