/*
 * Opens, renews and removes UDP port mappings on the local router, trying UPnP first and NAT-PMP
 * when that fails. On the UPnP path a multicast search yields description URLs, a description
 * yields the control URL, and SOAP calls posted there add or delete mappings. The NAT-PMP path
 * sends small datagrams to the default gateway taken from the route table. PortForwarder joins the
 * two and remembers which one worked, for which ports and when to renew. Its operation mutex is
 * held through a whole open, renew or close, while the record mutex covers just a copy or swap, so
 * state queries do not wait for the router.
 */
#include "host/port_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <system_error>

#include "base/file_streams.h"

namespace tf::host {

namespace {

using PfClock = std::chrono::steady_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 0x7F.
std::string pf_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument, so the argument's buffer must outlive it. Text made of blanks
// alone gives an empty view.
std::string_view pf_trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Closes a socket descriptor when it goes.
class PfSocket {
 public:
  // Takes ownership of the descriptor. A negative one from a failed socket call is accepted, so
  // the caller can wrap first and test get() afterwards.
  explicit PfSocket(int fd) : fd_(fd) {}
  ~PfSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by the second time the number might belong
  // to another open file.
  PfSocket(const PfSocket&) = delete;
  PfSocket& operator=(const PfSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Accepts dotted decimal only and looks up no names, so "localhost" gives none. The copy supplies
// the terminating zero that inet_pton needs and a string_view does not promise.
std::optional<in_addr> pf_ipv4(std::string_view text) {
  in_addr address{};
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// INET_ADDRSTRLEN has room for the longest dotted address, 15 characters, and its zero.
std::string pf_ipv4_text(const in_addr& address) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

// The address is already in network byte order and is copied as it is; only the port needs htons.
// The port is cut to 16 bits, so callers must pass one in range.
sockaddr_in pf_endpoint(const in_addr& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = address;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return out;
}

// Milliseconds left until the deadline, at least 0.
int pf_left_ms(PfClock::time_point deadline) {
  // A passed deadline gives 0, which makes poll return at once, whereas a negative number would
  // make it wait without limit. The upper bound of 60 seconds keeps the value within an int.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PfClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for the socket to become ready; false on time-out.
bool pf_wait(int fd, short events, PfClock::time_point deadline) {
  // The time left is worked out again on each turn, so a signal that interrupts poll does not
  // lengthen the wait.
  for (;;) {
    pollfd item{fd, events, 0};
    const int ready = ::poll(&item, 1, pf_left_ms(deadline));
    // Error and hang-up conditions also count as ready; the socket call that follows is the one
    // that reports them.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw HttpError(std::strerror(errno));
  }
}

// Going through a duration of double keeps fractions, so 1.5 means 1500 ms. The steady clock is
// unaffected by changes to the system time.
PfClock::time_point pf_deadline(double seconds) {
  return PfClock::now() +
         std::chrono::duration_cast<PfClock::duration>(std::chrono::duration<double>(seconds));
}

// Resolves "." and ".." in a path by keeping a stack of segments: "/a/b/../c" pushes a and b, pops
// b, pushes c and gives "/a/c". The query must be split off beforehand.
std::string pf_remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const bool absolute = path.starts_with("/");
  if (absolute) start = 1;
  bool trailing = false;
  // The comparison includes the end position so that a final slash yields one last empty segment;
  // "/a/" is split into "a" and "" and joins back to "/a/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    trailing = false;
    if (segment == "..") {
      // A ".." with nothing left to remove is ignored, so a path cannot climb above its root.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else {
      out.emplace_back(segment);
    }
    start = end + 1;
  }
  std::string joined = absolute ? "/" : "";
  joined += fmt::format("{}", fmt::join(out, "/"));
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
  // "/a/".
  if (trailing && !joined.ends_with("/")) joined += "/";
  return joined;
}

// True when a letter followed by letters, digits, "+", "-" or "." runs up to the first colon.
// "/a:b" fails on its first character, so a colon inside a path does not look like a scheme.
bool pf_has_scheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (std::isalpha(static_cast<unsigned char>(reference[0])) == 0) return false;
  return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// Cuts the namespace prefix, "u:service" to "service". Documents choose their own prefixes, so
// elements are compared by local name.
std::string_view pf_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Every element in document order, without recursion.
template <class Visit>
void pf_each_element(const pugi::xml_node& root, Visit visit) {
  // Pending nodes sit in this vector, so a deeply nested document uses heap memory instead of call
  // stack.
  std::vector<pugi::xml_node> stack = {root};
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    if (node.type() == pugi::node_element) visit(node);
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element || child.type() == pugi::node_document)
        children.push_back(child);
    }
    // The children are pushed in reverse because the last one pushed is visited first, which
    // restores document order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// Joins the text and CDATA pieces directly under the node; text inside child elements is left out.
std::string pf_node_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return std::string(pf_trim(text));
}

// Throws XmlParseError when the text does not parse. pugixml works on its own copy of the buffer
// here, so `text` need not outlive the document.
void pf_load_xml(pugi::xml_document& doc, std::string_view text) {
  // No DTD handling: only the five predefined entities and character references are read.
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!parsed) throw XmlParseError(fmt::format("{} at byte {}", parsed.description(), parsed.offset));
}

// These three replacements are enough for text between tags. Quotes are left alone, so the result
// is not suited to attribute values.
std::string pf_xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool pf_local_address(const in_addr& address) {
  const std::uint32_t ip = ntohl(address.s_addr);
  const auto in = [ip](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
         in(0x7F000000, 8);
}

std::string pf_ports_text(const std::vector<int>& ports) {
  return fmt::format("{}", fmt::join(ports, ", "));
}

// Reads until the deadline, the peer closes, or `enough` says the reply is complete.
std::string pf_read_reply(int fd, PfClock::time_point deadline, std::size_t cap,
                          const std::function<bool(const std::string&)>& enough) {
  std::string data;
  char buffer[16384];
  // `enough` sees all data gathered so far and is asked before each read, so a reply that is
  // already complete causes no further wait.
  while (data.size() < cap && !enough(data)) {
    // A time-out throws and drops what was read, unlike a close by the peer, which returns it.
    if (!pf_wait(fd, POLLIN, deadline)) throw HttpError("timed out");
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, cap - data.size()), 0);
    if (n < 0) {
      // On a non-blocking socket recv can find nothing even after poll reported data; the loop
      // then waits again under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      throw HttpError(std::strerror(errno));
    }
    // The peer closed. The caller gets what arrived and has to judge whether it is complete.
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Joins the chunks of a chunked body, up to `limit` bytes. For "4\r\nWiki\r\n0\r\n\r\n" the size
// line gives 4, "Wiki" is appended, the position moves to 9, and the size 0 there ends the body.
// Input that stops early gives the part that arrived.
std::string pf_decode_chunked(std::string_view raw, std::size_t limit) {
  std::string body;
  std::size_t at = 0;
  while (at < raw.size() && body.size() < limit) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    std::size_t size = 0;
    const std::string_view size_text = raw.substr(at, line_end - at);
    std::size_t i = 0;
    // Stops at the first character that is not a hex digit, which also skips a chunk extension
    // after ";".
    for (; i < size_text.size() && std::isxdigit(static_cast<unsigned char>(size_text[i])) != 0; ++i) {
      // Tested before the multiplication, so `size` stays near 2^44 at most and cannot wrap
      // around.
      if (size > (std::size_t{1} << 40)) throw HttpError("malformed chunked reply");
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(size_text[i])));
      size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == 0) throw HttpError("malformed chunked reply");
    if (size == 0) break;
    at = line_end + 2;
    // The last chunk may be cut short, so no more is taken than `raw` still holds.
    body.append(raw.substr(at, std::min(size, raw.size() - at)));
    // The extra 2 steps over the line break that follows the chunk's data.
    at += size + 2;
  }
  // The loop checks the limit between chunks, so the last one appended can overshoot it.
  if (body.size() > limit) body.resize(limit);
  return body;
}

