#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_H_

// The visual-inertial initialisation: keyframe states (orientation, position, velocity, biases)
// and anchored inverse-depth landmarks over the first few keyframes, refined by a small
// visual-inertial bundle adjustment and checked for sanity before the filter starts from them.
//
//   small_scale_ba::BundleAdjustmentInitializer initializer(integrator, provider, camera_ids);
//   initializer.SetMapLandmarks(map_landmarks);  // or an empty map
//   if (initializer.Initialize(uncertainty, tracks, imu_intervals, mask, first_state,
//                              intrinsics, I_T_C)) {
//     for (const small_scale_ba::State& s : initializer.estimate().states) ...
//   }
//
// States follow the filter's convention: pose [I_q_G (JPL, x y z w), G_p_I], speed-and-bias
// [b_g, G_v_I, b_a]. A landmark is [x, y, rho] in the camera of its first observation: the
// direction (x, y, 1) scaled by 1 / rho. The solver itself lives in the .cc files; this header
// carries no Ceres.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace small_scale_ba {

using Vector7d = Eigen::Matrix<double, 7, 1>;
using Vector9d = Eigen::Matrix<double, 9, 1>;

struct State {
  Vector7d pose = (Vector7d() << 0, 0, 0, 1, 0, 0, 0).finished();  // I_q_G, G_p_I
  Vector9d speed_and_bias = Vector9d::Zero();                       // b_g, G_v_I, b_a
  generic::UniqueId frame_id;
  double timestamp = 0.0;  // image time, seconds

  Eigen::Vector4d I_q_G() const { return pose.head<4>(); }
  Eigen::Vector3d G_p_I() const { return pose.tail<3>(); }
  Eigen::Vector3d gyro_bias() const { return speed_and_bias.segment<3>(0); }
  Eigen::Vector3d velocity() const { return speed_and_bias.segment<3>(3); }
  Eigen::Vector3d accel_bias() const { return speed_and_bias.segment<3>(6); }

  // To and from the integrator's 16-value state [q, b_g, v, b_a, p]; id and time stay.
  imu_integrator::StateVector ToIntegratorState() const;
  void FromIntegratorState(const imu_integrator::StateVector& x);
};

using StateVector = std::vector<State, Eigen::aligned_allocator<State>>;
using TransformationVector = engine_data::TransformationVector;

constexpr size_t kFirstCamera = 0;
constexpr size_t kMaxCameras = 2;

struct Network {
  StateVector states;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> landmarks;
  std::vector<uint8_t> landmark_flags;  // 1: accepted by triangulation
  geometry_toolbox::TypedTransformation<double> I_T_C[kMaxCameras];
  Eigen::VectorXd intrinsics[kMaxCameras];
  // Of each keyframe's G_v_I at the solution, when the adjustment worked them out (a window held
  // at rest throughout); else empty.
  std::vector<Eigen::Matrix3d> velocity_covariances;

  size_t num_frames() const { return states.size(); }
  size_t num_points() const { return landmarks.size(); }
  const Eigen::VectorXd& camera_intrinsics(size_t i) const { return intrinsics[i]; }
};

struct LandmarkObservation {
  size_t frame_index = 0;     // keyframe position in the track list
  size_t camera_index = 0;
  size_t keypoint_index = 0;  // column in that camera's keypoints
};

using Observations = std::vector<LandmarkObservation>;

struct MapLandmark {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Observations observations;
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // global frame
  // The alignment weighs the position by `covariance` (the odometry's own landmarks, whose
  // spread it knows); otherwise by a fixed 0.1 m^2 per axis (a relocalisation's landmarks).
  bool weigh_by_covariance = false;
};

using MapLandmarks =
    std::map<int, MapLandmark, std::less<int>,
             Eigen::aligned_allocator<std::pair<const int, MapLandmark>>>;

// Track id -> observations, oldest keyframe first. Landmark k of a network is the k-th entry in
// iteration order, which stays fixed while the map is not modified.
using TemporalLandmarks = std::unordered_map<int, Observations>;

using TrackMeasurements = std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>;
using ImuIntervals = std::vector<engine_data::ImuMeasurementVector>;

struct InitializerUncertainty {
  double pixel_sigma = 1.0;
  double gyro_bias_variance = 0.0;   // (rad/s)^2
  double accel_bias_variance = 0.0;  // (m/s^2)^2
};

