#ifndef KX_CORE_KX_C_API_H_
#define KX_CORE_KX_C_API_H_

/* The C API of libveltro_c: what an application calls to run an augmented-reality session.
 *
 *   KxSession* session = NULL;
 *   if (KxSession_createImplementation(env, context, NULL, "1.0", &session) != KX_SUCCESS) ...
 *   KxFrame* frame = NULL;
 *   KxFrame_create(session, &frame);
 *   KxSession_resume(session);
 *   while (running) {
 *     KxSession_update(session, frame);        // waits for the next camera image
 *     KxCamera* camera = NULL;
 *     KxFrame_acquireCamera(session, frame, &camera);
 *     float view[16];
 *     KxCamera_getViewMatrix(session, camera, view);
 *     KxCamera_release(camera);
 *   }
 *   KxFrame_destroy(frame);
 *   KxSession_destroy(session);
 *
 * Conventions shared by every function:
 * - Handles are opaque. Plain objects (config, pose, frame, light estimate, lists, hit results)
 *   belong to the application from their create function to their destroy function. Counted
 *   objects (camera, point cloud, image metadata, trackables with planes and points, anchors) are
 *   shared with the runtime: each handle an acquire function returns holds one reference, which
 *   the matching release function drops. Destroy and release functions ignore NULL.
 * - Pointer arguments are tested in a fixed order. At the first NULL one the function logs one
 *   ERROR line "<function>: <parameter> was passed NULL.", writes a failure value into the
 *   out-parameter (when that is not the NULL one: NULL handles, 0, the identity pose or matrix,
 *   KX_TRACKING_STATE_STOPPED, an emptied list) and returns KX_ERROR_INVALID_ARGUMENT where it
 *   returns a status. A bad list index logs "<function>: index <i> is out of bounds".
 * - Poses: translation x, y, z, then a Hamilton quaternion x, y, z, w. Raw pose arrays order the
 *   same values qx, qy, qz, qw, tx, ty, tz. Matrices are 16 floats in column-major order.
 * - Counts are int32_t, timestamps int64_t nanoseconds, booleans int32_t 0 or 1.
 */

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KX_API __attribute__((visibility("default")))

/* An int32_t type with its named values. */
#define KX_DEFINE_ENUM(name) \
  typedef int32_t name;      \
  enum name##_

/* Handles. */
typedef struct KxSession_ KxSession;
typedef struct KxConfig_ KxConfig;
typedef struct KxPose_ KxPose;
typedef struct KxFrame_ KxFrame;
typedef struct KxLightEstimate_ KxLightEstimate;
typedef struct KxAnchorList_ KxAnchorList;
typedef struct KxTrackableList_ KxTrackableList;
typedef struct KxHitResultList_ KxHitResultList;
typedef struct KxHitResult_ KxHitResult;
typedef struct KxCamera_ KxCamera;
typedef struct KxPointCloud_ KxPointCloud;
typedef struct KxImageMetadata_ KxImageMetadata;
typedef struct KxTrackable_ KxTrackable;
typedef struct KxPlane_ KxPlane;
typedef struct KxPoint_ KxPoint;
typedef struct KxAnchor_ KxAnchor;

/* The Android NDK's capture metadata (camera/NdkCameraMetadata.h). */
typedef struct ACameraMetadata ACameraMetadata;

KX_DEFINE_ENUM(KxStatus){
    KX_SUCCESS = 0,
    KX_ERROR_INVALID_ARGUMENT = -1,
    KX_ERROR_FATAL = -2,
    KX_ERROR_SESSION_PAUSED = -3,
    KX_ERROR_SESSION_NOT_PAUSED = -4,
    KX_ERROR_NOT_TRACKING = -5,
    KX_ERROR_TEXTURE_NOT_SET = -6,
    KX_ERROR_MISSING_GL_CONTEXT = -7,
    KX_ERROR_UNSUPPORTED_CONFIGURATION = -8,
    KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED = -9,
    KX_ERROR_DEADLINE_EXCEEDED = -10,
    KX_ERROR_RESOURCE_EXHAUSTED = -11,
    KX_ERROR_NOT_YET_AVAILABLE = -12,
    KX_UNAVAILABLE_VELTRO_NOT_INSTALLED = -100,
    KX_UNAVAILABLE_DEVICE_NOT_COMPATIBLE = -101,
    KX_UNAVAILABLE_ANDROID_VERSION_NOT_SUPPORTED = -102,
    KX_UNAVAILABLE_APK_TOO_OLD = -103,
    KX_UNAVAILABLE_SDK_TOO_OLD = -104,
};

