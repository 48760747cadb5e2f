/*
 * Forwards terrain queries to the collision world and remembers solidity answers in an
 * open-addressed hash table. A cached query packs its coordinates into a key, probes the table and
 * asks the wrapped reader only on a miss. Nothing evicts entries, so a cell answered once keeps
 * that answer for the reader's life.
 */
#include "bots/skills/skill_world.h"

#include <bit>

#include "bots/nav/simple_navigation.h"

namespace tf::bots {

bool CollisionWorldReader::solid(int x, int y, int z) const {
  return world_->solid_cell(x, y, z);
}

std::optional<double> CollisionWorldReader::block_health(int x, int y, int z) const {
  return world_->block_health(x, y, z);
}

const NavigationAtlas* CollisionWorldReader::atlas() const {
  return world_->atlas();
}

bool CollisionWorldReader::has_occupancy() const {
  return world_->ready();
}

CellKeyTable::CellKeyTable(std::uint32_t initial_capacity) {
  std::uint32_t capacity = 16;
  while (capacity < initial_capacity) capacity <<= 1;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  // The shift leaves as many top hash bits as the mask has: 4096 slots give a shift of 20 and
  // homes 0 to 4095.
  shift_ = 32 - static_cast<std::uint32_t>(std::countr_zero(capacity));
}

std::int32_t CellKeyTable::find(std::uint32_t key) const {
  for (std::uint32_t i = home(key);; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.key == 0) return MISSING;
    if (slot.key == key + 1) return slot.value;
  }
}

void CellKeyTable::put(std::uint32_t key, std::int32_t value) {
  // At most half the slots are filled, which guarantees the empty slot that ends a probe for an
  // absent key; with 16 slots, the ninth key doubles the table.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (std::uint32_t i = home(key);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.key == 0) {
      slot = {key + 1, value};
      ++size_;
      return;
    }
    if (slot.key == key + 1) {
      slot.value = value;
      return;
    }
  }
}

void CellKeyTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  mask_ = static_cast<std::uint32_t>(slots_.size() - 1);
  --shift_;
  for (const Slot& slot : old) {
    if (slot.key == 0) continue;
    std::uint32_t i = home(slot.key - 1);
    while (slots_[i].key != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

bool CachedWorldReader::solid(int x, int y, int z) const {
  const std::optional<std::uint32_t> key = cell_key(x, y, z);
  // A key can hold z up to 255, so the map's height needs its own test.
  if (!key || z >= MAP_HEIGHT) return world_->solid(x, y, z);
  const std::int32_t known = cache_.find(*key);
  if (known != CellKeyTable::MISSING) return known != 0;
  const bool answer = world_->solid(x, y, z);
  cache_.put(*key, answer ? 1 : 0);
  return answer;
}

}  // namespace tf::bots
