/*
 * Passes each service call on to the module that does the work with its arguments unchanged, so
 * the server's tick code needs only this small header; no state is kept here.
 */
#include "combat/combat_services.h"

#include "combat/anticheat_report.h"
#include "combat/combat_scores.h"
#include "combat/conduct.h"
#include "combat/profile_stats.h"

namespace tf {

void conduct_tick(TumbleforgeServer& server, double dt, double now) {
  conduct::tick(server, dt, now);
}
void anticheat_report_tick(TumbleforgeServer& server, double now) {
  anticheat_report_run(server, now);
}
void profile_stats_tick(Player& player, TumbleforgeServer& server, double dt) {
  profile_stats::tick(player, server, dt);
}
void round_scores_tick(Player& player, TumbleforgeServer& server, double dt) {
  combat_scores::round_tick(player, server, dt);
}

}  // namespace tf
