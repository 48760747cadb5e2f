/*
 * Keeps capable clients informed of which cosmetic items each player has equipped. A timed poll
 * gathers the account ids of the connected players and hands a blocking HTTP fetch to the bridge's
 * offload. That job touches no member of the class. The function it returns applies the result,
 * swaps in a new cache and publishes. Publishing turns the cache into one packet per player and
 * compares it with what each recipient was last sent, so unchanged packets are not repeated. A
 * failed fetch leaves the cache as it was.
 */
#include "discovery/cosmetics.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "discovery/community_master.h"
#include "discovery/join_tickets.h"
#include "player/player.h"
#include "session/connection.h"
#include "update/curl_sockets.h"

namespace tf {
namespace {

Logger& cosmetics_log() {
  static Logger& logger = get_logger("discovery.cosmetics");
  return logger;
}

// State the two curl callbacks share with cosmetics_get for one request. too_long lets an
// oversized reply be told apart from other write failures. abort is borrowed, may be null, and
// must outlive the transfer.
struct CosmeticsTransfer {
  std::string body;
  bool too_long = false;
  const std::atomic<bool>* abort = nullptr;
};

// Curl calls this once per received piece. Returning fewer bytes than were offered makes curl stop
// the transfer, so an oversized body is dropped early instead of being buffered. With 262000 bytes
// held, a piece of 144 still fits the limit of 262144, while one of 145 ends the request.
size_t cosmetics_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<CosmeticsTransfer*>(user);
  const size_t bytes = size * count;
  if (transfer.body.size() + bytes > COSMETICS_RESPONSE_LIMIT) {
    transfer.too_long = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// A nonzero return makes curl give up the transfer, so a raised abort flag surfaces in
// cosmetics_get as a std::runtime_error like any other transport failure.
int cosmetics_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const CosmeticsTransfer*>(user);
  return transfer.abort != nullptr && transfer.abort->load() ? 1 : 0;
}

std::string cosmetics_get(const std::string& url, const std::atomic<bool>* abort) {
  // Several worker threads may arrive here together, and call_once lets one of them do the global
  // setup while the others wait for it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start a network request");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, ("User-Agent: " + std::string(COSMETICS_USER_AGENT)).c_str());
  // Curl keeps only a pointer to the list, so it has to stay alive until curl_easy_perform has
  // returned. The owner frees it on every way out.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CosmeticsTransfer transfer;
  transfer.abort = abort;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed. Its status is below 400, so FAILONERROR lets it through and the
  // JSON checks of the caller judge its body.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which do not mix with a process that has
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  open_curl_sockets_close_on_exec(h);
  // The limit covers one whole request, connecting included. A fetch of three batches can
  // therefore take up to 15 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &cosmetics_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Curl calls the progress function only when NOPROGRESS is 0, so abort would go unnoticed
  // without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &cosmetics_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode result = curl_easy_perform(h);
  // Tested before the curl result, because stopping the write also makes that result an error and
  // the size limit would be reported as a plain write failure.
  if (transfer.too_long) throw std::invalid_argument("Appearance response is too large");
  if (result != CURLE_OK)
    throw std::runtime_error(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result)));
  return std::move(transfer.body);
}

// Repeats one parameter per id, so "ply_a" and "ply_b" give "player_id=ply_a&player_id=ply_b".
// Escaping keeps an "&" or "=" inside an id from being read as query syntax.
std::string cosmetics_query(const std::vector<std::string>& ids) {
  std::string query;
  for (const std::string& id : ids) {
    char* escaped = curl_easy_escape(nullptr, id.data(), static_cast<int>(id.size()));
    if (escaped == nullptr) throw std::runtime_error("cannot encode an account id");
    if (!query.empty()) query += '&';
    query += "player_id=";
    query += escaped;
    curl_free(escaped);
  }
  return query;
}

const Player* cosmetics_player(const Connection& connection) {
  return connection.player;
}

}  // namespace

// The capability list is filled by bind_player from the account identity, so a player bound
// without an identity is not capable. A connection without a player is not capable either.
bool cosmetics_capable(const Connection& connection) {
  const Player* player = cosmetics_player(connection);
  if (player == nullptr) return false;
  return std::find(player->client_capabilities.begin(), player->client_capabilities.end(), COSMETICS_CAPABILITY) !=
         player->client_capabilities.end();
}

