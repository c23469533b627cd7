#ifndef BASE_GENERIC_BLOCK_DEQUE_H_
#define BASE_GENERIC_BLOCK_DEQUE_H_

// generic::BlockDeque<T>: a first-in first-out sequence with random access, stored in blocks of
// `kBlockSize` elements, for long sequences that grow at the back and are trimmed at the front
// (a window of timestamped samples).
//
// Elements never move: growing adds a block, so a long sequence is never copied, and the block
// freed at the front is kept for the next one at the back, so a sequence of steady length
// allocates nothing. std::deque's blocks hold only 512 bytes, which makes a long sequence cost an
// allocation every few elements.

#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <utility>

namespace generic {

template <typename T, size_t kBlockSize = 1024>
class BlockDeque {
 public:
  BlockDeque() = default;
  ~BlockDeque() { clear(); }
  BlockDeque(const BlockDeque&) = delete;
  BlockDeque& operator=(const BlockDeque&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // The i-th element from the front.
  T& operator[](size_t i) { return *Slot(head_ + i); }
  const T& operator[](size_t i) const { return *Slot(head_ + i); }
  T& front() { return *Slot(head_); }
  T& back() { return *Slot(head_ + size_ - 1); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    const size_t end = head_ + size_;
    if (end == blocks_.size() * kBlockSize) {
      // Left uninitialised: every slot is constructed before use.
      blocks_.push_back(spare_ ? std::move(spare_) : std::unique_ptr<Block>(new Block));
    }
    T* slot = Slot(end);
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  void pop_front() {
    Slot(head_)->~T();
    ++head_;
    --size_;
    if (head_ == kBlockSize) {
      // The emptied front block becomes the next back block.
      spare_ = std::move(blocks_.front());
      blocks_.pop_front();
      head_ = 0;
    } else if (size_ == 0) {
      head_ = 0;
    }
  }

  void clear() {
    while (size_ != 0) pop_front();
  }

 private:
  struct Block {
    alignas(T) unsigned char bytes[kBlockSize * sizeof(T)];
  };

  T* Slot(size_t position) const {
    return reinterpret_cast<T*>(blocks_[position / kBlockSize]->bytes) + position % kBlockSize;
  }

  std::deque<std::unique_ptr<Block>> blocks_;
  std::unique_ptr<Block> spare_;
  // Position of the front element in the first block.
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace generic

#endif  // BASE_GENERIC_BLOCK_DEQUE_H_
