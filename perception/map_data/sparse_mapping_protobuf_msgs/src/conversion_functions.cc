/*
 * Copies parsed encoder messages into the plain records that hold them in memory. Each record
 * overload takes over the version, ids and counts first and then hands its matrices to the matrix
 * overload, whose result becomes the return value. An id that cannot be parsed does not fail the
 * call, so a caller that depends on an id has to test it separately.
 */
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"

#include "base/logging/logging.h"

namespace sparse_mapping_protobuf_msgs {

bool ConvertFromProto(const IdInterface& proto, generic::UniqueId* id) {
  CHECK_NOTNULL(id);
  id->FromString(proto.data());
  return true;
}

bool ConvertFromProto(const DescriptorProjectionMatrix& proto,
                      loop_closure::ProjectionMatrixData* projection_matrix) {
  CHECK_NOTNULL(projection_matrix);
  projection_matrix->version = proto.version();
  // The result is dropped because the id overload returns true for whatever text it gets; a
  // missing id shows up as an invalid `id`, not as a false return.
  ConvertFromProto(proto.id(), &projection_matrix->id);
  return ConvertFromProto(proto.projection_matrix(), &projection_matrix->projection_matrix);
}

bool ConvertFromProto(const InvertedMultiIndexQuantizer& proto,
                      loop_closure::InvertedMultiIndexQuantizerData* quantizer) {
  CHECK_NOTNULL(quantizer);
  ConvertFromProto(proto.id(), &quantizer->id);
  ConvertFromProto(proto.projection_matrix_id(), &quantizer->projection_matrix_id);
  quantizer->version = proto.version();
  // Generated getters return the schema default for an unset field, so a message without this
  // field gives 10 here, not 0.
  quantizer->num_descriptor_dimensions = proto.num_descriptor_dimensions();
  if (!ConvertFromProto(proto.words_first_half(), &quantizer->words_first_half)) return false;
  return ConvertFromProto(proto.words_second_half(), &quantizer->words_second_half);
}

bool ConvertFromProto(const InvertedMultiIndexProductQuantizer& proto,
                      loop_closure::ProductQuantizerData* quantizer) {
  CHECK_NOTNULL(quantizer);
  ConvertFromProto(proto.id(), &quantizer->id);
  quantizer->version = proto.version();
  ConvertFromProto(proto.inverted_multi_index_quantizer_id(),
                   &quantizer->inverted_multi_index_quantizer_id);
  quantizer->number_of_components = proto.number_of_components();
  quantizer->number_of_centers = proto.number_of_centers();
  quantizer->number_of_dimensions_per_component = proto.number_of_dimensions_per_component();
  if (!ConvertFromProto(proto.quantizer_centers_first_half(),
                        &quantizer->quantizer_centers_first_half)) {
    return false;
  }
  return ConvertFromProto(proto.quantizer_centers_second_half(),
                          &quantizer->quantizer_centers_second_half);
}

}  // namespace sparse_mapping_protobuf_msgs

namespace engine_data {

bool IsValidFeatureDescriptor(const std::string& name) {
  // Whole strings are compared, so "vtrack " with a trailing space and the bare "freak" are both
  // refused.
  return name == "lens_invariant_ocvfreak" || name == "ocvfreak" || name == "vtrack";
}

}  // namespace engine_data
