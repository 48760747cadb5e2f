// The two loops that run side by side on the gameplay thread once the server
// has started: the network loop services ENet about once per millisecond;
// the game loop runs the fixed steps. Both sleep in a timer between passes.

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <optional>

#include "core/network_thread.h"
#include "core/server.h"
#include "core/tick_scheduler.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// The gameplay side of the network loop only waits: the network thread
// posts every delivery to this event loop, and stop() ends the thread. This
// keeps the loop's place among the two that start() runs side by side.
constexpr auto NETWORK_LOOP_CHECK = 20ms;

asio::awaitable<void> network_loop(TumbleforgeServer& server) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (server.running && server.host != nullptr) {
    timer.expires_after(NETWORK_LOOP_CHECK);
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
  runtime.close_report();
}

struct LoopsState {
  int remaining = 2;
  std::exception_ptr error;
  std::function<void(std::exception_ptr)> done;
};

}  // namespace

void TumbleforgeServer::spawn_loops(asio::io_context& io, std::function<void(std::exception_ptr)> done) {
  io_ = &io;
  start_network_thread(io);
  auto state = std::make_shared<LoopsState>();
  state->done = std::move(done);
  auto finished = [state](std::exception_ptr error) {
    if (error && !state->error) state->error = error;
    if (--state->remaining == 0 && state->done) state->done(state->error);
  };
  asio::co_spawn(io, network_loop(*this), finished);
  asio::co_spawn(io, game_loop(*this), finished);
}

// Deliveries of the network thread run on the gameplay thread's event loop;
// commands the gameplay thread queues during one handler leave together
// right after it.
void TumbleforgeServer::start_network_thread(asio::io_context& io) {
  if (network_ == nullptr || network_->threaded()) return;
  network_->set_batch_started([this, &io] { asio::post(io, [this] { flush_network(); }); });
  network_->start([this, &io] { asio::post(io, [this] { _handle_network_events(); }); });
}

void TumbleforgeServer::flush_network() {
  if (network_ != nullptr) network_->publish();
}

}  // namespace tf
