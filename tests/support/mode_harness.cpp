/*
 * Runs a real server by hand for one test. The constructor writes a config and, if asked, a
 * generated map under a temporary root, builds the server on the manual clock and the scripted
 * random source, and may call start_mode(). add_player() takes the server's own connect path, then
 * swaps in a link that unpacks and stores each frame it is sent; packets() and announcements()
 * read that store back. A seat ties peer, connection and link together, and lookups by player go
 * through the seats, so they fail once disconnect() has cleared one.
 */
#include "support/mode_harness.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/tick_scheduler.h"
#include "modes/mode_registry.h"
#include "player/team.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "session/roster_ledger.h"
#include "world/world_manager.h"

namespace tf::test {

// Scripted and fallback draws both count in draws_. The seeded generator does not move while
// scripted values remain, so script({0.5}) gives 0.5 and then the generator's next value.
double ScriptedRandom::random() {
  ++draws_;
  if (scripted_.empty()) return fallback_.random();
  const double value = scripted_.front();
  scripted_.pop_front();
  return value;
}

void RecordingLink::send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) {
  release_reliable_packet(release);
  RecordedPacket packet;
  // Every frame is the prefix byte and the literal-only LZF form of the packet.
  if (framed.size() > 1) packet.data = protocol::lzf_decompress(std::span(framed).subspan(1));
  // A frame of the prefix byte alone leaves no data and gets id -1, which no first byte (0 to 255)
  // can equal.
  packet.id = packet.data.empty() ? -1 : int{packet.data[0]};
  packet.reliable = (flags & PACKET_FLAG_RELIABLE) != 0;
  packets.push_back(std::move(packet));
}

ModeHarness::ModeHarness() : ModeHarness(Options{}) {}

ModeHarness::ModeHarness(Options options) : options_(std::move(options)) {
  ServerConfig config;
  config.tick_rate = options_.tick_rate;
  config.default_mode = options_.mode;
  config.bans_path = (root / "bans.json").string();
  config.maps_path = (root / "maps").string();
  if (options_.map) {
    const voxel::Bytes file = voxel::generate_map_file(*options_.map, options_.map_options);
    root.write("maps/" + config.default_map + ".vxl", std::string(file.begin(), file.end()));
  }
  // Runs after the harness's own settings and can override them, but the map file is already
  // written under the earlier default_map name.
  if (options_.configure) options_.configure(config);
  server = std::make_unique<TumbleforgeServer>(config, clock);
  // Set before the map loads and the mode starts, so that draws made through it there can be
  // scripted.
  server->random_source = &random;
  server->running = true;
  if (options_.map && !server->world_manager->load_map(server->config.map_name()))
    throw std::runtime_error("the harness map did not load");
  if (options_.prepare_world) options_.prepare_world(*server);
  if (options_.start) start_mode();
}

// The mode holds a reference to the server and goes first. seats_ is declared after server and
// would otherwise be destroyed before it; the reset lets the server go while the peers registered
// with it still exist.
ModeHarness::~ModeHarness() {
  if (server) {
    server->running = false;
    server->_stopping = true;
    server->mode.reset();
    server.reset();
  }
}

void ModeHarness::start_mode() {
  const std::optional<std::string> code = canonical_mode_code(server->config.game_mode());
  if (!code) throw std::invalid_argument("unknown mode " + server->config.game_mode());
  // The canonical code replaces the configured spelling before the mode is created, so both agree
  // from then on.
  server->config.default_mode = *code;
  server->mode = get_mode_class(*code)->create(*server);
  server->mode->on_mode_start();
}

Player& ModeHarness::add_player(const std::string& name, int team, bool bot) {
  auto seat = std::make_unique<Seat>();
  seat->peer = std::make_unique<ENetPeer>();
  server->_on_connect_sync(seat->peer.get(), CLIENT_PROTOCOL_VERSION);
  seat->connection = server->get_connection(seat->peer.get());
  if (seat->connection == nullptr) throw std::runtime_error("the harness connection was refused");
  auto link = std::make_unique<RecordingLink>();
  seat->link = link.get();
  // The connection takes ownership and the seat keeps a plain pointer. Swapped before the respawn
  // below, so that what it sends here is recorded.
  seat->connection->use_link(std::move(link));

  const int id = server->get_next_player_id();
  if (id < 0) throw std::runtime_error("no free player id");
  auto player = std::make_shared<Player>(id, name, team, seat->connection);
  player->is_bot = bot;
  server->players.insert({id, player});
  seat->connection->player = player.get();
  seat->connection->in_game = true;
  if (auto found = server->teams.find(team); found != server->teams.end()) found->second->add_player(*player);
  seats_.push_back(std::move(seat));

  server->respawn_player(*player);
  // Everyone knows everyone, as after each joiner's reveal.
  for (const auto& [peer, connection] : server->connections) {
    // Goes over all pairs on each join, so older connections learn of the newcomer too: with three
    // players seated, nine calls.
    for (const auto& [other_id, other] : server->players) remember_player_life(*connection, *other);
  }
  return *player;
}

// The seat is looked up first, as seat_of() matches through the connection. It stays in seats_ and
// keeps its peer; only the two pointers are cleared.
void ModeHarness::disconnect(Player& player) {
  Seat& seat = seat_of(player);
  server->_on_disconnect_sync(seat.peer.get());
  // The server has dropped the connection and the link it owned.
  seat.connection = nullptr;
  seat.link = nullptr;
}

ModeHarness::Seat& ModeHarness::seat_of(const Player& player) const {
  for (const auto& seat : seats_) {
    if (seat->connection != nullptr && seat->connection->player == &player) return *seat;
  }
  throw std::invalid_argument("not a harness player: " + player.name);
}

Connection& ModeHarness::connection_of(const Player& player) const {
  return *seat_of(player).connection;
}
RecordingLink& ModeHarness::link_of(const Player& player) const {
  return *seat_of(player).link;
}

void ModeHarness::tick(int count) {
  for (int i = 0; i < count; ++i) {
    clock.advance(server->tick_interval);
    server->simulation_runtime->advance();
  }
}

// Runs whole ticks, so it may overshoot: with a tick of 1/64 s, 0.1 s takes 7 ticks (0.109 s).
// Zero or less runs none.
void ModeHarness::run_for(double seconds) {
  const double until = clock.wall() + seconds;
  while (clock.wall() < until) tick();
}

// Returns copies, which outlive clear_packets(). Throws for a disconnected player, so read the
// packets before disconnect().
std::vector<RecordedPacket> ModeHarness::packets(const Player& player, std::optional<int> id) const {
  std::vector<RecordedPacket> out;
  for (const RecordedPacket& packet : link_of(player).packets) {
    if (!id || packet.id == *id) out.push_back(packet);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ModeHarness::announcements(
    const Player& player) const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const RecordedPacket& packet : packets(player, protocol::LocalisedMessage::ID)) {
    const auto message = packet.as<protocol::LocalisedMessage>();
    out.emplace_back(message.string_id, message.parameters);
  }
  return out;
}

void ModeHarness::clear_packets() {
  for (const auto& seat : seats_) {
    if (seat->link != nullptr) seat->link->packets.clear();
  }
}

}  // namespace tf::test
