/*
 * Runs Steam relay hosting beside the direct server by driving a helper process through a
 * BridgeClient that exchanges lines of fields. A chain of server timers carries the work: step
 * polls the helper, passes its lines to handle_event and sends fresh metadata, while a failure
 * leads through end_run and finish_run to retry. An accepted PEER line stores a route from a local
 * port to a Steam id. When a connection arrives from that loopback port, identity_for resolves the
 * route and pins it to the ENet peer, so the identity outlives the route until forget_peer. A
 * small record file describing the local host is written and removed through one background
 * writer, which close settles before it stops the helper.
 */
#include "discovery/steam_p2p.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "admin/admin_services.h"
#include "admin/ban_list.h"
#include "base/client_text.h"
#include "base/file_kind.h"
#include "base/file_remove.h"
#include "base/file_replace.h"
#include "base/file_streams.h"
#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/once_per_cause.h"
#include "base/stop_deadline.h"
#include "base/utf8_check.h"
#include "core/server.h"
#include "discovery/server_population.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "session/connection.h"
#include "world/world_manager.h"

namespace tf {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
constexpr bool RELAY_PLATFORM_SUPPORTED = true;
#else
constexpr bool RELAY_PLATFORM_SUPPORTED = false;
#endif

// These limits count bytes of cleaned UTF-8 text before encoding, so the field sent to the helper
// can be longer than the number here.
constexpr std::size_t METADATA_NAME_LIMIT = 96;
constexpr std::size_t METADATA_MAP_LIMIT = 96;
constexpr std::size_t METADATA_MODE_LIMIT = 16;
constexpr std::size_t METADATA_SKIN_LIMIT = 32;

Logger& relay_log() {
  static Logger& logger = get_logger("discovery.steam_p2p");
  return logger;
}

// Control characters out, valid UTF-8, at most `limit` bytes without a split
// character, in hex.
std::string metadata_text(std::string_view text, std::size_t limit) {
  std::string kept;
  for (const char c : text) {
    // The cast keeps the bytes of multi-byte UTF-8 characters: where char is signed they are
    // negative and would fail the test against 32.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) kept += c;
  }
  // Repair comes before the cut, because replacing invalid bytes can change the length and the
  // limit must hold for the final text.
  const std::string valid = replace_invalid_utf8(kept);
  return encode(cut_utf8_bytes(valid, limit));
}

// The port of a "host:port" address whose host is exactly 127.0.0.1.
std::optional<int> loopback_port(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.compare(0, colon, "127.0.0.1") != 0 || colon != 9)
    return std::nullopt;
  int port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  const auto [end, error] = std::from_chars(first, last, port);
  // The whole remainder must be a number, so "5000x" gives nothing. The range is not checked here:
  // routes_ holds ports 1 to 65535 only, so another value finds no route.
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return port;
}

}  // namespace

SteamP2PService::SteamP2PService(TumbleforgeServer& server) : server_(server) {}

SteamP2PService::~SteamP2PService() {
  // The timer callback captures this, so it must be cancelled before the object goes away.
  cancel_timer();
  if (bridge_) {
    bridge_->close();
    bridge_->reap(true);
  }
}

// ------------------------------------------------------------------ start and close

void SteamP2PService::start() {
  if (!server_.config.steam_p2p_enabled) return;
  if (!RELAY_PLATFORM_SUPPORTED) throw std::runtime_error(std::string(RELAY_WINDOWS_ONLY));
  start_hosting();
}

// Configuration and helper path are checked before any state changes, so a throw from those checks
// leaves no run half begun. The bridge must be started before begin_run, whose first step polls
// it.
void SteamP2PService::start_hosting() {
  if (server_.config.renewal.require_identity) {
    throw std::runtime_error(
        "Retail Steam hosting cannot yet satisfy renewal.require_identity; use a separate unranked server "
        "configuration");
  }
  const fs::path executable = helper_path();
  std::error_code ignored;
  if (!fs::is_regular_file(executable, ignored)) {
    throw std::runtime_error(
        fmt::format("Retail Steam helper missing: {}. Use --steam-p2p-bridge PATH", executable.string()));
  }
  stopping_ = false;
  instance_ = new_relay_instance();
  local_record_.reset();
  bridge_ = std::make_unique<BridgeClient>(
      executable, [](std::string_view line) { relay_log().warning("{}", line); }, server_.clock);
  bridge_->start();
  begin_run();
}

