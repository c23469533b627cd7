/* An application's session in C: create, configure, resume, update until tracking with a point
 * cloud and until the hit test at the display's centre meets the floor (an upward-facing plane;
 * the built-in sequence's camera looks down at it), anchor there, capture metadata, pause,
 * destroy. Exits 0 when every step did what it should, 1 otherwise (the centre never meeting the
 * floor included). */
#include <stdio.h>

#include <camera/NdkCameraMetadata.h>

#include "kx/core/kx_c_api.h"
#include "kx/core/testing/c_program_support.h"

#define kWidth 640
#define kHeight 480
/* Updates wait up to 66 ms each for a camera frame: about a minute in all. */
#define kMaxUpdates 1000

static int Fail(const char* what, int status) {
  fprintf(stderr, "FAILED: %s (%d)\n", what, status);
  return 1;
}

int main(void) {
  JNIEnv* env = KxTestJvm();
  KxSession* session = NULL;
  KxConfig* config = NULL;
  KxFrame* frame = NULL;
  KxCamera* camera = NULL;
  KxHitResultList* hits = NULL;
  KxHitResult* hit = NULL;
  KxAnchor* anchor = NULL;
  KxPointCloud* cloud = NULL;
  KxImageMetadata* metadata = NULL;
  const ACameraMetadata* ndk_metadata = NULL;
  ACameraMetadata_const_entry sensor_timestamp;
  KxTrackingState state = KX_TRACKING_STATE_STOPPED;
  KxStatus status;
  int64_t frame_time = 0;
  int32_t n_hits = 0, n_floats = 0, anchor_state = KX_TRACKING_STATE_STOPPED;
  int updates = 0, on_floor = 0, i;

  jobject context = KxTestNewContext(env), class_loader = KxTestNewClassLoader(env);
  if (KxTestRegisterLibrary(env, class_loader, context) != 0) return Fail("loading", 0);
  if (KxTestPrepareReplay(env, NULL) != 0) return Fail("preparing the replay", 0);
  status = KxSession_createImplementation(env, context, class_loader, "1.0", &session);
  if (status != KX_SUCCESS) return Fail("KxSession_createImplementation", status);

  KxConfig_create(session, &config);
  status = KxSession_configure(session, config);
  if (status != KX_SUCCESS) return Fail("KxSession_configure", status);
  KxSession_setDisplayGeometry(session, 0, kWidth, kHeight);
  KxTestSetEglContextCurrent(1);
  KxSession_setCameraTextureName(session, 7);
  status = KxSession_resume(session);
  if (status != KX_SUCCESS) return Fail("KxSession_resume", status);
  KxTestStartReplay();

  KxFrame_create(session, &frame);
  KxHitResultList_create(session, &hits);
  KxHitResult_create(session, &hit);
  while (!on_floor) {
    if (++updates > kMaxUpdates) {
      return Fail(n_floats == 0 ? "tracking with a point cloud"
                                : "a hit on the floor plane at the display centre",
                  updates);
    }
    status = KxSession_update(session, frame);
    if (status != KX_SUCCESS) return Fail("KxSession_update", status);
    KxCamera_release(camera);
    KxFrame_acquireCamera(session, frame, &camera);
    KxCamera_getTrackingState(session, camera, &state);
    if (state != KX_TRACKING_STATE_TRACKING) continue;
    KxPointCloud_release(cloud);
    cloud = NULL;
    if (KxFrame_acquirePointCloud(session, frame, &cloud) == KX_SUCCESS) {
      int32_t now = 0;
      KxPointCloud_getNumberOfPoints(session, cloud, &now);
      if (now > 0) n_floats = now;
    }
    if (n_floats == 0) continue;
    KxFrame_hitTest(session, frame, kWidth / 2.0f, kHeight / 2.0f, hits);
    KxHitResultList_getSize(session, hits, &n_hits);
    for (i = 0; i < n_hits && !on_floor; ++i) {
      KxTrackable* trackable = NULL;
      KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
      KxPlaneType plane_type = KX_PLANE_HORIZONTAL_DOWNWARD_FACING;
      KxHitResultList_getItem(session, hits, i, hit);
      KxHitResult_acquireTrackable(session, hit, &trackable);
      KxTrackable_getType(session, trackable, &type);
      if (type == KX_TRACKABLE_PLANE) {
        KxPlane_getType(session, (const KxPlane*)trackable, &plane_type);
      }
      KxTrackable_release(trackable);
      on_floor = type == KX_TRACKABLE_PLANE && plane_type == KX_PLANE_HORIZONTAL_UPWARD_FACING;
    }
  }
  if (n_floats % 4 != 0) return Fail("four floats a point", n_floats);
  status = KxHitResult_acquireNewAnchor(session, hit, &anchor);
  if (status != KX_SUCCESS) return Fail("anchor", status);
  KxAnchor_getTrackingState(session, anchor, &anchor_state);

  KxFrame_getTimestamp(session, frame, &frame_time);
  status = KxFrame_acquireImageMetadata(session, frame, &metadata);
  if (status != KX_SUCCESS) return Fail("KxFrame_acquireImageMetadata", status);
  KxImageMetadata_getNdkCameraMetadata(session, metadata, &ndk_metadata);
  if (ndk_metadata == NULL ||
      ACameraMetadata_getConstEntry(ndk_metadata, ACAMERA_SENSOR_TIMESTAMP, &sensor_timestamp) !=
          ACAMERA_OK ||
      sensor_timestamp.count != 1 ||
      sensor_timestamp.data.i64[0] != KxTestSensorTimestampOf(frame_time)) {
    return Fail("the metadata's sensor timestamp", 0);
  }

  if (KxTestFinishReplay() != 0) return Fail("the replay", 0);
  status = KxSession_pause(session);
  if (status != KX_SUCCESS) return Fail("KxSession_pause", status);
  KxSession_destroy(session);
  KxTestSetEglContextCurrent(0);

  KxImageMetadata_release(metadata);
  KxAnchor_release(anchor);
  KxHitResult_destroy(hit);
  KxHitResultList_destroy(hits);
  KxPointCloud_release(cloud);
  KxCamera_release(camera);
  KxFrame_destroy(frame);
  KxConfig_destroy(config);
  printf("%d updates; the centre met the floor plane (%d hits); %d point floats; anchor state %d\n",
         updates, n_hits, n_floats, anchor_state);
  return 0;
}
