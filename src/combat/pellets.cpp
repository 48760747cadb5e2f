// Pellet directions exactly as every client draws them from the shot's seed
// and the gun's bloom, the seed histogram behind the skew report, and the two
// automatic-fire rules that stand in for the ordinary fire gate: the assault
// rifle's three-round burst and the minigun's spin-up.

#include <algorithm>
#include <cmath>

#include "base/mt19937.h"
#include "base/pyfmt.h"
#include "combat/combat_system.h"
#include "combat/shot_stats_state.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "protocol/packets_combat.h"

namespace tf {

namespace {

struct SpreadRow {
  int tool;
  combat::AccuracySpread spread;
};

// A tool without a row has no bloom and fires with its profile's fixed spread.
const SpreadRow RETAIL_ACCURACY_SPREAD[] = {
    {SMG_TOOL, {1.0, 6.0, 0.2, 1.0}},
    {MINIGUN_TOOL, {2.0, 7.0, 0.3, 2.0}},
    {SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
    {SHOTGUN2_TOOL, {4.0, 7.0, 0.5, 1.0}},
    {MG_TOOL, {1.0, 6.0, 0.2, 0.6}},
    {TOMMYGUN_TOOL, {1.0, 5.0, 0.1, 0.5}},
    {CLASSIC_SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
    {CLASSIC_SMG_TOOL, {1.0, 6.0, 0.2, 0.6}},
    {AUTOMATIC_PISTOL_TOOL, {1.5, 6.5, 0.3, 2.0}},
    {ASSAULT_RIFLE_TOOL, {0.5, 1.0, 0.5, 0.7}},
    {LIGHT_MACHINE_GUN_TOOL, {2.0, 6.0, 0.5, 1.4}},
    {AUTO_SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}},
};

// In label frames, which _shot_label_gap counts at 60 per second: 600 frames are ten seconds.
constexpr long long MAX_LABEL_GAP_FRAMES = 10 * 60;

}  // namespace

namespace combat {

const AccuracySpread* retail_accuracy_spread(int tool) {
  for (const SpreadRow& row : RETAIL_ACCURACY_SPREAD) {
    if (row.tool == tool) return &row.spread;
  }
  return nullptr;
}

// Empty means that zooming leaves the accuracy alone, while 0.0 removes the spread entirely.
std::optional<double> retail_accuracy_zoom(int tool) {
  if (tool == SNIPER_TOOL || tool == SNIPER2_TOOL) return 0.0;
  return std::nullopt;
}

double seed_chi_square(const std::map<int, long long>& seeds) {
  double total = 0.0;
  double squares = 0.0;
  for (const auto& [seed, count] : seeds) {
    total += static_cast<double>(count);
    squares += static_cast<double>(count) * static_cast<double>(count);
  }
  if (total <= 0.0) return 0.0;
  // Short form of the sum of (n - e)^2 / e with e = total / 256. Seeds absent from the map add no
  // squares, yet are still accounted for. For 256 shots, one of each seed gives 256 / 1 - 256 = 0,
  // and a single repeated seed gives 65536 / 1 - 256 = 65280.
  return squares / (total / 256.0) - total;
}

}  // namespace combat

// Seconds between two shots by the client's own frame labels, so 30 frames give 0.5. Empty tells
// the caller to fall back on arrival times, which network jitter can squeeze or stretch.
std::optional<double> CombatSystem::_shot_label_gap(const Player& player,
                                                    std::optional<long long> previous_label,
                                                    const protocol::ShootPacket& packet) const {
  if (player.is_bot || !previous_label) return std::nullopt;
  const long long label = packet.loop_count;
  if (!player.label_plausible(label)) return std::nullopt;
  const long long gap = label - *previous_label;
  if (gap < 0 || gap > MAX_LABEL_GAP_FRAMES) return std::nullopt;
  return static_cast<double>(gap) / 60.0;
}

std::vector<CombatVec> CombatSystem::_seeded_pellet_directions(Player& player, const CombatVec& direction,
                                                               const WeaponProfile& profile,
                                                               const protocol::ShootPacket& packet,
                                                               double now) {
  double accuracy = profile.spread;
  double stored = 0.0;
  const int tool = player.tool;
  if (const combat::AccuracySpread* row = combat::retail_accuracy_spread(tool)) {
    double bloom = row->min;
    const auto previous = _pellet_spread.find(player.id);
    // The stored bloom counts for the same tool; after a switch the first shot starts at the row's
    // minimum.
    if (previous != _pellet_spread.end() && previous->second.tool == tool) {
      const auto gap = _shot_label_gap(player, previous->second.label, packet);
      const double elapsed = gap ? *gap : std::max(0.0, now - previous->second.last_at);
      // Bloom decays linearly with time. A stored 3.0 with a recovery of 1.0 per second is 2.5
      // after half a second; in a range of 1 to 6 that is a ratio of 0.3, which places the
      // accuracy 30 percent of the way from accuracy_min to accuracy_max.
      bloom = std::max(row->min, previous->second.spread - elapsed * row->recovery);
    }
    const double ratio =
        row->max > row->min ? std::clamp((bloom - row->min) / (row->max - row->min), 0.0, 1.0) : 0.0;
    accuracy = profile.accuracy_min + ratio * (profile.accuracy_max - profile.accuracy_min);
    // The shot's own increase is stored for the next shot and does not widen this one.
    stored = std::min(row->max, bloom + row->increase);
  }
  _pellet_spread[player.id] = PelletSpreadState{tool, stored, now, static_cast<long long>(packet.loop_count)};

  const bool zoomed = player.zoom_for_action(packet.loop_count);
  if (zoomed) {
    if (const auto zoom_accuracy = combat::retail_accuracy_zoom(tool)) accuracy = *zoom_accuracy;
  }
  // Draws lie in [0, 1), so the offsets run from -2 to 2 unzoomed and from -1 to 1 zoomed: a draw
  // of 0.75 gives 1.0 or 0.5, before the accuracy factor.
  const double scale = zoomed ? 2.0 : 4.0;
  const double centre = zoomed ? 1.0 : 2.0;

  // The low eight bits pick one of 256 patterns, so seed 300 gives the same pellets as 44.
  Mt19937 rng(static_cast<std::int64_t>(packet.seed & 255));
  std::vector<CombatVec> pellets;
  const int count = std::max(0, profile.pellet_count);
  pellets.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Three draws per pellet, in x, y, z order. Changing their number or order would shift the
    // pellets away from what the clients draw.
    const double r1 = rng.random();
    const double r2 = rng.random();
    const double r3 = rng.random();
    const CombatVec raw{direction[0] + (r1 * scale - centre) * accuracy,
                        direction[1] + (r2 * scale - centre) * accuracy,
                        direction[2] + (r3 * scale - centre) * accuracy};
    // A direction that cannot be normalised is dropped after its draws were taken, so later
    // pellets keep their places but the result can be shorter than pellet_count.
    if (const auto unit = _normalize(raw)) pellets.push_back(*unit);
  }
  return pellets;
}

void CombatSystem::_observe_pellet_seed(Player& player, const protocol::ShootPacket& packet) {
  AnticheatStats& stats = combat::anticheat_stats(player);
  // Masked like the generator's seed, so the histogram counts pellet patterns and not raw packet
  // values.
  ++stats.pellet_seeds[packet.seed & 255];
  long long total = 0;
  long long top = 0;
  for (const auto& [seed, count] : stats.pellet_seeds) {
    total += count;
    top = std::max(top, count);
  }
  if (total < combat::SEED_SKEW_MIN_SHOTS) return;
  // The commonest seed must reach both a fixed number of repeats and a share of the shots, which
  // keeps small samples from reporting on chance.
  if (static_cast<double>(top) < std::max(static_cast<double>(combat::SEED_SKEW_MIN_REPEATS),
                                          combat::SEED_SKEW_SHARE * static_cast<double>(total)))
    return;
  anticheat::report(&server, &player, "pellet_seed_skew", false,
                    {{"shots", total},
                     {"top_seed_count", top},
                     {"chi_square", py_round(combat::seed_chi_square(stats.pellet_seeds), 1)}});
}

// The first shot of a burst passes the ordinary fire gate and the follow-ups skip it, being held
// to label spacing, burst size and a time limit instead.
bool CombatSystem::_accept_assault_burst_packet(Player& player, const protocol::ShootPacket& packet,
                                                double now) {
  const long long label = packet.loop_count;
  const auto open = _assault_bursts.find(player.id);
  if (open != _assault_bursts.end()) {
    const AssaultBurstState& burst = open->second;
    const long long since_first = label - burst.first_loop;
    // Lets a follow-up that arrives after the time window still belong to the burst, when its
    // label lies close enough to the first shot's.
    const bool labelled =
        player.label_plausible(label) && since_first >= 1 &&
        since_first <= combat::ASSAULT_BURST_LOOP_INTERVAL * (combat::ASSAULT_BURST_SIZE - 1);
    // A repeated label fails the spacing test and goes to the ordinary gate below, so a duplicate
    // packet cannot use up a burst shot.
    const bool continues = burst.count < combat::ASSAULT_BURST_SIZE &&
                           label >= burst.last_loop + combat::ASSAULT_BURST_LOOP_INTERVAL &&
                           (now - burst.started_at <= combat::ASSAULT_BURST_WINDOW || labelled);
    if (continues) {
      // Follow-ups bypass consume_shot, so the clip and reload checks and the spending of the
      // round happen here.
      if (player.ammo_clip <= 0 || player.reloading) return false;
      --player.ammo_clip;
      open->second.count += 1;
      open->second.last_loop = label;
      player._note_auto_reload_floor(label, player.get_weapon_profile().fire_interval);
      return true;
    }
  }
  if (!player.consume_shot(now, std::nullopt, label)) return false;
  // Reached when the gate accepts; a refused packet leaves the old burst as it was.
  _assault_bursts[player.id] = AssaultBurstState{1, label, label, now};
  return true;
}

bool CombatSystem::_accept_minigun_packet(Player& player, double now, std::optional<long long> loop) {
  const bool pre_spun = player.input.secondary_fire;
  const bool still_firing = player.input.primary_fire;
  double interval = 0.0;
  const auto state = _minigun_runs.find(player.id);
  if (state == _minigun_runs.end()) {
    interval = pre_spun ? combat::MINIGUN_INTERVAL_MIN : combat::MINIGUN_FIRST_SHOT_INTERVAL;
  } else {
    double gap = std::max(0.0, now - state->second.last_packet_at);
    if (loop && player.label_plausible(loop) && state->second.loop) {
      const double label_gap = static_cast<double>(*loop - *state->second.loop) / 60.0;
      // The label gap replaces the arrival gap unless it runs backwards or exceeds the arrival gap
      // plus the known stall, so labels cannot claim an arbitrarily long pause.
      if (label_gap >= 0.0 && label_gap <= player.cadence_view().stall_seconds + gap) gap = label_gap;
    }
    interval = state->second.interval;
    // A short gap, or a longer one with the trigger held, continues the run and shortens the
    // interval in proportion to the gap.
    if (gap <= interval + combat::MINIGUN_CONTINUITY_SLACK ||
        (still_firing && gap <= combat::MINIGUN_HELD_GAP_LIMIT)) {
      interval -= combat::MINIGUN_INTERVAL_RAMP_PER_SECOND * gap;
    } else if (pre_spun) {
      interval = combat::MINIGUN_INTERVAL_MIN;
    } else {
      // Without pre-spin the barrel slows down gradually, so a brief pause keeps part of the
      // spin-up.
      interval = std::min(combat::MINIGUN_FIRST_SHOT_INTERVAL,
                          interval + combat::MINIGUN_INTERVAL_RECOVER_PER_SECOND * gap);
    }
  }
  interval = std::clamp(interval, combat::MINIGUN_INTERVAL_MIN, combat::MINIGUN_INTERVAL_INITIAL);
  // The gate gets the interval divided by 1.15 to tolerate early arrivals: 0.115 becomes 0.1, but
  // never less than the minimum. The undivided interval is stored, so the tolerance does not build
  // up from shot to shot.
  if (!player.consume_shot(now, std::max(combat::MINIGUN_INTERVAL_MIN, interval / 1.15), loop)) return false;
  _minigun_runs[player.id] = MinigunRunState{now, interval, loop};
  return true;
}

}  // namespace tf
