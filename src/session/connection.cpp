/*
 * Carries one client's connection from its first packet to its end. Outbound data is checked,
 * framed and, when reliable, recorded until ENet frees the packet. Inbound data is unframed and
 * unmasked, then goes to a coroutine waiting for that id, else to the pre-join switch while there
 * is no player, else to the in-game dispatcher. Shared flags drive the join: a ticket continues
 * it, map_sent and state_sent admit NewPlayerConnection, and the first ClientData after the player
 * exists reveals the world and sets in_game.
 */
#include "session/connection.h"

#include <enet/enet.h>
#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/framing.h"
#include "protocol/hex.h"
#include "protocol/packets.h"
#include "protocol/session_ticket.h"
#include "session/codec_bridge.h"
#include "session/dispatch.h"
#include "session/movement_handlers.h"
#include "session/player_names.h"

namespace tf {

// track_reliable() reads row keys out of raw bytes by these two ids, so a drift from the packet
// types has to break the build.
static_assert(SNAPSHOT_LIFECYCLE_PACKET_ID == protocol::CreatePlayer::ID);
static_assert(SNAPSHOT_ENTITY_PACKET_ID == protocol::CreateEntity::ID);

namespace {

// Bytes of an inbound packet that a packet trace line shows.
constexpr std::size_t TRACE_INBOUND_HEX_LIMIT = 256;
// Bytes of decoded field text kept for an inbound trace, counted apart from the hex limit;
// outbound text is not cut.
constexpr std::size_t TRACE_INBOUND_FIELDS_LIMIT = 1024;

constexpr int CLOCK_SYNC_ID = 0;
constexpr int CLIENT_DATA_ID = 4;
constexpr int SET_COLOR_ID = 11;
constexpr int SET_CLASS_LOADOUT_ID = 13;
constexpr int NEW_PLAYER_CONNECTION_ID = 15;
constexpr int SESSION_TICKET_ID = 105;
constexpr int CLIENT_IN_MENU_ID = 110;
constexpr int PASSWORD_ID = 111;
constexpr int PASSWORD_PROVIDED_ID = 113;

// Reasons that count as a kick in the player's profile.
constexpr int KICK_REASONS[] = {ERROR_BANNED,        ERROR_KICKED,       ERROR_AFK_TIMEOUT, ERROR_TEMP_BANNED,
                                ERROR_KICK_GRIEFING, ERROR_KICK_HACKING, ERROR_KICK_ABUSE};

Logger& log() {
  static Logger& logger = get_logger("session.connection");
  return logger;
}

// Packets whose bytes stay out of the log: route() skips their trace, and the pre-join path logs
// only id and name and replaces the parser's error text.
bool is_secret_packet(int id) {
  return id == PASSWORD_ID || id == PASSWORD_PROVIDED_ID || id == SESSION_TICKET_ID;
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

// When the host cannot be turned into text the port is still shown, as in "?:5000".
std::string enet_address_text(const ENetAddress& address) {
  char host[64] = {};
  if (enet_address_get_host_ip(&address, host, sizeof host) != 0) return fmt::format("?:{}", address.port);
  return fmt::format("{}:{}", host, address.port);
}

// ENet calls this while it destroys the packet. The fields are cleared first, so the packet no
// longer points at the record that release_reliable_packet() deletes.
void on_enet_packet_freed(ENetPacket* packet) {
  auto* release = static_cast<ReliableRelease*>(packet->userData);
  packet->userData = nullptr;
  packet->freeCallback = nullptr;
  release_reliable_packet(release);
}

// A link over an ENet peer that it does not own. With a null peer the queries give neutral answers
// (0, "?", nullopt), disconnect does nothing and a send destroys its packet, which still runs the
// release notification.
class EnetPeerLink final : public PeerLink {
 public:
  explicit EnetPeerLink(ENetPeer* peer) : peer_(peer) {}

  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override {
    // The release record is handed over here even if creation fails, so the early return has
    // nothing left to free.
    ENetPacket* packet = make_tracked_enet_packet(framed, flags, release, &on_enet_packet_freed);
    if (packet == nullptr) return;
    // A refused packet is still ours; destroying it runs the notification.
    if (peer_ == nullptr || enet_peer_send(peer_, 0, packet) < 0) enet_packet_destroy(packet);
  }
  int mtu() const override { return peer_ == nullptr ? 0 : static_cast<int>(peer_->mtu); }
  std::string address() const override { return peer_ == nullptr ? "?" : enet_address_text(peer_->address); }
  void disconnect(int reason) override {
    // This only starts ENet's disconnect exchange, with the reason as its data word; the peer is
    // not gone when the call returns.
    if (peer_ != nullptr) enet_peer_disconnect(peer_, static_cast<enet_uint32>(reason));
  }
  _ENetPeer* enet_peer() const override { return peer_; }
  std::optional<std::uint32_t> peer_host() const override {
    if (peer_ == nullptr) return std::nullopt;
    return peer_->address.host;
  }
  std::optional<PeerStatsView> peer_stats() const override {
    if (peer_ == nullptr) return std::nullopt;
    return PeerStatsView{peer_->roundTripTime, peer_->roundTripTimeVariance,
                         static_cast<int>(peer_->packetThrottle), static_cast<int>(peer_->mtu)};
  }

 private:
  ENetPeer* peer_;
};

// Needs the config switch, the debug level and an id that is not on the suppress list; callers ask
// first so that no hex or field text is built in vain.
bool trace_enabled(const TumbleforgeServer& server, int packet_id) {
  if (!server.config.packet_trace || !log().enabled_for(LogLevel::debug)) return false;
  const auto& suppressed = server.config.log_suppress_packets;
  return std::find(suppressed.begin(), suppressed.end(), packet_id) == suppressed.end();
}

// Writes a bracketed list such as [3, 7]. Strings go through quoted_client_text() because they
// come from the client.
template <class T>
std::string py_list(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += quoted_client_text(items[i]);
    } else {
      out += std::to_string(items[i]);
    }
  }
  return out + "]";
}

bool has_cosmetics_capability(const Player& player) {
  const auto& capabilities = player.client_capabilities;
  return std::find(capabilities.begin(), capabilities.end(), "tumbleforge-cosmetics-v1") !=
         capabilities.end();
}

// Every kick path ends in disconnect: the player's profile counts it there.
void record_kick(Player& player) {
  profile_stats::add(&player, KICKED_SCORE_REASON, 1, 0);
}

}  // namespace

