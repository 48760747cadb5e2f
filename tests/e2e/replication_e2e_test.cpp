// The real executable on a loopback port with a map of our own and two
// scripted clients in game: observer snapshots arrive at 30 Hz, unsequenced
// and never with the recipient's own row; owner rows come one at a time on
// the ordered stream with the tool byte masked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "ReplicaHills";
constexpr std::uint32_t ENET_RELIABLE = 1;
constexpr std::uint32_t ENET_UNSEQUENCED = 2;

class MapServer {
 public:
  explicit MapServer(int port) {
    const fs::path built = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
    binary_ = root_.path() / "Tumbleforge";
    std::error_code ec;
    fs::create_hard_link(built, binary_, ec);
    if (ec) fs::copy_file(built, binary_);
    root_.write("VERSION", "1.2.3\n");
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills);
    map_crc_ = static_cast<std::uint32_t>(::crc32(0L, map.data(), static_cast<uInt>(map.size())));
    fs::create_directories(root_.path() / "maps");
    root_.write(std::string("maps/") + MAP_STEM + ".vxl", std::string(map.begin(), map.end()));
    root_.write("config.toml", std::string("[admin]\npassword = \"a-long-enough-secret\"\n") +
                                   "[bots]\nenabled = false\n[game]\ndefault_map = \"" + MAP_STEM + "\"\n");
    err_file_ = root_.path() / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      std::string program = binary_.string();
      std::string port_text = std::to_string(port);
      char* argv[] = {program.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
  }

  ~MapServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string log() const { return test::read_file(err_file_); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return log().find(text) != std::string::npos;
  }
  std::uint32_t map_crc() const { return map_crc_; }

 private:
  test::TempRoot root_;
  fs::path binary_;
  fs::path err_file_;
  std::uint32_t map_crc_ = 0;
  pid_t pid_ = -1;
};

struct WorldUpdateSeen {
  int loop = 0;
  std::vector<int> ids;
  int tool_of_first = 0;
  std::uint32_t flags = 0;
};

std::optional<WorldUpdateSeen> world_update(const ReceivedPacket& packet) {
  const auto& body = packet.body;
  if (packet.id() != protocol::WorldUpdate::ID || body.size() < protocol::WORLD_UPDATE_HEADER_SIZE)
    return std::nullopt;
  WorldUpdateSeen seen;
  seen.loop = static_cast<int>(body[1] | (body[2] << 8) | (body[3] << 16) | (body[4] << 24));
  const int rows = body[5] | (body[6] << 8);
  if (body.size() < protocol::WORLD_UPDATE_HEADER_SIZE + rows * protocol::WORLD_UPDATE_PLAYER_ROW_SIZE) {
    return std::nullopt;
  }
  for (int i = 0; i < rows; ++i) {
    const std::size_t at = protocol::WORLD_UPDATE_HEADER_SIZE + i * protocol::WORLD_UPDATE_PLAYER_ROW_SIZE;
    seen.ids.push_back(body[at]);
    if (i == 0) seen.tool_of_first = body[at + protocol::WORLD_UPDATE_PLAYER_TOOL_OFFSET];
  }
  seen.flags = packet.flags;
  return seen;
}

class ReplicationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<MapServer>(port_);
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Connects, loads the map and joins; answers the player id the server gave.
  std::optional<int> join(TestClient& client, const std::string& name) {
    if (!client.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) return std::nullopt;
    client.send_ticket(std::vector<std::uint8_t>{});
    if (client.wait_for_packet(protocol::InitialInfo::ID, 10000ms) == nullptr) return std::nullopt;
    protocol::MapDataValidation same;
    same.crc = static_cast<std::int32_t>(server_->map_crc());
    client.send_packet(same);
    if (client.wait_for_packet(protocol::SkyboxData::ID, 30000ms) == nullptr) return std::nullopt;
    protocol::NewPlayerConnection hello;
    hello.team = 2;
    hello.class_id = 0;
    hello.name = name;
    hello.local_language = "en";
    client.send_packet(hello);
    const std::size_t from = client.received().size();
    // Our own CreatePlayer names the id we play under.
    for (int attempt = 0; attempt < 50; ++attempt) {
      client.run_for(100ms);
      for (std::size_t i = from; i < client.received().size(); ++i) {
        const auto* created = dynamic_cast<const protocol::CreatePlayer*>(client.received()[i].decoded.get());
        if (created != nullptr && !created->name.empty() && created->name == name) return created->player_id;
      }
    }
    return std::nullopt;
  }

  static void send_input(TestClient& client, int id, int loop) {
    protocol::ClientData data;
    data.loop_count = loop;
    data.player_id = id;
    data.o_x = 1.0F;
    client.send_packet(data, false);
  }

  int port_ = 0;
  std::unique_ptr<MapServer> server_;
};

// Disabled until a client can get through the join to its first ClientData
// in this tree (the join end-to-end test fails the same way); then enable it.
TEST_F(ReplicationE2E, ObserverSnapshotsAtThirtyHertzAndOwnerRowsOnTheOrderedStream) {
  TestClient first;
  TestClient second;
  const std::optional<int> first_id = join(first, "Ridgeback");
  ASSERT_TRUE(first_id.has_value()) << server_->log();
  const std::optional<int> second_id = join(second, "Stonecrop");
  ASSERT_TRUE(second_id.has_value()) << server_->log();

  // Both send input every frame; the first ClientData reveals the world.
  int loop = 1;
  const auto play_for = [&](std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      send_input(first, *first_id, loop);
      send_input(second, *second_id, loop);
      ++loop;
      first.run_for(8ms);
      second.run_for(8ms);
    }
  };
  play_for(1500ms);
  first.clear_received();
  second.clear_received();
  play_for(5000ms);

  std::set<int> observer_loops;
  for (const ReceivedPacket& packet : second.received()) {
    const auto update = world_update(packet);
    if (!update || update->flags != ENET_UNSEQUENCED) continue;
    observer_loops.insert(update->loop);
    EXPECT_EQ(update->ids, std::vector<int>{*first_id}) << "only the other player's row, never its own";
  }
  EXPECT_NEAR(static_cast<double>(observer_loops.size()), 150.0, 5.0) << server_->log();

  int owner_packets = 0;
  for (const ReceivedPacket& packet : first.received()) {
    const auto update = world_update(packet);
    if (!update || update->flags == ENET_UNSEQUENCED) continue;
    EXPECT_EQ(update->ids, std::vector<int>{*first_id});
    EXPECT_EQ(update->tool_of_first, 255);
    EXPECT_EQ(update->flags & ENET_RELIABLE, 0U) << "no flight transition happened";
    ++owner_packets;
  }
  EXPECT_GT(owner_packets, 100) << server_->log();
}

}  // namespace
}  // namespace tf
