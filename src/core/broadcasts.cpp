/*
 * Builds announcement packets and delivers encoded packets to the server's connections. The plain
 * broadcast can reach connections that are not yet in game, while the team, known-player and
 * known-entity variants narrow the same connection map further. The known sets on a connection
 * record what that client has been told about, so updates and removals can be limited to clients
 * that hold the object. That makes order matter: an object is recorded once its creation is sent,
 * and a departing player must be announced before the id is forgotten. No packet is sent from here
 * once _stopping is set.
 */
#include "core/broadcasts.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/map_journal.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "protocol/teams.h"
#include "session/connection.h"
#include "session/roster_ledger.h"

namespace tf {
namespace {

Logger& log() { return get_logger("Tumbleforge"); }

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
// such as é counts once. The text is not checked for being valid UTF-8.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Throws for an empty text or one above the limit; a text of exactly the limit passes. The limit
// counts characters, so the byte length may be larger.
void bound_text(std::string_view value, const std::string& field) {
  if (value.empty()) throw std::invalid_argument(fmt::format("{} must not be empty", field));
  if (code_points(value) > MAX_ANNOUNCEMENT_LENGTH) {
    throw std::invalid_argument(fmt::format("{} exceeds {} characters", field, MAX_ANNOUNCEMENT_LENGTH));
  }
}

// Affects the debug line alone; a listed packet is still sent.
bool suppressed(const TumbleforgeServer& server, int packet_id) {
  const auto& list = server.config.log_suppress_packets;
  return std::find(list.begin(), list.end(), packet_id) != list.end();
}

bool is_journaled_terrain_packet(int packet_id) {
  return std::find(std::begin(JOURNALED_TERRAIN_PACKET_IDS), std::end(JOURNALED_TERRAIN_PACKET_IDS), packet_id) !=
         std::end(JOURNALED_TERRAIN_PACKET_IDS);
}

// The null test matters because a connection without a player also holds null and would otherwise
// match an absent exclusion.
bool excluded(const Connection& connection, const Player* exclude) {
  return exclude != nullptr && connection.player == exclude;
}

}  // namespace

// ------------------------------------------------------------------ announcement packets

std::string resolve_freeform_variables(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> VARIABLES[] = {
      {"TEAM_NEUTRAL", "Neutral"}, {"TEAM1_COLOR", "Blue"},        {"TEAM2_COLOR", "Green"},
      {"ZOMBIE_TEAM", "Zombie"},   {"SURVIVOR_TEAM", "Survivor"},
  };
  // Lower-case letters are not word characters here, so they end a token: "xTEAM1_COLOR" becomes
  // "xBlue", while "MY_TEAM1_COLOR" stays as it is.
  auto word_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    bool replaced = false;
    // Looks back at the input rather than the output, so text that was just inserted does not
    // affect the match.
    if (i == 0 || !word_char(message[i - 1])) {
      for (const auto& [token, word] : VARIABLES) {
        if (message.substr(i, token.size()) != token) continue;
        const std::size_t end = i + token.size();
        // The token must end here as well, so "TEAM1_COLORS" is not replaced.
        if (end < message.size() && word_char(message[end])) continue;
        out += word;
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += message[i++];
  }
  return out;
}

std::vector<std::uint8_t> build_overlay_message(std::string_view message) {
  std::string text = resolve_freeform_variables(message);
  // Checked after the replacement, because the limit applies to the text that is sent and a
  // replacement changes its length.
  bound_text(text, "message");
  protocol::ChatMessage packet;
  packet.player_id = 255;
  packet.chat_type = CHAT_BIG;
  packet.value = std::move(text);
  return packet.generate();
}

std::vector<std::uint8_t> build_localised_overlay(std::string_view string_id, const std::vector<std::string>& parameters,
                                                  bool localise_parameters, bool override_previous) {
  // All checks come before the packet is built. An empty parameter is refused like an overlong
  // one, and the error names its index, such as "parameter[1]".
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    bound_text(parameters[index], fmt::format("parameter[{}]", index));
  }
  if (parameters.size() > MAX_LOCALISED_PARAMETERS) {
    throw std::invalid_argument(
        fmt::format("localized announcement exceeds {} parameters", MAX_LOCALISED_PARAMETERS));
  }
  bound_text(string_id, "string_id");
  protocol::LocalisedMessage packet;
  packet.chat_type = CHAT_BIG;
  packet.localise_parameters = localise_parameters;
  packet.string_id = std::string(string_id);
  packet.parameters = parameters;
  packet.override_previous_message = override_previous;
  return packet.generate();
}

// Appends a space to a name that reads as a plain ASCII identifier, so it no longer is one:
// "Blue_1" becomes "Blue_1 ". Names such as "Blue 1" or "1st", and an empty name, come back
// unchanged.
std::string localisation_safe_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool identifier = !name.empty() && letter(name.front()) &&
                    std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
  return identifier ? std::string(name) + " " : std::string(name);
}

