/*
 * Builds the periodic snapshot of player rows and turret aims and decides which connection gets
 * which part of it, and when. On a snapshot tick broadcast_world_updates stamps the
 * acknowledgement values, then either parses one shared snapshot and cuts it per recipient (split)
 * or builds packets per group of recipients (grouped). Between snapshot ticks only owners whose
 * jetpack or parachute state changed get a packet. The maps keyed by player id remember when an
 * owner last got a row and what it said; the due checks read them, and record_owner_row and
 * settle_owner write them.
 */
#include "session/world_update_replication.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/log.h"
#include "base/utf8_check.h"
#include "combat/lag_compensation.h"
#include "core/server.h"
#include "discovery/discovery_services.h"
#include "discovery/parity_manager.h"
#include "entities/entity_services.h"
#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/corpse_lifecycle.h"
#include "player/player.h"
#include "player/player_services.h"
#include "runtime/metrics.h"
#include "session/connection.h"

namespace tf {

namespace {

constexpr std::string_view DELIVERY_SEQUENCED = "sequenced";
// Together these bound how long update_jump_recovery may hold back owner rows after a jump: the
// round trip is capped, then turned into frames at 60 per second.
constexpr double JUMP_RTT_CAP_MS = 1000.0;
constexpr long long JUMP_RECOVERY_MARGIN_FRAMES = 3;
constexpr long long JUMP_RECOVERY_MIN_TICKS = 15;
constexpr long long JUMP_RECOVERY_MAX_TICKS = 120;
constexpr double JUMP_RECOVERY_FRAMES_PER_SECOND = 60.0;

std::uint32_t crc32_of(std::string_view text) {
  // Calling crc32 with Z_NULL gives zlib's starting value. A CRC is the same in every process, so
  // a bot with the same name and id keeps its base ping across restarts.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<std::uint32_t>(crc);
}

// Names are UTF-8; bytes that do not form a character hash as "?".
std::string encodable_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string replaced = replace_invalid_utf8(text);
  const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t at = 0; at < replaced.size();) {
    // In a name that needed repair, a three-byte U+FFFD shrinks to one question mark, including
    // one the name already held. A valid name returned earlier and keeps it.
    if (replaced.compare(at, replacement.size(), replacement) == 0) {
      out.push_back('?');
      at += replacement.size();
    } else {
      out.push_back(replaced[at++]);
    }
  }
  return out;
}

long long non_negative(long long value) {
  return std::max(0LL, value);
}

float wire_float(double value) {
  return static_cast<float>(value);
}

// Saturates instead of wrapping: for an unsigned 8-bit field 300 becomes 255 and -1 becomes 0.
template <class Number>
Number clamp_to(long long value) {
  return static_cast<Number>(
      std::clamp<long long>(value, std::numeric_limits<Number>::min(), std::numeric_limits<Number>::max()));
}

}  // namespace

// ---------------------------------------------------------------- ping

int human_ping_ms(std::optional<double> round_trip_ms) {
  // A missing, non-finite, zero or negative round trip shows as 0. The cap is applied while the
  // value is still a double, so a huge one cannot overflow the int conversion.
  if (!round_trip_ms || !std::isfinite(*round_trip_ms) || *round_trip_ms <= 0.0) return 0;
  return static_cast<int>(std::min(std::nearbyint(*round_trip_ms), static_cast<double>(WIRE_PING_MAX_MS)));
}

// Empty without a connection or without peer statistics; the choice of a substitute is left to
// LagCompensation::shooter_rtt_ms, through which both callers pass the result.
std::optional<double> peer_round_trip_ms(const Player& player) {
  Connection* connection = player.connection;
  if (connection == nullptr) return std::nullopt;
  const std::optional<PeerStatsView> stats = connection->link().peer_stats();
  if (!stats) return std::nullopt;
  return static_cast<double>(stats->round_trip_ms);
}

int human_ping_ms(const Player& player) {
  return human_ping_ms(LagCompensation::shooter_rtt_ms(false, peer_round_trip_ms(player)));
}

