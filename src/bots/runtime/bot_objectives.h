#pragma once

// The objectives of one perception build: what the running mode lets bots
// know (hills, territories, diamonds and drop-offs, bombs and targets,
// demolition bases, flags and bases, VIPs, the last survivor) read straight
// from the mode, plus two computed kinds: both teams' anchors and, in a
// Zombie round, the survivors' elected refuge. Each block is isolated: one
// that fails adds nothing and is logged at most once a minute.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bots/records/perception_records.h"
#include "bots/runtime/bot_refuge.h"
#include "bots/runtime/zombie_siege_service.h"
#include "modes/demolition_objective_source.h"

namespace tf {

class TumbleforgeServer;
class BaseMode;

// A mode's short code in lower case; "" when it has none.
std::string objective_mode_code(const BaseMode& mode);
// The running mode's phase in lower case; "" for a mode without phases.
std::string mode_phase_text(const BaseMode& mode);

// One base's demolition state as bots see it.
struct DemolitionHints {
  int damage = 0;
  std::vector<bots::VoxelCoordinate> cells;
  std::vector<bots::VoxelCoordinate> repair_cells;
};
// Damage in percent, up to 32 intact cells spread over the top 128 and up
// to 32 destroyed cells from the bottom up.
DemolitionHints demolition_hints(const std::set<DemolitionCell>& objective_cells,
                                 const std::set<DemolitionCell>& destroyed_cells);

class BotObjectives {
 public:
  static constexpr double FAILURE_LOG_INTERVAL_SECONDS = 60.0;
  static constexpr int DEMOLITION_HINT_CELLS = 32;
  static constexpr int DEMOLITION_HINT_CANDIDATES = 4 * DEMOLITION_HINT_CELLS;
  static constexpr int WHOLE_VOLUME_CELLS = 32;

  using Out = std::vector<bots::ObjectiveSnapshot>;
  using Block = std::function<void(BaseMode& mode, Out& out)>;

  explicit BotObjectives(TumbleforgeServer& server);

  // The list for one build; empty without a running mode.
  Out snapshot_objectives();

  // The blocks in list order, by name; each appends what applies to the mode.
  std::vector<std::pair<std::string, Block>> blocks;

  void objectives_multi_hill(BaseMode& mode, Out& out) const;
  void objectives_territory_control(BaseMode& mode, Out& out) const;
  void objectives_diamond_mine(BaseMode& mode, Out& out) const;
  void objectives_occupation(BaseMode& mode, Out& out) const;
  void objectives_demolition(BaseMode& mode, Out& out);
  void objectives_ctf(BaseMode& mode, Out& out) const;
  void objectives_team_anchors(BaseMode& mode, Out& out) const;
  void objectives_zombie_refuge(BaseMode& mode, Out& out);
  void objectives_zombie_horde(BaseMode& mode, Out& out);
  void objectives_vip(BaseMode& mode, Out& out) const;
  void objectives_last_survivor(BaseMode& mode, Out& out) const;

  std::optional<bots::ObjectiveSnapshot> zombie_refuge_objective(BaseMode& mode);
  // The current map's region labels, or nothing while none are available.
  bots::RegionFunction refuge_region_lookup();

  bots::SurvivorRefugeKeeper refuge;

 private:
  struct HintKey {
    std::uint64_t mode = 0;
    const void* cells = nullptr;
    std::size_t size = 0;
    std::size_t destroyed = 0;
    bool operator==(const HintKey&) const = default;
  };

  TumbleforgeServer& server_;
  std::map<std::string, double, std::less<>> failure_logged_at_;
  std::map<int, std::pair<HintKey, DemolitionHints>> hint_cache_;
  bots::RefugeRegionSource regions_;
  // Made on the first Zombie round that asks for orders.
  std::unique_ptr<bots::ZombieSiegeService> siege_;
};

}  // namespace tf