// ------------------------------------------------------------------ the plain broadcast

void TumbleforgeServer::broadcast(std::span<const std::uint8_t> data, const Player* exclude, bool reliable,
                                  bool gameplay, bool record_mutation, std::optional<int> known_player_id) {
  if (_stopping) return;
  // With a known player id the other path takes over completely: it reaches in-game clients
  // whatever gameplay says, and it neither logs nor records a mutation.
  if (known_player_id) {
    broadcast_known_player_packet(data, *known_player_id, reliable, exclude);
    return;
  }
  // The first byte is the packet id. Empty data gets -1, so it can still be logged before the
  // return below.
  const int packet_id = data.empty() ? -1 : int{data[0]};
  // Recorded once per packet, before the sending loop, so it does not depend on how many clients
  // receive it.
  if (record_mutation && gameplay && is_journaled_terrain_packet(packet_id)) _record_map_mutation(data);
  if (!suppressed(*this, packet_id)) {
    log().debug("SEND broadcast packet_id={} len={} to {} clients", packet_id, data.size(), connections.size());
  }
  if (data.empty()) return;
  for (const auto& [peer, connection] : connections) {
    if (gameplay && !connection->in_game) continue;
    if (excluded(*connection, exclude)) continue;
    connection->send(data, reliable);
  }
}

void TumbleforgeServer::broadcast_team(int team_id, std::span<const std::uint8_t> data) {
  const int packet_id = data.empty() ? -1 : int{data[0]};
  if (!suppressed(*this, packet_id)) {
    log().debug("SEND team={} packet_id={} len={}", team_id, packet_id, data.size());
  }
  if (_stopping || data.empty()) return;
  for (const auto& [peer, connection] : connections) {
    // The null test must come before the team is read, since a connection can be in game without a
    // player.
    if (!connection->in_game || connection->player == nullptr || connection->player->team != team_id) continue;
    connection->send(data, true);
  }
}

// Sends to in-game clients whose known_player_lives holds the id, and returns how many were
// addressed.
int TumbleforgeServer::broadcast_known_player_packet(std::span<const std::uint8_t> data, int player_id,
                                                     bool reliable, const Player* exclude) {
  if (_stopping || data.empty()) return 0;
  int sent = 0;
  for (const auto& [peer, connection] : connections) {
    if (!connection->in_game || excluded(*connection, exclude)) continue;
    if (!connection->known_player_lives.contains(player_id)) continue;
    connection->send(data, reliable);
    ++sent;
  }
  return sent;
}

int TumbleforgeServer::broadcast_known_entity_packet(std::span<const std::uint8_t> data, int entity_id,
                                                     bool reliable) {
  if (_stopping || data.empty()) return 0;
  int sent = 0;
  for (const auto& [peer, connection] : connections) {
    if (!connection->in_game || !connection->known_entity_ids.contains(entity_id)) continue;
    connection->send(data, reliable);
    ++sent;
  }
  return sent;
}

void TumbleforgeServer::broadcast_destroy_entity(int entity_id) {
  if (_stopping) return;
  protocol::DestroyEntity packet;
  packet.entity_id = protocol::wire_entity_id(entity_id);
  const auto data = packet.generate();
  for (const auto& [peer, connection] : connections) {
    if (!connection->in_game) continue;
    // The erase is also the test: it returns 0 for a client that did not know the entity, which
    // then gets no packet. A repeated call therefore sends nothing more to the same clients.
    if (connection->known_entity_ids.erase(entity_id) == 0) continue;
    connection->send(data, true);
  }
}

// Each client is served through send_create_entity_to() instead of one shared packet; an entity
// that is not wire-visible is not announced.
void TumbleforgeServer::broadcast_create_entity(const MapEntity& entity) {
  if (_stopping || !entity.wire_visible) return;
  for (const auto& [peer, connection] : connections) {
    if (connection && connection->in_game) send_create_entity_to(*connection, entity);
  }
}