// ---------------------------------------------------------------- release notification

void release_reliable_packet(ReliableRelease* release) noexcept {
  // Ownership is taken before the first test, so the record is deleted on each path out. The
  // connection is looked up by its reference, not kept as a pointer, because ENet may free a
  // packet after the connection has gone.
  std::unique_ptr<ReliableRelease> owned(release);
  if (!owned || owned->server == nullptr) return;
  try {
    Connection* connection = owned->server->find_connection(owned->connection);
    if (connection != nullptr) connection->on_reliable_released(owned->index, owned->row, owned->hold_token);
  } catch (...) {
    // A notification runs inside ENet's own calls: nothing may escape into C.
  }
}

// Takes over the release record in both outcomes. On failure it is released at once, which clears
// the tracking of a send that never happened; otherwise it rides on the packet until ENet frees
// it.
ENetPacket* make_tracked_enet_packet(const Bytes& framed, std::uint32_t flags, ReliableRelease* release,
                                     void (*on_freed)(ENetPacket*)) {
  ENetPacket* packet = enet_packet_create(framed.data(), framed.size(), flags);
  if (packet == nullptr) {
    release_reliable_packet(release);
    return nullptr;
  }
  if (release != nullptr) {
    packet->userData = release;
    packet->freeCallback = on_freed;
  }
  return packet;
}

std::unique_ptr<PeerLink> make_enet_peer_link(_ENetPeer* peer) {
  return std::make_unique<EnetPeerLink>(peer);
}

// ---------------------------------------------------------------- construction

struct Connection::Waiter {
  // Shared by waiters_ and the coroutine in wait_for(), so it lives until both let go. Cancelling
  // the timer is the wake-up signal; the result is then read from the other fields.
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<Bytes> packet;
  // True while route() may still deliver a packet; cleared on delivery, abort or replacement, so
  // one waiter takes at most one packet.
  bool open = true;
  bool aborted = false;
  // Tells the resumed coroutine that the Connection, and waiters_ with it, no longer exists and
  // must not be touched.
  bool connection_gone = false;
};

Connection::Connection(TumbleforgeServer& owner, _ENetPeer* peer, std::uint32_t connection_id,
                       std::uint32_t generation)
    : Connection(owner, make_enet_peer_link(peer), connection_id, generation) {}

Connection::Connection(TumbleforgeServer& owner, std::unique_ptr<PeerLink> link, std::uint32_t connection_id,
                       std::uint32_t generation)
    : server(owner), link_(std::move(link)), ref_{connection_id, generation} {}

