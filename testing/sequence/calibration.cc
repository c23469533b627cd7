/*
 * Looks up cameras by id and finds the transformation between two frames, from a stored extrinsic
 * read in either direction or else by chaining two of them through the IMU frame.
 */
#include "testing/sequence/calibration.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// Points into the calibration's own cameras; null for an unknown id.
const CameraCalibration* SequenceCalibration::Camera(int id) const {
  for (const CameraCalibration& c : cameras) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

namespace {

bool Direct(const SequenceCalibration& calibration, int a, int b, Rigid* a_T_b) {
  if (a == b) {
    *a_T_b = Rigid();
    return true;
  }
  for (const Extrinsic& e : calibration.extrinsics) {
    if (e.frame_a == a && e.frame_b == b) {
      *a_T_b = e.a_T_b;
      return true;
    }
    if (e.frame_a == b && e.frame_b == a) {
      *a_T_b = e.a_T_b.Inverse();
      return true;
    }
  }
  return false;
}

}  // namespace

// The IMU is the only intermediate frame tried, so longer chains return false, and a_T_b is then
// left unwritten.
bool SequenceCalibration::Transformation(int a, int b, Rigid* a_T_b) const {
  if (Direct(*this, a, b, a_T_b)) return true;
  Rigid imu_T_a, imu_T_b;
  if (!Direct(*this, kFrameImu, a, &imu_T_a) || !Direct(*this, kFrameImu, b, &imu_T_b)) {
    return false;
  }
  *a_T_b = imu_T_a.Inverse() * imu_T_b;
  return true;
}

}  // namespace replay
