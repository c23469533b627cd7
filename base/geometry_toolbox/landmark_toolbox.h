#ifndef BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_
#define BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_

// Landmarks into cameras: inverse-depth conversion, rolling-shutter projection and the
// observation models of the least-squares back end, with analytic Jacobians.
//
//   Matrix2x4 J_q_s;
//   Eigen::Vector2d m = ProjectGlobalLandmark(q_s, p_s, q_e, p_e, G_p, &J_q_s, nullptr, nullptr,
//                                            nullptr, nullptr);
//
// Conventions as in projection_toolbox.h: a state (q_s, p_s) = (I_q_G, G_p_I), an extrinsic
// (q_e, p_e) = (I_q_C, I_p_C); a map transform (q_m, p_m) acts as x -> R(q_m) x + p_m. Results are
// normalised points (x/z, y/z). Jacobians are row-major 2xK matrices, one per input in input
// order, written only when their output is not null; with respect to a rotation they are either
// 2x4 (four quaternion components) or 2x3 (small angle, R -> (I - [dtheta]x) R), fixed per
// function. The mapped forms read raw parameter arrays and write row-major raw arrays, the
// layout of the least-squares cost terms.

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

// A global point x seen from (q_s, p_s) through (q_e, p_e). Quaternion Jacobians are 2x4.
Eigen::Vector2d ProjectGlobalLandmark(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                      const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
                                      const Eigen::Vector3d& x);
Eigen::Vector2d ProjectGlobalLandmark(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                      const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
                                      const Eigen::Vector3d& x, Matrix2x4* J_q_s,
                                      Matrix2x3* J_p_s, Matrix2x4* J_q_e, Matrix2x3* J_p_e,
                                      Matrix2x3* J_x);
Eigen::Vector2d ProjectGlobalLandmark(const ConstMap<4>& q_s, const ConstMap<3>& p_s,
                                      const ConstMap<4>& q_e, const ConstMap<3>& p_e,
                                      const ConstMap<3>& x, double* J_q_s = nullptr,
                                      double* J_p_s = nullptr, double* J_q_e = nullptr,
                                      double* J_p_e = nullptr, double* J_x = nullptr);

// A point x of map 1 seen from a state of map 2: x' = R(q_m2)^T (R(q_m1) x + p_m1 - p_m2), then
// ProjectGlobalLandmark. Jacobians: q_s, p_s, q_e, p_e, x, q_m1, p_m1, q_m2, p_m2 (quaternions
// 2x4).
Eigen::Vector2d ProjectMultiMapLandmark(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                        const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
                                        const Eigen::Vector3d& x, const Eigen::Vector4d& q_m1,
                                        const Eigen::Vector3d& p_m1, const Eigen::Vector4d& q_m2,
                                        const Eigen::Vector3d& p_m2);
Eigen::Vector2d ProjectMultiMapLandmark(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_e,
    const Eigen::Vector3d& p_e, const Eigen::Vector3d& x, const Eigen::Vector4d& q_m1,
    const Eigen::Vector3d& p_m1, const Eigen::Vector4d& q_m2, const Eigen::Vector3d& p_m2,
    Matrix2x4* J_q_s, Matrix2x3* J_p_s, Matrix2x4* J_q_e, Matrix2x3* J_p_e, Matrix2x3* J_x,
    Matrix2x4* J_q_m1, Matrix2x3* J_p_m1, Matrix2x4* J_q_m2, Matrix2x3* J_p_m2);
Eigen::Vector2d ProjectMultiMapLandmark(
    const ConstMap<4>& q_s, const ConstMap<3>& p_s, const ConstMap<4>& q_e,
    const ConstMap<3>& p_e, const ConstMap<3>& x, const ConstMap<4>& q_m1,
    const ConstMap<3>& p_m1, const ConstMap<4>& q_m2, const ConstMap<3>& p_m2,
    double* J_q_s = nullptr, double* J_p_s = nullptr, double* J_q_e = nullptr,
    double* J_p_e = nullptr, double* J_x = nullptr, double* J_q_m1 = nullptr,
    double* J_p_m1 = nullptr, double* J_q_m2 = nullptr, double* J_p_m2 = nullptr);

// A homogeneous landmark h = [x, w] in the camera (q_ea, p_ea) of the anchor state (q_k, p_k),
// seen from the state (q_s, p_s) through (q_eo, p_eo). same_state: the anchor rotation is the
// observer's (observer-pose Jacobians are zero, anchor-pose outputs untouched); same_camera: the
// observer uses the anchor's extrinsic rotation (extrinsic Jacobians summed into the observer
// outputs, anchor-extrinsic outputs untouched). Rotation Jacobians are 2x3 small-angle, J_h 2x4,
// J_global the 2x3 Jacobian with respect to the point in global coordinates; in_front is
// depth >= 1e-5.
Eigen::Vector2d ProjectLandmarkWithJacobians(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_eo,
    const Eigen::Vector3d& p_eo, const Eigen::Vector4d& h, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, const Eigen::Vector4d& q_ea, const Eigen::Vector3d& p_ea,
    bool same_state, bool same_camera, Matrix2x3* J_q_s = nullptr, Matrix2x3* J_p_s = nullptr,
    Matrix2x3* J_q_eo = nullptr, Matrix2x3* J_p_eo = nullptr, Matrix2x4* J_h = nullptr,
    Matrix2x3* J_q_k = nullptr, Matrix2x3* J_p_k = nullptr, Matrix2x3* J_q_ea = nullptr,
    Matrix2x3* J_p_ea = nullptr, Matrix2x3* J_global = nullptr, bool* in_front = nullptr);
