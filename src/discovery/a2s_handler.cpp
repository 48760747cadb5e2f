/*
 * Answers server-browser and LAN discovery datagrams from live server state. A datagram enters
 * through intercept, handle_packet tells LAN probes from A2S queries, handle_a2s checks the
 * challenge where one is required, and a build function writes the reply, which is then split if
 * too long and sent. Challenges are not stored per address: each is recomputed as a keyed hash of
 * the sender's host and a period number, so asking for one leaves no state behind. update must run
 * once per simulation step, since it advances that period and keeps the join times that give
 * player durations.
 */
#include "discovery/a2s_handler.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/log.h"
#include "base/saturating.h"
#include "base/utf8_check.h"
#include "core/network_thread.h"
#include "core/server.h"
#include "discovery/steam_master.h"
#include "discovery/server_population.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/metrics.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// The static reference means the logger is looked up once, on first use.
Logger& a2s_log() {
  static Logger& logger = get_logger("discovery.a2s");
  return logger;
}

// ---- SipHash-2-4, the keyed hash behind the per-address challenge.

std::uint64_t a2s_rotl(std::uint64_t x, int b) {
  // b must lie between 1 and 63, because a rotation by 0 would shift right by 64, which is
  // undefined for a 64-bit value. The hash rounds use 13 to 32.
  return (x << b) | (x >> (64 - b));
}

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// machine's byte order. The caller must supply eight readable bytes.
std::uint64_t a2s_read_le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Two mixing rounds per 8-byte word and four at the end. The constants, rotation counts and step
// order define the hash, so changing any of them changes every challenge.
std::uint64_t a2s_siphash(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data) {
  const std::uint64_t k0 = a2s_read_le64(key.data());
  const std::uint64_t k1 = a2s_read_le64(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto round = [&] {
    v0 += v1;
    v1 = a2s_rotl(v1, 13);
    v1 ^= v0;
    v0 = a2s_rotl(v0, 32);
    v2 += v3;
    v3 = a2s_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = a2s_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = a2s_rotl(v1, 17);
    v1 ^= v2;
    v2 = a2s_rotl(v2, 32);
  };
  // Rounds down to whole words. The 12-byte challenge input gives 8 here and leaves 4 tail bytes
  // for the final word.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = a2s_read_le64(data.data() + at);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and up to seven tail bytes below
  // it, so inputs that differ only in trailing zero bytes still hash differently. For 12 bytes of
  // input, the top byte is 12 and the low four bytes are input bytes 8 to 11.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = 0; i < data.size() - whole; ++i) {
    last |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
  }
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::array<std::uint8_t, 16> a2s_random_secret() {
  std::array<std::uint8_t, 16> secret{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled. Any other error throws, and the handler is then not
  // constructed, rather than running with a partly zero secret.
  while (filled < secret.size()) {
    const ssize_t got = ::getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system gave no random bytes for the query challenge");
    }
    filled += static_cast<std::size_t>(got);
  }
  return secret;
}

// ---- reply writing

class A2SWriter {
 public:
  // Every reply built with this writer starts with the four prefix bytes, so the encoders write
  // only the response type and body. The LAN replies bypass the writer and carry no prefix.
  A2SWriter() {
    bytes_.reserve(256);
    for (const std::uint8_t byte : a2s::PREFIX_BYTES) bytes_.push_back(byte);
  }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Copies the bit pattern through memcpy, since reading a float through an integer pointer would
  // break aliasing rules, then writes it little-endian like the integers.
  void f32(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    u32(bits);
  }
  // UTF-8 with invalid bytes replaced; a NUL would end the string early, so none is written.
  void text(std::string_view value) {
    const std::string clean = replace_invalid_utf8(value);
    for (char c : clean) {
      if (c != '\0') bytes_.push_back(static_cast<std::uint8_t>(c));
    }
    u8(0);
  }
  // Moves the buffer out, so the writer must not be used afterwards.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Does no bounds check: the caller must ensure that at + 4 bytes exist. handle_a2s does so by
// testing for 29 bytes before reading at 25 and for 9 before reading at 5.
std::int32_t a2s_read_i32(std::span<const std::uint8_t> data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(value);
}

char a2s_environment() {
#if defined(_WIN32)
  return 'w';
#elif defined(__APPLE__)
  return 'm';
#else
  return 'l';
#endif
}

}  // namespace

// The host is in network order and must be converted before its octets are taken from the top
// down. The port is already in host order and is printed as it is.
std::string datagram_address_text(const DatagramAddress& address) {
  const std::uint32_t host = ntohl(address.host);
  return fmt::format("{}.{}.{}.{}:{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF,
                     address.port);
}

// ------------------------------------------------------------------ encoders

namespace a2s {

std::vector<std::uint8_t> encode_challenge_reply(std::int32_t challenge) {
  A2SWriter out;
  out.u8(A2S_CHALLENGE_RESPONSE);
  out.u32(static_cast<std::uint32_t>(challenge));
  return out.take();
}

std::vector<std::uint8_t> encode_player_reply(std::span<const PlayerEntry> entries) {
  // The count travels in one byte, so entries past 255 are dropped. The same capped count drives
  // the loop, keeping the announced number equal to the entries written.
  const std::size_t count = std::min(entries.size(), MAX_PLAYER_ENTRIES);
  A2SWriter out;
  out.u8(A2S_PLAYER_RESPONSE);
  out.u8(static_cast<std::uint8_t>(count));
  for (std::size_t index = 0; index < count; ++index) {
    const PlayerEntry& entry = entries[index];
    out.u8(static_cast<std::uint8_t>(index));
    out.text(entry.name);
    // Clamped before narrowing so that a large score saturates instead of wrapping: 3000000000 is
    // sent as 2147483647, not as a negative number.
    const std::int64_t score = std::clamp<std::int64_t>(entry.score, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max());
    out.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(score)));
    out.f32(entry.duration);
  }
  return out.take();
}

