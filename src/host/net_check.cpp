/*
 * Finds this computer's local and public addresses, sorts addresses into public, private, cgnat or
 * unknown, probes a game server over UDP, and words the results as findings. local_ip, public_ip
 * and a2s_probe use the network and run init_curl_once before they open a socket or a curl handle.
 * IPv4 addresses pass between the helpers in host order and return to network order only when a
 * socket address is filled. Failures come back as nullopt, false or "unknown". assess runs no
 * probe itself: its caller gathers the results and hands them over in AssessInput.
 */
#include "host/net_check.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "update/curl_sockets.h"

namespace tf::host {
namespace {

#ifdef _WIN32
using NetCheckSocket = SOCKET;
// SOCKET is unsigned on Windows, so a failed socket is found by comparing with this value, not by
// testing for a negative one.
constexpr NetCheckSocket NET_CHECK_NO_SOCKET = INVALID_SOCKET;
constexpr int NET_CHECK_SOCKET_TYPE = SOCK_DGRAM;
void close_net_check_socket(NetCheckSocket s) {
  ::closesocket(s);
}
#else
using NetCheckSocket = int;
constexpr NetCheckSocket NET_CHECK_NO_SOCKET = -1;
// No program the window starts meanwhile holds it.
constexpr int NET_CHECK_SOCKET_TYPE = SOCK_DGRAM | SOCK_CLOEXEC;
void close_net_check_socket(NetCheckSocket s) {
  ::close(s);
}
#endif

// Closes the socket on every way out.
class NetCheckUdpSocket {
 public:
  // On Windows the socket library must be running before this, so callers run init_curl_once
  // first.
  NetCheckUdpSocket() : fd_(::socket(AF_INET, NET_CHECK_SOCKET_TYPE, IPPROTO_UDP)) {}
  ~NetCheckUdpSocket() {
    if (fd_ != NET_CHECK_NO_SOCKET) close_net_check_socket(fd_);
  }
  NetCheckUdpSocket(const NetCheckUdpSocket&) = delete;
  NetCheckUdpSocket& operator=(const NetCheckUdpSocket&) = delete;
  bool valid() const { return fd_ != NET_CHECK_NO_SOCKET; }
  NetCheckSocket fd() const { return fd_; }

