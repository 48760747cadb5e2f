#pragma once

// The server's client of the community master: its settings and the
// server's public identity, the request layer every call goes through, the
// heartbeat that keeps the server listed, and the join-code exchange.
//
// Requests never run on the gameplay thread: each runs on a service worker
// and hands its result back through a queue that poll() drains once per
// tick, so a slow or absent master can delay a heartbeat or refuse a joiner
// but never stall the simulation.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

#include "discovery/cosmetics.h"
#include "discovery/join_tickets.h"
#include "discovery/result_outbox.h"
#include "discovery/round_results.h"
#include "discovery/server_population.h"
#include "discovery/service_workers.h"

namespace tf {

class TumbleforgeServer;
class Player;
class StopDeadline;

// A master that cannot be reached, answers badly or refuses, or a public
// identity that cannot be formed.
class RenewalMasterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The join code is definitely not usable.
class JoinTicketRejected : public RenewalMasterError {
 public:
  using RenewalMasterError::RenewalMasterError;
};
// The master could not be asked, or gave no safe answer.
class JoinTicketUnavailable : public RenewalMasterError {
 public:
  using RenewalMasterError::RenewalMasterError;
};

inline constexpr double POPULATION_POLL_SECONDS = 1.0;
inline constexpr double POPULATION_HEARTBEAT_MIN_GAP_SECONDS = 5.0;
// Join-code exchanges waiting on the master at once; more are refused as unavailable.
inline constexpr std::size_t MAX_JOIN_TICKETS_IN_FLIGHT = 8;
// Largest master reply read; a longer one fails the request.
inline constexpr std::size_t MASTER_REPLY_LIMIT = 1 << 20;
// The community master's write credential, which the server reads from its
// environment and no child of it inherits.
inline constexpr std::string_view MASTER_WRITE_TOKEN_ENV = "JOP_MASTER_WRITE_TOKEN";
inline constexpr std::string_view RENEWAL_USER_AGENT = "Tumbleforge/1.0 RenewalBridge/1";
inline constexpr std::string_view HEARTBEAT_PATH = "/api/master/servers/heartbeat";
inline constexpr std::string_view CONSUME_TICKET_PATH = "/api/master/auth/consume-ticket";
inline constexpr std::string_view STATS_PATH = "/api/master/stats";
// Round-result events held in memory until they reach the outbox.
inline constexpr std::size_t RESULT_MEMORY_LIMIT = 256;
inline constexpr std::string_view SERVER_ID_CHARACTERS_MESSAGE =
    "renewal server_id must contain only letters, digits, ., _, :, or -";

// What one request needs, taken on the gameplay thread when it is queued.
struct MasterEndpoint {
  std::string base_url;
  std::string write_token;
  double timeout_seconds = 5.0;
};

struct MasterReply {
  long status = 0;
  nlohmann::json body = nlohmann::json::object();  // always an object
};

// Compact JSON with every character outside ASCII escaped.
std::string master_json_text(const nlohmann::ordered_json& payload);

// One blocking POST of `body` to the master (worker threads only). An HTTP
// error status is a reply like any other; a transport failure, a time-out
// or a body that is not JSON throws RenewalMasterError. Setting `abort`
// stops the transfer within a moment.
MasterReply post_master_json(const MasterEndpoint& endpoint, std::string_view path, const std::string& body,
                             const std::atomic<bool>* abort = nullptr);

struct JoinTicketOutcome {
  enum class Kind { identity, rejected, unavailable };
  Kind kind = Kind::unavailable;
  std::optional<RenewalIdentity> identity;
  std::string error;
};

class RenewalMasterService {
 public:
  explicit RenewalMasterService(TumbleforgeServer& server);
  ~RenewalMasterService();
  RenewalMasterService(const RenewalMasterService&) = delete;
  RenewalMasterService& operator=(const RenewalMasterService&) = delete;

