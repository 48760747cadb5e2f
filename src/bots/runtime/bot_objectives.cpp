/*
 * Turns the running mode's state into the flat list of objective snapshots that bots perceive. The
 * constructor fills a table of named blocks and a snapshot call runs them in table order; the
 * mode-specific ones cast the mode to the type they understand and add nothing when the cast
 * fails. Items that a listed player carries are placed at that player's body, not at the item's
 * own stored position. Some state outlives a call: demolition hints cached per team, the refuge
 * keeper and its region source, the siege service, and the time each block's failure was last
 * logged.
 */
#include "bots/runtime/bot_objectives.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <tuple>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/ctf_mode.h"
#include "modes/diamond_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "player/player.h"
#include "voxel/vxl.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& objectives_log() {
  // The function-local static looks the logger up on first use and keeps the reference for later
  // calls.
  static Logger& logger = get_logger("bots.objectives");
  return logger;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool playable(int team) {
  return team == TEAM1 || team == TEAM2;
}

int playable_or_neutral(std::optional<int> team) {
  // A missing owner and a team outside the two playing ones both become neutral, so callers need
  // no separate check for an unowned zone.
  return team && playable(*team) ? *team : TEAM_NEUTRAL;
}

bots::Vector3 vec(const std::array<double, 3>& p) {
  return {p[0], p[1], p[2]};
}

bots::Vector3 player_position(const Player& player) {
  return {player.x, player.y, player.z};
}

std::vector<int> bounds_of(const ObjectiveZone& zone) {
  // The result is held in a local so that begin and end come from one container; two separate
  // calls could yield iterators of two different temporaries.
  const auto values = zone.bounds.values();
  return {values.begin(), values.end()};
}

bots::ObjectiveSnapshot objective(std::string_view kind, int team, const bots::Vector3& position) {
  // Fields not set here keep the record's defaults, so each block fills in only the state, carrier
  // or bounds that its kind uses.
  bots::ObjectiveSnapshot o;
  o.kind = std::string(kind);
  o.team = team;
  o.position = position;
  return o;
}

std::string_view zombie_phase_name(ZombiePhase phase) {
  // Without a default case, compilers can warn when a phase is added but not named here; a value
  // outside the enumerators falls through to the empty string.
  switch (phase) {
    case ZombiePhase::WAITING: return "waiting";
    case ZombiePhase::COUNTDOWN: return "countdown";
    case ZombiePhase::ACTIVE: return "active";
    case ZombiePhase::INTERMISSION: return "intermission";
    case ZombiePhase::RESETTING: return "resetting";
  }
  return "";
}

std::string_view multi_hill_phase_name(MultiHillMode::Phase phase) {
  switch (phase) {
    case MultiHillMode::Phase::waiting: return "waiting";
    case MultiHillMode::Phase::active: return "active";
    case MultiHillMode::Phase::intermission: return "intermission";
  }
  return "";
}

bots::VoxelCoordinate coordinate(const DemolitionCell& cell) {
  return {cell.x, cell.y, cell.z};
}

// The player under the id when one is current.
const Player* current_player(const TumbleforgeServer& server, int id) {
  // The pointer is borrowed from the server's player table and is meant for use within the current
  // call, not for keeping.
  const auto found = server.players.find(id);
  return found != server.players.end() ? found->second.get() : nullptr;
}

}  // namespace

std::string objective_mode_code(const BaseMode& mode) {
  return mode.mode_code ? lowered(*mode.mode_code) : std::string();
}

std::string mode_phase_text(const BaseMode& mode) {
  // The mode's dynamic type selects the phase enum to read. The VIP name comes from a shared
  // helper and is lowered here, while the other two tables are already in lower case.
  if (const auto* zombie = dynamic_cast<const ZombieMode*>(&mode))
    return std::string(zombie_phase_name(zombie->phase));
  if (const auto* vip = dynamic_cast<const VIPMode*>(&mode)) return lowered(vip_phase_name(vip->phase));
  if (const auto* hills = dynamic_cast<const MultiHillMode*>(&mode))
    return std::string(multi_hill_phase_name(hills->phase));
  return "";
}

