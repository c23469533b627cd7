/*
 * Checks the gravity alignment against angles worked out by hand and confirms that malformed maps
 * abort. A shared builder makes a valid map with two observers and two keypoints; the tests then
 * vary the second observer or break one property at a time.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/gravity_aligned_orientations.h"

#include <cmath>

#include <gtest/gtest.h>

#include "perception/map_data/map_structure/localization_summary_map.h"

namespace localization {
namespace {

// Observer 0 and keypoint 0 stay fixed while the arguments set observer 1 and keypoint 1, so using
// the wrong observer for a keypoint shows up in the results.
map_structure::LocalizationSummaryMap Summary(const Eigen::Vector4d& observer_q,
                                              float orientation) {
  map_structure::LocalizationSummaryMap summary;
  summary.observer_positions = Eigen::Matrix3Xd::Zero(3, 2);
  summary.observer_orientations.resize(4, 2);
  // Gravity up the image y axis: angle pi/2.
  summary.observer_orientations.col(0) = Eigen::Vector4d(-0.7071068, 0, 0, 0.7071068);
  summary.observer_orientations.col(1) = observer_q;
  summary.keypoint_orientations_ = Eigen::VectorXf::Constant(2, 0.5f);
  summary.keypoint_orientations_(1) = orientation;
  // Descriptor k is paired with observer k.
  summary.landmark_constraints.push_back({{0, 1}, {0, 1}});
  return summary;
}

TEST(GravityAlignedOrientationsTest, OrientationsAreMeasuredFromTheObserversGravity) {
  const double s = 0.7071068;
  struct Row {
    const char* name;
    Eigen::Vector4d q;
    float orientation;
    float expected;
  };
  // The quaternion (s, 0, 0, s) has a gravity angle of -pi/2, so orientation 0 becomes pi/2, and
  // 3.0 becomes 4.571, which wraps to -1.712.
  const Row rows[] = {
      {"quarter turn about x", Eigen::Vector4d(s, 0, 0, s), 0.0f, static_cast<float>(M_PI / 2)},
      {"quarter turn about x, wrapped", Eigen::Vector4d(s, 0, 0, s), 3.0f,
       static_cast<float>(3.0 + M_PI / 2 - 2 * M_PI)},
      {"quarter turn back about x", Eigen::Vector4d(-s, 0, 0, s), 0.25f,
       static_cast<float>(0.25 - M_PI / 2)},
  };
  for (const Row& row : rows) {
    Eigen::VectorXf aligned;
    ComputeGravityAlignedKeypointOrientations(Summary(row.q, row.orientation), &aligned);
    ASSERT_EQ(aligned.size(), 2) << row.name;
    EXPECT_NEAR(aligned(0), 0.5 - M_PI / 2, 1e-5) << row.name;
    EXPECT_NEAR(aligned(1), row.expected, 1e-5) << row.name;
  }
  map_structure::LocalizationSummaryMap empty = Summary(Eigen::Vector4d(0, 0, 0, 1), 0.0f);
  // The constraints still name descriptors 0 and 1, so this case passes only if the function
  // returns before it checks indices.
  empty.keypoint_orientations_.resize(0);
  // Starting from three entries shows that the output is shrunk to zero, not left as it was.
  Eigen::VectorXf aligned = Eigen::VectorXf::Ones(3);
  ComputeGravityAlignedKeypointOrientations(empty, &aligned);
  EXPECT_EQ(aligned.size(), 0);
}

TEST(GravityAlignedOrientationsDeathTest, MalformedSummaryMaps) {
  Eigen::VectorXf aligned;
  map_structure::LocalizationSummaryMap lk = Summary(Eigen::Vector4d(0, 0, 0, 1), 0.0f);
  lk.compression_type_ = map_structure::LocalizationSummaryMap::LKCompressed;
  EXPECT_DEATH(ComputeGravityAlignedKeypointOrientations(lk, &aligned),
               "Check failed: static_cast<int>\\(summary_map.compression_type\\(\\)\\) != "
               "static_cast<int>\\(CompressionType::LKCompressed\\)");
  map_structure::LocalizationSummaryMap two_one = Summary(Eigen::Vector4d(0, 0, 0, 1), 0.0f);
  // Two descriptors against one observer break the one-to-one pairing.
  two_one.landmark_constraints[0].observer_indices = {0};
  EXPECT_DEATH(ComputeGravityAlignedKeypointOrientations(two_one, &aligned),
               "there must be a descriptor per observation.");
  map_structure::LocalizationSummaryMap far = Summary(Eigen::Vector4d(0, 0, 0, 1), 0.0f);
  // Index 2 is one past the last of the two observers; pair 0 is valid, so the abort comes at k =
  // 1.
  far.landmark_constraints[0].observer_indices = {0, 2};
  EXPECT_DEATH(ComputeGravityAlignedKeypointOrientations(far, &aligned),
               "Check failed: observer_idx < gravity_orientations.size\\(\\) \\(2 vs. 2\\)");
}

}  // namespace
}  // namespace localization
