/*
 * Implements the generator step and the basic draws: the constructor expands one seed into four
 * state words, next_u64 advances them, and the other draws are derived from it, so an added or
 * dropped call shifts the results that follow.
 */
#include "bots/profiles/bot_random.h"

#include <algorithm>
#include <bit>

namespace tf::bots {

namespace {

std::uint64_t bot_splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

BotRandom::BotRandom(std::uint64_t seed) {
  for (std::uint64_t& word : s_) word = bot_splitmix64(seed);
}

std::uint64_t BotRandom::next_u64() {
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

double BotRandom::random() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

std::size_t BotRandom::index_below(std::size_t n) {
  if (n <= 1) {
    (void)next_u64();  // every pick costs one draw, whatever the list
    return 0;
  }
  const auto i = static_cast<std::size_t>(random() * static_cast<double>(n));
  // Caps the index in case the product rounds up to n.
  return std::min(i, n - 1);
}

std::int64_t BotRandom::randint(std::int64_t a, std::int64_t b) {
  if (b <= a) {
    (void)next_u64();
    return a;
  }
  return a + static_cast<std::int64_t>(index_below(static_cast<std::size_t>(b - a) + 1));
}

std::uint64_t BotRandom::state_hash() const {
  std::uint64_t h = 0x6A09E667F3BCC908ULL;
  for (std::uint64_t word : s_) {
    // x is a copy, so s_ stays as it was; chaining h through the words makes their order count.
    std::uint64_t x = h ^ word;
    h = bot_splitmix64(x);
  }
  return h;
}

}  // namespace tf::bots
