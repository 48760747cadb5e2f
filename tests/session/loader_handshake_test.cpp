// The loader handshake on a real server object with a fake transport: slot
// claim, map validation and the map stream with its epoch checks, the
// roster, and the join password wiring in front of it all.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "constructs/prefab_registry.h"
#include "core/map_journal.h"
#include "event_loop_access.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/flight_profile.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "session/loader_handshake.h"
#include "session/roster_ledger.h"
#include "session_fixture.h"
#include "voxel/kv6.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf {
namespace test {
namespace {

using namespace std::chrono_literals;

// One recorded send, taken apart: the prefix byte of the frame and the decompressed body, whose
// first byte is the packet id. Parsers that take the fields alone are therefore given the body
// from offset 1.
struct Sent {
  int prefix = 0;
  Bytes body;
  // An empty body gives -1, which no byte value can equal, so it never matches a packet id.
  int id() const { return body.empty() ? -1 : body[0]; }
};

// Runs the handshake coroutine on an event loop that moves only while a test pumps it. The usual
// order is start, until_waiting, answer, until_done. The result stays empty while the handshake
// runs and then holds its outcome, so an empty result after until_done means it never finished.
class LoaderHandshakeTest : public SessionTest {
 protected:
  void configure(ServerConfig& config) override {
    config.max_players = 4;
    configure_more(config);
  }
  // Called last in configure, so a derived fixture can override the values set there, such as the
  // four slots.
  virtual void configure_more(ServerConfig&) {}

  void SetUp() override {
    // The base set-up has to come first because the loop is attached to its server, and the map
    // file must be on disk before load_map looks for it by name.
    SessionTest::SetUp();
    NetworkTestAccess::use_io(*server, io);
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
    root.write("maps/Plain.vxl", std::string(map.begin(), map.end()));
    ASSERT_TRUE(server->world_manager->load_map("Plain"));
  }

  void TearDown() override {
    // Gives coroutines still on the loop a chance to finish before the base class tears down what
    // they use.
    pump(50ms);
    SessionTest::TearDown();
  }

  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const FakeSend& send : link.sent) {
      out.push_back({send.framed[0], protocol::lzf_decompress(std::span(send.framed).subspan(1))});
    }
    return out;
  }
  std::vector<int> sent_ids() const {
    std::vector<int> out;
    for (const Sent& s : sent()) out.push_back(s.id());
    return out;
  }
  // The pointer leads into a static vector that the next call replaces. Use it, or copy the body,
  // before calling first_of again.
  const Sent* first_of(int id) const {
    static std::vector<Sent> keep;
    keep = sent();
    for (const Sent& s : keep) {
      if (s.id() == id) return &s;
    }
    return nullptr;
  }

  // Starts the handshake as a task of the loop.
  void start(bool require_validation = false) {
    // Clears the outcome of an earlier run; otherwise until_waiting and until_done would return at
    // once when a test starts a second handshake.
    result.reset();
    // An exception is recorded as false, so a throwing handshake also ends the waiting loops
    // instead of leaving the result empty.
    asio::co_spawn(io, connection->send_connection_data(require_validation),
                   [this](std::exception_ptr error, bool ok) { result = error ? false : ok; });
  }
  // Runs the loop until the handshake waits for the client's validation.
  void until_waiting() {
    // Gives up after 200 rounds of 5 ms, about one second, and also stops when the handshake ends
    // early. It asserts nothing itself, so the expectations that follow must notice a wait that
    // never began.
    for (int i = 0; i < 200 && !connection->has_waiter(protocol::MapDataValidation::ID) && !result; ++i)
      pump(5ms);
  }
  // Sends the validation through on_receive as a framed packet, so the waiter is woken by the same
  // path a client's packet takes. The CRC is signed here, while the server keeps its own as
  // unsigned.
  void answer(std::int32_t crc) {
    protocol::MapDataValidation packet;
    packet.crc = crc;
    connection->on_receive(protocol::frame_packet(packet.generate(), protocol::PREFIX_LZF));
  }
  void until_done() {
    for (int i = 0; i < 1000 && !result; ++i) pump(5ms);
  }

