// Receiving client frames: each one is recorded by its frame label in the
// player's input buffer, from which the per-tick step consumes it.

#include <vector>

#include "combat/anticheat.h"
#include "combat/conduct.h"
#include "core/server.h"
#include "core/server_world.h"
#include "player/player.h"

namespace tf {

// The buffer decides what becomes of the frame; this method only gathers the arrival and copies
// the verdict back into the player. With no server the buffer keeps the settings it already has,
// and the arrival carries no topology version from a world.
void Player::record_input_frame(long long loop_count, const MovementFlags& flags, const Vec3d& orientation,
                                const std::optional<ActionFlags>& action_flags,
                                std::optional<long long> received_server_tick,
                                std::optional<long long> received_owner_sequence) {
  TumbleforgeServer* owner = server();
  _last_client_data_at = _monotonic();
  conduct::observe_input(*this, flags, orientation, action_flags);
  label_timelines.record_received(loop_count, action_flags, received_server_tick);

  InputArrival arrival;
  arrival.label = loop_count;
  arrival.movement_flags = flags;
  arrival.orientation = orientation;
  arrival.action_flags = action_flags;
  arrival.received_server_tick = received_server_tick;
  arrival.alive_and_spawned = alive && spawned;
  // The parameter of the same name hides the member, so this-> is needed to get the player's
  // present aim and not the one just received.
  arrival.current_orientation = this->orientation();
  // A frame that arrives while dead or unspawned claims no owner sequence.
  if (arrival.alive_and_spawned) arrival.owner_sequence = owner_timeline.claim_sequence(received_owner_sequence);
  if (owner != nullptr && owner->world_manager) arrival.topology_version = owner->world_manager->topology_version;

  if (owner != nullptr) {
    InputBufferSettings settings;
    settings.enforce_input_starvation = owner->config.anticheat.enforce_input_starvation;
    settings.movement_input_latch_frames = owner->config.movement_input_latch_frames;
    // Settings are copied from the config for each frame, before record(), so a changed config
    // value already governs the next frame.
    _input_buffer.configure(settings);
  }
  const InputRecordResult result = _input_buffer.record(arrival);
  last_input_arrival_fresh = result.fresh;
  // A jump of the client's counter back re-bases the cursor.
  last_applied_input_loop = _input_buffer.last_applied_label();
  if (result.aim_replaced) _orientation_after_synth = false;
  _sync_input_counters();

  if (result.label_ahead) {
    const LabelAheadReport& ahead = *result.label_ahead;
    std::vector<anticheat::Detail> details = {{"label", ahead.label}, {"server_tick", ahead.server_tick}};
    if (ahead.applied) {
      details.emplace_back("applied", *ahead.applied);
    } else {
      details.emplace_back("applied", "None");
    }
    anticheat::report(owner, this, "input_label_ahead", ahead.enforced, std::move(details));
  }
  if (result.orientation_nonfinite) anticheat::report(owner, this, "orientation_nonfinite");
}

// The buffer's counters are running totals, so only their growth since the last call is added: a
// stale total of 7 with 5 already seen adds 2, and a second call straight after adds 0.
void Player::_sync_input_counters() {
  const InputBufferCounters& now = _input_buffer.counters();
  InputBufferCounters& seen = _input_buffer_counted;
  input_counters.stale += static_cast<int>(now.stale - seen.stale);
  input_counters.dropped += static_cast<int>(now.dropped - seen.dropped);
  input_counters.overflow += static_cast<int>(now.overflow - seen.overflow);
  input_counters.reordered += static_cast<int>(now.reordered - seen.reordered);
  input_counters.salvaged += static_cast<int>(now.salvaged - seen.salvaged);
  input_counters.latched_presses += static_cast<int>(now.presses_latched - seen.presses_latched);
  // `seen` refers to the member, so this assignment stores the new baseline. It has to come after
  // the additions, or every difference would be zero.
  seen = now;
}

}  // namespace tf
