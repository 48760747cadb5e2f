/*
 * Keeps one bot's recollection of enemy contacts, pressure and task results. observe ages what is
 * stored, merges heard stimuli and the visible enemy through store, then trims the list; record
 * appends outcomes independently of it. The queries check expiry and age against the caller's time
 * themselves, so they do not rely on a recent observe.
 */
#include "bots/strategy/behavior_memory.h"

#include <algorithm>
#include <cmath>

#include "bots/strategy/mode_geometry.h"

namespace tf::bots {

namespace {

// Only evidence of an enemy's whereabouts counts; footsteps, objectives and
// deployables say nothing a bot should avoid or seek out.
bool remembered_kind(StimulusKind kind) {
  switch (kind) {
    case StimulusKind::SHOT:
    case StimulusKind::EXPLOSION:
    case StimulusKind::BLOCK_DESTROYED:
    case StimulusKind::TEAM_SIGHTING:
      return true;
    default:
      return false;
  }
}

// Flooring keeps cells equally wide on both sides of zero: 7.9 falls in cell 0 and -0.1 in cell
// -1, where a plain cast would put both in 0.
std::int64_t memory_cell(double coordinate) {
  return static_cast<std::int64_t>(std::floor(coordinate / MEMORY_CELL));
}

}  // namespace

void BehaviorMemory::observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
                             const PlayerSnapshot* visible) {
  const double now = frame.created_at;
  // Elapsed time is clamped at zero, so an older frame time cannot raise pressure. Four seconds
  // leave about 37 percent.
  pressure_ *= std::exp(-std::max(0.0, now - updated_at_) / PRESSURE_TIME_CONSTANT);
  updated_at_ = now;

  std::erase_if(contacts_, [now](const auto& entry) { return entry.second.expires_at <= now; });

  const std::size_t heard = std::min(frame.stimuli.size(), MEMORY_MAX_STIMULI);
  for (std::size_t i = 0; i < heard; ++i) {
    const Stimulus& s = frame.stimuli[i];
    if (s.expires_at <= now || s.created_at > now || s.team == player.team || !remembered_kind(s.kind))
      continue;
    // Written so that a non-finite position is skipped too.
    if (!(_distance(s.position, player.position) <= MEMORY_HEARING_RANGE)) continue;
    store({memory_cell(s.position.x), memory_cell(s.position.y), stimulus_kind_value(s.kind)},
          {s.position, std::min(now + MEMORY_CONTACT_SECONDS, s.expires_at), HEARD_CONFIDENCE,
           std::max(HEARD_MIN_UNCERTAINTY, s.uncertainty)});
  }

  if (visible != nullptr) {
    store({visible->player_id, visible->generation, SEEN_KEY},
          {visible->position, now + MEMORY_CONTACT_SECONDS, SEEN_CONFIDENCE, SEEN_UNCERTAINTY});
  }

  const double since_hit = now - player.last_damage_at;
  // A zero time means no damage yet. The rise comes per observe call, not per wound: every frame
  // within a second of the last hit adds 0.25.
  if (player.last_damage_at > 0.0 && since_hit >= 0.0 && since_hit < PRESSURE_HIT_WINDOW) {
    pressure_ = std::min(1.0, pressure_ + PRESSURE_PER_HIT);
  }

  // The front holds the earliest inserted keys, even if refreshed since, because store overwrites
  // in place.
  if (contacts_.size() > MEMORY_MAX_CONTACTS) {
    contacts_.erase(contacts_.begin(),
                    contacts_.begin() + static_cast<std::ptrdiff_t>(contacts_.size() - MEMORY_MAX_CONTACTS));
  }
}

void BehaviorMemory::store(const ContactKey& key, const Contact& contact) {
  for (auto& [stored_key, stored] : contacts_) {
    if (stored_key == key) {
      stored = contact;
      return;
    }
  }
  contacts_.emplace_back(key, contact);
}

std::optional<Contact> BehaviorMemory::contact(const Vector3& position, double now) const {
  const Contact* best = nullptr;
  double best_score = 0.0;
  for (const auto& [key, c] : contacts_) {
    if (c.expires_at <= now) continue;
    // Nearness can beat certainty: an enemy seen 60 blocks away scores 1 / 3 = 0.33, one heard 5
    // blocks away 0.45 / 1.17 = 0.39.
    const double score = c.confidence / (1.0 + _distance(position, c.position) / CONTACT_FALLOFF);
    if (best == nullptr || score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

double BehaviorMemory::penalty(std::string_view kind, const Vector3& position, double now) const {
  double sum = 0.0;
  for (const TaskOutcome& o : outcomes_) {
    if (o.kind != kind || !(_distance(o.position, position) < OUTCOME_RADIUS)) continue;
    const double age = now - o.time;
    if (o.success && age < SUCCESS_MEMORY_SECONDS) sum += SUCCESS_PENALTY;
    if (!o.success && age < FAILURE_MEMORY_SECONDS) sum += FAILURE_PENALTY;
  }
  // Two recent failures sum to 1.4 and are capped at 1.
  return std::min(sum, 1.0);
}

void BehaviorMemory::record(std::string_view kind, const Vector3& position, double now, bool success) {
  outcomes_.push_back({std::string(kind), position, now, success});
  while (outcomes_.size() > MEMORY_MAX_OUTCOMES) outcomes_.pop_front();
}

}  // namespace tf::bots