  // Runs the loop for a while, also after it ran out of work.
  void pump(std::chrono::milliseconds duration) {
    // An io_context that ran out of work counts as stopped, and run_for would return immediately
    // without running newly spawned tasks until restart is called.
    if (io.stopped()) io.restart();
    io.run_for(duration);
  }

  asio::io_context io;
  std::optional<bool> result;
};

TEST(MapSyncPercent, FollowsTheFloorRule) {
  struct Case {
    std::size_t index, count;
    int percent;
  };
  // The percentage is the floor of index * 100 / count, plus one: index 1 of 7 gives 14 + 1 = 15,
  // and 99 of 100 gives exactly 100. A count of zero must give 1 instead of dividing by zero.
  for (const Case& c : {Case{0, 1, 1}, Case{0, 3, 1}, Case{1, 3, 34}, Case{2, 3, 67}, Case{99, 100, 100},
                        Case{1, 7, 15}, Case{0, 0, 1}}) {
    EXPECT_EQ(map_sync_percent(c.index, c.count), c.percent) << c.index << " of " << c.count;
  }
}

TEST_F(LoaderHandshakeTest, FullSequenceWithoutALocalMap) {
  start();
  until_waiting();
  ASSERT_EQ(sent_ids(), std::vector<int>{protocol::InitialInfo::ID}) << "the info waits for the validation";
  EXPECT_EQ(sent()[0].prefix, 0x30);
  // The slot is already claimed while the client has yet to answer, and both the connection and
  // the server's set must show the same id.
  ASSERT_TRUE(connection->reserved_player_id.has_value());
  EXPECT_EQ(*connection->reserved_player_id, 0);
  EXPECT_TRUE(server->reserved_player_ids.contains(0));

  answer(0);
  until_done();
  ASSERT_EQ(result, true);
  const auto all = sent();
  // Seven is the smallest full sequence: info, validation reply, start, one chunk, end, state and
  // skybox. Checking it first keeps the fixed indexes below in range.
  ASSERT_GE(all.size(), 7U);
  EXPECT_EQ(all[1].id(), protocol::MapDataValidation::ID);
  EXPECT_EQ(all[1].prefix, 0x31);
  EXPECT_EQ(protocol::MapDataValidation::from_body(std::span(all[1].body).subspan(1)).crc,
            static_cast<std::int32_t>(server->world_manager->map_file_crc));
  EXPECT_EQ(all[2].id(), protocol::MapSyncStart::ID);
  EXPECT_EQ(all[2].prefix, 0x32);
  std::size_t total = 0;
  std::size_t i = 3;
  // Adds up the payload of the consecutive chunks; the size announced in MapSyncStart has to equal
  // this sum. Afterwards i stands on the first packet that is not a chunk, and exactly three
  // packets must remain.
  for (; all[i].id() == protocol::MapSyncChunk::ID; ++i) {
    total += protocol::MapSyncChunk::from_body(std::span(all[i].body).subspan(1)).data.size();
  }
  EXPECT_GT(i, 3U);
  EXPECT_EQ(
      static_cast<std::size_t>(protocol::MapSyncStart::from_body(std::span(all[2].body).subspan(1)).size),
      total);
  ASSERT_EQ(all.size(), i + 3);
  EXPECT_EQ(all[i].id(), protocol::MapSyncEnd::ID);
  EXPECT_EQ(all[i + 1].id(), protocol::StateData::ID);
  EXPECT_EQ(all[i + 1].prefix, 0x31);
  EXPECT_EQ(all[i + 2].id(), protocol::SkyboxData::ID);
  EXPECT_EQ(all[i + 2].prefix, 0x30);
  EXPECT_TRUE(connection->map_sent);
  EXPECT_TRUE(connection->state_sent);
  ASSERT_TRUE(server->map_journal);
  EXPECT_TRUE(server->map_journal->is_loading(connection->connection_id())) << "bound to the journal";
}

// In this mode a client whose CRC matches the server's map file can get an empty delta in place of
// the whole stream.
class LoaderAutoSyncTest : public LoaderHandshakeTest {
  void configure_more(ServerConfig& config) override { config.map_sync_mode = "auto"; }
};

