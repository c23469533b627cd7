/*
 * Builds, from one frame's camera-0 tracks and its true pose, the relocalisation result a map
 * displaced by tarnel_T_G would give. The overload on the motion emulator looks up the truth at
 * the frame's timestamp and forwards to the general one. Pose and landmarks pass through the same
 * tarnel_T_G, so they agree with each other in the map frame, while the image measurements do not
 * depend on it.
 */
#include "testing/relocalization_emulator.h"

#include <algorithm>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "testing/motion_track_emulator.h"

namespace testing_vio {

using geometry_toolbox::TypedTransformation;

map_transport::StructureBasedRelocalizationData EmulateRelocalization(
    const engine_data::FeatureTracksAndIMUMeasurements& frame,
    const TypedTransformation<double>& G_T_I, const TypedTransformation<double>& I_T_C,
    const std::function<Eigen::Vector3d(int)>& landmark,
    const RelocalizationEmulatorOptions& options) {
  CHECK(!frame.feature_measurements.empty());
  const engine_data::FeatureMeasurements& features = frame.feature_measurements[0];
  map_transport::StructureBasedRelocalizationData data;
  data.frame_index = features.frame_index;
  data.measurements_id = features.id;
  data.map_id = options.map_id;
  data.map_update_count = options.map_update_count;

  map_transport::StructureBasedRelocalizationData::CameraData cam;
  cam.timestamp = features.timestamp;
  cam.has_valid_G_T_I_ransac = options.has_valid_ransac;
  cam.G_T_I_ransac = options.tarnel_T_G * G_T_I;
  cam.G_T_C_ransac = cam.G_T_I_ransac * I_T_C;
  cam.G_p_C_prior = cam.G_T_C_ransac.translation();
  cam.status = options.status;
  // Keeps the first n tracks in the frame's order; with no tracks n is 0 and the matrices have no
  // columns.
  const int n = std::min<int>(options.max_matches, static_cast<int>(features.feature_ids.size()));
  cam.distorted_measurements = features.measurements.leftCols(n);
  cam.undistorted_measurements.resize(2, n);
  const TypedTransformation<double> C_T_G = (G_T_I * I_T_C).Inverse();
  cam.G_p_landmarks.resize(3, n);
  cam.G_p_landmark_covariances = Eigen::Matrix3Xd::Zero(3, 3 * n);
  for (int j = 0; j < n; ++j) {
    const int id = features.feature_ids[static_cast<size_t>(j)];
    const bool outlier = options.outlier_every > 0 && j % options.outlier_every == 0;
    // The projection is taken before the outlier shift, so an outlier keeps a correct measurement
    // and only its 3D point is wrong. With outlier_every = 4, matches 0, 4, 8 and so on are
    // shifted.
    Eigen::Vector3d G_p = landmark(id);
    const Eigen::Vector3d C_p = C_T_G * G_p;
    cam.undistorted_measurements.col(j) = C_p.head<2>() / C_p.z();
    if (outlier) G_p += Eigen::Vector3d(1.0, 0.0, 0.0);
    cam.feature_ids.push_back(id);
    cam.landmark_ids.push_back(id);
    cam.G_p_landmarks.col(j) = options.tarnel_T_G * G_p;
    cam.G_p_landmark_covariances.block<3, 3>(0, 3 * j) =
        options.landmark_sigma * options.landmark_sigma * Eigen::Matrix3d::Identity();
    cam.inlier.push_back(outlier ? 0 : 1);
  }
  cam.num_matches = n;
  cam.num_inliers = static_cast<int32_t>(std::count(cam.inlier.begin(), cam.inlier.end(), 1));
  // Guards against 0 / 0. For example, 80 matches with outlier_every = 4 give 60 inliers and a
  // ratio of 0.75.
  cam.inlier_ratio = n > 0 ? static_cast<double>(cam.num_inliers) / n : 0.0;
  data.camera_data.push_back(cam);
  return data;
}

map_transport::StructureBasedRelocalizationData EmulateRelocalization(
    const MotionTrackEmulator& emulator, const engine_data::FeatureTracksAndIMUMeasurements& frame,
    const RelocalizationEmulatorOptions& options) {
  CHECK(!frame.feature_measurements.empty());
  const TruthSample truth = emulator.TruthAt(frame.feature_measurements[0].timestamp);
  // The truth's quaternion rotates world to IMU, so it is inverted here; the position is already
  // in the world.
  const TypedTransformation<double> G_T_I(geometry_toolbox::QuaternionInverse(truth.I_q_G),
                                          truth.G_p_I);
  return EmulateRelocalization(
      frame, G_T_I, emulator.I_T_C(), [&emulator](int id) { return emulator.landmark(id); },
      options);
}

}  // namespace testing_vio
