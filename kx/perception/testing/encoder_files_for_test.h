#ifndef KX_PERCEPTION_TESTING_ENCODER_FILES_FOR_TEST_H_
#define KX_PERCEPTION_TESTING_ENCODER_FILES_FOR_TEST_H_

// Tables of encoder files made in memory, for the tests of the embedded reader.

#include <deque>
#include <string>
#include <vector>

#include "base/generic/unique_id.h"
#include "kx/perception/embedded_file.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace kx {
namespace perception {
namespace testing {

constexpr char kProjectionMatrices[] = "share/lens_invariant_ocvfreak/projection_matrices";
constexpr char kInvertedMultiIndices[] = "share/lens_invariant_ocvfreak/inverted_multi_indices";
constexpr char kProductQuantizers[] = "share/lens_invariant_ocvfreak/product_quantizers";

// Record ids of the tests, and the id a load must leave alone.
constexpr char kA[] = "0000000a-0000-0000-0000-00000000000a";
constexpr char kB[] = "0000000b-0000-0000-0000-00000000000b";
constexpr char kPrevious[] = "0000000f-0000-0000-0000-00000000000f";

inline generic::UniqueId Id(const std::string& text) {
  generic::UniqueId id;
  id.FromString(text);
  return id;
}

// Owns the names and bytes its entries point at; the table ends with the zero entry.
class TestTable {
 public:
  TestTable() = default;
  // A move hands over the deques' and the vector's storage, so the entries' pointers stay good;
  // a copy would leave them pointing into the original.
  TestTable(TestTable&&) = default;
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  void Add(const std::string& name, const std::string& bytes) {
    names_.push_back(name);
    data_.push_back(bytes);
    entries_.insert(entries_.end() - 1,
                    EmbeddedFile{names_.back().c_str(), data_.back().c_str(), bytes.size(), {}});
  }
  const EmbeddedFile* files() const { return entries_.data(); }
  size_t count() const { return entries_.size() - 1; }

 private:
  std::deque<std::string> names_;
  std::deque<std::string> data_;
  std::vector<EmbeddedFile> entries_{EmbeddedFile{nullptr, nullptr, 0, {}}};
};

inline void SetMatrix(int rows, int cols, int values, eigen_proto::proto::MatrixXf* m) {
  m->set_rows(rows);
  m->set_cols(cols);
  for (int i = 0; i < values; ++i) m->add_data(0.5f * i);
}

// An id of "" leaves the message without one.
inline std::string ProjectionMatrixBytes(int version, const std::string& id, int values = 6) {
  sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix m;
  if (!id.empty()) m.mutable_id()->set_data(id);
  m.set_version(version);
  SetMatrix(2, 3, values, m.mutable_projection_matrix());
  return m.SerializeAsString();
}

inline std::string QuantizerBytes(int version, const std::string& id) {
  sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer m;
  if (!id.empty()) m.mutable_id()->set_data(id);
  m.set_version(version);
  m.set_num_descriptor_dimensions(4);
  m.mutable_projection_matrix_id()->set_data("11111111-2222-3333-4444-555555555555");
  SetMatrix(2, 4, 8, m.mutable_words_first_half());
  SetMatrix(2, 4, 8, m.mutable_words_second_half());
  return m.SerializeAsString();
}

inline std::string ProductQuantizerBytes(int version, const std::string& id) {
  sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer m;
  if (!id.empty()) m.mutable_id()->set_data(id);
  m.set_version(version);
  m.mutable_inverted_multi_index_quantizer_id()->set_data("66666666-7777-8888-9999-aaaaaaaaaaaa");
  m.set_number_of_components(2);
  m.set_number_of_centers(3);
  m.set_number_of_dimensions_per_component(1);
  SetMatrix(1, 24, 24, m.mutable_quantizer_centers_first_half());
  SetMatrix(1, 24, 24, m.mutable_quantizer_centers_second_half());
  return m.SerializeAsString();
}

}  // namespace testing
}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_TESTING_ENCODER_FILES_FOR_TEST_H_
