#pragma once

// MT19937 seeded and turned into floats the way the client's scripting runtime
// does it, so that draws derived from a packet seed (block-damage footprints,
// shotgun pellets) land exactly where every client puts them.

#include <array>
#include <cstdint>
#include <span>

namespace tf {

class Mt19937 {
 public:
  static constexpr int STATE_SIZE = 624;

  // Seeds from an integer as the client runtime does: the magnitude split into
  // 32-bit words, least significant first, through the reference
  // initialisation by array. Zero is the one-word key {0}, never an empty key.
  explicit Mt19937(std::int64_t seed = 0);

  // Seeds through the reference initialisation by array with the given key;
  // an empty key counts as {0}.
  static Mt19937 from_key(std::span<const std::uint32_t> key);

  // The next 32-bit output of the generator.
  std::uint32_t next_u32();

  // A uniform draw in [0, 1): the high 27 bits of one output followed by the
  // high 26 bits of the next, as a 53-bit fraction.
  double random();

 private:
  struct KeyTag {};
  Mt19937(KeyTag, std::span<const std::uint32_t> key);

  void init_genrand(std::uint32_t s);
  void init_by_array(std::span<const std::uint32_t> key);
  void twist();

  std::array<std::uint32_t, STATE_SIZE> _mt{};
  int _index = STATE_SIZE + 1;
};

}  // namespace tf
