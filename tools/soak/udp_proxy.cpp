// tf_udpproxy: a UDP relay that spoils traffic the way a poor link does.
//
//   tf_udpproxy --listen PORT --target PORT [--host H] [--loss PCT] [--delay MS]
//               [--jitter MS] [--reorder PCT] [--seconds S] [--seed N]
//
// Clients send to 127.0.0.1:PORT; each client address gets its own upstream
// socket to the target, so the server sees one peer per client. Every
// datagram, in both directions, is dropped with probability --loss, else held
// for --delay plus up to --jitter milliseconds; --reorder of them are held one
// extra delay so that later datagrams overtake them. Runs until --seconds
// pass or SIGINT/SIGTERM, then prints what it did.

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Bounds that keep a runaway sender from growing the relay without limit.
constexpr std::size_t MAX_CLIENTS = 1024;
// Counted in datagrams over both directions together; hold() discards new arrivals once this many
// are waiting.
constexpr std::size_t MAX_HELD = 200000;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so a receive never cuts a datagram
// short.
constexpr std::size_t MAX_DATAGRAM = 65536;

// A signal handler may write this type safely in the C++ sense; the loop in run() reads it on
// every pass.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::uint16_t target_port = 0;
  double loss = 0.0;     // 0..1
  double reorder = 0.0;  // 0..1
  double delay_ms = 0.0;
  double jitter_ms = 0.0;
  double seconds = 60.0;
  std::uint64_t seed = 1;
};

// Accepts the text only if all of it is a number that fits T. For a 16-bit port, "70000" is out of
// range and "-1" is not a number, so both give nothing.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> bounded(std::string_view text, double lo, double hi) {
  const auto value = number<double>(text);
  // Written as a negated range test because from_chars accepts "nan": every comparison with NaN is
  // false, so this form rejects it where `value < lo || value > hi` would let it through.
  if (!value || !(*value >= lo && *value <= hi)) return std::nullopt;
  return value;
}

// Arguments are taken in pairs of name and value, hence the step of two. On failure `error` holds
// the reason and no options are returned.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    const std::string_view value = argv[i + 1];
    std::optional<double> parsed;
    if (arg == "--host") {
      options.host = std::string(value);
      continue;
    }
    if (arg == "--listen" || arg == "--target") {
      const auto port = number<std::uint16_t>(value);
      // Refusing port 0 here lets 0 mean "not given" in the check after the loop.
      if (!port || *port == 0) {
        error = "bad " + std::string(arg);
        return std::nullopt;
      }
      (arg == "--listen" ? options.listen_port : options.target_port) = *port;
      continue;
    }
    if (arg == "--seed") {
      const auto seed = number<std::uint64_t>(value);
      if (!seed) {
        error = "bad --seed";
        return std::nullopt;
      }
      options.seed = *seed;
      continue;
    }
    // Each branch parses into `parsed` as part of its condition, so "--loss 150" fails its own
    // branch, matches no other name and ends in the error branch. Percentages are stored as
    // fractions: "--loss 5" becomes 0.05.
    if (arg == "--loss" && (parsed = bounded(value, 0, 100))) {
      options.loss = *parsed / 100.0;
    } else if (arg == "--reorder" && (parsed = bounded(value, 0, 100))) {
      options.reorder = *parsed / 100.0;
    } else if (arg == "--delay" && (parsed = bounded(value, 0, 10000))) {
      options.delay_ms = *parsed;
    } else if (arg == "--jitter" && (parsed = bounded(value, 0, 10000))) {
      options.jitter_ms = *parsed;
    } else if (arg == "--seconds" && (parsed = bounded(value, 0.001, 7 * 24 * 3600.0))) {
      options.seconds = *parsed;
    } else {
      error = "bad or unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (options.listen_port == 0 || options.target_port == 0) {
    error = "--listen and --target are required";
    return std::nullopt;
  }
  return options;
}

// Takes a dotted IPv4 address and does no name lookup. The port is converted to network byte order
// here, so callers pass it in host order.
sockaddr_in address(const std::string& host, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &out.sin_addr);
  return out;
}

