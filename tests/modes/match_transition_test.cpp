// Match transitions on a real server with scripted in-game connections: the
// name rules and refusals, the rollover with its scene reloads, clients that
// connect or stall during a change, the same-map restart, the rollback of a
// mode that fails to start, and the end of a round that moves on to a voted
// map.

#include <gtest/gtest.h>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/admin_services.h"
#include "admin/map_survey.h"
#include "base/abandonment.h"
#include "core/map_journal.h"
#include "core/operator_console.h"
#include "gamedata/enums.h"
#include "modes/mode_registry.h"
#include "modes/tdm_mode.h"
#include "player/team.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/session_ticket.h"
#include "session/connection.h"
#include "session/event_loop_access.h"
#include "session/hud_packets.h"
#include "session/initial_info_builder.h"
#include "session/match_transition.h"
#include "session/terrain_repair.h"
#include "support/initial_info_head.h"
#include "support/mode_harness.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using namespace std::chrono_literals;

// A team deathmatch that refuses to start once armed.
class RefusingStartTDM final : public TDMMode {
 public:
  explicit RefusingStartTDM(TumbleforgeServer& server) : TDMMode(server) {}
  void on_mode_start() override { throw std::runtime_error("start refused"); }
};

// A team deathmatch that counts its leave hooks, to see queued leaves arrive.
class LeaveCountingTDM final : public TDMMode {
 public:
  explicit LeaveCountingTDM(TumbleforgeServer& server) : TDMMode(server) {}
  int leaves = 0;
  void on_player_leave(Player& player) override {
    ++leaves;
    TDMMode::on_player_leave(player);
  }
};

// A client whose transport takes the packets but never acknowledges the
// reliable ones once it stalls: a map stream to it stops at its window.
class StallingLink final : public PeerLink {
 public:
  ~StallingLink() override {
    for (ReliableRelease* release : unacknowledged) delete release;
  }
  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override {
    if (release != nullptr) unacknowledged.push_back(release);
    record.send(framed, flags, nullptr);
  }
  int mtu() const override { return record.mtu(); }
  std::string address() const override { return "127.0.0.1:50001"; }
  void disconnect(int reason) override { record.disconnect(reason); }
  bool supports_release_notification() const override { return stalled; }
  _ENetPeer* enet_peer() const override { return peer; }

  // The client catches up: everything sent so far is acknowledged, and nothing stalls any more.
  void drain() {
    stalled = false;
    std::vector<ReliableRelease*> releases;
    releases.swap(unacknowledged);
    for (ReliableRelease* release : releases) release_reliable_packet(release);
  }

  RecordingLink record;
  bool stalled = false;
  std::vector<ReliableRelease*> unacknowledged;
  _ENetPeer* peer = nullptr;
};

// The map file and mode key an InitialInfo names (its body after the id).
struct InfoNames {
  std::string map;
  int mode_key = -1;
  friend bool operator==(const InfoNames&, const InfoNames&) = default;
  friend void PrintTo(const InfoNames& names, std::ostream* out) {
    *out << "map=" << names.map << " mode_key=" << names.mode_key;
  }
};

InfoNames info_names(std::span<const std::uint8_t> body) {
  const InitialInfoHead head = read_initial_info_head(body);
  return InfoNames{head.filename, head.mode_key};
}

class MatchTransitionTest : public ::testing::Test {
 protected:
  explicit MatchTransitionTest(std::string mode = "tdm") : harness(options(std::move(mode))) {
    NetworkTestAccess::use_io(*harness.server, io);
    const voxel::Bytes other = voxel::generate_map_file(voxel::MapKind::small);
    harness.root.write("maps/Other.vxl", std::string(other.begin(), other.end()));
  }
  ~MatchTransitionTest() override {
    // Lets every task reach its end before the server goes.
    for (int i = 0; i < 200 && (service().in_progress || service().request_pending()); ++i) pump();
  }

  static ModeHarness::Options options(std::string mode) {
    ModeHarness::Options out;
    out.mode = std::move(mode);
    out.configure = [](ServerConfig& config) {
      config.transition_grace_seconds = 0.0;
      config.end_screen_seconds = 0.0;
    };
    return out;
  }

  MatchTransitionService& service() { return *harness.server->match_transition; }

  void pump(std::chrono::milliseconds duration = 5ms) {
    if (io.stopped()) io.restart();
    io.run_for(duration);
  }
  // Runs the loop until `done` holds (bounded).
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) pump();
    return done();
  }

  static void answer_validation(Connection& connection, std::int32_t crc = 0) {
    protocol::MapDataValidation packet;
    packet.crc = crc;
    connection.on_receive(protocol::frame_packet(packet.generate(), protocol::PREFIX_LZF));
  }

  static std::vector<int> ids(const RecordingLink& link) {
    std::vector<int> out;
    for (const RecordedPacket& packet : link.packets) out.push_back(packet.id);
    return out;
  }

  static std::vector<std::string> chat_texts(const RecordingLink& link) {
    std::vector<std::string> out;
    for (const RecordedPacket& packet : link.packets) {
      if (packet.id == protocol::ChatMessage::ID) out.push_back(packet.as<protocol::ChatMessage>().value);
    }
    return out;
  }

  static bool has_text(const RecordingLink& link, const std::string& text) {
    for (const std::string& chat : chat_texts(link)) {
      if (chat == text) return true;
    }
    return false;
  }

  static bool was_sent(const RecordingLink& link, int id) {
    for (const RecordedPacket& packet : link.packets) {
      if (packet.id == id) return true;
    }
    return false;
  }

  // The connection as the server holds it, so a test can look at it after it left.
  std::shared_ptr<Connection> held(const Connection& connection) const {
    for (const auto& [peer, entry] : harness.server->connections) {
      if (entry.get() == &connection) return entry;
    }
    return nullptr;
  }

  // The network loop's disconnect path for the peer of this connection.
  void leave(const Connection& connection) {
    for (const auto& [peer, entry] : harness.server->connections) {
      if (entry.get() != &connection) continue;
      harness.server->_on_disconnect_sync(peer);
      return;
    }
  }

  // A client of our own on a connection of its own that has not sent its
  // ticket yet.
  Connection& connected_client(ENetPeer& peer, RecordingLink*& link) {
    harness.server->_on_connect_sync(&peer, CLIENT_PROTOCOL_VERSION);
    Connection* connection = harness.server->get_connection(&peer);
    EXPECT_NE(connection, nullptr);
    auto owned = std::make_unique<RecordingLink>();
    owned->peer = &peer;
    link = owned.get();
    connection->use_link(std::move(owned));
    return *connection;
  }
  // Its loader handshake starts and runs as the loop is pumped.
  static void send_ticket(Connection& connection) {
    connection.on_receive(protocol::frame_packet(protocol::encode_session_ticket({}), protocol::PREFIX_LZF));
  }
  Connection& ticketed_client(ENetPeer& peer, RecordingLink*& link) {
    Connection& connection = connected_client(peer, link);
    send_ticket(connection);
    return connection;
  }

  // A map or mode change run to its end; its result lands in `result`.
  void start_change(const std::string& map_name, std::optional<TransitionResult>& result) {
    asio::co_spawn(io, service().change_map(map_name),
                   [&result](std::exception_ptr error, TransitionResult outcome) {
                     result = error ? TransitionResult{false, "raised", false} : outcome;
                   });
  }
  void start_mode_change(const std::string& mode_name, std::optional<TransitionResult>& result) {
    asio::co_spawn(io, service().change_mode(mode_name),
                   [&result](std::exception_ptr error, TransitionResult outcome) {
                     result = error ? TransitionResult{false, "raised", false} : outcome;
                   });
  }
  // As the end of a round asks for it.
  void start_change_after_end_screen(const std::string& map_name, double seconds,
                                     std::optional<TransitionResult>& result) {
    asio::co_spawn(io, service().change_map_after_end_screen(map_name, seconds, std::nullopt),
                   [&result](std::exception_ptr error, TransitionResult outcome) {
                     result = error ? TransitionResult{false, "raised", false} : outcome;
                   });
  }
  std::string other_map() const { return harness.server->config.map_name() == "Other" ? "hills" : "Other"; }

  // The map and mode of every InitialInfo a client was sent, in order.
  static std::vector<InfoNames> infos_sent(const RecordingLink& link) {
    std::vector<InfoNames> out;
    for (const RecordedPacket& packet : link.packets) {
      if (packet.id == protocol::InitialInfo::ID) out.push_back(info_names(packet.body()));
    }
    return out;
  }

  // What the server would name in an InitialInfo now.
  InfoNames current_names() const {
    const InitialInfoContent info = build_initial_info(*harness.server);
    return InfoNames{info.filename, info.mode_key};
  }

  // Every connection goes, and with them everything they held.
  void empty_server() {
    while (!harness.server->connections.empty()) leave(*harness.server->connections.begin()->second);
    harness.server->reserved_player_ids.clear();
  }

  ModeHarness harness;
  // Declared after the server so that tasks still held go before it does.
  asio::io_context io;
};

