/*
 * Exercises the kd-tree descriptor index through its public calls. Most tests build options from
 * EngineSettings and a projection matrix with matching rows, hand over descriptors as columns,
 * then query into matrices the caller has sized to k rows by one column per query. Returned
 * distances are squared, while the radius in the settings is not. Added blocks wait in a queue
 * until the first query merges them, so the order of adding, changing and querying matters.
 * Separate tests compare the table projection with the matrix product, bit for bit where the order
 * of additions is fixed, and pin down the orientation bins the filter relies on.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"
#include "testing/latch.h"

namespace localization {
namespace {

using testing_util::BruteForce;
using testing_util::EngineSettings;
using testing_util::kInf;
using testing_util::MakeOptions;
using ::testing::Latch;

// Width in radians of one of the 256 orientation bins, about 1.41 degrees. Tests build angles as
// multiples of it to land in a chosen bin.
constexpr float kBin = static_cast<float>(2.0 * M_PI / 256);

loop_closure::ProjectionMatrixData Projection(int rows, uint32_t seed = 1) {
  return testing_util::RandomRecords(rows, 4, seed).projection_matrix;
}

// One search set-up: k may exceed size, and max_radius is a plain distance that the test squares
// before comparing.
struct KnnCase {
  int dimensions;
  int size;
  int k;
  double max_radius;
};

TEST(KDTreeIndexTest, ExactSearchEqualsBruteForceAndApproximateStaysInBound) {
  // The cases include a single stored point, fewer points than neighbours asked for (6 points, k
  // 9, so at least three ranks stay unfilled), and radii of 0.9 and 1.2 that can cut the result
  // short.
  const KnnCase cases[] = {{10, 1, 1, 100.0}, {10, 500, 8, 100.0},  {16, 700, 5, 100.0},
                           {16, 6, 9, 100.0}, {10, 400, 12, 0.9},   {16, 300, 6, 1.2}};
  for (const KnnCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N " << c.dimensions << " size " << c.size << " k "
                                      << c.k << " radius " << c.max_radius);
    const testing_util::Records records = testing_util::RandomRecords(c.dimensions, 8, 3);
    Eigen::MatrixXf data = testing_util::ClusteredPoints(records.quantizer, c.size, 5, 0.3f);
    Eigen::VectorXf orientations = testing_util::RandomOrientations(c.size, 6);
    const Eigen::MatrixXf queries = testing_util::ClusteredPoints(records.quantizer, 60, 7, 0.3f);
    const Eigen::VectorXf query_orientations = Eigen::VectorXf::Zero(60);
    Eigen::MatrixXi expected_indices;
    Eigen::MatrixXf expected_distances;
    BruteForce(data, queries, c.k, &expected_indices, &expected_distances);

    // 0.0 demands the exact answer; 2.0 allows a returned distance up to three times the true one.
    for (const double epsilon : {0.0, 2.0}) {
      EngineSettings settings;
      settings.dimensions = c.dimensions;
      settings.epsilon = epsilon;
      settings.max_radius = c.max_radius;
      KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"),
                                 Projection(c.dimensions));
      // The index gets copies, so both epsilon rounds start from the same points whatever the
      // index does with its arguments.
      Eigen::MatrixXf copy = data;
      Eigen::VectorXf copy_orientations = orientations;
      index.AddDescriptors(copy, copy_orientations);
      Eigen::MatrixXi indices(c.k, 60);
      Eigen::MatrixXf distances(c.k, 60);
      index.GetNNearestNeighbors(queries, query_orientations, c.k, &indices, &distances);
      const float squared_radius = static_cast<float>(c.max_radius * c.max_radius);
      for (int q = 0; q < 60; ++q) {
        for (int r = 0; r < c.k; ++r) {
          // BruteForce is given no radius, so ranks beyond it are turned into +infinity here. With
          // radius 0.9 the limit is 0.81: a true squared distance of 0.85 is expected as an empty
          // slot.
          const float truth =
              expected_distances(r, q) <= squared_radius ? expected_distances(r, q) : kInf;
          if (std::isinf(truth)) {
            // Unfilled slots of the unfiltered search: +infinity with index 0.
            if (epsilon == 0.0) {
              EXPECT_EQ(distances(r, q), kInf);
              EXPECT_EQ(indices(r, q), 0);
            }
            continue;
          }
          if (epsilon == 0.0) {
            EXPECT_EQ(distances(r, q), truth);
            // Ids agree up to equal distances.
            EXPECT_FLOAT_EQ(index.GetDistance(queries.col(q), indices(r, q)), truth);
            // An id is compared only when its distance differs from both neighbouring ranks, since
            // tied points may come back in either order. The last rank is left out because a tie
            // with the point just after it, rank k, would not be visible in the expected results.
            if (r + 1 < c.k && expected_distances(r + 1, q) != truth &&
                (r == 0 || expected_distances(r - 1, q) != truth)) {
              EXPECT_EQ(indices(r, q), expected_indices(r, q));
            }
          } else if (std::isfinite(distances(r, q))) {
            // Distances are squared, so the factor 1 + 2 becomes 9; the small extra term absorbs
            // float rounding. Slots at +infinity are not judged, because an approximate search may
            // pass over a subtree holding points inside the radius and leave a rank empty.
            EXPECT_LE(distances(r, q), 9.0f * truth * (1.0f + 1e-5f));
            EXPECT_LE(distances(r, q), squared_radius);
          }
        }
      }
    }
  }
}

// Guards against comparing the unsquared radius with squared distances. Radius 2 means a limit of
// 4, so 3.61 and 4.0 are kept and 4.41 is dropped; with a limit of 2 nothing would be found.
TEST(KDTreeIndexTest, MaxRadiusIsADistance) {
  EngineSettings settings;
  settings.dimensions = 10;
  settings.max_radius = 2.0;
  KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"), Projection(10));
  Eigen::MatrixXf data = Eigen::MatrixXf::Zero(10, 3);
  data(0, 0) = 1.9f;  // squared 3.61: inside a radius of 2
  data(0, 1) = 2.0f;  // exactly at it
  data(0, 2) = 2.1f;
  Eigen::VectorXf orientations = Eigen::VectorXf::Zero(3);
  index.AddDescriptors(data, orientations);
  Eigen::MatrixXi indices(3, 1);
  Eigen::MatrixXf distances(3, 1);
  index.GetNNearestNeighbors(Eigen::MatrixXf::Zero(10, 1), Eigen::VectorXf::Zero(1), 3, &indices,
                             &distances);
  EXPECT_EQ(indices(0, 0), 0);
  EXPECT_FLOAT_EQ(distances(0, 0), 1.9f * 1.9f);
  // The point exactly on the radius counts as inside, so the comparison with the limit must stay
  // inclusive.
  EXPECT_EQ(indices(1, 0), 1);
  EXPECT_FLOAT_EQ(distances(1, 0), 4.0f);
  EXPECT_EQ(distances(2, 0), kInf);
}

// Ids follow the order of adding across both kinds of block: the added one takes 0 to 2, the
// wrapped one 3 to 7. Each call returns the id of its block's first column.
TEST(KDTreeIndexTest, AddsQueueUntilTheFirstQueryRefreshesOnce) {
  EngineSettings settings;
  settings.dimensions = 10;
  KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"), Projection(10));
  Eigen::MatrixXf three = Eigen::MatrixXf::Random(10, 3);
  Eigen::VectorXf three_orientations = Eigen::VectorXf::Zero(3);
  const Eigen::MatrixXf wrapped_original = Eigen::MatrixXf::Random(10, 5);
  Eigen::MatrixXf wrapped = wrapped_original;
  const Eigen::VectorXf wrapped_orientations = Eigen::VectorXf::Zero(5);
  EXPECT_EQ(index.AddDescriptors(three, three_orientations), 0);
  EXPECT_EQ(index.WrapDescriptors(wrapped, wrapped_orientations), 3);

  // Until the refresh the wrapped matrix is read: a change shows in the first query.
  wrapped.col(4).setConstant(7.0f);
  Eigen::MatrixXi indices(1, 1);
  Eigen::MatrixXf distances(1, 1);
  // Random fills its matrices with values from -1 to 1, so a column of sevens has only one
  // possible nearest neighbour.
  const Eigen::MatrixXf query = Eigen::MatrixXf::Constant(10, 1, 7.0f);
  index.GetNNearestNeighbors(query, Eigen::VectorXf::Zero(1), 1, &indices, &distances);
  // Column 4 of the wrapped block follows three earlier columns: 3 + 4 = 7. The zero distance
  // shows that the value written after wrapping is the one that was indexed.
  EXPECT_EQ(indices(0, 0), 7);
  EXPECT_EQ(distances(0, 0), 0.0f);

  // After it the index holds its own copy of all 8 columns and refreshes no more.
  wrapped = wrapped_original;
  // The caller's matrix no longer holds the sevens, so a distance of 0 can only come from the
  // index's own copy.
  index.GetNNearestNeighbors(query, Eigen::VectorXf::Zero(1), 1, &indices, &distances);
  EXPECT_EQ(indices(0, 0), 7);
  EXPECT_EQ(distances(0, 0), 0.0f);
  EXPECT_EQ(index.GetDistance(three.col(0), 0), 0.0f);
  // Id 5 is column 2 of the wrapped block, 5 - 3.
  EXPECT_FLOAT_EQ(index.GetDistance(wrapped_original.col(2), 5), 0.0f);

  index.Clear();
  // Querying an emptied index is allowed and must overwrite the earlier results. Here the index is
  // -1, unlike the 0 in the unfilled slots of an unfiltered search over stored points.
  index.GetNNearestNeighbors(query, Eigen::VectorXf::Zero(1), 1, &indices, &distances);
  EXPECT_EQ(indices(0, 0), -1);
  EXPECT_EQ(distances(0, 0), kInf);
  // Numbering starts again at 0 after Clear, so ids obtained earlier must not be used any more.
  EXPECT_EQ(index.AddDescriptors(three, three_orientations), 0);
}

// The orientation filter drops neighbours after ranking by distance would have placed them, and
// the survivors must move up without gaps or reordering.
TEST(KDTreeIndexTest, OrientationFilterKeepsOrderAndClosesUp) {
  EngineSettings settings;
  settings.dimensions = 10;
  settings.min_cosine = 0.87;
  KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"), Projection(10));
  // Column i at distance i from the query; orientation bins 0, 22, 21, 22, 0 from the query's.
  Eigen::MatrixXf data = Eigen::MatrixXf::Zero(10, 5);
  for (int i = 0; i < 5; ++i) data(0, i) = static_cast<float>(i);
  // A little way into the bin rather than on its edge, so that rounding in the sums below cannot
  // push an angle into the next bin.
  const float query_angle = 0.3f * kBin;  // inside bin 128
  // Turns of 21 bins (29.5 degrees, cosine 0.8701) pass the 0.87 limit and turns of 22 bins (30.9
  // degrees, cosine 0.8578) fail, in both directions. Columns 0, 2 and 4 therefore remain.
  const int offsets[5] = {0, 22, 21, -22, -21};
  Eigen::VectorXf orientations(5);
  for (int i = 0; i < 5; ++i) orientations(i) = query_angle + offsets[i] * kBin;
  index.AddDescriptors(data, orientations);
  Eigen::MatrixXi indices(5, 1);
  Eigen::MatrixXf distances(5, 1);
  Eigen::VectorXf query_orientation(1);
  query_orientation << query_angle;
  index.GetNNearestNeighbors(Eigen::MatrixXf::Zero(10, 1), query_orientation, 5, &indices,
                             &distances);
  const Eigen::Vector3i kept(0, 2, 4);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(indices(r, 0), kept(r));
    // Column i lies at distance i, so the kept squared distances are 0, 4 and 16.
    EXPECT_EQ(distances(r, 0), static_cast<float>(kept(r) * kept(r)));
  }
  // Slots freed by the filter are marked with -1 as well as +infinity, so a caller can tell them
  // from a real match with descriptor 0.
  for (int r = 3; r < 5; ++r) {
    EXPECT_EQ(indices(r, 0), -1);
    EXPECT_EQ(distances(r, 0), kInf);
  }
}

TEST(KDTreeIndexTest, OrientationCosineTableWrapsAndStaysInside) {
  // These two bin offsets straddle 0.87, the limit used by the filter tests; a change in bin count
  // or rounding would show here first.
  EXPECT_GT(OrientationCosine(0.0f, 21 * kBin), 0.87f);
  EXPECT_LT(OrientationCosine(0.0f, 22 * kBin), 0.87f);
  const float pi = static_cast<float>(M_PI);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // pi wraps to bin 0, the neighbour of bin 255.
  EXPECT_EQ(OrientationBin(pi), 0);
  // Bins start at -pi, which puts angle 0 at the start of bin 128.
  EXPECT_EQ(OrientationBin(-pi), 0);
  EXPECT_EQ(OrientationBin(std::nextafter(pi, 0.0f)), 255);
  // Going 2.5 bins past pi comes out 2.5 bins above -pi, inside bin 2.
  EXPECT_EQ(OrientationBin(pi + 2.5f * kBin), 2);
  EXPECT_EQ(OrientationBin(-pi - 0.1f), OrientationBin(pi - 0.1f));
  // The bin must be a valid one of the 256 for any float at all, including NaN, the infinities and
  // values far too large to wrap precisely.
  for (const float angle : {nan, kInf, -kInf, 1e30f, -1e30f, 100.0f}) {
    const int bin = OrientationBin(angle);
    EXPECT_GE(bin, 0);
    EXPECT_LT(bin, 256);
  }
  // NaN is treated like -pi, that is, as bin 0.
  EXPECT_EQ(OrientationCosine(nan, -pi), OrientationCosine(-pi, -pi));
  // Bins 0 and 255 are one step apart across the seam, so the cosine is about 0.9997.
  EXPECT_NEAR(OrientationCosine(pi, std::nextafter(pi, 0.0f)), std::cos(kBin), 1e-5);
}

// The search runs the other way round here: each listed descriptor goes to its nearest query, and
// a query keeps at most its one best descriptor, even when k is 2.
TEST(KDTreeIndexTest, SubsetSearchAssignsEachListedDescriptorToItsNearestQuery) {
  EngineSettings settings;
  settings.dimensions = 10;
  settings.min_cosine = 0.87;
  KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"), Projection(10));
  // Stored: 0 and 1 at 0.5 from query 0 (equal), 2 at 0.2 from query 1 but turned 45 degrees,
  // 3 at 0.4 from query 1, 4 at distance 3.1 from every query, 5 unlisted on query 0.
  Eigen::MatrixXf data = Eigen::MatrixXf::Zero(10, 6);
  data(0, 0) = 0.5f;
  data(1, 1) = 0.5f;
  data.col(2).setConstant(0.0f);
  data(2, 2) = 10.2f;
  data(2, 3) = 10.4f;
  data(3, 4) = -3.1f;
  Eigen::VectorXf orientations = Eigen::VectorXf::Zero(6);
  // The cosine of 45 degrees is 0.707, below 0.87, so descriptor 2 is rejected although it is the
  // closest to query 1.
  orientations(2) = static_cast<float>(M_PI / 4);
  index.AddDescriptors(data, orientations);
  Eigen::MatrixXf queries = Eigen::MatrixXf::Zero(10, 3);
  queries(2, 1) = 10.0f;
  queries(4, 2) = 50.0f;
  const Eigen::VectorXf query_orientations = Eigen::VectorXf::Zero(3);
  Eigen::MatrixXi indices(2, 3);
  Eigen::MatrixXf distances(2, 3);
  // Descriptor 5 lies exactly on query 0 and would win with distance 0 if unlisted descriptors
  // were considered. Listing 1 before 0 makes the tie depend on list order rather than on the id.
  index.GetNNearestNeighborsInSubset(queries, query_orientations, 2, {1, 0, 2, 3, 4}, &indices,
                                     &distances);
  EXPECT_EQ(indices(0, 0), 1);  // first listed wins the tie
  EXPECT_FLOAT_EQ(distances(0, 0), 0.25f);
  EXPECT_EQ(indices(0, 1), 3);  // 2 fails the orientation test
  // 10.4 - 10 is not exactly 0.4 in float, hence the tolerance around 0.16.
  EXPECT_NEAR(distances(0, 1), 0.16f, 1e-6);
  EXPECT_EQ(indices(0, 2), -1);
  EXPECT_EQ(distances(0, 2), kInf);
  // Query 0 has two listed descriptors at equal distance, yet its second row stays empty too.
  for (int q = 0; q < 3; ++q) {
    EXPECT_EQ(indices(1, q), -1);
    EXPECT_EQ(distances(1, q), kInf);
  }
  // With nothing listed, the results of the previous call must still be replaced by empty slots.
  index.GetNNearestNeighborsInSubset(queries, query_orientations, 2, {}, &indices, &distances);
  EXPECT_TRUE((indices.array() == -1).all());
  EXPECT_TRUE((distances.array() == kInf).all());
}

// The table path at both widths fixed at compile time (10, 16) and at one it is not (12).
TEST(KDTreeIndexTest, TableProjectionEqualsMatrixProjection) {
  for (const int n : {10, 12, 16}) {
    SCOPED_TRACE(::testing::Message() << "N " << n);
    EngineSettings settings;
    settings.dimensions = n;
    const loop_closure::ProjectionMatrixData projection = Projection(n, 9);
    KDTreeIndexInterface with_table(MakeOptions(settings, "kd_tree"), projection);
    // This option leaves the index without a table, so it projects by the matrix itself and serves
    // as the reference.
    KDTreeIndexInterface with_matrix(MakeOptions(settings, "kd_tree", "ocvfreak"), projection);
    const ProjectionLut& lut = with_table.GetProjectionLut();
    ASSERT_EQ(lut.dimensions, n);
    EXPECT_TRUE(with_matrix.GetProjectionLut().empty());
    for (int d : {0, n - 1}) {
      for (int b : {0, 37, 63}) {
        // Byte value 0 has no set bits and adds nothing; 255 adds all eight columns of its byte,
        // for example columns 296 to 303 for byte 37.
        EXPECT_EQ(lut.at(d, 0, b), 0.0f);
        EXPECT_NEAR(lut.at(d, 255, b),
                    projection.projection_matrix.block(d, 8 * b, 1, 8).sum(), 1e-6);
      }
    }
    // Every entry to the bit: the set bits' columns summed from the lowest bit up.
    int differing = 0;
    // Differences are counted so that a wrong table gives one failure instead of up to 262,144 for
    // 16 dimensions.
    for (int b = 0; b < 64; ++b) {
      for (int v = 0; v < 256; ++v) {
        for (int d = 0; d < n; ++d) {
          float sum = 0.0f;
          for (int k = 0; k < 8; ++k) {
            if ((v >> k) & 1) sum += projection.projection_matrix(d, 8 * b + k);
          }
          // Entries are ordered by byte position, then byte value, then dimension. With n = 10,
          // byte 1, value 2 and dimension 3 sit at (256 + 2) * 10 + 3 = 2583 and must equal matrix
          // column 9, as only bit 1 is set.
          differing += std::memcmp(&sum, &lut.entries[(256 * b + v) * n + d], sizeof(sum)) != 0;
        }
      }
    }
    EXPECT_EQ(differing, 0);
    // More than the kernels' chunks of descriptors, not a multiple of their blocks.
    constexpr int kCount = 131;
    engine_data::BinaryFeatureStore store(64, kCount);
    store.Resize(kCount);
    std::mt19937 rng(4);
    for (int i = 0; i < kCount; ++i) {
      for (int b = 0; b < 64; ++b) store.GetDescriptor(i)[b] = static_cast<uint8_t>(rng());
    }
    // The two extremes are fixed by hand: no bits set, which must project to exactly zero, and all
    // bits set, which reads entry 255 at every byte position.
    std::memset(store.GetDescriptor(0), 0, 64);
    std::memset(store.GetDescriptor(1), 0xff, 64);
    Eigen::MatrixXf by_table;
    Eigen::MatrixXf by_matrix;
    with_table.ProjectDescriptors(store, &by_table);
    with_matrix.ProjectDescriptors(store, &by_matrix);
    ASSERT_EQ(by_table.rows(), n);
    ASSERT_EQ(by_table.cols(), kCount);
    // The two paths add the same terms in different orders, so they agree only up to rounding.
    EXPECT_TRUE(by_table.isApprox(by_matrix, 1e-5f))
        << (by_table - by_matrix).cwiseAbs().maxCoeff();
    EXPECT_TRUE(by_table.col(0).isZero());
    // Bit for bit the sum over the byte positions in order, which the mapping and the
    // relocalisation have always seen, by every kernel this processor runs.
    using internal::ProjectionKernel;
    std::vector<engine_data::FeatureDescriptorConstRef> refs;
    for (int i = 0; i < kCount; ++i) refs.emplace_back(store.GetDescriptor(i), 64);
    const std::pair<ProjectionKernel, const char*> kernels[] = {
        {ProjectionKernel::kPortable, "portable"},
        {ProjectionKernel::kAvx2, "AVX2"},
        {ProjectionKernel::kAvx512, "AVX-512"}};
    for (const auto& [kernel, name] : kernels) {
      // The comparison relies on the enumerators being ordered from the least to the most
      // demanding kernel. Running one above the best would execute instructions this processor
      // lacks.
      if (kernel > internal::BestProjectionKernel()) {
        std::printf("projection kernel %s: not run by this processor\n", name);
        continue;
      }
      SCOPED_TRACE(name);
      Eigen::MatrixXf by_kernel(n, kCount);
      internal::ProjectByTableWith(kernel, lut, refs, &by_kernel);
      for (int i = 0; i < kCount; ++i) {
        for (int d = 0; d < n; ++d) {
          float sum = 0.0f;
          // Keep this loop in byte order: float addition depends on order, and the comparison
          // below allows no tolerance.
          for (int b = 0; b < 64; ++b) sum += lut.at(d, store.GetDescriptor(i)[b], b);
          ASSERT_EQ(by_kernel(d, i), sum) << "descriptor " << i << " dimension " << d;
        }
      }
      // Ties the public ProjectDescriptors call to the kernel chosen for this processor.
      if (kernel == internal::BestProjectionKernel()) {
        EXPECT_EQ(by_kernel, by_table);
      }
    }
    Eigen::MatrixXf direct;
    loop_closure::ProjectDescriptors(store, projection.projection_matrix, n, &direct);
    EXPECT_EQ(by_matrix, direct);
    // An empty list gives N x 0.
    with_table.ProjectDescriptors(std::vector<engine_data::FeatureDescriptorConstRef>(),
                                  &by_table);
    // by_table still held 131 columns, so an empty list has to shrink it, not leave it alone.
    EXPECT_EQ(by_table.rows(), n);
    EXPECT_EQ(by_table.cols(), 0);
  }
}

TEST(KDTreeIndexDeathTest, ConstructionAndPreallocationMessages) {
  EngineSettings settings;
  // The default settings ask for 16 dimensions, so a matrix with 10 rows must be refused at
  // construction.
  EXPECT_DEATH(KDTreeIndexInterface(MakeOptions(settings, "kd_tree"), Projection(10)),
               "Projection matrix has 10 rows, but target dimension of 16 requested\\.");
  KDTreeIndexInterface index(MakeOptions(settings, "kd_tree"), Projection(16));
  // Only one output has the wrong number of rows at a time, so each death shows its own check:
  // first indices with 2 rows for 3 neighbours, then distances.
  Eigen::MatrixXi indices(2, 1);
  Eigen::MatrixXf distances(3, 1);
  const Eigen::MatrixXf query = Eigen::MatrixXf::Zero(16, 1);
  const Eigen::VectorXf orientation = Eigen::VectorXf::Zero(1);
  EXPECT_DEATH(index.GetNNearestNeighbors(query, orientation, 3, &indices, &distances),
               "indices->rows\\(\\) == num_neighbors The indices parameter must be "
               "pre-allocated to hold all results\\.");
  indices.resize(3, 1);
  distances.resize(2, 1);
  EXPECT_DEATH(index.GetNNearestNeighbors(query, orientation, 3, &indices, &distances),
               "distances->rows\\(\\) == num_neighbors The distances parameter must be "
               "pre-allocated to hold all results\\.");
  Eigen::MatrixXf wrong_rows = Eigen::MatrixXf::Zero(10, 2);
  Eigen::VectorXf two = Eigen::VectorXf::Zero(2);
  Eigen::MatrixXf stored = Eigen::MatrixXf::Zero(16, 2);
  index.AddDescriptors(stored, two);
  // With two stored columns the valid ids are 0 and 1, so 2 is the first one out of range.
  EXPECT_DEATH(index.GetDistance(query.col(0), 2), "database_descriptor_index < data.cols\\(\\)");
  indices.resize(1, 1);
  distances.resize(1, 1);
  // The list starts with a valid id, so the bound has to be checked for every entry and not just
  // the first.
  EXPECT_DEATH(index.GetNNearestNeighborsInSubset(query, orientation, 1, {1, 2}, &indices,
                                                  &distances),
               "database_index < data.cols\\(\\)");
  EXPECT_DEATH(index.AddDescriptors(wrong_rows, two),
               "descriptors.rows\\(\\) == options_.matching_engine_options."
               "projected_descriptor_dimensions\\(\\)");
}

// Several threads make the first query after an add, so they compete to merge the queued block;
// results must match the single-threaded run exactly.
TEST(KDTreeIndexTest, ConcurrentQueriesAfterAnAddMatchASingleThreadedRun) {
  EngineSettings settings;
  settings.min_cosine = 0.87;
  const testing_util::Records records = testing_util::RandomRecords(16, 8, 11);
  const Eigen::MatrixXf data = testing_util::ClusteredPoints(records.quantizer, 2000, 12, 0.3f);
  const Eigen::VectorXf orientations = testing_util::RandomOrientations(2000, 13);
  const Eigen::MatrixXf queries = testing_util::ClusteredPoints(records.quantizer, 50, 14, 0.3f);
  const Eigen::VectorXf query_orientations = testing_util::RandomOrientations(50, 15);
  const int k = 5;

  KDTreeIndexInterface single(MakeOptions(settings, "kd_tree"), records.projection_matrix);
  // The wrapped matrices are read until the first query has merged them, so they must stay alive
  // and unchanged until then.
  single.WrapDescriptors(data, orientations);
  Eigen::MatrixXi expected_indices(k, 50);
  Eigen::MatrixXf expected_distances(k, 50);
  single.GetNNearestNeighbors(queries, query_orientations, k, &expected_indices,
                              &expected_distances);

  KDTreeIndexInterface shared(MakeOptions(settings, "kd_tree"), records.projection_matrix);
  shared.WrapDescriptors(data, orientations);
  constexpr int kThreads = 6;
  // Holds the threads back until all six are ready; otherwise the first might finish the merge
  // before the others begin.
  Latch start(kThreads);
  // Each thread writes only to its own matrices, sized beforehand because the query requires k
  // rows.
  std::vector<Eigen::MatrixXi> indices(kThreads, Eigen::MatrixXi(k, 50));
  std::vector<Eigen::MatrixXf> distances(kThreads, Eigen::MatrixXf(k, 50));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop keeps changing it while threads run; the rest is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      shared.GetNNearestNeighbors(queries, query_orientations, k, &indices[t], &distances[t]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(indices[t], expected_indices);
    EXPECT_EQ(distances[t], expected_distances);
  }
  // One refresh merged the single wrapped block: a second one would have appended it again.
  EXPECT_EQ(shared.SizeInBytes(), single.SizeInBytes());
}

}  // namespace
}  // namespace localization
