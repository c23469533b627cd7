#include "util/task/statusor.h"

#include "base/logging/logging.h"

namespace util {
namespace internal {

Status StatusForOkStatusOrArgument() {
  static const char kText[] = "An OK status is not a valid constructor argument to StatusOr<T>";
  LOG(ERROR) << kText;
  return Status(error::INTERNAL, kText);
}

void DieOnValueOfFailure(const Status& status) {
  LOG(FATAL) << "Attempting to fetch value instead of handling error " << status;
  abort();  // not reached: a FATAL message ends the process
}

}  // namespace internal
}  // namespace util
