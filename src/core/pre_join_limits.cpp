// Limits on connections that have not joined: a deadline for the session
// ticket, a deadline for the join itself and a share per client address. A
// peer that connects and then says nothing (or stops anywhere on its way
// in), or one address that keeps opening such connections, would otherwise
// hold the server's connection slots for good.

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "session/connection.h"
#include "session/password_gate.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

}  // namespace

bool TumbleforgeServer::_admit_pre_join(const std::string& client_key, const std::string& address) {
  const int share = std::max(1, config.max_pre_join_per_address);
  int waiting = 0;
  Connection* oldest_ticketless = nullptr;
  for (const auto& [peer, connection] : connections) {
    // One already on its way out no longer counts.
    if (connection->player != nullptr || connection->disconnect_reason) continue;
    if (connection->client_key != client_key) continue;
    ++waiting;
    if (!connection->ticket_received() &&
        (oldest_ticketless == nullptr || connection->connected_at < oldest_ticketless->connected_at)) {
      oldest_ticketless = connection.get();
    }
  }
  if (waiting < share) return true;
  ++pre_join_limit_drops;
  if (const auto told = pre_join_limit_log_.note(clock.monotonic(), PRE_JOIN_DROP_LOG_INTERVAL_SECONDS)) {
    const std::string dropped = oldest_ticketless != nullptr ? oldest_ticketless->address() : address;
    log().warning(
        "Address {} has {} connections that have not joined, its limit; dropped {} with reason {} ({} such "
        "drop(s) since the last line)",
        client_key, waiting, dropped, static_cast<int>(ERROR_FULL), *told);
  }
  if (oldest_ticketless == nullptr) return false;
  _drop_pre_join(*oldest_ticketless, ERROR_FULL);
  return true;
}

void TumbleforgeServer::_arm_ticket_deadline(Connection& connection) {
  const ConnectionRef ref = connection.ref();
  connection.ticket_deadline =
      timers.call_at(connection.connected_at + std::max(0.0, config.ticket_timeout_seconds),
                     [this, ref] { _expire_ticketless(ref); });
}

void TumbleforgeServer::_expire_ticketless(ConnectionRef ref) {
  Connection* connection = find_connection(ref);
  if (connection == nullptr || get_connection(connection->peer()) != connection) return;
  connection->ticket_deadline.reset();
  if (connection->ticket_received() || connection->player != nullptr || connection->disconnect_reason) return;
  ++ticket_timeouts;
  if (const auto told = ticket_timeout_log_.note(clock.monotonic(), PRE_JOIN_DROP_LOG_INTERVAL_SECONDS)) {
    log().info("Dropped {}: no session ticket within {:g} s, reason {} ({} such drop(s) since the last line)",
               connection->address(), config.ticket_timeout_seconds, static_cast<int>(ERROR_TIMEOUT), *told);
  }
  _drop_pre_join(*connection, ERROR_TIMEOUT);
}

double TumbleforgeServer::_join_due(const Connection& connection) {
  double from = connection.unjoined_since;
  const JoinPasswordSession& password = connection.join_password;
  if (password.asked_at) {
    if (!password.cleared) {
      // The challenge's own timer ends this stage first; this only backs it.
      from = std::max(from, *password.asked_at + gate_for(join_password_gate, config).timeout);
    } else if (password.last_attempt_at) {
      // The right answer was the last one given; the loading starts from it.
      from = std::max(from, *password.last_attempt_at);
    }
  }
  double due = from + JOIN_DEADLINE_SECONDS + connection.reload_allowance;
  // A reload stream still running may add up to its bound; its end settles it.
  if (connection.reload_stream_since) {
    due += std::max(0.0, std::min(JOIN_RELOAD_ALLOWANCE_SECONDS,
                                  JOIN_RELOAD_ALLOWANCE_TOTAL_SECONDS - connection.reload_allowance));
  }
  return due;
}

void TumbleforgeServer::_arm_join_deadline(Connection& connection) {
  if (connection.join_deadline) timers.cancel(*connection.join_deadline);
  const ConnectionRef ref = connection.ref();
  connection.join_deadline = timers.call_at(_join_due(connection), [this, ref] { _expire_unjoined(ref); });
}

void TumbleforgeServer::_expire_unjoined(ConnectionRef ref) {
  Connection* connection = find_connection(ref);
  if (connection == nullptr || get_connection(connection->peer()) != connection) return;
  connection->join_deadline.reset();
  if (connection->in_game || connection->disconnect_reason) return;
  // A password challenge moved the due time on (once per connection).
  if (clock.monotonic() < _join_due(*connection)) {
    _arm_join_deadline(*connection);
    return;
  }
  ++join_timeouts;
  if (const auto told = join_timeout_log_.note(clock.monotonic(), PRE_JOIN_DROP_LOG_INTERVAL_SECONDS)) {
    log().info("Dropped {}: not joined within {:g} s, reason {} ({} such drop(s) since the last line)",
               connection->address(), JOIN_DEADLINE_SECONDS, static_cast<int>(ERROR_TIMEOUT), *told);
  }
  // A player that never sent the frame that brings it into the game leaves
  // as any player does; a connection without one is simply let go.
  if (connection->player != nullptr) {
    connection->disconnect(ERROR_TIMEOUT);
    return;
  }
  _drop_pre_join(*connection, ERROR_TIMEOUT);
}

void TumbleforgeServer::_drop_pre_join(Connection& connection, int reason) {
  connection.end_handshake();
  connection.disconnect_reason = reason;
  if (_stopping) return;
  connection.link().drop(reason);
}

}  // namespace tf
