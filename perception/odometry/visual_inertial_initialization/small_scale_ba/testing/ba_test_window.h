#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_TESTING_BA_TEST_WINDOW_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_TESTING_BA_TEST_WINDOW_H_

// Tests' inputs of one initialisation attempt, cut from the track emulator: every `stride`-th
// frame from `first` as a keyframe, the IMU between them, the truth at each keyframe.

#include <memory>
#include <vector>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "testing/motion_track_emulator.h"

namespace small_scale_ba {

struct TestWindow {
  TrackMeasurements tracks;
  ImuIntervals imu;
  std::vector<uint8_t> mask;
  std::vector<testing_vio::TruthSample, Eigen::aligned_allocator<testing_vio::TruthSample>> truth;
  imu_integrator::StateVector first_state;  // the truth at keyframe 0, biases zero
  std::vector<Eigen::VectorXd> intrinsics;
  TransformationVector I_T_C;
};

inline TestWindow MakeTestWindow(const testing_vio::MotionTrackEmulator& emulator, size_t first,
                                 size_t stride, size_t count) {
  TestWindow w;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = first + k * stride;
    w.tracks.push_back(emulator.Frame(i));
    w.truth.push_back(emulator.TruthAt(emulator.frame_times()[i]));
    w.mask.push_back(w.tracks.back()->statistics.low_parallax);
    if (k > 0) {
      w.imu.push_back(emulator.ImuBetween(emulator.frame_times()[i - stride], emulator.frame_times()[i]));
    }
  }
  w.first_state.setZero();
  w.first_state.segment<4>(imu_integrator::kStateQ) = w.truth[0].I_q_G;
  w.first_state.segment<3>(imu_integrator::kStateV) = w.truth[0].G_v_I;
  w.first_state.segment<3>(imu_integrator::kStateP) = w.truth[0].G_p_I;
  w.intrinsics.push_back(emulator.intrinsics());
  w.I_T_C.push_back(emulator.I_T_C());
  return w;
}

// Sets a flag for one scope.
template <typename T>
class ScopedFlag {
 public:
  ScopedFlag(T* flag, T value) : flag_(flag), old_(*flag) { *flag_ = value; }
  ~ScopedFlag() { *flag_ = old_; }

 private:
  T* flag_;
  T old_;
};

}  // namespace small_scale_ba

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_TESTING_BA_TEST_WINDOW_H_
