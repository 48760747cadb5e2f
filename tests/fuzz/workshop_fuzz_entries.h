#pragma once

// Entry logic of the workshop-container fuzz target: the container splitter
// and the sidecar reader must never crash, a container they accept has
// payloads that lie inside the input, and an accepted sidecar is an object.
// The libFuzzer target and the corpus test in tests/host call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "host/workshop_import.h"

namespace tf::fuzz {

inline void workshop_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_workshop(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const host::workshop::JopContainer container = host::workshop::parse_container(bytes);
    workshop_check(!container.vxl.empty(), "accepted an empty map");
    workshop_check(container.vxl.size() + container.ugc.size() + 16 <= size,
                   "payloads larger than the input");
  } catch (const host::workshop::WorkshopError&) {
  }
  try {
    const nlohmann::json sidecar = host::workshop::parse_sidecar(bytes);
    workshop_check(sidecar.is_object(), "accepted a sidecar that is no object");
    (void)host::workshop::sidecar_modes(sidecar);
  } catch (const host::workshop::WorkshopError&) {
  }
}

}  // namespace tf::fuzz
