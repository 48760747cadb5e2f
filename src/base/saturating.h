#pragma once

// Additions that stop at the ends of a 32-bit field instead of wrapping:
// scores travel as i32, and a configured amount may be as large as the
// field itself.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tf {

constexpr int saturating_add(int value, long long amount) {
  constexpr long long LOW = std::numeric_limits<std::int32_t>::min();
  constexpr long long HIGH = std::numeric_limits<std::int32_t>::max();
  // Any amount beyond the width of the field saturates alike; clamping it
  // first keeps the sum inside long long.
  constexpr long long REACH = 1LL << 40;
  const long long sum = static_cast<long long>(value) + std::clamp(amount, -REACH, REACH);
  return static_cast<int>(std::clamp(sum, LOW, HIGH));
}

}  // namespace tf
