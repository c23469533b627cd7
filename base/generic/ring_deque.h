#ifndef BASE_GENERIC_RING_DEQUE_H_
#define BASE_GENERIC_RING_DEQUE_H_

// generic::RingDeque<T>: a first-in first-out sequence in one circular buffer that doubles when
// full and never shrinks.
//
//   generic::RingDeque<std::pair<int64_t, Message>> pending;
//   pending.emplace_back(now, message);
//   Message next = std::move(pending.front().second);
//   pending.pop_front();
//
// Unlike std::deque, which allocates a block every few hundred bytes at the back and frees one at
// the front, a queue that is filled and drained at a steady rate allocates nothing once it has
// grown to its largest length. Elements are destroyed as soon as they are popped.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace generic {

template <typename T>
class RingDeque {
 public:
  RingDeque() = default;
  ~RingDeque() {
    clear();
    std::allocator<T>().deallocate(data_, capacity_);
  }
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The i-th element from the front.
  T& operator[](size_t i) { return data_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](size_t i) const { return data_[(head_ + i) & (capacity_ - 1)]; }
  T& front() { return data_[head_]; }
  T& back() { return (*this)[size_ - 1]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) Grow();
    T* slot = &data_[(head_ + size_) & (capacity_ - 1)];
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  // By value: `value` may be an element of this deque, which growing would move away.
  void push_back(T value) { emplace_back(std::move(value)); }

  void pop_front() {
    data_[head_].~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }

  void clear() {
    while (size_ != 0) pop_front();
    head_ = 0;
  }

 private:
  void Grow() {
    const size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
    T* data = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      ::new (static_cast<void*>(&data[i])) T(std::move(from));
      from.~T();
    }
    std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
    head_ = 0;
  }

  T* data_ = nullptr;
  size_t capacity_ = 0;  // zero or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace generic

#endif  // BASE_GENERIC_RING_DEQUE_H_
