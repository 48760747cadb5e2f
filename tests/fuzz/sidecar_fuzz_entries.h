#pragma once

// Entry logic of the sidecar-reader fuzz target: the JSON reader and the
// assignment-text reader must never crash, and what they accept must have the
// shape the rest of the server relies on: object keys unique (text for JSON,
// hashable for assignment text), set items hashable, assignment
// values inside the nesting and length bounds, only recognised names. The
// whole-file reader, given the same bytes as a file, returns what one of the
// two readers returned. The libFuzzer target and the corpus test in
// tests/world call the same function.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "world/sidecar_reader.h"

namespace tf::fuzz {

inline void sidecar_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline bool sidecar_hashable(const SidecarValue& v) {
  using Kind = SidecarValue::Kind;
  if (v.kind == Kind::list || v.kind == Kind::set || v.kind == Kind::object) return false;
  if (v.kind == Kind::tuple) return std::all_of(v.items.begin(), v.items.end(), sidecar_hashable);
  return true;
}

template <typename T, typename Same>
bool all_distinct(const std::vector<T>& items, Same same) {
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j)
      if (same(items[i], items[j])) return false;
  return true;
}

// Equality that also holds between two NaN numbers (JSON NaN is a number here).
inline bool sidecar_same(const SidecarValue& a, const SidecarValue& b) {
  if (a.kind != b.kind || a.items.size() != b.items.size() || a.entries.size() != b.entries.size())
    return false;
  if (a.kind == SidecarValue::Kind::real && std::isnan(a.real) && std::isnan(b.real)) return true;
  if (a.kind != SidecarValue::Kind::list && a.kind != SidecarValue::Kind::tuple &&
      a.kind != SidecarValue::Kind::set && a.kind != SidecarValue::Kind::object)
    return a == b;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!sidecar_same(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!sidecar_same(a.entries[i].key, b.entries[i].key) ||
        !sidecar_same(a.entries[i].value, b.entries[i].value))
      return false;
  }
  return true;
}

inline bool sidecar_same(const std::map<std::string, SidecarValue>& a,
                         const std::map<std::string, SidecarValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && sidecar_same(x.second, y.second);
  });
}

// Shape rules every accepted value keeps, from either reader.
inline void check_sidecar_shape(const SidecarValue& v, bool json, int depth) {
  using Kind = SidecarValue::Kind;
  sidecar_check(depth <= 1024, "a value nested beyond any reader bound");
  sidecar_check(v.kind == Kind::object || v.entries.empty(), "entries on a value that is no object");
  const bool container = v.kind == Kind::list || v.kind == Kind::tuple || v.kind == Kind::set;
  sidecar_check(container || v.items.empty(), "items on a value that is no container");
  if (json) sidecar_check(v.kind != Kind::tuple && v.kind != Kind::set, "a tuple or set read from JSON");
  if (v.kind == Kind::set) {
    sidecar_check(std::all_of(v.items.begin(), v.items.end(), sidecar_hashable), "an unhashable set item");
  }
  if (v.kind == Kind::object) {
    for (const SidecarEntry& entry : v.entries) {
      sidecar_check(json ? entry.key.kind == Kind::text : sidecar_hashable(entry.key),
                    "an unusable object key");
    }
    sidecar_check(all_distinct(v.entries, [](const auto& a, const auto& b) { return a.key == b.key; }),
                  "an object holding one key twice");
  }
  for (const SidecarValue& item : v.items) check_sidecar_shape(item, json, depth + 1);
  for (const SidecarEntry& entry : v.entries) {
    check_sidecar_shape(entry.key, json, depth + 1);
    check_sidecar_shape(entry.value, json, depth + 1);
  }
}

inline bool within_legacy_bounds(const SidecarValue& v, int depth) {
  if (depth > SIDECAR_MAX_VALUE_DEPTH) return false;
  if (v.items.size() > SIDECAR_MAX_CONTAINER_ITEMS || v.entries.size() > SIDECAR_MAX_CONTAINER_ITEMS)
    return false;
  for (const SidecarValue& item : v.items)
    if (!within_legacy_bounds(item, depth + 1)) return false;
  for (const SidecarEntry& entry : v.entries)
    if (!within_legacy_bounds(entry.key, depth + 1) || !within_legacy_bounds(entry.value, depth + 1))
      return false;
  return true;
}

// The bytes as a file nothing else can see, read back by the whole-file reader.
inline std::optional<std::map<std::string, SidecarValue>> read_as_file(std::string_view bytes, bool& read) {
  read = false;
  const int fd = ::memfd_create("sidecar", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::map<std::string, SidecarValue>> out;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    out = _read_sidecar("/proc/self/fd/" + std::to_string(fd));
    read = true;
  }
  ::close(fd);
  return out;
}

inline void fuzz_sidecar(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  const std::optional<SidecarValue> json = parse_sidecar_json(text);
  if (json) {
    check_sidecar_shape(*json, true, 0);
    const std::string padded = " \n\t" + std::string(text) + "\r\n ";
    const std::optional<SidecarValue> again = parse_sidecar_json(padded);
    sidecar_check(again && sidecar_same(*again, *json), "surrounding blanks changed a JSON document");
  }

  const auto legacy = _parse_legacy_environment(text);
  if (legacy) {
    sidecar_check(!legacy->empty(), "an empty result instead of nothing");
    const auto& names = legacy_environment_keys();
    for (const auto& [name, value] : *legacy) {
      sidecar_check(std::find(names.begin(), names.end(), name) != names.end(), "an unrecognised name");
      sidecar_check(within_legacy_bounds(value, 0), "a value beyond the bounds");
      check_sidecar_shape(value, false, 0);
    }
  }

  bool read = false;
  const auto file = read_as_file(bytes, read);
  if (!read || !file) return;
  if (json) {
    sidecar_check(json->is_object(), "a file of a JSON non-object accepted");
    std::map<std::string, SidecarValue> expected;
    for (const SidecarEntry& entry : json->entries) expected[entry.key.text] = entry.value;
    sidecar_check(sidecar_same(*file, expected), "the file reader disagrees with the JSON reader");
  } else {
    sidecar_check(legacy && sidecar_same(*file, *legacy),
                  "the file reader disagrees with the assignment reader");
  }
}

}  // namespace tf::fuzz
