#include "world/collapse.h"

#include <sys/mman.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "base/log.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& logger() {
  return get_logger("server.world_manager");
}

// At most one line about spread searches per this many ticks (10 s).
constexpr std::int64_t SPREAD_LOG_INTERVAL_TICKS = 600;

}  // namespace

// ---- lists of cell keys -----------------------------------------------------

CellKey* CellKeyBlocks::allocate(std::size_t index) {
  if (index == 0) return new CellKey[BLOCK];
  void* block =
      ::mmap(nullptr, BLOCK * sizeof(CellKey), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return static_cast<CellKey*>(block);
}

void CellKeyBlocks::release(std::size_t index) {
  CellKey* block = std::exchange(blocks_[index], nullptr);
  if (block == nullptr) return;
  if (index == 0) {
    delete[] block;
  } else {
    ::munmap(block, BLOCK * sizeof(CellKey));
  }
}

std::size_t CellKeyBlocks::discard_front(std::size_t count) {
  const std::size_t n = std::min(count, size());
  begin_ += n;
  for (; freed_ < begin_ / BLOCK; ++freed_) release(freed_);
  if (begin_ == end_) {
    for (std::size_t b = freed_; b < blocks_.size(); ++b) release(b);
    blocks_.clear();
    begin_ = end_ = freed_ = 0;
  }
  return n;
}

// ---- one search ------------------------------------------------------------

CollapseSearch::CollapseSearch(std::span<const Cell> removed, std::int64_t work_budget)
    : removed_(removed.begin(), removed.end()), work_budget_(work_budget) {
  if (removed_.empty()) phase_ = Phase::finished;
}

void CollapseSearch::begin_component(CellKey start) {
  visited_.insert(start);
  stack_.push_back(start);
  seen_order_.push_back(start);
  work_ = 0;
  grounded_ = false;
  exhausted_ = false;
  phase_ = Phase::search;
}

void CollapseSearch::end_component() {
  stats_.work += work_;
  if (exhausted_) ++stats_.exhausted;
  if (!grounded_ && !exhausted_) chunk_.reserve(component_.size());
  phase_ = Phase::settle;
}

std::int64_t CollapseSearch::settle_step(std::int64_t units) {
  const auto allowed = static_cast<std::size_t>(std::max<std::int64_t>(units, 1));
  std::size_t left = allowed;
  const bool falls = !grounded_ && !exhausted_;
  if (falls) {
    const std::size_t n = std::min(left, component_.size());
    for (std::size_t i = 0; i < n; ++i) chunk_.push_back(unpack_cell(component_[i]));
    left -= component_.discard_front(n);
  } else {
    const std::size_t n = std::min(left, seen_order_.size());
    for (std::size_t i = 0; i < n; ++i) safe_.insert(seen_order_[i]);
    left -= seen_order_.discard_front(n);
  }
  // What is left over is dropped: a fallen component's seen cells are its
  // chunk's, a supported one's were taken above.
  left -= seen_order_.discard_front(left);
  left -= component_.discard_front(left);
  left -= stack_.discard_front(left);
  if (seen_order_.empty() && component_.empty() && stack_.empty()) {
    if (falls) chunks_.push_back(std::move(chunk_));
    chunk_ = {};
    phase_ = Phase::scan;
  }
  return static_cast<std::int64_t>(allowed - left);
}

// ---- changes made while searches wait --------------------------------------

void SolidityJournal::record(CellKey key, bool solid_before) {
  const auto newest = latest_.find(key);
  latest_.put(key, mark());
  entries_.push_back({key, newest ? *newest : NONE, solid_before});
}

std::optional<bool> SolidityJournal::solid_at(CellKey key, std::uint32_t mark) const {
  const auto newest = latest_.find(key);
  if (!newest) return std::nullopt;
  std::optional<bool> then;
  for (std::uint32_t i = *newest; i != NONE && i >= mark; i = entries_[i].previous)
    then = entries_[i].solid_before;
  return then;
}

void SolidityJournal::clear() {
  entries_ = {};
  latest_ = {};
}

// ---- the world manager's searches ------------------------------------------

CollapseChunks WorldManager::find_unsupported_chunks(std::span<const voxel::Cell> removed_positions) const {
  if (!map || removed_positions.empty()) return {};
  const voxel::VXL& cells = *map;
  return tf::find_unsupported_chunks(removed_positions,
                                     [&cells](int x, int y, int z) { return cells.get_solid(x, y, z); });
}

// A search that does not fit in its tick goes on in later ticks against the
// map as it stood when it was asked for (cells changed since read through the
// journal), so its chunks are those of an uninterrupted search at that moment:
// the collapse every client already derived from the removal. Searches end in
// the order they were asked for, each against its own moment. Edits made
// meanwhile are newer than the collapse and win: a chunk cell whose solidity
// changed since (removed, or removed and built again) is left to that edit. A
// map change forgets pending searches.
void WorldManager::find_unsupported_chunks_spread(std::span<const voxel::Cell> removed_positions,
                                                  CollapseDone done) {
  if (!map || removed_positions.empty()) {
    if (done) done({});
    return;
  }
  pending_collapses_.push_back(std::make_unique<PendingCollapse>(removed_positions, map_identity_,
                                                                 solidity_journal_.mark(), std::move(done)));
  run_collapse_searches();
}

void WorldManager::advance_collapse_searches() {
  run_collapse_searches();
  ++collapse_tick_;
  collapse_work_left_ = collapse_tick_work;
  if (pending_collapses_.empty()) return;
  ++collapse_counters.spread_ticks;
  for (auto& pending : pending_collapses_) ++pending->ticks;
}

void WorldManager::run_collapse_searches() {
  // A callback that asks for another search only queues it; this loop runs it.
  if (collapse_running_) return;
  collapse_running_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{collapse_running_};
  while (!pending_collapses_.empty() && collapse_work_left_ > 0) {
    if (!map || pending_collapses_.front()->map_identity != map_identity_) {
      ++collapse_counters.dropped_searches;
      pending_collapses_.pop_front();
      continue;
    }
    if (!run_front_collapse()) break;
    std::unique_ptr<PendingCollapse> finished = std::move(pending_collapses_.front());
    pending_collapses_.pop_front();
    finish_collapse(*finished);
  }
  if (pending_collapses_.empty()) solidity_journal_.clear();
}

bool WorldManager::run_front_collapse() {
  PendingCollapse& front = *pending_collapses_.front();
  const voxel::VXL& cells = *map;
  try {
    if (solidity_journal_.changed_since(front.mark)) {
      const SolidityJournal& journal = solidity_journal_;
      const std::uint32_t mark = front.mark;
      auto solid = [&cells, &journal, mark](int x, int y, int z) {
        const auto then = journal.solid_at(pack_cell(x, y, z), mark);
        return then ? *then : cells.get_solid(x, y, z);
      };
      collapse_work_left_ -= front.search.run(solid, collapse_work_left_);
    } else {
      auto solid = [&cells](int x, int y, int z) { return cells.get_solid(x, y, z); };
      collapse_work_left_ -= front.search.run(solid, collapse_work_left_);
    }
  } catch (const std::exception& e) {
    // Out of memory: the search cannot go on, and what it found so far is
    // not a result. Its cells stay where they are.
    logger().error("Collapse search failed: {}", e.what());
    ++collapse_counters.dropped_searches;
    pending_collapses_.pop_front();
    return false;
  }
  return front.search.done();
}

void WorldManager::finish_collapse(PendingCollapse& finished) {
  CollapseChunks chunks = finished.search.take_chunks();
  // Only an edit of a visited cell can touch a chunk; most edits lie elsewhere
  // and then the chunks, however large, need no pass.
  const auto visited = [&finished](CellKey key) { return finished.search.visited(key); };
  if (solidity_journal_.any_changed_since(finished.mark, visited)) {
    const auto edited = [this, &finished](const Cell& c) {
      return solidity_journal_.solid_at(pack_cell(c), finished.mark).has_value();
    };
    for (auto& chunk : chunks) std::erase_if(chunk, edited);
    std::erase_if(chunks, [](const std::vector<Cell>& chunk) { return chunk.empty(); });
  }
  if (finished.ticks > 1) {
    ++collapse_counters.spread_searches;
    collapse_counters.longest_ticks = std::max(collapse_counters.longest_ticks, finished.ticks);
    if (collapse_tick_ - collapse_logged_tick_ >= SPREAD_LOG_INTERVAL_TICKS) {
      collapse_logged_tick_ = collapse_tick_;
      logger().info(
          "Collapse search spread over {} ticks ({} neighbour examinations, {} chunks; {} spread so far)",
          finished.ticks, finished.search.stats().work, chunks.size(), collapse_counters.spread_searches);
    }
  }
  if (!finished.done) return;
  try {
    finished.done(std::move(chunks));
  } catch (const std::exception& e) {
    logger().error("Collapse callback failed: {}", e.what());
  }
}

void WorldManager::note_solidity_change(int x, int y, int z) {
  if (pending_collapses_.empty() || !voxel::in_map(x, y, z)) return;
  solidity_journal_.record(pack_cell(x, y, z), map->get_solid(x, y, z));
}

}  // namespace tf
