/*
 * Drives a single ENet connection on the caller's thread. The connecting, running and waiting
 * methods all loop over service_once, which takes events from ENet, updates the connection flags
 * and passes each incoming frame to on_receive to be unframed, decoded and appended to received_.
 * Outgoing packets take the opposite path: the body is masked with mask_key_, framed, and handed
 * to ENet by send_raw. The ticket has to be sent before other packets if they are to be masked,
 * because its bytes become the key.
 */
#include "testclient/test_client.h"

#include <enet/enet.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "protocol/framing.h"
#include "protocol/packet_table.h"
#include "protocol/session_ticket.h"

namespace tf::testclient {

namespace {

using Clock = std::chrono::steady_clock;

// ENet's setup is global to the process, so all clients share one call. If it throws, call_once
// leaves the flag unset and the next client tries again.
void initialize_enet_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    std::atexit(enet_deinitialize);
  });
}

// Limits a wait to 0 to 10 ms: 250 ms left gives 10, and a deadline 3 ms past gives 0 instead of
// wrapping to a huge unsigned value. The upper limit makes the callers recheck their condition
// often.
std::uint32_t millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(left, 0, 10));
}

}  // namespace

// Owns the host; the peer lives inside it and is freed with it. Because this is a member of its
// own, the host is also released when the TestClient constructor throws after creating it.
struct TestClient::Enet {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  ~Enet() {
    if (host != nullptr) enet_host_destroy(host);
  }
};

Bytes unframe_server_packet(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return {};
  return protocol::lzf_decompress(frame.subspan(1));
}

// The prefix is added after masking, so it travels unmasked. Without lzf, a 3-byte body becomes a
// 4-byte frame.
Bytes frame_client_packet(std::span<const std::uint8_t> body, std::span<const std::uint8_t> mask_key,
                          bool lzf) {
  const Bytes masked = protocol::masked(body, mask_key);
  if (lzf) return protocol::frame_packet(masked, protocol::PREFIX_LZF);
  Bytes frame;
  frame.reserve(masked.size() + 1);
  frame.push_back(protocol::PREFIX_DEFAULT);
  frame.insert(frame.end(), masked.begin(), masked.end());
  return frame;
}

TestClient::TestClient(const std::string& source_host) : enet_(std::make_unique<Enet>()) {
  initialize_enet_once();
  ENetAddress source{};
  source.port = ENET_PORT_ANY;
  if (!source_host.empty() && enet_address_set_host_ip(&source, source_host.c_str()) != 0)
    throw std::runtime_error("bad source address " + source_host);
  // One peer and one channel, with no bandwidth limits. A null address leaves the choice of local
  // address to the system.
  enet_->host = enet_host_create(source_host.empty() ? nullptr : &source, 1, 1, 0, 0);
  if (enet_->host == nullptr) throw std::runtime_error("enet_host_create failed");
  // Both ends of an ENet connection must use the same compressor to understand each other.
  if (enet_host_compress_with_range_coder(enet_->host) != 0)
    throw std::runtime_error("range coder unavailable");
}

TestClient::~TestClient() {
  if (connected_ && !disconnected_ && enet_->peer != nullptr) {
    enet_peer_disconnect_now(enet_->peer, 0);
    enet_host_flush(enet_->host);
  }
}

bool TestClient::begin_connect(std::uint16_t port, std::uint32_t protocol_version, const std::string& host) {
  ENetAddress address{};
  if (enet_address_set_host(&address, host.c_str()) != 0) return false;
  address.port = port;
  // Clears what the previous connection left, including its mask key, so a new ticket is needed
  // before sends are masked again. received_ is kept, and later searches and counts still see the
  // old packets unless clear_received is called.
  connected_ = false;
  disconnected_ = false;
  disconnect_reason_.reset();
  mask_key_.clear();
  enet_->peer = enet_host_connect(enet_->host, &address, 1, protocol_version);
  return enet_->peer != nullptr;
}

bool TestClient::connect(std::uint16_t port, std::uint32_t protocol_version, milliseconds timeout,
                         const std::string& host) {
  if (!begin_connect(port, protocol_version, host)) return false;
  wait_for([&] { return connected_ || disconnected_; }, timeout);
  if (!connected_) {
    enet_peer_reset(enet_->peer);
    enet_->peer = nullptr;
  }
  return connected_;
}

void TestClient::send_ticket(std::span<const std::uint8_t> ticket, int flight_capability) {
  // The empty key sends the ticket itself unmasked. The next line stores the key even if send_raw
  // dropped the frame for want of a connection.
  send_raw(frame_client_packet(protocol::encode_session_ticket(ticket, flight_capability), {}, false));
  mask_key_.assign(ticket.begin(), ticket.end());
}

