#ifndef KX_CORE_C_API_CHECKS_H_
#define KX_CORE_C_API_CHECKS_H_

// The argument checks every C-API export makes before it does anything.
//
//   void KxAnchor_getPose(const KxSession* session, const KxAnchor* anchor, KxPose* out_pose) {
//     if (!kx::core::CheckArguments("KxAnchor_getPose", kx::core::Out(out_pose, "out_pose"),
//                                   {{session, "session"}, {anchor, "anchor"}})) {
//       return;
//     }
//     ...
//   }
//
// Pointers are tested in the export's order, out-parameter first where it has one. The first null
// one logs one ERROR line "<export>: <parameter> was passed NULL."; when it is not the
// out-parameter, the out-parameter receives the failure value of its kind (below). Exports that
// return a status then return KX_ERROR_INVALID_ARGUMENT.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kx/core/c_api_objects.h"

namespace kx {
namespace core {

struct NamedPointer {
  const void* pointer;
  const char* name;
};

// Logs "<export_name>: <name> was passed NULL." at ERROR.
void LogNullArgument(const char* export_name, const char* name);

// Tests the pointers in order; false, after the one log line, at the first null one.
bool CheckArguments(const char* export_name, std::initializer_list<NamedPointer> pointers);

// Failure values of the out-parameter kinds.
template <typename T>
void WriteFailureValue(T** handle) {  // handles and data pointers: null
  *handle = nullptr;
}
inline void WriteFailureValue(int32_t* value) { *value = 0; }  // sizes, counts, types, booleans
inline void WriteFailureValue(int64_t* value) { *value = 0; }
inline void WriteFailureValue(float* value) { *value = 0.0f; }
inline void WriteFailureValue(KxPose_* pose) { *pose = KxPose_(); }
inline void WriteFailureValue(KxAnchorList_* list) { EmptyFromBack(&list->anchors); }
inline void WriteFailureValue(KxTrackableList_* list) { EmptyFromBack(&list->trackables); }
inline void WriteFailureValue(KxHitResultList_* list) { EmptyFromBack(&list->hit_results); }
// The hit record keeps its trackable.
inline void WriteFailureValue(KxHitResult_* hit) {
  hit->hit_pose = KxPose_();
  hit->distance = 0.0f;
}
// The light estimate keeps its other words.
inline void WriteFailureValue(KxLightEstimate_* estimate) {
  estimate->state = KX_LIGHT_ESTIMATE_STATE_NOT_VALID;
}

// Out-parameters whose failure value is not their type's.
struct TrackingStateOut {
  int32_t* value;
};
inline void WriteFailureValue(TrackingStateOut out) { *out.value = KX_TRACKING_STATE_STOPPED; }
struct UpdateModeOut {
  int32_t* value;
};
inline void WriteFailureValue(UpdateModeOut out) {
  *out.value = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
}
struct MatrixOut {  // 16 floats: the identity matrix
  float* values;
};
void WriteFailureValue(MatrixOut out);
struct RawPoseOut {  // 7 floats: the identity pose as a raw array
  float* values;
};
void WriteFailureValue(RawPoseOut out);
struct UvOut {  // `count` zeros
  float* values;
  int32_t count;
};
void WriteFailureValue(UvOut out);

template <typename T>
T* OutPointer(T* out) {
  return out;
}
inline const void* OutPointer(TrackingStateOut out) { return out.value; }
inline const void* OutPointer(UpdateModeOut out) { return out.value; }
inline const void* OutPointer(MatrixOut out) { return out.values; }
inline const void* OutPointer(RawPoseOut out) { return out.values; }
inline const void* OutPointer(UvOut out) { return out.values; }

template <typename T>
struct NamedOut {
  T out;
  const char* name;
};
template <typename T>
NamedOut<T> Out(T out, const char* name) {
  return {out, name};
}

// The out-parameter first, then the others. A null out-parameter is logged and left alone; a
// null other argument is logged and the out-parameter gets its failure value.
template <typename T>
bool CheckArguments(const char* export_name, NamedOut<T> out,
                    std::initializer_list<NamedPointer> others) {
  if (OutPointer(out.out) == nullptr) {
    LogNullArgument(export_name, out.name);
    return false;
  }
  if (!CheckArguments(export_name, others)) {
    WriteFailureValue(out.out);
    return false;
  }
  return true;
}

// True when 0 <= index < size; otherwise logs "<export_name>: index <index> is out of bounds" at
// ERROR.
bool CheckIndex(const char* export_name, int32_t index, size_t size);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_C_API_CHECKS_H_
