#pragma once

// The small per-life memory of one bot in the cooperative layer: recent
// evidence of enemies, a decaying pressure that rises while the bot is being
// hit, and the outcomes of its last tasks, from which it derives an aversion
// to retrying the same kind of task at the same place. It reads nothing but
// the bot's own perception frame and holds a fixed number of entries.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr std::size_t MEMORY_MAX_CONTACTS = 24;
inline constexpr std::size_t MEMORY_MAX_OUTCOMES = 16;
inline constexpr std::size_t MEMORY_MAX_STIMULI = 24;  // stimuli read per frame
inline constexpr double MEMORY_CONTACT_SECONDS = 6.0;
inline constexpr double MEMORY_HEARING_RANGE = 80.0;
inline constexpr double MEMORY_CELL = 8.0;  // one stimulus key per 8 x 8 columns and kind
inline constexpr double PRESSURE_TIME_CONSTANT = 4.0;
inline constexpr double PRESSURE_PER_HIT = 0.25;
inline constexpr double PRESSURE_HIT_WINDOW = 1.0;
inline constexpr double SEEN_CONFIDENCE = 1.0;
inline constexpr double SEEN_UNCERTAINTY = 0.75;
inline constexpr double HEARD_CONFIDENCE = 0.45;
inline constexpr double HEARD_MIN_UNCERTAINTY = 2.0;
inline constexpr double CONTACT_FALLOFF = 30.0;  // blocks at which a contact counts half
inline constexpr double OUTCOME_RADIUS = 10.0;
inline constexpr double SUCCESS_PENALTY = 0.3;
inline constexpr double SUCCESS_MEMORY_SECONDS = 20.0;
inline constexpr double FAILURE_PENALTY = 0.7;
inline constexpr double FAILURE_MEMORY_SECONDS = 45.0;

inline constexpr std::string_view SEEN_KEY = "seen";

struct Contact {
  Vector3 position;
  double expires_at = 0.0;
  double confidence = 0.0;
  double uncertainty = 0.0;  // radius of doubt in blocks
  bool operator==(const Contact&) const = default;
};

// (cell x, cell y, stimulus kind value) for a stimulus; (player id,
// generation, "seen") for an enemy in view. The text is static storage.
struct ContactKey {
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::string_view kind;
  bool operator==(const ContactKey&) const = default;
};

struct TaskOutcome {
  std::string kind;
  Vector3 position;
  double time = 0.0;
  bool success = false;
  bool operator==(const TaskOutcome&) const = default;
};

class BehaviorMemory {
 public:
  // Updates from one frame of the bot: `player` is its own snapshot,
  // `visible` the enemy the brain selected as its visible target, or null.
  void observe(const PerceptionFrame& frame, const PlayerSnapshot& player, const PlayerSnapshot* visible);
  // The most telling live contact as seen from `position`, or none.
  std::optional<Contact> contact(const Vector3& position, double now) const;
  // Aversion in [0, 1] to starting a task of `kind` near `position`.
  double penalty(std::string_view kind, const Vector3& position, double now) const;
  // Remembers the outcome of a finished task; the oldest beyond 16 drops out.
  void record(std::string_view kind, const Vector3& position, double now, bool success);

  // In insertion order: a refreshed key keeps its place.
  const std::vector<std::pair<ContactKey, Contact>>& contacts() const { return contacts_; }
  const std::deque<TaskOutcome>& outcomes() const { return outcomes_; }
  double pressure() const { return pressure_; }
  double updated_at() const { return updated_at_; }

 private:
  void store(const ContactKey& key, const Contact& contact);

  std::vector<std::pair<ContactKey, Contact>> contacts_;
  std::deque<TaskOutcome> outcomes_;
  double pressure_ = 0.0;
  double updated_at_ = 0.0;
};

}  // namespace tf::bots
