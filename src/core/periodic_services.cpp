#include "base/clock.h"
#include "base/log.h"
#include "bots/runtime/bot_services.h"
#include "combat/combat_services.h"
#include "core/server.h"
#include "discovery/discovery_services.h"
#include "player/player_services.h"
#include "runtime/console_relay.h"
#include "session/round_lifecycle.h"

namespace tf {
namespace {

template <class Service>
void isolated(std::string_view failure_text, Service&& service) {
  try {
    service();
  } catch (const std::exception& error) {
    get_logger("Tumbleforge").error("{}\n{}", failure_text, error.what());
  } catch (...) {
    get_logger("Tumbleforge").error("{}", failure_text);
  }
}

}  // namespace

// The services run right before the respawns, so a dead player whom the
// balancer moves respawns on the new side in the same tick.
void TumbleforgeServer::_process_respawns() {
  if (debug_parity) isolated("debug parity poll failed", [&] { debug_parity->poll(); });
  _run_periodic_services();
  round_lifecycle->process_respawns();
}

void TumbleforgeServer::_run_periodic_services() {
  if (loop_count % std::max(1, tick_rate) != 0) return;
  const double now = clock.monotonic();
  isolated("team balance tick failed", [&] { team_balance->tick(now); });
  isolated("bot skill balance update failed", [&] { bot_skill_balance->update(now); });
  isolated("anticheat report tick failed", [&] { anticheat_report_tick(*this, now); });
  // A relay of plugin commands that ended is reaped here, not at the next command: that may never come.
  isolated("console relay look failed", [] { look_after_console_relay(); });
}

void TumbleforgeServer::respawn_player(Player& player) {
  round_lifecycle->respawn_player(player);
}

void TumbleforgeServer::reset_round_runtime() {
  round_lifecycle->reset_round_runtime();
}

}  // namespace tf
