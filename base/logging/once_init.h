#ifndef BASE_LOGGING_ONCE_INIT_H_
#define BASE_LOGGING_ONCE_INIT_H_

// Runs fn exactly once per control word across all threads; late callers wait until it is done.
// A zero-initialised control word is ready to use, so this works from any static initialiser.
//
//   static std::atomic<uint32_t> once{0};
//   ZentorOnceInit(&once, &CreateRegistry);

#include <atomic>
#include <cstdint>

void ZentorOnceInit(std::atomic<uint32_t>* control, void (*fn)());

#endif  // BASE_LOGGING_ONCE_INIT_H_
