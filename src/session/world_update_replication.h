#pragma once

// World-update replication: every second tick one WorldUpdate snapshot of
// the players and rocket turrets goes to every in-game connection. Other
// players' rows (observer rows) are sliced from one serialization into
// unfragmented unreliable parts; a player's own row (owner row) goes on the
// ordered stream at its own cadence, with tool 255 so the client's held tool
// and palette stay untouched, and reliably when the jetpack or parachute
// state it shows changed. Runs on the gameplay thread right after each step.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "protocol/packets.h"
#include "session/world_update_wire.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;

inline constexpr int WORLD_UPDATE_DEFAULT_PAYLOAD_LIMIT = 1329;
inline constexpr long long REORDER_GUARD_MIN_FRAMES = 2;
inline constexpr long long REORDER_GUARD_MARGIN_FRAMES = 1;
inline constexpr long long REORDER_GUARD_MAX_INTERVAL = 6;
// Fire, secondary fire, weapon displayed, zoom and deployed: cleared with a
// sanitized tool. Jetpack bits and on-fire stay.
inline constexpr std::uint8_t WORLD_UPDATE_WEAPON_ACTION_MASK = 0xD3;
// The client shows at most three digits.
inline constexpr int WIRE_PING_MAX_MS = 999;
inline constexpr int BOT_PING_BASE_MIN_MS = 24;
inline constexpr int BOT_PING_BASE_MAX_MS = 72;
inline constexpr int BOT_PING_JITTER_MS = 3;
inline constexpr long long BOT_PING_BUCKET_LOOPS = 120;

// A human's ping from the peer's smoothed round trip: 0 when unknown, not
// finite or not positive; else whole milliseconds (halves to even), at most 999.
int human_ping_ms(std::optional<double> round_trip_ms);
int human_ping_ms(const Player& player);
// Stable per name and id, drifting by at most 3 ms every 120 loops; 1..999.
int bot_ping_ms(std::string_view name, int player_id, long long loop_count);
int bot_ping_ms(const Player& player, long long loop_count);
int wire_ping_ms(const Player& player, long long loop_count);

// The ENet smoothed round trip of the player's peer; nothing without one.
std::optional<double> peer_round_trip_ms(const Player& player);

class ReplicationService {
 public:
  explicit ReplicationService(TumbleforgeServer& server);

  // One pass of the cadence; called once per tick after the step.
  void broadcast_world_updates();

  // Every included player but `exclude_player_id`, stamped with
  // `loop_count_override` or the server tick (at least 0); the row of
  // `local_player_id` carries tool 255.
  protocol::WorldUpdate build_world_update_packet(std::optional<int> exclude_player_id = std::nullopt,
                                                  std::optional<long long> loop_count_override = std::nullopt,
                                                  std::optional<int> local_player_id = std::nullopt);
  // The serialized packet; the join reveal sends it reliably to the joiner
  // with the joiner's own row excluded.
  Bytes build_world_update_data(std::optional<int> exclude_player_id = std::nullopt,
                                std::optional<long long> loop_count_override = std::nullopt,
                                std::optional<int> local_player_id = std::nullopt);

  // Drops the id's owner-row cadence, advertised flight state and jump
  // record, so that the next character under the id gets its first owner
  // row at once. Called on disconnect and at every spawn.
  void forget_player(int player_id);

  // Whether the owner anchor may be refreshed: always (every tool needs a
  // current owner row; block lines are acknowledged by their own echo).
  bool self_row_is_safe(const Player& player) const;

  // Read-only views for diagnostics and tests.
  std::optional<long long> last_broadcast_bucket() const { return _last_broadcast_bucket; }
  std::optional<long long> last_self_row_loop(int player_id) const;

 private:
  // (launch label, through label, expiry tick) of a stock client's jump.
  struct JumpRecovery {
    long long launch = 0;
    long long through = 0;
    long long expiry = 0;
  };
  // How a recipient's observer snapshot travels this tick.
  struct ObserverPlan {
    bool send = false;
    bool unsequenced = true;
  };

  std::vector<Connection*> recipients() const;
  std::set<int> urgent_owner_ids(const std::vector<Connection*>& recipients) const;
  void stamp_acknowledgements();
  protocol::WorldUpdatePlayerRow player_row(const Player& player, long long stamp, bool local) const;
  bool included(const Player& player) const;

  void deliver_split(const std::vector<Connection*>& recipients, const WorldUpdateView& snapshot,
                     const std::set<int>& urgent);
  void deliver_grouped(const std::vector<Connection*>& recipients, const std::set<int>& urgent);
  void send_urgent_owner_rows(const std::vector<Connection*>& recipients, const std::set<int>& urgent);

  ObserverPlan plan_observer_snapshot(Connection& connection);
  bool owner_row_due(const Connection& connection, const Player* player, bool urgent);
  bool jump_spacing_holds(const Connection& connection, const Player& player);
  bool jump_recovery_applies(const Connection& connection, const Player& player) const;
  void update_jump_recovery(const Connection& connection, const Player& player, long long stamp);
  // Queues the owner packet of `snapshot` to its owner; answers its size (0 when the owner was settled).
  std::size_t send_owner_row(Connection& connection, Player& player, const WorldUpdateView& snapshot,
                             bool transition);
  void record_owner_row(const Connection& connection, Player& player, bool transition);
  void settle_owner(Player& player);
  void log_selfrow(Player& player, long long stamp);
  void flush_host();

  TumbleforgeServer& server_;
  std::optional<long long> _last_broadcast_bucket;
  std::map<int, long long> _last_self_row_loop;
  std::map<int, bool> _last_advertised_jetpack_active;
  std::map<int, bool> _last_advertised_parachute_active;
  std::map<int, JumpRecovery> _retail_jump_recovery;
};

}  // namespace tf
