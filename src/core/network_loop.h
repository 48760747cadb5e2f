#pragma once

// The inbound packet queue between the network loop and the tick: packets of
// joined players wait here, in arrival order, until the next tick's packet
// drain hands them to their connections.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace tf {

// A connection named by its registry slot and that slot's generation; a
// reference to a connection that is gone (or whose slot was reused) finds
// nothing.
struct ConnectionRef {
  std::uint32_t id = 0;
  std::uint32_t generation = 0;
  bool operator==(const ConnectionRef&) const = default;
};

// A peer's link figures as the network thread last published them.
struct PeerStatsView {
  std::uint32_t round_trip_ms = 0;
  std::uint32_t round_trip_variance_ms = 0;
  int packet_throttle = 0;  // of 32
  int mtu = 0;
};

struct QueuedPacket {
  ConnectionRef connection;
  std::vector<std::uint8_t> data;  // as ENet delivered it, frame prefix included
};

class InboundPacketQueue {
 public:
  static constexpr size_t PER_CONNECTION_SHARE = 256;

  explicit InboundPacketQueue(size_t max_pending = 4096) { set_limit(max_pending); }

  void set_limit(size_t max_pending) { max_pending_ = max_pending; }
  size_t limit() const { return max_pending_; }
  // 256 per connection, or the whole queue when that is smaller.
  size_t per_connection_cap() const {
    return max_pending_ < PER_CONNECTION_SHARE ? max_pending_ : PER_CONNECTION_SHARE;
  }

  // False (nothing queued) when the connection has its share queued or the
  // queue is full; the caller counts the drop.
  bool push(ConnectionRef connection, std::vector<std::uint8_t> data);
  // The oldest `budget` packets, in order; the rest wait.
  std::vector<QueuedPacket> take(size_t budget);
  // The oldest packet into `out`; false when the queue is empty.
  bool pop(QueuedPacket& out);
  // Forgets every queued packet of one connection, keeping the others in order.
  void remove_connection(ConnectionRef connection);
  void clear();

  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  size_t count_for(ConnectionRef connection) const;

 private:
  static std::uint64_t key(ConnectionRef ref) { return (std::uint64_t{ref.id} << 32) | ref.generation; }
  // Counts left behind by an owner that emptied the queue wholesale go too.
  void settle_counts();

  std::deque<QueuedPacket> queue_;
  std::unordered_map<std::uint64_t, size_t> counts_;
  size_t max_pending_ = 4096;
};

}  // namespace tf
