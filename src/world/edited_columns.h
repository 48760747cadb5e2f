#pragma once

// The solidity of every column edited since the map loaded, and the recorded
// health of user-built cells, kept beside the map in tiles that another
// thread can read without a lock. Taking a view copies the tile pointers and
// marks the tiles shared; the first edit of a shared tile afterwards works on
// a copy of it, so a view never changes and the gameplay thread pays for a
// view by the number of tiles, not by the size of the edits.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "voxel/vxl_format.h"
#include "world/terrain_ledger.h"

namespace tf {

class EditedColumns {
 public:
  static constexpr int TILE_EDGE = 16;
  static constexpr int TILES_PER_ROW = voxel::MAP_EDGE / TILE_EDGE;
  static constexpr int TILE_COUNT = TILES_PER_ROW * TILES_PER_ROW;
  static constexpr int TILE_COLUMNS = TILE_EDGE * TILE_EDGE;

  struct Tile {
    // Bit z of word z / 64 of each edited column, by column index within the tile.
    std::array<std::array<std::uint64_t, 4>, TILE_COLUMNS> solid{};
    std::bitset<TILE_COLUMNS> edited;
    // Recorded initial health of user-built cells, by cell key.
    std::vector<std::pair<CellKey, double>> health;
  };

  // Immutable once taken; null tiles were never edited.
  struct View {
    std::vector<std::shared_ptr<const Tile>> tiles;
    bool empty() const;
  };

  static int tile_of(int x, int y) { return (y / TILE_EDGE) * TILES_PER_ROW + x / TILE_EDGE; }
  static int column_in_tile(int x, int y) { return (y % TILE_EDGE) * TILE_EDGE + x % TILE_EDGE; }

  // Forgets everything (a new map).
  void clear();
  // The column's solidity words after an edit; x and y must be in the map.
  void note_column(int x, int y, const std::uint64_t* words);
  // Refreshes a column only when it has been edited already.
  void refresh_column(int x, int y, const std::uint64_t* words);
  // A cell's recorded health, or none.
  void set_health(int x, int y, int z, std::optional<double> health);
  View view();

 private:
  Tile& writable(int tile);

  std::vector<std::shared_ptr<Tile>> tiles_ = std::vector<std::shared_ptr<Tile>>(TILE_COUNT);
  // Tiles a view holds: never written again, copied at their next edit.
  std::vector<std::uint8_t> shared_ = std::vector<std::uint8_t>(TILE_COUNT, 0);
};

}  // namespace tf