// A cancelled wait resumes later, after this destructor has finished. The flags therefore have to
// be set on the shared waiter now, as the coroutine cannot ask the connection any more.
Connection::~Connection() {
  for (auto& [id, waiter] : waiters_) {
    waiter->connection_gone = true;
    waiter->aborted = true;
    waiter->open = false;
    waiter->timer.cancel();
  }
}

_ENetPeer* Connection::peer() const {
  return link_->enet_peer();
}

std::string Connection::address() const {
  return link_->address();
}

// Tested from the furthest stage backwards, because the earlier conditions stay true later: a
// connection in game also has a player, and a joined one has been through loading.
ConnectionState Connection::state() const {
  if (in_game) return ConnectionState::in_game;
  if (player != nullptr) return ConnectionState::joined;
  if (reserved_player_id || map_sent || state_sent || _joining) return ConnectionState::loading;
  return ConnectionState::pre_join;
}

bool Connection::stopping() const {
  return server._stopping;
}

// Tracking and hold deadlines count server loops, not seconds.
std::int64_t Connection::now_tick() const {
  return server.loop_count;
}

// ---------------------------------------------------------------- send path

bool Connection::cosmetic_capable() const {
  // False until the world is revealed, even if the player already announced the capability; send()
  // passes it to the outbound check.
  return in_game && player != nullptr && has_cosmetics_capability(*player);
}

int Connection::unfragmented_wire_limit() const {
  return protocol::unfragmented_wire_limit(link_->mtu());
}

int Connection::snapshot_payload_limit() const {
  return static_cast<int>(protocol::max_unframed_payload(unfragmented_wire_limit()));
}

void Connection::send_snapshot(std::span<const std::uint8_t> data, bool unsequenced) {
  send(data, false, DEFAULT_FRAME_PREFIX, unsequenced, true);
}

void Connection::send(std::span<const std::uint8_t> data, bool reliable, int prefix, bool unsequenced,
                      bool snapshot) {
  if (stopping()) return;
  if (!protocol::outbound_packet_is_safe(data, cosmetic_capable())) {
    log().error("Refused unsafe outbound packet id={} len={}", data.empty() ? -1 : int{data[0]}, data.size());
    return;
  }
  const bool trace = trace_enabled(server, data[0]);
  if (trace) trace_packet("SEND", data);

  Bytes framed;
  protocol::frame_packet_into(data, static_cast<std::uint8_t>(prefix), framed);
  if (trace) log().debug("Compressed Hex Data: {}", protocol::hex_upper_spaced(framed));

  // Unsequenced wins over reliable: a call asking for both goes out unsequenced and is not
  // tracked.
  std::uint32_t flags = unsequenced ? PACKET_FLAG_UNSEQUENCED : (reliable ? PACKET_FLAG_RELIABLE : 0);
  // ENet splits an oversized unreliable packet into reliable fragments unless this flag is set.
  // The framed size is compared, since framing changes the length; a frame exactly at the limit
  // keeps its flags, one byte more switches them. The assignment also drops the unsequenced flag.
  if (snapshot && (flags & PACKET_FLAG_RELIABLE) == 0 &&
      static_cast<long long>(framed.size()) > unfragmented_wire_limit()) {
    // Oversized observer parts must never be promoted to reliable fragments.
    flags = PACKET_FLAG_UNRELIABLE_FRAGMENT;
    ++oversize_snapshot_sends;
  }

  // Stays null for unreliable sends and for links that give no release notification; such packets
  // leave no tracking behind.
  ReliableRelease* release = nullptr;
  if ((flags & PACKET_FLAG_RELIABLE) != 0) track_reliable(data, release);
  link_->send(framed, flags, release);
}

