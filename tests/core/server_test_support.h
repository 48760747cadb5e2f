/*
 * Ties a server, its clock and a recording mode together for tests that drive the server by hand.
 * The server owns the mode, and the fixture keeps a plain pointer to it for reading what was
 * recorded or making hooks fail.
 */
#pragma once

// A server object on a manual clock, built without opening the network, and
// a mode whose hooks the tests can watch or break.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/mode_event.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/config.h"

namespace tf::test {

class RecordingMode final : public BaseMode {
 public:
  explicit RecordingMode(TumbleforgeServer& server) : BaseMode(server, "test") {}

  std::vector<std::string> delivered;
  // Holds the server's loop count at each countdown query, so a test can tell on which ticks it
  // was asked.
  std::vector<long long> countdown_ticks;
  bool throw_on_tick = false;
  std::string throw_on_event;

  void on_tick(long long) override {
    if (throw_on_tick) throw std::runtime_error("mode tick broke");
  }
  bool deliver_event(const ModeEvent& event) override {
    // Recorded before the throw, so a failing event still shows up in the list.
    delivered.push_back(event.name);
    if (event.name == throw_on_event) throw std::runtime_error("hook broke");
    return true;
  }
  void on_player_leave(Player& player) override { delivered.push_back("on_player_leave:" + player.name); }
  std::optional<double> countdown_seconds_remaining(double) override {
    countdown_ticks.push_back(server.loop_count);
    return 30.0;
  }
};

struct ServerFixture {
  explicit ServerFixture(int tick_rate = 60) : server(make_config(tick_rate), clock) {
    auto recording = std::make_unique<RecordingMode>(server);
    // Taken before the move empties the unique_ptr; it is valid only while the server keeps this
    // mode.
    mode = recording.get();
    server.mode = std::move(recording);
    server.running = true;
  }

  static ServerConfig make_config(int tick_rate) {
    ServerConfig config;
    config.tick_rate = tick_rate;
    return config;
  }

  std::shared_ptr<Player> add_player(int id, const std::string& name, int team = 2) {
    auto player = std::make_shared<Player>(id, name, team);
    // emplace keeps an existing entry, so with an id already in use the returned player is not in
    // the table.
    server.players.emplace(id, player);
    return player;
  }

  ManualClock clock;  // before the server, which keeps a reference
  TumbleforgeServer server;
  RecordingMode* mode = nullptr;
};

}  // namespace tf::test
