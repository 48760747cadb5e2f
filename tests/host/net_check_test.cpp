// Addresses and the connection check, against loop-back stand-ins only: a
// tiny HTTP echo service and a UDP query responder on 127.0.0.1.

#include "host/net_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tf::host {
namespace {

sockaddr_in net_check_loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads back the port the system chose for a socket bound to port 0, so it must be called after
// bind.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Answers each GET by its path with a fixed status and body, then closes.
class EchoStandIn {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  // The socket is listening before the constructor returns, so a client may connect at once and
  // wait in the backlog until the thread accepts it.
  explicit EchoStandIn(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = net_check_loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    port_ = bound_port(listener_);
    // Started last, because serve() uses the listener set up above. The lambda holds this, so the
    // object has to stay where it is while the thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would leave
  // serve() polling a descriptor that is gone or already reused.
  ~EchoStandIn() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    // The server thread may be appending at the same moment, so the list is copied under the lock
    // and the caller gets a snapshot.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // The 5 ms poll bounds how long the destructor waits, since a blocking accept would not
      // notice the stop flag. Clients are served one at a time.
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 5) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  // Collects the request until the blank line that ends the HTTP headers, or until 8192 bytes. A
  // client that stays silent for a second or hangs up gets no answer and is not recorded.
  void answer(int client) {
    std::string request;
    char buffer[1024];
    // A request can arrive in several pieces, so the end marker is searched for in the accumulated
    // text, not in the latest buffer.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      pollfd waiting{client, POLLIN, 0};
      if (::poll(&waiting, 1, 1000) <= 0) return;
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      // Recorded before the response goes out, so a client that has its answer will find its
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // The path lies between the first two spaces. In "GET /doc HTTP/1.1" the first is at 3, so the
    // path starts at 4, and the next is at 8, which leaves the four characters "/doc".
    const auto path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const auto found = replies_.find(path);
    const Reply reply = found == replies_.end() ? Reply{404, "missing"} : found->second;
    // Content-Length and "Connection: close" tell the client exactly where the body ends. The send
    // uses MSG_NOSIGNAL so that a client which has hung up causes an error return, not a SIGPIPE
    // that would end the test program.
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  std::map<std::string, Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while serve() reads it on another.
  std::atomic<bool> stop_{false};
  // Mutable so that the const requests() can take the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(PublicIp, PassesOverADocumentationAddressAndAsksTheNextService) {
  EchoStandIn echo({{"/doc", {200, "203.0.113.7\n"}}, {"/good", {200, " 8.8.4.4\r\n"}}});
  const auto found = public_ip(2.0, {echo.url("/doc"), echo.url("/good"), echo.url("/never")});
  EXPECT_EQ(found, "8.8.4.4");
  const auto requests = echo.requests();
  ASSERT_EQ(requests.size(), 2u) << "the third service is not asked once one answered";
  // Requests are stored in order of arrival, so this also proves that the services are asked in
  // the order given.
  EXPECT_TRUE(requests[0].starts_with("GET /doc "));
  EXPECT_NE(requests[0].find("User-Agent: Tumbleforge\r\n"), std::string::npos);
}

TEST(PublicIp, RefusesEveryAnswerThatIsNotAGlobalIpv4AddressOrNotA200) {
  // 7 address bytes plus 100 blanks make 107, so the cut at 64 falls in the padding and the
  // address survives. With 70 blanks in front, the first 64 bytes hold nothing but padding.
  const std::string padded_tail(100, ' ');
  const std::string padded_head(70, ' ');
  struct Case {
    EchoStandIn::Reply reply;
    std::optional<std::string> expected;
  };
  // Beyond the length cases, this covers a failed status with a good body, carrier-grade NAT and
  // private ranges, IPv6, two addresses at once, an invalid byte and an embedded NUL. The NUL case
  // gives its length, 7 + 1 + 4 = 12, because a plain literal would stop at the NUL and look
  // valid.
  const std::vector<Case> cases = {
      {{200, "8.8.4.4"}, "8.8.4.4"},
      {{200, "8.8.4.4" + padded_tail}, "8.8.4.4"},     // cut at 64 bytes, then trimmed
      {{200, padded_head + "8.8.4.4"}, std::nullopt},  // the address lies past the 64 bytes read
      {{500, "8.8.4.4"}, std::nullopt},
      {{200, "100.64.1.1"}, std::nullopt},
      {{200, "192.168.1.20"}, std::nullopt},
      {{200, "2001:4860:4860::8888"}, std::nullopt},
      {{200, "8.8.4.4 8.8.8.8"}, std::nullopt},
      {{200, "8.8.4.\xff"}, std::nullopt},
      {{200, std::string("8.8.4.4\0junk", 12)}, std::nullopt},
      {{200, ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EchoStandIn echo({{"/", c.reply}});
    EXPECT_EQ(public_ip(2.0, {echo.url("/")}), c.expected) << c.reply.status << " " << c.reply.body;
  }
}

TEST(PublicIp, NoAnsweringServiceGivesNone) {
  EchoStandIn echo({});
  // A closed port, a 404, a malformed URL and plain HTTP to a host off this machine.
  const int closed = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = net_check_loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int port = bound_port(fd);
    ::close(fd);
    return port;
  }();
  EXPECT_EQ(public_ip(2.0, {"http://127.0.0.1:" + std::to_string(closed) + "/", echo.url("/absent"),
                            "not a url", "http://192.0.2.1/"}),
            std::nullopt);
  // One request in total: the /absent path reached the service, was answered with 404 and was not
  // tried again.
  EXPECT_EQ(echo.requests().size(), 1u);
}

// Receives one datagram on loop-back and answers it with fixed bytes (or not at all).
class QueryStandIn {
 public:
  // The socket is bound before the thread starts, so a datagram sent straight after construction
  // waits in its buffer and is not lost.
  explicit QueryStandIn(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = net_check_loopback(0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread ends by itself after one datagram or the 3-second wait, so no stop flag is needed
  // and the join is bounded.
  ~QueryStandIn() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The request as received; valid after the probe returned.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  // Handles a single datagram. The poll limit covers a probe that never sends anything, which
  // would otherwise block the destructor for good.
  void serve() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 3000) <= 0) return;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Keeps the sender's address, as UDP has no connection and the reply must be addressed to the
    // probe's own port.
    const auto got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return;
    {
      // The request is stored before the reply is sent, so a probe that has received its reply can
      // rely on request() being filled.
      std::lock_guard lock(mutex_);
      request_.assign(buffer, static_cast<std::size_t>(got));
    }
    // No reply text means silence, which makes the probe run into its time-out.
    if (reply_)
      ::sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
  }

  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

TEST(A2sProbe, CountsOnlyAReplyBeginningWithFourFfBytes) {
  using namespace std::string_literals;
  struct Case {
    std::optional<std::string> reply;
    double timeout;
    bool expected;
  };
  // The s suffix builds strings of known length, so the bytes after an embedded \x00 are kept.
  // Four FF bytes alone are enough for success, whereas three, or a zero in fourth place, are not.
  // The silent case uses a short 0.03-second limit to keep the test quick.
  const std::vector<Case> cases = {
      {"\xFF\xFF\xFF\xFF\x41\x01\x02\x03\x04"s, 1.5, true},     // challenge reply
      {"\xFF\xFF\xFF\xFF\x49\x11Tumbleforge\x00"s, 1.5, true},  // info reply
      {"\xFF\xFF\xFF\xFF"s, 1.5, true},
      {"\xFF\xFF\xFF\x00\x41\x01\x02\x03\x04"s, 1.5, false},
      {"\xFF\xFF\xFF"s, 1.5, false},
      {"HELLO"s, 1.5, false},
      {std::nullopt, 0.03, false},  // silence past the time-out
  };
  const std::string expected_request(reinterpret_cast<const char*>(A2S_INFO.data()), A2S_INFO.size());
  for (const Case& c : cases) {
    QueryStandIn server(c.reply);
    EXPECT_EQ(a2s_probe("127.0.0.1", server.port(), c.timeout), c.expected) << c.reply.value_or("(silent)");
    // Checked for the failing cases too: whatever the reply, the probe must have sent the complete
    // query.
    EXPECT_EQ(server.request(), expected_request);
  }
}

// A host name is not a numeric address, and 0 and 70000 lie outside the usable ports 1 to 65535.
// These give false instead of an exception.
TEST(A2sProbe, UnusableTargetsGiveFalse) {
  EXPECT_FALSE(a2s_probe("router", 27015, 0.01));
  EXPECT_FALSE(a2s_probe("", 27015, 0.01));
  EXPECT_FALSE(a2s_probe("127.0.0.1", 0, 0.01));
  EXPECT_FALSE(a2s_probe("127.0.0.1", 70000, 0.01));
}

TEST(A2sProbe, RequestIsTheTwentyFiveByteInfoQuery) {
  const std::string request(reinterpret_cast<const char*>(A2S_INFO.data()), A2S_INFO.size());
  // Four FF bytes and the 20 characters of text make 24. The protocol's closing NUL is added
  // separately as the 25th, since the explicit length leaves the literal's own terminator out.
  EXPECT_EQ(request, std::string("\xFF\xFF\xFF\xFF"
                                 "TSource Engine Query",
                                 24) +
                         '\0');
}

// The result is the address this computer would use towards the target, which for a loop-back
// target is loop-back itself. A target that is not an address gives no value.
TEST(LocalIp, LoopbackTargetAndBadTargets) {
  EXPECT_EQ(local_ip("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(local_ip("not an address"), std::nullopt);
  EXPECT_EQ(local_ip(""), std::nullopt);
}

// "private" here means not reachable from the internet, so it also covers loop-back, link-local,
// documentation and broadcast addresses. Carrier-grade NAT has its own kind because port
// forwarding cannot help there.
TEST(Classify, AddressKinds) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"100.64.0.1", "cgnat"},
      {"100.127.255.254", "cgnat"},
      {"100.128.0.1", "public"},
      {"100.63.255.255", "public"},
      {"192.168.1.1", "private"},
      {"10.1.2.3", "private"},
      {"127.0.0.1", "private"},
      {"169.254.3.4", "private"},
      {"172.31.0.1", "private"},
      {"172.32.0.1", "public"},
      {"203.0.113.7", "private"},
      {"0.0.0.0", "private"},
      {"255.255.255.255", "private"},
      {"192.0.0.8", "private"},
      {"192.0.0.9", "public"},
      {"8.8.8.8", "public"},
      {"::1", "private"},
      {"fe80::1", "private"},
      {"fd00::5", "private"},
      {"2001:db8::1", "private"},
      {"2606:4700::1111", "public"},
      {"", "unknown"},
      {std::nullopt, "unknown"},
      {"router", "unknown"},
      {std::string("1.2.3.4\0", 8), "unknown"},
      {"1.2.3", "unknown"},
      {"1.2.3.4 ", "unknown"},
      {"01.2.3.4", "unknown"},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(classify(address), kind) << address.value_or("(none)");
}

// Joins level and text into one string, so that a single comparison covers both and a failure
// prints readably.
std::vector<std::string> finding_texts(const std::vector<Finding>& findings) {
  std::vector<std::string> texts;
  for (const Finding& f : findings) texts.push_back(f.level + " " + f.text);
  return texts;
}

// Sets the port and the server state and leaves the other optional facts empty. A test then adds
// the one fact it is about, and an extra finding can be traced to it.
AssessInput check_of(int port, bool running = false, std::optional<bool> local_answer = std::nullopt) {
  AssessInput input;
  input.port = port;
  input.server_running = running;
  input.local_answer = local_answer;
  return input;
}

// These three findings form the frame: addresses first, server state second, final advice last.
// Lines for optional facts go between the second and third, which is why later tests look at index
// 2.
TEST(Assess, StoppedServerWithNothingKnownGivesExactlyThreeFindings) {
  const auto findings = assess(check_of(32887));
  EXPECT_EQ(findings, (std::vector<Finding>{
                          {"info", "This computer: unknown  |  Public address: unknown"},
                          {"warn", "Start the server first: the checks below need it answering."},
                          {"info",
                           "Final test: ask a friend outside your network to join your public "
                           "address:32887. No website can reliably test a UDP game port."},
                      }));
}

TEST(Assess, ServerLine) {
  EXPECT_EQ(assess(check_of(27015, true, true))[1],
            (Finding{"ok", "The server answers on UDP 27015 on this computer."}));
  EXPECT_EQ(
      assess(check_of(27015, true, false))[1],
      (Finding{"bad", "The server does not answer on UDP 27015 locally yet (still starting, or blocked)."}));
}

// The router line needs both addresses, so it is left out when either is unknown.
TEST(Assess, RouterLine) {
  struct Case {
    std::optional<std::string> router;
    std::optional<std::string> pub;
    std::optional<std::string> line;
  };
  const auto cgnat_line = [](const std::string& router) {
    return "bad Your router's outside address (" + router +
           ") is not your public address: your provider uses carrier-grade NAT, so port forwarding cannot "
           "reach "
           "you. Use Steam P2P, or ask your provider for a public IPv4 address.";
  };
  // A shared or private outside address is reported as carrier-grade NAT. A public one that
  // differs from what the internet sees hints at a second router, and equal addresses are good
  // news.
  const std::vector<Case> cases = {
      {"100.72.1.2", "8.8.4.4", cgnat_line("100.72.1.2")},
      {"192.168.0.2", "8.8.4.4", cgnat_line("192.168.0.2")},
      {"9.9.9.9", "8.8.4.4",
       "warn Router reports 9.9.9.9 but the internet sees 8.8.4.4; there may be a second router in front of "
       "this "
       "one."},
      {"8.8.4.4", "8.8.4.4", "ok Your router has the public address directly (no carrier-grade NAT)."},
      {"100.72.1.2", std::nullopt, std::nullopt},
      {std::nullopt, "8.8.4.4", std::nullopt},
  };
  for (const Case& c : cases) {
    AssessInput input = check_of(1);
    input.public_address = c.pub;
    input.router_external = c.router;
    const auto texts = finding_texts(assess(input));
    // Four findings with a router line and three without. Asserting the count first keeps the
    // index below in range.
    ASSERT_EQ(texts.size(), c.line ? 4u : 3u) << c.router.value_or("-") << " " << c.pub.value_or("-");
    if (c.line) {
      EXPECT_EQ(texts[2], *c.line);
    }
  }
}

TEST(Assess, ForwardingLine) {
  AssessInput input = check_of(1);
  // On failure the error text is shown as given, so it has to name the method itself. On success
  // the method and the ports are put together by assess.
  input.forwarding = ForwardResult{false, "NAT-PMP", {}, "NAT-PMP: default gateway not found"};
  EXPECT_EQ(assess(input)[2],
            (Finding{"warn", "Automatic forwarding failed: NAT-PMP: default gateway not found"}));
  input.forwarding = ForwardResult{true, "UPnP", {32887, 32888}, ""};
  EXPECT_EQ(assess(input)[2], (Finding{"ok", "Automatic forwarding is active (UPnP: UDP 32887, 32888)."}));
}

// With all facts known there are six lines, and their order is part of what is checked: addresses,
// server, router, forwarding, loop-back, final advice.
TEST(Assess, LoopbackLineAndFullOrder) {
  AssessInput everything = check_of(32887, true, true);
  everything.lan_ip = "192.168.1.5";
  everything.public_address = "8.8.4.4";
  everything.router_external = "8.8.4.4";
  everything.forwarding = ForwardResult{true, "NAT-PMP", {32887}, ""};
  everything.hairpin_answer = true;
  EXPECT_EQ(
      finding_texts(assess(everything)),
      (std::vector<std::string>{
          "info This computer: 192.168.1.5  |  Public address: 8.8.4.4",
          "ok The server answers on UDP 32887 on this computer.",
          "ok Your router has the public address directly (no carrier-grade NAT).",
          "ok Automatic forwarding is active (NAT-PMP: UDP 32887).",
          "ok The server answered through your public address 8.8.4.4:32887. The router forwards the port; "
          "an "
          "outside firewall at your provider could still block it.",
          "info Final test: ask a friend outside your network to join 8.8.4.4:32887. No website can reliably "
          "test a UDP game port.",
      }));

  AssessInput unanswered = everything;
  unanswered.hairpin_answer = false;
  // Index 4 because router and forwarding lines still precede it. The level is "info", not "bad",
  // as many routers fail this probe even when the port is open.
  EXPECT_EQ(assess(unanswered)[4],
            (Finding{"info",
                     "No answer through 8.8.4.4:32887. Many routers cannot loop back to their own address, "
                     "so this does not prove the port is closed."}));
  // Without the router and forwarding facts their two lines vanish and the loop-back line moves
  // from index 4 to 2. With no public address known, its text falls back to the words "the public
  // address".
  unanswered.public_address.reset();
  unanswered.router_external.reset();
  unanswered.forwarding.reset();
  EXPECT_EQ(
      assess(unanswered)[2].text,
      "No answer through the public address:32887. Many routers cannot loop back to their own address, so "
      "this does not prove the port is closed.");
  // Without a local answer an unanswered loop-back probe says nothing.
  unanswered.local_answer = false;
  // Just the frame is left. If the server does not answer locally, a failed probe through the
  // router would say nothing about the router.
  EXPECT_EQ(assess(unanswered).size(), 3u);
}

}  // namespace
}  // namespace tf::host