std::vector<std::vector<std::uint8_t>> split_reply(std::span<const std::uint8_t> reply, std::uint32_t split_id) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  if (reply.size() <= SINGLE_REPLY_LIMIT) {
    datagrams.emplace_back(reply.begin(), reply.end());
    return datagrams;
  }
  // Rounds up. A 3000-byte reply gives (3000 + 1247) / 1248 = 3 datagrams carrying 1248, 1248 and
  // 504 bytes. The total must fit one header byte. Beyond 255 the result is empty, which intercept
  // reports as nothing sent.
  const std::size_t total = (reply.size() + SPLIT_CHUNK_BYTES - 1) / SPLIT_CHUNK_BYTES;
  if (total > 255) return datagrams;  // no reply this server builds comes near it
  const std::uint32_t id = split_id & 0x7FFFFFFFU;  // the top bit would announce compression
  for (std::size_t number = 0; number < total; ++number) {
    const std::size_t begin = number * SPLIT_CHUNK_BYTES;
    const std::size_t end = std::min(reply.size(), begin + SPLIT_CHUNK_BYTES);
    // The first byte is FE rather than FF, which is how a client tells a split datagram from a
    // whole reply. The reply's own FF prefix follows the header in datagram 0 only.
    std::vector<std::uint8_t> datagram = {0xFE, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 4; ++i) datagram.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    datagram.push_back(static_cast<std::uint8_t>(total));
    datagram.push_back(static_cast<std::uint8_t>(number));
    // The nominal chunk size goes out low byte first, as E0 04 for 1248, and is the same in every
    // datagram, even when the last one carries less.
    datagram.push_back(static_cast<std::uint8_t>(SPLIT_CHUNK_BYTES & 0xFF));
    datagram.push_back(static_cast<std::uint8_t>(SPLIT_CHUNK_BYTES >> 8));
    datagram.insert(datagram.end(), reply.begin() + static_cast<std::ptrdiff_t>(begin),
                    reply.begin() + static_cast<std::ptrdiff_t>(end));
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

}  // namespace a2s

// ------------------------------------------------------------------ handler

A2SHandler::A2SHandler(TumbleforgeServer& server) : A2SHandler(server, a2s_random_secret()) {}

// With a given secret the challenges are reproducible. The other constructor delegates here with
// random bytes.
A2SHandler::A2SHandler(TumbleforgeServer& server, const std::array<std::uint8_t, 16>& secret)
    : server_(server), secret_(secret) {}

std::int32_t A2SHandler::challenge_for(std::uint32_t host) const {
  // Four host bytes, copied in network order, then the period as eight little-endian bytes. A new
  // period therefore changes the input for all hosts at once.
  std::array<std::uint8_t, 12> input{};
  std::memcpy(input.data(), &host, sizeof host);
  for (int i = 0; i < 8; ++i) input[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(challenge_period_ >> (8 * i));
  // Keeps the low 32 bits of the hash. The value -1 is remapped because clients send it to ask for
  // a challenge, and handle_a2s would refuse it even when it matched.
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(a2s_siphash(secret_, input)));
  return value == -1 ? 0x7FFFFFFF : value;
}

