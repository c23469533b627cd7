/*
 * Tests the backend that stores keyframes with their descriptors and finds, for a query image, the
 * stored keyframes with close descriptors. The fixture builds the options, a file provider and the
 * backend; its tests call Init first, then add entries, then query or inspect Data(). The cases
 * cover the radius and time window filters, an entry without descriptors, gaps in the descriptor
 * numbering, and the checks that abort on a duplicate entry, a query before Init and compressed
 * descriptors without a matching index.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/loop_closure_backend.h"

#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_util::Id;
using testing_util::MakeImage;

const generic::UniqueId kDataset = Id(500);

// Database keyframes 1 and 2 with one descriptor each at e1 and 2 e1 (16 dimensions).
class LoopClosureBackendTest : public ::testing::Test {
 protected:
  // Can run again within one test: the case loop below adds keyframes 1 and 2 anew after each
  // call, which passes the duplicate check only if Init drops the old entries.
  void Init(double max_radius, double window) {
    options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(
        testing_util::BackendOptions("kd_tree", 16, max_radius, 3, window));
    provider_ = testing_util::MakeProvider(*options_, testing_util::RandomRecords(16, 4, 1));
    ASSERT_TRUE(backend_.Init(*options_, *provider_));
  }
  static Eigen::MatrixXf Column(float value) {
    Eigen::MatrixXf m = Eigen::MatrixXf::Zero(16, 1);
    m(0, 0) = value;
    return m;
  }
  void AddKeyframe(uint64_t n, float value, double time, const generic::UniqueId& dataset) {
    backend_.AddEntry(MakeImage(Id(n), Column(value), {Id(100 + n)}, time, dataset),
                      geometry_toolbox::TypedTransformation<double>());
  }
  // The query descriptor is the zero vector, so keyframe n at n * e1 lies at squared distance n *
  // n: 1 for keyframe 1 and 4 for keyframe 2.
  KeyframeMatches Query(double time, const generic::UniqueId& dataset) {
    KeyframeMatches matches;
    backend_.GetNearestKeyframeMatches(MakeImage(Id(99), Column(0.0f), {Id(199)}, time, dataset),
                                       &matches);
    return matches;
  }

  // Declared before backend_, so that on destruction the backend goes first, while the options and
  // provider it was initialised from still exist.
  std::unique_ptr<loop_closure::LoopDetectorInitOptions> options_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  LoopClosureBackend backend_;
};

TEST_F(LoopClosureBackendTest, MatchesByKeyframeWithRadiusAndTimeWindow) {
  struct Case {
    std::string name;
    double max_radius;
    double window;
    generic::UniqueId keyframe_dataset;
    double keyframe_time;
    std::vector<uint64_t> expected_keyframes;
  };
  // Queries run at time 10.0 in kDataset. A keyframe is dropped only when it has the same dataset
  // and lies less than the window away: 10.5 is 0.5 s off and goes, 11.0 is exactly 1.0 s off and
  // stays, so the limit is exclusive.
  const std::vector<Case> cases = {
      {"all neighbours beyond the radius", 0.9, 1.0, {}, 0.0, {}},
      {"radius reaches the first", 1.5, 1.0, {}, 0.0, {1}},
      {"window 0 excludes nothing", 5.0, 0.0, kDataset, 10.0, {1, 2}},
      {"same dataset 0.5 s apart in a 1.0 s window excluded", 5.0, 1.0, kDataset, 10.5, {}},
      {"same keyframes without a dataset kept", 5.0, 1.0, {}, 10.5, {1, 2}},
      {"other dataset kept", 5.0, 1.0, Id(501), 10.5, {1, 2}},
      {"same dataset 1.0 s apart kept", 5.0, 1.0, kDataset, 11.0, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(c.max_radius, c.window);
    AddKeyframe(1, 1.0f, c.keyframe_time, c.keyframe_dataset);
    AddKeyframe(2, 2.0f, c.keyframe_time, c.keyframe_dataset);
    backend_.Data().CheckConsistency();
    const KeyframeMatches matches = Query(10.0, kDataset);
    EXPECT_EQ(matches.size(), c.expected_keyframes.size());
    for (const uint64_t n : c.expected_keyframes) {
      // Ends the test on a missing keyframe, as at() below would throw.
      ASSERT_EQ(matches.count(Id(n)), 1u);
      const KeyframeMatch& m = matches.at(Id(n)).front();
      EXPECT_EQ(m.keypoint_index, 10);  // the query's source keypoint index
      // Keyframes are added nearest first, so rank and descriptor index agree: 0 for keyframe 1, 1
      // for keyframe 2.
      EXPECT_EQ(m.neighbor_rank, static_cast<int>(n) - 1);
      EXPECT_EQ(m.descriptor_index, static_cast<int>(n) - 1);
      EXPECT_FLOAT_EQ(m.distance, static_cast<float>(n * n));
    }
  }
}

TEST_F(LoopClosureBackendTest, EntryWithoutDescriptorsIsKept) {
  Init(5.0, 0.0);
  android_stand_in::ScopedLogCapture capture;
  backend_.AddEntry(MakeImage(Id(7), Eigen::MatrixXf(16, 0), {}),
                    geometry_toolbox::TypedTransformation<double>());
  EXPECT_TRUE(testing::LoggedExactly(&capture, 5,
                                     "No descriptors for entry " + Id(7).ToString() +
                                         " camera: 0"));
  EXPECT_EQ(backend_.GetEntry(Id(7)).projected_image->keyframe_id, Id(7));
  EXPECT_EQ(backend_.Data().NumEntries(), 1u);
  EXPECT_TRUE(backend_.Data().GetDescriptorIndicesForKeyframe(0).empty());
}

TEST(LoopClosureBackendDataTest, OffsetOnEmptyMapLeavesGaps) {
  LoopClosureBackendData data;
  data.AddKeyframe({Id(1), 0}, geometry_toolbox::TypedTransformation<double>(), {});
  // Descriptors 5 and 6 go to keyframe 0. Indices 0 to 4 then have no owner and read -1, and
  // num_descriptors() stays 2 because gaps are not counted.
  data.AddDescriptorIndices(5, 0, 2);
  for (int d = 0; d < 5; ++d) EXPECT_EQ(data.GetKeyframeIndexForDescriptor(d), -1);
  EXPECT_EQ(data.GetKeyframeIndexForDescriptor(5), 0);
  EXPECT_EQ(data.GetKeyframeIndexForDescriptor(6), 0);
  EXPECT_EQ(data.GetDescriptorIndicesForKeyframe(0), (std::vector<int>{5, 6}));
  EXPECT_EQ(data.num_descriptors(), 2);
  data.CheckConsistency();
}

TEST_F(LoopClosureBackendTest, DuplicateEntryDies) {
  Init(5.0, 0.0);
  AddKeyframe(1, 1.0f, 0.0, {});
  // The death statement runs in a child process, so the backend here keeps its single entry.
  EXPECT_DEATH(AddKeyframe(1, 1.0f, 0.0, {}),
               testing_util::Literal("Check failed: database_.count(entry.keyframe_id) == 0u "
                                     "Duplicate entry."));
}

TEST(LoopClosureBackendDeathTest, QueryBeforeInit) {
  LoopClosureBackend backend;
  KeyframeMatches matches;
  EXPECT_DEATH(backend.GetNearestKeyframeMatches(
                   MakeImage(Id(1), Eigen::MatrixXf::Zero(16, 1), {Id(2)}), &matches),
               testing_util::Literal("Check failed: options_.get() Backend not initialized."));
}

TEST_F(LoopClosureBackendTest, CompressedEntryNeedsProductQuantisedIndex) {
  Init(5.0, 0.0);
  loop_closure::ProjectedImage image = MakeImage(Id(1), Eigen::MatrixXf::Zero(16, 1), {Id(2)});
  // The kd_tree index from Init has no product quantisation, so filling the compressed fields is
  // what trips the check.
  image.compressed_descriptors.first = {0};
  image.compressed_descriptors.second = Eigen::Matrix<uint8_t, 16, 1>::Zero();
  EXPECT_DEATH(backend_.AddEntry(image, geometry_toolbox::TypedTransformation<double>()),
               testing_util::Literal("Check failed: pq_index != nullptr Compressed maps can only "
                                     "be loaded when an inverted multi-index with product "
                                     "quantization is used."));
}

}  // namespace
}  // namespace localization
