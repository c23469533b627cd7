// Config, session and frame exports, and the pose's creation.

#include "kx/core/c_api_session.h"

#include <cstring>

#include "base/logging/logging.h"
#include "kx/core/c_api_acquire.h"
#include "kx/core/c_api_checks.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/kx_status.h"

using kx::core::CheckArguments;
using kx::core::Out;
using kx::core::SessionOf;

extern "C" {

// Carries the C calls on configs, sessions and frames over to the session object behind the
// handle. Calls other than the destroy functions first test their pointers, then read or write the
// record directly or forward the work through SessionOf. An application fills a config, hands it
// to KxSession_configure, and passes a frame to KxSession_update, after which the frame getters
// read what that update left there. Calls that can fail return a KxStatus, with
// KX_ERROR_INVALID_ARGUMENT for a refused pointer; the void ones just return. Frames and configs
// belong to the caller, while acquired objects are counted references.
void KxConfig_create(const KxSession* session, KxConfig** out_config) {
  if (!CheckArguments("KxConfig_create", Out(out_config, "out_config"), {{session, "session"}})) {
    return;
  }
  SessionOf(session)->CreateConfig(out_config);
}

// The config is a plain record without references, so deleting it touches no other object. Null is
// a no-op.
void KxConfig_destroy(KxConfig* config) { delete config; }

void KxConfig_getLightEstimationMode(const KxSession* session, const KxConfig* config,
                                     KxLightEstimationMode* light_estimation_mode) {
  if (!CheckArguments("KxConfig_getLightEstimationMode",
                      Out(light_estimation_mode, "light_estimation_mode"),
                      {{session, "session"}, {config, "config"}})) {
    return;
  }
  *light_estimation_mode = config->light_estimation_mode;
}

// Changes only the caller's record. The session is given the new mode when the config is next
// passed to KxSession_configure.
void KxConfig_setLightEstimationMode(const KxSession* session, KxConfig* config,
                                     KxLightEstimationMode light_estimation_mode) {
  if (!CheckArguments("KxConfig_setLightEstimationMode",
                      {{session, "session"}, {config, "config"}})) {
    return;
  }
  // The mode is stored as it came, with no range check at this point.
  config->light_estimation_mode = light_estimation_mode;
}

void KxConfig_getPlaneFindingMode(const KxSession* session, const KxConfig* config,
                                  KxPlaneFindingMode* plane_finding_mode) {
  if (!CheckArguments("KxConfig_getPlaneFindingMode", Out(plane_finding_mode, "plane_finding_mode"),
                      {{session, "session"}, {config, "config"}})) {
    return;
  }
  *plane_finding_mode = config->plane_finding_mode;
}

void KxConfig_setPlaneFindingMode(const KxSession* session, KxConfig* config,
                                  KxPlaneFindingMode plane_finding_mode) {
  if (!CheckArguments("KxConfig_setPlaneFindingMode", {{session, "session"}, {config, "config"}})) {
    return;
  }
  // As with the light estimation mode, this has to be followed by KxSession_configure to reach the
  // session.
  config->plane_finding_mode = plane_finding_mode;
}

void KxConfig_getUpdateMode(const KxSession* session, const KxConfig* config,
                            KxUpdateMode* update_mode) {
  if (!CheckArguments("KxConfig_getUpdateMode",
                      Out(kx::core::UpdateModeOut{update_mode}, "update_mode"),
                      {{session, "session"}, {config, "config"}})) {
    return;
  }
  *update_mode = config->update_mode;
}

void KxConfig_setUpdateMode(const KxSession* session, KxConfig* config, KxUpdateMode update_mode) {
  if (!CheckArguments("KxConfig_setUpdateMode", {{session, "session"}, {config, "config"}})) {
    return;
  }
  config->update_mode = update_mode;
}

// Only the session and the output are checked here; pose_raw goes to CreatePose as it came, null
// included. The caller owns the new pose and ends it with KxPose_destroy.
void KxPose_create(const KxSession* session, const float* pose_raw, KxPose** out_pose) {
  if (!CheckArguments("KxPose_create", Out(out_pose, "out_pose"), {{session, "session"}})) return;
  SessionOf(session)->CreatePose(pose_raw, out_pose);
}

// The handle's type is the root class KxSession_, so its virtual destructor is what makes this
// delete run the destructor of the actual session class.
void KxSession_destroy(KxSession* session) { delete session; }

KxStatus KxSession_checkSupported(const KxSession* session, const KxConfig* config) {
  if (!CheckArguments("KxSession_checkSupported", {{session, "session"}, {config, "config"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // The session answers with an internal status; the conversion maps it to the C enum and logs on
  // the way, so callers need only the returned code.
  return kx::StatusToKxStatusLogged(SessionOf(session)->CheckSupported(*config));
}

KxStatus KxSession_configure(KxSession* session, const KxConfig* config) {
  if (!CheckArguments("KxSession_configure", {{session, "session"}, {config, "config"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // The config is passed by reference and remains the caller's to destroy.
  return kx::StatusToKxStatusLogged(SessionOf(session)->Configure(*config));
}

KxStatus KxSession_resume(KxSession* session) {
  if (!CheckArguments("KxSession_resume", {{session, "session"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  return kx::StatusToKxStatusLogged(SessionOf(session)->Resume());
}

KxStatus KxSession_pause(KxSession* session) {
  if (!CheckArguments("KxSession_pause", {{session, "session"}})) return KX_ERROR_INVALID_ARGUMENT;
  return kx::StatusToKxStatusLogged(SessionOf(session)->Pause());
}

// Returns nothing, so a caller learns of a null session only by the texture name not being set.
void KxSession_setCameraTextureName(KxSession* session, uint32_t texture_id) {
  if (!CheckArguments("KxSession_setCameraTextureName", {{session, "session"}})) return;
  SessionOf(session)->SetCameraTextureName(texture_id);
}

void KxSession_setDisplayGeometry(KxSession* session, int32_t rotation, int32_t width,
                                  int32_t height) {
  if (!CheckArguments("KxSession_setDisplayGeometry", {{session, "session"}})) return;
  SessionOf(session)->SetDisplayGeometry(rotation, width, height);
}

KxStatus KxSession_update(KxSession* session, KxFrame* frame) {
  // The session treats a null frame as a broken invariant: refuse it here.
  if (!CheckArguments("KxSession_update", {{session, "session"}, {frame, "frame"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // Update receives the caller's frame to write into, so one frame can be reused from update to
  // update. References the application acquired from it earlier are its own.
  return kx::StatusToKxStatusLogged(SessionOf(session)->Update(frame));
}

// The list is made by the caller beforehand and filled in place. It is an output even though it is
// passed as a single pointer, hence Out.
void KxSession_getAllAnchors(const KxSession* session, KxAnchorList* out_anchor_list) {
  if (!CheckArguments("KxSession_getAllAnchors", Out(out_anchor_list, "out_anchor_list"),
                      {{session, "session"}})) {
    return;
  }
  SessionOf(session)->GetAllAnchors(out_anchor_list);
}

void KxSession_getAllTrackables(const KxSession* session, KxTrackableType filter_type,
                                KxTrackableList* out_trackable_list) {
  if (!CheckArguments("KxSession_getAllTrackables", Out(out_trackable_list, "out_trackable_list"),
                      {{session, "session"}})) {
    return;
  }
  // The filter type is handed on unchecked; choosing the trackables that match is the session's
  // work.
  SessionOf(session)->GetAllTrackables(filter_type, out_trackable_list);
}

KxStatus KxSession_acquireNewAnchor(KxSession* session, const KxPose* pose,
                                    KxAnchor** out_anchor) {
  if (!CheckArguments("KxSession_acquireNewAnchor", Out(out_anchor, "out_anchor"),
                      {{session, "session"}, {pose, "pose"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // The pose is only read, so the caller may destroy it after the call. The anchor comes with a
  // reference to drop through KxAnchor_release.
  return kx::core::HandOutAcquired(SessionOf(session)->AcquireNewAnchor(*pose), out_anchor);
}

void KxSession_reportEngineType(KxSession* session, const char* engine_type,
                                const char* engine_version) {
  // Both strings must be tested before strlen, which has undefined behaviour on null.
  if (!CheckArguments("KxSession_reportEngineType", {{session, "session"},
                                                     {engine_type, "engine_type"},
                                                     {engine_version, "engine_version"}})) {
    return;
  }
  // The views do not copy the text: they point into the caller's strings, which must be
  // NUL-terminated and stay alive during the call. For "abc" the view has a length of 3, without
  // the terminator.
  SessionOf(session)->ReportEngineType(absl::string_view(engine_type, std::strlen(engine_type)),
                                       absl::string_view(engine_version,
                                                         std::strlen(engine_version)));
}

void KxFrame_create(const KxSession* session, KxFrame** out_frame) {
  if (!CheckArguments("KxFrame_create", Out(out_frame, "out_frame"), {{session, "session"}})) {
    return;
  }
  SessionOf(session)->CreateFrame(out_frame);
}

// The frame's destructor releases its updated trackables first and its updated anchors second,
// each list from the back. Objects that the application or the session also holds live on.
void KxFrame_destroy(KxFrame* frame) { delete frame; }

// Turns the C++ bool into an int32_t that is exactly 1 or 0 for C callers.
void KxFrame_getDisplayGeometryChanged(const KxSession* session, const KxFrame* frame,
                                       int32_t* out_geometry_changed) {
  if (!CheckArguments("KxFrame_getDisplayGeometryChanged",
                      Out(out_geometry_changed, "out_geometry_changed"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  *out_geometry_changed = frame->display_geometry_changed ? 1 : 0;
}

void KxFrame_getTimestamp(const KxSession* session, const KxFrame* frame,
                          int64_t* out_timestamp_ns) {
  if (!CheckArguments("KxFrame_getTimestamp", Out(out_timestamp_ns, "out_timestamp_ns"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  *out_timestamp_ns = frame->timestamp_ns;
}

// The camera comes from the session, not from the frame, which is only tested for null.
// AcquireReference takes the caller's reference within the same expression, before any temporary
// returned by AcquireCamera is destroyed. KxCamera_release drops it.
void KxFrame_acquireCamera(const KxSession* session, const KxFrame* frame, KxCamera** out_camera) {
  if (!CheckArguments("KxFrame_acquireCamera", Out(out_camera, "out_camera"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  *out_camera = kx::core::AcquireReference(SessionOf(session)->AcquireCamera().get());
}

void KxFrame_getUpdatedAnchors(const KxSession* session, const KxFrame* frame,
                               KxAnchorList* out_anchor_list) {
  if (!CheckArguments("KxFrame_getUpdatedAnchors", Out(out_anchor_list, "out_anchor_list"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  // The list takes references of its own, so it stays usable after the frame is updated again or
  // destroyed.
  kx::core::CopyAssignReferences(frame->updated_anchors, &out_anchor_list->anchors);
}

void KxFrame_getUpdatedTrackables(const KxSession* session, const KxFrame* frame,
                                  KxTrackableType filter_type,
                                  KxTrackableList* out_trackable_list) {
  if (!CheckArguments("KxFrame_getUpdatedTrackables",
                      Out(out_trackable_list, "out_trackable_list"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  SessionOf(session)->GetUpdatedTrackables(frame, filter_type, out_trackable_list);
}

// Tests uvs_out and num_elements before CheckArguments, because UvOut joins the two into one
// description of the output buffer and needs a real pointer and a count that is not negative.
void KxFrame_transformDisplayUvCoords(const KxSession* session, const KxFrame* frame,
                                      int32_t num_elements, const float* uvs_in, float* uvs_out) {
  static const char kName[] = "KxFrame_transformDisplayUvCoords";
  if (uvs_out == nullptr) {
    kx::core::LogNullArgument(kName, "uvs_out");
    return;
  }
  // A count of 0 passes and goes on to the session; -1 is logged and leaves uvs_out untouched.
  if (num_elements < 0) {
    LOG(ERROR) << kName << ": num_elements < 0";
    return;
  }
  if (!CheckArguments(kName, Out(kx::core::UvOut{uvs_out, num_elements}, "uvs_out"),
                      {{session, "session"}, {frame, "frame"}, {uvs_in, "uvs_in"}})) {
    return;
  }
  SessionOf(session)->TransformDisplayUvCoords(frame, num_elements, uvs_in, uvs_out);
}

// Fills a list the caller made with KxHitResultList_create; the hits are then read with
// KxHitResultList_getSize and KxHitResultList_getItem. The pixel coordinates are forwarded without
// a range check.
void KxFrame_hitTest(const KxSession* session, const KxFrame* frame, float pixel_x, float pixel_y,
                     KxHitResultList* hit_result_list) {
  if (!CheckArguments("KxFrame_hitTest", Out(hit_result_list, "hit_result_list"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  SessionOf(session)->HitTest(frame, pixel_x, pixel_y, hit_result_list);
}

// Copies the whole estimate into the caller's record, so later updates of the frame do not change
// it.
void KxFrame_getLightEstimate(const KxSession* session, const KxFrame* frame,
                              KxLightEstimate* out_light_estimate) {
  if (!CheckArguments("KxFrame_getLightEstimate", Out(out_light_estimate, "out_light_estimate"),
                      {{session, "session"}, {frame, "frame"}})) {
    return;
  }
  *out_light_estimate = frame->light_estimate;
}

KxStatus KxFrame_acquirePointCloud(const KxSession* session, const KxFrame* frame,
                                   KxPointCloud** out_point_cloud) {
  if (!CheckArguments("KxFrame_acquirePointCloud", Out(out_point_cloud, "out_point_cloud"),
                      {{session, "session"}, {frame, "frame"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // On success the caller holds a reference and must end it with KxPointCloud_release; pointers
  // from KxPointCloud_getData depend on it.
  return kx::core::HandOutAcquired(SessionOf(session)->AcquirePointCloud(frame), out_point_cloud);
}

// Follows the same path as KxFrame_acquirePointCloud, with KxImageMetadata_release as the matching
// release.
KxStatus KxFrame_acquireImageMetadata(const KxSession* session, const KxFrame* frame,
                                      KxImageMetadata** out_metadata) {
  if (!CheckArguments("KxFrame_acquireImageMetadata", Out(out_metadata, "out_metadata"),
                      {{session, "session"}, {frame, "frame"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  return kx::core::HandOutAcquired(SessionOf(session)->AcquireImageMetadata(frame), out_metadata);
}

}  // extern "C"
