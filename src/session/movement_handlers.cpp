#include "session/movement_handlers.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "protocol/hand_decoders.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "session/handler_registry.h"
#include "world/terrain_actions.h"

namespace tf {

namespace {

Logger& log() {
  static Logger& logger = get_logger("session.movement");
  return logger;
}

// The violation kinds, spelled out once so a refusal formats nothing.
constexpr std::array<std::string_view, 3> RATE_VIOLATION_KINDS = {
    "rate:client_data",
    "rate:clock_sync",
    "rate:position_data",
};

constexpr double DEFAULT_TICK_RATE = 60.0;

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

MovementFlags movement_buttons(const protocol::RuntimeClientData& p) {
  return {p.up, p.down, p.left, p.right, p.jump, p.crouch, p.sneak, p.sprint};
}

ActionFlags action_buttons(const protocol::RuntimeClientData& p) {
  return {p.primary,    p.secondary,          p.zoom,  p.can_pickup,     p.can_display_weapon,
          p.is_on_fire, p.is_weapon_deployed, p.hover, p.palette_enabled};
}

template <std::size_t N>
std::uint8_t pack_bits(const std::array<bool, N>& bits) {
  std::uint8_t out = 0;
  for (std::size_t i = 0; i < 8 && i < N; ++i) {
    if (bits[i]) out = static_cast<std::uint8_t>(out | (1U << i));
  }
  return out;
}

// The raw byte when the decoder kept one, else the buttons packed bit by bit.
std::uint8_t flags_byte(int raw, std::uint8_t packed) {
  return raw != 0 ? static_cast<std::uint8_t>(raw & 0xFF) : packed;
}

void refresh_held_tool(TumbleforgeServer& server, Player& player, const protocol::RuntimeClientData& packet) {
  if (equipped_tool_authorized(player, packet.tool_id)) {
    player.set_tool(packet.tool_id, true);
    if (packet.tool_id == PAINTBRUSH_TOOL) player.ugc_paint_secondary_held = packet.secondary;
    return;
  }
  // A dead or unspawned client still sends whatever its HUD shows; only a
  // live body holding something its life may not hold is a violation.
  if (!player.alive || !player.spawned) return;
  anticheat::report(&server, &player, "tool_rejected", true,
                    {{"tool", packet.tool_id}, {"held", player.tool}});
  player.ensure_legal_tool();
}

}  // namespace

namespace {

double simulated_seconds(const TumbleforgeServer& server) {
  const double tick_rate = server.tick_rate > 0 ? static_cast<double>(server.tick_rate) : DEFAULT_TICK_RATE;
  return static_cast<double>(server.loop_count) / tick_rate;
}

// One token-bucket step for a packet at (now, sim): refills the bucket by the
// larger of the wall-clock and the simulated time that passed, then takes a
// token when there is one. A bucket's first packet finds it full.
template <class Bucket>
bool take_token(std::optional<Bucket>& slot, const PacketRateLimit& limit, double now, double sim) {
  double tokens = limit.burst;
  if (slot) {
    const double elapsed = std::max({0.0, now - slot->last, sim - slot->last_sim});
    const double capacity =
        std::max(limit.burst, limit.refill_per_second * std::min(elapsed, RATE_CATCH_UP_SECONDS));
    tokens = std::max(slot->tokens, 0.0);
    tokens += std::min(limit.refill_per_second * elapsed, std::max(0.0, capacity - tokens));
  }
  const bool admitted = tokens >= 1.0;
  slot = Bucket{admitted ? tokens - 1.0 : tokens, now, sim};
  return admitted;
}

}  // namespace

bool _rate_allowed(TumbleforgeServer& server, Player* player, PacketRateKind kind,
                   std::optional<double> now) {
  if (player == nullptr || player->is_bot) return true;
  const auto index = static_cast<std::size_t>(kind);
  const PacketRateLimit& limit = RATE_LIMITS[index];
  if (take_token(player->_packet_rate_buckets[index], limit, now.value_or(server.clock.monotonic()),
                 simulated_seconds(server))) {
    return true;
  }
  anticheat::report(
      &server, player, RATE_VIOLATION_KINDS[index], true,
      {{"rate", static_cast<int>(limit.refill_per_second)}, {"burst", static_cast<int>(limit.burst)}});
  return false;
}

bool _pre_join_clock_sync_allowed(TumbleforgeServer& server, Connection& connection,
                                  std::optional<double> now) {
  const PacketRateLimit& limit = RATE_LIMITS[static_cast<std::size_t>(PacketRateKind::clock_sync)];
  return take_token(connection.pre_join_clock_sync_bucket, limit, now.value_or(server.clock.monotonic()),
                    simulated_seconds(server));
}

std::uint8_t _input_flags(const protocol::RuntimeClientData& packet) {
  return flags_byte(packet.input_flags, pack_bits(movement_buttons(packet)));
}

std::uint8_t _action_flags(const protocol::RuntimeClientData& packet) {
  return flags_byte(packet.action_flags, pack_bits(action_buttons(packet)));
}

void handle_client_data(TumbleforgeServer& server, Player& player,
                        const protocol::RuntimeClientData& packet) {
  if (!_rate_allowed(server, &player, PacketRateKind::client_data)) return;
  const bool jump_held_before = player.jump_held;
  const bool pending_jump_before = player.pending_jump;

  const MovementFlags movement = movement_buttons(packet);
  const ActionFlags actions = action_buttons(packet);
  // The player-id byte of the packet is never trusted: the sender is always
  // this connection's own player.
  player.record_input_frame(packet.loop_count, movement, Vec3d{packet.o_x, packet.o_y, packet.o_z}, actions,
                            server.loop_count);
  // A duplicate or slightly reordered frame may still be buffered under its
  // own label, but only the newest frame drives the immediate state.
  if (!player.last_input_arrival_fresh) return;

  player.set_orientation_vector(packet.o_x, packet.o_y, packet.o_z);
  player.update_input(packet.up, packet.down, packet.left, packet.right, packet.jump, packet.crouch,
                      packet.sneak, packet.sprint);
  player.update_action_input(packet.primary, packet.secondary, packet.zoom, packet.can_pickup,
                             packet.can_display_weapon, packet.is_on_fire, packet.is_weapon_deployed,
                             packet.hover, packet.palette_enabled);
  refresh_held_tool(server, player, packet);
  // The map creator's paintbrush paints from the held fire buttons.
  if (server.config.ugc_runtime && packet.tool_id == PAINTBRUSH_TOOL && (packet.primary || packet.secondary) &&
      server.terrain_actions) {
    server.terrain_actions->handle_paintbrush_input(player, packet.primary, packet.secondary, packet.loop_count);
  }

  if (!server.config.movement_debug_capture || !log().enabled_for(LogLevel::debug)) return;
  if (!packet.jump && player.jump_held == jump_held_before && player.pending_jump == pending_jump_before)
    return;
  log().debug("ClientData jump {} loop={} input=0x{:02X} action=0x{:02X} held={} pending={}",
              escape_control(player.name), packet.loop_count, _input_flags(packet), _action_flags(packet),
              py_bool(player.jump_held), py_bool(player.pending_jump));
}

void handle_clock_sync(TumbleforgeServer& server, Player& player, const protocol::ClockSync& packet) {
  if (!_rate_allowed(server, &player, PacketRateKind::clock_sync)) return;
  if (player.connection != nullptr) player.connection->send_clock_sync_response(packet.client_time);
}

void handle_position_data(TumbleforgeServer& server, Player& player,
                          const protocol::RuntimePositionData& packet) {
  if (!_rate_allowed(server, &player, PacketRateKind::position_data)) return;
  const Vec3d reported{packet.x, packet.y, packet.z};
  if (!std::all_of(reported.begin(), reported.end(), [](double v) { return std::isfinite(v); })) {
    anticheat::report(&server, &player, "position_nonfinite");
    return;
  }
  // Recorded for drift measurement only; the body stays where the server put it.
  ++player.input_counters.position_reports;
  player.last_reported_position = reported;
  player.last_position_update = server.clock.wall();
  const Vec3d drift{reported[0] - player.x, reported[1] - player.y, reported[2] - player.z};
  player.last_position_drift_vector = drift;
  player.last_position_drift = std::sqrt(drift[0] * drift[0] + drift[1] * drift[1] + drift[2] * drift[2]);
}

void register_movement_handlers(HandlerRegistry& registry) {
  register_handler<protocol::RuntimeClientData>(CLIENT_DATA_PACKET_ID, handle_client_data, registry);
  register_handler<protocol::ClockSync>(CLOCK_SYNC_PACKET_ID, handle_clock_sync, registry);
  register_handler<protocol::RuntimePositionData>(POSITION_DATA_PACKET_ID, handle_position_data, registry);
}

}  // namespace tf
