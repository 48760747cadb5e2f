// Router port forwarding against our router stand-in on 127.0.0.1: SSDP,
// the device description, SOAP actions, NAT-PMP and the forwarder's record.

#include "host/port_forward.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/router_standin.h"

namespace tf::host {
namespace {

using test::RouterStandIn;

// Short listening windows: the stand-in answers at once.
SsdpOptions ssdp_at(const RouterStandIn& router) {
  SsdpOptions options;
  options.address = "127.0.0.1";
  // The search goes straight to this router's own port on loopback, not to the multicast group.
  options.port = router.ssdp_port();
  options.window_seconds = 0.15;
  return options;
}

// A short first wait keeps the scripted silences quick; a forwarder test that
// expects every request answered waits longer, so that a stand-in slowed by a
// busy machine is not asked twice and its script read out of turn.
NatPmpOptions natpmp_at(const RouterStandIn& router, int attempts = 4, double first_timeout_seconds = 0.02) {
  NatPmpOptions options;
  options.port = router.natpmp_port();
  options.attempts = attempts;
  options.first_timeout_seconds = first_timeout_seconds;
  return options;
}

std::string reply_naming(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
}

// Builds a NAT-PMP mapping answer, high byte first: version 0, opcode, result, an epoch of 1, the
// inside port, the outside port and the lifetime. Both ports are the same here: 4000 is 0x0FA0 and
// gives the bytes 0F A0 twice. A good answer has opcode 129, the request's 1 plus 128.
std::string natpmp_answer(int opcode, int result, int port, std::uint32_t lifetime, size_t size = 16) {
  // The casts are required: a braced list of characters does not accept a computed int.
  std::string out = {0,
                     static_cast<char>(opcode),
                     static_cast<char>(result >> 8),
                     static_cast<char>(result),
                     0,
                     0,
                     0,
                     1,
                     static_cast<char>(port >> 8),
                     static_cast<char>(port),
                     static_cast<char>(port >> 8),
                     static_cast<char>(port),
                     static_cast<char>(lifetime >> 24),
                     static_cast<char>(lifetime >> 16),
                     static_cast<char>(lifetime >> 8),
                     static_cast<char>(lifetime)};
  // A smaller size cuts the end off, a larger one pads it with zero bytes, which gives the short
  // and the overlong answers used below.
  out.resize(size);
  return out;
}

TEST(PortForwardSsdp, SearchRequestsAndReplies) {
  RouterStandIn router;
  router.set_ssdp_replies({"{location}-ignored-twin", reply_naming("{location}"), reply_naming("{location}"),
                           reply_naming("https://127.0.0.1:1/desc.xml"),
                           reply_naming("http://127.0.0.2:80/desc.xml"),
                           "HTTP/1.1 200 OK\r\nLOCATION: not a url\r\n\r\n"});
  const std::vector<std::string> locations = ssdp_search(ssdp_at(router));
  EXPECT_EQ(locations, std::vector<std::string>{router.description_url()});

  const std::vector<std::string> requests = router.ssdp_requests();
  // One search goes out for each target, in the order of SSDP_TARGETS.
  ASSERT_EQ(requests.size(), SSDP_TARGETS.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // HOST names the multicast group even though the packet was sent to loopback.
    EXPECT_EQ(requests[i],
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
                  std::string(SSDP_TARGETS[i]) + "\r\n\r\n");
  }
}

TEST(PortForwardSsdp, LocationsAndSenders) {
  // The header's name matches in any case and its value is trimmed. A location that is not plain
  // http is passed over, so the http one after the ftp one is still found.
  const std::vector<std::pair<std::string, std::optional<std::string>>> replies = {
      {"HTTP/1.1 200 OK\r\nlocation:  http://192.168.1.1:5000/rootDesc.xml \r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: https://192.168.1.1/rootDesc.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: ftp://192.168.1.1/x\r\nLocation: http://10.0.0.1/d.xml\r\n\r\n",
       "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nSERVER: x\r\n\r\n", std::nullopt},
  };
  for (const auto& [reply, location] : replies) EXPECT_EQ(parse_ssdp_location(reply), location) << reply;

  EXPECT_TRUE(location_matches_sender("http://192.168.1.1:5000/d.xml", "192.168.1.1"));
  EXPECT_TRUE(location_matches_sender("http://169.254.3.4/d.xml", "169.254.3.4"));
  EXPECT_FALSE(location_matches_sender("http://192.168.1.2/d.xml", "192.168.1.1"));  // names another host
  EXPECT_FALSE(location_matches_sender("http://8.8.8.8/d.xml", "8.8.8.8"));          // not on this network
  EXPECT_FALSE(location_matches_sender("http://router.lan/d.xml", "192.168.1.1"));
}

TEST(PortForwardDescription, BaseUrlsAndServicePreference) {
  const std::string both =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/v1</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
      "<controlURL>ctl/v2</controlURL></service>"
      "</serviceList></device></root>";
  std::optional<Gateway> gateway = parse_device_description(both, "http://192.168.1.1:5000/igd/desc.xml");
  ASSERT_TRUE(gateway.has_value());
  // Version 2 of the service wins although version 1 is listed first.
  EXPECT_EQ(gateway->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
  // A relative control URL starts from the description's folder: "ctl/v2" beside /igd/desc.xml
  // becomes /igd/ctl/v2.
  EXPECT_EQ(gateway->control_url, "http://192.168.1.1:5000/igd/ctl/v2");
  EXPECT_EQ(gateway->host(), "192.168.1.1");

  // Element names match whatever their prefix, and the blank URLBase is skipped for the next one.
  // "../ppp?x=1" then climbs out of /base/ on port 6000, while the recorded location stays the
  // address the description came from, on port 5000.
  const std::string with_base =
      "<r:root xmlns:r=\"urn:schemas-upnp-org:device-1-0\"><r:URLBase> </r:URLBase>"
      "<r:URLBase>http://192.168.1.1:6000/base/</r:URLBase><r:service>"
      "<r:serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</r:serviceType>"
      "<r:controlURL>../ppp?x=1</r:controlURL></r:service></r:root>";
  gateway = parse_device_description(with_base, "http://192.168.1.1:5000/desc.xml");
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->control_url, "http://192.168.1.1:6000/ppp?x=1");
  EXPECT_EQ(gateway->location, "http://192.168.1.1:5000/desc.xml");

  // Well-formed XML without a usable service gives no gateway, while broken XML throws, so a
  // caller has to handle both.
  EXPECT_FALSE(parse_device_description(
                   "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                   "<controlURL></controlURL></service></root>",
                   "http://192.168.1.1/")
                   .has_value());
  EXPECT_THROW((void)parse_device_description("<root><unclosed></root>", "http://192.168.1.1/"),
               XmlParseError);

  EXPECT_EQ(resolve_url("http://h:1/a/b/c", "/x"), "http://h:1/x");
  // The last segment "c" is dropped first, then ".." removes "b", which leaves /a/x.
  EXPECT_EQ(resolve_url("http://h:1/a/b/c", "../x"), "http://h:1/a/x");
  EXPECT_EQ(resolve_url("http://h:1/a/b/c", "http://other/x"), "http://other/x");
  // An address that begins with two slashes keeps only the scheme of the base.
  EXPECT_EQ(resolve_url("http://h/a", "//other:2/x"), "http://other:2/x");
}

TEST(PortForwardSoap, EnvelopeAndReplies) {
  // Arguments are written in the order given, not sorted, and their text is escaped. An empty
  // value still gets an opening and a closing tag.
  EXPECT_EQ(
      soap_envelope("urn:schemas-upnp-org:service:WANIPConnection:1", "AddPortMapping",
                    {{"NewRemoteHost", ""}, {"NewPortMappingDescription", "a&b<c>"}}),
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewPortMappingDescription>a&amp;b&lt;c&gt;</NewPortMappingDescription></u:AddPortMapping></s:Body>"
      "</s:Envelope>");
  // Only elements without children become fields, so Envelope, Body and R are absent. Prefixes are
  // dropped, an empty element gives an empty string, and the later of two equal names wins, hence
  // A is "2".
  const auto fields = parse_soap_response(
      "<s:Envelope xmlns:s=\"x\"><s:Body><u:R><A> 1 </A><B/><A>2</A></u:R></s:Body></s:Envelope>");
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}}));
  // A declared entity is never expanded.
  EXPECT_EQ(parse_soap_response("<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>&e;</r>"),
            (std::map<std::string, std::string>{{"r", "&e;"}}));
  EXPECT_THROW((void)parse_soap_response("<r><unclosed></r>"), XmlParseError);
}

