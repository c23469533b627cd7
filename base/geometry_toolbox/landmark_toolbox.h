#ifndef BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_
#define BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_

// Landmarks into cameras: inverse-depth conversion, rolling-shutter projection and the
// observation models of the least-squares back end, with analytic Jacobians.
//
//   Matrix2x4 J_q_s;
//   QuaternionJacobians J;
//   J.q_s = &J_q_s;
//   Eigen::Vector2d m = ProjectGlobalLandmark({q_s, p_s}, {q_e, p_e}, G_p, J);
//
// Conventions as in projection_toolbox.h: a state (q_s, p_s) = (I_q_G, G_p_I), an extrinsic
// (q_e, p_e) = (I_q_C, I_p_C); a map transform (q_m, p_m) acts as x -> R(q_m) x + p_m. Each
// (q, p) pair is passed as one Pose (or MappedPose). Results are normalised points (x/z, y/z).
// Jacobians are 2xK matrices, one per input, gathered in a Jacobians struct and written only
// where its member is not null; with respect to a rotation they are either 2x4 (four quaternion
// components) or 2x3 (small angle, R -> (I - [dtheta]x) R), fixed per function. The mapped
// forms read raw parameter arrays and write row-major raw arrays, the layout of the
// least-squares cost terms.

#include <Eigen/Core>

#include "base/geometry_toolbox/projection_toolbox.h"

namespace landmark_toolbox {

using projection_toolbox::Matrix2x3;
using projection_toolbox::Matrix2x4;
template <int N>
using ConstMap = Eigen::Map<const Eigen::Matrix<double, N, 1>>;

// The shortest rolling-shutter readout accepted, in seconds.
constexpr double kMinReadoutTimeSec = 1e-9;

// [alpha, beta, rho] in the camera (q_c, p_c) = (G_q_C, G_p_C) to the global point
// R(q_c) [alpha, beta, 1] / rho + p_c. False, output untouched, when rho <= 0.
bool InverseDepthToGlobalPoint(const Eigen::Vector3d& landmark, const Eigen::Vector4d& q_c,
                               const Eigen::Vector3d& p_c, Eigen::Vector3d* G_p_landmark);

// The same for a camera given by an IMU pose (q_s, p_s) = (G_q_I, G_p_I) and its extrinsic
// (I_q_C, I_p_C).
bool InverseDepthToGlobalPointFromImuState(const Eigen::Vector3d& landmark,
                                           const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                           const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
                                           Eigen::Vector3d* G_p_landmark);

// Projects p_l into a camera (p_c, q_c = C_q_G) that moves with angular velocity `omega` and
// velocity `v`, both in the camera frame, while its rows are read out over `t_rs` seconds (row extent `e_r`), solving for
// the readout time of the row that sees the point. homogenous_output = [x/z, y/z, 1]. False when
// no readout time exists or the point ends behind the camera.
bool ProjectLandmarkRollingShutter(const Eigen::Vector3d& p_l, const Eigen::Vector3d& p_c,
                                   const Eigen::Vector4d& q_c, const Eigen::Vector3d& omega,
                                   const Eigen::Vector3d& v, int max_iterations, double t_rs,
                                   double e_r, Eigen::Vector3d* homogenous_output);

// A pose (q, p) in one of the roles above: a rotation quaternion (x, y, z, w) and a position.
struct Pose {
  Eigen::Vector4d q;
  Eigen::Vector3d p;
};

// The same read in place from raw parameter arrays (the cost terms' blocks).
struct MappedPose {
  ConstMap<4> q;
  ConstMap<3> p;
};

// Where a projection writes its Jacobians: one output per input, a pose's split into its
// rotation (q_*) and its position (p_*). A function writes the members of the inputs it takes,
// each only when not null, and leaves the others alone. Q is a rotation's output type, V a
// position's, L the landmark's (Matrix2x4, Matrix2x3, or double for a row-major raw array).
template <typename Q, typename V, typename L = V>
struct Jacobians {
  Q* q_s = nullptr;  // the observing state
  V* p_s = nullptr;
  Q* q_e = nullptr;  // the observing camera's extrinsic
  V* p_e = nullptr;
  L* landmark = nullptr;
  Q* q_k = nullptr;  // the anchor state
  V* p_k = nullptr;
  Q* q_ea = nullptr;  // the anchor camera's extrinsic
  V* p_ea = nullptr;
  Q* q_m1 = nullptr;  // the landmark's map transform
  V* p_m1 = nullptr;
  Q* q_m2 = nullptr;  // the state's map transform
  V* p_m2 = nullptr;
  V* global = nullptr;  // the point in global coordinates
};
// Quaternion Jacobians 2x4, the others 2x3.
using QuaternionJacobians = Jacobians<Matrix2x4, Matrix2x3>;
// Small-angle rotation Jacobians 2x3; a homogeneous landmark's 2x4.
using SmallAngleJacobians = Jacobians<Matrix2x3, Matrix2x3, Matrix2x4>;
// Small-angle rotation Jacobians 2x3; a Euclidean landmark's 2x3.
using SmallAnglePointJacobians = Jacobians<Matrix2x3, Matrix2x3, Matrix2x3>;
// Row-major raw arrays of the sizes the function states.
using RawJacobians = Jacobians<double, double>;

// A global point x (the landmark) seen from `state` through `extrinsic`. Writes q_s, p_s, q_e,
// p_e and landmark; quaternion Jacobians 2x4.
Eigen::Vector2d ProjectGlobalLandmark(const Pose& state, const Pose& extrinsic,
                                      const Eigen::Vector3d& x,
                                      const QuaternionJacobians& jacobians = {});
Eigen::Vector2d ProjectGlobalLandmark(const MappedPose& state, const MappedPose& extrinsic,
                                      const ConstMap<3>& x, const RawJacobians& jacobians = {});

// A point x of map 1 seen from a state of map 2: x' = R(q_m2)^T (R(q_m1) x + p_m1 - p_m2), then
// ProjectGlobalLandmark. Writes q_s, p_s, q_e, p_e, landmark, q_m1, p_m1, q_m2 and p_m2
// (quaternions 2x4).
Eigen::Vector2d ProjectMultiMapLandmark(const Pose& state, const Pose& extrinsic,
                                        const Eigen::Vector3d& x, const Pose& map1,
                                        const Pose& map2,
                                        const QuaternionJacobians& jacobians = {});
Eigen::Vector2d ProjectMultiMapLandmark(const MappedPose& state, const MappedPose& extrinsic,
                                        const ConstMap<3>& x, const MappedPose& map1,
                                        const MappedPose& map2, const RawJacobians& jacobians = {});

// A homogeneous landmark h = [x, w] in the camera `anchor_extrinsic` of the `anchor` state, seen
// from `state` through `extrinsic`. same_state: the anchor rotation is the observer's
// (observer-pose Jacobians are zero, anchor-pose outputs untouched); same_camera: the observer
// uses the anchor's extrinsic rotation (extrinsic Jacobians summed into the observer outputs,
// anchor-extrinsic outputs untouched). Writes every member but the map transforms': rotation
// Jacobians 2x3 small-angle, the landmark's 2x4, global the 2x3 Jacobian with respect to the
// point in global coordinates. in_front is depth >= 1e-5.
Eigen::Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic,
                                             const Eigen::Vector4d& h, const Pose& anchor,
                                             const Pose& anchor_extrinsic, bool same_state,
                                             bool same_camera,
                                             const SmallAngleJacobians& jacobians = {},
                                             bool* in_front = nullptr);
