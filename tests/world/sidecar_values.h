/*
 * Wraps the SidecarValue factories in short functions, so that an expected value reads much like
 * its source text: tuple({num(233), num(-1), num(2)}) for (233, -1, 2).
 */
#pragma once

// Short names for building sidecar values in tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "world/sidecar_reader.h"

namespace tf::sidecar_values {

using Kind = SidecarValue::Kind;

inline SidecarValue num(std::int64_t v) {
  return SidecarValue::of_int(v);
}
inline SidecarValue real(double v) {
  return SidecarValue::of_real(v);
}
inline SidecarValue text(std::string v) {
  return SidecarValue::of_text(std::move(v));
}
// Shares its factory with tuple below; the kind passed is the only difference.
inline SidecarValue list(std::vector<SidecarValue> items) {
  return SidecarValue::sequence(Kind::list, std::move(items));
}
inline SidecarValue tuple(std::vector<SidecarValue> items) {
  return SidecarValue::sequence(Kind::tuple, std::move(items));
}

}  // namespace tf::sidecar_values
