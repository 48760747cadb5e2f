#pragma once

// Entry logic of the navigation cache fuzz target: the reader refuses bad
// files with std::invalid_argument and never reads out of bounds, and a file it
// accepts holds a consistent atlas that encodes and decodes to the same arrays.
// The digest is taken from the file itself so that inputs get past it. The
// libFuzzer target and the corpus test in tests/bots/nav call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bots/nav/navigation_cache.h"

namespace tf::fuzz {

inline void botnav_cache_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_botnav_cache(const std::uint8_t* data, std::size_t size) {
  const bots::ByteView input(data, size);
  const bots::ByteView digest = size >= 32 ? input.subspan(16, 16) : input;
  try {
    const bots::NavigationAtlas atlas = bots::NavigationAtlas::from_cache_bytes(input, digest);
    const bots::Bytes again = atlas.to_cache_bytes(digest);
    const bots::NavigationAtlas back = bots::NavigationAtlas::from_cache_bytes(again, digest);
    botnav_cache_check(back.flags == atlas.flags && back.water_next == atlas.water_next &&
                           back.regions == atlas.regions && back.water_distance == atlas.water_distance,
                       "an accepted cache does not round-trip");
    for (int y = 0; y < atlas.height; ++y)
      for (int x = 0; x < atlas.width; ++x) {
        const auto step = atlas.water_route(x, y);
        if (step)
          botnav_cache_check(step->next_x < atlas.width && step->next_y < atlas.height,
                             "route leaves the map");
      }
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace tf::fuzz
