#pragma once

// The command families and the admin identity rules they share with the
// join path.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/commands.h"

namespace tf {

class Player;
class TumbleforgeServer;

inline constexpr double ADMIN_LOGIN_BAN_SECONDS = 600.0;
inline constexpr double ADMIN_LOGIN_FAILURE_WINDOW_SECONDS = 600.0;
inline constexpr std::size_t REVIEW_TOP = 5;            // suspects in the /acreport overview
inline constexpr std::size_t REVIEW_LINE_LENGTH = 110;  // characters per review reply line

// The verified account identity of a player who joined with a community
// ticket; its ids are bound onto the player.
struct AdminJoinIdentity {
  std::string public_id;
  std::string legacy_id;
  std::string steam_id;
};

// "steam:<SteamID64>" and "jopplay:<account id>" keys of a player; a typed
// name never yields one.
std::set<std::string> player_admin_identities(TumbleforgeServer& server, Player& player,
                                              const AdminJoinIdentity* identity = nullptr);
// Makes the player an admin when one of its keys is configured in
// [admin] auto_admin; true when it did.
bool grant_auto_admin(TumbleforgeServer& server, Player& player, const AdminJoinIdentity* identity = nullptr);

// The key failed credentials are counted under: "ip:" and the client key,
// else "player:" and the id.
std::string admin_login_key(TumbleforgeServer& server, Player& player);
// Whether an offered secret matches, in a time that says nothing about how
// much of it matched.
bool credential_matches(std::string_view attempt, std::string_view secret);
// Whether a client key's host is a loopback address (or "localhost").
bool is_loopback_host(std::string_view host);

// The texts of the review commands cut into lines of at most `width`
// characters at the last space.
std::vector<std::string> wrap_review_lines(std::string_view text, std::size_t width = REVIEW_LINE_LENGTH);

struct SuspicionReport;
// The /acreport overview of a set of reports (highest score first).
std::vector<std::string> acreport_overview_lines(const std::vector<SuspicionReport>& reports);

void register_admin_commands(CommandRegistry& registry);
void register_player_commands(CommandRegistry& registry);
void register_review_commands(CommandRegistry& registry);

}  // namespace tf