// A configured path is returned unchecked, since start_hosting tests it. With no candidate present
// the first one is returned, which gives the error message a concrete path to show.
fs::path SteamP2PService::helper_path() const {
  if (server_.config.steam_p2p_bridge) return *server_.config.steam_p2p_bridge;
  const fs::path helper = fs::path("relay") / "jop-retail-relay.exe";
  const fs::path root = RuntimePaths::discover().root;
  const fs::path candidates[] = {root / helper, root / "share" / helper,
                                 root / "out" / "retail-mousefix" / helper};
  for (const fs::path& candidate : candidates) {
    std::error_code ignored;
    if (fs::is_regular_file(candidate, ignored)) return candidate;
  }
  return candidates[0];
}

void SteamP2PService::close() {
  // Set first, so that step, finish_run and retry no longer carry the timer chain on.
  stopping_ = true;
  cancel_timer();
  // running_ stays true between end_run and finish_run, so a close in that gap still removes the
  // record.
  if (running_) {
    hosted = false;
    std::set<std::string> connections;
    // The set copies the ids and merges ports that share a connection. The copy matters:
    // drop_relay_connection erases routes, and a reference into one would dangle while it is still
    // being compared.
    for (const auto& [port, route] : routes_) connections.insert(route.connection);
    for (const std::string& connection : connections) drop_relay_connection(connection);
    remove_local_record();
    running_ = false;
  }
  // Must follow remove_local_record, so that the removal is already submitted when the writer
  // closes.
  close_record_writer();
  if (bridge_) {
    bridge_->close();
    // A helper that sees its connection end leaves by itself; give it a moment.
    for (int attempt = 0; attempt < CLOSE_REAP_ATTEMPTS; ++attempt) {
      bridge_->reap(false);
      // Ends the wait early once nothing is pending; otherwise the reap(true) after the loop deals
      // with what is left.
      if (bridge_->pending().empty()) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(CLOSE_REAP_WAIT_SECONDS));
    }
    bridge_->reap(true);
  }
  routes_.clear();
  peers_.clear();
}

// ------------------------------------------------------------------ hosting task

void SteamP2PService::schedule(double delay, void (SteamP2PService::*next)()) {
  // One timer serves the whole chain, so a new step replaces the one that was waiting.
  cancel_timer();
  timer_ = server_.timers.call_at(server_.clock.monotonic() + delay, [this, next] {
    // Cleared before the call, because next usually schedules again and would otherwise cancel a
    // handle that has already fired. Zero means no timer.
    timer_ = 0;
    (this->*next)();
  });
}

void SteamP2PService::cancel_timer() {
  if (timer_ != 0) server_.timers.cancel(timer_);
  timer_ = 0;
}

void SteamP2PService::begin_run() {
  running_ = true;
  // The first META waits a full interval, since the HOST line sent on READY already carries the
  // same fields.
  next_metadata_ = server_.clock.monotonic() + METADATA_SECONDS;
  schedule(POLL_SECONDS, &SteamP2PService::step);
}

void SteamP2PService::step() {
  // Returning without scheduling ends the polling chain.
  if (stopping_ || !bridge_) return;
  try {
    for (const RelayFields& event : bridge_->poll()) handle_event(event);
    bridge_->reap(false);
    const double now = server_.clock.monotonic();
    // No META goes out before the helper has answered HOSTED.
    if (hosted && now >= next_metadata_) {
      RelayFields line{"META"};
      for (std::string& field : metadata()) line.push_back(std::move(field));
      bridge_->send(line);
      write_local_record();
      // Counted from now and not from the missed due time, so a late step sends one update and not
      // a burst.
      next_metadata_ = now + METADATA_SECONDS;
    }
  } catch (const std::exception& error) {
    // The text is copied because end_run takes a pointer to a string; a null pointer there means
    // ending without an error line.
    const std::string message = error.what();
    end_run(&message);
    return;
  }
  schedule(POLL_SECONDS, &SteamP2PService::step);
}

// First half of a stop that does not block the server: routes and players are dropped and the
// bridge is closed, then finish_run reaps the helper after END_REAP_SECONDS. close does the same
// work by sleeping instead.
void SteamP2PService::end_run(const std::string* error) {
  if (error != nullptr)
    relay_log().error("Steam relay hosting stopped; direct server remains available: {}", log_text(*error));
  hosted = false;
  std::set<std::string> connections;
  for (const auto& [port, route] : routes_) connections.insert(route.connection);
  for (const std::string& connection : connections) drop_relay_connection(connection);
  bridge_->close();
  schedule(END_REAP_SECONDS, &SteamP2PService::finish_run);
}

void SteamP2PService::finish_run() {
  bridge_->reap(true);
  // Must run before retry, which replaces instance_ and clears local_record_; the removal needs
  // both old values to recognise its own record.
  remove_local_record();
  running_ = false;
  if (stopping_) return;
  relay_log().warning("Retrying Steam hosting in 10 seconds; active relay clients must rejoin");
  schedule(RETRY_SECONDS, &SteamP2PService::retry);
}

