#ifndef PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_INCLUDE_SPARSE_MAPPING_PROTOBUF_MSGS_CONVERSION_FUNCTIONS_H_
#define PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_INCLUDE_SPARSE_MAPPING_PROTOBUF_MSGS_CONVERSION_FUNCTIONS_H_

// Encoder messages into the in-memory encoder records.
//
//   sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix message;   // parsed from a file
//   loop_closure::ProjectionMatrixData record;
//   if (!sparse_mapping_protobuf_msgs::ConvertFromProto(message, &record)) { /* bad matrix */ }
//
// Every overload needs a non-null output (fatal CHECK otherwise). A false result leaves the
// record partly filled: every field converted before the failing matrix holds its new value, the
// failing matrix and those after it are untouched. Nothing checks dimensions against each other;
// the consumers check their own invariants.

#include <string>

#include "Eigen/Core"
#include "base/eigen_proto/include/eigen_proto/eigen_proto_inl.h"
#include "base/eigen_proto/proto/eigen_proto/Eigen.pb.h"
#include "base/generic/unique_id.h"
#include "perception/map_data/map_transport/encoder_data.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/IdInterface.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace sparse_mapping_protobuf_msgs {

// Always true. Text that is not an identifier (an absent message reads as "") leaves `*id`
// invalid and logs "Failed to parse UUID from <text>" at ERROR.
bool ConvertFromProto(const IdInterface& proto, generic::UniqueId* id);

// False, with `*matrix` untouched, when `rows` or `cols` is absent or `data` does not hold exactly
// rows * cols values (column after column).
inline bool ConvertFromProto(const eigen_proto::proto::MatrixXf& proto, Eigen::MatrixXf* matrix) {
  return eigen_proto::Deserialize(proto, matrix);
}

// The result of the projection matrix's conversion.
bool ConvertFromProto(const DescriptorProjectionMatrix& proto,
                      loop_closure::ProjectionMatrixData* projection_matrix);
// False when either words matrix fails; a failing first half leaves the second one untouched.
bool ConvertFromProto(const InvertedMultiIndexQuantizer& proto,
                      loop_closure::InvertedMultiIndexQuantizerData* quantizer);
// False when either centres matrix fails; a failing first half leaves the second one untouched.
bool ConvertFromProto(const InvertedMultiIndexProductQuantizer& proto,
                      loop_closure::ProductQuantizerData* quantizer);

}  // namespace sparse_mapping_protobuf_msgs

namespace engine_data {

// True for exactly "lens_invariant_ocvfreak", "ocvfreak" and "vtrack" (case-sensitive).
bool IsValidFeatureDescriptor(const std::string& name);

}  // namespace engine_data

#endif  // PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_INCLUDE_SPARSE_MAPPING_PROTOBUF_MSGS_CONVERSION_FUNCTIONS_H_
