#ifndef BASE_GEOMETRY_TOOLBOX_TYPED_TRANSFORMATION_H_
#define BASE_GEOMETRY_TOOLBOX_TYPED_TRANSFORMATION_H_

// The rigid transformation of the whole engine.
//
//   TypedTransformation<double> A_T_B(A_q_B, A_p_B);
//   TypedTransformation<double> A_T_C = A_T_B * B_T_C;
//   Eigen::Vector3d A_x = A_T_B * B_x;           // R(A_q_B) * B_x + A_p_B
//
// `A_T_B` maps coordinates of a point in frame B into frame A. It holds the translation A_p_B and
// the JPL quaternion A_q_B (see quaternion.h); every constructor and operation keeps the
// quaternion normalised with w >= 0. The 4-vector member needs 16-byte alignment: containers use
// Eigen::aligned_allocator.

#include <iosfwd>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"

namespace geometry_toolbox {

template <typename Scalar>
class TypedTransformation {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vector4 = Eigen::Matrix<Scalar, 4, 1>;
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;

  // The identity.
  TypedTransformation()
      : translation_(Vector3::Zero()), quaternion_(Scalar(0), Scalar(0), Scalar(0), Scalar(1)) {}

  // Normalises q in place (a zero-length q stays as it is), then negates it when w < 0.
  TypedTransformation(const Vector4& q, const Vector3& p) : translation_(p), quaternion_(q) {
    const Scalar n = quaternion_.norm();
    if (n > Scalar(0)) quaternion_ /= n;
    if (quaternion_(3) < Scalar(0)) quaternion_ = -quaternion_;
  }

  // From [R | t]; R is not checked.
  explicit TypedTransformation(const Eigen::Matrix<Scalar, 3, 4>& T3x4)
      : translation_(T3x4.col(3)),
        quaternion_(RotationMatrixToQuaternion(T3x4.template leftCols<3>())) {}

  static TypedTransformation Identity() { return TypedTransformation(); }

  TypedTransformation Inverse() const {
    const Vector4 q_inv = QuaternionInverse(quaternion_);
    return TypedTransformation(q_inv, QuaternionRotateVector(q_inv, -translation_));
  }

  // this = A_T_B, other = B_T_C: returns A_T_C.
  TypedTransformation operator*(const TypedTransformation& other) const {
    return TypedTransformation(QuaternionMultiplication(quaternion_, other.quaternion_),
                               QuaternionRotateVector(quaternion_, other.translation_) +
                                   translation_);
  }

  // A point in B to A.
  Vector3 operator*(const Vector3& B_x) const {
    return QuaternionRotateVector(quaternion_, B_x) + translation_;
  }

  // The homogeneous 4x4 matrix.
  Eigen::Matrix<Scalar, 4, 4> T() const {
    Eigen::Matrix<Scalar, 4, 4> m = Eigen::Matrix<Scalar, 4, 4>::Identity();
    m.template topLeftCorner<3, 3>() = QuaternionToRotationMatrix(quaternion_);
    m.template topRightCorner<3, 1>() = translation_;
    return m;
  }

  // [R | p].
  Eigen::Matrix<Scalar, 3, 4> T3x4() const {
    Eigen::Matrix<Scalar, 3, 4> m;
    m.template leftCols<3>() = QuaternionToRotationMatrix(quaternion_);
    m.col(3) = translation_;
    return m;
  }

  // R(q), the matrix applied to points.
  Matrix3 R() const { return QuaternionToRotationMatrix(quaternion_); }

  // [qx, qy, qz, qw, px, py, pz].
  Eigen::Matrix<Scalar, 7, 1> GetQuaternionAndTranslation() const {
    Eigen::Matrix<Scalar, 7, 1> v;
    v << quaternion_, translation_;
    return v;
  }

  // Exact comparison with the identity, no tolerance.
  bool IsIdentity() const {
    return translation_(0) == Scalar(0) && translation_(1) == Scalar(0) && translation_(2) == Scalar(0) &&
           quaternion_(0) == Scalar(0) && quaternion_(1) == Scalar(0) && quaternion_(2) == Scalar(0) &&
           quaternion_(3) == Scalar(1);
  }

  const Vector3& translation() const { return translation_; }
  const Vector4& quaternion() const { return quaternion_; }
  // Raw access for serialisation and solvers: the caller keeps the quaternion normalised.
  Vector3* mutable_translation() { return &translation_; }
  Vector4* mutable_quaternion() { return &quaternion_; }

 private:
  Vector3 translation_;
  Vector4 quaternion_;
};

// Scalars of the functions below follow the transformations' type.
template <typename T>
using NonDeduced = typename TypedTransformation<T>::Vector3::Scalar;

// theta_error: rotation angle of A^-1 * B in radians (0 below 1e-4); p_error: norm of its
// translation.
template <typename T>
void ErrorBetweenTwoTransformation(const TypedTransformation<T>& A,
                                   const TypedTransformation<T>& B, NonDeduced<T>* p_error,
                                   NonDeduced<T>* theta_error);

// Close when both errors are at most their thresholds. When not close and `verbose`, logs the
// two errors at INFO.
template <typename T>
bool AreTwoTransformationsClose(const TypedTransformation<T>& A, const TypedTransformation<T>& B,
                                NonDeduced<T> position_threshold_m,
                                NonDeduced<T> rotation_threshold_rad, bool verbose);

// Slerp of the rotations and linear interpolation of the translations; `scalar` in [0, 1].
template <typename T>
TypedTransformation<T> InterpolateTransformation(const TypedTransformation<T>& A,
                                                 const TypedTransformation<T>& B,
                                                 NonDeduced<T> scalar);

// C1_T_C2 from two IMU states in filter form (I_q_G, G_p_I) and the camera extrinsic I_T_C.
template <typename T>
TypedTransformation<T> RelativeCameraTransformationFromImuStates(
    const Eigen::Matrix<T, 4, 1>& I1_q_G, const Eigen::Matrix<T, 3, 1>& G_p_I1,
    const Eigen::Matrix<T, 4, 1>& I2_q_G, const Eigen::Matrix<T, 3, 1>& G_p_I2,
    const Eigen::Matrix<T, 4, 1>& I_q_C, const Eigen::Matrix<T, 3, 1>& I_p_C);

// "q = [x: .., y: .., z: .., w: ..], p = [x: .., y: .., z: ..]" in the stream's format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const TypedTransformation<T>& A_T_B);

extern template void ErrorBetweenTwoTransformation<double>(const TypedTransformation<double>&,
                                                           const TypedTransformation<double>&,
                                                           double*, double*);
extern template bool AreTwoTransformationsClose<double>(const TypedTransformation<double>&,
                                                        const TypedTransformation<double>&,
                                                        double, double, bool);
extern template TypedTransformation<double> InterpolateTransformation<double>(
    const TypedTransformation<double>&, const TypedTransformation<double>&, double);
extern template TypedTransformation<double> RelativeCameraTransformationFromImuStates<double>(
    const Eigen::Vector4d&, const Eigen::Vector3d&, const Eigen::Vector4d&,
    const Eigen::Vector3d&, const Eigen::Vector4d&, const Eigen::Vector3d&);
extern template std::ostream& operator<< <double>(std::ostream&,
                                                  const TypedTransformation<double>&);

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_TYPED_TRANSFORMATION_H_