// A Euclidean landmark x in the anchor camera, used as [x, 1]; J_x is 2x3.
Eigen::Vector2d ProjectLandmarkWithJacobians(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_eo,
    const Eigen::Vector3d& p_eo, const Eigen::Vector3d& x, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, const Eigen::Vector4d& q_ea, const Eigen::Vector3d& p_ea,
    bool same_state, bool same_camera, Matrix2x3* J_q_s = nullptr, Matrix2x3* J_p_s = nullptr,
    Matrix2x3* J_q_eo = nullptr, Matrix2x3* J_p_eo = nullptr, Matrix2x3* J_x = nullptr,
    Matrix2x3* J_q_k = nullptr, Matrix2x3* J_p_k = nullptr, Matrix2x3* J_q_ea = nullptr,
    Matrix2x3* J_p_ea = nullptr, Matrix2x3* J_global = nullptr, bool* in_front = nullptr);
Eigen::Vector2d ProjectLandmarkWithJacobians(
    const ConstMap<4>& q_s, const ConstMap<3>& p_s, const ConstMap<4>& q_eo,
    const ConstMap<3>& p_eo, const ConstMap<4>& h, const ConstMap<4>& q_k,
    const ConstMap<3>& p_k, const ConstMap<4>& q_ea, const ConstMap<3>& p_ea, bool same_state,
    bool same_camera, double* J_q_s = nullptr, double* J_p_s = nullptr,
    double* J_q_eo = nullptr, double* J_p_eo = nullptr, double* J_h = nullptr,
    double* J_q_k = nullptr, double* J_p_k = nullptr, double* J_q_ea = nullptr,
    double* J_p_ea = nullptr, double* J_global = nullptr, bool* in_front = nullptr);

// An inverse-depth landmark [x, y, rho] of the anchor camera (anchor state (q_k, p_k), extrinsic
// (q_ea, p_ea)) in the normalised image plane of the observing camera (state (q_s, p_s), extrinsic
// (q_eo, p_eo)). Works on [x, y, 1, rho], so rho = 0 (a point at infinity) projects too.
Eigen::Vector2d ProjectAnchoredInverseDepthLandmark(
    const Eigen::Vector4d& q_k, const Eigen::Vector3d& p_k, const Eigen::Vector4d& q_ea,
    const Eigen::Vector3d& p_ea, const Eigen::Vector3d& landmark, const Eigen::Vector4d& q_s,
    const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_eo, const Eigen::Vector3d& p_eo);

// An inverse-depth landmark [alpha, beta, rho] (h = [alpha, beta, 1, rho]) of an anchor camera,
// projected into another camera as during triangulation, without Jacobians. Returns in_front.
bool ProjectInverseDepthLandmarkBetweenCameras(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_eo,
    const Eigen::Vector3d& p_eo, const Eigen::Vector3d& landmark, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, const Eigen::Vector4d& q_ea, const Eigen::Vector3d& p_ea,
    bool same_state, bool same_camera, Eigen::Vector2d* normalized);

// An inverse-depth landmark [alpha, beta, rho] of an anchor camera in map 1 seen from a state of
// map 2 (see ProjectMultiMapLandmark for the map transforms). Jacobians in input order, rotations
// 2x3 small-angle, the landmark 2x3; same_camera as in ProjectLandmarkWithJacobians.
Eigen::Vector2d ProjectMultiMapLocalLandmark(
    const ConstMap<4>& q_s, const ConstMap<3>& p_s, const ConstMap<4>& q_eo,
    const ConstMap<3>& p_eo, const ConstMap<3>& landmark, const ConstMap<4>& q_k,
    const ConstMap<3>& p_k, const ConstMap<4>& q_ea, const ConstMap<3>& p_ea,
    const ConstMap<4>& q_m1, const ConstMap<3>& p_m1, const ConstMap<4>& q_m2,
    const ConstMap<3>& p_m2, bool same_camera, double* J_q_s = nullptr, double* J_p_s = nullptr,
    double* J_q_eo = nullptr, double* J_p_eo = nullptr, double* J_landmark = nullptr,
    double* J_q_k = nullptr, double* J_p_k = nullptr, double* J_q_ea = nullptr,
    double* J_p_ea = nullptr, double* J_q_m1 = nullptr, double* J_p_m1 = nullptr,
    double* J_q_m2 = nullptr, double* J_p_m2 = nullptr, bool* in_front = nullptr);

}  // namespace landmark_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_LANDMARK_TOOLBOX_H_
