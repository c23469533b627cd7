#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

#include "gtest/gtest.h"

namespace loop_closure {
namespace {

TEST(ExtractVersionNumberFromFilenameTest, ReadsTheLastPieceBeforeTheExtension) {
  const struct {
    const char* name;
    int version;
  } kCases[] = {
      {"share/lens_invariant_ocvfreak/inverted_multi_indices/inverted_multi_index_quantizer_16_6.p", 6},
      {"share/lens_invariant_ocvfreak/product_quantizers/"
       "inverted_multi_index_product_quantizer_16_8_16_1_6.p",
       6},
      {"share/lens_invariant_ocvfreak/projection_matrices/projection_matrix_16_6.p", 6},
      {"projection_matrix_x6.p", -1},     // last piece starts with a letter
      {"projection_matrix_6abc.p", 6},    // digits, then letters
      {"projection_matrix_ +7.p", 7},     // white space and a sign
      {"projection_matrix_-3.p", -3},
      {"m_16_6", 6},                      // no extension: the whole name counts
      {"m_16_6__.p", 6},                  // empty pieces are dropped
      {"", -1},                           // no pieces
      {"___.p", -1},                      // only empty pieces
      {".p", -1},
      {"a.b/c_5.d/e_7.p", 7},             // the directory part takes part in the split
      {"dir_9/name.p", 9},                // the last piece is "9/name"
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExtractVersionNumberFromFilename(c.name), c.version) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace loop_closure
