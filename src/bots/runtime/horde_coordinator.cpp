/*
 * Turns the positions of zombies and survivors into one order for each bot that has a target. plan
 * first shares out the targets, then gives each survivor's group either siege orders, if the siege
 * data calls him isolated, or pursuit orders. Each order then passes the watchdog, which measures
 * progress towards its goal, and escalate, which changes the order of a bot that is stuck. Targets
 * and progress are remembered between calls, so one coordinator has to see the successive plans of
 * the same horde. z grows downward throughout.
 */
#include "bots/runtime/horde_coordinator.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tf::bots {

namespace {

double distance(const Vector3& a, const Vector3& b) {
  return std::sqrt(std::pow(a.x - b.x, 2) + std::pow(a.y - b.y, 2) + std::pow(a.z - b.z, 2));
}
double planar(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}
int floor_int(double v) {
  return static_cast<int>(std::floor(v));
}

// The span must not be empty, since the first element is read at once; assign_targets returns
// early without survivors.
const SurvivorTarget& nearest_survivor(const Vector3& from, std::span<const SurvivorTarget> survivors) {
  const SurvivorTarget* best = &survivors.front();
  for (const SurvivorTarget& s : survivors) {
    const double d = distance(from, s.position);
    const double b = distance(from, best->position);
    if (d < b || (d == b && s.player_id < best->player_id)) best = &s;
  }
  return *best;
}

// The remaining member nearest to a point, ties to the lower player id.
std::size_t nearest_member(std::span<const HordeMember* const> members, const Vector3& point) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < members.size(); ++i) {
    const double d = distance(members[i]->position, point);
    const double b = distance(members[best]->position, point);
    if (d < b || (d == b && members[i]->player_id < members[best]->player_id)) best = i;
  }
  return best;
}

}  // namespace

int role_code(std::string_view role) {
  const auto it = std::find(ROLE_NAMES.begin(), ROLE_NAMES.end(), role);
  return it == ROLE_NAMES.end() ? -1 : static_cast<int>(it - ROLE_NAMES.begin());
}

// ---------------------------------------------------------------- free helpers

Vector3 ring_point(const Vector3& centre, std::int64_t slot, std::int64_t slots, double radius, int floor_z,
                   double phase) {
  // At least one slot is assumed, so the division holds, and the double modulo brings a negative
  // slot into range: slot -1 of 4 becomes 3. With phase 0, slot 1 of 4 lies a quarter turn round.
  // The returned z is eye height, which floor_of turns back into floor_z.
  const std::int64_t count = std::max<std::int64_t>(1, slots);
  const std::int64_t index = ((slot % count) + count) % count;
  const double angle = phase + 2.0 * M_PI * static_cast<double>(index) / static_cast<double>(count);
  return {centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle),
          floor_z - PLAYER_SUPPORT_OFFSET};
}

