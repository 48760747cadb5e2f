// The connection's side of a map or mode change: the peer, its ticket and
// mask key, the flight profile and the join password progress stay; the
// loader state goes, and the loader handshake runs again with strict map
// validation, so the retail client builds a new game scene without a socket
// disconnect.

#include <asio/awaitable.hpp>

#include <stdexcept>

#include "base/clock.h"
#include "core/map_journal.h"
#include "core/server.h"
#include "session/connection.h"

namespace tf {

void Connection::arm_scene_transition() {
  bump_epoch();
  in_menu = 0;
  scene_transition_armed = true;
  scene_transition_menu_seen = false;
}

void Connection::note_scene_transition_menu(int value) {
  if (value == 0 || !scene_transition_armed) return;
  scene_transition_menu_seen = true;
}

void Connection::reset_for_scene_reload() {
  if (player != nullptr) throw std::logic_error("scene reload requires the old Player to be detached");
  end_handshake();
  if (reserved_player_id) {
    server.reserved_player_ids.erase(*reserved_player_id);
    reserved_player_id.reset();
  }
  map_sent = false;
  state_sent = false;
  join_audio_sent = false;
  _joining = false;
  pending_selection = false;
  pending_class_id.reset();
  pending_loadout.clear();
  pending_prefabs.clear();
  pending_ugc_tools.clear();
  in_menu.reset();
  in_game = false;
  join_death_token.reset();
  _join_rebalanced = false;
  if (_spectator_admission_timer) {
    server.timers.cancel(*_spectator_admission_timer);
    _spectator_admission_timer.reset();
  }
  if (server.map_journal) server.map_journal->reset_connection(connection_id());
  known_player_lives.clear();
  known_player_deaths.clear();
  known_corpse_cleanups.clear();
  known_entity_ids.clear();
  _wu_observer_loop.reset();
  _wu_observer_sequenced = false;
  scene_transition_armed = false;
  scene_transition_menu_seen = false;
  // Back on the way in: the join deadline starts again.
  unjoined_since = server.clock.monotonic();
  server._arm_join_deadline(*this);
}

asio::awaitable<bool, asio::any_io_executor> Connection::reload_scene() {
  reset_for_scene_reload();
  co_return co_await send_connection_data(true);
}

}  // namespace tf
