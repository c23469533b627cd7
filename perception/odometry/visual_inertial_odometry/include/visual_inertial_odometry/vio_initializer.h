#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_INITIALIZER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_INITIALIZER_H_

// Decides when the odometry filter may start and supplies the states of its first window: keeps
// the IMU samples between keyframes, turns frames into keyframes, and runs the small-scale
// bundle adjustment over the newest keyframes once enough tracks span them.
//
//   std::unique_ptr<VioInitializer> init = CreateVioInitializer(config, provider, camera_ids);
//   init->AddFrame(frame, imu_buffer);
//   init->TryInitialize(/*skip_stale_frames=*/true);
//   if (init->status() == VioInitializer::kFinishedInitializing) {
//     const auto& states = init->GetSlidingWindowStateEstimates();  // one per keyframe
//   }
//
// Not thread-safe except status(): one serialised caller (the data manager).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/generic/plain_file_logger.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace visual_inertial_odometry {

class VioInitializer {
 public:
  enum StatusCode : int { kNotInitialized = 0, kInitializing = 1, kFinishedInitializing = 2 };

  struct Keyframe {
    std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> features;
    // From the previous keyframe's image time to this one's, raw as the sensor gave them.
    engine_data::ImuMeasurementVector imu_measurements;
    bool low_parallax = false;
    // The IMU's rotation from the previous keyframe to this one by the gyroscope's content above
    // the stationarity detector's low-pass (shaking; bias and hand motion left out).
    Eigen::Matrix3d shake_rotation = Eigen::Matrix3d::Identity();
    // The low-passed gyroscope integrated over the interval, and the seconds it spans.
    Eigen::Vector3d slow_gyro_integral = Eigen::Vector3d::Zero();
    double slow_gyro_span = 0.;
  };
  using StateVectors =
      std::vector<imu_integrator::StateVector, Eigen::aligned_allocator<imu_integrator::StateVector>>;

  VioInitializer(const InitializationConfig& config,
                 std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                 const small_scale_ba::TransformationVector& I_T_C_vector,
                 const std::vector<Eigen::VectorXd>& camera_intrinsic_parameters,
                 const imu_toolbox::LinearImuModel& imu_model,
                 std::unique_ptr<small_scale_ba::InitializerInterface> initializer);
  ~VioInitializer();

  void AddFrame(const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& features,
                const std::deque<engine_data::ImuMeasurement,
                                 Eigen::aligned_allocator<engine_data::ImuMeasurement>>& imu_data);
  void TryInitialize(bool skip_stale_frames);

  int status() const { return initializer_status_.load(); }
  // Fatal unless the status is kFinishedInitializing. The states' biases are the raw samples'
  // (what the filter subtracts before it applies the intrinsics); the intervals hold raw samples.
  const StateVectors& GetSlidingWindowStateEstimates() const;
  // One per keyframe, in the states' frame, when the window's adjustment worked them out (a
  // window held at rest throughout); else empty.
  const std::vector<Eigen::Matrix3d>& SlidingWindowVelocityCovariances() const {
    return sliding_window_velocity_covariances_;
  }
  const small_scale_ba::TrackMeasurements& processed_images() const;
  const small_scale_ba::ImuIntervals& imu_measurements_between_images() const;

  bool HasKeyframes() const { return !sliding_window_.empty(); }
  bool IsMapBasedInitialization() const;
  // Finished, and the window that finished was itself aligned to the landmarks it was given.
  bool WindowAlignedToLandmarks() const;
  // Per keyframe of the finished window, its velocity's covariance in the adjustment when it was
  // aligned to landmarks; empty otherwise.
  const std::vector<Eigen::Matrix3d>& WindowVelocityCovariances() const;

  // One relocalisation result's matches (any type with the relocalisation record's camera_data:
  // feature_ids, G_p_landmarks 3xN, G_p_landmark_covariances 3x3N, inlier per match).
  template <typename StructureData>
  void AddStructureLandmarks(const StructureData& data);

  // A landmark the initialisation may align its window to, with its position in the frame the
  // window is to be expressed in; the window's tracks of `feature_id` observe it. The alignment
  // weighs it by `covariance` only when `weigh_by_covariance` (else by a fixed, loose spread).
  void AddStructureLandmark(int feature_id, const Eigen::Vector3d& position,
                            const Eigen::Matrix3d& covariance, bool weigh_by_covariance);
  void ClearStructureLandmarks() { structure_landmarks_.clear(); }

  void SeedWithLastGoodEstimates(const Eigen::Vector3d& b_a_saved, const Eigen::Vector3d& b_g_saved,
                                 const geometry_toolbox::TypedTransformation<double>& I_T_C_saved);
  void Reset();