void TumbleforgeServer::broadcast_change_entity_position(const MapEntity& entity) {
  if (_stopping) return;
  protocol::ChangeEntity packet;
  packet.entity_id = protocol::wire_entity_id(entity.entity_id);
  packet.action = protocol::CHANGE_ENTITY_SET_POSITION;
  packet.pos_x = static_cast<float>(entity.x);
  packet.pos_y = static_cast<float>(entity.y);
  packet.pos_z = static_cast<float>(entity.z);
  // Encoded once and reused for every recipient. This goes to in-game clients without consulting
  // known_entity_ids.
  const auto data = packet.generate();
  for (const auto& [peer, connection] : connections) {
    if (connection && connection->in_game) connection->send(data, true);
  }
}

// Clears the life, death and corpse records so that a later player with the same id starts fresh.
// It must run after broadcast_player_left(), which picks its recipients from known_player_lives.
void TumbleforgeServer::_forget_departed_player_id(int player_id) {
  for (const auto& [peer, connection] : connections) {
    if (!connection->in_game) continue;
    connection->known_player_lives.erase(player_id);
    connection->known_player_deaths.erase(player_id);
    connection->known_corpse_cleanups.erase(player_id);
  }
}

// Clients that were not told of this player get nothing. The records stay in place here and are
// cleared by _forget_departed_player_id().
void TumbleforgeServer::broadcast_player_left(int player_id) {
  protocol::PlayerLeft packet;
  packet.player_id = static_cast<std::uint8_t>(player_id);
  broadcast_known_player_packet(packet.generate(), player_id);
}

bool TumbleforgeServer::broadcast_localised_overlay(std::string_view text, const std::vector<std::string>& parameters,
                                                    bool localise_parameters, bool override_previous) {
  std::vector<std::uint8_t> data;
  try {
    data = build_localised_overlay(text, parameters, localise_parameters, override_previous);
  } catch (const std::invalid_argument&) {
    return false;
  }
  broadcast(data);
  // True means the text was accepted, not that anyone received it: it is also returned with no
  // clients connected or while the server is stopping.
  return true;
}

void TumbleforgeServer::broadcast_message(std::string_view message, std::optional<int> chat_type) {
  // Without a chat type the message becomes an overlay, with variables replaced and the length
  // checked. With one, the text is sent exactly as given.
  if (!chat_type) {
    broadcast(build_overlay_message(message));  // a refused text throws before anything is sent
    return;
  }
  protocol::ChatMessage packet;
  packet.player_id = 255;
  packet.chat_type = static_cast<std::uint8_t>(*chat_type);
  packet.value = std::string(message);
  broadcast(packet.generate());
}

void TumbleforgeServer::broadcast_set_score(const Team& team, std::optional<int> reason) {
  protocol::SetScore packet;
  packet.type = SCORE_TEAM;
  packet.reason = static_cast<std::uint8_t>(reason.value_or(KILL_SCORE_REASON));
  packet.specifier = static_cast<std::uint8_t>(protocol::internal_team_to_wire(team.id));
  packet.value = team.score;
  broadcast(packet.generate());
}

// The creation packet goes out first, and only then is the life recorded for in-game clients, so
// packets addressed to those who know the player cannot precede it. The block colour follows as a
// packet of its own.
void TumbleforgeServer::_broadcast_create_player(Player& player, const std::array<double, 3>& spawn) {
  const protocol::Vec3 position{static_cast<float>(spawn[0]), static_cast<float>(spawn[1]),
                                static_cast<float>(spawn[2])};
  broadcast(build_create_player(player, position).generate());
  for (const auto& [peer, connection] : connections) {
    if (connection->in_game) remember_player_life(*connection, player);
  }
  protocol::SetColor color;
  color.player_id = static_cast<std::uint8_t>(player.id);
  // The mask keeps the low 24 bits, so 0xFF112233 is unpacked as 0x112233.
  color.value = protocol::unpack_color(static_cast<std::uint32_t>(player.block_color) & 0xFFFFFF);
  broadcast(color.generate());
}

void TumbleforgeServer::_record_map_mutation(std::span<const std::uint8_t>) {
  // Every snapshot mark sets the cell position as well, so joiners are
  // caught up from the cell journal and no packet needs keeping.
  ++_map_mutation_sequence;
}

}  // namespace tf