TEST_F(LoaderAutoSyncTest, SignedMinusOneMatchesAllBitsSetAndGetsAnEmptyDelta) {
  // 4294967295 is 0xFFFFFFFF, the same 32 bits as a signed -1. The client's answer must match by
  // bits; comparing the two as wider numbers would miss it and send the full stream.
  server->world_manager->map_file_crc = 4294967295U;
  start();
  until_waiting();
  answer(-1);
  until_done();
  ASSERT_EQ(result, true);
  const Sent* reply = first_of(protocol::MapDataValidation::ID);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(protocol::MapDataValidation::from_body(std::span(reply->body).subspan(1)).crc, -1);
  const Sent* start_packet = first_of(protocol::MapSyncStart::ID);
  ASSERT_NE(start_packet, nullptr);
  // An empty delta still has its frame: a start announcing 0 bytes and an end, with no chunk
  // between them.
  EXPECT_EQ(protocol::MapSyncStart::from_body(std::span(start_packet->body).subspan(1)).size, 0);
  EXPECT_EQ(first_of(protocol::MapSyncChunk::ID), nullptr);
  EXPECT_NE(first_of(protocol::MapSyncEnd::ID), nullptr);
}

TEST_F(LoaderAutoSyncTest, ClientWithoutTheFileOrServerWithoutACrcGetsTheFullStream) {
  struct Case {
    std::uint32_t server_crc;
    std::int32_t client_crc;
  };
  // Saved before the loop because each round overwrites the server's CRC.
  const std::uint32_t file_crc = server->world_manager->map_file_crc;
  // The first client reports 0 for a file it does not have. In the second case both sides are 0
  // and thus equal, yet that must not count as a match. The third is a plain mismatch.
  for (const Case& c : {Case{file_crc, 0}, Case{0, 0}, Case{file_crc, 12345}}) {
    link.release_all();
    link.sent.clear();
    // The rounds share one connection, so the reservation is removed here and from the server's
    // set to let the next handshake claim a slot from scratch.
    connection->reserved_player_id.reset();
    server->reserved_player_ids.clear();
    server->world_manager->map_file_crc = c.server_crc;
    start();
    until_waiting();
    answer(c.client_crc);
    until_done();
    ASSERT_EQ(result, true);
    EXPECT_NE(first_of(protocol::MapSyncChunk::ID), nullptr) << c.server_crc << " / " << c.client_crc;
  }
}

// A mode that ships its own map before validation and follows StateData.
class MapShippingMode final : public BaseMode {
 public:
  explicit MapShippingMode(TumbleforgeServer& s) : BaseMode(s, "shipping") {
    offered_hooks.send_pre_validation_map_data = true;
  }
  void send_pre_validation_map_data(Connection&) override { calls.push_back("pre"); }
  void send_post_state_data(Connection&) override { calls.push_back("post"); }
  std::vector<std::string> calls;
};

TEST_F(LoaderAutoSyncTest, AModeShippingItsOwnMapForcesTheFullStream) {
  auto owned = std::make_unique<MapShippingMode>(*server);
  // Taken before ownership moves to the server, so the test can still read the recorded calls. It
  // stays valid as long as the server keeps this mode.
  MapShippingMode& mode = *owned;
  server->mode = std::move(owned);
  server->world_manager->map_file_crc = 4294967295U;
  start();
  until_waiting();
  // The first hook has run while the handshake is still waiting for the client; the second is
  // expected only once the handshake is done.
  EXPECT_EQ(mode.calls, std::vector<std::string>{"pre"});
  answer(-1);  // a matching file would otherwise get an empty delta
  until_done();
  ASSERT_EQ(result, true);
  EXPECT_NE(first_of(protocol::MapSyncChunk::ID), nullptr);
  EXPECT_EQ(mode.calls, (std::vector<std::string>{"pre", "post"}));
}

TEST_F(LoaderHandshakeTest, MapChangeWhileWaitingStopsAfterTheValidationReply) {
  start();
  until_waiting();
  // The swap happens during the wait, so the handshake resumes with a map other than the one it
  // started with. It still sends the validation reply, then returns false before MapSyncStart and
  // must leave the lock free for the next joiner.
  server->world_manager->generate_flat_map();  // another map in the same world
  answer(0);
  until_done();
  EXPECT_EQ(result, false);
  EXPECT_NE(first_of(protocol::MapDataValidation::ID), nullptr);
  EXPECT_EQ(first_of(protocol::MapSyncStart::ID), nullptr);
  EXPECT_FALSE(connection->map_sent);
  EXPECT_FALSE(server->world_manager->map_sync_lock.locked());
}

