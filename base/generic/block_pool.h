#ifndef BASE_GENERIC_BLOCK_POOL_H_
#define BASE_GENERIC_BLOCK_POOL_H_

// Process-wide storage for large fixed-size blocks of long-lived sequences (generic::BlockDeque).
//
//   void* block = generic::TakePooledBlock(32768);
//   ...
//   generic::ReturnPooledBlock(block, 32768);
//
// New blocks are cut from 2 MiB chunks that ask the kernel for huge pages, so a sequence growing
// at a high rate costs one page fault per chunk instead of one per 4 KiB page (on a virtual machine
// a page fault costs microseconds). Returned blocks are kept for the next Take of the same size and
// never handed back to the system: the pool holds the most the process ever used at once.

#include <cstddef>

namespace generic {

// A block of `bytes` (a multiple of 64 is best), aligned to 64 bytes, uninitialised.
void* TakePooledBlock(size_t bytes);
// Gives back a block taken with the same `bytes`.
void ReturnPooledBlock(void* block, size_t bytes);

}  // namespace generic

#endif  // BASE_GENERIC_BLOCK_POOL_H_