// The blank line that ends the headers must begin no later than this offset in the reply.
constexpr std::size_t PF_MAX_HEADER_BYTES = 16384;

}  // namespace

// Codes without a text of their own come back as the plain number.
std::string natpmp_result_text(int code) {
  switch (code) {
    case 1:
      return "unsupported version";
    case 2:
      return "not authorized / refused";
    case 3:
      return "network failure";
    case 4:
      return "out of resources";
    case 5:
      return "unsupported opcode";
    default:
      return std::to_string(code);
  }
}

// ---- URLs and HTTP ----

std::string HttpUrl::authority() const {
  const int default_port = scheme == "https" ? 443 : 80;
  return port == default_port ? host : fmt::format("{}:{}", host, port);
}

std::string HttpUrl::text() const {
  return fmt::format("{}://{}{}", scheme, authority(), path);
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HttpUrl url;
  url.scheme = pf_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  url.port = url.scheme == "https" ? 443 : 80;
  std::string_view host = authority;
  // An authority with a bracket, such as an IPv6 literal, is not split and stays whole as the
  // host, which pf_ipv4 later rejects.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port_text = authority.substr(colon + 1);
    // A colon with nothing after it keeps the scheme's default port.
    if (!port_text.empty()) {
      // Five digits at most keep std::stoi from overflowing; a number such as 99999 passes here
      // and fails the range test below.
      if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
          })) {
        return std::nullopt;
      }
      url.port = std::stoi(std::string(port_text));
      if (url.port < 1 || url.port > 65535) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  // Blanks, control characters and non-ASCII bytes refuse the URL, which keeps the Host header
  // built from this name on one line.
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  }
  url.host = pf_lower(host);
  url.path = path.empty() ? "/" : std::string(path);
  if (url.path.starts_with("?")) url.path = "/" + url.path;
  return url;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  // A reference with its own scheme is returned unchanged and may name another host, so discover
  // compares host and port afterwards.
  if (pf_has_scheme(reference)) return std::string(reference);
  const std::optional<HttpUrl> parsed = parse_http_url(base);
  if (!parsed) return std::string(reference);
  // "//host/path" takes only the scheme from the base.
  if (reference.starts_with("//")) return parsed->scheme + ":" + std::string(reference);
  if (const std::size_t hash = reference.find('#'); hash != std::string_view::npos) {
    reference = reference.substr(0, hash);
  }
  const std::string origin = fmt::format("{}://{}", parsed->scheme, parsed->authority());
  const std::string_view base_path = std::string_view(parsed->path).substr(0, parsed->path.find('?'));
  if (reference.empty()) return parsed->text();
  // A reference that is just a query replaces the base's query and keeps its path.
  if (reference.starts_with("?")) return origin + std::string(base_path) + std::string(reference);
  const std::size_t query_at = reference.find('?');
  const std::string_view ref_path = reference.substr(0, query_at);
  // The query is set aside first so that dots and slashes in it are not treated as path segments.
  const std::string query = query_at == std::string_view::npos ? "" : std::string(reference.substr(query_at));
  std::string merged;
  if (ref_path.starts_with("/")) {
    merged = std::string(ref_path);
  } else {
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref_path);
  }
  return origin + pf_remove_dot_segments(merged) + query;
}

