#pragma once

// The network threads own the ENet hosts and nothing else. They service ENet
// (receive, send and the range coder, which costs more than the whole
// simulation at full load) and trade connects, disconnects, packets, release
// notifications and query datagrams with the gameplay thread through bounded
// queues. Peer statistics that game code reads are published as atomics.
//
// The work is split into shards: one ENet host and one thread each, all hosts
// bound to the same UDP port with SO_REUSEPORT, so the kernel spreads clients
// over them by source address and port (every datagram of one client reaches
// the same shard). One range coder saturates a core at about 100 clients; the
// shards put it on as many cores as there are shards. What must hold for the
// server as a whole spans the shards: the peer limit, the half-open guard per
// source address, session numbers and the event queue to the gameplay thread.
//
// Without threads (tests, a server whose loops never ran) the same passes run
// inline on the caller's thread through run_inline_pass().
//
// An ENet peer pointer is only an identity on the gameplay thread: it is
// never dereferenced there. Every command carries the peer's session number,
// and a command for a session that ended (the peer slot may already serve
// another client) is dropped.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/network_loop.h"

struct _ENetAddress;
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
  // Who ended a connection: the client, ENet for want of acknowledgements,
  // or the server (with its reason in `data`).
  enum class End : std::uint8_t { client, timeout, server };
  Kind kind = Kind::receive;
  _ENetPeer* peer = nullptr;
  std::uint64_t session = 0;
  std::uint32_t data = 0;  // connect data; a disconnect's reason
  End end = End::client;
  double silent_seconds = 0.0;  // a disconnect: time since the peer last acknowledged anything
  std::uint32_t host = 0;  // query sender, network byte order
  std::uint16_t port = 0;
  std::vector<std::uint8_t> bytes;
  // A query's first QUERY_BYTES bytes, kept inline so that a query costs no
  // allocation. Every answer depends only on its first 29 bytes and on
  // whether it is longer, which the cut keeps.
  static constexpr std::size_t QUERY_BYTES = 64;
  std::array<std::uint8_t, QUERY_BYTES> query{};
  std::uint8_t query_size = 0;
  ReleasePtr release;
  std::shared_ptr<const PeerEndpoint> endpoint;  // connect and disconnect
};

// Counters of the network thread's bounded queues and guards.
struct NetworkCounters {
  std::int64_t dropped_inbound_packets = 0;   // receives dropped at the full event queue
  std::int64_t dropped_outbound_packets = 0;  // sends dropped at the command queue's limits
  std::int64_t dropped_queries = 0;           // query datagrams dropped at their queue limit
  std::int64_t dropped_half_open_connects = 0;
  std::int64_t expired_half_open_connects = 0;  // unfinished connects reset at their deadline
  std::int64_t rate_limited_queries = 0;  // query datagrams over their source's (or the total) rate
  std::int64_t stale_commands = 0;  // commands for a peer session that had ended
  std::int64_t sent_bytes = 0;      // UDP payload bytes the host sent and received
  std::int64_t received_bytes = 0;
};

class NetworkThread;

// A host for one shard, bound to `address` with `peer_limit` peers and one
// channel; with `shared_port` the port is opened with SO_REUSEPORT so that
// the other shards can bind it too. nullptr when it cannot be made or bound.
_ENetHost* create_network_shard_host(const _ENetAddress& address, int peer_limit, bool shared_port);

// The transport of one connection whose peer the network thread serves.
std::unique_ptr<PeerLink> make_network_peer_link(NetworkThread& network,
                                                 std::shared_ptr<const PeerEndpoint> endpoint);

