/*
 * Tests point-landmark triangulation against synthetic worlds whose true points are known. The
 * first tests hand single observation lists to TriangulateObservations, under a global and under a
 * rolling shutter, and compare the solved point with the truth. Scripted scenarios then pin each
 * acceptance rule to the counter it moves. Later tests run the passes over a whole map or a
 * keyframe list, where a LandmarkAssociator supplies candidates that the pass turns into
 * landmarks. The last test checks that broken preconditions abort with the expected message. In
 * each world the camera tables are built from the map under test before observations are
 * triangulated directly.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/marginalization_strategy.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "testing/synthetic/trajectory.h"

namespace visual_inertial_optimization {
namespace {

using namespace testing_worlds;  // NOLINT

// The limits set here, 5 observations and a depth range of 0.05 to 15.0, come back as literals in
// the tests below, for example in the `track.size() < 5` filters. A change here has to be made
// there too.
MapLandmarkConfig Config(LandmarkParam param, uint64_t min_observations = 5) {
  MapLandmarkConfig config;
  config.min_landmark_observations = min_observations;
  config.landmark_param = param;
  config.min_depth_of_pointlandmark_from_image_plane = 0.05;
  config.max_depth_of_pointlandmark_from_image_plane = 15.0;
  return config;
}

// Both parts are filled by one BuildCameraBundleInfo call on one map and are handed on together,
// so parts from two maps must not be mixed.
struct CameraTables {
  CameraIndexMap index_map;
  CameraBundleInfo bundle;
};

CameraTables Tables(const Map& map) {
  CameraTables tables;
  BuildCameraBundleInfo(map, &tables.index_map, &tables.bundle);
  return tables;
}

// The camera-frame point of a global point seen by camera c of a keyframe.
Eigen::Vector3d InCamera(const Keyframe& keyframe, size_t c, const Eigen::Vector3d& G_point) {
  // G_T_I * I_T_C is the camera's pose in the global frame, so its inverse takes a global point
  // into the camera. The result is not normalised: z is the depth, negative for a point behind the
  // camera.
  return (keyframe.G_T_I * keyframe.GetCamera(c)->I_T_C).Inverse() * G_point;
}

// Looks up the base keyframe and camera that the result itself names, so a wrong base shows up as
// a position error in the caller's comparison. It uses the keyframe's stored pose and so suits
// global-shutter worlds only.
Eigen::Vector3d GlobalOfInverseDepth(const TriangulationResults& results, const Map& map) {
  const DPtr<Keyframe> base = map.GetKeyframe(results.base_keyframe_id);
  const Camera& camera = *base->GetCamera(results.base_camera_index);
  Eigen::Vector3d G_point;
  EXPECT_TRUE(landmark_toolbox::InverseDepthToGlobalPointFromImuState(
      results.point, base->G_T_I.quaternion(), base->G_T_I.translation(),
      camera.I_T_C.quaternion(), camera.I_T_C.translation(), &G_point));
  return G_point;
}

// Exact normalised points behind the stored keypoints of every track with a known truth.
UndistortionTables ExactTables(const StrippedSyntheticMap& world) {
  UndistortionTables tables;
  // Holds the concrete type of the same objects that `tables` shares, because Add is called on
  // them after they have been registered. The list is indexed by camera number, so the world's
  // camera order must match the keyframes' camera order.
  std::vector<std::shared_ptr<ExactUndistortion>> by_camera;
  for (const DPtr<Camera>& camera : world.built.cameras) {
    by_camera.push_back(std::make_shared<ExactUndistortion>());
    tables[camera.GetId()] = by_camera.back();
  }
  for (const DPtr<Keyframe>& keyframe : world.built.keyframes) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(c);
      for (size_t j = 0; j < table.Size(); ++j) {
        const auto truth = world.truth.find(table.GetFeatureId(j));
        // Without a known truth there is no exact direction to store. The tests that use these
        // tables skip such tracks when they compare points.
        if (truth == world.truth.end()) continue;
        const Eigen::Vector3d C_p = InCamera(*keyframe, c, truth->second);
        // The key is the stored keypoint widened to double, not the ideal projection, because the
        // stored keypoint is what a solver reading the map has in hand. The value is the true
        // direction, free of the keypoint's rounding.
        by_camera[c]->Add(table.GetKeypoint(j).head<2>().cast<double>(), C_p.head<2>() / C_p.z());
      }
    }
  }
  return tables;
}

TEST(TriangulatePointLandmarksTest, NoiseFreeTracksGiveTheirWorldPoints) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 10;
  options.num_points = 1000;
  const StrippedSyntheticMap world = BuildStrippedSyntheticMap(options);
  const Map& map = *world.built.map;
  const CameraTables tables = Tables(map);
  const UndistortionTables exact = ExactTables(world);

  // One combination of landmark parametrisation, camera count and measurement source, with the
  // error allowed for it.
  struct Row {
    LandmarkParam param;
    size_t num_cameras;
    bool exact_measurements;
    double tolerance;  // relative to the range
  };
  // With the keypoints' float rounding the camera-model path is good to about 1e-7 of the range.
  const std::vector<Row> rows = {
      {kEuclidean, 1, true, 1e-9},       {kEuclidean, 2, true, 1e-9},
      {k3DInverseDepth, 1, true, 1e-6},  {k3DInverseDepth, 2, true, 1e-6},
      {k1DInverseDepth, 1, true, 1e-6},  {k1DInverseDepth, 2, true, 1e-6},
      {kEuclidean, 2, false, 1e-5},      {k3DInverseDepth, 2, false, 1e-5},
      {k1DInverseDepth, 2, false, 1e-5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "param " << row.param << ", cameras " << row.num_cameras
                                      << (row.exact_measurements ? ", exact" : ", camera model"));
    const MapLandmarkConfig config = Config(row.param);
    // The conditional yields a temporary in either case, a copy of `exact` or an empty table, and
    // binding it to a const reference keeps it alive for the whole row. An empty table selects the
    // camera-model path.
    const UndistortionTables& undistortion = row.exact_measurements ? exact : UndistortionTables();
    TriangulationStatistics stats;
    int checked = 0, two_camera_tracks = 0, depth_rejections = 0;
    for (const auto& [feature_id, track] : CollectTracks(world.built.keyframes, row.num_cameras)) {
      const auto truth = world.truth.find(feature_id);
      // Shorter tracks fall below the minimum in Config, and tracks without a truth cannot be
      // judged.
      if (track.size() < 5 || truth == world.truth.end()) continue;
      const Eigen::Vector3d& P = truth->second;
      // Latest first, so that the base observation is not the first one.
      const std::vector<ConstraintRef> observations(track.rbegin(), track.rend());
      // Tracks are taken to be in time order, so the front is the earliest observation. The
      // inverse-depth checks below expect it to be chosen as base although it is passed last.
      const ConstraintRef& earliest = track.front();
      bool mixed = false;
      for (const ConstraintRef& o : track) mixed |= o.GetCameraIndex() != earliest.GetCameraIndex();
      two_camera_tracks += mixed;
      TriangulationResults results;
      results.Reset();
      // A copy from before the call, since `stats` accumulates over all tracks of the row and a
      // rejection has to be seen as an increase of exactly one.
      const TriangulationStatistics before = stats;
      TriangulateObservations(config, {}, undistortion, observations, tables.index_map,
                              tables.bundle, 10.0, &stats, &results);
      // The distance from the earliest camera centre, not the depth along its axis. It scales the
      // tolerance: at a range of 10 m, 1e-9 allows an error of 1e-8 m.
      const double range = InCamera(*earliest.GetKeyframe(), earliest.GetCameraIndex(), P).norm();

      if (row.param == kEuclidean) {
        // The depth test mounts the first observation's camera at every observing pose.
        const size_t reference = observations.front().GetCameraIndex();
        // Predicts the solver's verdict from the true point. The bounds are inclusive and equal
        // those in Config, and a single pose outside them rejects the whole track.
        bool in_range = true;
        for (const ConstraintRef& o : observations) {
          const double z = InCamera(*o.GetKeyframe(), reference, P).z();
          in_range &= z >= 0.05 && z <= 15.0;
        }
        if (!in_range) {
          ++depth_rejections;
          EXPECT_FALSE(results.success);
          EXPECT_EQ(stats.num_not_triangulated, before.num_not_triangulated + 1);
          // A correctly rejected track has no point to compare, so it is left out of `checked`.
          continue;
        }
        ASSERT_TRUE(results.success) << feature_id;
        EXPECT_FALSE(results.is_inverse_depth);
        EXPECT_LE((results.point - P).norm(), row.tolerance * range) << feature_id;
      } else {
        ASSERT_TRUE(results.success) << feature_id;
        EXPECT_TRUE(results.is_inverse_depth);
        // The observations were passed latest first, so this holds only if the base is picked by
        // time and not by position in the list.
        EXPECT_EQ(results.base_keyframe_id, earliest.GetKeyframe().GetId());
        EXPECT_EQ(results.base_camera_index, earliest.GetCameraIndex());
        EXPECT_LE((GlobalOfInverseDepth(results, map) - P).norm(), row.tolerance * range)
            << feature_id;
        // In this parametrisation only the inverse depth is solved for. The first two entries must
        // stay the base observation's normalised measurement, so they are compared for exact
        // equality.
        if (row.param == k1DInverseDepth) {
          const Eigen::Vector2d pixel = earliest.GetKeyframe()
                                            ->GetVisualConstraints(earliest.GetCameraIndex())
                                            .GetKeypoint(earliest.GetConstraintIndex())
                                            .head<2>()
                                            .cast<double>();
          Eigen::Vector2d normalized;
          // The expected value has to come from the same source the solver used. Mixing the table
          // and the camera model would give values that differ in the last digits and fail the
          // exact comparison.
          if (row.exact_measurements) {
            ASSERT_TRUE(undistortion.at(map.GetKeyframe(results.base_keyframe_id)
                                            ->GetCamera(results.base_camera_index)
                                            .GetId())
                            ->Undistort(pixel, &normalized));
          } else {
            ASSERT_TRUE(earliest.GetKeyframe()
                            ->GetCamera(earliest.GetCameraIndex())
                            ->PixelToNormalizedPoint(pixel, &normalized));
          }
          EXPECT_EQ(results.point.x(), normalized.x());
          EXPECT_EQ(results.point.y(), normalized.y());
        }
      }
      ++checked;
    }
    // Guards against an empty pass: if the filters above removed nearly every track, the loop
    // would succeed without having tested anything.
    EXPECT_GT(checked, 50);
    // Outliers are missing from this sum, so one track rejected for its reprojection error is
    // enough to break the equality.
    EXPECT_EQ(stats.num_attempted, stats.num_initialized + stats.num_not_triangulated);
    std::printf("param %d cameras %zu exact %d: checked %d, two-camera tracks %d, depth "
                "rejections %d\n",
                row.param, row.num_cameras, row.exact_measurements, checked, two_camera_tracks,
                depth_rejections);
  }
}

// Rolling shutter: keypoints exposed at their own row's time.
TEST(TriangulatePointLandmarksTest, RollingShutterTracksThroughThePoseIntegrator) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 10;
  options.num_points = 1000;
  StrippedSyntheticMap world = BuildStrippedSyntheticMap(options);
  const Map& map = *world.built.map;
  constexpr double kReadout = 0.03;
  for (const DPtr<Camera>& camera : world.built.cameras) {
    camera->camera_model().set_shutter_readout_time(kReadout);
    camera->camera_model().set_rolling_shutter_direction(camera_models::kVertical);
  }
  const replay::Trajectory trajectory;
  // The true pose at any instant, built from the trajectory's rotation and position as a 3x4
  // matrix. The keypoints are generated from it, independently of the integrator under test.
  const auto pose_at = [&](double t) {
    const replay::TrajectoryState state = trajectory.At(t);
    Eigen::Matrix<double, 3, 4> T;
    T << state.G_R_I, state.G_p_I;
    return Transformation(T);
  };
  // The image height in rows. It enters both the row-time formula below and the integrator's
  // construction, and the two must agree.
  const double h = 480;
  RewriteKeypoints(world.built.keyframes, [&](size_t k, size_t c, int32_t feature_id,
                                              const Eigen::Vector2d& pixel) -> Eigen::Vector2d {
    const auto truth = world.truth.find(feature_id);
    if (truth == world.truth.end()) return pixel;
    const Keyframe& keyframe = *world.built.keyframes[k];
    const Camera& camera = *keyframe.GetCamera(c);
    Eigen::Vector2d row_pixel = pixel;
    // A fixed-point iteration: the row decides the exposure time, the time decides the pose, and
    // the pose decides the row. It starts from the global-shutter pixel and stops once the row no
    // longer moves.
    for (int iteration = 0; iteration < 100; ++iteration) {
      // The middle row is exposed at the keyframe's timestamp. With 480 rows and 0.03 s, row 0
      // gives 0.03 / 479 * (0 - 239.5) = -0.015 s and row 479 gives +0.015 s.
      const double t = keyframe.timestamp + kReadout / (h - 1) * (row_pixel.y() - (h - 1) / 2);
      const Eigen::Vector3d C_p = (pose_at(t) * camera.I_T_C).Inverse() * truth->second;
      Eigen::Vector2d next;
      EXPECT_TRUE(camera.camera_model().PointToPixel(C_p, &next));
      // Must be evaluated before row_pixel is overwritten, or the difference would always be zero
      // and the loop would stop after one step.
      const bool settled = std::abs(next.y() - row_pixel.y()) < 1e-9;
      row_pixel = next;
      if (settled) break;
    }
    return row_pixel;
  });

  const imu_integrator::ImuIntegrator integrator = ExactImuIntegrator();
  for (const DPtr<Keyframe>& keyframe : world.built.keyframes) {
    imu_integrator::ImuMeasurementVector samples;
    // 101 samples, 1 ms apart, cover 0.05 s on each side of the timestamp. That encloses the 0.015
    // s by which the first and last rows differ from it.
    for (int s = -50; s <= 50; ++s) {
      const double t = keyframe->timestamp + s * 1e-3;
      const replay::TrajectoryState state = trajectory.At(t);
      engine_data::ImuMeasurement sample;
      sample.timestamp = t;
      // An accelerometer measures acceleration plus the reaction to gravity, in its own axes.
      // Hence 9.81 is added along global z before rotating into the body frame.
      sample.accel.measurement = state.G_R_I.transpose() * (state.G_a_I + Eigen::Vector3d(0, 0, 9.81));
      sample.gyro.measurement = state.I_omega;
      samples.push_back(sample);
    }
    const replay::TrajectoryState central = trajectory.At(keyframe->timestamp);
    imu_integrator::StateVector x;
    // The comma initialiser fills by position, so this order is the state layout: four quaternion
    // entries, three zeros, velocity, three zeros and position, 16 values in all.
    x << central.I_q_G, Eigen::Vector3d::Zero(), central.G_v_I, Eigen::Vector3d::Zero(),
        central.G_p_I;
    // Each keyframe gets its own integrator, centred on its timestamp and using the same readout
    // time and row count that generated the keypoints.
    keyframe->rs_interpolator =
        std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
            integrator, x, samples, keyframe->timestamp, kReadout, static_cast<int>(h), 0.01);
  }

  const MapLandmarkConfig config = Config(kEuclidean);
  const CameraTables tables = Tables(map);
  const Tracks tracks = CollectTracks(world.built.keyframes, 1);
  // Triangulates every usable track and returns the distances to the truth. It walks the same
  // `tracks` object on each call, so entry i of two results belongs to the same track as long as
  // no track fails.
  const auto errors = [&](double max_reprojection_error) {
    std::vector<double> out;
    TriangulationStatistics stats;
    for (const auto& [feature_id, track] : tracks) {
      const auto truth = world.truth.find(feature_id);
      if (track.size() < 5 || truth == world.truth.end()) continue;
      TriangulationResults results;
      results.Reset();
      // Both lookup tables are left empty, so the measurements come from the camera model, float
      // rounding of the keypoints included.
      TriangulateObservations(config, {}, {}, track, tables.index_map, tables.bundle,
                              max_reprojection_error, &stats, &results);
      EXPECT_TRUE(results.success) << feature_id;
      if (results.success) out.push_back((results.point - truth->second).norm());
    }
    return out;
  };
  const std::vector<double> with_integrator = errors(10.0);
  // Has to come after the first run. From here on the keyframes have only their single stored
  // pose, which is the case to compare against.
  for (const DPtr<Keyframe>& keyframe : world.built.keyframes) keyframe->rs_interpolator.reset();
  // The limit is raised from 10 to 1000 pixels because ignoring the row times enlarges the
  // reprojection errors. With rejected tracks the two lists could no longer be compared.
  const std::vector<double> keyframe_pose = errors(1000.0);
  ASSERT_GT(with_integrator.size(), 50u);
  ASSERT_EQ(keyframe_pose.size(), with_integrator.size());
  const double worst_with = *std::max_element(with_integrator.begin(), with_integrator.end());
  double mean_with = 0, mean_without = 0;
  for (size_t i = 0; i < with_integrator.size(); ++i) {
    // Dividing each term by the count adds up the mean directly. The size check above makes sure
    // that the count is not zero.
    mean_with += with_integrator[i] / with_integrator.size();
    mean_without += keyframe_pose[i] / keyframe_pose.size();
  }
  std::printf("rolling shutter: worst %.3g m, mean %.3g m with the integrator; mean %.3g m with "
              "keyframe poses\n", worst_with, mean_with, mean_without);
  EXPECT_LT(worst_with, 1e-3);
  // The ratio alone could be met by two tiny errors, so the next line also demands a mean error of
  // at least 1 cm without the integrator.
  EXPECT_GE(mean_without, 10 * mean_with);
  EXPECT_GE(mean_without, 10 * 1e-3);
}


// Flattens the statistics so that a single comparison covers all nine counters. The order is a
// contract with the expected lists below: index 3, for instance, is num_initialized and is read by
// position to predict success.
std::vector<uint64_t> Counters(const TriangulationStatistics& s) {
  return {s.num_attempted,   s.num_insufficient_observations, s.num_undistortion_failures,
          s.num_initialized, s.num_already_valid,             s.num_outliers,
          s.num_not_triangulated, s.num_observed_by_both,     s.num_excess_observations};
}

// Pinhole projection plus a fixed pixel shift: a reprojection error of exactly `shift` pixels
// wherever the solved point projects exactly.
class ShiftedPinhole : public geometry_toolbox::DistortionLUTBase {
 public:
  explicit ShiftedPinhole(double shift) : shift_(shift) {}
  // Focal length 500 and centre (320, 240). A normalised x of -0.25 gives 500 * -0.25 + 320 = 195,
  // so a shift of 9.9 predicts 204.9 against a keypoint at 195.
  bool Distort(const Eigen::Vector2d& n, Eigen::Vector2d* pixel) const override {
    *pixel = Eigen::Vector2d(500 * n.x() + 320 + shift_, 500 * n.y() + 240);
    return true;
  }
  // The matrix output is left untouched; only the pixel is produced.
  bool Distort(const Eigen::Vector2d& n, Eigen::Vector2d* pixel, Eigen::Matrix2d*) const override {
    return Distort(n, pixel);
  }

 private:
  double shift_;
};

// Reports failure for every pixel without writing the output, to drive the path where a
// measurement cannot be undistorted.
class FailingUndistortion : public geometry_toolbox::UndistortionLUTBase {
 public:
  bool Undistort(const Eigen::Vector2d&, Eigen::Vector2d*) const override { return false; }
};

// Turns camera z into global +x; every rotation-matrix entry is exactly 0 or 1.
Transformation LookingAlongX(double x, double y, double z) {
  // With no negative entry, the rotation must also take camera x to global y and camera y to
  // global z. A camera at (-5, 0, 15) then sees (0, 0, 15) on its axis at depth 5, without
  // rounding.
  return Transformation(Eigen::Vector4d(-0.5, -0.5, -0.5, 0.5), Eigen::Vector3d(x, y, z));
}

// One scripted triangulation.
struct Scenario {
  // Owns the map, cameras and keyframes that `observations` refers to, so it has to live as long
  // as they are used. Holding it by pointer keeps its address fixed when the scenario is returned
  // or moved.
  std::unique_ptr<MiniWorld> world;
  MapLandmarkConfig config;
  std::vector<ConstraintRef> observations;
  DistortionTables distortion;
  UndistortionTables undistortion;
  double max_reprojection_error = 10.0;
};

// Keyframes with one feature (id 1) each, at the given poses, seen by `cameras[k]`; exact
// normalised measurements through an undistortion table when `exact`.
Scenario Track(const Eigen::Vector3d& P, const std::vector<Transformation>& poses,
               const std::vector<size_t>& cameras, LandmarkParam param,
               const std::vector<Transformation>& I_T_C = {Transformation()}, bool exact = false,
               const std::vector<double>& timestamps = {}) {
  // `cameras` is either empty, meaning camera 0 throughout, or has one entry for each pose. The
  // same holds for `timestamps`, which default to 1.0, 2.0 and so on.
  Scenario s;
  s.world = std::make_unique<MiniWorld>(I_T_C);
  // The minimum equals the number of poses, so even a track of one or two observations is
  // attempted. A scenario that appends observations and wants them required has to raise it.
  s.config = Config(param, poses.size());
  std::vector<std::shared_ptr<ExactUndistortion>> tables;
  for (const DPtr<Camera>& camera : s.world->cameras) {
    // A table is made for each camera in any case but registered only when `exact` is set. The
    // loop below can therefore fill the tables without asking.
    tables.push_back(std::make_shared<ExactUndistortion>());
    if (exact) s.undistortion[camera.GetId()] = tables.back();
  }
  for (size_t k = 0; k < poses.size(); ++k) {
    const size_t c = cameras.empty() ? 0 : cameras[k];
    // One list per camera, with a single feature in the observing camera's list. That is why each
    // observation refers to keypoint index 0.
    std::vector<std::vector<Feature>> features(s.world->cameras.size());
    const Eigen::Vector2d pixel = s.world->Pixel(poses[k], c, P);
    features[c].push_back({pixel, 1});
    const DPtr<Keyframe> keyframe = s.world->AddKeyframe(
        timestamps.empty() ? 1.0 + k : timestamps[k], poses[k], features);
    const Eigen::Vector3d C_p = (poses[k] * s.world->cameras[c]->I_T_C).Inverse() * P;
    // The round trip through float reproduces the pixel as a float keypoint holds it, so the entry
    // is made under the value that a solver gets when it widens the keypoint again.
    tables[c]->Add(pixel.cast<float>().cast<double>(), C_p.head<2>() / C_p.z());
    s.observations.emplace_back(keyframe, c, 0);
  }
  return s;
}

// The camera tables are rebuilt from the map on each run, so keyframes and camera settings that a
// scenario changed after Track are taken into account.
TriangulationResults RunScenario(const Scenario& s, TriangulationStatistics* stats) {
  const CameraTables tables = Tables(*s.world->map);
  TriangulationResults results;
  results.Reset();
  TriangulateObservations(s.config, s.distortion, s.undistortion, s.observations, tables.index_map,
                          tables.bundle, s.max_reprojection_error, stats, &results);
  return results;
}

// A depth limit d with 1 / d == rho exactly.
double LimitAt(double rho) {
  // Rounding can make 1 / (1 / rho) differ from rho in the last bit. The limits are given as
  // depths while the solver works in inverse depth, so the boundary rows need a depth whose
  // reciprocal is rho itself.
  double d = 1.0 / rho;
  for (int i = 0; i < 8 && 1.0 / d != rho; ++i) {
    // Moves by one representable value per step. A larger d lowers 1 / d, so the step goes up
    // while the reciprocal is too large and down otherwise.
    d = std::nextafter(d, 1.0 / d > rho ? std::numeric_limits<double>::infinity() : 0.0);
  }
  EXPECT_EQ(1.0 / d, rho);
  return d;
}

TEST(TriangulatePointLandmarksTest, EachAcceptanceOutcomeMovesExactlyItsCounter) {
  const Eigen::Vector3d on_axis(0, 0, 4);
  // Seen from x = 0, 1 and 2, the point at depth 4 has normalised x of 0, -0.25 and -0.5, hence
  // pixels 320, 195 and 70. All of these are exact in binary.
  const std::vector<Transformation> along_x = {Translation(0, 0, 0), Translation(1, 0, 0),
                                               Translation(2, 0, 0)};
  // The centres move in proportion to the depth, so the measurements are the same for any depth
  // and only the scale of the solution changes.
  const auto scaled = [](double depth) {
    // Normalised x of 0, -0.25 and -0.5 in the three keyframes.
    return std::vector<Transformation>{Translation(0, 0, 0), Translation(depth / 4, 0, 0),
                                       Translation(depth / 2, 0, 0)};
  };
  // The shifted table moves each predicted pixel and leaves the keypoints alone. Both neighbours
  // of the 10 pixel limit can thus be set directly: 9.9 is accepted, and 10.0 itself is already
  // rejected.
  const auto shifted = [&](double shift) {
    Scenario s = Track(on_axis, along_x, {}, k1DInverseDepth);
    s.distortion[s.world->cameras[0].GetId()] = std::make_shared<ShiftedPinhole>(shift);
    return s;
  };
  // Solves once with wide limits, then puts the named limit exactly at the solved rho.
  const auto rho_at_limit = [&](double depth, bool max_limit) {
    Scenario s = Track(Eigen::Vector3d(0, 0, depth), scaled(depth), {}, k3DInverseDepth, {Transformation()}, true);
    // The first solve must not be turned down by the very limit under test, so the range is opened
    // to 0.01 to 100 around the depths 0.05 and 15 used below.
    s.config.min_depth_of_pointlandmark_from_image_plane = 0.01;
    s.config.max_depth_of_pointlandmark_from_image_plane = 100.0;
    TriangulationStatistics scratch;
    const TriangulationResults solved = RunScenario(s, &scratch);
    EXPECT_TRUE(solved.success);
    // The solved value may differ from 1 / depth in its last digits. The limit is therefore
    // derived from the solved rho, and the test relies on the second solve reaching the same bits.
    EXPECT_NEAR(solved.point.z(), 1.0 / depth, 1e-9 / depth);
    (max_limit ? s.config.max_depth_of_pointlandmark_from_image_plane
               : s.config.min_depth_of_pointlandmark_from_image_plane) = LimitAt(solved.point.z());
    // Puts the other limit back to its usual value, so that the returned scenario differs from the
    // normal range only at the boundary being tested.
    if (max_limit) s.config.min_depth_of_pointlandmark_from_image_plane = 0.05;
    else s.config.max_depth_of_pointlandmark_from_image_plane = 15.0;
    return s;
  };
  // A half turn about y: z and x change sign, so a camera mounted this way looks along the
  // negative z axis of its keyframe.
  const Transformation rotated_back(Eigen::Vector4d(0, 1, 0, 0), Eigen::Vector3d::Zero());

  struct Row {
    const char* what;
    // Called inside the loop, so each row gets a fresh world and a failure while building it is
    // reported under the row's name.
    std::function<Scenario()> make;
    // attempted, insufficient, undistortion, initialized, already valid, outliers,
    // not triangulated, observed by both, excess
    std::vector<uint64_t> expected;
    // Optional. A null entry becomes an empty function, which the loop tests before calling.
    std::function<void(const Scenario&, const TriangulationResults&)> check;
  };
  const std::vector<Row> rows = {
      {"9.9 px from every keypoint is accepted", [&] { return shifted(9.9); },
       {1, 0, 0, 1, 0, 0, 0, 0, 0}, nullptr},
      {"exactly 10.0 px is an outlier", [&] { return shifted(10.0); },
       {1, 0, 0, 0, 0, 1, 0, 0, 0}, nullptr},
      {"coincident centres solve to the centre, depth 0",
       [&] {
         // Three cameras at the origin look along different rays, through pixels (320, 240), (420,
         // 240) and (320, 340). The rays meet only at the centre itself, so there is a solution,
         // but its depth of 0 is below 0.05.
         Scenario s = Track(on_axis, {Translation(0, 0, 0)}, {}, kEuclidean);
         for (const Eigen::Vector2d& pixel : {Eigen::Vector2d(420, 240), Eigen::Vector2d(320, 340)}) {
           s.observations.emplace_back(
               s.world->AddKeyframe(5.0, Translation(0, 0, 0), {{{pixel, 1}}}), 0, 0);
         }
         // Track set the minimum to 1 for its single pose. Three matches the observations after
         // the two additions.
         s.config.min_landmark_observations = 3;
         return s;
       },
       {1, 0, 0, 0, 0, 0, 1, 0, 0}, nullptr},
      {"0.04 m fails the Euclidean depth test",
       [&] {
         // The two views cross at right angles, with depths of 0.04 and 0.01, so the point is well
         // determined and fails only for being nearer than 0.05.
         return Track(Eigen::Vector3d(0, 0, 0.04),
                      {Translation(0, 0, 0), LookingAlongX(-0.01, 0, 0.04)}, {}, kEuclidean);
       },
       {1, 0, 0, 0, 0, 0, 1, 0, 0}, nullptr},
      {"exactly 15.0 m passes",
       [&] {
         // The depths are 15 and 5. Both rays run along global axes, which lets the solution land
         // on the limit itself and shows that the upper bound is inclusive.
         return Track(Eigen::Vector3d(0, 0, 15), {Translation(0, 0, 0), LookingAlongX(-5, 0, 15)},
                      {}, kEuclidean);
       },
       {1, 0, 0, 1, 0, 0, 0, 0, 0},
       [](const Scenario&, const TriangulationResults& r) {
         EXPECT_EQ(r.point, Eigen::Vector3d(0, 0, 15));
       }},
      {"rho exactly at 1 / max depth passes", [&] { return rho_at_limit(15.0, true); },
       {1, 0, 0, 1, 0, 0, 0, 0, 0}, nullptr},
      {"rho just below 1 / 15 fails",
       [&] {
         // 1 / 15.00001 is below 1 / 15 by only about 4.4e-8, so the row uses exact measurements
         // to keep keypoint rounding out of so narrow a margin.
         return Track(Eigen::Vector3d(0, 0, 15.00001), scaled(15.00001), {}, k3DInverseDepth,
                      {Transformation()}, true);
       },
       {1, 0, 0, 0, 0, 0, 1, 0, 0}, nullptr},
      {"rho exactly at 1 / min depth (about 20) passes", [&] { return rho_at_limit(0.05, false); },
       {1, 0, 0, 1, 0, 0, 0, 0, 0}, nullptr},
      {"rho 20.1 fails",
       [&] {
         // A depth of 1 / 20.1 is about 0.04975 m, just nearer than the 0.05 m limit, whose
         // reciprocal is 20.
         return Track(Eigen::Vector3d(0, 0, 1 / 20.1), scaled(1 / 20.1), {}, k3DInverseDepth,
                      {Transformation()}, true);
       },
       {1, 0, 0, 0, 0, 0, 1, 0, 0}, nullptr},
      {"equal timestamps keep the earlier observation as the base",
       [&] {
         Scenario s = Track(on_axis, along_x, {}, k3DInverseDepth, {Transformation()}, false,
                            {2.0, 1.0, 1.0});
         // The reversal puts keyframe 2 before keyframe 1 while both have time 1.0. The tie must
         // go to the one listed first, so replacing the base on an equal timestamp would fail
         // here.
         std::reverse(s.observations.begin(), s.observations.end());
         return s;
       },
       {1, 0, 0, 1, 0, 0, 0, 0, 0},
       [](const Scenario& s, const TriangulationResults& r) {
         // Listed: keyframe 2 (t 1.0), keyframe 1 (t 1.0), keyframe 0 (t 2.0).
         EXPECT_EQ(r.base_keyframe_id, s.world->keyframes[2].GetId());
         EXPECT_EQ(r.base_camera_index, 0u);
       }},
      {"cameras 0, 0, 1, 1 count once",
       [&] {
         // The counter for tracks seen by both cameras goes up once per track, not once for each
         // observation of the second camera, of which there are two here.
         return Track(on_axis,
                      {Translation(0, 0, 0), Translation(1, 0, 0), Translation(2, 0, 0),
                       Translation(0, 1, 0)},
                      {0, 0, 1, 1}, kEuclidean, {Transformation(), Translation(0.1, 0, 0)});
       },
       {1, 0, 0, 1, 0, 0, 0, 1, 0}, nullptr},
      {"cameras 0, 1, 0 count once",
       [&] {
         // The camera changes twice along this track, and the counter must still rise only once.
         return Track(on_axis, along_x, {0, 1, 0}, k3DInverseDepth,
                      {Transformation(), Translation(0.1, 0, 0)});
       },
       {1, 0, 0, 1, 0, 0, 0, 1, 0}, nullptr},
      {"the reference camera's depth is tested at another camera's pose",
       [&] {
         // Camera 1 looks backwards; at keyframe 1 the point is behind camera 0.
         return Track(Eigen::Vector3d(0, 0, 5),
                      {Translation(0, 0, 0), Translation(1, 0, 10)}, {0, 1}, kEuclidean,
                      {Transformation(), rotated_back});
       },
       {1, 0, 0, 0, 0, 0, 1, 1, 0}, nullptr},
      {"an undistortion failure ends the bundle",
       [&] {
         Scenario s = Track(on_axis, along_x, {}, kEuclidean);
         // Three observations would fail, but the counter rises once, so the first failure stops
         // the work. The attempt counter stays at 0 because no solve was started.
         s.undistortion[s.world->cameras[0].GetId()] = std::make_shared<FailingUndistortion>();
         return s;
       },
       {0, 0, 1, 0, 0, 0, 0, 0, 0}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Kept as a local until the end of the iteration, because a row's check reads the world it
    // owns.
    const Scenario s = row.make();
    TriangulationStatistics stats;
    const TriangulationResults results = RunScenario(s, &stats);
    EXPECT_EQ(Counters(stats), row.expected);
    // Ties the returned flag to the statistics: success must be reported exactly when the
    // initialized counter, at index 3, went up.
    EXPECT_EQ(results.success, row.expected[3] == 1);
    if (row.check) row.check(s, results);
  }
}


// --- Passes over the map ---

bool Consistent(const Map& map, const LandmarkAssociator* associator) {
  // One buffer serves both checks, since the function returns at the first failure. The reason is
  // recorded here, and the false result lets the caller's own assertion show where it happened. A
  // null associator skips the second check.
  std::string error;
  if (!map_structure::map_testing::CheckMapConsistency(map, &error)) {
    ADD_FAILURE() << "map: " << error;
    return false;
  }
  if (associator != nullptr && !associator->CheckInvariants(&error)) {
    ADD_FAILURE() << "associator: " << error;
    return false;
  }
  return true;
}

// Gives both landmark kinds as a global point. An inverse-depth landmark is repacked as a
// triangulation result, and only the three fields that GlobalOfInverseDepth reads are filled in.
Eigen::Vector3d GlobalOfLandmark(const PointLandmark& landmark, const Map& map) {
  if (!landmark.is_inverse_depth) return landmark.G_point;
  TriangulationResults results;
  results.point = landmark.inverse_depth_point;
  results.base_keyframe_id = landmark.base_frame_id;
  results.base_camera_index = static_cast<uint64_t>(landmark.base_camera_index);
  return GlobalOfInverseDepth(results, map);
}

TEST(TriangulatePointLandmarksTest, WholeMapPassTurnsLongTracksIntoLandmarks) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 10;
  for (LandmarkParam param : {kEuclidean, k3DInverseDepth, k1DInverseDepth}) {
    SCOPED_TRACE(::testing::Message() << "param " << param);
    // Rebuilt for each parametrisation because the pass changes the map and uses up the
    // associator's candidates.
    const StrippedSyntheticMap world = BuildStrippedSyntheticMap(options);
    const std::shared_ptr<Map>& map = world.built.map;
    LandmarkAssociator associator(map, 10.0);
    for (const DPtr<Keyframe>& keyframe : world.built.keyframes) associator.AddKeyframe(keyframe);
    ASSERT_TRUE(Consistent(*map, &associator));
    // Adding keyframes to the associator yields candidates only. Landmarks counted after the pass
    // are therefore the work of the pass itself.
    ASSERT_EQ(map->GetNumPointLandmarks(), 0u);

    const TriangulationStatistics stats =
        TriangulateLandmarks(Config(param), DebugOptions(), false, {}, ExactTables(world),
                             &associator, map.get(), 10.0);
    EXPECT_TRUE(Consistent(*map, &associator));
    // Each attempt must end in exactly one of three ways. Tracks that are too short have their own
    // counter and are not attempts.
    EXPECT_EQ(stats.num_attempted,
              stats.num_initialized + stats.num_outliers + stats.num_not_triangulated);

    size_t long_tracks = 0;
    for (const auto& [feature_id, track] : CollectTracks(world.built.keyframes, 2)) {
      if (track.size() < 5) {
        // Still a candidate with all its observations.
        const auto candidate = associator.feature_id_to_candidate().find(feature_id);
        ASSERT_NE(candidate, associator.feature_id_to_candidate().end()) << feature_id;
        EXPECT_EQ(candidate->second->observations.size(), track.size());
        continue;
      }
      ++long_tracks;
      // Conversion moves a feature from the candidate index to the landmark index. Finding it in
      // both would mean that the associator tracks it twice.
      EXPECT_EQ(associator.feature_id_to_candidate().count(feature_id), 0u);
      const auto named = associator.feature_id_to_landmark().find(feature_id);
      ASSERT_NE(named, associator.feature_id_to_landmark().end()) << feature_id;
      const PointLandmark& landmark = *named->second;
      EXPECT_TRUE(landmark.is_valid);
      // No observation may be lost when a candidate becomes a landmark.
      EXPECT_EQ(landmark.incoming_visual_constraints.size(), track.size());
      const Eigen::Vector3d& P = world.truth.at(feature_id);
      const double range = InCamera(*track.front().GetKeyframe(), track.front().GetCameraIndex(), P).norm();
      EXPECT_LE((GlobalOfLandmark(landmark, *map) - P).norm(),
                (param == kEuclidean ? 1e-9 : 1e-6) * range)
          << feature_id;
    }
    // Makes sure the accuracy checks above ran on a fair number of tracks and did not pass on an
    // empty set.
    EXPECT_GT(long_tracks, 100u);
    // Exactly one landmark per long track.
    EXPECT_EQ(map->GetNumPointLandmarks(), long_tracks);
    EXPECT_EQ(stats.num_initialized, long_tracks);
  }
}

TEST(TriangulatePointLandmarksTest, OnePixelNoiseStaysWithinTheReprojectionLimit) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 10;
  for (LandmarkParam param : {kEuclidean, k3DInverseDepth}) {
    SCOPED_TRACE(::testing::Message() << "param " << param);
    const StrippedSyntheticMap world = BuildStrippedSyntheticMap(options);
    // The fixed seed is set again for each parametrisation, so that a failure can be repeated.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    RewriteKeypoints(world.built.keyframes, [&](size_t, size_t, int32_t, const Eigen::Vector2d& p) {
      // Builds a real vector before returning. A bare Eigen sum is an expression that refers to
      // its operands, and the noise vector here is a temporary that ends with the statement.
      return Eigen::Vector2d(p + Eigen::Vector2d(noise(random), noise(random)));
    });
    LandmarkAssociator associator(world.built.map, 10.0);
    for (const DPtr<Keyframe>& keyframe : world.built.keyframes) associator.AddKeyframe(keyframe);
    const TriangulationStatistics stats = TriangulateLandmarks(
        Config(param), DebugOptions(), false, {}, {}, &associator, world.built.map.get(), 10.0);
    EXPECT_GT(stats.num_attempted, 100u);
    EXPECT_EQ(stats.num_outliers, 0u);
    // The 10 pixel limit is ten standard deviations of the noise, so no track may be rejected,
    // whether for its reprojection error or for its depth.
    EXPECT_EQ(stats.num_initialized, stats.num_attempted);
    EXPECT_TRUE(Consistent(*world.built.map, &associator));
  }
}

// Keyframes at x = 0.5 k looking along z, each seeing every point (feature id = point index).
struct LineWorld {
  explicit LineWorld(int num_keyframes,
                     const std::vector<Eigen::Vector3d>& points = {Eigen::Vector3d(0, 0, 4),
                                                                   Eigen::Vector3d(0.5, 0.2, 5),
                                                                   Eigen::Vector3d(-0.4, 0.1, 3)}) {
    for (int k = 0; k < num_keyframes; ++k) {
      // Neighbours are 0.5 m apart, so six keyframes span 2.5 m, a wide baseline for points 3 to 6
      // m away.
      const Transformation pose = Translation(0.5 * k, 0, 0);
      std::vector<Feature> features;
      for (size_t p = 0; p < points.size(); ++p) {
        // Features are added in point order, so a keypoint's position in the list and its feature
        // id are the same number.
        features.push_back({world.Pixel(pose, 0, points[p]), static_cast<int32_t>(p)});
      }
      world.AddKeyframe(1.0 + k, pose, {features});
    }
  }
  // A landmark of feature f observed in the given keyframes.
  DPtr<PointLandmark> AddLandmark(int32_t f, const std::vector<int>& keyframes, bool valid,
                                  const Eigen::Vector3d& G_point = Eigen::Vector3d(9, 9, 9)) {
    // The default point (9, 9, 9) is a marker that matches none of the world's points. Finding it
    // unchanged later proves that a pass did not write the landmark.
    DPtr<PointLandmark> landmark = Map::NewPointLandmark();
    landmark->is_valid = valid;
    landmark->G_point = G_point;
    // The landmark has to be in the map first, because the constraints below refer to it by id.
    world.map->AddPointLandmark(landmark);
    for (int k : keyframes) {
      world.map->AddVisualConstraint(world.keyframes[k].GetId(), 0, f, landmark.GetId());
    }
    return landmark;
  }
  MiniWorld world;
};

TEST(TriangulatePointLandmarksTest, PassesDecideWhatToTriangulate) {
  // With a null associator there are no candidates, so the pass and its counters cover only the
  // landmarks that a test added by hand.
  const auto whole_map = [](LineWorld& line, const MapLandmarkConfig& config,
                            bool retriangulate_valid, LandmarkAssociator* associator) {
    return TriangulateLandmarks(config, DebugOptions(), retriangulate_valid, {}, {}, associator,
                                line.world.map.get(), 10.0);
  };
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"a valid landmark with 4 observations becomes invalid, whatever retriangulate_valid says",
       [&] {
         // The world is built anew for each flag value, since the first pass leaves the landmark
         // invalid and a second one would not start from a valid landmark.
         for (bool retriangulate : {false, true}) {
           LineWorld line(6);
           const DPtr<PointLandmark> landmark = line.AddLandmark(0, {0, 1, 2, 3}, true);
           const TriangulationStatistics stats =
               whole_map(line, Config(kEuclidean), retriangulate, nullptr);
           EXPECT_FALSE(landmark->is_valid);
           EXPECT_EQ(Counters(stats), (std::vector<uint64_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
         }
       }},
      {"a valid landmark with exactly 5 observations is left alone",
       [&] {
         // Five is the smallest count that meets the minimum. Together with the row above, which
         // has four, this fixes the comparison as inclusive.
         LineWorld line(6);
         const DPtr<PointLandmark> landmark = line.AddLandmark(0, {0, 1, 2, 3, 4}, true);
         const TriangulationStatistics stats = whole_map(line, Config(kEuclidean), false, nullptr);
         EXPECT_TRUE(landmark->is_valid);
         EXPECT_EQ(landmark->G_point, Eigen::Vector3d(9, 9, 9));
         EXPECT_EQ(Counters(stats), (std::vector<uint64_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
         // Retriangulated when asked.
         const TriangulationStatistics again = whole_map(line, Config(kEuclidean), true, nullptr);
         // The same landmark that was skipped above is now solved again, and its marker gives way
         // to the true point.
         EXPECT_EQ(again.num_initialized, 1u);
         EXPECT_LT((landmark->G_point - Eigen::Vector3d(0, 0, 4)).norm(), 1e-6);
       }},
      {"more observations than keyframe-camera pairs: neither triangulated nor changed",
       [&] {
         // Three keyframes with one camera give three keyframe-camera pairs, while the landmark
         // ends up with four observations.
         LineWorld line(3);
         // Keyframe 0 sees feature 0 and, as a second keypoint, feature 1 of the same landmark.
         const DPtr<PointLandmark> landmark = line.AddLandmark(0, {0, 1, 2}, false);
         line.world.map->AddVisualConstraint(line.world.keyframes[0].GetId(), 0, 1,
                                             landmark.GetId());
         // The minimum is lowered to 4 so that the landmark gets past the count check. With the
         // usual 5 it would be counted as having too few observations, and the case of interest
         // would not be reached.
         const TriangulationStatistics stats =
             whole_map(line, Config(kEuclidean, 4), true, nullptr);
         EXPECT_FALSE(landmark->is_valid);
         EXPECT_EQ(landmark->G_point, Eigen::Vector3d(9, 9, 9));
         EXPECT_EQ(Counters(stats), (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
       }},
      {"a candidate of 4 stays a candidate, one of 5 becomes a landmark",
       [&] {
         // Four keyframes stand at x = 0 to 1.5 and a fifth is added at x = 2. Features 0 and 1
         // then have five observations, while feature 2 keeps four.
         LineWorld line(4);
         // A fifth keyframe without feature 2.
         const Transformation pose = Translation(2, 0, 0);
         line.world.AddKeyframe(5.0, pose,
                                {{{line.world.Pixel(pose, 0, Eigen::Vector3d(0, 0, 4)), 0},
                                  {line.world.Pixel(pose, 0, Eigen::Vector3d(0.5, 0.2, 5)), 1}}});
         LandmarkAssociator associator(line.world.map, 10.0);
         for (const DPtr<Keyframe>& keyframe : line.world.keyframes) {
           associator.AddKeyframe(keyframe);
         }
         ASSERT_EQ(associator.feature_id_to_candidate().at(2)->observations.size(), 4u);
         const TriangulationStatistics stats =
             whole_map(line, Config(kEuclidean), false, &associator);
         EXPECT_EQ(stats.num_initialized, 2u);
         EXPECT_EQ(stats.num_insufficient_observations, 1u);
         EXPECT_EQ(associator.landmark_candidates().size(), 1u);
         EXPECT_EQ(associator.feature_id_to_candidate().count(2), 1u);
         for (int32_t f : {0, 1}) {
           const DPtr<PointLandmark>& landmark = associator.feature_id_to_landmark().at(f);
           EXPECT_TRUE(line.world.map->HasPointLandmark(landmark.GetId()));
           EXPECT_TRUE(landmark->is_valid);
           EXPECT_EQ(landmark->incoming_visual_constraints.size(), 5u);
         }
         EXPECT_TRUE(Consistent(*line.world.map, &associator));
       }},
      {"an empty keyframe list does nothing",
       [&] {
         LineWorld line(6);
         // This landmark has six observations and is invalid, so any pass that reached it would
         // triangulate it. That makes the zero counters below meaningful.
         const DPtr<PointLandmark> landmark = line.AddLandmark(0, {0, 1, 2, 3, 4, 5}, false);
         LandmarkAssociator associator(line.world.map, 10.0);
         std::vector<generic::UniqueId> valid, invalid;
         const TriangulationStatistics stats = TriangulateLandmarksOfKeyframes(
             Config(kEuclidean), DebugOptions(), true, {}, {}, false, {}, &associator, 10.0,
             line.world.map.get(), &valid, &invalid);
         EXPECT_EQ(Counters(stats), std::vector<uint64_t>(9, 0));
         EXPECT_FALSE(landmark->is_valid);
         EXPECT_TRUE(valid.empty());
         EXPECT_TRUE(invalid.empty());
       }},
      {"an inverse-depth landmark beyond 15 m is invalidated, a Euclidean one skipped",
       [&] {
         LineWorld line(6);
         const DPtr<PointLandmark> inverse = line.AddLandmark(0, {0, 1, 2, 3, 4, 5}, false);
         // Valid from the start, so the inverse-depth pass below, which does not retriangulate
         // valid landmarks, leaves it Euclidean. The map then holds both kinds for the update.
         const DPtr<PointLandmark> euclidean =
             line.AddLandmark(1, {0, 1, 2, 3, 4, 5}, true, Eigen::Vector3d(0.5, 0.2, 5));
         whole_map(line, Config(k3DInverseDepth), false, nullptr);
         ASSERT_TRUE(inverse->is_valid);
         ASSERT_TRUE(inverse->is_inverse_depth);
         // Only the stored inverse depth is changed, as an optimiser might do. The update must
         // notice from this value alone that the landmark has left the range.
         inverse->inverse_depth_point.z() = 0.05;  // 20 m
         std::vector<generic::UniqueId> invalidated;
         UpdateInverseDepthLandmarks(5, line.world.map.get(), &invalidated, 0.05, 15.0);
         EXPECT_FALSE(inverse->is_valid);
         EXPECT_EQ(invalidated, std::vector<generic::UniqueId>{inverse.GetId()});
         EXPECT_TRUE(euclidean->is_valid);
         EXPECT_EQ(euclidean->G_point, Eigen::Vector3d(0.5, 0.2, 5));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
  }
}

TEST(TriangulatePointLandmarksTest, IncrementalPassListsNewlyValidAndInvalidLandmarksOnce) {
  LineWorld line(6, {Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0.5, 0.2, 5),
                     Eigen::Vector3d(-0.4, 0.1, 3), Eigen::Vector3d(0.2, -0.3, 6)});
  LandmarkAssociator associator(line.world.map, 10.0);
  for (const DPtr<Keyframe>& keyframe : line.world.keyframes) associator.AddKeyframe(keyframe);
  // Features 0 and 1 become landmarks by hand: 0 invalid and triangulable, 1 valid with too few
  // observations. Features 2 and 3 stay candidates.
  std::vector<LandmarkCandidate*> candidates;
  // The raw pointers are collected before the first conversion, so converting one candidate must
  // leave the pointers to the others usable.
  associator.GetLandmarkCandidates(&candidates);
  ASSERT_EQ(candidates.size(), 4u);
  // Newest first: features 3, 2, 1, 0.
  const DPtr<PointLandmark> becomes_valid = associator.CreateLandmarkFromCandidate(candidates[3]);
  // The pass below does not retriangulate valid landmarks, so feature 0 has to be marked invalid
  // to be solved at all.
  becomes_valid->is_valid = false;
  const DPtr<PointLandmark> becomes_invalid = associator.CreateLandmarkFromCandidate(candidates[2]);
  becomes_invalid->G_point = Eigen::Vector3d(0.5, 0.2, 5);
  // Six observations become five here and four after the second removal. Five would still meet the
  // minimum, so both removals are needed for the pass to invalidate the landmark.
  line.world.map->RemoveVisualConstraint(becomes_invalid->incoming_visual_constraints.back(),
                                         becomes_invalid);
  ASSERT_EQ(becomes_invalid->incoming_visual_constraints.size(), 5u);
  line.world.map->RemoveVisualConstraint(becomes_invalid->incoming_visual_constraints.back(),
                                         becomes_invalid);
  ASSERT_TRUE(Consistent(*line.world.map, nullptr));

  {
    const LandmarkParam param = k3DInverseDepth;
    std::vector<generic::UniqueId> newly_valid, newly_invalid;
    // Conversion is permitted only with an inverse-depth parametrisation; the fatal checks at the
    // end cover the other case.
    const TriangulationStatistics stats = TriangulateLandmarksOfKeyframes(
        Config(param), DebugOptions(), false, {}, {}, /*convert_to_euclidean=*/true,
        line.world.keyframes, &associator, 10.0, line.world.map.get(), &newly_valid,
        &newly_invalid);
    // Features 0, 2 and 3 are solved. Feature 1, with four observations left, is the one counted
    // as insufficient.
    EXPECT_EQ(stats.num_initialized, 3u);
    EXPECT_EQ(stats.num_insufficient_observations, 1u);
    ASSERT_EQ(newly_valid.size(), 3u);
    // The order is part of the check: the landmark that was already in the map comes first, then
    // the former candidates 2 and 3. Each is listed once although six keyframes see it.
    EXPECT_EQ(newly_valid[0], becomes_valid.GetId());
    EXPECT_EQ(newly_valid[1], associator.feature_id_to_landmark().at(2).GetId());
    EXPECT_EQ(newly_valid[2], associator.feature_id_to_landmark().at(3).GetId());
    EXPECT_EQ(newly_invalid, std::vector<generic::UniqueId>{becomes_invalid.GetId()});
    // Converted: each new landmark carries its global point.
    EXPECT_LT((becomes_valid->G_point - Eigen::Vector3d(0, 0, 4)).norm(), 1e-6);
    EXPECT_LT((associator.feature_id_to_landmark().at(3)->G_point - Eigen::Vector3d(0.2, -0.3, 6))
                  .norm(),
              1e-6);
    EXPECT_TRUE(associator.landmark_candidates().empty());
    EXPECT_TRUE(Consistent(*line.world.map, &associator));
  }

  // After an optimisation: kept landmarks get the converted global point.
  const DPtr<PointLandmark>& moved = associator.feature_id_to_landmark().at(3);
  // Raising the inverse depth by 1% brings the point from a depth of 6 m to about 5.94 m. It stays
  // within the limits, so nothing is invalidated, yet it moves by about 0.06 m, well over the 0.01
  // tested at the end.
  moved->inverse_depth_point.z() *= 1.01;
  // Clearing the old global point rules out a stale value passing for a fresh conversion.
  moved->G_point.setZero();
  std::vector<generic::UniqueId> invalidated;
  UpdateInverseDepthLandmarks(5, line.world.map.get(), &invalidated, 0.05, 15.0);
  EXPECT_TRUE(invalidated.empty());
  // The conversion runs on a copy, so that the expected value is computed without overwriting the
  // one that the update stored.
  PointLandmark converted = *moved;
  ConvertToEuclidean(*line.world.map, &converted);
  EXPECT_EQ(moved->G_point, converted.G_point);
  EXPECT_GT((moved->G_point - Eigen::Vector3d(0.2, -0.3, 6)).norm(), 0.01);
}


