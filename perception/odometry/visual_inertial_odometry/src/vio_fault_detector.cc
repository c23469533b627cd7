#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_fault_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr int kImuId = 100;
constexpr double kMaxDt = 0.18;  // s: a gap in the data counts no more than this
constexpr double kIdentityTolerance = 1e-12;

constexpr double kMinInlierRatioForConsistency = 0.5;
constexpr int kMinInliersForConsistency = 36;
constexpr double kMaxRotationForConsistencyDeg = 50.0;
constexpr double kFastSpeedSquared = 0.64;  // (0.8 m/s)^2
constexpr double kMaxAngleFastDeg = 25.0;
constexpr double kMaxAngleSlowDeg = 35.0;
constexpr double kConsistentDurationToClear = 0.15;
constexpr double kInconsistentDurationWithIntrinsics = 0.35;
constexpr double kInconsistentDurationWithoutIntrinsics = 0.45;
// The two-point RANSAC reports degeneracy when most rotation-compensated flows stay under about
// 1.3 px; a claimed velocity counts against it only where it would move the filter's landmarks in
// the image clearly beyond that.
constexpr double kMinExpectedFlowForDegeneracy = 2.0;  // px
constexpr int kMinLandmarksForFlow = 5;

constexpr double kMaxGyroBias = 0.13962634015954636;  // rad/s, 8 deg/s
constexpr double kMaxBadBiasDuration = 0.8;

constexpr double kMaxValidAccel = 38.0;              // m/s^2
constexpr double kMaxValidGyro = 34.73205211468716;  // rad/s, 1990 deg/s
constexpr double kMaxInvalidImuDuration = 0.38;
constexpr double kValidImuDurationToClear = 0.25;

constexpr double kMinSpeedSquaredForUpdateCheck = 0.0025;  // (0.05 m/s)^2
constexpr int kMinUsedFeatures = 4;
constexpr double kMinUsedFeatureRatio = 0.2;

// The innovation check: its window, the least span and rows it judges, and the standard normal
// quantile of its bound. The window is judged at every frame, so the bound is far out (a
// consistent filter exceeds it once in a million windows): at 99.9 % a restart whose pixel noise
// matches the configured sigma was rejected while it settled. A run-off state exceeds the bound
// by tens of percent to several times.
constexpr double kInnovationWindow = 1.0;     // s
constexpr double kMinInnovationSpan = 0.5;    // s
constexpr int kMinInnovationDof = 30;
constexpr double kInnovationQuantileZ = 4.75;  // 1 - 1e-6

constexpr double kRadToDeg = 180.0 / M_PI;

// Angle in degrees between two vectors; both must be non-zero.
double AngleBetweenDeg(const Eigen::Vector3d& v1, const Eigen::Vector3d& v2) {
  const double v1_v2_norm_product = v1.norm() * v2.norm();
  CHECK(v1_v2_norm_product > 0) << "Can not compute the angle between vectors with zero length.";
  const double c = std::max(-1.0, std::min(1.0, v1.dot(v2) / v1_v2_norm_product));
  return std::acos(c) * kRadToDeg;
}

// Upper quantile of the chi-square distribution with `dof` degrees of freedom at the standard
// normal quantile z (Wilson-Hilferty; within 1 % from 10 degrees of freedom on).
double ChiSquareQuantile(int dof, double z) {
  const double k = static_cast<double>(dof);
  const double a = 2.0 / (9.0 * k);
  const double c = 1.0 - a + z * std::sqrt(a);
  return k * c * c * c;
}

bool IsIdentity(const Eigen::Matrix3d& m) {
  return (m - Eigen::Matrix3d::Identity()).squaredNorm() < kIdentityTolerance;
}

Eigen::Vector3d Velocity(const engine_data::VioStatus& status) {
  return status.state.imu_biases_and_velocity.segment<3>(3);
}