int bot_ping_ms(std::string_view name, int player_id, long long loop_count) {
  const std::string seed = encodable_text(name) + ":" + std::to_string(player_id);
  const int base = BOT_PING_BASE_MIN_MS +
                   static_cast<int>(crc32_of(seed) % (BOT_PING_BASE_MAX_MS - BOT_PING_BASE_MIN_MS + 1));
  // The jitter is hashed from a bucket number, so the ping holds still for BOT_PING_BUCKET_LOOPS
  // ticks before it may change.
  const long long bucket = non_negative(loop_count) / BOT_PING_BUCKET_LOOPS;
  const std::uint32_t drift = crc32_of(seed + "#" + std::to_string(bucket));
  // Centres the remainder on zero: with a jitter of 5, drift % 11 gives 0 to 10 and the result
  // runs from -5 to 5. The clamp below keeps the sum at 1 or more.
  const int jitter = static_cast<int>(drift % (2 * BOT_PING_JITTER_MS + 1)) - BOT_PING_JITTER_MS;
  return std::clamp(base + jitter, 1, WIRE_PING_MAX_MS);
}

int bot_ping_ms(const Player& player, long long loop_count) {
  return bot_ping_ms(player.name, player.id, loop_count);
}

int wire_ping_ms(const Player& player, long long loop_count) {
  return player.is_bot ? bot_ping_ms(player, loop_count) : human_ping_ms(player);
}

// ---------------------------------------------------------------- building

ReplicationService::ReplicationService(TumbleforgeServer& server) : server_(server) {}

bool ReplicationService::self_row_is_safe(const Player&) const {
  return true;
}

// Empty until a row was recorded or settled for this id; settle_owner writes the tick without
// sending a row.
std::optional<long long> ReplicationService::last_self_row_loop(int player_id) const {
  const auto found = _last_self_row_loop.find(player_id);
  if (found == _last_self_row_loop.end()) return std::nullopt;
  return found->second;
}

// Drops everything remembered under the id. A later player with the same id would otherwise
// inherit the old spacing and advertised flight state.
void ReplicationService::forget_player(int player_id) {
  _last_self_row_loop.erase(player_id);
  _last_advertised_jetpack_active.erase(player_id);
  _last_advertised_parachute_active.erase(player_id);
  _retail_jump_recovery.erase(player_id);
}

bool ReplicationService::included(const Player& player) const {
  if (player.alive) return player.spawned;
  // A corpse still flying on its jetpack fuse keeps its row.
  return server_.corpse_lifecycle != nullptr &&
         server_.corpse_lifecycle->should_replicate_normal_corpse(player);
}

protocol::WorldUpdatePlayerRow ReplicationService::player_row(const Player& player, long long stamp,
                                                              bool local) const {
  const WorldUpdateRow values = player.world_update_snapshot();
  protocol::WorldUpdatePlayerRow row;
  row.player_id = static_cast<std::uint8_t>(player.id);
  row.position = {wire_float(values.position[0]), wire_float(values.position[1]),
                  wire_float(values.position[2])};
  row.orientation = {wire_float(values.orientation[0]), wire_float(values.orientation[1]),
                     wire_float(values.orientation[2])};
  row.velocity = {wire_float(values.velocity[0]), wire_float(values.velocity[1]),
                  wire_float(values.velocity[2])};
  row.ping = static_cast<std::uint16_t>(wire_ping_ms(player, stamp));
  row.ack_loop = clamp_to<std::int32_t>(values.wu_ack_loop);
  row.health = clamp_to<std::uint16_t>(values.health);
  row.input_flags = values.input_flags;
  row.action_flags = values.action_flags;
  row.state_flags = values.state_flags;
  row.pickup_id = clamp_to<std::uint8_t>(values.pickup_id);
  row.jetpack_fuel = wire_float(values.jetpack_fuel);
  row.spawn_protection = wire_float(values.spawn_protection);

  // A tool this life may not hold is never shown: the row says "no tool"
  // and drops the weapon bits. A mounted gun is selected only through its
  // entity's reliable transition, so its row hides the tool but keeps the
  // bits. A flying corpse holds nothing.
  int tool = values.tool;
  if (!player.alive || !equipped_tool_authorized(player, tool)) {
    tool = WORLD_UPDATE_NO_TOOL;
    row.action_flags = static_cast<std::uint8_t>(row.action_flags & ~WORLD_UPDATE_WEAPON_ACTION_MASK);
  } else if (tool == MG_TOOL) {
    tool = WORLD_UPDATE_NO_TOOL;
  }
  // The owner's own row never names a tool; its action bits stay as decided above.
  if (local) tool = WORLD_UPDATE_NO_TOOL;
  row.tool_id = static_cast<std::uint8_t>(tool);
  return row;
}

