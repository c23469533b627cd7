// Recall of both multi-index engines against exact search, with encoders trained on the
// descriptors' own distribution: floors set from a first measurement, with a margin.

#include <cstdio>

#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"
#include "perception/loop_closure/localization_backend/testing/recall_fixture.h"

namespace localization {
namespace {

// One engine with the lowest recall it may reach; the name both selects the options and decides
// which class the loop builds.
struct RecallCase {
  const char* engine;
  double min_recall_at_1;
  double min_recall_at_10;
};

// Both engines get the same trained encoders, database and queries, so their recalls differ only
// through the engine. The floors lie below the measured values, 0.66 against 0.723 for the
// quantised recall at 1.
TEST(IndexRecallTest, MultiIndexEnginesKeepTheirRecall) {
  const recall::RecallData data = recall::MakeRecallData(recall::RecallSetup());
  testing_util::EngineSettings settings;  // 30 closest words, filter off
  settings.epsilon = 2.0;
  // First measured (seed 20261, 20,000 stored, 300 queries): 0.973 / 0.973 exact columns,
  // 0.723 / 0.973 product-quantised.
  const RecallCase cases[] = {{"inverted_multi_index", 0.93, 0.93},
                              {"inverted_multi_index_pq", 0.66, 0.93}};
  for (const RecallCase& c : cases) {
    const loop_closure::LoopDetectorInitOptions options =
        testing_util::MakeOptions(settings, c.engine);
    const loop_closure::encoder_trainer::Encoders& e = data.encoders;
    std::unique_ptr<IndexInterface> index;
    // Any other name falls through to the quantised class, so a new engine in the table needs its
    // own branch.
    if (std::string(c.engine) == "inverted_multi_index") {
      index = std::make_unique<InvertedMultiIndexInterface<16>>(options, e.projection_matrix,
                                                                e.quantizer);
    } else {
      index = std::make_unique<InvertedMultiProductQuantizationIndexInterface<16>>(
          options, e.projection_matrix, e.quantizer, e.product_quantizer);
    }
    // The float engine goes on reading the wrapped matrix, so data has to outlive the index, which
    // ends with each loop pass.
    index->WrapDescriptors(data.database, data.orientations);
    // The search does not size its outputs: they need ten rows for k = 10 and one column per
    // query.
    Eigen::MatrixXi indices(10, data.queries.cols());
    Eigen::MatrixXf distances(10, data.queries.cols());
    index->GetNNearestNeighbors(data.queries, data.query_orientations, 10, &indices, &distances);
    const double r1 = recall::RecallAt(indices, data.truth, 1);
    const double r10 = recall::RecallAt(indices, data.truth, 10);
    std::printf("%s: recall@1 %.3f recall@10 %.3f\n", c.engine, r1, r10);
    EXPECT_GE(r1, c.min_recall_at_1) << c.engine;
    EXPECT_GE(r10, c.min_recall_at_10) << c.engine;
  }
}

}  // namespace
}  // namespace localization