void TestClient::send_packet(const protocol::Packet& packet, bool reliable, bool lzf) {
  send_body(packet.generate(), reliable, lzf);
}

void TestClient::send_body(std::span<const std::uint8_t> body, bool reliable, bool lzf) {
  send_raw(frame_client_packet(body, mask_key_, lzf), reliable);
}

// Silently does nothing unless connected. ENet copies the bytes, so the frame may be a temporary.
void TestClient::send_raw(std::span<const std::uint8_t> frame, bool reliable) {
  if (enet_->peer == nullptr || !connected_ || disconnected_) return;
  ENetPacket* packet =
      enet_packet_create(frame.data(), frame.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
  if (packet == nullptr) return;
  // A successful send passes ownership of the packet to ENet; after a failure it is still ours to
  // free. The flush sends it now instead of at the next service call.
  if (enet_peer_send(enet_->peer, 0, packet) != 0) enet_packet_destroy(packet);
  enet_host_flush(enet_->host);
}

// Stores every frame, even one that fails. If unframing throws, body stays empty and id() gives 0;
// if decoding throws, the body is kept beside the error. Exceptions stop here because service_once
// must still destroy the ENet packet.
void TestClient::on_receive(std::span<const std::uint8_t> frame, std::uint32_t flags) {
  ReceivedPacket packet;
  packet.prefix = frame.empty() ? 0 : frame[0];
  packet.flags = flags;
  try {
    packet.body = unframe_server_packet(frame);
    if (!packet.body.empty()) {
      packet.decoded = protocol::decode_packet_with_id(packet.body);
      if (!packet.decoded) packet.decode_error = "unknown packet id";
    }
  } catch (const std::exception& e) {
    packet.decode_error = e.what();
  }
  received_.push_back(std::move(packet));
}

void TestClient::service_once(std::uint32_t wait_ms) {
  ENetEvent event;
  // Only this call may wait. The loop then drains events already queued, and a zero or negative
  // result ends it.
  int result = enet_host_service(enet_->host, &event, wait_ms);
  while (result > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        connected_ = true;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        on_receive(std::span<const std::uint8_t>(event.packet->data, event.packet->dataLength),
                   event.packet->flags);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        disconnected_ = true;
        disconnect_reason_ = event.data;
        // The peer is no longer usable after this event, and the send and disconnect methods test
        // for null. connected_ stays true, so a live connection means connected_ and not
        // disconnected_.
        enet_->peer = nullptr;
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
    result = enet_host_check_events(enet_->host, &event);
  }
}

void TestClient::run_for(milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  // Services at least once, so a zero duration still polls.
  do {
    service_once(millis_left(deadline));
  } while (Clock::now() < deadline);
}

bool TestClient::wait_for(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Tests the condition before the clock: one that already holds succeeds even with a zero
  // timeout, and without servicing.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    service_once(millis_left(deadline));
  }
  return true;
}

const ReceivedPacket* TestClient::wait_for_packet(std::uint8_t id, milliseconds timeout, std::size_t from) {
  const ReceivedPacket* found = nullptr;
  // Kept between calls of the lambda so each packet is examined once. With from 3 and five packets
  // stored, it checks 3 and 4, then resumes at 5.
  std::size_t scanned = from;
  wait_for(
      [&] {
        for (; scanned < received_.size(); ++scanned) {
          // An empty body also reports id 0, so without the second test a search for id 0 would
          // match a failed frame.
          if (received_[scanned].id() == id && !received_[scanned].body.empty()) {
            found = &received_[scanned];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool TestClient::wait_for_disconnect(milliseconds timeout) {
  return wait_for([&] { return disconnected_; }, timeout);
}

// Includes packets that have a body but failed to decode.
std::size_t TestClient::count(std::uint8_t id) const {
  return static_cast<std::size_t>(
      std::count_if(received_.begin(), received_.end(),
                    [&](const ReceivedPacket& p) { return !p.body.empty() && p.id() == id; }));
}

void TestClient::disconnect(std::uint32_t reason, milliseconds timeout) {
  if (enet_->peer == nullptr || disconnected_) return;
  enet_peer_disconnect(enet_->peer, reason);
  if (!wait_for_disconnect(timeout) && enet_->peer != nullptr) {
    // No reply came, so the peer is dropped locally. A reset raises no event, hence the flag is
    // set by hand and disconnect_reason_ stays unset.
    enet_peer_reset(enet_->peer);
    enet_->peer = nullptr;
    disconnected_ = true;
  }
}

void TestClient::begin_disconnect(std::uint32_t reason) {
  if (enet_->peer == nullptr || disconnected_) return;
  enet_peer_disconnect(enet_->peer, reason);
  // The request is only queued until flushed. disconnected_ changes later, when the client is
  // serviced.
  enet_host_flush(enet_->host);
}

}  // namespace tf::testclient
