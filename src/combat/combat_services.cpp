#include "combat/combat_services.h"

#include "combat/conduct.h"

namespace tf {

void conduct_tick(TumbleforgeServer& server, double dt, double now) { conduct::tick(server, dt, now); }
void anticheat_report_tick(TumbleforgeServer&, double) {}
void profile_stats_tick(Player&, TumbleforgeServer&, double) {}
void round_scores_tick(Player&, TumbleforgeServer&, double) {}

}  // namespace tf
