// Hit-result, camera, point-cloud, light-estimate and image-metadata exports.

#include "kx/core/c_api_acquire.h"
#include "kx/core/c_api_checks.h"
#include "kx/core/c_api_session.h"
#include "kx/core/image_metadata.h"
#include "kx/core/kx_c_api.h"

using kx::core::CheckArguments;
using kx::core::Out;
using kx::core::SessionOf;

extern "C" {

// Lets an application read hit results, cameras, point clouds, light estimates and image metadata
// through C handles. The creators and getters test their pointers with CheckArguments, session
// included, and return early when that fails. Hit results, their lists and light estimates are
// plain records made here with new, so the caller must pass them to the matching destroy function.
// Trackables and anchors are counted, and the acquire calls give the caller a reference to
// release. Camera matrices, the display-oriented pose and new anchors come from the session, while
// the other reads need only the handle.
void KxHitResultList_create(const KxSession* session, KxHitResultList** out_hit_result_list) {
  if (!CheckArguments("KxHitResultList_create", Out(out_hit_result_list, "out_hit_result_list"),
                      {{session, "session"}})) {
    return;
  }
  *out_hit_result_list = new KxHitResultList_();
}

// Deleting the list drops its hit results from last to first, and with each the reference on its
// trackable. Items already copied out by KxHitResultList_getItem hold references of their own and
// stay usable. A null list is a no-op.
void KxHitResultList_destroy(KxHitResultList* hit_result_list) { delete hit_result_list; }

void KxHitResultList_getSize(const KxSession* session, const KxHitResultList* hit_result_list,
                             int32_t* out_size) {
  if (!CheckArguments("KxHitResultList_getSize", Out(out_size, "out_size"),
                      {{session, "session"}, {hit_result_list, "hit_result_list"}})) {
    return;
  }
  *out_size = static_cast<int32_t>(hit_result_list->hit_results.size());
}

// Copies one entry into a hit result the caller has already made with KxHitResult_create; no new
// record is allocated, so one record can serve a whole loop over the list.
void KxHitResultList_getItem(const KxSession* session, const KxHitResultList* hit_result_list,
                             int32_t index, KxHitResult* out_hit_result) {
  static const char kName[] = "KxHitResultList_getItem";
  if (!CheckArguments(kName, Out(out_hit_result, "out_hit_result"),
                      {{session, "session"}, {hit_result_list, "hit_result_list"}})) {
    return;
  }
  // Vector subscripting does no bounds check, so the index must be tested first. A list of three
  // hits has the indices 0 to 2.
  if (!kx::core::CheckIndex(kName, index, hit_result_list->hit_results.size())) {
    // CheckArguments has already succeeded by this point, so the output has to be given its
    // failure value separately.
    kx::core::WriteFailureValue(out_hit_result);
    return;
  }
  // Binding a reference avoids a temporary copy of the entry, which would take and drop a
  // reference on the trackable.
  const KxHitResult_& item = hit_result_list->hit_results[index];
  out_hit_result->hit_pose = item.hit_pose;
  out_hit_result->distance = item.distance;
  out_hit_result->trackable = item.trackable;  // the same object keeps its reference
}

// A fresh hit result has the identity pose, a distance of -1 and no trackable until
// KxHitResultList_getItem fills it.
void KxHitResult_create(const KxSession* session, KxHitResult** out_hit_result) {
  if (!CheckArguments("KxHitResult_create", Out(out_hit_result, "out_hit_result"),
                      {{session, "session"}})) {
    return;
  }
  *out_hit_result = new KxHitResult_();
}

// The record's RefPtr gives up its trackable here; a reference the caller got from
// KxHitResult_acquireTrackable is separate and still has to be released.
void KxHitResult_destroy(KxHitResult* hit_result) { delete hit_result; }

void KxHitResult_getDistance(const KxSession* session, const KxHitResult* hit_result,
                             float* out_distance) {
  if (!CheckArguments("KxHitResult_getDistance", Out(out_distance, "out_distance"),
                      {{session, "session"}, {hit_result, "hit_result"}})) {
    return;
  }
  *out_distance = hit_result->distance;
}

void KxHitResult_getHitPose(const KxSession* session, const KxHitResult* hit_result,
                            KxPose* out_pose) {
  if (!CheckArguments("KxHitResult_getHitPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {hit_result, "hit_result"}})) {
    return;
  }
  *out_pose = hit_result->hit_pose;
}

// The hit result keeps its own reference and the caller gets another, to be dropped with
// KxTrackable_release. The trackable therefore outlives the hit result if the caller still holds
// it.
void KxHitResult_acquireTrackable(const KxSession* session, const KxHitResult* hit_result,
                                  KxTrackable** out_trackable) {
  if (!CheckArguments("KxHitResult_acquireTrackable", Out(out_trackable, "out_trackable"),
                      {{session, "session"}, {hit_result, "hit_result"}})) {
    return;
  }
  *out_trackable = kx::core::AcquireReference(hit_result->trackable.get());
}

KxStatus KxHitResult_acquireNewAnchor(KxSession* session, KxHitResult* hit_result,
                                      KxAnchor** out_anchor) {
  if (!CheckArguments("KxHitResult_acquireNewAnchor", Out(out_anchor, "out_anchor"),
                      {{session, "session"}, {hit_result, "hit_result"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // HandOutAcquired turns the session's result into both the returned status and the value of
  // out_anchor. An anchor handed out this way is given back with KxAnchor_release.
  return kx::core::HandOutAcquired(SessionOf(session)->HitResultAcquireNewAnchor(*hit_result),
                                   out_anchor);
}

void KxCamera_getViewMatrix(const KxSession* session, const KxCamera* camera,
                            float* out_col_major_4x4) {
  // MatrixOut tells the check that this float pointer is a whole matrix; KxHitResult_getDistance
  // passes a bare float pointer for a single value.
  if (!CheckArguments("KxCamera_getViewMatrix",
                      Out(kx::core::MatrixOut{out_col_major_4x4}, "out_col_major_4x4"),
                      {{session, "session"}, {camera, "camera"}})) {
    return;
  }
  SessionOf(session)->GetViewMatrix(camera, out_col_major_4x4);
}

void KxCamera_getProjectionMatrix(const KxSession* session, const KxCamera* camera, float near,
                                  float far, float* dest_col_major_4x4) {
  // The destination stands among the plain pointers here, not in Out, so it is tested for null
  // like the session and the camera. The near and far values go on to the session unchanged.
  if (!CheckArguments("KxCamera_getProjectionMatrix", {{session, "session"},
                                                       {camera, "camera"},
                                                       {dest_col_major_4x4, "dest_col_major_4x4"}})) {
    return;
  }
  SessionOf(session)->GetProjectionMatrix(camera, near, far, dest_col_major_4x4);
}

void KxCamera_getDisplayOrientedPose(const KxSession* session, const KxCamera* camera,
                                     KxPose* out_pose) {
  if (!CheckArguments("KxCamera_getDisplayOrientedPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {camera, "camera"}})) {
    return;
  }
  SessionOf(session)->GetDisplayOrientedPose(camera, out_pose);
}

// Copies the pose stored in the camera object without asking the session, unlike
// KxCamera_getDisplayOrientedPose, which has the session work it out.
void KxCamera_getPose(const KxSession* session, const KxCamera* camera, KxPose* out_pose) {
  if (!CheckArguments("KxCamera_getPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {camera, "camera"}})) {
    return;
  }
  *out_pose = camera->pose;
}

void KxCamera_getTrackingState(const KxSession* session, const KxCamera* camera,
                               KxTrackingState* out_tracking_state) {
  if (!CheckArguments("KxCamera_getTrackingState",
                      Out(kx::core::TrackingStateOut{out_tracking_state}, "out_tracking_state"),
                      {{session, "session"}, {camera, "camera"}})) {
    return;
  }
  *out_tracking_state = camera->tracking_state;
}

// For 25 points the vector holds 100 floats, so 100 is written. This is the length of the array
// that KxPointCloud_getData returns.
void KxPointCloud_getNumberOfPoints(const KxSession* session, const KxPointCloud* point_cloud,
                                    int32_t* out_number_of_points) {
  if (!CheckArguments("KxPointCloud_getNumberOfPoints",
                      Out(out_number_of_points, "out_number_of_points"),
                      {{session, "session"}, {point_cloud, "point_cloud"}})) {
    return;
  }
  // Floats, four a point.
  *out_number_of_points = static_cast<int32_t>(point_cloud->points.size());
}

// Lends a pointer into the cloud's own vector. The caller must not free it and must keep its
// reference on the cloud while reading. An empty cloud gives null explicitly, because data() on an
// empty vector may return a non-null pointer.
void KxPointCloud_getData(const KxSession* session, const KxPointCloud* point_cloud,
                          const float** out_point_cloud_data) {
  if (!CheckArguments("KxPointCloud_getData", Out(out_point_cloud_data, "out_point_cloud_data"),
                      {{session, "session"}, {point_cloud, "point_cloud"}})) {
    return;
  }
  *out_point_cloud_data = point_cloud->points.empty() ? nullptr : point_cloud->points.data();
}

void KxPointCloud_getTimestamp(const KxSession* session, const KxPointCloud* point_cloud,
                               int64_t* out_timestamp_ns) {
  if (!CheckArguments("KxPointCloud_getTimestamp", Out(out_timestamp_ns, "out_timestamp_ns"),
                      {{session, "session"}, {point_cloud, "point_cloud"}})) {
    return;
  }
  *out_timestamp_ns = point_cloud->timestamp_ns;
}

// The new estimate starts in the NOT_VALID state with an intensity of 0; KxFrame_getLightEstimate
// overwrites it with a frame's values.
void KxLightEstimate_create(const KxSession* session, KxLightEstimate** out_light_estimate) {
  if (!CheckArguments("KxLightEstimate_create", Out(out_light_estimate, "out_light_estimate"),
                      {{session, "session"}})) {
    return;
  }
  *out_light_estimate = new KxLightEstimate_();
}

void KxLightEstimate_destroy(KxLightEstimate* light_estimate) { delete light_estimate; }

void KxLightEstimate_getState(const KxSession* session, const KxLightEstimate* light_estimate,
                              KxLightEstimateState* out_light_estimate_state) {
  if (!CheckArguments("KxLightEstimate_getState",
                      Out(out_light_estimate_state, "out_light_estimate_state"),
                      {{session, "session"}, {light_estimate, "light_estimate"}})) {
    return;
  }
  *out_light_estimate_state = light_estimate->state;
}

// Reads the intensity whatever the state is, so a caller should look at KxLightEstimate_getState
// first: a fresh estimate gives 0 here, which is not a measurement.
void KxLightEstimate_getPixelIntensity(const KxSession* session,
                                       const KxLightEstimate* light_estimate,
                                       float* out_pixel_intensity) {
  if (!CheckArguments("KxLightEstimate_getPixelIntensity",
                      Out(out_pixel_intensity, "out_pixel_intensity"),
                      {{session, "session"}, {light_estimate, "light_estimate"}})) {
    return;
  }
  *out_pixel_intensity = light_estimate->pixel_intensity;
}

void KxImageMetadata_getNdkCameraMetadata(const KxSession* session,
                                          const KxImageMetadata* image_metadata,
                                          const ACameraMetadata** out_ndk_metadata) {
  // The argument list is built before CheckArguments runs, so the container may only be reached
  // through a non-null image_metadata. With a null handle both entries are null; with a handle
  // whose container is empty only the second is, and its name shows which one failed.
  if (!CheckArguments("KxImageMetadata_getNdkCameraMetadata",
                      Out(out_ndk_metadata, "out_ndk_metadata"),
                      {{session, "session"},
                       {image_metadata, "image_metadata"},
                       {image_metadata == nullptr ? nullptr : image_metadata->container.get(),
                        "image_metadata->metadata_container"}})) {
    return;
  }
  *out_ndk_metadata = image_metadata->container->GetNativeMetadata();
}

void KxImageMetadata_release(KxImageMetadata* image_metadata) {
  kx::core::ReleaseReference(image_metadata);
}

}  // extern "C"
