// Two sessions in one room, mapped in odometry frames that the mapping knows nothing about, merged
// through real relocalisers and the co-optimisation.

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/loop_closure/localization_backend/src/backend_test_util.h"
#include "perception/mapping/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "testing/revisit_world.h"

namespace visual_inertial_wls {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using MapPtr = std::shared_ptr<map_structure::Map>;

constexpr double kDeg = M_PI / 180.0;

Transformation Pose(double yaw, const Eigen::Vector3d& p) {
  Eigen::Matrix<double, 3, 4> T;
  T << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), p;
  return Transformation(T);
}

const testing::RevisitWorld& World() {
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  return *world;
}

loop_closure::LoopDetectorInitOptions LoopClosureOptions() {
  return loop_closure::MakeLoopDetectorInitOptions("lens_invariant_ocvfreak",
                                                   loop_closure::OptionsPreset::kOnDevice);
}

// The camera sits off the device's centre, as on a phone.
Transformation CameraExtrinsics() {
  Eigen::Matrix<double, 3, 4> T;
  T << Eigen::AngleAxisd(0.05, Eigen::Vector3d(1.0, 2.0, 0.5).normalized()).toRotationMatrix(),
      Eigen::Vector3d(0.04, -0.01, 0.02);
  return Transformation(T);
}

// A session's map as the mapping would hold it: the world's frames as keyframes in the session's
// odometry frame, with landmarks of the session's own (fresh ids), keyframe positions and
// landmarks off by a centimetre or so and orientations by a tenth of a degree. Keyframes are
// appended in time order, so that the map can grow between merge attempts.
class SessionMap {
 public:
  SessionMap(int session, const Transformation& odometry_T_world)
      : random_(17 + session),
        source_(World().BuildMap(World().Session(session, 0, 1))),
        odometry_T_world_(odometry_T_world),
        map_(std::make_shared<map_structure::Map>()) {
    for (const auto& [id, camera] : source_->cameras()) {
      auto copy = std::make_shared<map_structure::Camera>(*camera);
      copy->I_T_C = CameraExtrinsics();
      map_->AddCamera(map_structure::DPtr<map_structure::Camera>(id, copy));
    }
    for (const auto& [id, imu] : source_->imus()) {
      map_->AddImu(map_structure::DPtr<imu_toolbox::LinearImuModel>(
          id, std::make_shared<imu_toolbox::LinearImuModel>(*imu)));
    }
    for (const engine_data::DatasetId& dataset : source_->datasets()) map_->AddDataset(dataset);
    for (const auto& [id, keyframe] : source_->keyframes()) keyframes_.push_back(keyframe);
    std::sort(keyframes_.begin(), keyframes_.end(),
              [](const auto& a, const auto& b) { return a->timestamp < b->timestamp; });
  }

  void Append(size_t num_keyframes) {
    const size_t end = std::min(keyframes_.size(), next_ + num_keyframes);
    std::lock_guard<std::mutex> lock(map_->mutex());
    for (; next_ < end; ++next_) {
      const map_structure::DPtr<map_structure::Keyframe>& source = keyframes_[next_];
      auto keyframe = std::make_shared<map_structure::Keyframe>(*source);
      // The world's keyframe pose is the camera's.
      keyframe->G_T_I =
          Error(0.01, 0.1 * kDeg) * odometry_T_world_ * source->G_T_I * CameraExtrinsics().Inverse();
      map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(0);
      for (size_t i = 0; i < table.Size(); ++i) table.ResetPointLandmark(i);
      map_->AddKeyframe(map_structure::DPtr<map_structure::Keyframe>(source.GetId(), keyframe));
      const map_structure::VisualConstraints& source_table = source->GetVisualConstraints(0);
      for (size_t i = 0; i < source_table.Size(); ++i) {
        const map_structure::DPtr<map_structure::PointLandmark>& landmark =
            source_table.GetPointLandmark(i);
        if (!landmark.IsResident()) continue;
        auto [it, added] = landmark_ids_.emplace(landmark.GetId(), generic::UniqueId());
        if (added) {
          map_structure::DPtr<map_structure::PointLandmark> copy =
              map_structure::Map::NewPointLandmark();
          copy->G_point = odometry_T_world_ * landmark->G_point + 0.01 * Noise();
          copy->covariance = landmark->covariance;
          copy->is_valid = true;
          map_->AddPointLandmark(copy);
          it->second = copy.GetId();
        }
        map_->AddVisualConstraint(source.GetId(), 0, i, it->second);
      }
    }
  }

