#pragma once

// Where players may spawn and where team bases stand. Per playable team a
// list of spawn candidates is built once per map from the authored spawn
// zones (each column and floor once, however many zones cover it) or,
// without them, from plain terrain in a fallback region; spawn points are
// handed out by revalidating candidates drawn in random order against the
// live map, unsafe positions proposed by modes are relocated, and each team
// gets one stable base anchor. The caches follow the world's map: a newly
// loaded map empties them.
//
// A spawn's work is bounded whatever the map holds: it revalidates a
// bounded number of candidates; an emptied list is built again only after
// the terrain changed, a slice of the build per spawn; and the ring search
// of a team side without candidates tests a bounded number of columns per
// spawn, going on where the last spawn stopped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/mt19937.h"
#include "world/map_metadata.h"
#include "world/spawn_safety.h"

namespace tf {

class ServerVXL;
class WorldManager;

// A column's top surface, or a lower floor inside an authored zone.
struct SpawnCandidate {
  int x = 0;
  int y = 0;
  std::optional<int> floor;
  bool operator==(const SpawnCandidate&) const = default;
};

// A team's candidates in order, each kept in one 32-bit word: a map of many
// floors gives tens of millions of them. The words sit in blocks, so that a
// list grows and shrinks without moving what it holds (a build in play adds
// to it a slice at a time) and never needs one large block. Read by value.
class SpawnCandidateList {
 public:
  using Word = std::uint32_t;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SpawnCandidate;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SpawnCandidate;

    const_iterator() = default;
    const_iterator(const SpawnCandidateList* list, std::size_t at) : list_(list), at_(at) {}
    SpawnCandidate operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const SpawnCandidateList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = SpawnCandidate;

  SpawnCandidateList() = default;
  SpawnCandidateList(std::initializer_list<SpawnCandidate> candidates);

  // x and y take 9 bits each, a floor 8 (all ones for the top surface);
  // throws std::out_of_range for a candidate outside the map.
  static Word pack(const SpawnCandidate& candidate);
  static SpawnCandidate unpack(Word word);

  std::size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  SpawnCandidate operator[](std::size_t i) const { return unpack(words_[i]); }
  SpawnCandidate back() const { return unpack(words_.back()); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, words_.size()}; }

  void push_back(const SpawnCandidate& candidate) { words_.push_back(pack(candidate)); }
  void push_packed(Word word) { words_.push_back(word); }
  void pop_back() { words_.pop_back(); }
  // The last candidate takes the place of the i-th, which leaves the list.
  void remove_unordered(std::size_t i);
  // Moves up to `most` candidates from the front of `other` to the end (all
  // of them at once when this list is empty); true once `other` is empty.
  // The blocks `other` gives up serve the ones this list takes, so that the
  // two together hold hardly more than the candidates.
  bool move_from(SpawnCandidateList& other, std::size_t most);
  // Empties the list and gives back its memory, in place.
  void release();
  // The bytes the candidates' words take.
  std::size_t bytes() const { return words_.size() * sizeof(Word); }

  bool operator==(const SpawnCandidateList&) const = default;

 private:
  std::deque<Word> words_;
};

class SpawnSearch {
 public:
  static constexpr int DEFAULT_LOCAL_SEARCH = 64;
  static constexpr int DEFAULT_ANCHOR_SEARCH = 24;
  // The candidates one spawn revalidates at most.
  static constexpr std::size_t MAX_SPAWN_DRAWS = 64;
  // The work one spawn may give to building an emptied list again, in units
  // of about one column's tests (a load's build is not cut).
  static constexpr std::int64_t SPAWN_BUILD_WORK = 512;
  // The ring search without candidates: the columns nearest the region's
  // middle are tested at every spawn, then as many more farther out.
  static constexpr int RING_NEAR_TESTS = 256;
  static constexpr int RING_FAR_TESTS = 256;

  // `seed` drives the draw of candidates; by default a random one.
  explicit SpawnSearch(const WorldManager& world, std::optional<std::uint64_t> seed = std::nullopt);
  ~SpawnSearch();
  SpawnSearch(const SpawnSearch&) = delete;
  SpawnSearch& operator=(const SpawnSearch&) = delete;

  // Forgets every candidate and anchor (each load does, and a new map is
  // noticed on its own as well).
  void reset();
  // Builds the candidates and the base anchor of both teams.
  void prewarm_spawn_candidates();

  PlayerPosition get_spawn_point(int team);
  // The spawn position of a candidate when it is still safe.
  std::optional<PlayerPosition> spawn_candidate_position(
      const SpawnCandidate& candidate, const std::vector<MapZone>* authored_zones = nullptr) const;
  // The position when it is safe for the team, else a safe replacement (logged).
  PlayerPosition sanitize_spawn_point(const PlayerPosition& position, int team,
                                      int local_search = DEFAULT_LOCAL_SEARCH);
  PlayerPosition team_base_anchor(int team);
  // The nearest dry column within `search` (player and entity coordinates).
  PlayerPosition dry_ground_anchor(double x, double y, int search = DEFAULT_ANCHOR_SEARCH) const;
  PlayerPosition dry_surface_anchor(double x, double y, int search = DEFAULT_ANCHOR_SEARCH) const;

  std::optional<PlayerPosition> _nearest_safe_spawn_point(double x, double y, int search) const;
  const SpawnCandidateList& _get_spawn_candidates(int team);
  SpawnCandidateList _fallback_spawn_candidates(int team) const;
  SpawnCandidateList _zone_spawn_candidates(int team) const;
  // One zone's candidates, found the plain way (column by column, floor by floor).
  std::vector<SpawnCandidate> _zone_candidates(const MapZone& zone) const;
  std::optional<SpawnCandidate> _fallback_base_candidate(int team,
                                                         const SpawnCandidateList& candidates) const;
  SpawnRect _spawn_region(int team) const;
  static const MapZone* _zone_at(const std::vector<MapZone>& zones, int x, int y);
  static std::vector<const MapZone*> _zones_containing(const std::vector<MapZone>& zones, int x, int y);

 private:
  class CandidateBuild;
  // What a team's spawns carry from one to the next: a build under way, the
  // terrain the last one read, the ring search.
  struct TeamWork;

  void follow_map();
  TeamWork& team_work(int team);
  bool zones_known_empty(int team) const;
  std::optional<PlayerPosition> ring_spawn(int team, const SpawnRect& region);
  std::optional<PlayerPosition> column_spawn(int x, int y) const;
  std::uint32_t next_u32() { return rng_.next_u32(); }
  // Uniform in [0, n); n must be above 0.
  std::size_t draw_below(std::size_t n);
  std::optional<PlayerPosition> draw_spawn(int team);

  const WorldManager& world_;
  Mt19937 rng_;
  std::weak_ptr<ServerVXL> map_seen_;
  std::map<int, SpawnCandidateList> _spawn_candidates;
  std::map<int, PlayerPosition> _team_base_anchors;
  // Teams whose cached list is the zones' candidates as built: nothing
  // dropped or moved yet.
  std::set<int> pristine_;
  std::map<int, std::unique_ptr<TeamWork>> team_work_;
};

}  // namespace tf