TEST(PortForwardUpnp, DiscoverMapAndRefuse) {
  RouterStandIn router;
  UPnPClient client = UPnPClient::discover(ssdp_at(router));
  EXPECT_EQ(client.gateway().control_url, router.url("/ctl/IPConn"));
  EXPECT_EQ(client.external_ip(), "198.51.100.7");

  // The return value is the lease in seconds that was granted, with 0 for a permanent one.
  EXPECT_EQ(client.add_mapping(32887, "127.0.0.1"), UPNP_LEASE_SECONDS);
  const auto calls = router.soap_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().arguments.at("NewLeaseDuration"), "86400");
  EXPECT_EQ(calls.back().arguments.at("NewPortMappingDescription"), "Tumbleforge Server");
  EXPECT_EQ(calls.back().arguments.at("NewInternalClient"), "127.0.0.1");

  // Only a router that accepts nothing but permanent leases gets one.
  router.fail_next("AddPortMapping", 725, "OnlyPermanentLeasesSupported");
  // The timed request is refused with 725, so the client asks again with a lease of 0. Only one
  // failure was scripted, and the second request succeeds.
  EXPECT_EQ(client.add_mapping(32888, "127.0.0.1"), 0);
  EXPECT_EQ(router.upnp_table(), (std::map<int, int>{{32887, 86400}, {32888, 0}}));

  // Any retry would succeed here, as a single failure is scripted. The exception therefore shows
  // that 718 does not lead to a second request.
  router.fail_next("AddPortMapping", 718, "ConflictInMappingEntry");
  try {
    client.add_mapping(32889, "127.0.0.1");
    FAIL() << "a refusal was taken for a mapping";
  } catch (const UPnPError& error) {
    EXPECT_STREQ(error.what(), "router refused AddPortMapping: 718 ConflictInMappingEntry");
  }
  // Two failures cover both the timed request and the permanent retry, so the retry's refusal has
  // to reach the caller.
  router.fail_next("AddPortMapping", 725, "OnlyPermanentLeasesSupported", 2);
  try {
    client.add_mapping(32889, "127.0.0.1");
    FAIL();
  } catch (const UPnPError& error) {
    EXPECT_STREQ(error.what(), "router refused AddPortMapping: 725 OnlyPermanentLeasesSupported");
  }
  EXPECT_EQ(router.upnp_table().count(32889), 0u);

  const UPnPClient stray(
      Gateway{router.description_url(), router.url("/nowhere"), std::string(WAN_SERVICES[1])});
  EXPECT_THROW(stray.delete_mapping(1), UPnPError);
}

