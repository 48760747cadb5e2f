/*
 * Runs a small router on one background thread that a test can script and question. The
 * constructor binds the UDP sockets and the HTTP listener, reads back their ports and starts the
 * thread; serve() then waits on them and hands a ready socket to its answer function, one request
 * at a time. Requests, scripts and mapping tables sit behind one mutex, which the test's setters
 * and getters take too. SOAP calls pass from answer_http to soap_reply, which locks for itself and
 * so must be called unlocked. The destructor wakes the thread through a pipe and joins it before
 * closing the descriptors.
 */
#include "support/router_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace tf::test {

namespace {

// Bounds each wait for more of an HTTP request, not the request as a whole; meanwhile the one
// thread answers nobody else.
constexpr int STANDIN_IO_TIMEOUT_MS = 2000;
// 1048576 bytes, tested before a read, so the last read may carry the data past it by less than
// one buffer.
constexpr size_t STANDIN_REQUEST_LIMIT = 1 << 20;

// The caller owns the returned descriptor. Port 0 lets the kernel choose, and standin_port_of then
// tells which it took.
int standin_bind_udp(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("router stand-in: socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    throw std::runtime_error("router stand-in: bind " + address + ": " + std::strerror(errno));
  }
  return fd;
}

int standin_port_of(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void standin_replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The description goes into the XML as it is, so it must already be valid XML text.
std::string standin_soap_fault(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// `inner` is ready-made XML. The response element is the action's name with "Response" added, as
// in AddPortMappingResponse, and its namespace stays the same whatever service type the
// description names.
std::string standin_soap_ok(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner +
         "</u:" + action + "Response></s:Body></s:Envelope>";
}

}  // namespace

RouterStandIn::RouterStandIn() : RouterStandIn(Options{}) {}

RouterStandIn::RouterStandIn(Options options) : options_(std::move(options)) {
  description_ = default_description();
  // The placeholder stays in the stored reply because the HTTP port is not known yet; answer_ssdp
  // fills it in when sending.
  ssdp_replies_ = {
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: {location}\r\n\r\n"};
  ssdp_fd_ = standin_bind_udp(options_.bind_address, options_.ssdp_port);
  if (options_.multicast_interface) {
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, options_.multicast_interface->c_str(), &group.imr_interface);
    if (::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      throw std::runtime_error(std::string("router stand-in: multicast: ") + std::strerror(errno));
    }
  }
  natpmp_fd_ = standin_bind_udp(options_.bind_address, options_.natpmp_port);
  if (options_.bind_address.starts_with("127.")) spoof_fd_ = standin_bind_udp("127.0.0.2", 0);
  http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, options_.bind_address.c_str(), &at.sin_addr);
  if (::bind(http_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(http_fd_, 16) != 0) {
    throw std::runtime_error("router stand-in: http listen");
  }
  // Read back because an option of 0 leaves the choice to the kernel. The ports are set before the
  // thread starts and not changed afterwards, so their getters need no lock.
  ssdp_port_ = standin_port_of(ssdp_fd_);
  natpmp_port_ = standin_port_of(natpmp_fd_);
  http_port_ = standin_port_of(http_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("router stand-in: pipe");
  // Comes last: the thread uses the sockets, the pipe and the ports without a lock, so they must
  // be complete by now.
  thread_ = std::thread([this] { serve(); });
}

// The byte makes wake_[0] readable, which ends serve(). Joining first keeps a descriptor from
// being closed while the thread still uses it; an answer in progress is finished before that.
RouterStandIn::~RouterStandIn() {
  const char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : {ssdp_fd_, natpmp_fd_, spoof_fd_, http_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RouterStandIn::url(const std::string& path) const {
  return "http://" + options_.advertised_address + ":" + std::to_string(http_port_) + path;
}

std::string RouterStandIn::default_description(const std::string& service_type,
                                               const std::string& control_url) {
  return "<?xml version=\"1.0\"?><root "
         "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></"
         "specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
         "</deviceType><friendlyName>Stand-in router</friendlyName><deviceList><device><deviceType>"
         "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
         "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
         service_type + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" +
         control_url +
         "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
         "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

void RouterStandIn::set_ssdp_replies(std::vector<std::string> replies) {
  std::lock_guard lock(mutex_);
  ssdp_replies_ = std::move(replies);
}
std::vector<std::string> RouterStandIn::ssdp_requests() const {
  std::lock_guard lock(mutex_);
  return ssdp_requests_;
}
void RouterStandIn::set_description(std::string xml) {
  std::lock_guard lock(mutex_);
  description_ = std::move(xml);
}
// Queues `times` copies of the error behind those already waiting for the action. With `times` 2
// the next two calls fail and the third is handled normally; 0 queues nothing.
void RouterStandIn::fail_next(const std::string& action, int code, const std::string& description,
                              int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) faults_[action].emplace_back(code, description);
}
std::vector<RouterStandIn::SoapCall> RouterStandIn::soap_calls() const {
  std::lock_guard lock(mutex_);
  return soap_calls_;
}
std::map<int, int> RouterStandIn::upnp_table() const {
  std::lock_guard lock(mutex_);
  return upnp_table_;
}
size_t RouterStandIn::http_requests() const {
  std::lock_guard lock(mutex_);
  return http_requests_;
}
// Replaces what is left of an earlier script instead of adding to it.
void RouterStandIn::script_natpmp(std::vector<std::string> replies) {
  std::lock_guard lock(mutex_);
  natpmp_script_.assign(replies.begin(), replies.end());
}
void RouterStandIn::set_natpmp_spoof(bool spoof) {
  std::lock_guard lock(mutex_);
  natpmp_spoof_ = spoof;
}
// Counts for grants made from now on; entries already in the table keep the lifetime they were
// given.
void RouterStandIn::set_natpmp_lifetime(std::uint32_t seconds) {
  std::lock_guard lock(mutex_);
  natpmp_lifetime_ = seconds;
}
std::vector<std::string> RouterStandIn::natpmp_requests() const {
  std::lock_guard lock(mutex_);
  return natpmp_requests_;
}
std::map<int, std::uint32_t> RouterStandIn::natpmp_table() const {
  std::lock_guard lock(mutex_);
  return natpmp_table_;
}

// Waits without a time limit, so the wake pipe is the way to end it from outside.
void RouterStandIn::serve() {
  for (;;) {
    pollfd items[4] = {
        {wake_[0], POLLIN, 0}, {ssdp_fd_, POLLIN, 0}, {natpmp_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}};
    if (::poll(items, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the sockets, so that shutting down does not wait for requests that are also
    // ready.
    if (items[0].revents != 0) return;
    if (items[1].revents != 0) answer_ssdp();
    if (items[2].revents != 0) answer_natpmp();
    if (items[3].revents != 0) {
      const int client = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        answer_http(client);
        ::close(client);
      }
    }
  }
}

// Any datagram is recorded and answered, whatever it asks for; a test judges the request through
// ssdp_requests().
void RouterStandIn::answer_ssdp() {
  char buffer[4096];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n =
      ::recvfrom(ssdp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n <= 0) return;
  // Copied under the lock and sent after it, so a test calling a setter does not wait for the
  // sending.
  std::vector<std::string> replies;
  {
    std::lock_guard lock(mutex_);
    ssdp_requests_.emplace_back(buffer, static_cast<size_t>(n));
    replies = ssdp_replies_;
  }
  for (std::string reply : replies) {
    standin_replace(reply, "{location}", description_url());
    ::sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// Records the request, then answers from the script if one is left, or else as a router granting
// the mapping. A request that is neither scripted nor a mapping request of the one kind handled
// here gets no answer.
void RouterStandIn::answer_natpmp() {
  unsigned char buffer[64];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n =
      ::recvfrom(natpmp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n <= 0) return;
  std::string reply;
  bool spoof = false;
  {
    std::lock_guard lock(mutex_);
    natpmp_requests_.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    spoof = natpmp_spoof_;
    if (!natpmp_script_.empty()) {
      reply = natpmp_script_.front();
      natpmp_script_.pop_front();
      // The empty entry has been used up by now, so the client's next attempt meets the next
      // entry. The forged answer is left out too.
      if (reply.empty()) return;
    } else if (n >= 12 && buffer[0] == 0 && buffer[1] == 1) {
      // Ports come high byte first: bytes 0x6D 0x38 give 109 * 256 + 56 = 27960.
      const int port = buffer[4] << 8 | buffer[5];
      // The top byte is widened to unsigned before its shift by 24, since a value of 128 or more
      // would not fit a signed int. Bytes 0, 0, 0x1C, 0x20 give 7200.
      const std::uint32_t asked =
          static_cast<std::uint32_t>(buffer[8]) << 24 | buffer[9] << 16 | buffer[10] << 8 | buffer[11];
      // An asked lifetime of 0 deletes the mapping and is answered with external port 0 and
      // lifetime 0. Any other value is granted the configured lifetime, not the one asked for, on
      // the same external port as the internal one.
      const std::uint32_t granted = asked == 0 ? 0 : natpmp_lifetime_;
      const int external = asked == 0 ? 0 : port;
      if (asked == 0) {
        // Deleting a port that is not in the table changes nothing and gets the same answer.
        natpmp_table_.erase(port);
      } else {
        natpmp_table_[port] = granted;
      }
      // In order: version, the request's opcode plus 128, a result code of 0, four bytes of router
      // uptime, internal port, external port and lifetime, high bytes first.
      const unsigned char answer[16] = {0,
                                        129,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        1,
                                        static_cast<unsigned char>(port >> 8),
                                        static_cast<unsigned char>(port),
                                        static_cast<unsigned char>(external >> 8),
                                        static_cast<unsigned char>(external),
                                        static_cast<unsigned char>(granted >> 24),
                                        static_cast<unsigned char>(granted >> 16),
                                        static_cast<unsigned char>(granted >> 8),
                                        static_cast<unsigned char>(granted)};
      reply.assign(reinterpret_cast<const char*>(answer), sizeof answer);
    } else {
      return;
    }
  }
  if (spoof && spoof_fd_ >= 0) {
    // A stranger's answer granting a different port; the client must not take it.
    std::string forged = reply;
    // Overwrites the external port with 0x7F7F, which is 32639. A scripted reply shorter than 12
    // bytes is sent from the other address unchanged.
    if (forged.size() >= 12) forged[10] = forged[11] = '\x7f';
    ::sendto(spoof_fd_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
  ::sendto(natpmp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
}

// Sets `status` on every path. The mutex is not recursive, so the caller must not hold it.
std::string RouterStandIn::soap_reply(const std::string& action, const std::string& body, int& status) {
  SoapCall call{action, {}};
  // Takes the plain New... elements without attributes, with their text up to the next tag; when a
  // name comes twice the later value wins.
  static const std::regex argument(R"(<(New[A-Za-z]+)>([^<]*)</New[A-Za-z]+>)");
  for (std::sregex_iterator it(body.begin(), body.end(), argument), end; it != end; ++it) {
    call.arguments[(*it)[1].str()] = (*it)[2].str();
  }
  std::lock_guard lock(mutex_);
  // Recorded before the faults are looked at, so soap_calls() lists failed calls as well.
  soap_calls_.push_back(call);
  // A scripted fault is returned before the tables are touched: a failed AddPortMapping leaves no
  // mapping behind.
  if (auto fault = faults_.find(action); fault != faults_.end() && !fault->second.empty()) {
    // Copied out by value, because pop_front destroys the entry.
    const auto [code, text] = fault->second.front();
    fault->second.pop_front();
    status = 500;
    return standin_soap_fault(code, text);
  }
  status = 200;
  // A missing argument reads as an empty string and so as port 0. The entry this lookup may add
  // goes into the local call, not into the one already recorded.
  const int port = std::atoi(call.arguments["NewExternalPort"].c_str());
  if (action == "AddPortMapping") {
    upnp_table_[port] = std::atoi(call.arguments["NewLeaseDuration"].c_str());
    return standin_soap_ok(action, "");
  }
  if (action == "DeletePortMapping") {
    if (upnp_table_.erase(port) == 0) {
      status = 500;
      return standin_soap_fault(714, "NoSuchEntryInArray");
    }
    return standin_soap_ok(action, "");
  }
  if (action == "GetExternalIPAddress") {
    return standin_soap_ok(action, "<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>");
  }
  status = 500;
  return standin_soap_fault(401, "Invalid Action");
}

// Reads one request and sends one reply; the caller closes the connection. A client that stalls,
// closes early or sends no complete head gets no reply.
void RouterStandIn::answer_http(int client) {
  std::string data;
  char buffer[8192];
  size_t body_at = std::string::npos;
  size_t content_length = 0;
  while (data.size() < STANDIN_REQUEST_LIMIT) {
    // With the head's blank line at offset 196 the body starts at 200, and a content length of 50
    // ends the reading at 250 bytes.
    if (body_at != std::string::npos && data.size() >= body_at + content_length) break;
    pollfd item{client, POLLIN, 0};
    if (::poll(&item, 1, STANDIN_IO_TIMEOUT_MS) <= 0) return;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    if (body_at == std::string::npos) {
      // Searches from the start of the data, since the blank line may be split between two reads.
      const size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      static const std::regex length_header(R"(\r\n[Cc]ontent-[Ll]ength:\s*(\d+))");
      std::smatch match;
      const std::string head = data.substr(0, end);
      // Without the header the length stays 0, and reading stops as soon as the head is complete.
      if (std::regex_search(head, match, length_header)) content_length = std::stoul(match[1].str());
    }
  }
  if (body_at == std::string::npos) return;
  const std::string head = data.substr(0, body_at);
  const std::string body = data.substr(body_at);
  // Takes what lies between the first two spaces: in "GET /rootDesc.xml HTTP/1.1" they are at 3
  // and 17, so 13 characters from offset 4.
  const std::string path =
      head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  int status = 404;
  std::string reply_body = "not found";
  {
    std::lock_guard lock(mutex_);
    ++http_requests_;
    if (head.starts_with("GET ") && path == "/rootDesc.xml") {
      status = 200;
      reply_body = description_;
    }
  }
  // The path of a POST is not compared, so a description may name any control URL. The action is
  // the part after '#' in the quoted header; without that header the 404 stands.
  if (head.starts_with("POST ")) {
    static const std::regex soap_action(R"re(SOAPAction:\s*"[^#"]*#([A-Za-z]+)")re", std::regex::icase);
    std::smatch match;
    if (std::regex_search(head, match, soap_action)) reply_body = soap_reply(match[1].str(), body, status);
  }
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
  size_t sent = 0;
  while (sent < reply.size()) {
    // May take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that has gone
    // into an error here instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace tf::test
