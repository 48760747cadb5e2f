/*
 * Builds up an object's entry list so that a repeated key overwrites its earlier value instead of
 * adding a second entry. Keys are found through an ordered set of positions into the entry list,
 * compared by a recursive order over whole values, so the index holds no copy of a key. Entries
 * must not be moved or removed behind the index's back, or its positions would point at the wrong
 * keys.
 */
#include "world/sidecar_key_index.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tf {

namespace {

using Kind = SidecarValue::Kind;

int compare(const SidecarValue& a, const SidecarValue& b);

template <typename T>
int compare_plain(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

template <typename Items, typename Compare>
int compare_items(const Items& a, const Items& b, Compare item) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (const int order = item(a[i], b[i]); order != 0) return order;
  // When one list is the start of the other, the shorter comes first: [1, 2] before [1, 2, 3].
  return compare_plain(a.size(), b.size());
}

int compare_entry(const SidecarEntry& a, const SidecarEntry& b) {
  const int order = compare(a.key, b.key);
  return order != 0 ? order : compare(a.value, b.value);
}

// A total order whose ties are exactly operator=='s equal values, for values
// without a NaN (-0.0 and 0.0 tie as reals do).
int compare(const SidecarValue& a, const SidecarValue& b) {
  // Kinds are never converted, so integer 1 and real 1.0 are different keys.
  if (a.kind != b.kind) return compare_plain(a.kind, b.kind);
  switch (a.kind) {
    case Kind::none:
      return 0;
    case Kind::boolean:
      return compare_plain(a.boolean, b.boolean);
    case Kind::integer:
      return compare_plain(a.integer, b.integer);
    case Kind::real:
      return compare_plain(a.real, b.real);
    case Kind::text:
      return a.text.compare(b.text);
    case Kind::list:
    case Kind::tuple:
    case Kind::set:
      return compare_items(a.items, b.items, compare);
    case Kind::object:
      return compare_items(a.entries, b.entries, compare_entry);
  }
  return 0;
}

// A NaN equals nothing, itself included, so a key holding one is never met
// again and has no place in an order.
bool holds_nan(const SidecarValue& v) {
  if (v.kind == Kind::real) return std::isnan(v.real);
  if (std::any_of(v.items.begin(), v.items.end(), holds_nan)) return true;
  return std::any_of(v.entries.begin(), v.entries.end(),
                     [](const SidecarEntry& e) { return holds_nan(e.key) || holds_nan(e.value); });
}

}  // namespace

bool SidecarKeyIndex::ByKey::operator()(std::size_t a, std::size_t b) const {
  ++index->comparisons_;
  return compare(index->object_.entries[a].key, index->object_.entries[b].key) < 0;
}

// The comparator points back at this index, so the index must stay at one address.
SidecarKeyIndex::SidecarKeyIndex(SidecarValue& object) : object_(object), positions_(ByKey{this}) {}

void SidecarKeyIndex::put(SidecarValue key, SidecarValue value) {
  std::vector<SidecarEntry>& entries = object_.entries;
  const bool indexed = !holds_nan(key);
  entries.push_back(SidecarEntry{std::move(key), std::move(value)});
  if (!indexed) return;
  // The entry is appended first because the comparator reads keys by position. With keys a and b
  // held, a second a is tried as position 2, ties with position 0, gives its value to entry 0 and
  // is popped.
  const auto [at, added] = positions_.insert(entries.size() - 1);
  if (added) return;
  entries[*at].value = std::move(entries.back().value);
  entries.pop_back();
}

}  // namespace tf