DemolitionHints demolition_hints(const std::set<DemolitionCell>& objective_cells,
                                 const std::set<DemolitionCell>& destroyed_cells) {
  DemolitionHints hints;
  // The floor of one avoids a division by zero for a base without cells. Damage rounds down: 7
  // destroyed of 40 gives 700 / 40 = 17, and the cap holds it at 100 if more cells are recorded as
  // destroyed than the base has.
  const std::size_t total = std::max<std::size_t>(1, objective_cells.size());
  hints.damage = static_cast<int>(std::min<std::size_t>(100, 100 * destroyed_cells.size() / total));

  std::vector<DemolitionCell> intact;
  for (const DemolitionCell& cell : objective_cells)
    if (!destroyed_cells.contains(cell)) intact.push_back(cell);
  // Smaller z sorts first because z grows downward, so the highest cells lead. The x and y
  // tie-breaks make the choice repeatable for the same sets.
  const auto top_down = [](const DemolitionCell& a, const DemolitionCell& b) {
    return std::tie(a.z, a.x, a.y) < std::tie(b.z, b.x, b.y);
  };
  const std::size_t candidates =
      std::min<std::size_t>(intact.size(), BotObjectives::DEMOLITION_HINT_CANDIDATES);
  // Only the leading candidates need ordering, which spares a full sort of a large base; the rest
  // stay in unspecified order and are not read.
  std::partial_sort(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(candidates), intact.end(), top_down);
  // The stride spreads the hints over the candidates. With 128 candidates it is 4 and picks
  // indices 0, 4, up to 124; with 100 it is 3 and the size check stops after index 93; with 40 it
  // is 1, so the first 32 are taken.
  const std::size_t every = std::max<std::size_t>(1, candidates / BotObjectives::DEMOLITION_HINT_CELLS);
  for (std::size_t i = 0; i < candidates && hints.cells.size() < BotObjectives::DEMOLITION_HINT_CELLS; i += every)
    hints.cells.push_back(coordinate(intact[i]));

  std::vector<DemolitionCell> destroyed(destroyed_cells.begin(), destroyed_cells.end());
  // Negating z puts the largest z, the lowest cell, first, so repair hints start at the bottom and
  // later ones can build on them.
  std::sort(destroyed.begin(), destroyed.end(), [](const DemolitionCell& a, const DemolitionCell& b) {
    return std::make_tuple(-a.z, a.x, a.y) < std::make_tuple(-b.z, b.x, b.y);
  });
  for (std::size_t i = 0; i < destroyed.size() && i < BotObjectives::DEMOLITION_HINT_CELLS; ++i)
    hints.repair_cells.push_back(coordinate(destroyed[i]));
  return hints;
}

BotObjectives::BotObjectives(TumbleforgeServer& server) : refuge(server.clock), server_(server) {
  // The generic parameter accepts both const and non-const member functions. Each stored function
  // captures this object's address, so the object must stay where it was constructed.
  const auto bind = [this](auto member) {
    return [this, member](BaseMode& mode, Out& out) { (this->*member)(mode, out); };
  };
  blocks = {
      {"mh_hill", bind(&BotObjectives::objectives_multi_hill)},
      {"tc_territory", bind(&BotObjectives::objectives_territory_control)},
      {"dia", bind(&BotObjectives::objectives_diamond_mine)},
      {"oc", bind(&BotObjectives::objectives_occupation)},
      {"dem_base", bind(&BotObjectives::objectives_demolition)},
      {"ctf", bind(&BotObjectives::objectives_ctf)},
      {"team_anchor", bind(&BotObjectives::objectives_team_anchors)},
      {"zombie_refuge", bind(&BotObjectives::objectives_zombie_refuge)},
      {"zombie_order", bind(&BotObjectives::objectives_zombie_horde)},
      {"vip", bind(&BotObjectives::objectives_vip)},
      {"last_survivor", bind(&BotObjectives::objectives_last_survivor)},
  };
}

