/*
 * Tests the float and the product-quantised multi-index engines through their interface classes.
 * Handmade cases pin ownership of added matrices, block ids, the distance cut, ties and the fatal
 * checks. Randomised cases work out each item's cell and codes separately, run a plain reference
 * scan over them and demand exactly equal ids and distances. The group scorers are compared with
 * the portable one and with a scalar sum, and the last tests cover long lists, orientation windows
 * and ready-made codes.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/pq_descriptor_residual_plp.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using inverted_index::ByteMatrix;
using testing_util::EngineSettings;
using testing_util::kInf;
using testing_util::MakeOptions;
using testing_util::Records;

// Android's log priority number for a warning.
constexpr int kWarning = 5;

// One word per half, both at the origin: a single cell that every query visits.
Records SingleCellRecords(int dimensions) {
  // With both words at the origin, an item's residual is the descriptor itself, which lets tests
  // choose residuals directly. The product-quantizer centres stay random unless the test
  // overwrites them.
  Records r = testing_util::RandomRecords(dimensions, 1, 2);
  r.quantizer.words_first_half.setZero();
  r.quantizer.words_second_half.setZero();
  return r;
}

std::unique_ptr<InvertedMultiIndexInterface<10>> FloatIndex10(const EngineSettings& settings,
                                                              const Records& records) {
  return std::make_unique<InvertedMultiIndexInterface<10>>(
      MakeOptions(settings), records.projection_matrix, records.quantizer);
}

// Builds the quantised engine; the engine name in the options has to go with the class constructed
// here.
template <int N>
std::unique_ptr<InvertedMultiProductQuantizationIndexInterface<N>> PqIndex(
    const EngineSettings& settings, const Records& records) {
  return std::make_unique<InvertedMultiProductQuantizationIndexInterface<N>>(
      MakeOptions(settings, "inverted_multi_index_pq"), records.projection_matrix,
      records.quantizer, records.product_quantizer);
}

TEST(InvertedMultiIndexTest, AddTakesObjectsOverAndWrapReadsThemLater) {
  EngineSettings settings;
  settings.dimensions = 10;
  const Records records = testing_util::RandomRecords(10, 4, 1);
  auto index = FloatIndex10(settings, records);
  Eigen::MatrixXf added = testing_util::ClusteredPoints(records.quantizer, 10, 2);
  // Kept because AddDescriptors empties the matrix it is given, and column 4 is needed later as a
  // query.
  const Eigen::MatrixXf added_copy = added;
  Eigen::VectorXf added_orientations = Eigen::VectorXf::Zero(10);
  EXPECT_EQ(index->AddDescriptors(added, added_orientations), 0);
  EXPECT_EQ(added.size(), 0);
  EXPECT_EQ(added_orientations.size(), 0);

  Eigen::MatrixXf wrapped = testing_util::ClusteredPoints(records.quantizer, 20, 3);
  const Eigen::VectorXf wrapped_orientations = Eigen::VectorXf::Zero(20);
  // A batch does not continue a partly filled block: ten items sit in block 0 with its 800 ids, so
  // this one starts at 800 and its column 7 becomes 807.
  EXPECT_EQ(index->WrapDescriptors(wrapped, wrapped_orientations), 800);
  EXPECT_EQ(wrapped.cols(), 20);

  Eigen::MatrixXi indices(1, 2);
  Eigen::MatrixXf distances(1, 2);
  Eigen::MatrixXf queries(10, 2);
  queries << added_copy.col(4), wrapped.col(7);
  index->GetNNearestNeighbors(queries, Eigen::VectorXf::Zero(2), 1, &indices, &distances);
  EXPECT_EQ(indices(0, 0), 4);
  EXPECT_EQ(distances(0, 0), 0.0f);
  EXPECT_EQ(indices(0, 1), 807);
  EXPECT_EQ(distances(0, 1), 0.0f);
  EXPECT_EQ(index->GetDistance(queries.col(1), 807), 0.0f);
  // Changes the borrowed matrix behind the index. Ten coordinates each move by 0.01, so the
  // squared distance to the old value, still held in queries, becomes 10 * 0.0001 = 0.001.
  wrapped.col(7).array() += 0.01f;
  EXPECT_NEAR(index->GetDistance(queries.col(1), 807), 10 * 0.0001f, 1e-6);
  index->GetNNearestNeighbors(queries, Eigen::VectorXf::Zero(2), 1, &indices, &distances);
  EXPECT_NEAR(distances(0, 1), 10 * 0.0001f, 1e-6);
}

TEST(InvertedMultiIndexTest, BlockIdsAndBlockSize) {
  EngineSettings settings;
  settings.dimensions = 10;
  const Records records = testing_util::RandomRecords(10, 4, 1);
  auto index = FloatIndex10(settings, records);
  Eigen::MatrixXf large = testing_util::ClusteredPoints(records.quantizer, 1000, 2);
  Eigen::VectorXf large_orientations = Eigen::VectorXf::Zero(1000);
  // A batch of 1000 exceeds the usual 800 ids of a block. On empty storage the block size can
  // still grow to fit, so the next batch starts at 1000 instead of 800.
  EXPECT_EQ(index->AddDescriptors(large, large_orientations), 0);
  Eigen::MatrixXf small = testing_util::ClusteredPoints(records.quantizer, 10, 3);
  Eigen::VectorXf small_orientations = Eigen::VectorXf::Zero(10);
  EXPECT_EQ(index->AddDescriptors(small, small_orientations), 1000);
  Eigen::MatrixXf larger = testing_util::ClusteredPoints(records.quantizer, 1001, 4);
  Eigen::VectorXf larger_orientations = Eigen::VectorXf::Zero(1001);
  // Growing to 1001 now would renumber items whose ids were already handed out, so it is fatal
  // while anything is stored.
  EXPECT_DEATH(index->AddDescriptors(larger, larger_orientations),
               "Check failed: descriptors_.empty\\(\\) Size can only be set on empty storage");
  index->Clear();
  // Both objects were emptied by the earlier add and have to be filled again.
  small = testing_util::ClusteredPoints(records.quantizer, 10, 3);
  small_orientations = Eigen::VectorXf::Zero(10);
  EXPECT_EQ(index->AddDescriptors(small, small_orientations), 0);
  Eigen::MatrixXf twenty = testing_util::ClusteredPoints(records.quantizer, 20, 5);
  Eigen::VectorXf twenty_orientations = Eigen::VectorXf::Zero(20);
  EXPECT_EQ(index->AddDescriptors(twenty, twenty_orientations), 1000);  // stays enlarged
}

TEST(InvertedMultiIndexTest, OrientationTestAndItsAbsence) {
  const Records records = testing_util::RandomRecords(10, 4, 1);
  Eigen::MatrixXf points = testing_util::ClusteredPoints(records.quantizer, 30, 2);
  const Eigen::MatrixXf query = points.col(5);
  Eigen::MatrixXi indices(1, 1);
  Eigen::MatrixXf distances(1, 1);

  EngineSettings settings;
  settings.dimensions = 10;
  settings.min_cosine = 0.87;
  auto filtered = FloatIndex10(settings, records);
  Eigen::MatrixXf copy = points;
  Eigen::VectorXf orientations = Eigen::VectorXf::Constant(30, 0.1f);
  // Item 5 equals the query but is turned by 45 degrees, whose cosine of about 0.71 is below 0.87.
  // The other items share the query's orientation and pass, so the search must settle for one of
  // them.
  orientations(5) = 0.1f + static_cast<float>(M_PI / 4);
  filtered->AddDescriptors(copy, orientations);
  Eigen::VectorXf query_orientation = Eigen::VectorXf::Constant(1, 0.1f);
  filtered->GetNNearestNeighbors(query, query_orientation, 1, &indices, &distances);
  EXPECT_NE(indices(0, 0), 5);
  EXPECT_GT(distances(0, 0), 0.0f);
  // The item itself, without any orientation test.
  EXPECT_EQ(filtered->GetDistance(query.col(0), 5), 0.0f);

  // A minimum cosine of -1 switches the orientation test off, which is why the empty orientation
  // vector below is acceptable.
  settings.min_cosine = -1.0;
  auto unfiltered = FloatIndex10(settings, records);
  copy = points;
  const Eigen::VectorXf zero_orientations = Eigen::VectorXf::Zero(30);
  // Wrapped rather than added, so copy has to keep its contents until the search is done.
  unfiltered->WrapDescriptors(copy, zero_orientations);
  const Eigen::VectorXf no_orientations;  // never read
  unfiltered->GetNNearestNeighbors(query, no_orientations, 1, &indices, &distances);
  EXPECT_EQ(indices(0, 0), 5);
  EXPECT_EQ(distances(0, 0), 0.0f);
}

TEST(InvertedMultiIndexTest, MeanCutAndHeapRule) {
  EngineSettings settings;
  settings.dimensions = 10;
  settings.num_closest_words = 1;
  // With one cell and one closest word, every item lies in the list that the query scans, and only
  // the distance rules decide the result.
  auto index = FloatIndex10(settings, SingleCellRecords(10));
  // The query sits at squared distance 4 from the cell: items at exactly 4 pass, farther fail.
  Eigen::MatrixXf items = Eigen::MatrixXf::Zero(10, 4);
  items(0, 1) = 4.0f;    // 4 away from the query, like item 0
  items(0, 2) = -0.1f;   // 4.41: beyond the mean
  // Floats just above 4 are about 4.8e-7 apart, so the extra 0.000001 survives rounding and the
  // item lies measurably beyond the cut. The two passing items lie at exactly 4, so they leave a
  // mean of 4 where it is.
  items(1, 3) = 0.001f;  // 4.000001: beyond the mean
  Eigen::VectorXf orientations = Eigen::VectorXf::Zero(4);
  index->AddDescriptors(items, orientations);
  Eigen::MatrixXf query = Eigen::MatrixXf::Zero(10, 1);
  query(0, 0) = 2.0f;
  Eigen::MatrixXi one(1, 1);
  Eigen::MatrixXf one_distance(1, 1);
  index->GetNNearestNeighbors(query, Eigen::VectorXf::Zero(1), 1, &one, &one_distance);
  // With one place, the later of two equal items replaces the earlier one, so the scan order
  // decides the result.
  EXPECT_EQ(one(0, 0), 1);  // scanned after item 0 at the same distance
  EXPECT_EQ(one_distance(0, 0), 4.0f);
  Eigen::MatrixXi three(3, 1);
  Eigen::MatrixXf three_distances(3, 1);
  index->GetNNearestNeighbors(query, Eigen::VectorXf::Zero(1), 3, &three, &three_distances);
  // With three places both items at distance 4 fit and come out in scan order, and the place left
  // over is marked by -1 and infinity.
  EXPECT_EQ(three, Eigen::Vector3i(0, 1, -1));
  EXPECT_EQ(three_distances, Eigen::Vector3f(4.0f, 4.0f, kInf));
}

TEST(InvertedMultiIndexTest, EmptyIndexAndEmptySubset) {
  EngineSettings settings;
  settings.dimensions = 10;
  const Records records = testing_util::RandomRecords(10, 4, 1);
  auto index = FloatIndex10(settings, records);
  const Eigen::MatrixXf queries = testing_util::ClusteredPoints(records.quantizer, 3, 2);
  // Filled with 7 so that rows left untouched by the search would show.
  Eigen::MatrixXi indices = Eigen::MatrixXi::Constant(2, 3, 7);
  Eigen::MatrixXf distances = Eigen::MatrixXf::Constant(2, 3, 7.0f);
  index->GetNNearestNeighbors(queries, Eigen::VectorXf::Zero(3), 2, &indices, &distances);
  EXPECT_TRUE((indices.array() == -1).all());
  EXPECT_TRUE((distances.array() == kInf).all());
  Eigen::MatrixXf items = queries;
  Eigen::VectorXf orientations = Eigen::VectorXf::Zero(3);
  index->AddDescriptors(items, orientations);
  // Capture begins after the setup, so just the messages of the subset search are compared.
  android_stand_in::ScopedLogCapture capture;
  index->GetNNearestNeighborsInSubset(queries, Eigen::VectorXf::Zero(3), 2, {}, &indices,
                                      &distances);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning,
                                     "Provided empty input view for subset query."));
  EXPECT_TRUE((indices.array() == -1).all());
  EXPECT_TRUE((distances.array() == kInf).all());
}

TEST(InvertedMultiIndexDeathTest, ShapeChecks) {
  EngineSettings settings;
  settings.dimensions = 10;
  const Records records = testing_util::RandomRecords(10, 4, 1);
  auto index = FloatIndex10(settings, records);
  Eigen::MatrixXf eleven = Eigen::MatrixXf::Zero(11, 2);
  // Has the right ten rows and no columns, so it passes the row check and reaches the check on the
  // count.
  Eigen::MatrixXf empty = Eigen::MatrixXf::Zero(10, 0);
  Eigen::VectorXf orientations = Eigen::VectorXf::Zero(2);
  Eigen::VectorXf no_orientations;
  EXPECT_DEATH(index->AddDescriptors(eleven, orientations), "descriptors.rows\\(\\) == kDescriptorDim");
  EXPECT_DEATH(index->AddDescriptors(empty, no_orientations), "num_descriptors > 0");
  const Eigen::MatrixXf queries = Eigen::MatrixXf::Zero(10, 2);
  // Three rows for k = 2: the row count must match exactly, so too large an output is refused as
  // well.
  Eigen::MatrixXi indices(3, 2);
  Eigen::MatrixXf distances(2, 2);
  EXPECT_DEATH(index->GetNNearestNeighbors(queries, orientations, 2, &indices, &distances),
               "indices->rows\\(\\) == num_neighbors The indices parameter must be pre-allocated");
  // Now the rows are right but there is one column for two queries, which leads to the column
  // check.
  indices.resize(2, 1);
  EXPECT_DEATH(index->GetNNearestNeighbors(queries, orientations, 2, &indices, &distances),
               "indices->cols\\(\\) == query_features.cols\\(\\) The indices parameter");
}

TEST(InvertedMultiIndexDeathTest, IdsOutsideTheStoredRange) {
  EngineSettings settings;
  settings.dimensions = 10;
  const Records records = testing_util::RandomRecords(10, 4, 1);
  auto exact = FloatIndex10(settings, records);
  InvertedMultiProductQuantizationIndexInterface<10> quantized(
      MakeOptions(settings, "inverted_multi_index_pq"), records.projection_matrix,
      records.quantizer, records.product_quantizer);
  const Eigen::MatrixXf points = testing_util::ClusteredPoints(records.quantizer, 5, 2);
  for (IndexInterface* index : std::vector<IndexInterface*>{exact.get(), &quantized}) {
    // A fresh copy per engine, because the float engine empties what it is given.
    Eigen::MatrixXf copy = points;
    Eigen::VectorXf orientations = Eigen::VectorXf::Zero(5);
    index->AddDescriptors(copy, orientations);  // ids 0 ... 4 of block 0
    Eigen::MatrixXi indices(1, 1);
    Eigen::MatrixXf distances(1, 1);
    const Eigen::VectorXf query = points.col(0);
    // Outputs smaller than k rows would be written past their end.
    Eigen::MatrixXi small_indices(1, 1);
    Eigen::MatrixXf small_distances(1, 1);
    EXPECT_DEATH(index->GetNNearestNeighborsInSubset(query, Eigen::VectorXf::Zero(1), 2, {0},
                                                     &small_indices, &small_distances),
                 "indices->rows\\(\\) == num_neighbors");
    // With five items in block 0, 5 is its first unused place, 799 its last, 800 the start of a
    // block that does not exist, and -1 the marker for no neighbour.
    for (const int id : {5, 799, 800, -1}) {
      EXPECT_DEATH(index->GetDistance(query, id), "") << id;
      // Id 0 is valid, so this shows that one bad id among good ones is enough to stop the search.
      // The empty pattern accepts any message.
      EXPECT_DEATH(index->GetNNearestNeighborsInSubset(query, Eigen::VectorXf::Zero(1), 1, {0, id},
                                                       &indices, &distances),
                   "") << id;
    }
  }
}

// Both engines against the reference scan on random data, with and without the orientation
// test, full and subset searches.
template <typename Interface>
void CompareWithReference(bool quantized) {
  constexpr int N = Interface::kDescriptorDim;
  const Records records = testing_util::RandomRecords(N, 6, 21);
  const int count = 1500;
  const Eigen::MatrixXf points = testing_util::ClusteredPoints(records.quantizer, count, 22, 0.3f);
  const Eigen::VectorXf orientations = testing_util::RandomOrientations(count, 23);
  const Eigen::MatrixXf queries = testing_util::ClusteredPoints(records.quantizer, 40, 24, 0.3f);
  const Eigen::VectorXf query_orientations = testing_util::RandomOrientations(40, 25);
  const int k = 7;
  const loop_closure::ProductQuantizerData& pq = records.product_quantizer;
  // Word w of a half, and centre c of component j of word w, read from the record layout.
  const auto word = [&](int half, int j, int w) {
    return half == 0 ? records.quantizer.words_first_half(j, w)
                     : records.quantizer.words_second_half(j, w);
  };
  // Centres lie in one row: 16 per component, N / 2 components per word, word after word. For N =
  // 10, word 2, component 3 and centre 4 this is 16 * 5 * 2 + 16 * 3 + 4 = 212.
  const auto centre = [&](int half, int w, int j, int c) {
    const Eigen::MatrixXf& centres =
        half == 0 ? pq.quantizer_centers_first_half : pq.quantizer_centers_second_half;
    return centres(0, 16 * (N / 2) * w + 16 * j + c);
  };

  for (const double min_cosine : {-1.0, 0.87}) {
    SCOPED_TRACE(min_cosine);
    EngineSettings settings;
    settings.dimensions = N;
    settings.min_cosine = min_cosine;
    // With blocks of 600, the batches of 500, 600 and 400 start at ids 0, 600 and 1200. The first
    // leaves a gap of 100 ids and the second fills its block exactly.
    settings.block_size = 600;
    // The quantizer calls below pass the same 2.0. The tree search may be approximate at this
    // setting, so another value could put items or queries in other cells than the engine does.
    settings.epsilon = 2.0;
    std::unique_ptr<Interface> index;
    // The two constructors take different arguments, so the choice must be made at compile time;
    // an ordinary if would have to compile both calls for each interface.
    if constexpr (std::is_same_v<Interface, InvertedMultiIndexInterface<N>>) {
      index = std::make_unique<Interface>(MakeOptions(settings), records.projection_matrix,
                                          records.quantizer);
    } else {
      index = std::make_unique<Interface>(MakeOptions(settings, "inverted_multi_index_pq"),
                                          records.projection_matrix, records.quantizer, pq);
    }
    // Three batches, so ids jump at block boundaries.
    std::vector<testing_util::ReferenceItem> items;
    const MultiIndexQuantizer<N> quantizer(records.quantizer.words_first_half,
                                           records.quantizer.words_second_half);
    const int K2 = static_cast<int>(records.quantizer.words_second_half.cols());
    for (const auto& [begin, size] : {std::pair<int, int>{0, 500}, {500, 600}, {1100, 400}}) {
      Eigen::MatrixXf batch = points.middleCols(begin, size);
      Eigen::VectorXf batch_orientations = orientations.segment(begin, size);
      std::vector<std::vector<CloseMultiWord>> words;
      // Looked up before the add, since the float engine empties batch. For the same reason the
      // item columns below are read from points.
      quantizer.GetClosestWords(batch, 1, &words, 2.0);
      const int first = index->AddDescriptors(batch, batch_orientations);
      for (int i = 0; i < size; ++i) {
        testing_util::ReferenceItem item;
        item.id = first + i;
        item.word = words[i][0].word_index;
        item.column = points.col(begin + i);
        item.orientation = orientations(begin + i);
        // The byte is what the quantised engine compares, while the float engine's reference works
        // from the orientation itself, so the item carries both.
        item.orientation_byte = QuantizeOrientations({orientations(begin + i)})[0];
        // Codes: the nearest centre of each residual component, the lower one on a tie.
        const int w[2] = {item.word / K2, item.word % K2};
        for (int half = 0; half < 2; ++half) {
          for (int j = 0; j < N / 2; ++j) {
            const float r = item.column(half * N / 2 + j) - word(half, j, w[half]);
            int best = 0;
            for (int c = 1; c < 16; ++c) {
              const float dc = centre(half, w[half], j, c) - r;
              const float db = centre(half, w[half], j, best) - r;
              // Strictly smaller, so that of two equally near centres the one with the lower
              // number is kept.
              if (dc * dc < db * db) best = c;
            }
            item.codes.push_back(static_cast<uint8_t>(best));
          }
        }
        items.push_back(item);
      }
    }
    std::vector<std::vector<CloseMultiWord>> closest;
    // The 30 has to match the number of closest words in the engine's settings, or the reference
    // would visit other cells.
    quantizer.GetClosestWords(queries, 30, &closest, 2.0);

    std::vector<int> subset;
    // Every third item, 500 in all, spread over the three blocks so that the subset spans the gap
    // in the ids.
    for (int i = 0; i < count; i += 3) subset.push_back(items[i].id);
    for (const bool in_subset : {false, true}) {
      Eigen::MatrixXi indices(k, 40);
      Eigen::MatrixXf distances(k, 40);
      if (in_subset) {
        index->GetNNearestNeighborsInSubset(queries, query_orientations, k, subset, &indices,
                                            &distances);
      } else {
        index->GetNNearestNeighbors(queries, query_orientations, k, &indices, &distances);
      }
      int found = 0;
      for (int q = 0; q < 40; ++q) {
        std::vector<testing_util::ReferenceItem> visible;
        for (const testing_util::ReferenceItem& item : items) {
          if (!in_subset || std::find(subset.begin(), subset.end(), item.id) != subset.end()) {
            visible.push_back(item);
          }
        }
        const Eigen::VectorXf query = queries.col(q);
        // For the quantised engine the query's residual is taken from the item's word, not from
        // the query's own nearest one, since the codes are relative to the cell they were made in.
        // The terms are added in component order because the results are compared for exact
        // equality.
        const auto distance = [&](const testing_util::ReferenceItem& item) {
          if (!quantized) return testing_util::SquaredDistance(query.data(), item.column.data(), N);
          float sum = 0.0f;
          const int w[2] = {item.word / K2, item.word % K2};
          for (int half = 0; half < 2; ++half) {
            for (int j = 0; j < N / 2; ++j) {
              const float r = query(half * N / 2 + j) - word(half, j, w[half]);
              const float c = centre(half, w[half], j, item.codes[half * N / 2 + j]);
              sum += (r - c) * (r - c);
            }
          }
          return sum;
        };
        // The float engine compares the centres of two orientation bins and the quantised one
        // works from the stored byte, so each needs its own cosine. An item must be strictly above
        // the threshold.
        const auto passes = [&](const testing_util::ReferenceItem& item) {
          if (min_cosine <= -1.0) return true;
          const float cosine =
              quantized ? testing_util::ByteCentreCosine(testing_util::Bin(query_orientations(q)),
                                                         item.orientation_byte)
                        : testing_util::BinCentreCosine(testing_util::Bin(query_orientations(q)),
                                                        testing_util::Bin(item.orientation));
          return cosine > min_cosine;
        };
        const std::vector<std::pair<float, int>> expected =
            testing_util::ReferenceScan(closest[q], visible, k, distance, passes);
        // Runs over all k rows, so the fill values behind a short result are checked too.
        for (int r = 0; r < k; ++r) {
          const bool filled = r < static_cast<int>(expected.size());
          EXPECT_EQ(indices(r, q), filled ? expected[r].second : -1) << q << " " << r;
          EXPECT_EQ(distances(r, q), filled ? expected[r].first : kInf) << q << " " << r;
          if (filled) {
            // The single-item distance must equal the scanned one to the last bit, though it is
            // asked for separately.
            EXPECT_EQ(index->GetDistance(query, expected[r].second), expected[r].first);
          }
        }
        found += static_cast<int>(expected.size());
      }
      // Demands more than 80 of the 280 possible results per search.
      EXPECT_GT(found, 40 * 2);  // the comparison is not over empty lists
    }
  }
}

TEST(InvertedMultiIndexTest, FloatEngineEqualsTheReferenceScan) {
  CompareWithReference<InvertedMultiIndexInterface<10>>(false);
  CompareWithReference<InvertedMultiIndexInterface<16>>(false);
}

TEST(InvertedMultiIndexTest, QuantizedEngineEqualsTheReferenceScan) {
  CompareWithReference<InvertedMultiProductQuantizationIndexInterface<10>>(true);
  CompareWithReference<InvertedMultiProductQuantizationIndexInterface<16>>(true);
}

// Each group scorer the processor runs and the portable one give bit-identical distances and the
// same candidates; each of four groups is scored against its own table.
bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Fills four groups of 16 items with random codes, scores them in one call with the given scorer,
// and checks the distances and candidate masks against the portable version, group by group.
template <int N>
void CompareGroupScorers(inverted_index::internal::GroupScorer scorer) {
  std::mt19937 rng(N);
  std::uniform_real_distribution<float> term(0.0f, 2.0f);
  std::uniform_int_distribution<int> code(0, 15);
  namespace internal = inverted_index::internal;
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  for (int trial = 0; trial < 200; ++trial) {
    // Two words' tables, each in two halves apart, as a scan finds them.
    float rows_1[2][16 * (N / 2)], rows_2[2][16 * (N - N / 2)];
    for (int t = 0; t < 2; ++t) {
      // Terms average 1, so the sum over N components averages N. The cut below is set around that
      // value.
      for (float& x : rows_1[t]) x = term(rng);
      for (float& x : rows_2[t]) x = term(rng);
    }
    if (trial % 3 == 1) {
      // A NaN and an infinite term (a non-finite residual's row): the items that read them are
      // never candidates.
      rows_1[1][16 * (trial % (N / 2)) + trial % 16] = kNan;
      // In trial 1 with N = 10 this is entry 16 * 1 + 6 = 22, and the NaN goes to entry 17 of the
      // other half. They sit in tables of different words, so groups are affected in different
      // ways.
      rows_2[0][16 * (trial % (N - N / 2)) + (trial + 5) % 16] = kInf;
    }
    uint8_t groups[4][internal::GroupCodeBytes<N>()] = {};
    uint8_t codes[4][16][N];
    for (int g = 0; g < 4; ++g) {
      for (int s = 0; s < 16; ++s) {
        for (int j = 0; j < N; ++j) {
          codes[g][s][j] = static_cast<uint8_t>(code(rng));
          internal::SetGroupCode(groups[g], s, j, codes[g][s][j]);
        }
      }
    }
    // Reads the codes back, so a fault in the packing shows here rather than as a wrong distance.
    for (int s = 0; s < 16; ++s) {
      for (int j = 0; j < N; ++j) EXPECT_EQ(internal::GroupCode(groups[0], s, j), codes[0][s][j]);
    }
    inverted_index::MeanCut cut({});
    // Sum over count gives a mean of 3N / 3 = N, the expected sum of an item.
    cut.count = 3.0f;
    cut.sum = 3.0f * N;  // about half the items
    // Even trials leave the cut alone to decide. Odd trials add a finite bound a little above it,
    // 17.6 against 16 for N = 16.
    const float bound = trial % 2 == 0 ? kInf : 1.1f * N;
    // The four groups use the table pairs (0, 0), (1, 1), (1, 0) and (0, 1), so a scorer that
    // reads a neighbouring group's table for either half gives wrong sums.
    const float* tables_1[4] = {rows_1[0], rows_1[1], rows_1[1], rows_1[0]};
    const float* tables_2[4] = {rows_2[0], rows_2[1], rows_2[0], rows_2[1]};
    const uint8_t* quad[4] = {groups[0], groups[1], groups[2], groups[3]};
    float chosen[4][16];
    float* chosen_rows[4] = {chosen[0], chosen[1], chosen[2], chosen[3]};
    unsigned masks[4];
    internal::ScoreGroupQuadWith<N>(scorer, tables_1, tables_2, quad, cut, bound, chosen_rows,
                                    masks);
    for (int g = 0; g < 4; ++g) {
      float portable[16];
      const unsigned expected = internal::ScoreGroupPortable<N>(tables_1[g], tables_2[g], quad[g],
                                                                cut, bound, portable);
      EXPECT_EQ(masks[g], expected) << trial << " " << g;
      // A mask with no bit or all 16 bits set would say little about the comparison, so each group
      // must have both candidates and rejected items.
      EXPECT_NE(expected, 0u);
      EXPECT_NE(expected, 0xffffu);
      for (int s = 0; s < 16; ++s) {
        EXPECT_TRUE(SameFloat(chosen[g][s], portable[s])) << trial << " " << g << " " << s;
        // The sum in component order, as the scan's single-item distance adds it.
        float sum = 0.0f;
        for (int j = 0; j < N / 2; ++j) sum += tables_1[g][16 * j + codes[g][s][j]];
        // The second half has its own table that starts again at zero: for N = 10, component 7 and
        // code 3 the entry is 16 * 2 + 3 = 35.
        for (int j = N / 2; j < N; ++j) sum += tables_2[g][16 * (j - N / 2) + codes[g][s][j]];
        // Float addition depends on order, so equality here fixes the order in which the group
        // scorers add their terms.
        EXPECT_TRUE(SameFloat(portable[s], sum)) << trial << " " << g << " " << s;
      }
    }
  }
}

// SquaredDifferences fills one table row with 16 squared differences and returns the least of
// them. Both are compared with a scalar loop, including how NaN and infinite values pass through.
TEST(InvertedMultiProductQuantizationIndexTest, TableRowsAndTheirLeastAsTheScalarLoop) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float residual;
    std::vector<std::pair<int, float>> centres;  // (index, value) over centre c = 0.25 c
  };
  const Case cases[] = {
      {"plain", 1.3f, {}},
      {"least repeated", 1.0f, {{2, 0.5f}, {13, 1.5f}}},
      {"least in the last lane", -7.0f, {{15, -7.0f}}},
      {"first centre NaN", 0.5f, {{0, kNan}}},
      {"later centre NaN", 0.5f, {{6, kNan}, {1, 0.5f}}},
      {"the least after a NaN of its lane", 3.0f, {{1, kNan}, {9, 3.0f}}},
      {"residual NaN", kNan, {}},
      {"residual infinite", kInf, {}},
      {"infinite centres", kInf, {{4, kInf}, {11, -kInf}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float centres[16];
    for (int i = 0; i < 16; ++i) centres[i] = 0.25f * i;
    for (const auto& change : c.centres) centres[change.first] = change.second;
    float expected[16];
    for (int i = 0; i < 16; ++i) {
      const float difference = c.residual - centres[i];
      expected[i] = difference * difference;
    }
    // std::min_element replaces its choice only when a later value is smaller. A NaN in first
    // place therefore stays the result, while a NaN further on is passed over, and the tested
    // function must do the same.
    const float expected_least = *std::min_element(expected, expected + 16);
    float squares[16];
    const float least = inverted_index::internal::SquaredDifferences(c.residual, centres, squares);
    for (int i = 0; i < 16; ++i) {
      // NaN is unequal to itself, so the two sides are compared by whether they are NaN, and by
      // value only when they are not.
      EXPECT_EQ(std::isnan(squares[i]), std::isnan(expected[i])) << i;
      if (!std::isnan(expected[i])) {
        EXPECT_EQ(squares[i], expected[i]) << i;
      }
    }
    EXPECT_EQ(std::isnan(least), std::isnan(expected_least));
    if (!std::isnan(expected_least)) {
      EXPECT_EQ(least, expected_least);
    }
  }
}

TEST(InvertedMultiProductQuantizationIndexTest, GroupScorersAgree) {
  using inverted_index::internal::GroupScorer;
  const GroupScorer best = inverted_index::internal::BestGroupScorer();
  const std::pair<GroupScorer, const char*> scorers[] = {{GroupScorer::kPortable, "portable"},
                                                         {GroupScorer::kAvx2, "AVX2"},
                                                         {GroupScorer::kAvx512, "AVX-512"}};
  for (const auto& [scorer, name] : scorers) {
    // The scorers are listed in rising order of the instructions they need. One above the best
    // supported would stop on an illegal instruction, so it is reported and passed over.
    if (scorer > best) {
      std::printf("group scorer %s: not run by this processor\n", name);
      continue;
    }
    SCOPED_TRACE(name);
    CompareGroupScorers<10>(scorer);
    CompareGroupScorers<16>(scorer);
  }
}

TEST(InvertedMultiProductQuantizationIndexTest, CodesTiesAndNonFiniteResiduals) {
  EngineSettings settings;
  settings.dimensions = 10;
  Records records = SingleCellRecords(10);
  // Centre c of every component at 0.25 c.
  for (Eigen::MatrixXf* centres : {&records.product_quantizer.quantizer_centers_first_half,
                                   &records.product_quantizer.quantizer_centers_second_half}) {
    for (int col = 0; col < centres->cols(); ++col) (*centres)(0, col) = 0.25f * (col % 16);
  }
  const auto index = PqIndex<10>(settings, records);
  Eigen::MatrixXf descriptors(10, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cell is at the origin, so these are the residuals. 0.875 lies midway between centres 3 and
  // 4, and the lower wins; 3.9 and 10 lie beyond the last centre at 3.75 and get 15. For NaN and
  // infinity no centre compares as nearer than the first, so the code stays 0.
  descriptors << 0.875f, 0.125f, 3.9f, -1.0f, nan, 1.0f, kInf, 0.6f, 10.0f, 0.625f;
  ByteMatrix codes;
  std::vector<int32_t> words;
  index->QuantizeDescriptors(descriptors, &codes, &words);
  Eigen::Matrix<uint8_t, 10, 1> expected;
  expected << 3, 0, 15, 0, 0, 4, 0, 2, 15, 2;
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(words, std::vector<int32_t>{0});
}

TEST(InvertedMultiProductQuantizationIndexTest, OrientationThresholdIsADouble) {
  // One item and a query in the one cell, their orientation bytes' cosine c a float: a threshold
  // at c (as a double) turns the item away, the double just below c lets it through although
  // no float lies between the two, and the double just above c turns it away.
  Records records = SingleCellRecords(16);
  // Centre c of every component at 0.25 c; the item sits on centre 1 of each (distance 0).
  for (Eigen::MatrixXf* centres : {&records.product_quantizer.quantizer_centers_first_half,
                                   &records.product_quantizer.quantizer_centers_second_half}) {
    for (int col = 0; col < centres->cols(); ++col) (*centres)(0, col) = 0.25f * (col % 16);
  }
  // Byte 0 is the query's orientation of 0.1 and byte 1 the item's of 0.6, the same values as used
  // in the search below.
  const std::vector<uint8_t> bytes = QuantizeOrientations({0.1f, 0.6f});
  const double cosine = OrientationByteCosine(bytes[0], bytes[1]);
  // An item passes only if its cosine is strictly greater than the threshold, so equality turns it
  // away. Rounding the threshold to float would turn the middle case into the first and lose the
  // item.
  for (const auto& [threshold, found] :
       {std::pair<double, bool>{cosine, false}, {std::nextafter(cosine, -1.0), true},
        {std::nextafter(cosine, 2.0), false}}) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << threshold);
    EngineSettings settings;
    settings.dimensions = 16;
    settings.min_cosine = threshold;
    const auto index = PqIndex<16>(settings, records);
    Eigen::MatrixXf point = Eigen::MatrixXf::Constant(16, 1, 0.25f);
    Eigen::VectorXf orientation = Eigen::VectorXf::Constant(1, 0.6f);
    index->AddDescriptors(point, orientation);
    // Set again to serve as the query, so that it does not depend on what AddDescriptors leaves in
    // the matrix.
    point.setConstant(16, 1, 0.25f);
    Eigen::MatrixXi indices(1, 1);
    Eigen::MatrixXf distances(1, 1);
    index->GetNNearestNeighbors(point, Eigen::VectorXf::Constant(1, 0.1f), 1, &indices, &distances);
    EXPECT_EQ(indices(0, 0), found ? 0 : -1);
  }
}

// Long lists are scanned bucket by bucket of orientation, not in list order: with many items
// at exactly equal distances (repeated descriptors), the results must still be those of the
// scan in list order, ties included, as the lists grow past the bucketing size and beyond.
TEST(InvertedMultiProductQuantizationIndexTest, LongListsGiveTheListOrderResultsWithTies) {
  constexpr int N = 16;
  const Records records = testing_util::RandomRecords(N, 2, 31);
  const Eigen::MatrixXf distinct = testing_util::ClusteredPoints(records.quantizer, 12, 32, 0.3f);
  std::mt19937 rng(33);
  std::vector<int> order;
  // Thirty copies of each of 12 descriptors, 360 in all, spread over few cells. Shuffling mixes
  // the copies, so ties run across batches and orientation buckets.
  for (int i = 0; i < 12 * 30; ++i) order.push_back(i % 12);
  std::shuffle(order.begin(), order.end(), rng);
  const Eigen::VectorXf orientations = testing_util::RandomOrientations(order.size(), 34);
  Eigen::MatrixXf queries(N, 24);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (int q = 0; q < 24; ++q) {
    // Each query lies close to one of the repeated descriptors, so its best places are contested
    // by copies at exactly the same distance.
    for (int r = 0; r < N; ++r) queries(r, q) = distinct(r, q % 12) + noise(rng);
  }
  const Eigen::VectorXf query_orientations = testing_util::RandomOrientations(24, 35);
  const MultiIndexQuantizer<N> quantizer(records.quantizer.words_first_half,
                                         records.quantizer.words_second_half);
  std::vector<std::vector<CloseMultiWord>> closest;
  quantizer.GetClosestWords(queries, 30, &closest, 0.0);
  for (const double min_cosine : {-1.0, 0.87}) {
    EngineSettings settings;
    settings.dimensions = N;
    settings.min_cosine = min_cosine;
    // Batches of 45 in blocks of 50 start at ids 0, 50, 100 and so on, so each batch leaves a gap
    // of five ids.
    settings.block_size = 50;
    const auto index = PqIndex<N>(settings, records);
    std::vector<testing_util::ReferenceItem> items;
    int found = 0;
    for (int begin = 0; begin < static_cast<int>(order.size()); begin += 45) {
      const int size = std::min<int>(45, static_cast<int>(order.size()) - begin);
      Eigen::MatrixXf batch(N, size);
      for (int i = 0; i < size; ++i) batch.col(i) = distinct.col(order[begin + i]);
      Eigen::VectorXf batch_orientations = orientations.segment(begin, size);
      std::vector<std::vector<CloseMultiWord>> words;
      quantizer.GetClosestWords(batch, 1, &words, 0.0);
      const Eigen::MatrixXf columns = batch;
      const int first = index->AddDescriptors(batch, batch_orientations);
      for (int i = 0; i < size; ++i) {
        testing_util::ReferenceItem item;
        item.id = first + i;
        item.word = words[i][0].word_index;
        item.column = columns.col(i);
        item.orientation_byte = QuantizeOrientations({orientations(begin + i)})[0];
        items.push_back(item);
      }
      // Searches after every batch, so the lists are tested at each length from 45 to 360 items in
      // total, both below and above the size at which the scan changes its method.
      for (const int k : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << min_cosine << " " << items.size() << " " << k);
        Eigen::MatrixXi indices(k, queries.cols());
        Eigen::MatrixXf distances(k, queries.cols());
        index->GetNNearestNeighbors(queries, query_orientations, k, &indices, &distances);
        for (int q = 0; q < queries.cols(); ++q) {
          const Eigen::VectorXf query = queries.col(q);
          const auto distance = [&](const testing_util::ReferenceItem& item) {
            // Distances come from the engine itself, so this test is about which items are kept
            // and in what order; CompareWithReference checks the values independently.
            return index->GetDistance(query, item.id);
          };
          const auto passes = [&](const testing_util::ReferenceItem& item) {
            return min_cosine <= -1.0 ||
                   testing_util::ByteCentreCosine(testing_util::Bin(query_orientations(q)),
                                                  item.orientation_byte) > min_cosine;
          };
          const std::vector<std::pair<float, int>> expected =
              testing_util::ReferenceScan(closest[q], items, k, distance, passes);
          for (int r = 0; r < k; ++r) {
            const bool filled = r < static_cast<int>(expected.size());
            EXPECT_EQ(indices(r, q), filled ? expected[r].second : -1) << q << " " << r;
            EXPECT_EQ(distances(r, q), filled ? expected[r].first : kInf) << q << " " << r;
          }
          found += static_cast<int>(expected.size());
        }
      }
    }
    EXPECT_GT(found, 1000);
  }
}

// A long list is read only in the buckets that a query's window of passing orientation bytes
// touches: with one item at every byte, all in one cell at one descriptor, every query byte
// must find exactly the items whose bytes pass, those at the window's edges included.
TEST(InvertedMultiProductQuantizationIndexTest, LongListFindsEveryPassingByte) {
  constexpr int N = 16;
  const Records records = SingleCellRecords(N);
  const Eigen::VectorXf point = testing_util::ClusteredPoints(records.quantizer, 1, 43).col(0);
  // Gives the middle of bin b. The added half keeps the angle away from the bin's edges, where
  // rounding to float could move it into the neighbouring byte.
  const auto byte_centre = [](int b) {
    return static_cast<float>((b + 0.5) / static_cast<double>(kOrientationBinsPerRadian) - M_PI);
  };
  Eigen::MatrixXf descriptors(N, 256), queries(N, 256);
  Eigen::VectorXf orientations(256), query_orientations(256);
  for (int b = 0; b < 256; ++b) {
    // With identical descriptors every distance ties, so the orientation alone decides which items
    // are found.
    descriptors.col(b) = queries.col(b) = point;
    orientations(b) = query_orientations(b) = byte_centre(b);
  }
  const MultiIndexQuantizer<N> quantizer(records.quantizer.words_first_half,
                                         records.quantizer.words_second_half);
  std::vector<std::vector<CloseMultiWord>> closest;
  quantizer.GetClosestWords(queries, 30, &closest, 0.0);
  for (const double min_cosine : {0.87, 0.3, -0.5}) {
    SCOPED_TRACE(::testing::Message() << "min cosine " << min_cosine);
    EngineSettings settings;
    settings.dimensions = N;
    settings.min_cosine = min_cosine;
    // Large enough for all 256 items in one block, so item b has the id first + b.
    settings.block_size = 300;
    const auto index = PqIndex<N>(settings, records);
    Eigen::MatrixXf added = descriptors;
    Eigen::VectorXf added_orientations = orientations;
    const int first = index->AddDescriptors(added, added_orientations);
    std::vector<testing_util::ReferenceItem> items(256);
    for (int b = 0; b < 256; ++b) {
      items[b].id = first + b;
      items[b].word = closest[0][0].word_index;
      items[b].orientation_byte = QuantizeOrientations({orientations(b)})[0];
      // The rest of the test takes item b to have byte b, so it stops here if the conversion
      // disagrees.
      ASSERT_EQ(items[b].orientation_byte, b);
    }
    // One place per item, so a passing item cannot be pushed out by others at the same distance.
    const int k = 256;
    Eigen::MatrixXi indices(k, queries.cols());
    Eigen::MatrixXf distances(k, queries.cols());
    index->GetNNearestNeighbors(queries, query_orientations, k, &indices, &distances);
    int found = 0;
    for (int q = 0; q < queries.cols(); ++q) {
      const Eigen::VectorXf query = queries.col(q);
      const auto distance = [&](const testing_util::ReferenceItem& item) {
        return index->GetDistance(query, item.id);
      };
      const auto passes = [&](const testing_util::ReferenceItem& item) {
        return testing_util::ByteCentreCosine(testing_util::Bin(query_orientations(q)),
                                              item.orientation_byte) > min_cosine;
      };
      const std::vector<std::pair<float, int>> expected =
          testing_util::ReferenceScan(closest[q], items, k, distance, passes);
      for (int r = 0; r < k; ++r) {
        const bool filled = r < static_cast<int>(expected.size());
        ASSERT_EQ(indices(r, q), filled ? expected[r].second : -1) << q << " " << r;
      }
      found += static_cast<int>(expected.size());
    }
    // The narrowest window, cosine 0.87, reaches about 29.5 degrees to each side, which is roughly
    // 42 of the 256 bytes. More than 40 results per query are therefore expected at each
    // threshold.
    EXPECT_GT(found, 256 * 40);
  }
}

TEST(InvertedMultiProductQuantizationIndexTest, QuantizedAddsMatchPlainAddsWithoutCopying) {
  EngineSettings settings;
  settings.min_cosine = 0.87;
  const Records records = testing_util::RandomRecords(16, 5, 31);
  const auto make = [&] {
    return InvertedMultiProductQuantizationIndexInterface<16>(
        MakeOptions(settings, "inverted_multi_index_pq"), records.projection_matrix,
        records.quantizer, records.product_quantizer);
  };
  InvertedMultiProductQuantizationIndexInterface<16> plain = make();
  InvertedMultiProductQuantizationIndexInterface<16> compressed = make();
  Eigen::MatrixXf first = testing_util::ClusteredPoints(records.quantizer, 50, 32);
  Eigen::VectorXf first_orientations = testing_util::RandomOrientations(50, 33);
  plain.AddDescriptors(first, first_orientations);
  // The same matrix can be added twice because the quantised engine leaves its input filled.
  compressed.AddDescriptors(first, first_orientations);

  Eigen::MatrixXf batch = testing_util::ClusteredPoints(records.quantizer, 300, 34);
  const Eigen::VectorXf orientations = testing_util::RandomOrientations(300, 35);
  InvertedMultiProductQuantizationIndexInterface<16>::QuantizedDescriptors quantized;
  // Fills the pair in the form the add below takes: codes in second, cell numbers in first. The
  // pair must then stay alive, since compressed reads its codes in place.
  compressed.QuantizeDescriptors(batch, &quantized.second, &quantized.first);
  const std::vector<uint8_t> orientation_bytes =
      QuantizeOrientations(std::vector<float>(orientations.data(), orientations.data() + 300));
  const int compressed_first = compressed.AddQuantizedDescriptors(quantized, orientation_bytes);
  Eigen::VectorXf plain_orientations = orientations;
  // The plain index encodes the same batch itself. Both have 50 items in block 0, so both give the
  // new batch the first id of the next block, 800.
  EXPECT_EQ(plain.WrapDescriptors(batch, plain_orientations), compressed_first);
  EXPECT_EQ(compressed_first, 800);

  const Eigen::MatrixXf queries = testing_util::ClusteredPoints(records.quantizer, 30, 36);
  const Eigen::VectorXf query_orientations = testing_util::RandomOrientations(30, 37);
  Eigen::MatrixXi plain_indices(4, 30), compressed_indices(4, 30);
  Eigen::MatrixXf plain_distances(4, 30), compressed_distances(4, 30);
  plain.GetNNearestNeighbors(queries, query_orientations, 4, &plain_indices, &plain_distances);
  compressed.GetNNearestNeighbors(queries, query_orientations, 4, &compressed_indices,
                                  &compressed_distances);
  EXPECT_EQ(plain_indices, compressed_indices);
  EXPECT_EQ(plain_distances, compressed_distances);
  // Makes sure that items of the second batch are among the results; otherwise the equality above
  // would say nothing about the borrowed codes.
  EXPECT_GT((plain_indices.array() >= 800).count(), 0);

  // The index reads the caller's codes: a change shows at once.
  const float before = compressed.GetDistance(queries.col(0), 805);
  EXPECT_EQ(before, plain.GetDistance(queries.col(0), 805));
  // Adding 8 modulo 16 gives a different code that is still in range, such as 3 to 11 or 12 to 4.
  // Column 5 of the batch is the item with id 805.
  quantized.second(0, 5) = static_cast<uint8_t>((quantized.second(0, 5) + 8) % 16);
  EXPECT_NE(compressed.GetDistance(queries.col(0), 805), before);
  compressed.Clear();
  Eigen::MatrixXf again = first;
  EXPECT_EQ(compressed.AddDescriptors(again, first_orientations), 0);
  // Cleared, it searches its new items only, as an index that never held the borrowed ones.
  InvertedMultiProductQuantizationIndexInterface<16> fresh = make();
  fresh.AddDescriptors(first, first_orientations);
  fresh.GetNNearestNeighbors(queries, query_orientations, 4, &plain_indices, &plain_distances);
  compressed.GetNNearestNeighbors(queries, query_orientations, 4, &compressed_indices,
                                  &compressed_distances);
  EXPECT_EQ(plain_indices, compressed_indices);
  EXPECT_EQ(plain_distances, compressed_distances);
  // Ids from 800 on belonged to the borrowed batch, so none may appear after Clear.
  EXPECT_TRUE((compressed_indices.array() < 800).all());
}

TEST(InvertedMultiProductQuantizationIndexDeathTest, CompressedWordsOutsideTheCells) {
  EngineSettings settings;
  const Records records = testing_util::RandomRecords(16, 3, 1);  // 9 cells
  const auto index = PqIndex<16>(settings, records);
  // Three words per half give cells 0 to 8. Cell 2 is valid and 9 is the first number beyond them,
  // so the check has to look at every entry and reject the upper limit itself.
  const InvertedMultiProductQuantizationIndexInterface<16>::QuantizedDescriptors quantized{
      {2, 9}, ByteMatrix::Zero(16, 2)};
  const std::vector<uint8_t> orientation_bytes = {0, 0};
  EXPECT_DEATH(index->AddQuantizedDescriptors(quantized, orientation_bytes), "word_indices");
}

TEST(InvertedMultiProductQuantizationIndexDeathTest, RecordsMustBelongTogether) {
  EngineSettings settings;
  const loop_closure::LoopDetectorInitOptions options =
      MakeOptions(settings, "inverted_multi_index_pq");
  Records records = testing_util::RandomRecords(16, 2, 1);
  // Constructing the temporary is the whole test, since the records are checked in the
  // constructors.
  const auto build = [&](const Records& r) {
    InvertedMultiProductQuantizationIndexInterface<16>(options, r.projection_matrix, r.quantizer,
                                                       r.product_quantizer);
  };
  Records broken = records;
  broken.quantizer.projection_matrix_id = testing_util::Id(7);
  EXPECT_DEATH(build(broken),
               "quantizer_.projection_matrix_id == projection_matrix.id \\(" +
                   testing_util::Id(7).ToString() + " vs. " + testing_util::Id(1).ToString() +
                   "\\) This quantizer was learned with a different projection matrix than the "
                   "one provided\\.");
  // Starts again from the good records, so each case has a single wrong field. The base class
  // checks first, and a leftover wrong projection id would stop the constructor before the
  // intended check.
  broken = records;
  broken.product_quantizer.inverted_multi_index_quantizer_id = testing_util::Id(8);
  EXPECT_DEATH(build(broken), testing_util::Id(8).ToString() + " vs. " +
                                  testing_util::Id(2).ToString() +
                                  "\\) This product quantizer belongs to a different");
  broken = records;
  broken.product_quantizer.number_of_components = 5;
  EXPECT_DEATH(build(broken), "number_of_components == kNumSubSpaceComponents");
}

}  // namespace
}  // namespace localization
