/*
 * Checks the conversion between Eigen matrices and their messages in both directions, and pins the
 * serialized bytes. Deserialize is run on complete and inconsistent messages, and Serialize on
 * row-major and empty matrices. The wire tests fill messages directly, so they depend on the
 * message definitions and not on the conversion code.
 */
#include "base/eigen_proto/include/eigen_proto/eigen_proto_inl.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace eigen_proto {
namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// The has_ flags decide whether a dimension is set at all, because an absent dimension and a
// present zero give different results: 0x5 is valid, 2 without cols is not.
struct DeserializeCase {
  const char* name;
  bool has_rows;
  uint32_t rows;
  bool has_cols;
  uint32_t cols;
  std::vector<double> data;
  bool ok;
};

TEST(EigenProtoTest, DeserializeCases) {
  const DeserializeCase cases[] = {
      {"2x3", true, 2, true, 3, {1, 2, 3, 4, 5, 6}, true},
      {"0x5 empty", true, 0, true, 5, {}, true},
      {"rows without cols", true, 2, false, 0, {}, false},
      {"cols without rows", false, 0, true, 1, {7}, false},
      {"3x3 with 8 elements", true, 3, true, 3, {1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"65536x65536 without data", true, 65536, true, 65536, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::MatrixXd message;
    if (c.has_rows) message.set_rows(c.rows);
    if (c.has_cols) message.set_cols(c.cols);
    for (double d : c.data) message.add_data(d);
    // The 1x1 matrix holding 42 is a marker: after a failed call its size and value must be
    // unchanged.
    Eigen::MatrixXd m(1, 1);
    m(0, 0) = 42;
    ASSERT_EQ(Deserialize(message, &m), c.ok);
    if (!c.ok) {
      ASSERT_EQ(m.rows(), 1);
      ASSERT_EQ(m.cols(), 1);
      EXPECT_EQ(m(0, 0), 42);
      // A rejected message has no matrix to compare, so the element checks below are for accepted
      // cases only.
      continue;
    }
    ASSERT_EQ(m.rows(), c.rows);
    ASSERT_EQ(m.cols(), c.cols);
    for (int col = 0; col < m.cols(); ++col) {
      // Column-major index: in the 2x3 case element (0, 1) is data[1 * 2 + 0], which is 3. For 0x5
      // the inner loop never runs, and only the dimensions are checked.
      for (int row = 0; row < m.rows(); ++row) EXPECT_EQ(m(row, col), c.data[col * c.rows + row]);
    }
  }
}

TEST(EigenProtoTest, ColumnMajorBothWays) {
  proto::MatrixXd message;
  message.set_rows(2);
  message.set_cols(3);
  for (int i = 1; i <= 6; ++i) message.add_data(i);
  Eigen::MatrixXd m;
  ASSERT_TRUE(Deserialize(message, &m));
  Eigen::MatrixXd expected(2, 3);
  // Eigen's comma initialiser fills row by row, so 1 to 6 in column order is written here as 1, 3,
  // 5 and 2, 4, 6.
  expected << 1, 3, 5,
              2, 4, 6;
  EXPECT_EQ(m, expected);

  // A row-major matrix is still written column by column, into a message that held other data.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> row_major = expected;
  proto::MatrixXd out;
  // The old row count and the element 99 must both disappear; if Serialize appended, the message
  // would hold seven elements.
  out.set_rows(9);
  out.add_data(99);
  Serialize(row_major, &out);
  EXPECT_EQ(out.SerializeAsString(), message.SerializeAsString());
}

TEST(EigenProtoTest, EmptyMatrixKeepsItsDimensions) {
  proto::MatrixXd message;
  // Zero dimensions are set explicitly, so they count as present and take up bytes. Without them
  // Deserialize would reject the message.
  Serialize(Eigen::MatrixXd(0, 0), &message);
  EXPECT_TRUE(message.has_rows());
  EXPECT_TRUE(message.has_cols());
  EXPECT_EQ(message.data_size(), 0);
  EXPECT_EQ(message.SerializeAsString(), Bytes({0x08, 0x00, 0x10, 0x00}));
  // Starts at 2x2 so that the resize to an empty matrix can be seen.
  Eigen::MatrixXd m(2, 2);
  ASSERT_TRUE(Deserialize(message, &m));
  EXPECT_EQ(m.size(), 0);
}

// The data fields of MatrixXf and MatrixXd go element by element, that of MatrixXi packed.
TEST(EigenProtoTest, WireForms) {
  // MatrixXi is tested as a message only; MatrixProtoOf has no integer specialisation, so
  // Serialize cannot produce it.
  proto::MatrixXi i;
  i.set_rows(1);
  i.set_cols(3);
  for (int v : {1, 2, 3}) i.add_data(v);
  proto::MatrixXf f;
  f.set_rows(1);
  f.set_cols(2);
  f.add_data(1.0f);
  f.add_data(2.0f);
  proto::MatrixXd d;
  d.set_rows(1);
  d.set_cols(1);
  d.add_data(1.0);
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"MatrixXi", i.SerializeAsString(),
       Bytes({0x08, 0x01, 0x10, 0x03, 0x1A, 0x03, 0x01, 0x02, 0x03})},
      {"MatrixXf", f.SerializeAsString(),
       Bytes({0x08, 0x01, 0x10, 0x02, 0x1D, 0x00, 0x00, 0x80, 0x3F, 0x1D, 0x00, 0x00, 0x00, 0x40})},
      {"MatrixXd", d.SerializeAsString(),
       Bytes({0x08, 0x01, 0x10, 0x01, 0x19, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(EigenProtoTest, PackedFloatDataParsesAndIsWrittenUnpacked) {
  // Holds the same 1x2 matrix as the MatrixXf case above, but with both floats in one block of 8
  // bytes. Protobuf parsers accept either form of a repeated number, whichever the field declares.
  const std::string packed =
      Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x08, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40});
  proto::MatrixXf message;
  ASSERT_TRUE(message.ParseFromString(packed));
  Eigen::MatrixXf m;
  ASSERT_TRUE(Deserialize(message, &m));
  EXPECT_EQ(m, Eigen::RowVector2f(1.0f, 2.0f));
  // Writing follows the field's declaration and not the form that was read, so the output has one
  // tag per element and differs from the input.
  EXPECT_EQ(message.SerializeAsString(),
            Bytes({0x08, 0x01, 0x10, 0x02, 0x1D, 0x00, 0x00, 0x80, 0x3F, 0x1D, 0x00, 0x00, 0x00,
                   0x40}));
}

TEST(EigenProtoDeathTest, NullOutputs) {
  Eigen::MatrixXd m(1, 1);
  proto::MatrixXd* no_proto = nullptr;
  EXPECT_DEATH(Serialize(m, no_proto), "'proto' Must be non NULL");
  // The pointer needs its type, because the template arguments of Deserialize are deduced from it;
  // a bare nullptr would not compile.
  Eigen::MatrixXd* no_matrix = nullptr;
  // The message is empty and would be rejected with false, so the death also shows that the null
  // check comes first.
  EXPECT_DEATH(Deserialize(proto::MatrixXd(), no_matrix), "'matrix' Must be non NULL");
}

}  // namespace
}  // namespace eigen_proto
