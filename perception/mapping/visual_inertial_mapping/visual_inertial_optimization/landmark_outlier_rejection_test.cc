// Landmark outlier rejection after a solve.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_outlier_rejection.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"

namespace visual_inertial_optimization {
namespace {

using viwls_testing::BuildPipelineWorld;
using viwls_testing::PipelineWorld;
using viwls_testing::PipelineWorldOptions;

using map_structure::DPtr;
using map_structure::PointLandmark;

// A world at the truth, with its calibration states.
struct World {
  // The state buffers are filled from the map as built, so the calibration states Reject passes on
  // belong to this same map.
  World() : world(Build()) { PrepareStateBuffers(kFullViwls, *map(), &buffers); }
  static PipelineWorld Build() {
    PipelineWorldOptions options;
    options.keyframes = 10;
    options.points = 1000;
    // Without perturbation the landmarks fit their keypoints, so a rejection can be traced to what
    // a test changed.
    options.perturb = false;
    options.min_observations = 5;
    return BuildPipelineWorld(options);
  }
  map_structure::Map* map() { return world.map(); }
  std::vector<generic::UniqueId> Reject(const MapLandmarkConfig& config) {
    std::vector<generic::UniqueId> invalid;
    // The empty table argument sends the projection through the intrinsics instead of a distortion
    // lookup table.
    RejectLandmarkOutliers(config, buffers.sensor_calibration_states.at(map()->GetId()).camera_states,
                           {}, map(), &invalid);
    return invalid;
  }
  // The most observed valid landmark.
  DPtr<PointLandmark> Busiest() {
    // Starts out non-resident, so the first valid landmark is taken whatever its count. Ties keep
    // the earlier one, and the result stays non-resident if no landmark is valid.
    DPtr<PointLandmark> best;
    for (const auto& landmark : map()->point_landmarks()) {
      if (landmark->is_valid && (!best.IsResident() || landmark->incoming_visual_constraints.size() >
                                                           best->incoming_visual_constraints.size())) {
        best = landmark;
      }
    }
    return best;
  }
  void Shift(const DPtr<PointLandmark>& landmark, size_t observation, const Eigen::Vector2d& by) {
    const map_structure::ConstraintRef ref = landmark->incoming_visual_constraints[observation];
    // Shifts are given by keypoint index, so the ones before the target get zero: constraint index
    // 3 needs four entries, of which the last holds the move.
    std::vector<Eigen::Vector2d> shifts(ref.GetConstraintIndex() + 1, Eigen::Vector2d::Zero());
    shifts.back() = by;
    viwls_testing::ShiftKeypoints(ref.GetKeyframe().Get(), ref.GetCameraIndex(), shifts);
  }