TEST(PortForwardUpnp, DiscoveryFailures) {
  RouterStandIn router;
  router.set_ssdp_replies({});
  try {
    (void)UPnPClient::discover(ssdp_at(router));
    FAIL();
  } catch (const UPnPError& error) {
    EXPECT_STREQ(error.what(), "No UPnP router answered. UPnP may be turned off in the router settings.");
  }

  router.set_ssdp_replies({reply_naming("{location}")});
  // The control URL is on the right host but on port 1, while the description came from the
  // router's own HTTP port. Both host and port have to agree.
  router.set_description(RouterStandIn::default_description("urn:schemas-upnp-org:service:WANIPConnection:1",
                                                            "http://127.0.0.1:1/ctl"));
  try {
    (void)UPnPClient::discover(ssdp_at(router));
    FAIL() << "a control URL on another port was taken";
  } catch (const UPnPError& error) {
    EXPECT_EQ(std::string(error.what()),
              "A UPnP device answered but offers no port-mapping service (the control URL "
              "http://127.0.0.1:1/ctl is "
              "not on 127.0.0.1:" +
                  std::to_string(router.http_port()) + ")");
  }
  // The control URL is turned down before any SOAP request is sent.
  EXPECT_TRUE(router.soap_calls().empty());

  // This service cannot map ports, so the message comes without the reason in parentheses that the
  // wrong control URL added.
  router.set_description(
      RouterStandIn::default_description("urn:schemas-upnp-org:service:Layer3Forwarding:1"));
  try {
    (void)UPnPClient::discover(ssdp_at(router));
    FAIL();
  } catch (const UPnPError& error) {
    EXPECT_STREQ(error.what(), "A UPnP device answered but offers no port-mapping service.");
  }
}

