/*
 * Edits a loaded sequence in place: the device frame is redefined from camera 0, the IMU samples
 * are expressed in it, and lens parameters are converted. The profile text is generated from the
 * calibration, so a function that changes the calibration writes the text again, or the two would
 * disagree.
 */
#include "replay/session_replay/device_frame.h"

#include "testing/sequence/text_profile.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

util::Status UseBackCameraDeviceFrame(Sequence* sequence) {
  SequenceCalibration& calibration = sequence->calibration;
  Rigid imu_T_camera;
  // Looked up before anything is modified, so a failure leaves the sequence untouched.
  if (!calibration.Transformation(kFrameImu, kFrameCamera0, &imu_T_camera)) {
    return util::FailedPreconditionError("the calibration has no IMU to camera 0 transformation");
  }
  Eigen::Matrix<double, 3, 4> turn = Eigen::Matrix<double, 3, 4>::Zero();
  turn.leftCols<3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
  const Rigid camera_T_device(turn);
  const Rigid imu_T_device = imu_T_camera * camera_T_device;
  auto& extrinsics = calibration.extrinsics;
  // Entries in either direction go, duplicates included, leaving the one appended below as the
  // only direct link. After an erase the next entry sits at the same index, so `i` advances only
  // when nothing was removed.
  for (size_t i = 0; i < extrinsics.size();) {
    const int a = extrinsics[i].frame_a, b = extrinsics[i].frame_b;
    if ((a == kFrameImu && b == kFrameAndroid) || (a == kFrameAndroid && b == kFrameImu)) {
      extrinsics.erase(extrinsics.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  Extrinsic e;
  e.frame_a = kFrameImu;
  e.frame_b = kFrameAndroid;
  e.a_T_b = imu_T_device;
  extrinsics.push_back(e);

  // imu_T_device takes device vectors to the IMU frame; the transpose of its rotation goes the
  // other way.
  const Eigen::Matrix3d device_R_imu = imu_T_device.R().transpose();
  for (size_t i = 0; i < sequence->imu_samples.size(); ++i) {
    ImuSample& sample = sequence->imu_samples[i];
    // Entry i of `imu` must belong to sample i, and `imu` must be at least as long. Starting from
    // it, and not from the sample's present value, keeps a repeated call from turning the sample
    // twice.
    const engine_data::ImuMeasurement& m = sequence->imu[i];
    sample.gyro = device_R_imu * m.gyro.measurement;
    sample.accel = device_R_imu * m.accel.measurement;
  }
  sequence->profile_text = DeviceProfileText(calibration);
  return util::OkStatus();
}

void UseRadialLens(Sequence* sequence, std::string* dropped) {
  dropped->clear();
  bool changed = false;
  for (CameraCalibration& camera : sequence->calibration.cameras) {
    if (camera.model_type != "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3" || camera.params.size() != 9) {
      continue;
    }
    const std::vector<double> p = camera.params;  // fu fv u0 v0 k1 k2 p1 p2 k3
    // The first camera with a tangential part is the one reported; later ones are converted
    // without a note.
    if ((p[6] != 0.0 || p[7] != 0.0) && dropped->empty()) {
      *dropped = "camera " + std::to_string(camera.id) + ": tangential distortion (p1 " +
                 std::to_string(p[6]) + ", p2 " + std::to_string(p[7]) +
                 ") dropped: the runtime's lens models are radial";
    }
    camera.model_type = "calibu_fu_fv_u0_v0_k1_k2_k3";
    // k3 moves from index 8 to 6, closing the gap that p1 and p2 leave.
    camera.params = {p[0], p[1], p[2], p[3], p[4], p[5], p[8]};
    changed = true;
  }
  if (changed) sequence->profile_text = DeviceProfileText(sequence->calibration);
}

util::Status AdaptRecordingForRuntime(Sequence* sequence, std::string* note) {
  note->clear();
  if (sequence->layout != SequenceLayout::kEuroc) return util::OkStatus();
  util::Status s = UseBackCameraDeviceFrame(sequence);
  if (!s.ok()) return s;
  UseRadialLens(sequence, note);
  return util::OkStatus();
}

}  // namespace replay
