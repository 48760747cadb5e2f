// Parity telemetry: the diff table, the loopback channel, overrides and the
// capture writer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/outliving_threads.h"
#include "discovery/discovery_fixture.h"
#include "discovery/discovery_services.h"
#include "discovery/parity_diff.h"
#include "support/planted_paths.h"
#include "voxel/movement_overrides.h"
#include "voxel/vxl.h"

namespace tf {
namespace {

using nlohmann::json;
using test::DiscoveryServer;

// The server half that the cases compare against. Its numbers agree with each other: surface 33
// less position z 30 gives the anchor delta of 3. A case that needs another server value changes a
// copy.
json parity_server_side() {
  return json{{"position", {{"x", 10.0}, {"y", 20.0}, {"z", 30.0}}},
              {"velocity", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
              {"orientation", {{"x", 1.0}, {"y", 0.0}, {"z", 0.0}}},
              {"states", {{"grounded", true}, {"airborne", false}, {"wade", false}, {"crouch", false},
                          {"jump_held", false}, {"pending_jump", false}}},
              {"drift", {{"magnitude", 0.0}}},
              {"derived", {{"surface_z", 33}, {"anchor_delta", 3.0}}},
              {"movement_debug", {{"step_delta", 0.0}, {"landed", false}}},
              {"server_loop_count", 77}};
}

// Only the position is present. The other client values are missing, and the first case below
// shows that missing values raise no flag.
json parity_client_at(json position) {
  return json{{"snapshot", {{"player", {{"position", std::move(position)}}}}}};
}

TEST(ParityDiff, TableOfCases) {
  const json server = parity_server_side();
  {
    const json diff = build_parity_diff(parity_client_at({{"x", 10.0}, {"y", 20.0}, {"z", 30.0}}), server);
    EXPECT_EQ(diff["position_delta"], (json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}));
    EXPECT_EQ(diff["position_distance"], 0.0);
    EXPECT_TRUE(diff["flags"].empty());
    EXPECT_EQ(diff["server_anchors"]["server_loop_count"], 77);
  }
  {
    // Without z there is no partial result: the whole delta and the distance are null, and the
    // position category stays false. Missing data is not reported as a mismatch.
    const json diff = build_parity_diff(parity_client_at({{"x", 10.0}, {"y", 20.0}}), server);
    EXPECT_TRUE(diff["position_delta"].is_null());
    EXPECT_TRUE(diff["position_distance"].is_null());
    EXPECT_FALSE(diff["categories"]["position"].get<bool>());
  }
  {
    // Off by 0.2 on two axes: the square root of 0.08 is 0.28284..., rounded to four decimals as
    // 0.2828, which is enough for the flag.
    const json diff = build_parity_diff(parity_client_at({{"x", 10.2}, {"y", 20.2}, {"z", 30.0}}), server);
    EXPECT_DOUBLE_EQ(diff["position_distance"].get<double>(), 0.2828);
    EXPECT_EQ(diff["flags"], json::array({"position_mismatch"}));
  }
  // The orientation limit itself still passes: a difference of 0.05 is not flagged, one of 0.06
  // is.
  for (const auto& [offset, flagged] : {std::pair{0.06, true}, std::pair{0.05, false}}) {
    json client{{"snapshot", {{"player", {{"orientation", {{"x", 1.0}, {"y", offset}, {"z", 0.0}}}}}}}};
    const json diff = build_parity_diff(client, server);
    EXPECT_EQ(diff["categories"]["orientation"].get<bool>(), flagged) << offset;
  }
  {
    json client{{"client_state", {{"disable_player_input", true}}}};
    const json diff = build_parity_diff(client, server);
    EXPECT_TRUE(diff["categories"]["smoothing_correction"].get<bool>());
    // Stops here if there are fewer than two flags, since size() - 2 below is unsigned and would
    // wrap. The order matters too: the input flag comes last, right after the smoothing flag.
    ASSERT_GE(diff["flags"].size(), 2U);
    EXPECT_EQ(diff["flags"][diff["flags"].size() - 2], "smoothing_correction");
    EXPECT_EQ(diff["flags"].back(), "client_input_disabled");
  }
  {
    // The client's landing speed of 3.2 is enough for fall_landing although the server side says
    // it has not landed. A step delta of 0 against the server's 1.0 raises nothing, so the landing
    // flag stands alone.
    json client{{"snapshot", {{"derived", {{"last_landing_speed", 3.2}, {"step_delta", 0}}}}}};
    json moved = server;
    moved["movement_debug"]["step_delta"] = 1.0;
    const json diff = build_parity_diff(client, moved);
    EXPECT_EQ(diff["flags"], json::array({"fall_landing"}));
    EXPECT_FALSE(diff["categories"]["step_climb"].get<bool>());
  }
  {
    // 1 equals true, 0 equals false; a real disagreement flags.
    json client{{"snapshot", {{"player", {{"states", {{"airborne", 0}, {"wade", 1}}}}},
                              {"derived", {{"estimated_grounded", 1}}}}}};
    // Airborne 0 agrees with false and grounded 1 with true, so only wade, 1 against the server's
    // false, is left as a mismatch.
    const json diff = build_parity_diff(client, server);
    EXPECT_EQ(diff["flags"], json::array({"wade_mismatch"}));
  }
}

TEST(ParityDiff, SurfaceScanAndSnapshotOutsideTheMap) {
  voxel::VXL map;
  // Columns off either edge and a null map give no surface instead of a read outside the map.
  // Coordinates inside are cut down to their column: 5.7 and 6.2 find the block set at 5, 6.
  EXPECT_FALSE(parity_surface_z(&map, -1.0, 5.0));
  EXPECT_FALSE(parity_surface_z(&map, 512.0, 5.0));
  EXPECT_FALSE(parity_surface_z(nullptr, 5.0, 5.0));
  ASSERT_TRUE(map.set_point(5, 6, 40, 0xFF00FF00));
  EXPECT_EQ(parity_surface_z(&map, 5.7, 6.2), 40);

  DiscoveryServer fx;
  Player& player = fx.add_player(3, "Runner");
  // With x at -4 there is no column to scan. The surface is null, and so is the anchor delta that
  // depends on it, but the rest of the snapshot is still built.
  player.x = -4.0;
  player.y = 10.0;
  const json snapshot = build_parity_snapshot(*fx.server, player, {});
  EXPECT_TRUE(snapshot["derived"]["surface_z"].is_null());
  EXPECT_TRUE(snapshot["derived"]["anchor_delta"].is_null());
  EXPECT_EQ(snapshot["player_name"], "Runner");
}

TEST(ParityCapture, LineFormIsSortedSpacedAndAscii) {
  const json record{{"b", 1}, {"a", json::array({1, 2})}, {"c", "\xc3\xa9"}};
  // Keys given as b, a, c come out in order, with a space after each colon and comma. The two
  // UTF-8 bytes of the accented letter become one escape, so the line holds ASCII only.
  EXPECT_EQ(parity_capture_line(record), R"({"a": [1, 2], "b": 1, "c": "\u00e9"})");
}

// How long a test listens to show that a message has no reply.
constexpr std::chrono::milliseconds NO_REPLY_WAIT{80};

// A UDP peer on the loopback interface that talks to the manager and pumps
// the gameplay side (poll) while it waits.
class ParityClient {
 public:
  explicit ParityClient(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Two milliseconds: a receive that finds nothing returns quickly, so the loop in replies gets
    // back to polling the manager. A blocking receive would wait for an answer that only a poll
    // can produce.
    timeval timeout{0, 2000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~ParityClient() { ::close(fd_); }

  // The socket is never bound by hand; the system gives it a port at the first send, and replies
  // come back to that port.
  void send(const json& message) const {
    const std::string text = message.dump();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Pumps the manager until `count` replies came or the wait ran out. The
  // receive thread may be slow to run on a busy machine: the default wait is
  // generous, and a short one only serves to show that no reply comes.
  std::vector<json> replies(DebugParityManager& manager, std::size_t count,
                            std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    std::vector<json> got;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + wait;
    // Stops as soon as the count is reached. Replies beyond it stay in the socket and would be
    // taken by the next call, so each test must ask for the exact number its message causes, such
    // as two for a hello.
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      manager.poll();
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) got.push_back(json::parse(std::string(buffer, static_cast<std::size_t>(n))));
    }
    return got;
  }

 private:
  int fd_ = -1;
  int port_;
};

struct ParityFixture {
  explicit ParityFixture(bool parity = true, bool selfrow = false, std::string host = "127.0.0.1",
                         double flush_interval = 1.0) {
    // The settings are all written before the manager is made in the last step, so that its
    // constructor already sees them. The manager is handed a logs folder below the test's own
    // root.
    fx.server->config.debug_parity_flush_interval = flush_interval;
    fx.server->config.debug_parity = parity;
    fx.server->config.debug_selfrow = selfrow;
    fx.server->config.debug_parity_host = std::move(host);
    fx.server->config.debug_parity_port = test::free_udp_port();
    fx.server->debug_parity = std::make_unique<DebugParityManager>(*fx.server, fx.root / "logs");
  }
  DebugParityManager& manager() { return *fx.server->debug_parity; }
  // Parses the file line by line and may be called while a session is open. A line that is not
  // whole JSON throws, which fails the test.
  std::vector<json> records(const std::string& file) {
    std::vector<json> out;
    for (const std::string& line : test::lines_of(test::read_file(fx.root / "logs" / file))) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  DiscoveryServer fx;
};

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once, and once more after
  // the last sleep even if the limit passed meanwhile.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Carries no session id, so its record goes to the session that the player's earlier hello opened.
const json UNKNOWN_OVERRIDE{{"message_type", "override_set"},
                            {"player_id", 2},
                            {"payload", {{"name", "no_such"}, {"value", 1}}}};

// A refused override has no reply: the record is all that shows it came.
// One that reached the server before it stopped is still handled and
// recorded, not lost with the channel: whether the receive thread had
// taken it in, was reading it as the stop came, or had not run yet (on
// loopback the datagram is in the socket when the send returns).
TEST(ParityCapture, MessagesReceivedBeforeTheStopAreRecorded) {
  for (const bool taken_in : {true, false}) {
    ParityFixture pf;
    DebugParityManager& manager = pf.manager();
    ParityClient client(manager.bound_port());
    pf.fx.add_player(2, "Tuner");
    client.send({{"message_type", "hello"}, {"player_id", 2}, {"session_id", "late"}});
    ASSERT_EQ(client.replies(manager, 2).size(), 2U);
    client.send(UNKNOWN_OVERRIDE);
    if (taken_in) {
      // Waits without polling, so the message is taken in but not yet handled. The count is of
      // waiting messages: the hello has been handled already and is no longer in it. The other
      // round skips this wait and closes right after the send.
      ASSERT_TRUE(eventually([&] { return manager.received_messages() == 1; }));
    }
    manager.close();
    const auto records = pf.records("physics_parity_server_late.ndjson");
    // The hello and the refusal. The refusal can only have been handled inside close, as nothing
    // polled after it was sent.
    ASSERT_EQ(records.size(), 2U) << "taken in " << taken_in;
    EXPECT_EQ(records[1]["kind"], "override_error");
    EXPECT_EQ(records[1]["payload"]["name"], "no_such");
    EXPECT_EQ(manager.dropped_records.load(), 0);
    EXPECT_EQ(manager.dropped_messages.load(), 0);
  }
}

// Batching is for a busy writer: with nothing more queued, a record is on
// disk within moments, not at the next flush interval, while the session
// and its file stay open.
TEST(ParityCapture, AnIdleWriterPutsRecordsOnDiskAtOnce) {
  // The flush interval is 60 seconds while the wait below gives up after 10, so a pass cannot come
  // from the regular flush.
  ParityFixture pf(true, false, "127.0.0.1", 60.0);
  DebugParityManager& manager = pf.manager();
  ParityClient client(manager.bound_port());
  pf.fx.add_player(2, "Tuner");
  client.send({{"message_type", "hello"}, {"player_id", 2}, {"session_id", "open"}});
  ASSERT_EQ(client.replies(manager, 2).size(), 2U);
  client.send(UNKNOWN_OVERRIDE);
  // Polled as every tick does, until the message has been handled.
  EXPECT_TRUE(eventually([&] {
    // Polling is needed here: the receive thread only takes the message in, and the record is made
    // when a poll handles it.
    manager.poll();
    return pf.records("physics_parity_server_open.ndjson").size() == 2;
  })) << "the override_error record is not on disk";
  EXPECT_EQ(manager.dropped_records.load(), 0);
}

// Only a really full queue drops, and each drop is counted; the first one
// says so in the log, the rest do not repeat it.
TEST(ParityCapture, AFullQueueDropsCountsAndLogsOnce) {
  test::LogCapture capture;
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  pf.fx.add_player(2, "Tuner");
  // With the writer held nothing leaves the queue, so exactly its capacity fits and the next
  // record is the first to be dropped.
  manager.hold_writer(true);
  const std::size_t capacity = manager.queue_capacity();
  const json event{{"message_type", "event"}, {"player_id", 2}, {"session_id", "full"},
                   {"payload", {{"event_id", 1}}}};
  // Handed straight to the handler, without socket or receive thread, so the number of records is
  // exact. Each event makes one record.
  for (std::size_t i = 0; i < capacity; ++i) manager.handle_transport_message(event, std::nullopt);
  EXPECT_EQ(manager.dropped_records.load(), 0);
  EXPECT_EQ(capture.count("Debug parity capture queue is full"), 0U);
  for (int i = 0; i < 5; ++i) manager.handle_transport_message(event, std::nullopt);
  EXPECT_EQ(manager.dropped_records.load(), 5);
  EXPECT_EQ(capture.count("Debug parity capture queue is full"), 1U);
  // The writer must be released before the close, so that it can empty the queue; the file then
  // holds every record that was not dropped.
  manager.hold_writer(false);
  manager.close();
  EXPECT_EQ(pf.records("physics_parity_server_full.ndjson").size(), capacity);
}

// A capture file whose device stopped answering (the writer held in its
// write) holds the stop no longer than its bound: the stop says so once,
// and the writer it lets go ends by itself once the device answers.
TEST(ParityCapture, AHeldWriterHoldsTheStopNoLongerThanItsBound) {
  test::LogCapture capture;
  // Taken before the manager starts its threads, as the baseline for the check at the end.
  const int threads_before = outliving_threads();
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  pf.fx.add_player(2, "Tuner");
  std::promise<void> device_answers;
  std::shared_future<void> answered = device_answers.get_future().share();
  std::atomic<bool> held{false};
  // Runs in the writer's thread at its write: it reports its arrival, then blocks until the
  // promise is kept. The shared future is captured by copy, so the writer holds its own.
  manager.stall_writes([answered, &held] {
    held = true;
    answered.wait();
  });
  const json event{
      {"message_type", "event"}, {"player_id", 2}, {"session_id", "held"}, {"payload", {{"event_id", 1}}}};
  manager.handle_transport_message(event, std::nullopt);
  // The stop may begin only once the writer is inside its write; earlier, the close could meet a
  // writer that is not stuck yet.
  ASSERT_TRUE(eventually([&] { return held.load(); })) << "the writer never came to its write";
  // Closes on another thread so that the wait can be timed. The 20 seconds leave ample room above
  // the 3.0 s bound named in the log line.
  std::future<void> stopping = std::async(std::launch::async, [&] { manager.close(); });
  const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before waiting for the close: if the close did hang on the writer, it now ends and
  // the test fails instead of hanging. The message says 0 queued because the writer had already
  // taken the only record.
  device_answers.set_value();
  stopping.wait();
  EXPECT_TRUE(stopped) << "the stop waited for the held capture writer";
  EXPECT_EQ(capture.count("Stopping with debug parity captures in " + (pf.fx.root / "logs").string() +
                          " unwritten (0 queued): their device has taken nothing for 3.0 s"),
            1U);
  EXPECT_TRUE(test::outliving_threads_back_to(threads_before)) << "the writer let go never ended";
}

// What an operator may leave at a capture's paths (a session's capture,
// the latest summary and its temporary): the writer never waits in an
// open, so neither does the stop; nothing is written through a link but a
// capture's appended lines through the operator's own (never through a
// link of another user's), and what stood at a file's own path stays.
TEST(ParityCapture, PlantedPathsHoldNeitherTheWriterNorTheStop) {
  // A write to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole
  // process. Ignored here and put back after the loops.
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  const json toggle{
      {"message_type", "toggle"}, {"player_id", 2}, {"session_id", "pl"}, {"payload", {{"enabled", 1}}}};
  // The two marks choose the checks: appended for the capture, which only grows, and temporary for
  // the file that stands in while the summary is rewritten.
  struct PlantedCapture {
    const char* name;
    bool appended;
    bool temporary;
  };
  const PlantedCapture paths[] = {{"physics_parity_server_pl.ndjson", true, false},
                                  {"physics_parity_server_latest.txt", false, false},
                                  {"physics_parity_server_latest.txt.tmp", false, true}};
  std::vector<test::Plant> plants(std::begin(test::PLANTS), std::end(test::PLANTS));
  plants.push_back(test::Plant::operator_link);
  for (const test::Plant plant : plants) {
    for (const PlantedCapture& at : paths) {
      // A file rewritten whole follows the replace helper's own rule for the operator's link.
      if (plant == test::Plant::operator_link && !at.appended) continue;
      SCOPED_TRACE(std::string(at.name) + ": " + test::plant_name(plant));
      test::LogCapture capture;
      ParityFixture pf;
      DebugParityManager& manager = pf.manager();
      pf.fx.add_player(2, "Tuner");
      const std::filesystem::path planted = pf.fx.root / "logs" / at.name;
      const std::filesystem::path canary = pf.fx.root.write("outside/canary.txt", test::CANARY_TEXT);
      // Planted before the first message, so the writer meets it when it first opens the path. A
      // kind that cannot be set up here is skipped, not failed.
      if (!test::plant_at(planted, plant, canary)) continue;
      EXPECT_TRUE(test::ends_within(10.0,
                                    [&] {
                                      manager.handle_transport_message(toggle, std::nullopt);
                                      manager.close();
                                    },
                                    {planted}));
      EXPECT_EQ(capture.count("Stopping with debug parity captures"), 0U) << "the stop waited for the writer";
      if (plant == test::Plant::pipe && capture.count("Stopping with debug parity captures") != 0) {
        test::take_held_pipe(planted);
      }
      const std::string outside = test::read_file(canary);
      std::string why;
      // Through the operator's link the target must still begin with its old text: lines were
      // added after it and nothing was cut. For the other kinds the target has to be unchanged to
      // the byte.
      if (plant == test::Plant::operator_link) {
        // An operator's link is written through, as the log's is.
        EXPECT_EQ(outside.rfind(test::CANARY_TEXT, 0), 0u) << outside;
        EXPECT_TRUE(std::filesystem::is_symlink(planted));
      } else {
        EXPECT_EQ(outside, test::CANARY_TEXT);
        // At the temporary's path only a folder is required to stay as it was; at the other two
        // paths every planted kind is.
        if (!at.temporary || plant == test::Plant::folder) {
          EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
        }
      }
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

// The latest summary, a file rewritten whole, is written through an
// operator's link to a regular file, and the link stays.
TEST(ParityCapture, TheLatestSummaryIsWrittenThroughAnOperatorsLink) {
  const json toggle{
      {"message_type", "toggle"}, {"player_id", 2}, {"session_id", "pl"}, {"payload", {{"enabled", 1}}}};
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  pf.fx.add_player(2, "Tuner");
  const std::filesystem::path planted = pf.fx.root / "logs" / "physics_parity_server_latest.txt";
  const std::filesystem::path canary = pf.fx.root.write("outside/canary.txt", test::CANARY_TEXT);
  ASSERT_TRUE(test::plant_at(planted, test::Plant::operator_link, canary));
  manager.handle_transport_message(toggle, std::nullopt);
  manager.close();
  const std::string written = test::read_file(canary);
  // The link's target now holds the summary. The payload's number 1 is written as enabled=true.
  // Unlike the capture, the old text need not survive, since this file is replaced as a whole.
  EXPECT_NE(written.find("session_id=pl\nplayer=Tuner (2)\nkind=toggle\n"), std::string::npos) << written;
  EXPECT_NE(written.find("enabled=true\n"), std::string::npos) << written;
  std::string why;
  EXPECT_TRUE(test::plant_untouched(planted, test::Plant::operator_link, canary, &why)) << why;
}

TEST(ParityChannel, HelloSessionsAndSamples) {
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  ASSERT_TRUE(manager.transport_open());
  ParityClient client(manager.bound_port());
  pf.fx.add_player(4, "Scripted");

  // A hello that matches no player is answered with a refusal and a reason, but it opens no
  // session and, as the last check shows, no capture file.
  client.send({{"message_type", "hello"}, {"player_name", "nobody"}, {"session_id", "zz"}});
  auto replies = client.replies(manager, 1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["enabled"], 0);
  EXPECT_EQ(replies[0]["reason"], "player_not_found");
  EXPECT_TRUE(manager.sessions.empty());

  // Part of the name in lower case is enough to find "Scripted". An accepted hello brings two
  // replies, first the hello and then the state of the overrides.
  client.send({{"message_type", "hello"}, {"player_name", "scrip"}, {"session_id", "s1"}});
  replies = client.replies(manager, 2);
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0]["message_type"], "hello");
  EXPECT_EQ(replies[0]["enabled"], 1);
  EXPECT_EQ(replies[1]["message_type"], "override_state");
  EXPECT_EQ(replies[1]["payload"]["reason"], "hello");
  EXPECT_EQ(manager.sessions.at(4).session_id, "s1");

  // A slash or a dot makes the id unusable. The hello is still accepted with both replies, but the
  // running session keeps its id s1.
  for (const char* bad : {"a/b", "a.b"}) {
    client.send({{"message_type", "hello"}, {"player_id", 4}, {"session_id", bad}});
    ASSERT_EQ(client.replies(manager, 2).size(), 2U);
    EXPECT_EQ(manager.sessions.at(4).session_id, "s1") << "an unusable id keeps the session";
  }

  // A usable new id moves the player to a new session, so the samples below, which name no
  // session, are recorded under s2.
  client.send({{"message_type", "hello"}, {"player_id", 4}, {"session_id", "s2"}});
  ASSERT_EQ(client.replies(manager, 2).size(), 2U);
  const json sample{{"message_type", "sample"}, {"player_id", 4}, {"payload", {{"sample_id", 9}}}};
  client.send(sample);
  replies = client.replies(manager, 1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["message_type"], "diff");
  EXPECT_EQ(replies[0]["sample_id"], 9);
  // Only 0.05 s pass on the test's clock, too little for the sample rate: the second sample is
  // counted as limited and gets neither a reply nor a record. That is why s2 holds just the hello
  // and one sample.
  pf.fx.clock.advance(0.05);
  client.send(sample);
  EXPECT_TRUE(client.replies(manager, 1, NO_REPLY_WAIT).empty());

  // The stop handles what was received before it: only then is the
  // second sample surely counted, whenever the receive thread took it in.
  manager.close();
  EXPECT_EQ(manager.rate_limited_samples.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(pf.fx.root / "logs" / "physics_parity_server_s1.ndjson"));
  const auto s2 = pf.records("physics_parity_server_s2.ndjson");
  ASSERT_EQ(s2.size(), 2U);
  EXPECT_EQ(s2[0]["kind"], "hello");
  EXPECT_EQ(s2[1]["kind"], "sample");
  EXPECT_EQ(s2[1]["session_id"], "s2");
  EXPECT_FALSE(std::filesystem::exists(pf.fx.root / "logs" / "physics_parity_server_zz.ndjson"));
}

TEST(ParityChannel, FreshSessionIdIsTwelveHexDigits) {
  ParityFixture pf;
  ParityClient client(pf.manager().bound_port());
  pf.fx.add_player(1, "Alpha");
  // The same unusable id as in the test above, but here no session exists whose id could be kept,
  // so the manager makes one up.
  client.send({{"message_type", "hello"}, {"player_id", 1}, {"session_id", "a/b"}});
  ASSERT_EQ(client.replies(pf.manager(), 2).size(), 2U);
  const std::string id = pf.manager().sessions.at(1).session_id;
  EXPECT_EQ(id.size(), 12U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ParityOverrides, SetRefuseAndResetOnStop) {
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  ParityClient client(manager.bound_port());
  pf.fx.add_player(2, "Tuner");
  client.send({{"message_type", "hello"}, {"player_id", 2}, {"session_id", "ov"}});
  ASSERT_EQ(client.replies(manager, 2).size(), 2U);

  // A JSON text cannot carry NaN; the handler sees it as a non-number or a decoded NaN alike.
  // Handled here before anything else is sent, so its record comes first
  // whenever the receive thread takes in the datagrams that follow.
  manager.handle_transport_message(
      json{{"message_type", "override_set"}, {"player_id", 2},
           {"payload", {{"name", "standing_pos_above_ground"}, {"value", std::numeric_limits<double>::quiet_NaN()}}}},
      std::nullopt);
  // The NaN is refused before it reaches the override state. No later comparison would catch it,
  // since NaN equals nothing, itself included.
  EXPECT_TRUE(manager.override_state.empty());
  client.send(
      {{"message_type", "override_set"}, {"player_id", 2}, {"payload", {{"name", "no_such"}, {"value", 1}}}});
  EXPECT_TRUE(client.replies(manager, 1, NO_REPLY_WAIT).empty());

  client.send({{"message_type", "override_set"}, {"player_id", 2},
               {"payload", {{"name", "standing_pos_above_ground"}, {"value", 2.5}}}});
  auto replies = client.replies(manager, 1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["payload"]["reason"], "override_set");
  EXPECT_EQ(replies[0]["payload"]["overrides"]["standing_pos_above_ground"], 2.5);
  // Read back through the voxel module: the accepted value is live in the movement code, not just
  // noted by the manager.
  EXPECT_EQ(voxel::movement_parameter_value("standing_pos_above_ground"), 2.5);
  // A second summary within the second is dropped.
  client.send({{"message_type", "override_set"}, {"player_id", 2},
               {"payload", {{"name", "standing_pos_above_ground"}, {"value", 3.0}}}});
  ASSERT_EQ(client.replies(manager, 1).size(), 1U);

  // The overrides are reached through free functions, not through this server, so they would
  // outlast the fixture if the close did not clear them.
  pf.fx.server->debug_parity->close();
  EXPECT_TRUE(voxel::get_debug_movement_overrides().empty());
  const auto records = pf.records("physics_parity_server_ov.ndjson");
  // In order: the hello, the refused NaN, the refused name, the change to 2.5 and the change to
  // 3.0. The summary below still shows 2.5, because the later one was dropped while its capture
  // record was not.
  ASSERT_EQ(records.size(), 5U);
  EXPECT_EQ(records[1]["kind"], "override_error");
  EXPECT_EQ(records[1]["payload"]["name"], "standing_pos_above_ground");
  EXPECT_EQ(records[2]["kind"], "override_error");
  EXPECT_EQ(records[2]["payload"]["name"], "no_such");
  EXPECT_EQ(records[3]["kind"], "override_set");
  EXPECT_EQ(records[3]["payload"]["value"], 2.5);
  const std::string summary = test::read_file(pf.fx.root / "logs" / "physics_parity_server_latest.txt");
  EXPECT_NE(summary.find("override_payload={\"name\": \"standing_pos_above_ground\", \"value\": 2.5}"),
            std::string::npos)
      << summary;
  const std::string line = test::lines_of(test::read_file(pf.fx.root / "logs" / "physics_parity_server_ov.ndjson"))[0];
  EXPECT_EQ(line.find("{\"kind\": \"hello\", \"player_id\": 2"), 0U) << line;
}

TEST(ParityChannel, ToggleEventAndResets) {
  ParityFixture pf;
  DebugParityManager& manager = pf.manager();
  ParityClient client(manager.bound_port());
  pf.fx.add_player(8, "Eve");
  // A toggle opens a session by itself, without a hello, and also brings two replies. The number 1
  // counts as enabled.
  client.send({{"message_type", "toggle"}, {"player_id", 8}, {"session_id", "tg"}, {"payload", {{"enabled", 1}}}});
  auto replies = client.replies(manager, 2);
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[1]["payload"]["reason"], "toggle");
  EXPECT_TRUE(manager.sessions.at(8).enabled);
  // An event is recorded but not answered. Its id and name are lifted from the payload to the top
  // level of the record.
  client.send({{"message_type", "event"}, {"player_id", 8}, {"payload", {{"event_id", 5}, {"event_name", "jump"}}}});
  EXPECT_TRUE(client.replies(manager, 1, NO_REPLY_WAIT).empty());
  client.send({{"message_type", "override_set"}, {"player_id", 8},
               {"payload", {{"name", "standing_pos_above_ground"}, {"value", 2.0}}}});
  ASSERT_EQ(client.replies(manager, 1).size(), 1U);
  client.send({{"message_type", "override_reset"}, {"player_id", 8},
               {"payload", {{"name", "standing_pos_above_ground"}}}});
  replies = client.replies(manager, 1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["payload"]["reason"], "override_reset");
  EXPECT_TRUE(replies[0]["payload"]["overrides"].empty());
  // The single reset above has already emptied the overrides; resetting all of them is still
  // answered and recorded. With the toggle, event and override_set that makes the five records.
  client.send({{"message_type", "override_reset_all"}, {"player_id", 8}});
  replies = client.replies(manager, 1);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["payload"]["reason"], "override_reset_all");
  manager.close();
  const auto records = pf.records("physics_parity_server_tg.ndjson");
  ASSERT_EQ(records.size(), 5U);
  EXPECT_EQ(records[0]["kind"], "toggle");
  EXPECT_EQ(records[1]["kind"], "event");
  EXPECT_EQ(records[1]["event_id"], 5);
  EXPECT_EQ(records[1]["event_name"], "jump");
  EXPECT_EQ(records[3]["kind"], "override_reset");
  EXPECT_EQ(records[4]["kind"], "override_reset_all");
}

TEST(ParitySelfrow, SamplesWithoutTheChannel) {
  // Parity off and selfrow on: no socket is opened, yet the manager still writes its sample files.
  ParityFixture pf(false, true);
  DebugParityManager& manager = pf.manager();
  EXPECT_FALSE(manager.transport_open());
  Player& player = pf.fx.add_player(6, "Row");
  player.x = 1.234567;
  manager.write_selfrow_sample(player, 12);
  // The test's clock has not moved since the first sample, so this one is limited. The input
  // sample after it goes to another file and is not held back by that limit.
  manager.write_selfrow_sample(player, 13);  // within the rate
  manager.write_input_sample(player, 40, std::vector<bool>{true, false}, false, true);
  manager.close();
  const auto rows = pf.records("selfrow_samples.ndjson");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["session_id"], "selfrow");
  // Rounded to five decimals: 1.234567 becomes 1.23457.
  EXPECT_EQ(rows[0]["x"], 1.23457);
  EXPECT_EQ(manager.rate_limited_samples.load(), 1);
  const auto inputs = pf.records("input_samples.ndjson");
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0]["flags"], json::array({1, 0}));
  EXPECT_EQ(inputs[0]["loop"], 40);
}

TEST(ParityChannel, OnlyLoopbackOpensTheChannel) {
  // Declared before the fixture, because the refusal is logged while the manager is being set up.
  test::LogCapture logs;
  // This address means every interface of the machine, so the channel stays shut even though
  // parity is switched on.
  ParityFixture pf(true, false, "0.0.0.0");
  EXPECT_FALSE(pf.manager().transport_open());
  EXPECT_EQ(logs.count("not a loopback address"), 1U);
}

TEST(ParityWriter, FullQueueDropsWithoutWaiting) {
  ParityFixture pf(false, true);
  DebugParityManager& manager = pf.manager();
  manager.hold_writer(true);
  Player& player = pf.fx.add_player(7, "Flood");
  // Input samples have no rate limit, so all 1000 try to enter the queue while the writer is held.
  // The capacity must be below 1000 for any to be dropped; what does not fit is counted and the
  // caller goes on at once.
  for (int i = 0; i < 1000; ++i) manager.write_input_sample(player, i, std::nullopt, true, false);
  EXPECT_EQ(manager.queued_items(), manager.queue_capacity());
  // The capacity is unsigned; the cast keeps the subtraction in signed numbers, matching the
  // counter.
  EXPECT_EQ(manager.dropped_records.load(), 1000 - static_cast<long long>(manager.queue_capacity()));
  manager.hold_writer(false);
  manager.close();
  EXPECT_EQ(pf.records("input_samples.ndjson").size(), manager.queue_capacity());
}

}  // namespace
}  // namespace tf
