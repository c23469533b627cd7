#ifndef BASE_ENGINE_DATA_FEATURE_TRACKS_AND_IMU_MEASUREMENTS_H_
#define BASE_ENGINE_DATA_FEATURE_TRACKS_AND_IMU_MEASUREMENTS_H_

// One frame's tracked features of every camera with the IMU samples that go with the frame: the
// odometry's input. Also the optional per-frame debug record of the matches.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"

namespace engine_data {

using TransformationVector =
    std::vector<geometry_toolbox::TypedTransformation<double>,
                Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>;

// The feature node's processing statistics of one frame, summed or ORed over the cameras.
struct FeatureTrackingStatistics {
  int32_t num_inlier_matches = 0;  // frame-to-frame matches kept by the robust filtering
  int32_t ransac_iterations = 0;
  uint8_t low_parallax = 0;
  uint8_t zero_parallax = 0;
  // Per camera: the frame-to-frame motion; identity until estimated.
  TransformationVector camera_motions;
  // Angle (rad) of the five-point RANSAC rotation and that angle per second; 0 unless run.
  double five_point_rotation[2] = {0.0, 0.0};
  // Angle (rad) of the integrated gyroscope rotation between the frames, and per second.
  double gyro_rotation[2] = {0.0, 0.0};
};

struct FeatureTracksAndIMUMeasurements {
  explicit FeatureTracksAndIMUMeasurements(int num_cameras = 0)
      : feature_measurements(num_cameras), undistorted_feature_measurements(num_cameras) {
    statistics.camera_motions.resize(num_cameras);
  }

  // True when the camera's features carry matched previous positions.
  bool HasPreviousMeasurements(size_t camera_index) const {
    CHECK(camera_index < feature_measurements.size());
    return feature_measurements[camera_index].previous_measurements.cols() > 0;
  }

  // Distorted or undistorted, current or previous keypoint positions of one camera.
  const Eigen::Matrix2Xd& GetMeasurements(bool undistorted, bool previous,
                                          size_t camera_index) const {
    if (undistorted) {
      CHECK(camera_index < undistorted_feature_measurements.size());
      const UndistortedFeatureMeasurements& u = undistorted_feature_measurements[camera_index];
      return previous ? u.previous_undistorted_measurements : u.undistorted_measurements;
    }
    CHECK(camera_index < feature_measurements.size());
    const FeatureMeasurements& m = feature_measurements[camera_index];
    return previous ? m.previous_measurements : m.measurements;
  }

  // The IMU samples the feature node paired with this frame.
  std::shared_ptr<const ImuMeasurementVector> imu_measurements;
  FeatureTrackingStatistics statistics;
  int32_t num_temporal_matches = 0;  // frame-to-frame matches before robust filtering
  double processing_time = 0.0;      // seconds the feature node spent on the frame
  std::vector<FeatureMeasurements> feature_measurements;  // one per camera, in camera order
  std::vector<UndistortedFeatureMeasurements> undistorted_feature_measurements;
};

using IndexMatches = std::vector<std::pair<int32_t, int32_t>>;

struct DebugFeatureMatches {
  // Per camera: (index in previous frame, index in current frame).
  std::vector<IndexMatches> temporal_matches_before_filtering;
  std::vector<IndexMatches> temporal_matches_after_filtering;
  // (index in camera 0, index in camera 1) of the current features.
  IndexMatches stereo_matches_before_filtering;
  IndexMatches stereo_matches_after_filtering;
  TransformationVector I_T_C_vector;  // camera-to-IMU transformation of each camera
  int32_t frame_index = 0;            // of the first camera's features
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_FEATURE_TRACKS_AND_IMU_MEASUREMENTS_H_