TEST(MatchTransitionNames, MapAndModeNamesNormalise) {
  struct Case {
    std::string input;
    std::string stem;
  };
  for (const Case& c :
       {Case{" Other ", "Other"}, Case{"Other.VXL", "Other"}, Case{"my.map", "my.map"},
        Case{"my.map.vxl", "my.map"}, Case{"", ""}, Case{"   ", ""}, Case{".", ""}, Case{"..", ""},
        Case{"../x", ""}, Case{"maps/x", ""}, Case{"a\\b", ""}, Case{"C:x", ""}, Case{".vxl", ""}}) {
    EXPECT_EQ(normalize_transition_map_name(c.input), c.stem) << c.input;
  }
  EXPECT_EQ(normalize_transition_mode_name(" TDM "), "tdm");
  EXPECT_EQ(normalize_transition_mode_name("nonsense"), std::nullopt);
  EXPECT_EQ(normalize_transition_mode_name(""), std::nullopt);
}

TEST_F(MatchTransitionTest, RefusalsAnswerAtOnceAndChangeNothing) {
  Player& ann = harness.add_player("Ann", TEAM1);
  const std::string map_before = harness.server->config.default_map;

  struct Case {
    std::string name;
    bool ok;
    std::string message;
  };
  for (const Case& c :
       {Case{"../x", false, "Invalid or empty map name"}, Case{"  ", false, "Invalid or empty map name"},
        Case{"HILLS", true, "Map HILLS is already loaded"},
        Case{"hills.vxl", true, "Map hills is already loaded"}}) {
    const TransitionResult result = service().request_map_change(c.name, &ann);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_FALSE(service().request_pending()) << c.name;
  }
  EXPECT_EQ(service().request_mode_change("Nonsense", &ann).message, "Unknown mode: nonsense");
  const TransitionResult same_mode = service().request_mode_change("TDM", &ann);
  EXPECT_TRUE(same_mode.ok);
  EXPECT_EQ(same_mode.message, "Mode TDM is already active");
  EXPECT_EQ(harness.server->config.default_map, map_before);
  EXPECT_EQ(ann.connection->player, &ann);
  EXPECT_TRUE(ann.connection->in_game);
}

TEST_F(MatchTransitionTest, PreflightFailuresReachTheRequesterPrivately) {
  Player& ann = harness.add_player("Ann", TEAM1);
  RecordingLink& link = harness.link_of(ann);
  // A map file that is a link out of the maps folder.
  const voxel::Bytes outside = voxel::generate_map_file(voxel::MapKind::small);
  const auto target = harness.root.write("elsewhere/Escape.vxl", std::string(outside.begin(), outside.end()));
  std::filesystem::create_symlink(target, harness.root / "maps/Escape.vxl");

  struct Case {
    std::string name;
    std::string message;
  };
  for (const Case& c : {Case{"Nope", "Map not found: Nope"},
                        Case{"Escape", "Map path must stay inside the configured maps directory"}}) {
    const TransitionResult accepted = service().request_map_change(c.name, &ann);
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.message, "Preparing map " + c.name);
    ASSERT_TRUE(pump_until([&] { return !service().request_pending(); })) << c.name;
    EXPECT_TRUE(has_text(link, c.message)) << c.name;
  }
  EXPECT_EQ(harness.server->config.default_map, "hills");
  EXPECT_EQ(harness.server->world_manager->map_name, "hills");
  EXPECT_TRUE(harness.connection_of(ann).in_game) << "nobody was disturbed";
  EXPECT_TRUE(harness.link_of(ann).disconnects.empty());
}

TEST_F(MatchTransitionTest, RolloverReloadsAnsweringClientsAndRetiresSilentOnes) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  Connection& ann_conn = harness.connection_of(ann);
  Connection& bob_conn = harness.connection_of(bob);
  RecordingLink& ann_link = harness.link_of(ann);
  RecordingLink& bob_link = harness.link_of(bob);
  // A peer still inside its own handshake (its map check open) does not carry over.
  ENetPeer loading_peer{};
  RecordingLink* loading_link = nullptr;
  Connection& loading = ticketed_client(loading_peer, loading_link);
  ASSERT_TRUE(pump_until([&] { return loading.has_waiter(protocol::MapDataValidation::ID); }));
  RecordingLink& loading_record = *loading_link;
  // One that finished its handshake but has not joined yet carries over.
  ENetPeer pregame_peer{};
  harness.server->_on_connect_sync(&pregame_peer, CLIENT_PROTOCOL_VERSION);
  Connection* pregame = harness.server->get_connection(&pregame_peer);
  ASSERT_NE(pregame, nullptr);
  auto pregame_link = std::make_unique<RecordingLink>();
  RecordingLink& pregame_record = *pregame_link;
  pregame->use_link(std::move(pregame_link));
  pregame->map_sent = pregame->state_sent = true;
  harness.server->terrain_repair->record_cells(std::vector<voxel::Cell>{{10, 10, 30}});
  BaseMode* old_mode = harness.server->mode.get();
  harness.clear_packets();

  const TransitionResult accepted = service().request_map_change("Other", nullptr);
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.message, "Preparing map Other");
  EXPECT_EQ(service().request_map_change("Other", nullptr).message, TRANSITION_BUSY_MESSAGE);
  EXPECT_EQ(service().restart_round().message, TRANSITION_BUSY_MESSAGE);

  ASSERT_TRUE(pump_until([&] { return ann_conn.has_waiter(protocol::MapDataValidation::ID); }));
  EXPECT_EQ(harness.server->config.default_map, "Other");
  EXPECT_EQ(harness.server->world_manager->map_name, "Other");
  EXPECT_NE(harness.server->mode.get(), old_mode);
  EXPECT_TRUE(harness.server->players.empty()) << "the old players left without a PlayerLeft";
  EXPECT_EQ(ann_conn.player, nullptr);
  EXPECT_EQ(harness.server->terrain_repair->pending_count(), 0U);
  EXPECT_EQ(harness.server->vote_manager->map_history, std::vector<std::string>{"hills"});
  EXPECT_EQ(loading_record.disconnects, std::vector<int>{ERROR_MATCH_ENDED});

  // The old scene's last packets, in order, then the new InitialInfo.
  const std::vector<int> seen = ids(ann_link);
  ASSERT_GE(seen.size(), 4U);
  EXPECT_EQ(seen[0], protocol::ChatMessage::ID);
  EXPECT_EQ(ann_link.packets[0].as<protocol::ChatMessage>().value, "Loading Other (TDM)...");
  EXPECT_EQ(seen[1], protocol::PlaySound::ID);
  EXPECT_EQ(ann_link.packets[1].as<protocol::PlaySound>().sound_id, 46);
  EXPECT_EQ(ann_link.packets[1].as<protocol::PlaySound>().volume, 0.0F);
  EXPECT_EQ(seen[2], protocol::MapEnded::ID);
  EXPECT_EQ(seen[3], protocol::InitialInfo::ID);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), protocol::PlayerLeft::ID), 0);
  // The pregame client gets the flush and MapEnded directly, without the in-game notice.
  const std::vector<int> pregame_seen = ids(pregame_record);
  ASSERT_GE(pregame_seen.size(), 3U);
  EXPECT_EQ(pregame_seen[0], protocol::PlaySound::ID);
  EXPECT_EQ(pregame_seen[1], protocol::MapEnded::ID);
  EXPECT_EQ(pregame_seen[2], protocol::InitialInfo::ID);

  answer_validation(ann_conn);
  // Bob never answers: his validation time runs out on the server's clock.
  ASSERT_TRUE(pump_until([&] { return ann_conn.state_sent; }));
  harness.clock.advance(6.0);
  ASSERT_TRUE(pump_until([&] { return !service().in_progress && !service().request_pending(); }));

  EXPECT_TRUE(ann_link.disconnects.empty());
  EXPECT_TRUE(ann_conn.map_sent && ann_conn.state_sent) << "Ann goes on to her team menu";
  EXPECT_FALSE(ann_conn.scene_transition_armed);
  EXPECT_EQ(bob_link.disconnects, std::vector<int>{ERROR_MATCH_ENDED});
  EXPECT_EQ(pregame_record.disconnects, std::vector<int>{ERROR_MATCH_ENDED});
  EXPECT_TRUE(capture.contains("scene reload timed out for 127.0.0.1:50000; retiring incompatible peer"));
  EXPECT_TRUE(capture.contains("Session changed to Other (TDM)"));
  EXPECT_FALSE(bob_conn.in_game);
}

