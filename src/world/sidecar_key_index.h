#pragma once

// The keys of one sidecar object as it is read, so that a repeated key is
// found without a walk over the keys before it: an object of many keys costs
// time that grows with it, not with its square. Keys are kept in order rather
// than hashed, so no choice of keys can make them collide.
//
// Keys are equal exactly when SidecarValue's operator== says so: 1 and 1.0
// differ, 0.0 and -0.0 do not, (1, 2) equals (1,2) but not (1.0, 2), and a key
// holding a NaN equals none.

#include <cstddef>
#include <set>

#include "world/sidecar_reader.h"

namespace tf {

class SidecarKeyIndex {
 public:
  // `object` is the object being read, whose entries the index stands for;
  // it must outlive the index, and gain entries only through put().
  explicit SidecarKeyIndex(SidecarValue& object);
  SidecarKeyIndex(const SidecarKeyIndex&) = delete;
  SidecarKeyIndex& operator=(const SidecarKeyIndex&) = delete;

  // A key already there takes the new value in the place of the first; any
  // other key is appended.
  void put(SidecarValue key, SidecarValue value);

  // How many times two keys were compared so far, for tests of the cost.
  std::size_t comparisons() const { return comparisons_; }

 private:
  struct ByKey {
    const SidecarKeyIndex* index;
    bool operator()(std::size_t a, std::size_t b) const;
  };

  SidecarValue& object_;
  std::set<std::size_t, ByKey> positions_;
  mutable std::size_t comparisons_ = 0;
};

}  // namespace tf