// Numbers the send, gives it a deadline in ticks and, for a CreatePlayer or CreateEntity, puts a
// hold on the snapshot row it creates. Both end when the packet is freed, or lapse at their
// deadlines if that notification stays away.
void Connection::track_reliable(std::span<const std::uint8_t> data, ReliableRelease*& release) {
  // Without a notification each entry would stand until its time-out and make the client look
  // behind, so nothing is recorded.
  if (!link_->supports_release_notification()) return;

  const std::int64_t index = ++reliable_send_index;
  // Entries are ordered by index, so trimming at begin() drops the oldest sends, which then no
  // longer count as outstanding.
  reliable_unacked_[index] = now_tick() + RELIABLE_TRACK_TIMEOUT_TICKS;
  while (reliable_unacked_.size() > RELIABLE_TRACK_LIMIT) reliable_unacked_.erase(reliable_unacked_.begin());

  std::optional<SnapshotRowKey> row;
  // The flag in the key keeps the two id spaces apart: player 5 and entity 5 are different rows. A
  // packet too short to hold its id gets no hold.
  if (data[0] == SNAPSHOT_LIFECYCLE_PACKET_ID && data.size() >= 2) {
    row = SnapshotRowKey{false, data[1]};
  } else if (data[0] == SNAPSHOT_ENTITY_PACKET_ID && data.size() >= 3) {
    // The id is 16 bits, low byte first, and signed: bytes 34 12 give 0x1234 (4660), bytes FF FF
    // give -1.
    row = SnapshotRowKey{true, static_cast<std::int16_t>(data[1] | (data[2] << 8))};
  }
  std::uint64_t token = 0;
  if (row) {
    // Lapsed holds of the row go now, so a peer whose snapshots are never
    // built cannot pile them up.
    auto& holds = snapshot_row_holds_[*row];
    const std::int64_t tick = now_tick();
    std::erase_if(holds, [tick](const auto& hold) { return tick > hold.second; });
    // Each send gets a token of its own, so two creates of one row hold it twice and freeing the
    // first leaves the second hold in place.
    token = ++next_hold_token_;
    holds[token] = tick + SNAPSHOT_HOLD_TIMEOUT_TICKS;
  }
  // Carries ref_ instead of this, since the packet may outlive the connection; ownership passes on
  // through link_->send().
  release = new ReliableRelease{&server, ref_, index, row, token};
}

// Entry and hold may be gone already, trimmed or lapsed before ENet freed the packet; both
// erasures then do nothing.
void Connection::on_reliable_released(std::int64_t index, const std::optional<SnapshotRowKey>& row,
                                      std::uint64_t hold_token) {
  reliable_unacked_.erase(index);
  if (row) drop_hold(*row, hold_token);
}

void Connection::drop_hold(const SnapshotRowKey& row, std::uint64_t token) {
  auto found = snapshot_row_holds_.find(row);
  if (found == snapshot_row_holds_.end()) return;
  found->second.erase(token);
  // A row without holds is removed, so the map does not gather empty entries.
  if (found->second.empty()) snapshot_row_holds_.erase(found);
}

// Tells whether a reliable send numbered up to index is still outstanding, dropping lapsed entries
// on the way. With send 5 due at tick 100 and send 7 at tick 300, a call at tick 200 for index 6
// erases 5 and answers false; for index 7 it answers true.
bool Connection::reliable_unacked_through(std::int64_t index) {
  const std::int64_t tick = now_tick();
  for (auto it = reliable_unacked_.begin(); it != reliable_unacked_.end() && it->first <= index;) {
    if (tick > it->second) {
      it = reliable_unacked_.erase(it);
      continue;
    }
    return true;
  }
  return false;
}

// Lists the rows with at least one live hold and clears out lapsed ones as it goes, so calling it
// changes state. A hold still counts on its deadline tick and lapses on the next.
std::set<SnapshotRowKey> Connection::held_snapshot_rows() {
  const std::int64_t tick = now_tick();
  std::set<SnapshotRowKey> rows;
  for (auto row = snapshot_row_holds_.begin(); row != snapshot_row_holds_.end();) {
    std::erase_if(row->second, [tick](const auto& hold) { return tick > hold.second; });
    if (row->second.empty()) {
      row = snapshot_row_holds_.erase(row);
    } else {
      rows.insert(row->first);
      ++row;
    }
  }
  return rows;
}

// Needs a body of at least one byte. The direction is told by its first letter, so an outbound
// label has to begin with 'S'.
void Connection::trace_packet(const char* direction, std::span<const std::uint8_t> body) const {
  const int id = body[0];
  const bool outbound = direction[0] == 'S';
  // A client's packet can be up to a megabyte: the trace shows its head only.
  const std::size_t shown = outbound ? body.size() : std::min(body.size(), TRACE_INBOUND_HEX_LIMIT);
  // For an inbound packet of 1000 bytes the hex covers 256 and the note reads [+744 bytes].
  const std::string more =
      shown < body.size() ? fmt::format("[+{} bytes]", body.size() - shown) : std::string{};
  log().debug("{} packet_id={} ({}) len={} hex={}{} {} {}", direction, id, packet_name(id), body.size(),
              protocol::hex_upper_spaced(body.first(shown)), more, outbound ? "to" : "from", address());
  // The whole packet is decoded, not just the part shown in hex; only the resulting text is cut.
  if (auto fields = try_parse_packet_for_logging(id, body)) {
    if (outbound || fields->size() <= TRACE_INBOUND_FIELDS_LIMIT) {
      log().debug("  -> Fields: {}", *fields);
    } else {
      log().debug("  -> Fields: {}{}", cut_utf8_bytes(*fields, TRACE_INBOUND_FIELDS_LIMIT),
                  clipped_marker(*fields, TRACE_INBOUND_FIELDS_LIMIT));
    }
  }
}

