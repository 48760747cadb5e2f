#pragma once

// Player-hosted rooms over Steam's peer-to-peer relays. The retail relay
// helper owns Steam and a UDP bridge: each Steam peer's datagrams reach the
// game port from a loopback address with a port of its own. This service
// starts the helper through its control client, asks it to host a lobby,
// keeps the lobby's metadata fresh, admits or refuses each Steam peer and
// tells the rest of the server which Steam account stands behind a relayed
// ENet peer. That identity reaches an ENet peer only through a PEER line on
// the helper's authenticated connection.
//
// The hosting task runs on the gameplay thread as timers of the server's
// clock and never waits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/deadline_timers.h"
#include "discovery/relay_bridge.h"

struct _ENetPeer;

namespace tf {

class TumbleforgeServer;
class PeerLink;
class LatestFileWriter;
class OncePerCause;

inline constexpr std::string_view RELAY_WINDOWS_ONLY =
    "The retail Steam helper currently supports Windows hosts only";

class SteamP2PService {
 public:
  static constexpr double POLL_SECONDS = 0.01;
  static constexpr double METADATA_SECONDS = 5.0;
  static constexpr double RETRY_SECONDS = 10.0;
  static constexpr double END_REAP_SECONDS = 0.2;
  static constexpr int CLOSE_REAP_ATTEMPTS = 20;
  static constexpr double CLOSE_REAP_WAIT_SECONDS = 0.05;

  // A relay connection id and the Steam id behind it, both decimal text.
  struct Route {
    std::string connection;
    std::string steam;
  };

  explicit SteamP2PService(TumbleforgeServer& server);
  ~SteamP2PService();
  SteamP2PService(const SteamP2PService&) = delete;
  SteamP2PService& operator=(const SteamP2PService&) = delete;

  // Starts relay hosting when the command line asked for it; its errors stop
  // the server's start-up.
  void start();
  // Everything of `start` below the platform check.
  void start_hosting();
  void close();

  // "steam:<id>" for an ENet peer the relay stands behind, else nothing.
  std::optional<std::string> identity_for(const PeerLink& link);
  void forget_peer(const _ENetPeer* peer);
  // The eight lobby fields: name, map, mode, maximum, players, password,
  // classic, skin (text fields in hex).
  std::vector<std::string> metadata() const;

  bool hosted = false;

  const std::string& instance() const { return instance_; }
  BridgeClient* bridge() { return bridge_.get(); }
  const std::map<int, Route>& routes() const { return routes_; }
  std::size_t pinned_peers() const { return peers_.size(); }
  const std::optional<std::filesystem::path>& local_record() const { return local_record_; }
  // Waits at most `seconds` until the local-host record's writes and removals
  // handed over so far have been tried; false when they were not by then.
  bool settle_local_record(double seconds);
  // Whether a hosting run or its retry is scheduled.
  bool task_active() const { return timer_ != 0; }

 private:
  std::filesystem::path helper_path() const;
  void begin_run();
  void step();
  void handle_event(const RelayFields& event);
  void handle_peer(const RelayFields& event);
  void handle_hosted(const RelayFields& event);
  void drop_relay_connection(const std::string& connection);
  void end_run(const std::string* error);
  void finish_run();
  void retry();
  void write_local_record();
  void remove_local_record();
  void submit_record_write(std::function<bool(int)> write);
  void close_record_writer();
  void schedule(double delay, void (SteamP2PService::*next)());
  void cancel_timer();

  TumbleforgeServer& server_;
  std::unique_ptr<BridgeClient> bridge_;
  std::map<int, Route> routes_;  // loopback UDP port -> route
  std::unordered_map<const _ENetPeer*, Route> peers_;
  std::string instance_;
  bool stopping_ = false;
  bool running_ = false;  // a hosting run is under way
  double next_metadata_ = 0.0;
  std::optional<std::filesystem::path> local_record_;
  // The record lives in the user's folder, maybe on a network mount: it is
  // written off the game loop, the newest content only.
  std::unique_ptr<LatestFileWriter> record_writer_;
  // A refresh every few seconds meets the same refusal: said once per cause.
  std::shared_ptr<OncePerCause> record_refusals_;
  DeadlineTimers::Handle timer_ = 0;
};

}  // namespace tf