TEST(PortForwardNatPmp, RequestAndAnswers) {
  const std::array<std::uint8_t, 12> request = natpmp_request(32887);
  // Version 0, opcode 1 for UDP, two reserved bytes, then the inside and the suggested outside
  // port. 32887 is 0x8077, and the default lifetime of 7200 seconds is 0x1C20.
  EXPECT_EQ(request, (std::array<std::uint8_t, 12>{0, 1, 0, 0, 0x80, 0x77, 0x80, 0x77, 0, 0, 0x1C, 0x20}));
  // A lifetime of 0 asks for removal, and the outside port is then 0 as well.
  EXPECT_EQ(natpmp_request(32887, 0),
            (std::array<std::uint8_t, 12>{0, 1, 0, 0, 0x80, 0x77, 0, 0, 0, 0, 0, 0}));

  // Each answer has one thing wrong: 15 bytes instead of 16, an opcode other than 129, or a result
  // other than 0. Result 2 has a text of its own, while 9 has none and is shown as the number.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {natpmp_answer(129, 0, 1, 1, 15), "short NAT-PMP answer"},
      {natpmp_answer(128, 0, 1, 1), "unexpected NAT-PMP answer"},
      {natpmp_answer(129, 9, 1, 1), "router refused: 9"},
      {natpmp_answer(129, 2, 1, 1), "router refused: not authorized / refused"},
  };
  for (const auto& [bytes, message] : faults) {
    try {
      (void)natpmp_parse(bytes);
      FAIL() << message;
    } catch (const NatPmpError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Bytes beyond the sixteenth are ignored.
  const NatPmpReply reply = natpmp_parse(natpmp_answer(129, 0, 4000, 3600, 20));
  EXPECT_EQ(reply.external_port, 4000);
  EXPECT_EQ(reply.lifetime, 3600u);

  RouterStandIn router;
  router.set_natpmp_spoof(true);  // a stranger answers first with another port
  // The pair holds the outside port and the lease in seconds. Getting 32887 back shows that the
  // stranger's answer was not taken.
  EXPECT_EQ(natpmp_map("127.0.0.1", 32887, NATPMP_LIFETIME, natpmp_at(router)),
            (std::pair<int, std::uint32_t>{32887, 7200}));
  EXPECT_EQ(router.natpmp_table(), (std::map<int, std::uint32_t>{{32887, 7200}}));

  router.set_natpmp_spoof(false);
  // Each entry serves one request, and an empty one means silence. The answer comes on the third
  // of the four attempts.
  router.script_natpmp({"", "", natpmp_answer(129, 0, 5000, 60)});  // two silent attempts, then an answer
  EXPECT_EQ(natpmp_map("127.0.0.1", 5000, NATPMP_LIFETIME, natpmp_at(router)).second, 60u);
  // Four silences use up all the attempts that natpmp_at() allows by default.
  router.script_natpmp({"", "", "", ""});
  try {
    (void)natpmp_map("127.0.0.1", 5000, NATPMP_LIFETIME, natpmp_at(router));
    FAIL();
  } catch (const NatPmpError& error) {
    EXPECT_STREQ(error.what(), "the router does not answer NAT-PMP");
  }
  router.script_natpmp({natpmp_answer(128, 0, 1, 1)});
  EXPECT_THROW((void)natpmp_map("127.0.0.1", 5000, NATPMP_LIFETIME, natpmp_at(router)), NatPmpError);
}

TEST(PortForwardNatPmp, DefaultGatewayFromTheRouteTable) {
  const test::TempRoot root;
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
  // The kernel writes addresses as hex with the lowest byte first, so 0101A8C0 is C0 A8 01 01, or
  // 192.168.1.1. The default route has destination 0, and its flags must include 2 for a gateway:
  // 0003 has it, 0001 does not. Rows that are too short or hold bad hex are passed over without an
  // error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> tables = {
      {header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\neth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t"
                "00000000\n",
       "192.168.1.1"},
      {header + "eth0\t00000000\t0101A8C0\t0001\n", std::nullopt},  // no gateway flag
      {header + "eth0\t00000000\n", std::nullopt},
      {header + "eth0\t00000000\tZZ\t0003\n", std::nullopt},
      {header, std::nullopt},
  };
  for (const auto& [table, gateway] : tables) {
    EXPECT_EQ(default_gateway(root.write("route", table)), gateway) << table;
  }
  // A route table that cannot be opened means no gateway, not an exception.
  EXPECT_EQ(default_gateway(root / "missing"), std::nullopt);
}

