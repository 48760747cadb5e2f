#pragma once

// Collapse of unsupported blocks: a solid component that no longer reaches the
// indestructible bed (z 239) through face- or edge-connected solid cells falls.
// Corners do not connect. The search is written once over any solid test so the
// world manager and tests share it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "terrain/block_damage_footprint.h"
#include "world/terrain_ledger.h"

namespace tf {

// Faces and edges in the fixed order the search visits them.
inline constexpr std::array<std::array<int, 3>, 18> COLLAPSE_NEIGHBORS{{
    {-1, -1, 0},
    {-1, 0, -1},
    {-1, 0, 0},
    {-1, 0, 1},
    {-1, 1, 0},
    {0, -1, -1},
    {0, -1, 0},
    {0, -1, 1},
    {0, 0, -1},
    {0, 0, 1},
    {0, 1, -1},
    {0, 1, 0},
    {0, 1, 1},
    {1, -1, 0},
    {1, 0, -1},
    {1, 0, 0},
    {1, 0, 1},
    {1, 1, 0},
}};

inline constexpr std::int64_t COLLAPSE_NODE_BUDGET = 10'000'000;
inline constexpr std::int64_t COLLAPSE_WORK_BUDGET = COLLAPSE_NODE_BUDGET * 18;

// The deepest cell that still needs support; below it lies the bed.
inline constexpr int COLLAPSE_GROUND_Z = 238;

using CollapseChunks = std::vector<std::vector<Cell>>;

struct CollapseStats {
  std::int64_t work = 0;       // neighbour examinations over the whole call
  std::int64_t exhausted = 0;  // components that ran out of budget (kept standing)
};

// A list of cell keys kept in fixed blocks: growing never copies what it
// holds, and draining it from the front gives blocks back as it goes. Blocks
// past the first are mapped from the system one by one, so that a search
// that held millions of cells returns its memory a block per step instead of
// leaving the allocator to release it all at once later.
class CellKeyBlocks {
 public:
  static constexpr std::size_t BLOCK = 4096;

  CellKeyBlocks() = default;
  CellKeyBlocks(const CellKeyBlocks&) = delete;
  CellKeyBlocks& operator=(const CellKeyBlocks&) = delete;
  ~CellKeyBlocks() { discard_front(size()); }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  CellKey operator[](std::size_t i) const { return at(begin_ + i); }
  CellKey back() const { return at(end_ - 1); }

  void push_back(CellKey key) {
    const std::size_t block = end_ / BLOCK;
    if (block == blocks_.size()) {
      blocks_.push_back(nullptr);  // the slot first, so a failed allocation leaks nothing
      blocks_.back() = allocate(block);
    }
    blocks_[block][end_ % BLOCK] = key;
    ++end_;
  }
  // A stack emptied to a block's edge keeps one spare block, so pushing and
  // popping across the edge does not allocate every time.
  void pop_back() {
    --end_;
    if (end_ % BLOCK == 0 && blocks_.size() > end_ / BLOCK + 1) {
      release(blocks_.size() - 1);
      blocks_.pop_back();
    }
  }
  // Drops up to `count` keys from the front; returns how many went.
  std::size_t discard_front(std::size_t count);

 private:
  CellKey at(std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
  static CellKey* allocate(std::size_t index);
  void release(std::size_t index);

  std::vector<CellKey*> blocks_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t freed_ = 0;  // blocks before this one have been given back
};

// One search for the components cut loose by removing `removed` (cells just
// removed, in removal order), each a list of cells in discovery order. It can
// stop after any amount of work and go on later from where it stopped: run in
// slices over the same cells, it finds exactly the chunks, in exactly the
// order, of one uninterrupted run. A component whose search runs past
// `work_budget` neighbour examinations counts as supported.
//
// A component's cells are marked visited as soon as they are seen: a cell of
// an earlier component that fell can never be reached again (that component
// was searched to its end), so one set serves both.
class CollapseSearch {
 public:
  explicit CollapseSearch(std::span<const Cell> removed, std::int64_t work_budget = COLLAPSE_WORK_BUDGET);

  // Runs until the search is done or about `units` work units are spent (one
  // unit per start tested, cell taken from the stack, neighbour examined, and
  // per cell settled after its component ends; a cell's 18 examinations are
  // never split). `solid(x, y,
  // z)` must be false outside the map and give the same answers on every
  // call. Returns the units spent.
  template <class SolidFn>
  std::int64_t run(SolidFn&& solid, std::int64_t units);

  bool done() const { return phase_ == Phase::finished; }
  const CollapseChunks& chunks() const { return chunks_; }
  CollapseChunks take_chunks() { return std::move(chunks_); }
  const CollapseStats& stats() const { return stats_; }
  // Every cell a found chunk holds has been visited.
  bool visited(CellKey key) const { return visited_.contains(key); }

 private:
  enum class Phase : std::uint8_t { scan, search, settle, finished };

  template <class SolidFn>
  std::int64_t scan_step(SolidFn& solid);
  template <class SolidFn>
  std::int64_t search_step(SolidFn& solid, std::int64_t units);
  void begin_component(CellKey start);
  void end_component();
  // Hands a fallen component's cells to its chunk, or a supported one's to
  // the safe set, and frees the component's lists, a slice at a time.
  std::int64_t settle_step(std::int64_t units);

  std::vector<Cell> removed_;
  std::int64_t work_budget_;
  Phase phase_ = Phase::scan;
  std::size_t origin_ = 0;  // the removed cell whose neighbours are being tried
  std::size_t offset_ = 0;  // the next of its COLLAPSE_NEIGHBORS to try
  CellMarks visited_;
  CellMarks safe_;  // known to reach the bed (or too large to search)
  // The component under search.
  CellKeyBlocks stack_;
  CellKeyBlocks seen_order_;
  CellKeyBlocks component_;
  std::int64_t work_ = 0;
  bool grounded_ = false;
  bool exhausted_ = false;
  std::vector<Cell> chunk_;  // a fallen component being settled