// Performs one plain HTTP exchange with a numeric IPv4 address. It resolves no names and follows
// no redirects; trouble with the URL, the connection or the reply's form is thrown as HttpError,
// while an error status is returned as an ordinary response.
HttpResponse http_request(const HttpRequest& request) {
  const std::optional<HttpUrl> url = parse_http_url(request.url);
  if (!url || url->scheme != "http") throw HttpError(fmt::format("not an http URL: {}", request.url));
  const std::optional<in_addr> address = pf_ipv4(url->host);
  if (!address) throw HttpError(fmt::format("not an IPv4 address: {}", url->host));
  // One deadline covers connecting, sending and reading together, so a slow peer cannot use the
  // full time-out for each step.
  const PfClock::time_point deadline = pf_deadline(request.timeout_seconds);

  // A non-blocking socket lets connect return at once, so the wait for it can be bounded by the
  // deadline.
  PfSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) throw HttpError(std::strerror(errno));
  const sockaddr_in peer = pf_endpoint(*address, url->port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) throw HttpError(std::strerror(errno));
    if (!pf_wait(sock.get(), POLLOUT, deadline)) throw HttpError("timed out");
    // Becoming writable only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw HttpError(std::strerror(error));
  }

  std::string message =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Tumbleforge-Server\r\nConnection: close\r\n",
                  request.method, url->path, url->authority());
  for (const auto& [name, value] : request.headers) message += fmt::format("{}: {}\r\n", name, value);
  // A POST states its length even when the body is empty, as Content-Length: 0, so the receiver
  // does not wait for one.
  if (!request.body.empty() || request.method == "POST") {
    message += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  message += "\r\n";
  message += request.body;
  std::size_t sent = 0;
  while (sent < message.size()) {
    if (!pf_wait(sock.get(), POLLOUT, deadline)) throw HttpError("timed out");
    // May accept only part of the message, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error code instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(sock.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw HttpError(std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  // Reads until the blank line after the headers. The same read can already bring in the start of
  // the body, which is picked up from `head` further down.
  std::string head =
      pf_read_reply(sock.get(), deadline, PF_MAX_HEADER_BYTES + request.body_limit,
                    [](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; });
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head_end == std::string::npos || head_end > PF_MAX_HEADER_BYTES)
    throw HttpError("malformed HTTP reply");
  HttpResponse response;
  // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so a usable line has at least 12
  // characters. The reason after it may be empty.
  const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) throw HttpError("malformed HTTP reply");
  const std::string_view code = status_line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    throw HttpError("malformed HTTP reply");
  }
  response.status = std::stoi(std::string(code));
  response.reason = std::string(pf_trim(status_line.substr(12)));

  std::optional<std::size_t> content_length;
  bool chunked = false;
  std::size_t line_at = head.find("\r\n") + 2;
  while (line_at < head_end) {
    // This search succeeds for each header, because the last one is ended by the first half of the
    // blank line at `head_end`.
    const std::size_t line_end = head.find("\r\n", line_at);
    const std::string_view line = std::string_view(head).substr(line_at, line_end - line_at);
    line_at = line_end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = pf_lower(pf_trim(line.substr(0, colon)));
    const std::string_view value = pf_trim(line.substr(colon + 1));
    if (name == "content-length") {
      // Twelve digits at most fit std::stoull, so an absurd length is rejected instead of
      // overflowing.
      if (value.empty() || value.size() > 12 || !std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
          })) {
        throw HttpError("malformed HTTP reply");
      }
      content_length = static_cast<std::size_t>(std::stoull(std::string(value)));
    } else if (name == "transfer-encoding" && pf_lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  std::string raw = head.substr(head_end + 4);
  // Chunk headers take a little room beyond the body itself.
  const std::size_t cap = chunked ? request.body_limit + request.body_limit / 8 + 4096 : request.body_limit;
  // With chunked coding a Content-Length is disregarded, since the chunk framing makes the raw
  // data longer than the body. Otherwise the smaller of the stated length and the limit is read.
  const std::size_t wanted = content_length && !chunked ? std::min(*content_length, cap) : cap;
  // With a stated length this second read stops as soon as that many bytes are in. A peer that
  // closes sooner leaves a shorter body, which is not treated as an error.
  if (raw.size() < wanted) {
    // The request asked the router to close the connection, which ends a reply without a length.
    raw += pf_read_reply(sock.get(), deadline, wanted - raw.size(), [](const std::string&) { return false; });
  }
  response.body =
      chunked ? pf_decode_chunked(raw, request.body_limit) : raw.substr(0, std::min(raw.size(), wanted));
  return response;
}

// ---- SSDP and the description ----

std::string ssdp_request(std::string_view target) {
  // MX: 2 lets devices spread their answers over two seconds, so the search window has to be long
  // enough for late ones.
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n", SSDP_ADDRESS,
      SSDP_PORT, target);
}

