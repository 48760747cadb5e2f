/*
 * Produces a reproducible stream of 32-bit words and doubles from an array of 624 words. Both
 * constructors reduce their seed to a non-empty key for init_by_array, which mixes it into the
 * fixed fill made by init_genrand. Seeding leaves _index at the end of the array, so the first
 * next_u32 runs twist before it reads a word.
 */
#include "base/mt19937.h"

#include <algorithm>

namespace tf {

namespace {

constexpr int N = Mt19937::STATE_SIZE;
constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfU;
constexpr std::uint32_t UPPER_MASK = 0x80000000U;
constexpr std::uint32_t LOWER_MASK = 0x7fffffffU;

}  // namespace

Mt19937::Mt19937(std::int64_t seed) {
  // Magnitude without overflow for the most negative value.
  std::uint64_t magnitude =
      seed < 0 ? ~static_cast<std::uint64_t>(seed) + 1U : static_cast<std::uint64_t>(seed);
  std::array<std::uint32_t, 2> words{static_cast<std::uint32_t>(magnitude),
                                     static_cast<std::uint32_t>(magnitude >> 32)};
  // The key's length affects the state, so a zero high word is left out: 5 and -5 both give {5},
  // while 2^32 + 5 gives {5, 1}.
  std::size_t length = words[1] != 0 ? 2 : 1;
  init_by_array(std::span<const std::uint32_t>(words.data(), length));
}

Mt19937::Mt19937(KeyTag, std::span<const std::uint32_t> key) {
  static constexpr std::array<std::uint32_t, 1> ZERO_KEY{0};
  init_by_array(key.empty() ? std::span<const std::uint32_t>(ZERO_KEY) : key);
}

Mt19937 Mt19937::from_key(std::span<const std::uint32_t> key) {
  return Mt19937(KeyTag{}, key);
}

void Mt19937::init_genrand(std::uint32_t s) {
  _mt[0] = s;
  for (int i = 1; i < N; ++i) {
    _mt[i] = 1812433253U * (_mt[i - 1] ^ (_mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  _index = N;
}

void Mt19937::init_by_array(std::span<const std::uint32_t> key) {
  init_genrand(19650218U);
  int i = 1;
  std::size_t j = 0;
  const int key_length = static_cast<int>(key.size());
  // The longer of state and key sets the count, so every state word is mixed and every key word is
  // used.
  for (int k = std::max(N, key_length); k > 0; --k) {
    _mt[i] =
        (_mt[i] ^ ((_mt[i - 1] ^ (_mt[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      _mt[0] = _mt[N - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  for (int k = N - 1; k > 0; --k) {
    _mt[i] = (_mt[i] ^ ((_mt[i - 1] ^ (_mt[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      _mt[0] = _mt[N - 1];
      i = 1;
    }
  }
  // A set top bit keeps the state from being all zeros, which twist could never leave.
  _mt[0] = 0x80000000U;
  _index = N;
}

void Mt19937::twist() {
  auto mix = [](std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
    std::uint32_t y = (upper & UPPER_MASK) | (lower & LOWER_MASK);
    return far ^ (y >> 1) ^ ((y & 1U) != 0 ? MATRIX_A : 0U);
  };
  int kk = 0;
  for (; kk < N - M; ++kk) _mt[kk] = mix(_mt[kk], _mt[kk + 1], _mt[kk + M]);
  // From kk = 227 on, kk + M would pass the end, so the far word is one already renewed in this
  // pass; the ascending order matters.
  for (; kk < N - 1; ++kk) _mt[kk] = mix(_mt[kk], _mt[kk + 1], _mt[kk + M - N]);
  _mt[N - 1] = mix(_mt[N - 1], _mt[0], _mt[M - 1]);
  _index = 0;
}

std::uint32_t Mt19937::next_u32() {
  if (_index >= N) twist();
  std::uint32_t y = _mt[_index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= y >> 18;
  return y;
}

double Mt19937::random() {
  // Separate statements fix which output supplies the high bits.
  std::uint32_t a = next_u32() >> 5;
  std::uint32_t b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

}  // namespace tf
