#pragma once

// A fixed-capacity FIFO that drops its oldest value when full. Storage is
// taken and written in full at the first push and never grows, so the memory
// a long buffer will hold is resident from then on instead of creeping up
// page by page while it fills (ten minutes for the metrics windows), which
// reads like a leak in a soak run.

#include <cstddef>
#include <utility>
#include <vector>

namespace tf {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity) {}

  // Takes and writes the whole storage now rather than at the first push.
  void allocate() {
    if (storage_.empty()) storage_.resize(capacity_);
  }

  void push(T value) {
    if (capacity_ == 0) return;
    allocate();
    storage_[(start_ + size_) % capacity_] = std::move(value);
    if (size_ < capacity_) {
      ++size_;
    } else {
      start_ = (start_ + 1) % capacity_;
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  bool allocated() const { return capacity_ == 0 || !storage_.empty(); }

  // Oldest first.
  const T& operator[](size_t index) const { return storage_[(start_ + index) % capacity_]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Empties the buffer and keeps its storage for reuse.
  void clear() {
    size_ = 0;
    start_ = 0;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  size_t capacity_;
  size_t start_ = 0;  // index of the oldest value
  size_t size_ = 0;
  std::vector<T> storage_;
};

}  // namespace tf
