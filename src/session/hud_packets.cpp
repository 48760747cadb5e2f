/*
 * Sends minimap billboards, camera focus and team rule packets to clients, and records billboards
 * and rules on the server so that a later joiner can be brought up to date. A change checks its
 * input, stores the record and then sends to in-game connections. The record lives in
 * server.hud_state, which is created on first write; reveal_hud_state replays it to a single
 * connection. Camera focus is sent once and not recorded.
 */
#include "session/hud_packets.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "protocol/teams.h"
#include "session/connection.h"

namespace tf::hud {
namespace {

Logger& hud_logger() {
  static Logger& logger = get_logger("session.hud");
  return logger;
}

// Creates the state on first use, so writers need no null check. Readers such as reveal_billboards
// test server.hud_state themselves and leave it absent.
HudState& hud_state_of(TumbleforgeServer& server) {
  if (!server.hud_state) server.hud_state = std::make_shared<HudState>();
  return *server.hud_state;
}

// Entity ids travel as a signed 16-bit value; without this check 40000 would be cut to -25536 and
// could name another entity.
bool hud_id_in_range(long long id) {
  return id >= -32768 && id <= 32767;
}

// Non-finite input is refused because std::clamp cannot bring a NaN into range. Finite values are
// pulled to the limit on each axis, so 600 becomes 511.984375.
std::optional<HudPosition> hud_clamped(const HudPosition& position) {
  HudPosition out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(position[i])) return std::nullopt;
    out[i] = std::clamp(position[i], -LARGEST_HUD_COORDINATE, LARGEST_HUD_COORDINATE);
  }
  return out;
}

Connection* hud_connection_of(const HudTarget& target) {
  if (const auto* connection = std::get_if<Connection*>(&target)) return *connection;
  Player* player = std::get<Player*>(target);
  return player != nullptr ? player->connection : nullptr;
}

std::vector<Connection*> hud_resolve(TumbleforgeServer& server, const HudRecipients& recipients) {
  std::vector<Connection*> resolved;
  // Absent and empty differ: no list means all in-game connections, while an empty list resolves
  // to nobody.
  if (!recipients) {
    for (const auto& [peer, connection] : server.connections) {
      if (connection && connection->in_game) resolved.push_back(connection.get());
    }
    return resolved;
  }
  for (const HudTarget& target : *recipients) {
    Connection* connection = hud_connection_of(target);
    if (connection == nullptr || !connection->in_game) continue;
    // A connection and its player can both be listed; the duplicate is dropped so that the client
    // gets the packet once.
    if (std::find(resolved.begin(), resolved.end(), connection) != resolved.end()) continue;
    resolved.push_back(connection);
  }
  return resolved;
}

// Each send has its own try block, so one failing connection does not keep the packet from the
// rest. The result counts sends that did not throw, not receipts by the client.
int hud_send(const std::vector<Connection*>& connections, const std::vector<std::uint8_t>& bytes) {
  int sent = 0;
  for (Connection* connection : connections) {
    try {
      connection->send(bytes, true);
      ++sent;
    } catch (const std::exception&) {
      hud_logger().debug("hud packet {:02x} send failed", bytes.empty() ? 0 : int{bytes[0]});
    }
  }
  return sent;
}

bool hud_knows_entity(const Connection& connection, int entity_id) {
  return connection.known_entity_ids.contains(entity_id);
}

// The narrowing casts rely on add_billboard having checked the ranges of id and key.
std::vector<std::uint8_t> billboard_bytes(const BillboardRecord& record) {
  protocol::MinimapBillboard packet;
  packet.entity_id = static_cast<std::int16_t>(record.entity_id);
  packet.key = static_cast<std::uint8_t>(record.key);
  packet.icon_name = record.icon_name;
  packet.x = static_cast<float>(record.position[0]);
  packet.y = static_cast<float>(record.position[1]);
  packet.z = static_cast<float>(record.position[2]);
  packet.tracking = record.tracking;
  packet.color = protocol::Color{record.color.r, record.color.g, record.color.b};
  return packet.generate();
}

