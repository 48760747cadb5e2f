#pragma once

// What a player says and how a player votes: ChatMessage (49), a chat line
// for everybody or the team or, after a slash, a command; InitiateKickMessage
// (48), which opens or cancels a kick vote; GenericVoteMessage (47), one vote
// in the open ballot. Lines and commands are paced per player; a chat line
// only reaches clients in game that know the sender's current life.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct ChatMessage;
struct InitiateKickMessage;
struct GenericVoteMessage;
}  // namespace protocol

inline constexpr int GENERIC_VOTE_PACKET_ID = 47;
inline constexpr int INITIATE_KICK_PACKET_ID = 48;
inline constexpr int CHAT_MESSAGE_PACKET_ID = 49;

inline constexpr std::size_t CHAT_MAX_LENGTH = 200;  // MAX_CHAT_MESSAGE_LENGTH, in characters
inline constexpr double CHAT_BURST = 5.0;
inline constexpr double CHAT_REFILL_PER_SECOND = 1.0;
inline constexpr double COMMAND_BURST = 5.0;
inline constexpr double COMMAND_REFILL_PER_SECOND = 1.0;
inline constexpr double COMMAND_NOTICE_INTERVAL_SECONDS = 5.0;
inline constexpr std::string_view _LOCAL_UGC_TITLE_COMMAND = "/__local_ugc_title";
inline constexpr std::string_view COMMAND_RATE_NOTICE = "You're sending commands too fast; slow down.";

void handle_chat(TumbleforgeServer& server, Player& player, const protocol::ChatMessage& packet);
void handle_initiate_kick(TumbleforgeServer& server, Player& player,
                          const protocol::InitiateKickMessage& packet);
void handle_generic_vote(TumbleforgeServer& server, Player& player,
                         const protocol::GenericVoteMessage& packet);

// Delivers an encoded ChatMessage of `sender` to every client in game that
// knows the sender (for team chat, only the sender's team); the sender always
// gets its own line back.
void _relay_chat(TumbleforgeServer& server, Player& sender, std::span<const std::uint8_t> data,
                 bool team_only);

// The pacing buckets; `now` is monotonic seconds.
bool _chat_allowed(Player& player, double now);
bool _command_allowed(TumbleforgeServer& server, Player& player, double now);
// True when the line was the private title command (then it is swallowed).
bool _consume_local_ugc_title(TumbleforgeServer& server, Player& player, std::string_view message);

void register_chat_handlers(HandlerRegistry& registry);

}  // namespace tf