protocol::WorldUpdate ReplicationService::build_world_update_packet(
    std::optional<int> exclude_player_id, std::optional<long long> loop_count_override,
    std::optional<int> local_player_id) {
  protocol::WorldUpdate packet;
  const long long stamp = non_negative(loop_count_override.value_or(server_.loop_count));
  packet.loop_count = clamp_to<std::int32_t>(stamp);
  packet.players.reserve(server_.players.size());
  for (const auto& [id, player] : server_.players) {
    // A missing player object, the excluded id and a body that included rejects leave no row, so
    // readers must cope with an absent owner, as send_owner_row does.
    if (!player || (exclude_player_id && id == *exclude_player_id) || !included(*player)) continue;
    packet.players.push_back(player_row(*player, stamp, local_player_id && id == *local_player_id));
  }
  // Entity state travels through CreateEntity/ChangeEntity, so the entity
  // section stays empty; turrets send their aim with every snapshot.
  if (server_.rocket_turret_controller) {
    for (const TurretAim& turret : server_.rocket_turret_controller->world_update_rows()) {
      packet.rocket_turrets.push_back(
          {protocol::wire_entity_id(turret.entity_id), wire_float(turret.yaw), wire_float(turret.pitch)});
    }
  }
  return packet;
}

Bytes ReplicationService::build_world_update_data(std::optional<int> exclude_player_id,
                                                  std::optional<long long> loop_count_override,
                                                  std::optional<int> local_player_id) {
  return build_world_update_packet(exclude_player_id, loop_count_override, local_player_id).generate();
}

// ---------------------------------------------------------------- cadence

std::vector<Connection*> ReplicationService::recipients() const {
  std::vector<Connection*> out;
  out.reserve(server_.connections.size());
  for (const auto& [peer, connection] : server_.connections) {
    if (connection && connection->in_game) out.push_back(connection.get());
  }
  return out;
}

// The stock client does not echo its jetpack state; it learns it from the
// owner row's action bit alone, so a change must reach it at once.
std::set<int> ReplicationService::urgent_owner_ids(const std::vector<Connection*>& recipients) const {
  std::set<int> urgent;
  if (!server_.config.worldupdate_include_self) return urgent;
  for (const Connection* connection : recipients) {
    const Player* player = connection->player;
    // Without an applied input there is no frame to acknowledge, and send_urgent_owner_rows relies
    // on this value being present.
    if (player == nullptr || !player->last_applied_input_loop) continue;
    const auto advertised = [&](const std::map<int, bool>& table) {
      const auto found = table.find(player->id);
      // An id not in the table counts as told "off": a new player with both states off is not
      // urgent, one already flying is.
      return found != table.end() && found->second;
    };
    if (player->jetpack_active != advertised(_last_advertised_jetpack_active) ||
        player->parachute_active != advertised(_last_advertised_parachute_active)) {
      urgent.insert(player->id);
    }
  }
  return urgent;
}

void ReplicationService::stamp_acknowledgements() {
  // Has to run before the rows are built. A bot acknowledges the server tick; a human without
  // applied input keeps the old value. With an offset of -5, input 3 becomes 0, not -2.
  const long long offset = server_.config.worldupdate_loop_offset;
  for (const auto& [id, player] : server_.players) {
    if (!player) continue;
    if (player->is_bot) {
      player->wu_ack_loop = non_negative(server_.loop_count);
    } else if (player->last_applied_input_loop) {
      player->wu_ack_loop = non_negative(*player->last_applied_input_loop + offset);
    }
  }
}

void ReplicationService::broadcast_world_updates() {
  const ServerConfig& config = server_.config;
  if (server_.connections.empty() || !config.broadcast_world_updates) return;
  const long long interval = std::max(1, config.worldupdate_broadcast_interval);
  const std::vector<Connection*> targets = recipients();
  // Computed before anything is sent, because record_owner_row overwrites the tables this compares
  // against.
  const std::set<int> urgent = urgent_owner_ids(targets);

  const long long tick = server_.loop_count;
  // Rounds towards minus infinity also for negative ticks. With an interval of 3, tick -1 lands in
  // bucket -1, while plain division would put it in bucket 0 together with tick 1.
  const long long bucket = tick >= 0 ? tick / interval : -((-tick + interval - 1) / interval);
  // The first snapshot waits for an exact multiple; afterwards a higher bucket is enough. With an
  // interval of 3 and bucket 2 sent, tick 10 in bucket 3 still triggers one if tick 9 was skipped.
  const bool snapshot_tick = _last_broadcast_bucket ? bucket > *_last_broadcast_bucket : tick % interval == 0;
  if (!snapshot_tick) {
    send_urgent_owner_rows(targets, urgent);
    return;
  }
  _last_broadcast_bucket = bucket;
  stamp_acknowledgements();

  if (config.worldupdate_delivery != DELIVERY_SEQUENCED) {
    const Bytes data = build_world_update_data();
    // A snapshot that does not parse falls through to grouped delivery, so the tick's update still
    // goes out.
    if (const auto snapshot = parse_world_update(data)) {
      deliver_split(targets, *snapshot, urgent);
      return;
    }
  }
  deliver_grouped(targets, urgent);
}

