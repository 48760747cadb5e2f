#pragma once

// Combat and fair-play services the server drives every tick or second.

namespace tf {

class TumbleforgeServer;
class Player;

// Idle clocks and pending team-grief kicks, once per second.
void conduct_tick(TumbleforgeServer& server, double dt, double now);
// Tracks players once per second and writes flagged reports; never throws.
void anticheat_report_tick(TumbleforgeServer& server, double now);
// Connected, active and idle time and distance of one player's profile.
void profile_stats_tick(Player& player, TumbleforgeServer& server, double dt);
// Round awards for distance, air time and time on fire.
void round_scores_tick(Player& player, TumbleforgeServer& server, double dt);

}  // namespace tf
