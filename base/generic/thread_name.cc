/*
 * Compares the length with the platform's limit first, so a name that is too long is logged and
 * never reaches pthread_setname_np.
 */
#include "base/generic/thread_name.h"

#include "base/logging/logging.h"

namespace generic {

void SetThreadName(pthread_t* thread, const std::string& name) {
  constexpr size_t kMaxThreadNameLength = 15;
  // The limit counts bytes, so characters that take several bytes in UTF-8 use it up sooner.
  if (name.size() <= kMaxThreadNameLength) {
    pthread_setname_np(*thread, name.c_str());
  } else {
    LOG(WARNING) << "Attempting to name thread too long name " << name;
  }
}

}  // namespace generic