// Returns the first LOCATION value that is a plain http URL, exactly as sent apart from the
// trimming. Header names are matched without regard to case, and an https or malformed value is
// passed over.
std::optional<std::string> parse_ssdp_location(std::string_view reply) {
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find("\r\n", start);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || pf_lower(pf_trim(line.substr(0, colon))) != "location") continue;
    const std::string_view value = pf_trim(line.substr(colon + 1));
    const std::optional<HttpUrl> url = parse_http_url(value);
    if (url && url->scheme == "http" && !url->host.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool location_matches_sender(std::string_view location, std::string_view sender) {
  const std::optional<HttpUrl> url = parse_http_url(location);
  if (!url || url->scheme != "http") return false;
  const std::optional<in_addr> host = pf_ipv4(url->host);
  const std::optional<in_addr> from = pf_ipv4(sender);
  return host && from && host->s_addr == from->s_addr && pf_local_address(*from);
}

// Sends one search per target and collects matching description URLs until the window closes. An
// empty result means that no acceptable answer came; failing to set up or send throws.
std::vector<std::string> ssdp_search(const SsdpOptions& options) {
  PfSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // The option value is an unsigned char, and 2 keeps the multicast within a couple of router
  // hops.
  const unsigned char ttl = 2;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  const std::optional<in_addr> group = pf_ipv4(options.address);
  if (!group) throw std::system_error(EINVAL, std::generic_category(), "SSDP address");
  const sockaddr_in target = pf_endpoint(*group, options.port);
  // The searches leave from one socket, so the answers to all of them arrive on it within a single
  // window.
  for (const std::string_view search : SSDP_TARGETS) {
    const std::string request = ssdp_request(search);
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) < 0) {
      throw std::system_error(errno, std::generic_category(), "SSDP search");
    }
  }
  std::vector<std::string> locations;
  const PfClock::time_point deadline = pf_deadline(options.window_seconds);
  char buffer[4096];
  while (PfClock::now() < deadline) {
    pollfd item{sock.get(), POLLIN, 0};
    // Waits in slices of 1 to 400 ms. The lower bound matters in the last fraction of a
    // millisecond, where the time left rounds down to 0 and the loop would otherwise spin.
    const int ready = ::poll(&item, 1, std::min(400, std::max(1, pf_left_ms(deadline))));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // A poll failure ends the search but keeps the locations found so far.
      break;
    }
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        ::recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    const std::optional<std::string> location =
        parse_ssdp_location(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!location || !location_matches_sender(*location, pf_ipv4_text(from.sin_addr))) continue;
    // One router can answer several targets with the same URL. It is kept once, at its first
    // position, which is also the order in which discover tries it.
    if (std::find(locations.begin(), locations.end(), *location) == locations.end())
      locations.push_back(*location);
  }
  return locations;
}

// Empty when the location does not parse; lan_ip_for then falls back to the general LAN address.
std::string Gateway::host() const {
  const std::optional<HttpUrl> url = parse_http_url(location);
  return url ? url->host : std::string();
}

// Finds the control URL of a port-mapping service in a device description. Gives none when no
// wanted service has a control URL, and throws when the XML is malformed.
std::optional<Gateway> parse_device_description(std::string_view document, std::string_view location) {
  pugi::xml_document doc;
  pf_load_xml(doc, document);
  std::string base(location);
  std::vector<std::map<std::string, std::string>> services;
  pf_each_element(doc, [&](const pugi::xml_node& node) {
    const std::string_view name = pf_local_name(node.name());
    // A non-empty URLBase replaces the description's own address as the base. URLs are resolved
    // after the walk, so it counts wherever it stands in the document.
    if (name == "URLBase") {
      std::string text = pf_node_text(node);
      if (!text.empty()) base = std::move(text);
    } else if (name == "service") {
      // Holds the service's direct children by local name, for example serviceType and controlURL.
      std::map<std::string, std::string> fields;
      for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element)
          fields[std::string(pf_local_name(child.name()))] = pf_node_text(child);
      }
      services.push_back(std::move(fields));
    }
  });
  // The outer loop runs over the wanted types, so their order decides between several services,
  // not the order in the document.
  for (const std::string_view wanted : WAN_SERVICES) {
    for (const auto& fields : services) {
      const auto type = fields.find("serviceType");
      const auto control = fields.find("controlURL");
      if (type == fields.end() || type->second != wanted || control == fields.end() ||
          control->second.empty()) {
        continue;
      }
      return Gateway{std::string(location), resolve_url(base, control->second), std::string(wanted)};
    }
  }
  return std::nullopt;
}

// Builds the XML body of one action call. Arguments keep the caller's order, which UPnP fixes for
// each action. Values are escaped, but action and argument names are not and must be valid element
// names.
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{} xmlns:u=\"{}\">",
      action, service_type);
  for (const auto& [name, value] : arguments)
    body += fmt::format("<{0}>{1}</{0}>", name, pf_xml_escape(value));
  body += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return body;
}

