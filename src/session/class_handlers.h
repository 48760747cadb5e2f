#pragma once

// SetClassLoadout (13) and ChangeClass (78). The client sends a class and its
// tools in two packets, in either order; both become one complete, checked
// ClassSelection staged as a whole for the next life, so a new class never
// inherits the old class's tools. A living player whose staged choice
// differs from the current life is killed to make way, at most once every
// 3 seconds, through the transition death that keeps a recent enemy's kill.

#include <optional>
#include <string_view>

#include "player/class_selection.h"

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

namespace protocol {
struct RuntimeSetClassLoadout;
struct ChangeClass;
}  // namespace protocol

inline constexpr int SET_CLASS_LOADOUT_PACKET_ID = 13;
inline constexpr int CHANGE_CLASS_PACKET_ID = 78;
inline constexpr double CLASS_CHANGE_DEATH_COOLDOWN_SECONDS = 3.0;
inline constexpr double TRANSITION_DEATH_CREDIT_WINDOW_SECONDS = 5.0;  // PLAYER_INTERACTION_EXPIRY_SECONDS
inline constexpr int _SYSTEM_SENDER_ID = 255;
inline constexpr std::string_view CLASS_CHANGE_COOLDOWN_NOTICE =
    "Your new class/loadout applies on your next respawn.";

// Whether the rules and the configured mode offer the class. The mode
// answers per player later, in its `allows_class_selection`.
bool is_class_selectable(const TumbleforgeServer& server, int class_id);
// The mode's allowed classes in order, then the classic soldier, then every
// class of the class table ascending: the first selectable one.
std::optional<int> fallback_class_id(const TumbleforgeServer& server);

// Ends a living player's life for a team or class change: a transition death
// (nothing counted, nobody credited) unless an enemy hit this life within the
// last 5 seconds; then that enemy gets an ordinary kill. Answers the
// credited attacker, or nullptr.
Player* end_life_for_transition(TumbleforgeServer& server, Player& player, int kill_type);

// One private system chat line, reliably, to the player alone.
void _tell_player(Player& player, std::string_view message);

void handle_set_class_loadout(TumbleforgeServer& server, Player& player,
                              const protocol::RuntimeSetClassLoadout& packet);
void handle_change_class(TumbleforgeServer& server, Player& player, const protocol::ChangeClass& packet);

// Ends the life for a class change unless the last one lies under 3 seconds
// back (then the player hears that the choice waits for the next respawn).
bool _end_life_for_class_change(TumbleforgeServer& server, Player& player);

void register_class_handlers(HandlerRegistry& registry);

}  // namespace tf
