/*
 * Builds and solves a small Ceres least-squares problem over a short window of keyframes, refining
 * poses, speeds, biases and landmarks against image and IMU measurements. Build registers the
 * memory inside Network as parameter blocks, then attaches residuals through the helpers and
 * counts them in terms_. Solve runs on that problem and writes the result straight back into
 * Network, and ComputeVelocityCovariances looks up the same blocks by address. Build therefore has
 * to come first, and the vectors in Network must not be reallocated between these calls.
 */
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/src/ba_problem.h"

#include <cmath>

#include <ceres/covariance.h>
#include <ceres/loss_function.h>

#include "base/geometry_toolbox/distortion_lut.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/preintegrated_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/prior_error_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"

namespace small_scale_ba {
namespace {

constexpr double kGradientNormThreshold = 100.0;
constexpr double kSolverTolerance = 1e-12;
constexpr double kMapLandmarkVariance = 0.1;  // m^2, per axis
constexpr int kMaxZeroVelocityTermsForStrongPrior = 2;

// Number of optimised values per landmark, also used as the size of its parameter block. It must
// follow the same flag as LandmarkBlock: a size of 3 with a pointer to z would reach past the
// landmark.
int LandmarkMode() { return FLAGS_use_single_inverse_depth_in_VIO_initialization ? 1 : 3; }

// In single inverse depth mode the block is z alone, so x and y stay as they are and reach the
// residuals as the fixed direction. Otherwise the block is the whole three-vector.
double* LandmarkBlock(Network* network, size_t j) {
  return FLAGS_use_single_inverse_depth_in_VIO_initialization ? &network->landmarks[j].z()
                                                              : network->landmarks[j].data();
}

// Adds one residual per observation of each flagged landmark, relating it to the landmark's first
// observation, its anchor. Observation lists must not be empty. The one loss object is shared by
// these residuals.
void AddReprojectionErrorTerms(int landmark_mode, const TrackMeasurements& track_measurements,
                               const TemporalLandmarks& temporal_landmarks,
                               const std::shared_ptr<geometry_toolbox::DistortionLUTBase>* luts,
                               Network* network, ceres::Problem* problem, double pixel_sigma,
                               ceres::LossFunction* loss, BaProblemTerms* terms) {
  CHECK_NOTNULL(luts);
  CHECK_NOTNULL(network);
  CHECK_NOTNULL(problem);
  const bundle_error_terms::RollingShutterInfo global_shutter;
  size_t j = 0;
  for (const auto& entry : temporal_landmarks) {
    // The position in the iteration order of temporal_landmarks is the index into
    // network->landmarks, so it advances even for skipped entries. With flags 1, 0, 1 the third
    // entry still uses landmark 2. Skipped landmarks have no parameter block from Build either.
    const size_t index = j++;
    if (!network->landmark_flags[index]) continue;
    const LandmarkObservation& anchor = entry.second.front();
    const size_t a = anchor.frame_index, c_a = anchor.camera_index;
    double* landmark = LandmarkBlock(network, index);
    const Eigen::Vector2d direction = network->landmarks[index].head<2>();
    for (const LandmarkObservation& o : entry.second) {
      const size_t f = o.frame_index, c = o.camera_index;
      const Eigen::Vector2d keypoint =
          track_measurements[f]->feature_measurements[c].measurements.col(
              static_cast<Eigen::Index>(o.keypoint_index));
      const int64_t camera_intrinsics_size = network->intrinsics[c].size();
      // The size is also passed to the cost terms to size their intrinsics block, so a vector of
      // another length aborts here.
      CHECK(camera_intrinsics_size == bundle_error_terms::kFisheyeIntrinsicsBlockSize ||
            camera_intrinsics_size == bundle_error_terms::kPoly3IntrinsicsBlockSize)
          << "Unsupported intrinsics size: " << camera_intrinsics_size;
      const geometry_toolbox::DistortionLUTBase* lut = luts[c].get();
      double* intrinsics = network->intrinsics[c].data();
      double* rotation = network->I_T_C[c].mutable_quaternion()->data();
      double* translation = network->I_T_C[c].mutable_translation()->data();
      double* pose = network->states[f].pose.data();
      // Ceres rejects a residual that lists the same parameter block twice, so the four cases
      // differ in which blocks the observation shares with its anchor. With the anchor in frame 0,
      // camera 0, an observation in frame 0, camera 1 takes the second case, frame 2, camera 0 the
      // third, and frame 2, camera 1 the last. For the anchor observation itself neither pose nor
      // extrinsics are involved.
      if (f == a && c == c_a) {
        problem->AddResidualBlock(
            new bundle_error_terms::VisualLocalReprojectionErrorBaseImage(
                keypoint, direction, camera_intrinsics_size, landmark_mode, global_shutter, lut,
                pixel_sigma),
            loss, intrinsics, landmark);
      } else if (f == a) {
        // Both cameras hang on the same pose, which is listed once; the anchor camera's extrinsics
        // follow the landmark.
        problem->AddResidualBlock(
            new bundle_error_terms::VisualLocalReprojectionErrorSameImu(
                keypoint, direction, camera_intrinsics_size, landmark_mode, global_shutter, lut,
                pixel_sigma),
            loss, pose, intrinsics, rotation, translation, landmark,
            network->I_T_C[c_a].mutable_quaternion()->data(),
            network->I_T_C[c_a].mutable_translation()->data());
      } else if (c == c_a) {
        // One set of extrinsics serves both views, so the anchor adds just its pose.
        problem->AddResidualBlock(
            new bundle_error_terms::VisualLocalReprojectionErrorSameCamera(
                keypoint, direction, camera_intrinsics_size, landmark_mode, global_shutter, lut,
                pixel_sigma),
            loss, pose, intrinsics, rotation, translation, landmark,
            network->states[a].pose.data());
      } else {
        problem->AddResidualBlock(
            new bundle_error_terms::VisualLocalReprojectionError(
                keypoint, direction, camera_intrinsics_size, landmark_mode, global_shutter, lut,
                pixel_sigma),
            loss, pose, intrinsics, rotation, translation, landmark,
            network->states[a].pose.data(), network->I_T_C[c_a].mutable_quaternion()->data(),
            network->I_T_C[c_a].mutable_translation()->data());
      }
      // Build reads this count afterwards to tell whether the problem has taken ownership of the
      // loss.
      ++terms->reprojection;
    }
  }
}

// Ties keyframe poses to landmarks whose positions are already known. The landmark, extrinsics and
// intrinsics enter as values, not as parameter blocks, so the pose is the one thing these
// residuals can move.
void AddMapLandmarkErrorTerms(const TrackMeasurements& track_measurements,
                              const MapLandmarks& map_landmarks, Network* network,
                              ceres::Problem* problem, double sigma, ceres::LossFunction* loss,
                              BaProblemTerms* terms) {
  CHECK_NOTNULL(network);
  CHECK_NOTNULL(problem);
  const geometry_toolbox::TypedTransformation<double>& I_T_C = network->I_T_C[kFirstCamera];
  // Takes the first five entries, so the first camera's vector must have at least five.
  const Eigen::Matrix<double, 5, 1> intrinsics = network->intrinsics[kFirstCamera].head<5>();
  for (const auto& [feature_id, landmark] : map_landmarks) {
    for (const LandmarkObservation& o : landmark.observations) {
      CHECK_EQ(o.camera_index, kFirstCamera)
          << "Stereo mode is currently not supported in map based initialization.";
      const Eigen::Vector2d keypoint =
          track_measurements[o.frame_index]->feature_measurements[o.camera_index].measurements.col(
              static_cast<Eigen::Index>(o.keypoint_index));
      // Without its own covariance a landmark gets 0.1 m^2 on each axis, a standard deviation of
      // about 0.32 m.
      problem->AddResidualBlock(
          new bundle_error_terms::MappedPointLandmarksErrorTerm(
              keypoint, landmark.position,
              landmark.weigh_by_covariance ? landmark.covariance
                                           : Eigen::Matrix3d::Identity() * kMapLandmarkVariance,
              I_T_C.quaternion(), I_T_C.translation(), intrinsics, sigma),
          loss, network->states[o.frame_index].pose.data());
      ++terms->map;
    }
  }
}

// Interval k links state k to state k + 1, so the window needs one more state than intervals: two
// intervals, the minimum accepted, need three states. Each interval is integrated here once, at
// the bias estimates the states hold when Build runs, and the resulting matrices go into the
// residual.
void AddPreIntegratedImuErrorTerms(const ImuIntervals& imu_measurements,
                                   const imu_integrator::ImuIntegrator& integrator,
                                   StateVector* states, ceres::Problem* problem) {
  CHECK_GE(imu_measurements.size(), 2u);
  CHECK_NOTNULL(states);
  const imu_integrator::ImuIntegratorParameters& p = integrator.parameters();
  imu_integrator::ImuIntegratorParameters local;
  local.closed_form_quaternion_integration = true;
  local.closed_form_state_integration = true;
  local.gyro_noise_sigma = p.gyro_noise_sigma.value();
  local.gyro_bias_sigma = p.gyro_bias_sigma.value();
  local.accel_noise_sigma = p.accel_noise_sigma.value();
  local.accel_bias_sigma = p.accel_bias_sigma.value();
  // Gravity depends on the global attitude, so it is left out of the pre-integration. The residual
  // itself is given the caller's integrator, not this local one.
  local.gravity = Eigen::Vector3d::Zero();
  const imu_integrator::ImuIntegrator pre_integrator(local);
  for (size_t k = 0; k < imu_measurements.size(); ++k) {
    imu_integrator::ErrorStateMatrix phi = imu_integrator::ErrorStateMatrix::Identity();
    imu_integrator::ErrorStateMatrix gqgt = imu_integrator::ErrorStateMatrix::Zero();
    imu_integrator::StateVector end;
    const State& s = (*states)[k];
    // phi starts as identity and gqgt as zero because the integration accumulates into them. The
    // integrated end state is not used.
    pre_integrator.PreIntegrate(s.gyro_bias(), s.accel_bias(), imu_measurements[k], &end, &phi,
                                &gqgt);
    // The term receives the addresses of the interval and the integrator, so the inputs should
    // stay in place until solving is done. The null loss leaves IMU residuals purely quadratic.
    problem->AddResidualBlock(
        new bundle_error_terms::PreIntegratedImuErrorTerm(&imu_measurements[k], &integrator, phi,
                                                          gqgt),
        nullptr, (*states)[k].pose.data(), (*states)[k].speed_and_bias.data(),
        (*states)[k + 1].pose.data(), (*states)[k + 1].speed_and_bias.data());
  }
}

// Alternative to the pre-integrated terms with the same linking of state k to k + 1 and the same
// block order, but without integrating anything beforehand in this function.
void AddImuErrorTerms(const ImuIntervals& imu_measurements,
                      const imu_integrator::ImuIntegrator& integrator, StateVector* states,
                      ceres::Problem* problem) {
  CHECK_GE(imu_measurements.size(), 2u);
  CHECK_NOTNULL(states);
  for (size_t k = 0; k < imu_measurements.size(); ++k) {
    problem->AddResidualBlock(
        new bundle_error_terms::TemporalImuErrorTerm(imu_measurements[k], &integrator,
                                                     bundle_error_terms::kImuStatesOnly),
        nullptr, (*states)[k].pose.data(), (*states)[k].speed_and_bias.data(),
        (*states)[k + 1].pose.data(), (*states)[k + 1].speed_and_bias.data());
  }
}

}  // namespace

BaProblem::BaProblem() : callback_(kGradientNormThreshold) {
  options_.max_num_iterations = FLAGS_ba_max_iterations;
  options_.initial_trust_region_radius = FLAGS_ba_initial_trust_region;
  // At 1e-12 a step that still changes the cost by one part in a million does not count as
  // converged, so the iteration limit matters.
  options_.function_tolerance = kSolverTolerance;
  options_.parameter_tolerance = kSolverTolerance;
  options_.linear_solver_type = ceres::DENSE_SCHUR;
  options_.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options_.jacobi_scaling = false;
  // Ceres keeps this raw pointer to a member and does not own it, so the callback must live at
  // this address while options_ is used.
  options_.callbacks.push_back(&callback_);
  options_.num_threads = 1;
}

BaProblem::~BaProblem() = default;

// Replaces any earlier problem and its counts. Returns false, before any residual is added, when
// no temporal landmark is flagged as inlier. The inputs need at least one track and the network at
// least one state.
bool BaProblem::Build(const BaProblemInputs& in, Network* network) {
  CHECK_NOTNULL(network);
  problem_ = std::make_unique<ceres::Problem>();
  terms_ = BaProblemTerms();
  ceres::Problem* problem = problem_.get();
  const TrackMeasurements& tracks = *in.track_measurements;
  const bool has_map = !in.map_landmarks->empty();
  const size_t num_cameras = tracks.front()->feature_measurements.size();

  for (size_t m = 0; m < num_cameras; ++m) {
    Eigen::VectorXd& intrinsics = network->intrinsics[m];
    LOG(INFO) << "Intrinsic vector size of the camera " << m << " is " << intrinsics.size();
    double* rotation = network->I_T_C[m].mutable_quaternion()->data();
    double* translation = network->I_T_C[m].mutable_translation()->data();
    problem->AddParameterBlock(intrinsics.data(), static_cast<int>(intrinsics.size()));
    problem->AddParameterBlock(translation, 3);
    // The problem takes ownership of the parameterization, so a new one is made per camera.
    problem->AddParameterBlock(rotation, 4, new bundle_error_terms::JPLQuaternionParameterization);
    // Calibration is held fixed: these blocks exist because the reprojection terms list them, but
    // the solver does not change them.
    problem->SetParameterBlockConstant(intrinsics.data());
    problem->SetParameterBlockConstant(translation);
    problem->SetParameterBlockConstant(rotation);
  }
  StateVector& states = network->states;
  problem->AddParameterBlock(states[0].speed_and_bias.data(), 9);
  // Without a map nothing measures absolute position or heading, so the first pose's manifold has
  // to hold them. Known map landmarks supply both, and the first pose may then move freely.
  problem->AddParameterBlock(states[0].pose.data(), 7,
                             (has_map ? bundle_error_terms::CreatePoseManifold()
                                      : bundle_error_terms::CreateFirstPoseManifold())
                                 .release());
  for (size_t k = 1; k < states.size(); ++k) {
    problem->AddParameterBlock(states[k].pose.data(), 7,
                               bundle_error_terms::CreatePoseManifold().release());
    problem->AddParameterBlock(states[k].speed_and_bias.data(), 9);
  }
  bool has_inlier_landmarks = false;
  for (size_t j = 0; j < network->num_points(); ++j) {
    if (!network->landmark_flags[j]) continue;
    // Uses the same flag test as AddReprojectionErrorTerms, so each registered landmark is one
    // that function visits.
    problem->AddParameterBlock(LandmarkBlock(network, j), LandmarkMode());
    has_inlier_landmarks = true;
  }
  // Map landmarks alone can let a seed through without any temporal landmark: no solution then.
  if (!has_inlier_landmarks) return false;

  const double pixel_sigma = in.uncertainty->pixel_sigma;
  for (size_t i = 0; i < kMaxCameras; ++i) {
    const std::vector<int>& ids = *in.camera_ids;
    // Slots beyond the configured cameras reuse the first id, so no entry of luts_ stays empty:
    // with ids 4 and 7, slot 1 uses 7 and any later slot uses 4. An empty id list throws at
    // ids.at(0).
    const int id = i < ids.size() ? ids[i] : ids.at(0);
    const Eigen::VectorXd intrinsics = in.provider->GetCameraModel(id).params();
    // The residuals get raw pointers to these tables, and luts_ keeps them alive. The previous
    // problem is already gone by now, so replacing old tables leaves no residual pointing at them.
    luts_[i] = geometry_toolbox::MakeDistortionLUT(intrinsics);
  }
  ceres::LossFunction* reprojection_loss = new ceres::HuberLoss(FLAGS_ba_huber_factor * pixel_sigma);
  AddReprojectionErrorTerms(LandmarkMode(), tracks, *in.temporal_landmarks, luts_, network, problem,
                            pixel_sigma, reprojection_loss, &terms_);
  // The problem frees a loss once some residual uses it, even if many share it. With no residual
  // it never took ownership, so the loss is deleted here; deleting it in the other case would free
  // it twice.
  if (terms_.reprojection == 0) delete reprojection_loss;
  ceres::LossFunction* map_loss =
      new ceres::HuberLoss(FLAGS_ba_huber_factor * kMapSigmaFactor * pixel_sigma);
  AddMapLandmarkErrorTerms(tracks, *in.map_landmarks, network, problem,
                           kMapSigmaFactor * pixel_sigma, map_loss, &terms_);
  if (terms_.map == 0) delete map_loss;

  if (FLAGS_use_pre_imu_integration) {
    AddPreIntegratedImuErrorTerms(*in.imu_measurements, *in.integrator, &states, problem);
  } else {
    AddImuErrorTerms(*in.imu_measurements, *in.integrator, &states, problem);
  }
  // Both branches add exactly one residual per interval.
  terms_.imu = static_cast<int>(in.imu_measurements->size());

  // With a single camera, keyframes marked as low parallax are treated as at rest: zero velocity,
  // and the position of the latest unmarked keyframe before them. A mask of 0, 0, 1, 1, 0, 1 gives
  // three velocity terms and the position pairs (1, 2), (1, 3) and (4, 5).
  if (num_cameras == 1) {
    const std::vector<uint8_t>& mask = *in.low_parallax_mask;
    CHECK_EQ(mask.size(), tracks.size());
    size_t anchor_idx = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      if (!mask[i]) {
        anchor_idx = i;
        continue;
      }
      problem->AddResidualBlock(new bundle_error_terms::ZeroVelocityError(FLAGS_zero_velocity_sigma),
                                nullptr, states[i].speed_and_bias.data());
      ++terms_.zero_velocity;
      // The first state has no predecessor to be tied to, so it gets the velocity term alone. If
      // it is marked, anchor_idx stays 0 and following marked states are tied to it.
      if (i == 0) continue;
      CHECK_LT(anchor_idx, i);
      if (anchor_idx != 0) {
        problem->AddResidualBlock(
            new bundle_error_terms::FixedPositionError(FLAGS_fixed_position_sigma), nullptr,
            states[anchor_idx].pose.data(), states[i].pose.data());
      } else {
        // A tie to state 0 uses its position as a value read now, so this residual acts on state i
        // alone and does not involve the first pose's block.
        problem->AddResidualBlock(new bundle_error_terms::FirstStateFixedPositionError(
                                      states[0].G_p_I(), FLAGS_fixed_position_sigma),
                                  nullptr, states[i].pose.data());
      }
      terms_.fixed_position.emplace_back(anchor_idx, i);
    }
  }

