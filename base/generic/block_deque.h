#ifndef BASE_GENERIC_BLOCK_DEQUE_H_
#define BASE_GENERIC_BLOCK_DEQUE_H_

// generic::BlockDeque<T>: a first-in first-out sequence with random access, stored in blocks of
// `kBlockSize` elements, for long sequences that grow at the back and are trimmed at the front
// (a window of timestamped samples).
//
// Elements never move: growing adds a block, so a long sequence is never copied, and the block
// freed at the front is kept for the next one at the back, so a sequence of steady length
// allocates nothing. std::deque's blocks hold only 512 bytes, which makes a long sequence cost an
// allocation every few elements. Blocks come from the process's block pool (block_pool.h), which
// takes back those of destroyed sequences for the next ones and spares a growing sequence most of
// its page faults.

#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <utility>

#include "base/generic/block_pool.h"

namespace generic {

template <typename T, size_t kBlockSize = 1024>
class BlockDeque {
 public:
  BlockDeque() = default;
  ~BlockDeque() {
    clear();
    for (Block* block : blocks_) ReturnPooledBlock(block, sizeof(Block));
    if (spare_ != nullptr) ReturnPooledBlock(spare_, sizeof(Block));
  }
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
      Block* block =
          spare_ != nullptr ? spare_ : static_cast<Block*>(TakePooledBlock(sizeof(Block)));
      spare_ = nullptr;
      blocks_.push_back(block);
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
      if (spare_ != nullptr) ReturnPooledBlock(spare_, sizeof(Block));
      spare_ = blocks_.front();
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
  static_assert(alignof(Block) <= 64, "pooled blocks are aligned to 64 bytes");

  T* Slot(size_t position) const {
    return reinterpret_cast<T*>(blocks_[position / kBlockSize]->bytes) + position % kBlockSize;
  }

  std::deque<Block*> blocks_;
  Block* spare_ = nullptr;
  // Position of the front element in the first block.
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace generic

#endif  // BASE_GENERIC_BLOCK_DEQUE_H_