std::vector<std::uint8_t> billboard_clear_bytes(int entity_id) {
  protocol::MinimapBillboardClear packet;
  packet.entity_id = static_cast<std::int16_t>(entity_id);
  return packet.generate();
}

// There is no in_game check here, unlike in hud_resolve, because the replays serve a joiner that
// may not be in game yet.
Connection* hud_joiner(const HudTarget& joiner) {
  return hud_connection_of(joiner);
}

const Team* hud_team(const TumbleforgeServer& server, int team_id) {
  auto found = server.teams.find(team_id);
  return found != server.teams.end() && found->second ? found->second.get() : nullptr;
}

// The internal team id is translated to the wire id here, at each send, so the records in HudState
// stay in internal ids.
std::vector<std::uint8_t> lock_score_bytes(int team_id, bool locked) {
  protocol::TeamLockScore packet;
  packet.team_id = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team_id));
  packet.locked = locked;
  return packet.generate();
}

std::vector<std::uint8_t> infinite_blocks_bytes(int team_id, bool enabled) {
  protocol::TeamInfiniteBlocks packet;
  packet.team_id = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team_id));
  packet.infinite_blocks = enabled;
  return packet.generate();
}

}  // namespace

// 0xFF8000 gives r 255, g 128, b 0; bits above the low 24 are ignored.
HudColor HudColor::packed(std::uint32_t rgb) {
  return HudColor{static_cast<std::uint8_t>((rgb >> 16) & 0xFF), static_cast<std::uint8_t>((rgb >> 8) & 0xFF),
                  static_cast<std::uint8_t>(rgb & 0xFF)};
}

// Values wrap instead of saturating: 256 becomes 0, 300 becomes 44 and -1 becomes 255.
HudColor HudColor::triple(long long r, long long g, long long b) {
  return HudColor{static_cast<std::uint8_t>(r & 0xFF), static_cast<std::uint8_t>(g & 0xFF),
                  static_cast<std::uint8_t>(b & 0xFF)};
}

bool is_billboard_icon(std::string_view name) {
  return std::find(BILLBOARD_ICONS.begin(), BILLBOARD_ICONS.end(), name) != BILLBOARD_ICONS.end();
}

// Validation comes before anything is stored, so a refused call leaves an earlier record for this
// entity in place. True means the billboard was accepted and recorded, even when no client was
// reached.
bool add_billboard(TumbleforgeServer& server, long long entity_id, long long key, std::string_view icon_name,
                   const HudPosition& position, bool tracking, std::optional<HudColor> color,
                   const HudRecipients& recipients) {
  try {
    if (!hud_id_in_range(entity_id) || key < 0 || key > 255) return false;
    if (icon_name.empty() || icon_name.size() > LONGEST_ICON_NAME) return false;
    if (!is_billboard_icon(icon_name)) {
      hud_logger().warning("refusing unknown minimap billboard icon {}", py_repr(icon_name));
      return false;
    }
    const std::optional<HudPosition> clamped = hud_clamped(position);
    if (!clamped) return false;

    const std::vector<Connection*> targets = hud_resolve(server, recipients);
    BillboardRecord record;
    record.entity_id = static_cast<int>(entity_id);
    record.key = static_cast<int>(key);
    record.icon_name = std::string(icon_name);
    record.position = *clamped;
    record.tracking = tracking;
    record.color = color.value_or(HudColor{});
    // Limits later replays to the players named now. If no target has a player the set is present
    // but empty, which matches nobody; an absent set would mean everyone.
    if (recipients) {
      record.player_ids.emplace();
      for (Connection* connection : targets) {
        if (connection->player != nullptr) record.player_ids->insert(connection->player->id);
      }
    }
    const std::vector<std::uint8_t> bytes = billboard_bytes(record);
    // One record per entity: adding again replaces icon, key and recipients alike. It is stored
    // whatever the audience below, so a client that learns of a tracked entity later can still get
    // it from reveal_billboards.
    hud_state_of(server).billboards[record.entity_id] = record;

    std::vector<Connection*> audience;
    for (Connection* connection : targets) {
      if (!tracking || hud_knows_entity(*connection, record.entity_id)) audience.push_back(connection);
    }
    hud_send(audience, bytes);
    return true;
  } catch (const std::exception& error) {
    hud_logger().debug("add_billboard failed: {}", error.what());
    return false;
  }
}

