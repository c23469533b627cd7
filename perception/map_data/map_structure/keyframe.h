#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_KEYFRAME_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_KEYFRAME_H_

// map_structure::Keyframe: one state of the trajectory kept in the map (time, pose, speed and
// biases with covariance), the cameras and IMU it was recorded with, one observation table per
// camera, and its links along the IMU chain and the generalized visual-inertial chain. The map
// sets both sides of every link; a keyframe is added to a map bare.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/image2.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"
#include "perception/map_data/map_structure/camera.h"
#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_structure/visual_constraints.h"

namespace rolling_shutter_pose_integrator {
class MappingRollingShutterPoseIntegrator;
}  // namespace rolling_shutter_pose_integrator

namespace map_structure {

class Keyframe;

struct ImuConstraint {
  DPtr<Keyframe> end_keyframe;
  engine_data::ImuMeasurementVector imu_measurements;
};

struct GeneralizedVIConstraint {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  DPtr<Keyframe> end_keyframe;
  // Start then end keyframe, each: quaternion (4), speed/bias (9), position (3).
  Eigen::Matrix<double, 32, 1> state_estimate = Eigen::Matrix<double, 32, 1>::Zero();
  Eigen::Matrix<double, 30, 1> b = Eigen::Matrix<double, 30, 1>::Zero();
  Eigen::Matrix<double, 30, 30> A = Eigen::Matrix<double, 30, 30>::Zero();
};

// The keyframe's image data for photometric terms: shared, never copied.
struct PhotometricData {
  std::array<std::shared_ptr<const void>, 4> images;
};

class Keyframe {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  struct CameraAndConstraints {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    DPtr<Camera> camera;
    Eigen::Vector3d C_gravity = Eigen::Vector3d::Zero();
    VisualConstraints visual_constraints;
  };

  Keyframe();
  ~Keyframe();
  // Copies every field; the generalized VI constraint, the photometric record and the
  // rolling-shutter integrator become new objects; handles stay handles (the map re-points them).
  Keyframe(const Keyframe& other);
  Keyframe& operator=(const Keyframe& other) = delete;

  // Returns the new camera index.
  size_t AddCamera(const DPtr<Camera>& camera, const Eigen::Vector3d& C_gravity);
  size_t GetNumCameras() const { return cameras_and_constraints_.size(); }
  const DPtr<Camera>& GetCamera(size_t index) const;
  void SetCamera(const DPtr<Camera>& camera, size_t index);
  const Eigen::Vector3d& GetGravity(size_t index) const;
  const VisualConstraints& GetVisualConstraints(size_t index) const;
  VisualConstraints& GetVisualConstraints(size_t index);


  double timestamp = 0.0;
  geometry_toolbox::TypedTransformation<double> G_T_I;
  // Gyroscope bias, velocity in the global frame, accelerometer bias.
  Eigen::Matrix<double, 9, 1> bw_v_ba = Eigen::Matrix<double, 9, 1>::Zero();
  Eigen::Matrix<double, 15, 15> covariance = Eigen::Matrix<double, 15, 15>::Zero();
  DPtr<imu_toolbox::LinearImuModel> imu;
  engine_data::DatasetId dataset_id;
  generic::UniqueId trajectory_id;
  ImuConstraint imu_constraint;
  std::unique_ptr<GeneralizedVIConstraint> generalized_vi_constraint;
  DPtr<Keyframe> incoming_generalized_vi_constraint;
  DPtr<Keyframe> incoming_imu_constraint;
  bool draw_imu_constraint = false;
  std::unique_ptr<PhotometricData> photometric_data;
  std::shared_ptr<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>
      rs_interpolator;

 private:
  std::vector<CameraAndConstraints, Eigen::aligned_allocator<CameraAndConstraints>>
      cameras_and_constraints_;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_KEYFRAME_H_