class InitializerInterface {
 public:
  virtual ~InitializerInterface() = default;
  // True when estimate() holds an accepted solution.
  virtual bool Initialize(const InitializerUncertainty& uncertainty,
                          const TrackMeasurements& track_measurements,
                          const ImuIntervals& imu_measurements,
                          const std::vector<uint8_t>& low_parallax_mask,
                          const imu_integrator::StateVector& first_state,
                          const std::vector<Eigen::VectorXd>& camera_intrinsics,
                          const TransformationVector& I_T_C_vector) = 0;
  virtual const Network& seed() const = 0;
  virtual const Network& estimate() const = 0;
  virtual void SetMapLandmarks(const MapLandmarks& map_landmarks) = 0;
  virtual bool map_landmarks_consistent() const = 0;
  // Whether the newest attempt itself passed the map check (map_landmarks_consistent() keeps a
  // pass until an attempt reaches the check again, also across attempts without a map).
  virtual bool last_attempt_aligned() const { return map_landmarks_consistent(); }
  // Per keyframe, the covariance of its velocity in the solution of an attempt that passed the
  // map check; empty otherwise.
  virtual const std::vector<Eigen::Matrix3d>& velocity_covariances() const {
    static const std::vector<Eigen::Matrix3d> kNone;
    return kNone;
  }
};

class BundleAdjustmentInitializer : public InitializerInterface {
 public:
  BundleAdjustmentInitializer(const imu_integrator::ImuIntegrator& integrator,
                              std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                              const std::vector<int>& camera_ids);
  ~BundleAdjustmentInitializer() override;

  bool Initialize(const InitializerUncertainty& uncertainty,
                  const TrackMeasurements& track_measurements,
                  const ImuIntervals& imu_measurements,
                  const std::vector<uint8_t>& low_parallax_mask,
                  const imu_integrator::StateVector& first_state,
                  const std::vector<Eigen::VectorXd>& camera_intrinsics,
                  const TransformationVector& I_T_C_vector) override;
  const Network& seed() const override { return seed_; }
  const Network& estimate() const override { return estimate_; }
  void SetMapLandmarks(const MapLandmarks& map_landmarks) override { map_landmarks_ = map_landmarks; }
  bool map_landmarks_consistent() const override { return map_landmarks_consistent_; }
  bool last_attempt_aligned() const override { return last_attempt_aligned_; }
  const std::vector<Eigen::Matrix3d>& velocity_covariances() const override {
    return velocity_covariances_;
  }

  // The map landmarks held now (after an attempt: with their observations, capped at 100).
  const MapLandmarks& map_landmarks() const { return map_landmarks_; }
  // Ceres' iteration count of the last solve (0 when none ran).
  int last_solver_iterations() const { return last_solver_iterations_; }

 private:
  bool InitializeNetwork(const TrackMeasurements& track_measurements,
                         const ImuIntervals& imu_measurements, const State& first_state,
                         TemporalLandmarks* temporal_landmarks);
  bool SolveBundleAdjustment(const InitializerUncertainty& uncertainty,
                             const TrackMeasurements& track_measurements,
                             const ImuIntervals& imu_measurements,
                             const std::vector<uint8_t>& low_parallax_mask,
                             const TemporalLandmarks& temporal_landmarks);

  imu_integrator::ImuIntegrator integrator_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider_;
  Network seed_;
  Network estimate_;
  MapLandmarks map_landmarks_;
  bool map_landmarks_consistent_ = false;
  bool last_attempt_aligned_ = false;
  // The keyframes of the attempt localised on the odometry's own landmarks (empty otherwise).
  std::vector<uint8_t> own_localised_;
  std::vector<Eigen::Matrix3d> velocity_covariances_;
  std::vector<int> camera_ids_;
  int last_solver_iterations_ = 0;
};

// The initialisation's IMU model: closed-form integration with the noise densities of the
// calibration's IMU (id 100) and its gravity vector.
imu_integrator::ImuIntegrator MakeInitializationIntegrator(
    const calibration_provider::CalibrationProvider& provider);

}  // namespace small_scale_ba

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_INCLUDE_SMALL_SCALE_BA_BA_INITIALIZATION_H_
