// The connection's side of a map or mode change: the peer, its ticket and
// mask key, the flight profile and the join password progress stay; the
// loader state goes, and the loader handshake runs again with strict map
// validation, so the retail client builds a new game scene without a socket
// disconnect.

#include <asio/awaitable.hpp>

#include <algorithm>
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
  release_reserved_player_id();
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
  // A client that answered its join deadline by getting into the game starts
  // its way in again. One still on its way in keeps the deadline it has:
  // with a new one at every map change it could wait in its team menu, on a
  // slot, for as long as the maps keep changing.
  if (join_deadline || gone_) return;
  unjoined_since = server.clock.monotonic();
  join_restarted_deadline = false;
  reload_allowance = 0.0;
  server._arm_join_deadline(*this);
}

asio::awaitable<bool, asio::any_io_executor> Connection::reload_scene() {
  // A client that has left, or is being let go, is not brought back.
  if (leaving()) co_return false;
  const bool on_its_way_in = join_deadline.has_value();
  reset_for_scene_reload();
  if (!on_its_way_in) co_return co_await send_connection_data(true);
  // The new map stream is no time in the team menu: what it takes goes on
  // top of the deadline, within bounds (_join_due counts the most it may add
  // while it runs).
  reload_stream_since = server.clock.monotonic();
  bool sent = false;
  try {
    sent = co_await send_connection_data(true);
  } catch (...) {
    settle_reload_allowance();
    throw;
  }
  settle_reload_allowance();
  co_return sent;
}

void Connection::settle_reload_allowance() {
  if (!reload_stream_since) return;
  const double took = std::max(0.0, server.clock.monotonic() - *reload_stream_since);
  reload_stream_since.reset();
  reload_allowance =
      std::min(TumbleforgeServer::JOIN_RELOAD_ALLOWANCE_TOTAL_SECONDS,
               reload_allowance + std::min(took, TumbleforgeServer::JOIN_RELOAD_ALLOWANCE_SECONDS));
  // A client dropped meanwhile has no deadline left.
  if (join_deadline) server._arm_join_deadline(*this);
}

}  // namespace tf
