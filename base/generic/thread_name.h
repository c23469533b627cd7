#ifndef BASE_GENERIC_THREAD_NAME_H_
#define BASE_GENERIC_THREAD_NAME_H_

// Naming threads, for debuggers and the system's thread lists.
//
//   std::thread worker(...);
//   std::thread::native_handle_type handle = worker.native_handle();
//   generic::SetThreadName(&handle, "vio_worker");
//
// The platform takes at most 15 characters. A longer name is refused with a WARNING
// "Attempting to name thread too long name <name>" and the thread keeps the name it had:
// no shortened name is set.

#include <pthread.h>

#include <string>

namespace generic {

void SetThreadName(pthread_t* thread, const std::string& name);

}  // namespace generic

#endif  // BASE_GENERIC_THREAD_NAME_H_