// A client that leaves at any moment of a map change takes everything it
// held with it: afterwards no reservation or player of it is left, the change
// never waits for it (a map check of 5 s would be on the clock, which only the
// test moves) and it is not counted as a client the change lost.
TEST_F(MatchTransitionTest, AClientLeavingAtAnyMomentOfAMapChangeLeavesEverySlotFree) {
  enum class When {
    before_the_change,
    inside_the_grace,
    during_the_map_check,
    during_the_map_stream,
    in_the_new_team_menu
  };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"before the change", When::before_the_change},
      {"inside the grace pause", When::inside_the_grace},
      {"during the map check", When::during_the_map_check},
      {"during the new map's stream", When::during_the_map_stream},
      {"in the new team menu", When::in_the_new_team_menu},
  };
  constexpr double GRACE = 1.25;
  harness.server->config.max_players = 2;
  harness.server->config.transition_grace_seconds = GRACE;
  // Every connection stays readable until the end (the harness remembers them too).
  std::vector<std::shared_ptr<Connection>> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    Player& ann = harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    Connection& ann_conn = harness.connection_of(ann);
    RecordingLink& ann_link = harness.link_of(ann);
    const std::shared_ptr<Connection> bob_conn = held(harness.connection_of(bob));
    ASSERT_NE(bob_conn, nullptr);
    kept.push_back(held(ann_conn));
    kept.push_back(bob_conn);
    if (c.when == When::before_the_change) leave(*bob_conn);

    const std::string target = harness.server->config.map_name() == "Other" ? "hills" : "Other";
    std::optional<TransitionResult> result;
    start_change(target, result);
    ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
    if (c.when == When::inside_the_grace) leave(*bob_conn);
    harness.clock.advance(GRACE + 0.01);
    const bool bob_reloads = c.when >= When::during_the_map_check;
    ASSERT_TRUE(pump_until([&] {
      return ann_conn.has_waiter(protocol::MapDataValidation::ID) &&
             (!bob_reloads || bob_conn->has_waiter(protocol::MapDataValidation::ID));
    }));
    if (c.when == When::during_the_map_check) leave(*bob_conn);
    answer_validation(ann_conn);
    if (c.when == When::during_the_map_stream) {
      answer_validation(*bob_conn);
      leave(*bob_conn);
    }
    if (c.when == When::in_the_new_team_menu) {
      answer_validation(*bob_conn);
      ASSERT_TRUE(pump_until([&] { return bob_conn->state_sent; }));
      leave(*bob_conn);
    }
    bool waited_for_the_map_check = false;
    if (!pump_until([&] { return result.has_value(); })) {
      waited_for_the_map_check = true;
      harness.clock.advance(6.0);
      ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    }

    EXPECT_FALSE(waited_for_the_map_check);
    EXPECT_TRUE(result->ok);
    EXPECT_FALSE(result->reconnect_required) << "only a client that left";
    EXPECT_FALSE(capture.contains("scene reload timed out"));
    EXPECT_FALSE(capture.contains("scene reload failed"));
    EXPECT_TRUE(capture.contains("Player Bob disconnected")) << "the operator sees who left";
    EXPECT_TRUE(harness.server->players.empty());
    ASSERT_TRUE(ann_conn.reserved_player_id.has_value()) << "Ann is in her team menu";
    EXPECT_EQ(harness.server->reserved_player_ids, std::set<int>{*ann_conn.reserved_player_id});
    EXPECT_FALSE(bob_conn->reserved_player_id.has_value()) << "nothing of his is left to release again";
    EXPECT_GE(harness.server->get_next_player_id(), 0) << "a newcomer finds a slot";

    leave(ann_conn);
    EXPECT_TRUE(harness.server->reserved_player_ids.empty());
    EXPECT_TRUE(harness.server->connections.empty());
    // The next case starts from an empty server whatever this one left.
    while (!harness.server->connections.empty()) leave(*harness.server->connections.begin()->second);
    harness.server->reserved_player_ids.clear();
  }
}

// A client that never got into the game keeps the join deadline of its
// connect through a map change, which adds only the time its new map stream
// took, also when the deadline comes due while that stream runs; the deadline
// then ends it like any other join time-out.
TEST_F(MatchTransitionTest, AClientThatNeverJoinsKeepsItsJoinDeadlineThroughAMapChange) {
  struct Case {
    const char* name;
    double change_at;  // seconds after the connect
  };
  const Case cases[] = {
      {"a change long before the deadline", 200.0},
      {"a change whose stream runs past the deadline", TumbleforgeServer::JOIN_DEADLINE_SECONDS - 2.0},
  };
  constexpr double STREAM = 4.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ENetPeer peer{};
    RecordingLink* link = nullptr;
    const double connected = harness.clock.monotonic();
    Connection& lingering = ticketed_client(peer, link);
    ASSERT_TRUE(pump_until([&] { return lingering.has_waiter(protocol::MapDataValidation::ID); }));
    answer_validation(lingering);
    ASSERT_TRUE(pump_until([&] { return lingering.state_sent; })) << "in its team menu";

    harness.clock.advance(connected + c.change_at - harness.clock.monotonic());
    std::optional<TransitionResult> result;
    start_change(harness.server->config.map_name() == "Other" ? "hills" : "Other", result);
    ASSERT_TRUE(pump_until([&] { return lingering.has_waiter(protocol::MapDataValidation::ID); }));
    harness.clock.advance(STREAM);
    harness.server->timers.run_due(harness.clock.monotonic());
    ASSERT_TRUE(link->disconnects.empty()) << "a stream is no time in the team menu";
    answer_validation(lingering);
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    ASSERT_TRUE(lingering.state_sent) << "back in its team menu";

    const double due = connected + TumbleforgeServer::JOIN_DEADLINE_SECONDS + STREAM;
    harness.clock.advance(due - 0.01 - harness.clock.monotonic());
    harness.server->timers.run_due(harness.clock.monotonic());
    EXPECT_TRUE(link->disconnects.empty());
    harness.clock.advance(0.01);
    harness.server->timers.run_due(harness.clock.monotonic());
    EXPECT_EQ(link->disconnects, std::vector<int>{ERROR_TIMEOUT});
    leave(lingering);
  }
  EXPECT_EQ(harness.server->join_timeouts, 2);
}

