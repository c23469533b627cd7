/*
 * Tests how the inliers of several cameras are merged, using records whose values encode their own
 * origin. Camera builds a consistent record from feature ids, verdicts and a base number, and
 * Collect runs the merge with all outputs, so the expected columns can be read off from base and
 * match index. The death test uses the same builder, breaks one precondition at a time and matches
 * the message of the check that must stop the call.
 */
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

#include <vector>

#include <gtest/gtest.h>

namespace map_transport {
namespace {

using CameraData = StructureBasedRelocalizationData::CameraData;

// Match j of a camera: landmark (base + j, 0, 0), covariance j * I, pixel (j, base),
// normalised (j / 100, base / 100); uncompensated ones negated.
CameraData Camera(bool valid, const std::vector<int32_t>& feature_ids,
                  const std::vector<uint8_t>& inlier, double base) {
  CameraData cam;
  cam.has_valid_G_T_I_ransac = valid;
  cam.feature_ids = feature_ids;
  cam.inlier = inlier;
  const int n = static_cast<int>(feature_ids.size());
  // The merge looks only at the length of landmark_ids, so one filler value is enough.
  cam.landmark_ids.assign(feature_ids.size(), -1);
  cam.G_p_landmarks.resize(3, n);
  cam.G_p_landmark_covariances.resize(3, 3 * n);
  cam.distorted_measurements.resize(2, n);
  cam.undistorted_measurements.resize(2, n);
  for (int j = 0; j < n; ++j) {
    cam.G_p_landmarks.col(j) = Eigen::Vector3d(base + j, 0.0, 0.0);
    // The factor is j + 1, so no block is zero and each match has its own: match 3 carries 4 times
    // the identity.
    cam.G_p_landmark_covariances.block<3, 3>(0, 3 * j) = (j + 1) * Eigen::Matrix3d::Identity();
    cam.distorted_measurements.col(j) = Eigen::Vector2d(j, base);
    cam.undistorted_measurements.col(j) = Eigen::Vector2d(j / 100.0, base / 100.0);
  }
  // Flipping the sign makes it visible in the result which of the two measurement sets was read.
  cam.uncompensated_distorted_measurements = -cam.distorted_measurements;
  cam.uncompensated_undistorted_measurements = -cam.undistorted_measurements;
  return cam;
}

struct Output {
  Eigen::Matrix3Xd G_p, G_p_cov;
  std::vector<Eigen::Matrix2Xd> C_p, z_p;
  std::vector<std::vector<int>> indices;
};

Output Collect(const StructureBasedRelocalizationData& data) {
  Output out;
  CollectRansacInliers(data, &out.G_p, &out.C_p, &out.z_p, &out.indices, &out.G_p_cov);
  return out;
}

TEST(CollectRansacInliersTest, Table) {
  {
    SCOPED_TRACE("one camera: duplicate feature and outliers skipped");
    StructureBasedRelocalizationData data;
    // Match 0 (feature 7) opens column 0, match 1 is an outlier, match 2 repeats feature 7, match
    // 3 (feature 9) opens column 1 and match 4 is an outlier. The landmarks kept are therefore at
    // 100 + 0 and 100 + 3.
    data.camera_data.push_back(Camera(true, {7, 8, 7, 9, 10}, {1, 0, 1, 1, 0}, 100.0));
    const Output out = Collect(data);
    ASSERT_EQ(out.G_p.cols(), 2);
    EXPECT_EQ(out.G_p.col(0), Eigen::Vector3d(100, 0, 0));  // match 0
    EXPECT_EQ(out.G_p.col(1), Eigen::Vector3d(103, 0, 0));  // match 3
    EXPECT_EQ(out.indices, (std::vector<std::vector<int>>{{0, 1}}));
    EXPECT_EQ(out.z_p[0].col(1), Eigen::Vector2d(3, 100));
    // Covariance blocks stay aligned with their columns after trimming.
    ASSERT_EQ(out.G_p_cov.cols(), 6);
    EXPECT_EQ(Eigen::Matrix3d(out.G_p_cov.block<3, 3>(0, 3)), Eigen::Matrix3d(4.0 * Eigen::Matrix3d::Identity()));
  }
  {
    SCOPED_TRACE("two cameras share feature 5");
    StructureBasedRelocalizationData data;
    data.camera_data.push_back(Camera(true, {5, 6}, {1, 1}, 100.0));
    // Features 5 and 6 already hold columns 0 and 1. Here feature 4 opens column 2, and feature 5
    // points back to column 0, whose position stays 100 and does not become 201.
    data.camera_data.push_back(Camera(true, {4, 5}, {1, 1}, 200.0));
    const Output out = Collect(data);
    ASSERT_EQ(out.G_p.cols(), 3);
    EXPECT_EQ(out.G_p.col(0), Eigen::Vector3d(100, 0, 0));  // from the first camera
    EXPECT_EQ(out.indices, (std::vector<std::vector<int>>{{0, 1}, {2, 0}}));
  }
  {
    SCOPED_TRACE("only the second camera valid");
    StructureBasedRelocalizationData data;
    data.camera_data.push_back(Camera(false, {1, 2}, {1, 1}, 100.0));
    data.camera_data.push_back(Camera(true, {3}, {1}, 200.0));
    const Output out = Collect(data);
    // Outputs have an entry per valid camera only, so position 0 describes camera 1 here, as the
    // base of 200 in the values shows.
    ASSERT_EQ(out.indices.size(), 1u);
    ASSERT_EQ(out.z_p.size(), 1u);
    EXPECT_EQ(out.z_p[0].col(0), Eigen::Vector2d(0, 200));
    EXPECT_EQ(out.G_p.col(0), Eigen::Vector3d(200, 0, 0));
  }
  {
    SCOPED_TRACE("rolling-shutter compensated: the uncompensated measurements");
    StructureBasedRelocalizationData data;
    // Match 0 is an outlier, so output column 0 is match 1, whose pixel (1, 100) and normalised
    // point (0.01, 1) appear negated.
    data.camera_data.push_back(Camera(true, {1, 2}, {0, 1}, 100.0));
    data.camera_data[0].has_rolling_shutter_compensation = true;
    const Output out = Collect(data);
    EXPECT_EQ(out.z_p[0].col(0), Eigen::Vector2d(-1, -100));
    EXPECT_EQ(out.C_p[0].col(0), Eigen::Vector2d(-0.01, -1.0));
  }
}

TEST(CollectRansacInliersDeathTest, Contracts) {
  Output out;
  StructureBasedRelocalizationData three;
  // Only the first of the three has a valid pose, which shows that invalid cameras count towards
  // the limit too.
  for (int i = 0; i < 3; ++i) three.camera_data.push_back(Camera(i == 0, {1}, {1}, 0.0));
  EXPECT_DEATH(Collect(three), "Currently system only support up to two cameras.");

  StructureBasedRelocalizationData none;
  none.camera_data.push_back(Camera(false, {1}, {1}, 0.0));
  EXPECT_DEATH(Collect(none), "Do not have matches that are RANSAC inliers.");

  StructureBasedRelocalizationData data;
  data.camera_data.push_back(Camera(true, {1, 2}, {1, 1}, 0.0));
  // The record itself is consistent, so the null pointer is what stops the call.
  EXPECT_DEATH(CollectRansacInliers(data, nullptr, &out.C_p, &out.z_p, &out.indices),
               "'G_p_inliers' Must be non NULL");
  struct Broken {
    const char* message;
    // A lambda without captures converts to this plain function pointer, so the table can hold the
    // edits directly.
    void (*breaks)(CameraData*);
  };
  // Each entry leaves one array too short for the two matches, so the named check is the first to
  // fail. The last entry passes CheckCameraDataSizes, which does not look at
  // undistorted_measurements, and is caught by the column check in CollectRansacInliers.
  const Broken cases[] = {
      {"cam_data.feature_ids.size\\(\\) == cam_data.landmark_ids.size\\(\\)",
       [](CameraData* c) { c->landmark_ids.pop_back(); }},
      {"cam_data.distorted_measurements.cols\\(\\)",
       [](CameraData* c) { c->distorted_measurements.conservativeResize(2, 1); }},
      {"cam_data.G_p_landmarks.cols\\(\\)",
       [](CameraData* c) { c->G_p_landmarks.conservativeResize(3, 1); }},
      {"cam_data.G_p_landmark_covariances.cols\\(\\) / 3",
       [](CameraData* c) { c->G_p_landmark_covariances.conservativeResize(3, 3); }},
      {"cam_data.inlier.size\\(\\) == cam_data.feature_ids.size\\(\\)",
       [](CameraData* c) { c->inlier.pop_back(); }},
      {"Measurement columns do not match the matches of camera 0.",
       [](CameraData* c) { c->undistorted_measurements.resize(2, 0); }},
  };
  for (const Broken& b : cases) {
    // A new record per entry keeps one breakage from hiding the next.
    StructureBasedRelocalizationData broken;
    broken.camera_data.push_back(Camera(true, {1, 2}, {1, 1}, 0.0));
    b.breaks(&broken.camera_data[0]);
    EXPECT_DEATH(Collect(broken), b.message);
  }
}

}  // namespace
}  // namespace map_transport
