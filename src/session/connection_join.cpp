#include "session/connection.h"

// The join steps that follow the session ticket: the password gate, whose
// challenge runs on this connection, and the start of the loader handshake
// (loader_handshake.cpp) as a task of the server's event loop.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "admin/ban_list.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "protocol/packets.h"

namespace tf {
namespace {

Logger& log() {
  static Logger& logger = get_logger("session.connection");
  return logger;
}

// How often a waiting timer looks whether it is still wanted, so that no
// task outlives its connection or the server's stop by more than this.
constexpr auto TIMER_SLICE = std::chrono::milliseconds(250);

// The challenge's view of its connection.
class ConnectionChallengeLink final : public PasswordChallengeLink {
 public:
  explicit ConnectionChallengeLink(Connection& connection) : connection_(connection) {}
  std::string address() const override { return connection_.address(); }
  std::optional<std::string> relay_identity() const override {
    std::string key = address_host(&connection_.link(), &connection_.server);
    if (!key.starts_with("steam:")) return std::nullopt;
    return key;
  }
  void send_password_needed() override { connection_.send(protocol::PasswordNeeded{}.generate(), true); }
  void start_timer(double seconds) override { connection_._arm_join_password_timer(seconds); }
  void cancel_timer() override { connection_._cancel_join_password_timer(); }
  void disconnect(int reason) override { connection_.disconnect(reason); }
  void run_loader_handshake() override { connection_.start_loader_handshake(); }

 private:
  Connection& connection_;
};

// The connection as its server holds it, so a task keeps it alive; a
// connection the server does not hold (tests) is borrowed.
std::shared_ptr<Connection> shared_connection(Connection& connection) {
  for (const auto& [peer, held] : connection.server.connections) {
    if (held.get() == &connection) return held;
  }
  return std::shared_ptr<Connection>(std::shared_ptr<Connection>{}, &connection);
}

bool still_served(const Connection& connection) {
  return !connection.server._stopping && connection.server.find_connection(connection.ref()) == &connection;
}

asio::awaitable<void> run_handshake(std::shared_ptr<Connection> connection) {
  try {
    co_await connection->send_connection_data();
  } catch (const std::exception& error) {
    log().error("Loader handshake for {} failed: {}", connection->address(), error.what());
  }
}

}  // namespace

struct Connection::JoinTimers {
  std::uint64_t generation = 0;  // a newer arming or a cancel retires older timers
  bool armed = false;
};

bool Connection::_join_password_cleared() {
  ConnectionChallengeLink link(*this);
  return JoinPasswordChallenge(gate_for(server.join_password_gate, server.config), join_password, link)
      .cleared();
}

void Connection::_cancel_join_password_timer() {
  if (!join_timers_) return;
  ++join_timers_->generation;
  join_timers_->armed = false;
}

void Connection::_arm_join_password_timer(double seconds) {
  if (!join_timers_) join_timers_ = std::make_shared<JoinTimers>();
  const std::uint64_t generation = ++join_timers_->generation;
  join_timers_->armed = true;
  asio::io_context* io = server.io_context();
  if (io == nullptr) return;
  auto task = [](std::shared_ptr<Connection> self, std::shared_ptr<JoinTimers> timers, std::uint64_t mine,
                 double wait) -> asio::awaitable<void> {
    // The deadline is on the server's clock; the timer only paces the checks.
    const double deadline = self->server.clock.monotonic() + wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (timers->generation != mine || !still_served(*self)) co_return;
      const double left = deadline - self->server.clock.monotonic();
      if (!(left > 0.0)) break;
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(
          TIMER_SLICE,
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left))));
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    timers->armed = false;
    ConnectionChallengeLink link(*self);
    JoinPasswordChallenge(gate_for(self->server.join_password_gate, self->server.config), self->join_password,
                          link)
        .timed_out();
  };
  asio::co_spawn(*io, task(shared_connection(*this), join_timers_, generation, seconds), asio::detached);
}

void Connection::start_loader_handshake() {
  asio::io_context* io = server.io_context();
  if (io == nullptr) {
    log().debug("No event loop to run the loader handshake for {}", address());
    return;
  }
  asio::co_spawn(*io, run_handshake(shared_connection(*this)), asio::detached);
}

void Connection::continue_join() {
  ConnectionChallengeLink link(*this);
  JoinPasswordChallenge(gate_for(server.join_password_gate, server.config), join_password, link)
      .continue_join(server.clock.monotonic());
}

void Connection::on_password_packet(std::span<const std::uint8_t> packet) {
  ConnectionChallengeLink link(*this);
  JoinPasswordChallenge(gate_for(server.join_password_gate, server.config), join_password, link)
      .on_answer(packet, server.clock.monotonic());
}

void Connection::on_client_in_menu_pre_join() {}

}  // namespace tf
