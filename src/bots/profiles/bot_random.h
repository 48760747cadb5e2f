#pragma once

// The seeded stream behind every bot draw (profiles, call-signs, banter,
// class and loadout choice): xoshiro256** seeded through SplitMix64, with our
// own uniform, integer, pick and sample draws, so that one seed gives the same
// bots with every compiler and standard library.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tf::bots {

class BotRandom {
 public:
  explicit BotRandom(std::uint64_t seed = 0);

  std::uint64_t next_u64();
  // A uniform draw in [0, 1) with 53 bits.
  double random();
  // a + (b - a) * r.
  double uniform(double a, double b) { return a + (b - a) * random(); }
  // An integer in a..b inclusive; a for an empty range.
  std::int64_t randint(std::int64_t a, std::int64_t b);
  // An index below n (n > 0).
  std::size_t index_below(std::size_t n);
  // A deterministic digest of the current state; does not advance it.
  std::uint64_t state_hash() const;

  template <class T>
  const T& pick(std::span<const T> items) {
    return items[index_below(items.size())];
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[index_below(items.size())];
  }
  // min(k, n) distinct items in draw order: a partial Fisher-Yates shuffle of a copy.
  template <class T>
  std::vector<T> sample(std::vector<T> items, std::size_t k) {
    k = std::min(k, items.size());
    for (std::size_t i = 0; i < k; ++i) std::swap(items[i], items[i + index_below(items.size() - i)]);
    items.resize(k);
    return items;
  }
  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[index_below(i)]);
  }

 private:
  std::array<std::uint64_t, 4> s_{};
};

// Seeds given as configured integers, wrapped to 64 bits.
inline std::uint64_t bot_seed(std::int64_t seed) {
  return static_cast<std::uint64_t>(seed);
}

}  // namespace tf::bots
