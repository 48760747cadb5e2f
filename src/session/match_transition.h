#pragma once

// The one owner of every change of round, map or mode while clients stay
// connected. A same-map restart keeps every client in its game scene; a
// rollover pauses every scene with MapEnded, keeps the ENet peers, swaps the
// world and the mode, and streams the new scene into each kept connection
// from InitialInfo on. Map files are parsed on a worker thread; a map that
// fails to load never touches the live world, and a rollover that fails half
// way puts the old map and mode back and restarts the old mode.
//
// Everything runs on the gameplay thread except the map parse. Transitions
// never queue behind each other: while one runs, the next is refused.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace tf {

class Abandonment;
struct ServerConfig;
class TumbleforgeServer;
class Connection;
class Player;
class WorldManager;

struct TransitionResult {
  bool ok = false;
  std::string message;
  // At least one client lost its connection and has to reconnect.
  bool reconnect_required = false;
};

inline constexpr std::string_view TRANSITION_BUSY_MESSAGE = "Another match transition is already in progress";
inline constexpr std::string_view INVALID_MAP_NAME_MESSAGE = "Invalid or empty map name";
inline constexpr std::string_view MAP_OUTSIDE_ROOT_MESSAGE =
    "Map path must stay inside the configured maps directory";
inline constexpr std::string_view ROLLOVER_FAILED_MESSAGE =
    "Session change failed safely; reconnect after checking server log";
inline constexpr std::string_view RESTART_FAILED_MESSAGE = "Match restart failed; see server log";
inline constexpr std::string_view MATCH_RESTARTED_MESSAGE = "Match restarted";
inline constexpr std::string_view NO_ACTIVE_MODE_MESSAGE = "No active game mode";

// A map or mode change ends at most this long after it was asked for (after
// the end screen, when it has one), whatever one client does: a kept client
// whose reload is still running then goes on loading on its own, under its
// join deadline, as a newcomer would.
inline constexpr double CHANGE_COMPLETION_BOUND_SECONDS = 10.0;

// The map name as a bare stem: blanks stripped, a ".vxl" suffix (any case)
// dropped; empty for an empty or path-shaped name, "." and "..".
std::string normalize_transition_map_name(std::string_view name);
// The registry's short code of a mode name or alias (stripped, lower-cased); none when unknown.
std::optional<std::string> normalize_transition_mode_name(std::string_view name);

// Where a candidate map would be read from, checked on the worker thread:
// the file below the maps root, or the refusal sentence.
struct MapFileCheck {
  std::optional<std::string> error;
};
MapFileCheck check_transition_map_file(const std::string& maps_path, const std::string& map_name);

// A change's world: the configured map loaded for `job`, or null when it did
// not load or the job was given up.
std::unique_ptr<WorldManager> load_candidate_world(const ServerConfig& config, Abandonment& job);
using CandidateLoader = std::function<std::unique_ptr<WorldManager>(const ServerConfig&, Abandonment&)>;

class MatchTransitionService {
 public:
  using Executor = asio::any_io_executor;

  explicit MatchTransitionService(TumbleforgeServer& server);
  ~MatchTransitionService();
  MatchTransitionService(const MatchTransitionService&) = delete;
  MatchTransitionService& operator=(const MatchTransitionService&) = delete;

  TumbleforgeServer& server;
  // Set while a restart or a rollover commits.
  bool in_progress = false;
  // Set while a map loads for a change and during the end-screen dwell.
  bool _preparing_map = false;
  // Runs on a change's own load thread; tests put one there that holds the
  // load where they want it.
  CandidateLoader candidate_loader;

  // The preflight at once; the change itself runs as a retained task whose
  // failure reaches the requester privately. `requester` may be null.
  TransitionResult request_map_change(std::string_view map_name, Player* requester);
  TransitionResult request_mode_change(std::string_view mode_name, Player* requester);

  // The same-map restart. Nothing in it waits, so it answers at once.
  TransitionResult restart_round();

  asio::awaitable<TransitionResult, Executor> change_map(std::string map_name);
  asio::awaitable<TransitionResult, Executor> change_map_after_end_screen(
      std::string map_name, double end_screen_seconds, std::optional<int> headline_message_id);
  asio::awaitable<TransitionResult, Executor> change_mode(std::string mode_name);

  bool _transition_busy(bool allow_current_request = false) const;
  // A scheduled request task has not finished yet.
  bool request_pending() const;

  // From the moment a map or mode change is accepted (its map load and end
  // screen included) until its new world and mode are in place: a loader
  // handshake that starts meanwhile would be sent the scene on its way out.
  // A change that ends without a swap (its map fails to load, the server
  // stops) holds nobody any more.
  bool holding_new_handshakes() const;
  // Holds such a handshake until the hold ends. False when it must not go
  // on: its client left or is being let go (a rollback lets every client
  // go, held ones included), a newer handshake of the same client started,
  // or the server stops.
  asio::awaitable<bool, Executor> wait_for_new_scene(Connection& connection);

  // The server is stopping: a change under way is dropped where it stands
  // and reports nothing from here on; this notes it in the log, and the
  // handshakes it holds end at once. A map load under way is given up, not
  // waited for.
  void abandon_for_stop();

 private:
  struct RequestTask;
  struct Candidate;
  struct Snapshot;
  struct SceneGate;
  class ChangeUnderWay;
  struct CandidateLoad;

  // `target` ("{map} ({MODE})") names the change for the stop's note.
  TransitionResult schedule(asio::awaitable<TransitionResult, Executor> change, Player* requester,
                            std::string accepted, std::string target);
  asio::awaitable<TransitionResult, Executor> _change_map(std::string map_name,
                                                          std::optional<double> end_screen_seconds,
                                                          std::optional<int> headline_message_id,
                                                          bool allow_current_request);
  asio::awaitable<TransitionResult, Executor> _change_mode(std::string mode_name, bool allow_current_request);
  // Loads the candidate world off the gameplay thread.
  asio::awaitable<Candidate, Executor> load_candidate(std::string map_name, std::string mode_code,
                                                      bool for_mode);
  std::shared_ptr<CandidateLoad> begin_candidate_load(const Executor& gameplay, const std::string& map_name,
                                                      const std::string& mode_code, bool for_mode);
  asio::awaitable<void, Executor> show_end_screen(double seconds, std::optional<int> headline_message_id);
  asio::awaitable<TransitionResult, Executor> _rollover(std::string map_name, std::string mode_code,
                                                        std::unique_ptr<WorldManager> candidate);
  // Waits on the server's monotonic clock; the timer only paces the checks.
  asio::awaitable<void, Executor> wait_seconds(double seconds);

  void reset_vote_state();
  void cancel_end_task();
  void begin_mode_retirement(bool end_round);
  void deliver_queued_leave_events();
  void detach_player(Connection& connection);
  void discard_old_timeline();

  std::shared_ptr<RequestTask> _request_task;
  // Closed from a change's acceptance until its new scene is in place;
  // shared with the handshakes that wait on it.
  std::shared_ptr<SceneGate> _scene_gate;
  // The candidate map load on the worker, while one runs.
  std::shared_ptr<CandidateLoad> _candidate_load;
  // Monotonic time the change under way was asked for (its end screen
  // excluded); the rollover's reload wait ends CHANGE_COMPLETION_BOUND_SECONDS after it.
  std::optional<double> _change_started_at;
};

}  // namespace tf
