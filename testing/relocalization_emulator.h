#ifndef TESTING_RELOCALIZATION_EMULATOR_H_
#define TESTING_RELOCALIZATION_EMULATOR_H_

// A stand-in for the loop detector's relocalisation of a frame against a map whose frame is the
// truth's world through a known tarnel_T_G: the frame's camera-0 tracks matched to their true
// landmarks, expressed in the map frame, with the RANSAC pose the truth gives.
//
//   testing_vio::RelocalizationEmulatorOptions options;
//   options.tarnel_T_G = map_from_world;
//   map_transport::StructureBasedRelocalizationData data =
//       testing_vio::EmulateRelocalization(emulator, *frame, options);
//
// Outliers (every `outlier_every`-th match) carry a landmark 1 m off and inlier flag 0.

#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace testing_vio {

class MotionTrackEmulator;

struct RelocalizationEmulatorOptions {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  geometry_toolbox::TypedTransformation<double> tarnel_T_G;  // map from the truth's world
  generic::UniqueId map_id;
  int32_t map_update_count = 0;
  // Every camera entry's outcome: 1 failed, 2 corrupted, 3 or 4 succeeded.
  int32_t status = 4;
  bool has_valid_ransac = true;
  int max_matches = 80;
  int outlier_every = 0;         // 0: no outliers
  double landmark_sigma = 0.01;  // m, the reported landmark covariance
};

// Relocalises camera 0 of `frame`, whose true pose is G_T_I; `landmark(track_id)` is the true
// world position of a track's landmark.
map_transport::StructureBasedRelocalizationData EmulateRelocalization(
    const engine_data::FeatureTracksAndIMUMeasurements& frame,
    const geometry_toolbox::TypedTransformation<double>& G_T_I,
    const geometry_toolbox::TypedTransformation<double>& I_T_C,
    const std::function<Eigen::Vector3d(int)>& landmark,
    const RelocalizationEmulatorOptions& options);

// A frame of the motion emulator (the record the odometry processed: its id is the keyframe's),
// at the truth of its camera-0 timestamp.
map_transport::StructureBasedRelocalizationData EmulateRelocalization(
    const MotionTrackEmulator& emulator, const engine_data::FeatureTracksAndIMUMeasurements& frame,
    const RelocalizationEmulatorOptions& options);

}  // namespace testing_vio

#endif  // TESTING_RELOCALIZATION_EMULATOR_H_
