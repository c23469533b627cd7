/*
 * Projects a hand-built keyframe of four keypoints, small enough that the surviving indices and
 * their coordinates can be worked out by hand. Each test builds its own Fixture, optionally with
 * rolling-shutter lists, and passes a placeholder projection that only sizes its output. The
 * checks therefore concern selection, coordinates and landmark positions, not projected values.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/map.h"

namespace loop_closure {
namespace {

using map_structure::DPtr;
using LandmarkPositions =
    std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
                Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>;

// setZero also resizes, so the output has one column per reference and becomes 4 x 0 for an empty
// list.
void Project(const DescriptorRefs& refs, Eigen::MatrixXf* out) {
  out->setZero(4, static_cast<Eigen::Index>(refs.size()));
}

// Four keypoints: 0 with a valid landmark, 1 without one, 2 with an invalid landmark, 3 valid.
struct Fixture {
  Fixture(bool rolling_shutter = false) {
    // The model has focal length 50 and its centre at (32, 24), which the expected normalized
    // points below rely on.
    camera = DPtr<map_structure::Camera>(
        generic::UniqueId(0x8001, 1),
        std::make_shared<map_structure::Camera>(
            camera_models::PinholeModel<double>(64, 48, Eigen::Vector4d(50, 50, 32, 24)), 0,
            geometry_toolbox::TypedTransformation<double>()));
    keyframe.timestamp = 12.5;
    keyframe.AddCamera(camera, Eigen::Vector3d(0, 1, 0));
    map_structure::KeypointVector keypoints(4, map_structure::Keypoint::Zero());
    for (int j = 0; j < 4; ++j) {
      keypoints[j].head<2>() << 10.0f + j, 20.0f;
      keypoints[j](map_structure::kKeypointOrientation) = 3.0f;
    }
    std::vector<DPtr<map_structure::PointLandmark>> landmarks(4);
    // Entry 1 keeps its default pointer, with no valid id and no loaded object.
    for (int j : {0, 2, 3}) {
      landmarks[j] = DPtr<map_structure::PointLandmark>(
          generic::UniqueId(0x8100 + j, 1), std::make_shared<map_structure::PointLandmark>());
      // The x coordinate equals the keypoint index, so a returned position tells which landmark it
      // came from.
      landmarks[j]->G_point = Eigen::Vector3d(j, 1, 2);
      landmarks[j]->is_valid = j != 2;
    }
    // The descriptor contents do not matter here, because the projection function looks only at
    // the number of references.
    engine_data::BinaryFeatureStore descriptors(32, 4);
    descriptors.Resize(4);
    map_structure::Vector2dVector rs, rs_undistorted;
    if (rolling_shutter) {
      for (int j = 0; j < 4; ++j) {
        // These pixels lie 1.5 away from the raw keypoints, and the normalized points differ from
        // what the camera would compute: for j = 2 it gives (13.5 - 32) / 50 = -0.37, not 0.2. A
        // test can thus tell which source was used.
        rs.emplace_back(11.5 + j, 21.5);
        rs_undistorted.emplace_back(0.1 * j, -0.2);
      }
    }
    // The ids are 5 + j. Without rolling shutter the last two lists are empty, which is what marks
    // the keyframe as uncompensated.
    keyframe.GetVisualConstraints(0) = map_structure::VisualConstraints(
        std::move(keypoints), std::move(descriptors), {5, 6, 7, 8}, std::move(landmarks),
        std::vector<float>(4, 1.0f), std::move(rs), std::move(rs_undistorted));
  }
  DPtr<map_structure::Camera> camera;
  map_structure::Keyframe keyframe;
  generic::UniqueId id{0x8042, 2};
};

TEST(KeyframeProjectionTest, KeepsKeypointsWithoutLandmarksUnlessAskedToSkipBadOnes) {
  Fixture fixture;
  ProjectedImage image;
  LandmarkPositions positions;
  FeatureProjection::ProjectKeyframeWithLandmarks(Project, fixture.keyframe, fixture.id, 0, false,
                                                  &positions, &image);
  ASSERT_EQ(image.feature_ids, (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_FALSE(image.landmarks[1].IsValid());
  EXPECT_EQ(image.keyframe_id, fixture.id);
  EXPECT_EQ(image.timestamp, 12.5);
  EXPECT_EQ(image.rolling_shutter_compensated, 0);
  // Four keypoints are kept but only three have a landmark to report. Entry 1 is therefore
  // landmark 2, present although it is marked invalid.
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[1].second, Eigen::Vector3d(2, 1, 2));
  EXPECT_EQ(image.measurements.col(1), Eigen::Vector2d(11, 20));
  // Keypoint 1 at (11, 20) gives (11 - 32) / 50 = -0.42 and (20 - 24) / 50 = -0.08.
  EXPECT_TRUE(image.measurements_normalized.col(1).isApprox(Eigen::Vector2d(-0.42, -0.08)));
  // Orientation 3.0 with gravity down the image y axis.
  EXPECT_NEAR(image.gravity_rectified_orientations(0), 3.0 + M_PI / 2 - 2 * M_PI, 1e-5);

  ProjectedImage skipped;
  // The same positions vector is passed again, so the final size of 2 also shows that the three
  // old entries were cleared.
  FeatureProjection::ProjectKeyframeWithLandmarks(Project, fixture.keyframe, fixture.id, 0, true,
                                                  &positions, &skipped);
  // Keypoint 1 falls out for its missing landmark and 2 for its invalid one, so source 3 moves up
  // to output column 1.
  EXPECT_EQ(skipped.keyframe_feature_indices, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(skipped.GetProjectedImageIndex(2), -1);
  EXPECT_EQ(skipped.GetProjectedImageIndex(3), 1);
  EXPECT_EQ(positions.size(), 2u);
}

TEST(KeyframeProjectionTest, RollingShutterKeypointsAreTakenAsCompensated) {
  Fixture fixture(true);
  ProjectedImage image;
  FeatureProjection::ProjectKeyframe(Project, fixture.keyframe, fixture.id, 0, false, &image);
  EXPECT_EQ(image.rolling_shutter_compensated, 1);
  ASSERT_EQ(image.measurements.cols(), 4);
  EXPECT_EQ(image.measurements.col(2), Eigen::Vector2d(13.5, 21.5));
  // The value is the stored one, 0.1 * 2, which shows that the camera model was bypassed.
  EXPECT_EQ(image.measurements_normalized.col(2), Eigen::Vector2d(0.2, -0.2));
  EXPECT_EQ(image.measurements_uncompensated.cols(), 4);
}

TEST(KeyframeProjectionDeathTest, MissingCameraAndProjection) {
  Fixture fixture;
  // A pointer made from the id alone names the camera without holding the object, so the residency
  // check fails.
  fixture.keyframe.SetCamera(DPtr<map_structure::Camera>(fixture.camera.GetId()), 0);
  ProjectedImage image;
  EXPECT_DEATH(FeatureProjection::ProjectKeyframe(Project, fixture.keyframe, fixture.id, 0, false,
                                                  &image),
               "Check failed: camera_dptr.IsResident\\(\\) Camera in dataset_entry.keyframe not "
               "set. If you built the query manually, make sure that you set the camera object "
               "in the query too.");
  // A fresh fixture still has its camera loaded, which leaves the empty projection function as the
  // only cause of failure.
  Fixture other;
  LandmarkPositions positions;
  EXPECT_DEATH(FeatureProjection::ProjectKeyframeWithLandmarks(
                   DescriptorProjectionFunction(), other.keyframe, other.id, 0, false, &positions,
                   &image),
               "Check failed: projection_function ");
}

}  // namespace
}  // namespace loop_closure