KX_DEFINE_ENUM(KxTrackingState){
    KX_TRACKING_STATE_TRACKING = 0,
    KX_TRACKING_STATE_PAUSED = 1,
    KX_TRACKING_STATE_STOPPED = 2,
};

/* 0x4B58 is "KX"; as a filter the base type stands for every kind. */
KX_DEFINE_ENUM(KxTrackableType){
    KX_TRACKABLE_BASE_TRACKABLE = 0x4B580100,
    KX_TRACKABLE_PLANE = 0x4B580101,
    KX_TRACKABLE_POINT = 0x4B580102,
};

KX_DEFINE_ENUM(KxLightEstimateState){
    KX_LIGHT_ESTIMATE_STATE_NOT_VALID = 0,
    KX_LIGHT_ESTIMATE_STATE_VALID = 1,
};

KX_DEFINE_ENUM(KxLightEstimationMode){
    KX_LIGHT_ESTIMATION_MODE_DISABLED = 0,
    KX_LIGHT_ESTIMATION_MODE_AMBIENT_INTENSITY = 1,
};

KX_DEFINE_ENUM(KxPlaneFindingMode){
    KX_PLANE_FINDING_MODE_DISABLED = 0,
    KX_PLANE_FINDING_MODE_ENABLED = 1,
};

KX_DEFINE_ENUM(KxUpdateMode){
    KX_UPDATE_MODE_BLOCKING = 0,
    KX_UPDATE_MODE_LATEST_CAMERA_IMAGE = 1,
};

KX_DEFINE_ENUM(KxPlaneType){
    KX_PLANE_HORIZONTAL_UPWARD_FACING = 0,
    KX_PLANE_HORIZONTAL_DOWNWARD_FACING = 1,
};

/* Session. */
KX_API KxStatus KxSession_createImplementation(JNIEnv* env, jobject application_context,
                                               jobject class_loader, const char* sdk_version,
                                               KxSession** out_session);
KX_API void KxSession_destroy(KxSession* session);
KX_API KxStatus KxSession_checkSupported(const KxSession* session, const KxConfig* config);
KX_API KxStatus KxSession_configure(KxSession* session, const KxConfig* config);
KX_API KxStatus KxSession_resume(KxSession* session);
KX_API KxStatus KxSession_pause(KxSession* session);
KX_API void KxSession_setCameraTextureName(KxSession* session, uint32_t texture_id);
KX_API void KxSession_setDisplayGeometry(KxSession* session, int32_t rotation, int32_t width,
                                         int32_t height);
KX_API KxStatus KxSession_update(KxSession* session, KxFrame* frame);
KX_API void KxSession_getAllAnchors(const KxSession* session, KxAnchorList* out_anchor_list);
KX_API void KxSession_getAllTrackables(const KxSession* session, KxTrackableType filter_type,
                                       KxTrackableList* out_trackable_list);
KX_API KxStatus KxSession_acquireNewAnchor(KxSession* session, const KxPose* pose,
                                           KxAnchor** out_anchor);
KX_API void KxSession_reportEngineType(KxSession* session, const char* engine_type,
                                       const char* engine_version);

/* Config: light estimation AMBIENT_INTENSITY, plane finding ENABLED, update mode BLOCKING. */
KX_API void KxConfig_create(const KxSession* session, KxConfig** out_config);
KX_API void KxConfig_destroy(KxConfig* config);
KX_API void KxConfig_getLightEstimationMode(const KxSession* session, const KxConfig* config,
                                            KxLightEstimationMode* light_estimation_mode);
KX_API void KxConfig_setLightEstimationMode(const KxSession* session, KxConfig* config,
                                            KxLightEstimationMode light_estimation_mode);
KX_API void KxConfig_getPlaneFindingMode(const KxSession* session, const KxConfig* config,
                                         KxPlaneFindingMode* plane_finding_mode);
KX_API void KxConfig_setPlaneFindingMode(const KxSession* session, KxConfig* config,
                                         KxPlaneFindingMode plane_finding_mode);
KX_API void KxConfig_getUpdateMode(const KxSession* session, const KxConfig* config,
                                   KxUpdateMode* update_mode);
KX_API void KxConfig_setUpdateMode(const KxSession* session, KxConfig* config,
                                   KxUpdateMode update_mode);

/* Pose. */
KX_API void KxPose_create(const KxSession* session, const float* pose_raw, KxPose** out_pose);
KX_API void KxPose_destroy(KxPose* pose);
KX_API void KxPose_getPoseRaw(const KxSession* session, const KxPose* pose, float* out_pose_raw);
KX_API void KxPose_getMatrix(const KxSession* session, const KxPose* pose,
                             float* out_matrix_col_major_4x4);

