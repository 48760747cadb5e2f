#pragma once

// Stand-ins the benchmarks share: a log sink that drops everything and a
// transport that counts what it is given and frees it at once.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "session/connection.h"

namespace tf::bench {

class SilentSink final : public LogSink {
 public:
  void emit(LogRecord&&) override {}
};

class CountingLink final : public PeerLink {
 public:
  void send(const Bytes& framed, std::uint32_t, ReliableRelease* release) override {
    bytes += framed.size();
    ++packets;
    release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50000"; }
  void disconnect(int) override {}
  std::size_t bytes = 0;
  std::size_t packets = 0;
};

}  // namespace tf::bench
