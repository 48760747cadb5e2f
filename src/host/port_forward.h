#pragma once

// Router port forwarding: UPnP Internet Gateway Device first (SSDP search,
// the device description, SOAP actions on the WAN connection service), then
// NAT-PMP when UPnP fails. A PortForwarder remembers what it mapped and how,
// removes only those mappings, and renews leases before they lapse.
//
// Only routers on this computer's own network are spoken to: a LOCATION must
// name the address the SSDP reply came from, that address must be private,
// link-local or loop-back, and the control URL must be on the same host and
// port. Nothing follows a redirect; replies are read up to MAX_XML_BYTES.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/net_check.h"

namespace tf::host {

inline constexpr std::string_view SSDP_ADDRESS = "239.255.255.250";
inline constexpr int SSDP_PORT = 1900;
inline constexpr std::array<std::string_view, 5> SSDP_TARGETS = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANPPPConnection:1"};
// In order of preference.
inline constexpr std::array<std::string_view, 3> WAN_SERVICES = {
    "urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1"};
inline constexpr std::string_view MAPPING_DESCRIPTION = "Tumbleforge Server";
inline constexpr int NATPMP_PORT = 5351;
inline constexpr int NATPMP_LIFETIME = 7200;
inline constexpr std::size_t MAX_XML_BYTES = 262'144;
// A UPnP lease: a mapping left behind by a crashed host lapses within a day.
inline constexpr int UPNP_LEASE_SECONDS = 86'400;
inline constexpr double SSDP_WINDOW_SECONDS = 2.5;
inline constexpr double UPNP_TIMEOUT_SECONDS = 4.0;
inline constexpr double NATPMP_FIRST_TIMEOUT_SECONDS = 0.25;
inline constexpr std::string_view DEFAULT_ROUTE_TABLE = "/proc/net/route";

class UPnPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NatPmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A reply that is not well-formed XML.
class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The "NAT-PMP result code" texts.
std::string natpmp_result_text(int code);

// ---- URLs and HTTP ----

struct HttpUrl {
  std::string scheme;  // lower case
  std::string host;
  int port = 80;
  std::string path;  // with the query, at least "/"

  std::string authority() const;
  std::string text() const;
};
// An absolute http or https URL; none for anything else.
std::optional<HttpUrl> parse_http_url(std::string_view text);
// A reference resolved against a base URL by the usual relative-reference rules.
std::string resolve_url(std::string_view base, std::string_view reference);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = UPNP_TIMEOUT_SECONDS;
  std::size_t body_limit = MAX_XML_BYTES;  // the rest of a longer body is not read
};
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};
// Transport trouble: refused, timed out, a malformed reply, a URL that is not http.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
using HttpFunction = std::function<HttpResponse(const HttpRequest&)>;

// A minimal HTTP/1.1 client over plain TCP: one request per connection, no
// redirects, any status returned as it is; throws HttpError.
HttpResponse http_request(const HttpRequest& request);

// ---- SSDP and the device description ----

struct SsdpOptions {
  std::string address = std::string(SSDP_ADDRESS);
  int port = SSDP_PORT;
  double window_seconds = SSDP_WINDOW_SECONDS;
};

// The six-line M-SEARCH request for one search target.
std::string ssdp_request(std::string_view target);
// The LOCATION of one reply when it is an http URL with a host; none otherwise.
std::optional<std::string> parse_ssdp_location(std::string_view reply);
// Whether a reply's LOCATION may be fetched: its host is the sender's own
// IPv4 address, and that address is private, link-local or loop-back.
bool location_matches_sender(std::string_view location, std::string_view sender);
// The description URLs of the routers that answered, in order of first
// arrival, without repeats. An error while sending throws std::system_error.
std::vector<std::string> ssdp_search(const SsdpOptions& options = {});

struct Gateway {
  std::string location;
  std::string control_url;
  std::string service_type;

  std::string host() const;
};

// The preferred WAN service of a description, or none; throws XmlParseError.
std::optional<Gateway> parse_device_description(std::string_view document, std::string_view location);

// The request body of one SOAP action.
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments);
// Every leaf element's local name to its trimmed text; throws XmlParseError.
std::map<std::string, std::string> parse_soap_response(std::string_view reply);

