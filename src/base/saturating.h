#pragma once

// Additions and conversions that stop at the ends of an integer field
// instead of wrapping or leaving its range: scores travel as i32, and a
// configured amount may be as large as the field itself.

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

// The whole part of `value` (truncated toward zero) in a signed integer
// type, held to that type's range; NaN gives 0. Converting a double past
// the type's range is undefined, so every configured number goes this way.
template <class Int>
constexpr Int saturating_cast(double value) {
  static_assert(std::numeric_limits<Int>::is_integer && std::numeric_limits<Int>::is_signed);
  // The lowest value is a power of two, so its double is exact, and so is
  // its negation, one past the highest value.
  constexpr double LOWEST = static_cast<double>(std::numeric_limits<Int>::min());
  if (!(value == value)) return 0;
  if (value >= -LOWEST) return std::numeric_limits<Int>::max();
  if (value <= LOWEST) return std::numeric_limits<Int>::min();
  return static_cast<Int>(value);
}

}  // namespace tf