  const InitializationConfig& config() const { return config_; }
  const imu_integrator::StateVector& initial_state() const { return initial_state_; }
  // What the initialiser has read of the IMU at rest (its samples, their time).
  const ImuStationarityDetector& stationarity_detector() const { return stationarity_detector_; }
  const small_scale_ba::TransformationVector& I_T_C_vector() const { return I_T_C_vector_; }
  const std::deque<Keyframe>& sliding_window() const { return sliding_window_; }
  const small_scale_ba::MapLandmarks& structure_landmarks() const { return structure_landmarks_; }

  // How many of the newest keyframes an attempt would use now (0: none).
  size_t KeyframeRange() const;
  // Whether the newest `count` keyframes show a device at rest: each after the oldest still by
  // its own flags, and the image of the oldest not shifted against the newest's, as it is or with
  // the shaking's rotation taken out (slow, smooth motion passes the flags frame by frame; only
  // the whole window's parallax tells it from rest).
  bool WindowStill(size_t count) const;
  // The window of the last successful attempt was still throughout.
  bool StartedStill() const { return started_still_; }
  // While the IMU says still: the raw gyroscope bias it reads at rest, when within three sigmas
  // of the initial bias (a larger steady rate is a slow turn, not a bias).
  bool RestGyroBias(Eigen::Vector3d* b_g) const;

 private:
  // False when no sample lies after the last accumulated one (nothing to add for this frame).
  bool AccumulateImu(double t,
                     const std::deque<engine_data::ImuMeasurement,
                                      Eigen::aligned_allocator<engine_data::ImuMeasurement>>& imu_data);
  // The bundle adjustment integrates without intrinsics: it gets M (raw - b0) + b0, M the
  // intrinsic matrix and b0 the initial bias, so that its bias b maps back to the raw samples'
  // as b0 + M^-1 (b - b0) (RawBiases).
  engine_data::ImuMeasurement Corrected(const engine_data::ImuMeasurement& m) const;
  void RawBiases(imu_integrator::StateVector* x) const;
  void Attempt(size_t range_selection);
  // The median shifts, px at the focal length, between the oldest and the newest of the newest
  // `count` keyframes of the tracks both see, as they are and with the shaking's rotation
  // (Keyframe) taken out; false with fewer than kMinTracksForFullWindow for either.
  bool MedianWindowShifts(size_t count, double* raw, double* shaken) const;
  void AccumulateShakeRotation(const Eigen::Vector3d& gyro, double dt);
  void PruneStructureLandmarks(small_scale_ba::MapLandmarks* structure_landmarks) const;

  InitializationConfig config_;
  std::deque<Keyframe> sliding_window_;
  small_scale_ba::TrackMeasurements processed_images_;
  small_scale_ba::ImuIntervals imu_measurements_between_images_;
  StateVectors sliding_window_state_estimates_;
  std::vector<Eigen::Matrix3d> sliding_window_velocity_covariances_;
  int rejected_frames_ = 0;
  bool started_still_ = false;
  Eigen::Matrix3d shake_rotation_ = Eigen::Matrix3d::Identity();
  Eigen::Vector3d last_shake_rate_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d slow_gyro_integral_ = Eigen::Vector3d::Zero();
  double slow_gyro_span_ = 0.;
  std::atomic<int> initializer_status_{kNotInitialized};
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider_;
  small_scale_ba::TransformationVector I_T_C_vector_;
  std::vector<Eigen::VectorXd> camera_intrinsic_parameters_;
  engine_data::ImuMeasurementVector current_imu_measurement_vector_between_KFs_;
  std::unique_ptr<small_scale_ba::InitializerInterface> initializer_;
  imu_integrator::StateVector initial_state_;
  ImuStationarityDetector stationarity_detector_;
  Eigen::Matrix3d gyro_intrinsics_;
  Eigen::Matrix3d accel_intrinsics_;
  small_scale_ba::MapLandmarks structure_landmarks_;
  std::unique_ptr<generic::PlainFileLogger> keyframe_log_;
};

// The initialiser of an odometry instance: an integrator with the calibration's IMU noise and
// gravity, the bundle-adjustment initialiser on it, and each camera's extrinsics and intrinsics.
std::unique_ptr<VioInitializer> CreateVioInitializer(
    const InitializationConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::vector<int>& camera_ids);

template <typename StructureData>
void VioInitializer::AddStructureLandmarks(const StructureData& data) {
  constexpr size_t kMaxStructureLandmarks = 500;
  if (structure_landmarks_.size() >= kMaxStructureLandmarks) {
    PruneStructureLandmarks(&structure_landmarks_);
  }
  for (const auto& cam_data : data.camera_data) {
    for (Eigen::Index i = 0; i < cam_data.G_p_landmarks.cols(); ++i) {
      if (cam_data.inlier[static_cast<size_t>(i)] != 1) continue;
      AddStructureLandmark(cam_data.feature_ids[static_cast<size_t>(i)], cam_data.G_p_landmarks.col(i),
                           cam_data.G_p_landmark_covariances.template block<3, 3>(0, 3 * i),
                           false);
    }
  }
}

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_INITIALIZER_H_