// Gives the forwarder a scripted router and a clock that the tests move by hand. The collaborators
// capture the fixture, so a forwarder must not outlive it; each one is a local of its test.
class PortForwarderTest : public ::testing::Test {
 protected:
  PortForwarder::Collaborators upnp_only() {
    PortForwarder::Collaborators c;
    c.discover = [this] { return UPnPClient::discover(ssdp_at(router_)); };
    // Without a gateway the NAT-PMP attempt ends at once, which leaves UPnP as the only way to
    // succeed.
    c.gateway = [] { return std::nullopt; };
    c.route_ip = [](const std::string&) { return std::optional<std::string>("127.0.0.1"); };
    c.now = [this] { return now_; };
    return c;
  }
  PortForwarder::Collaborators natpmp_only() {
    PortForwarder::Collaborators c = upnp_only();
    // The return type has to be spelled out, as a body that only throws would be deduced to return
    // nothing.
    c.discover = []() -> UPnPClient {
      throw UPnPError("No UPnP router answered. UPnP may be turned off in the router settings.");
    };
    c.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
    c.natpmp_map = [this](const std::string& gateway, int port, int lifetime) {
      // The first wait of half a second keeps a slow answer from causing a second request, which
      // would use up the next scripted entry.
      return natpmp_map(gateway, port, lifetime, natpmp_at(router_, 4, 0.5));
    };
    return c;
  }

  RouterStandIn router_;
  double now_ = 1000.0;
};

TEST_F(PortForwarderTest, UpnpOpenRenewAndClose) {
  PortForwarder forwarder(upnp_only());
  // Port 0 and 70000 are outside the valid range and dropped, the repeated 32888 counts once, and
  // the rest is sorted.
  const ForwardResult opened = forwarder.open({32888, 0, 70000, 32887, 32888});
  EXPECT_TRUE(opened.ok) << opened.message;
  EXPECT_EQ(opened.method, "UPnP");
  EXPECT_EQ(opened.ports, (std::vector<int>{32887, 32888}));
  EXPECT_EQ(opened.message, "Router forwarded UDP 32887, 32888 to 127.0.0.1.");
  EXPECT_EQ(router_.upnp_table(), (std::map<int, int>{{32887, 86400}, {32888, 86400}}));
  EXPECT_EQ(forwarder.mapped(), (std::vector<int>{32887, 32888}));

  // This count is taken before the early renewal, to show that renew() succeeds without a request
  // while the lease is still fresh.
  const size_t requests = router_.http_requests();
  EXPECT_FALSE(forwarder.renew_due());
  const ForwardResult renewed = forwarder.renew();
  EXPECT_TRUE(renewed.ok);
  EXPECT_EQ(renewed.method, "UPnP");
  EXPECT_EQ(router_.http_requests(), requests);  // nothing sent
  // Still the packets of a single search: the renewal did not discover the router again.
  EXPECT_TRUE(router_.ssdp_requests().size() == SSDP_TARGETS.size());

  // Renewal falls due at exactly half the lease, 86400 / 2 = 43200 seconds after it was granted.
  now_ += 43200;  // half the day's lease
  EXPECT_TRUE(forwarder.renew_due());
  EXPECT_TRUE(forwarder.renew().ok);
  EXPECT_GT(router_.http_requests(), requests);
  // A renewal that reached the router starts a new half-lease from the current time.
  EXPECT_FALSE(forwarder.renew_due());

  const ForwardResult closed = forwarder.close();
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.message, "Port forwarding removed.");
  EXPECT_TRUE(router_.upnp_table().empty());
  EXPECT_EQ(forwarder.method(), "");
  // With nothing mapped, closing again has nothing to report.
  EXPECT_EQ(forwarder.close().message, "");
}

