#pragma once

// A scripted game client for end-to-end tests: ENet with range-coder
// compression and our packet codec. It connects with a protocol version as
// connect data, sends the session ticket (which keys the mask of everything
// it sends afterwards), sends framed packets, and keeps every packet the
// server sends, unframed and decoded. Nothing runs in the background: the
// client only moves while one of run_for / wait_for / connect is running,
// and every one of them is bounded by its time limit.
//
//   tf::testclient::TestClient client;
//   ASSERT_TRUE(client.connect(port));
//   client.send_ticket({0xDE, 0xAD, 0xBE, 0xEF});
//   ASSERT_TRUE(client.wait_for_packet(tf::protocol::InitialInfo::ID, 5s));

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet.h"

namespace tf::testclient {

// A whole command-line value as a number; nothing when any of it is not one.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

inline constexpr std::uint32_t DEFAULT_PROTOCOL_VERSION = 168;

struct ReceivedPacket {
  std::uint8_t prefix = 0;
  Bytes body;                                 // unframed, id byte first
  std::unique_ptr<protocol::Packet> decoded;  // null when unknown or malformed
  std::string decode_error;                   // why `decoded` is null, if it is
  std::uint32_t flags = 0;                    // ENet flags it arrived with: reliable 1, unsequenced 2
  std::uint8_t id() const { return body.empty() ? 0 : body[0]; }
};

class TestClient {
 public:
  // `source_host`, when given, is the local address the client sends from (a
  // loopback address of its own lets one machine stand in for many players).
  explicit TestClient(const std::string& source_host = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to host:port with `protocol_version` as connect data; false
  // when no connection was established within the timeout.
  bool connect(std::uint16_t port, std::uint32_t protocol_version = DEFAULT_PROTOCOL_VERSION,
               milliseconds timeout = milliseconds(5000), const std::string& host = "127.0.0.1");
  // Starts connecting and returns at once; run_for moves it on until
  // connected() or disconnected(). False when no attempt could start.
  bool begin_connect(std::uint16_t port, std::uint32_t protocol_version = DEFAULT_PROTOCOL_VERSION,
                     const std::string& host = "127.0.0.1");
  bool connected() const { return connected_; }
  // True once the server ended the connection (or it timed out).
  bool disconnected() const { return disconnected_; }
  // The data of the DISCONNECT event: the server's reason code.
  std::optional<std::uint32_t> disconnect_reason() const { return disconnect_reason_; }

  // Sends the ticket packet unmasked; afterwards a non-empty ticket masks
  // everything this client sends. `flight_capability` 1 or 2 adds the trailer.
  void send_ticket(std::span<const std::uint8_t> ticket, int flight_capability = 0);
  // Changes the mask key without sending anything (for tests of bad masks).
  void set_mask_key(std::span<const std::uint8_t> key) { mask_key_.assign(key.begin(), key.end()); }

  // Masks and frames one packet: prefix 48 and the body unchanged, or with
  // `lzf` prefix 49 and the body in literal-only LZF form.
  void send_packet(const protocol::Packet& packet, bool reliable = true, bool lzf = false);
  void send_body(std::span<const std::uint8_t> body, bool reliable = true, bool lzf = false);
  // Exactly these bytes as one ENet packet: no mask, no frame.
  void send_raw(std::span<const std::uint8_t> frame, bool reliable = true);

  // Services the connection for `duration`, keeping what arrives.
  void run_for(milliseconds duration);
  // Services until `done()` holds or the timeout passes; the result of done().
  bool wait_for(const std::function<bool()>& done, milliseconds timeout);
  // The first received packet with this id at or after index `from`, waiting
  // up to `timeout` for it; null when none came. Like every pointer into
  // received(), it stays valid only until the client is serviced again.
  const ReceivedPacket* wait_for_packet(std::uint8_t id, milliseconds timeout, std::size_t from = 0);
  bool wait_for_disconnect(milliseconds timeout);

  // The newest received packet of type P, decoded; null when none.
  template <class P>
  const P* last() const {
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
      if (it->id() == P::ID && it->decoded) return dynamic_cast<const P*>(it->decoded.get());
    }
    return nullptr;
  }
  std::size_t count(std::uint8_t id) const;
  const std::vector<ReceivedPacket>& received() const { return received_; }
  void clear_received() { received_.clear(); }

  // Polite disconnect with a reason, waiting up to `timeout` for the reply.
  void disconnect(std::uint32_t reason = 0, milliseconds timeout = milliseconds(1000));
  // Sends the polite disconnect at once and returns without waiting, so that
  // many clients can leave together; wait_for_disconnect sees it through.
  void begin_disconnect(std::uint32_t reason = 0);

 private:
  struct Enet;
  void service_once(std::uint32_t wait_ms);
  void on_receive(std::span<const std::uint8_t> frame, std::uint32_t flags = 0);

  std::unique_ptr<Enet> enet_;
  bool connected_ = false;
  bool disconnected_ = false;
  std::optional<std::uint32_t> disconnect_reason_;
  Bytes mask_key_;
  std::vector<ReceivedPacket> received_;
};

// Server frames: prefix byte, then literal-only LZF whatever the prefix.
// Throws protocol::LzfError for a malformed frame.
Bytes unframe_server_packet(std::span<const std::uint8_t> frame);
// What the client puts on the wire for one body: mask, then frame.
Bytes frame_client_packet(std::span<const std::uint8_t> body, std::span<const std::uint8_t> mask_key,
                          bool lzf);

}  // namespace tf::testclient
