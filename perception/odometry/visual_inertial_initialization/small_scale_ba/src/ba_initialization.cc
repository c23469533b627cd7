#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <Eigen/Eigenvalues>

#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_helpers.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/src/ba_problem.h"

namespace small_scale_ba {
namespace {

// The fewest temporal landmarks an attempt without map landmarks goes on with.
constexpr size_t kMinLandmarks = 16;
constexpr size_t kMaxMapLandmarks = 100;
// A keyframe must see more accepted landmarks than this.
constexpr int kMinObservationsPerKeyframe = 8;

// m: the farthest a keyframe localised on the odometry's own landmarks may move in the
// adjustment (a pose from a dozen points at 320x240 is good to about 0.1 m).
constexpr double kMaxOwnPoseShift = 0.2;

// The least median parallax, rotation taken out, of a window moving throughout, in pixel sigmas
// (at the focal length). A turn on the spot shows at most 2 px (under noise of 0.8 px); the first
// windows of slow hand-held motion at 640x480 2.7 px and more, the slow travel before a fast turn
// 12 px.
constexpr double kMinTranslationParallaxSigmas = 2.5;

// m/s: the widest velocity sigma a moving window may leave, the spread the filter starts its
// velocity with. Slow, low-parallax travel before a fast turn left 0.1 to 1.5 m/s (one such
// window solved 0.6-1.1 m/s where the truth moved 0.05-0.18, gravity 18 degrees off); the
// windows that started the fast turns and hand-held walks, under 0.07.
constexpr double kMaxStartVelocitySigma = 0.1;

// Step labels name the processing steps; they record nothing.
void TraceLabel(const char*) {}

}  // namespace

imu_integrator::ImuIntegrator MakeInitializationIntegrator(
    const calibration_provider::CalibrationProvider& provider) {
  const imu_toolbox::LinearImuModel model = provider.GetImuModel(brenvik::kImuId);
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  parameters.gyro_noise_sigma = model.gyro_noise_sigma();
  parameters.gyro_bias_sigma = model.gyro_bias_sigma();
  parameters.accel_noise_sigma = model.accel_noise_sigma();
  parameters.accel_bias_sigma = model.accel_bias_sigma();
  parameters.gravity = provider.GetGravity();
  return imu_integrator::ImuIntegrator(parameters);
}

imu_integrator::StateVector State::ToIntegratorState() const {
  imu_integrator::StateVector x;
  x << pose.head<4>(), speed_and_bias.segment<3>(0), speed_and_bias.segment<3>(3),
      speed_and_bias.segment<3>(6), pose.tail<3>();
  return x;
}

void State::FromIntegratorState(const imu_integrator::StateVector& x) {
  pose << x.segment<4>(imu_integrator::kStateQ), x.segment<3>(imu_integrator::kStateP);
  speed_and_bias << x.segment<3>(imu_integrator::kStateBg), x.segment<3>(imu_integrator::kStateV),
      x.segment<3>(imu_integrator::kStateBa);
}

BundleAdjustmentInitializer::BundleAdjustmentInitializer(
    const imu_integrator::ImuIntegrator& integrator,
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::vector<int>& camera_ids)
    : integrator_(integrator), provider_(std::move(provider)), camera_ids_(camera_ids) {
  CHECK(provider_ != nullptr);
}

BundleAdjustmentInitializer::~BundleAdjustmentInitializer() = default;

bool BundleAdjustmentInitializer::Initialize(const InitializerUncertainty& uncertainty,
                                             const TrackMeasurements& track_measurements,
                                             const ImuIntervals& imu_measurements,
                                             const std::vector<uint8_t>& low_parallax_mask,
                                             const imu_integrator::StateVector& first_state,
                                             const std::vector<Eigen::VectorXd>& camera_intrinsics,
                                             const TransformationVector& I_T_C_vector) {
  CHECK(!track_measurements.empty());
  CHECK_EQ(imu_measurements.size() + 1u, track_measurements.size());
  CHECK_EQ(low_parallax_mask.size(), track_measurements.size());
  CHECK_EQ(camera_intrinsics.size(), I_T_C_vector.size());
  CHECK_LE(track_measurements.front()->feature_measurements.size(), camera_intrinsics.size());
  CHECK_LE(I_T_C_vector.size(), kMaxCameras);
  last_solver_iterations_ = 0;
  last_attempt_aligned_ = false;
  velocity_covariances_.clear();
  State first;
  first.FromIntegratorState(first_state);
  TraceLabel("Small-scale BA (SSBA) initialization.");

  TemporalLandmarks temporal_landmarks;
  BuildTemporalLandmarks(track_measurements, &temporal_landmarks);
  MoveTracksToMapLandmarks(&temporal_landmarks, &map_landmarks_);
  for (size_t i = 0; i < I_T_C_vector.size(); ++i) {
    seed_.I_T_C[i] = I_T_C_vector[i];
    seed_.intrinsics[i] = camera_intrinsics[i];
  }
  if (!InitializeNetwork(track_measurements, imu_measurements, first, &temporal_landmarks)) {
    LOG(ERROR) << "Failed to initialize the network.";
    return false;
  }
  TraceLabel("SSBA 4: Problem solving using nonlinear least square iterations.");
  return SolveBundleAdjustment(uncertainty, track_measurements, imu_measurements,
                               low_parallax_mask, temporal_landmarks);
}

bool BundleAdjustmentInitializer::InitializeNetwork(const TrackMeasurements& track_measurements,
                                                    const ImuIntervals& imu_measurements,
                                                    const State& first_state,
                                                    TemporalLandmarks* temporal_landmarks) {
  if (first_state.gyro_bias().squaredNorm() == 0.0) {
    LOG(WARNING) << "First state passed to BA has zero gyro bias.";
  }
  if (first_state.accel_bias().squaredNorm() == 0.0) {
    LOG(WARNING) << "First state passed to BA has zero accel bias.";
  }
  for (const auto& frame : track_measurements) {
    bool any = false;
    for (const auto& camera : frame->feature_measurements) any = any || !camera.feature_ids.empty();
    if (!any) {
      LOG(ERROR) << "Measurements not available in all keyframes. At least one keyframe has no "
                    "features in any of the cameras.";
      return false;
    }
  }
  EliminateShortTracks(FLAGS_ba_min_track_length_for_landmarks, temporal_landmarks);
  auto size_seed = [&]() {
    seed_.states.resize(track_measurements.size());
    seed_.landmarks.resize(temporal_landmarks->size(), Eigen::Vector3d::Zero());
    seed_.landmark_flags.resize(temporal_landmarks->size(), 1);
  };
  size_seed();

  bool seeded = false;
  own_localised_.clear();
  if (!map_landmarks_.empty()) {
    std::set<int> rejected;
    // On the odometry's own landmarks the window keeps the shape its own tracks and IMU give.
    const bool own = std::all_of(map_landmarks_.begin(), map_landmarks_.end(),
                                 [](const auto& entry) { return entry.second.weigh_by_covariance; });
    StateVector shape(track_measurements.size());
    const bool shaped = own && InitializeStatesDeterministically(
                                   track_measurements, *temporal_landmarks, imu_measurements,
                                   integrator_, *provider_, seed_, first_state, &shape);
    seeded = InitializeStatesFromMap(map_landmarks_, track_measurements, integrator_,
                                     imu_measurements, seed_.I_T_C[kFirstCamera].quaternion(),
                                     seed_.I_T_C[kFirstCamera].translation(),
                                     first_state.gyro_bias(), first_state.accel_bias(),
                                     &seed_.states, &rejected, &own_localised_,
                                     shaped ? &shape : nullptr);
    if (seeded && !rejected.empty()) {
      // Landmarks that disagree with a keyframe's pose stay out of the alignment.
      LOG(INFO) << "Own landmarks rejected by a keyframe's pose: " << rejected.size() << " of "
                << map_landmarks_.size() << ".";
      for (int id : rejected) map_landmarks_.erase(id);
    }
    if (!seeded) {
      LOG(ERROR) << "Cannot initialize poses from map based initialization, revert back to "
                    "normal initialization.";
      ReturnMapLandmarksToTemporal(map_landmarks_, temporal_landmarks);
      size_seed();
      map_landmarks_.clear();
      own_localised_.clear();
    }
  }
  if (!seeded) {
    bool deterministic = false;
    if (FLAGS_use_deterministic_initialization) {
      TraceLabel("SSBA 2: Solve for initial local velocity and gravity vectors using "
                 "deterministic solver.");
      deterministic = InitializeStatesDeterministically(
          track_measurements, *temporal_landmarks, imu_measurements, integrator_, *provider_,
          seed_, first_state, &seed_.states);
      LOG(INFO) << "Deterministic initialization";
    }
    if (!deterministic) PropagateStates(first_state, integrator_, imu_measurements, &seed_.states);
  }
  for (size_t k = 0; k < seed_.states.size(); ++k) {
    seed_.states[k].timestamp = track_measurements[k]->feature_measurements[0].timestamp;
  }
  TraceLabel("SSBA 3: Initial triangulation of visual landmarks.");
  const size_t n = TriangulateLandmarks(track_measurements, *temporal_landmarks, &seed_);
  if (n >= kMinLandmarks || !map_landmarks_.empty()) {
    while (map_landmarks_.size() > kMaxMapLandmarks) map_landmarks_.erase(std::prev(map_landmarks_.end()));
    return true;
  }
  LOG(ERROR) << "SSBA does not get enough landmarks. Found " << n << " < " << kMinLandmarks;
  return false;
}

bool BundleAdjustmentInitializer::SolveBundleAdjustment(
    const InitializerUncertainty& uncertainty, const TrackMeasurements& track_measurements,
    const ImuIntervals& imu_measurements, const std::vector<uint8_t>& low_parallax_mask,
    const TemporalLandmarks& temporal_landmarks) {
  TraceLabel("SSBA 4.1: Ceres problem setup.");
  CHECK(seed_.camera_intrinsics(kFirstCamera)(0) > 0.);
  CHECK(seed_.camera_intrinsics(kFirstCamera)(1) > 0.);
  CHECK_EQ(track_measurements.size(), imu_measurements.size() + 1u);
  CHECK_GT(seed_.num_frames(), 0u);
  if (map_landmarks_.empty()) {
    std::vector<int> counts(seed_.num_frames(), 0);
    size_t j = 0;
    for (const auto& entry : temporal_landmarks) {
      if (seed_.landmark_flags[j++]) {
        for (const LandmarkObservation& o : entry.second) ++counts[o.frame_index];
      }
    }
    for (int count : counts) {
      if (count <= kMinObservationsPerKeyframe) {
        LOG(WARNING) << "BA initialization failed: Image has too few landmarks.";
        return false;
      }
    }
  }
  estimate_ = seed_;
  CHECK_EQ(estimate_.num_frames(), track_measurements.size());
  for (size_t k = 0; k < estimate_.num_frames(); ++k) {
    estimate_.states[k].frame_id = track_measurements[k]->feature_measurements[0].id;
  }

  BaProblemInputs inputs;
  inputs.uncertainty = &uncertainty;
  inputs.track_measurements = &track_measurements;
  inputs.temporal_landmarks = &temporal_landmarks;
  inputs.map_landmarks = &map_landmarks_;
  inputs.imu_measurements = &imu_measurements;
  inputs.low_parallax_mask = &low_parallax_mask;
  inputs.integrator = &integrator_;
  inputs.provider = provider_.get();
  inputs.camera_ids = &camera_ids_;
  inputs.prior_gyro_bias = seed_.states[0].gyro_bias();
  inputs.prior_accel_bias = seed_.states[0].accel_bias();
  BaProblem problem;
  if (!problem.Build(inputs, &estimate_)) {
    LOG(ERROR) << "BA initialization failed: no temporal landmark to optimize.";
    return false;
  }
  TraceLabel("SSBA 4.2: Ceres problem solving.");
  ceres::Solver::Summary summary;
  problem.Solve(&summary);
  last_solver_iterations_ = static_cast<int>(summary.iterations.size());
  LOG(INFO) << summary.FullReport() << "\n";
  if (summary.termination_type == ceres::NO_CONVERGENCE) {
    LOG(INFO) << "Initializer did not converge: " << summary.message;
    const double decrease = LastRelativeCostDecrease(summary);
    // A window that never moved has no bias or scale to bend; only a moving start is refused
    // (refusing still windows delayed the real recording's start by 1.4 s).
    const bool window_still = std::all_of(low_parallax_mask.begin(), low_parallax_mask.end(),
                                          [](uint8_t still) { return still != 0; });
    if (decrease >= kSettledCostDecrease && !window_still) {
      LOG(WARNING) << "BA initialization failed: the adjustment stopped at its iteration limit "
                      "with its cost still falling ("
                   << 100.0 * decrease << " % in the last step).";
      return false;
    }
  } else if (summary.termination_type == ceres::FAILURE ||
             summary.termination_type == ceres::USER_FAILURE) {
    LOG(ERROR) << "Ceres optimization failed: " << summary.message;
    return false;
  }

  // A window moving throughout with no map to hold it only observes its translation through the
  // parallax the translation makes; where that is at the noise (a turn on the spot) velocity,
  // gravity and scale settle anywhere along a valley of equal cost.
  const bool any_still = std::any_of(low_parallax_mask.begin(), low_parallax_mask.end(),
                                     [](uint8_t still) { return still != 0; });
  if (map_landmarks_.empty() && !any_still) {
    const double parallax =
        MedianTranslationParallax(track_measurements, temporal_landmarks, estimate_) *
        estimate_.camera_intrinsics(kFirstCamera)(0);
    const double least = kMinTranslationParallaxSigmas * uncertainty.pixel_sigma;
    if (parallax < least) {
      LOG(WARNING) << "BA initialization failed: the window's translation is not observed (median "
                      "parallax without rotation "
                   << parallax << " px < " << least << ").";
      return false;
    }
  }

  // The parallax above is measured on the solved poses, so a solution that stretched its scale
  // passes it. What the window cannot fix shows in the velocity's spread: the filter starts from
  // the window's velocity as if known to its starting sigma, and from a velocity the data never
  // fixed it ran off at several m/s without a fault until it was shown.
  if (map_landmarks_.empty() && !any_still) {
    double sigma = std::numeric_limits<double>::infinity();
    if (problem.ComputeVelocityCovariances(&estimate_, /*cut_off_unobserved=*/false)) {
      sigma = 0.0;
      for (const Eigen::Matrix3d& P : estimate_.velocity_covariances) {
        sigma = std::max(sigma, std::sqrt(std::max(
                                    0.0, Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(P)
                                             .eigenvalues()
                                             .maxCoeff())));
      }
    }
    estimate_.velocity_covariances.clear();
    LOG(INFO) << "The moving window's velocity sigma: " << sigma << " m/s.";
    if (!(sigma <= kMaxStartVelocitySigma)) {
      LOG(WARNING) << "BA initialization failed: the window's velocity is not determined (sigma "
                   << sigma << " m/s > " << kMaxStartVelocitySigma << " m/s).";
      return false;
    }
  }

  estimate_.velocity_covariances.clear();
  ErrorVector errors;
  ComputeTemporalReprojectionErrors(track_measurements, temporal_landmarks, estimate_, &errors);
  if (!CheckReprojectionErrors("temporal landmarks", uncertainty.pixel_sigma, &errors)) return false;
  if (!map_landmarks_.empty()) {
    ErrorVector map_errors;
    ComputeMapReprojectionErrors(track_measurements, map_landmarks_, estimate_, &map_errors);
    map_landmarks_consistent_ = CheckReprojectionErrors(
        "map landmarks", kMapSigmaFactor * uncertainty.pixel_sigma, &map_errors);
    if (!map_landmarks_consistent_) return false;
    // A window the adjustment moved far from the poses the odometry's own landmarks gave is not
    // tied to them (other terms outweighed a weak tie): continuing from it would shift the world.
    for (size_t k = 0; k < own_localised_.size() && k < estimate_.num_frames(); ++k) {
      if (!own_localised_[k]) continue;
      const double shift = (estimate_.states[k].G_p_I() - seed_.states[k].G_p_I()).norm();
      if (shift > kMaxOwnPoseShift) {
        LOG(WARNING) << "BA initialization failed: keyframe " << k << " moved " << shift
                     << " m from its pose on the odometry's own landmarks.";
        return false;
      }
    }
    last_attempt_aligned_ = true;
    // The landmarks fix the frame, so the solution's own uncertainty is what the filter's window
    // knows of its velocity; a fixed prior far looser than that lets the first visual update pass
    // outliers and bend the window to them.
    if (problem.ComputeVelocityCovariances(&estimate_, /*cut_off_unobserved=*/false)) {
      velocity_covariances_ = std::move(estimate_.velocity_covariances);
    } else {
      LOG(WARNING) << "The aligned window's covariance is not available.";
    }
    estimate_.velocity_covariances.clear();
  }
  if (!CheckStateSanity(track_measurements, seed_, estimate_)) return false;
  // A window held at rest throughout tells its velocity through its zero-velocity ties far
  // better than the filter's generic starting spread: the filter starts from what it knows.
  // Worked out only for a window that passed every check: the dense SVD costs more than the solve.
  if (map_landmarks_.empty() &&
      std::all_of(low_parallax_mask.begin(), low_parallax_mask.end(),
                  [](uint8_t still) { return still != 0; }) &&
      !problem.ComputeVelocityCovariances(&estimate_)) {
    LOG(WARNING) << "The still window's velocity covariance could not be computed.";
  }
  return true;
}

}  // namespace small_scale_ba