class NetworkThread {
 public:
  // Events waiting for the gameplay thread; beyond this, received packets are
  // dropped and counted (connects, disconnects and releases always pass).
  static constexpr std::size_t INBOUND_EVENT_LIMIT = 65536;
  // Commands waiting for one shard. Beyond the first limit unreliable sends
  // (world updates, which the client is built to lose) are dropped and
  // counted; beyond the second every send is. Disconnects always pass.
  static constexpr std::size_t OUTBOUND_UNRELIABLE_LIMIT = 65536;
  static constexpr std::size_t OUTBOUND_COMMAND_LIMIT = 262144;
  // Query datagrams (A2S, LAN) waiting for the gameplay thread.
  static constexpr std::size_t QUERY_EVENT_LIMIT = 64;
  // A broadcast query reaches every shard's socket; copies of one datagram
  // from one sender that arrive within this time pass only once.
  static constexpr double QUERY_COPY_WINDOW_SECONDS = 0.05;
  // Longer queries are never taken for copies (every real query is shorter).
  static constexpr std::size_t QUERY_COPY_BYTES = 64;
  static constexpr std::size_t RECENT_QUERIES = 8;
  // Queries one source address may send before the gameplay thread sees
  // them: a burst (a browser's INFO, challenge, PLAYER and RULES exchange)
  // and a steady rate; all sources together have a larger bucket of their
  // own, so that spoofed sources cannot make the port a reflector. Sources
  // are tracked in a fixed table; a new one takes the stalest entry of its
  // probe run.
  static constexpr double QUERY_BURST = 16.0;
  static constexpr double QUERY_RATE_PER_SECOND = 8.0;
  static constexpr double QUERY_TOTAL_BURST = 512.0;
  static constexpr double QUERY_TOTAL_RATE_PER_SECOND = 2048.0;
  static constexpr std::size_t QUERY_SOURCES = 1024;
  static constexpr std::size_t QUERY_SOURCE_PROBES = 8;
  // A peer that has acknowledged nothing for this long when its connection
  // ends has timed out (a live peer answers ENet's pings every half second).
  static constexpr double TIMEOUT_SILENCE_SECONDS = 3.0;
  // Unfinished connects one source address may hold; see admit_connect().
  static constexpr int HALF_OPEN_PER_ADDRESS = 4;
  // A connect whose handshake has not finished by then is dropped, so a
  // burst of forged connects holds its address's share only this long (ENet
  // itself would keep them for tens of seconds).
  static constexpr double HALF_OPEN_TIMEOUT_SECONDS = 3.0;
  // ENet doubles a reliable command's retry timeout on every loss and gives
  // a peer up after six sends of one command that go unanswered. Under a few
  // percent of loss a stream of thousands of commands meets that run of bad
  // luck (a map stream under 5 % loss ended that way), and doubling leaves
  // the stream waiting seconds after the link is fine again. Retries stay at
  // most this far apart (or one first retry timeout of the peer, if longer),
  // and a peer is given up only when nothing at all has been acknowledged for
  // ACK_TIMEOUT_MS.
  static constexpr std::uint32_t RETRY_CEILING_MS = 1000;
  // A handshake's answer is resent this often, so that a real client under
  // loss finishes well within HALF_OPEN_TIMEOUT_SECONDS (ENet's own first
  // retry of it comes after 500 ms, its second after 1.5 s).
  static constexpr std::uint32_t HANDSHAKE_RETRY_CEILING_MS = 500;
  static constexpr std::uint32_t ACK_TIMEOUT_MS = 10000;
  // ENet's limit on doublings, as a multiple of a command's first retry
  // timeout: far beyond any ceiling above.
  static constexpr std::uint32_t RETRY_TIMEOUT_LIMIT = 1U << 16;
  // How often a shard looks for retry timeouts over their ceiling.
  static constexpr std::uint32_t RETRY_CAP_INTERVAL_MS = 25;
  // Peer slots one shard is planned for, and the most shards a server runs.
  static constexpr int PEERS_PER_SHARD = 64;
  static constexpr int MAX_SHARDS = 4;

  // How many shards a server with `peer_limit` peers runs on a machine with
  // `cores` hardware threads: one per PEERS_PER_SHARD peers, at most
  // MAX_SHARDS and at most half the cores (the gameplay thread and the
  // kernel's UDP work need the rest), never fewer than one.
  static int shard_count_for(int peer_limit, unsigned cores);