class UPnPClient {
 public:
  using Arguments = std::vector<std::pair<std::string, std::string>>;

  explicit UPnPClient(Gateway gateway, HttpFunction http = http_request,
                      double timeout_seconds = UPNP_TIMEOUT_SECONDS);

  // The first router that answers and offers a WAN service; throws UPnPError
  // (and std::system_error when the search cannot be sent).
  static UPnPClient discover(const SsdpOptions& options = {}, HttpFunction http = http_request);

  const Gateway& gateway() const { return gateway_; }

  std::map<std::string, std::string> call(std::string_view action, const Arguments& arguments = {}) const;
  std::optional<std::string> external_ip() const;
  // Asks for a one-day lease, and for a permanent one only when the router
  // accepts nothing else (error 725); returns the lease granted.
  int add_mapping(int port, std::string_view internal_client, std::string_view protocol = "UDP",
                  std::string_view description = MAPPING_DESCRIPTION) const;
  void delete_mapping(int port, std::string_view protocol = "UDP") const;

 private:
  void send_add(int port, std::string_view internal_client, std::string_view protocol,
                std::string_view description, int lease) const;

  Gateway gateway_;
  HttpFunction http_;
  double timeout_seconds_;
};

// ---- NAT-PMP ----

std::array<std::uint8_t, 12> natpmp_request(int port, int lifetime = NATPMP_LIFETIME);

struct NatPmpReply {
  int internal_port = 0;
  int external_port = 0;
  std::uint32_t lifetime = 0;
};
NatPmpReply natpmp_parse(std::string_view reply);

struct NatPmpOptions {
  int port = NATPMP_PORT;
  int attempts = 4;
  double first_timeout_seconds = NATPMP_FIRST_TIMEOUT_SECONDS;  // doubles after each silent attempt
};
// (external port, granted lifetime); only answers from the gateway's address
// and port count. Throws NatPmpError.
std::pair<int, std::uint32_t> natpmp_map(const std::string& gateway, int port, int lifetime = NATPMP_LIFETIME,
                                         const NatPmpOptions& options = {});

// The IPv4 default gateway of the kernel's routing table, or none.
std::optional<std::string> default_gateway(
    const std::filesystem::path& route_table = std::string(DEFAULT_ROUTE_TABLE));

// ---- the forwarder ----

class PortForwarder {
 public:
  // Every collaborator may be replaced; an empty one takes the real service.
  struct Collaborators {
    std::function<UPnPClient()> discover;
    std::function<std::optional<std::string>()> gateway;
    std::function<std::pair<int, std::uint32_t>(const std::string& gateway, int port, int lifetime)>
        natpmp_map;
    std::function<std::optional<std::string>()> lan_ip;
    // The local address toward a router host (local_ip of the host by default).
    std::function<std::optional<std::string>(const std::string& host)> route_ip;
    // Monotonic seconds.
    std::function<double()> now;
  };

  PortForwarder();
  explicit PortForwarder(Collaborators collaborators);

  // Maps the ports (1..65535, each once, ascending) by UPnP, else NAT-PMP.
  ForwardResult open(const std::vector<int>& ports);
  // The LAN address to map to for this router host.
  std::optional<std::string> lan_ip_for(const std::string& host);
  // True once a lease of the current mappings has reached half its life.
  bool renew_due() const;
  // Renews due leases by opening the same ports afresh; sends nothing when
  // nothing is due.
  ForwardResult renew();
  // Removes the recorded mappings and forgets them, whatever the router says.
  ForwardResult close();

  std::string method() const;
  std::vector<int> mapped() const;
  std::optional<Gateway> upnp_gateway() const;
  std::optional<std::string> natpmp_gateway() const;
  std::optional<double> renew_after() const;

 private:
  struct Record {
    std::optional<UPnPClient> client;
    std::optional<std::string> natpmp_gateway;
    std::vector<int> mapped;
    std::string method;
    std::optional<double> renew_after;  // none: a permanent mapping or nothing mapped
  };

  ForwardResult open_locked(const std::vector<int>& ports);
  Record snapshot() const;
  void store(Record record);

  Collaborators c_;
  std::mutex operation_mutex_;       // one open, renew or close at a time
  mutable std::mutex record_mutex_;  // the record, replaced whole
  Record record_;
};

}  // namespace tf::host