/* Frame. */
KX_API void KxFrame_create(const KxSession* session, KxFrame** out_frame);
KX_API void KxFrame_destroy(KxFrame* frame);
KX_API void KxFrame_getDisplayGeometryChanged(const KxSession* session, const KxFrame* frame,
                                              int32_t* out_geometry_changed);
KX_API void KxFrame_getTimestamp(const KxSession* session, const KxFrame* frame,
                                 int64_t* out_timestamp_ns);
KX_API void KxFrame_acquireCamera(const KxSession* session, const KxFrame* frame,
                                  KxCamera** out_camera);
KX_API void KxFrame_getUpdatedAnchors(const KxSession* session, const KxFrame* frame,
                                      KxAnchorList* out_anchor_list);
KX_API void KxFrame_getUpdatedTrackables(const KxSession* session, const KxFrame* frame,
                                         KxTrackableType filter_type,
                                         KxTrackableList* out_trackable_list);
KX_API void KxFrame_transformDisplayUvCoords(const KxSession* session, const KxFrame* frame,
                                             int32_t num_elements, const float* uvs_in,
                                             float* uvs_out);
KX_API void KxFrame_hitTest(const KxSession* session, const KxFrame* frame, float pixel_x,
                            float pixel_y, KxHitResultList* hit_result_list);
KX_API void KxFrame_getLightEstimate(const KxSession* session, const KxFrame* frame,
                                     KxLightEstimate* out_light_estimate);
KX_API KxStatus KxFrame_acquirePointCloud(const KxSession* session, const KxFrame* frame,
                                          KxPointCloud** out_point_cloud);
KX_API KxStatus KxFrame_acquireImageMetadata(const KxSession* session, const KxFrame* frame,
                                             KxImageMetadata** out_metadata);

/* Lists of trackables and anchors. */
KX_API void KxTrackableList_create(const KxSession* session, KxTrackableList** out_trackable_list);
KX_API void KxTrackableList_destroy(KxTrackableList* trackable_list);
KX_API void KxTrackableList_getSize(const KxSession* session,
                                    const KxTrackableList* trackable_list, int32_t* out_size);
KX_API void KxTrackableList_acquireItem(const KxSession* session,
                                        const KxTrackableList* trackable_list, int32_t index,
                                        KxTrackable** out_trackable);
KX_API void KxAnchorList_create(const KxSession* session, KxAnchorList** out_anchor_list);
KX_API void KxAnchorList_destroy(KxAnchorList* anchor_list);
KX_API void KxAnchorList_getSize(const KxSession* session, const KxAnchorList* anchor_list,
                                 int32_t* out_size);
KX_API void KxAnchorList_acquireItem(const KxSession* session, const KxAnchorList* anchor_list,
                                     int32_t index, KxAnchor** out_anchor);

/* Trackables; a plane or point handle may be passed as a trackable. */
KX_API void KxTrackable_release(KxTrackable* trackable);
KX_API void KxTrackable_getType(const KxSession* session, const KxTrackable* trackable,
                                KxTrackableType* out_trackable_type);
KX_API void KxTrackable_getTrackingState(const KxSession* session, const KxTrackable* trackable,
                                         KxTrackingState* out_tracking_state);
KX_API KxStatus KxTrackable_acquireNewAnchor(KxSession* session, KxTrackable* trackable,
                                             KxPose* pose, KxAnchor** out_anchor);
KX_API void KxTrackable_getAnchors(const KxSession* session, const KxTrackable* trackable,
                                   KxAnchorList* out_anchor_list);

/* Planes. */
KX_API void KxPlane_acquireSubsumedBy(const KxSession* session, const KxPlane* plane,
                                      KxPlane** out_subsumed_by);
KX_API void KxPlane_getType(const KxSession* session, const KxPlane* plane,
                            KxPlaneType* out_plane_type);
KX_API void KxPlane_getCenterPose(const KxSession* session, const KxPlane* plane,
                                  KxPose* out_pose);
KX_API void KxPlane_getExtentX(const KxSession* session, const KxPlane* plane,
                               float* out_extent_x);
KX_API void KxPlane_getExtentZ(const KxSession* session, const KxPlane* plane,
                               float* out_extent_z);
KX_API void KxPlane_getPolygonSize(const KxSession* session, const KxPlane* plane,
                                   int32_t* out_polygon_size);
KX_API void KxPlane_getPolygon(const KxSession* session, const KxPlane* plane,
                               float* out_polygon_xz);
