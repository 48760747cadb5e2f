#pragma once

// How many accepted input frames the server's thrust and canopy lag behind
// (or outlast) the advertised state, so that a stock client, which learns the
// advertised state only from a world-update row, and the server simulate the
// same frames with the same flight inputs. Pure arithmetic; the player
// gathers the inputs.

#include <optional>

namespace tf {

inline constexpr int JETPACK_ACTIVATION_DEFER_FRAMES = 2;
inline constexpr int JETPACK_EXHAUSTION_TAIL_FRAMES = 3;
inline constexpr int JETPACK_HANDOFF_EARLIEST_AFTER_NEWEST = 2;
inline constexpr int JETPACK_HANDOFF_LATEST_AFTER_NEWEST = 3;
inline constexpr double JETPACK_HANDOFF_LOCAL_RTT_MS = 8.0;
inline constexpr int JETPACK_HANDOFF_MAX_FRAMES = 30;
// Frames the client may have buffered ahead of the applied one that still count.
inline constexpr long long HANDOFF_MAX_AHEAD_FRAMES = 10;

inline constexpr int PARACHUTE_OWNER_HANDOFF_MAX_FRAMES = 30;
inline constexpr int PARACHUTE_UNSENT_HANDOFF_FRAMES = 30;

// Frames the newest buffered label is ahead of the applied one, at most 10;
// absent when nothing was applied yet or nothing is buffered.
std::optional<long long> buffered_ahead(std::optional<long long> applied, std::optional<long long> newest);

// The latency-aware jetpack hand-off of a stock client: at least `boundary`;
// ignition (`latest` false) at the first frame the client can have applied
// the row, exhaustion (`latest` true) at the last frame it can still thrust.
int jetpack_handoff_frames(int boundary, std::optional<long long> ahead, double rtt_ms, bool latest);

// The canopy hand-off of a stock owner from the base frames, the buffered
// lead and the peer's round trip; 1 to 30.
int parachute_handoff_frames(int base, std::optional<long long> ahead, double rtt_ms);

}  // namespace tf