// Flattens a reply into a map from element name to text, using leaf elements only. It therefore
// finds NewExternalIPAddress in a result and errorCode in a fault without knowing how deep either
// lies. When a name repeats, the last one stays.
std::map<std::string, std::string> parse_soap_response(std::string_view reply) {
  pugi::xml_document doc;
  pf_load_xml(doc, reply);
  std::map<std::string, std::string> out;
  pf_each_element(doc, [&](const pugi::xml_node& node) {
    for (const pugi::xml_node& child : node.children()) {
      // Leaves the visitor for this node only; the walk still goes on to its children.
      if (child.type() == pugi::node_element) return;
    }
    out[std::string(pf_local_name(node.name()))] = pf_node_text(node);
  });
  return out;
}

// An empty function means the built-in http_request, so `http_` can be called without a check.
UPnPClient::UPnPClient(Gateway gateway, HttpFunction http, double timeout_seconds)
    : gateway_(std::move(gateway)),
      http_(http ? std::move(http) : HttpFunction(http_request)),
      timeout_seconds_(timeout_seconds) {}

// Returns a client for the first location that offers a wanted service with an acceptable control
// URL, in the order the answers came.
UPnPClient UPnPClient::discover(const SsdpOptions& options, HttpFunction http) {
  // The function is called here before any client exists, so the default has to be filled in at
  // this point too.
  if (!http) http = http_request;
  const std::vector<std::string> locations = ssdp_search(options);
  if (locations.empty())
    throw UPnPError("No UPnP router answered. UPnP may be turned off in the router settings.");
  std::vector<std::string> problems;
  for (const std::string& location : locations) {
    try {
      HttpRequest request;
      request.url = location;
      const HttpResponse response = http(request);
      if (response.status != 200) {
        problems.push_back(fmt::format("HTTP Error {}: {}", response.status, response.reason));
        continue;
      }
      const std::optional<Gateway> gateway = parse_device_description(response.body, location);
      if (!gateway) continue;
      const std::optional<HttpUrl> where = parse_http_url(location);
      const std::optional<HttpUrl> control = parse_http_url(gateway->control_url);
      // The actions go to the device that answered, never to an address its description names.
      if (!where || !control || control->scheme != "http" || control->host != where->host ||
          control->port != where->port) {
        problems.push_back(fmt::format("the control URL {} is not on {}", gateway->control_url,
                                       where ? where->authority() : location));
        continue;
      }
      return UPnPClient(*gateway, http);
    } catch (const std::exception& error) {
      // One device with a broken reply does not stop the others from being tried.
      problems.emplace_back(error.what());
    }
  }
  // Only the first recorded problem is shown. A description that merely lacks the service records
  // none and leads to the plain message.
  throw UPnPError(
      problems.empty()
          ? std::string("A UPnP device answered but offers no port-mapping service.")
          : fmt::format("A UPnP device answered but offers no port-mapping service ({})", problems.front()));
}

// Posts one action and returns the reply's fields. Failed transport, a refusal by the router and
// an unreadable reply all surface as UPnPError, so callers need to catch just that type.
std::map<std::string, std::string> UPnPClient::call(std::string_view action,
                                                    const Arguments& arguments) const {
  HttpRequest request;
  request.method = "POST";
  request.url = gateway_.control_url;
  request.timeout_seconds = timeout_seconds_;
  request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                     {"SOAPAction", fmt::format("\"{}#{}\"", gateway_.service_type, action)}};
  request.body = soap_envelope(gateway_.service_type, action, arguments);
  HttpResponse response;
  try {
    response = http_(request);
  } catch (const std::exception& error) {
    throw UPnPError(fmt::format("router did not answer {}: {}", action, error.what()));
  }
  // A refusal normally carries a SOAP fault, whose code and description go into the message.
  // add_mapping searches that text for "725", so changes to the wording must keep the code in it.
  if (response.status >= 300) {
    std::map<std::string, std::string> fields;
    try {
      fields = parse_soap_response(response.body);
    } catch (const std::exception&) {
      // The body is not XML, for example an HTML error page; the HTTP status and reason are used
      // in the message instead.
      fields.clear();
    }
    const auto code = fields.find("errorCode");
    const auto text = fields.find("errorDescription");
    std::string message = fmt::format("router refused {}: {} {}", action,
                                      code != fields.end() ? code->second : std::to_string(response.status),
                                      text != fields.end() ? text->second : response.reason);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t')) message.pop_back();
    throw UPnPError(message);
  }
  try {
    return parse_soap_response(response.body);
  } catch (const std::exception& error) {
    throw UPnPError(fmt::format("router did not answer {}: {}", action, error.what()));
  }
}

