#pragma once

// Fixed-size containers for what a player keeps per client frame label. A
// client sends a frame every 1/60 s, so everything on that path lives in
// storage taken once with the player: recording a frame never touches the
// heap, whatever the client sends.

#include <array>
#include <bit>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tf {

// A first-in first-out ring over inline storage; a push onto a full ring
// drops the oldest value.
template <class T, std::size_t N>
class FixedRing {
  static_assert(N > 0);

 public:
  template <bool Const>
  class Iter {
    using Ring = std::conditional_t<Const, const FixedRing, FixedRing>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iter() = default;
    Iter(Ring* ring, std::size_t index) : ring_(ring), index_(index) {}

    reference operator*() const { return (*ring_)[index_]; }
    pointer operator->() const { return &(*ring_)[index_]; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) { return Iter(ring_, index_++); }
    Iter& operator--() {
      --index_;
      return *this;
    }
    Iter operator--(int) { return Iter(ring_, index_--); }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.ring_ == b.ring_ && a.index_ == b.index_;
    }

   private:
    Ring* ring_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }

  // Oldest first.
  T& operator[](std::size_t index) { return items_[(head_ + index) % N]; }
  const T& operator[](std::size_t index) const { return items_[(head_ + index) % N]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (full()) pop_front();
    items_[(head_ + size_) % N] = std::move(value);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --size_;
  }
  void pop_back() { --size_; }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// At most N values kept in ascending label order, the lowest label first.
// Labels mostly arrive in order, so an insert is usually an append; a
// reordered one moves the few newer entries up by one.
template <class V, std::size_t N>
class LabelQueue {
 public:
  using value_type = std::pair<long long, V>;
  using const_iterator = typename FixedRing<value_type, N>::const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // Stores or replaces the value of `label`. A new label beyond the bound
  // pushes out the lowest label, which may be the new one itself; answers
  // how many labels went.
  std::size_t put(long long label, V value) {
    std::size_t at = lower_index(label);
    if (at < ring_.size() && ring_[at].first == label) {
      ring_[at].second = std::move(value);
      return 0;
    }
    std::size_t dropped = 0;
    if (ring_.full()) {
      dropped = 1;
      if (at == 0) return dropped;
      ring_.pop_front();
      --at;
    }
    ring_.push_back(value_type(label, std::move(value)));
    for (std::size_t i = ring_.size() - 1; i > at; --i) std::swap(ring_[i], ring_[i - 1]);
    return dropped;
  }

  const_iterator find(long long label) const {
    const std::size_t at = lower_index(label);
    return at < ring_.size() && ring_[at].first == label ? const_iterator(&ring_, at) : end();
  }
  bool contains(long long label) const { return find(label) != end(); }
  const V& at(long long label) const {
    const const_iterator found = find(label);
    if (found == end()) throw std::out_of_range("label not queued");
    return found->second;
  }

  bool erase(long long label) {
    const std::size_t at = lower_index(label);
    if (at >= ring_.size() || ring_[at].first != label) return false;
    for (std::size_t i = at; i + 1 < ring_.size(); ++i) ring_[i] = std::move(ring_[i + 1]);
    ring_.pop_back();
    return true;
  }
  // Removes every label at or above `label`; answers how many.
  std::size_t erase_from(long long label) {
    std::size_t removed = 0;
    for (; !ring_.empty() && ring_.back().first >= label; ++removed) ring_.pop_back();
    return removed;
  }
  value_type pop_front() {
    value_type lowest = std::move(ring_.front());
    ring_.pop_front();
    return lowest;
  }
  void clear() { ring_.clear(); }

  const value_type& front() const { return ring_.front(); }
  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  const_iterator begin() const { return ring_.begin(); }
  const_iterator end() const { return ring_.end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

 private:
  // The index of the first entry whose label is not below `label`.
  std::size_t lower_index(long long label) const {
    std::size_t low = 0;
    std::size_t high = ring_.size();
    if (high != 0 && ring_.back().first < label) return high;  // the usual append
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (ring_[mid].first < label) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  FixedRing<value_type, N> ring_;
};

// A map from label to value that, over its limit, forgets the label inserted
// first; overwriting a label keeps its place in that order. Labels live in a
// table indexed by the label itself (twice the limit, so consecutive labels
// never share a slot), with linear probing for labels that do collide, and a
// ring remembers the insertion order.
template <class V, std::size_t Limit>
class InsertionBoundedMap {
  static constexpr std::size_t SLOTS = 2 * Limit;
  static_assert(std::has_single_bit(SLOTS));
  static constexpr std::size_t MASK = SLOTS - 1;

 public:
  void put(long long key, const V& value) {
    std::size_t at = probe(key);
    if (slots_[at].used) {
      slots_[at].value = value;
      return;
    }
    if (order_.full()) {
      remove(order_.front());
      order_.pop_front();
      at = probe(key);
    }
    slots_[at] = Slot{key, value, true};
    if (at != home(key)) ++displaced_;
    order_.push_back(key);
  }
  const V* find(long long key) const {
    const Slot& slot = slots_[probe(key)];
    return slot.used ? &slot.value : nullptr;
  }
  bool contains(long long key) const { return find(key) != nullptr; }
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  void clear() {
    for (Slot& slot : slots_) slot.used = false;
    order_.clear();
    displaced_ = 0;
  }

 private:
  struct Slot {
    long long key = 0;
    V value{};
    bool used = false;
  };

  static std::size_t home(long long key) {
    return static_cast<std::size_t>(static_cast<unsigned long long>(key)) & MASK;
  }

  // The slot holding `key`, or the free slot where it would go. The table is
  // never more than half full, so a free slot always ends the walk.
  std::size_t probe(long long key) const {
    std::size_t at = home(key);
    while (slots_[at].used && slots_[at].key != key) at = (at + 1) & MASK;
    return at;
  }

  // Backward-shift deletion: later entries of the same run move into the gap
  // unless that would put them before their home slot. Only an entry away
  // from its home can move, so while there is none (consecutive labels never
  // collide) the slot is simply freed instead of walking the whole run.
  void remove(long long key) {
    std::size_t gap = probe(key);
    if (!slots_[gap].used) return;
    if (gap != home(key)) --displaced_;
    for (std::size_t next = (gap + 1) & MASK; displaced_ != 0 && slots_[next].used;
         next = (next + 1) & MASK) {
      const std::size_t wanted = home(slots_[next].key);
      const bool stays = gap <= next ? (gap < wanted && wanted <= next) : (gap < wanted || wanted <= next);
      if (stays) continue;
      slots_[gap] = slots_[next];
      if (gap == wanted) --displaced_;
      gap = next;
    }
    slots_[gap].used = false;
  }

  std::array<Slot, SLOTS> slots_{};
  FixedRing<long long, Limit> order_;
  std::size_t displaced_ = 0;  // entries not in their home slot
};

}  // namespace tf
