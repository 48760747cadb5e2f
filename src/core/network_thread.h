#pragma once

// The network thread owns the ENet host and nothing else. It services ENet
// (receive, send and the range coder, which costs more than the whole
// simulation at full load) and trades connects, disconnects, packets, release
// notifications and query datagrams with the gameplay thread through bounded
// queues. Peer statistics that game code reads are published as atomics.
//
// Without a thread (tests, a server whose loops never ran) the same pass runs
// inline on the caller's thread through run_inline_pass().
//
// An ENet peer pointer is only an identity on the gameplay thread: it is
// never dereferenced there. Every command carries the peer's session number,
// and a command for a session that ended (the peer slot may already serve
// another client) is dropped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/network_loop.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;

namespace tf {

struct ReliableRelease;
class PeerLink;

// Published by the network thread after every pass; read on any thread.
struct PeerStats {
  std::atomic<std::uint32_t> round_trip_ms{0};
  std::atomic<std::uint32_t> round_trip_variance_ms{0};
  std::atomic<std::uint32_t> packet_throttle{0};
  std::atomic<std::uint32_t> mtu{0};

  PeerStatsView view() const;
};

// What the gameplay thread learns of a peer at its connect; fixed afterwards.
struct PeerEndpoint {
  _ENetPeer* peer = nullptr;
  std::uint64_t session = 0;
  std::uint32_t host = 0;  // IPv4, network byte order
  std::uint16_t port = 0;
  std::string ip;       // "a.b.c.d"
  std::string address;  // "a.b.c.d:port"
  std::shared_ptr<const PeerStats> stats;
};

// Frees a release record that will never be delivered.
struct ReleaseDiscard {
  void operator()(ReliableRelease* release) const noexcept;
};
using ReleasePtr = std::unique_ptr<ReliableRelease, ReleaseDiscard>;

struct NetEvent {
  enum class Kind : std::uint8_t { connect, disconnect, receive, release, query };
  Kind kind = Kind::receive;
  _ENetPeer* peer = nullptr;
  std::uint64_t session = 0;
  std::uint32_t data = 0;  // connect data
  std::uint32_t host = 0;  // query sender, network byte order
  std::uint16_t port = 0;
  std::vector<std::uint8_t> bytes;
  ReleasePtr release;
  std::shared_ptr<const PeerEndpoint> endpoint;  // connect and disconnect
};

// Counters of the network thread's bounded queues and guards.
struct NetworkCounters {
  std::int64_t dropped_inbound_packets = 0;   // receives dropped at the full event queue
  std::int64_t dropped_outbound_packets = 0;  // sends dropped at the command queue's limits
  std::int64_t dropped_queries = 0;           // query datagrams dropped at their queue limit
  std::int64_t dropped_half_open_connects = 0;
  std::int64_t stale_commands = 0;  // commands for a peer session that had ended
  std::int64_t sent_bytes = 0;      // UDP payload bytes the host sent and received
  std::int64_t received_bytes = 0;
};

class NetworkThread;

// The transport of one connection whose peer the network thread serves.
std::unique_ptr<PeerLink> make_network_peer_link(NetworkThread& network,
                                                 std::shared_ptr<const PeerEndpoint> endpoint);

class NetworkThread {
 public:
  // Events waiting for the gameplay thread; beyond this, received packets are
  // dropped and counted (connects, disconnects and releases always pass).
  static constexpr std::size_t INBOUND_EVENT_LIMIT = 65536;
  // Commands waiting for the network thread. Beyond the first limit
  // unreliable sends (world updates, which the client is built to lose) are
  // dropped and counted; beyond the second every send is. Disconnects always
  // pass.
  static constexpr std::size_t OUTBOUND_UNRELIABLE_LIMIT = 65536;
  static constexpr std::size_t OUTBOUND_COMMAND_LIMIT = 262144;
  // Query datagrams (A2S, LAN) waiting for the gameplay thread.
  static constexpr std::size_t QUERY_EVENT_LIMIT = 64;
  // Unfinished connects one source address may hold; see admit_connect().
  static constexpr int HALF_OPEN_PER_ADDRESS = 4;

  // Takes over `host`; installs its intercept. The host is destroyed by finish().
  NetworkThread(_ENetHost* host, int event_budget, int throttle_deceleration);
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // ---- gameplay thread ----
  // Starts the thread; `wake` runs on the network thread whenever events
  // arrive while none were waiting (it should post to the gameplay thread).
  void start(std::function<void()> wake);
  bool threaded() const { return thread_.joinable(); }
  // Queues a packet built with enet_packet_create; the network thread sends it
  // (or destroys it, which runs its release notification).
  void send(_ENetPeer* peer, std::uint64_t session, _ENetPacket* packet);
  void disconnect(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason);
  // Called when the gameplay thread queues the first command of a batch
  // (typically: post a publish() to the gameplay thread).
  void set_batch_started(std::function<void()> callback) { batch_started_ = std::move(callback); }
  // Hands the commands queued so far to the network thread and wakes it.
  void publish();
  // The events that arrived since the last call, in order; re-arms the wake.
  std::vector<NetEvent> take_events();
  // One pass on the calling thread (no thread running).
  void run_inline_pass();
  // Sends what is queued, stops the thread, flushes the host and destroys it.
  void finish();
  // Thread CPU seconds of the network thread so far (0 without a thread).
  double cpu_seconds();
  NetworkCounters counters() const;

  // ---- network thread (or the inline pass) ----
  // The raw-datagram intercept: false when the datagram must be dropped.
  bool on_raw_datagram(std::uint32_t host, std::uint16_t port, const std::uint8_t* data, std::size_t size);
  // A tracked packet was freed by ENet.
  void on_packet_freed(ReliableRelease* release);

 private:
  struct Command {
    enum class Kind : std::uint8_t { send, disconnect };
    Kind kind = Kind::send;
    _ENetPeer* peer = nullptr;
    std::uint64_t session = 0;
    std::uint32_t value = 0;
    _ENetPacket* packet = nullptr;
  };
  struct PeerSlot {
    std::uint64_t session = 0;
    std::shared_ptr<PeerStats> stats;
    std::shared_ptr<const PeerEndpoint> endpoint;
  };

  void run();
  void pass();
  void apply_commands();
  bool outbound_full(const Command& command) const;
  void apply(Command& command);
  int service();
  void handle_connect(_ENetPeer* peer, std::uint32_t data);
  void handle_disconnect(_ENetPeer* peer);
  void handle_receive(_ENetPeer* peer, _ENetPacket* packet);
  void publish_stats();
  void push_event(NetEvent event);
  void wait_for_work();
  bool has_peers() const;
  PeerSlot* slot_of(const _ENetPeer* peer);
  bool admit_connect(std::uint32_t host, std::uint16_t port);
  void destroy_host();

  _ENetHost* host_;
  const int event_budget_;
  const int throttle_deceleration_;
  std::vector<PeerSlot> slots_;
  std::uint64_t next_session_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double final_cpu_seconds_ = 0.0;
  std::function<void()> wake_;
  std::function<void()> batch_started_;

  // Gameplay side of the command queue.
  std::vector<Command> batch_;
  // Shared queues.
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<NetEvent> events_;
  std::size_t queued_queries_ = 0;
  bool wake_armed_ = true;
  NetworkCounters counters_;
  std::vector<Command> applying_;  // network thread only
};

}  // namespace tf
