/*
 * Passes records between two processes over a socket that keeps packet boundaries, with credits
 * limiting how many may be outstanding. Each record sent spends a credit; on the other side take
 * turns a record into an owed credit, and flush_credits returns the owed ones in a single packet.
 * pump does all the receiving, and the waiting methods and send_within call it between polls.
 * broken_ is final: it stops sending and receiving, but records already in the inbox can still be
 * taken.
 */
#include "bots/records/worker_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/clock.h"

namespace tf::bots {

namespace {

constexpr std::uint8_t CHANNEL_RECORD = 'R';
constexpr std::uint8_t CHANNEL_CREDIT = 'C';

int poll_timeout_ms(double seconds) {
  // Written as a negation so that NaN also gives 0.
  if (!(seconds > 0.0)) return 0;
  // Rounded up, as 0.0004 s would otherwise become 0 ms and make the waiting loops spin. The cap
  // of an hour keeps the result within an int.
  return static_cast<int>(std::ceil(std::min(seconds, 3600.0) * 1000.0));
}

// Deadlines of waits on the socket: real time, as poll counts it.
double channel_seconds_now() {
  return system_clock().monotonic();
}

}  // namespace

// Takes ownership of fd. send_capacity must not exceed the peer's receive_capacity, or the peer
// will treat a full burst as a breach.
WorkerChannel::WorkerChannel(int fd, int send_capacity, int receive_capacity)
    : fd_(fd), credits_(send_capacity), send_capacity_(send_capacity), receive_capacity_(receive_capacity) {
  buffer_.resize(WORKER_PACKET_LIMIT + 1);
}

WorkerChannel::~WorkerChannel() {
  close();
}

void WorkerChannel::make_socket_pair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  // Room for a good part of a snapshot stream in flight; the system may cap it.
  const int buffer = 4 << 20;
  for (int i = 0; i < 2; ++i) ::setsockopt(ends[i], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

void WorkerChannel::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  broken_ = true;
}

// False means that nothing was sent and no credit was spent. Passing errors such as a full socket
// buffer leave the channel usable for another try.
bool WorkerChannel::try_send(ByteView record) {
  if (broken_ || credits_ <= 0) return false;
  if (record.size() + 1 > WORKER_PACKET_LIMIT) return false;
  std::uint8_t kind = CHANNEL_RECORD;
  iovec parts[2] = {{&kind, 1}, {const_cast<std::uint8_t*>(record.data()), record.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // MSG_NOSIGNAL makes a vanished peer an error code instead of a SIGPIPE that could end the
  // process.
  const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) broken_ = true;
    return false;
  }
  --credits_;
  return true;
}

bool WorkerChannel::wait_readable(double seconds) {
  if (broken_) return false;
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, poll_timeout_ms(seconds));
  return ready > 0;
}

bool WorkerChannel::wait_for_credit(double seconds) {
  const double deadline = channel_seconds_now() + seconds;
  // Pumping before the first deadline check lets credits that have already arrived count even with
  // a wait of 0.
  pump();
  while (!broken_ && credits_ <= 0) {
    const double left = deadline - channel_seconds_now();
    if (left <= 0.0) break;
    wait_readable(left);
    pump();
  }
  return !broken_ && credits_ > 0;
}

bool WorkerChannel::wait_for_record(double seconds) {
  const double deadline = channel_seconds_now() + seconds;
  pump();
  while (!broken_ && inbox_.empty()) {
    const double left = deadline - channel_seconds_now();
    if (left <= 0.0) break;
    wait_readable(left);
    pump();
  }
  // Unlike wait_for_credit, this ignores broken_, so records received before the peer closed are
  // still handed out.
  return !inbox_.empty();
}

bool WorkerChannel::send_within(ByteView record, double seconds) {
  const double deadline = channel_seconds_now() + seconds;
  for (;;) {
    pump();
    if (broken_) return false;
    if (try_send(record)) return true;
    const double left = deadline - channel_seconds_now();
    if (left <= 0.0) return false;
    // POLLOUT is asked for only with a credit in hand; otherwise a writable socket would wake the
    // poll at once, again and again, while no send is possible.
    pollfd entry{fd_, static_cast<short>(credits_ > 0 ? POLLIN | POLLOUT : POLLIN), 0};
    ::poll(&entry, 1, poll_timeout_ms(std::min(left, 0.01)));
  }
}

void WorkerChannel::pump() {
  while (!broken_) {
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
      return;
    }
    // Packets here carry at least their kind byte, so zero means that the peer has closed, and
    // handle_packet can read data[0].
    if (got == 0) {
      peer_closed_ = true;
      broken_ = true;
      return;
    }
    // MSG_TRUNC reports a packet's real length even when the buffer cut it, so an oversized one is
    // noticed here.
    if (static_cast<std::size_t>(got) > WORKER_PACKET_LIMIT) {
      broken_ = true;
      return;
    }
    handle_packet(buffer_.data(), static_cast<std::size_t>(got));
  }
}

void WorkerChannel::handle_packet(const std::uint8_t* data, std::size_t size) {
  if (data[0] == CHANNEL_RECORD) {
    // A peer that sends beyond its credits breaks the protocol.
    if (inbox_.size() + static_cast<std::size_t>(owed_credits_) >=
        static_cast<std::size_t>(receive_capacity_)) {
      broken_ = true;
      return;
    }
    // Strips the kind byte, leaving the record as it was given to try_send.
    inbox_.emplace_back(data + 1, data + size);
    return;
  }
  if (data[0] == CHANNEL_CREDIT && size == 5) {
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<std::uint32_t>(data[1 + i]) << (8 * i);
    // More credits than our records in flight: a peer that miscounts.
    if (count > static_cast<std::uint32_t>(send_capacity_ - credits_)) {
      broken_ = true;
      return;
    }
    // With a capacity of 8 and 5 credits left, 3 records are in flight, so at most 3 can come back
    // and credits_ never exceeds the capacity.
    credits_ += static_cast<int>(count);
    return;
  }
  broken_ = true;
}

std::optional<Bytes> WorkerChannel::take() {
  if (inbox_.empty()) return std::nullopt;
  Bytes record = std::move(inbox_.front());
  inbox_.pop_front();
  // The record moves from inbox to owed, so their sum, which handle_packet limits, stays the same
  // until the credit is sent.
  ++owed_credits_;
  return record;
}

// take only counts the debt; unless this is called, the peer runs out of credits. Three owed go
// out as the kind byte and 3, 0, 0, 0.
void WorkerChannel::flush_credits() {
  if (broken_ || owed_credits_ <= 0) return;
  std::uint8_t packet[5] = {CHANNEL_CREDIT};
  const auto count = static_cast<std::uint32_t>(owed_credits_);
  for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  const ssize_t sent = ::send(fd_, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) broken_ = true;
    return;
  }
  // Reached only after a successful send; a passing failure keeps the debt for the next call.
  owed_credits_ = 0;
}

}  // namespace tf::bots