TEST_F(LoaderHandshakeTest, ClientThatLeavesWhileAwaitedEndsTheStreamWithoutTheFullWait) {
  start();
  until_waiting();
  // The disconnect has to wake the pending wait. The loop below lasts about one second, so a
  // stream that slept through its five seconds would leave the result empty and fail the check.
  connection->disconnect(0);
  // Well inside the five-second wait: the stream must not sit it out.
  for (int i = 0; i < 200 && !result; ++i) pump(5ms);
  EXPECT_EQ(result, false);
  EXPECT_TRUE(sent_ids() == std::vector<int>{protocol::InitialInfo::ID}) << "no validation reply, no stream";
}

// When the map file's bytes cannot be walked, the stream falls back to the
// live map's own chunker (built on the workers from a frozen copy) and still
// carries every column of the map as it stands.
TEST_F(LoaderHandshakeTest, FallbackWhenTheFileCannotBeWalkedStreamsTheLiveMap) {
  WorldManager& world = *server->world_manager;
  ASSERT_TRUE(world.map_raw_bytes);
  const voxel::Bytes& file = *world.map_raw_bytes;
  // Half a file cannot be walked to its end, which forces the fallback. The copy is complete
  // before the assignment, but the assignment may free the old bytes, so the reference named file
  // must not be used after this line.
  world.map_raw_bytes = std::make_shared<const voxel::Bytes>(file.begin(), file.begin() + file.size() / 2);
  ASSERT_TRUE(world.set_block(100, 100, 20, true, 0x123456));  // the live map differs from the file now

  LogCapture logs;
  start();
  until_waiting();
  answer(0);
  until_done();
  ASSERT_EQ(result, true);
  EXPECT_TRUE(logs.contains("falling back to chunker"));
  voxel::Bytes streamed;
  for (const Sent& s : sent()) {
    if (s.id() != protocol::MapSyncChunk::ID) continue;
    const voxel::Bytes data = protocol::MapSyncChunk::from_body(std::span(s.body).subspan(1)).data;
    streamed.insert(streamed.end(), data.begin(), data.end());
  }
  // Built from the same live map after the stream has ended. The joined bytes are compared, so the
  // two sides need not cut their chunks at the same places.
  const std::optional<voxel::VxlChunker> chunker = world.get_chunker();
  ASSERT_TRUE(chunker);
  voxel::Bytes expected;
  for (const voxel::Bytes& chunk : chunker->iter())
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(streamed, expected);
  EXPECT_TRUE(server->map_journal->is_loading(connection->connection_id()));
  EXPECT_FALSE(world.map_sync_lock.locked());
}

TEST_F(LoaderHandshakeTest, NewerStreamAbandonsTheOlderOne) {
  std::optional<bool> older;
  // Starts just the map stream, with its own result variable, so that the outcome of the older
  // stream can be told apart from that of the handshake started below.
  asio::co_spawn(io, connection->send_map_data(),
                 [&](std::exception_ptr error, bool ok) { older = error ? false : ok; });
  until_waiting();
  start();  // a repeated ticket starts over
  for (int i = 0; i < 200 && !older; ++i) pump(5ms);
  EXPECT_EQ(older, false);
  until_waiting();
  answer(0);
  until_done();
  EXPECT_EQ(result, true);
  int starts = 0;
  for (int id : sent_ids()) starts += id == protocol::MapSyncStart::ID ? 1 : 0;
  // The older stream gave up while waiting, before its start packet, so the one MapSyncStart
  // belongs to the newer handshake.
  EXPECT_EQ(starts, 1);
}