// A client that connects while a map or mode change is swapping the scene
// waits at the start of its handshake until the new map and mode are in
// place, and then joins them: it is never sent the retiring scene, and it
// never takes the slot of a player who was in the game before the change.
// One whose map check is open when the change begins is let go at once, and
// nothing stays reserved for it.
TEST_F(MatchTransitionTest, ANewcomerDuringAChangeGetsTheNewSceneAndNeverAKeptSlot) {
  enum class Change { map, mode };
  enum class Arrives { in_its_map_check_at_the_command, half_a_second_in, just_before_the_swap };
  enum class Outcome { refused_full, let_go, new_scene };
  struct Case {
    const char* name;
    Change change;
    int slots;
    Arrives arrives;
    Outcome outcome;
  };
  const Case cases[] = {
      {"/map on one slot", Change::map, 1, Arrives::half_a_second_in, Outcome::refused_full},
      {"/mode on one slot", Change::mode, 1, Arrives::half_a_second_in, Outcome::refused_full},
      {"/map on two slots", Change::map, 2, Arrives::half_a_second_in, Outcome::new_scene},
      {"/mode on two slots", Change::mode, 2, Arrives::half_a_second_in, Outcome::new_scene},
      {"map check open at the command", Change::map, 2, Arrives::in_its_map_check_at_the_command,
       Outcome::let_go},
      {"map check across the swap", Change::map, 2, Arrives::just_before_the_swap, Outcome::new_scene},
  };
  constexpr double GRACE = 1.25;
  harness.server->config.transition_grace_seconds = GRACE;
  std::vector<std::shared_ptr<Connection>> kept;
  std::vector<std::unique_ptr<ENetPeer>> peers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    harness.server->config.max_players = c.slots;
    Player& ann = harness.add_player("Ann", TEAM1);
    // The change takes her player away; her connection and slot stay.
    const int ann_id = ann.id;
    Connection& ann_conn = harness.connection_of(ann);
    RecordingLink& ann_link = harness.link_of(ann);
    kept.push_back(held(ann_conn));
    const InfoNames before = current_names();

    peers.push_back(std::make_unique<ENetPeer>());
    RecordingLink* bob_link = nullptr;
    Connection* bob = nullptr;
    const auto bob_arrives = [&] {
      bob = &ticketed_client(*peers.back(), bob_link);
      kept.push_back(held(*bob));
    };
    if (c.arrives == Arrives::in_its_map_check_at_the_command) {
      bob_arrives();
      ASSERT_TRUE(pump_until([&] { return bob->has_waiter(protocol::MapDataValidation::ID); }));
    }

    std::optional<TransitionResult> result;
    if (c.change == Change::map) {
      start_change(harness.server->config.map_name() == "Other" ? "hills" : "Other", result);
    } else {
      start_mode_change(harness.server->config.default_mode == "ctf" ? "tdm" : "ctf", result);
    }
    ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
    if (c.arrives == Arrives::in_its_map_check_at_the_command) {
      EXPECT_EQ(bob_link->disconnects, std::vector<int>{ERROR_MATCH_ENDED});
      EXPECT_FALSE(bob->reserved_player_id.has_value());
      EXPECT_EQ(harness.server->reserved_player_ids, std::set<int>{ann_id})
          << "only Ann's place is held through the change";
    }
    const double into_grace = c.arrives == Arrives::just_before_the_swap ? GRACE - 0.05 : 0.5;
    harness.clock.advance(into_grace);
    if (c.arrives != Arrives::in_its_map_check_at_the_command) bob_arrives();
    pump(20ms);
    harness.clock.advance(GRACE - into_grace + 0.01);

    ASSERT_TRUE(pump_until([&] { return ann_conn.has_waiter(protocol::MapDataValidation::ID); }));
    if (c.outcome == Outcome::new_scene) {
      ASSERT_TRUE(pump_until([&] { return bob->has_waiter(protocol::MapDataValidation::ID); }));
      answer_validation(*bob);
    }
    answer_validation(ann_conn);
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    EXPECT_TRUE(result->ok) << result->message;
    const InfoNames after = current_names();
    EXPECT_NE(after, before);

    EXPECT_TRUE(ann_link.disconnects.empty()) << "the player in the game keeps its place";
    ASSERT_TRUE(pump_until([&] { return ann_conn.state_sent; }));
    ASSERT_TRUE(ann_conn.reserved_player_id.has_value());
    std::vector<InfoNames> bob_infos;
    for (const RecordedPacket& packet : bob_link->packets) {
      if (packet.id == protocol::InitialInfo::ID) bob_infos.push_back(info_names(packet.body()));
    }
    switch (c.outcome) {
      case Outcome::refused_full:
        EXPECT_EQ(bob_link->disconnects, std::vector<int>{ERROR_FULL});
        EXPECT_TRUE(bob_infos.empty()) << "refused before any scene is sent";
        EXPECT_EQ(harness.server->reserved_player_ids, std::set<int>{*ann_conn.reserved_player_id});
        break;
      case Outcome::let_go:
        EXPECT_EQ(bob_link->disconnects, std::vector<int>{ERROR_MATCH_ENDED});
        EXPECT_FALSE(bob->reserved_player_id.has_value());
        EXPECT_EQ(harness.server->reserved_player_ids, std::set<int>{*ann_conn.reserved_player_id});
        break;
      case Outcome::new_scene:
        EXPECT_TRUE(bob_link->disconnects.empty());
        EXPECT_EQ(bob_infos, std::vector<InfoNames>{after}) << "only the new map and mode";
        EXPECT_TRUE(pump_until([&] { return bob->state_sent; })) << "Bob goes on to his team menu";
        ASSERT_TRUE(bob->reserved_player_id.has_value());
        EXPECT_NE(*bob->reserved_player_id, *ann_conn.reserved_player_id);
        break;
    }
    empty_server();
  }
}

