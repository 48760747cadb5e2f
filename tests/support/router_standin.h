#pragma once

// A home router of our own for the port-forwarding tests: an SSDP responder,
// an HTTP server with the device description and the SOAP control point, and
// a NAT-PMP responder, all on one thread. It keeps the mappings it was asked
// for, and faults can be scripted per action or per NAT-PMP request.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tf::test {

class RouterStandIn {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";
    std::string advertised_address = "127.0.0.1";  // the host of the description URL
    int ssdp_port = 0;                             // 0: any free port
    int natpmp_port = 0;
    // Joins the SSDP multicast group on this interface address when set.
    std::optional<std::string> multicast_interface;
  };
  struct SoapCall {
    std::string action;
    std::map<std::string, std::string> arguments;
  };

  RouterStandIn();
  explicit RouterStandIn(Options options);
  ~RouterStandIn();
  RouterStandIn(const RouterStandIn&) = delete;
  RouterStandIn& operator=(const RouterStandIn&) = delete;

  int ssdp_port() const { return ssdp_port_; }
  int http_port() const { return http_port_; }
  int natpmp_port() const { return natpmp_port_; }
  // "http://<advertised>:<http port>" followed by the path.
  std::string url(const std::string& path) const;
  std::string description_url() const { return url("/rootDesc.xml"); }

  // The datagrams sent back for each M-SEARCH; "{location}" stands for the
  // description URL. Default: one reply naming it.
  void set_ssdp_replies(std::vector<std::string> replies);
  std::vector<std::string> ssdp_requests() const;

  // The document served at /rootDesc.xml. Default: one WANIPConnection:1
  // service controlled at /ctl/IPConn.
  void set_description(std::string xml);
  // The next `times` calls of the action fail with this UPnP error.
  void fail_next(const std::string& action, int code, const std::string& description, int times = 1);
  std::vector<SoapCall> soap_calls() const;
  std::map<int, int> upnp_table() const;  // external port -> lease
  size_t http_requests() const;

  // Raw datagrams answered to the next NAT-PMP requests, one each; an empty
  // one answers nothing. Requests past the script get a proper answer.
  void script_natpmp(std::vector<std::string> replies);
  // Sends each answer from 127.0.0.2 first, as a stranger on the network would.
  void set_natpmp_spoof(bool spoof);
  void set_natpmp_lifetime(std::uint32_t seconds);
  std::vector<std::string> natpmp_requests() const;
  std::map<int, std::uint32_t> natpmp_table() const;

  static std::string default_description(
      const std::string& service_type = "urn:schemas-upnp-org:service:WANIPConnection:1",
      const std::string& control_url = "/ctl/IPConn");

 private:
  void serve();
  void answer_ssdp();
  void answer_natpmp();
  void answer_http(int client);
  std::string soap_reply(const std::string& action, const std::string& body, int& status);

  Options options_;
  int ssdp_fd_ = -1;
  int natpmp_fd_ = -1;
  int spoof_fd_ = -1;
  int http_fd_ = -1;
  int wake_[2] = {-1, -1};
  int ssdp_port_ = 0;
  int http_port_ = 0;
  int natpmp_port_ = 0;

  mutable std::mutex mutex_;
  std::vector<std::string> ssdp_replies_;
  std::vector<std::string> ssdp_requests_;
  std::string description_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> faults_;
  std::vector<SoapCall> soap_calls_;
  std::map<int, int> upnp_table_;
  size_t http_requests_ = 0;
  std::deque<std::string> natpmp_script_;
  bool natpmp_spoof_ = false;
  std::uint32_t natpmp_lifetime_ = 7200;
  std::vector<std::string> natpmp_requests_;
  std::map<int, std::uint32_t> natpmp_table_;
  std::thread thread_;
};

}  // namespace tf::test
