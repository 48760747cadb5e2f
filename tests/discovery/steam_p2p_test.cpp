// Relay hosting against the python stand-in helper on a manual clock: the
// lobby request and its metadata, peer admission, the identities of relayed
// ENet peers, DROP, the local-host record, a failed run and its retry.

#include "discovery/steam_p2p.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_services.h"
#include "admin/ban_list.h"
#include "admin/command_families.h"
#include "discovery/relay_fixture.h"
#include "gamedata/enums.h"
#include "base/latest_file_writer.h"
#include "base/outliving_threads.h"
#include "support/held_device.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RELAY_OTHER_USER;
using test::RELAY_THIRD_USER;
using test::RELAY_USER;

// Held as text because it is only spliced into HOSTED lines and matched in the log.
const std::string LOBBY = "109775241000000001";
// An account beyond the fixture's three: refused while port 40001 is taken, admitted once it is
// free, and banned last.
constexpr std::string_view FOURTH_USER = "76561197960287933";

// A relayed (or direct) peer's transport: its address, an ENet peer to be
// pinned by, and the disconnects it was asked for.
struct RelayPeerState {
  // Takes "host:port" text. Two states may share the same text and still count as different peers,
  // since identity comes from the key member and not from the address.
  explicit RelayPeerState(std::string peer_address) : address(std::move(peer_address)) {}
  std::string address;
  std::vector<int> disconnects;
  int key = 0;  // its address stands for the ENet peer
  // The pointer is good only as a map key or for comparison. Reading through it would treat an int
  // as an ENet peer. It changes if the state is moved, so a state has to stay put once registered.
  _ENetPeer* peer() { return reinterpret_cast<_ENetPeer*>(&key); }
};

// Holds only a reference, so several links can stand for one peer: a registered connection's link
// and a short-lived one made for a lookup report the same address and the same ENet pointer. The
// state must outlive any use of the link.
class RelayPeerLink final : public PeerLink {
 public:
  explicit RelayPeerLink(RelayPeerState& state) : state_(state) {}
  // Nothing is transmitted. A reliable packet's release is settled on the spot, because this link
  // offers no release notification that could do it later.
  void send(const Bytes&, std::uint32_t, ReliableRelease* release) override {
    if (release != nullptr) release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return state_.address; }
  // Only notes the reason and tells the server nothing, so a dropped peer stays known until the
  // test calls forget_peer. That gap is what lets a test look at a pin whose route has gone.
  void disconnect(int reason) override { state_.disconnects.push_back(reason); }
  bool supports_release_notification() const override { return false; }
  _ENetPeer* enet_peer() const override { return state_.peer(); }
  std::optional<std::uint32_t> peer_host() const override {
    in_addr host{};
    if (::inet_pton(AF_INET, state_.address.substr(0, state_.address.rfind(':')).c_str(), &host) != 1)
      return std::nullopt;
    return host.s_addr;
  }

 private:
  RelayPeerState& state_;
};