// A client that connects once a map or mode change has been accepted
// (while the new map loads, during the end screen of the round) waits for the
// new scene, and so does one that was connected without its ticket when the
// change was asked for: none of them is sent the scene on its way out, and
// none is let go with 18 as the clients still loading the old map are. A
// change that ends without a swap (a map that fails to load) lets the held
// client go on against the live scene; a same-map restart holds nobody.
TEST_F(MatchTransitionTest, ANewcomerAfterAChangeWasAcceptedJoinsTheSceneThatFollows) {
  enum class Change { map, mode, end_of_round, map_that_fails_to_load, same_map_restart };
  enum class Arrives { with_the_command, during_the_end_screen, connected_earlier_without_its_ticket };
  struct Case {
    const char* name;
    Change change;
    Arrives arrives;
    bool swaps;
  };
  const Case cases[] = {
      {"/map, while the map loads", Change::map, Arrives::with_the_command, true},
      {"/mode, while the map loads", Change::mode, Arrives::with_the_command, true},
      {"end of round, while the map loads", Change::end_of_round, Arrives::with_the_command, true},
      {"end of round, during the end screen", Change::end_of_round, Arrives::during_the_end_screen, true},
      {"/map, connected earlier without its ticket", Change::map,
       Arrives::connected_earlier_without_its_ticket, true},
      {"/map of a map that fails to load", Change::map_that_fails_to_load, Arrives::with_the_command, false},
      {"same-map restart", Change::same_map_restart, Arrives::with_the_command, false},
  };
  constexpr double GRACE = 1.25;
  // Shorter than the map check, so a client sent the old map before the end
  // screen would still be loading it at the swap.
  constexpr double END_SCREEN = 2.0;
  harness.server->config.transition_grace_seconds = GRACE;
  std::vector<std::shared_ptr<Connection>> kept;
  std::vector<std::unique_ptr<ENetPeer>> peers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture capture;
    Player& ann = harness.add_player("Ann", TEAM1);
    Connection& ann_conn = harness.connection_of(ann);
    RecordingLink& ann_link = harness.link_of(ann);
    kept.push_back(held(ann_conn));
    const InfoNames before = current_names();

    peers.push_back(std::make_unique<ENetPeer>());
    RecordingLink* bob_link = nullptr;
    Connection* bob = nullptr;
    if (c.arrives == Arrives::connected_earlier_without_its_ticket) {
      bob = &connected_client(*peers.back(), bob_link);
      kept.push_back(held(*bob));
    }
    // In the same turn as the command: its handshake starts while the map
    // loads on the worker.
    const auto bob_arrives = [&] {
      bob = &ticketed_client(*peers.back(), bob_link);
      kept.push_back(held(*bob));
    };

    std::optional<TransitionResult> result;
    switch (c.change) {
      case Change::map:
        start_change(other_map(), result);
        break;
      case Change::mode:
        start_mode_change(harness.server->config.default_mode == "ctf" ? "tdm" : "ctf", result);
        break;
      case Change::end_of_round:
        start_change_after_end_screen(other_map(), END_SCREEN, result);
        break;
      case Change::map_that_fails_to_load:
        start_change("Nope", result);
        break;
      case Change::same_map_restart:
        result = service().restart_round();
        break;
    }
    if (c.arrives == Arrives::with_the_command) bob_arrives();
    if (c.change == Change::end_of_round) {
      ASSERT_TRUE(pump_until([&] { return capture.contains("Skipping ShowGameStats"); }));
      if (c.arrives == Arrives::during_the_end_screen) bob_arrives();
      pump(20ms);
      harness.clock.advance(END_SCREEN);
    }

    if (!c.swaps) {
      ASSERT_TRUE(
          pump_until([&] { return result.has_value() && bob->has_waiter(protocol::MapDataValidation::ID); }));
      EXPECT_EQ(infos_sent(*bob_link), std::vector<InfoNames>{before}) << "the live scene";
      EXPECT_TRUE(bob_link->disconnects.empty());
      EXPECT_FALSE(was_sent(ann_link, protocol::MapEnded::ID)) << "nothing changed";
      answer_validation(*bob);
      EXPECT_TRUE(pump_until([&] { return bob->state_sent; })) << "Bob goes on to his team menu";
      empty_server();
      continue;
    }

    ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
    if (c.arrives == Arrives::connected_earlier_without_its_ticket) send_ticket(*bob);
    pump(20ms);
    harness.clock.advance(GRACE + 0.01);
    ASSERT_TRUE(pump_until([&] { return ann_conn.has_waiter(protocol::MapDataValidation::ID); }));
    ASSERT_TRUE(pump_until(
        [&] { return bob->has_waiter(protocol::MapDataValidation::ID) || !bob_link->disconnects.empty(); }));
    EXPECT_TRUE(bob_link->disconnects.empty()) << "not let go with the clients loading the old map";
    answer_validation(*bob);
    answer_validation(ann_conn);
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    EXPECT_TRUE(result->ok) << result->message;
    EXPECT_FALSE(result->reconnect_required) << "nobody was lost";
    const InfoNames after = current_names();
    EXPECT_NE(after, before);
    EXPECT_EQ(infos_sent(*bob_link), std::vector<InfoNames>{after}) << "only the new map and mode";
    EXPECT_TRUE(pump_until([&] { return bob->state_sent && ann_conn.state_sent; }));
    ASSERT_TRUE(bob->reserved_player_id.has_value());
    ASSERT_TRUE(ann_conn.reserved_player_id.has_value());
    EXPECT_NE(*bob->reserved_player_id, *ann_conn.reserved_player_id);
    EXPECT_TRUE(ann_link.disconnects.empty());
    EXPECT_EQ(capture.count("Holding the handshake of"), 1U) << "one line for the whole hold";
    empty_server();
  }
}

// A kept client whose map stream stops draining holds nobody else: the
// change ends at its bound after the command with the others in their team
// menus, the next change can be asked for, and the slow client goes on
// loading on its own and gets into its team menu once it catches up.
TEST_F(MatchTransitionTest, AStalledReloadHoldsTheChangeOnlyUntilItsBound) {
  test::LogCapture capture(LogLevel::info);
  const voxel::Bytes big = voxel::generate_map_file(voxel::MapKind::hills);
  harness.root.write("maps/Big.vxl", std::string(big.begin(), big.end()));
  harness.server->config.transition_grace_seconds = 1.25;
  Player& ann = harness.add_player("Ann", TEAM1);
  Connection& ann_conn = harness.connection_of(ann);
  RecordingLink& ann_link = harness.link_of(ann);

  // Bob has loaded the first map and sits in his team menu.
  ENetPeer bob_peer{};
  harness.server->_on_connect_sync(&bob_peer, CLIENT_PROTOCOL_VERSION);
  Connection& bob = *harness.server->get_connection(&bob_peer);
  auto owned = std::make_unique<StallingLink>();
  StallingLink& bob_link = *owned;
  bob_link.peer = &bob_peer;
  bob.use_link(std::move(owned));
  bob.on_receive(protocol::frame_packet(protocol::encode_session_ticket({}), protocol::PREFIX_LZF));
  ASSERT_TRUE(pump_until([&] { return bob.has_waiter(protocol::MapDataValidation::ID); }));
  answer_validation(bob);
  ASSERT_TRUE(pump_until([&] { return bob.state_sent; }));

  bob_link.stalled = true;
  const std::size_t from = bob_link.record.packets.size();
  const auto sent_to_bob = [&](int id) {
    std::size_t count = 0;
    for (std::size_t i = from; i < bob_link.record.packets.size(); ++i)
      count += bob_link.record.packets[i].id == id;
    return count;
  };
  const double asked_at = harness.clock.monotonic();
  std::optional<TransitionResult> result;
  start_change("Big", result);
  ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
  harness.clock.advance(1.26);
  ASSERT_TRUE(pump_until([&] {
    return ann_conn.has_waiter(protocol::MapDataValidation::ID) &&
           bob.has_waiter(protocol::MapDataValidation::ID);
  }));
  answer_validation(ann_conn);
  answer_validation(bob);
  ASSERT_TRUE(pump_until([&] { return ann_conn.state_sent; }));
  // Bob's new stream starts and then waits for acknowledgements that do not come.
  ASSERT_TRUE(pump_until([&] { return sent_to_bob(protocol::MapSyncChunk::ID) > 0; }));

  harness.clock.advance(asked_at + CHANGE_COMPLETION_BOUND_SECONDS - 0.5 - harness.clock.monotonic());
  pump(50ms);
  EXPECT_FALSE(result.has_value()) << "the change waits for Bob within its bound";
  harness.clock.advance(0.5);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->message, "Session changed to Big (TDM)");
  EXPECT_FALSE(result->reconnect_required) << "nobody was lost";
  EXPECT_FALSE(service()._transition_busy());
  EXPECT_TRUE(capture.contains("scene reload of 127.0.0.1:50001 goes on after the change"));
  EXPECT_TRUE(ann_link.disconnects.empty());
  EXPECT_EQ(sent_to_bob(protocol::MapSyncEnd::ID), 0U) << "Bob's stream is still under way";
  EXPECT_TRUE(bob_link.record.disconnects.empty()) << "Bob is not dropped for being slow";
  EXPECT_TRUE(bob.reserved_player_id.has_value()) << "and keeps his place";

  bob_link.drain();
  ASSERT_TRUE(pump_until([&] { return bob.state_sent; })) << "Bob reaches his team menu on his own";
  EXPECT_TRUE(bob_link.record.disconnects.empty());
  EXPECT_FALSE(capture.contains("scene reload failed"));
  EXPECT_FALSE(capture.contains("scene reload timed out"));
  empty_server();
}