 private:
  NetCheckSocket fd_;
};

std::optional<std::uint32_t> parse_ipv4_host_order(std::string_view text) {
  // inet_pton stops at a NUL, so "8.8.4.4\0junk" must be refused here.
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

bool parses_as_ipv6(std::string_view text, in6_addr& out) {
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  return ::inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

struct Ipv4Block {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t ipv4_of(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in_ipv4_block(std::uint32_t address, const Ipv4Block& block) {
  const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (address & mask) == (block.base & mask);
}

// This block is in IPV4_NOT_GLOBAL as well; classify tests it alone to tell carrier-grade NAT from
// other private addresses.
constexpr Ipv4Block CGNAT_BLOCK{ipv4_of(100, 64, 0, 0), 10};

// IPv4 special-purpose blocks that are not globally reachable.
constexpr Ipv4Block IPV4_NOT_GLOBAL[] = {
    {ipv4_of(0, 0, 0, 0), 8},     {ipv4_of(10, 0, 0, 0), 8},         {ipv4_of(100, 64, 0, 0), 10},
    {ipv4_of(127, 0, 0, 0), 8},   {ipv4_of(169, 254, 0, 0), 16},     {ipv4_of(172, 16, 0, 0), 12},
    {ipv4_of(192, 0, 0, 0), 24},  {ipv4_of(192, 0, 2, 0), 24},       {ipv4_of(192, 168, 0, 0), 16},
    {ipv4_of(198, 18, 0, 0), 15}, {ipv4_of(198, 51, 100, 0), 24},    {ipv4_of(203, 0, 113, 0), 24},
    {ipv4_of(240, 0, 0, 0), 4},   {ipv4_of(255, 255, 255, 255), 32},
};
// Globally reachable exceptions inside 192.0.0.0/24 (PCP and TURN anycast).
constexpr Ipv4Block IPV4_GLOBAL_EXCEPTIONS[] = {{ipv4_of(192, 0, 0, 9), 32}, {ipv4_of(192, 0, 0, 10), 32}};

bool ipv4_is_global(std::uint32_t address) {
  for (const Ipv4Block& block : IPV4_GLOBAL_EXCEPTIONS)
    if (in_ipv4_block(address, block)) return true;
  for (const Ipv4Block& block : IPV4_NOT_GLOBAL)
    if (in_ipv4_block(address, block)) return false;
  return true;
}

struct Ipv6Block {
  std::array<std::uint8_t, 16> base;
  int prefix;
};

bool in_ipv6_block(const in6_addr& address, const Ipv6Block& block) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  int bits = block.prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare under 0xFF, a partial last byte under its top bits. For 2001::/23 the
    // third byte has 7 bits left and mask 0xFE, so 2001:1ff:: is inside and 2001:200:: is not.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (block.base[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// IPv6 special-purpose blocks that are not globally reachable, and the
// reachable exceptions inside 2001::/23.
const Ipv6Block IPV6_NOT_GLOBAL[] = {
    {{}, 128},                                                // ::/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96},         // ::ffff:0:0/96
    {{0, 0x64, 0xFF, 0x9B, 0, 1}, 48},                        // 64:ff9b:1::/48
    {{0x01, 0x00}, 64},                                       // 100::/64
    {{0x20, 0x01}, 23},                                       // 2001::/23
    {{0x20, 0x01, 0x0D, 0xB8}, 32},                           // 2001:db8::/32
    {{0x20, 0x02}, 16},                                       // 2002::/16
    {{0x3F, 0xFF}, 20},                                       // 3fff::/20
    {{0xFC}, 7},                                              // fc00::/7
    {{0xFE, 0x80}, 10},                                       // fe80::/10
};
const Ipv6Block IPV6_GLOBAL_EXCEPTIONS[] = {
    {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // 2001:1::1
    {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // 2001:1::2
    {{0x20, 0x01, 0, 0x03}, 32},                                          // 2001:3::/32
    {{0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48},                              // 2001:4:112::/48
    {{0x20, 0x01, 0, 0x20}, 28},                                          // 2001:20::/28
    {{0x20, 0x01, 0, 0x30}, 28},                                          // 2001:30::/28
};

bool ipv6_is_global(const in6_addr& address) {
  for (const Ipv6Block& block : IPV6_GLOBAL_EXCEPTIONS)
    if (in_ipv6_block(address, block)) return true;
  for (const Ipv6Block& block : IPV6_NOT_GLOBAL)
    if (in_ipv6_block(address, block)) return false;
  return true;
}

// curl's global set-up has to come before the first handle; threads that arrive together wait
// until one has done it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Plain http:// only reaches loop-back test mirrors; everything else must be https://.
bool echo_url_allowed(const std::string& url, bool& plain_http) {
  // Scheme and host come from curl's own URL parser, not from a search of the text, so a user name
  // or path that looks like a loop-back host does not count.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  // Both start null, so the frees at the end also work when a part could not be read.
  char* scheme = nullptr;
  char* host = nullptr;
  const bool have = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  bool allowed = false;
  if (have) {
    const std::string_view scheme_text(scheme);
    const std::string_view host_text(host);
    plain_http = scheme_text == "http";
    if (scheme_text == "https") {
      allowed = true;
    } else if (plain_http) {
      const auto v4 = parse_ipv4_host_order(host_text);
      allowed = (v4 && (*v4 >> 24) == 127) || host_text == "localhost" || host_text == "[::1]";
    }
  }
  curl_free(scheme);
  curl_free(host);
  return allowed;
}

struct EchoReply {
  std::string bytes;
};

size_t collect_echo_reply(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<EchoReply*>(user);
  const size_t given = size * count;
  // Cannot wrap below zero, because no more than room is ever added. With 10 bytes of room and 16
  // given, 10 are stored and 10 returned, which curl reports as a write error.
  const size_t room = ECHO_REPLY_LIMIT - reply->bytes.size();
  const size_t taken = given < room ? given : room;
  reply->bytes.append(data, taken);
  // Returning less than given ends the transfer: the rest is never read.
  return taken;
}

std::optional<std::string> ask_echo_service(const std::string& url, double timeout_seconds) {
  bool plain_http = false;
  if (!echo_url_allowed(url, plain_http)) return std::nullopt;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  EchoReply reply;
  // curl reads a timeout of 0 as no limit, so 0 and negative values become 1 ms; fractions of a
  // millisecond round up.
  const long timeout_ms = static_cast<long>(std::ceil(std::max(timeout_seconds, 0.001) * 1000.0));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
  // A loop-back mirror is asked directly, never through a configured proxy.
  if (plain_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tumbleforge");
  open_curl_sockets_close_on_exec(h);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or more fails the transfer, so an error page is not read as an address.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_echo_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode result = curl_easy_perform(h);
  // A write error with a full buffer is the cut made by collect_echo_reply, not a failure: the
  // bytes so far are still used. Any other error drops the reply.
  const bool cut_at_limit = result == CURLE_WRITE_ERROR && reply.bytes.size() == ECHO_REPLY_LIMIT;
  if (result != CURLE_OK && !cut_at_limit) return std::nullopt;
  return reply.bytes;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string join_ports_with_blank(const std::vector<int>& ports) {
  std::string joined;
  for (int port : ports) {
    if (!joined.empty()) joined += ", ";
    joined += std::to_string(port);
  }
  return joined;
}

}  // namespace

const std::vector<std::string>& default_echo_services() {
  static const std::vector<std::string> services = {
      "https://api.ipify.org",
      "https://ipv4.icanhazip.com",
      "https://checkip.amazonaws.com",
  };
  return services;
}

std::optional<std::string> local_ip(std::string_view target) {
  init_curl_once();  // also starts the socket library on Windows
  const auto target_address = parse_ipv4_host_order(target);
  if (!target_address) return std::nullopt;
  NetCheckUdpSocket socket;
  if (!socket.valid()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(*target_address);
  // Connecting a UDP socket picks the route and the local address; nothing is sent.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  // After connect, the socket's own address is the one the system chose for that route.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  const std::string address(text);
  if (address.starts_with("0.")) return std::nullopt;
  return address;
}

std::optional<std::string> public_ip(double timeout_seconds, const std::vector<std::string>& services) {
  init_curl_once();
  for (const std::string& url : services) {
    // The time limit holds for each service, not for the whole call: three silent services at 2
    // seconds each take about 6.
    const auto reply = ask_echo_service(url, timeout_seconds);
    if (!reply) continue;
    const std::string_view text = trim_ascii_space(*reply);
    // An answer that is no global IPv4 address, such as a log-in page or a private address, moves
    // on to the next service. text views reply, so a copy is returned.
    if (is_global_ipv4(text)) return std::string(text);
  }
  return std::nullopt;
}

bool is_global_ipv4(std::string_view address) {
  const auto parsed = parse_ipv4_host_order(address);
  return parsed && ipv4_is_global(*parsed);
}

std::string classify(const std::optional<std::string>& address) {
  if (!address || address->empty()) return "unknown";
  if (const auto v4 = parse_ipv4_host_order(*address)) {
    if (in_ipv4_block(*v4, CGNAT_BLOCK)) return "cgnat";
    return ipv4_is_global(*v4) ? "public" : "private";
  }
  in6_addr v6{};
  if (!parses_as_ipv6(*address, v6)) return "unknown";
  return ipv6_is_global(v6) ? "public" : "private";
}

bool a2s_probe(std::string_view host, int port, double timeout_seconds) {
  const auto target = parse_ipv4_host_order(host);
  if (!target || port <= 0 || port > 65535) return false;
  init_curl_once();  // also starts the socket library on Windows
  NetCheckUdpSocket socket;
  if (!socket.valid()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(*target);
  const auto sent = ::sendto(socket.fd(), reinterpret_cast<const char*>(A2S_INFO.data()), A2S_INFO.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // sent is signed and the size unsigned; cmp_not_equal compares their true values, so a result of
  // -1 counts as failure.
  if (std::cmp_not_equal(sent, A2S_INFO.size())) return false;

  using Clock = std::chrono::steady_clock;
  // The end time is fixed once, so a wait that starts again after a signal does not get the full
  // time anew. A timeout of 0 or less returns false without waiting.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(timeout_seconds, 0.0)));
  for (;;) {
    // Rounding up gives a rest of 0.3 ms a 1 ms wait; rounding down would end the probe early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
#ifdef _WIN32
    WSAPOLLFD waiting{socket.fd(), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&waiting, 1, static_cast<int>(left));
#else
    pollfd waiting{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
#endif
    if (ready <= 0) return false;
    std::array<char, 4096> reply{};
    const auto got = ::recvfrom(socket.fd(), reply.data(), reply.size(), 0, nullptr, nullptr);
    // Covers the -1 of a failed read as well as a datagram too short for the header.
    if (got < 4) return false;
    // Source queries begin a single-packet reply with four 0xFF bytes. The rest is not examined,
    // so a challenge reply counts as an answer too.
    return std::memcmp(reply.data(), "\xFF\xFF\xFF\xFF", 4) == 0;
  }
}

// Works only from the values in AssessInput. Findings come out in a fixed order: addresses,
// server, router, forwarding, answer through the public address, final test. A missing router
// address, forwarding result or hairpin answer adds no finding.
std::vector<Finding> assess(const AssessInput& in) {
  const std::string port = std::to_string(in.port);
  const std::string lan = in.lan_ip.value_or("unknown");
  const std::string pub_shown = in.public_address.value_or("unknown");
  std::vector<Finding> findings;
  findings.push_back({"info", "This computer: " + lan + "  |  Public address: " + pub_shown});

  const bool answered_locally = in.local_answer.value_or(false);
  if (!in.server_running) {
    findings.push_back({"warn", "Start the server first: the checks below need it answering."});
  } else if (answered_locally) {
    findings.push_back({"ok", "The server answers on UDP " + port + " on this computer."});
  } else {
    findings.push_back(
        {"bad", "The server does not answer on UDP " + port + " locally yet (still starting, or blocked)."});
  }

  if (in.router_external && in.public_address) {
    const std::string& router = *in.router_external;
    const std::string& pub = *in.public_address;
    const std::string router_kind = classify(router);
    if (router != pub && (router_kind == "cgnat" || router_kind == "private")) {
      findings.push_back(
          {"bad", "Your router's outside address (" + router +
                      ") is not your public address: your provider uses carrier-grade NAT, so "
                      "port forwarding cannot reach you. Use Steam P2P, or ask your provider for a "
                      "public IPv4 address."});
    } else if (router != pub) {
      // Here the router's address is public or not readable as an address, so carrier-grade NAT is
      // not claimed.
      findings.push_back({"warn", "Router reports " + router + " but the internet sees " + pub +
                                      "; there may be a second router in front of this one."});
    } else {
      findings.push_back({"ok", "Your router has the public address directly (no carrier-grade NAT)."});
    }
  }

  if (in.forwarding) {
    const ForwardResult& outcome = *in.forwarding;
    if (outcome.ok) {
      findings.push_back({"ok", "Automatic forwarding is active (" + outcome.method + ": UDP " +
                                    join_ports_with_blank(outcome.ports) + ")."});
    } else {
      findings.push_back({"warn", "Automatic forwarding failed: " + outcome.message});
    }
  }

  // An unset hairpin_answer equals neither true nor false, so neither branch runs.
  if (in.hairpin_answer == true) {
    findings.push_back(
        {"ok", "The server answered through your public address " + pub_shown + ":" + port +
                   ". The router forwards the port; an outside firewall at your provider could "
                   "still block it."});
  } else if (in.hairpin_answer == false && in.server_running && answered_locally) {
    // Silence counts only when the server answered locally; otherwise the cause may be the server
    // and says nothing of the router.
    findings.push_back({"info", "No answer through " + in.public_address.value_or("the public address") +
                                    ":" + port +
                                    ". Many routers cannot loop back to their own address, so this does not "
                                    "prove the port is closed."});
  }

  findings.push_back({"info", "Final test: ask a friend outside your network to join " +
                                  in.public_address.value_or("your public address") + ":" + port +
                                  ". No website can reliably test a UDP game port."});
  return findings;
}

}  // namespace tf::host
