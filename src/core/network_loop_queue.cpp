/*
 * Keeps packets in one arrival-order queue beside a tally per connection, so a push can check a
 * connection's share without scanning the queue. Pushing raises the tally, removing packets lowers
 * it, and an entry that reaches zero is erased.
 */
#include "core/network_loop.h"

#include <algorithm>

namespace tf {

void InboundPacketQueue::settle_counts() {
  if (queue_.empty() && !counts_.empty()) counts_.clear();
}

bool InboundPacketQueue::push(ConnectionRef connection, std::vector<std::uint8_t> data) {
  settle_counts();
  size_t& count = counts_[key(connection)];
  // At the default limit of 4096, sixteen connections with full shares of 256 fill the queue.
  if (count >= per_connection_cap() || queue_.size() >= max_pending_) {
    // The lookup above created a zero entry; left behind, each refused newcomer would grow the
    // map.
    if (count == 0) counts_.erase(key(connection));
    return false;
  }
  queue_.push_back(QueuedPacket{connection, std::move(data)});
  ++count;
  return true;
}

std::vector<QueuedPacket> InboundPacketQueue::take(size_t budget) {
  settle_counts();
  const size_t n = std::min(budget, queue_.size());
  std::vector<QueuedPacket> taken;
  taken.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    QueuedPacket packet = std::move(queue_.front());
    queue_.pop_front();
    auto count = counts_.find(key(packet.connection));
    if (count != counts_.end() && --count->second == 0) counts_.erase(count);
    taken.push_back(std::move(packet));
  }
  return taken;
}

bool InboundPacketQueue::pop(QueuedPacket& out) {
  settle_counts();
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  // Looked up through `out`, as the queue's own entry is already gone.
  auto count = counts_.find(key(out.connection));
  if (count != counts_.end() && --count->second == 0) counts_.erase(count);
  return true;
}

void InboundPacketQueue::remove_connection(ConnectionRef connection) {
  // Generations must match too, so packets of the slot's next user stay.
  std::erase_if(queue_, [&](const QueuedPacket& packet) { return packet.connection == connection; });
  counts_.erase(key(connection));
}

void InboundPacketQueue::clear() {
  queue_.clear();
  counts_.clear();
}

size_t InboundPacketQueue::count_for(ConnectionRef connection) const {
  // Being const, this can't settle leftover counts, so an empty queue overrides them.
  if (queue_.empty()) return 0;
  auto found = counts_.find(key(connection));
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace tf