// A change the stop catches is given up where it stands: the stop notes it
// before its own last line, and nothing of the change (its outcome, a reload,
// the reply to the operator who asked) is logged after that line, whichever
// step the change had reached.
enum class StopCatches {
  with_the_command,
  while_the_map_loads,
  in_the_end_screen,
  in_the_grace,
  in_the_reloads
};
struct StopCase {
  const char* name;
  StopCatches when;
};
void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class MatchTransitionStopTest : public MatchTransitionTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MatchTransitionStopTest, AChangeCaughtByTheStopSaysNothingAfterTheStopsLastLine) {
  const StopCase& c = GetParam();
  test::LogCapture capture(LogLevel::info);
  harness.server->config.transition_grace_seconds = 1.25;
  Player& ann = harness.add_player("Ann", TEAM1);
  const std::shared_ptr<Connection> ann_conn = held(harness.connection_of(ann));
  RecordingLink& ann_link = harness.link_of(ann);
  ConsoleOperator console;
  std::optional<TransitionResult> result;
  if (c.when == StopCatches::in_the_end_screen) {
    start_change_after_end_screen("Other", 2.0, result);
  } else {
    ASSERT_TRUE(service().request_map_change("Other", &console).ok);
  }
  switch (c.when) {
    case StopCatches::with_the_command:
      break;
    case StopCatches::while_the_map_loads:
      io.poll();
      break;
    case StopCatches::in_the_end_screen:
      ASSERT_TRUE(pump_until([&] { return capture.contains("Skipping ShowGameStats"); }));
      break;
    case StopCatches::in_the_grace:
      ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
      break;
    case StopCatches::in_the_reloads:
      ASSERT_TRUE(pump_until([&] { return was_sent(ann_link, protocol::MapEnded::ID); }));
      harness.clock.advance(1.26);
      ASSERT_TRUE(pump_until([&] { return ann_conn->has_waiter(protocol::MapDataValidation::ID); }));
      break;
  }

  harness.server->stop();
  ASSERT_TRUE(pump_until([&] {
    return !service().request_pending() && !service().in_progress &&
           (c.when != StopCatches::in_the_end_screen || result.has_value());
  }));
  pump(50ms);

  const std::vector<std::string> lines = capture.messages();
  const auto stopped = std::find(lines.begin(), lines.end(), "Server stopped");
  ASSERT_NE(stopped, lines.end());
  EXPECT_EQ(std::vector<std::string>(stopped + 1, lines.end()), std::vector<std::string>{})
      << "nothing after the stop's last line";
  const auto note =
      std::find(lines.begin(), stopped, "Abandoned the change to Other (TDM): the server is stopping");
  EXPECT_NE(note, stopped) << "the stop notes the change before its last line";
  EXPECT_FALSE(capture.contains("Session change")) << "neither done nor failed";
}

INSTANTIATE_TEST_SUITE_P(Steps, MatchTransitionStopTest,
                         ::testing::Values(StopCase{"with the command", StopCatches::with_the_command},
                                           StopCase{"while the map loads", StopCatches::while_the_map_loads},
                                           StopCase{"in the end screen", StopCatches::in_the_end_screen},
                                           StopCase{"in the grace pause", StopCatches::in_the_grace},
                                           StopCase{"while the clients reload", StopCatches::in_the_reloads}),
                         [](const ::testing::TestParamInfo<StopCase>& step) {
                           std::string name = step.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A stop that catches a map load under way does not wait for it: the load,
// held here until the stop has returned, ends without a line, and the change
// ends as any other the stop caught.
TEST_F(MatchTransitionTest, AStopDuringAMapLoadNeitherWaitsForItNorHearsFromIt) {
  test::LogCapture capture(LogLevel::info);
  std::promise<void> load_began;
  std::promise<void> release;
  std::promise<void> load_ended;
  service().candidate_loader = [&, released = release.get_future().share()](const ServerConfig& config,
                                                                            Abandonment& job) {
    load_began.set_value();
    released.wait();
    std::unique_ptr<WorldManager> world = load_candidate_world(config, job);
    load_ended.set_value();
    return world;
  };
  ASSERT_TRUE(service().request_map_change("Other", nullptr).ok);
  std::future<void> began = load_began.get_future();
  ASSERT_TRUE(pump_until([&] { return began.wait_for(0s) == std::future_status::ready; }));

  harness.server->stop();
  release.set_value();
  ASSERT_EQ(load_ended.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(pump_until([&] { return !service().request_pending() && !service().in_progress; }));
  pump(50ms);

  const std::vector<std::string> lines = capture.messages();
  const auto stopped = std::find(lines.begin(), lines.end(), "Server stopped");
  ASSERT_NE(stopped, lines.end());
  EXPECT_EQ(std::vector<std::string>(stopped + 1, lines.end()), std::vector<std::string>{})
      << "nothing after the stop's last line";
  EXPECT_FALSE(capture.contains("Loaded map: Other")) << "the load went on after the stop gave it up";
  EXPECT_NE(std::find(lines.begin(), stopped, "Abandoned the change to Other (TDM): the server is stopping"),
            stopped);
}

TEST_F(MatchTransitionTest, RestartKeepsTheSceneAndRespawnsEveryone) {
  auto owned = std::make_unique<LeaveCountingTDM>(*harness.server);
  LeaveCountingTDM& mode = *owned;
  harness.server->mode = std::move(owned);
  mode.on_mode_start();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  harness.server->queue_mode_event("on_player_leave", {harness.server->players.at(bob.id)});
  harness.server->vote_manager->next_map = "Other";
  harness.clear_packets();

  const TransitionResult result = service().restart_round();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "Match restarted");
  EXPECT_EQ(mode.leaves, 1) << "the queued leave reached the mode before the restart";
  EXPECT_TRUE(harness.server->_mode_events.empty() ||
              harness.server->_mode_events.front().name == "on_player_spawn");
  EXPECT_EQ(harness.server->vote_manager->next_map, std::nullopt);
  EXPECT_TRUE(bob.alive) << "everyone respawns";
  EXPECT_TRUE(harness.connection_of(ann).in_game);
  EXPECT_TRUE(harness.packets(ann, protocol::MapEnded::ID).empty());
  EXPECT_TRUE(harness.packets(ann, protocol::InitialInfo::ID).empty());
  EXPECT_FALSE(harness.packets(ann, protocol::CreatePlayer::ID).empty());
  EXPECT_FALSE(service().in_progress);
}

TEST_F(MatchTransitionTest, AModeThatFailsToStartRollsBackAndRetiresEveryClient) {
  test::LogCapture capture;
  register_mode("refusingstart",
                ModeClass{"RefusingStartTDM", [](TumbleforgeServer& server) -> std::unique_ptr<BaseMode> {
                            return std::make_unique<RefusingStartTDM>(server);
                          }});
  struct Withdraw {
    ~Withdraw() { unregister_mode("refusingstart"); }
  } withdraw;  // later tests see only the built-in modes
  Player& ann = harness.add_player("Ann", TEAM1);
  RecordingLink& ann_link = harness.link_of(ann);
  BaseMode* old_mode = harness.server->mode.get();
  WorldManager* old_world = harness.server->world_manager.get();

  ConsoleOperator console;
  EXPECT_EQ(service().request_mode_change("RefusingStart", &console).message, "Preparing mode REFUSINGSTART");
  // Bob connects with the command and is held for the new scene.
  ENetPeer bob_peer{};
  RecordingLink* bob_link = nullptr;
  const std::shared_ptr<Connection> bob = held(ticketed_client(bob_peer, bob_link));
  ASSERT_TRUE(pump_until([&] { return !service().request_pending(); }));

  EXPECT_TRUE(capture.contains("session rollover failed for map=hills mode=refusingstart"));
  EXPECT_TRUE(capture.contains("Session change failed safely; reconnect after checking server log"))
      << "the console hears of the failure";
  EXPECT_EQ(harness.server->config.default_mode, "tdm");
  EXPECT_EQ(harness.server->config.default_map, "hills");
  EXPECT_EQ(harness.server->world_manager.get(), old_world);
  ASSERT_EQ(harness.server->mode.get(), old_mode);
  EXPECT_TRUE(old_mode->started);
  EXPECT_FALSE(old_mode->ended) << "the restored mode keeps ticking";
  EXPECT_EQ(ann_link.disconnects, std::vector<int>{ERROR_DATA});
  // The rollback lets the held client go too: it is never sent the restored scene.
  EXPECT_EQ(bob_link->disconnects, std::vector<int>{ERROR_DATA});
  EXPECT_TRUE(infos_sent(*bob_link).empty());
  EXPECT_FALSE(bob->reserved_player_id.has_value());
  EXPECT_TRUE(harness.server->reserved_player_ids.empty());
  EXPECT_FALSE(service().in_progress);
}

TEST_F(MatchTransitionTest, AFinishedRoundMovesToTheVotedMap) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  Connection& ann_conn = harness.connection_of(ann);
  Connection& bob_conn = harness.connection_of(bob);
  harness.server->vote_manager->next_map = "Other";
  harness.mode()._end_by_score(TEAM1);
  ASSERT_TRUE(harness.mode().ended);

  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + 0.1);
  ASSERT_TRUE(pump_until([&] { return ann_conn.has_waiter(protocol::MapDataValidation::ID); }));
  EXPECT_EQ(harness.server->config.default_map, "Other");
  answer_validation(ann_conn);
  answer_validation(bob_conn);
  ASSERT_TRUE(pump_until([&] { return !service().in_progress; }));
  EXPECT_TRUE(capture.contains("Skipping ShowGameStats for hills: no stock level screenshot"));
  EXPECT_TRUE(capture.contains("Session changed to Other (TDM)"));
  EXPECT_FALSE(harness.mode().ended) << "the new mode runs its first round";
}