// Without recipients the whole record goes; with them only those players are taken off it. The
// clear packet is sent even when no record exists.
bool remove_billboard(TumbleforgeServer& server, long long entity_id, const HudRecipients& recipients) {
  try {
    if (!hud_id_in_range(entity_id)) return false;
    const int id = static_cast<int>(entity_id);
    HudState& state = hud_state_of(server);
    const std::vector<Connection*> targets = hud_resolve(server, recipients);
    if (!recipients) {
      state.billboards.erase(id);
    } else if (auto found = state.billboards.find(id); found != state.billboards.end()) {
      BillboardRecord& record = found->second;
      // A record for everyone has to become an explicit list before players can be taken off it.
      // With players 1, 2 and 3 in game, removing it for 2 leaves {1, 3}; a player 4 who joins
      // later is not in the set and gets no replay.
      if (!record.player_ids) {
        record.player_ids.emplace();
        for (const auto& [peer, connection] : server.connections) {
          if (connection && connection->in_game && connection->player != nullptr) {
            record.player_ids->insert(connection->player->id);
          }
        }
      }
      for (Connection* connection : targets) {
        if (connection->player != nullptr) record.player_ids->erase(connection->player->id);
      }
      if (record.player_ids->empty()) state.billboards.erase(found);
    }
    hud_send(targets, billboard_clear_bytes(id));
    return true;
  } catch (const std::exception& error) {
    hud_logger().debug("remove_billboard failed: {}", error.what());
    return false;
  }
}

int reveal_billboards(TumbleforgeServer& server, const HudTarget& joiner) {
  Connection* connection = hud_joiner(joiner);
  if (connection == nullptr || !server.hud_state) return 0;
  // Without a player there is no id to match, so records limited to certain players are skipped
  // while those for everyone can still go out.
  const std::optional<int> own =
      connection->player != nullptr ? std::optional<int>(connection->player->id) : std::nullopt;
  std::vector<Connection*> target{connection};
  int sent = 0;
  for (const auto& [id, record] : server.hud_state->billboards) {
    if (record.player_ids && (!own || !record.player_ids->contains(*own))) continue;
    // The joiner must already know the entity when this runs, or its tracking billboard is left
    // out of the replay.
    if (record.tracking && !hud_knows_entity(*connection, id)) continue;
    sent += hud_send(target, billboard_bytes(record));
  }
  return sent;
}

void clear_all_billboards(TumbleforgeServer& server) {
  if (!server.hud_state) return;
  // The ids are copied first because remove_billboard erases from the map, which would invalidate
  // the iterator of a loop walking it.
  std::vector<int> ids;
  for (const auto& [id, record] : server.hud_state->billboards) ids.push_back(id);
  for (int id : ids) remove_billboard(server, id);
}

// Forgets the records without telling clients, and leaves the flags on the Team objects as they
// are. Call clear_all_billboards first when the icons must also vanish from the clients.
void reset_state(TumbleforgeServer& server) {
  server.hud_state.reset();
}

// True needs at least one successful send, so a valid position with nobody in game gives false,
// unlike add_billboard.
bool poi_focus(TumbleforgeServer& server, const HudPosition& position, const HudRecipients& recipients) {
  const std::optional<HudPosition> clamped = hud_clamped(position);
  if (!clamped) return false;
  protocol::POIFocus packet;
  packet.target_x = static_cast<float>((*clamped)[0]);
  packet.target_y = static_cast<float>((*clamped)[1]);
  packet.target_z = static_cast<float>((*clamped)[2]);
  return hud_send(hud_resolve(server, recipients), packet.generate()) > 0;
}