// Entries that are malformed or name an unknown slot are skipped without an error, and items that
// are not an array count as none. Only a bad player id or an oversized packet throws.
std::vector<std::uint8_t> appearance_packet(const nlohmann::json& player_id, const nlohmann::json& items) {
  if (!player_id.is_number_integer() || player_id.is_boolean()) throw std::invalid_argument("Invalid cosmetic player ID");
  // Unsigned values are compared as unsigned, so a number above the signed 64-bit range cannot
  // wrap to a negative one first.
  const bool in_range = player_id.is_number_unsigned() ? player_id.get<std::uint64_t>() <= 255
                                                       : player_id.get<std::int64_t>() >= 0 &&
                                                             player_id.get<std::int64_t>() <= 255;
  if (!in_range) throw std::invalid_argument("Invalid cosmetic player ID");
  // Accepts slots such as "weapon:12:world", "class:3:hat" and "tombstone", but not
  // "class:1234:hat". Both patterns are static because building a regex is costly.
  static const std::regex slot_pattern("^(weapon:[0-9]{1,3}:world|class:[0-9]{1,3}:(body|hat)|tombstone)$");
  static const std::regex item_pattern("^[a-z0-9-]{1,80}$");
  // Sorted keys give the same bytes whatever order the items came in, and publish depends on that
  // when it compares packets.
  nlohmann::json chosen = nlohmann::json::object();  // keys sorted
  if (items.is_array()) {
    // The cap counts entries looked at, not entries accepted, so a 65th entry is ignored even when
    // earlier ones were skipped.
    const std::size_t count = std::min(items.size(), COSMETICS_MAX_ITEMS);
    for (std::size_t i = 0; i < count; ++i) {
      const nlohmann::json& item = items[i];
      if (!item.is_object()) continue;
      const auto slot = item.find("slot");
      const auto cosmetic = item.find("cosmetic_id");
      if (slot == item.end() || cosmetic == item.end() || !slot->is_string() || !cosmetic->is_string()) continue;
      const std::string slot_text = slot->get<std::string>();
      const std::string item_text = cosmetic->get<std::string>();
      if (!std::regex_match(slot_text, slot_pattern) || !std::regex_match(item_text, item_pattern)) continue;
      // When a slot appears twice, the later entry wins.
      chosen[slot_text] = item_text;
    }
  }
  const nlohmann::json envelope{{"items", chosen}, {"player_id", player_id.get<std::int64_t>()}};
  // Compact output with non-ASCII characters escaped. Player 7 without items becomes the magic
  // followed by {"items":{},"player_id":7}.
  const std::string text = std::string(COSMETICS_MAGIC) + envelope.dump(-1, ' ', true);
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (out.size() > COSMETICS_MAX_PACKET_BYTES) throw std::invalid_argument("Cosmetic appearance exceeds transport limit");
  return out;
}

// All or nothing: if any batch fails, the exception also discards the batches already read. 70 ids
// make requests of 32, 32 and 6, and an empty list makes none. An id the service leaves out is
// absent from the result, which differs from an id with an empty item list.
std::map<std::string, nlohmann::json> fetch_equipped_cosmetics(const std::string& base_url,
                                                               const std::vector<std::string>& ids,
                                                               const std::atomic<bool>* abort) {
  std::map<std::string, nlohmann::json> result;
  for (std::size_t start = 0; start < ids.size(); start += COSMETICS_FETCH_BATCH) {
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(ids.size(), start + COSMETICS_FETCH_BATCH)));
    const std::string body = cosmetics_get(base_url + "/api/cosmetics/equipped?" + cosmetics_query(batch), abort);
    // With exceptions turned off, broken JSON comes back as a discarded value and shares the error
    // of the next line.
    const nlohmann::json payload = nlohmann::json::parse(body, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) throw std::invalid_argument("Unsupported appearance response");
    const auto schema = payload.find("schema_version");
    if (schema == payload.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
      throw std::invalid_argument("Unsupported appearance response");
    const auto players = payload.find("players");
    if (players == payload.end() || !players->is_array() || players->size() > COSMETICS_FETCH_BATCH)
      throw std::invalid_argument("Invalid appearance players");
    // Rows for accounts that were not asked for in this batch are dropped. The items are stored as
    // received, since appearance_packet filters them later.
    const std::set<std::string> wanted(batch.begin(), batch.end());
    for (const nlohmann::json& row : *players) {
      if (!row.is_object()) continue;
      const auto id = row.find("player_id");
      const auto items = row.find("items");
      if (id == row.end() || items == row.end() || !id->is_string() || !items->is_array()) continue;
      if (!wanted.contains(id->get<std::string>())) continue;
      result[id->get<std::string>()] = *items;
    }
  }
  return result;
}

// ------------------------------------------------------------------ replication loop

void CosmeticReplication::start(double now) {
  running_ = true;
  // Makes the first poll at or after this time refresh at once.
  next_refresh_ = now;
}

// Leaves fetching_ alone, because a job may still be out. Its returned function clears the flag,
// and until then a restarted replication does not begin a second fetch.
void CosmeticReplication::close() {
  running_ = false;
  cached_.clear();
  sent_.clear();
}

void CosmeticReplication::poll(double now) {
  if (!running_ || fetching_ || now < next_refresh_) return;
  // Counted from now rather than from the missed due time, so late polls do not pile up. A refresh
  // at 100.0 sets 105.0, and if its fetch ends at 107.0 the next poll starts another.
  next_refresh_ = now + COSMETICS_REFRESH_SECONDS;
  _refresh();
}