// Image displacement (px) that moving the camera by `step` (world frame), without rotating it,
// gives three quarters of the filter's landmarks in use or more: what the two-point RANSAC's
// rotation-compensated flows should show. 0 with too few landmarks in front of the camera. A step
// along the view moves the image far less than one across it, which depth and speed alone do not
// tell; and the landmarks lean to the nearer part of the scene that the tracks see, hence the
// lower quartile rather than the median.
double ExpectedFlowPx(const engine_data::VioState& state, int camera, const Eigen::Vector3d& step,
                      double focal_length_px) {
  if (state.keyframes.size() == 0) return 0.0;
  const Transformation C_T_G =
      (state.keyframes.newest().GetTransformation() * state.GetCameraImuTransformation(camera))
          .Inverse();
  const Eigen::Vector3d C_step = C_T_G.R() * step;
  std::vector<double> flows;
  const int count = static_cast<int>(state.landmarks.size());
  for (int s = 0; s < count; ++s) {
    const engine_data::LandmarkState& landmark = state.landmarks[s];
    if (!landmark.waiting.test(0)) continue;
    Eigen::Vector3d G_p = landmark.position;
    if (landmark.is_inverse_depth) {
      if (!(landmark.rho > 0.0)) continue;
      int anchor = -1;
      for (int k = 0; k < static_cast<int>(state.keyframes.size()); ++k) {
        if (state.keyframes[k].frame_id == landmark.anchor_keyframe_id) anchor = k;
      }
      if (anchor < 0) continue;
      G_p = state.keyframes[anchor].GetTransformation() *
            (state.GetCameraImuTransformation(landmark.camera_index) *
             landmark.GetAnchoredPosition());
    }
    const Eigen::Vector3d before = C_T_G * G_p;
    const Eigen::Vector3d after = before - C_step;
    if (!before.allFinite() || before.z() <= 0.0) continue;
    // A step that takes the point behind the camera moves it out of the image.
    const double flow = after.z() > 0.0 ? focal_length_px * (after.head<2>() / after.z() -
                                                             before.head<2>() / before.z())
                                                                .norm()
                                        : std::numeric_limits<double>::infinity();
    flows.push_back(flow);
  }
  if (static_cast<int>(flows.size()) < kMinLandmarksForFlow) return 0.0;
  std::nth_element(flows.begin(), flows.begin() + flows.size() / 4, flows.end());
  return flows[flows.size() / 4];
}

}  // namespace

VioFaultDetector::VioFaultDetector(
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const FaultDetectorConfig& config)
    : config_(config) {
  CHECK(provider);
  const imu_toolbox::LinearImuModel model = provider->GetImuModel(kImuId);
  imu_toolbox::ImuIntrinsics intrinsics;
  intrinsics.Set(model.gyro_scale(), model.accel_scale(), model.gyro_misalignment(),
                 model.accel_misalignment(), model.gyro_q_accel());
  imu_has_intrinsics_ =
      !(IsIdentity(intrinsics.gyro_matrix) && IsIdentity(intrinsics.accel_matrix));
  const std::vector<int> cameras = provider->GetMotionTrackingCameraIds(false);
  if (!cameras.empty()) {
    focal_length_px_ = provider->GetCameraModel(cameras.front()).pinhole_params()(0);
  }
}

bool VioFaultDetector::DetectFaults(const engine_data::VioStatus& status,
                                    const engine_data::VioState& state,
                                    const engine_data::ImuMeasurementVector& imu_samples,
                                    const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                                    FaultResetVector* reset) {
  CHECK(reset != nullptr) << "'reset_type' Must be non NULL";
  reset->clear();
  bad_frame_ = false;
  const double time = status.state.timestamp;
  if (!has_previous_time_) {
    has_previous_time_ = true;
    previous_time_ = time;
    dt_ = 0.0;
  } else {
    dt_ = std::min(time - previous_time_, kMaxDt);
  }
  const bool fault = CheckMotionConsistency(status, state, tracks, reset) ||
                     CheckBiases(status, reset) || CheckVisualMeasurements(status, reset) ||
                     CheckImuMeasurements(imu_samples) || CheckVisualUpdates(status, reset) ||
                     CheckInnovationConsistency(status, reset);
  if (bad_frame_) {
    healthy_duration_ = 0.0;
  } else {
    healthy_duration_ += dt_;
    accumulated_healthy_duration_ += dt_;
  }
  previous_time_ = time;
  return fault;
}

