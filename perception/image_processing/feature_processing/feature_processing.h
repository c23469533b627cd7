#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_PROCESSING_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_PROCESSING_H_

// Per-frame gating and outlier rejection of the feature node's matches.
//
//   feature_processing::FeatureProcessing processing(*camera0, nullptr, 0.085);
//   if (processing.ProcessMatches(features_t1, undistorted_t1, features_t2, undistorted_t2,
//                                 rolling_shutter, I_t2_q_I_t1, I_T_C, &temporal_matches,
//                                 &stereo_matches, &directions, &statistics)) {
//     // publish the frame
//   }
//
// A frame closer in time than the minimum interval to the last processed one, or with a frame
// index not above it, is declined (false). The first accepted frame is only recorded.

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"
#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/generic/random_generator.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "perception/image_processing/feature_processing/tracking_ransac.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

DECLARE_bool(do_five_point_ransac);
DECLARE_bool(enable_vio_callback_for_feature_processing);
DECLARE_double(min_time_between_processed_features);

namespace feature_processing {

class FeatureProcessing {
 public:
  // camera_model_1 is null for a single camera.
  FeatureProcessing(const camera_models::CameraModel<double>& camera_model_0,
                    const camera_models::CameraModel<double>* camera_model_1,
                    double min_frame_interval);

  void SetThresholds(double frame_interval);
  void SetPreviousFrame(int32_t frame_index, double timestamp);

  // Sets are per camera, of the previous (t1) and the current (t2) frame. rolling_shutter[i]
  // chooses camera i's compensated measurements (previous_measurements and
  // previous_undistorted_measurements). I_t2_q_I_t1 is the rotation between the frames: the
  // gyro's, or, with gyro_rotation false, one the features gave (RotationFromFeatures); the
  // matches are then checked against an essential matrix of their own, not against it.
  bool ProcessMatches(const std::vector<engine_data::FeatureMeasurements>& features_t1,
                      const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted_t1,
                      const std::vector<engine_data::FeatureMeasurements>& features_t2,
                      const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted_t2,
                      const std::vector<bool>& rolling_shutter, const Eigen::Vector4d& I_t2_q_I_t1,
                      bool gyro_rotation, const engine_data::TransformationVector& I_T_C,
                      std::vector<IndexMatches>* temporal_matches, IndexMatches* stereo_matches,
                      std::vector<Eigen::Vector3d>* C_t1_p_C_t2_vector,
                      engine_data::FeatureTrackingStatistics* statistics);

  // I_t2_q_I_t1 from one camera's features alone, for frames no gyro sample connects (a hole in
  // the IMU stream): the rotation of the essential matrix most of `matches` (t1 index, t2 index,
  // found without a prior) agree on. False, leaving the rotation, when too few agree.
  bool RotationFromFeatures(const engine_data::UndistortedFeatureMeasurements& undistorted_t1,
                            const engine_data::UndistortedFeatureMeasurements& undistorted_t2,
                            const geometry_toolbox::TypedTransformation<double>& I_T_C,
                            const IndexMatches& matches, Eigen::Vector4d* I_t2_q_I_t1);

  double temporal_ransac_threshold() const { return temporal_ransac_threshold_; }
  double temporal_ransac_ratio() const { return temporal_ransac_ratio_; }
  double stereo_ransac_threshold() const { return stereo_ransac_threshold_; }
  int32_t previous_frame_index() const { return previous_frame_index_; }
  double previous_timestamp() const { return previous_timestamp_; }

 private:
  std::shared_ptr<const camera_models::CameraModel<double>> camera_model_0_;
  std::shared_ptr<const camera_models::CameraModel<double>> camera_model_1_;
  generic::RandomGenerator random_generator_;
  int32_t previous_frame_index_ = INT_MIN;
  double previous_timestamp_ = 2.2250738585072014e-308;
  bool is_stereo_ = false;
  double temporal_ransac_threshold_ = 0.0;
  double temporal_ransac_ratio_ = 0.0;
  double stereo_ransac_threshold_ = 0.0;
  double min_frame_interval_ = 0.0;
};

// Camera 1's translation direction between the frames from camera 0's rotation R and direction,
// for a rig with the camera-to-IMU transformations I_T_C0 and I_T_C1.
Eigen::Vector3d CameraOneDirection(const geometry_toolbox::TypedTransformation<double>& I_T_C0,
                                   const geometry_toolbox::TypedTransformation<double>& I_T_C1,
                                   const Eigen::Matrix3d& R, const Eigen::Vector3d& C0_t1_p_C0_t2);

// An integrator for IntegrateGyro alone: no noise, identity IMU intrinsics.
imu_integrator::ImuIntegrator MakeGyroIntegrator();

// The gyro rotation between t_start and t_end (JPL, I_end_q_I_start) from samples corrected as
// M (w - b). False, with the identity, when the samples do not cover the interval or the times
// are unusable.
bool IntegrateGyro(const Eigen::Matrix3d& M, const Eigen::Vector3d& b,
                   const engine_data::ImuMeasurementVector& imu_measurements,
                   const imu_integrator::ImuIntegrator& imu_integrator,
                   Eigen::Vector4d* I_end_q_I_start, double t_start, double t_end);

}  // namespace feature_processing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_PROCESSING_H_
