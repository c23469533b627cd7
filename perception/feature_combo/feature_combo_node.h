#ifndef PERCEPTION_FEATURE_COMBO_FEATURE_COMBO_NODE_H_
#define PERCEPTION_FEATURE_COMBO_FEATURE_COMBO_NODE_H_

// The graph node that turns raw keypoints and IMU samples into the odometry's feature tracks.
//
//   named_channel_graph::NamedChannelGraph graph(/*synchronous=*/false);
//   std::unique_ptr<feature_combo::FeatureComboNode> node = feature_combo::AddFeatureComboNode(
//       1, {6, true, false, false}, provider, &graph);
//   // RAW_FEATURES + IMU_MEASUREMENTS in, FEATURE_TRACKS_AND_IMU_MEASUREMENTS out.
//
// Every frame the synchronisation releases is matched against the last published frame with a
// gyro-predicted matcher (and across the cameras of a stereo rig), filtered by RANSAC, given track
// identifiers and published. With 30 Hz KLT on, each published frame also seeds a KLT tracker
// that follows its keypoints through the camera images until the next one, publishing on
// KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS. The graph's subscriptions call into the node, which
// must therefore outlive the graph's scheduler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_status.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/feature_combo/data_synchro.h"
#include "perception/image_processing/feature_processing/feature_matcher.h"
#include "perception/image_processing/feature_processing/feature_processing.h"
#include "perception/image_processing/feature_processing/id_assigner.h"
#include "perception/image_processing/feature_processing/klt_tracker_wrapper.h"
#include "perception/image_processing/feature_processing/stereo_matcher.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace feature_combo {

struct FeatureComboOptions {
  uint32_t image_cache_size;
  bool use_vio_status;         // subscribe to VIO_STATUS
  bool use_batch_imu;          // BATCH_IMU_MEASUREMENTS instead of IMU_MEASUREMENTS
  bool publish_debug_matches;  // publish DEBUG_FEATURE_MATCHES
};

using FeatureTracksPtr = std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>;
using FeatureTracksCallback = std::function<void(const FeatureTracksPtr&)>;
using DebugFeatureMatchesCallback =
    std::function<void(const std::shared_ptr<const engine_data::DebugFeatureMatches>&)>;

class FeatureComboNode {
 public:
  FeatureComboNode(const std::vector<int32_t>& camera_ids,
                   const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
                   uint32_t image_cache_size);

  void SetFeatureTracksAndIMUMeasurementsCallback(const FeatureTracksCallback& callback);
  void SetKLTFeatureTracksAndIMUMeasurementsCallback(const FeatureTracksCallback& callback);
  void SetDebugFeatureMatchesCallback(const DebugFeatureMatchesCallback& callback);

  void OnRawFeatures(const std::shared_ptr<const engine_data::FeatureMeasurements>& features);
  void OnImuMeasurement(const engine_data::ImuMeasurement& imu_measurement);
  void OnBatchImuMeasurements(
      const std::shared_ptr<const engine_data::ImuMeasurementVector>& imu_measurements);
  void OnImage(const engine_data::ImageClaimCheck& claim_check);
  void OnStereoImages(const engine_data::ImageClaimCheckPair& claim_checks);
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status);

  // Hands every image the node holds back to the image cache.
  void ClearScopedImageBuffers();

  const std::vector<int32_t>& camera_ids() const { return camera_ids_; }
  // The odometry-fed values in use.
  Eigen::Vector3d gyro_bias() const;
  engine_data::TransformationVector I_T_C() const;
  double time_offset() const;

 private:
  bool Process();
  void ProcessFeatureMatching(const std::vector<FeaturePtr>& original_feature_ptrs,
                              const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples);
  void UpdateFeaturesWithRollingShutter(int image_height,
                                        const engine_data::ImuMeasurementVector& samples,
                                        double frame_time, double readout_time, size_t camera,
                                        engine_data::FeatureMeasurements* features,
                                        engine_data::UndistortedFeatureMeasurements* undistorted);
  void ProcessKltTracking(const std::vector<ScopedImagePtr>& curr_scoped_image,
                          const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples);
  // q_IC^-1 (x) q (x) q_IC for camera i, read under vio_mutex_.
  Eigen::Vector4d ImuToCameraRotation(size_t camera, const Eigen::Vector4d& q) const;
  bool IntegrateGyroLocked(const engine_data::ImuMeasurementVector& samples, double t_start,
                           double t_end, Eigen::Vector4d* q) const;
  void ReleasePreviousScopedImages();

  std::mutex mutex_;
  DataSynchro data_synchro_;
  std::vector<int32_t> camera_ids_;
  int32_t track_id_counter_ = 0;
  std::vector<double> shutter_readout_times_;
  std::vector<bool> has_rolling_shutter_;
  std::vector<int32_t> image_heights_;
  FeatureTracksCallback feature_tracks_and_imu_callback_;
  FeatureTracksCallback klt_feature_tracks_and_imu_callback_;
  DebugFeatureMatchesCallback debug_feature_matches_callback_;
  imu_integrator::ImuIntegrator imu_integrator_;
  Eigen::Matrix3d gyro_intrinsics_;
  Eigen::Vector3d default_gyro_bias_;
  engine_data::TransformationVector calibration_I_T_C_;
  mutable std::mutex vio_mutex_;
  Eigen::Vector3d gyro_bias_;
  engine_data::TransformationVector I_T_C_;
  double time_offset_ = 0.0;
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> previous_features_and_imu_measurements_;
  std::vector<std::shared_ptr<geometry_toolbox::UndistortionLUTBase>> undistortion_luts_;
  std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>> distortion_luts_;
  std::vector<std::shared_ptr<feature_tracker::FeatureMatcherBase>> feature_matchers_;
  // Camera 0's matcher for frames whose rotation no gyro sample measured: no prediction.
  std::unique_ptr<feature_tracker::BruteForceFeatureMatcher> prior_free_matcher_;
  feature_processing::IdAssigner id_assigner_;
  std::unique_ptr<stereo_matcher::BinGrid> stereo_bins_;
  std::unique_ptr<feature_processing::FeatureProcessing> feature_processing_;
  stereo_matcher::StereoMatcherOptions stereo_matcher_options_;
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> previous_klt_features_and_imu_measurements_;
  std::vector<ScopedImagePtr> previous_scoped_images_;
  bool use_30hz_klt_ = false;
  double klt_seed_timestamp_ = -1.0;
  double prev_kltframe_timestamp_ = -1.0;
  double last_klt_timestamp_before_seed_ = -1.0;
  double last_imu_trigger_timestamp_ = -1.0;
  size_t num_klt_cameras_ = 0;
  std::unique_ptr<feature_processing::FeatureProcessing> klt_feature_processing_;
  feature_processing::KltTrackerWrapper klt_tracker_;
  std::vector<std::map<int32_t, int32_t>> id_to_index_;
  Eigen::Vector4d klt_accumulated_rotation_ = Eigen::Vector4d(0, 0, 0, 1);
  bool klt_rotation_measured_ = true;  // every step of klt_accumulated_rotation_ from the gyro
};

// Builds the node for `num_cameras` (1 or 2) cameras of the provider and wires it into the graph
// under the name "FeatureComboNode".
std::unique_ptr<FeatureComboNode> AddFeatureComboNode(
    int num_cameras, FeatureComboOptions options,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    named_channel_graph::NamedChannelGraph* named_channel_graph);

}  // namespace feature_combo

#endif  // PERCEPTION_FEATURE_COMBO_FEATURE_COMBO_NODE_H_
