#include "core/network_thread.h"

#include <enet/enet.h>
#include <enet/time.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/outliving_threads.h"
#include "session/connection.h"

// This file reaches past ENet's API into its bookkeeping as ENet 1.3.17 lays
// it out and keeps it: the reliable commands in flight and their retry
// timeouts with the peer's nextTimeout (cap_retries), the order of the
// handshake states (unfinished), lastReceiveTime, the host's byte counters
// and the wire header of a connect. Another release may move or mean any of
// them differently; check each of those against it before moving this pin.
static_assert(ENET_VERSION == ENET_VERSION_CREATE(1, 3, 17),
              "network_thread.cpp was checked against ENet 1.3.17 only: see the note above");

namespace tf {
namespace {

// Set while a network pass (or the final flush and destroy) runs, so that
// ENet's callbacks, which carry no user pointer, find their owner.
thread_local NetworkThread* servicing = nullptr;

struct ServicingScope {
  explicit ServicingScope(NetworkThread* owner) : previous(servicing) { servicing = owner; }
  ~ServicingScope() { servicing = previous; }
  NetworkThread* previous;
};

// With peers, ENet needs servicing for resends, pings and timeouts about
// every millisecond; without any, only a datagram (which wakes the poll)
// brings work.
constexpr int BUSY_WAIT_MS = 1;
constexpr int IDLE_WAIT_MS = 50;

std::string ip_text(const ENetAddress& address) {
  char text[64] = {};
  if (enet_address_get_host_ip(&address, text, sizeof text) != 0) return "unknown";
  return text;
}

bool unfinished(const ENetPeer& peer) {
  return peer.state >= ENET_PEER_STATE_CONNECTING && peer.state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

// A datagram whose header names no peer yet asks for a connection: that is
// the only command ENet accepts without a peer.
bool is_connect_request(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(ENetProtocolHeader)) return false;
  const auto peer_id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  return (peer_id & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK)) ==
         ENET_PROTOCOL_MAXIMUM_PEER_ID;
}

// A2S queries start with four 0xFF bytes, LAN probes with "HELLO"; no ENet
// datagram of a peer this host can have starts like either.
bool is_query(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t A2S_PREFIX[] = {0xFF, 0xFF, 0xFF, 0xFF};
  static constexpr std::uint8_t LAN_PREFIX[] = {'H', 'E', 'L', 'L', 'O'};
  if (size >= sizeof A2S_PREFIX && std::memcmp(data, A2S_PREFIX, sizeof A2S_PREFIX) == 0) return true;
  return size >= sizeof LAN_PREFIX && std::memcmp(data, LAN_PREFIX, sizeof LAN_PREFIX) == 0;
}

int ENET_CALLBACK intercept_datagram(ENetHost* host, ENetEvent*) {
  if (servicing == nullptr) return 0;
  const bool keep = servicing->on_raw_datagram(host, host->receivedAddress.host, host->receivedAddress.port,
                                               host->receivedData, host->receivedDataLength);
  return keep ? 0 : 1;
}

void ENET_CALLBACK on_tracked_packet_freed(ENetPacket* packet) {
  auto* release = static_cast<ReliableRelease*>(packet->userData);
  packet->userData = nullptr;
  packet->freeCallback = nullptr;
  if (servicing != nullptr) {
    servicing->on_packet_freed(release);
  } else {
    // Freed on the gameplay thread itself (a send refused before it left).
    release_reliable_packet(release);
  }
}

double seconds_of(const timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Nothing once the thread has ended (its clock is gone before the join).
std::optional<double> thread_cpu_seconds(std::thread& thread) {
  clockid_t clock_id;
  if (pthread_getcpuclockid(thread.native_handle(), &clock_id) != 0) return std::nullopt;
  timespec now{};
  if (clock_gettime(clock_id, &now) != 0) return std::nullopt;
  return seconds_of(now);
}

double own_cpu_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
  return seconds_of(now);
}

class NetworkPeerLink final : public PeerLink {
 public:
  NetworkPeerLink(NetworkThread& network, std::shared_ptr<const PeerEndpoint> endpoint)
      : network_(network), endpoint_(std::move(endpoint)) {}

  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override {
    ENetPacket* packet = make_tracked_enet_packet(framed, flags, release, &on_tracked_packet_freed);
    if (packet == nullptr) return;
    network_.send(endpoint_->peer, endpoint_->session, packet);
  }
  int mtu() const override { return endpoint_->stats->view().mtu; }
  std::string address() const override { return endpoint_->address; }
  void disconnect(int reason) override {
    network_.disconnect(endpoint_->peer, endpoint_->session, static_cast<std::uint32_t>(reason));
  }
  void drop(int reason) override {
    network_.drop(endpoint_->peer, endpoint_->session, static_cast<std::uint32_t>(reason));
  }
  _ENetPeer* enet_peer() const override { return endpoint_->peer; }
  std::optional<PeerStatsView> peer_stats() const override { return endpoint_->stats->view(); }
  std::optional<std::uint32_t> peer_host() const override { return endpoint_->host; }

