/*
 * Serves scripted HTTP replies from one background thread. The constructor binds a loopback port
 * and starts serve(), which waits on the listener and on a wake pipe and hands each accepted
 * connection to answer(). That parses one request, records it, looks its path up in the scripted
 * replies and writes the response. The reply table and the request log are shared with the test's
 * thread under one mutex, so replies can be changed while the stub runs. The destructor wakes the
 * thread and joins it before closing the descriptors it polls.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tf::test {

namespace {

// Bounds that keep a confused client from holding the stub forever.
constexpr size_t HTTP_STUB_REQUEST_LIMIT = 1 << 20;
// Applies to each wait for the socket, not to a whole request: a client that keeps sending a
// little at a time may take longer in total.
constexpr int HTTP_STUB_IO_TIMEOUT_MS = 2000;

const char* http_stub_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string http_stub_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// For "  a b " the first kept index is 2 and the last 4, so 4 + 1 - 2 = 3 characters remain: "a
// b". Text of blanks alone gives an empty string.
std::string http_stub_trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// Reads more bytes into `data`; false on end, error or time-out.
bool http_stub_read_more(int fd, std::string& data) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, HTTP_STUB_IO_TIMEOUT_MS) <= 0) return false;
  char buffer[8192];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  data.append(buffer, static_cast<size_t>(got));
  // The limit counts what `data` holds, so head and body are measured separately when answer()
  // passes a different string for each.
  return data.size() <= HTTP_STUB_REQUEST_LIMIT;
}

void http_stub_send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, HTTP_STUB_IO_TIMEOUT_MS) <= 0) return;
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client that
    // hung up into an error return; otherwise SIGPIPE could end the test process.
    const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    sent += static_cast<size_t>(put);
  }
}

}  // namespace

HttpStub::HttpStub() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("HttpStub: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname() below overwrites `address` with the port
  // chosen.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("HttpStub: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // The byte is seen only between connections, so a request being answered finishes, or times out,
  // before the join returns.
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpStub::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStub::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void HttpStub::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase(path);
}

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the path exactly as sent: "/a?x=1" does not count as a hit on "/a".
size_t HttpStub::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Request& request : requests_) n += request.path == path ? 1 : 0;
  return n;
}

void HttpStub::serve() {
  while (true) {
    pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                     {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over clients still waiting to be accepted.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void HttpStub::answer(int client) {
  std::string data;
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!http_stub_read_more(client, data)) return;
  }
  Request request;
  const std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t first_space = request_line.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search finds nothing either; both cases
  // are refused below, closing the connection with no reply and no record.
  const size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  request.method = request_line.substr(0, first_space);
  request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
  // `line_end` is the break before the next header line. The head was cut before its blank line,
  // so the last header has no break: the search gives npos, the rest of the head is taken and the
  // loop ends.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // A header sent twice keeps its last value.
      request.headers[http_stub_lower(line.substr(0, colon))] = http_stub_trim(line.substr(colon + 1));
    }
  }
  // Reading the head may already have pulled in the start of the body; the 4 skips the blank
  // line's "\r\n\r\n".
  request.body = data.substr(head_end + 4);
  if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const size_t wanted = std::min<size_t>(std::stoul(it->second), HTTP_STUB_REQUEST_LIMIT);
    // A body that stops short is still recorded and answered with what arrived.
    while (request.body.size() < wanted) {
      if (!http_stub_read_more(client, request.body)) break;
    }
  }

  Reply reply{.status = 404, .body = "not found\n", .content_type = "text/plain", .headers = {}};
  {
    // Recording and lookup share one lock, and the reply is copied out, so a slow client never
    // holds up set() or requests() during the send.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (const auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
  }
  std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + http_stub_reason(reply.status) + "\r\n";
  response += "Content-Type: " + reply.content_type + "\r\n";
  response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  response += "Connection: close\r\n";
  for (const std::string& header : reply.headers) response += header + "\r\n";
  response += "\r\n";
  // HEAD still gets the Content-Length of the body it is not sent.
  if (request.method != "HEAD") response += reply.body;
  http_stub_send_all(client, response);
  ::shutdown(client, SHUT_WR);
}

}  // namespace tf::test