  // Registration: one heartbeat (waited for), then the heartbeat loop.
  void start();
  // Stops everything that runs; a second call does nothing.
  void close();
  // Gameplay thread, once per tick: runs what the workers handed back and
  // the heartbeat loop on the server's monotonic clock.
  void poll();
  // Waits until no request or outbox operation is under way (then poll()
  // runs their results); false when the time ran out.
  bool wait_for_workers(std::chrono::milliseconds timeout);

  // ---- settings and the public identity, read afresh at every use ----
  bool enabled() const;
  std::string write_token() const;
  std::string base_url() const;
  // The base address passes the origin rule of [renewal] base_url.
  bool base_url_allowed() const;
  // Enabled, a write credential and an allowed base address.
  bool registering() const;
  std::string public_host() const;
  int public_port() const;        // throws RenewalMasterError
  int public_query_port() const;  // throws RenewalMasterError
  std::string mode_code() const;
  std::string server_id() const;  // throws RenewalMasterError

  // ---- heartbeat ----
  nlohmann::ordered_json heartbeat_payload() const;
  // One heartbeat; `done` runs on the gameplay thread with the failure text,
  // or nothing on acceptance.
  void publish_heartbeat(std::function<void(std::optional<std::string>)> done);
  bool heartbeat_running() const { return heartbeat_loop_; }
  const std::optional<ServerPopulation>& published_population() const { return published_population_; }

  // ---- requests ----
  using PostDone = std::function<void(std::optional<MasterReply>, std::string error)>;
  // One POST through the request layer on a worker; `done` runs on the
  // gameplay thread with the reply, or without one and the failure text.
  void _post(std::string_view path, const nlohmann::ordered_json& payload, PostDone done);

  // ---- join codes ----
  // `done` runs on the gameplay thread (at once for a refusal that needs no request).
  void consume_join_ticket(const std::string& ticket, std::function<void(JoinTicketOutcome)> done);
  std::size_t join_tickets_in_flight() const { return join_tickets_in_flight_; }

  // ---- round results ----
  // Keeps a leaving account holder's round statistics for the round result.
  void accumulate_departing_player(Player& player);
  // A new round begins (a restart or a map change).
  void begin_round();
  // The scoreboard's match counters were just zeroed for every player.
  void reset_scoreboard_baselines();
  // The round ended (winner 2 or 3, nothing for a draw): capture and deliver.
  void schedule_round_results(std::optional<int> winner);
  // One delivery pass on a worker, unless one runs already.
  void _start_result_flush();
  bool result_flush_running() const { return result_flush_running_; }
  std::size_t pending_results() const { return pending_results_.size(); }
  RoundResultTracker& round_results() { return results_; }

  // ---- for the cosmetics loop ----
  TumbleforgeServer& server() { return server_; }
  // Runs `work` on a service worker; the callback it returns runs on the gameplay thread.
  using OffloadedWork = std::function<std::function<void()>(const std::atomic<bool>& abort)>;
  void offload(OffloadedWork work);

  CosmeticReplication cosmetics{*this};

 private:
  void _capture_round_results(std::optional<int> winner, bool finished);
  void _persist_pending_results_at_close(StopDeadline& deadline);
  void _heartbeat_step(double now);
  void _submit(std::function<void()> job);

  TumbleforgeServer& server_;
  ServiceWorkerPool workers_;
  struct Shared {
    GameplayHandoff handoff;
    std::atomic<bool> abort{false};
  };
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  bool closing_ = false;
  bool heartbeat_loop_ = false;
  bool heartbeat_in_flight_ = false;
  double heartbeat_next_poll_ = 0.0;
  double heartbeat_last_attempt_ = 0.0;
  std::optional<ServerPopulation> published_population_;
  std::size_t join_tickets_in_flight_ = 0;
  RoundResultTracker results_;
  std::shared_ptr<ResultOutbox> result_outbox_;
  tsl::ordered_map<std::string, nlohmann::ordered_json> pending_results_;
  bool result_flush_running_ = false;
};

}  // namespace tf
