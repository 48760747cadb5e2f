/*
 * Hash table and dense bit set for packed map cells. A table slot is one 64-bit word with key plus
 * one above the value, so that a zero word can mean empty even for key 0. Lookup, insert and erase
 * walk the same wrapping probe run from a key's home slot, and growth keeps a quarter of the slots
 * empty so that these walks end.
 */
#include "world/terrain_ledger.h"

#include <sys/mman.h>

#include <bit>
#include <new>

namespace tf {

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

}  // namespace

// The top bits of the product pick the slot: with 16 slots the shift is 60, which leaves 0 to 15.
// A table without slots has shift 64, which C++ does not define, so callers check the size or grow
// first.
std::size_t CellKeyMap::slot_of(CellKey key) const {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * GOLDEN) >> _shift);
}

std::optional<std::uint32_t> CellKeyMap::find(CellKey key) const {
  if (_size == 0) return std::nullopt;
  const std::uint64_t tag = static_cast<std::uint64_t>(key) + 1;
  for (std::size_t i = slot_of(key);; i = (i + 1) & _mask) {
    std::uint64_t entry = _table[i];
    if (entry == EMPTY) return std::nullopt;
    if ((entry >> 32) == tag) return static_cast<std::uint32_t>(entry);
  }
}

bool CellKeyMap::place(CellKey key, std::uint32_t value, bool overwrite) {
  // With 16 slots, 12 entries fit; the next call doubles the table, even if it only meets a key
  // already present.
  if ((_size + 1) * 4 > _table.size() * 3) grow();
  const std::uint64_t tag = static_cast<std::uint64_t>(key) + 1;
  for (std::size_t i = slot_of(key);; i = (i + 1) & _mask) {
    std::uint64_t& entry = _table[i];
    if (entry == EMPTY) {
      entry = (tag << 32) | value;
      ++_size;
      return true;
    }
    if ((entry >> 32) == tag) {
      if (overwrite) entry = (tag << 32) | value;
      return false;
    }
  }
}

bool CellKeyMap::put(CellKey key, std::uint32_t value) { return place(key, value, true); }

bool CellKeyMap::insert(CellKey key, std::uint32_t value) { return place(key, value, false); }

bool CellKeyMap::erase(CellKey key) {
  if (_size == 0) return false;
  const std::uint64_t tag = static_cast<std::uint64_t>(key) + 1;
  std::size_t i = slot_of(key);
  while (true) {
    std::uint64_t entry = _table[i];
    if (entry == EMPTY) return false;
    if ((entry >> 32) == tag) break;
    i = (i + 1) & _mask;
  }
  // Backward-shift: pull later members of the probe run into the hole.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & _mask;; j = (j + 1) & _mask) {
    std::uint64_t entry = _table[j];
    if (entry == EMPTY) break;
    // With 16 slots, hole 14 and j 1, an entry with home 15 stays, but one with home 14 moves,
    // because a lookup starting at 14 would stop at the hole.
    std::size_t home = slot_of(static_cast<CellKey>((entry >> 32) - 1));
    // Move the entry when its home does not lie cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      _table[hole] = entry;
      hole = j;
    }
  }
  _table[hole] = EMPTY;
  --_size;
  return true;
}

void CellKeyMap::clear() {
  _table.clear();
  _size = 0;
  _mask = 0;
  _shift = 64;
}

void CellKeyMap::reserve(std::size_t count) {
  while (count * 4 > _table.size() * 3) grow();
}

void CellKeyMap::grow() {
  std::size_t capacity = _table.empty() ? 16 : _table.size() * 2;
  std::vector<std::uint64_t> old = std::move(_table);
  _table.assign(capacity, EMPTY);
  _mask = capacity - 1;
  _shift = 64 - std::countr_zero(capacity);
  for (std::uint64_t entry : old) {
    if (entry == EMPTY) continue;
    CellKey key = static_cast<CellKey>((entry >> 32) - 1);
    for (std::size_t i = slot_of(key);; i = (i + 1) & _mask) {
      if (_table[i] == EMPTY) {
        _table[i] = entry;
        break;
      }
    }
  }
}

namespace {
constexpr std::size_t DENSE_BYTES = (std::size_t{1} << 26) / 8;
}  // namespace

void CellMarks::UnmapBits::operator()(std::uint64_t* bits) const {
  ::munmap(bits, DENSE_BYTES);
}

// The mapping starts zeroed, so only the present keys need their bits set. _size already counts
// them and stays as it is.
void CellMarks::densify() {
  void* bits = ::mmap(nullptr, DENSE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bits == MAP_FAILED) throw std::bad_alloc();
  _bits.reset(static_cast<std::uint64_t*>(bits));
  _sparse.for_each_key([this](CellKey k) { _bits[k >> 6] |= std::uint64_t{1} << (k & 63U); });
  _sparse.clear();
}

}  // namespace tf