TEST_F(LoaderHandshakeTest, SecondJoinerReusesTheCachedChunksAndTheLockIsFree) {
  start();
  until_waiting();
  answer(0);
  until_done();
  ASSERT_EQ(result, true);
  std::vector<Bytes> first_chunks;
  for (const Sent& s : sent())
    if (s.id() == protocol::MapSyncChunk::ID) first_chunks.push_back(s.body);

  link.release_all();
  link.sent.clear();
  // The same connection runs the handshake again in the role of the second joiner. Its chunk
  // bodies must equal the first run's in content and order.
  start();
  until_waiting();
  answer(0);
  until_done();
  ASSERT_EQ(result, true);
  std::vector<Bytes> second_chunks;
  for (const Sent& s : sent())
    if (s.id() == protocol::MapSyncChunk::ID) second_chunks.push_back(s.body);
  EXPECT_EQ(first_chunks, second_chunks);
  EXPECT_FALSE(server->world_manager->map_sync_lock.locked());
}

TEST_F(LoaderHandshakeTest, TwoJoinersAtOnceTakeTurnsAtTheLockAndBothGetTheStream) {
  ENetPeer other_peer{};
  FakePeerState other_link;
  server->_on_connect_sync(&other_peer, 168);
  Connection* other = server->get_connection(&other_peer);
  ASSERT_NE(other, nullptr);
  // Gives the second connection its own recorder, so the sends of the two clients can be counted
  // separately.
  other->use_link(std::make_unique<FakeLink>(other_link));

  std::optional<bool> other_result;
  start();
  asio::co_spawn(io, other->send_connection_data(),
                 [&](std::exception_ptr error, bool ok) { other_result = error ? false : ok; });
  for (int i = 0; i < 200 && !other->has_waiter(protocol::MapDataValidation::ID); ++i) pump(5ms);
  until_waiting();
  protocol::MapDataValidation none;
  other->on_receive(protocol::frame_packet(none.generate(), protocol::PREFIX_LZF));
  answer(0);
  for (int i = 0; i < 1000 && !(result && other_result); ++i) pump(5ms);
  EXPECT_EQ(result, true);
  EXPECT_EQ(other_result, true);
  EXPECT_NE(connection->reserved_player_id, other->reserved_player_id);
  int chunks = 0;
  int other_chunks = 0;
  // Counts sends with at least one byte after the prefix, whatever their packet type. The totals
  // match when both clients got equally long sequences.
  for (const FakeSend& send : link.sent) chunks += send.framed.size() > 1 ? 1 : 0;
  for (const FakeSend& send : other_link.sent) other_chunks += send.framed.size() > 1 ? 1 : 0;
  EXPECT_EQ(chunks, other_chunks);
  EXPECT_FALSE(server->world_manager->map_sync_lock.locked());
  other_link.release_all();
}

TEST_F(LoaderHandshakeTest, StrictValidationGivesUpOnSilenceWithoutAReply) {
  LogCapture logs;
  start(/*require_validation=*/true);
  // Lets the handshake reach its wait before the clock jumps, so the deadline is set from the
  // earlier time. The timeout follows the fixture's clock, and advancing that clock spares the
  // test the real delay.
  pump(50ms);
  clock.advance(MAP_VALIDATION_TIMEOUT + 0.1);
  for (int i = 0; i < 200 && !result; ++i) pump(5ms);
  EXPECT_EQ(result, false);
  EXPECT_TRUE(logs.contains("Client 127.0.0.1:50000 timed out sending MapDataValidation"));
  EXPECT_EQ(sent_ids(), std::vector<int>{protocol::InitialInfo::ID});
  EXPECT_FALSE(connection->map_sent);
}

class LoaderFullServerTest : public LoaderHandshakeTest {
  // Replaces the four slots of the base fixture, so a single reservation already fills the server.
  void configure_more(ServerConfig& config) override { config.max_players = 1; }
};

TEST_F(LoaderFullServerTest, FullServerDisconnectsWithFourBeforeAnyInfo) {
  LogCapture logs;
  server->reserved_player_ids.insert(0);  // another client is loading into the only slot
  start();
  until_done();
  EXPECT_EQ(result, false);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(link.disconnects, std::vector<int>{ERROR_FULL});
  EXPECT_TRUE(logs.contains("Server full, rejecting 127.0.0.1:50000"));
}

