/* Built as C against the public header; linked with libveltro_c: every export resolves at its
 * symbol version. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "kx/core/kx_c_api.h"

/* Names are strings because they are looked up at run time. The check runs one way: an export left
   out of this table is not noticed, so a new one needs an entry. Entries are in byte order, where
   capitals sort before the underscore, hence KxAnchorList_ ahead of KxAnchor_. */
static const char* const kExports[] = {
    "KxAnchorList_acquireItem", "KxAnchorList_create", "KxAnchorList_destroy",
    "KxAnchorList_getSize", "KxAnchor_detach", "KxAnchor_getPose",
    "KxAnchor_getTrackingState", "KxAnchor_release", "KxCamera_getDisplayOrientedPose",
    "KxCamera_getPose", "KxCamera_getProjectionMatrix", "KxCamera_getTrackingState",
    "KxCamera_getViewMatrix", "KxCamera_release", "KxConfig_create",
    "KxConfig_destroy", "KxConfig_getLightEstimationMode", "KxConfig_getPlaneFindingMode",
    "KxConfig_getUpdateMode", "KxConfig_setLightEstimationMode", "KxConfig_setPlaneFindingMode",
    "KxConfig_setUpdateMode", "KxFrame_acquireCamera", "KxFrame_acquireImageMetadata",
    "KxFrame_acquirePointCloud", "KxFrame_create", "KxFrame_destroy",
    "KxFrame_getDisplayGeometryChanged", "KxFrame_getLightEstimate", "KxFrame_getTimestamp",
    "KxFrame_getUpdatedAnchors", "KxFrame_getUpdatedTrackables", "KxFrame_hitTest",
    "KxFrame_transformDisplayUvCoords", "KxHitResultList_create", "KxHitResultList_destroy",
    "KxHitResultList_getItem", "KxHitResultList_getSize", "KxHitResult_acquireNewAnchor",
    "KxHitResult_acquireTrackable", "KxHitResult_create", "KxHitResult_destroy",
    "KxHitResult_getDistance", "KxHitResult_getHitPose", "KxImageMetadata_getNdkCameraMetadata",
    "KxImageMetadata_release", "KxLightEstimate_create", "KxLightEstimate_destroy",
    "KxLightEstimate_getPixelIntensity", "KxLightEstimate_getState", "KxPlane_acquireSubsumedBy",
    "KxPlane_getCenterPose", "KxPlane_getExtentX", "KxPlane_getExtentZ",
    "KxPlane_getPolygon", "KxPlane_getPolygonSize", "KxPlane_getType",
    "KxPlane_isPoseInExtents", "KxPlane_isPoseInPolygon", "KxPointCloud_getData",
    "KxPointCloud_getNumberOfPoints", "KxPointCloud_getTimestamp", "KxPointCloud_release",
    "KxPoint_getPose", "KxPose_create", "KxPose_destroy",
    "KxPose_getMatrix", "KxPose_getPoseRaw", "KxSession_acquireNewAnchor",
    "KxSession_checkSupported", "KxSession_configure", "KxSession_createImplementation",
    "KxSession_destroy", "KxSession_getAllAnchors", "KxSession_getAllTrackables",
    "KxSession_pause", "KxSession_reportEngineType", "KxSession_resume",
    "KxSession_setCameraTextureName", "KxSession_setDisplayGeometry", "KxSession_update",
    "KxTrackableList_acquireItem", "KxTrackableList_create", "KxTrackableList_destroy",
    "KxTrackableList_getSize", "KxTrackable_acquireNewAnchor", "KxTrackable_getAnchors",
    "KxTrackable_getTrackingState", "KxTrackable_getType", "KxTrackable_release",
};

/* Failures are counted, not fatal, so one run reports every missing symbol. */
int main(void) {
  int failures = 0;
  for (size_t i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i) {
    /* Asks for the exact version, so a symbol that exists only under another version counts as
       missing too. */
    if (dlvsym(RTLD_DEFAULT, kExports[i], "VERS_1.0") == NULL) {
      fprintf(stderr, "%s is not exported at VERS_1.0\n", kExports[i]);
      ++failures;
    }
  }
  /* A null pose is refused with the identity written, through the C calling convention. */
  float raw[7] = {9, 9, 9, 9, 9, 9, 9};
  /* The array doubles as a non-null session handle. That works only while the null pose is refused
     before the session is dereferenced. The nines show whether all seven values were overwritten. */
  KxPose_getPoseRaw((const KxSession*)raw, NULL, raw);
  /* The order is qx qy qz qw tx ty tz, so the 1 at index 3 is the quaternion's w. */
  const float identity[7] = {0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 7; ++i) {
    if (raw[i] != identity[i]) ++failures;
  }
  float matrix[16];
  /* Even a null session must leave a complete matrix, as the array starts uninitialised. */
  KxPose_getMatrix(NULL, NULL, matrix);
  for (int i = 0; i < 16; ++i) {
    /* Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, in row or column order alike. */
    if (matrix[i] != (i % 5 == 0 ? 1.0f : 0.0f)) ++failures;
  }
  /* These five calls have no result to compare; the test passes them by getting through without a
     crash. */
  KxPose_destroy(NULL);
  KxTrackable_release(NULL);
  KxAnchor_release(NULL);
  KxCamera_release(NULL);
  KxPointCloud_release(NULL);
  KxTrackingState state = KX_TRACKING_STATE_STOPPED;
  KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
  /* Applications compile these numbers in, so a changed value would break existing binaries. */
  if (state != 2 || type != 0x4B580100 || KX_UNAVAILABLE_SDK_TOO_OLD != -104) ++failures;
  /* The count itself is not returned, because an exit status keeps only its low eight bits and 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
