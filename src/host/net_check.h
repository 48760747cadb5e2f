#pragma once

// Addresses and the connection check of the desktop host. Everything here
// measures from this computer only: the LAN address, the address the internet
// sees, whether the server answers a query, and what that means for players
// outside. No function throws for network trouble; each gives none or false.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::host {

// The outcome of one port-forwarding operation (open, renew or close).
struct ForwardResult {
  bool ok = false;
  std::string method;  // "", "UPnP" or "NAT-PMP"
  std::vector<int> ports;
  std::string message;
};

// One line of the connection check; `level` is "ok", "warn", "bad" or "info".
struct Finding {
  std::string level;
  std::string text;

  bool operator==(const Finding&) const = default;
};

// The query request a server answers with its challenge: four 0xFF bytes,
// 0x54, "Source Engine Query" and a zero byte, without a challenge.
inline constexpr std::array<std::uint8_t, 25> A2S_INFO = {0xFF, 0xFF, 0xFF, 0xFF, 0x54, 'S', 'o', 'u', 'r',
                                                          'c',  'e',  ' ',  'E',  'n',  'g', 'i', 'n', 'e',
                                                          ' ',  'Q',  'u',  'e',  'r',  'y', 0x00};

// A public address whose route picks this computer's LAN interface.
inline constexpr std::string_view LOCAL_IP_TARGET = "8.8.8.8";
inline constexpr double PUBLIC_IP_TIMEOUT_SECONDS = 4.0;
inline constexpr double A2S_PROBE_TIMEOUT_SECONDS = 1.5;
// An echo reply longer than this is cut; an IPv4 address needs 15.
inline constexpr std::size_t ECHO_REPLY_LIMIT = 64;

// Plain-text HTTPS services that answer with the caller's IPv4 address, asked in order.
const std::vector<std::string>& default_echo_services();

// The IPv4 address of this computer's interface on the route toward `target`,
// found by connecting a UDP socket (which sends nothing); none on any error.
std::optional<std::string> local_ip(std::string_view target = LOCAL_IP_TARGET);

// The globally routable IPv4 address the first answering echo service reports,
// or none. Plain http:// is accepted for loop-back services only (test mirrors).
std::optional<std::string> public_ip(double timeout_seconds = PUBLIC_IP_TIMEOUT_SECONDS,
                                     const std::vector<std::string>& services = default_echo_services());

// "public", "private", "cgnat" or "unknown".
std::string classify(const std::optional<std::string>& address);

// True when an IPv4 address text parses and is globally reachable.
bool is_global_ipv4(std::string_view address);

// Sends A2S_INFO once to `host` (a numeric IPv4 address) and `port`; true when
// the first datagram back within the time-out begins with four 0xFF bytes.
bool a2s_probe(std::string_view host, int port, double timeout_seconds = A2S_PROBE_TIMEOUT_SECONDS);

// What the connection check measured.
struct AssessInput {
  int port = 0;
  bool server_running = false;
  std::optional<bool> local_answer;  // probe of 127.0.0.1; none when the server was stopped
  std::optional<std::string> lan_ip;
  std::optional<std::string> public_address;
  std::optional<std::string> router_external;  // the router's outside address over UPnP
  std::optional<ForwardResult> forwarding;     // the last forwarding outcome
  std::optional<bool> hairpin_answer;          // probe of the public address; none when not made
};

// The findings, in a fixed order: addresses, server, router, forwarding,
// loop-back through the public address, and the final test by a friend.
std::vector<Finding> assess(const AssessInput& input);

}  // namespace tf::host
