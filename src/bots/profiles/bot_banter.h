#pragma once

// Short chat lines bots type in reaction to a kill, a death or the start and
// end of a match. Chat stays sparse: how often a bot talks is a fixed trait of
// its name (many stay silent), every bot has a long personal cooldown, a line
// waits out a typing delay, at most three lines wait at once, a line more than
// 7 s past due is dropped, and at most one bot line goes out every 6 seconds.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/profiles/bot_random.h"

namespace tf::bots {

inline constexpr double BANTER_GLOBAL_GAP = 6.0;
inline constexpr std::size_t BANTER_MAX_QUEUE = 3;
inline constexpr double BANTER_STALE_AFTER = 7.0;
inline constexpr std::size_t BANTER_MAX_TEXT = 60;

// The talkativeness of a name: 0 (silent) or 0.1..0.4, from the CRC-32 of its
// UTF-8 bytes.
double banter_chance_for(std::string_view name);

struct BanterKill {
  std::int64_t killer_id = -1;
  std::int64_t victim_id = -1;
  std::string killer_name;
  std::string victim_name;
  int streak = 0;         // the killer's streak, this kill included
  double distance = 0.0;  // blocks
  bool melee = false;
  bool explosive = false;
};

struct BanterLine {
  std::int64_t player_id = 0;
  std::string text;
  bool operator==(const BanterLine&) const = default;
};

class BotBanter {
 public:
  explicit BotBanter(std::int64_t seed = 0);

  // Gives the bot a voice; a second registration replaces it in place.
  void register_bot(std::int64_t player_id, std::string_view name);
  // Removes the voice and every queued line of the bot.
  void forget(std::int64_t player_id);
  // Empties the queue and clears every nemesis record.
  void reset();

  void on_kill(double now, const BanterKill& kill);
  // "start" or "end": two talkative bots, drawn at random, say the phase line.
  void on_phase(double now, std::string_view kind);
  // At most one line: the first due one whose speaker is not held back by
  // being busy fighting, once the global gap has passed.
  std::optional<BanterLine> due(double now, const std::set<std::int64_t>& busy = {});

  std::size_t queued() const { return queue_.size(); }
  std::optional<double> chance_of(std::int64_t player_id) const;

 private:
  struct Voice {
    std::int64_t player_id = 0;
    double chance = 0.0;
    double next_at = 0.0;
    std::int64_t nemesis = -1;
    int nemesis_count = 0;
    std::string_view last_line;
  };
  struct Queued {
    double due_at = 0.0;
    std::int64_t player_id = 0;
    std::string text;
    bool while_alive = false;
  };
  struct Names {
    std::string_view victim;
    std::string_view killer;
    int count = 0;
  };

  Voice* voice(std::int64_t player_id);
  void say(double now, std::int64_t player_id, std::string_view kind, const Names& names, double boost,
           bool alive);

  BotRandom rng_;
  std::vector<Voice> voices_;  // registration order
  std::vector<Queued> queue_;  // queueing order
  double release_at_ = 0.0;
};

}  // namespace tf::bots