 private:
  NetworkThread& network_;
  std::shared_ptr<const PeerEndpoint> endpoint_;
};

}  // namespace

_ENetHost* create_network_shard_host(const _ENetAddress& address, int peer_limit, bool shared_port) {
  // Created unbound, so that the option can be set before the bind.
  ENetHost* created = enet_host_create(nullptr, static_cast<size_t>(std::max(1, peer_limit)), 1, 0, 0);
  if (created == nullptr) return nullptr;
  // ENet opens its socket without close-on-exec; no child may hold the game port.
  ::fcntl(created->socket, F_SETFD, FD_CLOEXEC);
  const int one = 1;
  const bool bound =
      (!shared_port || ::setsockopt(created->socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) &&
      enet_socket_bind(created->socket, &address) == 0;
  if (!bound) {
    enet_host_destroy(created);
    return nullptr;
  }
  if (enet_socket_get_address(created->socket, &created->address) < 0) created->address = address;
  return created;
}

std::unique_ptr<PeerLink> make_network_peer_link(NetworkThread& network,
                                                 std::shared_ptr<const PeerEndpoint> endpoint) {
  return std::make_unique<NetworkPeerLink>(network, std::move(endpoint));
}

void ReleaseDiscard::operator()(ReliableRelease* release) const noexcept {
  delete release;
}

PeerStatsView PeerStats::view() const {
  PeerStatsView view;
  view.round_trip_ms = round_trip_ms.load(std::memory_order_relaxed);
  view.round_trip_variance_ms = round_trip_variance_ms.load(std::memory_order_relaxed);
  view.packet_throttle = static_cast<int>(packet_throttle.load(std::memory_order_relaxed));
  view.mtu = static_cast<int>(mtu.load(std::memory_order_relaxed));
  return view;
}

// ------------------------------------------------------------------ life

int NetworkThread::shard_count_for(int peer_limit, unsigned cores) {
  const int wanted = (std::max(1, peer_limit) + PEERS_PER_SHARD - 1) / PEERS_PER_SHARD;
  const int affordable = std::max(1, static_cast<int>(cores / 2));
  return std::clamp(wanted, 1, std::min(MAX_SHARDS, affordable));
}

NetworkThread::NetworkThread(_ENetHost* host, int event_budget, int throttle_deceleration, const Clock& clock)
    : NetworkThread(std::vector<_ENetHost*>{host}, event_budget, throttle_deceleration,
                    static_cast<int>(host->peerCount), clock) {}

NetworkThread::NetworkThread(const std::vector<_ENetHost*>& hosts, int event_budget, int throttle_deceleration,
                             int peer_limit, const Clock& clock)
    : event_budget_(std::max(1, event_budget)),
      throttle_deceleration_(throttle_deceleration),
      peer_limit_(std::max(1, peer_limit)),
      clock_(clock) {
  for (_ENetHost* host : hosts) {
    auto shard = std::make_unique<Shard>();
    shard->host = host;
    shard->peers_begin = host->peers;
    shard->peers_end = host->peers + host->peerCount;
    shard->slots.resize(host->peerCount);
    shard->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    host->intercept = intercept_datagram;
    shards_.push_back(std::move(shard));
  }
}

NetworkThread::~NetworkThread() {
  finish();
  for (auto& shard : shards_) {
    if (shard->wake_fd >= 0) ::close(shard->wake_fd);
  }
}

void NetworkThread::start(std::function<void()> wake) {
  if (threaded() || shards_.empty() || shards_.front()->host == nullptr) return;
  wake_ = std::move(wake);
  for (auto& shard : shards_) {
    Shard& served = *shard;
    served.thread = start_thread("network", [this, &served] { run(served); });
  }
}

void NetworkThread::finish() {
  publish();
  if (threaded()) {
    stop_.store(true);
    for (auto& shard : shards_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(shard->wake_fd, &one, sizeof one);
    }
    for (auto& shard : shards_) {
      shard->thread.join();
      shard->final_cpu_seconds = std::max(0.0, shard->exit_cpu_seconds.load());
    }
    wake_ = nullptr;
  }
  for (auto& shard : shards_) finish_shard(*shard);
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Packets still queued (also those queued after the host went) are freed
// here; their notifications would find no connection any more, so the
// records are simply dropped.
void NetworkThread::finish_shard(Shard& shard) {
  if (shard.host != nullptr) {
    ServicingScope scope(this);
    apply_commands(shard);
    for (size_t i = 0; i < shard.host->peerCount; ++i) {
      if (shard.slots[i].session != 0) enet_peer_disconnect(&shard.host->peers[i], 0);
    }
    enet_host_flush(shard.host);
    ENetHost* released = shard.host;
    shard.host = nullptr;
    enet_host_destroy(released);
  }
  std::vector<Command> left;
  {
    std::lock_guard lock(shard.command_mutex);
    left.swap(shard.commands);
  }
  for (Command& command : left) {
    if (command.packet != nullptr) enet_packet_destroy(command.packet);
  }
}

void NetworkThread::run(Shard& shard) {
  {
    ServicingScope scope(this);
    while (!stop_.load()) {
      pass(shard);
      wait_for_work(shard);
    }
  }
  shard.exit_cpu_seconds.store(own_cpu_seconds());
}

void NetworkThread::run_inline_pass() {
  publish();
  ServicingScope scope(this);
  for (auto& shard : shards_) {
    if (shard->host != nullptr) pass(*shard);
  }
}

void NetworkThread::pass(Shard& shard) {
  apply_commands(shard);
  service(shard);
  enet_host_flush(shard.host);
  publish_stats(shard);
  expire_half_open(shard);
  cap_retry_timeouts(shard);
  publish_peers_in_use(shard);
}

void NetworkThread::wait_for_work(Shard& shard) {
  pollfd fds[2] = {{shard.host->socket, POLLIN, 0}, {shard.wake_fd, POLLIN, 0}};
  ::poll(fds, 2, has_peers(shard) ? BUSY_WAIT_MS : IDLE_WAIT_MS);
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(shard.wake_fd, &count, sizeof count);
  }
}

bool NetworkThread::has_peers(const Shard& shard) {
  for (size_t i = 0; i < shard.host->peerCount; ++i) {
    if (shard.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return true;
  }
  return false;
}

double NetworkThread::cpu_seconds() {
  double total = 0.0;
  for (auto& shard : shards_) {
    if (!shard->thread.joinable()) {
      total += shard->final_cpu_seconds;
      continue;
    }
    // A thread that has ended but is not yet joined stored its time as it ended.
    const std::optional<double> running = thread_cpu_seconds(shard->thread);
    total += running ? *running : std::max(0.0, shard->exit_cpu_seconds.load());
  }
  return total;
}

NetworkCounters NetworkThread::counters() const {
  NetworkCounters counters;
  {
    std::lock_guard lock(mutex_);
    counters = counters_;
  }
  for (const auto& shard : shards_) {
    counters.sent_bytes += shard->sent_bytes.load(std::memory_order_relaxed);
    counters.received_bytes += shard->received_bytes.load(std::memory_order_relaxed);
  }
  return counters;
}

// ------------------------------------------------------------------ commands (gameplay -> network)

int NetworkThread::shard_of(const _ENetPeer* peer) const {
  for (size_t i = 0; i < shards_.size(); ++i) {
    if (peer >= shards_[i]->peers_begin && peer < shards_[i]->peers_end) return static_cast<int>(i);
  }
  return -1;
}

void NetworkThread::send(_ENetPeer* peer, std::uint64_t session, _ENetPacket* packet) {
  if (batch_.empty() && batch_started_) batch_started_();
  batch_.push_back(Command{Command::Kind::send, peer, session, 0, packet});
}

void NetworkThread::disconnect(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason) {
  if (batch_.empty() && batch_started_) batch_started_();
  batch_.push_back(Command{Command::Kind::disconnect, peer, session, reason, nullptr});
}

void NetworkThread::drop(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason) {
  if (batch_.empty() && batch_started_) batch_started_();
  batch_.push_back(Command{Command::Kind::drop, peer, session, reason, nullptr});
}

void NetworkThread::publish() {
  if (batch_.empty()) return;
  std::vector<_ENetPacket*> refused;
  std::int64_t dropped = 0;
  std::int64_t stale = 0;
  // Commands keep their order within a shard, which is all a peer sees.
  for (size_t index = 0; index < shards_.size(); ++index) {
    Shard& shard = *shards_[index];
    bool queued = false;
    {
      std::lock_guard lock(shard.command_mutex);
      for (Command& command : batch_) {
        if (command.peer < shard.peers_begin || command.peer >= shard.peers_end) continue;
        if (command.kind == Command::Kind::send && outbound_full(shard, command)) {
          ++dropped;
          refused.push_back(command.packet);
          continue;
        }
        shard.commands.push_back(command);
        queued = true;
      }
    }
    if (queued && shard.thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(shard.wake_fd, &one, sizeof one);
    }
  }
  // A peer no shard serves was never one of ours.
  for (Command& command : batch_) {
    if (shard_of(command.peer) >= 0) continue;
    ++stale;
    if (command.packet != nullptr) refused.push_back(command.packet);
  }
  batch_.clear();
  if (dropped != 0 || stale != 0) {
    std::lock_guard lock(mutex_);
    counters_.dropped_outbound_packets += dropped;
    counters_.stale_commands += stale;
  }
  // Outside the locks: destroying runs the notification on this thread.
  for (_ENetPacket* packet : refused) enet_packet_destroy(packet);
}

bool NetworkThread::outbound_full(const Shard& shard, const Command& command) {
  if (shard.commands.size() >= OUTBOUND_COMMAND_LIMIT) return true;
  const bool reliable = (command.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
  return !reliable && shard.commands.size() >= OUTBOUND_UNRELIABLE_LIMIT;
}

void NetworkThread::apply_commands(Shard& shard) {
  shard.applying.clear();
  {
    std::lock_guard lock(shard.command_mutex);
    shard.applying.swap(shard.commands);
  }
  for (Command& command : shard.applying) apply(shard, command);
  shard.applying.clear();
}

void NetworkThread::apply(Shard& shard, Command& command) {
  PeerSlot* slot = slot_of(shard, command.peer);
  if (slot == nullptr || slot->session != command.session || command.session == 0) {
    {
      std::lock_guard lock(mutex_);
      ++counters_.stale_commands;
    }
    if (command.packet != nullptr) enet_packet_destroy(command.packet);
    return;
  }
  if (command.kind == Command::Kind::disconnect) {
    if (!slot->ending_reason) slot->ending_reason = command.value;
    enet_peer_disconnect(command.peer, command.value);
    return;
  }
  if (command.kind == Command::Kind::drop) {
    if (!slot->ending_reason) slot->ending_reason = command.value;
    // ENet resets the peer without an event of its own.
    enet_peer_disconnect_now(command.peer, command.value);
    handle_disconnect(shard, command.peer, command.value);
    return;
  }
  // A refused packet is still ours; destroying it runs the notification.
  if (enet_peer_send(command.peer, 0, command.packet) < 0) enet_packet_destroy(command.packet);
}

NetworkThread::PeerSlot* NetworkThread::slot_of(Shard& shard, const _ENetPeer* peer) {
  if (shard.host == nullptr || peer < shard.host->peers || peer >= shard.host->peers + shard.host->peerCount)
    return nullptr;
  return &shard.slots[static_cast<size_t>(peer - shard.host->peers)];
}

// ------------------------------------------------------------------ events (network -> gameplay)

int NetworkThread::service(Shard& shard) {
  int handled = 0;
  for (; handled < event_budget_; ++handled) {
    ENetEvent event{};
    if (enet_host_service(shard.host, &event, 0) <= 0) break;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        handle_connect(shard, event.peer, event.data);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        handle_disconnect(shard, event.peer, event.data);
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        handle_receive(shard, event.peer, event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
  return handled;
}

void NetworkThread::handle_connect(Shard& shard, _ENetPeer* peer, std::uint32_t data) {
  PeerSlot* slot = slot_of(shard, peer);
  if (slot == nullptr) return;
  // One counter for every shard: a session number names one connection of
  // the whole server.
  slot->session = next_session_.fetch_add(1) + 1;
  slot->stats = std::make_shared<PeerStats>();
  slot->ending_reason.reset();
  slot->silent_ms = 0;
  // With 0, ENet never lowers the share of unreliable packets (world
  // updates) it lets through to this peer.
  peer->packetThrottleDeceleration = static_cast<enet_uint32>(throttle_deceleration_);
  // Only silence ends the connection, never a count of sends: with the limit
  // this high, ENet's count of doublings is never reached before the time.
  enet_peer_timeout(peer, RETRY_TIMEOUT_LIMIT, ACK_TIMEOUT_MS, ACK_TIMEOUT_MS);

  auto endpoint = std::make_shared<PeerEndpoint>();
  endpoint->peer = peer;
  endpoint->session = slot->session;
  endpoint->host = peer->address.host;
  endpoint->port = peer->address.port;
  endpoint->ip = ip_text(peer->address);
  endpoint->address = fmt::format("{}:{}", endpoint->ip, peer->address.port);
  endpoint->stats = slot->stats;

  NetEvent event;
  event.kind = NetEvent::Kind::connect;
  event.peer = peer;
  event.session = slot->session;
  event.data = data;
  slot->endpoint = endpoint;
  event.endpoint = std::move(endpoint);
  publish_stats(shard);
  push_event(std::move(event));
}

void NetworkThread::handle_disconnect(Shard& shard, _ENetPeer* peer, std::uint32_t data) {
  PeerSlot* slot = slot_of(shard, peer);
  if (slot == nullptr || slot->session == 0) return;
  NetEvent event;
  event.kind = NetEvent::Kind::disconnect;
  event.peer = peer;
  event.session = slot->session;
  event.endpoint = std::move(slot->endpoint);
  event.silent_seconds = static_cast<double>(slot->silent_ms) / 1000.0;
  if (slot->ending_reason) {
    event.end = NetEvent::End::server;
    event.data = *slot->ending_reason;
  } else if (event.silent_seconds >= TIMEOUT_SILENCE_SECONDS) {
    event.end = NetEvent::End::timeout;
  } else {
    event.data = data;
  }
  slot->session = 0;
  slot->stats.reset();
  slot->ending_reason.reset();
  slot->silent_ms = 0;
  push_event(std::move(event));
}

void NetworkThread::handle_receive(Shard& shard, _ENetPeer* peer, _ENetPacket* packet) {
  PeerSlot* slot = slot_of(shard, peer);
  NetEvent event;
  event.kind = NetEvent::Kind::receive;
  event.peer = peer;
  event.session = slot == nullptr ? 0 : slot->session;
  event.bytes.assign(packet->data, packet->data + packet->dataLength);
  enet_packet_destroy(packet);
  push_event(std::move(event));
}

void NetworkThread::on_packet_freed(ReliableRelease* release) {
  NetEvent event;
  event.kind = NetEvent::Kind::release;
  event.release.reset(release);
  push_event(std::move(event));
}

void NetworkThread::push_event(NetEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (event.kind == NetEvent::Kind::receive && events_.size() >= INBOUND_EVENT_LIMIT) {
      ++counters_.dropped_inbound_packets;
      return;
    }
    if (event.kind == NetEvent::Kind::query) {
      if (queued_queries_ >= QUERY_EVENT_LIMIT) {
        ++counters_.dropped_queries;
        return;
      }
      ++queued_queries_;
    }
    events_.push_back(std::move(event));
    wake = wake_armed_;
    wake_armed_ = false;
  }
  if (wake && wake_) wake_();
}

std::vector<NetEvent> NetworkThread::take_events() {
  std::vector<NetEvent> taken;
  std::lock_guard lock(mutex_);
  taken.swap(events_);
  queued_queries_ = 0;
  wake_armed_ = true;
  return taken;
}

void NetworkThread::publish_stats(Shard& shard) {
  shard.sent_bytes.fetch_add(shard.host->totalSentData, std::memory_order_relaxed);
  shard.received_bytes.fetch_add(shard.host->totalReceivedData, std::memory_order_relaxed);
  shard.host->totalSentData = 0;
  shard.host->totalReceivedData = 0;
  for (size_t i = 0; i < shard.host->peerCount; ++i) {
    PeerSlot& slot = shard.slots[i];
    if (!slot.stats) continue;
    const ENetPeer& peer = shard.host->peers[i];
    // ENet's clock is 32-bit milliseconds; a "difference" of more than a day is a time ahead of the service time.
    const std::uint32_t since = shard.host->serviceTime - peer.lastReceiveTime;
    slot.silent_ms = peer.lastReceiveTime == 0 || since >= 86400000u ? 0 : since;
    slot.stats->round_trip_ms.store(peer.roundTripTime, std::memory_order_relaxed);
    slot.stats->round_trip_variance_ms.store(peer.roundTripTimeVariance, std::memory_order_relaxed);
    slot.stats->packet_throttle.store(peer.packetThrottle, std::memory_order_relaxed);
    slot.stats->mtu.store(peer.mtu, std::memory_order_relaxed);
  }
}

// A peer that never finished its handshake has told the gameplay thread
// nothing, so it goes silently: ENet sends no event for it and owes it none.
void NetworkThread::expire_half_open(Shard& shard) {
  const double now = clock_.monotonic();
  std::int64_t expired = 0;
  for (size_t i = 0; i < shard.host->peerCount; ++i) {
    ENetPeer& peer = shard.host->peers[i];
    PeerSlot& slot = shard.slots[i];
    if (!unfinished(peer)) {
      slot.unfinished_since = -1.0;
      continue;
    }
    if (slot.unfinished_since < 0.0) {
      slot.unfinished_since = now;
    } else if (now - slot.unfinished_since >= HALF_OPEN_TIMEOUT_SECONDS) {
      enet_peer_reset(&peer);
      slot.unfinished_since = -1.0;
      ++expired;
    }
  }
  if (expired == 0) return;
  std::lock_guard lock(mutex_);
  counters_.expired_half_open_connects += expired;
}

namespace {

// Lowers the retry timeouts over `ceiling` of the peer's commands in
// flight, keeping its next timeout check in step. A retry that is queued
// again carries its doubled timeout only until the sweep after it goes out.
void cap_retries(ENetPeer& peer, enet_uint32 ceiling) {
  for (ENetListIterator node = enet_list_begin(&peer.sentReliableCommands);
       node != enet_list_end(&peer.sentReliableCommands); node = enet_list_next(node)) {
    auto& command = *reinterpret_cast<ENetOutgoingCommand*>(node);
    if (command.roundTripTimeout <= ceiling) continue;
    command.roundTripTimeout = ceiling;
    const enet_uint32 due = command.sentTime + ceiling;
    if (ENET_TIME_LESS(due, peer.nextTimeout)) peer.nextTimeout = due;
  }
}

}  // namespace

void NetworkThread::cap_retry_timeouts(Shard& shard) {
  ENetHost& host = *shard.host;
  if (ENET_TIME_DIFFERENCE(host.serviceTime, shard.retry_capped_at_ms) < RETRY_CAP_INTERVAL_MS) return;
  shard.retry_capped_at_ms = host.serviceTime;
  for (size_t i = 0; i < host.peerCount; ++i) {
    ENetPeer& peer = host.peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE) continue;
    if (enet_list_empty(&peer.sentReliableCommands)) continue;
    const enet_uint32 first_retry = peer.roundTripTime + 4 * peer.roundTripTimeVariance;
    cap_retries(peer,
                unfinished(peer) ? HANDSHAKE_RETRY_CEILING_MS : std::max(RETRY_CEILING_MS, first_retry));
  }
}

// The shard's own peers are read here, on its own thread; the other shards
// read the copy.
void NetworkThread::publish_peers_in_use(Shard& shard) {
  std::lock_guard lock(admission_mutex_);
  shard.in_use.clear();
  for (size_t i = 0; i < shard.host->peerCount; ++i) {
    const ENetPeer& peer = shard.host->peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED) continue;
    shard.in_use.push_back(PeerInUse{peer.address.host, peer.address.port, unfinished(peer)});
  }
}

// ------------------------------------------------------------------ raw datagrams

bool NetworkThread::on_raw_datagram(const _ENetHost* receiver, std::uint32_t host, std::uint16_t port,
                                    const std::uint8_t* data, std::size_t size) {
  if (is_query(data, size)) {
    if (is_query_copy(host, port, data, size)) return true;
    if (!admit_query(host)) return true;
    NetEvent event;
    event.kind = NetEvent::Kind::query;
    event.host = host;
    event.port = port;
    event.query_size = static_cast<std::uint8_t>(std::min(size, NetEvent::QUERY_BYTES));
    std::copy(data, data + event.query_size, event.query.begin());
    push_event(std::move(event));
    return true;
  }
  if (!is_connect_request(data, size)) return true;
  Shard* shard = nullptr;
  for (auto& candidate : shards_) {
    if (candidate->host == receiver) shard = candidate.get();
  }
  if (shard == nullptr) return false;
  switch (admit_connect(*shard, host, port)) {
    case Admission::admit:
      return true;
    case Admission::full:
      // What ENet does itself when its own host has no free peer.
      return false;
    case Admission::half_open_limit:
      break;
  }
  std::lock_guard lock(mutex_);
  ++counters_.dropped_half_open_connects;
  return false;
}

bool NetworkThread::is_query_copy(std::uint32_t host, std::uint16_t port, const std::uint8_t* data,
                                  std::size_t size) {
  if (shards_.size() < 2 || size > QUERY_COPY_BYTES) return false;
  const double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  for (const RecentQuery& recent : recent_queries_) {
    if (recent.used && recent.host == host && recent.port == port && now - recent.at < QUERY_COPY_WINDOW_SECONDS &&
        std::equal(recent.bytes.begin(), recent.bytes.begin() + recent.size, data, data + size)) {
      return true;
    }
  }
  RecentQuery& slot = recent_queries_[next_recent_query_];
  next_recent_query_ = (next_recent_query_ + 1) % recent_queries_.size();
  slot.host = host;
  slot.port = port;
  std::copy(data, data + size, slot.bytes.begin());
  slot.size = size;
  slot.at = now;
  slot.used = true;
  return false;
}

bool NetworkThread::admit_query(std::uint32_t host) {
  const double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  if (query_total_at_ >= 0.0) {
    query_total_tokens_ =
        std::min(QUERY_TOTAL_BURST, query_total_tokens_ + std::max(0.0, now - query_total_at_) * QUERY_TOTAL_RATE_PER_SECOND);
  }
  query_total_at_ = now;
  // Fibonacci hashing spreads neighbouring addresses over the table.
  const std::size_t start = static_cast<std::size_t>((host * 2654435769U) >> 22) % QUERY_SOURCES;
  QuerySource* source = nullptr;
  QuerySource* stalest = nullptr;
  for (std::size_t probe = 0; probe < QUERY_SOURCE_PROBES; ++probe) {
    QuerySource& candidate = query_sources_[(start + probe) % QUERY_SOURCES];
    if (candidate.used && candidate.host == host) {
      source = &candidate;
      break;
    }
    if (!candidate.used) {
      if (stalest == nullptr || stalest->used) stalest = &candidate;
    } else if (stalest == nullptr || (stalest->used && candidate.at < stalest->at)) {
      stalest = &candidate;
    }
  }
  if (source == nullptr) {
    source = stalest;
    *source = QuerySource{.host = host, .tokens = QUERY_BURST, .at = now, .used = true};
  } else {
    source->tokens = std::min(QUERY_BURST, source->tokens + std::max(0.0, now - source->at) * QUERY_RATE_PER_SECOND);
    source->at = now;
  }
  if (source->tokens < 1.0 || query_total_tokens_ < 1.0) {
    ++counters_.rate_limited_queries;
    return false;
  }
  source->tokens -= 1.0;
  query_total_tokens_ -= 1.0;
  return true;
}

// A connect request costs a peer until its handshake finishes or its
// deadline passes (expire_half_open). One address may hold a few such peers, and
// never more than half of the free ones, so a burst from one address cannot
// take the slots a real client needs. Resends of a connect that already has
// its peer go through: ENet recognises them. The count spans every shard:
// the kernel spreads one address's ports over all of them. An admitted
// connect is counted at once, so that a burst within one pass (or on two
// shards at a time) meets the limit too.
NetworkThread::Admission NetworkThread::admit_connect(Shard& shard, std::uint32_t host, std::uint16_t port) {
  std::lock_guard lock(admission_mutex_);
  int in_use = 0;
  int half_open = 0;
  for (const auto& each : shards_) {
    for (const PeerInUse& peer : each->in_use) {
      ++in_use;
      if (peer.host != host) continue;
      if (peer.port == port) return Admission::admit;
      if (peer.unfinished) ++half_open;
    }
  }
  const int free_peers = peer_limit_ - in_use;
  if (free_peers <= 0) return Admission::full;
  const int allowed = std::min(HALF_OPEN_PER_ADDRESS, std::max(1, (free_peers + 1) / 2));
  if (half_open >= allowed) return Admission::half_open_limit;
  shard.in_use.push_back(PeerInUse{host, port, true});
  return Admission::admit;
}

}  // namespace tf
