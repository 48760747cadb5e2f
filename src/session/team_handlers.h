#pragma once

// A player's team, block colour and menu state: ChangeTeam (77),
// NewPlayerConnection (15) sent again by a spectator who picks a team,
// SetColor (11) and ClientInMenu (110). change_team is the one way a joined
// player moves between the playable teams and the spectators; the team
// command and the automatic balance use it too. A spectator never sends
// ClientData, so its menu report is what admits it into the game stream.

#include <cstdint>
#include <string_view>

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
class HandlerRegistry;

namespace protocol {
struct ChangeTeam;
struct NewPlayerConnection;
struct SetColor;
struct ClientInMenu;
}  // namespace protocol

inline constexpr int SET_COLOR_PACKET_ID = 11;
inline constexpr int NEW_PLAYER_CONNECTION_PACKET_ID = 15;
inline constexpr int CHANGE_TEAM_PACKET_ID = 77;
inline constexpr int CLIENT_IN_MENU_PACKET_ID = 110;

inline constexpr double TEAM_CHANGE_COOLDOWN_SECONDS = 5.0;
inline constexpr double SET_COLOR_RELAY_INTERVAL_SECONDS = 0.1;
inline constexpr double SPECTATOR_REVEAL_RETRY_SECONDS = 0.05;
inline constexpr int SPECTATOR_REVEAL_MAX_ATTEMPTS = 2000;

// String ids of the client's own table, shown as a top-screen line.
inline constexpr std::string_view TEAM_SWITCH_NOT_ALLOWED = "TEAM_SWITCH_NOT_ALLOWED";
inline constexpr std::string_view TEAM_LOCKED = "TEAM_LOCKED";
inline constexpr std::string_view TEAM_SWITCH_WAIT = "TEAM_SWITCH_WAIT";
inline constexpr std::string_view TEAM_FULL = "TEAM_FULL";

// Moves the player under every team rule; false when refused (nothing
// changed). `explain` also answers refusals the retail menu never offers
// with a private line; `force` is the server's own balance move: no
// cooldown and no balance refusal, but the spectator rule and mode locks hold.
bool change_team(TumbleforgeServer& server, Player& player, int new_team, bool explain = false,
                 bool force = false);

// Whether the client shows that playable team as locked.
bool team_join_locked(TumbleforgeServer& server, int team);

// Reveals the world to a spectator and puts it in game; an incomplete reveal
// is retried every 0.05 seconds, at most 2000 times.
bool admit_spectator(TumbleforgeServer& server, Connection* connection, int attempt = 0);

// The player's block colour to every other client in game; never echoed to
// the sender, whose client applied it already.
void _relay_color(TumbleforgeServer& server, Player& player);

// A localised top-screen line by string id, to the player alone.
void _tell_player_localised(Player& player, std::string_view string_id);

// Whether the balance would send a joiner asking for that team elsewhere.
bool _switch_unbalances_teams(TumbleforgeServer& server, Player& player, int new_team);

void handle_change_team(TumbleforgeServer& server, Player& player, const protocol::ChangeTeam& packet);
void handle_spectator_rejoin(TumbleforgeServer& server, Player& player,
                             const protocol::NewPlayerConnection& packet);
void handle_set_color(TumbleforgeServer& server, Player& player, const protocol::SetColor& packet);
void handle_client_in_menu(TumbleforgeServer& server, Player& player, const protocol::ClientInMenu& packet);

void register_team_handlers(HandlerRegistry& registry);

}  // namespace tf