BotObjectives::Out BotObjectives::snapshot_objectives() {
  Out out;
  BaseMode* mode = server_.mode.get();
  if (mode == nullptr) return out;
  for (const auto& [name, block] : blocks) {
    // A block writes into its own list, so one that throws after adding a few entries leaves
    // nothing half-done in the result.
    Out part;
    std::optional<std::string> failure;
    try {
      block(*mode, part);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown error";
    }
    // Handling the failure after the try block lets both catch branches share one log path. The
    // time is kept per block name, so a failing block does not silence another: failures at 10, 50
    // and 70 seconds log the first and the last.
    if (failure) {
      const double now = server_.clock.monotonic();
      const auto last = failure_logged_at_.find(name);
      if (last == failure_logged_at_.end() || now - last->second >= FAILURE_LOG_INTERVAL_SECONDS) {
        failure_logged_at_[name] = now;
        objectives_log().error("Bot objective snapshot {} failed; skipping it: {}", py_repr(name), *failure);
      }
      continue;
    }
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return out;
}

void BotObjectives::objectives_multi_hill(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const MultiHillMode*>(&base);
  if (mode == nullptr) return;
  const double wall = server_.clock.wall();
  for (const int index : mode->active_zones) {
    // Active zones are indices into the zone list; one that no longer fits is skipped rather than
    // read out of range.
    if (index < 0 || static_cast<std::size_t>(index) >= mode->zones.size()) continue;
    const ObjectiveZone& zone = mode->zones[static_cast<std::size_t>(index)];
    std::optional<int> owner;
    // Ownership and contest maps are keyed by the zone's own index field, not by its place in the
    // list. A zone missing from them counts as neutral and uncontested.
    if (const auto found = mode->zone_owner.find(zone.index); found != mode->zone_owner.end()) owner = found->second;
    bots::ObjectiveSnapshot o = objective("mh_hill", playable_or_neutral(owner), vec(zone.center));
    const auto contested = mode->zone_contested.find(zone.index);
    o.state = contested != mode->zone_contested.end() && contested->second ? 1 : 0;
    o.bounds = bounds_of(zone);
    // The rotation time is measured against the wall clock, unlike the monotonic times used for
    // logging and the refuge. A rotation at 130 seen at 100 gives 30, an overdue one gives 0, and
    // -1 means none is scheduled.
    o.expires_in = mode->_next_rotation_at > 0.0 ? std::max(0.0, mode->_next_rotation_at - wall) : -1.0;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_territory_control(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const TerritoryControlMode*>(&base);
  // The code check goes beyond the cast: a mode that derives from this type but carries another
  // code adds no territories.
  if (mode == nullptr || objective_mode_code(base) != "tc") return;
  for (const Territory& territory : mode->territories) {
    bots::ObjectiveSnapshot o = objective("tc_territory", playable_or_neutral(territory.owner),
                                          vec(territory.zone.center));
    o.state = territory.contested ? 1 : 0;
    o.progress = territory.progress;
    // Here -1 stands for no attacker, while a missing owner is reported as the neutral team.
    o.attacker = playable(territory.attacker) ? territory.attacker : -1;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_diamond_mine(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const DiamondMineMode*>(&base);
  if (mode == nullptr || objective_mode_code(base) != "dia") return;
  for (const std::size_t index : mode->active_dropoffs) {
    if (index >= mode->dropoffs.size()) continue;
    const DiamondDropoff& dropoff = mode->dropoffs[index];
    bots::ObjectiveSnapshot o = objective("dia_dropoff", playable_or_neutral(dropoff.team), vec(dropoff.zone.center));
    o.state = std::max(0, dropoff.remaining);
    out.push_back(std::move(o));
  }
  // Loose diamonds are neutral and lie at their own position; the carried ones below use the same
  // kind but take the carrier's team and position, with state 1.
  for (const auto& [entity_id, diamond] : mode->ground_diamonds)
    out.push_back(objective("dia_diamond", TEAM_NEUTRAL, vec(diamond.position)));
  for (const auto& [player_id, serial] : mode->carriers) {
    const Player* carrier = current_player(server_, player_id);
    // A carrier who is no longer in the player table has no position to report, so the entry is
    // left out.
    if (carrier == nullptr) continue;
    bots::ObjectiveSnapshot o = objective("dia_diamond", carrier->team, player_position(*carrier));
    o.carrier_id = player_id;
    o.state = 1;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_occupation(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const OccupationMode*>(&base);
  if (mode == nullptr || objective_mode_code(base) != "oc") return;
  if (mode->target_zone) {
    bots::ObjectiveSnapshot o = objective("oc_target", TEAM2, vec(mode->target_zone->center));
    o.bounds = bounds_of(*mode->target_zone);
    out.push_back(std::move(o));
  }
  for (const auto& [serial, bomb] : mode->bombs) {
    // A bomb whose carrier is no longer listed is reported like a loose one: neutral, at the
    // bomb's stored position and with carrier -1.
    const Player* carrier = bomb.carrier_id ? current_player(server_, *bomb.carrier_id) : nullptr;
    bots::ObjectiveSnapshot o = objective("oc_bomb", carrier != nullptr ? carrier->team : TEAM_NEUTRAL,
                                          carrier != nullptr ? player_position(*carrier) : vec(bomb.position));
    o.carrier_id = carrier != nullptr ? carrier->id : -1;
    o.state = bomb.armed ? 1 : 0;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_demolition(BaseMode& base, Out& out) {
  // This casts sideways to an interface rather than to a concrete mode, so another mode can supply
  // bases by implementing it, provided its code is also "dem".
  const auto* source = dynamic_cast<const DemolitionObjectiveSource*>(&base);
  if (source == nullptr || objective_mode_code(base) != "dem") return;
  const DemolitionObjectiveView view = source->demolition_objective_view();
  // Being static gives the empty set one lasting address. References below bind to it, and that
  // address is part of the cache key.
  static const std::set<DemolitionCell> none;
  for (const auto& [team, zone] : view.base_zones) {
    if (!playable(team)) continue;
    const auto objective_found = view.objective_cells.find(team);
    const auto destroyed_found = view.destroyed_cells.find(team);
    const std::set<DemolitionCell>& cells =
        objective_found != view.objective_cells.end() && objective_found->second ? *objective_found->second : none;
    const std::set<DemolitionCell>& destroyed =
        destroyed_found != view.destroyed_cells.end() && destroyed_found->second ? *destroyed_found->second : none;
    // The key compares the mode instance, the set's address and both counts instead of cell
    // contents, so the copying and sorting in demolition_hints run only when one of these changes,
    // not on every perception build.
    const HintKey key{base.instance_serial, &cells, cells.size(), destroyed.size()};
    auto cached = hint_cache_.find(team);
    if (cached == hint_cache_.end() || !(cached->second.first == key))
      cached = hint_cache_.insert_or_assign(team, std::make_pair(key, demolition_hints(cells, destroyed))).first;
    const DemolitionHints& hints = cached->second.second;
    // Size decides only when the mode gives no authored_base table. Once that table exists it
    // rules alone: a 40-cell base whose team is absent from it gets no bounds.
    bool whole_volume = cells.size() > WHOLE_VOLUME_CELLS;
    if (view.authored_base) {
      const auto authored = view.authored_base->find(team);
      whole_volume = authored != view.authored_base->end() && authored->second;
    }
    bots::ObjectiveSnapshot o = objective("dem_base", team, vec(zone.center));
    o.state = hints.damage;
    if (whole_volume) o.bounds = bounds_of(zone);
    o.cells = hints.cells;
    o.repair_cells = hints.repair_cells;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_ctf(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const CTFMode*>(&base);
  if (mode == nullptr) return;
  for (const auto& [team, position] : mode->base_positions())
    if (position) out.push_back(objective("ctf_base", team, vec(*position)));
  for (const auto& [team, position] : mode->intel_positions()) {
    // The holder and drop-time queries are made only for the two playing teams; another team's
    // entry can still appear, with state 0 at its stored position.
    const Player* holder = playable(team) ? mode->intel_holder(team) : nullptr;
    // Passing this check guarantees either a holder or a position, which the dereference two lines
    // on depends on.
    if (holder == nullptr && !position) continue;
    bots::ObjectiveSnapshot o =
        objective("ctf_intel", team, holder != nullptr ? player_position(*holder) : vec(*position));
    o.carrier_id = holder != nullptr ? holder->id : -1;
    const double dropped = playable(team) ? mode->intel_drop_time(team) : 0.0;
    // State 2 means held, 1 dropped and 0 neither; a holder takes precedence over a recorded drop
    // time.
    o.state = holder != nullptr ? 2 : dropped > 0.0 ? 1 : 0;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_team_anchors(BaseMode&, Out& out) const {
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return;
  for (const int team : {TEAM1, TEAM2}) {
    // The try sits inside the loop so that one team's failure does not cost the other its anchor.
    // Exceptions of other types still reach the handler in snapshot_objectives, which discards the
    // whole block.
    try {
      out.push_back(objective("team_anchor", team, vec(world->spawn_search.team_base_anchor(team))));
    } catch (const std::exception&) {
      // A team without an anchor is left out.
    }
  }
}

void BotObjectives::objectives_zombie_refuge(BaseMode& mode, Out& out) {
  if (std::optional<bots::ObjectiveSnapshot> found = zombie_refuge_objective(mode)) out.push_back(std::move(*found));
}

void BotObjectives::objectives_zombie_horde(BaseMode& mode, Out& out) {
  if (dynamic_cast<const ZombieMode*>(&mode) == nullptr) return;
  // The service is created once and then kept, so whatever it remembers carries over between
  // builds.
  if (!siege_)
    siege_ = std::make_unique<bots::ZombieSiegeService>(bots::SIEGE_BUDGET_SECONDS, &server_.clock, &server_.clock);
  for (bots::ObjectiveSnapshot& order : siege_->objectives(&mode, server_.world_manager.get()))
    out.push_back(std::move(order));
}

void BotObjectives::objectives_vip(BaseMode& base, Out& out) const {
  const auto* mode = dynamic_cast<const VIPMode*>(&base);
  if (mode == nullptr) return;
  for (const auto& [team, vip] : mode->vips) {
    // Both the player's own flags and the mode's vip_alive mark must agree before a VIP is shown.
    if (!vip || !vip->alive || !vip->spawned) continue;
    const auto marked = mode->vip_alive.find(team);
    if (marked == mode->vip_alive.end() || !marked->second) continue;
    bots::ObjectiveSnapshot o = objective("vip", vip->team, player_position(*vip));
    o.carrier_id = vip->id;
    out.push_back(std::move(o));
  }
}

void BotObjectives::objectives_last_survivor(BaseMode& mode, Out& out) const {
  if (!mode.last_survivor_id) return;
  // The mode stores only an id, which may outlast the player, so it is looked up afresh on each
  // build.
  const Player* survivor = current_player(server_, *mode.last_survivor_id);
  if (survivor == nullptr) return;
  bots::ObjectiveSnapshot o = objective("last_survivor", survivor->team, player_position(*survivor));
  o.carrier_id = survivor->id;
  out.push_back(std::move(o));
}

std::optional<bots::ObjectiveSnapshot> BotObjectives::zombie_refuge_objective(BaseMode& base) {
  auto* mode = dynamic_cast<ZombieMode*>(&base);
  if (mode == nullptr) return std::nullopt;
  // Failures are caught here, not left to snapshot_objectives, because the keeper must also drop
  // its refuge; they are therefore logged at debug level and without the once-a-minute limit.
  try {
    const std::vector<Player*> living = mode->_living_survivors();
    const bots::RegionFunction region_of = refuge_region_lookup();
    WorldManager* world = server_.world_manager.get();
    bots::RefugeRound round;
    round.mode_identity = mode->instance_serial;
    round.map_name = world != nullptr ? world->map_name : std::string();
    // Intermission and resetting set neither flag, so the keeper can tell them from both waiting
    // and a contested round.
    round.waiting = mode->phase == ZombiePhase::WAITING;
    round.contested = mode->phase == ZombiePhase::COUNTDOWN || mode->phase == ZombiePhase::ACTIVE;
    for (const Player* survivor : living) round.survivors.push_back(player_position(*survivor));
    for (const Player* zombie : mode->_zombies())
      if (zombie != nullptr && zombie->alive && zombie->spawned) round.zombies.push_back(player_position(*zombie));
    if (world != nullptr) {
      round.surface_z = [world](int x, int y) {
        // The bounds check keeps probes beyond the map edge away from get_height and answers with
        // the bed level instead. The function captures a raw world pointer, so it must not outlive
        // the world manager.
        return voxel::in_map(x, y, 0) ? world->get_height(x, y) : voxel::BED_Z;
      };
    }
    round.region_of = region_of;
    const std::optional<bots::PublishedRefuge> published = refuge.update(round, server_.clock.monotonic());
    // Having no refuge to publish is a normal outcome and leaves the keeper's state alone; only
    // the failure path below drops it.
    if (!published) return std::nullopt;
    bots::ObjectiveSnapshot o = objective("zombie_refuge", SURVIVOR_TEAM, published->position);
    o.state = published->generation;
    return o;
  } catch (const std::exception& error) {
    objectives_log().debug("zombie refuge election failed: {}", error.what());
  } catch (...) {
    objectives_log().debug("zombie refuge election failed");
  }
  refuge.drop();
  return std::nullopt;
}

bots::RegionFunction BotObjectives::refuge_region_lookup() {
  const WorldManager* world = server_.world_manager.get();
  // An empty function tells the caller that there are no region labels; the refuge update still
  // runs with it.
  if (world == nullptr) return {};
  bots::RefugeRegionSource::MapInputs inputs;
  inputs.map_name = world->map_name;
  inputs.map_crc = world->map_file_crc;
  inputs.raw_map = world->map_raw_bytes;
  inputs.map_directory = world->maps_path.empty() ? std::string() : world->maps_path.string();
  return regions_.lookup(inputs);
}

}  // namespace tf
