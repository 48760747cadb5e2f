#pragma once

// One retail client's session: the send path (framing, delivery flags,
// reliable tracking and snapshot row holds), the inbound path (unframe,
// unmask, route) with the pre-join handshake, and the end of the connection.
// Everything runs on the gameplay thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log_limit.h"
#include "core/network_loop.h"
#include "player/class_selection.h"
#include "session/password_gate.h"
#include "session/roster_ledger.h"

struct _ENetPeer;
struct _ENetPacket;

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace tf {

class TumbleforgeServer;
class Player;
struct RenewalIdentity;

using Bytes = std::vector<std::uint8_t>;

// ENet packet flags, with ENet's own values.
inline constexpr std::uint32_t PACKET_FLAG_RELIABLE = 1;
inline constexpr std::uint32_t PACKET_FLAG_UNSEQUENCED = 2;
inline constexpr std::uint32_t PACKET_FLAG_UNRELIABLE_FRAGMENT = 8;

inline constexpr int DEFAULT_FRAME_PREFIX = 0x30;

inline constexpr int SNAPSHOT_LIFECYCLE_PACKET_ID = 5;  // CreatePlayer
inline constexpr int SNAPSHOT_ENTITY_PACKET_ID = 21;    // CreateEntity
inline constexpr std::int64_t SNAPSHOT_HOLD_TIMEOUT_TICKS = 120;
inline constexpr std::int64_t RELIABLE_TRACK_TIMEOUT_TICKS = 600;
inline constexpr std::size_t RELIABLE_TRACK_LIMIT = 8192;
// Pre-join packets one peer may have waiting; more are dropped and counted.
inline constexpr std::size_t PRE_JOIN_QUEUE_LIMIT = 32;
// A repeated session ticket is taken at most once per this many seconds.
inline constexpr double TICKET_REPEAT_INTERVAL = 0.5;
// A joined client's tickets are logged at most once per this many seconds.
inline constexpr double TICKET_AFTER_JOIN_LOG_INTERVAL = 10.0;

// A snapshot row: a player id, or an entity (or turret) id.
struct SnapshotRowKey {
  bool entity = false;
  int id = 0;
  auto operator<=>(const SnapshotRowKey&) const = default;
};

// A joiner's language goes out again in every CreatePlayer to every client:
// only a short tag of letters, digits, '_' and '-' is kept.
inline constexpr std::size_t MAX_LOCAL_LANGUAGE_BYTES = 16;
// The language as stored on the player: the empty language for anything
// longer than MAX_LOCAL_LANGUAGE_BYTES or with another character.
std::string normalize_local_language(std::string_view language);

// Longest construct name a pre-join loadout may keep.
inline constexpr std::size_t MAX_PENDING_PREFAB_NAME_BYTES = 64;

// Where a connection stands on its way into the game.
enum class ConnectionState {
  pre_join,  // awaiting the ticket or the password
  loading,   // map and state being sent, or choosing team and class
  joined,    // has a player, gated until its first ClientData
  in_game,   // revealed the world; receives gameplay broadcasts
};

// What a tracked reliable packet carries to its release notification. The
// transport owns it from the send until it calls release_reliable_packet(),
// exactly once; the connection is found again through its id and generation,
// so a notification that comes after the connection went away does nothing.
struct ReliableRelease {
  TumbleforgeServer* server = nullptr;
  ConnectionRef connection;
  std::int64_t index = 0;
  std::optional<SnapshotRowKey> row;
  std::uint64_t hold_token = 0;
};

// Runs the notification and frees the record. Safe to call for a connection
// or server that is already gone (the server must outlive its host, though).
void release_reliable_packet(ReliableRelease* release) noexcept;

// The transport side of one peer. ENet's is the default; tests put a fake in.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one framed packet on channel 0. A tracked reliable packet carries
  // `release`; the link must hand it to release_reliable_packet() once the
  // transport frees the packet (or at once when queueing fails).
  virtual void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) = 0;
  // The negotiated MTU; 0 or less when the peer reports none.
  virtual int mtu() const = 0;
  virtual std::string address() const = 0;
  virtual void disconnect(int reason) = 0;
  // Ends the connection at once, freeing the peer without waiting for the
  // client's answer: for a client that never joined and will not be missed.
  // The end is reported like any other disconnect.
  virtual void drop(int reason) { disconnect(reason); }
  // False when packets offer no release notification: then nothing is tracked.
  virtual bool supports_release_notification() const { return true; }
  // The ENet peer, or nullptr for a link without one. Game code uses it as an
  // identity only: the network thread owns the peer.
  virtual _ENetPeer* enet_peer() const { return nullptr; }
  // Round trip, throttle and MTU as the transport last published them.
  virtual std::optional<PeerStatsView> peer_stats() const { return std::nullopt; }
  // The peer's IPv4 address in network byte order, as the transport
  // received it; nothing for a link without one.
  virtual std::optional<std::uint32_t> peer_host() const { return std::nullopt; }
};

