#pragma once

// Chat, localised lines, votes and help texts.
// Each packet is declared once: its fields with their wire kinds in a field
// list, and its row (name, id, direction, fields) in this family's table.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet_records.h"
#include "protocol/wire_kinds.h"

namespace tf::protocol {

// HelpMessage (34). The ids are the client's string-table keys
// ("TUTORIAL_INTRO"), so they travel as texts.
#define TF_HELP_MESSAGE_FIELDS(F) \
  F(f32, delay)                   \
  F(list8<wire::text>, message_ids)

// GenericVoteMessage (47).
#define TF_GENERIC_VOTE_MESSAGE_FIELDS(F)           \
  F(u8, message_type)                               \
  F(u8, player_id)                                  \
  F(text, title)                                    \
  F(text, description)                              \
  F(list8<wire::record<VoteCandidate>>, candidates) \
  F(flag, allow_revote)                             \
  F(flag, can_vote)

// InitiateKickMessage (48).
#define TF_INITIATE_KICK_MESSAGE_FIELDS(F) \
  F(u8, reason)                            \
  F(u8, target_id)

// ChatMessage (49).
#define TF_CHAT_MESSAGE_FIELDS(F) \
  F(u8, player_id)                \
  F(u8, chat_type)                \
  F(text, value)

// LocalisedMessage (50).
// The sender keeps parameters to 16.
#define TF_LOCALISED_MESSAGE_FIELDS(F) \
  F(u8, chat_type)                     \
  F(flag, localise_parameters)         \
  F(text, string_id)                   \
  F(list8<wire::text>, parameters)     \
  F(flag, override_previous_message)

// ShowTextMessage (73).
// duration is in seconds.
#define TF_SHOW_TEXT_MESSAGE_FIELDS(F) \
  F(u8, message_id)                    \
  F(f32, duration)

#define TF_CHAT_PACKETS(FIELD_PACKET, HAND_PACKET)                           \
  FIELD_PACKET(HelpMessage, 34, out, TF_HELP_MESSAGE_FIELDS)                 \
  FIELD_PACKET(GenericVoteMessage, 47, both, TF_GENERIC_VOTE_MESSAGE_FIELDS) \
  FIELD_PACKET(InitiateKickMessage, 48, in, TF_INITIATE_KICK_MESSAGE_FIELDS) \
  FIELD_PACKET(ChatMessage, 49, both, TF_CHAT_MESSAGE_FIELDS)                \
  FIELD_PACKET(LocalisedMessage, 50, out, TF_LOCALISED_MESSAGE_FIELDS)       \
  FIELD_PACKET(ShowTextMessage, 73, out, TF_SHOW_TEXT_MESSAGE_FIELDS)

TF_CHAT_PACKETS(TF_DECLARE_FIELD_PACKET, TF_DECLARE_HAND_PACKET)

}  // namespace tf::protocol