// The ballot after a map change ranks with what a look after the change
// found: a catalogue put in place before it counts at once, with no wait for
// the slow timer.
TEST_F(MatchTransitionTest, AMapChangeHasTheBallotLookAtTheMapsFolderAgain) {
  VoteManager& votes = *harness.server->vote_manager;
  const std::string first_map = harness.server->config.map_name();
  ASSERT_TRUE(votes.survey().settle(std::chrono::seconds(20)));
  ASSERT_EQ(votes.survey().facts()->maps.at(first_map).max_players, std::nullopt);
  harness.root.write("maps/retail_map_info.json",
                     R"({"maps": {")" + first_map + R"(": {"max_players": 4}}})");
  std::optional<TransitionResult> result;
  start_change(other_map(), result);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok) << result->message;
  ASSERT_TRUE(votes.survey().settle(std::chrono::seconds(20)));
  EXPECT_EQ(votes.survey().facts()->maps.at(first_map).max_players, 4);
}

TEST_F(MatchTransitionTest, AVotedMapThatFailsItsPreflightRestartsTheCurrentMap) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.add_player("Bob", TEAM2);
  harness.server->vote_manager->next_map = "Nope";
  harness.mode()._end_by_score(TEAM1);
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + 0.1);
  ASSERT_TRUE(pump_until([&] {
    harness.tick();
    return !harness.mode().ended;
  }));
  EXPECT_TRUE(
      capture.contains("voted map Nope failed preflight; restarting current map: Map not found: Nope"));
  EXPECT_EQ(harness.server->config.default_map, "hills");
  EXPECT_TRUE(harness.connection_of(ann).in_game);
}

TEST_F(MatchTransitionTest, AVotedMapEqualToTheCurrentOneRestartsTheSameMap) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.add_player("Bob", TEAM2);
  harness.server->vote_manager->next_map = "HILLS";
  harness.clear_packets();
  harness.mode()._end_by_score(TEAM1);
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + 0.1);
  ASSERT_TRUE(pump_until([&] {
    harness.tick();
    return !harness.mode().ended;
  }));
  EXPECT_EQ(harness.server->config.default_map, "hills");
  EXPECT_FALSE(capture.contains("Session changed to"));
  EXPECT_TRUE(harness.packets(ann, protocol::InitialInfo::ID).empty()) << "no map change";
  EXPECT_EQ(harness.server->vote_manager->next_map, std::nullopt);
  EXPECT_TRUE(harness.connection_of(ann).in_game);
}

// Territory control builds its territories from the map's neutral bases when
// it starts. "Bad" loads as a map but holds a neutral base whose centre and
// size are finite and whose box is not: its layout overflows. "Crowded" holds
// 70,000 crate points, every one on the map: more crates than the entity
// registry has ids.
class OverflowingLayoutTest : public MatchTransitionTest {
 protected:
  OverflowingLayoutTest() : MatchTransitionTest("tc") {
    const voxel::Bytes bad = voxel::generate_map_file(voxel::MapKind::small);
    harness.root.write("maps/Bad.vxl", std::string(bad.begin(), bad.end()));
    harness.root.write("maps/Bad.json",
                       R"({"mh_base_points": [[1.7e308, 256, 30], [300, 256, 30]],
                           "mh_base_w_h_d": [[1.7e308, 1.7e308, 1.7e308], [10, 10, 10]]})");
    harness.root.write("maps/Crowded.vxl", std::string(bad.begin(), bad.end()));
    std::string points;
    for (int i = 0; i < 70000; ++i)
      points += (i ? ", [" : "[") + std::to_string(i % 512) + ", " + std::to_string(i / 512) + ", 100]";
    harness.root.write("maps/Crowded.json", R"({"ammo_crate_drop_points": [)" + points + "]}");
  }
  // A client still loading holds a timer of the test's loop, which goes first.
  ~OverflowingLayoutTest() override { empty_server(); }

  // A player's connection and what it was sent, held so that they can be
  // looked at even after a rollback let the client go.
  struct Seat {
    std::string name;
    std::shared_ptr<Connection> connection;
    RecordingLink* link = nullptr;
  };
  Seat seat_of(Player& player) {
    return Seat{player.name, held(harness.connection_of(player)), &harness.link_of(player)};
  }

  // Nobody was let go or sent anything of a new scene, and the old one runs on.
  void expect_kept(const std::vector<Seat>& seats, BaseMode* mode) {
    EXPECT_EQ(harness.server->config.default_map, "hills");
    EXPECT_EQ(harness.server->world_manager->map_name, "hills");
    EXPECT_EQ(harness.server->mode.get(), mode);
    EXPECT_FALSE(service().in_progress);
    for (const Seat& seat : seats) {
      SCOPED_TRACE(seat.name);
      EXPECT_EQ(seat.link->disconnects, std::vector<int>{});
      EXPECT_TRUE(seat.connection->in_game);
      EXPECT_FALSE(was_sent(*seat.link, protocol::MapEnded::ID));
    }
  }
};