  // Takes over `host`; installs its intercept. The host is destroyed by finish().
  NetworkThread(_ENetHost* host, int event_budget, int throttle_deceleration,
                const Clock& clock = system_clock());
  // Takes over the shard hosts, all bound to one port. Each was created with
  // `peer_limit` peers (the kernel may send every client to one shard); no
  // more than `peer_limit` peers are in use over all of them.
  NetworkThread(const std::vector<_ENetHost*>& hosts, int event_budget, int throttle_deceleration,
                int peer_limit, const Clock& clock = system_clock());
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // ---- gameplay thread ----
  // Starts one thread per shard; `wake` runs on a network thread whenever
  // events arrive while none were waiting (it should post to the gameplay
  // thread).
  void start(std::function<void()> wake);
  bool threaded() const { return !shards_.empty() && shards_.front()->thread.joinable(); }
  std::size_t shard_count() const { return shards_.size(); }
  // The shard that serves `peer`, or -1.
  int shard_of(const _ENetPeer* peer) const;
  // Queues a packet built with enet_packet_create; the peer's network thread
  // sends it (or destroys it, which runs its release notification).
  void send(_ENetPeer* peer, std::uint64_t session, _ENetPacket* packet);
  void disconnect(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason);
  // Tells the peer once, without waiting for its answer, and frees it at
  // once; the disconnect event follows as for any other end.
  void drop(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason);
  // Called when the gameplay thread queues the first command of a batch
  // (typically: post a publish() to the gameplay thread).
  void set_batch_started(std::function<void()> callback) { batch_started_ = std::move(callback); }
  // Hands the commands queued so far to the network threads and wakes them.
  void publish();
  // The events that arrived since the last call, in order; re-arms the wake.
  std::vector<NetEvent> take_events();
  // One pass of every shard on the calling thread (no thread running).
  void run_inline_pass();
  // Sends what is queued, stops the threads, flushes the hosts and destroys them.
  void finish();
  // Thread CPU seconds of all network threads together so far (0 without threads).
  double cpu_seconds();
  NetworkCounters counters() const;

 private:
  struct Command {
    enum class Kind : std::uint8_t { send, disconnect, drop };
    Kind kind = Kind::send;
    _ENetPeer* peer = nullptr;
    std::uint64_t session = 0;
    std::uint32_t value = 0;
    _ENetPacket* packet = nullptr;
  };
  struct PeerSlot {
    // Monotonic seconds since when the peer has been unfinished; < 0 when it is not.
    double unfinished_since = -1.0;
    std::uint64_t session = 0;
    // The reason the server gave when it asked ENet to end the connection.
    std::optional<std::uint32_t> ending_reason;
    // ENet milliseconds since the peer last acknowledged anything, as of the last pass.
    std::uint32_t silent_ms = 0;
    std::shared_ptr<PeerStats> stats;
    std::shared_ptr<const PeerEndpoint> endpoint;
  };
  // A peer that is not free, as the half-open guard sees it.
  struct PeerInUse {
    std::uint32_t host = 0;
    std::uint16_t port = 0;
    bool unfinished = false;
  };
  struct Shard {
    _ENetHost* host = nullptr;
    // The peer array, kept after the host is gone so that late commands
    // still find their shard (and are dropped as stale).
    const _ENetPeer* peers_begin = nullptr;
    const _ENetPeer* peers_end = nullptr;
    std::vector<PeerSlot> slots;
    int wake_fd = -1;
    std::thread thread;
    // The thread's CPU time, read by the thread itself as it ends: a thread
    // that has ended has no CPU clock left to read, even before it is joined.
    std::atomic<double> exit_cpu_seconds{-1.0};
    double final_cpu_seconds = 0.0;
    // Totals of our own: ENet's counters are 32 bits wide and wrap at 4 GiB,
    // so every pass moves them here and starts them again from 0.
    std::atomic<std::int64_t> sent_bytes{0};
    std::atomic<std::int64_t> received_bytes{0};
    // ENet time of the last cap_retry_timeouts() sweep.
    std::uint32_t retry_capped_at_ms = 0;
    // Commands for this shard, under its own lock.
    std::mutex command_mutex;
    std::vector<Command> commands;
    std::vector<Command> applying;  // its network thread only
    // Its peers in use, under admission_mutex_: rebuilt after every pass and
    // extended by every connect admitted during one.
    std::vector<PeerInUse> in_use;
  };