bool set_progress(TumbleforgeServer&, const HudRecipients&, double, double, std::optional<HudColor>) {
  static bool warned = false;
  if (!warned) {
    warned = true;
    hud_logger().warning(
        "ProgressBar(65) is not sent: the stock client crashes drawing it (hud ProgressBar.draw -> "
        "draw_progress_bar arity mismatch)");
  }
  return false;
}

bool clear_progress(TumbleforgeServer&, const HudRecipients&) {
  return false;
}

bool team_score_locked(const TumbleforgeServer& server, int team_id) {
  const Team* team = hud_team(server, team_id);
  return team != nullptr && team->locked_score;
}

// Looks the team up again by id, so the answer comes from the server's own entry, and is false if
// there is none, whatever the passed object holds.
bool team_score_locked(const TumbleforgeServer& server, const Team& team) {
  return team_score_locked(server, team.id);
}

bool team_infinite_blocks(const TumbleforgeServer& server, int team_id) {
  const Team* team = hud_team(server, team_id);
  return team != nullptr && team->infinite_blocks;
}

bool team_infinite_blocks(const TumbleforgeServer& server, const Team& team) {
  return team_infinite_blocks(server, team.id);
}

bool set_team_lock_score(TumbleforgeServer& server, int team_id, bool locked) {
  try {
    auto found = server.teams.find(team_id);
    if (found == server.teams.end() || !found->second) return false;
    Team& team = *found->second;
    // The flag is kept twice: on the team for queries, and in HudState for replay to joiners.
    team.locked_score = locked;
    hud_state_of(server).lock_score[team.id] = locked;
    // The unlock packet must leave before the score broadcast below, or the client would still
    // ignore the new row.
    hud_send(hud_resolve(server, std::nullopt), lock_score_bytes(team.id, locked));
    // While locked the client ignored this team's score rows.
    if (!locked) server.broadcast_set_score(team, NO_SCORE_REASON);
    return true;
  } catch (const std::exception& error) {
    hud_logger().debug("set team {} failed: {}", "lock_score", error.what());
    return false;
  }
}

bool set_team_lock_score(TumbleforgeServer& server, const Team& team, bool locked) {
  return set_team_lock_score(server, team.id, locked);
}

bool set_team_infinite_blocks(TumbleforgeServer& server, int team_id, bool enabled) {
  try {
    auto found = server.teams.find(team_id);
    if (found == server.teams.end() || !found->second) return false;
    Team& team = *found->second;
    team.infinite_blocks = enabled;
    hud_state_of(server).infinite_blocks[team.id] = enabled;
    hud_send(hud_resolve(server, std::nullopt), infinite_blocks_bytes(team.id, enabled));
    return true;
  } catch (const std::exception& error) {
    hud_logger().debug("set team {} failed: {}", "infinite_blocks", error.what());
    return false;
  }
}

bool set_team_infinite_blocks(TumbleforgeServer& server, const Team& team, bool enabled) {
  return set_team_infinite_blocks(server, team.id, enabled);
}

// Replays each rule that was set at some time, including those set back to false; a team without
// an entry sends nothing.
int reveal_team_rules(TumbleforgeServer& server, const HudTarget& joiner) {
  Connection* connection = hud_joiner(joiner);
  if (connection == nullptr || !server.hud_state) return 0;
  std::vector<Connection*> target{connection};
  int sent = 0;
  for (const auto& [team_id, locked] : server.hud_state->lock_score) {
    sent += hud_send(target, lock_score_bytes(team_id, locked));
  }
  for (const auto& [team_id, enabled] : server.hud_state->infinite_blocks) {
    sent += hud_send(target, infinite_blocks_bytes(team_id, enabled));
  }
  return sent;
}

int reveal_hud_state(TumbleforgeServer& server, const HudTarget& joiner) {
  // A separate statement, because the operands of + have no fixed evaluation order and the rules
  // must go out before the billboards.
  const int rules = reveal_team_rules(server, joiner);
  return rules + reveal_billboards(server, joiner);
}

}  // namespace tf::hud