std::unique_ptr<PeerLink> make_enet_peer_link(_ENetPeer* peer);

// An ENet packet of `framed` that runs `on_freed` with `release` when ENet
// frees it; nullptr (with `release` already released) when ENet has no memory.
_ENetPacket* make_tracked_enet_packet(const Bytes& framed, std::uint32_t flags, ReliableRelease* release,
                                      void (*on_freed)(_ENetPacket*));

// Built by the network loop on an accepted ENet CONNECT, with the registry id
// and generation the server finds it under again (find_connection).
class Connection {
 public:
  Connection(TumbleforgeServer& server, _ENetPeer* peer, std::uint32_t connection_id,
             std::uint32_t generation);
  Connection(TumbleforgeServer& server, std::unique_ptr<PeerLink> link, std::uint32_t connection_id,
             std::uint32_t generation);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TumbleforgeServer& server;
  _ENetPeer* peer() const;
  PeerLink& link() { return *link_; }
  const PeerLink& link() const { return *link_; }
  // Replaces the transport side (tests put a fake link in).
  void use_link(std::unique_ptr<PeerLink> link) { link_ = std::move(link); }
  std::uint32_t connection_id() const { return ref_.id; }
  std::uint32_t generation() const { return ref_.generation; }
  ConnectionRef ref() const { return ref_; }
  std::string address() const;
  ConnectionState state() const;

  // ---- Send path ----
  void send(std::span<const std::uint8_t> data, bool reliable = true, int prefix = DEFAULT_FRAME_PREFIX,
            bool unsequenced = false, bool snapshot = false);
  // One observer part of a world update.
  void send_snapshot(std::span<const std::uint8_t> data, bool unsequenced = true);
  int unfragmented_wire_limit() const;
  int snapshot_payload_limit() const;
  bool reliable_unacked_through(std::int64_t index);
  std::set<SnapshotRowKey> held_snapshot_rows();
  // Only while in game with a player that negotiated the cosmetics capability.
  bool cosmetic_capable() const;

  std::int64_t reliable_send_index = 0;
  std::int64_t oversize_snapshot_sends = 0;

  // ---- Inbound path ----
  void on_connect(std::uint32_t data);
  // One ENet packet as it arrived, frame prefix included. Runs to the end
  // without waiting: a pre-join step that must wait starts its own task.
  void on_receive(std::span<const std::uint8_t> data);
  // Packets of a peer without a player: the network loop queues them during
  // its pass and drains them right after it, so such a peer has bounded work
  // in flight. False (and counted) when the queue is full.
  bool queue_pre_join_packet(Bytes data);
  void drain_pre_join_packets();
  std::size_t pending_pre_join_packets() const { return pre_join_queue_.size(); }
  std::int64_t dropped_pre_join_packets = 0;
  // Session tickets dropped: repeats inside TICKET_REPEAT_INTERVAL, and any after the join.
  std::int64_t dropped_session_tickets = 0;
  // ClockSync packets of a peer without a player refused by its token bucket.
  std::int64_t dropped_pre_join_clock_syncs = 0;
  // The ClockSync bucket of a peer without a player (a player has its own):
  // tokens, monotonic and simulated seconds of the last packet.
  struct PreJoinRateBucket {
    double tokens = 0.0;
    double last = 0.0;
    double last_sim = 0.0;
  };
  std::optional<PreJoinRateBucket> pre_join_clock_sync_bucket;

  // The inbound mask applied to a packet (a copy when no key is set).
  Bytes decrypt(std::span<const std::uint8_t> data) const;
  // Waits for the next packet with this id and answers it (id byte first).
  // Throws std::system_error (asio::error::timed_out) when none arrives in
  // time, and asio::error::operation_aborted when the connection retires.
  asio::awaitable<Bytes, asio::any_io_executor> wait_for(int packet_id, double timeout = 5.0);
  bool has_waiter(int packet_id) const { return waiters_.contains(packet_id); }

  void handle_pre_join_packet(std::span<const std::uint8_t> packet);
  void send_clock_sync_response(std::int32_t client_time);

  void disconnect(int reason = 0);
  // The peer is gone: the player and this connection forget each other, since
  // either may outlive the other in something still holding it, and the
  // handshake in progress ends at once.
  void on_disconnect();
  // The network loop has handled the peer's departure: nothing is sent to,
  // held for or waited on for this connection any more, though a task may
  // still hold the object.
  bool gone() const { return gone_; }
  // Gone, or ended by the server and waiting for the transport to report it.
  bool leaving() const { return gone_ || disconnect_reason.has_value(); }
  void retire_for_server_shutdown();
  // Counts the epoch up; work that started in an older epoch stops.
  void bump_epoch() { ++_map_sync_generation; }
  // Stops a loader handshake in progress: the epoch counts up and every
  // waiter is cancelled, so it ends at once without sending more.
  void end_handshake();
  std::uint64_t epoch() const { return _map_sync_generation; }

