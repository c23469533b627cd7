/*
 * Tests how the localization backend turns nearest neighbours into structure matches. A scripted
 * index takes the place of the real one, so each test decides which descriptors come back and at
 * what distance. The fixture fills a small database, and the tests then check the radius limit,
 * the merging of neighbours per landmark, the time window around the query, removed landmarks and
 * queries limited to given keyframes. Descriptor numbers follow from the order in which the
 * fixture adds its images, so changing that order changes the expected values.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_util::Id;
using testing_util::MakeImage;
using Pose = geometry_toolbox::TypedTransformation<double>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// An index that numbers added descriptors and answers every query column with a scripted list
// of (descriptor, distance) rows.
class ScriptedIndex : public IndexInterface {
 public:
  ScriptedIndex(const loop_closure::LoopDetectorInitOptions& options,
                const loop_closure::ProjectionMatrixData& matrix)
      : IndexInterface(options, matrix) {}
  void Clear() override { size_ = 0; }
  // Numbers columns consecutively and returns the first number of the block. An image with two
  // columns added when size_ is 2 gets 2 and 3, and the next block starts at 4.
  int AddDescriptors(Eigen::MatrixXf& d, Eigen::VectorXf&) override {
    const int first = size_;
    size_ += static_cast<int>(d.cols());
    return first;
  }
  // Shares the counter with AddDescriptors, so the numbering does not depend on which of the two
  // the backend calls.
  int WrapDescriptors(const Eigen::MatrixXf& d, const Eigen::VectorXf&) override {
    const int first = size_;
    size_ += static_cast<int>(d.cols());
    return first;
  }
  float GetDistance(const Eigen::VectorXf&, int) override { return 0.0f; }
  // Ignores the query values and gives every column the same rows, cut off at k. Places beyond the
  // script hold -1 and infinity, the marks for no neighbour.
  void GetNNearestNeighbors(const Eigen::MatrixXf& q, const Eigen::VectorXf&, int k,
                            Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) override {
    indices->setConstant(k, q.cols(), -1);
    distances->setConstant(k, q.cols(), kInf);
    for (Eigen::Index c = 0; c < q.cols(); ++c) {
      for (int r = 0; r < k && r < static_cast<int>(rows.size()); ++r) {
        (*indices)(r, c) = rows[r].first;
        (*distances)(r, c) = rows[r].second;
      }
    }
  }
  // Records the subset but does not filter the answer by it, so a test has to check last_subset to
  // see what was asked for.
  void GetNNearestNeighborsInSubset(const Eigen::MatrixXf& q, const Eigen::VectorXf& o, int k,
                                    const std::vector<int>& subset, Eigen::MatrixXi* indices,
                                    Eigen::MatrixXf* distances) override {
    last_subset = subset;
    GetNNearestNeighbors(q, o, k, indices, distances);
  }

  // The script: (descriptor, squared distance) pairs, passed on in this order without sorting.
  std::vector<std::pair<int, float>> rows;
  std::vector<int> last_subset;

 private:
  int size_ = 0;
};

// Derives from the backend to reach its options and its index.
class TestBackend : public LocalizationBackend {
 public:
  // Call it after Init, which sets the options used here, and before any image is added, since the
  // new index starts numbering at 0. The backend owns the index; the returned pointer is only for
  // scripting it.
  ScriptedIndex* UseScriptedIndex(const loop_closure::ProjectionMatrixData& matrix) {
    auto index = std::make_unique<ScriptedIndex>(*options_, matrix);
    ScriptedIndex* raw = index.get();
    index_interface_ = std::move(index);
    return raw;
  }
};

const generic::UniqueId kDataset = Id(900);
constexpr double kRadius = 2.0;  // squared: 4
constexpr double kWindow = 1.0;

// Queries are at 10 s in kDataset with a 1 s window. Keyframes 0..3 (ids 1..4) at 12, 11, 10.5
// and 9.5 s of kDataset, keyframe 4 (id 5) at 10 s without a dataset. Landmark indices (ids):
// 0 (100), 1 (101), 2 (102), 3 (104), 4 (103). Descriptors: 0 lm 0 (kf 0), 1 lm 1 (kf 1),
// 2 lm 2 and 3 lm 3 (kf 2), 4 lm 4 (kf 3), 5 lm 4 (kf 4).
class LocalizationBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(
        testing_util::BackendOptions("kd_tree", 16, kRadius, 4, kWindow));
    records_ = testing_util::RandomRecords(16, 4, 3);
    provider_ = testing_util::MakeProvider(*options_, records_);
    ASSERT_TRUE(backend_.Init(*options_, *provider_));
    index_ = backend_.UseScriptedIndex(records_.projection_matrix);
    const double times[] = {12.0, 11.0, 10.5, 9.5};
    for (int k = 0; k < 4; ++k) {
      std::vector<generic::UniqueId> landmarks = {Id(100 + k)};
      // Landmark 104 comes in with keyframe 2, before keyframe 3 brings 103. That is why 104 has
      // index 3 and 103 has index 4.
      if (k == 2) landmarks.push_back(Id(104));
      LandmarkPositions positions;
      for (const auto& id : landmarks) positions.emplace_back(id, Eigen::Vector3d::Zero());
      backend_.AddProjectedImageWithLandmarks(
          MakeImage(Id(k + 1), Eigen::MatrixXf::Zero(16, landmarks.size()), landmarks, times[k],
                    kDataset),
          Pose(), positions);
    }
    // Landmark 103 is already known from keyframe 3 and keeps index 4. This second image gives it
    // another descriptor, 5, and an observer that has no dataset.
    LandmarkPositions lm3 = {{Id(103), Eigen::Vector3d::Zero()}};
    backend_.AddProjectedImageWithLandmarks(
        MakeImage(Id(5), Eigen::MatrixXf::Zero(16, 1), {Id(103)}, 10.0), Pose(), lm3);
    backend_.Data().CheckConsistency();
  }

  // Runs one query column, belonging to keypoint 7, against the given rows. The rows must be set
  // before the call because the index reads them during the search.
  map_transport::StructureMatches Query(const std::vector<std::pair<int, float>>& rows) {
    index_->rows = rows;
    map_transport::StructureMatches matches;
    backend_.GetStructureMatches(MakeImage(Id(50), Eigen::MatrixXf::Zero(16, 1), {}, 10.0,
                                           kDataset, {7}),
                                 &matches);
    return matches;
  }

  std::unique_ptr<loop_closure::LoopDetectorInitOptions> options_;
  testing_util::Records records_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  TestBackend backend_;
  // Points into backend_, which owns the index.
  ScriptedIndex* index_ = nullptr;
};

TEST_F(LocalizationBackendTest, NeighboursToStructureMatches) {
  const float r2 = static_cast<float>(kRadius * kRadius);
  // The smallest float above 4, so the cases test the limit itself: 4 is kept and the very next
  // value is not.
  const float beyond = std::nextafter(r2, kInf);
  struct Expected {
    int landmark;
    // Row of the winning neighbour in the script. The expected descriptor and distance are looked
    // up from that row.
    int rank;
    std::vector<int32_t> keyframes;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<int, float>> rows;
    std::vector<Expected> expected;
  };
  // Matches are expected in order of landmark index, not distance. In the fifth case descriptors 5
  // and 4 both belong to landmark 4, so rank 0 wins over rank 2, and landmark 1 keeps rank 1.
  // Keyframe 3 at 9.5 s is too close in time, which leaves keyframe 4. In the second case the last
  // row is near enough but must not be reached. In the last case both landmarks are seen by
  // keyframe 2 alone, half a second from the query.
  const std::vector<Case> cases = {
      {"neighbour at exactly the squared radius used", {{0, r2}}, {{0, 0, {0}}}},
      {"first beyond the radius ends the column", {{0, 1.0f}, {1, beyond}, {0, 0.0f}},
       {{0, 0, {0}}}},
      {"-1 ends the column", {{-1, 0.5f}, {0, 1.0f}}, {}},
      {"non-finite distance ends the column",
       {{0, std::numeric_limits<float>::quiet_NaN()}, {0, 1.0f}}, {}},
      {"two neighbours on one landmark give one match with the smaller rank",
       {{5, 0.5f}, {1, 0.6f}, {4, 0.7f}}, {{1, 1, {1}}, {4, 0, {4}}}},
      {"landmarks whose observers are all dropped give none", {{2, 0.1f}, {3, 0.2f}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const map_transport::StructureMatches matches = Query(c.rows);
    ASSERT_EQ(matches.size(), c.expected.size());
    for (size_t i = 0; i < matches.size(); ++i) {
      // The match carries the keypoint number that Query passed in, not the column number 0.
      EXPECT_EQ(matches[i].keypoint_index, 7);
      EXPECT_EQ(matches[i].landmark_index, c.expected[i].landmark);
      EXPECT_EQ(matches[i].neighbor_rank, c.expected[i].rank);
      EXPECT_EQ(matches[i].descriptor_index, c.rows[c.expected[i].rank].first);
      EXPECT_EQ(matches[i].distance, c.rows[c.expected[i].rank].second);
      EXPECT_EQ(matches[i].keyframe_indices, c.expected[i].keyframes);
    }
  }
}

TEST_F(LocalizationBackendTest, ObserverExclusionAndRemovedLandmarks) {
  // Landmark 2 is seen by keyframe 2 at 10.5 s only: dropped for a query at 10 s.
  // Landmark 1 is seen by keyframe 1 at 11 s: exactly the window away, kept.
  map_transport::StructureMatches matches = Query({{2, 0.1f}, {1, 0.2f}});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].landmark_index, 1);
  // Landmark 4: keyframe 3 (9.5 s) dropped, keyframe 4 without a dataset never.
  matches = Query({{4, 0.1f}});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].keyframe_indices, (std::vector<int32_t>{4}));
  // Leaving out an observer applies to the one query. The stored list still names both keyframes.
  EXPECT_EQ(backend_.Data().GetKeyframeIndicesForLandmark(4), (std::vector<int>{3, 4}));
  // A removed landmark never matches, even as the nearest.
  backend_.RemoveLandmarks({Id(100)});
  // The index still returns descriptor 0 after the removal, so the backend has to drop it while
  // converting the neighbours, and must go on to the next row.
  matches = Query({{0, 0.0f}, {1, 0.2f}});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].landmark_index, 1);
}

TEST_F(LocalizationBackendTest, LocalQuery) {
  android_stand_in::ScopedLogCapture capture;
  index_->rows = {{1, 0.5f}};
  map_transport::StructureMatches matches;
  const loop_closure::ProjectedImage query =
      MakeImage(Id(50), Eigen::MatrixXf::Zero(16, 1), {}, 10.0, kDataset, {7});
  backend_.GetStructureMatchesLocal(query, {{Id(2), 0}, {Id(4), 0}}, &matches, kWindow);
  // The subset is built through landmarks. Id 2 is keyframe 1, which sees landmark 1 with
  // descriptor 1. Id 4 is keyframe 3, which sees landmark 4 with descriptors 4 and 5, and 5 is
  // included although it came from keyframe 4.
  EXPECT_EQ(index_->last_subset, (std::vector<int>{1, 4, 5}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].landmark_index, 1);

  // Keyframes that observe nothing: a registered keyframe whose image had no descriptors.
  backend_.AddProjectedImage(MakeImage(Id(60), Eigen::MatrixXf(16, 0), {}), Pose());
  backend_.AddProjectedImage(MakeImage(Id(61), Eigen::MatrixXf(16, 0), {}), Pose());
  // matches still holds the result of the first query, so finding it empty afterwards also shows
  // that old results are cleared.
  backend_.GetStructureMatchesLocal(query, {{Id(60), 0}, {Id(61), 0}}, &matches, kWindow);
  EXPECT_TRUE(matches.empty());
  EXPECT_TRUE(testing::LoggedExactly(&capture, 5,
                                     "Obtained no DB descriptor indices for 2 nearby keyframes."));
}

// An empty summary map is enough, because the expected failure is about the entries that SetUp has
// already put into the backend.
TEST_F(LocalizationBackendTest, LoadIntoFilledBackendDies) {
  auto summary = std::make_shared<map_structure::LocalizationSummaryMap>();
  EXPECT_DEATH(backend_.LoadSummaryMap(summary),
               testing_util::Literal("Check failed: backend_data_.NumEntries() == 0u Loading a "
                                     "localization map into a previously filled localization "
                                     "backend is not supported."));
}

}  // namespace
}  // namespace localization
