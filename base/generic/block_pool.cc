#include "base/generic/block_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace generic {
namespace {

constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr size_t kAlignment = 64;

size_t Rounded(size_t bytes) { return (bytes + kAlignment - 1) & ~(kAlignment - 1); }

class BlockPool {
 public:
  void* Take(size_t bytes) {
    const size_t size = Rounded(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<void*>& free = free_[size];
    if (!free.empty()) {
      void* block = free.back();
      free.pop_back();
      return block;
    }
    // Blocks bigger than a chunk are not worth sharing a chunk for.
    if (size > kChunkBytes / 4) return Allocate(size, kAlignment);
    if (chunk_left_ < size) {
      // The chunk's tail too small for this size stays unused.
      chunk_next_ = static_cast<char*>(Allocate(kChunkBytes, kChunkBytes));
      chunk_left_ = kChunkBytes;
#ifdef MADV_HUGEPAGE
      madvise(chunk_next_, kChunkBytes, MADV_HUGEPAGE);
#endif
      chunks_.push_back(chunk_next_);
    }
    void* block = chunk_next_;
    chunk_next_ += size;
    chunk_left_ -= size;
    return block;
  }

  void Return(void* block, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_[Rounded(bytes)].push_back(block);
  }

 private:
  static void* Allocate(size_t bytes, size_t alignment) {
    void* memory = std::aligned_alloc(alignment, bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }

  std::mutex mutex_;
  std::unordered_map<size_t, std::vector<void*>> free_;
  std::vector<char*> chunks_;
  char* chunk_next_ = nullptr;
  size_t chunk_left_ = 0;
};

BlockPool& Pool() {
  // Never destroyed: blocks may be returned by objects destroyed after static destructors ran.
  static BlockPool* pool = new BlockPool;
  return *pool;
}

}  // namespace

void* TakePooledBlock(size_t bytes) { return Pool().Take(bytes); }

void ReturnPooledBlock(void* block, size_t bytes) { Pool().Return(block, bytes); }

}  // namespace generic