  // A window in motion throughout (no keyframe held at rest) of slow, smooth motion needs 25 to
  // 40 steps to settle; cut off at 18 it was refused frame after frame for seconds. A window held
  // at rest throughout on a shaking device needs as many: cut off at 18 its velocity was 5 to 8
  // cm/s off where its ties say 0. A window that holds only some keyframes at rest keeps the
  // shorter limit: where those ties and the data disagree, more steps only settle on a worse
  // solution.
  const bool still_throughout = terms_.zero_velocity == static_cast<int>(states.size());
  // Of ten states, 0 or 10 zero velocity terms raise the limit, while 4 leave it as it stands.
  // With several cameras no such terms are added, so the limit is raised there too.
  if (terms_.zero_velocity == 0 || still_throughout) {
    options_.max_num_iterations = FLAGS_ba_max_iterations_in_motion;
  }

  CHECK(FLAGS_bias_prior_importance_weight_in_VIO_initialization > 1)
      << "Bias importance factor in BA initialization should be large than 1.";
  // The prior is tightened just for a single camera without a map and with at most two keyframes
  // at rest.
  const double w = (num_cameras == 1 && !has_map &&
                    terms_.zero_velocity <= kMaxZeroVelocityTermsForStrongPrior)
                       ? FLAGS_bias_prior_importance_weight_in_VIO_initialization
                       : 1.0;
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
  // Dividing the variance by w squared divides the standard deviation by w: with w = 10, a
  // variance of 1e-4 becomes 1e-6, and the deviation drops from 0.01 to 0.001. Gyro comes before
  // accel, as in the prior's arguments.
  covariance.diagonal() << Eigen::Vector3d::Constant(in.uncertainty->gyro_bias_variance / (w * w)),
      Eigen::Vector3d::Constant(in.uncertainty->accel_bias_variance / (w * w));
  terms_.bias_prior_weight = w;
  terms_.bias_prior_covariance = covariance;
  // A prior on the first state is enough, since the IMU terms chain each state's biases to the
  // next.
  problem->AddResidualBlock(
      new bundle_error_terms::GaussianBiasPriorErrorTerm(in.prior_gyro_bias, in.prior_accel_bias,
                                                         covariance),
      nullptr, states[0].speed_and_bias.data());
  return true;
}