TEST_F(LoaderHandshakeTest, RosterAnnouncesLiveAndSpectatorsOnly) {
  auto add = [&](int id, int team, bool alive) {
    auto player = std::make_shared<Player>(id, "R" + std::to_string(id), team);
    player->alive = alive;
    player->spawned = alive;
    // The top byte does not fit a 24-bit colour: 0x12345678 has to reach the client as 0x345678.
    player->block_color = 0x12345678;
    server->players.insert({id, player});
  };
  add(1, TEAM1, true);
  add(2, TEAM2, false);  // dead, no corpse shown to joiners
  add(3, TEAM_SPECTATOR, false);
  connection->send_existing_players();
  const auto all = sent();
  // Players 1 and 3 each give a CreatePlayer followed by a SetColor. Player 2 is skipped
  // altogether, and the connection must not record it as known either.
  ASSERT_EQ(sent_ids(), (std::vector<int>{protocol::CreatePlayer::ID, protocol::SetColor::ID,
                                          protocol::CreatePlayer::ID, protocol::SetColor::ID}));
  EXPECT_EQ(protocol::CreatePlayer::from_body(std::span(all[0].body).subspan(1)).player_id, 1);
  const auto spectator = protocol::CreatePlayer::from_body(std::span(all[2].body).subspan(1));
  EXPECT_EQ(spectator.player_id, 3);
  EXPECT_EQ(spectator.team, 0);
  EXPECT_EQ(protocol::pack_color(protocol::SetColor::from_body(std::span(all[1].body).subspan(1)).value),
            0x345678U);
  EXPECT_TRUE(knows_player(*connection, 1));
  EXPECT_TRUE(knows_player(*connection, 3));
  EXPECT_FALSE(knows_player(*connection, 2));
}

TEST_F(LoaderHandshakeTest, SkyboxComesFromTheMapThenTheSettingThenTheBuiltInName) {
  struct Case {
    std::optional<std::string> map_skybox;
    std::string setting;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dusk.txt", "noon.txt", "dusk.txt"},
      {"../../etc/passwd", "noon.txt", "noon.txt"},
      {std::nullopt, "noon.txt", "noon.txt"},
      {std::nullopt, "maps/../x.txt", DEFAULT_SKYBOX_NAME},
  };
  for (const Case& c : cases) {
    // A name with path parts is refused at either level: the map's "../../etc/passwd" yields to
    // the setting, and the setting "maps/../x.txt" yields to the built-in name.
    server->world_manager->map_metadata.skybox_name = c.map_skybox;
    server->config.default_skybox = c.setting;
    EXPECT_EQ(skybox_for(*server), c.expected) << c.map_skybox.value_or("(none)") << " / " << c.setting;
  }
  LogCapture logs;
  // The last case of the loop is still in force, with no map skybox and a refused setting, so this
  // send must log the fallback and carry the built-in name.
  connection->send_skybox();
  EXPECT_TRUE(logs.contains("Invalid default_skybox; using " + std::string(DEFAULT_SKYBOX_NAME)));
  const Sent* sky = first_of(protocol::SkyboxData::ID);
  ASSERT_NE(sky, nullptr);
  EXPECT_EQ(sky->prefix, 0x30);
  EXPECT_EQ(protocol::SkyboxData::from_body(std::span(sky->body).subspan(1)).value, DEFAULT_SKYBOX_NAME);
}

class LoaderFlightProfileTest : public LoaderHandshakeTest {
  void configure_more(ServerConfig& config) override {
    // Two names should survive: "bad name" contains a space and NoModel gets no model file. The
    // files written below differ from the names in letter case, so the lookup has to ignore it.
    config.map_prefabs = std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"plain", {"WatchTower", "bad name", "Bunker", "NoModel"}}};
  }
  void SetUp() override {
    LoaderHandshakeTest::SetUp();
    // Map constructs reach clients only when a model exists for them.
    const voxel::Bytes model = voxel::write_kv6(1, 1, 1, {{0, 0, 0, 9, 9, 9}});
    for (const char* name : {"watchtower.kv6", "Bunker.KV6"})
      root.write(std::string("prefabs/") + name, std::string(model.begin(), model.end()));
    // The search directory must be set, and the models written, before preload reads them into the
    // registry.
    configure_prefab_search_dirs({root / "prefabs"});
    get_registry()->preload();
  }
};

