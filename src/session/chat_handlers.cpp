/*
 * Turns client text into relayed lines or commands, and vote packets into calls on the server's
 * vote manager. A chat packet is tried first as the title command, then as a slash command, and
 * then has to pass the mute, cutting, blank and pacing steps before it is rebuilt and relayed.
 * Chat and commands draw on separate token buckets kept on the player, so using up one leaves the
 * other untouched.
 */
#include "session/chat_handlers.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "admin/admin_services.h"
#include "admin/commands.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "combat/anticheat.h"
#include "combat/conduct.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/class_handlers.h"
#include "session/connection.h"
#include "session/handler_registry.h"
#include "session/roster_ledger.h"

namespace tf {
namespace {

constexpr std::string_view CHAT_WHITESPACE = " \t\n\r\f\v";

// First use fills the bucket; then it refills at `refill` per second up to
// `burst`. One token per line.
bool take_chat_token(std::optional<PacketRateBucket>& bucket, double now, double burst, double refill) {
  // With a burst of 5 and a refill of 1, five lines at once leave 0 tokens. A sixth after 0.4 s
  // finds 0.4 and is refused, but that fraction is stored with the new time, so another 0.6 s
  // later a line passes.
  double tokens = burst;
  if (bucket) {
    // The clamp keeps a `now` earlier than `last` from taking tokens away.
    const double elapsed = std::max(0.0, now - bucket->last);
    tokens = std::min(burst, bucket->tokens + elapsed * refill);
  }
  const bool allowed = tokens >= 1.0;
  if (allowed) tokens -= 1.0;
  bucket = PacketRateBucket{tokens, now, 0.0};
  return allowed;
}

bool blank_text(std::string_view text) {
  return text.find_first_not_of(CHAT_WHITESPACE) == std::string_view::npos;
}

}  // namespace

bool _chat_allowed(Player& player, double now) {
  return take_chat_token(player._chat_bucket, now, CHAT_BURST, CHAT_REFILL_PER_SECOND);
}

bool _command_allowed(TumbleforgeServer& server, Player& player, double now) {
  // Admins return before the bucket is touched, so their commands are neither paced nor reported.
  if (player.admin) return true;
  if (take_chat_token(player._command_bucket, now, COMMAND_BURST, COMMAND_REFILL_PER_SECOND)) return true;
  anticheat::report(&server, &player, "command_rate_limited");
  // Every refusal is reported, but the player is told at most once per interval, so a flood of
  // commands does not cause a flood of notices.
  if (!player._command_notice_at || now - *player._command_notice_at >= COMMAND_NOTICE_INTERVAL_SECONDS) {
    player._command_notice_at = now;
    _tell_player(player, COMMAND_RATE_NOTICE);
  }
  return false;
}

bool _consume_local_ugc_title(TumbleforgeServer& server, Player& player, std::string_view message) {
  if (!message.starts_with(_LOCAL_UGC_TITLE_COMMAND)) return false;
  std::string_view rest = message.substr(_LOCAL_UGC_TITLE_COMMAND.size());
  // The command word must end here or be followed by a space; with other text attached the line is
  // treated as an ordinary slash command.
  if (!rest.empty() && rest.front() != ' ') return false;
  // From here on the line is swallowed even when it has no effect, so a title command from a
  // player who is not the host reaches neither the command parser nor the chat.
  if (!server.config.ugc_runtime) return true;
  if (server.mode == nullptr || !server.mode->is_host(player)) return true;
  // Only the separating space is removed; further spaces belong to the title, and the bare command
  // passes an empty one.
  if (!rest.empty()) rest.remove_prefix(1);
  // The title is client text: the mode never sees more of it than a chat line.
  server.mode->set_ugc_title(player, cut_code_points(rest, CHAT_MAX_LENGTH));
  return true;
}

void _relay_chat(TumbleforgeServer& server, Player& sender, std::span<const std::uint8_t> data,
                 bool team_only) {
  if (server._stopping) return;
  for (const auto& [peer, connection] : server.connections) {
    Player* recipient = connection->player;
    if (!connection->in_game || recipient == nullptr) continue;
    if (team_only && recipient->team != sender.team) continue;
    // A client never told about the sender's current life could not resolve its id.
    if (recipient != &sender && !knows_player(*connection, sender.id)) continue;
    connection->send(data, true);
  }
}

void handle_chat(TumbleforgeServer& server, Player& player, const protocol::ChatMessage& packet) {
  const std::string_view message = packet.value;
  // The title command also begins with a slash, so it has to be tried before the command branch.
  if (_consume_local_ugc_title(server, player, message)) return;
  const double now = server.clock.monotonic();
  if (message.starts_with('/')) {
    if (!_command_allowed(server, player, now)) return;
    handle_command(server, player, message.substr(1));
    return;
  }
  // Muting silences chat only, since commands have already returned above.
  if (player.muted) return;
  // The cut comes before the blank test, so 200 spaces followed by a word count as blank. Such a
  // line is dropped before pacing and costs no token.
  const std::string_view kept = cut_code_points(message, CHAT_MAX_LENGTH);
  if (blank_text(kept)) return;
  if (!_chat_allowed(player, now)) return;
  conduct::note_activity(player);

  // The outgoing line is built afresh with the sender's own id, and any type but team becomes
  // CHAT_ALL, so a client cannot have a line relayed as a system message.
  const bool team_only = packet.chat_type == CHAT_TEAM;
  protocol::ChatMessage line;
  line.player_id = static_cast<std::uint8_t>(player.id);
  line.chat_type = static_cast<std::uint8_t>(team_only ? CHAT_TEAM : CHAT_ALL);
  line.value = std::string(kept);
  _relay_chat(server, player, line.generate(), team_only);
}

void handle_initiate_kick(TumbleforgeServer& server, Player& player,
                          const protocol::InitiateKickMessage& packet) {
  VoteManager& votes = *server.vote_manager;
  // Cancelling needs no target and is handled before the lookup. It works only for the player who
  // started the vote, and only while that vote is a kick.
  if (packet.reason == KICK_CANCEL) {
    if (votes.kind == "kick" && votes.starter_id == player.id) votes.cancel(true);
    return;
  }
  auto target = server.players.find(packet.target_id);
  // The id comes from the client, so it may match no entry or an entry without a player.
  if (target == server.players.end() || !target->second) return;
  votes.start_kick(player, *target->second, packet.reason, server.clock.wall());
}

void handle_generic_vote(TumbleforgeServer& server, Player& player,
                         const protocol::GenericVoteMessage& packet) {
  // Only the first candidate is used, and the empty test is what makes `front()` valid.
  if (packet.message_type != VOTE_CAST || packet.candidates.empty()) return;
  server.vote_manager->cast_wire_candidate(player, packet.candidates.front().name);
}

void register_chat_handlers(HandlerRegistry& registry) {
  register_handler<protocol::ChatMessage>(CHAT_MESSAGE_PACKET_ID, handle_chat, registry);
  register_handler<protocol::InitiateKickMessage>(INITIATE_KICK_PACKET_ID, handle_initiate_kick, registry);
  register_handler<protocol::GenericVoteMessage>(GENERIC_VOTE_PACKET_ID, handle_generic_vote, registry);
}

}  // namespace tf
