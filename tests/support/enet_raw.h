#pragma once

// Raw ENet (and other UDP) datagrams for tests that knock on a server without a real client.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tf::test {

// An ENet connect command as a client's first datagram carries it: the
// header names no peer yet, and nothing ever acknowledges the answer.
inline std::vector<std::uint8_t> raw_enet_connect_datagram(std::uint32_t connect_id) {
  std::vector<std::uint8_t> out;
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  };
  u16(static_cast<std::uint16_t>(int{ENET_PROTOCOL_HEADER_FLAG_SENT_TIME} |
                                 int{ENET_PROTOCOL_MAXIMUM_PEER_ID}));
  u16(0);  // sent time
  out.push_back(static_cast<std::uint8_t>(int{ENET_PROTOCOL_COMMAND_CONNECT} |
                                          int{ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE}));
  out.push_back(0xFF);  // channel
  u16(1);               // reliable sequence
  u16(0);               // outgoing peer id
  out.push_back(0xFF);  // session ids
  out.push_back(0xFF);
  for (std::uint32_t v : {1400u, 32768u, 1u, 0u, 0u, 5000u, 2u, 2u, connect_id, 168u}) u32(v);
  return out;
}

// A burst of `count` connect requests to loopback `port`, each from its own
// source port of `source_host` (host byte order); answers go unread. False
// when a socket could not be made, bound or used.
inline bool send_enet_connect_burst(int port, int count, std::uint32_t source_host) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> sockets;
  bool sent = true;
  for (int i = 0; i < count && sent; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      sent = false;
      break;
    }
    sockets.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source_host);
    const std::vector<std::uint8_t> datagram = raw_enet_connect_datagram(0x1000u + static_cast<std::uint32_t>(i));
    sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
           ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
  }
  for (int fd : sockets) ::close(fd);
  return sent;
}

// One datagram to loopback `port` from an ephemeral port; false when it could not be sent.
inline bool send_udp_datagram(int port, const std::vector<std::uint8_t>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const bool sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof to) == static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return sent;
}

}  // namespace tf::test
