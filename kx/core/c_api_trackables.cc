// List, trackable, plane, point and anchor exports. Apart from anchor creation, detachment and the
// anchor's tracking state they read the counted objects directly.

#include <algorithm>

#include "kx/core/c_api_acquire.h"
#include "kx/core/c_api_checks.h"
#include "kx/core/c_api_session.h"
#include "kx/core/kx_c_api.h"

using kx::core::CheckArguments;
using kx::core::Out;
using kx::core::SessionOf;

namespace {

// Common body of the two acquireItem exports, with T deduced from both the list and the out
// pointer, so the two have to agree. It reads the list and writes through out at once, which means
// the caller must have passed both through CheckArguments first. The list keeps its entry; the
// pointer handed out goes through AcquireReference, and a refused index yields null.
template <typename T>
void AcquireItem(const char* export_name, const std::vector<kx::core::RefPtr<T>>& list,
                 int32_t index, T** out) {
  // The subscript below does no bounds check and turns a negative int32_t into a huge size_t, so
  // the index has to be settled here. In a list of two entries only 0 and 1 may get past this
  // line.
  if (!kx::core::CheckIndex(export_name, index, list.size())) {
    *out = nullptr;
    return;
  }
  *out = kx::core::AcquireReference(list[index].get());
}

}  // namespace