// EXPECT_DEATH reads its text as a regular expression, while the check messages are full of
// brackets, dots and plus signs. With the escapes, `keyframes_.empty()` becomes
// `keyframes_\.empty\(\)` and is matched literally.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::shared_ptr<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>
StillIntegrator(double timestamp) {
  // Describes a body at rest: eleven samples, 0.01 s apart, reach 0.05 s to each side of the
  // timestamp, which more than covers a 0.03 s readout.
  imu_integrator::ImuMeasurementVector samples;
  for (int s = -5; s <= 5; ++s) {
    engine_data::ImuMeasurement sample;
    sample.timestamp = timestamp + 0.01 * s;
    sample.accel.measurement = Eigen::Vector3d(0, 0, 9.81);
    samples.push_back(sample);
  }
  imu_integrator::StateVector x = imu_integrator::StateVector::Zero();
  // The quaternion comes first in the state with its scalar part last, so this makes the identity
  // rotation. An all-zero state would hold no valid rotation.
  x(3) = 1.0;
  return std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
      ExactImuIntegrator(), x, samples, timestamp, 0.03, 480, 0.01);
}

TEST(LandmarkDeathTest, BrokenPreconditionsAreFatal) {
  const Eigen::Vector3d on_axis(0, 0, 4);
  const std::vector<Transformation> along_x = {Translation(0, 0, 0), Translation(1, 0, 0)};
  // Feeds n blank keyframes with fresh ids to a strategy. The flag only satisfies the required
  // out-parameter, and its value is ignored.
  const auto window = [](MarginalizationStrategy* strategy, int n) {
    bool marginalize = false;
    for (int k = 0; k < n; ++k) {
      strategy->AddKeyframe(DPtr<Keyframe>(NewId(), std::make_shared<Keyframe>()), false,
                            &marginalize);
    }
  };
  struct Row {
    const char* what;
    std::function<void()> run;
    // The literal message text, escaped just before matching. A trailing space is part of the
    // pattern and must be kept.
    std::string text;
  };
  const std::vector<Row> rows = {
      {"non-positive minimum depth",
       [&] {
         Scenario s = Track(on_axis, along_x, {}, kEuclidean);
         s.config.min_depth_of_pointlandmark_from_image_plane = 0.0;
         TriangulationStatistics stats;
         RunScenario(s, &stats);
       },
       "Check failed: min_depth_of_pointlandmark_from_image_plane > 0.0"},
      {"non-positive maximum depth",
       [&] {
         ObservationBundle bundle;
         // One measurement keeps the empty-bundle check from firing, and the minimum depth below
         // is valid, so only the negative maximum is left to fail.
         bundle.measurements.emplace_back(0, 0);
         Eigen::Vector3d G_point;
         TriangulateEuclideanPoint(bundle, {}, 0.05, -1.0, &G_point);
       },
       "Check failed: max_depth_of_pointlandmark_from_image_plane > 0.0"},
      {"an empty bundle",
       [&] {
         Eigen::Vector3d G_point;
         TriangulateEuclideanPoint(ObservationBundle(), {}, 0.05, 15.0, &G_point);
       },
       "Check failed: !observation_bundle.measurements.empty() "},
      {"no observations",
       [&] {
         TriangulationStatistics stats;
         TriangulationResults results;
         TriangulateObservations(Config(kEuclidean), {}, {}, {}, {}, {}, 10.0, &stats, &results);
       },
       "Check failed: !incoming_visual_constraints.empty() "},
      {"a horizontal rolling shutter",
       [&] {
         Scenario s = Track(on_axis, along_x, {}, kEuclidean);
         s.world->cameras[0]->camera_model().set_shutter_readout_time(0.03);
         s.world->cameras[0]->camera_model().set_rolling_shutter_direction(camera_models::kHorizontal);
         // The direction check is reached through a keyframe that has a pose integrator, so
         // besides the readout time and direction one is attached here, centred on the keyframe's
         // own timestamp.
         s.world->keyframes[0]->rs_interpolator = StillIntegrator(s.world->keyframes[0]->timestamp);
         TriangulationStatistics stats;
         RunScenario(s, &stats);
       },
       "Check failed: camera->camera_model().rolling_shutter_direction() == "
       "camera_models::RollingShutterDirection::kVertical This code doesn't support horizontal "
       "rolling shutter."},
      {"an inverse-depth result of another base keyframe",
       [&] {
         Scenario s = Track(on_axis, along_x, {}, k3DInverseDepth);
         ObservationBundle bundle;
         bundle.base_keyframe = s.world->keyframes[0];
         TriangulationResults results;
         results.is_inverse_depth = true;
         // The bundle is based on keyframe 0 while the result names keyframe 1. An inverse-depth
         // point has meaning only relative to its base, so this mismatch must be fatal.
         results.base_keyframe_id = engine_data::KeyframeId(s.world->keyframes[1].GetId());
         IsReprojectionOutlier(results, bundle, {}, {}, 10.0);
       },
       "Check failed: observation_bundle.base_keyframe.GetId() == "
       "triangulation_results.base_keyframe_id"},
      {"convert_to_euclidean with Euclidean landmarks (incremental pass)",
       [&] {
         LineWorld line(6);
         TriangulateLandmarksOfKeyframes(Config(kEuclidean), DebugOptions(), false, {}, {}, true,
                                         line.world.keyframes, nullptr, 10.0,
                                         line.world.map.get(), nullptr, nullptr);
       },
       "Check failed: !convert_to_euclidean || "
       "!IsEuclidean(map_landmark_config.landmark_param) "},
      {"convert_to_euclidean with Euclidean landmarks (one landmark)",
       [&] {
         LineWorld line(6);
         const DPtr<PointLandmark> landmark = line.AddLandmark(0, {0, 1, 2, 3, 4, 5}, false);
         const CameraTables tables = Tables(*line.world.map);
         TriangulationStatistics stats;
         // The entry point for a single landmark has its own check with a different condition
         // text, so it needs a row apart from the keyframe-list pass.
         TriangulateMapLandmark(Config(kEuclidean), false, {}, {}, true, tables.index_map,
                                tables.bundle, *line.world.map, 10.0, &landmark, &stats);
       },
       "Check failed: !IsEuclidean(map_landmark_config.landmark_param) "},
      {"AddKeyframe without its out-parameter",
       [&] {
         FixedMarginalizationStrategy strategy(5, 20, false);
         strategy.AddKeyframe(DPtr<Keyframe>(NewId(), std::make_shared<Keyframe>()), false,
                              nullptr);
       },
       "Check failed: should_marginalize_keyframe_ptr != nullptr "},
      {"ResetToLastKeyframe on an empty window",
       [&] { ExternalMarginalizationStrategy(25).ResetToLastKeyframe(); },
       "Check failed: !keyframes_.empty() "},
      {"FindRangeEnd at the end of the window",
       [&] {
         ExternalMarginalizationStrategy strategy(25);
         window(&strategy, 3);
         // The end iterator is not a keyframe, so no range can start there, even though the window
         // itself holds three.
         strategy.FindRangeEnd(strategy.KeyframesEnd(), false);
       },
       "Check failed: range_start < keyframes_.end() "},
      {"the fixed strategy's check on a 27-keyframe window",
       [&] {
         FixedMarginalizationStrategy strategy(5, 20, false);
         // The expected size is 5 + 20 + 1 = 26, so 27 keyframes with no marginalisation carried
         // out in between are one too many.
         window(&strategy, 27);
         strategy.CheckInvariants();
       },
       "Check failed: is_marginalized_.size() == retain_n_keyframes_ + marginalize_n_keyframes_ "
       "+ 1 "},
      {"the check on an empty window",
       [&] { ExternalMarginalizationStrategy(25).CheckInvariants(); },
       "Check failed: !is_marginalized_.empty() "},
  };
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // In the threadsafe style each death test runs the binary again and executes the statement in
    // that child process, so an abort does not end the loop and the remaining rows are still
    // checked.
    EXPECT_DEATH(row.run(), Escaped(row.text));
  }
}

}  // namespace
}  // namespace visual_inertial_optimization
