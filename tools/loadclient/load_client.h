#pragma once

// Many scripted players in one process: each connects, sends its session
// ticket, answers the map validation, takes the map stream, joins and then
// plays like a retail client at 60 frames a second (walking in a circle,
// turning, now and then jumping and sprinting) while it keeps its clock in
// step with ClockSync. At the end every player reports what it received.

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
  double seconds = 10.0;
  std::string name_prefix = "load";
};

inline constexpr int MAX_CLIENTS = 256;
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

// One scripted player. Nothing runs in the background: `pump` services the
// connection and reacts to what arrived, `tick` sends what is due.
class ScriptedPlayer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ScriptedPlayer(int index, std::string name, TimePoint started);

  // Connects and sends the ticket; false when no connection came about.
  bool start(const LoadOptions& options);
  void pump();
  void tick(TimePoint now);
  // Leaves politely unless the server already ended the connection.
  void finish();
  const PlayerReport& report() const { return report_; }

 private:
  void on_packet(const testclient::ReceivedPacket& packet, TimePoint now);
  void send_frame(TimePoint now);
  void send_clock_sync(TimePoint now);
  std::int32_t estimated_server_loop(TimePoint now) const;

  int index_;
  TimePoint started_;
  testclient::TestClient client_;
  PlayerReport report_;
  bool join_sent_ = false;
  int tool_ = 6;
  std::int32_t next_label_ = 0;
  bool label_started_ = false;
  long long frame_ = 0;
  std::optional<std::pair<std::int32_t, TimePoint>> clock_anchor_;
  TimePoint next_clock_sync_{};
};

// Runs the whole load for its duration and returns one report per player.
std::vector<PlayerReport> run_load(const LoadOptions& options);

// The report as printed: one block per player, then the totals.
std::string format_report(const std::vector<PlayerReport>& reports);

// True when every player joined and none was disconnected by the server.
bool load_succeeded(const std::vector<PlayerReport>& reports);

}  // namespace tf::loadclient