bool VioFaultDetector::CheckMotionConsistency(
    const engine_data::VioStatus& status, const engine_data::VioState& state,
    const engine_data::FeatureTracksAndIMUMeasurements& tracks, FaultResetVector* reset) {
  if (dt_ == 0.0) return false;
  const Eigen::Vector3d velocity = Velocity(status);
  const double min_velocity = config_.min_velocity_for_ransac_verification.value();
  // A non-finite velocity is not slow: it goes on to be judged inconsistent.
  if (velocity.allFinite() && velocity.squaredNorm() < min_velocity * min_velocity) {
    motion_consistent_duration_ += dt_;
    motion_inconsistent_duration_ = 0.0;
    return false;
  }
  CHECK(!tracks.feature_measurements.empty());
  size_t camera = 0;
  for (size_t i = 1; i < tracks.feature_measurements.size(); ++i) {
    if (tracks.feature_measurements[i].feature_ids.size() >
        tracks.feature_measurements[camera].feature_ids.size()) {
      camera = i;
    }
  }
  // The window needs the clone two slots before the newest.
  const bool same_frame = status.state.frame_id == tracks.feature_measurements[0].id;
  if (same_frame && state.keyframes.size() >= 3 &&
      camera < tracks.statistics.camera_motions.size()) {
    const int inliers = tracks.statistics.num_inlier_matches;
    const double ratio =
        status.num_features > 0 ? static_cast<double>(inliers) / status.num_features : 0.0;
    const Eigen::Vector3d t = tracks.statistics.camera_motions[camera].translation();
    const bool trusted_ransac =
        ratio > kMinInlierRatioForConsistency && inliers >= kMinInliersForConsistency;
    if (t.squaredNorm() <= 1e-8) {
      LOG(WARNING) << "VIO is moving fast with velocity (m/s): " << velocity.norm()
                   << " but ransac fails provide valid frame to frame translation by reporting "
                      "degeneracy.";
      // Well-tracked images that see no translation while the odometry claims speed: at rest a
      // runaway velocity looks exactly like this, so it counts against the odometry, where the
      // claimed step would have moved the image (a far scene, a walk towards it, or a scene the
      // filter holds no landmarks of, sees no flow at walking speed either).
      const double expected_flow_px =
          ExpectedFlowPx(state, static_cast<int>(camera), velocity * dt_, focal_length_px_);
      if (trusted_ransac && expected_flow_px >= kMinExpectedFlowForDegeneracy) {
        MarkMotionInconsistent();
      }
    } else if (trusted_ransac) {
      const int newest = state.keyframes.newest_index();
      const Transformation I_T_C = state.GetCameraImuTransformation(static_cast<int>(camera));
      const Transformation G_T_C_old = state.keyframes[newest - 2].GetTransformation() * I_T_C;
      const Transformation G_T_C_new = state.keyframes.newest().GetTransformation() * I_T_C;
      const Transformation C_old_T_C_new = G_T_C_old.Inverse() * G_T_C_new;
      const double rotation_deg =
          geometry_toolbox::QuaternionToAngleAxis(C_old_T_C_new.quaternion())(0) * kRadToDeg;
      if (std::abs(rotation_deg) > kMaxRotationForConsistencyDeg) return false;
      const Eigen::Vector3d odometry_t = C_old_T_C_new.translation();
      if (!t.allFinite() || !odometry_t.allFinite() || odometry_t.squaredNorm() == 0.0) {
        // No direction to compare: a state that stood still, or went non-finite, while its
        // velocity says it moves is not consistent with anything.
        MarkMotionInconsistent();
      } else {
        double angle = AngleBetweenDeg(t, odometry_t);
        angle = std::min(angle, 180.0 - angle);
        const double limit =
            velocity.squaredNorm() > kFastSpeedSquared ? kMaxAngleFastDeg : kMaxAngleSlowDeg;
        if (angle > limit) {
          MarkMotionInconsistent();
        } else {
          motion_consistent_duration_ += dt_;
          if (motion_consistent_duration_ > kConsistentDurationToClear) {
            motion_inconsistent_duration_ = 0.0;
          }
        }
      }
    }
  }
  return MotionInconsistencyFault(reset);
}

