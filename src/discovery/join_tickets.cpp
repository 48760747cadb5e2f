/*
 * Recognises join codes by their shape, turns the master's player record into a checked identity
 * and copies that identity onto a player. Reading is lenient about JSON types, since members are
 * first turned into text, but the required members must then pass strict rules or the record is
 * rejected. Optional members with unusable values are mostly ignored instead. Binding overwrites
 * the player's account fields, which the cosmetics code reads later.
 */
#include "discovery/join_tickets.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "discovery/community_master.h"
#include "player/player.h"
#include "runtime/config_validators.h"

namespace tf {
namespace {

// The member as text, with a missing, null, false, zero or empty member
// giving empty text; true is "True", a number its decimal form.
std::string identity_member_text(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return {};
  const nlohmann::json& value = *found;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_number_integer()) {
    // Unsigned values are read as unsigned so that ids above the signed 64-bit range keep their
    // digits. A legacy_id sent as the number 12345 becomes "12345" and passes, while -5 becomes
    // "-5" and fails the digit check.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      return number == 0 ? "" : std::to_string(number);
    }
    const auto number = value.get<std::int64_t>();
    return number == 0 ? "" : std::to_string(number);
  }
  if (value.is_number_float()) return value.get<double>() == 0.0 ? "" : value.dump();
  if (value.is_null() || value.empty()) return {};
  return value.dump();
}

// Judges by type, so any text that is not empty counts as true, even "false" or "0".
bool identity_truth(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

bool identity_all_digits(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_join_code(std::string_view value) {
  // The length is tested first, so front() is not called on an empty view.
  if (value.size() != 15 || value.front() != '~') return false;
  return std::all_of(value.begin() + 1, value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

RenewalIdentity RenewalIdentity::from_payload(const nlohmann::json& record) {
  if (!record.is_object()) throw JoinTicketRejected("master returned an invalid player identity");
  RenewalIdentity identity;
  identity.public_id = identity_member_text(record, "public_id");
  identity.legacy_id = identity_member_text(record, "legacy_id");
  // Trimmed before the check below, so a nickname of blanks is rejected as empty.
  identity.nickname = trim_ascii_space(identity_member_text(record, "nickname"));
  identity.account_type = identity_member_text(record, "account_type");
  identity.identity_type = identity_member_text(record, "identity_type");
  const bool valid = identity.public_id.starts_with("ply_") && identity_all_digits(identity.legacy_id) &&
                     !identity.nickname.empty() &&
                     (identity.account_type == "guest" || identity.account_type == "registered") &&
                     (identity.identity_type == "guest" || identity.identity_type == "steam" ||
                      identity.identity_type == "password");
  if (!valid) throw JoinTicketRejected("master returned an invalid player identity");

  if (const auto ranked = record.find("ranked_eligible"); ranked != record.end())
    identity.ranked_eligible = identity_truth(*ranked);
  // A missing or null steam_id stays unset. A number is kept as its JSON text, and false becomes
  // "False" here rather than empty text.
  if (const auto steam = record.find("steam_id"); steam != record.end() && !steam->is_null()) {
    if (steam->is_string()) {
      identity.steam_id = steam->get<std::string>();
    } else if (steam->is_boolean()) {
      identity.steam_id = steam->get<bool>() ? "True" : "False";
    } else {
      identity.steam_id = steam->dump();
    }
  }
  if (const auto team = record.find("assigned_team");
      team != record.end() && team->is_number_integer() && !team->is_boolean()) {
    const auto value = team->get<std::int64_t>();
    // Any other number leaves the team unset, as does 2.0, which JSON holds as a float and not an
    // integer.
    if (value == 2 || value == 3) identity.assigned_team = static_cast<int>(value);
  }
  if (const auto capabilities = record.find("client_capabilities");
      capabilities != record.end() && capabilities->is_array()) {
    for (const nlohmann::json& entry : *capabilities) {
      // Only the one known capability is taken over, and once at most, so other text in the list
      // does not reach the player.
      if (entry.is_string() && entry.get<std::string>() == COSMETICS_CAPABILITY) {
        identity.client_capabilities = {std::string(COSMETICS_CAPABILITY)};
        break;
      }
    }
  }
  return identity;
}

// Both branches write the same six fields, so nothing from an earlier identity remains on a player
// who is bound again. The account type, steam_id and assigned_team are not copied. A field added
// to one branch needs its counterpart in the other.
void bind_player(Player& player, const RenewalIdentity* identity) {
  if (identity == nullptr) {
    player.client_capabilities.clear();
    player.account_public_id.reset();
    player.account_legacy_id.reset();
    player.account_nickname.reset();
    player.identity_type = std::string(LEGACY_IDENTITY_TYPE);
    player.ranked_eligible = false;
    return;
  }
  player.client_capabilities = identity->client_capabilities;
  player.account_public_id = identity->public_id;
  player.account_legacy_id = identity->legacy_id;
  player.account_nickname = identity->nickname;
  player.identity_type = identity->identity_type;
  player.ranked_eligible = identity->ranked_eligible;
}

}  // namespace tf