// ---------------------------------------------------------------- split delivery

void ReplicationService::deliver_split(const std::vector<Connection*>& recipients,
                                       const WorldUpdateView& snapshot, const std::set<int>& urgent) {
  std::int64_t sends = 0;
  std::int64_t total_bytes = 0;
  for (Connection* connection : recipients) {
    Player* player = connection->player;
    // Planned once per connection and snapshot tick: a plan that says send also moves
    // _wu_observer_loop, which send_owner_row reads below.
    const ObserverPlan plan = plan_observer_snapshot(*connection);
    if (plan.send) {
      const std::set<SnapshotRowKey> held = connection->held_snapshot_rows();
      std::set<int> held_entities;
      std::vector<ByteView> rows;
      rows.reserve(snapshot.rows.size());
      for (const ByteView row : snapshot.rows) {
        // The first byte of a row is the player id. The recipient's own row is left out here
        // because it travels in a separate owner packet.
        const int id = row[0];
        if ((player != nullptr && id == player->id) || held.contains(SnapshotRowKey{false, id})) continue;
        rows.push_back(row);
      }
      for (const SnapshotRowKey& key : held) {
        if (key.entity) held_entities.insert(key.id);
      }
      const Bytes tail = held_entities.empty() ? Bytes(snapshot.tail.begin(), snapshot.tail.end())
                                               : filter_world_update_tail(snapshot.tail, held_entities);
      const int own_limit = connection->snapshot_payload_limit();
      const int limit = own_limit > 0 ? own_limit : WORLD_UPDATE_DEFAULT_PAYLOAD_LIMIT;
      for (const Bytes& part : split_observer_parts(snapshot.prefix, rows, tail, limit)) {
        connection->send_snapshot(part, plan.unsequenced);
        connection->_wu_observer_sequenced = !plan.unsequenced;
        // Remembers the reliable index after the latest ordered part. plan_observer_snapshot waits
        // until it is acknowledged before it goes back to unsequenced parts.
        if (!plan.unsequenced) connection->_wu_ordered_barrier = connection->reliable_send_index;
        ++sends;
        total_bytes += static_cast<std::int64_t>(part.size());
      }
    }
    // Decided apart from the observer plan, so an owner can get its row on a tick whose observer
    // snapshot is held back.
    if (player != nullptr && owner_row_due(*connection, player, urgent.contains(player->id))) {
      const std::size_t size = send_owner_row(*connection, *player, snapshot, urgent.contains(player->id));
      if (size > 0) {
        ++sends;
        total_bytes += static_cast<std::int64_t>(size);
      }
    }
  }
  if (server_.metrics != nullptr) server_.metrics->record_world_delivery(sends, total_bytes);
}

std::size_t ReplicationService::send_owner_row(Connection& connection, Player& player,
                                               const WorldUpdateView& snapshot, bool transition) {
  const auto row = std::find_if(snapshot.rows.begin(), snapshot.rows.end(),
                                [&](ByteView candidate) { return candidate[0] == player.id; });
  if (row == snapshot.rows.end()) {
    // No row to show: the state is marked as told, or a changed flight state would stay urgent on
    // the following ticks.
    settle_owner(player);
    return 0;
  }
  // The shooter reports this header loop back with its shots; it must
  // describe the remote bodies, which come from the observer stream. The
  // client pairs the owner row by its acknowledgement value instead.
  const std::int32_t snapshot_loop = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(snapshot.prefix[1]) | (static_cast<std::uint32_t>(snapshot.prefix[2]) << 8) |
      (static_cast<std::uint32_t>(snapshot.prefix[3]) << 16) |
      (static_cast<std::uint32_t>(snapshot.prefix[4]) << 24));
  // Until an observer snapshot was planned, the loop of this snapshot serves. It is read
  // little-endian from prefix bytes 1 to 4: 0x2C, 0x01, 0, 0 gives 300.
  const long long header_loop =
      connection._wu_observer_loop ? non_negative(*connection._wu_observer_loop) : snapshot_loop;
  const Bytes packet = make_owner_packet(snapshot.prefix, header_loop, *row);
  connection.send(packet, transition);
  if (transition) flush_host();
  record_owner_row(connection, player, transition);
  if (server_.config.debug_selfrow) log_selfrow(player, player.wu_ack_loop);
  return packet.size();
}