// Runs a real server against a scripted helper. The runs argument is an array holding one list of
// steps per helper run, so a test that expects a retry passes two lists.
struct RelayHost {
  explicit RelayHost(const json& runs, const std::function<void(ServerConfig&)>& adjust = {})
      : standin(runs) {
    // Copied before setenv replaces the variable, since the pointer from getenv need not survive
    // that. An unset variable stays distinct from an empty one, so the destructor can restore
    // either state.
    old_appdata =
        std::getenv("LOCALAPPDATA") ? std::optional<std::string>(std::getenv("LOCALAPPDATA")) : std::nullopt;
    ::setenv("LOCALAPPDATA", (standin.root.path() / "appdata").c_str(), 1);
    ServerConfig config;
    config.port = 27015;
    // The tab and the newline would break a protocol of tab-separated lines. The metadata test
    // expects this name to go out as "RoomOne".
    config.name = "Room\tOne\n";
    // Goes out on the HOST line as "ctf", not as written here.
    config.default_mode = "cctf";
    config.steam_p2p_enabled = true;
    config.steam_p2p_bridge = standin.helper;
    // Runs after the defaults and before the server is built, so a test can override any of them
    // and the server sees only the final values.
    if (adjust) adjust(config);
    server.emplace(config);
  }
  ~RelayHost() {
    relay().close();
    if (::testing::Test::HasFailure()) {
      for (const std::string& message : logs.messages()) std::cerr << "log: " << message << "\n";
    }
    if (old_appdata) {
      ::setenv("LOCALAPPDATA", old_appdata->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }

  TumbleforgeServer& srv() { return *server->server; }
  SteamP2PService& relay() { return *srv().steam_p2p; }
  ManualClock& clock() { return server->clock; }

  // Runs the server's timers on a clock that moves slower than real time
  // (so the helper's own pace never meets a time limit), until `done`
  // holds; false after 30 s of real time.
  bool run_until(const std::function<bool()>& done) {
    // Each turn sleeps 3 ms of real time and moves the manual clock by 2 ms, then runs the timers
    // before asking `done`. The 30 s limit therefore covers at most about 20 s of manual time, and
    // a 5 s period needs at least 7.5 s of waiting. Tests use jump() for such periods.
    return test::wait_until(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          clock().advance(0.002);
          srv().timers.run_due(clock().monotonic());
          return done();
        },
        30.0);
  }
  // Moves the clock on in one step and runs what fell due.
  void jump(double seconds) {
    // Timers run on the calling thread before this returns, so their direct effects can be checked
    // at once. Whatever the helper must receive or answer still needs run_until afterwards.
    clock().advance(seconds);
    srv().timers.run_due(clock().monotonic());
  }

  // Compares the first field only, so a verb's text inside a later field does not count. The retry
  // test passes run 2 to look at the second helper run alone.
  std::size_t received_count(const std::string& verb, int run = 0) const {
    std::size_t n = 0;
    for (const RelayFields& line : standin.received(run))
      if (line[0] == verb) ++n;
    return n;
  }
  // Keeps the order of arrival, so a test can compare the whole sequence of admission decisions
  // and not just their number.
  std::vector<RelayFields> replies() const {
    std::vector<RelayFields> out;
    for (const RelayFields& line : standin.received())
      if (line[0] == "ALLOW" || line[0] == "DENY") out.push_back(line);
    return out;
  }
  // A connection registered under the peer's ENet key, as the network loop would.
  Connection& connect(RelayPeerState& peer) {
    // Size plus one gives 1, 2 and so on, and stays unique only as long as no connection has been
    // removed in between.
    const auto id = static_cast<std::uint32_t>(srv().connections.size() + 1);
    auto connection = std::make_shared<Connection>(srv(), std::make_unique<RelayPeerLink>(peer), id, 1U);
    // A peer may be connected once only: emplace keeps an existing entry, and the returned
    // reference relies on the map's shared pointer to stay valid.
    srv().connections.emplace(peer.peer(), connection);
    return *connection;
  }
  // Uses a link that lives just for this call, so peers that were never registered as connections
  // can be asked about too. The answer follows the relay's routes and pins at that moment and can
  // change between two calls.
  std::string key_of(RelayPeerState& peer) {
    RelayPeerLink link(peer);
    return address_host(&link, &srv());
  }
  // The name is built from the account and virtual port 168, without the instance, so a retried
  // run with a new instance uses the same path.
  fs::path record_path() const {
    return standin.root.path() / "appdata" / "JoPRetailFixes" /
           ("host-" + std::string(RELAY_USER) + "-168.json");
  }

  test::LogCapture logs;
  test::RelayStandIn standin;
  std::optional<std::string> old_appdata;
  std::optional<test::DiscoveryServer> server;
};

// The opening shared by the scripts: connect, greet, report ready, then wait for HOST. Steps
// appended to it run only after the server has asked for a lobby.
json hosting_start() {
  return json::array(
      {test::relay_connect(), test::relay_hello(), test::relay_ready(), test::relay_expect("HOST")});
}

// Takes the script by value, so the caller's copy is left alone, and appends each step as one
// element in the given order.
json with_steps(json steps, const std::vector<json>& more) {
  for (const json& step : more) steps.push_back(step);
  return steps;
}

// The complete form, with the virtual port as its last field. The metadata test sends the same
// line without that field to show that it is not accepted.
std::string hosted_line() {
  return "HOSTED\tx\t" + LOBBY + "\t" + std::string(RELAY_USER) + "\t168";
}

// The connection number is what ALLOW, DENY and DROP refer to, while the port is the key of the
// relay's routes.
std::string peer_line(int connection, int port, std::string_view steam) {
  return "PEER\t" + std::to_string(connection) + "\t" + std::to_string(port) + "\t" + std::string(steam);
}

// The cases go through two entry points. start() applies the setting and the platform check, and
// start_hosting() gets past the platform check, which is why the other tests here call it
// directly.
TEST(SteamP2P, StartRefusals) {
  RelayHost off(json::array({json::array()}), [](ServerConfig& config) { config.steam_p2p_enabled = false; });
  off.relay().start();
  // Relay hosting that is switched off is no error: start() returns without throwing and creates
  // no bridge.
  EXPECT_EQ(off.relay().bridge(), nullptr);

  RelayHost host(json::array({json::array()}));
  try {
    host.relay().start();
    ADD_FAILURE() << "relay hosting started on this platform";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), RELAY_WINDOWS_ONLY);
  }

  RelayHost ranked(json::array({json::array()}),
                   [](ServerConfig& config) { config.renewal.require_identity = true; });
  try {
    ranked.relay().start_hosting();
    ADD_FAILURE() << "hosting started under require_identity";
  } catch (const std::exception& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "Retail Steam hosting cannot yet satisfy renewal.require_identity; use a separate unranked server "
        "configuration");
  }

  const fs::path missing = host.standin.root.path() / "nowhere" / "jop-retail-relay.exe";
  RelayHost lost(json::array({json::array()}),
                 [&](ServerConfig& config) { config.steam_p2p_bridge = missing; });
  try {
    lost.relay().start_hosting();
    ADD_FAILURE() << "hosting started without a helper";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "Retail Steam helper missing: " + missing.string() + ". Use --steam-p2p-bridge PATH");
  }
  // A refusal must leave no task behind that would go on trying to host.
  EXPECT_FALSE(lost.relay().task_active());
}

