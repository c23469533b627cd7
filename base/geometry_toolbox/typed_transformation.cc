/*
 * Implements the operations that work on whole rigid transformations: measuring how far two are
 * apart, testing that against thresholds, blending between two, chaining IMU states into a
 * camera-to-camera motion, and printing. They keep no state and rely on the class to renormalise
 * each quaternion they build. The closeness test gets its numbers from the error function, so both
 * share one definition of distance.
 */
#include "base/geometry_toolbox/typed_transformation.h"

#include <ostream>

#include "base/logging/logging.h"

namespace geometry_toolbox {

// E is the motion left over between A and B. Its translation is the difference of the two
// translations turned into A's frame, so p_error is simply their distance, and swapping A and B
// changes neither error. E's quaternion has w >= 0, which goes with a rotation of at most pi.
template <typename T>
void ErrorBetweenTwoTransformation(const TypedTransformation<T>& A,
                                   const TypedTransformation<T>& B, NonDeduced<T>* p_error,
                                   NonDeduced<T>* theta_error) {
  CHECK_NOTNULL(p_error);
  CHECK_NOTNULL(theta_error);
  const TypedTransformation<T> E = A.Inverse() * B;
  *theta_error = QuaternionToAngleAxis(E.quaternion())(0);
  *p_error = E.translation().norm();
}

template <typename T>
bool AreTwoTransformationsClose(const TypedTransformation<T>& A, const TypedTransformation<T>& B,
                                NonDeduced<T> position_threshold_m,
                                NonDeduced<T> rotation_threshold_rad, bool verbose) {
  T p_error, theta_error;
  ErrorBetweenTwoTransformation(A, B, &p_error, &theta_error);
  // A NaN error fails its comparison, so such a pair counts as not close.
  const bool close = p_error <= position_threshold_m && theta_error <= rotation_threshold_rad;
  if (!close && verbose) {
    // The factor turns radians into degrees: 0.05 rad is logged as about 2.86.
    LOG(INFO) << "Position difference: " << p_error << "(m), Rotation difference: "
              << theta_error * T(57.29577951308232) << "(deg)";
  }
  return close;
}

template <typename T>
TypedTransformation<T> InterpolateTransformation(const TypedTransformation<T>& A,
                                                 const TypedTransformation<T>& B,
                                                 NonDeduced<T> scalar) {
  // NaN fails this first comparison too, so it cannot reach the blend. Separate checks let the
  // fatal message show which bound was broken.
  CHECK(scalar >= 0) << "scalar must be in [0, 1].";
  CHECK(scalar <= 1) << "scalar must be in [0, 1].";
  return TypedTransformation<T>(
      QuaternionSlerp(scalar, A.quaternion(), B.quaternion()),
      A.translation() + scalar * (B.translation() - A.translation()));
}

// Follows C1 <- I1 <- G <- I2 <- C2. The same extrinsic is used at both ends, so the result holds
// for one camera at two times, not for two different cameras.
template <typename T>
TypedTransformation<T> RelativeCameraTransformationFromImuStates(
    const Eigen::Matrix<T, 4, 1>& I1_q_G, const Eigen::Matrix<T, 3, 1>& G_p_I1,
    const Eigen::Matrix<T, 4, 1>& I2_q_G, const Eigen::Matrix<T, 3, 1>& G_p_I2,
    const Eigen::Matrix<T, 4, 1>& I_q_C, const Eigen::Matrix<T, 3, 1>& I_p_C) {
  // The filter state stores the rotation from global to IMU; inverting it gives the G_q_I that
  // belongs with G_p_I.
  const TypedTransformation<T> G_T_I1(QuaternionInverse(I1_q_G), G_p_I1);
  const TypedTransformation<T> G_T_I2(QuaternionInverse(I2_q_G), G_p_I2);
  const TypedTransformation<T> I_T_C(I_q_C, I_p_C);
  return (G_T_I1 * I_T_C).Inverse() * G_T_I2 * I_T_C;
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const TypedTransformation<T>& A_T_B) {
  const auto& q = A_T_B.quaternion();
  const auto& p = A_T_B.translation();
  os << "q = [x: " << q(0) << ", y: " << q(1) << ", z: " << q(2) << ", w: " << q(3)
     << "], p = [x: " << p(0) << ", y: " << p(1) << ", z: " << p(2) << "]";
  return os;
}

// These instantiations pair with the extern template declarations in the header. Since the bodies
// are not visible to callers, using another scalar type needs its own lines in both places, or the
// link fails.
template void ErrorBetweenTwoTransformation<double>(const TypedTransformation<double>&,
                                                    const TypedTransformation<double>&, double*,
                                                    double*);
template bool AreTwoTransformationsClose<double>(const TypedTransformation<double>&,
                                                 const TypedTransformation<double>&, double,
                                                 double, bool);
template TypedTransformation<double> InterpolateTransformation<double>(
    const TypedTransformation<double>&, const TypedTransformation<double>&, double);
template TypedTransformation<double> RelativeCameraTransformationFromImuStates<double>(
    const Eigen::Vector4d&, const Eigen::Vector3d&, const Eigen::Vector4d&,
    const Eigen::Vector3d&, const Eigen::Vector4d&, const Eigen::Vector3d&);
template std::ostream& operator<< <double>(std::ostream&, const TypedTransformation<double>&);

}  // namespace geometry_toolbox
