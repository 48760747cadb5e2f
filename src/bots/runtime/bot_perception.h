#pragma once

// Perception publishing on the gameplay thread: when a bot's frame is due,
// the shared snapshots (players, entities, objectives) are built over a few
// ticks at 12 players a tick and reused by every bot for up to 0.1 s; then
// due bots get their frames until the publishing budget is spent (always at
// least one per tick). A frame carries at most 32 players: the observer's
// cohort, ranked when there are more.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bots/records/perception_records.h"
#include "bots/runtime/bot_entity_selection.h"
#include "bots/runtime/bot_objectives.h"

namespace tf {

class BotDirector;
class Player;
class TumbleforgeServer;
struct RuntimeBot;

class BotPerception {
 public:
  static constexpr int MAX_PERCEPTION_PLAYERS = bots::MAX_FRAME_PLAYERS;
  static constexpr int PERCEPTION_SNAPSHOT_BATCH = 12;
  static constexpr double PERCEPTION_PUBLISH_BUDGET_SHARE = 0.55;
  static constexpr double PERCEPTION_CACHE_SECONDS = 0.1;
  static constexpr int WEAPON_AMMO_LOADOUT_LIMIT = 16;

  explicit BotPerception(BotDirector& director);

  // One tick's perception work: true when the tick was spent building the
  // shared snapshots (no frame goes out then), false otherwise.
  bool publish_due_perception(double now);

  // The players of one frame: all of them with at most 32, else the 32 first
  // by (class, squared distance to the observer, id).
  static std::vector<bots::PlayerSnapshot> players_for_observer(const std::vector<bots::PlayerSnapshot>& players,
                                                                std::int64_t observer_id,
                                                                const std::vector<bots::ObjectiveSnapshot>& objectives);

  bots::PlayerSnapshot snapshot_player(Player& player);
  std::vector<bots::PlayerSnapshot> snapshot_players();
  // A bot's generation, or a human's observed one (registering a new human object).
  std::int64_t player_generation(Player& player);
  // The same without registering: -1 for a human object not yet seen.
  std::int64_t player_generation_readonly(const Player& player) const;

  static bool can_shoot(const TumbleforgeServer& server, const Player& player);
  static std::vector<bots::WeaponAmmo> weapon_ammo_snapshot(const Player& player);
  std::string mode_phase() const;

  // Forgets the cached build and the entity ranking (a game boundary).
  void clear();

  // ------------------------------------------------------------ state
  double perception_cache_until = 0.0;
  std::vector<bots::PlayerSnapshot> cached_players;
  // Shared by every frame of one build.
  bots::SharedList<bots::EntitySnapshot> cached_entities;
  bots::SharedList<bots::ObjectiveSnapshot> cached_objectives;
  // The roster a build started with, held weakly: a player who leaves
  // before his turn is skipped, never read (his session is gone by then).
  struct Build {
    // Declared, so that std::optional<Build> can be built before this class
    // is complete (the implicit one waits for the member initialisers).
    Build() {}
    std::vector<std::weak_ptr<Player>> players;
    std::vector<bots::PlayerSnapshot> snapshots;
    std::size_t next = 0;
  };
  std::optional<Build> build;
  EntityRankCache entity_rank;
  BotObjectives objectives;

 private:
  struct HumanSeen {
    std::uint64_t identity = 0;
    std::int64_t generation = 0;
  };

  void fill_bot_feedback(const RuntimeBot& runtime, double now, bots::PlayerSnapshot& snapshot) const;

  BotDirector& director_;
  std::map<int, HumanSeen> humans_;
};

}  // namespace tf
