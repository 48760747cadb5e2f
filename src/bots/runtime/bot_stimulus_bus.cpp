/*
 * Carries sounds from game events to bots through a queue of bounded length. The two helpers at
 * the end turn a shot or an explosion into a publish call, which limits the rate for each pair of
 * kind and source and clamps the values. Later, perceive gives an observer the sounds within
 * range, nearest first, with blurred positions. Hearing does not consume an event, so several bots
 * can perceive the same one. Results carry team and source but are not filtered by them.
 */
#include "bots/runtime/bot_stimulus_bus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/clock.h"
#include "bots/profiles/bot_random.h"

namespace tf {

BotStimulusBus::BotStimulusBus(std::size_t capacity, const Clock* clock)
    : capacity_(std::max(MIN_CAPACITY, capacity)), clock_(clock != nullptr ? clock : &system_clock()) {}

bool BotStimulusBus::publish(bots::StimulusKind kind, std::span<const double> position, std::int64_t source_id,
                             int team, double radius, double lifetime, std::optional<double> now) {
  const double at = now.value_or(clock_->monotonic());
  const auto key = std::make_pair(kind, source_id);
  if (const auto last = last_publish_.find(key);
      last != last_publish_.end() && at - last->second < RATE_LIMIT_SECONDS)
    return false;
  if (position.size() != 3 || !std::all_of(position.begin(), position.end(), [](double v) { return std::isfinite(v); }))
    return false;
  // A non-finite radius becomes 0, which is audible only at the exact spot.
  radius = std::isfinite(radius) ? std::clamp(radius, 0.0, MAX_RADIUS) : 0.0;
  lifetime = std::isfinite(lifetime) ? std::clamp(lifetime, MIN_LIFETIME, MAX_LIFETIME) : MIN_LIFETIME;
  // Stamped only after the position has passed, so a rejected one does not start the rate limit.
  last_publish_[key] = at;
  if (events_.size() >= capacity_) events_.pop_front();
  events_.push_back(SoundEvent{kind, {position[0], position[1], position[2]}, at, at + lifetime, radius, source_id,
                               team});
  return true;
}

std::vector<bots::Stimulus> BotStimulusBus::perceive(const bots::Vector3& observer, double now, bots::BotRandom& rng,
                                                     int limit) {
  while (!events_.empty() && events_.front().expires_at <= now) events_.pop_front();
  struct Heard {
    double distance;
    bots::Stimulus stimulus;
  };
  std::vector<Heard> heard;
  for (const SoundEvent& event : events_) {
    const double dx = event.position.x - observer.x;
    const double dy = event.position.y - observer.y;
    const double dz = event.position.z - observer.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d > event.radius) continue;
    const double u = std::max(MIN_UNCERTAINTY, UNCERTAINTY_PER_BLOCK * d);
    // These three draws happen for each sound in range, in this order; changing that shifts the
    // sequence a seeded generator gives to later sounds.
    const double a = rng.uniform(-std::numbers::pi, std::numbers::pi);
    const double r = rng.random();
    const double s = rng.uniform(-0.25, 0.25);
    // The square root spreads points evenly over the disc: with u = 4, r = 0.25 gives 2, and that
    // inner half of the radius holds a quarter of the area.
    const double e = u * std::sqrt(r);
    bots::Stimulus stimulus;
    stimulus.kind = event.kind;
    stimulus.position = {event.position.x + std::cos(a) * e, event.position.y + std::sin(a) * e,
                         event.position.z + s * u};
    stimulus.created_at = event.created_at;
    stimulus.expires_at = event.expires_at;
    stimulus.source_id = event.source_id;
    stimulus.team = event.team;
    stimulus.uncertainty = u;
    heard.push_back(Heard{d, stimulus});
  }
  // Sorts by the true distance, not the blurred one; ties keep their queue order.
  std::stable_sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) { return a.distance < b.distance; });
  std::vector<bots::Stimulus> out;
  // A negative limit would wrap to a huge size_t, so it becomes 0 and nothing is returned.
  const auto keep = static_cast<std::size_t>(std::max(0, limit));
  for (std::size_t i = 0; i < heard.size() && i < keep; ++i) out.push_back(heard[i].stimulus);
  return out;
}

void publish_shot_stimulus(BotStimulusBus* bus, std::span<const double> origin, int shooter_id, int team) {
  if (bus == nullptr) return;
  bus->publish(bots::StimulusKind::SHOT, origin, shooter_id, team, BotStimulusBus::SHOT_RADIUS,
               BotStimulusBus::SHOT_LIFETIME);
}

void publish_explosion_stimulus(BotStimulusBus* bus, std::span<const double> centre, int thrower_id, int team,
                                double blast_radius) {
  if (bus == nullptr) return;
  // The result is still capped at MAX_RADIUS by publish.
  const double radius = std::max(BotStimulusBus::EXPLOSION_MIN_RADIUS,
                                 BotStimulusBus::EXPLOSION_RADIUS_PER_BLAST * blast_radius);
  bus->publish(bots::StimulusKind::EXPLOSION, centre, thrower_id, team, radius, BotStimulusBus::EXPLOSION_LIFETIME);
}

}  // namespace tf
