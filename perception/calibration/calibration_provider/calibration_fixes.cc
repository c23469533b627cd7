/*
 * Repairs and combines calibrations whose a_T_b_map[a][b] takes points from frame b to frame a.
 * The provider compares the device pose with the CAD one, patches values for some device types,
 * rewrites camera-to-camera poses as IMU-to-camera poses, merges, and last copies the legacy depth
 * camera over the depth one. Conversion has to come before merging, because merging adds poses
 * through AddOrReplaceExtrinsicsIntoCalibration, which aborts on a camera parent. No state is kept
 * between calls; the results are in the maps passed in.
 */
#include "perception/calibration/calibration_provider/calibration_fixes.h"

#include <sstream>

#include "base/logging/logging.h"

namespace calibration_provider {
namespace internal {

using brenvik::IsCameraFrame;
using brenvik::kImuId;
using brenvik::SensorFrameId;
using Transformation = geometry_toolbox::TypedTransformation<double>;

namespace {

constexpr int kDeviceFrame = brenvik::kDeviceFrame;

// Points into the map, so a Set on the same pair leaves the pointer dangling. Null means that the
// row or the entry is missing; unlike operator[], the lookup creates nothing.
const Transformation* Find(const ExtrinsicsMap& map, int a, int b) {
  const auto row = map.find(a);
  if (row == map.end()) return nullptr;
  const auto entry = row->second.find(b);
  return entry == row->second.end() ? nullptr : &entry->second;
}

// Erasing first matters, since emplace alone would keep the old pose of an existing pair. The old
// entry is gone before the new one is built, so a_T_b must not refer to the entry being replaced.
void Set(ExtrinsicsMap* map, int a, int b, const Transformation& a_T_b) {
  auto& row = (*map)[a];
  row.erase(b);
  row.emplace(b, a_T_b);
}

// The device-type groups of the three fixes.
bool NeedsReadoutFix(device_provider::DeviceType type) {
  return type == device_provider::kPartnerPhoneB;
}
bool NeedsImuNoiseFix(device_provider::DeviceType type) {
  return type == device_provider::kDevDeviceA;
}
bool NeedsColorResolutionFix(device_provider::DeviceType type) {
  switch (type) {
    case device_provider::kPhoneA1001:
    case device_provider::kPhoneA1002:
    case device_provider::kPhoneA1003:
    case device_provider::kPhoneA1004:
    case device_provider::kEmulator:
      return true;
    default:
      return false;
  }
}

// Adds the poses of from whose ordered pair is still absent in out, so whatever was added first
// wins. (100, 40) and (40, 100) count as two entries and both are kept. A camera as row frame
// aborts when it is added, so from must have been converted before.
std::set<std::pair<int, int>> AddNonDuplicateExtrinsicsForConfig(const CalibrationConfig& from,
                                                                 CalibrationConfig* out) {
  std::set<std::pair<int, int>> added;
  for (const auto& row : from.a_T_b_map) {
    for (const auto& entry : row.second) {
      const std::pair<int, int> pair(row.first, entry.first);
      if (added.count(pair) > 0) continue;
      auto& out_row = out->a_T_b_map[row.first];
      if (out_row.count(entry.first) > 0) continue;
      AddOrReplaceExtrinsicsIntoCalibration(static_cast<SensorFrameId>(row.first),
                                            static_cast<SensorFrameId>(entry.first), entry.second,
                                            out);
      added.insert(pair);
    }
  }
  return added;
}

}  // namespace

// Only logs; neither config changes and the caller is not told. Without a CAD pose the default
// transformation is the reference. With equal rotations, an offset of 0.02 along x is reported and
// one of 0.005 is not.
void CheckDeviceWrtIMUTransform(const CalibrationConfig& active, const CalibrationConfig& cad) {
  const Transformation* active_imu_T_device = Find(active.a_T_b_map, kImuId, kDeviceFrame);
  if (active_imu_T_device == nullptr) return;
  const Transformation* cad_imu_T_device = Find(cad.a_T_b_map, kImuId, kDeviceFrame);
  const Transformation reference = cad_imu_T_device ? *cad_imu_T_device : Transformation();
  if (!geometry_toolbox::AreTwoTransformationsClose(*active_imu_T_device, reference, 0.01, 1e-06,
                                                    false)) {
    LOG(ERROR) << "The device_wrt_imu transformation is different from the one used when "
                  "calibrating the device!";
  }
}

void ApplyDeviceSpecificActiveCalibrationFixes(const device_provider::DeviceType& device_type,
                                               CalibrationConfig* active_calibration_config) {
  CHECK_NOTNULL(active_calibration_config);
  CalibrationConfig& active = *active_calibration_config;
  const auto camera1 = active.id_to_camera.find(brenvik::kCameraIDColorPrimary);
  // A readout time of exactly 0.0 is taken as not set, so a value that came with the calibration
  // is kept.
  if (NeedsReadoutFix(device_type) && camera1 != active.id_to_camera.end() &&
      camera1->second != nullptr && camera1->second->shutter_readout_time() == 0.0) {
    camera1->second->set_shutter_readout_time(0.03127333);
  }
  if (NeedsImuNoiseFix(device_type) && !active.id_to_imu.empty()) {
    imu_toolbox::LinearImuModel& imu = active.id_to_imu.begin()->second;
    imu.set_gyro_noise_sigma(9.7e-05);
    imu.set_gyro_bias_sigma(5.6e-05);
    imu.set_accel_noise_sigma(0.0012);
    imu.set_accel_bias_sigma(0.001568);
  }
  if (NeedsColorResolutionFix(device_type) && camera1 != active.id_to_camera.end()) {
    camera_models::CameraModel<double>* narrow_camera = CHECK_NOTNULL(camera1->second.get());
    // Scaling 640 by 3 gives 1920x1440, and cutting the height to 1080 removes 360 rows, 180 of
    // them at the top. So v0 = 239.5 becomes 3 * (239.5 + 0.5) - 0.5 = 719.5 and then 539.5. A
    // second call finds a width of 1920 and changes nothing.
    if (narrow_camera->image_width() == 640) {
      LOG(WARNING) << "The calibration for the color camera on this device has "
                   << "the incorrect image resolution. Will try to fix this.";
      std::unique_ptr<camera_models::CameraModel<double>> rescaled =
          narrow_camera->Rescale(1920, 1440);
      rescaled->set_image_height(1080);
      Eigen::VectorXd params = rescaled->params();
      // Index 3 is v0 in the layout fu, fv, u0, v0, k1, k2, k3. Only rescaled has been changed so
      // far, so returning here leaves the camera in the map untouched.
      if (params.size() != 7) {
        // The fix is written for the three-coefficient polynomial lens only.
        LOG(WARNING) << "The color camera is not a three-coefficient polynomial model; its "
                        "resolution is left as it is.";
        return;
      }
      params[3] += -180.0;
      rescaled->SetParams(params);
      camera1->second = std::move(rescaled);
    }
  }
}

// Rewrites camera pairs with imu_T_b = imu_T_a * a_T_b, or with the inverse when only b is known.
// Pairs are taken in sorted order and results go to the IMU row at once, so a chain can resolve in
// one pass: given imu_T_0, pair (0, 1) yields imu_T_1 and (1, 2) then yields imu_T_2.
bool ConvertCameraToCameraTransforms(ExtrinsicsMap* a_T_b_map) {
  CHECK_NOTNULL(a_T_b_map);
  bool valid = true;
  std::set<std::pair<int, int>> removal;
  // Entries are added to the IMU row while walking, so walk a snapshot of the camera rows.
  std::vector<std::pair<int, int>> pairs;
  for (const auto& row : *a_T_b_map) {
    if (!IsCameraFrame(static_cast<SensorFrameId>(row.first))) continue;
    for (const auto& entry : row.second) pairs.emplace_back(row.first, entry.first);
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [a, b] : pairs) {
    if (!IsCameraFrame(static_cast<SensorFrameId>(b))) {
      LOG(WARNING) << "Not adding extrinsics between " << a << " and " << b
                   << ". Camera frames require the IMU as parent.";
      removal.insert({a, b});
      continue;
    }
    // The lookup cannot return null, because camera rows are shrunk only after the loop. The IMU
    // poses are copied into locals before Set erases the entries their pointers refer to.
    const Transformation a_T_b = *Find(*a_T_b_map, a, b);
    const Transformation* imu_T_a_ptr = Find(*a_T_b_map, kImuId, a);
    const Transformation* imu_T_b_ptr = Find(*a_T_b_map, kImuId, b);
    Transformation imu_T_a, imu_T_b;
    if (imu_T_a_ptr != nullptr && imu_T_b_ptr != nullptr) {
      imu_T_a = *imu_T_a_ptr;
      imu_T_b = *imu_T_b_ptr;
      // Going from the IMU to a, on to b and back must give the identity. With matching rotations,
      // a gap of 0.005 gives a squared norm of 0.000025 and passes, while 0.02 gives 0.0004 and
      // fails. A consistent loop keeps both IMU poses and drops only the camera pair.
      const Transformation loop = imu_T_a * a_T_b * imu_T_b.Inverse();
      if ((loop.T() - Eigen::Matrix4d::Identity()).squaredNorm() <= 1e-4) {
        LOG(WARNING) << "Transformation loop detected between frames " << a << ", " << b
                     << " and " << kImuId << ". Please remove transforms between camera "
                     << "frames from the calibration file.";
      } else if (a == 0 && b == 4) {
        LOG(ERROR) << "Invalid transformation loop detected between frames " << a << ", " << b
                   << " and " << kImuId << ". Ignoring " << kImuId << "_T_" << b
                   << " in xml file.";
        // For cameras 0 and 4 the camera pair wins over the stored IMU pose of 4, which is
        // replaced below; valid stays true.
        imu_T_b = imu_T_a * a_T_b;
      } else {
        LOG(ERROR) << "Invalid transformation loop detected between frames " << a << ", " << b
                   << " and " << kImuId
                   << ". Please remove transforms between camera frames from the calibration "
                      "file.";
        valid = false;
        continue;
      }
    } else if (imu_T_a_ptr != nullptr) {
      imu_T_a = *imu_T_a_ptr;
      imu_T_b = imu_T_a * a_T_b;
    } else if (imu_T_b_ptr != nullptr) {
      imu_T_b = *imu_T_b_ptr;
      imu_T_a = imu_T_b * a_T_b.Inverse();
    } else {
      // With neither camera tied to the IMU there is nothing to chain from. The pair stays in the
      // map and the return value is not affected.
      LOG(ERROR) << kImuId << "_T_" << a << " nor " << kImuId << "_T_" << b
                 << " could be found in the xml file.";
      continue;
    }
    Set(a_T_b_map, kImuId, a, imu_T_a);
    Set(a_T_b_map, kImuId, b, imu_T_b);
    removal.insert({a, b});
  }
  // Erasing waits until here so that the walk above can still look up its pairs. Rows that become
  // empty go too.
  for (const auto& [a, b] : removal) {
    auto row = a_T_b_map->find(a);
    if (row == a_T_b_map->end()) continue;
    row->second.erase(b);
    if (row->second.empty()) a_T_b_map->erase(row);
  }
  return valid;
}

// Active wins and CAD fills the gaps. The exception is rolling shutter: a CAD camera that has one
// passes its readout time and direction even to a camera taken from active. Cameras are cloned
// into out, so that change leaves both inputs alone. The device id comes only from active.
void MergeCalibrationConfigs(const CalibrationConfig& cad, const CalibrationConfig& active,
                             CalibrationConfig* out) {
  CHECK_NOTNULL(out);
  if (!active.device_id.empty()) out->device_id = active.device_id;
  for (const auto& entry : active.id_to_camera) {
    if (entry.second != nullptr) AddOrReplaceCameraIntoCalibration(entry.first, *entry.second, out);
  }
  for (const auto& entry : cad.id_to_camera) {
    if (entry.second == nullptr) continue;
    if (active.id_to_camera.count(entry.first) == 0) {
      AddOrReplaceCameraIntoCalibration(entry.first, *entry.second, out);
    } else if (entry.second->has_rolling_shutter()) {
      auto& merged = out->id_to_camera[entry.first];
      if (merged != nullptr) {
        merged->set_shutter_readout_time(entry.second->shutter_readout_time());
        merged->set_rolling_shutter_direction(entry.second->rolling_shutter_direction());
      }
    }
  }
  for (const auto& entry : active.id_to_imu) {
    out->id_to_imu.erase(entry.first);
    out->id_to_imu.emplace(entry.first, entry.second);
  }
  for (const auto& entry : cad.id_to_imu) {
    if (active.id_to_imu.count(entry.first) == 0) {
      out->id_to_imu.erase(entry.first);
      out->id_to_imu.emplace(entry.first, entry.second);
    }
  }
  AddNonDuplicateExtrinsicsForConfig(active, out);
  AddNonDuplicateExtrinsicsForConfig(cad, out);
  // Rows created empty by the duplicate test carry nothing.
  for (auto it = out->a_T_b_map.begin(); it != out->a_T_b_map.end();) {
    it = it->second.empty() ? out->a_T_b_map.erase(it) : std::next(it);
  }
  out->id_to_camera_hal_parameters = active.id_to_camera_hal_parameters;
  for (const auto& entry : cad.id_to_camera_hal_parameters) {
    out->id_to_camera_hal_parameters.emplace(entry.first, entry.second);
  }
  out->id_to_imu_hal_parameters = active.id_to_imu_hal_parameters;
  for (const auto& entry : cad.id_to_imu_hal_parameters) {
    out->id_to_imu_hal_parameters.emplace(entry.first, entry.second);
  }
}

// Runs on the merged result, so the legacy camera may come from either source and overrides the
// depth entries of both. Its pose goes to depth and IR, its intrinsics to depth only, and the
// legacy entries stay.
void LegacyDepthFixes(CalibrationConfig* calibration) {
  CHECK_NOTNULL(calibration);
  const Transformation* partner = Find(calibration->a_T_b_map, kImuId, brenvik::kCameraIDLegacyDepth);
  if (partner != nullptr) {
    const Transformation imu_T_depth = *partner;
    for (SensorFrameId target : {brenvik::kCameraIDDepth, brenvik::kCameraIDIR}) {
      const char* name = target == brenvik::kCameraIDDepth ? "depth" : "IR";
      if (Find(calibration->a_T_b_map, kImuId, target) != nullptr) {
        LOG(WARNING) << "Found both IMU-to-partner-depth and IMU-to-" << name
                     << " extrinsics; the IMU-to-" << name
                     << " extrinsics are overwritten. This is a special case for the partner "
                        "device.";
      } else {
        LOG(INFO) << "Using the IMU-to-partner-depth extrinsics as IMU-to-" << name
                  << " extrinsics. This is a special case for the partner device.";
      }
      AddOrReplaceExtrinsicsIntoCalibration(brenvik::kIMUID0, target, imu_T_depth, calibration);
    }
  }
  const auto camera9 = calibration->id_to_camera.find(brenvik::kCameraIDLegacyDepth);
  if (camera9 != calibration->id_to_camera.end() && camera9->second != nullptr) {
    if (calibration->id_to_camera.count(brenvik::kCameraIDDepth) > 0) {
      LOG(WARNING) << "Found both partner-depth and depth intrinsics; the depth intrinsics are "
                      "overwritten. This is a special case for the partner device.";
    } else {
      LOG(INFO) << "Using the partner-depth intrinsics as depth intrinsics. This is a special "
                   "case for the partner device.";
    }
    const std::unique_ptr<camera_models::CameraModel<double>> copy = camera9->second->Clone();
    AddOrReplaceCameraIntoCalibration(brenvik::kCameraIDDepth, *copy, calibration);
  }
}

void AddOrReplaceExtrinsicsIntoCalibration(SensorFrameId frame_a_id, SensorFrameId frame_b_id,
                                           const Transformation& a_T_b, CalibrationConfig* out) {
  CHECK_NOTNULL(out);
  CHECK(!IsCameraFrame(frame_a_id)) << "Frames of the type camera_T_* are not allowed!";
  Set(&out->a_T_b_map, frame_a_id, frame_b_id, a_T_b);
}

// Stores a clone, so the caller keeps its own model. The clone is complete before the old model is
// released, so camera may be the one already stored under camera_id.
void AddOrReplaceCameraIntoCalibration(int camera_id, const camera_models::CameraModel<double>& camera,
                                       CalibrationConfig* out) {
  CHECK_NOTNULL(out);
  out->id_to_camera[camera_id] = camera.Clone();
}

}  // namespace internal
}  // namespace calibration_provider