// The text is passed on as the router sent it, without a check that it is an address. None means
// that the field was absent or empty; a failed call throws.
std::optional<std::string> UPnPClient::external_ip() const {
  const auto fields = call("GetExternalIPAddress");
  const auto found = fields.find("NewExternalIPAddress");
  if (found == fields.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Maps the same port number outside and inside. The empty NewRemoteHost lets senders from any
// address through, and a lease of 0 asks for a mapping without an end.
void UPnPClient::send_add(int port, std::string_view internal_client, std::string_view protocol,
                          std::string_view description, int lease) const {
  call("AddPortMapping", {{"NewRemoteHost", ""},
                          {"NewExternalPort", std::to_string(port)},
                          {"NewProtocol", std::string(protocol)},
                          {"NewInternalPort", std::to_string(port)},
                          {"NewInternalClient", std::string(internal_client)},
                          {"NewEnabled", "1"},
                          {"NewPortMappingDescription", std::string(description)},
                          {"NewLeaseDuration", std::to_string(lease)}});
}

// Returns the lease in seconds that was asked for and accepted, or 0 when the router took the
// mapping only as a permanent one.
int UPnPClient::add_mapping(int port, std::string_view internal_client, std::string_view protocol,
                            std::string_view description) const {
  try {
    send_add(port, internal_client, protocol, description, UPNP_LEASE_SECONDS);
    return UPNP_LEASE_SECONDS;
  } catch (const UPnPError& first) {
    const std::string_view message = first.what();
    // Error 725 means that the router supports permanent leases only. Other refusals are passed
    // on, since a different lease would not help.
    if (message.find("725") == std::string_view::npos &&
        message.find("OnlyPermanentLeases") == std::string_view::npos) {
      throw;
    }
    try {
      send_add(port, internal_client, protocol, description, 0);
      return 0;
    } catch (const UPnPError&) {
      // When the second attempt fails as well, the first refusal is the one reported.
      throw first;
    }
  }
}

// The router identifies a mapping by remote host, outside port and protocol, so these must match
// what send_add sent.
void UPnPClient::delete_mapping(int port, std::string_view protocol) const {
  call("DeletePortMapping", {{"NewRemoteHost", ""},
                             {"NewExternalPort", std::to_string(port)},
                             {"NewProtocol", std::string(protocol)}});
}

// ---- NAT-PMP ----

std::array<std::uint8_t, 12> natpmp_request(int port, int lifetime) {
  const auto p = static_cast<std::uint16_t>(port);
  // A lifetime of 0 asks the router to delete the mapping, and such a request carries 0 as the
  // outside port.
  const std::uint16_t external = lifetime == 0 ? 0 : p;
  const auto life = static_cast<std::uint32_t>(std::max(0, lifetime));
  // Version 0, opcode 1 (map UDP), two reserved bytes, the inside port, the wanted outside port
  // and the lifetime, high byte first. Port 27015 is 0x6987 and goes out as 0x69, 0x87; a lifetime
  // of 3600 goes out as 0x00, 0x00, 0x0E, 0x10.
  return {0,
          1,
          0,
          0,
          static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p),
          static_cast<std::uint8_t>(external >> 8),
          static_cast<std::uint8_t>(external),
          static_cast<std::uint8_t>(life >> 24),
          static_cast<std::uint8_t>(life >> 16),
          static_cast<std::uint8_t>(life >> 8),
          static_cast<std::uint8_t>(life)};
}

// Decodes the router's answer to a mapping request and throws for a short, foreign or refusing
// one. Bytes past the first 16 are ignored.
NatPmpReply natpmp_parse(std::string_view reply) {
  if (reply.size() < 16) throw NatPmpError("short NAT-PMP answer");
  const auto* b = reinterpret_cast<const std::uint8_t*>(reply.data());
  const auto u16 = [b](std::size_t at) { return static_cast<int>(b[at] << 8 | b[at + 1]); };
  // An answer carries the request's opcode plus 128, so 129 belongs to opcode 1.
  if (b[0] != 0 || b[1] != 129) throw NatPmpError("unexpected NAT-PMP answer");
  const int result = u16(2);
  if (result != 0) throw NatPmpError(fmt::format("router refused: {}", natpmp_result_text(result)));
  NatPmpReply out;
  out.internal_port = u16(8);
  out.external_port = u16(10);
  // Each byte is widened to unsigned 32 bits before the shift, because a plain int would have its
  // sign bit hit by a top byte of 128 or more.
  out.lifetime = static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                 static_cast<std::uint32_t>(b[14]) << 8 | static_cast<std::uint32_t>(b[15]);
  return out;
}

// Asks the gateway for a mapping, or for its removal when `lifetime` is 0, and returns the outside
// port and lifetime the router granted. Both may differ from what was asked, so the caller has to
// look at them.
std::pair<int, std::uint32_t> natpmp_map(const std::string& gateway, int port, int lifetime,
                                         const NatPmpOptions& options) {
  const std::optional<in_addr> address = pf_ipv4(gateway);
  if (!address) throw NatPmpError(fmt::format("NAT-PMP failed: not an IPv4 address: {}", gateway));
  PfSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw NatPmpError(fmt::format("NAT-PMP failed: {}", std::strerror(errno)));
  const sockaddr_in target = pf_endpoint(*address, options.port);
  const std::array<std::uint8_t, 12> request = natpmp_request(port, lifetime);
  double timeout = options.first_timeout_seconds;
  // The wait doubles with each attempt: starting from 0.25 s, three attempts wait 0.25, 0.5 and 1
  // s.
  for (int attempt = 0; attempt < options.attempts; ++attempt, timeout *= 2) {
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) < 0) {
      throw NatPmpError(fmt::format("NAT-PMP failed: {}", std::strerror(errno)));
    }
    const PfClock::time_point deadline = pf_deadline(timeout);
    // Keeps listening until this attempt's deadline, so a stray datagram does not use the attempt
    // up.
    for (;;) {
      pollfd item{sock.get(), POLLIN, 0};
      const int ready = ::poll(&item, 1, pf_left_ms(deadline));
      if (ready == 0) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw NatPmpError(fmt::format("NAT-PMP failed: {}", std::strerror(errno)));
      }
      char buffer[64];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          ::recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // A refusal from the gateway's port (ICMP unreachable) is silence for this attempt.
        if (errno == ECONNREFUSED) break;
        throw NatPmpError(fmt::format("NAT-PMP failed: {}", std::strerror(errno)));
      }
      // Only the gateway itself may answer; anything else on the network is dropped.
      if (from.sin_addr.s_addr != address->s_addr || ntohs(from.sin_port) != options.port) continue;
      // A refusal or malformed answer from the gateway throws right here and ends the attempts;
      // only silence leads to another try.
      const NatPmpReply reply = natpmp_parse(std::string_view(buffer, static_cast<std::size_t>(n)));
      return {reply.external_port, reply.lifetime};
    }
  }
  throw NatPmpError("the router does not answer NAT-PMP");
}