// ---------------------------------------------------------------- inbound path

void Connection::on_connect(std::uint32_t data) {
  log().debug("Connection established from {} (protocol={})", address(), data);
}

// Applies the mask to a copy and leaves the input alone; without a key the copy equals the input.
// No unframing happens here.
Bytes Connection::decrypt(std::span<const std::uint8_t> data) const {
  Bytes out(data.begin(), data.end());
  if (steam_key && !steam_key->empty()) protocol::apply_mask(out, *steam_key);
  return out;
}

void Connection::on_receive(std::span<const std::uint8_t> data) {
  // A frame under 2 bytes has no room for both a prefix and a packet id.
  if (stopping() || data.size() < 2) return;
  Bytes packet;
  try {
    packet = protocol::unframe_packet(data);
  } catch (const std::exception& error) {
    log().warning("Rejected malformed LZF packet from {}: {}", address(), error.what());
    // A frame that cannot be unpacked ends the connection, whereas a bad body inside a good frame
    // is merely dropped before the join.
    disconnect(ERROR_DATA);
    return;
  }
  // The mask lies inside the frame, so it can come off only after unframing. The key is that of
  // the last accepted ticket; without one the bytes are taken as they are.
  if (steam_key && !steam_key->empty()) protocol::apply_mask(packet, *steam_key);
  if (packet.empty()) return;
  route(std::move(packet));
}

// When full, the newest packet is refused and the older ones keep their order. Entries are still
// framed, because the drain feeds them to on_receive().
bool Connection::queue_pre_join_packet(Bytes data) {
  if (pre_join_queue_.size() >= PRE_JOIN_QUEUE_LIMIT) {
    ++dropped_pre_join_packets;
    return false;
  }
  pre_join_queue_.push_back(std::move(data));
  return true;
}

// Handles queued packets in order of arrival. One of them may create the player, so the join is
// tested again before each packet.
void Connection::drain_pre_join_packets() {
  while (!pre_join_queue_.empty()) {
    if (player != nullptr) {
      // Joined halfway through: the rest waits for the tick like every joined packet.
      auto self = server.connections.find(peer());
      while (!pre_join_queue_.empty()) {
        // The server queue wants the shared owner of this connection, found through its peer. If
        // the peer now maps to another connection or to none, the remaining packets are discarded.
        if (self != server.connections.end() && self->second.get() == this) {
          server._queue_ingame_packet(self->second, std::move(pre_join_queue_.front()));
        }
        pre_join_queue_.pop_front();
      }
      return;
    }
    // Taken off the queue before it is handled, so a handler that changes the queue cannot disturb
    // the packet in work.
    Bytes data = std::move(pre_join_queue_.front());
    pre_join_queue_.pop_front();
    on_receive(data);
  }
}

void Connection::route(Bytes packet) {
  const int id = packet[0];
  if (!is_secret_packet(id) && trace_enabled(server, id)) trace_packet("RECV", packet);

  // A waiting coroutine comes before the ordinary handlers. Clearing open at once sends a second
  // packet with this id down the normal path, even if the coroutine has not resumed yet.
  if (auto waiter = waiters_.find(id); waiter != waiters_.end() && waiter->second->open) {
    waiter->second->packet = std::move(packet);
    waiter->second->open = false;
    waiter->second->timer.cancel();
    return;
  }

  // The first ClientData after the join triggers the reveal. If that fails the packet is dropped
  // and the next ClientData tries again; if it succeeds this same packet goes on to the
  // dispatcher.
  if (id == CLIENT_DATA_ID && player != nullptr && !in_game && !reveal_on_first_client_data()) return;
  if ((id == PASSWORD_ID || id == PASSWORD_PROVIDED_ID) && player != nullptr) return;
  if (id == SESSION_TICKET_ID && player != nullptr) {
    ignore_ticket_after_join();
    return;
  }

  if (player != nullptr) {
    PacketHandler(server).handle(*player, packet);
  } else {
    handle_pre_join_packet(packet);
  }
}

