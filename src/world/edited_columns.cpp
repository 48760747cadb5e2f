/*
 * Keeps per-tile copies of edited columns and cell health by copy-on-write. Edits reach a tile
 * through writable, which creates it or replaces a shared one; view sets the shared flags that
 * writable and clear reset.
 */
#include "world/edited_columns.h"

#include <algorithm>

namespace tf {

bool EditedColumns::View::empty() const {
  return std::none_of(tiles.begin(), tiles.end(), [](const auto& tile) { return tile != nullptr; });
}

void EditedColumns::clear() {
  for (auto& tile : tiles_) tile.reset();
  std::fill(shared_.begin(), shared_.end(), 0);
}

// The flag outlives the view: a marked tile is copied once at its next edit even if that view is
// already gone.
EditedColumns::Tile& EditedColumns::writable(int tile) {
  std::shared_ptr<Tile>& held = tiles_[static_cast<std::size_t>(tile)];
  std::uint8_t& shared = shared_[static_cast<std::size_t>(tile)];
  if (!held) {
    held = std::make_shared<Tile>();
  } else if (shared != 0) {
    held = std::make_shared<Tile>(*held);
  }
  shared = 0;
  return *held;
}

void EditedColumns::note_column(int x, int y, const std::uint64_t* words) {
  Tile& tile = writable(tile_of(x, y));
  const int column = column_in_tile(x, y);
  std::copy(words, words + 4, tile.solid[static_cast<std::size_t>(column)].begin());
  tile.edited.set(static_cast<std::size_t>(column));
}

void EditedColumns::refresh_column(int x, int y, const std::uint64_t* words) {
  const std::shared_ptr<Tile>& held = tiles_[static_cast<std::size_t>(tile_of(x, y))];
  if (!held || !held->edited.test(static_cast<std::size_t>(column_in_tile(x, y)))) return;
  note_column(x, y, words);
}

void EditedColumns::set_health(int x, int y, int z, std::optional<double> health) {
  const int index = tile_of(x, y);
  const std::shared_ptr<Tile>& held = tiles_[static_cast<std::size_t>(index)];
  const CellKey key = pack_cell(x, y, z);
  const auto by_key = [](const std::pair<CellKey, double>& entry, CellKey wanted) {
    return entry.first < wanted;
  };
  // Clearing a health that was never recorded returns here, before writable could create or copy a
  // tile for nothing.
  if (!health) {
    if (!held) return;
    const auto found = std::lower_bound(held->health.begin(), held->health.end(), key, by_key);
    if (found == held->health.end() || found->first != key) return;
  }
  Tile& tile = writable(index);
  // Searched again because writable may have swapped in a copy, and an iterator into the old tile
  // would edit what a view holds.
  const auto found = std::lower_bound(tile.health.begin(), tile.health.end(), key, by_key);
  const bool present = found != tile.health.end() && found->first == key;
  if (!health) {
    tile.health.erase(found);
  } else if (present) {
    found->second = *health;
  } else {
    // Inserting at the lower bound keeps the list sorted by key, which both binary searches rely
    // on.
    tile.health.insert(found, {key, *health});
  }
}

EditedColumns::View EditedColumns::view() {
  View out;
  out.tiles.assign(tiles_.begin(), tiles_.end());
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    if (tiles_[i]) shared_[i] = 1;
  }
  return out;
}

}  // namespace tf