std::optional<Vector3> standable_near(const SolidProbe& solid, const Vector3& point, int floor_z, int span) {
  if (!solid) return point;
  const int x = floor_int(point.x);
  const int y = floor_int(point.y);
  if (x < 0 || x >= MAP_SIZE || y < 0 || y >= MAP_SIZE) return std::nullopt;
  // Levels are tried outward from floor_z, the higher one first: offsets 0, -1, 1, -2, 2 for a
  // span of 2. A hit returns the centre of the column, not the point given.
  for (int step = 0; step <= 2 * span; ++step) {
    const int offset = step == 0 ? 0 : (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
    const int floor = floor_z + offset;
    if (floor < 2 || floor >= 239) continue;
    if (solid(x, y, floor) && !solid(x, y, floor - 1) && !solid(x, y, floor - 2)) {
      return Vector3{x + 0.5, y + 0.5, floor - PLAYER_SUPPORT_OFFSET};
    }
  }
  return std::nullopt;
}

// Counts hunters close to the target in plan view and at least PILE_DEPTH below him.
int pile_count(const Vector3& target, std::span<const Vector3> hunters) {
  return static_cast<int>(std::count_if(hunters.begin(), hunters.end(), [&](const Vector3& h) {
    return planar(h, target) <= PILE_RADIUS && h.z - target.z >= PILE_DEPTH;
  }));
}

// Looks for footing on the square ring next to the site, and on the second ring only if the first
// has none. Scores compare in order: floor nearest to floor_z, then farthest from away_from, then
// the smallest offset. If both rings fail, the site's own column at floor_z is returned without a
// check.
Vector3 dig_stand_spot(const SolidProbe& solid, const Cell& site, int floor_z,
                       std::optional<Vector3> away_from) {
  const Vector3 fallback{site.x + 0.5, site.y + 0.5, floor_z - PLAYER_SUPPORT_OFFSET};
  if (!solid) return fallback;
  for (int radius = 1; radius <= 2; ++radius) {
    std::optional<std::tuple<int, int, double, int>> best_score;
    Vector3 best;
    for (int dx = -radius; dx <= radius; ++dx) {
      for (int dy = -radius; dy <= radius; ++dy) {
        if (std::max(std::abs(dx), std::abs(dy)) != radius) continue;
        const int x = site.x + dx;
        const int y = site.y + dy;
        std::optional<int> floor;
        for (int z = site.z - 1; z <= site.z + 4; ++z) {
          if (z < 0 || z > 239) continue;
          if (solid(x, y, z)) {
            floor = z;
            break;
          }
        }
        if (!floor || *floor - site.z > 3 || solid(x, y, *floor - 1) || solid(x, y, *floor - 2)) continue;
        double outward = 0.0;
        // The distance is negated so that farther spots score lower, and rounded to tenths so that
        // near ties fall through to the offset.
        if (away_from)
          outward = -std::round(std::hypot(x + 0.5 - away_from->x, y + 0.5 - away_from->y) * 10.0) / 10.0;
        const std::tuple<int, int, double, int> score{radius, std::abs(*floor - floor_z), outward,
                                                      std::abs(dx) + std::abs(dy)};
        if (!best_score || score < *best_score) {
          best_score = score;
          best = {x + 0.5, y + 0.5, *floor - PLAYER_SUPPORT_OFFSET};
        }
      }
    }
    if (best_score) return best;
  }
  return fallback;
}

// Walks from start towards target in half-block steps and collects the solid cells at body height,
// nearest first. If the target is more than 1.5 higher, the tunnel climbs one level every two
// blocks: from floor 62 it takes levels 61 and 60 at t = 0.75, and 60 and 59 at t = 2.25.
std::vector<Cell> tunnel_cells(const SolidProbe& solid, const Vector3& start, const Vector3& target,
                               double length) {
  const double span = std::hypot(target.x - start.x, target.y - start.y);
  if (!solid || span < 0.000001) return {};
  const double ux = (target.x - start.x) / span;
  const double uy = (target.y - start.y) / span;
  const int floor = floor_of(start.z);
  const int rise = target.z < start.z - 1.5 ? 1 : 0;
  std::vector<Cell> cells;
  for (double t = 0.75; t <= length && cells.size() < 8; t += 0.5) {
    const int x = floor_int(start.x + ux * t);
    const int y = floor_int(start.y + uy * t);
    const int lift = static_cast<int>(t / 2.0) * rise;
    for (int level : {floor - 1 - lift, floor - 2 - lift}) {
      const Cell c{x, y, level};
      if (level < 0 || level >= 239 || std::find(cells.begin(), cells.end(), c) != cells.end()) continue;
      if (solid(x, y, level)) cells.push_back(c);
    }
  }
  // A step can add two cells after the size test has passed at 7, so the list may reach 9.
  if (cells.size() > 8) cells.resize(8);
  return cells;
}

// ---------------------------------------------------------------- assignment

std::map<std::int64_t, std::int64_t> HordeCoordinator::assign_targets(
    std::span<const HordeMember> zombies, std::span<const SurvivorTarget> survivors) {
  // Greedy sharing: bots choose one after another, and each choice raises the price of that
  // survivor for those that follow. Without survivors the remembered targets are dropped too.
  if (survivors.empty()) {
    previous_targets_.clear();
    return {};
  }
  std::map<std::int64_t, int> load;
  for (const SurvivorTarget& s : survivors) load[s.player_id] = 0;
  std::vector<std::pair<double, const HordeMember*>> bots;
  for (const HordeMember& z : zombies) {
    const SurvivorTarget& nearest = nearest_survivor(z.position, survivors);
    // Zombies that are not bots get no target, but they weigh on the survivor nearest to them.
    if (!z.is_bot) {
      ++load[nearest.player_id];
    } else {
      bots.emplace_back(distance(z.position, nearest.position), &z);
    }
  }
  const auto infected = static_cast<std::int64_t>(zombies.size());
  const auto count = static_cast<std::int64_t>(survivors.size());
  // The rounded-up average plus one: 10 zombies and 3 survivors give 4 + 1 = 5.
  const int cap = static_cast<int>(std::max<std::int64_t>(1, (infected + count - 1) / count)) + 1;
  std::sort(bots.begin(), bots.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second->player_id) < std::tie(b.first, b.second->player_id);
  });
  std::map<std::int64_t, std::int64_t> assigned;
  for (const auto& [unused, bot] : bots) {
    auto cost = [&](const SurvivorTarget& s) {
      const int l = load[s.player_id];
      // Each zombie already on a survivor adds 35 percent to the distance: 20 blocks with two on
      // him cost 34, so a free one at 30 wins. A full survivor stays possible, at a high price.
      return distance(bot->position, s.position) * (1.0 + 0.35 * l) + (l >= cap ? 1000.0 : 0.0);
    };
    const SurvivorTarget* best = nullptr;
    double best_cost = 0.0;
    for (const SurvivorTarget& s : survivors) {
      const double c = cost(s);
      if (!best || c < best_cost || (c == best_cost && s.player_id < best->player_id)) {
        best = &s;
        best_cost = c;
      }
    }
    std::int64_t chosen = best->player_id;
    if (const auto prev = previous_targets_.find(bot->player_id); prev != previous_targets_.end()) {
      const auto it = std::find_if(survivors.begin(), survivors.end(),
                                   [&](const SurvivorTarget& s) { return s.player_id == prev->second; });
      // The former target is kept unless it is full or clearly worse, which stops bots from
      // switching back and forth. With a best cost of 20, it may cost up to 34.
      if (it != survivors.end() && it->player_id != chosen && load[it->player_id] < cap &&
          cost(*it) <= 1.3 * best_cost + 8.0) {
        chosen = it->player_id;
      }
    }
    assigned[bot->player_id] = chosen;
    ++load[chosen];
  }
  previous_targets_ = assigned;
  return assigned;
}

