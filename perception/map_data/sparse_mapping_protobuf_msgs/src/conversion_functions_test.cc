/*
 * Checks that converted records hold what the message held, and that a failed conversion leaves
 * exactly the promised part behind. Small matrices built by one helper go through the overloads,
 * and a marker matrix placed in the output beforehand shows whether a failing call wrote to it. Id
 * failures are observed through captured log lines, null outputs through death tests. The accepted
 * descriptor names are checked from a table at the end.
 */
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"

#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace sparse_mapping_protobuf_msgs {
namespace {

constexpr char kId1[] = "89abcdef-4567-0123-3210-fedcba987654";
constexpr char kId2[] = "00000000-0000-0001-8000-000000000001";
// Android's log priority for ERROR.
constexpr int kErrorPriority = 6;

// Builds a message whose data is 1, 2, ... up to `values`. A negative `rows` or `cols` leaves that
// field unset, which differs from setting it to 0: Matrix(2, -1, 0) has no cols at all, while
// Matrix(0, 0, 0) is a valid empty matrix.
eigen_proto::proto::MatrixXf Matrix(int rows, int cols, int values) {
  eigen_proto::proto::MatrixXf m;
  if (rows >= 0) m.set_rows(static_cast<uint32_t>(rows));
  if (cols >= 0) m.set_cols(static_cast<uint32_t>(cols));
  for (int i = 1; i <= values; ++i) m.add_data(static_cast<float>(i));
  return m;
}

// Preset for outputs. Neither the value 42 nor the 1 x 1 shape occurs in the matrices converted
// here, so an overwrite shows.
Eigen::MatrixXf Sentinel() { return Eigen::MatrixXf::Constant(1, 1, 42.f); }

TEST(ConvertFromProtoTest, MatrixIsCopiedColumnAfterColumnOrLeftUntouched) {
  const struct {
    const char* what;
    eigen_proto::proto::MatrixXf proto;
    bool ok;
  } kCases[] = {
      {"2 x 3 with 1..6", Matrix(2, 3, 6), true},
      {"five values for 2 x 3", Matrix(2, 3, 5), false},
      {"seven values for 2 x 3", Matrix(2, 3, 7), false},
      {"rows without cols", Matrix(2, -1, 0), false},
      {"cols without rows", Matrix(-1, 3, 0), false},
      {"0 x 0", Matrix(0, 0, 0), true},
      {"65536 x 65536 without values", Matrix(65536, 65536, 0), false},
  };
  // The last row multiplies to 2^32, which is 0 in 32-bit arithmetic and would match the empty
  // data; refusing it needs a product that does not wrap.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Eigen::MatrixXf out = Sentinel();
    EXPECT_EQ(ConvertFromProto(c.proto, &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, Sentinel());
      continue;
    }
    ASSERT_EQ(out.rows(), c.proto.rows());
    ASSERT_EQ(out.cols(), c.proto.cols());
    for (int k = 0; k < c.proto.data_size(); ++k) {
      // With two rows, k = 3 lands at row 1, column 1, where column order puts the value 4. For 0
      // x 0 the loop has no pass, so nothing is divided by zero rows.
      EXPECT_EQ(out(k % out.rows(), k / out.rows()), c.proto.data(k));
    }
  }
  Eigen::MatrixXf out;
  ASSERT_TRUE(ConvertFromProto(Matrix(2, 3, 6), &out));
  EXPECT_EQ(out.col(0), Eigen::Vector2f(1, 2));
  EXPECT_EQ(out.col(1), Eigen::Vector2f(3, 4));
  EXPECT_EQ(out.col(2), Eigen::Vector2f(5, 6));
}

TEST(ConvertFromProtoTest, MissingIdConvertsToTheInvalidIdAndIsLogged) {
  android_stand_in::ScopedLogCapture capture;
  DescriptorProjectionMatrix proto;
  proto.set_version(5);
  *proto.mutable_projection_matrix() = Matrix(1, 2, 2);
  loop_closure::ProjectionMatrixData record;
  // Words set beforehand prove that the conversion resets the id instead of leaving the old one.
  record.id.SetWords(1, 2);
  EXPECT_TRUE(ConvertFromProto(proto, &record));
  EXPECT_FALSE(record.id.IsValid());
  EXPECT_EQ(record.version, 5);
  // The bad id did not stop the matrix after it from being converted.
  EXPECT_EQ(record.projection_matrix.cols(), 2);
  EXPECT_TRUE(capture.Contains(kErrorPriority, "Failed to parse UUID from "));

  IdInterface id;
  id.set_data(kId1);
  generic::UniqueId out;
  EXPECT_TRUE(ConvertFromProto(id, &out));
  EXPECT_EQ(out.ToString(), kId1);
}

