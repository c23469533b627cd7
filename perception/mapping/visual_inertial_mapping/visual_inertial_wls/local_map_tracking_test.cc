/*
 * Builds small in-memory maps, matches hand-made query keyframes against their landmarks, and
 * checks the projection bounds, the descriptor limits, the choice of the newest landmarks and the
 * input checks. Most tests share one order: build a map, construct the tracker with that map's
 * camera, call CollectLandmarks, then call ProjectLandmarks, GetMatches or Track, which work on
 * the landmarks collected last. Feature ids are 1000 plus the keypoint column, so a match can be
 * traced back to its keypoint. The last test runs the whole path, RANSAC included, over a
 * simulated second lap.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/local_map_tracking.h"

#include <random>

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "testing/revisit_world.h"

namespace visual_inertial_wls {
namespace {

using geometry_toolbox::TypedTransformation;
using map_structure::DPtr;

// Descriptors have 512 bits, so Hamming distances run from 0 to 512. The calls to ProjectLandmarks
// below pass the same size as a literal 64.
constexpr int kDescriptorBytes = 64;

generic::UniqueId NewId() { return generic::UniqueIdGenerator::Instance()->Generate(); }

loop_closure::LoopDetectorOptionsVerification Verification() {
  return loop_closure::MakeVerificationOptions(loop_closure::OptionsPreset::kFromFlags);
}

std::vector<uint8_t> Descriptor(uint8_t fill) { return std::vector<uint8_t>(kDescriptorBytes, fill); }

// `bits` leading bits of `base` flipped.
std::vector<uint8_t> Flipped(std::vector<uint8_t> base, int bits) {
  // Bit b is bit b % 8 of byte b / 8, so 12 bits invert byte 0 and the low four bits of byte 1. No
  // bit is flipped twice, which makes the Hamming distance to `base` exactly `bits`. The count
  // must stay within 8 times the size of `base`.
  for (int b = 0; b < bits; ++b) base[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
  return base;
}

CameraEntry MakeCamera() {
  // With focal length 500 and centre (320, 240), the image spans about -0.64 to 0.64 in normalised
  // x and -0.48 to 0.48 in y, so one pixel is 0.002.
  const camera_models::PinholeModel<double> model(640, 480,
                                                  Eigen::Vector4d(500, 500, 320, 240));
  return {NewId(), std::make_shared<map_structure::Camera>(model, 0, TypedTransformation<double>())};
}

// A keyframe at G_T_I with one camera whose keypoints carry the given descriptors.
DPtr<map_structure::Keyframe> MakeKeyframe(const CameraEntry& camera,
                                           const TypedTransformation<double>& G_T_I,
                                           const std::vector<std::vector<uint8_t>>& descriptors,
                                           double timestamp = 0.0) {
  auto keyframe = std::make_shared<map_structure::Keyframe>();
  keyframe->timestamp = timestamp;
  keyframe->G_T_I = G_T_I;
  keyframe->AddCamera(DPtr<map_structure::Camera>(camera.first, camera.second),
                      Eigen::Vector3d(0, 0, -9.81));
  const int n = static_cast<int>(descriptors.size());
  engine_data::BinaryFeatureStore store(kDescriptorBytes, n);
  store.Resize(n);
  std::vector<int32_t> ids(n);
  for (int i = 0; i < n; ++i) {
    std::copy(descriptors[i].begin(), descriptors[i].end(), store.GetDescriptor(i));
    // Ids differ from column numbers on purpose: a result that reports a column where an id is due
    // shows up at once.
    ids[i] = 1000 + i;
  }
  // The stored keypoints stay zero because the tracker gets the undistorted positions as a
  // separate argument; descriptors and ids are what it needs from here. The n landmark handles
  // start out empty, and SmallMap links them later through AddVisualConstraint.
  keyframe->GetVisualConstraints(0) = map_structure::VisualConstraints(
      map_structure::KeypointVector(n, map_structure::Keypoint::Zero()), std::move(store), ids,
      std::vector<DPtr<map_structure::PointLandmark>>(n));
  return DPtr<map_structure::Keyframe>(NewId(), keyframe);
}

// A map whose one keyframe (at the origin) observes valid landmarks at `points`, landmark i
// described by descriptors[i].
struct SmallMap {
  std::shared_ptr<map_structure::Map> map = std::make_shared<map_structure::Map>();
  CameraEntry camera = MakeCamera();
  DPtr<imu_toolbox::LinearImuModel> imu{NewId(), std::make_shared<imu_toolbox::LinearImuModel>()};
  std::vector<DPtr<map_structure::PointLandmark>> landmarks;
  DPtr<map_structure::Keyframe> keyframe;

  SmallMap(const std::vector<Eigen::Vector3d>& points,
           const std::vector<std::vector<uint8_t>>& descriptors, double timestamp = 0.0) {
    map->AddCamera(DPtr<map_structure::Camera>(camera.first, camera.second));
    map->AddImu(imu);
    AddKeyframe(points, descriptors, timestamp);
  }

  void AddKeyframe(const std::vector<Eigen::Vector3d>& points,
                   const std::vector<std::vector<uint8_t>>& descriptors, double timestamp) {
    // The old handle is saved because the next line overwrites `keyframe`, and the IMU constraint
    // needs both ids once the new keyframe is in the map.
    DPtr<map_structure::Keyframe> previous = keyframe;
    keyframe = MakeKeyframe(camera, TypedTransformation<double>(), descriptors, timestamp);
    keyframe->imu = imu;
    map->AddKeyframe(keyframe);
    if (previous.IsResident()) map->AddImuConstraint(previous.GetId(), keyframe.GetId(), {});
    // Landmark i is tied to keypoint i, so there must be at least as many descriptors as points.
    // `landmarks` grows across calls: those of the second keyframe follow those of the first.
    for (size_t i = 0; i < points.size(); ++i) {
      DPtr<map_structure::PointLandmark> landmark = map_structure::Map::NewPointLandmark();
      landmark->G_point = points[i];
      // Landmarks without this flag are left out of the local map, which
      // LocalMapIsTheNewestThousandLandmarks relies on.
      landmark->is_valid = true;
      map->AddPointLandmark(landmark);
      map->AddVisualConstraint(keyframe.GetId(), 0, i, landmark.GetId());
      landmarks.push_back(landmark);
    }
  }
};

TEST(LocalMapTrackingTest, ProjectionKeepsMinimumBoundAndDepthLimit) {
  const LocalMapTracking::FovBounds fov(-0.5, 0.5, -0.4, 0.4);
  struct Case {
    const char* what;
    Eigen::Vector3d point;
    bool projected;
  };
  // Each bound is half-open: x = -1 / 2 = -0.5 equals the minimum and is kept, x = 1 / 2 = 0.5
  // equals the maximum and is dropped, and y = 0.8 / 2 = 0.4 behaves the same way. Halving is
  // exact in binary floating point, so these points hit the bounds exactly. A depth equal to
  // kMinDepth still projects.
  const std::vector<Case> cases = {
      {"on the minimum x bound", {-1.0, 0.0, 2.0}, true},
      {"on the maximum x bound", {1.0, 0.0, 2.0}, false},
      {"on the minimum y bound", {0.0, -0.8, 2.0}, true},
      {"on the maximum y bound", {0.0, 0.8, 2.0}, false},
      {"at depth 0.001", {0.0, 0.0, 0.001}, true},
      {"below depth 0.001", {0.0, 0.0, 0.0009}, false},
      {"behind", {0.0, 0.0, -2.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallMap world({c.point}, {Descriptor(0)});
    LocalMapTracking tracking(Verification(), {world.camera}, 1000, 7.2);
    tracking.CollectLandmarks(*world.map);
    Eigen::Matrix2Xd projected;
    std::vector<const uint8_t*> refs;
    std::vector<LandmarkEntry> landmarks;
    // Both transforms are the identity, so the map point is also the camera point and the numbers
    // of the case reach the bounds check unchanged.
    const size_t n = tracking.ProjectLandmarks(world.keyframe, TypedTransformation<double>(),
                                               TypedTransformation<double>(), fov, 800, 64,
                                               &projected, &refs, &landmarks);
    EXPECT_EQ(n, c.projected ? 1u : 0u);
  }
}

// A query keyframe whose keypoint 0 sits on the projection of every landmark at (0, 0, 2).
struct MatchCase {
  const char* what;
  std::vector<std::vector<uint8_t>> landmark_descriptors;
  std::vector<uint8_t> keypoint_descriptor;
  int expected_landmark;  // -1: no match
};

TEST(LocalMapTrackingTest, HammingLimitAndTies) {
  const std::vector<uint8_t> base = Descriptor(0x5a);
  // A later landmark must be strictly closer to take over a keypoint: 20 against 20 keeps landmark
  // 0, while 12 against 40 moves to landmark 1. Once a distance is below kGoodMatchDistance (10)
  // the keypoint is closed, so 9 holds even against a later 0. A best distance of kNoMatchDistance
  // (100) counts as no match.
  const std::vector<MatchCase> cases = {
      {"distance 99 matches", {Flipped(base, 99)}, base, 0},
      {"distance 100 does not", {Flipped(base, 100)}, base, -1},
      {"a tie keeps the first landmark", {Flipped(base, 20), Flipped(base, 20)}, base, 0},
      {"the closer later landmark wins", {Flipped(base, 40), Flipped(base, 12)}, base, 1},
      {"a distance below 10 freezes the keypoint", {Flipped(base, 9), Flipped(base, 0)}, base, 0},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Eigen::Vector3d> points(c.landmark_descriptors.size(), Eigen::Vector3d(0, 0, 2));
    SmallMap world(points, c.landmark_descriptors);
    LocalMapTracking tracking(Verification(), {world.camera}, 1000, 7.2);
    tracking.CollectLandmarks(*world.map);
    // Keypoint 1 cannot match by descriptor either: it is 200 bits from `base`, hence at least 100
    // bits from each landmark in the cases, such as 200 - 99 = 101 in the first.
    const auto query = MakeKeyframe(world.camera, TypedTransformation<double>(),
                                     {c.keypoint_descriptor, Flipped(base, 200)});
    Eigen::Matrix2Xd keypoints(2, 2);
    // Eigen fills row by row, so the columns are (0, 0) and (0.3, 0.3).
    keypoints << 0.0, 0.3, 0.0, 0.3;  // keypoint 1 is far from every projection
    Eigen::Matrix3Xd G_p;
    Eigen::Matrix2Xd reported;
    std::vector<int32_t> feature_ids;
    std::vector<MapTrackingMatch> matches;
    size_t visible = 0;
    tracking.GetMatches(*world.map, query, 0, TypedTransformation<double>(), keypoints,
                        Eigen::Matrix2Xd(2, 2), tracking.fov_bounds()[0],
                        TypedTransformation<double>(), &G_p, &reported, &feature_ids,
                        &matches, &visible);
    // The visible count is taken before descriptors are compared, so the case at distance 100 also
    // reports its landmark as visible.
    EXPECT_EQ(visible, points.size());
    if (c.expected_landmark < 0) {
      EXPECT_TRUE(matches.empty());
      continue;
    }
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].landmark.GetId(), world.landmarks[c.expected_landmark].GetId());
    EXPECT_EQ(matches[0].feature_id, 1000);
    EXPECT_EQ(feature_ids, std::vector<int32_t>{1000});
    EXPECT_TRUE(reported.col(0).isZero());
  }
}

TEST(LocalMapTrackingTest, RollingShutterSamplesReportCompensatedKeypoints) {
  const std::vector<uint8_t> base = Descriptor(0x11);
  SmallMap world({Eigen::Vector3d(0.1, 0.05, 2.0)}, {base});
  LocalMapTracking tracking(Verification(), {world.camera}, 1000, 7.2);
  tracking.CollectLandmarks(*world.map);
  const auto query = MakeKeyframe(world.camera, TypedTransformation<double>(), {base}, 3.0);
  Eigen::Matrix2Xd undistorted(2, 1), compensated(2, 1);
  // The landmark projects to (0.1 / 2, 0.05 / 2) = (0.05, 0.025), right on the plain keypoint. The
  // compensated one is 0.001 away on each axis, close enough to match yet distinct enough to tell
  // which set was reported.
  undistorted << 0.05, 0.025;
  compensated << 0.051, 0.026;
  imu_integrator::ImuMeasurementVector samples;
  for (double t : {2.98, 3.0, 3.02}) {
    engine_data::ImuMeasurement m;
    m.timestamp = t;
    samples.push_back(m);
  }
  imu_integrator::StateVector state = imu_integrator::StateVector::Zero();
  state(3) = 1.0;
  // The back end's record of the keyframe's rolling-shutter samples.
  const auto rolling_shutter =
      std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
          visual_inertial_optimization::testing_worlds::ExactImuIntegrator(), state, samples, 3.0, 0.03,
          480, 0.0);
  struct Case {
    bool with_samples;
    bool compensated_given;
    bool reports_compensated;
  };
  // Without compensated keypoints (a keyframe whose records carried none) the plain ones are
  // reported, whatever the samples.
  for (const Case& c : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.with_samples << c.compensated_given);
    // The same query keyframe serves all the cases, so the samples have to be set or cleared on
    // each pass.
    query->rs_interpolator = c.with_samples ? rolling_shutter : nullptr;
    Eigen::Matrix3Xd G_p;
    Eigen::Matrix2Xd reported;
    std::vector<int32_t> feature_ids;
    std::vector<MapTrackingMatch> matches;
    size_t visible = 0;
    // A matrix with no columns means that the keyframe came without compensated keypoints.
    tracking.GetMatches(*world.map, query, 0, TypedTransformation<double>(), undistorted,
                        c.compensated_given ? compensated : Eigen::Matrix2Xd(2, 0),
                        tracking.fov_bounds()[0], TypedTransformation<double>(), &G_p, &reported,
                        &feature_ids, &matches, &visible);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(reported.col(0), c.reports_compensated ? compensated.col(0) : undistorted.col(0));
    // The landmark position must come back exactly as stored in the map, whichever keypoint set is
    // reported.
    EXPECT_EQ(G_p.col(0), Eigen::Vector3d(0.1, 0.05, 2.0));
  }
}

TEST(LocalMapTrackingTest, LocalMapIsTheNewestThousandLandmarks) {
  // Two keyframes with 600 landmarks each exceed the limit of 1000, so the older one can
  // contribute only 400.
  std::vector<Eigen::Vector3d> older(600), newer(600);
  for (int i = 0; i < 600; ++i) {
    older[i] = Eigen::Vector3d(i, 0, 5);
    newer[i] = Eigen::Vector3d(i, 1, 5);
  }
  SmallMap world(older, std::vector<std::vector<uint8_t>>(600, Descriptor(1)), 1.0);
  world.AddKeyframe(newer, std::vector<std::vector<uint8_t>>(600, Descriptor(2)), 2.0);
  world.landmarks[3]->is_valid = false;  // skipped, so one more old landmark enters
  LocalMapTracking tracking(Verification(), {world.camera}, 1000, 7.2);
  tracking.CollectLandmarks(*world.map);
  ASSERT_EQ(tracking.landmarks().size(), 1000u);
  // The newer keyframe comes first although it was added last, with its landmarks in keypoint
  // order; they sit at 600 to 1199 in world.landmarks.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(tracking.landmarks()[i].GetId(), world.landmarks[600 + i].GetId());
  }
  for (int i = 0; i < 400; ++i) {
    // Old landmark 3 is invalid and uses up no place: slots 600 to 602 hold old landmarks 0 to 2,
    // slot 603 holds 4 and slot 999 holds 400.
    const int old_index = i < 3 ? i : i + 1;
    ASSERT_EQ(tracking.landmarks()[600 + i].GetId(), world.landmarks[old_index].GetId());
  }
}

TEST(LocalMapTrackingTest, EmptyMapGivesEmptyListsPerCamera) {
  map_structure::Map map;
  const CameraEntry camera = MakeCamera();
  const CameraEntry second = MakeCamera();
  LocalMapTracking tracking(Verification(), {camera, second}, 1000, 7.2);
  tracking.CollectLandmarks(map);
  auto query = MakeKeyframe(camera, TypedTransformation<double>(), {Descriptor(0)});
  query->AddCamera(DPtr<map_structure::Camera>(second.first, second.second),
                   Eigen::Vector3d::Zero());
  // The output starts with one stale list containing a match. Track must discard it and leave one
  // empty list per camera.
  MapTrackingConstraints constraints = {{MapTrackingMatch{}}};
  const Matrix2XdVector keypoints = {Eigen::Matrix2Xd::Zero(2, 1), Eigen::Matrix2Xd::Zero(2, 0)};
  // The return value counts the cameras processed, so it is 2 although there is nothing to match.
  EXPECT_EQ(tracking.Track(map, query, keypoints, keypoints, {TypedTransformation<double>(),
                                                              TypedTransformation<double>()},
                           &constraints),
            2u);
  ASSERT_EQ(constraints.size(), 2u);
  EXPECT_TRUE(constraints[0].empty());
  EXPECT_TRUE(constraints[1].empty());
}

// The threadsafe style runs each death check in a freshly started process, so threads begun
// earlier in the test binary cannot disturb it.
TEST(LocalMapTrackingDeathTest, MismatchedInputs) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  map_structure::Map map;
  const CameraEntry camera = MakeCamera();
  LocalMapTracking tracking(Verification(), {camera}, 1000, 7.2);
  const auto query = MakeKeyframe(camera, TypedTransformation<double>(), {Descriptor(0)});
  const Matrix2XdVector one = {Eigen::Matrix2Xd::Zero(2, 1)};
  MapTrackingConstraints constraints;
  // The pattern is a regular expression, hence the escaped parentheses, and it pins the text of
  // the failed condition. Renaming a variable in that check therefore breaks this test.
  EXPECT_DEATH(tracking.Track(map, query, one, one, {}, &constraints),
               "undistorted_keypoints.size\\(\\) == I_T_C_vec.size\\(\\)");
  // The plain keypoints and the transforms agree at one camera here, so only the count of
  // compensated keypoints is off.
  EXPECT_DEATH(tracking.Track(map, query, one, {}, {TypedTransformation<double>()}, &constraints),
               "rolling_shutter_compensated_undistorted_keypoints.size\\(\\) == "
               "I_T_C_vec.size\\(\\)");
  EXPECT_DEATH(tracking.Track(map, query, one, one, {TypedTransformation<double>()}, nullptr),
               "'map_tracking_constraints' Must be non NULL");
}

// A map of one lap of the revisit world, tracked from frames of the next lap (1 px noise).
TEST(LocalMapTrackingTest, FollowsTheCameraInTheRevisitWorld) {
  testing::RevisitWorldOptions options;
  options.pixel_noise = 1.0;
  const testing::RevisitWorld world(options);
  const std::vector<testing::RevisitFrame> lap0 = world.Session(0, 0, 1);
  const std::vector<testing::RevisitFrame> lap1 = world.Session(0, 1, 1);
  std::shared_ptr<map_structure::Map> map = world.BuildMap(lap0);
  // Chain the keyframes in time order, as the mapping does.
  for (size_t k = 1; k < lap0.size(); ++k) {
    map->AddImuConstraint(lap0[k - 1].image.keyframe_id, lap0[k].image.keyframe_id, {});
  }
  // The query keyframes must use the camera the map was built with, so it is taken from the map
  // rather than made anew.
  const auto& [camera_id, camera] = *map->cameras().begin();
  const CameraEntry camera_entry(camera_id, camera.GetShared());
  LocalMapTracking tracking(Verification(), {camera_entry}, 1000, 7.2);

  int checked_frames = 0;
  // Each query frame is tracked against the map of the lap-0 keyframes up to its place.
  for (size_t f = 0; f < lap1.size(); f += 6) {
    const testing::RevisitFrame& frame = lap1[f];
    const int m = static_cast<int>(frame.image.landmarks.size());
    std::vector<std::vector<uint8_t>> descriptors(m);
    for (int c = 0; c < m; ++c) {
      // descriptor_bytes holds the descriptors back to back, 64 bytes each, in the order of
      // image.landmarks.
      descriptors[c].assign(frame.descriptor_bytes.begin() + kDescriptorBytes * c,
                            frame.descriptor_bytes.begin() + kDescriptorBytes * (c + 1));
    }
    // The camera pose is used as the IMU pose, which agrees with the identity I_T_C handed to
    // Track below.
    const auto query = MakeKeyframe(camera_entry, frame.G_T_C, descriptors, frame.time);
    // Local map: the landmarks of the lap-0 keyframes just before this place.
    std::shared_ptr<map_structure::Map> local = world.BuildMap(
        std::vector<testing::RevisitFrame>(lap0.begin() + std::max<int>(0, f - 4),
                                           lap0.begin() + f + 1));
    // The local map covers lap-0 frames max(0, f - 4) to f: one keyframe for f = 0, and frames 2
    // to 6 for f = 6. It is rebuilt for each query, so the landmarks must be collected again each
    // time.
    tracking.CollectLandmarks(*local);
    const Matrix2XdVector keypoints = {frame.image.measurements_normalized};
    MapTrackingConstraints constraints;
    tracking.Track(*local, query, keypoints, keypoints, {TypedTransformation<double>()},
                   &constraints);
    ASSERT_EQ(constraints.size(), 1u);
    Eigen::Matrix2Xd projected;
    std::vector<const uint8_t*> refs;
    std::vector<LandmarkEntry> in_view;
    // Counts the landmarks in view at the query pose, which decides below whether enough of the
    // map overlaps the frame to demand matches.
    const size_t visible = tracking.ProjectLandmarks(
        query, TypedTransformation<double>(), frame.G_T_C.Inverse(), tracking.fov_bounds()[0],
        800, 64, &projected, &refs, &in_view);
    int same = 0;
    for (const MapTrackingMatch& match : constraints[0]) {
      // Undoes the 1000 + i of MakeKeyframe to find the keypoint, whose true landmark the
      // simulated frame knows.
      const int column = match.feature_id - 1000;
      if (frame.image.landmarks[column] == match.landmark.GetId()) ++same;
    }
    SCOPED_TRACE(f);
    if (visible >= 100) {
      EXPECT_GE(constraints[0].size(), 30u);
      ++checked_frames;
    }
    // The share of correct matches is tested for any frame with matches, even one with too few
    // landmarks in view for the minimum of 30. Of 100 matches, at least 95 must be right.
    if (!constraints[0].empty()) {
      EXPECT_GE(same, 0.95 * constraints[0].size());
    }
  }
  // Keeps the test from passing with nothing checked: at least four frames must have had 100
  // landmarks in view.
  EXPECT_GT(checked_frames, 3);
}

}  // namespace
}  // namespace visual_inertial_wls