// Refused before the swap, as a map that does not load: the players stay in
// the game and a client held for the new scene goes on into the old one.
TEST_F(OverflowingLayoutTest, TheMapIsRefusedBeforeTheSwapAndNobodyIsDropped) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  const std::vector<Seat> seats = {seat_of(ann), seat_of(harness.add_player("Bob", TEAM2))};
  BaseMode* mode = harness.server->mode.get();
  const InfoNames before = current_names();

  EXPECT_EQ(service().request_map_change("Bad", &ann).message, "Preparing map Bad");
  ENetPeer carl_peer{};
  RecordingLink* carl_link = nullptr;
  Connection& carl = ticketed_client(carl_peer, carl_link);
  // Held, so that what Carl was sent can be read even once he is let go.
  const std::shared_ptr<Connection> carl_held = held(carl);
  ASSERT_TRUE(pump_until([&] {
    return !service().request_pending() &&
           (carl.has_waiter(protocol::MapDataValidation::ID) || !carl_link->disconnects.empty());
  }));

  EXPECT_TRUE(has_text(*seats[0].link, "Failed to load map: Bad"));
  EXPECT_TRUE(capture.contains("Error loading map Bad: mh_base_points[0] in ")) << "the field is named";
  EXPECT_FALSE(capture.contains("session rollover failed"));
  expect_kept(seats, mode);
  EXPECT_TRUE(carl_link->disconnects.empty());
  EXPECT_EQ(infos_sent(*carl_link), std::vector<InfoNames>{before}) << "the live scene";
}

TEST_F(OverflowingLayoutTest, AVoteForTheMapRestartsTheRoundAndNobodyIsDropped) {
  test::LogCapture capture;
  const std::vector<Seat> seats = {seat_of(harness.add_player("Ann", TEAM1)),
                                   seat_of(harness.add_player("Bob", TEAM2))};
  BaseMode* mode = harness.server->mode.get();
  harness.server->vote_manager->next_map = "Bad";
  harness.mode()._end_by_score(TEAM1);
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + 0.1);
  ASSERT_TRUE(pump_until([&] {
    harness.tick();
    return harness.server->mode.get() != mode || !harness.mode().ended;
  }));

  EXPECT_TRUE(
      capture.contains("voted map Bad failed preflight; restarting current map: Failed to load map: Bad"));
  expect_kept(seats, mode);
  EXPECT_FALSE(harness.mode().ended) << "a new round runs";
}

// The crates of a map are bounded where the map is read: /map and a vote
// alike refuse it before the swap, and nobody is dropped.
TEST_F(OverflowingLayoutTest, AMapWithMoreCratesThanAMapMayHoldIsRefusedBeforeTheSwap) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  const std::vector<Seat> seats = {seat_of(ann), seat_of(harness.add_player("Bob", TEAM2))};
  BaseMode* mode = harness.server->mode.get();

  EXPECT_EQ(service().request_map_change("Crowded", &ann).message, "Preparing map Crowded");
  ASSERT_TRUE(pump_until([&] { return !service().request_pending() && !service().in_progress; }));
  EXPECT_TRUE(has_text(*seats[0].link, "Failed to load map: Crowded"));
  EXPECT_TRUE(capture.contains("Error loading map Crowded: ammo_crate_drop_points[256] in "));
  EXPECT_TRUE(capture.contains(" is past the limit: a map may hold at most 256 ammo crate points"));
  expect_kept(seats, mode);

  harness.server->vote_manager->next_map = "Crowded";
  harness.mode()._end_by_score(TEAM1);
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + 0.1);
  ASSERT_TRUE(pump_until([&] {
    harness.tick();
    return harness.server->mode.get() != mode || !harness.mode().ended;
  }));
  EXPECT_TRUE(capture.contains(
      "voted map Crowded failed preflight; restarting current map: Failed to load map: Crowded"));
  expect_kept(seats, mode);
  EXPECT_FALSE(harness.mode().ended) << "a new round runs";
}

// The same for a mode change: the running map's territories for territory
// control overflow, so the change is refused while the old mode runs on.
TEST_F(MatchTransitionTest, AModeWhoseLayoutOverflowsOnTheRunningMapIsRefusedBeforeTheSwap) {
  test::LogCapture capture;
  Player& ann = harness.add_player("Ann", TEAM1);
  RecordingLink& ann_link = harness.link_of(ann);
  const std::shared_ptr<Connection> ann_conn = held(harness.connection_of(ann));
  BaseMode* mode = harness.server->mode.get();
  harness.root.write("maps/hills.json", R"({"tc_base_points": [[1, 1, 1], [1e308, 1, 1]],
                                            "tc_base_w_h_d": [[2, 2, 2], [1.6e308, 2, 2]]})");
  EXPECT_EQ(service().request_mode_change("tc", &ann).message, "Preparing mode TC");
  ASSERT_TRUE(pump_until([&] { return !service().request_pending(); }));
  EXPECT_TRUE(has_text(ann_link, "Failed to load map: hills"));
  EXPECT_TRUE(capture.contains("Error loading map hills: tc_base_points[1] in "));
  EXPECT_EQ(harness.server->config.default_mode, "tdm");
  EXPECT_EQ(harness.server->mode.get(), mode);
  EXPECT_EQ(ann_link.disconnects, std::vector<int>{});
  EXPECT_TRUE(ann_conn->in_game);
}

// ------------------------------------------------------------------ the connection's side

TEST_F(MatchTransitionTest, SceneResetKeepsTheSessionAndDropsTheLoaderState) {
  Player& ann = harness.add_player("Ann", TEAM1);
  Connection& connection = harness.connection_of(ann);
  connection.steam_key = Bytes{1, 2, 3};
  connection.flight_capability = 2;
  connection.map_sent = connection.state_sent = true;
  connection.reserved_player_id = 7;
  harness.server->reserved_player_ids.insert(7);

  connection.arm_scene_transition();
  EXPECT_TRUE(connection.scene_transition_armed);
  connection.note_scene_transition_menu(0);
  EXPECT_FALSE(connection.scene_transition_menu_seen);
  connection.note_scene_transition_menu(1);
  EXPECT_TRUE(connection.scene_transition_menu_seen);

  EXPECT_THROW(connection.reset_for_scene_reload(), std::logic_error) << "the player is still attached";
  connection.player = nullptr;
  connection.reset_for_scene_reload();
  EXPECT_FALSE(connection.map_sent || connection.state_sent || connection.in_game);
  EXPECT_FALSE(connection.reserved_player_id.has_value());
  EXPECT_FALSE(harness.server->reserved_player_ids.contains(7));
  EXPECT_TRUE(connection.known_player_lives.empty());
  EXPECT_FALSE(connection.scene_transition_armed);
  EXPECT_EQ(connection.steam_key, (Bytes{1, 2, 3}));
  EXPECT_EQ(connection.flight_capability, 2);
}

}  // namespace
}  // namespace tf::test
