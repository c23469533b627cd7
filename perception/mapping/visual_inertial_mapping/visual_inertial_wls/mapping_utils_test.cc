/*
 * Checks keypoint pruning, gravity, process memory reading and keyframe pose collection on small
 * inputs whose results can be worked out by hand. The pruning cases build their input with
 * MakeKeypoint and read the outcome from the retained input indices, so the order in which
 * keypoints are pushed is part of the expectation. The other cases compare with closed formulas, a
 * status file written on the spot, and a map that holds two trajectories. The tests share no
 * state.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "testing/log_lines.h"

namespace visual_inertial_wls {
namespace {

map_structure::Keypoint MakeKeypoint(float x, float y, float scale, float laplacian_score,
                                     float edge_score) {
  // Starting from zero gives the fields that are not set here a known value.
  map_structure::Keypoint k = map_structure::Keypoint::Zero();
  k(map_structure::kKeypointX) = x;
  k(map_structure::kKeypointY) = y;
  k(map_structure::kKeypointScale) = scale;
  k(kKeypointLaplacianScore) = laplacian_score;
  k(kKeypointEdgeScore) = edge_score;
  return k;
}

constexpr uint64_t kWidth = 640;
constexpr uint64_t kHeight = 480;

TEST(PruneKeypointsTest, OnePerCellAndLevelThenStrongFineKeypoints) {
  // 10x10 cells of 64x48 px, two levels (octaves 0-1 and 2+): 200 buckets, quota 250/200 = 1.
  map_structure::KeypointVector keypoints;
  std::vector<uint64_t> track_lengths;
  // Three keypoints per level-0 cell, far enough apart not to be duplicates (cell 64x48: use
  // corners), and one keypoint per level-1 cell (scale 4 -> octave 2 -> level 1).
  for (int cy = 0; cy < 10; ++cy) {
    for (int cx = 0; cx < 10; ++cx) {
      const float x0 = cx * 64.0f, y0 = cy * 48.0f;
      // The four pushes per cell must keep this order: the checks below recover a keypoint's kind
      // as its input index modulo 4.
      keypoints.push_back(MakeKeypoint(x0 + 1, y0 + 1, 0.0f, 3.0f, 0.1f));
      track_lengths.push_back(5);
      // Ranks second in its cell: same Laplacian score as the first keypoint, but a shorter track
      // and a higher edge score. In cell (0, 0) it lies at (62, 46), about 4 px from the first
      // keypoint of cell (1, 1) at (65, 49). Both are kept, so closeness across a cell border does
      // not make a duplicate.
      keypoints.push_back(MakeKeypoint(x0 + 62, y0 + 46, 0.0f, 3.0f, 0.2f));  // kept 2nd pass
      track_lengths.push_back(4);
      keypoints.push_back(MakeKeypoint(x0 + 1, y0 + 46, 2.0f, 1.0f, 0.3f));  // weak: never
      track_lengths.push_back(3);
      keypoints.push_back(MakeKeypoint(x0 + 30, y0 + 20, 4.0f, 9.0f, 0.1f));  // level 1
      track_lengths.push_back(2);
    }
  }
  std::vector<uint64_t> retained;
  PruneKeypoints(250, kWidth, kHeight, 4, 10, track_lengths, &keypoints, &retained);
  ASSERT_EQ(keypoints.size(), retained.size());
  // First pass: 100 level-0 bests + 100 level-1; second pass: 50 of the 100 second-bests.
  ASSERT_EQ(keypoints.size(), 250u);
  std::multiset<uint64_t> kinds;
  for (uint64_t index : retained) kinds.insert(index % 4);
  EXPECT_EQ(kinds.count(0), 100u);
  EXPECT_EQ(kinds.count(3), 100u);
  EXPECT_EQ(kinds.count(1), 50u);
  EXPECT_EQ(kinds.count(2), 0u);
  // First pass in bucket order: bucket 0's best is input 0, the first level-1 one is input 3.
  EXPECT_EQ(retained[0], 0u);
  // Level 0 fills output positions 0 to 99 and level 1 fills 100 to 199, so position 200 is the
  // first one from the second pass.
  EXPECT_EQ(retained[100], 3u);
  EXPECT_EQ(retained[200], 1u);
}

TEST(PruneKeypointsTest, DuplicatesWithin30PixelsDropped) {
  struct Case {
    float distance;
    size_t expected;
  };
  // The distances lie on either side of the 30 px limit: 29 px leaves one keypoint, 31 px leaves
  // both.
  for (const Case& c : {Case{29.0f, 1u}, Case{31.0f, 2u}}) {
    SCOPED_TRACE(c.distance);
    // One bucket (grid 1): quota 0 with max 0 would keep nothing, so use max 10, quota 10.
    map_structure::KeypointVector keypoints = {MakeKeypoint(100, 100, 1.0f, 3.0f, 0.1f),
                                               MakeKeypoint(100 + c.distance, 100, 1.5f, 3.0f,
                                                            0.2f)};
    std::vector<uint64_t> retained;
    PruneKeypoints(10, kWidth, kHeight, 1, 1, {1, 1}, &keypoints, &retained);
    ASSERT_EQ(keypoints.size(), c.expected);
    EXPECT_EQ(retained[0], 0u);  // the one sorted first survives
  }
}

TEST(PruneKeypointsTest, QuotaZeroKeepsOnlyStrongFineLevelZeroKeypoints) {
  // 200 buckets, max 100: quota 0.
  map_structure::KeypointVector keypoints = {
      MakeKeypoint(10, 10, 0.0f, 2.5f, 0.0f),    // kept
      MakeKeypoint(100, 10, 0.0f, 2.0f, 0.0f),   // score not above 2.0
      MakeKeypoint(200, 10, 3.0f, 5.0f, 0.0f),   // octave 1, level 0: kept
      MakeKeypoint(300, 10, 4.0f, 5.0f, 0.0f),   // octave 2: level 1, never in the 2nd pass
  };
  std::vector<uint64_t> retained;
  PruneKeypoints(100, kWidth, kHeight, 4, 10, {1, 1, 1, 1}, &keypoints, &retained);
  // The quota is 100 / 200 = 0 in integers, so the first pass keeps nothing and both survivors
  // come from the second pass. Input 1 fails because 2.0 is not strictly above the limit.
  EXPECT_EQ(retained, (std::vector<uint64_t>{0, 2}));
}

TEST(PruneKeypointsTest, EmptyInputLeavesRetainedUntouched) {
  // The capture has to exist before the call, or the message would not be recorded.
  android_stand_in::ScopedLogCapture capture;
  map_structure::KeypointVector keypoints;
  // Starting with contents shows that the early return does not clear the output.
  std::vector<uint64_t> retained = {7, 8};
  PruneKeypoints(250, kWidth, kHeight, 4, 10, {}, &keypoints, &retained);
  EXPECT_EQ(retained, (std::vector<uint64_t>{7, 8}));
  EXPECT_TRUE(testing::LoggedExactly(&capture, 4, "No keypoints to prune."));
}

TEST(PruneKeypointsDeathTest, Failures) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // y = 485 falls in row 10 while the rows run from 0 to 9, and scale 8 is octave 3, so level 1,
  // the last one. The bucket index therefore runs past the 200 buckets.
  map_structure::KeypointVector below = {MakeKeypoint(10, kHeight + 5.0f, 8.0f, 1, 0)};
  std::vector<uint64_t> retained;
  // The statement dies in a child process, so the keypoints reach the next check unchanged.
  EXPECT_DEATH(PruneKeypoints(250, kWidth, kHeight, 4, 10, {1}, &below, &retained),
               "bin_index < buckets.size\\(\\)");
  // The keypoint is still out of range here, so getting this message shows that the lengths are
  // compared before keypoints are put into buckets. The same holds for the null check below.
  EXPECT_DEATH(PruneKeypoints(250, kWidth, kHeight, 4, 10, {}, &below, &retained),
               "track_lengths.size\\(\\) == keypoints->size\\(\\)");
  EXPECT_DEATH(PruneKeypoints(250, kWidth, kHeight, 4, 10, {1}, &below, nullptr),
               "'retained_points' Must be non NULL");
}

TEST(GravityTest, MagnitudeAtLatitudeAndAltitude) {
  engine_data::GeoLocation location;
  // A default location gives the value for latitude 0 and altitude 0, which the other cases scale.
  EXPECT_DOUBLE_EQ(ComputeGravityMagnitude(location), 9.780327);
  location.SetLatitudeInDegrees(90.0);
  // At 90 degrees sin^2(lat) is 1 and sin^2(2 lat) is 0, which leaves the factor 1 + 0.0053024.
  EXPECT_NEAR(ComputeGravityMagnitude(location), 9.780327 * 1.0053024, 1e-12);
  location.SetLatitudeInDegrees(0.0);
  location.SetAltitudeInMeters(1000.0);
  // Back at latitude 0 only the altitude term acts: 1000 m lowers the value by the fraction
  // 3.155e-4, that is 3.155e-7 per metre.
  EXPECT_NEAR(ComputeGravityMagnitude(location), 9.780327 * (1.0 - 3.155e-4), 1e-12);
  location.SetLatitudeInDegrees(45.0);
  location.SetAltitudeInMeters(0.0);
  // At 45 degrees sin^2(lat) is 0.5 and sin^2(2 lat) is 1, so both latitude terms show.
  EXPECT_NEAR(ComputeGravityMagnitude(location), 9.780327 * (1.0 + 0.0053024 * 0.5 - 0.0000058),
              1e-12);
}

TEST(GravityTest, InCameraFrameRotatesDownVector) {
  engine_data::GeoLocation location;
  location.SetLatitudeInDegrees(30.0);
  engine_data::VioStatus status;
  // Rotations built from angle-axis with Eigen (Hamilton); JPL R(q) of the conjugate-equivalent
  // quaternion is the transpose, so compare against explicit matrices.
  const Eigen::Matrix3d R_d = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())
                                  .toRotationMatrix();
  const Eigen::Matrix3d R_c = Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, 0)).toRotationMatrix();
  status.state.orientation = geometry_toolbox::RotationMatrixToQuaternion(R_d);
  // Clearing first makes the transformation added below number 0, the index passed to the call.
  status.state.I_T_C_vector.clear();
  status.state.I_T_C_vector.emplace_back(geometry_toolbox::RotationMatrixToQuaternion(R_c),
                                         Eigen::Vector3d(0.1, 0, 0));
  const double g = ComputeGravityMagnitude(location);
  // Gravity points down the global z axis; R_d turns it into the device frame and R_c from there
  // into the camera frame. The two axes differ, so swapping the rotations would fail. The camera's
  // offset of 0.1 must not matter, since gravity is a direction and not a point.
  const Eigen::Vector3d expected = R_c * R_d * Eigen::Vector3d(0, 0, -g);
  EXPECT_TRUE(ComputeGravityInCameraFrame(location, status, 0).isApprox(expected, 1e-12));
}

TEST(ProcessMemoryTest, ReadsKeyFromStatusFile) {
  const std::string path = ::testing::TempDir() + "/status_fixture";
  {
    // The inner scope closes the stream, which flushes the text before it is read back.
    std::ofstream out(path);
    // VmPeak comes first with another number, so taking the first size in the file would fail.
    out << "Name:\tfoo\nVmPeak:\t  999 kB\nVmRSS:\t  123456 kB\n";
  }
  EXPECT_EQ(GetProcessMemoryKb("VmRSS", path), 123456);
  EXPECT_EQ(GetProcessMemoryKb("VmSwap", path), -1);
  EXPECT_EQ(GetProcessMemoryKb("VmRSS", path + ".missing"), -1);
  // Without a path the figure comes from the running process, so only its sign can be checked.
  EXPECT_GT(GetProcessMemoryKb("VmRSS"), 0);
  std::remove(path.c_str());
}

TEST(CollectKeyframePosesTest, TwoTrajectoriesInTimeOrder) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 4;
  options.num_points = 50;
  map_structure::map_testing::SyntheticMap first = map_structure::map_testing::BuildSyntheticMap(
      options);
  map_structure::Map& map = *first.map;
  // A second trajectory, earlier in time: copies of the keyframes with fresh ids, shifted back.
  std::vector<map_structure::DPtr<map_structure::Keyframe>> second;
  for (int k = 0; k < 4; ++k) {
    auto keyframe = std::make_shared<map_structure::Keyframe>();
    keyframe->timestamp = 0.1 * k;
    keyframe->G_T_I = geometry_toolbox::TypedTransformation<double>(
        Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(k, 0, 0));
    keyframe->imu = first.imu;
    // Fresh ids are needed because the map finds its keyframes by id.
    second.emplace_back(generic::UniqueIdGenerator::Instance()->Generate(), keyframe);
    map.AddKeyframe(second.back());
  }
  map.AddImuConstraint(second[0].GetId(), second[1].GetId(), {});
  map.AddImuConstraint(second[1].GetId(), second[3].GetId(), {});
  // The generalized VI link from 1 to 2 is followed before the IMU link to 3.
  map.AddGeneralizedVIConstraint(second[1].GetId(), second[2].GetId(),
                                 Eigen::Matrix<double, 32, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 30>::Zero());
  const geometry_toolbox::TypedTransformation<double> base_T_map(
      geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.3, 0, 0, 1)),
      Eigen::Vector3d(1, 2, 3));

  StampedKeyframePoseVector poses;
  CollectKeyframePoses(map, base_T_map, 1, &poses);
  // The second trajectory yields 0, 1 and 2: keyframe 1 has two links and the generalized one
  // wins, and 2 has no link onward, so 3 is not reached. With the 4 keyframes of the first
  // trajectory that makes 7.
  ASSERT_EQ(poses.size(), 7u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(poses[k].keyframe_id, second[k].GetId());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(poses[3 + k].keyframe_id, first.keyframes[k].GetId());
  for (size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(poses[i].base_frame, 1);
    EXPECT_EQ(poses[i].target_frame, 5);
    const auto keyframe = map.GetKeyframe(poses[i].keyframe_id);
    EXPECT_EQ(poses[i].timestamp, keyframe->timestamp);
    EXPECT_TRUE((poses[i].pose.T() - (base_T_map * keyframe->G_T_I).T()).isZero(1e-12));
  }
}

}  // namespace
}  // namespace visual_inertial_wls
