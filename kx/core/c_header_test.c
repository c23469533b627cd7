/* Built as C against the public header; linked with libveltro_c. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "kx/core/kx_c_api.h"

static const char* const kExports[] = {
    "KxPose_destroy",      "KxPose_getPoseRaw", "KxPose_getMatrix",     "KxTrackable_release",
    "KxAnchor_release",    "KxCamera_release",  "KxPointCloud_release",
};

int main(void) {
  int failures = 0;
  for (size_t i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i) {
    if (dlvsym(RTLD_DEFAULT, kExports[i], "VERS_1.0") == NULL) {
      fprintf(stderr, "%s is not exported at VERS_1.0\n", kExports[i]);
      ++failures;
    }
  }
  /* A null pose is refused with the identity written, through the C calling convention. */
  float raw[7] = {9, 9, 9, 9, 9, 9, 9};
  KxPose_getPoseRaw((const KxSession*)raw, NULL, raw);
  const float identity[7] = {0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 7; ++i) {
    if (raw[i] != identity[i]) ++failures;
  }
  float matrix[16];
  KxPose_getMatrix(NULL, NULL, matrix);
  for (int i = 0; i < 16; ++i) {
    if (matrix[i] != (i % 5 == 0 ? 1.0f : 0.0f)) ++failures;
  }
  KxPose_destroy(NULL);
  KxTrackable_release(NULL);
  KxAnchor_release(NULL);
  KxCamera_release(NULL);
  KxPointCloud_release(NULL);
  KxTrackingState state = KX_TRACKING_STATE_STOPPED;
  KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
  if (state != 2 || type != 0x4B580100 || KX_UNAVAILABLE_SDK_TOO_OLD != -104) ++failures;
  return failures == 0 ? 0 : 1;
}