TEST(SteamP2P, HostMetadataHostedAndTheLocalRecord) {
  // The PEER line serves as a fence. Lines are handled in order, so once its ALLOW arrives, the
  // short HOSTED before it has been dealt with. GO is a signal the test itself sends over the
  // bridge to hold the script until its checks are done.
  RelayHost host(json::array(
      {with_steps(hosting_start(),
                  {test::relay_send("HOSTED\tx\t" + LOBBY + "\t" + std::string(RELAY_USER)),
                   test::relay_send(peer_line(1, 40001, RELAY_USER)), test::relay_expect("ALLOW"),
                   test::relay_expect("GO"), test::relay_send(hosted_line()), test::relay_expect("META")})}));
  host.relay().start_hosting();
  ASSERT_TRUE(host.run_until([&] { return host.received_count("HOST") == 1; }));
  const std::string instance = host.relay().instance();
  // Getting the same text back shows that the instance already has the form instance_id()
  // produces.
  EXPECT_EQ(instance_id(instance), instance);
  const RelayFields sent = host.standin.received().front();
  // Fields 9 and 10 are copied from the line itself, so this comparison says nothing about them.
  // Field 11 is "0" because no join password is set yet.
  const RelayFields expected = {
      "HOST",          "1",           "27015", "168",    instance, "1", encode("RoomOne"),
      encode("hills"), encode("ctf"), sent[9], sent[10], "0",      "1", ""};
  EXPECT_EQ(sent, expected);
  RelayFields metadata = host.relay().metadata();
  metadata.insert(metadata.begin(), {"HOST", "1", "27015", "168", instance, "1"});
  EXPECT_EQ(sent, metadata);

  // The three-field HOSTED went by unread.
  ASSERT_TRUE(host.run_until([&] { return host.received_count("ALLOW") == 1; }));
  EXPECT_FALSE(host.relay().hosted);
  EXPECT_FALSE(fs::exists(host.record_path()));

  host.relay().bridge()->send({"GO"});
  ASSERT_TRUE(host.run_until([&] { return host.relay().hosted; }));
  EXPECT_TRUE(host.logs.contains("Steam relay hosting ready: lobby=" + LOBBY + " virtual_port=168"));
  // Written off the game loop.
  ASSERT_TRUE(host.relay().settle_local_record(10.0));
  ASSERT_TRUE(fs::exists(host.record_path()));
  EXPECT_EQ(json::parse(test::read_file(host.record_path())),
            (json{{"instance", instance}, {"port", 27015}}));
  RelayRow row;
  row.steam = RELAY_USER;
  row.virtual_port = 168;
  row.instance = instance;
  EXPECT_EQ(local_host_port(row, host.clock()),
            std::nullopt);  // the manual wall clock is far from the file's
  // Only the clock argument differs from the call above, so it was the record's age, and not its
  // content, that ruled it out there.
  EXPECT_EQ(local_host_port(row), 27015);

  // META follows every 5 s while hosted.
  host.srv().config.join_password = "secret";
  host.jump(SteamP2PService::METADATA_SECONDS);
  ASSERT_TRUE(host.run_until([&] { return host.received_count("META") == 1; }));
  RelayFields meta = host.relay().metadata();
  // metadata() starts at field 6 of the HOST line, so its index 5 is HOST's field 11: "0" earlier,
  // and "1" now that a password is set. The change shows that META is built from the current
  // configuration.
  EXPECT_EQ(meta[5], "1");
  meta.insert(meta.begin(), "META");
  EXPECT_EQ(host.standin.received().back(), meta);

  host.relay().close();
  EXPECT_FALSE(host.relay().hosted);
  EXPECT_FALSE(fs::exists(host.record_path()));
  // The bridge object is still there after close(), so its queue can be inspected.
  EXPECT_TRUE(host.relay().bridge()->pending().empty());
  EXPECT_FALSE(host.relay().task_active());
}