TEST_F(PortForwarderTest, PermanentLeaseIsNeverRenewedAndRefusalsFallThrough) {
  router_.fail_next("AddPortMapping", 725, "OnlyPermanentLeasesSupported");
  PortForwarder forwarder(upnp_only());
  ASSERT_TRUE(forwarder.open({4000}).ok);
  EXPECT_EQ(router_.upnp_table(), (std::map<int, int>{{4000, 0}}));
  // A lease of 0 has no end, so no amount of time makes it due.
  now_ += 1e9;
  EXPECT_FALSE(forwarder.renew_due());

  // Unlike 725, this refusal is not retried with a permanent lease. The forwarder turns to
  // NAT-PMP, and the message joins both reasons in the order tried.
  router_.fail_next("AddPortMapping", 606, "Action not authorized");
  const ForwardResult refused = forwarder.open({4001});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.message,
      "UPnP: router refused AddPortMapping: 606 Action not authorized; NAT-PMP: default gateway not found");
  EXPECT_EQ(forwarder.mapped(), std::vector<int>{4000});  // a failed open keeps the record

  router_.set_ssdp_replies({});
  // Here UPnP fails in discovery, not in the mapping, and the fallback and the joined message work
  // the same way.
  PortForwarder silent(upnp_only());
  EXPECT_EQ(silent.open({4002}).message,
            "UPnP: No UPnP router answered. UPnP may be turned off in the router settings.; NAT-PMP: default "
            "gateway "
            "not found");
}

TEST_F(PortForwarderTest, NatPmpLeasesAndRemoval) {
  router_.set_natpmp_lifetime(1000);
  PortForwarder forwarder(natpmp_only());
  const ForwardResult opened = forwarder.open({32887, 32888});
  ASSERT_TRUE(opened.ok) << opened.message;
  EXPECT_EQ(opened.message, "Router forwarded UDP 32887, 32888 (NAT-PMP).");
  // The router granted 1000 seconds, not the time asked for, and the renewal is set from what was
  // granted: 1000 / 2 = 500.
  EXPECT_EQ(forwarder.renew_after(), now_ + 500);
  now_ += 499;
  EXPECT_FALSE(forwarder.renew_due());
  now_ += 1;
  EXPECT_TRUE(forwarder.renew_due());

  router_.set_natpmp_lifetime(30);
  ASSERT_TRUE(forwarder.renew().ok);
  // Half of 30 seconds would be 15, but the wait until the next renewal is at least 60.
  EXPECT_EQ(forwarder.renew_after(), now_ + 60);
  EXPECT_EQ(router_.natpmp_table().size(), 2u);

  // The first removal fails; the second port is still removed.
  router_.script_natpmp({natpmp_answer(129, 3, 0, 0)});
  const ForwardResult closed = forwarder.close();
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.method, "NAT-PMP");
  EXPECT_EQ(closed.message, "router refused: network failure");
  EXPECT_EQ(router_.natpmp_table(), (std::map<int, std::uint32_t>{{32887, 30}}));
  // The forwarder's record is cleared even when a removal failed.
  EXPECT_TRUE(forwarder.mapped().empty());
  const auto requests = router_.natpmp_requests();
  // Guards the access to back() below.
  ASSERT_GE(requests.size(), 2u);
  // Skips the version, the opcode and the two reserved bytes. 0x8078 is 32888, and the explicit
  // length of 8 is needed because the text contains zero bytes.
  EXPECT_EQ(requests.back().substr(4, 8),
            std::string("\x80\x78\0\0\0\0\0\0", 8));  // lifetime 0, outside port 0
}

TEST_F(PortForwarderTest, NatPmpNotesADifferentOutsidePortAndFailures) {
  // Port 4000 is mapped, but to 40000 outside, and then 4001 is refused with result 4. One failed
  // port fails the whole open, and the note about 4000 still appears in the message.
  router_.script_natpmp({natpmp_answer(129, 0, 40000, 7200), natpmp_answer(129, 4, 0, 0)});
  PortForwarder forwarder(natpmp_only());
  const ForwardResult result = forwarder.open({4000, 4001});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message,
            "UPnP: No UPnP router answered. UPnP may be turned off in the router settings.; NAT-PMP mapped "
            "4000 to a "
            "different outside port (40000); NAT-PMP: router refused: out of resources");
  // After the failed open no method is recorded, although the first port had been mapped.
  EXPECT_EQ(forwarder.method(), "");

  PortForwarder::Collaborators c = natpmp_only();
  // With no address found by route, lan_ip_for() falls back to the general LAN address, and it
  // does the same when the router's address is empty.
  c.route_ip = [](const std::string&) { return std::nullopt; };
  c.lan_ip = [] { return std::optional<std::string>("10.1.2.3"); };
  PortForwarder fallback(c);
  EXPECT_EQ(fallback.lan_ip_for("192.168.1.1"), "10.1.2.3");
  EXPECT_EQ(fallback.lan_ip_for(""), "10.1.2.3");
}

}  // namespace
}  // namespace tf::host