void SteamP2PService::retry() {
  if (stopping_) return;
  // A new instance marks the new run, and with local_record_ empty no record is written until
  // HOSTED supplies a path again.
  instance_ = new_relay_instance();
  local_record_.reset();
  try {
    bridge_->start();
  } catch (const std::exception& error) {
    // The direct server keeps running; relay hosting stays off until the next start.
    relay_log().error("Could not restart the Steam helper: {}", error.what());
    // No timer is set and running_ is already false, so nothing tries again from here.
    return;
  }
  begin_run();
}

// ------------------------------------------------------------------ helper lines

void SteamP2PService::handle_event(const RelayFields& event) {
  // Lines are matched on both verb and field count; an unknown verb or a wrong count is ignored.
  if (event.empty()) return;
  const std::string& verb = event[0];
  if (verb == "READY") {
    // Fields are positional: the verb, five values and the eight from metadata make 14. The sixth
    // is 1 for a public host and 0 for a private one.
    RelayFields line{"HOST",
                     "1",
                     std::to_string(server_.config.port),
                     std::to_string(server_.config.steam_p2p_port),
                     instance_,
                     server_.config.steam_p2p_private ? "0" : "1"};
    for (std::string& field : metadata()) line.push_back(std::move(field));
    bridge_->send(line);
  } else if (verb == "HOSTED" && event.size() == 5) {
    handle_hosted(event);
  } else if (verb == "PEER" && event.size() == 4) {
    handle_peer(event);
  } else if (verb == "DROP" && event.size() == 3) {
    drop_relay_connection(event[1]);
  } else if (verb == "ERROR" && event.size() == 3) {
    // Thrown rather than logged, so the error leaves the loop in step, skips the remaining events
    // of that poll and ends the run.
    throw RelayError(decode(event[2], RELAY_ERROR_TEXT_LIMIT));
  }
}

void SteamP2PService::handle_hosted(const RelayFields& event) {
  hosted = true;
  try {
    // If this throws, the assignment does not happen. On a fresh run local_record_ then stays
    // empty and write_local_record does nothing, while hosting goes on.
    local_record_ = local_host_path(event[3], event[4]);
  } catch (const RelayError& error) {
    relay_log().warning("Could not refresh the local-host shortcut; remote relay hosting continues: {}",
                        error.what());
  }
  write_local_record();
  relay_log().info("Steam relay hosting ready: lobby={} virtual_port={}", log_text(event[2]),
                   log_text(event[4]));
}

void SteamP2PService::handle_peer(const RelayFields& event) {
  const std::string connection = std::to_string(integer(event[1], 1, RELAY_NUMBER_MAX));
  const int port = static_cast<int>(integer(event[2], 1, 65535));
  const std::string steam = steam_id(event[3]);
  // Same form as identity_for returns, so bans and vote kicks on a Steam identity match here
  // before the player is let in.
  const std::string key = "steam:" + steam;
  // A port already routed is refused, because overwriting it would give the existing player's
  // address another Steam identity. A missing ban or vote manager refuses nobody.
  const bool refused = routes_.contains(port) ||
                       (server_.ban_manager && server_.ban_manager->is_banned(key)) ||
                       (server_.vote_manager && server_.vote_manager->match_kick_reason(key));
  if (refused) {
    bridge_->send({"DENY", connection});
    return;
  }
  // Stored before ALLOW is sent, so the identity can be found as soon as traffic comes from that
  // port.
  routes_[port] = Route{connection, steam};
  bridge_->send({"ALLOW", connection});
}

// Routes go at once, so no new peer can take the identity. Peers are gathered into a list first,
// because a disconnect can lead to forget_peer, which would change peers_ during the loop.
void SteamP2PService::drop_relay_connection(const std::string& connection) {
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.connection == connection; });
  std::vector<const _ENetPeer*> pinned;
  for (const auto& [peer, route] : peers_)
    if (route.connection == connection) pinned.push_back(peer);
  // Pins stay until the server reports each disconnect through forget_peer.
  for (const _ENetPeer* peer : pinned) {
    const auto found = server_.connections.find(const_cast<_ENetPeer*>(peer));
    if (found != server_.connections.end() && found->second) found->second->disconnect(ERROR_NOTICKET);
  }
}

// ------------------------------------------------------------------ identity

std::optional<std::string> SteamP2PService::identity_for(const PeerLink& link) {
  // Without relay players this costs two checks and no address parsing.
  if (routes_.empty() && peers_.empty()) return std::nullopt;
  const _ENetPeer* peer = link.enet_peer();
  if (peer != nullptr) {
    // The pin wins over the port, so a player keeps the same identity after the route has been
    // dropped or the port reused.
    if (const auto pinned = peers_.find(peer); pinned != peers_.end()) return "steam:" + pinned->second.steam;
  }
  const std::optional<int> port = loopback_port(link.address());
  if (!port) return std::nullopt;
  const auto route = routes_.find(*port);
  if (route == routes_.end()) return std::nullopt;
  // Pinned on the first successful lookup as a copy of the route; forget_peer has to erase it, or
  // a later peer at the same address in memory would inherit the identity.
  if (peer != nullptr) peers_[peer] = route->second;
  return "steam:" + route->second.steam;
}