// What stands at the local-host record's path or at its temporary (a pipe,
// a link of another user's to a file outside, a folder, a device) holds
// neither the hosting nor its stop, is never written through, at the
// record's own path is neither replaced nor removed, and is said once for
// all the refreshes it refuses. An operator's own link to a regular file is
// written through, and stays.
TEST(SteamP2P, TheLocalRecordLeavesWhatIsPlanted) {
  // Writing to a planted pipe whose reader has gone would otherwise raise SIGPIPE and kill the
  // whole test process. The old handler is put back after the loop.
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                  test::Plant::device, test::Plant::operator_link}) {
    for (const bool temporary : {false, true}) {
      SCOPED_TRACE(std::string(test::plant_name(plant)) +
                   (temporary ? " at the temporary" : " at the record"));
      RelayHost host(
          json::array({with_steps(hosting_start(), {test::relay_expect("GO"), test::relay_send(hosted_line()),
                                                    json{{"wait_closed", true}}})}));
      // Has to come before the path is worked out, because the temporary's name contains the
      // instance chosen here.
      host.relay().start_hosting();
      fs::path planted = host.record_path();
      // Replaces ".json", giving "host-<account>-168.<instance>.tmp" beside the record.
      if (temporary) planted.replace_extension("." + host.relay().instance() + ".tmp");
      const fs::path canary = host.standin.root.write("outside/canary.txt", test::CANARY_TEXT);
      if (!test::plant_at(planted, plant, canary)) continue;
      bool hosted = false;
      std::string written;
      // Opening a pipe can block for good instead of failing, so the whole session, its stop
      // included, runs under a 20 s bound. An early return inside leaves `hosted` false, which the
      // check after it reports.
      EXPECT_TRUE(test::ends_within(20.0,
                                    [&] {
                                      if (!host.run_until([&] { return host.received_count("HOST") == 1; }))
                                        return;
                                      host.relay().bridge()->send({"GO"});
                                      hosted = host.run_until([&] { return host.relay().hosted; });
                                      // Two refreshes more.
                                      for (int i = 0; i < 2; ++i) {
                                        // With the write made on HOSTED, this makes three attempts
                                        // at the record, yet the warning is expected just once
                                        // below.
                                        host.jump(SteamP2PService::METADATA_SECONDS);
                                        EXPECT_TRUE(host.relay().settle_local_record(10.0));
                                      }
                                      // Read before close(), while the record is still live,
                                      // because the operator's link is expected to have carried
                                      // the instance into this file.
                                      written = test::read_file(canary);
                                      host.relay().close();
                                    },
                                    {planted}));
      EXPECT_TRUE(hosted);
      std::string why;
      if (plant == test::Plant::operator_link && !temporary) {
        EXPECT_NE(written.find(host.relay().instance()), std::string::npos) << written;
        EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
        EXPECT_EQ(host.logs.count("Could not refresh the local-host shortcut"), 0U);
        continue;
      }
      EXPECT_EQ(test::read_file(canary), test::CANARY_TEXT);
      // For a pipe, a link or a device at the temporary's path, only the canary's text is checked:
      // neither the plant's survival nor a warning is demanded. A folder there has to stay and has
      // to be reported.
      if (!temporary || plant == test::Plant::folder) {
        EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
        EXPECT_EQ(host.logs.count("Could not refresh the local-host shortcut"), 1U)
            << testing::PrintToString(host.logs.messages());
      }
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

// The record's folder on a device that stops answering (a hung network
// mount) holds neither the game loop, which goes on hosting and sending its
// metadata, nor the stop past its bound.
TEST(SteamP2P, ARecordOnAHeldDeviceHoldsNeitherTheGameNorTheStop) {
  // Counted before the host exists, so that the record's writer is not part of the baseline
  // compared at the end.
  const int threads_before = outliving_threads();
  const json run = with_steps(hosting_start(), {test::relay_expect("GO"), test::relay_send(hosted_line()),
                                                test::relay_expect("META"), json{{"wait_closed", true}}});
  RelayHost host(json::array({run}));
  // The folder must exist before it can be held, as the service has not had a chance to create it
  // yet.
  fs::create_directories(host.record_path().parent_path());
  test::HeldDevice device(host.record_path().parent_path());
  if (!device.held()) GTEST_SKIP() << "no device to hold here (" << device.refusal() << ")";
  host.relay().start_hosting();
  ASSERT_TRUE(host.run_until([&] { return host.received_count("HOST") == 1; }));
  host.relay().bridge()->send({"GO"});
  ASSERT_TRUE(host.run_until([&] { return host.relay().hosted; }));
  host.jump(SteamP2PService::METADATA_SECONDS);
  EXPECT_TRUE(host.run_until([&] { return host.received_count("META") == 1; }));
  // False means that the write is still stuck, so the META seen above was sent while the device
  // was not answering.
  EXPECT_FALSE(host.relay().settle_local_record(0.2));
  const auto began = std::chrono::steady_clock::now();
  host.relay().close();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  // Measured in real time, since the manual clock stands still during close(). The 2 s on top
  // leave room for the rest of the stop.
  EXPECT_LT(took.count(), FILE_WRITE_STOP_SECONDS + 2.0);
  EXPECT_TRUE(host.logs.contains("Stopping with the local-host shortcut unwritten"));
  // Releases the stuck writer, which has outlived close(). The thread count can fall back to its
  // baseline only after this.
  device.answer();
  EXPECT_TRUE(test::outliving_threads_back_to(threads_before)) << "the record's writer never ended";
}

TEST(SteamP2P, PeerAdmissionIdentitiesAndDrop) {
  // Connection 2 claims the port that connection 1 already holds. Each GO then holds back a stage:
  // first the DROP of connection 1, then connection 5, which asks for the freed port 40001 with
  // the account refused as connection 2.
  RelayHost host(json::array({with_steps(
      hosting_start(),
      {test::relay_send(peer_line(1, 40001, RELAY_USER)), test::relay_send(peer_line(2, 40001, FOURTH_USER)),
       test::relay_send(peer_line(3, 40002, RELAY_OTHER_USER)),
       test::relay_send(peer_line(4, 40003, RELAY_THIRD_USER)), test::relay_send("PEER\t9\t40009"),
       test::relay_expect("GO"), test::relay_send("DROP\t1\tgone"), test::relay_expect("GO"),
       test::relay_send(peer_line(5, 40001, FOURTH_USER)), test::relay_expect("ALLOW")})}));
  TumbleforgeServer& srv = host.srv();
  // The ban and the vote kick are in place before hosting starts, so they already apply when the
  // PEER lines arrive. Both are stored under the same "steam:" key that relayed peers get.
  srv.ban_manager->add("steam:" + std::string(RELAY_OTHER_USER), "Banned", "griefing");
  srv.vote_manager->match_kicks["steam:" + std::string(RELAY_THIRD_USER)] = ERROR_KICKED;
  host.relay().start_hosting();
  ASSERT_TRUE(host.run_until([&] { return host.replies().size() == 4; }));
  // A routed port, a banned account and a vote-kicked account are refused;
  // the PEER line with a field missing is ignored.
  EXPECT_EQ(host.replies(),
            (std::vector<RelayFields>{{"ALLOW", "1"}, {"DENY", "2"}, {"DENY", "3"}, {"DENY", "4"}}));
  ASSERT_EQ(host.relay().routes().size(), 1U);
  // The first claim keeps the port; the refused second one has not overwritten its account.
  EXPECT_EQ(host.relay().routes().at(40001).steam, RELAY_USER);

  // A Steam key needs both the loopback address and a routed port. The second peer has the wrong
  // port and the third the right port on another host, so both keep their plain address, and just
  // one pin results.
  RelayPeerState relayed{"127.0.0.1:40001"};
  RelayPeerState unrouted{"127.0.0.1:40005"};
  RelayPeerState remote{"10.1.2.3:40001"};
  Connection& connection = host.connect(relayed);
  EXPECT_EQ(host.key_of(relayed), "steam:" + std::string(RELAY_USER));
  EXPECT_EQ(host.key_of(unrouted), "127.0.0.1");
  EXPECT_EQ(host.key_of(remote), "10.1.2.3");
  EXPECT_EQ(host.relay().pinned_peers(), 1U);
  // Automatic admin sees the same verified account.
  Player player(3, "Host", 2, &connection);
  connection.player = &player;
  EXPECT_TRUE(player_admin_identities(srv, player).contains("steam:" + std::string(RELAY_USER)));
  // The player is a local object, while the connection stays in the server's map, so the pointer
  // is cleared once it has been used.
  connection.player = nullptr;

  host.relay().bridge()->send({"GO"});
  // DROP removes the route and asks the peer to disconnect. The link merely records that, so the
  // peer is still known to the server's side.
  ASSERT_TRUE(host.run_until([&] { return !relayed.disconnects.empty(); }));
  EXPECT_EQ(relayed.disconnects, std::vector<int>{ERROR_NOTICKET});
  EXPECT_TRUE(host.relay().routes().empty());
  // The pin outlives the route until the server reports the disconnect.
  EXPECT_EQ(host.key_of(relayed), "steam:" + std::string(RELAY_USER));
  // Same address text but a different ENet key, so it cannot inherit the pin of the peer that held
  // this port before.
  RelayPeerState newcomer{"127.0.0.1:40001"};
  EXPECT_EQ(host.key_of(newcomer), "127.0.0.1");
  host.relay().forget_peer(relayed.peer());
  EXPECT_EQ(host.key_of(relayed), "127.0.0.1");

  // The freed port can be routed again.
  host.relay().bridge()->send({"GO"});
  ASSERT_TRUE(host.run_until([&] { return host.replies().size() == 5; }));
  EXPECT_EQ(host.replies().back(), (RelayFields{"ALLOW", "5"}));

  // The ban list meets a relayed connect by its Steam key, a direct one by its address.
  srv.ban_manager->add("steam:" + std::string(FOURTH_USER), "Banned", "griefing");
  // A real, zeroed ENetPeer is needed here, because the connect handler reads its address. The
  // host is in network byte order and the port in host order, as ENet keeps them.
  ENetPeer banned{};
  banned.address.host = htonl(INADDR_LOOPBACK);
  banned.address.port = 40001;
  srv._on_connect_sync(&banned, 168);
  EXPECT_EQ(srv.get_connection(&banned), nullptr);
  EXPECT_TRUE(host.logs.contains("Rejected banned client 127.0.0.1:40001"));
  ENetPeer direct{};
  // Same loopback host, but port 40007 has no route, so the key is the plain address, which nobody
  // has banned.
  direct.address.host = htonl(INADDR_LOOPBACK);
  direct.address.port = 40007;
  srv._on_connect_sync(&direct, 168);
  EXPECT_NE(srv.get_connection(&direct), nullptr);
}

TEST(SteamP2P, FailedRunsAreRetriedWithANewInstance) {
  // HOSTED and PEER come before the first GO, so the run has a lobby and a route to lose when
  // ERROR arrives.
  const json first_run = with_steps(
      hosting_start(), {test::relay_send(hosted_line()), test::relay_send(peer_line(1, 40001, RELAY_USER)),
                        test::relay_expect("GO"), test::relay_send("ERROR\t7\t" + encode("Lobby lost")),
                        json{{"wait_closed", true}}});
  // Connection number 0 is the malformed part; the other fields match the PEER line accepted in
  // the first run.
  const json second_run = with_steps(
      hosting_start(), {test::relay_expect("GO"), test::relay_send(peer_line(0, 40001, RELAY_USER)),
                        json{{"wait_closed", true}}});
  RelayHost host(json::array({first_run, second_run}));
  host.relay().start_hosting();
  ASSERT_TRUE(host.run_until([&] { return host.relay().hosted && host.relay().routes().size() == 1; }));
  const std::string first = host.relay().instance();
  RelayPeerState relayed{"127.0.0.1:40001"};
  host.connect(relayed);
  EXPECT_EQ(host.key_of(relayed), "steam:" + std::string(RELAY_USER));
  ASSERT_TRUE(host.relay().settle_local_record(10.0));
  EXPECT_TRUE(fs::exists(host.record_path()));

  host.relay().bridge()->send({"GO"});
  ASSERT_TRUE(host.run_until([&] { return !host.relay().hosted; }));
  EXPECT_TRUE(host.logs.contains("Steam relay hosting stopped; direct server remains available: Lobby lost"));
  EXPECT_EQ(relayed.disconnects, std::vector<int>{ERROR_NOTICKET});
  EXPECT_TRUE(host.relay().routes().empty());
  // Waiting for this message makes sure the retry is scheduled before the clock jumps; otherwise
  // the jump could pass before its timer exists.
  ASSERT_TRUE(host.run_until([&] {
    return host.logs.contains("Retrying Steam hosting in 10 seconds; active relay clients must rejoin");
  }));
  ASSERT_TRUE(host.relay().settle_local_record(10.0));
  EXPECT_FALSE(fs::exists(host.record_path()));
  // The old instance stays until the retry begins and is not replaced at the moment of failure.
  EXPECT_EQ(host.relay().instance(), first);

  host.jump(SteamP2PService::RETRY_SECONDS);
  // Can be read without waiting, because jump() runs the retry timer before it returns.
  const std::string second = host.relay().instance();
  EXPECT_NE(second, first);
  ASSERT_TRUE(host.run_until([&] { return host.received_count("HOST", 2) == 1; }));
  // Field 4 of HOST carries the instance, so the helper was given the new one too.
  EXPECT_EQ(host.standin.received(2).front()[4], second);
  EXPECT_EQ(host.standin.count("env"), 2U);

  // A malformed PEER line ends a run too.
  host.relay().bridge()->send({"GO"});
  // The count is 2 because the first run's message is still in the captured log.
  ASSERT_TRUE(host.run_until([&] { return host.logs.count("Steam relay hosting stopped") == 2; }));
  EXPECT_TRUE(host.logs.contains(
      "Steam relay hosting stopped; direct server remains available: Relay number outside range"));
}

}  // namespace
}  // namespace tf