// Moves a joined player into the game. A false answer or an exception leaves in_game unset, so the
// connection stays in the joined state.
bool Connection::reveal_on_first_client_data() {
  try {
    if (!server.reveal_world_to(*this)) return false;
  } catch (const std::exception& error) {
    log().error("reveal_world_to failed\n{}", error.what());
    return false;
  }
  // Set only once the reveal has succeeded; the greeting and notice below are already sent as
  // in-game traffic.
  in_game = true;
  // The join is complete, so its deadline must not fire on a player in the game.
  settle_pre_join_deadlines();
  server._prune_map_mutations();
  server.send_join_greeting(*this);
  if (_join_rebalanced) server.send_team_full_notice(*this);
  return true;
}

// Suspends until route() delivers a packet with this id, the wait is aborted or the time runs out.
// Returns the whole packet, id byte included; otherwise throws system_error with operation_aborted
// or timed_out.
asio::awaitable<Bytes, asio::any_io_executor> Connection::wait_for(int packet_id, double timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  if (auto earlier = waiters_.find(packet_id); earlier != waiters_.end()) earlier->second->open = false;
  waiters_[packet_id] = waiter;

  // A negative timeout counts as 0 and expires at once.
  waiter->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, timeout))));
  std::error_code ignored;
  // Delivery and abort both wake the wait by cancelling the timer, so the error code says nothing;
  // the waiter's fields do.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  if (!waiter->connection_gone) {
    // A later wait for the same id may have replaced this entry, so it is erased only if it is
    // still this waiter's own.
    auto mine = waiters_.find(packet_id);
    if (mine != waiters_.end() && mine->second == waiter) waiters_.erase(mine);
  }
  waiter->open = false;
  // The packet is looked at before the abort flag, so one delivered just before an abort is still
  // returned.
  if (waiter->packet) co_return std::move(*waiter->packet);
  throw std::system_error(waiter->aborted ? asio::error::operation_aborted : asio::error::timed_out);
}

// Nullopt means the line is not to be written; a value allows it and feeds the note on lines held
// back.
std::optional<long long> Connection::admit_pre_join_log(std::string_view kind) {
  return pre_join_log_.admit(kind, server.clock.monotonic());
}

// Dispatches by id while there is no player. Handlers may throw on bad input: the catch below
// drops that packet and keeps the connection.
void Connection::handle_pre_join_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  const int id = packet[0];
  // Each packet before the join would be a line: a few per packet id and window.
  const auto traced = log().enabled_for(LogLevel::debug)
                          ? pre_join_packet_log_.admit(id, server.clock.monotonic())
                          : std::nullopt;
  // For secret packets not even the length is logged.
  if (traced && is_secret_packet(id)) {
    log().debug("PRE-JOIN packet_id={} ({}){}", id, packet_name(id), held_back_note(*traced));
  } else if (traced) {
    log().debug("PRE-JOIN packet_id={} ({}) len={} hex={}{}", id, packet_name(id), packet.size(),
                protocol::hex_lower(packet.first(std::min<size_t>(packet.size(), 32))),
                held_back_note(*traced));
  }
  // Only some handlers take the body; password, ticket and NewPlayerConnection get the whole
  // packet with its id byte.
  const auto body = packet.subspan(1);
  try {
    switch (id) {
      case PASSWORD_ID:
      case PASSWORD_PROVIDED_ID:
        on_password_packet(packet);
        break;
      case SESSION_TICKET_ID:
        handle_ticket(packet);
        break;
      case NEW_PLAYER_CONNECTION_ID:
        handle_pre_join_new_player(packet);
        break;
      case SET_CLASS_LOADOUT_ID:
        cache_pre_join_loadout(body);
        break;
      case SET_COLOR_ID: {
        // Decoded only for the log line and stored nowhere; a malformed colour still lands in the
        // catch below.
        const auto color = protocol::SetColor::from_body(body);
        if (const auto held = admit_pre_join_log("Ignored pre-join tool-constructor color")) {
          log().debug("Ignored pre-join tool-constructor color: {:#06x}{}",
                      protocol::pack_color(color.value) & 0xFFFFFF, held_back_note(*held));
        }
        break;
      }
      case CLOCK_SYNC_ID:
        if (!_pre_join_clock_sync_allowed(server, *this)) {
          ++dropped_pre_join_clock_syncs;
          break;
        }
        send_clock_sync_response(protocol::ClockSync::from_body(body).client_time);
        break;
      case CLIENT_IN_MENU_ID:
        in_menu = protocol::ClientInMenu::from_body(body).in_menu;
        note_scene_transition_menu(*in_menu);
        on_client_in_menu_pre_join();
        if (const auto held = admit_pre_join_log("Client pre-join menu state updated"))
          log().debug("Client pre-join menu state updated: in_menu={}{}", *in_menu, held_back_note(*held));
        break;
      default:
        if (const auto held = admit_pre_join_log("Unknown pre-join packet ID"))
          log().debug("Unknown pre-join packet ID: {}{}", id, held_back_note(*held));
        break;
    }
  } catch (const std::exception& error) {
    // A short or malformed pre-join packet is dropped; the handshake goes on.
    if (const auto held = admit_pre_join_log("Dropped malformed pre-join packet")) {
      log().debug("Dropped malformed pre-join packet {} ({}) from {}: {}{}", id, packet_name(id), address(),
                  is_secret_packet(id) ? std::string("unreadable") : escape_control(error.what()),
                  held_back_note(*held));
    }
  }
}