// The rotation matrices of the poses' quaternions, as QuaternionToRotationMatrix forms them, for
// a caller that has them already (the same for every landmark of a pose); a null one is formed.
struct PoseRotations {
  const Eigen::Matrix3d* state = nullptr;
  const Eigen::Matrix3d* extrinsic = nullptr;
  const Eigen::Matrix3d* anchor = nullptr;
  const Eigen::Matrix3d* anchor_extrinsic = nullptr;
};
Eigen::Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic,
                                             const Eigen::Vector4d& h, const Pose& anchor,
                                             const Pose& anchor_extrinsic, bool same_state,
                                             bool same_camera, const SmallAngleJacobians& jacobians,
                                             bool* in_front, const PoseRotations& rotations);
// A Euclidean landmark x in the anchor camera, used as [x, 1]; its Jacobian is 2x3.
Eigen::Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic,
                                             const Eigen::Vector3d& x, const Pose& anchor,
                                             const Pose& anchor_extrinsic, bool same_state,
                                             bool same_camera,
                                             const SmallAnglePointJacobians& jacobians = {},
                                             bool* in_front = nullptr);
Eigen::Vector2d ProjectLandmarkWithJacobians(const MappedPose& state, const MappedPose& extrinsic,
                                             const ConstMap<4>& h, const MappedPose& anchor,
                                             const MappedPose& anchor_extrinsic, bool same_state,
                                             bool same_camera, const RawJacobians& jacobians = {},
                                             bool* in_front = nullptr);

// An inverse-depth landmark [x, y, rho] of the camera `anchor_extrinsic` of the `anchor` state
// in the normalised image plane of the observing camera (`state`, `extrinsic`). Works on
// [x, y, 1, rho], so rho = 0 (a point at infinity) projects too.
Eigen::Vector2d ProjectAnchoredInverseDepthLandmark(const Pose& anchor,
                                                    const Pose& anchor_extrinsic,
                                                    const Eigen::Vector3d& landmark,
                                                    const Pose& state, const Pose& extrinsic);

// An inverse-depth landmark [alpha, beta, rho] (h = [alpha, beta, 1, rho]) of an anchor camera,
// projected into another camera as during triangulation, without Jacobians. Returns in_front.
bool ProjectInverseDepthLandmarkBetweenCameras(const Pose& state, const Pose& extrinsic,
                                               const Eigen::Vector3d& landmark, const Pose& anchor,
                                               const Pose& anchor_extrinsic, bool same_state,
                                               bool same_camera, Eigen::Vector2d* normalized);

// An inverse-depth landmark [alpha, beta, rho] of an anchor camera in map 1 seen from a state of
// map 2 (see ProjectMultiMapLandmark for the map transforms). Writes every member but global:
// rotations 2x3 small-angle, the landmark 2x3; same_camera as in ProjectLandmarkWithJacobians.
Eigen::Vector2d ProjectMultiMapLocalLandmark(const MappedPose& state, const MappedPose& extrinsic,
                                             const ConstMap<3>& landmark, const MappedPose& anchor,
                                             const MappedPose& anchor_extrinsic,
                                             const MappedPose& map1, const MappedPose& map2,
                                             bool same_camera, const RawJacobians& jacobians = {},
                                             bool* in_front = nullptr);

}  // namespace landmark_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_
