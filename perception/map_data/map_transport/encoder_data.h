#ifndef PERCEPTION_MAP_DATA_MAP_TRANSPORT_ENCODER_DATA_H_
#define PERCEPTION_MAP_DATA_MAP_TRANSPORT_ENCODER_DATA_H_

// The learned descriptor encoders of relocalisation, as plain copyable values: each is the
// converted form of one encoder message (sparse_mapping_protobuf_msgs::ConvertFromProto), field
// for field under the same names. Matrices are column-major single precision.
//
//   loop_closure::ProjectionMatrixData projection;   // version 6, invalid id, 0 x 0 matrix
//   if (sparse_mapping_protobuf_msgs::ConvertFromProto(message, &projection)) { ... }

#include <cstdint>

#include "Eigen/Core"
#include "base/generic/unique_id.h"

namespace loop_closure {

// Maps a binary descriptor to a few real dimensions: rows are projected dimensions, columns
// descriptor bits.
struct ProjectionMatrixData {
  int32_t version = 6;
  generic::UniqueId id;
  Eigen::MatrixXf projection_matrix;
};

// The two word sets of the inverted multi-index, one column per word, one set per half of the
// projected dimensions.
struct QuantizerData {
  int32_t version = 6;
  int32_t num_descriptor_dimensions = 0;
  generic::UniqueId id;
  generic::UniqueId projection_matrix_id;  // the projection matrix it was learned with
  Eigen::MatrixXf words_first_half;
  Eigen::MatrixXf words_second_half;
};
using InvertedMultiIndexQuantizerData = QuantizerData;

// The product quantizer of the residuals against the words of `inverted_multi_index_quantizer_id`.
struct ProductQuantizerData {
  int32_t version = 6;
  generic::UniqueId id;
  generic::UniqueId inverted_multi_index_quantizer_id;
  int32_t number_of_components = -1;
  int32_t number_of_centers = -1;
  int32_t number_of_dimensions_per_component = -1;
  Eigen::MatrixXf quantizer_centers_first_half;
  Eigen::MatrixXf quantizer_centers_second_half;
};

}  // namespace loop_closure

#endif  // PERCEPTION_MAP_DATA_MAP_TRANSPORT_ENCODER_DATA_H_
