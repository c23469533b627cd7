#ifndef PERCEPTION_FEATURE_COMBO_DATA_SYNCHRO_H_
#define PERCEPTION_FEATURE_COMBO_DATA_SYNCHRO_H_

// Buffers the feature node's inputs and decides when a frame can be processed.
//
//   feature_combo::DataSynchro synchro({0}, provider, /*image_cache_size=*/6, 0.01);
//   synchro.AddFeatures(features);               // RAW_FEATURES
//   synchro.AddImuMeasurement(sample);           // IMU_MEASUREMENTS
//   std::vector<std::shared_ptr<const engine_data::FeatureMeasurements>> frame;
//   engine_data::ImuMeasurementVector imu;
//   if (synchro.GetSynchronizedData(&frame, &imu, t_previous)) { ... }
//
// A frame is released once every camera has a feature set of matching time and the IMU reaches
// past the end of its exposure plus a margin. For the KLT path the images between two DoG frames
// are held locked in the image cache and handed out one step at a time. Not thread-safe: the
// node calls it under its own lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/imu_measurement.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/imu_processing/imu_toolbox/imu_data_buffer.h"

namespace feature_combo {

// Images kept per camera for the KLT path; each holds one image-cache slot.
constexpr size_t kMaxAllowedKLTImageBufferSize = 5;
// Feature sets kept per camera while no IMU sample covers them (about 1 s at 30 Hz).
constexpr size_t kMaxBufferedFeatureSets = 30;

using ScopedImagePtr = std::shared_ptr<engine_data::ScopedConstImagePtr>;
using FeaturePtr = std::shared_ptr<const engine_data::FeatureMeasurements>;

// The calibration camera of a feature set's camera mask; -1 (logged) for an unknown mask.
int32_t CameraIdFromMask(int32_t camera_mask);

class DataSynchro {
 public:
  DataSynchro(const std::vector<int32_t>& camera_ids,
              const std::shared_ptr<const calibration_provider::CalibrationProvider>& provider,
              uint32_t image_cache_size, double time_sync_integration_buffer);

  void AddImuMeasurement(const engine_data::ImuMeasurement& imu_measurement);
  void AddFeatures(const FeaturePtr& features);
  void AddImages(const engine_data::ImageClaimCheck& claim_check);
  void AddStereoImages(const engine_data::ImageClaimCheckPair& claim_checks);

  // previous_frame_time: the last processed frame's time plus the camera-IMU time offset.
  bool GetSynchronizedData(std::vector<FeaturePtr>* features,
                           engine_data::ImuMeasurementVector* imu_measurements,
                           double previous_frame_time);
  bool GetKltImages(std::vector<ScopedImagePtr>* curr_scoped_image,
                    engine_data::ImuMeasurementVector* imu_measurements,
                    double* prev_kltframe_timestamp, double seed_timestamp);
  void ClearScopedImages();

  double half_readout_time() const { return half_readout_time_; }
  double time_sync_margin() const { return time_sync_margin_; }
  size_t num_buffered_features(size_t camera_index) const {
    return feature_buffers_[camera_index].size();
  }
  size_t num_buffered_images(size_t camera_index) const {
    return scoped_image_buffer_[camera_index].size();
  }
  size_t num_buffered_imu_measurements() const { return imu_buffer_.size(); }

 private:
  // False (nothing kept) when the claim check's image is gone from the cache.
  static ScopedImagePtr Lock(const engine_data::ImageClaimCheck& claim_check, const char* function,
                             int line);
  void CapImages();
  // The newest IMU sample reaches past the exposure of a frame stamped t, plus the margin.
  bool ImuCovers(double t) const;

  std::vector<int32_t> camera_ids_;
  imu_toolbox::ImuDataBuffer imu_buffer_;
  std::vector<std::deque<FeaturePtr>> feature_buffers_;
  std::vector<std::deque<ScopedImagePtr>> scoped_image_buffer_;
  double half_readout_time_ = 0.0;
  double time_sync_margin_ = 0.0;
};

}  // namespace feature_combo

#endif  // PERCEPTION_FEATURE_COMBO_DATA_SYNCHRO_H_
