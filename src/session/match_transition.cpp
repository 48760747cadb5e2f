#include "session/match_transition.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "admin/admin_services.h"
#include "admin/commands.h"
#include "base/abandonment.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "core/map_journal.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/hud_packets.h"
#include "session/initial_info_builder.h"
#include "session/round_lifecycle.h"
#include "session/scoreboard.h"
#include "session/terrain_repair.h"
#include "world/world_manager.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using Executor = asio::any_io_executor;

Logger& transition_log() {
  static Logger& logger = get_logger("session.match_transition");
  return logger;
}

constexpr std::string_view MAP_FILE_SUFFIX = ".vxl";
constexpr std::string_view NAME_BLANKS = " \t\n\r\f\v";
constexpr double END_SCREEN_DWELL_MAX_SECONDS = 120.0;
constexpr double GRACE_PAUSE_MAX_SECONDS = 5.0;
// How often a wait on the server's clock looks at it again.
constexpr auto TRANSITION_WAIT_SLICE = std::chrono::milliseconds(20);
// How often a handshake held for a new scene looks whether its client is still there.
constexpr auto SCENE_HOLD_SLICE = std::chrono::milliseconds(250);
constexpr int REQUEST_REPLY_SENDER_ID = 255;

std::string transition_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string transition_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return out;
}

std::string_view transition_strip(std::string_view text) {
  const std::size_t first = text.find_first_not_of(NAME_BLANKS);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(NAME_BLANKS);
  return text.substr(first, last - first + 1);
}

bool has_map_suffix(std::string_view name) {
  return name.size() >= MAP_FILE_SUFFIX.size() &&
         transition_lower(name.substr(name.size() - MAP_FILE_SUFFIX.size())) == MAP_FILE_SUFFIX;
}

TransitionResult refused(std::string_view message) {
  return TransitionResult{false, std::string(message), false};
}

// What a change the stop caught answers; nobody is told, the stop has noted it.
TransitionResult abandoned_for_stop() {
  return refused("The server is stopping");
}

// The mode the server runs now, by its canonical code where it has one.
std::string running_mode_code(const ServerConfig& config) {
  return canonical_mode_code(config.game_mode()).value_or(config.game_mode());
}

// The map the server runs now, by the name a change gives it.
std::string running_map_name(const ServerConfig& config) {
  const std::string stem = normalize_transition_map_name(config.map_name());
  return stem.empty() ? config.map_name() : stem;
}

// "{map} ({MODE})": how the log names a change.
std::string change_name(const std::string& map_name, const std::string& mode_code) {
  return map_name + " (" + transition_upper(mode_code) + ")";
}

bool connection_carries_over(const Connection& connection) {
  return connection.in_game || (connection.map_sent && connection.state_sent);
}

// Outcome of one connection's scene reload.
struct ReloadOutcome {
  std::shared_ptr<Connection> connection;
  bool done = false;
  bool ok = false;
  std::optional<std::string> error;
};

struct ReloadBatch {
  std::vector<ReloadOutcome> outcomes;
  std::size_t left = 0;
  std::shared_ptr<asio::steady_timer> wake;
  // The rollover has stopped waiting: a reload that ends later is settled
  // on its own.
  bool settled = false;
};

// The slot a let-go client held is free at once, not only once the
// transport reports its departure: nothing is reserved for a client on its
// way out, so nothing can take this id back later.
void disconnect_for_rollover(Connection& connection, int reason) {
  try {
    connection.in_game = false;
    connection.disconnect(reason);
  } catch (const std::exception& error) {
    transition_log().debug("failed to retire transition client {}: {}", connection.address(), error.what());
  }
  connection.release_reserved_player_id();
}