  // ---- Session state ----
  // The client key (ban list form) and the monotonic time of the connect,
  // as the network loop saw them; the pre-join limits use both.
  std::string client_key;
  double connected_at = 0.0;
  // A session ticket that parsed was taken (an empty one counts). One that
  // did not parse leaves the connection as ticketless as before it came.
  bool ticket_received() const { return ticket_parsed_; }
  // The server's timer that drops this connection if no ticket comes; it
  // is cancelled once a ticket that parses comes or the player joins.
  std::optional<std::uint64_t> ticket_deadline;
  void settle_ticket_deadline();
  // The server's timer that drops this connection if it has not joined in
  // time, whatever it sent (core/pre_join_limits.cpp), and the monotonic
  // time its way into the game began: its connect, or the scene reload that
  // took it out of the game. A reload of a client still on its way in keeps
  // the deadline it has.
  std::optional<std::uint64_t> join_deadline;
  double unjoined_since = 0.0;
  // The join started this way in's time again; it does so once.
  bool join_restarted_deadline = false;
  // Seconds the scene reloads of this way in added for their map streams,
  // and the start of the one running now.
  double reload_allowance = 0.0;
  std::optional<double> reload_stream_since;
  // Both deadlines go: the player is in the game, or the peer is gone.
  void settle_pre_join_deadlines();
  Player* player = nullptr;
  std::optional<int> reserved_player_id;
  // The name of the player a map or mode change took off this connection,
  // until it joins again: a departure in between is still logged by name.
  std::string carried_player_name;
  bool map_sent = false;
  bool state_sent = false;
  std::uint64_t _map_sync_generation = 0;
  bool join_audio_sent = false;
  bool _joining = false;
  std::optional<Bytes> steam_key;
  int flight_capability = 0;  // 0 stock, 1 or 2 the negotiated flight profile version
  bool flight_profile_capable = false;
  std::optional<int> in_menu;
  bool in_game = false;
  // The pending retry of a spectator's admission (session/team_handlers.cpp).
  std::optional<std::uint64_t> _spectator_admission_timer;
  bool _join_greeting_sent = false;
  // Armed for the length of a map or mode change (scene_reload.cpp): while
  // armed, NewPlayerConnection is ignored and the connection counts as a
  // human. `scene_transition_menu_seen` is set once a patched client reports
  // its loading menu during the change.
  bool scene_transition_armed = false;
  bool scene_transition_menu_seen = false;
  std::optional<int> disconnect_reason;
  bool _kick_recorded = false;
  bool _join_rebalanced = false;
  // The class and loadout a client chose before joining.
  std::optional<int> pending_class_id;
  std::vector<int> pending_loadout;
  std::vector<std::string> pending_prefabs;
  std::vector<int> pending_ugc_tools;
  bool pending_selection = false;

  // ---- World-update pacing of this recipient (world_update_replication.cpp) ----
  // Server tick of the newest observer snapshot sent; whether the last
  // observer part went sequenced; reliable_send_index when it was queued.
  std::optional<long long> _wu_observer_loop;
  bool _wu_observer_sequenced = false;
  std::int64_t _wu_ordered_barrier = 0;

  // ---- Join password gate and loader handshake (connection_join.cpp, loader_handshake.cpp) ----
  // The challenge record; it outlives scene reloads.
  JoinPasswordSession join_password;
  // True when the gate is open (marking the record cleared) or was passed.
  bool _join_password_cleared();
  void _cancel_join_password_timer();
  // (Re-)arms the one challenge timer; when it fires the challenge times out.
  void _arm_join_password_timer(double seconds);
  // The whole handshake: slot, InitialInfo, map stream, StateData, skybox,
  // roster. False when it stopped (password not given, server full, stream
  // abandoned or refused).
  asio::awaitable<bool, asio::any_io_executor> send_connection_data(bool require_map_validation = false);
  // True when a player id is held for this connection (disconnects with 4
  // when none is free); false without a claim for a client on its way out.
  bool _claim_player_slot();
  // Gives the held player id back to the server, once.
  void release_reserved_player_id();
  void send_info();
  asio::awaitable<bool, asio::any_io_executor> send_map_data(bool require_validation = false);
  void send_state_data(int player_id = -1);
  void send_skybox();
  void send_existing_players(Player* new_player = nullptr);
  // Runs send_connection_data as a task of the server's event loop.
  void start_loader_handshake();

