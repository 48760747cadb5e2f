// The real executable on a loopback port and a map of our own, driven by the
// scripted client from its session ticket to its team menu: server info, map
// validation, the map stream, state and skybox; a full server; and the join
// password challenge.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_server.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "support/initial_info_head.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"
#include "voxel/vxl.h"
#include "world/map_sync.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;
using MapServer = test::E2eServer;

// Drives the real server over loopback with scripted clients and checks packet order, packet
// content, disconnect reasons and log lines. A test calls start to launch a server with its
// settings, then connect for each client, and from there waits for packets by id, each wait with a
// time limit. The received packets stay in the client, where the helpers decode and compare them
// afterwards. The fixture holds the server and its port, so clients of one test meet the same
// player slots and the same password record. Log text can arrive later than the packets it
// describes, so tests wait for a line before they search the log.
constexpr const char* MAP_STEM = "RidgeTest";
// The tests search the whole log for this text, so it must be something that no ordinary log line
// would contain.
constexpr const char* JOIN_SECRET = "opensesame-4242";

class ConnectE2E : public ::testing::Test {
 protected:
  // Must run before connect, which uses the port and the server set here. The map stem is
  // overwritten whatever the caller passed, because the stream test compares the announced name
  // with it. It returns void because the fatal assertions of gtest require that.
  void start(MapServer::Settings settings = {}) {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    settings.map_stem = MAP_STEM;
    server_ = std::make_unique<MapServer>(port_, settings);
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Opens the link and sends an empty session ticket at once. What the server answers first, the
  // map info, a password request or a disconnect, depends on its settings and state, so waiting
  // for it is left to the test.
  void connect(TestClient& client) {
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
    client.send_ticket(std::vector<std::uint8_t>{});
  }

  // Ids of the received packets, in arrival order.
  static std::vector<int> ids(const TestClient& client) {
    std::vector<int> out;
    for (const ReceivedPacket& packet : client.received()) out.push_back(packet.id());
    return out;
  }

  int port_ = 0;
  // Null until start has run.
  std::unique_ptr<MapServer> server_;
};

template <class P>
const P* as(const ReceivedPacket& packet) {
  // Gives null both when the packet decoded to another type and when nothing was decoded, since a
  // dynamic_cast of null is null. The pointer belongs to the received packet and is valid only as
  // long as that is.
  return dynamic_cast<const P*>(packet.decoded.get());
}

struct MapIdentity {
  std::string filename;
  std::int32_t checksum = 0;
};

// The map file name and checksum from an InitialInfo body (id byte first).
MapIdentity map_identity_of(const testclient::Bytes& body) {
  // The first byte is the packet id, which the head reader does not expect. The body must
  // therefore hold at least that byte.
  const test::InitialInfoHead head =
      test::read_initial_info_head(std::span<const std::uint8_t>(body).subspan(1));
  return MapIdentity{head.filename, head.checksum};
}

// Walks the inflated stream's column records; every record must be whole.
std::set<std::pair<std::uint32_t, std::uint32_t>> columns_of(const voxel::Bytes& stream,
                                                             std::size_t& records) {
  // The set drops repeated columns while records counts them all, so equal numbers from both mean
  // that no column came twice.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::size_t offset = 0;
  records = 0;
  while (offset < stream.size()) {
    const std::uint32_t x = voxel::read_u32le(stream.data() + offset);
    const std::uint32_t y = voxel::read_u32le(stream.data() + offset + 4);
    // Two four-byte little-endian numbers, x and y, take the first 8 bytes of a record and the
    // column data follows. The call is used for the offset it returns, which is where the next
    // record starts.
    offset = shift_file_column(stream, offset + 8, 0, nullptr);
    seen.insert({x, y});
    ++records;
  }
  return seen;
}

TEST_F(ConnectE2E, FullStreamFollowsTheInfoAndCoversEveryColumn) {
  start();
  TestClient client;
  connect(client);
  const ReceivedPacket* info = client.wait_for_packet(protocol::InitialInfo::ID, 10000ms);
  ASSERT_NE(info, nullptr) << server_->log();
  EXPECT_EQ(info->prefix, 0x30);
  const MapIdentity announced_map = map_identity_of(info->body);
  EXPECT_EQ(announced_map.filename, MAP_STEM);
  EXPECT_EQ(announced_map.checksum, static_cast<std::int32_t>(server_->map_crc()));

  protocol::MapDataValidation no_file;
  // A checksum of 0 is the answer of a client without the map file, and it leads to the full
  // stream.
  no_file.crc = 0;
  client.send_packet(no_file);
  // SkyboxData comes last in this exchange, so once it is here the client holds the whole
  // sequence.
  ASSERT_NE(client.wait_for_packet(protocol::SkyboxData::ID, 30000ms), nullptr) << server_->log();

  // From the validation reply on, the exact order of the handshake.
  std::vector<const ReceivedPacket*> after;
  bool started = false;
  // Collects pointers into the client's own list. They stay valid because the client is not run
  // again in this test.
  for (const ReceivedPacket& packet : client.received()) {
    if (packet.id() == protocol::MapDataValidation::ID) started = true;
    if (started) after.push_back(&packet);
  }
  // Five is the count without any chunk: validation, start, end, state and skybox. It guards the
  // fixed indexes below; that there are chunks is checked separately.
  ASSERT_GE(after.size(), 5U);
  EXPECT_EQ(after[0]->prefix, 0x31);
  EXPECT_EQ(as<protocol::MapDataValidation>(*after[0])->crc, static_cast<std::int32_t>(server_->map_crc()));
  ASSERT_EQ(after[1]->id(), protocol::MapSyncStart::ID);
  EXPECT_EQ(after[1]->prefix, 0x32);
  const std::int32_t announced = as<protocol::MapSyncStart>(*after[1])->size;

  voxel::Bytes compressed;
  std::size_t i = 2;
  std::vector<int> percents;
  // i stops at the first packet that is not a chunk, and the checks on the closing packets count
  // from there.
  for (; i < after.size() && after[i]->id() == protocol::MapSyncChunk::ID; ++i) {
    EXPECT_EQ(after[i]->prefix, 0x31);
    const auto* chunk = as<protocol::MapSyncChunk>(*after[i]);
    ASSERT_NE(chunk, nullptr);
    EXPECT_LE(chunk->data.size(), 1024U);
    percents.push_back(chunk->percent_complete);
    compressed.insert(compressed.end(), chunk->data.begin(), chunk->data.end());
  }
  const std::size_t n = percents.size();
  ASSERT_GT(n, 0U);
  // The percentage is taken before a chunk is counted, in whole numbers, plus one. With 4 chunks
  // it runs 1, 26, 51, 76, so the last chunk need not say 100.
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(percents[k], static_cast<int>(k * 100 / n) + 1) << k;
  // The size announced at the start is that of the compressed bytes, not of the inflated map.
  EXPECT_EQ(static_cast<std::size_t>(announced), compressed.size());

  // The exact count rules out any other packet between the last chunk and the skybox.
  ASSERT_EQ(after.size(), i + 3) << "after the chunks: MapSyncEnd, StateData, SkyboxData";
  EXPECT_EQ(after[i]->id(), protocol::MapSyncEnd::ID);
  EXPECT_EQ(after[i]->prefix, 0x31);
  EXPECT_EQ(after[i + 1]->id(), protocol::StateData::ID);
  EXPECT_EQ(after[i + 1]->prefix, 0x31);
  EXPECT_EQ(after[i + 2]->id(), protocol::SkyboxData::ID);
  EXPECT_EQ(after[i + 2]->prefix, 0x30);

  std::size_t records = 0;
  const auto columns = columns_of(voxel::zlib_inflate(compressed), records);
  // 262144 is 512 times 512, one record for each column of the map.
  EXPECT_EQ(records, 262144U);
  EXPECT_EQ(columns.size(), 262144U);
  // The set sorts by x and then y, so its first and last entries are the two opposite corners.
  EXPECT_EQ(*columns.begin(), std::make_pair(0U, 0U));
  EXPECT_EQ(*columns.rbegin(), std::make_pair(511U, 511U));
}

TEST_F(ConnectE2E, MatchingCrcInAutoModeGetsAnEmptyDeltaAndSilenceGetsTheFullStream) {
  start({.game = "map_sync_mode = \"auto\""});
  TestClient matching;
  connect(matching);
  ASSERT_NE(matching.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();
  protocol::MapDataValidation same;
  // The client claims the very file the server has, so there is nothing to send: a start of size
  // 0, no chunk, and still one end packet to close the exchange.
  same.crc = static_cast<std::int32_t>(server_->map_crc());
  matching.send_packet(same);
  ASSERT_NE(matching.wait_for_packet(protocol::SkyboxData::ID, 15000ms), nullptr) << server_->log();
  ASSERT_NE(matching.last<protocol::MapSyncStart>(), nullptr);
  EXPECT_EQ(matching.last<protocol::MapSyncStart>()->size, 0);
  EXPECT_EQ(matching.count(protocol::MapSyncChunk::ID), 0U);
  EXPECT_EQ(matching.count(protocol::MapSyncEnd::ID), 1U);
  // The log line is written by the server's log thread and may trail the packets.
  EXPECT_TRUE(server_->wait_for_log("mode=delta", 10000ms)) << server_->log();

  // A client that never answers is told the map after the wait, in full.
  TestClient silent;
  connect(silent);
  ASSERT_NE(silent.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();
  // Keeps the client receiving without answering for 3 seconds, which is shorter than the server's
  // wait, so no validation reply may have come yet.
  silent.run_for(3000ms);
  EXPECT_EQ(silent.count(protocol::MapDataValidation::ID), 0U) << "no reply before the wait ends";
  ASSERT_NE(silent.wait_for_packet(protocol::MapSyncEnd::ID, 15000ms), nullptr) << server_->log();
  EXPECT_TRUE(server_->wait_for_log(" timed out sending MapDataValidation", 10000ms));
  EXPECT_NE(server_->log().find("Client 127.0.0.1:"), std::string::npos);
  // Chunks show that silence is treated like having no file, not like a match.
  EXPECT_GT(silent.count(protocol::MapSyncChunk::ID), 0U);
  EXPECT_NE(silent.wait_for_packet(protocol::StateData::ID, 15000ms), nullptr);
}

TEST_F(ConnectE2E, FullServerRefusesTheNextClientBeforeAnyInfo) {
  start({.server = "max_players = 1"});
  TestClient first;
  connect(first);
  // The first client holds the only id while it loads.
  ASSERT_NE(first.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();

  TestClient second;
  connect(second);
  ASSERT_TRUE(second.wait_for_disconnect(10000ms)) << server_->log();
  EXPECT_EQ(second.disconnect_reason(), 4U);
  // The refusal has to come before the map info, so a client that cannot play is not sent anything
  // about the game.
  EXPECT_EQ(second.count(protocol::InitialInfo::ID), 0U);
  EXPECT_TRUE(server_->wait_for_log("Server full, rejecting 127.0.0.1:", 10000ms)) << server_->log();
  EXPECT_FALSE(first.disconnected());

  // Once the first client has joined as a player, the next one is refused the same way.
  protocol::MapDataValidation no_file;
  no_file.crc = 0;
  first.send_packet(no_file);
  ASSERT_NE(first.wait_for_packet(protocol::SkyboxData::ID, 15000ms), nullptr) << server_->log();
  protocol::NewPlayerConnection join;
  join.team = 2;
  join.name = "Holder";
  first.send_packet(join);
  ASSERT_NE(first.wait_for_packet(protocol::CreatePlayer::ID, 10000ms), nullptr) << server_->log();
  // Waiting for this line makes sure that the slot is now held by a joined player and not by a
  // loading client, which is the difference between the second and the third refusal.
  ASSERT_TRUE(server_->wait_for_log("Player Holder (ID 0, identity=legacy) joined", 10000ms)) << server_->log();

  TestClient third;
  connect(third);
  ASSERT_TRUE(third.wait_for_disconnect(10000ms)) << server_->log();
  EXPECT_EQ(third.disconnect_reason(), 4U);
  EXPECT_EQ(third.count(protocol::InitialInfo::ID), 0U);
  EXPECT_FALSE(first.disconnected());
}

// Debug logging with the packet trace on: no line may carry an answer.
MapServer::Settings password_settings() {
  // The 5 second timeout lets the silence test finish within its 9 second wait, and the 60 second
  // lockout is still running when the locked-out client comes back.
  return {.server = std::string("password = \"") + JOIN_SECRET +
                    "\"\npassword_timeout_seconds = 5\npassword_lockout_seconds = 60",
          .logging = "level = \"DEBUG\"\npacket_trace = true"};
}

protocol::Password answer(const std::string& text) {
  protocol::Password packet;
  packet.password = text;
  return packet;
}

TEST_F(ConnectE2E, PasswordIsAskedFirstAndASpacedRightAnswerIsAccepted) {
  start(password_settings());
  TestClient client;
  connect(client);
  ASSERT_NE(client.wait_for_packet(protocol::PasswordNeeded::ID, 5000ms), nullptr) << server_->log();
  // Gives any packet sent too early time to arrive; comparing right away could miss it.
  client.run_for(500ms);
  EXPECT_EQ(ids(client), std::vector<int>{protocol::PasswordNeeded::ID})
      << "nothing of the game before the answer";

  client.send_packet(answer("wrong-guess-1"));
  // The first request is already in the client's list, so the last argument makes this wait for
  // one more.
  ASSERT_NE(client.wait_for_packet(protocol::PasswordNeeded::ID, 5000ms, 1), nullptr) << server_->log();
  std::this_thread::sleep_for(600ms);
  // The right answer goes out as PasswordProvided while the wrong one went out as Password, so
  // this test covers both packet types.
  protocol::PasswordProvided right;
  right.password = JOIN_SECRET;
  client.send_packet(right);
  ASSERT_NE(client.wait_for_packet(protocol::InitialInfo::ID, 5000ms), nullptr) << server_->log();
  EXPECT_TRUE(server_->wait_for_log("Join password accepted from 127.0.0.1", 10000ms)) << server_->log();
  // Needs no wait of its own: the wrong answer was handled before the accepted one, whose line has
  // just been seen.
  EXPECT_NE(server_->log().find("Wrong join password from 127.0.0.1 (1 of 3)"), std::string::npos);
  EXPECT_EQ(server_->log().find(JOIN_SECRET), std::string::npos);
  EXPECT_EQ(server_->log().find("wrong-guess"), std::string::npos);
}

TEST_F(ConnectE2E, ThreeWrongAnswersKickAndLockTheMachineOut) {
  start(password_settings());
  TestClient client;
  connect(client);
  ASSERT_NE(client.wait_for_packet(protocol::PasswordNeeded::ID, 5000ms), nullptr) << server_->log();
  for (int i = 0; i < 3; ++i) {
    client.send_packet(answer("wrong-guess-" + std::to_string(i)));
    // Keeps the guesses 600 ms apart and receives the server's replies in the meantime.
    client.run_for(600ms);
  }
  ASSERT_TRUE(client.wait_for_disconnect(5000ms)) << server_->log();
  EXPECT_EQ(client.disconnect_reason(), 2U);
  EXPECT_EQ(client.count(protocol::InitialInfo::ID), 0U);
  EXPECT_TRUE(server_->wait_for_log("Kicked 127.0.0.1 after 3 wrong join passwords", 10000ms))
      << server_->log();

  // A new connection from the same address: the lockout belongs to the machine and not to the
  // connection, so this client is turned away without being asked for a password.
  TestClient again;
  connect(again);
  ASSERT_TRUE(again.wait_for_disconnect(5000ms)) << server_->log();
  EXPECT_EQ(again.disconnect_reason(), 2U);
  EXPECT_EQ(again.count(protocol::PasswordNeeded::ID), 0U);
  EXPECT_TRUE(server_->wait_for_log("Refused 127.0.0.1: locked out after wrong join passwords", 10000ms));
  // All three guesses begin with this text, so one search covers them.
  EXPECT_EQ(server_->log().find("wrong-guess"), std::string::npos);
  EXPECT_EQ(server_->log().find(JOIN_SECRET), std::string::npos);
}

TEST_F(ConnectE2E, SilenceAfterThePasswordRequestTimesOut) {
  start(password_settings());
  TestClient client;
  connect(client);
  ASSERT_NE(client.wait_for_packet(protocol::PasswordNeeded::ID, 5000ms), nullptr) << server_->log();
  ASSERT_TRUE(client.wait_for_disconnect(9000ms)) << server_->log();
  // Silence ends with 11, apart from the 2 for wrong answers and the 4 for a full server, so a
  // client can tell the three cases from each other.
  EXPECT_EQ(client.disconnect_reason(), 11U);
  EXPECT_TRUE(server_->wait_for_log("No join password from 127.0.0.1 in time", 10000ms)) << server_->log();
}

}  // namespace
}  // namespace tf