  const MapPtr& map() const { return map_; }

 private:
  Eigen::Vector3d Noise() {
    return Eigen::Vector3d(normal_(random_), normal_(random_), normal_(random_));
  }
  Transformation Error(double sigma_position, double sigma_angle) {
    const Eigen::Vector3d axis_angle = sigma_angle * Noise();
    Eigen::Matrix<double, 3, 4> T;
    T << Eigen::AngleAxisd(axis_angle.norm(), axis_angle.normalized()).toRotationMatrix(),
        sigma_position * Noise();
    return Transformation(T);
  }

  std::mt19937 random_;
  std::normal_distribution<double> normal_;
  MapPtr source_;
  Transformation odometry_T_world_;
  MapPtr map_;
  std::vector<map_structure::DPtr<map_structure::Keyframe>> keyframes_;
  size_t next_ = 0;
  std::unordered_map<generic::UniqueId, generic::UniqueId, generic::UniqueIdHash> landmark_ids_;
};

TEST(MultiMapManagerSessionsTest, TwoSessionsOfOneRoomMergeWithTheTrueTransformation) {
  const loop_closure::LoopDetectorInitOptions options = LoopClosureOptions();
  const testing::RevisitWorld& world = World();
  const std::unique_ptr<loop_closure::LoopClosureFileProvider> provider =
      localization::testing_util::MakeProvider(
          options, {world.encoders().projection_matrix, world.encoders().quantizer,
                    world.encoders().product_quantizer});
  MultiMapManagerConfig config = CreateMultiMapManagerConfig(25, false);
  config.loop_detector_options = options;
  MultiMapManager manager(config, visual_inertial_optimization::CreateWlsOptionsFromFlags(),
                          visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                          provider.get());

  // The second session's odometry frame: turned 30 degrees about gravity and moved 1 m.
  const Transformation second_T_world = Pose(30.0 * kDeg, Eigen::Vector3d(0.6, -0.8, 0.0));
  SessionMap first(0, Transformation());
  first.Append(60);
  SessionMap second(1, second_T_world);
  second.Append(30);
  manager.AddTarnel(first.map());
  // No odometry link: the two sessions are unrelated until the merge.
  manager.AddTarnel(second.map());
  ASSERT_EQ(manager.GetNumberOfTarnels(), 2u);
  ASSERT_TRUE(manager.NeedToMergeMaps());

  std::vector<MapPtr> changed;
  manager.MergeMaps({}, &changed);
  EXPECT_EQ(changed.size(), 2u);
  ASSERT_TRUE(manager.IsTarnelConnectedWithBaseTarnel(first.map()->GetId()));
  ASSERT_TRUE(manager.IsTarnelConnectedWithBaseTarnel(second.map()->GetId()));
  Transformation first_T_second;
  ASSERT_TRUE(manager.GetTransformationToBaseMap(second.map()->GetId(), &first_T_second));
  double p_error = 0.0, theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(first_T_second, second_T_world.Inverse(),
                                                  &p_error, &theta_error);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, 1.0 * kDeg);
  // The first merge has nothing to compare with.
  EXPECT_TRUE(manager.NeedToMergeMaps());

  // The second session goes on; the next attempt queries only its new keyframes and lands on
  // the same transformation.
  second.Append(20);
  changed.clear();
  android_stand_in::ScopedLogCapture capture;
  manager.MergeMaps({}, &changed);
  EXPECT_TRUE(capture.Contains(4, "The transformation convergency status is 1"));
  EXPECT_FALSE(manager.NeedToMergeMaps());
  ASSERT_TRUE(manager.GetTransformationToBaseMap(second.map()->GetId(), &first_T_second));
  geometry_toolbox::ErrorBetweenTwoTransformation(first_T_second, second_T_world.Inverse(),
                                                  &p_error, &theta_error);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, 1.0 * kDeg);

  ASSERT_TRUE(manager.SetEcefToTarnelFromBaseMap(second.map()->GetId()));
  Transformation ecef_T_second;
  ASSERT_TRUE(second.map()->GetEcefToTarnel(&ecef_T_second));
  EXPECT_EQ(ecef_T_second.T(), first_T_second.T());
}

}  // namespace
}  // namespace visual_inertial_wls