extern "C" {

// The new list starts empty and belongs to the caller until KxTrackableList_destroy. The session
// is only checked for null; the list keeps no link to it.
void KxTrackableList_create(const KxSession* session, KxTrackableList** out_trackable_list) {
  if (!CheckArguments("KxTrackableList_create", Out(out_trackable_list, "out_trackable_list"),
                      {{session, "session"}})) {
    return;
  }
  *out_trackable_list = new KxTrackableList_();
}

// Deleting a null list does nothing. The entries are counted pointers, so the list's own
// references go with it, while references taken through KxTrackableList_acquireItem are separate
// and still have to be released.
void KxTrackableList_destroy(KxTrackableList* trackable_list) { delete trackable_list; }

// The size is narrowed from size_t to the int32_t that the C interface uses for indices; valid
// ones run from 0 to this value minus one.
void KxTrackableList_getSize(const KxSession* session, const KxTrackableList* trackable_list,
                             int32_t* out_size) {
  if (!CheckArguments("KxTrackableList_getSize", Out(out_size, "out_size"),
                      {{session, "session"}, {trackable_list, "trackable_list"}})) {
    return;
  }
  *out_size = static_cast<int32_t>(trackable_list->trackables.size());
}

void KxTrackableList_acquireItem(const KxSession* session, const KxTrackableList* trackable_list,
                                 int32_t index, KxTrackable** out_trackable) {
  static const char kName[] = "KxTrackableList_acquireItem";
  if (!CheckArguments(kName, Out(out_trackable, "out_trackable"),
                      {{session, "session"}, {trackable_list, "trackable_list"}})) {
    return;
  }
  // The list may be dereferenced only now that CheckArguments has accepted it. Passing the same
  // kName to both checks makes an index failure name this export and not the helper.
  AcquireItem(kName, trackable_list->trackables, index, out_trackable);
}

void KxAnchorList_create(const KxSession* session, KxAnchorList** out_anchor_list) {
  if (!CheckArguments("KxAnchorList_create", Out(out_anchor_list, "out_anchor_list"),
                      {{session, "session"}})) {
    return;
  }
  *out_anchor_list = new KxAnchorList_();
}

// As with the trackable list, null is accepted and the references held by the entries are dropped
// with the list.
void KxAnchorList_destroy(KxAnchorList* anchor_list) { delete anchor_list; }

void KxAnchorList_getSize(const KxSession* session, const KxAnchorList* anchor_list,
                          int32_t* out_size) {
  if (!CheckArguments("KxAnchorList_getSize", Out(out_size, "out_size"),
                      {{session, "session"}, {anchor_list, "anchor_list"}})) {
    return;
  }
  *out_size = static_cast<int32_t>(anchor_list->anchors.size());
}

void KxAnchorList_acquireItem(const KxSession* session, const KxAnchorList* anchor_list,
                              int32_t index, KxAnchor** out_anchor) {
  static const char kName[] = "KxAnchorList_acquireItem";
  if (!CheckArguments(kName, Out(out_anchor, "out_anchor"),
                      {{session, "session"}, {anchor_list, "anchor_list"}})) {
    return;
  }
  AcquireItem(kName, anchor_list->anchors, index, out_anchor);
}

// Callers rely on this tag before they cast the handle: c_program.c treats a trackable as a
// KxPlane only after reading KX_TRACKABLE_PLANE here.
void KxTrackable_getType(const KxSession* session, const KxTrackable* trackable,
                         KxTrackableType* out_trackable_type) {
  if (!CheckArguments("KxTrackable_getType", Out(out_trackable_type, "out_trackable_type"),
                      {{session, "session"}, {trackable, "trackable"}})) {
    return;
  }
  *out_trackable_type = trackable->type;
}

// The state is read from the object itself, whereas KxAnchor_getTrackingState has to ask the
// session.
void KxTrackable_getTrackingState(const KxSession* session, const KxTrackable* trackable,
                                  KxTrackingState* out_tracking_state) {
  if (!CheckArguments("KxTrackable_getTrackingState",
                      Out(kx::core::TrackingStateOut{out_tracking_state}, "out_tracking_state"),
                      {{session, "session"}, {trackable, "trackable"}})) {
    return;
  }
  *out_tracking_state = trackable->tracking_state;
}

// Null arguments end in KX_ERROR_INVALID_ARGUMENT before the session is involved; after that the
// status is whatever HandOutAcquired makes of the session's result, and it also deals with
// out_anchor.
KxStatus KxTrackable_acquireNewAnchor(KxSession* session, KxTrackable* trackable, KxPose* pose,
                                      KxAnchor** out_anchor) {
  if (!CheckArguments("KxTrackable_acquireNewAnchor", Out(out_anchor, "out_anchor"),
                      {{session, "session"}, {trackable, "trackable"}, {pose, "pose"}})) {
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // This local is destroyed only after the return expression has been evaluated, so its reference
  // spans both the session call and HandOutAcquired.
  const kx::core::RefPtr<KxTrackable_> held(trackable);
  return kx::core::HandOutAcquired(SessionOf(session)->TrackableAcquireNewAnchor(held, *pose),
                                   out_anchor);
}

void KxTrackable_getAnchors(const KxSession* session, const KxTrackable* trackable,
                            KxAnchorList* out_anchor_list) {
  if (!CheckArguments("KxTrackable_getAnchors", Out(out_anchor_list, "out_anchor_list"),
                      {{session, "session"}, {trackable, "trackable"}})) {
    return;
  }
  // The caller's list is replaced, not appended to, and its storage is reused when it is large
  // enough. With two anchors here and five old entries, entries 0 and 1 are assigned and the other
  // three are popped from the back. With three anchors and a capacity of two, the list is emptied
  // first and room for exactly three is reserved.
  kx::core::CopyAssignReferences(trackable->anchors, &out_anchor_list->anchors);
}

// Follows a single link: if plane A was subsumed by B and B by C, asking for A gives B, and the
// caller has to ask again to reach C.
void KxPlane_acquireSubsumedBy(const KxSession* session, const KxPlane* plane,
                               KxPlane** out_subsumed_by) {
  if (!CheckArguments("KxPlane_acquireSubsumedBy", Out(out_subsumed_by, "out_subsumed_by"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_subsumed_by = kx::core::AcquireReference(plane->subsumed_by.get());
}

void KxPlane_getType(const KxSession* session, const KxPlane* plane, KxPlaneType* out_plane_type) {
  if (!CheckArguments("KxPlane_getType", Out(out_plane_type, "out_plane_type"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_plane_type = plane->plane_type;
}

// The pose is assigned into an object the caller already has, for instance from KxPose_create;
// nothing is allocated here.
void KxPlane_getCenterPose(const KxSession* session, const KxPlane* plane, KxPose* out_pose) {
  if (!CheckArguments("KxPlane_getCenterPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_pose = plane->center_pose;
}

void KxPlane_getExtentX(const KxSession* session, const KxPlane* plane, float* out_extent_x) {
  if (!CheckArguments("KxPlane_getExtentX", Out(out_extent_x, "out_extent_x"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_extent_x = plane->extent_x;
}

void KxPlane_getExtentZ(const KxSession* session, const KxPlane* plane, float* out_extent_z) {
  if (!CheckArguments("KxPlane_getExtentZ", Out(out_extent_z, "out_extent_z"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_extent_z = plane->extent_z;
}

// Counts the floats that KxPlane_getPolygon will write, not the vertices: four corners stored as x
// and z pairs give 8. Callers size their array with this value directly.
void KxPlane_getPolygonSize(const KxSession* session, const KxPlane* plane,
                            int32_t* out_polygon_size) {
  if (!CheckArguments("KxPlane_getPolygonSize", Out(out_polygon_size, "out_polygon_size"),
                      {{session, "session"}, {plane, "plane"}})) {
    return;
  }
  *out_polygon_size = static_cast<int32_t>(plane->polygon.size());
}

void KxPlane_getPolygon(const KxSession* session, const KxPlane* plane, float* out_polygon_xz) {
  // Nothing is written on failure: the array's size is the caller's.
  if (!CheckArguments("KxPlane_getPolygon", {{out_polygon_xz, "out_polygon_xz"},
                                             {session, "session"},
                                             {plane, "plane"}})) {
    return;
  }
  // Copies the whole polygon with no limit, since the array's length is not a parameter. The array
  // must hold at least as many floats as KxPlane_getPolygonSize reports for this same polygon. An
  // empty polygon leaves the array untouched.
  std::copy(plane->polygon.begin(), plane->polygon.end(), out_polygon_xz);
}

// The output is listed as a plain pointer and not through Out, as in KxPlane_getPolygon, so a
// caller should not count on a value after a refused call. The bool becomes exactly 1 or 0 for C
// callers.
void KxPlane_isPoseInExtents(const KxSession* session, const KxPlane* plane, const KxPose* pose,
                             int32_t* out_pose_in_extents) {
  if (!CheckArguments("KxPlane_isPoseInExtents", {{session, "session"},
                                                  {plane, "plane"},
                                                  {pose, "pose"},
                                                  {out_pose_in_extents, "out_pose_in_extents"}})) {
    return;
  }
  *out_pose_in_extents = kx::core::IsPoseInExtents(*plane, *pose) ? 1 : 0;
}

// Same contract as KxPlane_isPoseInExtents, but the decision comes from IsPoseInPolygon.
void KxPlane_isPoseInPolygon(const KxSession* session, const KxPlane* plane, const KxPose* pose,
                             int32_t* out_pose_in_polygon) {
  if (!CheckArguments("KxPlane_isPoseInPolygon", {{session, "session"},
                                                  {plane, "plane"},
                                                  {pose, "pose"},
                                                  {out_pose_in_polygon, "out_pose_in_polygon"}})) {
    return;
  }
  *out_pose_in_polygon = kx::core::IsPoseInPolygon(*plane, *pose) ? 1 : 0;
}

void KxPoint_getPose(const KxSession* session, const KxPoint* point, KxPose* out_pose) {
  if (!CheckArguments("KxPoint_getPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {point, "point"}})) {
    return;
  }
  *out_pose = point->pose;
}

void KxAnchor_getPose(const KxSession* session, const KxAnchor* anchor, KxPose* out_pose) {
  if (!CheckArguments("KxAnchor_getPose", Out(out_pose, "out_pose"),
                      {{session, "session"}, {anchor, "anchor"}})) {
    return;
  }
  *out_pose = anchor->pose;
}

// Here the session is really used, not just checked for null. SessionOf removes the const from the
// handle because the session's operations are not const.
void KxAnchor_getTrackingState(const KxSession* session, const KxAnchor* anchor,
                               KxTrackingState* out_tracking_state) {
  if (!CheckArguments("KxAnchor_getTrackingState",
                      Out(kx::core::TrackingStateOut{out_tracking_state}, "out_tracking_state"),
                      {{session, "session"}, {anchor, "anchor"}})) {
    return;
  }
  *out_tracking_state = SessionOf(session)->GetAnchorTrackingState(anchor);
}

// There is no status to return, so a refused call simply ends before the session is reached.
void KxAnchor_detach(KxSession* session, KxAnchor* anchor) {
  if (!CheckArguments("KxAnchor_detach", {{anchor, "anchor"}, {session, "session"}})) return;
  // Holds a reference until the function returns, so the anchor object outlasts the session's work
  // on it.
  const kx::core::RefPtr<KxAnchor_> held(anchor);
  SessionOf(session)->DetachAnchor(held);
}

}  // extern "C"