void HordeCoordinator::reset() {
  previous_targets_.clear();
  progress_.clear();
  metrics_ = {};
}

// ---------------------------------------------------------------- orders

std::map<std::int64_t, HordeOrder> HordeCoordinator::plan(std::span<const HordeMember> zombies,
                                                          std::span<const SurvivorTarget> survivors,
                                                          const std::map<std::int64_t, SiegeInfo>& sieges,
                                                          double now, const SolidProbe& solid) {
  std::erase_if(progress_, [&](const auto& entry) {
    return std::none_of(zombies.begin(), zombies.end(),
                        [&](const HordeMember& z) { return z.is_bot && z.player_id == entry.first; });
  });
  const auto targets = assign_targets(zombies, survivors);
  metrics_.piles.clear();
  std::vector<const SurvivorTarget*> ordered;
  for (const SurvivorTarget& s : survivors) ordered.push_back(&s);
  std::sort(ordered.begin(), ordered.end(),
            [](const SurvivorTarget* a, const SurvivorTarget* b) { return a->player_id < b->player_id; });

  std::map<std::int64_t, HordeOrder> orders;
  for (const SurvivorTarget* target : ordered) {
    std::vector<const HordeMember*> group;
    for (const HordeMember& z : zombies) {
      const auto it = targets.find(z.player_id);
      if (z.is_bot && it != targets.end() && it->second == target->player_id) group.push_back(&z);
    }
    // The order matters later: the two nearest hunt directly in a pursuit, and the nearest able
    // members climb in a siege.
    std::sort(group.begin(), group.end(), [&](const HordeMember* a, const HordeMember* b) {
      return std::make_pair(distance(a->position, target->position), a->player_id) <
             std::make_pair(distance(b->position, target->position), b->player_id);
    });
    const auto siege = sieges.find(target->player_id);
    std::vector<HordeOrder> made = siege != sieges.end() && siege->second.isolated
                                       ? siege_orders(*target, group, siege->second, solid)
                                       : pursuit_orders(*target, group, solid);
    std::vector<Vector3> positions;
    for (const HordeMember* m : group) positions.push_back(m->position);
    const int pile = pile_count(target->position, positions);
    metrics_.piles[target->player_id] = pile;
    metrics_.max_pile = std::max(metrics_.max_pile, pile);

    for (HordeOrder& order : made) {
      const HordeMember& bot = **std::find_if(
          group.begin(), group.end(), [&](const HordeMember* m) { return m->player_id == order.zombie_id; });
      // The key describes the order before escalation, so a changed role does not look like a new
      // goal to the watchdog. A hunt leaves out the position, because its goal moves with the
      // target and would restart the stall timer again and again.
      GoalKey key{target->player_id, order.role, order.aim, std::nullopt};
      if (order.role != "hunt")
        key.goal_xy = std::array<int, 2>{static_cast<int>(order.goal.x), static_cast<int>(order.goal.y)};
      const int level = watchdog(bot, order.goal, key, now);
      HordeOrder final_order = escalate(std::move(order), bot, *target, level, solid);
      if (final_order.role == "tunnel") ++metrics_.tunnel_orders;
      orders[final_order.zombie_id] = std::move(final_order);
    }
  }
  return orders;
}

