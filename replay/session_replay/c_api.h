#ifndef REPLAY_SESSION_REPLAY_C_API_H_
#define REPLAY_SESSION_REPLAY_C_API_H_

// The built libveltro_c, loaded at run time, and the C functions the replay calls, typed by the
// public header.
//
//   replay::CApi api;
//   util::Status s = replay::LoadCApi(VELTRO_C_LIBRARY, &api);
//   api.KxSession_resume(session);
//
// The library is loaded once per process and never unloaded (its threads and statics live to
// the end). A library that lacks one of the functions fails the load, naming it; nothing is
// called then.

#include <cstdint>
#include <string>

#include "kx/core/kx_c_api.h"
#include "util/task/status.h"

namespace replay {

#define REPLAY_KX_FUNCTIONS(X)                                                                  \
  X(KxSession_createImplementation) X(KxSession_destroy) X(KxSession_configure)                \
  X(KxSession_resume) X(KxSession_pause) X(KxSession_setCameraTextureName)                     \
  X(KxSession_setDisplayGeometry) X(KxSession_update) X(KxSession_getAllTrackables)            \
  X(KxSession_acquireNewAnchor)                                                                \
  X(KxConfig_create) X(KxConfig_destroy) X(KxFrame_create) X(KxFrame_destroy)                  \
  X(KxFrame_getTimestamp) X(KxFrame_acquireCamera) X(KxFrame_hitTest) X(KxCamera_getPose)      \
  X(KxCamera_getTrackingState) X(KxCamera_release) X(KxPose_create) X(KxPose_destroy)          \
  X(KxPose_getPoseRaw) X(KxTrackableList_create) X(KxTrackableList_destroy)                    \
  X(KxTrackableList_getSize) X(KxTrackableList_acquireItem) X(KxTrackable_getType)             \
  X(KxTrackable_getTrackingState) X(KxTrackable_release) X(KxPlane_getType)                    \
  X(KxPlane_getCenterPose) X(KxPlane_getExtentX) X(KxPlane_getExtentZ)                         \
  X(KxPlane_getPolygonSize) X(KxPlane_getPolygon) X(KxAnchor_getPose)                          \
  X(KxAnchor_getTrackingState) X(KxAnchor_release) X(KxHitResultList_create)                   \
  X(KxHitResultList_destroy) X(KxHitResultList_getSize) X(KxHitResultList_getItem)             \
  X(KxHitResult_create) X(KxHitResult_destroy) X(KxHitResult_getDistance)                      \
  X(KxHitResult_getHitPose) X(KxHitResult_acquireTrackable) X(KxHitResult_acquireNewAnchor)

struct CApi {
#define REPLAY_KX_MEMBER(name) decltype(&::name) name = nullptr;
  REPLAY_KX_FUNCTIONS(REPLAY_KX_MEMBER)
#undef REPLAY_KX_MEMBER
};

util::Status LoadCApi(const std::string& library_path, CApi* api);

// "KX_ERROR_FATAL" for -2; the number for a value the header does not name.
std::string KxStatusName(int32_t status);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_C_API_H_