TEST_F(LoaderFlightProfileTest, CapableClientGetsTheProfileBlockAndTheMapConstructs) {
  connection->send_info();
  connection->send_state_data(0);
  // Copies the body, because the next first_of call replaces the vector the pointer leads into.
  // These two packets, sent before the capability is set, are the baseline for the comparison.
  const Bytes stock_info = first_of(protocol::InitialInfo::ID)->body;
  const Bytes stock_state = first_of(protocol::StateData::ID)->body;
  link.release_all();
  link.sent.clear();

  connection->flight_capability = 1;
  connection->flight_profile_capable = true;
  connection->send_info();
  connection->send_state_data(0);
  const Bytes info = first_of(protocol::InitialInfo::ID)->body;
  const std::vector<std::uint8_t> block = initial_info_trailer(*connection);
  ASSERT_FALSE(block.empty());
  // The capable client's packet is longer by exactly the block and ends with it, so the extra data
  // is appended after the stock fields.
  ASSERT_EQ(info.size(), stock_info.size() + block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), info.end() - static_cast<std::ptrdiff_t>(block.size())));

  const Bytes state = first_of(protocol::StateData::ID)->body;
  // Treats the raw body as text so that construct names can be searched for without parsing the
  // packet.
  const std::string text(state.begin(), state.end());
  const std::string stock_text(stock_state.begin(), stock_state.end());
  EXPECT_NE(text.find("WatchTower"), std::string::npos);
  EXPECT_NE(text.find("Bunker"), std::string::npos);
  EXPECT_EQ(text.find("bad name"), std::string::npos);
  EXPECT_EQ(text.find("NoModel"), std::string::npos);
  EXPECT_EQ(stock_text.find("WatchTower"), std::string::npos) << "a stock client gets no constructs";
  EXPECT_TRUE(connection->state_sent);
}

// ---------------------------------------------------------------- the password in front

class JoinPasswordWiringTest : public LoaderHandshakeTest {
  void configure_more(ServerConfig& config) override {
    config.join_password = "letmein-77";
    config.password_timeout_seconds = 1;
  }

 protected:
  // Goes in through on_receive, so the password question comes first, unlike start, which spawns
  // the handshake directly.
  void ticket() {
    connection->on_receive(protocol::frame_packet(Bytes{105, 0, 0, 0, 0}, protocol::PREFIX_LZF));
  }
  void reply(const std::string& text) {
    protocol::PasswordProvided packet;
    packet.password = text;
    connection->on_receive(protocol::frame_packet(packet.generate(), protocol::PREFIX_LZF));
  }
};

TEST_F(JoinPasswordWiringTest, TicketAsksOnlyAndTheRightAnswerStartsTheHandshake) {
  reply("letmein-77");  // before the question: ignored
  ticket();
  pump(20ms);
  EXPECT_EQ(sent_ids(), std::vector<int>{protocol::PasswordNeeded::ID});

  start();  // whoever runs it, the handshake refuses an uncleared connection
  until_done();
  EXPECT_EQ(result, false);
  EXPECT_EQ(sent_ids(), std::vector<int>{protocol::PasswordNeeded::ID});

  clock.advance(1.0);
  reply("letmein-77");
  // Nothing here starts the handshake: the accepted password alone has to do it, and InitialInfo
  // is the first sign that it runs.
  for (int i = 0; i < 100 && first_of(protocol::InitialInfo::ID) == nullptr; ++i) pump(5ms);
  EXPECT_NE(first_of(protocol::InitialInfo::ID), nullptr);
  EXPECT_TRUE(connection->join_password.cleared);
  // Answered in time: the timer does not disconnect it.
  clock.advance(1.3);
  // The clock now stands 2.3 seconds past the ticket, well beyond the one-second limit. Pumping
  // gives the timer real time to wake, so a missing disconnect means it saw the cleared password.
  pump(400ms);
  EXPECT_TRUE(link.disconnects.empty());
}

TEST_F(JoinPasswordWiringTest, SilenceUntilTheTimeoutDisconnectsWithEleven) {
  ticket();
  // Lets the timer start before the clock moves; the 1.4 seconds added next then exceed the
  // one-second limit.
  pump(100ms);
  clock.advance(1.4);
  pump(400ms);
  EXPECT_EQ(link.disconnects, std::vector<int>{ERROR_TIMEOUT});
}

}  // namespace
}  // namespace test
}  // namespace tf