// Counts each late ticket but logs at most one line per interval. Of three tickets within one
// interval the first is logged and the other two are counted; the next one after the interval logs
// "2 more not logged" and the count starts over.
void Connection::ignore_ticket_after_join() {
  ++dropped_session_tickets;
  const double now = server.clock.monotonic();
  if (ticket_after_join_log_at_ && now - *ticket_after_join_log_at_ < TICKET_AFTER_JOIN_LOG_INTERVAL) {
    ++tickets_after_join_unlogged_;
    return;
  }
  log().info("Ignored SteamSessionTicket from {} after the join ({} more not logged)", address(),
             tickets_after_join_unlogged_);
  ticket_after_join_log_at_ = now;
  tickets_after_join_unlogged_ = 0;
}

// Resetting the id after the cancel makes a second call do nothing, so several paths may settle
// the same deadline.
void Connection::settle_ticket_deadline() {
  if (!ticket_deadline) return;
  server.timers.cancel(*ticket_deadline);
  ticket_deadline.reset();
}

// Called when the world is revealed and when the connection closes, so neither timer outlasts the
// stage it watches.
void Connection::settle_pre_join_deadlines() {
  settle_ticket_deadline();
  if (!join_deadline) return;
  server.timers.cancel(*join_deadline);
  join_deadline.reset();
}

void Connection::handle_ticket(std::span<const std::uint8_t> packet) {
  // Each ticket builds and sends a whole InitialInfo: repeats are taken at a
  // bounded pace, the rest dropped.
  const double now = server.clock.monotonic();
  // A dropped ticket does not move last_ticket_at_, so a steady stream still gets one through per
  // interval. With interval T and tickets at 0, 0.6T and 1.2T, the first and third are taken.
  if (last_ticket_at_ && now - *last_ticket_at_ < TICKET_REPEAT_INTERVAL) {
    ++dropped_session_tickets;
    return;
  }
  last_ticket_at_ = now;
  log().info("Received SteamSessionTicket from {}", address());
  try {
    protocol::SessionTicket ticket = protocol::parse_session_ticket(packet);
    // Only a ticket that parses answers the deadline: a broken one still
    // lets the join go on, but it buys no time.
    ticket_parsed_ = true;
    settle_ticket_deadline();
    flight_capability = ticket.flight_capability;
    flight_profile_capable = ticket.flight_capability > 0;
    // A ticket packet that parses but holds no ticket clears the key, so one from an earlier
    // ticket is not applied to later packets.
    if (ticket.ticket.empty()) {
      steam_key.reset();
      log().debug("No steam key (offline mode)");
    } else {
      log().debug("Steam key set, len={}", ticket.ticket.size());
      // Takes effect with the next packet; this one has already been unmasked with whatever key
      // was set before.
      steam_key = std::move(ticket.ticket);
    }
  } catch (const std::exception& error) {
    // The parser's messages name only lengths and offsets, never ticket bytes.
    log().error("Error parsing SteamSessionTicket: {}", error.what());
    // Falls back to unmasked packets and no flight capability, whatever an earlier ticket had set.
    steam_key.reset();
    flight_capability = 0;
    flight_profile_capable = false;
  }
  continue_join();
}