// The two nearest go straight for the target. Others between 12 blocks and FLANK_MAX_RANGE spread
// over a ring around him, if there is footing: in a group of 6, ranks 2 to 5 take four slots a
// quarter turn apart.
std::vector<HordeOrder> HordeCoordinator::pursuit_orders(const SurvivorTarget& target,
                                                         std::span<const HordeMember* const> group,
                                                         const SolidProbe& solid) const {
  const int target_floor = floor_of(target.position.z);
  const auto size = static_cast<std::int64_t>(group.size());
  std::vector<HordeOrder> orders;
  for (std::int64_t rank = 0; rank < size; ++rank) {
    const HordeMember& m = *group[rank];
    const double d = distance(m.position, target.position);
    HordeOrder order{m.player_id, target.player_id, "hunt", target.position};
    if (rank >= 2 && d > 12.0 && d <= FLANK_MAX_RANGE) {
      const Vector3 raw = ring_point(target.position, rank - 2, std::max<std::int64_t>(3, size - 2), 6.0,
                                     target_floor, 0.6 * static_cast<double>(target.player_id));
      if (const auto goal = standable_near(solid, raw, target_floor)) {
        order.role = "flank";
        order.goal = *goal;
      }
    }
    orders.push_back(std::move(order));
  }
  return orders;
}

// With a plan, the nearest members go to the dig sites; without one, a few able members climb. All
// who are left over surround the target. Cut cells that are already gone are ignored, so an old
// plan shrinks as the digging goes on.
std::vector<HordeOrder> HordeCoordinator::siege_orders(const SurvivorTarget& target,
                                                       std::span<const HordeMember* const> group,
                                                       const SiegeInfo& siege, const SolidProbe& solid) {
  std::vector<const HordeMember*> remaining(group.begin(), group.end());
  std::vector<HordeOrder> orders;
  if (siege.plan) {
    std::vector<Cell> cut;
    for (const Cell& c : siege.plan->cut) {
      if (!solid || solid(c.x, c.y, c.z)) cut.push_back(c);
    }
    auto near_cut = [&](const Cell& site) {
      std::vector<Cell> cells;
      for (const Cell& c : cut) {
        if (chebyshev(c, site) <= 1) cells.push_back(c);
      }
      std::sort(cells.begin(), cells.end());
      return cells;
    };
    std::vector<Cell> sites;
    for (const Cell& site : siege.plan->sites) {
      if (!near_cut(site).empty()) sites.push_back(site);
    }
    if (sites.empty() && !cut.empty()) sites.push_back(cut.front());
    // Sites get two diggers only if at least two members would remain: with 3 sites, a group of 8
    // sends two to each, a group of 7 sends one.
    const std::size_t per_site = group.size() >= 2 * sites.size() + 2 ? 2 : 1;
    std::vector<Cell> slots;
    for (std::size_t i = 0; i < sites.size() && i < static_cast<std::size_t>(MAX_DIGGERS); ++i) {
      for (std::size_t k = 0; k < per_site; ++k) slots.push_back(sites[i]);
    }
    for (const Cell& site : slots) {
      if (remaining.empty()) break;
      const std::size_t pick = nearest_member(remaining, {site.x + 0.5, site.y + 0.5, site.z + 0.5});
      const HordeMember& m = *remaining[pick];
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick));
      std::vector<Cell> cells = near_cut(site);
      if (cells.empty()) cells.push_back(site);
      orders.push_back({m.player_id, target.player_id, "dig_root",
                        dig_stand_spot(solid, site, siege.floor_z, target.position), std::move(cells), site});
      ++metrics_.dig_orders;
    }
  } else {
    int climbers = 0;
    // The predicate issues the order while it removes the climber, so nobody is also told to
    // surround.
    std::erase_if(remaining, [&](const HordeMember* m) {
      if (climbers >= MAX_CLIMBERS || !(m->can_dig || m->can_build)) return false;
      ++climbers;
      orders.push_back({m->player_id, target.player_id, "climb", target.position});
      ++metrics_.climb_orders;
      return true;
    });
  }
  const auto rest = static_cast<std::int64_t>(remaining.size());
  for (std::int64_t k = 0; k < rest; ++k) {
    // Alternate slots use two radii, which staggers the ring. A point without footing is still
    // used as the goal.
    const double radius = k % 2 == 0 ? SURROUND_RADIUS : 9.0;
    const Vector3 raw = ring_point(target.position, k, std::max<std::int64_t>(4, rest), radius, siege.floor_z,
                                   0.6 * static_cast<double>(target.player_id));
    const Vector3 goal = standable_near(solid, raw, siege.floor_z).value_or(raw);
    orders.push_back({remaining[k]->player_id, target.player_id, "surround", goal});
    ++metrics_.surround_orders;
  }
  return orders;
}

