#include "modes/base_mode.h"

namespace tf {

BaseMode::BaseMode(TumbleforgeServer& owner, std::string mode_name) : server(owner), name(std::move(mode_name)) {}
BaseMode::~BaseMode() = default;

void BaseMode::on_mode_start() {
  started = true;
  ended = false;
  retiring = false;
  elapsed_time = 0.0;
  _timeout_events_remaining.reset();
}

void BaseMode::on_tick(long long) {}
void BaseMode::on_player_leave(Player&) {}
void BaseMode::cancel_end_sequence() {}

void BaseMode::deactivate() {
  retiring = true;
  cancel_end_sequence();
  started = false;
  ended = true;
}

bool BaseMode::deliver_event(const ModeEvent&) { return false; }
std::optional<double> BaseMode::countdown_seconds_remaining(double) { return std::nullopt; }

}  // namespace tf
