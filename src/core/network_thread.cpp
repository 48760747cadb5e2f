#include "core/network_thread.h"

#include <enet/enet.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "session/connection.h"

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
  const bool keep = servicing->on_raw_datagram(host->receivedAddress.host, host->receivedAddress.port,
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

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock_id;
  if (pthread_getcpuclockid(thread.native_handle(), &clock_id) != 0) return 0.0;
  timespec now{};
  if (clock_gettime(clock_id, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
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
  _ENetPeer* enet_peer() const override { return endpoint_->peer; }
  std::optional<PeerStatsView> peer_stats() const override { return endpoint_->stats->view(); }

 private:
  NetworkThread& network_;
  std::shared_ptr<const PeerEndpoint> endpoint_;
};

}  // namespace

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

NetworkThread::NetworkThread(_ENetHost* host, int event_budget, int throttle_deceleration)
    : host_(host), event_budget_(std::max(1, event_budget)), throttle_deceleration_(throttle_deceleration) {
  slots_.resize(host_->peerCount);
  host_->intercept = intercept_datagram;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

NetworkThread::~NetworkThread() {
  finish();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void NetworkThread::start(std::function<void()> wake) {
  if (thread_.joinable() || host_ == nullptr) return;
  wake_ = std::move(wake);
  thread_ = std::thread([this] { run(); });
}

void NetworkThread::finish() {
  publish();
  if (thread_.joinable()) {
    stop_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    final_cpu_seconds_ = thread_cpu_seconds(thread_);
    thread_.join();
    wake_ = nullptr;
  }
  if (host_ == nullptr) return;
  ServicingScope scope(this);
  apply_commands();
  for (size_t i = 0; i < host_->peerCount; ++i) {
    if (slots_[i].session != 0) enet_peer_disconnect(&host_->peers[i], 0);
  }
  enet_host_flush(host_);
  destroy_host();
}

// Packets still queued are freed here; their notifications would find no
// connection any more, so the records are simply dropped.
void NetworkThread::destroy_host() {
  ENetHost* released = host_;
  host_ = nullptr;
  enet_host_destroy(released);
  std::lock_guard lock(mutex_);
  events_.clear();
  for (Command& command : commands_) {
    if (command.packet != nullptr) enet_packet_destroy(command.packet);
  }
  commands_.clear();
}

void NetworkThread::run() {
  ServicingScope scope(this);
  while (!stop_.load()) {
    pass();
    wait_for_work();
  }
}

void NetworkThread::run_inline_pass() {
  if (host_ == nullptr) return;
  publish();
  ServicingScope scope(this);
  pass();
}

void NetworkThread::pass() {
  apply_commands();
  service();
  enet_host_flush(host_);
  publish_stats();
}

void NetworkThread::wait_for_work() {
  pollfd fds[2] = {{host_->socket, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  ::poll(fds, 2, has_peers() ? BUSY_WAIT_MS : IDLE_WAIT_MS);
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &count, sizeof count);
  }
}

bool NetworkThread::has_peers() const {
  for (size_t i = 0; i < host_->peerCount; ++i) {
    if (host_->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return true;
  }
  return false;
}

double NetworkThread::cpu_seconds() {
  if (!thread_.joinable()) return final_cpu_seconds_;
  return thread_cpu_seconds(thread_);
}

NetworkCounters NetworkThread::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// ------------------------------------------------------------------ commands (gameplay -> network)

void NetworkThread::send(_ENetPeer* peer, std::uint64_t session, _ENetPacket* packet) {
  if (batch_.empty() && batch_started_) batch_started_();
  batch_.push_back(Command{Command::Kind::send, peer, session, 0, packet});
}

void NetworkThread::disconnect(_ENetPeer* peer, std::uint64_t session, std::uint32_t reason) {
  if (batch_.empty() && batch_started_) batch_started_();
  batch_.push_back(Command{Command::Kind::disconnect, peer, session, reason, nullptr});
}

void NetworkThread::publish() {
  if (batch_.empty()) return;
  std::vector<_ENetPacket*> refused;
  {
    std::lock_guard lock(mutex_);
    for (Command& command : batch_) {
      if (command.kind == Command::Kind::send && outbound_full(command)) {
        ++counters_.dropped_outbound_packets;
        refused.push_back(command.packet);
        continue;
      }
      commands_.push_back(command);
    }
  }
  batch_.clear();
  // Outside the lock: destroying runs the notification on this thread.
  for (_ENetPacket* packet : refused) enet_packet_destroy(packet);
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
}

bool NetworkThread::outbound_full(const Command& command) const {
  if (commands_.size() >= OUTBOUND_COMMAND_LIMIT) return true;
  const bool reliable = (command.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
  return !reliable && commands_.size() >= OUTBOUND_UNRELIABLE_LIMIT;
}

void NetworkThread::apply_commands() {
  applying_.clear();
  {
    std::lock_guard lock(mutex_);
    applying_.swap(commands_);
  }
  for (Command& command : applying_) apply(command);
  applying_.clear();
}

void NetworkThread::apply(Command& command) {
  PeerSlot* slot = slot_of(command.peer);
  if (slot == nullptr || slot->session != command.session || command.session == 0) {
    {
      std::lock_guard lock(mutex_);
      ++counters_.stale_commands;
    }
    if (command.packet != nullptr) enet_packet_destroy(command.packet);
    return;
  }
  if (command.kind == Command::Kind::disconnect) {
    enet_peer_disconnect(command.peer, command.value);
    return;
  }
  // A refused packet is still ours; destroying it runs the notification.
  if (enet_peer_send(command.peer, 0, command.packet) < 0) enet_packet_destroy(command.packet);
}

NetworkThread::PeerSlot* NetworkThread::slot_of(const _ENetPeer* peer) {
  if (host_ == nullptr || peer < host_->peers || peer >= host_->peers + host_->peerCount) return nullptr;
  return &slots_[static_cast<size_t>(peer - host_->peers)];
}

// ------------------------------------------------------------------ events (network -> gameplay)

int NetworkThread::service() {
  int handled = 0;
  for (; handled < event_budget_; ++handled) {
    ENetEvent event{};
    if (enet_host_service(host_, &event, 0) <= 0) break;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        handle_connect(event.peer, event.data);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        handle_disconnect(event.peer);
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        handle_receive(event.peer, event.packet);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
  return handled;
}

void NetworkThread::handle_connect(_ENetPeer* peer, std::uint32_t data) {
  PeerSlot* slot = slot_of(peer);
  if (slot == nullptr) return;
  slot->session = ++next_session_;
  slot->stats = std::make_shared<PeerStats>();
  // With 0, ENet never lowers the share of unreliable packets (world
  // updates) it lets through to this peer.
  peer->packetThrottleDeceleration = static_cast<enet_uint32>(throttle_deceleration_);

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
  publish_stats();
  push_event(std::move(event));
}

void NetworkThread::handle_disconnect(_ENetPeer* peer) {
  PeerSlot* slot = slot_of(peer);
  if (slot == nullptr || slot->session == 0) return;
  NetEvent event;
  event.kind = NetEvent::Kind::disconnect;
  event.peer = peer;
  event.session = slot->session;
  event.endpoint = std::move(slot->endpoint);
  slot->session = 0;
  slot->stats.reset();
  push_event(std::move(event));
}

void NetworkThread::handle_receive(_ENetPeer* peer, _ENetPacket* packet) {
  PeerSlot* slot = slot_of(peer);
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

void NetworkThread::publish_stats() {
  {
    std::lock_guard lock(mutex_);
    counters_.sent_bytes = host_->totalSentData;
    counters_.received_bytes = host_->totalReceivedData;
  }
  for (size_t i = 0; i < host_->peerCount; ++i) {
    const PeerSlot& slot = slots_[i];
    if (!slot.stats) continue;
    const ENetPeer& peer = host_->peers[i];
    slot.stats->round_trip_ms.store(peer.roundTripTime, std::memory_order_relaxed);
    slot.stats->round_trip_variance_ms.store(peer.roundTripTimeVariance, std::memory_order_relaxed);
    slot.stats->packet_throttle.store(peer.packetThrottle, std::memory_order_relaxed);
    slot.stats->mtu.store(peer.mtu, std::memory_order_relaxed);
  }
}

// ------------------------------------------------------------------ raw datagrams

bool NetworkThread::on_raw_datagram(std::uint32_t host, std::uint16_t port, const std::uint8_t* data,
                                    std::size_t size) {
  if (is_query(data, size)) {
    NetEvent event;
    event.kind = NetEvent::Kind::query;
    event.host = host;
    event.port = port;
    event.bytes.assign(data, data + size);
    push_event(std::move(event));
    return true;
  }
  if (!is_connect_request(data, size)) return true;
  if (admit_connect(host, port)) return true;
  std::lock_guard lock(mutex_);
  ++counters_.dropped_half_open_connects;
  return false;
}

// A connect request costs a peer until its handshake finishes or ENet gives
// up on it (tens of seconds). One address may hold a few such peers, and
// never more than half of the free ones, so a burst from one address cannot
// take the slots a real client needs. Resends of a connect that already has
// its peer go through: ENet recognises them.
bool NetworkThread::admit_connect(std::uint32_t host, std::uint16_t port) {
  int free_peers = 0;
  int half_open = 0;
  for (size_t i = 0; i < host_->peerCount; ++i) {
    const ENetPeer& peer = host_->peers[i];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED) {
      ++free_peers;
      continue;
    }
    if (peer.address.host != host) continue;
    if (peer.address.port == port) return true;
    if (unfinished(peer)) ++half_open;
  }
  const int allowed = std::min(HALF_OPEN_PER_ADDRESS, std::max(1, (free_peers + 1) / 2));
  return half_open < allowed;
}

}  // namespace tf
