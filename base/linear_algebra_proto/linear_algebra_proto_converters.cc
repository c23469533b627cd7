/*
 * Fills linear-algebra messages from Eigen values and reads transformations back. The
 * transformation form of ToProto casts to double and hands its parts to the vector and quaternion
 * overloads. The templates are defined here, so other files can link only the scalar types
 * instantiated at the end.
 */
#include "base/linear_algebra_proto/linear_algebra_proto_converters.h"

#include <cmath>

#include "base/logging/logging.h"

namespace brenvik {

void ToProto(const Eigen::Vector3d& v, Vector3Proto* out) {
  CHECK(out != nullptr);
  out->set_x(v[0]);
  out->set_y(v[1]);
  out->set_z(v[2]);
}

void ToProto(const Eigen::Vector4d& c, QuaternionProto* out) {
  CHECK(out != nullptr);
  out->set_x(c[0]);
  out->set_y(c[1]);
  out->set_z(c[2]);
  out->set_w(c[3]);
}

template <typename T>
void ToProto(const geometry_toolbox::TypedTransformation<T>& T_in, TransformationProto* out) {
  CHECK(out != nullptr);
  ToProto(Eigen::Vector3d(T_in.translation().template cast<double>()), out->mutable_p());
  ToProto(Eigen::Vector4d(T_in.quaternion().template cast<double>()), out->mutable_q());
}

template <typename T>
void FromProto(const TransformationProto& in, geometry_toolbox::TypedTransformation<T>* out) {
  CHECK(out != nullptr);
  const Vector3Proto& p = in.p();
  const QuaternionProto& q = in.q();
  *out->mutable_translation() << T(p.x()), T(p.y()), T(p.z());
  Eigen::Matrix<T, 4, 1> c(T(q.x()), T(q.y()), T(q.z()), T(q.w()));
  const T sum_of_squares = c.squaredNorm();
  // The guard avoids 0 / 0, which would fill the quaternion with NaN. With w = 2 alone the sum is
  // 4 and w becomes 2 / 2 = 1; w = -1 stays -1.
  if (sum_of_squares > T(0)) c /= std::sqrt(sum_of_squares);
  *out->mutable_quaternion() = c;
}

template void ToProto<double>(const geometry_toolbox::TypedTransformation<double>&,
                              TransformationProto*);
template void FromProto<double>(const TransformationProto&,
                                geometry_toolbox::TypedTransformation<double>*);

}  // namespace brenvik