// Fills one velocity covariance per state, evaluated at the values now in the network, so it
// belongs after Solve and needs the network given to Build. The old result is cleared first and
// the new one stored at the very end, so on failure the list is empty, not partly filled.
bool BaProblem::ComputeVelocityCovariances(Network* network, bool cut_off_unobserved) {
  CHECK_NOTNULL(network);
  network->velocity_covariances.clear();
  ceres::Covariance::Options options;
  // The window's gauge (the first position and heading) is held by the first pose's manifold.
  // What is left unobserved is either cut off (its variance left out: only the SVD can) or fails
  // the computation (the sparse factorisation reports a rank deficient Jacobian, at a fraction of
  // the dense SVD's cost over all the window's landmarks).
  if (cut_off_unobserved) {
    options.algorithm_type = ceres::DENSE_SVD;
    // With -1 Ceres drops directions by their conditioning instead of a fixed number of them.
    options.null_space_rank = -1;
  } else {
    options.algorithm_type = ceres::SPARSE_QR;
  }
  ceres::Covariance covariance(options);
  std::vector<std::pair<const double*, const double*>> blocks;
  for (const State& state : network->states) {
    // Only each state's block with itself is requested; correlations between states are not
    // computed, and the lookup below must ask for these same pairs.
    blocks.emplace_back(state.speed_and_bias.data(), state.speed_and_bias.data());
  }
  if (!covariance.Compute(blocks, problem_.get())) return false;
  std::vector<Eigen::Matrix3d> result;
  for (const State& state : network->states) {
    // Ceres writes covariance blocks in row-major order, whereas Eigen defaults to column-major.
    Eigen::Matrix<double, 9, 9, Eigen::RowMajor> block;
    if (!covariance.GetCovarianceBlock(state.speed_and_bias.data(), state.speed_and_bias.data(),
                                       block.data())) {
      return false;
    }
    // Velocity occupies entries 3 to 5 of the nine-element speed and bias block.
    const Eigen::Matrix3d velocity = block.block<3, 3>(3, 3);
    if (!velocity.allFinite()) return false;
    result.push_back(velocity);
  }
  network->velocity_covariances = std::move(result);
  return true;
}

// Relative cost drop of the last accepted step, found by walking back over rejected ones. A step
// ending at cost 8 with a change of 2 started from 10 and gives 0.2. If no step was accepted, or
// the summary is empty, the result is 1.0, so it does not look like convergence.
double LastRelativeCostDecrease(const ceres::Solver::Summary& summary) {
  // Iteration 0 is the starting point, no step.
  for (size_t i = summary.iterations.size(); i > 1; --i) {
    const ceres::IterationSummary& step = summary.iterations[i - 1];
    if (!step.step_is_successful) continue;
    const double before = step.cost + step.cost_change;
    // A starting cost of zero leaves nothing to gain and would divide by zero.
    return before > 0.0 ? step.cost_change / before : 0.0;
  }
  return 1.0;
}

// Requires an earlier successful Build. The optimised values land directly in the network, and the
// filled summary is what LastRelativeCostDecrease reads.
void BaProblem::Solve(ceres::Solver::Summary* summary) {
  CHECK_NOTNULL(summary);
  ceres::Solve(options_, problem_.get(), summary);
}

}  // namespace small_scale_ba