// The renewal interval, 18000, is a multiple of the refresh interval, 60, so resetting the counter
// does not disturb the refresh rhythm. If either constant changes, keep that relation or the first
// refresh after a renewal will come at an uneven distance.
void A2SHandler::update() {
  ++tick_counter_;
  if (tick_counter_ % JOIN_TIME_REFRESH_UPDATES == 0) {
    refresh_join_times();
    if (server_.metrics != nullptr && server_.network() != nullptr) {
      server_.metrics->rate_limited_queries = server_.network()->counters().rate_limited_queries;
    }
  }
  if (tick_counter_ >= CHALLENGE_RENEWAL_UPDATES) {
    // handle_a2s compares against the current period only, so a client holding an older challenge
    // gets a new one in reply and has to ask again.
    ++challenge_period_;
    tick_counter_ = 0;
  }
}

bool A2SHandler::intercept(const DatagramAddress& address, std::span<const std::uint8_t> data) {
  std::optional<std::vector<std::uint8_t>> reply = handle_packet(data, address);
  if (!reply) return false;
  const std::vector<std::vector<std::uint8_t>> datagrams = a2s::split_reply(*reply, next_split_id_);
  // The id moves on only when a split reply used it, so consecutive split replies carry different
  // ids and a client does not mix their pieces. It wraps to 0 after 0x7FFFFFFF, staying clear of
  // the top bit.
  if (datagrams.size() > 1) next_split_id_ = (next_split_id_ + 1) & 0x7FFFFFFFU;
  bool sent = !datagrams.empty();
  // send_datagram stands to the left of && so that it still runs after an earlier failure. With
  // the operands swapped, one failed datagram would stop the rest from being sent.
  for (const auto& datagram : datagrams) sent = send_datagram(address, datagram) && sent;
  if (sent) a2s_log().debug("Sent {} bytes to {}", reply->size(), datagram_address_text(address));
  return sent;
}