ReplicationService::ObserverPlan ReplicationService::plan_observer_snapshot(Connection& connection) {
  const long long interval = std::max(1, server_.config.worldupdate_broadcast_interval);
  const long long tick = server_.loop_count;
  ObserverPlan plan;
  long long spacing = interval;
  Player* player = connection.player;
  if (server_.config.worldupdate_reorder_guard && player != nullptr) {
    const long long spread = player->input_reorder_spread_frames(tick);
    // A wide spread in input arrival stretches the gap between snapshots: with an interval of 3, a
    // spread of 8 that reaches the minimum and a margin of 2, the spacing is 10.
    if (spread >= REORDER_GUARD_MIN_FRAMES)
      spacing = std::max(interval, spread + REORDER_GUARD_MARGIN_FRAMES);
  }
  // Past the largest tolerated spacing the plan switches to the sequenced stream instead of
  // slowing down further.
  plan.unsequenced = spacing <= REORDER_GUARD_MAX_INTERVAL;
  if (connection._wu_observer_sequenced) {
    // An ordered part released late must not overtake a newer unsequenced
    // one: leave the sequenced stream only once everything queued up to the
    // last ordered part has been acknowledged.
    if (plan.unsequenced && connection.reliable_unacked_through(connection._wu_ordered_barrier)) return plan;
    // Staying on the sequenced stream: ENet keeps those in order.
    if (!plan.unsequenced) spacing = interval;
  }
  // A connection just moving to the sequenced stream still waits out the wide spacing here,
  // because its flag changes only when a part is sent. With the last snapshot at 100 and a spacing
  // of 10, tick 109 is held and 110 goes.
  if (spacing > interval && connection._wu_observer_loop && tick - *connection._wu_observer_loop < spacing) {
    return plan;
  }
  // Set only when a send is planned, so held ticks do not push the next snapshot further away.
  connection._wu_observer_loop = tick;
  plan.send = true;
  return plan;
}

// ---------------------------------------------------------------- owner rows

bool ReplicationService::owner_row_due(const Connection& connection, const Player* player, bool urgent) {
  const ServerConfig& config = server_.config;
  // A row answers input that was applied and not synthesized; urgency does not lift these
  // conditions.
  if (!config.worldupdate_include_self || player == nullptr || !self_row_is_safe(*player) ||
      !player->last_applied_input_loop || player->last_applied_input_synthesized) {
    return false;
  }
  // A flight change skips both the jump hold and the spacing below.
  if (urgent) return true;
  if (jump_spacing_holds(connection, *player)) return false;
  const long long interval = std::max(1, config.worldupdate_broadcast_interval);
  // The largest interval wins: broadcast 3, self row 6 and airborne 12 give 12 in the air and 6 on
  // the ground.
  long long owner_interval = std::max<long long>(interval, config.worldupdate_self_row_interval);
  if (player->airborne) {
    const long long airborne = connection.flight_profile_capable
                                   ? config.worldupdate_airborne_self_row_interval
                                   : config.worldupdate_retail_airborne_self_row_interval;
    owner_interval = std::max(owner_interval, airborne);
  }
  const auto last = _last_self_row_loop.find(player->id);
  return last == _last_self_row_loop.end() || server_.loop_count - last->second >= owner_interval;
}

bool ReplicationService::jump_recovery_applies(const Connection& connection, const Player& player) const {
  // Covers plain jumps of human players on clients without the flight profile. Pending and
  // trailing jetpack or parachute phases rule it out as well as active ones.
  return !player.is_bot && !connection.flight_profile_capable && !player.jetpack_active &&
         !player._jetpack_physics_active && player._jetpack_activation_defer_remaining <= 0 &&
         player._jetpack_exhaustion_tail_remaining <= 0 && !player.parachute_active &&
         !player._parachute_physics_active && !player._parachute_deploy_pending;
}

