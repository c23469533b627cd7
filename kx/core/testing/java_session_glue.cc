// An application's own JNI library for the Java session check: a few natives that forward to the
// C API, and the replay that stands in for the phone's camera and sensors.

#include <jni.h>

#include <cstdint>

#include "kx/core/kx_c_api.h"
#include "kx/core/testing/c_program_support.h"
#include "camera/NdkCameraMetadata.h"

namespace {

// Java holds native objects as plain longs. Nothing checks them here, so a handle must come from
// create or createFrame and must not be used after destroy.
KxSession* AsSession(jlong handle) { return reinterpret_cast<KxSession*>(handle); }
KxFrame* AsFrame(jlong handle) { return reinterpret_cast<KxFrame*>(handle); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_prepareReplay(JNIEnv* env, jclass,
                                                                           jstring folder) {
  // A null folder stays a null path, which selects the built-in sequence.
  const char* path = folder != nullptr ? env->GetStringUTFChars(folder, nullptr) : nullptr;
  const int result = KxTestPrepareReplay(env, path);
  // Released only after the preparation, which reads the path; a null path was never obtained and
  // needs no release.
  if (path != nullptr) env->ReleaseStringUTFChars(folder, path);
  return result;
}

JNIEXPORT void JNICALL Java_com_zentor_vr_VeltroSessionCheck_startReplay(JNIEnv*, jclass) {
  KxTestStartReplay();
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_finishReplay(JNIEnv*, jclass) {
  return KxTestFinishReplay();
}

JNIEXPORT void JNICALL Java_com_zentor_vr_VeltroSessionCheck_setEglContextCurrent(JNIEnv*, jclass,
                                                                                 jboolean current) {
  KxTestSetEglContextCurrent(current ? 1 : 0);
}

// The session handle, or the negated status when creation failed.
JNIEXPORT jlong JNICALL Java_com_zentor_vr_VeltroSessionCheck_create(JNIEnv* env, jclass,
                                                                     jobject context,
                                                                     jobject class_loader) {
  // Stays null unless creation sets it, and is handed to Java only on KX_SUCCESS. Otherwise the
  // status value itself is widened to a long, with no change of sign.
  KxSession* session = nullptr;
  const KxStatus status =
      KxSession_createImplementation(env, context, class_loader, "1.0", &session);
  return status == KX_SUCCESS ? reinterpret_cast<jlong>(session) : status;
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_configure(JNIEnv*, jclass,
                                                                       jlong session) {
  // The configuration belongs to this call: it is created with the API's initial settings, applied
  // unchanged and destroyed whatever status comes back.
  KxConfig* config = nullptr;
  KxConfig_create(AsSession(session), &config);
  const KxStatus status = KxSession_configure(AsSession(session), config);
  KxConfig_destroy(config);
  return status;
}

JNIEXPORT void JNICALL Java_com_zentor_vr_VeltroSessionCheck_setDisplayGeometry(
    JNIEnv*, jclass, jlong session, jint width, jint height) {
  KxSession_setDisplayGeometry(AsSession(session), 0, width, height);
}

JNIEXPORT void JNICALL Java_com_zentor_vr_VeltroSessionCheck_setCameraTextureName(
    JNIEnv*, jclass, jlong session, jint texture) {
  // Java has no unsigned int, so the texture name arrives as a signed one and the cast restores
  // its bits.
  KxSession_setCameraTextureName(AsSession(session), static_cast<uint32_t>(texture));
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_resume(JNIEnv*, jclass,
                                                                    jlong session) {
  return KxSession_resume(AsSession(session));
}

JNIEXPORT jlong JNICALL Java_com_zentor_vr_VeltroSessionCheck_createFrame(JNIEnv*, jclass,
                                                                          jlong session) {
  // Null is returned to Java as 0 if creation leaves the pointer unset.
  KxFrame* frame = nullptr;
  KxFrame_create(AsSession(session), &frame);
  return reinterpret_cast<jlong>(frame);
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_update(JNIEnv*, jclass, jlong session,
                                                                    jlong frame) {
  return KxSession_update(AsSession(session), AsFrame(frame));
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_cameraTrackingState(
    JNIEnv*, jclass, jlong session, jlong frame) {
  // The camera is acquired for this one query, so its reference is released before returning.
  KxCamera* camera = nullptr;
  KxFrame_acquireCamera(AsSession(session), AsFrame(frame), &camera);
  KxTrackingState state = KX_TRACKING_STATE_STOPPED;
  KxCamera_getTrackingState(AsSession(session), camera, &state);
  KxCamera_release(camera);
  return state;
}

// Floats of the frame's point cloud, or its status (negative) when there is none.
JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_pointCloudFloats(JNIEnv*, jclass,
                                                                              jlong session,
                                                                              jlong frame) {
  KxPointCloud* cloud = nullptr;
  const KxStatus status = KxFrame_acquirePointCloud(AsSession(session), AsFrame(frame), &cloud);
  // Without a cloud there is nothing to release, so the early return leaks nothing.
  if (status != KX_SUCCESS) return status;
  int32_t floats = 0;
  KxPointCloud_getNumberOfPoints(AsSession(session), cloud, &floats);
  KxPointCloud_release(cloud);
  return floats;
}

// Hit-tests the display's centre; when a result lies on an upward-facing plane (the floor), an
// anchor goes on it and the anchoring's status is returned (KX_SUCCESS: 0). 1: no such hit yet.
JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_hitTestAndAnchor(
    JNIEnv*, jclass, jlong session, jlong frame, jfloat x, jfloat y) {
  // The tested point is whatever x and y the caller passes; nothing here computes the centre.
  KxSession* s = AsSession(session);
  KxHitResultList* hits = nullptr;
  KxHitResultList_create(s, &hits);
  KxFrame_hitTest(s, AsFrame(frame), x, y, hits);
  int32_t n = 0;
  KxHitResultList_getSize(s, hits, &n);
  KxHitResult* hit = nullptr;
  // One hit object serves the whole loop, and each getItem overwrites it. An anchor must therefore
  // be made before the loop moves on.
  KxHitResult_create(s, &hit);
  // The value 1 means that no suitable plane was found and also keeps the loop running. With a
  // feature point, a downward plane and a floor as hits, the first two are skipped, the third sets
  // the result to the anchoring's status, and KX_SUCCESS (0) ends the loop.
  jint result = 1;
  for (int32_t i = 0; i < n && result == 1; ++i) {
    KxHitResultList_getItem(s, hits, i, hit);
    KxTrackable* trackable = nullptr;
    KxHitResult_acquireTrackable(s, hit, &trackable);
    KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
    KxTrackable_getType(s, trackable, &type);
    // Starts as a type that the test below rejects, so a plane counts only once its type has been
    // read as upward facing.
    KxPlaneType plane_type = KX_PLANE_HORIZONTAL_DOWNWARD_FACING;
    if (type == KX_TRACKABLE_PLANE) {
      // The cast is valid only because the trackable has just reported that it is a plane.
      KxPlane_getType(s, reinterpret_cast<const KxPlane*>(trackable), &plane_type);
    }
    // Released before the continue, so skipped hits give their reference back too.
    KxTrackable_release(trackable);
    if (type != KX_TRACKABLE_PLANE || plane_type != KX_PLANE_HORIZONTAL_UPWARD_FACING) continue;
    KxAnchor* anchor = nullptr;
    result = KxHitResult_acquireNewAnchor(s, hit, &anchor);
    // Gives back only this function's reference; the caller learns the status and never sees the
    // anchor.
    KxAnchor_release(anchor);
  }
  KxHitResult_destroy(hit);
  KxHitResultList_destroy(hits);
  return result;
}

// Whether the frame's capture metadata carries the replayed capture's sensor timestamp.
JNIEXPORT jboolean JNICALL Java_com_zentor_vr_VeltroSessionCheck_metadataMatchesFrame(
    JNIEnv*, jclass, jlong session, jlong frame) {
  KxSession* s = AsSession(session);
  KxImageMetadata* metadata = nullptr;
  // Metadata may not be available for a frame; any status but success counts as no match.
  if (KxFrame_acquireImageMetadata(s, AsFrame(frame), &metadata) != KX_SUCCESS) return JNI_FALSE;
  const ACameraMetadata* ndk = nullptr;
  KxImageMetadata_getNdkCameraMetadata(s, metadata, &ndk);
  int64_t frame_time = 0;
  KxFrame_getTimestamp(s, AsFrame(frame), &frame_time);
  ACameraMetadata_const_entry entry;
  // The order of the conditions matters: the entry is filled in only when the lookup returns
  // ACAMERA_OK, and its count is checked before the first element is read. The frame's time is
  // exposure-centred, so it is converted to the raw sensor timestamp before comparing, which needs
  // a prepared replay.
  const bool matches = ndk != nullptr &&
                       ACameraMetadata_getConstEntry(ndk, ACAMERA_SENSOR_TIMESTAMP, &entry) ==
                           ACAMERA_OK &&
                       entry.count == 1 && entry.data.i64[0] == KxTestSensorTimestampOf(frame_time);
  // The entry points into the metadata's own memory, so the release has to wait until the
  // comparison is done.
  KxImageMetadata_release(metadata);
  return matches ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_zentor_vr_VeltroSessionCheck_pause(JNIEnv*, jclass, jlong session) {
  return KxSession_pause(AsSession(session));
}

JNIEXPORT void JNICALL Java_com_zentor_vr_VeltroSessionCheck_destroy(JNIEnv*, jclass, jlong session,
                                                                     jlong frame) {
  // The frame was created from the session, so it goes first.
  KxFrame_destroy(AsFrame(frame));
  KxSession_destroy(AsSession(session));
}

}  // extern "C"
