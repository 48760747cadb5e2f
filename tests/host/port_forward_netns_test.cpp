// Port forwarding end to end with nothing injected: two network namespaces of
// our own joined by a veth pair, the router stand-in as the gateway of one,
// the forwarder in the other finding it by the kernel's route table and the
// SSDP multicast group. No packet leaves the two namespaces. Skipped where
// namespaces cannot be made (not root, no `ip`).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/port_forward.h"
#include "support/router_standin.h"

namespace tf::host {
namespace {

constexpr const char* NETNS_ROUTER_ADDRESS = "10.213.77.1";
constexpr const char* NETNS_HOST_ADDRESS = "10.213.77.2";

bool netns_run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two named namespaces and the veth pair between them, removed when it goes.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string id = std::to_string(::getpid());
    host_ = "tfhost-a" + id;
    router_ = "tfhost-b" + id;
    const std::string host_if = "tfa" + id;
    const std::string router_if = "tfb" + id;
    if (!netns_run("ip netns add " + host_)) return;
    if (!netns_run("ip netns add " + router_)) return;
    const std::vector<std::string> steps = {
        "ip link add " + host_if + " netns " + host_ + " type veth peer name " + router_if + " netns " +
            router_,
        "ip -n " + host_ + " link set lo up",
        "ip -n " + router_ + " link set lo up",
        "ip -n " + host_ + " addr add " + NETNS_HOST_ADDRESS + "/24 dev " + host_if,
        "ip -n " + router_ + " addr add " + NETNS_ROUTER_ADDRESS + "/24 dev " + router_if,
        "ip -n " + host_ + " link set " + host_if + " up",
        "ip -n " + router_ + " link set " + router_if + " up",
        "ip -n " + host_ + " route add default via " + NETNS_ROUTER_ADDRESS,
    };
    for (const std::string& step : steps) {
      if (!netns_run(step)) return;
    }
    ready_ = true;
  }
  ~NamespacePair() {
    netns_run("ip netns del " + host_);
    netns_run("ip netns del " + router_);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ready() const { return ready_; }
  // Moves the calling thread into a namespace; threads it starts later follow it.
  static bool enter(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }
  const std::string& host() const { return host_; }
  const std::string& router() const { return router_; }

 private:
  std::string host_;
  std::string router_;
  bool ready_ = false;
};

// Runs the forwarder in a child process inside the host namespace (a process,
// not a thread, so that /proc/net/route is the namespace's own table) and
// returns its outcomes, one field a line.
std::vector<std::string> netns_forward_in_child(const std::string& host_namespace) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    if (NamespacePair::enter(host_namespace)) {
      PortForwarder forwarder;
      const ForwardResult opened = forwarder.open({32888, 32887});
      const ForwardResult renewed = forwarder.renew();
      const ForwardResult closed = forwarder.close();
      report = default_gateway().value_or("none") + "\n" + (opened.ok ? "ok" : "failed") + "\n" +
               opened.message + "\n" + (renewed.ok ? "ok" : "failed") + "\n" + (closed.ok ? "ok" : "failed") +
               "\n" + closed.message + "\n";
    }
    size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(out[1], report.data() + written, report.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[1024];
  // The child's work is bounded by its own time-outs (SSDP 2.5 s, 4 s per request).
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST(PortForwardNamespace, OpenRenewAndCloseLeaveTheRouterEmpty) {
  if (::geteuid() != 0 || !netns_run("command -v ip")) GTEST_SKIP() << "network namespaces need root and ip";
  NamespacePair pair;
  if (!pair.ready()) GTEST_SKIP() << "network namespaces are not available here";

  std::promise<std::string> router_ready;
  std::promise<void> child_done;
  std::map<int, int> table_after_close;
  std::vector<test::RouterStandIn::SoapCall> calls;
  std::thread router_thread([&] {
    if (!NamespacePair::enter(pair.router())) {
      router_ready.set_value("cannot enter the router namespace");
      return;
    }
    test::RouterStandIn::Options options;
    options.bind_address = "0.0.0.0";
    options.advertised_address = NETNS_ROUTER_ADDRESS;
    options.ssdp_port = SSDP_PORT;
    options.natpmp_port = NATPMP_PORT;
    options.multicast_interface = NETNS_ROUTER_ADDRESS;
    std::optional<test::RouterStandIn> router;
    try {
      router.emplace(options);
    } catch (const std::exception& error) {
      router_ready.set_value(error.what());
      return;
    }
    router_ready.set_value("");
    child_done.get_future().wait();
    table_after_close = router->upnp_table();
    calls = router->soap_calls();
  });
  const std::string router_error = router_ready.get_future().get();
  std::vector<std::string> report;
  if (router_error.empty()) report = netns_forward_in_child(pair.host());
  child_done.set_value();
  router_thread.join();

  ASSERT_EQ(router_error, "");
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(report[0], NETNS_ROUTER_ADDRESS);  // the default gateway of the host namespace
  EXPECT_EQ(report[1], "ok") << report[2];
  EXPECT_EQ(report[2], std::string("Router forwarded UDP 32887, 32888 to ") + NETNS_HOST_ADDRESS + ".");
  EXPECT_EQ(report[3], "ok");
  EXPECT_EQ(report[4], "ok") << report[5];
  EXPECT_EQ(report[5], "Port forwarding removed.");
  EXPECT_TRUE(table_after_close.empty());
  ASSERT_EQ(calls.size(), 4u);  // two additions, nothing on renewal, two removals
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].action, "AddPortMapping");
    EXPECT_EQ(calls[i].arguments.at("NewInternalClient"), NETNS_HOST_ADDRESS);
    EXPECT_EQ(calls[i].arguments.at("NewLeaseDuration"), std::to_string(UPNP_LEASE_SECONDS));
    EXPECT_EQ(calls[i + 2].action, "DeletePortMapping");
  }
}

}  // namespace
}  // namespace tf::host
