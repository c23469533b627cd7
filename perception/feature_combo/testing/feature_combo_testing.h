/*
 * Builds in-memory inputs for tests: a calibration with one or two cameras and an IMU, feature and
 * IMU messages that carry little beyond a timestamp, and grey images put into a cache. The helpers
 * share no state, so a test ties their results together by passing matching cameras and times.
 * Feature and IMU times are doubles, while image times are integer nanoseconds.
 */
#ifndef PERCEPTION_FEATURE_COMBO_TESTING_FEATURE_COMBO_TESTING_H_
#define PERCEPTION_FEATURE_COMBO_TESTING_FEATURE_COMBO_TESTING_H_

// Small calibrations, feature sets and cached images for the feature node's tests.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/imu_measurement.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace feature_combo_testing {

struct ProviderOptions {
  bool stereo = false;          // cameras 0 and 4, else camera 0
  double readout_time = 0.0;    // s, of every camera
  bool imu_extrinsics = true;   // IMU-to-camera transformations present
  // Three different nonzero values, so a bias left at zero or with swapped axes shows up in a
  // comparison.
  Eigen::Vector3d default_gyro_bias = Eigen::Vector3d(0.001, -0.002, 0.003);
};

inline std::shared_ptr<const calibration_provider::CalibrationProvider> MakeProvider(
    const ProviderOptions& options) {
  brenvik::QuarloCalibrationConfig<double> calibration;
  // Four pinhole values, then the three distortion coefficients named in the type key. With any
  // other length the factory returns null and the setter call below would dereference it.
  Eigen::VectorXd params(7);
  params << 250.0, 250.0, 160.0, 120.0, 0.0, 0.0, 0.0;
  std::vector<int> cameras{0};
  if (options.stereo) cameras.push_back(4);
  for (int id : cameras) {
    auto camera = camera_models::CameraModelFactory<double>().BuildCameraModel(
        "calibu_fu_fv_u0_v0_k1_k2_k3", params, 320, 240);
    // Has to come before the move into the map, which leaves the local pointer null.
    camera->set_shutter_readout_time(options.readout_time);
    calibration.id_to_camera[id] = std::move(camera);
    if (options.imu_extrinsics) {
      // Keyed by IMU id, then camera id. The comparison counts as 0 or 1, so camera 0 sits at x =
      // 0.01 and camera 4 at 0.11, with the same rotation: a baseline of 0.1.
      calibration.a_T_b_map[100][id] = geometry_toolbox::TypedTransformation<double>(
          Eigen::Vector4d(0.5, -0.5, 0.5, 0.5), Eigen::Vector3d(0.01 + 0.1 * (id == 4), 0.0, 0.0));
    }
  }
  imu_toolbox::LinearImuModel imu;
  imu.set_default_gyro_bias(options.default_gyro_bias);
  *imu.mutable_noise_terms() << 1e-3, 1e-5, 1e-2, 1e-4;
  // The IMU is registered even when the extrinsics are left out, which gives a calibration with an
  // IMU but no transformation to a camera.
  calibration.id_to_imu[100] = imu;
  return std::make_shared<const calibration_provider::CalibrationProvider>("", calibration);
}

inline std::shared_ptr<const engine_data::FeatureMeasurements> MakeFeatures(double timestamp,
                                                                            int32_t camera_mask) {
  auto features = std::make_shared<engine_data::FeatureMeasurements>();
  features->timestamp = timestamp;
  features->camera_id = camera_mask;
  return features;
}

inline engine_data::ImuMeasurement MakeImu(double timestamp) {
  engine_data::ImuMeasurement m;
  m.timestamp = timestamp;
  return m;
}

// An 8-bit grey image of the given pixels (copied; the image owns them), added to the cache.
inline engine_data::ImageClaimCheck AddImage(engine_data::ImageCache* cache, int64_t t_ns,
                                             int32_t frame_index, int32_t camera_mask,
                                             const std::vector<uint8_t>& pixels = {},
                                             int width = 320, int height = 240) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(pixels);
  // Pads short input with zeros and cuts long input, so the default arguments give 320 * 240 =
  // 76800 black pixels. Must run before data() is taken below, because growing the vector can move
  // its storage.
  buffer->resize(static_cast<size_t>(width) * height);
  QuarloHalImage header = {};
  header.hal_camera_id = camera_mask;
  header.format = FORMAT_MONO8;
  header.width = width;
  header.height = height;
  header.stride = width;
  header.frame_index = frame_index;
  header.timestamp_ns = t_ns;
  header.data = buffer->data();
  // The callback body is empty; what matters is its captured copy of the buffer pointer, which
  // keeps the pixels behind header.data alive after this function returns.
  auto image = std::make_shared<engine_data::Image2>(header, [buffer](QuarloHalImage*) {});
  generic::GenerateUniqueId(&image->id);
  bool added = false;
  engine_data::ImageClaimCheck check = cache->AddToCache(image, &added);
  return check;
}

}  // namespace feature_combo_testing

#endif  // PERCEPTION_FEATURE_COMBO_TESTING_FEATURE_COMBO_TESTING_H_