void CosmeticReplication::_refresh() {
  TumbleforgeServer& server = bridge_.server();
  bool any_capable = false;
  // Ids come from every connection with an account, not just capable ones, because a capable
  // client is also told about the other players. The set removes duplicates.
  std::set<std::string> collected;
  for (const auto& [peer, connection] : server.connections) {
    if (!connection) continue;
    if (connection->in_game && cosmetics_capable(*connection)) any_capable = true;
    if (connection->player != nullptr && connection->player->account_public_id &&
        !connection->player->account_public_id->empty())
      collected.insert(*connection->player->account_public_id);
  }
  if (!any_capable) return;
  std::vector<std::string> ids(collected.begin(), collected.end());
  const std::string base_url = bridge_.base_url();
  if (!bridge_.base_url_allowed()) return;
  fetching_ = true;
  // The ids and the address are captured by value because the job outlives this call.
  bridge_.offload([this, ids, base_url](const std::atomic<bool>& abort) -> std::function<void()> {
    try {
      auto fetched = fetch_equipped_cosmetics(base_url, ids, &abort);
      return [this, ids, fetched = std::move(fetched)] {
        // Cleared before the running check, otherwise a job that ends after close would block
        // every poll after a later start.
        fetching_ = false;
        if (!running_) return;
        // Rebuilt from the requested ids, so accounts that have left fall out of the cache. If A
        // and B were asked for and only A came back, B keeps its old items, or gets an empty list
        // when it had none.
        std::map<std::string, nlohmann::json> next;
        for (const std::string& id : ids) {
          if (const auto fresh = fetched.find(id); fresh != fetched.end()) {
            next[id] = fresh->second;
          } else if (const auto old = cached_.find(id); old != cached_.end()) {
            next[id] = old->second;
          } else {
            next[id] = nlohmann::json::array();
          }
        }
        cached_ = std::move(next);
        try {
          publish();
        } catch (const std::invalid_argument& error) {
          cosmetics_log().warning("Appearance refresh unavailable; retaining last verified outfits\n{}", error.what());
        } catch (const std::exception& error) {
          cosmetics_log().error("Appearance publication failed; retrying next refresh\n{}", error.what());
        }
      };
    } catch (const std::exception& error) {
      // Copied because the exception is gone by the time the returned function runs.
      std::string reason = error.what();
      return [this, reason = std::move(reason)] {
        fetching_ = false;
        if (!running_) return;
        cosmetics_log().warning("Appearance refresh unavailable; retaining last verified outfits\n{}",
                                escape_control(reason, LineBreaks::kept));
      };
    }
  });
}

// Brings each capable in-game client up to date from cached_. If a client was last sent players 3
// and 5, and now 3 has left and 5 has changed, it receives an empty packet for 3 and the new one
// for 5.
void CosmeticReplication::publish() {
  TumbleforgeServer& server = bridge_.server();
  std::vector<Connection*> recipients;
  std::set<std::pair<std::uint32_t, std::uint32_t>> current_recipients;
  for (const auto& [peer, connection] : server.connections) {
    if (connection && connection->in_game && cosmetics_capable(*connection)) {
      recipients.push_back(connection.get());
      current_recipients.insert({connection->connection_id(), connection->generation()});
    }
  }
  // Forgets clients that left or no longer qualify. One that qualifies again has no record and is
  // sent every player's packet.
  for (auto it = sent_.begin(); it != sent_.end();) {
    it = current_recipients.contains(it->first) ? std::next(it) : sent_.erase(it);
  }
  // Every player's envelope, built before anything is sent.
  std::map<int, std::vector<std::uint8_t>> current;
  for (const auto& [peer, connection] : server.connections) {
    if (!connection || connection->player == nullptr) continue;
    const Player& player = *connection->player;
    nlohmann::json items = nlohmann::json::array();
    if (player.account_public_id) {
      if (const auto found = cached_.find(*player.account_public_id); found != cached_.end()) items = found->second;
    }
    // Players without an account or a cache entry get an empty packet too. A player id outside 0
    // to 255 throws here, before any client has been sent part of an update.
    current[player.id] = appearance_packet(player.id, items);
  }
  for (Connection* recipient : recipients) {
    auto& record = sent_[{recipient->connection_id(), recipient->generation()}];
    for (const auto& [player_id, bytes] : record) {
      // An empty item list tells the client to show nothing for a player who is gone. Replacing
      // the record below keeps this from being sent again.
      if (!current.contains(player_id)) recipient->send(appearance_packet(player_id, nlohmann::json::array()), true);
    }
    for (const auto& [player_id, bytes] : current) {
      const auto previous = record.find(player_id);
      if (previous == record.end() || previous->second != bytes) recipient->send(bytes, true);
    }
    // Stored after the sends, so an exception on the way leaves the old record and the next
    // publish sends the differences again.
    record = current;
  }
}

}  // namespace tf