 public:
  // ---- a network thread (or the inline pass) ----
  // The raw-datagram intercept of one shard's host: false when the datagram
  // must be dropped.
  bool on_raw_datagram(const _ENetHost* receiver, std::uint32_t host, std::uint16_t port,
                       const std::uint8_t* data, std::size_t size);
  // A tracked packet was freed by ENet.
  void on_packet_freed(ReliableRelease* release);

 private:
  void run(Shard& shard);
  void pass(Shard& shard);
  void apply_commands(Shard& shard);
  static bool outbound_full(const Shard& shard, const Command& command);
  void apply(Shard& shard, Command& command);
  int service(Shard& shard);
  void handle_connect(Shard& shard, _ENetPeer* peer, std::uint32_t data);
  void handle_disconnect(Shard& shard, _ENetPeer* peer, std::uint32_t data);
  void handle_receive(Shard& shard, _ENetPeer* peer, _ENetPacket* packet);
  void publish_stats(Shard& shard);
  // Resets the peers whose handshake outlasted HALF_OPEN_TIMEOUT_SECONDS.
  void expire_half_open(Shard& shard);
  // Brings every pending retry of the shard's peers back under its ceiling.
  void cap_retry_timeouts(Shard& shard);
  void publish_peers_in_use(Shard& shard);
  void push_event(NetEvent event);
  bool is_query_copy(std::uint32_t host, std::uint16_t port, const std::uint8_t* data, std::size_t size);
  // Takes a token of the source's and of the total bucket; false (counted) when either is empty.
  bool admit_query(std::uint32_t host);
  void wait_for_work(Shard& shard);
  static bool has_peers(const Shard& shard);
  static PeerSlot* slot_of(Shard& shard, const _ENetPeer* peer);
  enum class Admission : std::uint8_t { admit, half_open_limit, full };
  Admission admit_connect(Shard& shard, std::uint32_t host, std::uint16_t port);
  void finish_shard(Shard& shard);

  std::vector<std::unique_ptr<Shard>> shards_;
  const int event_budget_;
  const int throttle_deceleration_;
  const int peer_limit_;
  const Clock& clock_;
  std::atomic<std::uint64_t> next_session_{0};
  std::atomic<bool> stop_{false};
  std::function<void()> wake_;
  std::function<void()> batch_started_;

  // Gameplay side of the command queues.
  std::vector<Command> batch_;
  // The peers in use of every shard (Shard::in_use).
  std::mutex admission_mutex_;
  // Shared queue to the gameplay thread and the counters.
  mutable std::mutex mutex_;
  std::vector<NetEvent> events_;
  std::size_t queued_queries_ = 0;
  bool wake_armed_ = true;
  NetworkCounters counters_;
  // The last queries passed on (several shards only), under mutex_.
  struct RecentQuery {
    std::uint32_t host = 0;
    std::uint16_t port = 0;
    std::array<std::uint8_t, QUERY_COPY_BYTES> bytes{};
    std::size_t size = 0;
    double at = 0.0;
    bool used = false;
  };
  std::array<RecentQuery, RECENT_QUERIES> recent_queries_{};
  std::size_t next_recent_query_ = 0;
  // The query rate buckets, under mutex_.
  struct QuerySource {
    std::uint32_t host = 0;
    double tokens = 0.0;
    double at = 0.0;
    bool used = false;
  };
  std::array<QuerySource, QUERY_SOURCES> query_sources_{};
  double query_total_tokens_ = QUERY_TOTAL_BURST;
  double query_total_at_ = -1.0;
};

}  // namespace tf
