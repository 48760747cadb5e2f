#pragma once

// Stand-ins the benchmarks share: a log sink that drops everything and a
// transport that counts what it is given and frees it at once.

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

}  // namespace tf::bench