KX_API void KxPlane_isPoseInExtents(const KxSession* session, const KxPlane* plane,
                                    const KxPose* pose, int32_t* out_pose_in_extents);
KX_API void KxPlane_isPoseInPolygon(const KxSession* session, const KxPlane* plane,
                                    const KxPose* pose, int32_t* out_pose_in_polygon);

/* Points. */
KX_API void KxPoint_getPose(const KxSession* session, const KxPoint* point, KxPose* out_pose);

/* Anchors. */
KX_API void KxAnchor_getPose(const KxSession* session, const KxAnchor* anchor, KxPose* out_pose);
KX_API void KxAnchor_getTrackingState(const KxSession* session, const KxAnchor* anchor,
                                      KxTrackingState* out_tracking_state);
KX_API void KxAnchor_detach(KxSession* session, KxAnchor* anchor);
KX_API void KxAnchor_release(KxAnchor* anchor);

/* Hit results. */
KX_API void KxHitResultList_create(const KxSession* session,
                                   KxHitResultList** out_hit_result_list);
KX_API void KxHitResultList_destroy(KxHitResultList* hit_result_list);
KX_API void KxHitResultList_getSize(const KxSession* session,
                                    const KxHitResultList* hit_result_list, int32_t* out_size);
KX_API void KxHitResultList_getItem(const KxSession* session,
                                    const KxHitResultList* hit_result_list, int32_t index,
                                    KxHitResult* out_hit_result);
KX_API void KxHitResult_create(const KxSession* session, KxHitResult** out_hit_result);
KX_API void KxHitResult_destroy(KxHitResult* hit_result);
KX_API void KxHitResult_getDistance(const KxSession* session, const KxHitResult* hit_result,
                                    float* out_distance);
KX_API void KxHitResult_getHitPose(const KxSession* session, const KxHitResult* hit_result,
                                   KxPose* out_pose);
KX_API void KxHitResult_acquireTrackable(const KxSession* session, const KxHitResult* hit_result,
                                         KxTrackable** out_trackable);
KX_API KxStatus KxHitResult_acquireNewAnchor(KxSession* session, KxHitResult* hit_result,
                                             KxAnchor** out_anchor);

/* Camera of the latest update. */
KX_API void KxCamera_getViewMatrix(const KxSession* session, const KxCamera* camera,
                                   float* out_col_major_4x4);
KX_API void KxCamera_getProjectionMatrix(const KxSession* session, const KxCamera* camera,
                                         float near, float far, float* dest_col_major_4x4);
KX_API void KxCamera_getDisplayOrientedPose(const KxSession* session, const KxCamera* camera,
                                            KxPose* out_pose);
KX_API void KxCamera_getPose(const KxSession* session, const KxCamera* camera, KxPose* out_pose);
KX_API void KxCamera_getTrackingState(const KxSession* session, const KxCamera* camera,
                                      KxTrackingState* out_tracking_state);
KX_API void KxCamera_release(KxCamera* camera);

/* Point clouds: four floats a point (x, y, z in the world, confidence). */
KX_API void KxPointCloud_getNumberOfPoints(const KxSession* session,
                                           const KxPointCloud* point_cloud,
                                           int32_t* out_number_of_points);
KX_API void KxPointCloud_getData(const KxSession* session, const KxPointCloud* point_cloud,
                                 const float** out_point_cloud_data);
KX_API void KxPointCloud_getTimestamp(const KxSession* session, const KxPointCloud* point_cloud,
                                      int64_t* out_timestamp_ns);
KX_API void KxPointCloud_release(KxPointCloud* point_cloud);

/* Light estimates. */
KX_API void KxLightEstimate_create(const KxSession* session,
                                   KxLightEstimate** out_light_estimate);
KX_API void KxLightEstimate_destroy(KxLightEstimate* light_estimate);
KX_API void KxLightEstimate_getState(const KxSession* session,
                                     const KxLightEstimate* light_estimate,
                                     KxLightEstimateState* out_light_estimate_state);
KX_API void KxLightEstimate_getPixelIntensity(const KxSession* session,
                                              const KxLightEstimate* light_estimate,
                                              float* out_pixel_intensity);

/* Capture metadata of the latest camera image. */
KX_API void KxImageMetadata_getNdkCameraMetadata(const KxSession* session,
                                                 const KxImageMetadata* image_metadata,
                                                 const ACameraMetadata** out_ndk_metadata);
KX_API void KxImageMetadata_release(KxImageMetadata* image_metadata);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* KX_CORE_KX_C_API_H_ */