// Returns how stuck the bot is, from 0 to MAX_STUCK_LEVEL. Progress means coming at least
// PROGRESS_STEP closer than the best distance so far, so pacing to and fro does not count.
int HordeCoordinator::watchdog(const HordeMember& bot, const Vector3& goal, const GoalKey& key, double now) {
  const double d = distance(bot.position, goal);
  auto found = progress_.find(bot.player_id);
  if (found == progress_.end() || !(found->second.goal_key == key)) {
    const int level = found == progress_.end() ? 0 : found->second.level;
    // A new goal restarts the timers but keeps the level, so changing orders does not hide that a
    // bot is stuck.
    progress_[bot.player_id] = Progress{key, d, now, level, now, bot.position};
    return level;
  }
  Progress& p = found->second;
  if (d + PROGRESS_STEP <= p.best_distance) {
    p.best_distance = d;
    p.progress_at = now;
    p.anchor = bot.position;
    if (p.level > 0 && now - p.level_since >= RECOVER_SECONDS) {
      --p.level;
      p.level_since = now;
    }
  } else if (d > 3.0 && now - p.progress_at >= STALL_SECONDS) {
    // A bot that has moved more than 4 blocks from its anchor is taken to be on a detour: the
    // timer restarts and the level stays as it is.
    if (distance(bot.position, p.anchor) > 4.0) {
      p.progress_at = now;
      p.anchor = bot.position;
      p.best_distance = d;
      return p.level;
    }
    if (p.level < MAX_STUCK_LEVEL) {
      ++p.level;
      ++metrics_.stuck_events;
    }
    p.level_since = now;
    p.progress_at = now;
    p.anchor = bot.position;
    p.best_distance = d;
  } else if (d <= 3.0) {
    // Within 3 blocks the bot counts as arrived, and standing still is no stall.
    p.progress_at = now;
    p.best_distance = std::min(p.best_distance, d);
  }
  return p.level;
}

// Diggers and surrounders keep their goal, and a digger may at most tunnel towards it. Hunters and
// flankers first try another side at level 1, then tunnel, and climb as a last resort. Climbers
// skip the flank step and may tunnel from level 1.
HordeOrder HordeCoordinator::escalate(HordeOrder order, const HordeMember& bot, const SurvivorTarget& target,
                                      int level, const SolidProbe& solid) const {
  if (level == 0) return order;
  order.stuck_level = level;
  if (order.role == "surround" || order.role == "dig_root") {
    if (order.role == "dig_root" && level >= 2) {
      std::vector<Cell> cells = tunnel_cells(solid, bot.position, order.goal, 3.0);
      if (!cells.empty()) {
        // The cells in the way come first, ahead of the root cells the bot was sent for.
        cells.insert(cells.end(), order.cells.begin(), order.cells.end());
        order.role = "tunnel";
        order.cells = std::move(cells);
      }
    }
    return order;
  }
  const int target_floor = floor_of(target.position.z);
  if ((order.role == "hunt" || order.role == "flank") && level == 1) {
    // The bot's id picks one of four diagonal points, so stuck bots with different ids tend to
    // spread out.
    const Vector3 raw = ring_point(target.position, bot.player_id, 4, 9.0, target_floor, M_PI / 4.0);
    if (const auto goal = standable_near(solid, raw, target_floor)) {
      order.role = "flank";
      order.goal = *goal;
      order.cells.clear();
    }
    return order;
  }
  const bool near = planar(bot.position, target.position) <= TUNNEL_RANGE;
  std::vector<Cell> cells =
      near ? tunnel_cells(solid, bot.position, target.position, 4.0) : std::vector<Cell>{};
  // Without the ability to dig, or with nothing solid ahead, only the highest level changes the
  // order, and beyond TUNNEL_RANGE it stays as it was.
  if (!cells.empty() && bot.can_dig) {
    order.role = "tunnel";
    order.goal = target.position;
    order.aim = cells.front();
    order.cells = std::move(cells);
  } else if (level == MAX_STUCK_LEVEL && near && (bot.can_dig || bot.can_build)) {
    order.role = "climb";
    order.goal = target.position;
  }
  return order;
}

}  // namespace tf::bots