// Reads the default route from a table in the format of Linux's /proc/net/route. The first line
// with destination 0 and a gateway wins; an unreadable file or a malformed number gives none.
std::optional<std::string> default_gateway(const std::filesystem::path& route_table) {
  InputFile in(route_table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the header
  for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t\r", at);
      if (start == std::string::npos) break;
      const std::size_t end = line.find_first_of(" \t\r", start);
      fields.push_back(line.substr(start, end - start));
      at = end == std::string::npos ? line.size() : end;
    }
    // The columns used are 1 for the destination, 2 for the gateway and 3 for the flags. An
    // all-zero destination marks a default route.
    if (fields.size() < 4 || fields[1] != "00000000") continue;
    try {
      std::size_t used = 0;
      const unsigned long flags = std::stoul(fields[3], &used, 16);
      // `used` tells how much of the field was read as a number; trailing characters make the
      // table untrustworthy.
      if (used != fields[3].size()) return std::nullopt;
      // Bit 2 marks a route that goes through a gateway. A default route straight onto a link has
      // no router address to offer.
      if ((flags & 2U) == 0) continue;
      const unsigned long gateway = std::stoul(fields[2], &used, 16);
      if (used != fields[2].size() || gateway > 0xFFFFFFFFUL) return std::nullopt;
      // The kernel prints the address as a number in host order, which on a little-endian machine
      // puts the first octet in the lowest byte: "0101A8C0" is read as 192, 168, 1, 1.
      return fmt::format("{}.{}.{}.{}", gateway & 0xFF, (gateway >> 8) & 0xFF, (gateway >> 16) & 0xFF,
                         (gateway >> 24) & 0xFF);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- the forwarder ----

PortForwarder::PortForwarder() : PortForwarder(Collaborators{}) {}

// Fills in only the functions the caller left empty, so each one can be replaced separately and
// the rest of the class calls them without a check.
PortForwarder::PortForwarder(Collaborators collaborators) : c_(std::move(collaborators)) {
  if (!c_.discover) c_.discover = [] { return UPnPClient::discover(); };
  if (!c_.gateway) c_.gateway = [] { return default_gateway(); };
  if (!c_.natpmp_map) {
    c_.natpmp_map = [](const std::string& gateway, int port, int lifetime) {
      return tf::host::natpmp_map(gateway, port, lifetime);
    };
  }
  if (!c_.lan_ip) c_.lan_ip = [] { return local_ip(); };
  if (!c_.route_ip) c_.route_ip = [](const std::string& host) { return local_ip(host); };
  if (!c_.now) {
    // Seconds on the steady clock. `renew_after` is on this scale, so it can be compared with
    // c_.now() but not with a time of day.
    c_.now = [] { return std::chrono::duration<double>(PfClock::now().time_since_epoch()).count(); };
  }
}

// Returns a copy, so callers can go on to slow network calls without holding the record lock.
PortForwarder::Record PortForwarder::snapshot() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// Swaps the whole record at once, so a reader sees the old state or the new one and not a mixture.
void PortForwarder::store(Record record) {
  std::lock_guard lock(record_mutex_);
  record_ = std::move(record);
}

std::string PortForwarder::method() const {
  return snapshot().method;
}
std::vector<int> PortForwarder::mapped() const {
  return snapshot().mapped;
}
std::optional<std::string> PortForwarder::natpmp_gateway() const {
  return snapshot().natpmp_gateway;
}
std::optional<double> PortForwarder::renew_after() const {
  return snapshot().renew_after;
}
std::optional<Gateway> PortForwarder::upnp_gateway() const {
  // Works on one copy, so the client tested is also the client read, even if another thread stores
  // a new record meanwhile.
  const Record record = snapshot();
  if (!record.client) return std::nullopt;
  return record.client->gateway();
}

// On a computer with several interfaces, the address on the route to the router is the one it can
// forward to. The general LAN address serves when that route gives nothing.
std::optional<std::string> PortForwarder::lan_ip_for(const std::string& host) {
  if (!host.empty()) {
    if (std::optional<std::string> address = c_.route_ip(host)) return address;
  }
  return c_.lan_ip();
}

ForwardResult PortForwarder::open(const std::vector<int>& ports) {
  std::lock_guard lock(operation_mutex_);
  return open_locked(ports);
}

// The caller must hold operation_mutex_. renew already does, which is why it calls this function
// and not open.
ForwardResult PortForwarder::open_locked(const std::vector<int>& requested) {
  std::vector<int> ports;
  for (const int port : requested) {
    // Ports out of range are dropped without a message, so {70000, 27015, 27015} ends up as just
    // 27015.
    if (port >= 1 && port <= 65535) ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  // std::unique removes neighbouring duplicates only, so the sort has to come first.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.empty()) return {false, "", {}, "No valid port to forward."};

  std::vector<std::string> notes;
  try {
    UPnPClient client = c_.discover();
    const std::optional<std::string> internal = lan_ip_for(client.gateway().host());
    if (!internal) throw UPnPError("could not find this computer's LAN address");
    // Stays empty when the router made each mapping permanent. A lease of 0 is skipped, as it
    // would otherwise win as the shortest.
    std::optional<int> shortest_lease;
    for (const int port : ports) {
      const int lease = client.add_mapping(port, *internal);
      if (lease > 0) shortest_lease = std::min(lease, shortest_lease.value_or(lease));
    }
    Record record;
    record.client = std::move(client);
    record.mapped = ports;
    record.method = "UPnP";
    // Renews at half the lease, 1800 s into one of 3600 s, which leaves time to try again. Without
    // a lease `renew_after` stays unset and renewal never falls due.
    if (shortest_lease) record.renew_after = c_.now() + *shortest_lease / 2.0;
    store(std::move(record));
    return {true, "UPnP", ports,
            fmt::format("Router forwarded UDP {} to {}.", pf_ports_text(ports), *internal)};
  } catch (const UPnPError& error) {
    // The UPnP failure is kept as a note, and control goes on to NAT-PMP below.
    notes.push_back(fmt::format("UPnP: {}", error.what()));
  }

  const std::optional<std::string> gateway = c_.gateway();
  if (!gateway) {
    notes.emplace_back("NAT-PMP: default gateway not found");
  } else {
    try {
      std::uint32_t granted = NATPMP_LIFETIME;
      for (const int port : ports) {
        const auto [external, lifetime] = c_.natpmp_map(*gateway, port, NATPMP_LIFETIME);
        if (external != port) {
          notes.push_back(fmt::format("NAT-PMP mapped {} to a different outside port ({})", port, external));
        }
        granted = lifetime;
      }
      Record record;
      // The gateway is stored so that close addresses the router that made the mapping, even if
      // the default route has changed since.
      record.natpmp_gateway = gateway;
      record.mapped = ports;
      record.method = "NAT-PMP";
      // Half the granted lifetime, 3600 s for 7200 s. The floor of 60 s keeps a tiny or zero grant
      // from making renewals run back to back.
      record.renew_after = c_.now() + std::max(60.0, granted / 2.0);
      store(std::move(record));
      return {true, "NAT-PMP", ports,
              fmt::format("Router forwarded UDP {} (NAT-PMP).", pf_ports_text(ports))};
    } catch (const NatPmpError& error) {
      notes.push_back(fmt::format("NAT-PMP: {}", error.what()));
    }
  }
  // Reached only when both methods failed; the message joins the reasons of both. The stored
  // record is not touched here.
  return {false, "", {}, fmt::format("{}", fmt::join(notes, "; "))};
}

// False when nothing is mapped and for permanent UPnP mappings, which have no renewal time.
bool PortForwarder::renew_due() const {
  const Record record = snapshot();
  return !record.method.empty() && !record.mapped.empty() && record.renew_after &&
         c_.now() >= *record.renew_after;
}

// NAT-PMP mappings are renewed on each call, due or not, while UPnP ones wait for their time. A
// caller that runs this periodically should ask renew_due first.
ForwardResult PortForwarder::renew() {
  std::lock_guard lock(operation_mutex_);
  const Record record = snapshot();
  const bool natpmp = record.method == "NAT-PMP" && record.natpmp_gateway;
  const bool upnp_due = record.method == "UPnP" && record.renew_after && c_.now() >= *record.renew_after;
  // Nothing to do counts as success and reports the current method and ports with an empty
  // message.
  if (!natpmp && !upnp_due) return {true, record.method, record.mapped, ""};
  // A renewal discovers afresh, so it may end up on the other method; a failure leaves nothing recorded.
  store(Record{});
  // The ports come from the copy taken above, since the stored record has just been cleared.
  return open_locked(record.mapped);
}

// Removes the recorded mappings by the method that made them. The result names that method and its
// ports, whether or not the router agreed.
ForwardResult PortForwarder::close() {
  std::lock_guard lock(operation_mutex_);
  const Record record = snapshot();
  std::vector<std::string> notes;
  if (record.method == "UPnP" && record.client) {
    for (const int port : record.mapped) {
      // The try block is inside the loop so that a refusal for one port does not keep the
      // remaining ones from being removed.
      try {
        record.client->delete_mapping(port);
      } catch (const UPnPError& error) {
        notes.emplace_back(error.what());
      }
    }
  } else if (record.method == "NAT-PMP" && record.natpmp_gateway) {
    for (const int port : record.mapped) {
      try {
        (void)c_.natpmp_map(*record.natpmp_gateway, port, 0);
      } catch (const NatPmpError& error) {
        notes.emplace_back(error.what());
      }
    }
  }
  // The record is cleared even after a failure, so a second close finds nothing to remove and
  // returns success.
  store(Record{});
  if (!notes.empty()) return {false, record.method, record.mapped, fmt::format("{}", fmt::join(notes, "; "))};
  // Closing with nothing mapped succeeds with an empty message.
  return {true, record.method, record.mapped, record.mapped.empty() ? "" : "Port forwarding removed."};
}

}  // namespace tf::host
