// The pose exports that need no session.

#include "kx/core/c_api_checks.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/pose_conversions.h"

extern "C" {

// Deletes a pose, or writes one out as seven floats or a column-major 4x4 matrix once the pose,
// the output and the session have passed CheckArguments.
void KxPose_destroy(KxPose* pose) { delete pose; }

void KxPose_getPoseRaw(const KxSession* session, const KxPose* pose, float* out_pose_raw) {
  if (!kx::core::CheckArguments("KxPose_getPoseRaw",
                                kx::core::Out(kx::core::RawPoseOut{out_pose_raw}, "out_pose_raw"),
                                {{pose, "pose"}, {session, "session"}})) {
    return;
  }
  // The caller's buffer must hold seven floats: three of translation and four of quaternion.
  kx::core::PoseToFloatArray7(*pose, out_pose_raw);
}

void KxPose_getMatrix(const KxSession* session, const KxPose* pose,
                      float* out_matrix_col_major_4x4) {
  if (!kx::core::CheckArguments(
          "KxPose_getMatrix",
          kx::core::Out(kx::core::MatrixOut{out_matrix_col_major_4x4}, "out_matrix_col_major_4x4"),
          {{pose, "pose"}, {session, "session"}})) {
    return;
  }
  // Here the buffer needs sixteen floats, stored column after column.
  kx::core::PoseToMatrixColMajor4x4(*pose, out_matrix_col_major_4x4);
}

}  // extern "C"