  // ---- Scene transitions (scene_reload.cpp) ----
  // Stops a map stream in progress and arms the transition.
  void arm_scene_transition();
  // ClientInMenu's value; a true value while armed marks the loading menu seen.
  void note_scene_transition_menu(int in_menu);
  // Back to the state before the loader handshake, keeping the peer, the
  // ticket and its mask, the flight profile and the password progress.
  // Throws std::logic_error while the connection still has a player.
  void reset_for_scene_reload();
  // The reset, then the loader handshake with strict map validation; true
  // when the map stream and StateData went out.
  asio::awaitable<bool, asio::any_io_executor> reload_scene();

  // ---- Roster ledgers (session/roster_ledger.h): player id -> life token ----
  RosterLedger known_player_lives;
  RosterLedger known_player_deaths;
  RosterLedger known_corpse_cleanups;
  // Entity ids this connection was sent a CreateEntity for.
  std::set<int> known_entity_ids;

  // ---- New player join (connection_new_player.cpp) ----
  // The life of a joiner that joined dead; the reveal repairs a respawn it missed.
  std::optional<PlayerLifeToken> join_death_token;
  // (internal team, wire team) for the wire team a joiner asked for.
  std::pair<int, int> _resolve_join_team(int wire_team, bool balance = true);
  // Where the join balance puts a joiner asking for `requested`.
  int _balance_join_team(int requested);
  // The team a mode that places joiners itself gives them; nothing without one.
  std::optional<int> _mode_join_team(int requested);
  // TEAM_FULL to a joiner the balance moved, once.
  void _send_join_rebalance_notice();
  ClassSelection _enforce_join_class(const ClassSelection& selection, int team);
  void _send_join_death(Player& joiner);
  // SetHP and then Restock, right after a spawn.
  void _send_spawn_hp(int hp = 100);

  // Called by release_reliable_packet() for this connection.
  void on_reliable_released(std::int64_t index, const std::optional<SnapshotRowKey>& row,
                            std::uint64_t hold_token);

 private:
  struct Waiter;

  void route(Bytes packet);
  bool reveal_on_first_client_data();
  void handle_ticket(std::span<const std::uint8_t> packet);
  void ignore_ticket_after_join();
  void abort_waiters();
  void handle_pre_join_new_player(std::span<const std::uint8_t> packet);
  void cache_pre_join_loadout(std::span<const std::uint8_t> body);

  // Join steps that follow the handshake (connection_join.cpp).
  void continue_join();
  void on_password_packet(std::span<const std::uint8_t> packet);
  void on_new_player_connection(std::span<const std::uint8_t> packet);
  // The join once the identity is settled; `identity` is null for a typed name.
  void _join_new_player(std::string requested, int requested_team, int requested_class_id,
                        std::string requested_language, const RenewalIdentity* identity);
  void on_client_in_menu_pre_join();
  // Adds the time the finished reload stream took to the join deadline.
  void settle_reload_allowance();
  void trace_packet(const char* direction, std::span<const std::uint8_t> body) const;
  void track_reliable(std::span<const std::uint8_t> data, ReliableRelease*& release);
  void drop_hold(const SnapshotRowKey& row, std::uint64_t token);
  bool stopping() const;
  std::int64_t now_tick() const;
  // Whether a line of `kind` that a pre-join packet set off may be written
  // (LogLimiter); if so, how many such lines were held back before it.
  std::optional<long long> admit_pre_join_log(std::string_view kind);

  std::unique_ptr<PeerLink> link_;
  ConnectionRef ref_;
  std::deque<Bytes> pre_join_queue_;
  // The lines this connection's packets set off before it joins, by kind.
  LogLimiter<> pre_join_log_{CLIENT_LOG_INTERVAL_SECONDS, CLIENT_LOG_BURST};
  // The per-packet trace line before the join, by packet id.
  LogLimiter<int> pre_join_packet_log_{CLIENT_LOG_INTERVAL_SECONDS, CLIENT_LOG_BURST};
  std::optional<double> last_ticket_at_;  // monotonic seconds of the last ticket taken
  bool ticket_parsed_ = false;
  bool gone_ = false;
  std::optional<double> ticket_after_join_log_at_;
  std::int64_t tickets_after_join_unlogged_ = 0;
  std::map<std::int64_t, std::int64_t> reliable_unacked_;  // index -> expiry tick
  std::map<SnapshotRowKey, std::map<std::uint64_t, std::int64_t>> snapshot_row_holds_;  // token -> expiry
  std::uint64_t next_hold_token_ = 0;
  std::map<int, std::shared_ptr<Waiter>> waiters_;
  // The join password timer (connection_join.cpp).
  struct JoinTimers;
  std::shared_ptr<JoinTimers> join_timers_;
};

}  // namespace tf