void SteamP2PService::forget_peer(const _ENetPeer* peer) {
  peers_.erase(peer);
}

// ------------------------------------------------------------------ metadata and the local-host record

std::vector<std::string> SteamP2PService::metadata() const {
  const ServerConfig& config = server_.config;
  const ModeData& mode = mode_data::get(config.game_mode());
  std::string_view code = mode.code;
  // Classic is sent as a flag of its own, so the leading c is dropped: a classic mode coded "cabc"
  // goes out as "abc" with the flag 1.
  if (mode.classic && code.starts_with('c')) code.remove_prefix(1);
  const std::string loaded = server_.world_manager ? server_.world_manager->map_name : std::string();
  const ServerPopulation population = server_population(server_);
  std::string skin = config.steam.texture_skin;
  if (skin.empty() && mode.mafia) skin = "mafia";
  return {metadata_text(config.name, METADATA_NAME_LIMIT),
          metadata_text(loaded.empty() ? config.map_name() : loaded, METADATA_MAP_LIMIT),
          metadata_text(code, METADATA_MODE_LIMIT),
          std::to_string(population.max_players),
          std::to_string(population.players),
          config.join_password.empty() ? "0" : "1",
          mode.classic ? "1" : "0",
          metadata_text(skin, METADATA_SKIN_LIMIT)};
}

void SteamP2PService::write_local_record() {
  if (!local_record_) return;
  fs::path path = *local_record_;
  fs::path temporary = path;
  // For "host.json" and instance "ab" this gives "host.ab.tmp" in the same folder, so two servers
  // sharing the path do not write the same temporary file.
  temporary.replace_extension("." + instance_ + ".tmp");
  std::string text = nlohmann::json{{"instance", instance_}, {"port", server_.config.port}}.dump();
  if (!record_refusals_) record_refusals_ = std::make_shared<OncePerCause>();
  // The job owns copies of what it uses, because instance_ and local_record_ may change before it
  // runs. The shared pointer keeps the refusal memory across refreshes, which repeat with each
  // META.
  submit_record_write([path = std::move(path), temporary = std::move(temporary), text = std::move(text),
                       refusals = record_refusals_](int) {
    std::error_code error;
    if (replace_file(path, text, error, {.temporary = temporary, .make_folder = true})) {
      refusals->went_through();
      return true;
    }
    const std::string why = write_failure_text(path, temporary, error);
    if (refusals->failed(why))
      relay_log().warning("Could not refresh the local-host shortcut; remote relay hosting continues: {}: {}",
                          log_text(path.string()), escape_control(why));
    return false;
  });
}

void SteamP2PService::remove_local_record() {
  if (!local_record_) return;
  // Only a record of this instance goes: another host's, or anything that is
  // not a regular file, is left where it is.
  submit_record_write([path = *local_record_, instance = instance_](int) {
    std::error_code error;
    const std::optional<std::string> text =
        read_file_at_most(path, LOCAL_HOST_RECORD_LIMIT, error, FileKinds::regular_only);
    // Nothing readable means nothing to remove, so the job counts as done.
    if (!text) return true;
    // Parsing without exceptions turns broken JSON into a discarded value, in which find returns
    // end, so the file is left alone.
    const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    const auto found = record.find("instance");
    if (found != record.end() && *found == instance) remove_regular_file(path, error);
    return true;
  });
}

void SteamP2PService::submit_record_write(std::function<bool(int)> write) {
  // Created on first use, so a server that never has a record opens no writer. Refreshes and
  // removals share it, which keeps a removal from racing an earlier write.
  if (!record_writer_)
    record_writer_ = std::make_unique<LatestFileWriter>(
        "the local-host shortcut", LatestFileWriter::Options{.logger = "discovery.steam_p2p"});
  record_writer_->submit(std::move(write));
}

bool SteamP2PService::settle_local_record(double seconds) {
  // With no writer nothing is outstanding, so the answer is true.
  return !record_writer_ || record_writer_->settle(seconds);
}

// At the stop its last content (the record's removal) gets what the stop's
// bound leaves; later writes open a writer of their own.
void SteamP2PService::close_record_writer() {
  if (!record_writer_) return;
  StopDeadline own;
  record_writer_->close(server_.write_deadline(own).left());
  record_writer_.reset();
}

}  // namespace tf
