/* An application's session in C, through the public header alone: what an app's activity and
 * renderer do. The platform calls AppStart once (the activity resumes, the GL surface is ready),
 * AppDrawFrame once per frame on the render thread, and AppStop at the end; on a phone that is
 * Android, here c_program_platform.cc, which replays a sequence into the stand-in camera and
 * sensors.
 *
 * Each frame: update, and once tracking, hit-test the display centre; the first hit on the floor
 * gets an anchor and ends the run. */
#include <stdio.h>

#include "kx/core/kx_c_api.h"

/* The built-in sequence holds the phone 1.2 to 1.6 m above the floor, looking down at it; the
 * room's boxes are at most 1 m high, so a horizontal plane more than 1.1 m below the camera is
 * the floor. */
#define kFloorBelowCameraM 1.1f

static KxSession* session = NULL;
static KxFrame* frame = NULL;
static int32_t width = 0, height = 0;
static int updates = 0, tracked = 0;

static int Fail(const char* what, KxStatus status) {
  fprintf(stderr, "FAILED: %s (%d)\n", what, (int)status);
  return -1;
}

int AppStart(JNIEnv* env, jobject context, jobject class_loader, int32_t display_width,
             int32_t display_height) {
  KxConfig* config = NULL;
  KxStatus status = KxSession_createImplementation(env, context, class_loader, "1.0", &session);
  if (status != KX_SUCCESS) return Fail("KxSession_createImplementation", status);
  KxConfig_create(session, &config); /* planes on, light estimation on, blocking updates */
  status = KxSession_configure(session, config);
  KxConfig_destroy(config);
  if (status != KX_SUCCESS) return Fail("KxSession_configure", status);
  width = display_width;
  height = display_height;
  KxSession_setDisplayGeometry(session, 0, width, height);
  KxSession_setCameraTextureName(session, 7); /* the texture the camera image would fill */
  status = KxSession_resume(session);
  if (status != KX_SUCCESS) return Fail("KxSession_resume", status);
  KxFrame_create(session, &frame);
  return 0;
}

/* 1 when the hit lies on the floor: a horizontal, upward-facing plane far enough below. */
static int OnFloor(const KxHitResult* hit, float camera_y) {
  KxTrackable* trackable = NULL;
  KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
  KxPlaneType plane_type = KX_PLANE_HORIZONTAL_DOWNWARD_FACING;
  KxPose* pose = NULL;
  float raw[7];
  KxHitResult_acquireTrackable(session, hit, &trackable);
  KxTrackable_getType(session, trackable, &type);
  if (type == KX_TRACKABLE_PLANE) KxPlane_getType(session, (KxPlane*)trackable, &plane_type);
  KxTrackable_release(trackable);
  KxPose_create(session, NULL, &pose);
  KxHitResult_getHitPose(session, hit, pose);
  KxPose_getPoseRaw(session, pose, raw); /* qx qy qz qw tx ty tz */
  KxPose_destroy(pose);
  return type == KX_TRACKABLE_PLANE && plane_type == KX_PLANE_HORIZONTAL_UPWARD_FACING &&
         camera_y - raw[5] > kFloorBelowCameraM;
}

/* Anchors the first floor hit at the display centre: 1 when anchored, 0 when the centre met no
 * floor, -1 on a failure. */
static int AnchorOnFloorAtCentre(const KxCamera* camera) {
  KxHitResultList* hits = NULL;
  KxHitResult* hit = NULL;
  KxAnchor* anchor = NULL;
  KxPose* pose = NULL;
  KxTrackingState anchor_state = KX_TRACKING_STATE_STOPPED;
  float camera_raw[7], distance = 0.0f;
  int32_t n_hits = 0;
  int result = 0;
  KxPose_create(session, NULL, &pose);
  KxCamera_getPose(session, camera, pose);
  KxPose_getPoseRaw(session, pose, camera_raw);
  KxPose_destroy(pose);

  KxHitResultList_create(session, &hits);
  KxHitResult_create(session, &hit);
  KxFrame_hitTest(session, frame, width / 2.0f, height / 2.0f, hits);
  KxHitResultList_getSize(session, hits, &n_hits);
  for (int32_t i = 0; i < n_hits && result == 0; ++i) {
    KxHitResultList_getItem(session, hits, i, hit);
    if (!OnFloor(hit, camera_raw[5])) continue;
    KxStatus status = KxHitResult_acquireNewAnchor(session, hit, &anchor);
    if (status != KX_SUCCESS) {
      result = Fail("KxHitResult_acquireNewAnchor", status);
      break;
    }
    KxHitResult_getDistance(session, hit, &distance);
    KxAnchor_getTrackingState(session, anchor, &anchor_state);
    KxAnchor_release(anchor);
    if (anchor_state != KX_TRACKING_STATE_TRACKING) {
      result = Fail("the anchor's tracking state", anchor_state);
      break;
    }
    printf("%d updates, %d tracked; the centre hit the floor %.2f m away; anchored\n", updates,
           tracked, distance);
    result = 1;
  }
  KxHitResult_destroy(hit);
  KxHitResultList_destroy(hits);
  return result;
}

/* 1 once the centre met the floor and got an anchor, 0 to go on, -1 on a failure. */
int AppDrawFrame(void) {
  KxCamera* camera = NULL;
  KxTrackingState state = KX_TRACKING_STATE_STOPPED;
  int result = 0;
  KxStatus status = KxSession_update(session, frame); /* waits for the next camera image */
  if (status != KX_SUCCESS) return Fail("KxSession_update", status);
  ++updates;
  KxFrame_acquireCamera(session, frame, &camera);
  KxCamera_getTrackingState(session, camera, &state);
  if (state == KX_TRACKING_STATE_TRACKING) {
    ++tracked;
    result = AnchorOnFloorAtCentre(camera);
  }
  KxCamera_release(camera);
  return result;
}

int AppStop(void) {
  KxStatus status = KxSession_pause(session);
  KxFrame_destroy(frame);
  KxSession_destroy(session);
  if (status != KX_SUCCESS) return Fail("KxSession_pause", status);
  return 0;
}
