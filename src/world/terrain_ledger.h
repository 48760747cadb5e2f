#pragma once

// Containers keyed by map cells for the terrain ledgers and searches. Every
// cell of the 512 x 512 x 240 map packs into 26 bits; open addressing keeps
// lookups cheap on the hot edit path, and the ordered map remembers first
// insertion order (rows are exported in ledger order) while erasing in O(1).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "terrain/block_damage_footprint.h"

namespace tf {

using CellKey = std::uint32_t;

// Only cells inside the map may be packed.
inline CellKey pack_cell(int x, int y, int z) {
  return static_cast<CellKey>(x) | (static_cast<CellKey>(y) << 9) | (static_cast<CellKey>(z) << 18);
}
inline CellKey pack_cell(const Cell& c) {
  return pack_cell(c.x, c.y, c.z);
}
inline Cell unpack_cell(CellKey key) {
  return {static_cast<int>(key & 511U), static_cast<int>((key >> 9) & 511U), static_cast<int>(key >> 18)};
}

// Cell key -> 32-bit value; linear probing with backward-shift erase, so no
// tombstones build up under churn.
class CellKeyMap {
 public:
  CellKeyMap() = default;

  std::optional<std::uint32_t> find(CellKey key) const;
  bool contains(CellKey key) const { return find(key).has_value(); }
  // Inserts or overwrites; returns true when the key was new.
  bool put(CellKey key, std::uint32_t value);
  // Inserts only when absent; returns true when the key was new.
  bool insert(CellKey key, std::uint32_t value = 0);
  bool erase(CellKey key);
  void clear();
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  void reserve(std::size_t count);

  template <class F>
  void for_each_key(F&& f) const {
    for (std::uint64_t entry : _table) {
      if (entry != EMPTY) f(static_cast<CellKey>((entry >> 32) - 1));
    }
  }

 private:
  static constexpr std::uint64_t EMPTY = 0;
  std::size_t slot_of(CellKey key) const;
  // Adds the key, or, when it is present, replaces its value only if `overwrite`; true when added.
  bool place(CellKey key, std::uint32_t value, bool overwrite);
  void grow();

  std::vector<std::uint64_t> _table;  // (key + 1) << 32 | value; 0 is empty
  std::size_t _size = 0;
  std::size_t _mask = 0;
  int _shift = 64;
};

using CellKeySet = CellKeyMap;

// Cell -> value in first-insertion order. Overwriting keeps a cell's place;
// erasing and re-inserting moves it to the end.
template <class V>
class OrderedCellMap {
 public:
  V* find(CellKey key) {
    auto slot = _index.find(key);
    return slot ? &_slots[*slot].value : nullptr;
  }
  const V* find(CellKey key) const {
    auto slot = _index.find(key);
    return slot ? &_slots[*slot].value : nullptr;
  }
  bool contains(CellKey key) const { return _index.contains(key); }

  V& put(CellKey key, V value) {
    if (auto slot = _index.find(key)) {
      _slots[*slot].value = std::move(value);
      return _slots[*slot].value;
    }
    if (_slots.size() >= 64 && _slots.size() >= 2 * _live) compact();
    _index.put(key, static_cast<std::uint32_t>(_slots.size()));
    _slots.push_back({key, true, std::move(value)});
    ++_live;
    return _slots.back().value;
  }

  bool erase(CellKey key) {
    auto slot = _index.find(key);
    if (!slot) return false;
    _index.erase(key);
    Slot& s = _slots[*slot];
    s.live = false;
    s.value = V{};
    --_live;
    if (_live == 0) _slots.clear();
    return true;
  }

  void clear() {
    _index.clear();
    _slots.clear();
    _live = 0;
  }

  std::size_t size() const { return _live; }
  bool empty() const { return _live == 0; }

  // Live keys in order; callers that edit the ledger while walking take this copy.
  std::vector<CellKey> keys() const {
    std::vector<CellKey> out;
    out.reserve(_live);
    for (const Slot& s : _slots) {
      if (s.live) out.push_back(s.key);
    }
    return out;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : _slots) {
      if (s.live) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    CellKey key;
    bool live;
    V value;
  };

  void compact() {
    std::size_t out = 0;
    for (std::size_t i = 0; i < _slots.size(); ++i) {
      if (!_slots[i].live) continue;
      if (out != i) _slots[out] = std::move(_slots[i]);
      _index.put(_slots[out].key, static_cast<std::uint32_t>(out));
      ++out;
    }
    _slots.resize(out);
  }

  CellKeyMap _index;
  std::vector<Slot> _slots;
  std::size_t _live = 0;
};

// A set of cells that starts as a hash set and turns into one bit per map
// cell once it grows large, so searches over huge components stay cheap. The
// bits are a private anonymous mapping, zeroed by the system page by page, so
// the switch costs the pages the set touches, not all 8 MB at once.
class CellMarks {
 public:
  static constexpr std::size_t DENSE_THRESHOLD = 1U << 14;

  bool contains(CellKey key) const {
    if (_bits) return ((_bits[key >> 6] >> (key & 63U)) & 1U) != 0;
    return _sparse.contains(key);
  }
  // Returns true when the key was new.
  bool insert(CellKey key) {
    if (_bits) {
      std::uint64_t& word = _bits[key >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (key & 63U);
      if ((word & bit) != 0) return false;
      word |= bit;
      ++_size;
      return true;
    }
    if (!_sparse.insert(key)) return false;
    ++_size;
    if (_size > DENSE_THRESHOLD) densify();
    return true;
  }
  // Forgets the given keys (all of the set's members, for a cheap reset).
  void erase_all(const std::vector<CellKey>& keys) {
    if (!_bits) {
      _sparse.clear();
    } else {
      for (CellKey k : keys) _bits[k >> 6] &= ~(std::uint64_t{1} << (k & 63U));
    }
    _size = 0;
  }
  std::size_t size() const { return _size; }

 private:
  struct UnmapBits {
    void operator()(std::uint64_t* bits) const;
  };
  void densify();

  CellKeySet _sparse;
  std::unique_ptr<std::uint64_t[], UnmapBits> _bits;
  std::size_t _size = 0;
};

}  // namespace tf