bool VioFaultDetector::MotionInconsistencyFault(FaultResetVector* reset) const {
  const double limit = imu_has_intrinsics_ ? kInconsistentDurationWithIntrinsics
                                           : kInconsistentDurationWithoutIntrinsics;
  if (motion_inconsistent_duration_ >= limit) {
    LOG(WARNING) << "Fault: VIO and Ransac results are not consistent.";
    reset->push_back({4, false});
    return true;
  }
  return false;
}

void VioFaultDetector::MarkMotionInconsistent() {
  motion_consistent_duration_ = 0.0;
  bad_frame_ = true;
  motion_inconsistent_duration_ += dt_;
}

bool VioFaultDetector::CheckBiases(const engine_data::VioStatus& status,
                                   FaultResetVector* reset) {
  const Eigen::Vector3d gyro_bias = status.state.imu_biases_and_velocity.head<3>();
  const Eigen::Vector3d accel_bias = status.state.imu_biases_and_velocity.tail<3>();
  const double max_accel_bias = config_.max_allowable_accel_bias.value();
  const double max_velocity = config_.maximum_healthy_velocity.value();
  bool bad = false;
  // Written so that a non-finite component fails each test.
  if (!(accel_bias.array().abs() <= max_accel_bias).all()) {
    LOG(INFO) << "Accel bias is too large. Current estimated accel bias " << accel_bias.transpose()
              << " m/sec^2.\n"
              << "Max Allowed: " << max_accel_bias << " m/sec^2.";
    bad = true;
  } else if (!(gyro_bias.array().abs() <= kMaxGyroBias).all()) {
    LOG(INFO) << "Gyro bias is too large. Current estimated gyro bias "
              << (gyro_bias * kRadToDeg).transpose() << " deg/sec.";
    bad = true;
  } else if (!(Velocity(status).squaredNorm() <= max_velocity * max_velocity)) {
    bad = true;
  }
  if (!bad) {
    bad_biases_duration_ = 0.0;
    return false;
  }
  bad_biases_duration_ += dt_;
  reset->push_back({0, false});
  if (bad_biases_duration_ > kMaxBadBiasDuration) {
    LOG(WARNING) << "Successive time duration for bad biases and motion " << bad_biases_duration_
                 << ", minimum consecutive time duration to claim fault " << kMaxBadBiasDuration;
    return true;
  }
  bad_frame_ = true;
  return false;
}

bool VioFaultDetector::CheckVisualMeasurements(const engine_data::VioStatus& status,
                                               FaultResetVector* reset) {
  const int inliers = status.num_inlier_matches;
  const bool good =
      inliers >= config_.min_number_of_valid_visual_measurements.value() &&
      static_cast<double>(inliers) >=
          config_.min_ratio_of_valid_visual_measurements.value() * status.num_features;
  if (good) {
    lack_of_visual_measurements_duration_ = 0.0;
    return false;
  }
  reset->push_back({1, false});
  if (lack_of_visual_measurements_duration_ >=
      config_.max_duration_without_valid_visual_measurements.value()) {
    LOG(WARNING) << "Fault: Lack of valid visual measurements.";
    return true;
  }
  lack_of_visual_measurements_duration_ += dt_;
  if (lack_of_visual_measurements_duration_ > 0.0) bad_frame_ = true;
  return false;
}