std::uint64_t key_of(const sockaddr_in& from) {
  return (static_cast<std::uint64_t>(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port);
}

// One datagram waiting for its release time. It owns a copy of the payload because the receive
// buffer is reused, but it only borrows the socket, which the Proxy closes.
struct Held {
  Clock::time_point due;
  std::uint64_t order;  // keeps equal due times in arrival order
  int socket;
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
  bool upstream;  // towards the server, through the client's own connected socket
  // Used through std::greater, this turns the priority queue into one with the earliest due time
  // on top. With equal due times, order 7 leaves before order 8.
  bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
};

// `received` counts whatever reaches hold(), including datagrams then dropped. Overflow drops are
// counted apart, and datagrams still held at the end or whose send failed appear in no other
// counter, so `sent` can be lower than `received` minus `dropped`.
struct Direction {
  long long received = 0;
  long long dropped = 0;
  long long reordered = 0;
  long long sent = 0;
};

// A single-threaded relay: datagrams read from either side go through hold() into one time-ordered
// queue, and release_due() sends them on. It owns the listening socket and one upstream socket per
// client, all closed by the destructor. open() must succeed before run().
class Proxy {
 public:
  explicit Proxy(const Options& options) : options_(options), random_(options.seed) {}
  ~Proxy() {
    for (const auto& [key, client] : clients_) ::close(client.upstream);
    if (listen_ >= 0) ::close(listen_);
  }

  // The same host is used for listening and for the target. If bind fails, the socket stays in
  // `listen_` and the destructor closes it.
  bool open(std::string& error) {
    listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const sockaddr_in local = address(options_.host, options_.listen_port);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = fmt::format("cannot listen on {}:{}: {}", options_.host, options_.listen_port,
                          std::strerror(errno));
      return false;
    }
    target_ = address(options_.host, options_.target_port);
    return true;
  }

  // Returns when the time is up or a signal has arrived; datagrams still held then are not sent.
  void run() {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options_.seconds));
    std::vector<pollfd> fds;
    std::vector<std::uint8_t> buffer(MAX_DATAGRAM);
    while (!stop_requested && Clock::now() < end) {
      // Rebuilt on every pass because reading from clients can add upstream sockets; a new one is
      // polled from the next pass on. Each revents starts at 0, so a poll interrupted by a signal
      // shows nothing as ready.
      fds.clear();
      fds.push_back({listen_, POLLIN, 0});
      for (const auto& [key, client] : clients_) fds.push_back({client.upstream, POLLIN, 0});
      ::poll(fds.data(), fds.size(), poll_timeout_ms());
      if (fds[0].revents & POLLIN) read_from_clients(buffer);
      // Index 0 is the listening socket. The descriptors here stay valid because no client's
      // socket is closed while the loop runs.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) read_from_server(fds[i].fd, buffer);
      }
      release_due();
    }
  }

  void print_summary() const {
    const auto line = [](const char* name, const Direction& d) {
      fmt::print("proxy {} received={} dropped={} reordered={} sent={}\n", name, d.received, d.dropped,
                 d.reordered, d.sent);
    };
    line("upstream", upstream_);
    line("downstream", downstream_);
    fmt::print("proxy clients={} refused_clients={} overflow_drops={}\n", clients_.size(), refused_clients_,
               overflow_drops_);
  }

 private:
  struct Client {
    sockaddr_in from;
    int upstream;
  };

  // At most 5 ms, so the stop flag and the end time are noticed without traffic. Fractions are cut
  // off: 3.9 ms left waits 3, and under 1 ms waits 0, so the loop spins briefly rather than
  // releasing late. An overdue datagram gives a negative wait, clamped to 0.
  int poll_timeout_ms() const {
    if (held_.empty()) return 5;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().due - Clock::now());
    return static_cast<int>(std::clamp<long long>(wait.count(), 0, 5));
  }

  void read_from_clients(std::vector<std::uint8_t>& buffer) {
    // A bounded batch per wake, so one side cannot starve the other.
    for (int n = 0; n < 256; ++n) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          ::recvfrom(listen_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // The socket is non-blocking, so a negative result normally means it is drained. An empty
      // datagram gives 0 and is still relayed.
      if (got < 0) return;
      const Client* client = client_for(from);
      if (client == nullptr) continue;
      hold(upstream_, client->upstream, target_, buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Finds the client that owns this descriptor. Replies leave through `listen_`, so the client
  // sees them come from the port it sent to.
  void read_from_server(int upstream, std::vector<std::uint8_t>& buffer) {
    const auto found = std::find_if(clients_.begin(), clients_.end(), [upstream](const auto& entry) {
      return entry.second.upstream == upstream;
    });
    if (found == clients_.end()) return;
    for (int n = 0; n < 256; ++n) {
      const ssize_t got = ::recv(upstream, buffer.data(), buffer.size(), 0);
      if (got < 0) return;
      hold(downstream_, listen_, found->second.from, buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Finds the client's entry or creates it on its first datagram. Entries are never removed, and
  // map nodes do not move on insertion, so the pointer stays good. Null means the datagram is
  // discarded before hold() counts it; after a socket failure the next datagram tries again.
  const Client* client_for(const sockaddr_in& from) {
    const std::uint64_t key = key_of(from);
    if (const auto found = clients_.find(key); found != clients_.end()) return &found->second;
    if (clients_.size() >= MAX_CLIENTS) {
      // Goes up once per datagram turned away, so one address sending ten adds ten.
      ++refused_clients_;
      return nullptr;
    }
    const int upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (upstream < 0) return nullptr;
    // Each client reaches the server from a loopback address of its own, as
    // real players would, so the server's per-address limits see players.
    const std::size_t n = clients_.size();
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127U << 24) | ((1U + static_cast<std::uint32_t>(n / 254)) << 8) |
                                   (1U + static_cast<std::uint32_t>(n % 254)));
    if (::bind(upstream, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ::close(upstream);
      return nullptr;
    }
    // Connecting limits receives to datagrams from the target and lets release_due() use plain
    // send().
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      ::close(upstream);
      return nullptr;
    }
    return &clients_.emplace(key, Client{from, upstream}).first->second;
  }

  // Decides a datagram's fate in a fixed order: random loss, then the queue limit, then its delay.
  // `direction` must be `upstream_` or `downstream_` itself, because its address decides below
  // which way the datagram is sent.
  void hold(Direction& direction, int socket, const sockaddr_in& to, const std::uint8_t* data,
            std::size_t size) {
    ++direction.received;
    if (chance(options_.loss)) {
      ++direction.dropped;
      return;
    }
    if (held_.size() >= MAX_HELD) {
      ++overflow_drops_;
      return;
    }
    // With a delay of 50, a jitter of 20 and a draw of 0.5 this gives 60 ms; a reordered datagram
    // gets another 50, so 110. With no delay set, reordering still adds 5 ms. Jitter alone can
    // also make datagrams overtake each other.
    double delay_ms = options_.delay_ms + options_.jitter_ms * unit_(random_);
    if (chance(options_.reorder)) {
      // Held past the datagrams that follow it within the next few milliseconds.
      delay_ms += std::max(options_.delay_ms, 5.0);
      ++direction.reordered;
    }
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(delay_ms));
    held_.push(Held{due, next_order_++, socket, to, std::vector<std::uint8_t>(data, data + size),
                    &direction == &upstream_});
  }

  void release_due() {
    const Clock::time_point now = Clock::now();
    while (!held_.empty() && held_.top().due <= now) {
      // A reference into the queue, valid only until the pop below.
      const Held& top = held_.top();
      const ssize_t sent = top.upstream ? ::send(top.socket, top.bytes.data(), top.bytes.size(), 0)
                                        : ::sendto(top.socket, top.bytes.data(), top.bytes.size(), 0,
                                                   reinterpret_cast<const sockaddr*>(&top.to), sizeof top.to);
      // A failed send is not retried: the datagram is popped all the same and just not counted as
      // sent.
      if (sent >= 0) ++(top.upstream ? upstream_ : downstream_).sent;
      held_.pop();
    }
  }

  // A probability of 0 draws no random number, so which options are set changes the sequence a
  // given seed produces. Draws lie in [0, 1), so a probability of 1 always hits.
  bool chance(double probability) { return probability > 0.0 && unit_(random_) < probability; }

  Options options_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  // -1 means not opened yet, which the destructor checks before closing.
  int listen_ = -1;
  sockaddr_in target_{};
  std::map<std::uint64_t, Client> clients_;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::uint64_t next_order_ = 0;
  Direction upstream_;
  Direction downstream_;
  long long refused_clients_ = 0;
  long long overflow_drops_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> options = parse_options(argc, argv, error);
  if (!options) {
    fmt::print(stderr, "tf_udpproxy: {}\n", error);
    fmt::print(stderr,
               "usage: tf_udpproxy --listen PORT --target PORT [--host H] [--loss PCT] [--delay MS] "
               "[--jitter MS] [--reorder PCT] [--seconds S] [--seed N]\n");
    return 2;
  }
  // Installed before the sockets open, so a signal during start-up ends run() at its first check
  // and the summary is still printed.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  Proxy proxy(*options);
  if (!proxy.open(error)) {
    fmt::print(stderr, "tf_udpproxy: {}\n", error);
    return 1;
  }
  proxy.run();
  proxy.print_summary();
  return 0;
}
