#ifndef BASE_LINEAR_ALGEBRA_PROTO_LINEAR_ALGEBRA_PROTO_CONVERTERS_H_
#define BASE_LINEAR_ALGEBRA_PROTO_LINEAR_ALGEBRA_PROTO_CONVERTERS_H_

// Copies between Eigen vectors, typed transformations and the linear-algebra messages.
//
//   brenvik::TransformationProto message;
//   brenvik::ToProto<double>(A_T_B, &message);
//   geometry_toolbox::TypedTransformation<double> back;
//   brenvik::FromProto<double>(message, &back);
//
// Quaternions are [x, y, z, w] in memory and (w, x, y, z) in the message; coefficients are copied
// one by one, never negated. ToProto validates nothing; FromProto normalises the quaternion (an
// all-zero or absent one stays zero) and keeps its sign.

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"
#include "base/linear_algebra_proto/proto/linear_algebra.pb.h"

namespace brenvik {

void ToProto(const Eigen::Vector3d& v, Vector3Proto* out);
// `c` holds the coefficients in the order x, y, z, w.
void ToProto(const Eigen::Vector4d& c, QuaternionProto* out);

template <typename T>
void ToProto(const geometry_toolbox::TypedTransformation<T>& T_in, TransformationProto* out);

template <typename T>
void FromProto(const TransformationProto& in, geometry_toolbox::TypedTransformation<T>* out);

extern template void ToProto<double>(const geometry_toolbox::TypedTransformation<double>&,
                                     TransformationProto*);
extern template void FromProto<double>(const TransformationProto&,
                                       geometry_toolbox::TypedTransformation<double>*);

}  // namespace brenvik

#endif  // BASE_LINEAR_ALGEBRA_PROTO_LINEAR_ALGEBRA_PROTO_CONVERTERS_H_
