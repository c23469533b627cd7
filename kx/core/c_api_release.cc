// Release exports of the counted handles: each drops the application's reference.

#include "kx/core/c_api_objects.h"
#include "kx/core/kx_c_api.h"

extern "C" {

void KxTrackable_release(KxTrackable* trackable) { kx::core::ReleaseReference(trackable); }

void KxAnchor_release(KxAnchor* anchor) { kx::core::ReleaseReference(anchor); }

void KxCamera_release(KxCamera* camera) { kx::core::ReleaseReference(camera); }

void KxPointCloud_release(KxPointCloud* point_cloud) { kx::core::ReleaseReference(point_cloud); }

}  // extern "C"