// After a launch's first correction row, a stock client replays its inputs
// from that anchor; another anchor inside the replayed window would rewind it
// again, so the next one waits until the client's history moved past it.
bool ReplicationService::jump_spacing_holds(const Connection& connection, const Player& player) {
  const auto found = _retail_jump_recovery.find(player.id);
  if (found == _retail_jump_recovery.end()) return false;
  if (!jump_recovery_applies(connection, player)) {
    // Dropped rather than paused: after the flight a hold needs a new record from
    // update_jump_recovery.
    _retail_jump_recovery.erase(found);
    return false;
  }
  const JumpRecovery& record = found->second;
  const std::optional<long long> applied = player.last_applied_input_loop;
  // Both ends of the window are included: with launch 500 and through 520, applied input 520 still
  // holds and 521 releases. Landing or reaching the expiry tick can release it earlier.
  return player.airborne && applied && *applied >= record.launch && *applied <= record.through &&
         server_.loop_count < record.expiry;
}

void ReplicationService::update_jump_recovery(const Connection& connection, const Player& player,
                                              long long stamp) {
  if (!jump_recovery_applies(connection, player)) {
    _retail_jump_recovery.erase(player.id);
    return;
  }
  if (!player.last_retail_jump_loop) return;
  const long long launch = *player.last_retail_jump_loop;
  const long long tick = server_.loop_count;
  if (!player.airborne) {
    // A grounded record holds nothing, since it expires in the current tick, but it marks the
    // launch as handled. Walking off a ledge later with the same last jump then opens no window.
    _retail_jump_recovery[player.id] = JumpRecovery{launch, stamp - 1, tick};
    return;
  }
  const auto found = _retail_jump_recovery.find(player.id);
  if (found != _retail_jump_recovery.end() && found->second.launch >= launch) return;
  // Inputs already received but not yet applied lie ahead of the stamp, so the window starts from
  // the newest of them.
  long long newest = stamp;
  if (!player.input_history().empty()) newest = std::max(newest, player.input_history().rbegin()->first);
  double rtt = LagCompensation::shooter_rtt_ms(false, peer_round_trip_ms(player));
  rtt = std::isfinite(rtt) ? std::clamp(rtt, 0.0, JUMP_RTT_CAP_MS) : JUMP_RTT_CAP_MS;
  // Example: newest input 510 and a 100 ms round trip give 510 + 6 + 3 = 519. With stamp 505 the
  // expiry below is 2 * 14 = 28 ticks away, inside the limits of 15 and 120.
  const long long through =
      newest + static_cast<long long>(std::ceil(rtt * JUMP_RECOVERY_FRAMES_PER_SECOND / 1000.0)) +
      JUMP_RECOVERY_MARGIN_FRAMES;
  const long long expiry =
      tick + std::min(JUMP_RECOVERY_MAX_TICKS, std::max(JUMP_RECOVERY_MIN_TICKS, 2 * (through - stamp)));
  _retail_jump_recovery[player.id] = JumpRecovery{launch, through, expiry};
}

void ReplicationService::record_owner_row(const Connection& connection, Player& player, bool transition) {
  const long long stamp = player.wu_ack_loop;
  update_jump_recovery(connection, player, stamp);
  _last_self_row_loop[player.id] = server_.loop_count;
  _last_advertised_jetpack_active[player.id] = player.jetpack_active;
  _last_advertised_parachute_active[player.id] = player.parachute_active;
  // The anchor pairs the acknowledged frame with the position and velocity of that row, so this
  // must run before the player moves again.
  const WorldUpdateRow values = player.world_update_snapshot();
  player.record_owner_anchor(stamp, values.position, values.velocity, server_.loop_count);
  if (transition) player.note_jetpack_transition_sent(player.jetpack_active, stamp);
}

// An owner without a row (dead, not spawned) counts as told: its flight
// state cannot be shown anyway, and its next life starts afresh.
void ReplicationService::settle_owner(Player& player) {
  _last_self_row_loop[player.id] = server_.loop_count;
  _last_advertised_jetpack_active[player.id] = player.jetpack_active;
  _last_advertised_parachute_active[player.id] = player.parachute_active;
}

