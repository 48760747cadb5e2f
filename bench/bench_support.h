#pragma once

// Stand-ins the benchmarks share: a log sink that drops everything, a
// transport that counts what it is given and frees it at once, and a free
// UDP port for a started server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "session/connection.h"

namespace tf::bench {

class SilentSink final : public LogSink {
 public:
  void emit(LogRecord&&) override {}
};

class CountingLink final : public PeerLink {
 public:
  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override {
    bytes += framed.size();
    ++packets;
    if (keep) kept.push_back({framed, flags});
    release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50000"; }
  void disconnect(int) override {}
  std::size_t bytes = 0;
  std::size_t packets = 0;
  // When set, every framed packet and its flags are kept.
  bool keep = false;
  std::vector<std::pair<Bytes, std::uint32_t>> kept;
};

// A UDP port nothing listens on at the moment of asking.
inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tf::bench
