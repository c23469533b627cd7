/*
 * Tests pointers and indices for the C exports, logging one ERROR line at the first failure, and
 * writes the failure values that need a loop or a pose conversion.
 */
#include "kx/core/c_api_checks.h"

#include "base/logging/logging.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace core {

void LogNullArgument(const char* export_name, const char* name) {
  LOG(ERROR) << export_name << ": " << name << " was passed NULL.";
}

// An empty list passes.
bool CheckArguments(const char* export_name, std::initializer_list<NamedPointer> pointers) {
  for (const NamedPointer& p : pointers) {
    if (p.pointer == nullptr) {
      LogNullArgument(export_name, p.name);
      return false;
    }
  }
  return true;
}

void WriteFailureValue(MatrixOut out) { PoseToMatrixColMajor4x4(KxPose_(), out.values); }

void WriteFailureValue(RawPoseOut out) { PoseToFloatArray7(KxPose_(), out.values); }

void WriteFailureValue(UvOut out) {
  for (int32_t i = 0; i < out.count; ++i) out.values[i] = 0.0f;
}

// For example, -1 widens to the largest 64-bit value and fails against a size of 3. With size 0
// every index fails.
bool CheckIndex(const char* export_name, int32_t index, size_t size) {
  // Widened with its sign, compared unsigned: a negative index is out of bounds too.
  if (static_cast<uint64_t>(static_cast<int64_t>(index)) < size) return true;
  LOG(ERROR) << export_name << ": index " << index << " is out of bounds";
  return false;
}

}  // namespace core
}  // namespace kx
