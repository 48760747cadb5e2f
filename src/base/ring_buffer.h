#pragma once

// A fixed-capacity FIFO that drops its oldest value when full. Storage is
// taken once, at the first push, and never grows.

#include <cstddef>
#include <utility>
#include <vector>

namespace tf {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity) {}

  void push(T value) {
    if (capacity_ == 0) return;
    if (storage_.size() < capacity_) {
      if (storage_.capacity() < capacity_) storage_.reserve(capacity_);
      storage_.push_back(std::move(value));
      return;
    }
    storage_[start_] = std::move(value);
    start_ = (start_ + 1) % capacity_;
  }

  size_t size() const { return storage_.size(); }
  bool empty() const { return storage_.empty(); }
  size_t capacity() const { return capacity_; }

  // Oldest first.
  const T& operator[](size_t index) const { return storage_[(start_ + index) % storage_.size()]; }
  const T& back() const { return (*this)[storage_.size() - 1]; }

  // Empties the buffer and keeps its storage for reuse.
  void clear() {
    storage_.clear();
    start_ = 0;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(storage_.size());
    for (size_t i = 0; i < storage_.size(); ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  size_t capacity_;
  size_t start_ = 0;  // index of the oldest value once full
  std::vector<T> storage_;
};

}  // namespace tf
