// The two loops that run side by side on the gameplay thread once the server
// has started: the network loop services ENet about once per millisecond;
// the game loop runs the fixed steps. Both sleep in a timer between passes.

#include <enet/enet.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>

#include "core/server.h"
#include "core/tick_scheduler.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

using namespace asio::experimental::awaitable_operators;

// Without a peer there is nothing to resend, ping or time out, so an idle
// server sleeps until a datagram arrives on the game port (a connect or a
// query), checking at least this often. This keeps its CPU use near zero.
constexpr auto IDLE_NETWORK_WAIT = 50ms;

bool has_peers(const ENetHost* host) {
  for (size_t i = 0; i < host->peerCount; ++i) {
    if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return true;
  }
  return false;
}

asio::awaitable<void> network_loop(TumbleforgeServer& server) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A duplicate of the host's socket, only watched for readability: ENet
  // keeps reading from its own descriptor and may close it at stop.
  std::optional<asio::posix::stream_descriptor> socket_watch;
  if (server.host != nullptr) {
    if (const int fd = ::dup(server.host->socket); fd >= 0) socket_watch.emplace(executor, fd);
  }
  while (server.running && server.host != nullptr) {
    const int handled = server._net_update();
    const bool idle = handled == 0 && server.host != nullptr && !has_peers(server.host);
    if (idle && socket_watch) {
      timer.expires_after(IDLE_NETWORK_WAIT);
      asio::error_code readable_error;
      asio::error_code timer_error;
      co_await (socket_watch->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, readable_error)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
      continue;
    }
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The wait until the next step is due, at least 1 ms.
std::chrono::microseconds until_next_step(const TumbleforgeServer& server, const SimulationRuntime& runtime) {
  const double seconds = std::max(0.001, server.tick_interval - runtime.accumulator());
  return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Backlog left after MAX_CATCH_UP_STEPS stays for the next pass; the loop
// gives the event loop up after every step so the network loop runs between
// steps, never inside one.
asio::awaitable<void> game_loop(TumbleforgeServer& server) {
  SimulationRuntime& runtime = *server.simulation_runtime;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  runtime.begin();
  while (server.running) {
    runtime.accumulate();
    for (int steps = 0; server.running && runtime.step_due() && steps < SimulationRuntime::MAX_CATCH_UP_STEPS;
         ++steps) {
      runtime.advance();
      co_await asio::post(executor, asio::use_awaitable);
    }
    timer.expires_after(until_next_step(server, runtime));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

struct LoopsState {
  int remaining = 2;
  std::exception_ptr error;
  std::function<void(std::exception_ptr)> done;
};

}  // namespace

void TumbleforgeServer::spawn_loops(asio::io_context& io, std::function<void(std::exception_ptr)> done) {
  io_ = &io;
  auto state = std::make_shared<LoopsState>();
  state->done = std::move(done);
  auto finished = [state](std::exception_ptr error) {
    if (error && !state->error) state->error = error;
    if (--state->remaining == 0 && state->done) state->done(state->error);
  };
  asio::co_spawn(io, network_loop(*this), finished);
  asio::co_spawn(io, game_loop(*this), finished);
}

}  // namespace tf