// A reload that did not bring its client into the new scene. True when the
// change lost that client; one that left on its own, or a server that
// stops, loses nobody.
bool settle_failed_reload(const ReloadOutcome& outcome) {
  Connection& connection = *outcome.connection;
  if (connection.gone() || connection.server._stopping) return false;
  const std::string address = connection.address();
  if (connection.disconnect_reason) {
    // Already let go on the way (a full server, its join deadline): with its own reason.
    transition_log().warning("scene reload failed for {}: disconnected with reason {}", address,
                             *connection.disconnect_reason);
    connection.release_reserved_player_id();
    return true;
  }
  if (outcome.error) {
    transition_log().warning("scene reload failed for {}: {}", address, *outcome.error);
  } else {
    transition_log().warning("scene reload timed out for {}; retiring incompatible peer", address);
  }
  disconnect_for_rollover(connection, ERROR_MATCH_ENDED);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ names

std::string normalize_transition_map_name(std::string_view name) {
  const std::string_view value = transition_strip(name);
  if (value.empty() || value == "." || value == "..") return {};
  // A bare file name: no separator of either kind, no drive.
  if (value.find_first_of("/\\:") != std::string_view::npos) return {};
  if (value.find('\0') != std::string_view::npos) return {};
  std::string stem(value);
  if (has_map_suffix(stem)) stem.resize(stem.size() - MAP_FILE_SUFFIX.size());
  if (stem.empty() || stem == "." || stem == "..") return {};
  return stem;
}

std::optional<std::string> normalize_transition_mode_name(std::string_view name) {
  const std::string lowered = transition_lower(transition_strip(name));
  if (lowered.empty()) return std::nullopt;
  return canonical_mode_code(lowered);
}

MapFileCheck check_transition_map_file(const std::string& maps_path, const std::string& map_name) {
  const fs::path root = fs::absolute(fs::path(maps_path));
  std::string file = map_name;
  if (!has_map_suffix(file)) file += MAP_FILE_SUFFIX;
  const fs::path real_root = fs::weakly_canonical(root);
  const fs::path real = fs::weakly_canonical(root / file);
  const fs::path relative = real.lexically_relative(real_root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return MapFileCheck{std::string(MAP_OUTSIDE_ROOT_MESSAGE)};
  }
  std::error_code ec;
  if (!fs::is_regular_file(real, ec)) return MapFileCheck{"Map not found: " + map_name};
  return MapFileCheck{};
}

std::unique_ptr<WorldManager> load_candidate_world(const ServerConfig& config, Abandonment& job) {
  auto world = std::make_unique<WorldManager>(config);
  if (!world->load_map(config.default_map, &job)) return nullptr;
  return world;
}

// ------------------------------------------------------------------ service

// The scheduled change of a request; `finished` once its coroutine ended.
struct MatchTransitionService::RequestTask {
  bool finished = false;
  std::string target;
};

// Handshakes that start while a change is under way wait on this.
struct MatchTransitionService::SceneGate {
  bool closed = false;
  // "{map} ({MODE})" of the change under way; empty when there is none.
  std::string change;
  std::vector<std::weak_ptr<asio::steady_timer>> sleepers;

  void open() {
    closed = false;
    for (const auto& sleeper : sleepers) {
      if (const auto timer = sleeper.lock()) timer->cancel();
    }
    sleepers.clear();
  }
};

// A map or mode change from its acceptance to its end: the gate is closed
// and the change named. Every way out (the swap done, a map that fails to
// load, a rollback, the stop) opens the gate again.
class MatchTransitionService::ChangeUnderWay {
 public:
  ChangeUnderWay(std::shared_ptr<SceneGate> gate, std::string change) : gate_(std::move(gate)) {
    gate_->closed = true;
    gate_->change = std::move(change);
  }
  ~ChangeUnderWay() {
    gate_->open();
    gate_->change.clear();
  }
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;

 private:
  std::shared_ptr<SceneGate> gate_;
};

struct MatchTransitionService::Candidate {
  std::unique_ptr<WorldManager> world;
  std::optional<std::string> error;
};

// A candidate map load on a thread of its own; the change waits for
// `ready`. The stop gives the load up without waiting for it: the load ends
// at its next look, logs nothing more and hands nothing back, and the
// process does not wait for its thread. That thread holds only the job and
// what it loads, nothing of the event loop, which may be gone before it ends.
struct MatchTransitionService::CandidateLoad {
  std::shared_ptr<Abandonment> job = std::make_shared<Abandonment>();
  bool ready = false;
  Candidate result;
  std::shared_ptr<asio::steady_timer> wake;
};

MatchTransitionService::MatchTransitionService(TumbleforgeServer& owner)
    : server(owner), candidate_loader(load_candidate_world), _scene_gate(std::make_shared<SceneGate>()) {}
// A load still running must not hand its result to a loop that may be gone.
MatchTransitionService::~MatchTransitionService() {
  if (_candidate_load) _candidate_load->job->abandon();
}

bool MatchTransitionService::holding_new_handshakes() const {
  return _scene_gate->closed;
}

asio::awaitable<bool, Executor> MatchTransitionService::wait_for_new_scene(Connection& connection) {
  const std::shared_ptr<SceneGate> gate = _scene_gate;
  if (!gate->closed) co_return true;
  // Only the newest handshake of a client waits: each one that starts here
  // ends the one before it.
  connection.bump_epoch();
  const std::uint64_t mine = connection.epoch();
  const auto overtaken = [&connection, mine] {
    return connection.leaving() || connection.epoch() != mine || connection.server._stopping;
  };
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  std::erase_if(gate->sleepers,
                [](const std::weak_ptr<asio::steady_timer>& sleeper) { return sleeper.expired(); });
  gate->sleepers.push_back(timer);
  while (gate->closed) {
    if (overtaken()) co_return false;
    // The gate's opening wakes it; the slice only bounds how late it sees a
    // departure or a stop.
    timer->expires_after(SCENE_HOLD_SLICE);
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return !overtaken();
}

void MatchTransitionService::abandon_for_stop() {
  if (_candidate_load) {
    _candidate_load->job->abandon();
    _candidate_load->wake->cancel();
  }
  // A request whose task has not begun yet is as much under way.
  std::string change = _scene_gate->change;
  if (change.empty() && request_pending()) change = _request_task->target;
  if (!change.empty()) transition_log().info("Abandoned the change to {}: the server is stopping", change);
  _scene_gate->change.clear();
  _scene_gate->open();
}

bool MatchTransitionService::request_pending() const {
  return _request_task && !_request_task->finished;
}

bool MatchTransitionService::_transition_busy(bool allow_current_request) const {
  if (in_progress || _preparing_map) return true;
  return request_pending() && !allow_current_request;
}

TransitionResult MatchTransitionService::request_map_change(std::string_view map_name, Player* requester) {
  if (_transition_busy()) return refused(TRANSITION_BUSY_MESSAGE);
  const std::string normalized = normalize_transition_map_name(map_name);
  if (normalized.empty()) return refused(INVALID_MAP_NAME_MESSAGE);
  if (transition_lower(normalized) ==
      transition_lower(normalize_transition_map_name(server.config.map_name())))
    return TransitionResult{true, "Map " + normalized + " is already loaded"};
  const std::string mode_code = running_mode_code(server.config);
  return schedule(_change_map(normalized, std::nullopt, std::nullopt, true), requester,
                  "Preparing map " + normalized, change_name(normalized, mode_code));
}

TransitionResult MatchTransitionService::request_mode_change(std::string_view mode_name, Player* requester) {
  if (_transition_busy()) return refused(TRANSITION_BUSY_MESSAGE);
  const std::optional<std::string> code = normalize_transition_mode_name(mode_name);
  if (!code) return refused("Unknown mode: " + transition_lower(transition_strip(mode_name)));
  const std::string current = running_mode_code(server.config);
  if (*code == current)
    return TransitionResult{true, "Mode " + transition_upper(*code) + " is already active"};
  return schedule(_change_mode(*code, true), requester, "Preparing mode " + transition_upper(*code),
                  change_name(running_map_name(server.config), *code));
}

TransitionResult MatchTransitionService::schedule(asio::awaitable<TransitionResult, Executor> change,
                                                  Player* requester, std::string accepted,
                                                  std::string target) {
  asio::io_context* io = server.io_context();
  if (io == nullptr) throw std::logic_error("match transitions need the server's event loop");

  // Where a failure of the scheduled change goes: the requesting player
  // while it is still on the server, or the operator console's log.
  std::weak_ptr<Player> player_requester;
  bool console_requester = false;
  if (requester != nullptr) {
    if (auto found = server.players.find(requester->id);
        found != server.players.end() && found->second.get() == requester) {
      player_requester = found->second;
    } else if (requester->takes_replies_without_connection()) {
      console_requester = true;
    }
  }

  auto task = std::make_shared<RequestTask>();
  task->target = std::move(target);
  _request_task = task;
  auto run = [](MatchTransitionService& self, std::shared_ptr<RequestTask> mine,
                asio::awaitable<TransitionResult, Executor> work, std::weak_ptr<Player> who,
                bool console) -> asio::awaitable<void, Executor> {
    TransitionResult result;
    try {
      result = co_await std::move(work);
    } catch (const std::exception& error) {
      transition_log().error("scheduled match transition failed\n{}", error.what());
      result = refused(ROLLOVER_FAILED_MESSAGE);
    }
    mine->finished = true;
    if (self._request_task == mine) self._request_task.reset();
    // A change the stop caught tells nobody anything after the stop's last line.
    if (result.ok || self.server._stopping) co_return;
    if (std::shared_ptr<Player> player = who.lock()) {
      send_message(self.server, *player, result.message);
    } else if (console) {
      get_logger("Tumbleforge.console").info("{}", result.message);
    }
  };
  asio::co_spawn(*io, run(*this, task, std::move(change), player_requester, console_requester),
                 asio::detached);
  return TransitionResult{true, std::move(accepted)};
}

asio::awaitable<TransitionResult, Executor> MatchTransitionService::change_map(std::string map_name) {
  co_return co_await _change_map(std::move(map_name), std::nullopt, std::nullopt, false);
}

asio::awaitable<TransitionResult, Executor> MatchTransitionService::change_map_after_end_screen(
    std::string map_name, double end_screen_seconds, std::optional<int> headline_message_id) {
  co_return co_await _change_map(std::move(map_name), end_screen_seconds, headline_message_id, false);
}

asio::awaitable<TransitionResult, Executor> MatchTransitionService::change_mode(std::string mode_name) {
  co_return co_await _change_mode(std::move(mode_name), false);
}

asio::awaitable<TransitionResult, Executor> MatchTransitionService::_change_map(
    std::string map_name, std::optional<double> end_screen_seconds, std::optional<int> headline_message_id,
    bool allow_current_request) {
  if (server._stopping) co_return abandoned_for_stop();
  if (_transition_busy(allow_current_request)) co_return refused(TRANSITION_BUSY_MESSAGE);
  const std::string normalized = normalize_transition_map_name(map_name);
  if (normalized.empty()) co_return refused(INVALID_MAP_NAME_MESSAGE);
  if (transition_lower(normalized) ==
      transition_lower(normalize_transition_map_name(server.config.map_name())))
    co_return TransitionResult{true, "Map " + normalized + " is already loaded"};
  const std::string mode_code = running_mode_code(server.config);

  // Accepted: a client that connects from here on waits for the new scene,
  // through the map load and the end screen, rather than being sent the
  // scene on its way out.
  const ChangeUnderWay under_way(_scene_gate, change_name(normalized, mode_code));
  _preparing_map = true;
  _change_started_at = server.clock.monotonic();
  Candidate candidate;
  try {
    candidate = co_await load_candidate(normalized, mode_code, false);
    if (!candidate.error && end_screen_seconds && !server._stopping) {
      const double dwell = std::isnan(*end_screen_seconds)
                               ? 0.0
                               : std::clamp(*end_screen_seconds, 0.0, END_SCREEN_DWELL_MAX_SECONDS);
      co_await show_end_screen(dwell, headline_message_id);
      // The end screen is shown on purpose; the change itself starts after it.
      _change_started_at = server.clock.monotonic();
    }
  } catch (...) {
    _preparing_map = false;
    throw;
  }
  _preparing_map = false;
  if (server._stopping) co_return abandoned_for_stop();
  if (candidate.error) co_return refused(*candidate.error);
  co_return co_await _rollover(normalized, mode_code, std::move(candidate.world));
}

asio::awaitable<TransitionResult, Executor> MatchTransitionService::_change_mode(std::string mode_name,
                                                                                 bool allow_current_request) {
  if (server._stopping) co_return abandoned_for_stop();
  if (_transition_busy(allow_current_request)) co_return refused(TRANSITION_BUSY_MESSAGE);
  const std::optional<std::string> code = normalize_transition_mode_name(mode_name);
  if (!code) co_return refused("Unknown mode: " + transition_lower(transition_strip(mode_name)));
  const std::string current = running_mode_code(server.config);
  if (*code == current)
    co_return TransitionResult{true, "Mode " + transition_upper(*code) + " is already active"};
  const std::string map_name = running_map_name(server.config);

  const ChangeUnderWay under_way(_scene_gate, change_name(map_name, *code));
  _preparing_map = true;
  _change_started_at = server.clock.monotonic();
  Candidate candidate;
  try {
    candidate = co_await load_candidate(map_name, *code, true);
  } catch (...) {
    _preparing_map = false;
    throw;
  }
  _preparing_map = false;
  if (server._stopping) co_return abandoned_for_stop();
  if (candidate.error) co_return refused(*candidate.error);
  co_return co_await _rollover(map_name, *code, std::move(candidate.world));
}

std::shared_ptr<MatchTransitionService::CandidateLoad> MatchTransitionService::begin_candidate_load(
    const Executor& gameplay, const std::string& map_name, const std::string& mode_code, bool for_mode) {
  auto load = std::make_shared<CandidateLoad>();
  load->wake = std::make_shared<asio::steady_timer>(gameplay);
  _candidate_load = load;

  // The candidate is built on a copy of the live configuration and shares
  // nothing with the live world until the rollover installs it.
  ServerConfig candidate_config = server.config;
  candidate_config.default_map = map_name;
  candidate_config.default_mode = mode_code;

  start_outliving_thread("map load", [job = load->job, waiting = std::weak_ptr<CandidateLoad>(load), gameplay,
                                      map_name, mode_code, for_mode, loader = candidate_loader,
                                      config = std::move(candidate_config)]() mutable {
    // Whatever the load logs, down to the map parse, is dropped once the stop gave it up.
    const Abandonment::Scope scope(*job);
    Candidate result;
    try {
      MapFileCheck check = check_transition_map_file(config.maps_path, map_name);
      if (check.error) {
        result.error = std::move(check.error);
      } else {
        result.world = loader(config, *job);
        if (!result.world) result.error = "Failed to load map: " + map_name;
      }
    } catch (const fs::filesystem_error& error) {
      result.error = error.what();
    } catch (const std::invalid_argument& error) {
      result.error = error.what();
    } catch (const std::out_of_range& error) {
      result.error = error.what();
    } catch (const std::exception& error) {
      if (for_mode) {
        transition_log().error("unexpected map preflight failure for mode {}\n{}", mode_code, error.what());
        result.error = "Failed to prepare current map for mode " + transition_upper(mode_code);
      } else {
        transition_log().error("unexpected map preflight failure for {}\n{}", escape_control(map_name),
                               error.what());
        result.error = "Failed to load map: " + map_name;
      }
    }
    // A load given up hands nothing back: the event loop may be gone by now.
    job->unless_abandoned([&] {
      asio::post(gameplay, [waiting, result = std::move(result)]() mutable {
        const std::shared_ptr<CandidateLoad> waiter = waiting.lock();
        if (!waiter) return;
        waiter->result = std::move(result);
        waiter->ready = true;
        waiter->wake->cancel();
      });
    });
  }).detach();
  return load;
}

asio::awaitable<MatchTransitionService::Candidate, Executor> MatchTransitionService::load_candidate(
    std::string map_name, std::string mode_code, bool for_mode) {
  const std::shared_ptr<CandidateLoad> load =
      begin_candidate_load(co_await asio::this_coro::executor, map_name, mode_code, for_mode);
  while (!load->ready && !load->job->abandoned()) {
    load->wake->expires_after(std::chrono::milliseconds(100));
    std::error_code ignored;
    co_await load->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (_candidate_load == load) _candidate_load.reset();
  if (!load->ready) co_return Candidate{nullptr, abandoned_for_stop().message};
  co_return std::move(load->result);
}

asio::awaitable<void, Executor> MatchTransitionService::wait_seconds(double seconds) {
  if (!(seconds > 0.0)) co_return;
  const double deadline = server.clock.monotonic() + seconds;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const double left = deadline - server.clock.monotonic();
    if (!(left > 0.0) || server._stopping) co_return;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        TRANSITION_WAIT_SLICE, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(left))));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void, Executor> MatchTransitionService::show_end_screen(
    double seconds, std::optional<int> headline_message_id) {
  if (supports_game_stats_screen(server)) {
    server.broadcast(audio::al_error_flush_bytes());
    scoreboard::force_show_scores(server, false);
    scoreboard::show_game_stats(server);
    if (headline_message_id) scoreboard::send_show_text_message(server, *headline_message_id, seconds);
    server.flush_network();
  } else {
    transition_log().info("Skipping ShowGameStats for {}: no stock level screenshot",
                          escape_control(server.config.map_name()));
  }
  co_await wait_seconds(seconds);
}

// ------------------------------------------------------------------ shared steps

void MatchTransitionService::reset_vote_state() {
  if (!server.vote_manager) return;
  server.vote_manager->cancel();
  server.vote_manager->consume_next_map();
  server.vote_manager->clear_match_kicks();
}

void MatchTransitionService::cancel_end_task() {
  if (server.mode) server.mode->cancel_end_sequence();
}

void MatchTransitionService::begin_mode_retirement(bool end_round) {
  if (server.mode) server.mode->begin_retirement(end_round);
}

void MatchTransitionService::deliver_queued_leave_events() {
  std::vector<ModeEvent> leaves;
  std::deque<ModeEvent> kept;
  for (ModeEvent& event : server._mode_events) {
    if (event.name == "on_player_leave") {
      leaves.push_back(std::move(event));
    } else {
      kept.push_back(std::move(event));
    }
  }
  server._mode_events = std::move(kept);
  for (const ModeEvent& event : leaves) {
    try {
      if (server.mode) {
        if (Player* leaver = event.player_arg(0)) server.mode->on_player_leave(*leaver);
      }
      server.plugin_manager->call_event("on_player_leave", event.args);
    } catch (const std::exception& error) {
      transition_log().error("queued on_player_leave failed during transition\n{}", error.what());
    }
  }
}

// The old scene's player goes; the connection stays. Nobody is told: every
// human recipient is gated and gets a complete roster in its new handshake.
void MatchTransitionService::detach_player(Connection& connection) {
  Player* player = connection.player;
  if (player == nullptr) return;
  std::shared_ptr<Player> held;
  if (auto entry = server.players.find(player->id);
      entry != server.players.end() && entry->second.get() == player)
    held = entry->second;
  if (server.mode)
    server._drive_hook_now("mode on_player_leave", [&] { server.mode->on_player_leave(*player); });
  server.round_lifecycle->forget_player(player->id);
  if (auto team = server.teams.find(player->team); team != server.teams.end() && team->second)
    team->second->remove_player(*player);
  if (held) server.players.erase(player->id);
  // The player's slot stays this connection's until its reload claims one
  // again in the same turn: nothing that joins meanwhile (a bot of the new
  // roster, a newcomer) can take the place of a client already in the game.
  if (held && !connection.leaving() && !connection.reserved_player_id &&
      server.reserved_player_ids.insert(player->id).second) {
    connection.reserved_player_id = player->id;
  }
  connection.carried_player_name = player->name;
  connection.player = nullptr;
  player->connection = nullptr;
}

void MatchTransitionService::discard_old_timeline() {
  server._pending_ingame_packets.clear();
  server._mode_events.clear();
}

// ------------------------------------------------------------------ same-map restart

TransitionResult MatchTransitionService::restart_round() {
  if (_transition_busy()) return refused(TRANSITION_BUSY_MESSAGE);
  in_progress = true;
  TransitionResult result;
  try {
    if (!server.mode) {
      result = refused(NO_ACTIVE_MODE_MESSAGE);
    } else {
      cancel_end_task();
      reset_vote_state();
      begin_mode_retirement(false);
      deliver_queued_leave_events();
      discard_old_timeline();
      server.mode->_restart_round();
      result = TransitionResult{true, std::string(MATCH_RESTARTED_MESSAGE)};
    }
  } catch (const std::exception& error) {
    transition_log().error("same-map round restart failed\n{}", error.what());
    result = refused(RESTART_FAILED_MESSAGE);
  }
  in_progress = false;
  return result;
}

// ------------------------------------------------------------------ rollover

asio::awaitable<TransitionResult, Executor> MatchTransitionService::_rollover(
    std::string map_name, std::string mode_code, std::unique_ptr<WorldManager> candidate) {
  const std::optional<ModeClass> mode_class = get_mode_class(mode_code);
  if (!mode_class) co_return refused("Unknown mode: " + mode_code);

  in_progress = true;
  const std::string mode_upper = transition_upper(mode_code);
  const double settle_by =
      _change_started_at.value_or(server.clock.monotonic()) + CHANGE_COMPLETION_BOUND_SECONDS;
  _change_started_at.reset();

  // What a rollback puts back. A connection is let go only while it loads
  // the old scene, a handshake that began before the change was accepted;
  // one that has not started loading (no ticket yet, the password prompt,
  // held at the gate) holds no slot, stays and gets the new scene.
  std::vector<std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<Connection>> carried;
  std::vector<std::shared_ptr<Connection>> loading;
  std::vector<std::shared_ptr<Connection>> pregame;
  for (const auto& [peer, connection] : server.connections) {
    all.push_back(connection);
    if (connection_carries_over(*connection)) {
      carried.push_back(connection);
      if (!connection->in_game) pregame.push_back(connection);
    } else if (connection->state() != ConnectionState::pre_join) {
      loading.push_back(connection);
    }
  }
  const std::string old_map = server.config.default_map;
  const std::string old_mode_text = server.config.default_mode;
  const std::optional<Rgb> old_fog = server.fog_color_override;
  std::unique_ptr<WorldManager> old_world;
  std::unique_ptr<BaseMode> retired_mode;
  bool mode_swapped = false;
  bool world_swapped = false;

  std::optional<std::string> failure;
  std::vector<std::shared_ptr<Connection>> failed;
  try {
    try {
      server.broadcast_message("Loading " + map_name + " (" + mode_upper + ")...");
    } catch (const std::invalid_argument& error) {
      transition_log().debug("loading notice skipped: {}", error.what());
    }
    reset_vote_state();
    for (const auto& connection : carried) connection->arm_scene_transition();

    const std::vector<std::uint8_t> flush = audio::al_error_flush_bytes();
    const std::vector<std::uint8_t> map_ended = protocol::MapEnded{}.generate();
    server.broadcast(flush);
    server.broadcast(map_ended);
    for (const auto& connection : pregame) {
      connection->send(flush, true);
      connection->send(map_ended, true);
    }
    server.flush_network();
    for (const auto& connection : all) connection->in_game = false;
    for (const auto& connection : loading) disconnect_for_rollover(*connection, ERROR_MATCH_ENDED);

    cancel_end_task();
    begin_mode_retirement(true);
    if (server.bots) server.bots->prepare_for_game_transition();
    deliver_queued_leave_events();
    for (const auto& connection : all) detach_player(*connection);
    if (server.mode) server.mode->deactivate();
    reset_vote_state();
    discard_old_timeline();
  } catch (const std::exception& error) {
    failure = error.what();
  }

  if (!failure) {
    const double grace =
        std::isnan(server.config.transition_grace_seconds)
            ? 0.0
            : std::clamp(server.config.transition_grace_seconds, 0.0, GRACE_PAUSE_MAX_SECONDS);
    co_await wait_seconds(grace);
    // A server that began to stop meanwhile installs nothing new.
    if (server._stopping) {
      in_progress = false;
      co_return abandoned_for_stop();
    }
  }

  if (!failure) {
    failed = loading;
    try {
      server.reset_round_runtime();
      if (server.terrain_repair) server.terrain_repair->reset();
      hud::reset_state(server);
      if (server.vote_manager) server.vote_manager->note_map_played(old_map);

      server.config.default_map = map_name;
      server.config.default_mode = mode_code;
      candidate->config = server.config;
      old_world = std::move(server.world_manager);
      server.world_manager = std::move(candidate);
      world_swapped = true;
      if (server.map_journal) server.map_journal->bind(*server.world_manager);
      server.fog_color_override.reset();

      for (const auto& [team_id, team] : server.teams) {
        if (team) team->reset();
      }
      retired_mode = std::move(server.mode);
      server.mode = mode_class->create(server);
      mode_swapped = true;
      server.mode->on_mode_start();
      if (server.bots) server.bots->rebind_after_match_transition();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }

  if (!failure) {
    // The new scene is in place: held handshakes go on against it, claiming
    // only slots that no kept connection holds.
    _scene_gate->open();
    // The next ballot ranks with what a look after the change finds.
    if (server.vote_manager) server.vote_manager->look_at_maps();
    // Every kept connection streams the new scene in at once. One whose
    // client left meanwhile (or that is being let go) is not reloaded and
    // nothing waits for it: its departure released what it held.
    std::erase_if(carried, [](const std::shared_ptr<Connection>& connection) {
      if (!connection->leaving()) return false;
      connection->release_reserved_player_id();
      return true;
    });
    auto batch = std::make_shared<ReloadBatch>();
    batch->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    batch->outcomes.reserve(carried.size());
    for (const auto& connection : carried)
      batch->outcomes.push_back(ReloadOutcome{connection, false, false, std::nullopt});
    batch->left = batch->outcomes.size();
    const Executor executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < batch->outcomes.size(); ++i) {
      const std::shared_ptr<Connection> connection = batch->outcomes[i].connection;
      asio::co_spawn(executor, connection->reload_scene(),
                     [batch, i, connection](std::exception_ptr error, bool ok) {
                       ReloadOutcome& outcome = batch->outcomes[i];
                       outcome.done = true;
                       outcome.ok = !error && ok;
                       if (error) {
                         try {
                           std::rethrow_exception(error);
                         } catch (const std::exception& e) {
                           outcome.error = e.what();
                         } catch (...) {
                           outcome.error = "unknown error";
                         }
                       }
                       // One that ends after the change was settled answers for itself.
                       if (batch->settled) {
                         if (!outcome.ok) settle_failed_reload(outcome);
                         return;
                       }
                       if (--batch->left == 0) batch->wake->cancel();
                     });
    }
    // One client's slow or stalled stream holds nobody else: the wait ends
    // at the change's bound, and a reload still running goes on by itself.
    for (;;) {
      const double left = settle_by - server.clock.monotonic();
      if (batch->left == 0 || !(left > 0.0) || server._stopping) break;
      batch->wake->expires_after(std::min<std::chrono::steady_clock::duration>(
          TRANSITION_WAIT_SLICE, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(left))));
      std::error_code ignored;
      co_await batch->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    batch->settled = true;
    // A server that began to stop meanwhile reports nothing of the change.
    const bool stopping = server._stopping;
    for (const ReloadOutcome& outcome : batch->outcomes) {
      if (stopping) break;
      if (!outcome.done) {
        transition_log().info("scene reload of {} goes on after the change", outcome.connection->address());
        continue;
      }
      if (outcome.ok) continue;
      if (settle_failed_reload(outcome)) failed.push_back(outcome.connection);
    }
    if (!stopping) server.flush_network();
    in_progress = false;
    if (!stopping) transition_log().info("Session changed to {} ({})", escape_control(map_name), mode_upper);
    co_return stopping
        ? abandoned_for_stop()
        : TransitionResult{true, "Session changed to " + map_name + " (" + mode_upper + ")", !failed.empty()};
  }

  // Rollback: the old map and mode come back and the old mode runs again.
  transition_log().error("session rollover failed for map={} mode={}\n{}", escape_control(map_name),
                         mode_code, *failure);
  server.config.default_map = old_map;
  server.config.default_mode = old_mode_text;
  if (world_swapped) {
    // The journal leaves the candidate before the candidate goes.
    std::unique_ptr<WorldManager> abandoned = std::move(server.world_manager);
    server.world_manager = std::move(old_world);
    if (server.map_journal) server.map_journal->bind(*server.world_manager);
    abandoned.reset();
  }
  server.fog_color_override = old_fog;
  std::unique_ptr<BaseMode> failed_mode;
  if (mode_swapped) {
    failed_mode = std::move(server.mode);
    server.mode = std::move(retired_mode);
  }
  // Every client goes with 13, those held at the gate for the new scene
  // included: none is sent the restored scene. Slots kept for the reloads go
  // with their clients, so the restored roster of bots finds them free.
  std::vector<std::shared_ptr<Connection>> retire;
  for (const auto& [peer, connection] : server.connections) retire.push_back(connection);
  for (const auto& connection : retire) disconnect_for_rollover(*connection, ERROR_DATA);
  if (failed_mode) {
    try {
      failed_mode->deactivate();
    } catch (const std::exception& error) {
      transition_log().error("failed to retire the aborted mode\n{}", error.what());
    }
  }
  discard_old_timeline();
  if (server.mode) {
    try {
      for (const auto& [team_id, team] : server.teams) {
        if (team) team->reset();
      }
      server.mode->on_mode_start();
    } catch (const std::exception& error) {
      transition_log().error("failed to restart the restored mode\n{}", error.what());
    }
  }
  if (server.bots) {
    try {
      server.bots->rebind_after_match_transition();
    } catch (const std::exception& error) {
      transition_log().error("failed to rebind bots after rollback\n{}", error.what());
    }
  }
  in_progress = false;
  co_return TransitionResult{false, std::string(ROLLOVER_FAILED_MESSAGE), !all.empty() || !retire.empty()};
}

}  // namespace tf
