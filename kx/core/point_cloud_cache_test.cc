/*
 * Tests how the cache turns engine point clouds into the API's clouds, using a fake motion tracker
 * that records its calls and an analytics collector that records its events. Each test that needs
 * a cloud passes one to Update and reads it back through AcquirePointCloud. Conversion needs an
 * announced world node and a device pose for the cloud's timestamp, so the tests set or withhold
 * these to steer success and failure. The number of recorded pose queries shows when a result was
 * reused.
 */
#include "kx/core/point_cloud_cache.h"

#include <algorithm>
#include <vector>

#include <Eigen/Geometry>

#include "gtest/gtest.h"
#include "kx/perception/testing/fake_motion_tracking.h"

namespace kx {
namespace core {
namespace {

using logs::proto::vr::veltro::VeltroLogEnum;
using Transformation = geometry_toolbox::TypedTransformation<double>;

class CountingAnalytics : public analytics::NullAnalyticsCollector {
 public:
  void AddUpdateAvailable(int32_t value) override { updates.push_back(value); }
  std::vector<int32_t> updates;
};

// Every coordinate changes with the index, so swapped axes or points show up. Point 2, for
// example, is (0.2, 0.6, 2.1) with a fourth value of 2.5.
std::shared_ptr<const engine_data::PointCloud> Cloud(int64_t t_ns, int n) {
  auto cloud = std::make_shared<engine_data::PointCloud>(n, 1, t_ns, t_ns, 0);
  for (int i = 0; i < n; ++i) {
    cloud->points[i][0] = 0.1f * i;
    cloud->points[i][1] = -0.2f * i + 1.0f;
    cloud->points[i][2] = 2.0f + 0.05f * i;
    cloud->points[i][3] = 0.5f + i;
  }
  return cloud;
}

class PointCloudCacheTest : public ::testing::Test {
 protected:
  int PoseQueries() {
    // Counting on one local copy keeps begin and end in the same container.
    auto calls = fake_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "GetDevicePose"));
  }

  perception::testing::FakeMotionTracking fake_;
  CountingAnalytics analytics_;
  const Transformation I_T_C_{Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized(),
                              Eigen::Vector3d(0.01, 0.02, -0.03)};
  // Declared last because it is built from the three members above; it is also destroyed before
  // them.
  PointCloudCache cache_{&fake_, I_T_C_, &analytics_};
};

TEST_F(PointCloudCacheTest, BeforeAnyCloudTheSameEmptyObject) {
  auto a = cache_.AcquirePointCloud();
  auto b = cache_.AcquirePointCloud();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.ValueOrDie().get(), b.ValueOrDie().get());
  EXPECT_EQ(a.ValueOrDie()->timestamp_ns, 0);
  EXPECT_TRUE(a.ValueOrDie()->points.empty());
  EXPECT_EQ(a.ValueOrDie()->reference_count(), 3);  // the cache's and ours
  EXPECT_TRUE(analytics_.updates.empty());
}

TEST_F(PointCloudCacheTest, OneFirstCloudEventPerResumeEvenWhenThePoseFails) {
  cache_.Update(Cloud(5, 3));  // no world node: the pose query fails
  auto failed = cache_.AcquirePointCloud();
  EXPECT_TRUE(failed.ValueOrDie()->points.empty());
  cache_.AcquirePointCloud();
  // A second cloud without a Clear in between adds no event, so the list still holds one entry
  // below.
  cache_.Update(Cloud(6, 3));
  cache_.AcquirePointCloud();
  EXPECT_EQ(analytics_.updates, std::vector<int32_t>{VeltroLogEnum::UPDATE_POINT_CLOUD});
  cache_.Clear();
  // Acquiring after Clear with no new cloud records nothing; the next event needs another Update.
  cache_.AcquirePointCloud();
  EXPECT_EQ(analytics_.updates.size(), 1u);
  cache_.Update(Cloud(7, 3));
  cache_.AcquirePointCloud();
  EXPECT_EQ(analytics_.updates.size(), 2u);
}

TEST_F(PointCloudCacheTest, FailedPoseGivesTheEmptyCloudAndIsRetried) {
  fake_.AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  cache_.Update(Cloud(10, 4));
  auto empty = cache_.AcquirePointCloud();
  EXPECT_TRUE(empty.ValueOrDie()->points.empty());
  fake_.SetDevicePose(10, Transformation());
  auto full = cache_.AcquirePointCloud();
  // Four values for each of the 4 points make 16.
  EXPECT_EQ(full.ValueOrDie()->points.size(), 16u);
  EXPECT_EQ(full.ValueOrDie()->timestamp_ns, 10);
  // One query failed and one succeeded, so a failure is not remembered as the answer for this
  // cloud.
  EXPECT_EQ(PoseQueries(), 2);
}

TEST_F(PointCloudCacheTest, CopiesShareOnePoseQueryUntilANewWorldNode) {
  fake_.AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  fake_.SetDevicePose(20, Transformation());
  cache_.Update(Cloud(20, 5));
  auto a = cache_.AcquirePointCloud().ValueOrDie();
  auto b = cache_.AcquirePointCloud().ValueOrDie();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->points, b->points);
  EXPECT_EQ(a->timestamp_ns, b->timestamp_ns);
  EXPECT_EQ(PoseQueries(), 1);
  // A new world node makes the earlier pose stale, so the same cloud costs one more query, after
  // which the result is reused again.
  fake_.AnnounceWorldNode(pose_manager::PoseNode::kPersistentFrame);
  cache_.AcquirePointCloud();
  EXPECT_EQ(PoseQueries(), 2);
  cache_.AcquirePointCloud();
  EXPECT_EQ(PoseQueries(), 2);
}

TEST_F(PointCloudCacheTest, PointsAreInTheApiWorldFrame) {
  fake_.AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  const Transformation G_T_I(Eigen::Vector4d(-0.3, 0.1, 0.2, 0.8).normalized(),
                             Eigen::Vector3d(1.0, -2.0, 0.5));
  fake_.SetDevicePose(30, G_T_I);
  auto engine_cloud = Cloud(30, 6);
  cache_.Update(engine_cloud);
  auto cloud = cache_.AcquirePointCloud().ValueOrDie();
  ASSERT_EQ(cloud->points.size(), 24u);

  // Reference in Eigen: x -90 degrees, then the device pose, then the extrinsic.
  auto to_isometry = [](const Transformation& T) {
    // Taking the matrix from R() keeps the quaternion convention out of the reference.
    Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
    iso.linear() = T.R();
    iso.translation() = T.translation();
    return iso;
  };
  // This turn maps (x, y, z) to (x, z, -y), so the z axis (0, 0, 1) becomes (0, 1, 0).
  const Eigen::Isometry3d Rx(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()));
  const Eigen::Isometry3d T = Rx * to_isometry(G_T_I) * to_isometry(I_T_C_);
  for (int i = 0; i < 6; ++i) {
    const Eigen::Vector3d p(engine_cloud->points[i][0], engine_cloud->points[i][1],
                            engine_cloud->points[i][2]);
    const Eigen::Vector3d expected = T * p;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(cloud->points[4 * i + k], expected[k], 1e-5) << i;
    // The fourth value is no coordinate and must pass through unchanged, hence the exact
    // comparison.
    EXPECT_EQ(cloud->points[4 * i + 3], engine_cloud->points[i][3]);
  }
}

}  // namespace
}  // namespace core
}  // namespace kx