bool A2SHandler::send_datagram(const DatagramAddress& address, std::span<const std::uint8_t> bytes) {
  // An installed sender takes over completely, so no ENet host or socket is needed then.
  if (sender_) return sender_(address, bytes);
  if (server_.host == nullptr || server_.host->socket == ENET_SOCKET_NULL) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address.host;
  to.sin_port = htons(address.port);
  // MSG_DONTWAIT keeps a full socket buffer from stalling the calling thread. The reply is then
  // dropped and logged as an error, not queued. The address is already in network order, while the
  // port needs htons.
  const ssize_t sent = ::sendto(server_.host->socket, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) {
    a2s_log().error("Failed to send response to {}: {}", datagram_address_text(address), std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> A2SHandler::handle_packet(std::span<const std::uint8_t> data,
                                                                   const DatagramAddress& address) {
  if (data.empty()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Compares the whole datagram, so "HELLO" does not also catch "HELLOLAN", and trailing bytes
  // make either probe unrecognised.
  if (text == "HELLO") {
    a2s_log().debug("LAN HELLO from {}", datagram_address_text(address));
    return std::vector<std::uint8_t>{'H', 'I'};
  }
  if (text == "HELLOLAN") {
    a2s_log().debug("LAN HELLOLAN from {}", datagram_address_text(address));
    const std::string description = build_lan_description();
    return std::vector<std::uint8_t>(description.begin(), description.end());
  }
  // Requiring five bytes here is what lets handle_a2s read the header at index 4 without its own
  // check.
  if (data.size() >= 5 && std::equal(a2s::PREFIX_BYTES.begin(), a2s::PREFIX_BYTES.end(), data.begin())) {
    return handle_a2s(data, address);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> A2SHandler::handle_a2s(std::span<const std::uint8_t> data,
                                                                const DatagramAddress& address) {
  const std::uint8_t header = data[4];
  a2s_log().debug("A2S query from {} header=0x{:02x}", datagram_address_text(address), header);
  const std::int32_t challenge = challenge_for(address.host);
  const auto challenge_reply = [&] { return a2s::encode_challenge_reply(challenge); };
  switch (header) {
    case a2s::A2S_SERVERQUERY_GETCHALLENGE:
      return challenge_reply();
    case a2s::A2S_INFO_REQUEST: {
      if (data.size() == 5) return build_info();
      // The query string with its NUL takes 20 bytes after the 5-byte start, so a challenge begins
      // at 25 and a request carrying one has at least 29 bytes. A request that ends before the
      // challenge is complete is answered with one, while a wrong or shortened string gets no
      // reply.
      if (data.size() < 5 + a2s::QUERY_STRING.size()) return std::nullopt;
      if (!std::equal(a2s::QUERY_STRING.begin(), a2s::QUERY_STRING.end(), data.begin() + 5,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return std::nullopt;
      }
      if (data.size() < 29) return challenge_reply();
      const std::int32_t presented = a2s_read_i32(data, 25);
      if (presented == -1 || presented != challenge) return challenge_reply();
      return build_info();
    }
    case a2s::A2S_PLAYER_REQUEST:
    case a2s::A2S_RULES_REQUEST: {
      // These requests have no query string, so the challenge sits directly after the header at 5.
      // The client is expected to repeat the request with the value it receives.
      if (data.size() < 9) return challenge_reply();
      const std::int32_t presented = a2s_read_i32(data, 5);
      if (presented == -1 || presented != challenge) return challenge_reply();
      if (header == a2s::A2S_PLAYER_REQUEST) {
        a2s_log().debug("Sending PLAYER response");
        return build_players();
      }
      a2s_log().debug("Sending RULES response");
      return build_rules();
    }
    default:
      return std::nullopt;
  }
}

std::string A2SHandler::current_map_name() const {
  // Prefers the map the world manager holds, falling back to the configured name while there is no
  // manager or its name is empty.
  if (server_.world_manager && !server_.world_manager->map_name.empty()) return server_.world_manager->map_name;
  return server_.config.map_name();
}

std::optional<std::vector<std::uint8_t>> A2SHandler::build_info() {
  const ServerConfig& config = server_.config;
  std::string keywords;
  // Tags that cannot be built suppress the whole INFO reply instead of sending one without
  // keywords.
  try {
    keywords = build_game_tags(config);
  } catch (const SteamTagsError& error) {
    a2s_log().warning("No INFO reply: {}", error.what());
    return std::nullopt;
  }
  const std::string with_mode = keywords + ";gamemode=" + mode_data::get(config.game_mode()).code;
  // The mode suffix is added only when the result stays below the limit. Otherwise the plain tags
  // go out whole, rather than a cut-off string.
  if (with_mode.size() < STEAM_GAME_TAGS_LIMIT) keywords = with_mode;
  const ServerPopulation population = server_population(server_);
  std::uint64_t steam_id = config.steam_id;
  bool secure = false;
  if (server_.steam_master) {
    // A zero id from the master connection does not replace the configured one.
    if (server_.steam_master->steam_id() != 0) steam_id = server_.steam_master->steam_id();
    secure = server_.steam_master->secure();
  }
  a2s_log().debug("Sending INFO response");
  A2SWriter out;
  out.u8(a2s::A2S_INFO_RESPONSE);
  out.u8(static_cast<std::uint8_t>(a2s::PROTOCOL));
  out.text(config.server_name());
  out.text(current_map_name());
  out.text(a2s::FOLDER);
  out.text(a2s::GAME);
  // This field has only 16 bits, so 873211 is sent as 21243. The full id follows in the 64-bit
  // game id at the end.
  out.u16(static_cast<std::uint16_t>(a2s::STEAM_APP_ID & 0xFFFF));
  out.u8(static_cast<std::uint8_t>(population.players));
  out.u8(static_cast<std::uint8_t>(population.max_players));
  out.u8(static_cast<std::uint8_t>(population.bots));
  out.u8('d');
  out.u8(static_cast<std::uint8_t>(a2s_environment()));
  out.u8(config.join_password.empty() ? 0 : 1);
  out.u8(secure ? 1 : 0);
  out.text(config.steam.game_version);
  // The flags announce which optional fields follow. Those fields must be written in the
  // protocol's fixed order: port, Steam id, keywords, game id. Adding a field means changing both
  // the flag and the sequence.
  out.u8(a2s::EDF_PORT | a2s::EDF_STEAM_ID | a2s::EDF_KEYWORDS | a2s::EDF_GAME_ID);
  out.u16(static_cast<std::uint16_t>(config.port));
  out.u64(steam_id);
  out.text(keywords);
  out.u64(a2s::STEAM_APP_ID);
  return out.take();
}

void A2SHandler::refresh_join_times() {
  const double now = server_.clock.monotonic();
  std::unordered_set<const Player*> roster;
  roster.reserve(server_.players.size());
  for (const auto& [id, player] : server_.players) {
    if (player) roster.insert(player.get());
  }
  // Entries are keyed by raw pointer, and a new player may be allocated at a departed player's
  // address. The weak pointer exposes that case, because it has expired even though the address is
  // in the roster again. Removal must come before the insertion below, or the newcomer would
  // inherit the old join time.
  std::erase_if(join_times_, [&](const auto& entry) {
    const std::shared_ptr<Player> alive = entry.second.player.lock();
    return !alive || alive.get() != entry.first || !roster.contains(entry.first);
  });
  for (const auto& [id, player] : server_.players) {
    // Known players keep their first time. A new one is stamped when first noticed, by the
    // periodic refresh or by a PLAYER query, so the time can be slightly later than the actual
    // join.
    if (player && !join_times_.contains(player.get())) join_times_.emplace(player.get(), JoinTime{player, now});
  }
}

std::vector<std::uint8_t> A2SHandler::build_players() {
  // Refreshing first gives players who joined since the last periodic pass an entry, so their
  // duration starts at zero.
  refresh_join_times();
  const double now = server_.clock.monotonic();
  std::vector<const Player*> listed;
  listed.reserve(server_.players.size());
  for (const auto& [id, player] : server_.players) {
    if (player) listed.push_back(player.get());
  }
  // Sorting by id gives repeated queries a steady order and means that, past the entry limit, the
  // highest ids are the ones dropped.
  std::sort(listed.begin(), listed.end(), [](const Player* a, const Player* b) { return a->id < b->id; });
  if (listed.size() > a2s::MAX_PLAYER_ENTRIES) listed.resize(a2s::MAX_PLAYER_ENTRIES);
  std::vector<a2s::PlayerEntry> entries;
  entries.reserve(listed.size());
  for (const Player* player : listed) {
    a2s::PlayerEntry entry;
    entry.name = player->name.empty() ? fmt::format("Player{}", player->id) : player->name;
    entry.score = player->score;
    const auto seen = join_times_.find(player);
    entry.duration = seen == join_times_.end() ? 0.0F : static_cast<float>(now - seen->second.first_seen);
    entries.push_back(std::move(entry));
  }
  return a2s::encode_player_reply(entries);
}

std::vector<std::uint8_t> A2SHandler::build_rules() {
  const ServerConfig& config = server_.config;
  std::vector<std::pair<std::string, std::string>> rules;
  rules.emplace_back("mode", config.game_mode());
  rules.emplace_back("map", current_map_name());
  rules.emplace_back("friendly_fire", config.friendly_fire ? "1" : "0");
  rules.emplace_back("fall_damage", config.fall_damage ? "1" : "0");
  // Infinity and NaN have no integer value and become 0. Finite values are converted with
  // saturation, losing their fraction.
  const long long respawn =
      std::isfinite(config.respawn_time) ? saturating_cast<long long>(config.respawn_time) : 0;
  rules.emplace_back("respawn_time", fmt::format("{}", respawn));
  // A running mode's own limit takes precedence over the configured one.
  const int score_limit = server_.mode ? server_.mode->score_limit : config.score_limit;
  rules.emplace_back("score_limit", fmt::format("{}", score_limit));
  rules.emplace_back("team1", config.team1_name);
  rules.emplace_back("team2", config.team2_name);
  // Counts only non-null teams, so an empty slot does not use up a number. With fewer than two
  // teams the missing score key is left out, and the rule count written below follows from the
  // list's size.
  int index = 0;
  for (const auto& [id, team] : server_.teams) {
    if (!team || index >= 2) continue;
    rules.emplace_back(index == 0 ? "team1_score" : "team2_score", fmt::format("{}", team->score));
    ++index;
  }
  A2SWriter out;
  out.u8(a2s::A2S_RULES_RESPONSE);
  out.u16(static_cast<std::uint16_t>(rules.size()));
  for (const auto& [key, value] : rules) {
    out.text(key);
    out.text(value);
  }
  return out.take();
}

std::string A2SHandler::build_lan_description() {
  const ServerPopulation population = server_population(server_);
  nlohmann::ordered_json description;
  description["name"] = replace_invalid_utf8(server_.config.server_name());
  description["players_current"] = population.players;
  description["players_max"] = population.max_players;
  description["map"] = replace_invalid_utf8(current_map_name());
  description["game_mode"] = replace_invalid_utf8(server_.config.game_mode());
  description["game_version"] = a2s::LAN_GAME_VERSION;
  // Compact output with non-ASCII characters escaped, so the datagram is pure ASCII. The replace
  // handler keeps dump from throwing on invalid UTF-8, and the ordered type keeps the keys in the
  // order assigned above.
  return description.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tf