  CollapseChunks chunks_;
  CollapseStats stats_;
};

template <class SolidFn>
std::int64_t CollapseSearch::run(SolidFn&& solid, std::int64_t units) {
  std::int64_t spent = 0;
  while (spent < units) {
    switch (phase_) {
      case Phase::scan:
        spent += scan_step(solid);
        break;
      case Phase::search:
        spent += search_step(solid, units - spent);
        break;
      case Phase::settle:
        spent += settle_step(units - spent);
        break;
      case Phase::finished:
        return spent;
    }
  }
  return spent;
}

template <class SolidFn>
std::int64_t CollapseSearch::scan_step(SolidFn& solid) {
  if (offset_ == COLLAPSE_NEIGHBORS.size()) {
    offset_ = 0;
    ++origin_;
  }
  if (origin_ >= removed_.size()) {
    phase_ = Phase::finished;
    return 0;
  }
  const Cell& origin = removed_[origin_];
  const auto& off = COLLAPSE_NEIGHBORS[offset_++];
  const int sx = origin.x + off[0];
  const int sy = origin.y + off[1];
  const int sz = origin.z + off[2];
  if (!voxel::in_map(sx, sy, sz)) return 1;
  const CellKey start = pack_cell(sx, sy, sz);
  if (visited_.contains(start) || !solid(sx, sy, sz)) return 1;
  begin_component(start);
  return 1;
}

template <class SolidFn>
std::int64_t CollapseSearch::search_step(SolidFn& solid, std::int64_t units) {
  std::int64_t spent = 0;
  while (!stack_.empty() && !grounded_ && !exhausted_ && spent < units) {
    const CellKey key = stack_.back();
    stack_.pop_back();
    ++spent;
    const Cell c = unpack_cell(key);
    if (c.z > COLLAPSE_GROUND_Z || safe_.contains(key)) {
      grounded_ = true;
      break;
    }
    component_.push_back(key);
    for (const auto& n : COLLAPSE_NEIGHBORS) {
      if (++work_ > work_budget_) {
        exhausted_ = true;
        break;
      }
      ++spent;
      const int nx = c.x + n[0];
      const int ny = c.y + n[1];
      const int nz = c.z + n[2];
      if (!voxel::in_map(nx, ny, nz)) continue;
      const CellKey nkey = pack_cell(nx, ny, nz);
      if (safe_.contains(nkey)) {
        grounded_ = true;
        break;
      }
      if (!visited_.contains(nkey) && solid(nx, ny, nz)) {
        visited_.insert(nkey);
        seen_order_.push_back(nkey);
        stack_.push_back(nkey);
      }
    }
  }
  if (stack_.empty() || grounded_ || exhausted_) end_component();
  return spent;
}

// The components cut loose by removing `removed`, all at once.
template <class SolidFn>
CollapseChunks find_unsupported_chunks(std::span<const Cell> removed, SolidFn&& solid,
                                       std::int64_t work_budget = COLLAPSE_WORK_BUDGET,
                                       CollapseStats* stats = nullptr) {
  CollapseSearch search(removed, work_budget);
  while (!search.done()) search.run(solid, COLLAPSE_WORK_BUDGET);
  if (stats != nullptr) *stats = search.stats();
  return search.take_chunks();
}

// Receives the chunks of a search the world manager spread over ticks.
using CollapseDone = std::function<void(CollapseChunks chunks)>;

// The solidity changes made while collapse searches are pending, each
// recorded once however many searches wait: for every change, the cell's
// solidity just before it. A search remembers the journal's length when it
// began and reads a changed cell through the first change after that mark.
class SolidityJournal {
 public:
  std::uint32_t mark() const { return static_cast<std::uint32_t>(entries_.size()); }
  bool changed_since(std::uint32_t mark) const { return entries_.size() > mark; }
  void record(CellKey key, bool solid_before);
  // The cell's solidity at `mark` when it changed after it; none otherwise.
  std::optional<bool> solid_at(CellKey key, std::uint32_t mark) const;
  // Whether a cell changed after `mark` passes `test`.
  template <class Test>
  bool any_changed_since(std::uint32_t mark, Test&& test) const {
    for (std::size_t i = mark; i < entries_.size(); ++i) {
      if (test(entries_[i].key)) return true;
    }
    return false;
  }
  void clear();

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFU;
  struct Entry {
    CellKey key;
    std::uint32_t previous;  // the same cell's earlier entry, or NONE
    bool solid_before;
  };
  std::vector<Entry> entries_;
  CellKeyMap latest_;  // cell -> its newest entry
};

// A search the world manager continues tick by tick. It reads the map as it
// stood when the search began: the live map, except for cells changed since
// its journal mark.
struct PendingCollapse {
  PendingCollapse(std::span<const Cell> removed, std::uint64_t identity, std::uint32_t journal_mark,
                  CollapseDone on_done)
      : search(removed), map_identity(identity), mark(journal_mark), done(std::move(on_done)) {}

  CollapseSearch search;
  std::uint64_t map_identity = 0;
  std::uint32_t mark = 0;
  CollapseDone done;
  std::int64_t ticks = 1;  // ticks the search has run in
};

// How collapse searches fared against their per-tick budget.
struct CollapseCounters {
  std::int64_t spread_searches = 0;   // searches that needed more than one tick
  std::int64_t spread_ticks = 0;      // ticks that ended with a search still pending
  std::int64_t dropped_searches = 0;  // pending searches forgotten by a map change
  std::int64_t longest_ticks = 0;     // ticks of the longest spread search so far
};

}  // namespace tf
