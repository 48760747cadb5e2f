/*
 * Talks to the community master for one game server: it publishes heartbeats, redeems join codes
 * and delivers round results. Calls begin on the gameplay thread, which gathers address, token and
 * payload and leaves the blocking POST to a worker; the reply's callback runs when start(), poll()
 * or close() drains shared_->handoff. Members such as pending_results_ and the in-flight flags
 * therefore belong to the gameplay thread and carry no lock. A round result goes from the tracker
 * to pending_results_, then to the outbox, and from there to the master. start() comes first,
 * poll() then drives the heartbeat, and close() must run before destruction for unsaved results to
 * be written.
 */
#include "discovery/community_master.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/stop_deadline.h"
#include "core/server.h"
#include "gamedata/modes.h"
#include "runtime/config.h"
#include "runtime/config_validators.h"
#include "update/curl_sockets.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Requests in flight at once: every join-code exchange, the heartbeat, a
// result flush and the cosmetics fetch.
constexpr std::size_t MASTER_WORKER_THREADS = MAX_JOIN_TICKETS_IN_FLIGHT + 4;
// Requests end at once on the close's abort; what may still run is an
// outbox operation, which a device that stopped answering holds: it gets a
// file write's bound at the stop, no more.

Logger& master_log() {
  static Logger& logger = get_logger("discovery.renewal");
  return logger;
}

// An environment variable, or nothing when it is unset.
std::optional<std::string> master_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Falls back for an unset or zero-length variable. A value of blanks alone is returned as it is,
// so callers that trim it get an empty text, not the fallback.
std::string master_env_nonempty(const char* name, std::string fallback) {
  std::optional<std::string> value = master_env(name);
  return value && !value->empty() ? *value : std::move(fallback);
}

// Unlike master_env_nonempty, this counts a value made of blanks as missing, so such a port
// variable selects the default instead of failing in master_env_port.
bool master_env_blank(const char* name) {
  const std::optional<std::string> value = master_env(name);
  return !value || trim_ascii_space(*value).empty();
}

// A port given by the environment: a decimal integer, blanks around it allowed.
int master_env_port(const char* name) {
  const std::string text = trim_ascii_space(master_env(name).value_or(""));
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus, so one leading plus is dropped here: "+27015" reads
  // as 27015.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text left after the digits is a format error: "12x" stops at the x and lands here. A number
  // too large for long long still has its digits consumed to the end, so it passes this test and
  // gets the range message below, as 70000 does.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size())
    throw RenewalMasterError(fmt::format("{} must be an integer UDP port", name));
  if (ec == std::errc::result_out_of_range || value < 1 || value > 65535)
    throw RenewalMasterError(fmt::format("{} must be between 1 and 65535", name));
  return static_cast<int>(value);
}

// The reason a master reply gives: the first of its members that is set.
std::string master_reply_reason(const nlohmann::json& body, std::initializer_list<const char*> keys,
                                std::string_view fallback) {
  // Earlier keys win. Null, false and empty strings count as unset, so an empty "detail" beside an
  // "error" of "busy" gives busy. Any other value is given as its JSON text.
  for (const char* key : keys) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) continue;
    if (found->is_string()) {
      if (!found->get<std::string>().empty()) return log_text(found->get<std::string>());
      continue;
    }
    if (found->is_boolean() && !found->get<bool>()) continue;
    return log_text(found->dump());
  }
  return std::string(fallback);
}

// Acceptance takes exactly status 200 and a JSON true under the key. The text "true", the number
// 1, a status 201 or an empty body all count as a refusal.
bool master_accepted(const MasterReply& reply, const char* key) {
  const auto found = reply.body.find(key);
  return reply.status == 200 && found != reply.body.end() && found->is_boolean() && found->get<bool>();
}

// What one transfer shares with its libcurl callbacks. It lives on the stack of post_master_json
// for the whole blocking call. A null abort means the request cannot be cancelled.
struct MasterTransfer {
  std::string body;
  bool too_long = false;
  const std::atomic<bool>* abort = nullptr;
};

