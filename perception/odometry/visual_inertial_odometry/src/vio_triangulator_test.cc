/*
 * Checks a VIOTriangulator against synthetic camera tracks whose true poses and landmarks are
 * known. Two tests replay an emulated run frame by frame: the true IMU pose is appended to the
 * state as a keyframe, then Update gets that frame's features, so the newest clone is in place
 * before its measurements are used. One compares published depths with the truth, the other two
 * triangulators that differ only in who sorts the ids. The remaining tests call single steps
 * (merging, depth initialisation, inverse-depth update) on hand-built points or tracks where the
 * right answer can be worked out on paper.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_triangulator.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "testing/motion_track_emulator.h"

namespace visual_inertial_odometry {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

// Truth holds the world-to-IMU rotation but the IMU position in world axes, so only the rotation
// is inverted. The result maps IMU points to the world; multiplied by I_T_C it maps camera points
// there.
Transformation WorldFromImu(const testing_vio::TruthSample& truth) {
  return Transformation(geometry_toolbox::QuaternionInverse(truth.I_q_G), truth.G_p_I);
}

TEST(VioTriangulatorTest, PublishedDepthsMatchTheTruth) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.duration_s = 4.0;
  // Five clones of one frame each: at 30 Hz an anchor spans too little motion for the landmarks
  // 3.5 m away (median error 3.5 %); at 15 Hz it is 2.2 %.
  options.camera_rate_hz = 15;
  // The error limits below hold for this pixel noise, so a changed default stops the test here
  // instead of appearing as a depth error.
  ASSERT_EQ(options.pixel_sigma, 0.8);
  const testing_vio::MotionTrackEmulator emulator(options);

  VIOTriangulator triangulator(emulator.calibration_provider(), {0});
  engine_data::VioState state(false, 0.0);
  const engine_data::TransformationVector I_T_C{emulator.I_T_C()};
  const std::vector<RollingShutterPoseIntegratorMap> no_integrators(1);

  // Length of the unbroken run of frames in which an id has been seen, the current frame included.
  std::map<int, int> sightings;
  // World position of the camera at the start of the id's current run; one end of the parallax
  // baseline.
  std::map<int, Eigen::Vector3d> first_center;
  std::vector<double> errors;
  int published_total = 0;
  for (size_t k = 0; k < emulator.frame_times().size(); ++k) {
    const auto frame = emulator.Frame(k);
    const double t = emulator.frame_times()[k];
    const testing_vio::TruthSample truth = emulator.TruthAt(t);
    engine_data::KeyframeState keyframe;
    // Clones take the true pose, so the depth errors measured below do not include any pose error.
    keyframe.orientation = truth.I_q_G;
    keyframe.position = truth.G_p_I;
    keyframe.frame_id = frame->feature_measurements[0].id;
    keyframe.timestamp = t;
    ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
    const Transformation G_T_C = WorldFromImu(truth) * emulator.I_T_C();
    // A track lives while its feature is seen in every frame.
    std::map<int, int> runs;
    // Runs are rebuilt from this frame's ids alone, so a feature missed once drops out and starts
    // over: seen in frames 3, 4 and 6 it counts 1, 2, 1, and its first centre moves to frame 6.
    for (int id : frame->feature_measurements[0].feature_ids) {
      runs[id] = sightings.count(id) ? sightings[id] + 1 : 1;
      if (runs[id] == 1) first_center[id] = G_T_C.translation();
    }
    sightings = runs;

    engine_data::EstimatedLandmarks landmarks;
    triangulator.Update(state, no_integrators, &landmarks, frame->feature_measurements, I_T_C,
                        frame->undistorted_feature_measurements);
    ASSERT_TRUE(std::is_sorted(landmarks.landmarks.begin(), landmarks.landmarks.end(),
                               [](const auto& a, const auto& b) {
                                 return a.landmark_id < b.landmark_id;
                               }));
    for (const engine_data::EstimatedLandmark& l : landmarks.landmarks) {
      ++published_total;
      // An id absent from this frame reads as 0 here, so a point published after its feature was
      // lost fails as well.
      EXPECT_GE(sightings[l.landmark_id], 3) << "published before its third sighting";
      const Eigen::Vector3d G_p = emulator.landmark(l.landmark_id);
      const Eigen::Vector3d C_p = G_T_C.Inverse() * G_p;
      const Eigen::Vector3d a = G_p - first_center[l.landmark_id];
      const Eigen::Vector3d b = G_p - G_T_C.translation();
      // Angle at the landmark between the rays from the first and the current camera centre; about
      // 0.31 m sideways at 3.5 m gives 5 degrees. Rounding can push the cosine just above 1, where
      // acos returns NaN, hence the min.
      const double parallax_deg =
          std::acos(std::min(1.0, a.dot(b) / (a.norm() * b.norm()))) * 180.0 / M_PI;
      // Relative error of the depth along the current camera's axis. Points with little parallax
      // are left out because their depth is poorly determined.
      if (parallax_deg >= 5.0) errors.push_back(std::abs(l.position[2] - C_p.z()) / C_p.z());
    }
  }
  // Enough samples for a meaningful median; it also keeps the index below inside the vector.
  ASSERT_GE(errors.size(), 50u) << published_total;
  // Partial ordering is enough for the median; with an even count this takes the upper middle one,
  // the 26th smallest of 50.
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LE(errors[errors.size() / 2], 0.03) << errors.size();
}

// Given the frame's ids already sorted, the triangulator publishes the same points and keeps the
// same tracks as when it sorts them itself: features out of id order, some not undistorted.
TEST(VioTriangulatorTest, SortedIdsGivenOrNotTheSameResult) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.duration_s = 2.0;
  const testing_vio::MotionTrackEmulator emulator(options);
  VIOTriangulator given(emulator.calibration_provider(), {0});
  VIOTriangulator sorting(emulator.calibration_provider(), {0});
  engine_data::VioState state(false, 0.0);
  const engine_data::TransformationVector I_T_C{emulator.I_T_C()};
  const std::vector<RollingShutterPoseIntegratorMap> no_integrators(1);
  size_t published = 0;
  for (size_t k = 0; k < emulator.frame_times().size(); ++k) {
    // The frame is edited below, so this works on a copy.
    auto frame =
        std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*emulator.Frame(k));
    engine_data::FeatureMeasurements& features = frame->feature_measurements[0];
    engine_data::UndistortedFeatureMeasurements& normalized =
        frame->undistorted_feature_measurements[0];
    // Reversed, every fifth feature without undistortion.
    std::reverse(features.feature_ids.begin(), features.feature_ids.end());
    // Ids, pixels, undistorted points and valid flags are matched by index, so all four must be
    // reversed together. Without eval() the assignment would overwrite columns it has yet to read.
    features.measurements = features.measurements.rowwise().reverse().eval();
    normalized.undistorted_measurements =
        normalized.undistorted_measurements.rowwise().reverse().eval();
    std::reverse(normalized.valid_undistorted_measurements.begin(),
                 normalized.valid_undistorted_measurements.end());
    // The starting slot moves with the frame, so the gaps do not stay at the same positions: frame
    // 7 clears slots 2, 7, 12 and so on.
    for (size_t i = k % 5; i < normalized.valid_undistorted_measurements.size(); i += 5) {
      normalized.valid_undistorted_measurements[i] = 0;
    }
    const testing_vio::TruthSample truth = emulator.TruthAt(emulator.frame_times()[k]);
    engine_data::KeyframeState keyframe;
    keyframe.orientation = truth.I_q_G;
    keyframe.position = truth.G_p_I;
    keyframe.frame_id = features.id;
    keyframe.timestamp = emulator.frame_times()[k];
    ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));

    SortedFeatureIds sorted;
    // Must follow the reversal, since it has to describe the id order that Update receives.
    SortFeatureIds(features.feature_ids, &sorted);
    engine_data::EstimatedLandmarks a, b;
    given.Update(state, no_integrators, &a, frame->feature_measurements, I_T_C,
                 frame->undistorted_feature_measurements, {&sorted});
    sorting.Update(state, no_integrators, &b, frame->feature_measurements, I_T_C,
                   frame->undistorted_feature_measurements);
    // Fatal on a mismatch, because the loop below indexes both lists with the size of the first.
    ASSERT_EQ(a.landmarks.size(), b.landmarks.size()) << k;
    for (size_t i = 0; i < a.landmarks.size(); ++i) {
      EXPECT_EQ(a.landmarks[i].landmark_id, b.landmarks[i].landmark_id);
      // Exact equality on doubles is intended: both ways must run the same arithmetic in the same
      // order, not merely agree closely.
      for (int d = 0; d < 3; ++d) EXPECT_EQ(a.landmarks[i].position[d], b.landmarks[i].position[d]);
    }
    published += a.landmarks.size();
    ASSERT_EQ(given.tracks().size(), sorting.tracks().size()) << k;
    for (size_t i = 0; i < given.tracks().size(); ++i) {
      EXPECT_EQ(given.tracks()[i].id, sorting.tracks()[i].id);
      EXPECT_EQ(given.tracks()[i].rho, sorting.tracks()[i].rho);
      EXPECT_EQ(given.tracks()[i].rho_variance, sorting.tracks()[i].rho_variance);
    }
  }
  // Without this, two triangulators that publish nothing would pass.
  EXPECT_GT(published, 0u);
}

class TriangulatorStepTest : public ::testing::Test {
 protected:
  TriangulatorStepTest() : triangulator_(emulator_.calibration_provider(), {0}) {}

  // The anchor camera sees the point on its axis; the current one is 1 cm to the side.
  static Transformation SideStep() {
    // Identity rotation, scalar part last. An anchor point (0, 0, 2) becomes (-0.01, 0, 2), which
    // is -0.005 in normalised x.
    return Transformation(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(-0.01, 0.0, 0.0));
  }
  // Pixel at which the current camera sees the point at this depth on the anchor's axis. For a
  // track with rho = 1 / depth, the offset is therefore the residual in pixels.
  Eigen::Vector2d PixelOf(const Transformation& C_T_A, double depth, Eigen::Vector2d offset) {
    const Eigen::Vector3d C_p = C_T_A * Eigen::Vector3d(0.0, 0.0, depth);
    Eigen::Vector2d pixel;
    cameras()->Distort(C_p.head<2>() / C_p.z(), &pixel);
    return pixel + offset;
  }
  std::shared_ptr<geometry_toolbox::DistortionLUTBase> cameras() {
    std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>> luts;
    BuildCameraModels(*emulator_.calibration_provider(), {0}, &luts);
    return luts[0];
  }

  // Must stay declared before triangulator_, whose initialiser reads the calibration from it;
  // members are built in declaration order.
  testing_vio::MotionTrackEmulator emulator_{testing_vio::MotionTrackEmulatorOptions()};
  VIOTriangulator triangulator_;
};

// The published points after the sorted ones: each id with its last value, all sorted by id;
// with an id twice among the sorted ones, placed as an id-to-index table places them.
TEST(VioTriangulatorTest, PublishedPointsMergeAsAnIdTablePlacesThem) {
  struct Case {
    const char* name;
    std::vector<int> sorted, published;  // ids; a point's quality is its position in the input
    std::vector<std::pair<int, double>> expected;  // (id, quality)
  };
  // In "published twice" the input ids are 6, 3, 8, 3, 1 with qualities 0 to 4, so the second 3
  // (quality 3) replaces the first (quality 1). In the last case the repeated 2 prevents sorting:
  // 4 and 1 are appended in order of arrival, then the second 4 overwrites the first in its place,
  // giving 2, 2, 4, 1.
  const Case cases[] = {
      {"interleaved", {1, 5, 9}, {3, 7, 12}, {{1, 0}, {3, 3}, {5, 1}, {7, 4}, {9, 2}, {12, 5}}},
      {"nothing published", {2, 4}, {}, {{2, 0}, {4, 1}}},
      {"published out of order", {}, {4, 2}, {{2, 1}, {4, 0}}},
      {"published twice", {6}, {3, 8, 3, 1}, {{1, 4}, {3, 3}, {6, 0}, {8, 2}}},
      {"an id twice among the sorted", {2, 2, 5}, {3}, {{2, 0}, {2, 1}, {5, 2}, {3, 3}}},
      {"and one published twice", {2, 2}, {4, 1, 4}, {{2, 0}, {2, 1}, {4, 4}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<engine_data::EstimatedLandmark> points;
    for (const std::vector<int>* ids : {&c.sorted, &c.published}) {
      for (const int id : *ids) {
        engine_data::EstimatedLandmark point;
        point.landmark_id = id;
        // Taken before the push, so it equals the point's index and shows which of two equal ids
        // survived.
        point.quality = static_cast<double>(points.size());
        points.push_back(point);
      }
    }
    // The first argument is where the sorted part ends; the merge happens in place.
    VIOTriangulator::MergePublished(c.sorted.size(), &points);
    std::vector<std::pair<int, double>> got;
    for (const auto& point : points) got.emplace_back(point.landmark_id, point.quality);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(TriangulatorStepTest, DepthInitialisationRefusesPointsCloserThanFiveCentimetres) {
  for (double depth : {0.04, 0.06, 2.0}) {
    SCOPED_TRACE(depth);
    VIOTriangulator::Track track;
    const Eigen::Vector3d C_p = SideStep() * Eigen::Vector3d(0.0, 0.0, depth);
    // The triangulator is shared by the three depths, so the counter is compared with its earlier
    // value.
    const int failed_before = triangulator_.num_failed_depth_initializations();
    triangulator_.InitializeDepth(SideStep(), C_p.head<2>() / C_p.z(), 0, &track);
    if (depth < 0.05) {
      EXPECT_EQ(triangulator_.num_failed_depth_initializations(), failed_before + 1);
      // Zero variance marks a track without a depth; a refused point must leave it so.
      EXPECT_EQ(track.rho_variance, 0.0);
    } else {
      EXPECT_NEAR(track.rho, 1.0 / depth, 1e-6 / depth);
      EXPECT_GT(track.rho_variance, 0.0);
    }
  }
}

TEST_F(TriangulatorStepTest, OnlyReasonableInverseDepthsArePublished) {
  const struct {
    double rho;
    // Depths of 4 cm, 200 m, 1 m and about 6.7 cm. The pixel is exact for each rho, so a refusal
    // comes from the range and not from a residual.
    bool published;
  } cases[] = {{25.0, false}, {0.005, false}, {1.0, true}, {15.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rho);
    VIOTriangulator::Track track;
    track.rho = c.rho;
    track.rho_variance = 1e-5;
    const Eigen::Vector2d pixel = PixelOf(SideStep(), 1.0 / c.rho, Eigen::Vector2d::Zero());
    EXPECT_EQ(triangulator_.UpdateInverseDepth(SideStep(), pixel, 0, &track), c.published);
    EXPECT_NEAR(track.rho, c.rho, 1e-3 * c.rho);  // refined, not thrown away
  }
}

TEST_F(TriangulatorStepTest, OutlierScoreResetsAfterThreeLargeResiduals) {
  // |2 r|^2 / 10 = 6 for |r| = sqrt(15) px; with a tiny variance rho and r hardly move.
  const Eigen::Vector2d offset(std::sqrt(15.0), 0.0);
  const struct {
    double initial_score;
    Eigen::Vector2d offset;
    bool reset;
    double final_score;
  } cases[] = {
      {0.0, offset, true, 0.0},                     // 6, 12, 18 within one update
      {12.0, offset, true, 0.0},                    // 18 at the first pass (across updates)
      {9.0, Eigen::Vector2d(0.5, 0.0), false, 0.0},  // B <= 1 clears the score
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial_score);
    // A fresh triangulator for each case, so the outlier count starts at zero.
    VIOTriangulator triangulator(emulator_.calibration_provider(), {0});
    VIOTriangulator::Track track;
    track.rho = 1.0;
    track.rho_variance = 1e-9;
    track.outlier_score = c.initial_score;
    triangulator.UpdateInverseDepth(SideStep(), PixelOf(SideStep(), 1.0, c.offset), 0, &track);
    EXPECT_EQ(track.rho_variance == 0.0, c.reset);
    EXPECT_EQ(triangulator.num_outliers(), c.reset ? 1 : 0);
    EXPECT_EQ(track.outlier_score, c.final_score);
  }
  // With a score already at 16 the update declines to publish, although the pixel fits exactly,
  // and leaves rho as it was.
  VIOTriangulator::Track stuck;
  stuck.rho = 1.0;
  stuck.rho_variance = 1e-5;
  stuck.outlier_score = 16.0;
  EXPECT_FALSE(triangulator_.UpdateInverseDepth(SideStep(), PixelOf(SideStep(), 1.0, {0, 0}), 0,
                                                &stuck));
  EXPECT_EQ(stuck.rho, 1.0);
}

}  // namespace
}  // namespace visual_inertial_odometry
