/*
 * Checks how loop-detector options are turned into a neighbor count and a concrete index. The
 * engine tests put two quantizer chains behind a file provider, create an index from the options,
 * and look at its dynamic type and at the id of its projection matrix. That id shows which chain
 * was picked. The death tests expect the process to stop with a given message when the engine name
 * or the descriptor dimensionality does not fit.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_helpers.h"

#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"

namespace localization {
namespace {

using loop_closure::LoopClosureFileReaderBase;
using testing_util::EngineSettings;
using testing_util::Id;
using testing_util::MakeOptions;
using testing_util::Records;

using MemoryReader = testing_util::RecordsReader;

// A second chain with ids 11, 12, 13 and a different projection.
Records SecondChain(int dimensions) {
  Records r = testing_util::RandomRecords(dimensions, 3, 99);
  // The ids have to be rewritten together: the quantizer names matrix 11 and the product quantizer
  // names quantizer 12. With a link left out, a request for 12 or 13 could not lead to matrix 11.
  r.projection_matrix.id = Id(11);
  r.quantizer.id = Id(12);
  r.quantizer.projection_matrix_id = Id(11);
  r.product_quantizer.id = Id(13);
  r.product_quantizer.inverted_multi_index_quantizer_id = Id(12);
  return r;
}

// Builds an index with both chains on offer, so the ids requested in the options decide which one
// is used. The provider lives only for this call, while the tests go on using the returned index.
std::unique_ptr<IndexInterface> Create(const loop_closure::LoopDetectorInitOptions& options) {
  // Both chains take their size from the options, which keeps the dimensionality checks from
  // firing here.
  const int n = options.matching_engine_options.projected_descriptor_dimensions();
  loop_closure::LoopClosureFileProvider provider(
      options, std::make_unique<MemoryReader>(std::vector<Records>{
                   testing_util::RandomRecords(n, 2, 1), SecondChain(n)}));
  return CreateIndexInterface(options, provider);
}

TEST(BackendHelpersTest, GetNumNeighbors) {
  // Rows are first argument, second argument, expected result. With -1 the result follows the
  // second argument: 9999 still gives 1, 10000 gives 3 and 100000 gives 5. A first argument of 4
  // comes back unchanged at 0 as well as at 1000000.
  const int cases[][3] = {{-1, 0, 1},      {-1, 9999, 1},  {-1, 10000, 3}, {-1, 99999, 3},
                          {-1, 100000, 5}, {-1, 5000000, 5}, {4, 0, 4},    {4, 1000000, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetNumNeighbors(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
  }
}

TEST(BackendHelpersTest, EnginesByExactName) {
  // Both sizes are run because the dimension is a template argument of the multi-index types, so
  // each size has its own creation path.
  for (const int n : {10, 16}) {
    EngineSettings settings;
    settings.dimensions = n;
    loop_closure::LoopDetectorInitOptions options = MakeOptions(settings, "kd_tree");
    std::unique_ptr<IndexInterface> index = Create(options);
    EXPECT_NE(dynamic_cast<KDTreeIndexInterface*>(index.get()), nullptr);
    EXPECT_EQ(index->GetProjectionMatrix().id, Id(1));
    // The kd-tree engine has no quantizer to follow, so the matrix id is requested directly.
    options.requested_projection_matrix_id_ = Id(11);
    EXPECT_EQ(Create(options)->GetProjectionMatrix().id, Id(11));

    options = MakeOptions(settings, "inverted_multi_index");
    index = Create(options);
    // The cast needs a type known at compile time, hence one branch per dimension.
    if (n == 10) {
      EXPECT_NE(dynamic_cast<InvertedMultiIndexInterface<10>*>(index.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<InvertedMultiIndexInterface<16>*>(index.get()), nullptr);
    }
    EXPECT_EQ(index->GetProjectionMatrix().id, Id(1));
    // A requested quantizer brings the projection matrix it names, whatever else is requested.
    options.requested_quantizer_id_ = Id(12);
    options.requested_projection_matrix_id_ = Id(1);
    EXPECT_EQ(Create(options)->GetProjectionMatrix().id, Id(11));

    // Fresh options drop the ids requested for the previous engine, which would otherwise still
    // steer the choice of chain.
    options = MakeOptions(settings, "inverted_multi_index_pq");
    index = Create(options);
    if (n == 10) {
      EXPECT_NE(dynamic_cast<InvertedMultiProductQuantizationIndexInterface<10>*>(index.get()),
                nullptr);
    } else {
      EXPECT_NE(dynamic_cast<InvertedMultiProductQuantizationIndexInterface<16>*>(index.get()),
                nullptr);
    }
    // One request is enough to walk the chain backwards: 13 names quantizer 12, and 12 names
    // matrix 11.
    options.requested_product_quantizer_id_ = Id(13);
    EXPECT_EQ(Create(options)->GetProjectionMatrix().id, Id(11));
  }
}

TEST(BackendHelpersDeathTest, InvalidEnginesAndDimensions) {
  EngineSettings settings;
  // Engine names are compared exactly, so a known name with different capitals is refused like an
  // unknown one. The message repeats the name as it was given.
  for (const char* engine : {"none", "KD_TREE", "Inverted_multi_index"}) {
    EXPECT_DEATH(Create(MakeOptions(settings, engine)),
                 std::string("Invalid selection for loop-detector ") + engine);
  }
  const loop_closure::LoopDetectorInitOptions options16 = MakeOptions(settings);
  const Records ten = testing_util::RandomRecords(10, 2, 1);
  // 10 is a size that has an instantiation, so the mismatch with the 16 in the options is the sole
  // reason to stop.
  EXPECT_DEATH(CreateInvertedMultiIndexInterface(options16, ten.projection_matrix, ten.quantizer),
               "Descriptor dimensionality reported by inverted multi-index = 10, and options = "
               "16, is not consistent\\.");
  // Options and records now agree on 12, which passes the consistency check and reaches the
  // missing instantiation behind it.
  settings.dimensions = 12;
  const Records twelve = testing_util::RandomRecords(12, 2, 1);
  EXPECT_DEATH(CreateInvertedMultiIndexInterface(MakeOptions(settings), twelve.projection_matrix,
                                                 twelve.quantizer),
               "No InvertedMultiIndexInterface instantiation for 12 descriptor dimensions\\.");
  EXPECT_DEATH(CreateInvertedMultiProductQuantizationIndexInterface(
                   MakeOptions(settings, "inverted_multi_index_pq"), twelve.projection_matrix,
                   twelve.quantizer, twelve.product_quantizer),
               "No InvertedMultiProductQuantizationIndexInterface instantiation for 12 "
               "descriptor dimensions");
  // New settings are used because the local ones were changed to 12 above; the message expects 16
  // from the options.
  EXPECT_DEATH(CreateInvertedMultiProductQuantizationIndexInterface(
                   MakeOptions(EngineSettings(), "inverted_multi_index_pq"),
                   ten.projection_matrix, ten.quantizer, ten.product_quantizer),
               "Descriptor dimensionality reported by inverted multi-index pq = 10, and options "
               "= 16, is not consistent\\.");
}

TEST(BackendHelpersTest, ProductQuantizerOfEightOneDimensionalComponentsFitsSixteen) {
  const Records records = testing_util::RandomRecords(16, 2, 1);
  // Guards the premise of the test: two halves times 8 components times 1 dimension give 16. If
  // the random records changed shape, this would stop before a misleading failure below.
  ASSERT_EQ(2 * records.product_quantizer.number_of_components *
                records.product_quantizer.number_of_dimensions_per_component,
            16);
  EXPECT_NE(CreateInvertedMultiProductQuantizationIndexInterface(
                MakeOptions(EngineSettings(), "inverted_multi_index_pq"),
                records.projection_matrix, records.quantizer, records.product_quantizer),
            nullptr);
}

}  // namespace
}  // namespace localization
