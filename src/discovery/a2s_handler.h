#pragma once

// Server-browser queries on the game port: the A2S protocol (INFO, PLAYER,
// RULES and the challenge exchange) and the two LAN probes "HELLO" and
// "HELLOLAN". The network threads pass every query datagram that survived
// their per-address rate limit to the gameplay thread, which answers it here
// from live state, on the game port's socket, to the sender.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tf {

class TumbleforgeServer;
class Player;

// The sender of a raw datagram on the game port (host in network byte order).
struct DatagramAddress {
  std::uint32_t host = 0;
  std::uint16_t port = 0;
};

// "a.b.c.d:port".
std::string datagram_address_text(const DatagramAddress& address);

namespace a2s {
inline constexpr std::array<std::uint8_t, 4> PREFIX_BYTES = {0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::uint8_t A2S_INFO_REQUEST = 0x54;
inline constexpr std::uint8_t A2S_PLAYER_REQUEST = 0x55;
inline constexpr std::uint8_t A2S_RULES_REQUEST = 0x56;
inline constexpr std::uint8_t A2S_SERVERQUERY_GETCHALLENGE = 0x57;
inline constexpr std::uint8_t A2S_INFO_RESPONSE = 0x49;
inline constexpr std::uint8_t A2S_PLAYER_RESPONSE = 0x44;
inline constexpr std::uint8_t A2S_RULES_RESPONSE = 0x45;
inline constexpr std::uint8_t A2S_CHALLENGE_RESPONSE = 0x41;
// "Source Engine Query" and its NUL.
inline constexpr std::string_view QUERY_STRING{"Source Engine Query\0", 20};
inline constexpr std::uint8_t EDF_PORT = 0x80;
inline constexpr std::uint8_t EDF_STEAM_ID = 0x10;
inline constexpr std::uint8_t EDF_SOURCE_TV = 0x40;
inline constexpr std::uint8_t EDF_KEYWORDS = 0x20;
inline constexpr std::uint8_t EDF_GAME_ID = 0x01;

inline constexpr int PROTOCOL = 168;
inline constexpr std::string_view FOLDER = "jackofpicks";
inline constexpr std::string_view GAME = "Jack of Picks";
inline constexpr std::uint64_t STEAM_APP_ID = 873211;
inline constexpr std::string_view LAN_GAME_VERSION = "1.0a1";
inline constexpr std::size_t MAX_PLAYER_ENTRIES = 255;

// A reply longer than this goes out split: each datagram carries a 12-byte
// header (FE FF FF FF, the reply's id, the datagram count and number, the
// chunk size) and at most SPLIT_CHUNK_BYTES of the reply.
inline constexpr std::size_t SINGLE_REPLY_LIMIT = 1400;
inline constexpr std::size_t SPLIT_CHUNK_BYTES = 1248;
inline constexpr std::size_t SPLIT_HEADER_BYTES = 12;

// One entry of a PLAYER reply.
struct PlayerEntry {
  std::string name;
  std::int64_t score = 0;  // clamped to the signed 32-bit range on the wire
  float duration = 0.0F;
};

std::vector<std::uint8_t> encode_player_reply(std::span<const PlayerEntry> entries);
std::vector<std::uint8_t> encode_challenge_reply(std::int32_t challenge);
// The datagrams of one reply: the reply itself when it is at most
// SINGLE_REPLY_LIMIT bytes, else its split form under `split_id`.
std::vector<std::vector<std::uint8_t>> split_reply(std::span<const std::uint8_t> reply, std::uint32_t split_id);
}  // namespace a2s

class A2SHandler {
 public:
  // Calls of update() between challenge renewals (five minutes at 60 Hz) and
  // between refreshes of the join-time table.
  static constexpr int CHALLENGE_RENEWAL_UPDATES = 18000;
  static constexpr int JOIN_TIME_REFRESH_UPDATES = 60;

  using Sender = std::function<bool(const DatagramAddress&, std::span<const std::uint8_t>)>;

  // Draws the challenge secret from the operating system.
  explicit A2SHandler(TumbleforgeServer& server);
  A2SHandler(TumbleforgeServer& server, const std::array<std::uint8_t, 16>& secret);

  // Answers one datagram to its sender; true when a reply went out.
  bool intercept(const DatagramAddress& address, std::span<const std::uint8_t> data);
  // The whole reply (before any split), or nothing.
  std::optional<std::vector<std::uint8_t>> handle_packet(std::span<const std::uint8_t> data,
                                                         const DatagramAddress& address);
  // Once per simulation step.
  void update();

  // The challenge that `host` must present in the current period. Tied to
  // the address, so that a challenge fetched from one address cannot aim
  // replies at another; never -1 (which means "none").
  std::int32_t challenge_for(std::uint32_t host) const;

  // Replaces the socket send (tests).
  void set_sender(Sender sender) { sender_ = std::move(sender); }

 private:
  std::optional<std::vector<std::uint8_t>> handle_a2s(std::span<const std::uint8_t> data,
                                                      const DatagramAddress& address);
  std::optional<std::vector<std::uint8_t>> build_info();
  std::vector<std::uint8_t> build_players();
  std::vector<std::uint8_t> build_rules();
  std::string build_lan_description();
  std::string current_map_name() const;
  void refresh_join_times();
  bool send_datagram(const DatagramAddress& address, std::span<const std::uint8_t> bytes);

  TumbleforgeServer& server_;
  std::array<std::uint8_t, 16> secret_{};
  std::uint64_t challenge_period_ = 0;
  int tick_counter_ = 0;
  std::uint32_t next_split_id_ = 1;
  struct JoinTime {
    std::weak_ptr<Player> player;
    double first_seen = 0.0;
  };
  std::unordered_map<const Player*, JoinTime> join_times_;
  Sender sender_;
};

}  // namespace tf