  PipelineWorld world;
  StateBuffers buffers;
};

MapLandmarkConfig Config() {
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  // Matches min_observations in Build; the other settings come from the flags.
  config.min_landmark_observations = 5;
  return config;
}

TEST(LandmarkOutlierRejectionTest, TruthKeepsEveryLandmark) {
  World world;
  size_t valid = 0;
  for (const auto& landmark : world.map()->point_landmarks()) valid += landmark->is_valid;
  // Guards the next check, since an empty list would mean little if hardly any landmarks were
  // tested.
  EXPECT_GT(valid, 50u);
  EXPECT_TRUE(world.Reject(Config()).empty());
}

TEST(LandmarkOutlierRejectionTest, RejectionTable) {
  struct Case {
    const char* name;
    double shift;           // pixels, on observations 1 and 2 (later ones than the depth test's)
    bool already_invalid;
    int extra_min_observations;  // the landmark has fewer than the minimum when positive
    bool listed;
  };
  // 2.99 and 3.01 straddle the limit for a weighted sigma of 1 px: 8.94 is below 9, while 9.06 is
  // above it.
  const Case cases[] = {
      {"inside 3 sigma", 2.99, false, 0, false},
      {"beyond 3 sigma, two bad observations, listed once", 3.01, false, 0, true},
      {"already invalid", 20.0, true, 0, false},
      {"too few observations", 20.0, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the shifts and the validity flag change the map.
    World world;
    const DPtr<PointLandmark> landmark = world.Busiest();
    // Observation 0 stays untouched because it carries the depth test. The two shifts run along
    // different axes, so an error in x and one in y are both present.
    world.Shift(landmark, 1, Eigen::Vector2d(c.shift, 0.0));
    world.Shift(landmark, 2, Eigen::Vector2d(0.0, c.shift));
    landmark->is_valid = !c.already_invalid;
    MapLandmarkConfig config = Config();
    if (c.extra_min_observations > 0) {
      // One more than the landmark has, so the minimum alone keeps it out despite its 20 px
      // errors.
      config.min_landmark_observations =
          landmark->incoming_visual_constraints.size() + c.extra_min_observations;
    }
    const std::vector<generic::UniqueId> invalid = world.Reject(config);
    // Counting the id, rather than just finding it, shows that two bad observations still list the
    // landmark once.
    EXPECT_EQ(std::count(invalid.begin(), invalid.end(), landmark.GetId()), c.listed ? 1 : 0);
    if (c.extra_min_observations == 0) EXPECT_EQ(landmark->is_valid, !c.listed && !c.already_invalid);
  }
}

TEST(LandmarkOutlierRejectionTest, InverseDepthWindowIsStrict) {
  World world;
  // Converted first, so that Reject takes the inverse-depth branches for the depth window and for
  // the projection.
  viwls_testing::ConvertLandmarksToInverseDepth(world.map());
  const DPtr<PointLandmark> landmark = world.Busiest();
  MapLandmarkConfig config = Config();
  // Nothing fails with the configured window, so the rejection below is due to the changed maximum
  // depth.
  EXPECT_TRUE(world.Reject(config).empty());
  // Depth window [min, max] made to end exactly at the landmark.
  config.max_depth_of_pointlandmark_from_image_plane = 1.0 / landmark->inverse_depth_point(2);
  // For rho = 0.25 the window now ends at depth 4 and the test reads 0.25 > 0.25, which is false.
  // More distant landmarks may fail too, so only this one is counted.
  const std::vector<generic::UniqueId> invalid = world.Reject(config);
  EXPECT_EQ(std::count(invalid.begin(), invalid.end(), landmark.GetId()), 1);
  EXPECT_FALSE(landmark->is_valid);
}

TEST(LandmarkOutlierRejectionTest, NormalizedJplQuaternionProduct) {
  // The fixed seed makes the twenty pairs the same on each run.
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 20; ++i) {
    Eigen::Vector4d q1(normal(random), normal(random), normal(random), normal(random));
    Eigen::Vector4d q2(normal(random), normal(random), normal(random), normal(random));
    q1.normalize();
    q2.normalize();
    Eigen::Vector4d expected = geometry_toolbox::QuaternionMultiplication(q1, q2);
    // The reference product may come out with either sign, so it is brought to w >= 0 before the
    // comparison.
    if (expected(3) < 0) expected = -expected;
    const Eigen::Vector4d product = NormalizedJplQuaternionProduct(q1, q2);
    EXPECT_LT((product - expected).norm(), 1e-12);
    EXPECT_GE(product(3), 0.0);
    // Unnormalised inputs give the same direction, normalised.
    EXPECT_LT((NormalizedJplQuaternionProduct(2.0 * q1, 3.0 * q2) - expected).norm(), 1e-12);
  }
}

// A keypoint exposed at its row's time (30 ms readout) is consistent with the rolling-shutter
// model and inconsistent with a global shutter.
TEST(LandmarkOutlierRejectionTest, RollingShutterKeypointsAtTheirRowTime) {
  // The test gives the inner keyframes integrators, picks one landmark, moves its keypoints to
  // where it appears at their row times, and then runs the rejection twice: with the readout time
  // set and with it back at zero.
  World world;
  map_structure::Map* map = world.map();
  const std::vector<DPtr<map_structure::Keyframe>>& keyframes = world.world.world.built.keyframes;
  const double readout = 0.03;
  for (const auto& camera : world.world.world.built.cameras) {
    // A readout time above zero is what switches RejectLandmarkOutliers to its row-time branch.
    camera->camera_model().set_shutter_readout_time(readout);
  }
  // Integrators for the inner keyframes, from the samples on both sides of each. The synthetic
  // device turns too slowly to move a row by 3 pixels in 15 ms: during the readout it turns an
  // extra 1 rad/s about the IMU's x axis (the keypoints below are made with the same motion).
  for (size_t k = 1; k + 1 < keyframes.size(); ++k) {
    // Row times reach 15 ms to either side of the keyframe, so samples from both neighbouring
    // intervals are joined. The first and last keyframes lack one side and get no integrator.
    engine_data::ImuMeasurementVector samples = keyframes[k - 1]->imu_constraint.imu_measurements;
    for (const auto& sample : keyframes[k]->imu_constraint.imu_measurements) {
      // Taking strictly later samples keeps a sample shared by both intervals from appearing twice
      // and the timestamps increasing. The first list must not be empty, since back() is read.
      if (sample.timestamp > samples.back().timestamp) samples.push_back(sample);
    }
    // Changes the local copy only; the keyframes' own IMU measurements stay as they were. Over
    // half a readout the extra turn is 1 * 0.015 = 0.015 rad.
    for (auto& sample : samples) sample.gyro.measurement.x() += 1.0;
    CreateRollingShutterPoseIntegrator(samples, *map, keyframes[k].Get());
  }
  // The busiest landmark seen by inner keyframes only; every other landmark out of the test.
  auto inner = [&](const DPtr<PointLandmark>& landmark) {
    for (const auto& ref : landmark->incoming_visual_constraints) {
      // The rejection aborts on a missing integrator when the readout time is set, so one such
      // observation rules the landmark out.
      if (ref.GetKeyframe()->rs_interpolator == nullptr) return false;
    }
    return true;
  };
  // Each keypoint where the landmark appears when its row is read (a few fixed-point steps).
  auto row_time_pixels = [&](const DPtr<PointLandmark>& landmark) {
    std::vector<Eigen::Vector2d> moves;
    for (const auto& ref : landmark->incoming_visual_constraints) {
      const map_structure::Keyframe& keyframe = *ref.GetKeyframe();
      const map_structure::Camera& camera = *keyframe.GetCamera(ref.GetCameraIndex());
      const Eigen::Vector2d start = keyframe.GetVisualConstraints(ref.GetCameraIndex())
                                        .GetKeypoint(ref.GetConstraintIndex())
                                        .head<2>()
                                        .cast<double>();
      Eigen::Vector2d pixel = start;
      // The pixel depends on the row's time and the time on the pixel's row, so each pass projects
      // again at the time of the last result.
      for (int i = 0; i < 5; ++i) {
        // The clamp keeps the time within the readout, half of it to either side of the keyframe's
        // timestamp.
        const double row = std::min(std::max(pixel.y(), 0.0), double(camera.image_height()));
        const double t = keyframe.timestamp + readout * (row / camera.image_height() - 0.5);
        // This pose is used as it is, while the rejection applies the motion since the keyframe to
        // the solved pose. The two agree as long as the integrator passes through the keyframe's
        // pose.
        const rolling_shutter_pose_integrator::Pose pose =
            keyframe.rs_interpolator->GetPoseAtTime(t);
        const Eigen::Vector3d I_p = geometry_toolbox::QuaternionToRotationMatrix(
                                        Eigen::Vector4d(pose.head<4>())) *
                                    (landmark->G_point - pose.tail<3>());
        if (!camera.camera_model().PointToPixel(camera.I_T_C.Inverse() * I_p, &pixel)) break;
      }
      // Stored as an offset from the present keypoint, the form ShiftKeypoints takes.
      moves.push_back(pixel - start);
    }
    return moves;
  };
  // The valid landmark, seen by inner keyframes only, whose keypoints move most.
  DPtr<PointLandmark> chosen;
  double largest_move = 0.0;
  for (const auto& landmark : map->point_landmarks()) {
    if (!landmark->is_valid || !inner(landmark)) continue;
    const std::vector<Eigen::Vector2d> landmark_moves = row_time_pixels(landmark);
    bool on_image = true;
    for (size_t i = 0; i < landmark_moves.size(); ++i) {
      const map_structure::ConstraintRef& ref = landmark->incoming_visual_constraints[i];
      const double row = ref.GetKeyframe()
                             ->GetVisualConstraints(ref.GetCameraIndex())
                             .GetKeypoint(ref.GetConstraintIndex())(1) +
                         landmark_moves[i].y();
      // Outside the image the clamped row above would no longer match the row the rejection
      // computes its time from.
      on_image = on_image && row >= 1.0 && row <= 479.0;
    }
    if (!on_image) continue;
    for (const Eigen::Vector2d& move : landmark_moves) {
      if (move.norm() > largest_move) {
        largest_move = move.norm();
        chosen = landmark;
      }
    }
  }
  // Fails if no landmark passed the filters, before chosen is dereferenced.
  ASSERT_TRUE(chosen.IsResident());
  for (const auto& landmark : map->point_landmarks()) {
    // The others keep keypoints made without the row motion, and some are seen by keyframes
    // without an integrator, so they must be skipped by the rejection.
    if (landmark.GetId() != chosen.GetId()) landmark->is_valid = false;
  }
  // Computed in full before the loop shifts anything, because row_time_pixels reads the stored
  // keypoints as its starting points.
  const std::vector<Eigen::Vector2d> moves = row_time_pixels(chosen);
  for (size_t i = 0; i < moves.size(); ++i) {
    const map_structure::ConstraintRef& ref = chosen->incoming_visual_constraints[i];
    std::vector<Eigen::Vector2d> shifts(ref.GetConstraintIndex() + 1, Eigen::Vector2d::Zero());
    shifts.back() = moves[i];
    viwls_testing::ShiftKeypoints(ref.GetKeyframe().Get(), ref.GetCameraIndex(), shifts);
  }
  // The move has to exceed the 3 px limit, or the global-shutter run at the end would have nothing
  // to reject.
  ASSERT_GT(largest_move, 3.0);

  // This run has to come first: it leaves the landmark valid, so the run without a readout time
  // tests it again.
  EXPECT_TRUE(world.Reject(Config()).empty());
  EXPECT_TRUE(chosen->is_valid);
  for (const auto& camera : world.world.world.built.cameras) {
    // At zero the same keypoints are compared with the pose at the keyframe's own time, and the
    // moves show up as errors.
    camera->camera_model().set_shutter_readout_time(0.0);
  }
  const std::vector<generic::UniqueId> invalid = world.Reject(Config());
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0], chosen.GetId());
}

}  // namespace
}  // namespace visual_inertial_optimization