// Returning a count other than the one offered makes libcurl end the transfer, which is how the
// size limit takes effect.
size_t master_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<MasterTransfer*>(user);
  const size_t bytes = size * count;
  // The sum is tested before appending, so the body never grows past the limit: with 1040000 bytes
  // held, a piece of 16384 would make 1056384, over 1048576, and is refused whole. A reply of
  // exactly 1048576 bytes passes.
  if (transfer.body.size() + bytes > MASTER_REPLY_LIMIT) {
    transfer.too_long = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// libcurl calls this repeatedly during a transfer, also while no data moves; a nonzero result ends
// it with CURLE_ABORTED_BY_CALLBACK. The flag is atomic because another thread sets it.
int master_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const MasterTransfer*>(user);
  return transfer.abort != nullptr && transfer.abort->load() ? 1 : 0;
}

void master_curl_init() {
  // Several workers may make their first request together, and curl_global_init is not thread-safe
  // in every libcurl build. call_once lets one of them run it and holds the others until it is
  // done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ------------------------------------------------------------------ request layer

std::string master_json_text(const nlohmann::ordered_json& payload) {
  // The replace handler turns invalid UTF-8, say in a server name, into U+FFFD. With the default
  // handler dump() would throw instead.
  return payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

MasterReply post_master_json(const MasterEndpoint& endpoint, std::string_view path, const std::string& body,
                             const std::atomic<bool>* abort) {
  master_curl_init();
  // Each request has its own handle, since libcurl handles must not be used by two threads at
  // once. The unique_ptr frees it on every way out, the throws included.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw RenewalMasterError("cannot start a network request");
  const std::string url = endpoint.base_url + std::string(path);
  // curl_slist_append copies its text, so the temporary strings below may go at once, but the list
  // itself must outlive curl_easy_perform.
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  const std::string authorization = "Authorization: Bearer " + endpoint.write_token;
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("User-Agent: " + std::string(RENEWAL_USER_AGENT)).c_str());
  // A header name with no value removes libcurl's own "Expect: 100-continue", which could
  // otherwise hold a larger body back while it waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  // Whatever the setting says, a request gets between 1 and 15 seconds: 0.2 becomes 1000 ms, 60
  // becomes 15000 ms.
  const auto timeout_ms = static_cast<long>(std::clamp(endpoint.timeout_seconds, 1.0, 15.0) * 1000.0);
  MasterTransfer transfer;
  transfer.abort = abort;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and makes no copy, so body must stay unchanged until the transfer
  // ends. The explicit size below spares it from looking for a terminating zero.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed but comes back as an ordinary reply with its 3xx status, so the
  // bearer token and the payload go to the configured address only.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Requests run on several threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  open_curl_sockets_close_on_exec(h);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &master_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; without this line the abort flag would not be looked at
  // during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &master_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode result = curl_easy_perform(h);
  // Tested before the result code, because libcurl reports the refused piece merely as a write
  // error.
  if (transfer.too_long) throw RenewalMasterError("master reply is too large");
  if (result != CURLE_OK) {
    if (result == CURLE_ABORTED_BY_CALLBACK) throw RenewalMasterError("request cancelled");
    throw RenewalMasterError(error_text[0] != '\0' ? std::string(error_text)
                                                   : std::string(curl_easy_strerror(result)));
  }
  MasterReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // An empty body, or valid JSON that is not an object, leaves reply.body as the empty object.
  // Callers can then look up members without a type check and find none.
  if (!transfer.body.empty()) {
    nlohmann::json decoded = nlohmann::json::parse(transfer.body, nullptr, false);
    if (decoded.is_discarded()) throw RenewalMasterError("master returned invalid JSON");
    if (decoded.is_object()) reply.body = std::move(decoded);
  }
  return reply;
}

// ------------------------------------------------------------------ service

// The result mirror is decided once, when the service is built: only a
// hosted room (a relay lobby id) mirrors its results into a folder.
static std::optional<std::filesystem::path> renewal_result_mirror_directory() {
  if (trim_ascii_space(master_env("JOP_RELAY_LOBBY_ID").value_or("")).empty()) return std::nullopt;
  const std::string folder = master_env("JOP_MATCH_RESULTS_DIRECTORY").value_or("");
  if (folder.empty()) return std::nullopt;
  return std::filesystem::path(folder);
}

// The Shared block and the outbox are held by shared_ptr because queued jobs keep copies of them,
// so a job never depends on these members still being there.
RenewalMasterService::RenewalMasterService(TumbleforgeServer& server)
    : server_(server),
      workers_(MASTER_WORKER_THREADS),
      shared_(std::make_shared<Shared>()),
      results_(server),
      result_outbox_(std::make_shared<ResultOutbox>(server.config.renewal.results_path, renewal_result_mirror_directory())) {}

RenewalMasterService::~RenewalMasterService() {
  // Ends transfers still running. It does not save pending results; that is the work of close().
  shared_->abort = true;
}

bool RenewalMasterService::enabled() const {
  return server_.config.renewal.enabled;
}

std::string RenewalMasterService::write_token() const {
  // A missing, empty or blank variable gives an empty token, which registering() and _post() both
  // take as not configured.
  return trim_ascii_space(master_env(MASTER_WRITE_TOKEN_ENV.data()).value_or(""));
}

std::string RenewalMasterService::base_url() const {
  // Trailing slashes are cut because the request paths begin with one; joining them would
  // otherwise give a double slash.
  std::string url = master_env_nonempty("JOP_MASTER_URL", server_.config.renewal.base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool RenewalMasterService::base_url_allowed() const {
  return allowed_service_url(base_url(), true);
}

// The gate for capturing and flushing results. It does not cover the public identity: server_id()
// can still throw when this is true.
bool RenewalMasterService::registering() const {
  return enabled() && !write_token().empty() && base_url_allowed();
}

std::string RenewalMasterService::public_host() const {
  return trim_ascii_space(master_env_nonempty("JOP_PUBLIC_HOST", server_.config.renewal.public_host));
}

int RenewalMasterService::public_port() const {
  // Without the variable the listening port is taken to be the public one. A malformed value
  // throws instead of falling back, so a mistyped port is not silently advertised as the listening
  // one.
  if (master_env_blank("JOP_PUBLIC_PORT")) return server_.config.port;
  return master_env_port("JOP_PUBLIC_PORT");
}

int RenewalMasterService::public_query_port() const {
  // The first setting present wins. With JOP_PUBLIC_PORT at 40000 and no query port given, the
  // answer is 40000 even when Steam is enabled; Steam's own query port counts only if neither
  // variable is set.
  if (!master_env_blank("JOP_PUBLIC_QUERY_PORT")) return master_env_port("JOP_PUBLIC_QUERY_PORT");
  if (!master_env_blank("JOP_PUBLIC_PORT")) return public_port();
  if (server_.config.steam.enabled) return server_.config.steam.effective_query_port(server_.config.port);
  return public_port();
}

std::string RenewalMasterService::mode_code() const {
  return mode_data::get(server_.config.game_mode()).code;
}

std::string RenewalMasterService::server_id() const {
  const std::string derived = fmt::format("{}:{}", public_host(), public_port());
  std::string configured =
      trim_ascii_space(master_env_nonempty("JOP_SERVER_ID", server_.config.renewal.server_id));
  if (configured.empty()) configured = derived;
  // Applies to the derived id as well, so a public host with a blank, a slash or IPv6 brackets
  // fails here, as does an id over 128 characters.
  static const std::regex pattern("^[A-Za-z0-9._:-]{1,128}$");
  if (!std::regex_match(configured, pattern)) throw RenewalMasterError(std::string(SERVER_ID_CHARACTERS_MESSAGE));
  // A configured id can confirm the public address but not replace it: for host "play" and port
  // 27015, only "play:27015" passes.
  if (configured != derived)
    throw RenewalMasterError(fmt::format("renewal server_id must equal public_host:public_port ({})", derived));
  return configured;
}

// ------------------------------------------------------------------ heartbeat

nlohmann::ordered_json RenewalMasterService::heartbeat_payload() const {
  const ServerConfig& config = server_.config;
  const std::string code = mode_code();
  const ModeData& mode = mode_data::get(code);
  const int port = public_port();
  const ServerPopulation population = server_population(server_);
  std::string map = server_.world_manager ? server_.world_manager->map_name : std::string();
  if (map.empty()) map = config.map_name();
  std::string upper = code;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  nlohmann::ordered_json skin = nullptr;
  // A configured skin wins over the mode's own. With neither, the member is sent as null and not
  // left out.
  if (!config.steam.texture_skin.empty()) {
    skin = config.steam.texture_skin;
  } else if (mode.mafia) {
    skin = "mafia";
  }
  // The mode number is padded to four digits, so 7 becomes "mode=0007".
  nlohmann::ordered_json tags = nlohmann::ordered_json::array(
      {"renewal", "protocol=168", "identity=ticket-v1", fmt::format("mode={:04d}", mode.mode_id)});
  // Tells the master about a port mapping: public 40000 in front of listening 27015 adds
  // "public_port_mapped" and "listen_port=27015".
  if (port != config.port) {
    tags.push_back("public_port_mapped");
    tags.push_back(fmt::format("listen_port={}", config.port));
  }
  if (!config.join_password.empty()) tags.push_back("password");

  nlohmann::ordered_json body;
  // Throws when the identity cannot be formed, as the port getters do on a bad setting.
  // publish_heartbeat turns that into a failure text, and no request is made.
  body["identifier"] = server_id();
  body["name"] = config.server_name();
  body["ip"] = public_host();
  body["port"] = port;
  body["queryPort"] = public_query_port();
  body["players"] = population.players;
  body["human_players"] = population.humans;
  body["bots"] = population.bots;
  body["max_players"] = population.max_players;
  body["map"] = map;
  body["game_mode"] = upper;
  body["mode_tla"] = code;
  body["version"] = config.steam.game_version;
  body["region"] = config.renewal.region;
  body["official"] = config.renewal.official;
  body["playlist_id"] = config.steam.playlist_id;
  body["texture_skin"] = skin;
  body["classic"] = mode.classic;
  body["monitor"] = false;
  body["beta"] = false;
  body["tags"] = std::move(tags);
  return body;
}

void RenewalMasterService::publish_heartbeat(std::function<void(std::optional<std::string>)> done) {
  nlohmann::ordered_json payload;
  try {
    payload = heartbeat_payload();
  } catch (const RenewalMasterError& error) {
    done(std::string(error.what()));
    return;
  }
  // Read back from the payload and not counted again, so that what is recorded on acceptance is
  // what the master was told.
  const ServerPopulation population{payload["players"].get<int>(), payload["human_players"].get<int>(),
                                    payload["bots"].get<int>(), payload["max_players"].get<int>()};
  std::string id = payload["identifier"].get<std::string>();
  _post(HEARTBEAT_PATH, payload,
        [this, population, id = std::move(id), done = std::move(done)](std::optional<MasterReply> reply,
                                                                     std::string error) {
          if (!reply) return done(std::move(error));
          if (!master_accepted(*reply, "accepted"))
            return done(master_reply_reason(reply->body, {"detail", "error"}, "heartbeat rejected"));
          // Set on acceptance alone. If players came or went while the request was under way, the
          // next _heartbeat_step sees a difference and publishes again.
          published_population_ = population;
          master_log().debug("Published Renewal heartbeat for {}", id);
          done(std::nullopt);
        });
}

// Sends a heartbeat for one of two reasons: the interval has passed, or the population differs
// from the last accepted one and 5 seconds have passed since the last attempt. With a 30-second
// interval, a player joining 2 seconds after an attempt is reported about 3 seconds later.
void RenewalMasterService::_heartbeat_step(double now) {
  if (!heartbeat_loop_ || closing_ || heartbeat_in_flight_ || now < heartbeat_next_poll_) return;
  heartbeat_next_poll_ = now + POPULATION_POLL_SECONDS;
  const double interval = std::clamp(server_.config.renewal.heartbeat_interval_seconds, 15.0, 60.0);
  const double since = now - heartbeat_last_attempt_;
  const bool due = since >= interval;
  // Before any heartbeat is accepted published_population_ is empty and so always differs, which
  // makes a server that failed to register try again after about 5 seconds instead of a full
  // interval.
  const bool changed = published_population_ != std::optional<ServerPopulation>(server_population(server_)) &&
                       since >= POPULATION_HEARTBEAT_MIN_GAP_SECONDS;
  if (!due && !changed) return;
  heartbeat_last_attempt_ = now;
  // This is also the retry for results kept after a failed delivery, so they are tried at the
  // heartbeat's pace and not at each population change.
  if (due) _start_result_flush();
  // Must be set before the call: publish_heartbeat may run the callback before it returns, and
  // setting the flag afterwards would leave it stuck and end the loop.
  heartbeat_in_flight_ = true;
  publish_heartbeat([this](std::optional<std::string> failure) {
    heartbeat_in_flight_ = false;
    // The loop sleeps its poll interval after every attempt.
    heartbeat_next_poll_ = server_.clock.monotonic() + POPULATION_POLL_SECONDS;
    if (failure) master_log().warning("Renewal heartbeat failed: {}", *failure);
  });
}

// ------------------------------------------------------------------ requests

void RenewalMasterService::_submit(std::function<void()> job) {
  workers_.submit(std::move(job));
}

void RenewalMasterService::offload(OffloadedWork work) {
  auto shared = shared_;
  // Kept behind a shared_ptr so that copying the job does not copy what the work has captured,
  // such as a whole batch of results.
  auto task = std::make_shared<OffloadedWork>(std::move(work));
  _submit([shared, task] {
    std::function<void()> back = (*task)(shared->abort);
    // Work may return an empty function when it has nothing to run on the gameplay thread.
    if (back) shared->handoff.post(std::move(back));
  });
}

// The refusals at the top call `done` before this function returns, the other outcomes only at a
// later drain. Callers must therefore have their own state in place before calling.
void RenewalMasterService::_post(std::string_view path, const nlohmann::ordered_json& payload, PostDone done) {
  const std::string token = write_token();
  if (token.empty()) return done(std::nullopt, "JOP_MASTER_WRITE_TOKEN is not configured");
  // An address outside the origin rule is never contacted.
  if (!base_url_allowed())
    return done(std::nullopt, "JOP_MASTER_URL must be an HTTPS origin (localhost HTTP is allowed for development)");
  if (closing_) return done(std::nullopt, "the community master client is closing");
  // Environment and configuration are read here, on the calling thread, so the worker uses its own
  // copies and touches no member of the service.
  MasterEndpoint endpoint{base_url(), token, server_.config.renewal.request_timeout_seconds};
  std::string body = master_json_text(payload);
  auto shared = shared_;
  auto callback = std::make_shared<PostDone>(std::move(done));
  _submit([shared, endpoint = std::move(endpoint), path = std::string(path), body = std::move(body), callback] {
    std::optional<MasterReply> reply;
    std::string error;
    try {
      reply = post_master_json(endpoint, path, body, &shared->abort);
    } catch (const RenewalMasterError& failure) {
      error = failure.what();
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    // Success and failure take the same way back, so `done` runs in both cases, provided the queue
    // is still drained.
    shared->handoff.post([callback, reply = std::move(reply), error = std::move(error)]() mutable {
      (*callback)(std::move(reply), std::move(error));
    });
  });
}

// ------------------------------------------------------------------ join codes

void RenewalMasterService::consume_join_ticket(const std::string& ticket,
                                               std::function<void(JoinTicketOutcome)> done) {
  using Kind = JoinTicketOutcome::Kind;
  // Refused before a request or an in-flight slot is spent on it.
  if (!is_join_code(ticket)) return done({Kind::rejected, std::nullopt, "invalid join-code format"});
  if (join_tickets_in_flight_ >= MAX_JOIN_TICKETS_IN_FLIGHT)
    return done({Kind::unavailable, std::nullopt, "too many join codes are being checked"});
  nlohmann::ordered_json payload;
  try {
    payload["ticket"] = ticket;
    payload["server_id"] = server_id();
  } catch (const RenewalMasterError& error) {
    return done({Kind::unavailable, std::nullopt, error.what()});
  }
  // Counted before _post, whose immediate refusals run the callback at once and take the slot back
  // there.
  ++join_tickets_in_flight_;
  _post(CONSUME_TICKET_PATH, payload,
        [this, done = std::move(done)](std::optional<MasterReply> reply, std::string error) mutable {
          if (join_tickets_in_flight_ > 0) --join_tickets_in_flight_;
          if (!reply) return done({Kind::unavailable, std::nullopt, std::move(error)});
          const nlohmann::json& body = reply->body;
          // Of the error statuses only 401 condemns the code itself. Any other one, a 500 for
          // instance, ends as unavailable, which says nothing about whether the code is good.
          if (reply->status == 401)
            return done({Kind::rejected, std::nullopt,
                         master_reply_reason(body, {"message"}, "join code is expired or already used")});
          const auto authenticated = body.find("authenticated");
          if (reply->status != 200 || authenticated == body.end() || !authenticated->is_boolean() ||
              !authenticated->get<bool>()) {
            return done({Kind::unavailable, std::nullopt,
                         master_reply_reason(body, {"message", "error"}, "identity service rejected the join")});
          }
          const auto player = body.find("player");
          if (player == body.end() || !player->is_object())
            return done({Kind::unavailable, std::nullopt, "identity service omitted the player record"});
          // A player record that from_payload refuses with JoinTicketRejected counts against the
          // code, whereas a missing record above counts as the service being unavailable.
          try {
            done({Kind::identity, RenewalIdentity::from_payload(*player), {}});
          } catch (const JoinTicketRejected& rejected) {
            done({Kind::rejected, std::nullopt, rejected.what()});
          }
        });
}

// ------------------------------------------------------------------ life cycle

void RenewalMasterService::start() {
  // started_ is set before the checks below, so a start that found registration disabled or
  // unconfigured is not repeated by a second call.
  if (started_ || closing_) return;
  started_ = true;
  if (!enabled()) {
    master_log().info("JoP Renewal master registration disabled");
    return;
  }
  if (write_token().empty()) {
    master_log().warning("JoP Renewal master disabled: JOP_MASTER_WRITE_TOKEN is not set");
    return;
  }
  if (!base_url_allowed()) {
    master_log().warning(
        "JoP Renewal master disabled: the master address must be an HTTPS origin (localhost HTTP is allowed "
        "for development)");
    return;
  }
  // The server's start waits for the first heartbeat.
  std::optional<std::string> failure;
  bool finished = false;
  // Capturing locals by reference works because the loop below does not leave this scope until the
  // callback has run.
  publish_heartbeat([&](std::optional<std::string> outcome) {
    failure = std::move(outcome);
    finished = true;
  });
  // The reply lies in the handoff until someone drains it, and this thread is the one that would,
  // so it must do so here. An immediate refusal has set finished already and skips the loop.
  while (!finished) {
    workers_.wait_idle(std::chrono::milliseconds(50));
    shared_->handoff.drain();
  }
  // A failed first heartbeat does not stop the service; the loop is switched on regardless and
  // tries again.
  if (failure) master_log().warning("Initial Renewal heartbeat failed: {}", *failure);
  heartbeat_loop_ = true;
  heartbeat_last_attempt_ = server_.clock.monotonic();
  heartbeat_next_poll_ = heartbeat_last_attempt_ + POPULATION_POLL_SECONDS;
  // What the outbox kept from earlier runs goes first.
  _start_result_flush();
  cosmetics.start(server_.clock.monotonic());
}

void RenewalMasterService::close() {
  if (closing_) return;
  // Saves a round cut short by the shutdown. This must come before closing_ is set, since
  // _capture_round_results does nothing once it is.
  if (!results_.round_completed()) {
    try {
      _capture_round_results(std::nullopt, false);
    } catch (const std::exception& error) {
      master_log().error("Could not capture final Renewal results during shutdown\n{}", error.what());
    }
  }
  closing_ = true;
  cosmetics.close();
  heartbeat_loop_ = false;
  // Requests stop at once; an outbox operation under way finishes first.
  // It, the last results' write and the workers' end share one bound, at a
  // stop the stop's own.
  shared_->abort = true;
  StopDeadline own;
  StopDeadline& deadline = server_.write_deadline(own);
  if (!workers_.wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(deadline.left()))))
    master_log().warning("Renewal requests still running at shutdown");
  // Runs the callbacks of finished work first. A flush that reached the outbox thereby removes its
  // events from pending_results_, and the step below writes only what is left.
  shared_->handoff.drain();
  _persist_pending_results_at_close(deadline);
  workers_.close(deadline.left());
}

void RenewalMasterService::poll() {
  // Drained first, so that a finished heartbeat has cleared its flag and recorded its population
  // before _heartbeat_step decides on another.
  shared_->handoff.drain();
  const double now = server_.clock.monotonic();
  _heartbeat_step(now);
  cosmetics.poll(now);
}

bool RenewalMasterService::wait_for_workers(std::chrono::milliseconds timeout) {
  return workers_.wait_idle(timeout);
}

// ------------------------------------------------------------------ round results

void RenewalMasterService::accumulate_departing_player(Player& player) {
  results_.accumulate_departing_player(player);
}

void RenewalMasterService::begin_round() {
  results_.begin_round();
}

void RenewalMasterService::reset_scoreboard_baselines() {
  results_.reset_scoreboard_baselines();
}

// Turns the tracker's statistics into one event in pending_results_. Modes and states that report
// nothing return quietly; a full queue or an invalid server id throws, and both callers catch it.
// `finished` is false when close() captures a round still being played.
void RenewalMasterService::_capture_round_results(std::optional<int> winner, bool finished) {
  const ServerConfig& config = server_.config;
  const std::string code = mode_code();
  if (config.ugc_runtime || code == "tut" || code == "ugc" || config.game_mode() == "tutorial") return;
  if (!registering() || closing_) return;
  if (pending_results_.size() >= RESULT_MEMORY_LIMIT)
    throw RenewalMasterError("round result memory queue is full; check the durable outbox");
  RoundResultTracker::CaptureContext context;
  context.mode_code = code;
  context.playlist_id = config.steam.playlist_id;
  context.relay_lobby_id = trim_ascii_space(master_env("JOP_RELAY_LOBBY_ID").value_or(""));
  if (server_.world_manager && !server_.world_manager->map_name.empty())
    context.map_crc = server_.world_manager->map_file_crc;
  try {
    context.server_id = server_id();
  } catch (const RenewalMasterError&) {
    // The round's event is lost; a finished round still counts as completed.
    if (finished) results_.mark_completed();
    throw;
  }
  std::optional<nlohmann::ordered_json> event = results_.capture(winner, finished, context);
  if (!event) return;
  std::string id = (*event)["event_id"].get<std::string>();
  // The map keeps insertion order, so events enter a batch in the order their rounds were
  // captured.
  pending_results_.emplace(std::move(id), std::move(*event));
}

void RenewalMasterService::schedule_round_results(std::optional<int> winner) {
  if (!registering() || closing_) return;
  try {
    _capture_round_results(winner, true);
  } catch (const std::exception& error) {
    master_log().error("Could not capture Renewal round results\n{}", error.what());
    return;
  }
  // If a pass is already running this call does nothing, and the new event waits in memory for the
  // pass started by the next due heartbeat or round end.
  _start_result_flush();
}

void RenewalMasterService::_start_result_flush() {
  if (closing_ || result_flush_running_ || !registering()) return;
  std::string id;
  try {
    id = server_id();
  } catch (const RenewalMasterError& error) {
    master_log().warning("Renewal results retained for retry: {}", error.what());
    return;
  }
  std::vector<nlohmann::ordered_json> batch;
  std::vector<std::string> batch_ids;
  // Events are copied, not moved: they stay in pending_results_ until the callback knows that the
  // outbox has them.
  for (const auto& [event_id, event] : pending_results_) {
    batch.push_back(event);
    batch_ids.push_back(event_id);
  }
  MasterEndpoint endpoint{base_url(), write_token(), server_.config.renewal.request_timeout_seconds};
  // Stays set until the callback has run on the gameplay thread, so no second pass can pick up the
  // same events before they are erased.
  result_flush_running_ = true;
  // The body runs on a worker and must use its captures alone; `this` is captured just for the
  // callback it returns.
  offload([this, outbox = result_outbox_, batch = std::move(batch), batch_ids = std::move(batch_ids),
           id = std::move(id), endpoint = std::move(endpoint)](const std::atomic<bool>& abort) -> std::function<void()> {
    bool persisted = false;
    bool outbox_failure = false;
    std::string failure;
    try {
      // Comes before the first look at abort, so a pass overtaken by close() still stores its
      // batch even though it sends nothing.
      outbox->put_many(batch);
      persisted = true;
      for (;;) {
        if (abort) break;
        // Asks again after each group until nothing waits for this server id. The loop ends only
        // because set_aside and acknowledge take an event out of what pending returns.
        const std::vector<OutboxEvent> waiting = outbox->pending(id, OUTBOX_PENDING_LIMIT);
        if (waiting.empty()) break;
        for (const OutboxEvent& event : waiting) {
          const MasterReply reply = post_master_json(endpoint, STATS_PATH, event.payload, &abort);
          if (!master_accepted(reply, "accepted")) {
            // A definite refusal can never be delivered: it is kept aside so
            // that the events behind it still reach the master.
            if (reply.status >= 400 && reply.status < 500 && reply.status != 408 && reply.status != 429) {
              // Statuses such as 400 or 422 end here. 408 and 429 are passing conditions and, like
              // a 500, go to the throw below, which keeps the event for another pass.
              outbox->set_aside(event.event_id, static_cast<int>(reply.status));
              master_log().warning("Renewal round result {} was refused by the master with status {}; kept aside",
                                   event.event_id, reply.status);
              continue;
            }
            // Leaves both loops, so the events behind this one are not tried in this pass either;
            // all of them stay in the outbox.
            throw RenewalMasterError(master_reply_reason(reply.body, {"detail", "error"}, "result submission rejected"));
          }
          // Done only after the master's acceptance. If the process ends between the two, the
          // event is sent again later under the same event id: it may arrive twice but is not
          // lost.
          outbox->acknowledge(event.event_id);
          master_log().info("Renewal round results accepted: event={}", event.event_id);
        }
      }
    } catch (const RenewalMasterError& error) {
      failure = error.what();
    } catch (const std::exception& error) {
      failure = error.what();
      // Request failures arrive as RenewalMasterError and are caught above; other exceptions are
      // put down to the outbox and logged as errors, not warnings.
      outbox_failure = true;
    }
    return [this, persisted, outbox_failure, failure = std::move(failure), batch_ids] {
      result_flush_running_ = false;
      // Events are dropped from memory once stored, even if sending them failed, because later
      // passes read them from the outbox.
      if (persisted) {
        for (const std::string& event_id : batch_ids) pending_results_.erase(event_id);
      }
      if (failure.empty()) return;
      if (outbox_failure) {
        master_log().error("Renewal result outbox failure; pending results retained\n{}", failure);
      } else {
        master_log().warning("Renewal results retained for retry: {}", failure);
      }
    };
  });
}

void RenewalMasterService::_persist_pending_results_at_close(StopDeadline& deadline) {
  if (pending_results_.empty()) return;
  std::vector<nlohmann::ordered_json> batch;
  for (const auto& [event_id, event] : pending_results_) batch.push_back(event);
  // Shared with the job, so a write that outlasts the wait below still has a live promise to
  // fulfil after this function has returned.
  auto finished = std::make_shared<std::promise<std::string>>();
  std::future<std::string> written = finished->get_future();
  // Only worker threads touch the outbox.
  workers_.submit([outbox = result_outbox_, batch = std::move(batch), finished] {
    std::string failure;
    try {
      outbox->put_many(batch);
    } catch (const std::exception& error) {
      failure = error.what();
      // An empty text means success to the reader of the promise, so an exception without a
      // message needs one.
      if (failure.empty()) failure = "outbox failure";
    }
    finished->set_value(std::move(failure));
  });
  // This write alone, for what is left of the bound: a request or an outbox
  // operation still held from before does not hold it longer.
  const bool answered =
      written.wait_for(std::chrono::duration<double>(deadline.left())) == std::future_status::ready;
  // get() is called only when the result is ready, as it would otherwise block past the deadline.
  // On a time-out the events stay in pending_results_ and an error is logged.
  const std::string outcome = answered ? written.get() : std::string("the outbox did not answer");
  if (!outcome.empty()) {
    master_log().error("Could not persist pending Renewal results during shutdown\n{}", outcome);
  } else {
    pending_results_.clear();
  }
}

}  // namespace tf
