#pragma once

// Join codes and the account identity the community master gives for one.
// A client that joins through the community's account service puts a
// one-time code in the name field of its join request; the master turns it
// into a RenewalIdentity, whose ids are then bound onto the player.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tf {

class Player;

// The one client capability an identity can carry (account cosmetics).
inline constexpr std::string_view COSMETICS_CAPABILITY = "tumbleforge-cosmetics-v1";
inline constexpr std::string_view LEGACY_IDENTITY_TYPE = "legacy";

// "~" and 14 characters of ASCII letters, digits, "_" and "-".
bool is_join_code(std::string_view value);

// An account identity, built only from the master's player record.
struct RenewalIdentity {
  std::string public_id;      // "ply_..."
  std::string legacy_id;      // decimal digits
  std::string nickname;       // trimmed, not empty
  std::string account_type;   // "guest" or "registered"
  std::string identity_type;  // "guest", "steam" or "password"
  bool ranked_eligible = false;
  std::optional<std::string> steam_id;
  std::optional<int> assigned_team;              // 2 or 3
  std::vector<std::string> client_capabilities;  // empty or exactly COSMETICS_CAPABILITY

  // Throws JoinTicketRejected "master returned an invalid player identity"
  // for a record that breaks any rule.
  static RenewalIdentity from_payload(const nlohmann::json& record);
};

// Copies the identity onto the player; without one the player is a legacy
// player with no account fields.
void bind_player(Player& player, const RenewalIdentity* identity);

}  // namespace tf
