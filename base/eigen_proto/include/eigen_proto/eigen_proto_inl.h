#ifndef BASE_EIGEN_PROTO_INCLUDE_EIGEN_PROTO_EIGEN_PROTO_INL_H_
#define BASE_EIGEN_PROTO_INCLUDE_EIGEN_PROTO_EIGEN_PROTO_INL_H_

// Dense matrices of run-time size to and from their messages.
//
//   Eigen::MatrixXd m = Eigen::MatrixXd::Identity(3, 3);
//   eigen_proto::proto::MatrixXd message;
//   eigen_proto::Serialize(m, &message);
//   if (!eigen_proto::Deserialize(message, &m)) { /* incomplete or inconsistent message */ }
//
// The message's `data` holds rows * cols elements in column-major order whatever the storage
// order of the Eigen matrix: element (r, c) is data[c * rows + r].

#include <cstdint>

#include "Eigen/Core"
#include "base/eigen_proto/proto/eigen_proto/Eigen.pb.h"
#include "base/logging/logging.h"

namespace eigen_proto {

template <typename Scalar>
struct MatrixProtoOf;
template <>
struct MatrixProtoOf<double> {
  using type = proto::MatrixXd;
};
template <>
struct MatrixProtoOf<float> {
  using type = proto::MatrixXf;
};

template <typename Scalar, int Options, int MaxRows, int MaxCols>
using DynamicMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Options, MaxRows, MaxCols>;

// Replaces the message's contents with `matrix`; rows and cols are always present afterwards,
// also for an empty matrix. `proto` must not be null.
template <typename Scalar, int Options, int MaxRows, int MaxCols>
void Serialize(const DynamicMatrix<Scalar, Options, MaxRows, MaxCols>& matrix,
               typename MatrixProtoOf<Scalar>::type* proto) {
  CHECK_NOTNULL(proto);
  proto->clear_data();
  proto->mutable_data()->Reserve(static_cast<int>(matrix.size()));
  for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) proto->add_data(matrix(r, c));
  }
  proto->set_rows(static_cast<uint32_t>(matrix.rows()));
  proto->set_cols(static_cast<uint32_t>(matrix.cols()));
}

// Fills `*matrix` and returns true when both dimensions are present and `data` holds exactly
// rows * cols elements; otherwise returns false and leaves `*matrix` as it was. `matrix` must
// not be null.
template <typename Scalar, int Options, int MaxRows, int MaxCols>
bool Deserialize(const typename MatrixProtoOf<Scalar>::type& proto,
                 DynamicMatrix<Scalar, Options, MaxRows, MaxCols>* matrix) {
  CHECK_NOTNULL(matrix);
  if (!proto.has_rows() || !proto.has_cols()) return false;
  // 64-bit product: 65536 x 65536 must not wrap around to an empty matrix.
  const uint64_t size = static_cast<uint64_t>(proto.rows()) * proto.cols();
  if (static_cast<uint64_t>(proto.data_size()) != size) return false;
  const Eigen::Index rows = proto.rows();
  const Eigen::Index cols = proto.cols();
  matrix->resize(rows, cols);
  int i = 0;
  for (Eigen::Index c = 0; c < cols; ++c) {
    for (Eigen::Index r = 0; r < rows; ++r) (*matrix)(r, c) = proto.data(i++);
  }
  return true;
}

}  // namespace eigen_proto

#endif  // BASE_EIGEN_PROTO_INCLUDE_EIGEN_PROTO_EIGEN_PROTO_INL_H_