TEST(ConvertFromProtoTest, QuantizerWhoseFirstHalfFailsKeepsBothWordMatrices) {
  InvertedMultiIndexQuantizer proto;
  proto.mutable_id()->set_data(kId1);
  proto.mutable_projection_matrix_id()->set_data(kId2);
  proto.set_version(6);
  *proto.mutable_words_first_half() = Matrix(2, 3, 5);
  *proto.mutable_words_second_half() = Matrix(2, 3, 6);
  loop_closure::InvertedMultiIndexQuantizerData record;
  // The second half is valid, so its marker surviving shows that it was not tried after the first
  // half failed.
  record.words_first_half = record.words_second_half = Sentinel();
  EXPECT_FALSE(ConvertFromProto(proto, &record));
  EXPECT_EQ(record.id.ToString(), kId1);
  EXPECT_EQ(record.projection_matrix_id.ToString(), kId2);
  EXPECT_EQ(record.version, 6);
  EXPECT_EQ(record.num_descriptor_dimensions, 10);  // the message's default
  EXPECT_EQ(record.words_first_half, Sentinel());
  EXPECT_EQ(record.words_second_half, Sentinel());

  *proto.mutable_words_first_half() = Matrix(2, 3, 6);
  proto.set_num_descriptor_dimensions(4);
  // The same record is converted again after the failure; no reset is needed in between.
  EXPECT_TRUE(ConvertFromProto(proto, &record));
  EXPECT_EQ(record.num_descriptor_dimensions, 4);
  EXPECT_EQ(record.words_second_half.size(), 6);
}

TEST(ConvertFromProtoTest, ProductQuantizerCopiesCountsAndStopsAtAFailingHalf) {
  InvertedMultiIndexProductQuantizer proto;
  proto.mutable_id()->set_data(kId1);
  proto.mutable_inverted_multi_index_quantizer_id()->set_data(kId2);
  proto.set_version(4);
  proto.set_number_of_components(8);
  // 16 centres are announced while the matrices have four columns; the conversion copies both
  // without comparing them.
  proto.set_number_of_centers(16);
  proto.set_number_of_dimensions_per_component(1);
  *proto.mutable_quantizer_centers_first_half() = Matrix(1, 4, 4);
  loop_closure::ProductQuantizerData record;
  record.quantizer_centers_second_half = Sentinel();
  EXPECT_FALSE(ConvertFromProto(proto, &record));  // no second half
  EXPECT_EQ(record.id.ToString(), kId1);
  EXPECT_EQ(record.inverted_multi_index_quantizer_id.ToString(), kId2);
  EXPECT_EQ(record.version, 4);
  EXPECT_EQ(record.number_of_components, 8);
  EXPECT_EQ(record.number_of_centers, 16);
  EXPECT_EQ(record.number_of_dimensions_per_component, 1);
  EXPECT_EQ(record.quantizer_centers_first_half.cols(), 4);
  EXPECT_EQ(record.quantizer_centers_second_half, Sentinel());

  *proto.mutable_quantizer_centers_second_half() = Matrix(1, 4, 4);
  EXPECT_TRUE(ConvertFromProto(proto, &record));
  EXPECT_EQ(record.quantizer_centers_second_half.cols(), 4);
}

TEST(ConvertFromProtoTest, NullOutputsAreFatalWithTheParameterName) {
  // The patterns contain the parameter names, so renaming one of those parameters breaks this
  // test. The matrix overload has no check of its own; its message comes from Deserialize.
  EXPECT_DEATH(ConvertFromProto(IdInterface(), static_cast<generic::UniqueId*>(nullptr)),
               "'id' Must be non NULL");
  EXPECT_DEATH(ConvertFromProto(Matrix(0, 0, 0), static_cast<Eigen::MatrixXf*>(nullptr)),
               "'matrix' Must be non NULL");
  EXPECT_DEATH(ConvertFromProto(DescriptorProjectionMatrix(),
                                static_cast<loop_closure::ProjectionMatrixData*>(nullptr)),
               "'projection_matrix' Must be non NULL");
  EXPECT_DEATH(ConvertFromProto(InvertedMultiIndexQuantizer(),
                                static_cast<loop_closure::QuantizerData*>(nullptr)),
               "'quantizer' Must be non NULL");
  EXPECT_DEATH(ConvertFromProto(InvertedMultiIndexProductQuantizer(),
                                static_cast<loop_closure::ProductQuantizerData*>(nullptr)),
               "'quantizer' Must be non NULL");
}

TEST(IsValidFeatureDescriptorTest, ExactAndCaseSensitive) {
  // Near misses cover letter case, a trailing space, a bare suffix and an added character.
  const struct {
    const char* name;
    bool valid;
  } kCases[] = {
      {"lens_invariant_ocvfreak", true}, {"ocvfreak", true}, {"vtrack", true},
      {"", false},  {"OCVFREAK", false}, {"Vtrack", false}, {"vtrack ", false},
      {"freak", false}, {"lens_invariant_ocvfreak2", false},
  };
  for (const auto& c : kCases) {
    // The quotes make a trailing space visible in a failure message.
    EXPECT_EQ(engine_data::IsValidFeatureDescriptor(c.name), c.valid) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace sparse_mapping_protobuf_msgs
