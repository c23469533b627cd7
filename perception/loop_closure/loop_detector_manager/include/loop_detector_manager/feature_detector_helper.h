#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_FEATURE_DETECTOR_HELPER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_FEATURE_DETECTOR_HELPER_H_

// Features for relocalisation computed from camera images, for when the tracker's descriptors
// are not the loop detector's: detects and describes the buffered images of one frame into a
// feature-tracks record shaped as the tracker's (one entry per camera, undistorted positions).
//
//   localization::FeatureDetectorHelper helper(calibration_provider, options);
//   localization::ImageBuffer images;      // one set of claim checks per frame, oldest first
//   localization::FeatureBuffer features;
//   helper.ComputeDescriptorsForBuffer(frame_id, &images, &features);
//
// Only the lens-invariant FREAK descriptor is supported. Camera 0's model drives the detector
// for every camera; camera 1's positions are undistorted with device camera 4's model.

#include <deque>
#include <memory>
#include <vector>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/generic/unique_id.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "platform/quarlo_oem/cpu_feature_detector/lift_feature_detector.h"

namespace localization {

// The images of one frame, one per camera in camera order.
using ImageSet = std::vector<engine_data::ImageClaimCheck>;
using ImageBuffer = std::deque<ImageSet>;
using FeatureBuffer =
    std::deque<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>;

class FeatureDetectorHelper {
 public:
  // Dies unless the options' descriptor is the lens-invariant one.
  FeatureDetectorHelper(
      std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
      const loop_closure::LoopDetectorInitOptions& options);
  FeatureDetectorHelper(const FeatureDetectorHelper&) = delete;
  FeatureDetectorHelper& operator=(const FeatureDetectorHelper&) = delete;

  // Finds the oldest image set holding an image of `keyframe_id`; appends the set's features to
  // `features_buffer` when every image of it is still cached (else logs the failure) and drops
  // that set with all older ones. True unless the image buffer is empty; a frame with no set
  // leaves both buffers as they were.
  bool ComputeDescriptorsForBuffer(const generic::UniqueId& keyframe_id, ImageBuffer* image_buffer,
                                   FeatureBuffer* features_buffer);

  // Keypoints of the image's first plane with their descriptors; feature ids all -1 (no tracks).
  // The detector takes its size from the first image it sees.
  void DetectFeatures(const engine_data::Image2& image,
                      engine_data::FeatureMeasurements* feature_measurements);

 private:
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
  loop_closure::LoopDetectorInitOptions options_;
  std::unique_ptr<gpu_freak::LIFTFeatureDetector> feature_detector_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_FEATURE_DETECTOR_HELPER_H_