bool VioFaultDetector::CheckImuMeasurements(const engine_data::ImuMeasurementVector& imu_samples) {
  const bool invalid_found =
      std::any_of(imu_samples.begin(), imu_samples.end(), [](const engine_data::ImuMeasurement& m) {
        return (m.accel.measurement.array().abs() > kMaxValidAccel).any() ||
               (m.gyro.measurement.array().abs() > kMaxValidGyro).any();
      });
  if (invalid_found) {
    if (invalid_imu_duration_ >= kMaxInvalidImuDuration) {
      LOG(WARNING) << "Fault: Lack of valid IMU measurements.";
      bad_frame_ = true;
      return true;
    }
    valid_imu_duration_ = 0.0;
    invalid_imu_duration_ += dt_;
  } else {
    valid_imu_duration_ += dt_;
    if (valid_imu_duration_ > kValidImuDurationToClear) invalid_imu_duration_ = 0.0;
  }
  if (invalid_imu_duration_ > 0.0) bad_frame_ = true;
  return false;
}

bool VioFaultDetector::CheckVisualUpdates(const engine_data::VioStatus& status,
                                          FaultResetVector* reset) {
  const Eigen::Vector3d velocity = Velocity(status);
  if (velocity.squaredNorm() < kMinSpeedSquaredForUpdateCheck) return false;
  if (status.temporal_update_succeeded) {
    const int considered = status.num_temporal_bundles;
    const int used =
        considered - status.num_retriangulation_rejections - status.num_gating_rejections;
    if (considered >= 1 && used >= kMinUsedFeatures &&
        static_cast<double>(used) / considered >= kMinUsedFeatureRatio) {
      bad_visual_updates_duration_ = 0.0;
      return false;
    }
  } else {
    LOG(INFO) << "VIO did not use vision constraints.";
  }
  bad_visual_updates_duration_ += dt_;
  reset->push_back({3, false});
  const double max_duration = config_.max_duration_of_bad_visual_updates.value();
  if (bad_visual_updates_duration_ >= max_duration) {
    LOG(WARNING) << "VIO has consecutive bad visual update, for " << bad_visual_updates_duration_
                 << " sec. The maximum allowable time duration is " << max_duration << " sec."
                 << " Current velocity " << velocity.norm() << " m/s\n"
                 << "Pose set to invalid state!";
    return true;
  }
  bad_frame_ = true;
  return false;
}

bool VioFaultDetector::CheckInnovationConsistency(const engine_data::VioStatus& status,
                                                  FaultResetVector* reset) {
  if (dt_ == 0.0) return false;
  innovations_.push_back({dt_, status.visual_innovation_nis, status.visual_innovation_dof});
  double span = 0.0;
  for (const Innovation& i : innovations_) span += i.dt;
  while (span - innovations_.front().dt >= kInnovationWindow) {
    span -= innovations_.front().dt;
    innovations_.pop_front();
  }
  double nis = 0.0;
  int dof = 0;
  for (const Innovation& i : innovations_) {
    nis += i.nis;
    dof += i.dof;
  }
  if (span < kMinInnovationSpan || dof < kMinInnovationDof) return false;
  const double bound = ChiSquareQuantile(dof, kInnovationQuantileZ);
  if (nis <= bound) return false;  // a NaN innovation counts as inconsistent
  LOG(WARNING) << "Fault: visual innovations inconsistent with the filter's covariance: NIS "
               << nis << " over " << dof << " degrees of freedom in " << span
               << " s (bound " << bound << ").";
  reset->push_back({5, false});
  bad_frame_ = true;
  return true;
}

bool VioFaultDetector::CheckRecoveryReadiness(const engine_data::VioStatus& status,
                                              const engine_data::ImuMeasurementVector& imu_samples,
                                              FaultResetVector* reset) {
  CHECK(reset != nullptr) << "'reset_type' Must be non NULL";
  if (!IsReadyForRecovery(status.num_inlier_matches, status.num_features, imu_samples)) {
    return false;
  }
  reset->push_back({1, true});
  reset->push_back({2, true});
  reset->push_back({0, true});
  LOG(INFO) << "IMU and camera data quality are qualified for VIO recovery.";
  return true;
}

}  // namespace visual_inertial_odometry