void ReplicationService::log_selfrow(Player& player, long long stamp) {
  if (server_.debug_parity) server_.debug_parity->write_selfrow_sample(player, stamp);
}

void ReplicationService::flush_host() {
  // Only shortens local queueing; nothing waits on it, so errors are moot.
  server_.flush_network();
}

void ReplicationService::send_urgent_owner_rows(const std::vector<Connection*>& recipients,
                                                const std::set<int>& urgent) {
  if (urgent.empty()) return;
  const bool grouped = server_.config.worldupdate_delivery == DELIVERY_SEQUENCED;
  for (Connection* connection : recipients) {
    Player* player = connection->player;
    if (player == nullptr || !urgent.contains(player->id)) continue;
    // Stamps just this owner, as stamp_acknowledgements runs on snapshot ticks alone. The
    // dereference relies on urgent_owner_ids having skipped players without applied input.
    player->wu_ack_loop =
        non_negative(*player->last_applied_input_loop + server_.config.worldupdate_loop_offset);
    const Bytes data = build_world_update_data(std::nullopt, std::nullopt, player->id);
    std::size_t size = 0;
    if (!grouped) {
      if (const auto snapshot = parse_world_update(data)) {
        size = send_owner_row(*connection, *player, *snapshot, true);
        if (size > 0 && server_.metrics != nullptr) {
          server_.metrics->record_world_packet(static_cast<std::int64_t>(size), 1);
        }
        // Reached also when the owner had no row; the full snapshot below is for grouped delivery
        // or data that did not parse.
        continue;
      }
    }
    connection->send(data, true);
    flush_host();
    record_owner_row(*connection, *player, true);
    if (server_.config.debug_selfrow) log_selfrow(*player, player->wu_ack_loop);
    if (server_.metrics != nullptr)
      server_.metrics->record_world_packet(static_cast<std::int64_t>(data.size()), 1);
  }
}

// ---------------------------------------------------------------- grouped delivery

void ReplicationService::deliver_grouped(const std::vector<Connection*>& recipients,
                                         const std::set<int>& urgent) {
  struct OwnerMember {
    Connection* connection;
    Player* player;
  };
  std::vector<OwnerMember> transition_group;
  std::vector<OwnerMember> self_group;
  // Exclusion groups by excluded player id; recipients without a player share one.
  std::map<std::optional<int>, std::vector<Connection*>> exclusion_groups;
  // Owners whose row is due get the full snapshot including themselves; other players get one
  // without their own row.
  for (Connection* connection : recipients) {
    Player* player = connection->player;
    const bool is_urgent = player != nullptr && urgent.contains(player->id);
    if (player != nullptr && owner_row_due(*connection, player, is_urgent)) {
      (is_urgent ? transition_group : self_group).push_back({connection, player});
    } else {
      exclusion_groups[player ? std::optional<int>(player->id) : std::nullopt].push_back(connection);
    }
  }

  const auto send_owner_group = [&](const std::vector<OwnerMember>& members, bool transition) {
    if (members.empty()) return;
    // Built once per group. mask_owner_tool gives the owner a private copy without its tool; with
    // no result the shared bytes go out unchanged.
    const Bytes data = build_world_update_data();
    for (const OwnerMember& member : members) {
      const std::optional<Bytes> masked = mask_owner_tool(data, member.player->id);
      member.connection->send(masked ? *masked : data, transition);
      if (transition) flush_host();
      record_owner_row(*member.connection, *member.player, transition);
      if (server_.config.debug_selfrow) log_selfrow(*member.player, member.player->wu_ack_loop);
    }
    if (server_.metrics != nullptr) {
      server_.metrics->record_world_packet(static_cast<std::int64_t>(data.size()),
                                           static_cast<std::int64_t>(members.size()));
    }
  };
  // Transitions go first and are flushed per member, so a state change does not wait behind the
  // regular rows.
  send_owner_group(transition_group, true);
  send_owner_group(self_group, false);

  for (const auto& [excluded, members] : exclusion_groups) {
    // An empty key excludes nobody, so connections without a player share one complete snapshot.
    const Bytes data = build_world_update_data(excluded);
    for (Connection* connection : members) connection->send(data, false);
    if (server_.metrics != nullptr) {
      server_.metrics->record_world_packet(static_cast<std::int64_t>(data.size()),
                                           static_cast<std::int64_t>(members.size()));
    }
  }
}

}  // namespace tf
