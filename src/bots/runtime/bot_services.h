#pragma once

// The bot runtime as the server core sees it. Placeholders until the bot
// runtime lands: the director adds no bots.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class TumbleforgeServer;
class Player;

class BotSkillBalancer {
 public:
  explicit BotSkillBalancer(TumbleforgeServer& server) : server_(server) {}
  void update(double now);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class BotStimulusBus {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 512;
  explicit BotStimulusBus(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity < 32 ? 32 : capacity) {}
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
};

// The worker health that /bots status shows; the worker host's own record
// takes its place with the bot runtime (same field names).
struct PlaceholderWorkerStatus {
  bool running = false;
  std::optional<int> process_id;
  int stalled_restarts = 0;
  double intent_silence_seconds = 0.0;
  int queued_frames = 0;
  int queued_intents = 0;
  int pending_terrain_cells = 0;
  int planned_recycles = 0;
  int crash_restarts = 0;
};

// One diagnostic row of /bots debug.
struct BotDebugRow {
  int id = 0;
  std::string name;
  std::string action = "idle";
  std::string affordance = "walk";
  std::optional<std::string> goal;
  std::string path;
  std::string role = "idle";
};

// The team argument of add_bot that leaves the choice to the director.
inline constexpr int BOT_TEAM_ANY = -1;

class BotDirector {
 public:
  explicit BotDirector(TumbleforgeServer& server) : server_(server) {}
  virtual ~BotDirector() = default;
  // Starts the worker and adds bots (without a count: the configured population).
  void start(std::optional<int> initial_count = std::nullopt);
  void close();
  void update(double dt);
  // Commits at most `limit` queued bot actions; answers how many.
  int drain_actions(int limit);
  void observe_player_physics(Player& player, double now);
  // Retires one bot so a human can have its slot; true when one was retired.
  bool make_room_for_human() { return false; }
  // Match phases and same-map restarts; placeholders until the bot runtime reacts to them.
  void on_match_phase(std::string_view) {}
  void prepare_for_game_transition() {}
  void reset_after_round_restart() {}
  // A rollover installed a new map and mode: a fresh roster joins. A placeholder as above.
  void rebind_after_match_transition() {}
  // Retirement and replacement for the team balance; placeholders until the
  // bot runtime manages its population (nothing is retired or added).
  virtual bool _safe_to_retire(const Player&) { return true; }
  virtual bool remove_bot(Player&) { return false; }
  virtual void add_bot(int) {}
  // Operator diagnostics and the /bots fill refresh; placeholders as above.
  virtual PlaceholderWorkerStatus status() const { return {}; }
  virtual std::vector<BotDebugRow> debug_snapshot(std::string_view) const { return {}; }
  virtual void request_population_refresh() {}
  std::vector<std::shared_ptr<Player>> bots;
  bool started = true;
  // Bots still to reconnect after a game transition.
  int pending_reconnect = 0;

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