// Starts the join only after map and state went out, outside a scene transition and with no join
// already under way; otherwise the packet is ignored.
void Connection::handle_pre_join_new_player(std::span<const std::uint8_t> packet) {
  if (!map_sent || !state_sent) {
    if (const auto held = admit_pre_join_log("Ignoring early NewPlayerConnection")) {
      log().debug(
          "Ignoring NewPlayerConnection from {} before the join handshake completed (map_sent={} "
          "state_sent={}){}",
          address(), py_bool(map_sent), py_bool(state_sent), held_back_note(*held));
    }
    return;
  }
  if (scene_transition_armed) {
    if (const auto held = admit_pre_join_log("Ignoring NewPlayerConnection during scene transition"))
      log().debug("Ignoring NewPlayerConnection from {} during scene transition{}", address(),
                  held_back_note(*held));
    return;
  }
  if (_joining) {
    if (const auto held = admit_pre_join_log("Ignoring duplicate NewPlayerConnection"))
      log().debug("Ignoring duplicate NewPlayerConnection{}", held_back_note(*held));
    return;
  }
  // A repeated handshake still waiting for its validation must not go on
  // into the player this join creates.
  end_handshake();
  on_new_player_connection(packet);
}

void Connection::cache_pre_join_loadout(std::span<const std::uint8_t> body) {
  // Decoded in full before a field is touched: a malformed body throws here and leaves the earlier
  // cached choice whole. A good one replaces it entirely, so the last packet counts.
  const PreJoinLoadout loadout = decode_pre_join_loadout(body);
  pending_selection = true;
  pending_class_id = loadout.class_id;
  pending_loadout = loadout.loadout;
  // No construct name comes near the bound; a longer one names nothing and is not kept.
  pending_prefabs.clear();
  for (const std::string& name : loadout.prefabs) {
    if (name.size() <= MAX_PENDING_PREFAB_NAME_BYTES) pending_prefabs.push_back(name);
  }
  pending_ugc_tools = loadout.ugc_tools;
  if (const auto held = admit_pre_join_log("Cached pre-join loadout")) {
    log().debug("Cached pre-join loadout: class_id={} loadout={} prefabs={} ugc_tools={}{}", loadout.class_id,
                py_list(pending_loadout), py_list(pending_prefabs), py_list(pending_ugc_tools),
                held_back_note(*held));
  }
}

// Echoes the client's time next to the loop count plus the configured bias: loop 1000 with bias 5
// answers 1005. It goes unsequenced, so a reply is neither resent nor held up behind other
// traffic.
void Connection::send_clock_sync_response(std::int32_t client_time) {
  protocol::ClockSync reply;
  reply.client_time = client_time;
  reply.server_loop_count = static_cast<std::int32_t>(server.loop_count + server.config.clock_sync_loop_bias);
  send(reply.generate(), false, DEFAULT_FRAME_PREFIX, true);
}

// ---------------------------------------------------------------- the end

void Connection::disconnect(int reason) {
  bump_epoch();
  disconnect_reason = reason;
  // Recorded once per connection, however often disconnect() is called, and ahead of the stopping
  // test, so a kick during shutdown still counts.
  if (player != nullptr && !_kick_recorded &&
      std::find(std::begin(KICK_REASONS), std::end(KICK_REASONS), reason) != std::end(KICK_REASONS)) {
    _kick_recorded = true;
    record_kick(*player);
  }
  if (stopping()) return;
  link_->disconnect(reason);
}

// Runs when the peer is gone, and so sends nothing. Waits and timers end before the player is let
// go.
void Connection::on_disconnect() {
  gone_ = true;
  // A handshake waiting for this client's answer ends now, not at its time-out.
  end_handshake();
  settle_pre_join_deadlines();
  // The player's back pointer is cleared only if it still names this connection; one that points
  // elsewhere stays.
  if (player != nullptr && player->connection == this) player->connection = nullptr;
  player = nullptr;
  log().debug("Connection closed from {}", address());
}

// Each waiting coroutine later throws operation_aborted, unless its packet had already arrived.
// Cancelling only queues the resumption, so no coroutine runs inside the loop, and the map can be
// cleared because each coroutine shares its waiter.
void Connection::abort_waiters() {
  for (auto& [id, waiter] : waiters_) {
    waiter->aborted = true;
    waiter->open = false;
    waiter->timer.cancel();
  }
  waiters_.clear();
}

// Ends the waits without closing the connection, so it also serves just before a join goes on.
void Connection::end_handshake() {
  bump_epoch();
  abort_waiters();
}

// Resets this side only: no disconnect goes to the peer here. Clearing the queue keeps a later
// drain from handling packets of the old session.
void Connection::retire_for_server_shutdown() {
  bump_epoch();
  in_game = false;
  abort_waiters();
  pre_join_queue_.clear();
  scene_transition_armed = false;
  player = nullptr;
}

}  // namespace tf
