#pragma once

// A short window of sounds that bots may hear out of sight: gunfire and
// explosions. Gameplay code publishes an event in constant time; the director
// samples the window once per due bot. A listener never learns an exact
// position: each reported location is off by an error that grows with the
// distance, drawn from the listener's own random stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf {

class Clock;

namespace bots {
class BotRandom;
}

class BotStimulusBus {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 512;
  static constexpr std::size_t MIN_CAPACITY = 32;
  static constexpr double RATE_LIMIT_SECONDS = 0.05;
  static constexpr double MAX_RADIUS = 256.0;
  static constexpr double MIN_LIFETIME = 0.05;
  static constexpr double MAX_LIFETIME = 10.0;
  static constexpr double MIN_UNCERTAINTY = 0.75;
  static constexpr double UNCERTAINTY_PER_BLOCK = 0.045;
  static constexpr double SHOT_RADIUS = 72.0;
  static constexpr double SHOT_LIFETIME = 1.25;
  static constexpr double EXPLOSION_MIN_RADIUS = 48.0;
  static constexpr double EXPLOSION_RADIUS_PER_BLAST = 5.0;
  static constexpr double EXPLOSION_LIFETIME = 2.0;

  // One held event.
  struct SoundEvent {
    bots::StimulusKind kind = bots::StimulusKind::SHOT;
    bots::Vector3 position;
    double created_at = 0.0;
    double expires_at = 0.0;
    double radius = 0.0;
    std::int64_t source_id = -1;
    int team = -1;
  };

  // Without a clock, times not given are read from the system's monotonic clock.
  explicit BotStimulusBus(std::size_t capacity = DEFAULT_CAPACITY, const Clock* clock = nullptr);

  std::size_t capacity() const { return capacity_; }

  // True when the event was recorded: refused within 0.05 s of the last
  // event of the same kind and source, or for a position that is not
  // exactly three finite numbers (a refusal does not renew the rate limit).
  bool publish(bots::StimulusKind kind, std::span<const double> position, std::int64_t source_id = -1,
               int team = -1, double radius = 64.0, double lifetime = 1.5,
               std::optional<double> now = std::nullopt);
  // What a listener at that position hears now, nearest first, at most
  // max(0, limit) of them. Drops expired events from the oldest end.
  std::vector<bots::Stimulus> perceive(const bots::Vector3& observer_position, double now, bots::BotRandom& rng,
                                       int limit = bots::MAX_FRAME_STIMULI);

  // The held window, oldest first.
  const std::deque<SoundEvent>& events() const { return events_; }

 private:
  std::size_t capacity_;
  const Clock* clock_;
  std::deque<SoundEvent> events_;
  std::map<std::pair<bots::StimulusKind, std::int64_t>, double> last_publish_;
};

// The two publishers: an accepted shot packet and the start of every blast.
void publish_shot_stimulus(BotStimulusBus* bus, std::span<const double> origin, int shooter_id, int team);
void publish_explosion_stimulus(BotStimulusBus* bus, std::span<const double> centre, int thrower_id, int team,
                                double blast_radius);

}  // namespace tf
