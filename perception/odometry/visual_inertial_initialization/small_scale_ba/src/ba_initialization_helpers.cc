/*
 * Prepares the window for the bundle adjustment and judges it afterwards. Tracks are gathered by
 * feature id, and those of known map landmarks are split off. States are then seeded from the map,
 * the closed-form solver or plain IMU propagation, and triangulation on those states gives the
 * landmarks. After the solve, parallax, reprojection errors and state limits decide whether the
 * result is usable. A temporal landmark has no stored index: its place in the network's arrays is
 * its place in the iteration over the temporal map, so that map must stay unchanged from
 * triangulation to the last check.
 */
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "base/geometry_toolbox/angle_between_vectors.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/ransac_algorithms/absolute_camera_pose/absolute_pose_ransac.h"
#include "perception/image_processing/ransac_algorithms/robust_efficient_pnp/robust_efficient_pnp.h"
#include "perception/odometry/motion_initialization/motion_initialization.h"
#include "perception/odometry/visual_inertial_initialization/deterministic_initialization/tightly_coupled_dsolver.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"

namespace small_scale_ba {
namespace {

using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionToRotationMatrix;
using Transformation = geometry_toolbox::TypedTransformation<double>;
using triangulation_toolbox::Vector7d;

// The most landmarks handed to the closed-form solver, and the fewest it needs.
constexpr size_t kMaxDeterministicLandmarks = 50;
constexpr size_t kMinDeterministicLandmarks = 8;
// Below this squared image displacement (normalised units) the motion is taken as static.
constexpr double kMinDisplacementSquared = 0.0036;
// Squared pixel distance a seed landmark may reproject from every observation.
constexpr double kMaxSeedReprojectionSquared = 196.0;
// Inverse depth of a point 4 m away. The guess must still reproject near each observation before
// the landmark is kept.
constexpr double kFailedTriangulationInverseDepth = 0.25;
// The odometry's own landmarks localise a keyframe from this many that agree on its pose, a
// share of at least kMinOwnInlierShare of those it sees, within 0.01 (normalised) of their
// keypoints.
constexpr size_t kMinOwnInliers = 12;
// Up to 18 seen landmarks the count of 12 decides, from 19 on this share: of 20 seen, 14 must
// agree, since 13 fall short of 13.3.
constexpr double kMinOwnInlierShare = 2.0 / 3.0;
// The square of 0.01, which is 5 px at a focal length of 500 px. The refined pose is held to 100
// times this value.
constexpr double kOwnInlierSquaredError = 1e-4;
// At the least accepted share a three-point sample is free of outliers with probability 8/27,
// about 0.3, so some 20 draws reach a confidence of 0.999. The limit matters only when far fewer
// landmarks agree.
constexpr unsigned kOwnRansacIterations = 500;
// rad: the most the localised keyframes may tilt the window's own gravity (two degrees of
// rotation error in a pose from a dozen landmarks is already a poor one).
constexpr double kMaxOwnTilt = 0.05;
// m: the farthest a localised keyframe may lie from the window placed on them all.
constexpr double kMaxOwnKeyframeMiss = 0.15;
constexpr double kOwnRansacConfidence = 0.999;

// The measured keypoint in distorted pixels, to be compared with the output of
// DistortNormalizedPoint and not with normalised coordinates.
const Eigen::Vector2d Keypoint(const TrackMeasurements& tracks, const LandmarkObservation& o) {
  return tracks[o.frame_index]->feature_measurements[o.camera_index].measurements.col(
      static_cast<Eigen::Index>(o.keypoint_index));
}

// The same keypoint in normalised coordinates, the form that triangulation, pose estimation and
// the closed-form solver take.
const Eigen::Vector2d Undistorted(const TrackMeasurements& tracks, const LandmarkObservation& o) {
  return tracks[o.frame_index]
      ->undistorted_feature_measurements[o.camera_index]
      .undistorted_measurements.col(static_cast<Eigen::Index>(o.keypoint_index));
}

// A state stores the rotation from global to IMU but the IMU's position in the global frame, so
// only the quaternion is inverted.
Transformation GlobalFromImu(const State& s) {
  return Transformation(QuaternionInverse(s.I_q_G()), s.G_p_I());
}

// Quaternion first, then translation: the same layout as State::pose, because triangulation
// receives both as seven-vectors.
Vector7d ExtrinsicVector(const Transformation& I_T_C) {
  Vector7d v;
  v << I_T_C.quaternion(), I_T_C.translation();
  return v;
}

// Parallax of a landmark: the angle at the landmark between the corners of the box spanned by
// the centres of the cameras that see it.
double ParallaxAngle(const Observations& observations, const Eigen::Vector3d& landmark,
                     const Network& network) {
  const LandmarkObservation& anchor = observations.front();
  const Transformation G_T_Ca =
      GlobalFromImu(network.states[anchor.frame_index]) * network.I_T_C[anchor.camera_index];
  // A landmark holds the bearing x, y in the anchor camera and the inverse depth z: (0.1, 0, 0.25)
  // stands for the point (0.4, 0, 4) m in that camera.
  const Eigen::Vector3d G_p = G_T_Ca * (Eigen::Vector3d(landmark.x(), landmark.y(), 1.0) / landmark.z());
  Eigen::Vector3d lo = G_T_Ca.translation(), hi = G_T_Ca.translation();
  // The corners need not be camera centres. Centres (0,0,0), (0.3,0,0) and (0.1,0.2,0) span the
  // corners (0,0,0) and (0.3,0.2,0), 0.36 m apart, which is about 0.09 rad seen square on from 4
  // m.
  for (size_t i = 1; i < observations.size(); ++i) {
    const LandmarkObservation& o = observations[i];
    const Eigen::Vector3d centre =
        (GlobalFromImu(network.states[o.frame_index]) * network.I_T_C[o.camera_index]).translation();
    lo = lo.cwiseMin(centre);
    hi = hi.cwiseMax(centre);
  }
  return geometry_toolbox::AngleBetweenVectors(lo - G_p, hi - G_p);
}

}  // namespace

// Appends to the map without clearing it, so the caller passes an empty one. The loops run by
// keyframe, then camera, then keypoint, so a track's observations are in keyframe order and its
// front, the earliest view, serves later as the landmark's anchor.
void BuildTemporalLandmarks(const TrackMeasurements& track_measurements,
                            TemporalLandmarks* temporal_landmarks) {
  CHECK_NOTNULL(temporal_landmarks);
  temporal_landmarks->max_load_factor(1.0f);
  for (size_t i = 0; i < track_measurements.size(); ++i) {
    const auto& cameras = track_measurements[i]->feature_measurements;
    for (size_t c = 0; c < cameras.size(); ++c) {
      for (size_t k = 0; k < cameras[c].feature_ids.size(); ++k) {
        (*temporal_landmarks)[cameras[c].feature_ids[k]].push_back({i, c, k});
      }
    }
  }
}

// Gives each map landmark the track with its feature id and takes that track out of the temporal
// map, so an id is never optimised as a new landmark and held as a known one at once. Landmarks
// without a track in this window stay, with no observations.
void MoveTracksToMapLandmarks(TemporalLandmarks* temporal_landmarks, MapLandmarks* map_landmarks) {
  CHECK_NOTNULL(temporal_landmarks);
  CHECK_NOTNULL(map_landmarks);
  for (auto& [feature_id, landmark] : *map_landmarks) {
    // Map landmarks outlive an attempt, and observations left from an earlier window would index
    // into the wrong keyframes.
    landmark.observations.clear();
    auto it = temporal_landmarks->find(feature_id);
    if (it == temporal_landmarks->end()) continue;
    landmark.observations = it->second;
    temporal_landmarks->erase(it);
  }
}

// Drops tracks with fewer observations than the minimum. This changes the map's size and
// iteration, so it has to run before the network's landmark arrays are sized.
void EliminateShortTracks(int min_track_length, TemporalLandmarks* output_map) {
  CHECK_NOTNULL(output_map);
  const size_t before = output_map->size();
  for (auto it = output_map->begin(); it != output_map->end();) {
    // A negative minimum is raised to 0 first; converted directly to size_t it would become huge
    // and drop every track.
    if (it->second.size() < static_cast<size_t>(std::max(min_track_length, 0))) {
      it = output_map->erase(it);
    } else {
      ++it;
    }
  }
  LOG(INFO) << "Number of landmarks before eliminating short tracks " << before
            << ", and after elimination " << output_map->size();
}

// Undoes MoveTracksToMapLandmarks when seeding from the map fails. The temporal map grows, so the
// caller must size the network's landmark arrays again before triangulating.
void ReturnMapLandmarksToTemporal(const MapLandmarks& map_landmarks,
                                  TemporalLandmarks* temporal_landmarks) {
  CHECK_NOTNULL(temporal_landmarks);
  for (const auto& [feature_id, landmark] : map_landmarks) {
    CHECK_EQ(temporal_landmarks->count(feature_id), 0u)
        << "A map landmark should not be also a temporal landmark.";
    // A single view cannot be triangulated, so such a track is left out.
    if (landmark.observations.size() > 1) (*temporal_landmarks)[feature_id] = landmark.observations;
  }
}

namespace {

// A keyframe's camera pose from the odometry's own landmarks: P3P RANSAC, then the closed-form
// PnP on the inliers. Outliers' ids go to `rejected` when the pose is found; false (keyframe
// not localised) when too few agree, and *disagree is set when enough were seen but too few of
// them agree on one pose. *num_inliers: how many agree.
bool LocaliseOnOwnLandmarks(const Eigen::Matrix3Xd& G_p, const Eigen::Matrix2Xd& C_p,
                            const std::vector<int>& ids, Transformation* G_T_C,
                            std::set<int>* rejected, bool* disagree, size_t* num_inliers) {
  const size_t seen = ids.size();
  // Too few landmarks seen is no contradiction: the keyframe merely stays unlocalised and
  // *disagree is left alone, unlike in the branch below.
  if (seen < kMinOwnInliers) return false;
  Eigen::Matrix<double, 3, 4> C_T_G;
  std::vector<int> inliers;
  if (!absolute_camera_pose::EstimateAbsolutePoseRansac(C_p, G_p, kOwnRansacIterations, &C_T_G,
                                                        &inliers, kOwnInlierSquaredError,
                                                        kOwnRansacConfidence) ||
      inliers.size() < kMinOwnInliers ||
      static_cast<double>(inliers.size()) < kMinOwnInlierShare * static_cast<double>(seen)) {
    LOG(WARNING) << "Own landmarks: " << inliers.size() << " of " << seen
                 << " agree on a keyframe's pose.";
    *disagree = true;
    return false;
  }
  // RANSAC's pose rests on a small sample, so the pose is fitted again to the inliers together.
  Eigen::Matrix3Xd G_in(3, static_cast<Eigen::Index>(inliers.size()));
  Eigen::Matrix2Xd C_in(2, static_cast<Eigen::Index>(inliers.size()));
  for (size_t i = 0; i < inliers.size(); ++i) {
    G_in.col(static_cast<Eigen::Index>(i)) = G_p.col(inliers[i]);
    C_in.col(static_cast<Eigen::Index>(i)) = C_p.col(inliers[i]);
  }
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  double error = 0.0;
  robust_efficient_pnp::EstimatePoseEfficientPnP(G_in, C_in, &R, &t, &error);
  // The error is tested as "not below" so that a NaN also falls back to the RANSAC pose.
  if (!R.allFinite() || !t.allFinite() || !(error < kOwnInlierSquaredError * 100.0)) {
    // The RANSAC pose stands when the refinement does not.
    R = C_T_G.leftCols<3>();
    t = C_T_G.col(3);
  }
  // R and t take global points into the camera, while the caller wants the camera's pose in the
  // global frame, hence the inverse.
  Eigen::Matrix<double, 3, 4> refined;
  refined << R, t;
  *G_T_C = Transformation(refined).Inverse();
  *num_inliers = inliers.size();
  // RANSAC lists inliers by column, and ids has the same order as the columns. An id rejected by
  // one keyframe is later erased from the map landmarks altogether, so it is lost to the other
  // keyframes as well.
  std::vector<uint8_t> inlier(seen, 0);
  for (int i : inliers) inlier[static_cast<size_t>(i)] = 1;
  for (size_t i = 0; i < seen; ++i) {
    if (!inlier[i]) rejected->insert(ids[i]);
  }
  return true;
}

// The window's own shape (its states in a gravity-up frame of their own) turned about the vertical
// and moved onto the keyframes localised on the odometry's own landmarks, weighed by how many
// landmarks agree in each. A few keyframes a tenth of a second apart place the window well but
// give its velocity only to their noise over that time; the shape's velocity comes from the whole
// window. False when the localised keyframes tilt the shape or disagree on its place.
bool PlaceShapeOnKeyframes(
    const StateVector& shape, const std::vector<size_t>& found, const std::vector<size_t>& weights,
    const std::vector<Transformation, Eigen::aligned_allocator<Transformation>>& G_T_I,
    StateVector* states) {
  auto pose_of = [](const State& s) {
    return Transformation(QuaternionInverse(s.pose.head<4>()), s.G_p_I());
  };
  // Each localised keyframe proposes one rotation from the shape's frame L to the global frame.
  // Their weighted sum is not a rotation itself; the SVD below gives the rotation nearest to it.
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  double total = 0.0;
  for (size_t k : found) {
    const double w = static_cast<double>(weights[k]);
    sum += w * (G_T_I[k] * pose_of(shape[k]).Inverse()).R();
    total += w;
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d G_R_L = svd.matrixU() * svd.matrixV().transpose();
  // A negative determinant means the nearest orthogonal matrix is a reflection, which happens only
  // when the proposed rotations contradict each other strongly.
  if (G_R_L.determinant() < 0.0) {
    LOG(WARNING) << "Own landmarks: the localised keyframes do not agree on the window's turn.";
    return false;
  }
  // Both frames have z up, so element (2,2) is the cosine of the angle between their verticals:
  // 0.05 rad corresponds to 0.99875. The clamp keeps rounding just above 1 from turning acos into
  // NaN.
  const double tilt = std::acos(std::clamp(G_R_L(2, 2), -1.0, 1.0));
  if (tilt > kMaxOwnTilt) {
    LOG(WARNING) << "Own landmarks: the localised keyframes tilt the window by " << tilt
                 << " rad from gravity.";
    return false;
  }
  // Only the turn about the vertical is kept, so the shape's gravity direction survives. This is
  // the angle that best fits the sum: for one keyframe of weight 12 turned by 30 degrees the
  // arguments are 12 and 20.8, and the weight cancels out.
  const double yaw = std::atan2(sum(1, 0) - sum(0, 1), sum(0, 0) + sum(1, 1));
  G_R_L = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  Eigen::Vector3d G_p_L = Eigen::Vector3d::Zero();
  // With the rotation fixed, the best offset is the weighted mean of what each keyframe asks for.
  // The total cannot be zero, as a localised keyframe has at least 12 agreeing landmarks.
  for (size_t k : found) {
    G_p_L += static_cast<double>(weights[k]) * (G_T_I[k].translation() - G_R_L * shape[k].G_p_I());
  }
  G_p_L /= total;
  const Transformation G_T_L(Eigen::Matrix<double, 3, 4>((Eigen::Matrix<double, 3, 4>() << G_R_L,
                                                           G_p_L).finished()));
  // A mean hides a single bad keyframe, so each one is checked against the common placement before
  // any state is written.
  for (size_t k : found) {
    const double miss = (G_T_I[k].translation() - G_T_L * shape[k].G_p_I()).norm();
    if (miss > kMaxOwnKeyframeMiss) {
      LOG(WARNING) << "Own landmarks: a localised keyframe lies " << miss
                   << " m from the window placed on them all.";
      return false;
    }
  }
  states->resize(shape.size());
  // Copying the shape's state first carries its biases over unchanged: they belong to the IMU's
  // own axes, which turning the world does not affect. Pose and velocity are expressed in the
  // world and have to be turned.
  for (size_t k = 0; k < shape.size(); ++k) {
    const Transformation placed = G_T_L * pose_of(shape[k]);
    State& s = (*states)[k];
    s = shape[k];
    s.pose << QuaternionInverse(placed.quaternion()), placed.translation();
    s.speed_and_bias.segment<3>(3) = G_R_L * shape[k].velocity();
  }
  LOG(INFO) << "Initial velocity " << (*states)[found.front()].velocity().transpose();
  return true;
}

}  // namespace

// Localises each keyframe on the map landmarks it sees, then fills the window from those poses and
// the IMU. At least two keyframes must be localised. Each false return comes before states is
// written, but rejected and localised may already be set by then, so the caller must discard them
// on failure.
bool InitializeStatesFromMap(const MapLandmarks& map_landmarks,
                             const TrackMeasurements& track_measurements,
                             const imu_integrator::ImuIntegrator& integrator,
                             const ImuIntervals& imu_measurements, const Eigen::Vector4d& I_q_C0,
                             const Eigen::Vector3d& I_p_C0, const Eigen::Vector3d& gyro_bias,
                             const Eigen::Vector3d& accel_bias, StateVector* states,
                             std::set<int>* rejected, std::vector<uint8_t>* localised,
                             const StateVector* shape) {
  CHECK_NOTNULL(states);
  const size_t n = track_measurements.size();
  std::vector<std::vector<std::pair<Eigen::Vector2d, Eigen::Vector3d>>> pairs(n);
  std::vector<std::vector<int>> pair_ids(n);
  // One landmark without weigh_by_covariance is enough to treat the whole set as an ordinary map,
  // without RANSAC and without the shape.
  bool own = !map_landmarks.empty();
  for (const auto& [feature_id, landmark] : map_landmarks) {
    own = own && landmark.weigh_by_covariance;
    for (const LandmarkObservation& o : landmark.observations) {
      // The keyframe's pose is solved for one camera and moved to the IMU with the first camera's
      // extrinsics, so views from other cameras would not fit.
      if (o.camera_index != 0) continue;
      pairs[o.frame_index].emplace_back(Undistorted(track_measurements, o), landmark.position);
      pair_ids[o.frame_index].push_back(feature_id);
    }
  }
  const Transformation C_T_I = Transformation(I_q_C0, I_p_C0).Inverse();
  std::vector<uint8_t> localized(n, 0);
  std::vector<Transformation, Eigen::aligned_allocator<Transformation>> G_T_I(n);
  std::vector<size_t> agreeing(n, 0);
  std::set<int> outliers;
  bool disagree = false;
  for (size_t j = 0; j < n; ++j) {
    Eigen::Matrix3Xd G_p(3, static_cast<Eigen::Index>(pairs[j].size()));
    Eigen::Matrix2Xd C_p(2, static_cast<Eigen::Index>(pairs[j].size()));
    for (size_t i = 0; i < pairs[j].size(); ++i) {
      C_p.col(static_cast<Eigen::Index>(i)) = pairs[j][i].first;
      G_p.col(static_cast<Eigen::Index>(i)) = pairs[j][i].second;
    }
    Transformation G_T_C;
    // Only the RANSAC path reports outliers, disagreement and the number of agreeing landmarks; on
    // the ordinary path these keep their initial values.
    const bool found =
        own ? LocaliseOnOwnLandmarks(G_p, C_p, pair_ids[j], &G_T_C, &outliers, &disagree,
                                     &agreeing[j])
            : robust_efficient_pnp::EstimateMapPoseEfficientPnP(G_p, C_p, &G_T_C);
    if (found) {
      localized[j] = 1;
      G_T_I[j] = G_T_C * C_T_I;
    }
  }
  // Own landmarks that do not agree in a keyframe put the whole tie in doubt: a wrong
  // continuation is worse than a new frame.
  if (disagree) return false;
  if (rejected != nullptr) *rejected = outliers;
  if (localised != nullptr) *localised = localized;
  std::vector<size_t> found;
  for (size_t j = 0; j < n; ++j) {
    if (localized[j]) found.push_back(j);
  }
  // One pose fixes the place but not the velocity.
  if (found.size() < 2) return false;
  if (own && shape != nullptr && shape->size() == n) {
    return PlaceShapeOnKeyframes(*shape, found, agreeing, G_T_I, states);
  }
  const size_t first = found[0], second = found[1];
  auto image_time = [&](size_t k) { return track_measurements[k]->feature_measurements[0].timestamp; };
  const double dt_first_second_pose = image_time(second) - image_time(first);
  CHECK_GT(dt_first_second_pose, 0.0);
  // Displacement over time between the first two localised keyframes, which need not be
  // neighbours: 0.05 m over 0.1 s gives 0.5 m/s. Own landmarks replace it below.
  Eigen::Vector3d v0 =
      (G_T_I[second].translation() - G_T_I[first].translation()) / dt_first_second_pose;

  states->resize(n);
  auto set_pose = [&](size_t k, const Eigen::Vector3d& velocity) {
    State& s = (*states)[k];
    s.pose << QuaternionInverse(G_T_I[k].quaternion()), G_T_I[k].translation();
    s.speed_and_bias << gyro_bias, velocity, accel_bias;
  };
  if (own) {
    // Two poses a frame apart give a velocity with their noise times the frame rate; the IMU
    // carries the first velocity to every localised keyframe instead: least squares over
    // p_k = p_first + v0 t_k + (the IMU's displacement from rest).
    set_pose(first, Eigen::Vector3d::Zero());
    // Integrated from the first pose with zero velocity, this state collects what rotation,
    // acceleration and gravity do alone, so its distance from a localised pose is v0 times the
    // elapsed time.
    State rest = (*states)[first];
    double tt = 0.0;
    Eigen::Vector3d tr = Eigen::Vector3d::Zero();
    for (size_t k = first + 1; k <= found.back(); ++k) {
      imu_integrator::StateVector next;
      integrator.IntegrateMeasurements(rest.ToIntegratorState(), imu_measurements[k - 1], &next);
      rest.FromIntegratorState(next);
      // The state is integrated through unlocalised keyframes too, since skipping an interval
      // would lose its motion; such keyframes just add no equation.
      if (!localized[k]) continue;
      const double t = image_time(k) - image_time(first);
      tt += t * t;
      tr += t * (G_T_I[k].translation() - rest.G_p_I());
    }
    // With offsets of 0.05 m at 0.1 s and 0.11 m at 0.2 s, tr is 0.027 and tt 0.05, giving 0.54
    // m/s. A second localised keyframe exists at a later time, so tt is above zero.
    v0 = tr / tt;
  }
  LOG(INFO) << "Initial velocity " << v0.transpose();
  set_pose(first, v0);
  // Fills the keyframes before the first localised one, nearest first, because each is integrated
  // back from its successor. Interval k lies between keyframes k and k + 1. With first = 2 this
  // visits 1 and 0, with first = 0 nothing.
  for (size_t k = first; k-- > 0;) {
    imu_integrator::StateVector previous;
    integrator.IntegrateMeasurementsBackward((*states)[k + 1].ToIntegratorState(),
                                             imu_measurements[k], &previous);
    (*states)[k].FromIntegratorState(previous);
  }
  for (size_t k = first + 1; k < n; ++k) {
    if (own) {
      imu_integrator::StateVector next;
      integrator.IntegrateMeasurements((*states)[k - 1].ToIntegratorState(),
                                       imu_measurements[k - 1], &next);
      (*states)[k].FromIntegratorState(next);
      // The landmarks correct the pose, while the velocity stays the integrated one, so noise
      // between neighbouring poses does not enter it.
      if (localized[k]) set_pose(k, (*states)[k].velocity());
    } else if (localized[k] && localized[k - 1]) {
      // On an ordinary map a localised pose is used only if its predecessor is localised too,
      // since the velocity is their difference. With keyframes 0, 1 and 3 localised, keyframe 3
      // takes the IMU's prediction in the branch below.
      const double next_timestamp = image_time(k), curr_timestamp = image_time(k - 1);
      CHECK_NE(next_timestamp, curr_timestamp);
      set_pose(k, (G_T_I[k].translation() - G_T_I[k - 1].translation()) /
                      (next_timestamp - curr_timestamp));
    } else {
      imu_integrator::StateVector next;
      integrator.IntegrateMeasurements((*states)[k - 1].ToIntegratorState(),
                                       imu_measurements[k - 1], &next);
      (*states)[k].FromIntegratorState(next);
    }
  }
  return true;
}

// Chains the IMU intervals from the first state, each keyframe starting from the one before it, so
// an error in the first velocity or tilt grows along the window. The caller sizes states
// beforehand to one more than the number of intervals.
void PropagateStates(const State& first_state, const imu_integrator::ImuIntegrator& integrator,
                     const ImuIntervals& imu_measurements, StateVector* states) {
  CHECK_NOTNULL(states);
  CHECK_EQ(states->size(), imu_measurements.size() + 1u);
  (*states)[0] = first_state;
  for (size_t k = 0; k + 1 < states->size(); ++k) {
    imu_integrator::StateVector next;
    integrator.IntegrateMeasurements((*states)[k].ToIntegratorState(), imu_measurements[k], &next);
    (*states)[k + 1].FromIntegratorState(next);
  }
}

// Solves velocity and gravity in closed form from tracks and IMU readings, builds a
// gravity-aligned first state from them and propagates it through the window. A false return
// leaves states untouched, so the caller can fall back to plain propagation. Of seed only the
// extrinsics are read, which lets states point to the seed's own states. It must already have one
// entry per keyframe.
bool InitializeStatesDeterministically(const TrackMeasurements& track_measurements,
                                       const TemporalLandmarks& temporal_landmarks,
                                       const ImuIntervals& imu_measurements,
                                       const imu_integrator::ImuIntegrator& integrator,
                                       const calibration_provider::CalibrationProvider& provider,
                                       const Network& seed, const State& first_state,
                                       StateVector* states) {
  CHECK_NOTNULL(states);
  CHECK(!track_measurements.empty());
  // Neighbouring intervals share their boundary sample, which is counted once: three intervals of
  // 11 samples give 1 + 3 * 10 = 31 rows.
  size_t num_imu_readings = 1;
  for (const auto& us : imu_measurements) {
    CHECK(!us.empty());
    num_imu_readings += us.size() - 1;
  }
  const size_t num_frames_for_dsolver = track_measurements.size();
  Eigen::MatrixXd imu_meas(static_cast<Eigen::Index>(num_imu_readings), 6);
  Eigen::VectorXd imu_time(static_cast<Eigen::Index>(num_imu_readings));
  Eigen::VectorXi clone_imu_indices(static_cast<Eigen::Index>(num_frames_for_dsolver));
  clone_imu_indices(0) = 0;
  int imu_index = 0;
  int clone_index = 1;
  for (size_t k = 0; k < imu_measurements.size(); ++k) {
    const auto& us = imu_measurements[k];
    // The first sample of an interval shares its row with the last of the previous one.
    if (k > 0) --imu_index;
    for (const engine_data::ImuMeasurement& m : us) {
      imu_meas.row(imu_index) << m.gyro.measurement.transpose(), m.accel.measurement.transpose();
      imu_time(imu_index) = m.timestamp;
      ++imu_index;
    }
    // The keyframe closing interval k sits at the row just written. With three intervals of 11
    // samples the indices become 0, 10, 20 and 30.
    clone_imu_indices(clone_index++) = imu_index - 1;
  }
  --imu_index;
  CHECK_EQ(clone_index, static_cast<int>(num_frames_for_dsolver));
  CHECK_EQ(imu_index + 1, static_cast<int>(num_imu_readings));

  // These are pointers into the caller's map, valid because the map is not changed while they are
  // in use.
  std::vector<const Observations*> selected;
  for (const auto& entry : temporal_landmarks) {
    if (entry.second.size() >= 2) selected.push_back(&entry.second);
  }
  // Longest tracks first, so the cut to 50 keeps those that tie the most views together. Equal
  // lengths keep their order in the map.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Observations* a, const Observations* b) { return a->size() > b->size(); });
  if (selected.size() > kMaxDeterministicLandmarks) selected.resize(kMaxDeterministicLandmarks);
  if (selected.size() < kMinDeterministicLandmarks) return false;

  std::vector<deterministic_initialization::FeatureMeasurement> z_m;
  for (const Observations* observations : selected) {
    if (observations->size() == 2 &&
        (*observations)[0].frame_index == (*observations)[1].frame_index) {
      continue;  // a stereo pair alone says nothing about motion
    }
    deterministic_initialization::FeatureMeasurement record;
    for (const LandmarkObservation& o : *observations) {
      record.clone_indices.push_back(static_cast<int>(o.frame_index));
      record.camera_indices.push_back(static_cast<int>(o.camera_index));
      record.measurements.push_back(Undistorted(track_measurements, o));
    }
    z_m.push_back(std::move(record));
  }
  LOG(INFO) << "num_frames_for_dsolver: " << num_frames_for_dsolver;
  LOG(INFO) << "number_of_landmarks_for_dsolver: " << selected.size();
  const double d2 = deterministic_initialization::MaxImageDisplacementSquared(z_m);
  LOG(INFO) << "maximum_cam_meas_displacement_squared: " << d2;
  // The bound is 0.06 squared, so a largest displacement of 0.05 (0.0025 squared) is refused. With
  // so little image motion the tracks hardly constrain velocity and gravity.
  if (d2 < kMinDisplacementSquared) {
    LOG(WARNING) << "Maximum displacement of landmark measurements: " << std::sqrt(d2);
    LOG(WARNING) << "Motion is close to static motion, use pure propagation to initialize small "
                    "scale BA";
    return false;
  }

  deterministic_initialization::DSolverParameters parameters;
  // Time span over the number of steps, one fewer than the rows: 31 rows spanning 0.15 s give 5
  // ms.
  parameters.mean_imu_period = (imu_time(imu_time.size() - 1) - imu_time(0)) /
                               static_cast<double>(num_imu_readings - 1);
  parameters.maximum_clones = static_cast<int>(num_frames_for_dsolver);
  parameters.maximum_points = static_cast<int>(z_m.size());
  // Taken from the integrator so that the solver and the propagation that follows it use the same
  // strength of gravity.
  parameters.gravity_norm = integrator.parameters().gravity.norm();
  for (size_t c = 0; c < kMaxCameras; ++c) {
    parameters.t_c[c] = seed.I_T_C[c].translation();
    parameters.q_c[c] = seed.I_T_C[c].quaternion();
  }
  parameters.valid = true;
  Eigen::VectorXd x1;
  Eigen::Vector3d g;
  const State& s0 = first_state;
  if (!deterministic_initialization::TightlyCoupledDSolver::Solve(
          imu_meas, imu_time, clone_imu_indices, z_m, parameters, s0.gyro_bias(), s0.accel_bias(),
          &x1, &g)) {
    return false;
  }

  // Up, seen from the IMU, is opposite to gravity. The other two axes are arbitrary but must be
  // perpendicular to it. Crossing with the unit vector along the smallest component keeps the
  // product well away from zero: for z near (-0.05, -0.10, 0.99) that is the x axis.
  const Eigen::Vector3d z = -g.normalized();
  Eigen::Index smallest = 0;
  z.cwiseAbs().minCoeff(&smallest);
  const Eigen::Vector3d e = Eigen::Vector3d::Unit(smallest);
  const Eigen::Vector3d y = z.cross(e).normalized();
  const Eigen::Vector3d x = y.cross(z);
  Eigen::Matrix3d I_R_G;
  I_R_G << x, y, z;
  CHECK(geometry_toolbox::IsRotationMatrixValid(I_R_G));
  // Gravity fixes roll and pitch only, so the heading of this quaternion is whatever the axis
  // choice made it. The next call also takes the first state's orientation.
  Eigen::Vector4d q = geometry_toolbox::RotationMatrixToQuaternion(I_R_G);
  q = motion_initialization::AlignYawIndicator(provider.GetExtrinsics(brenvik::kIMUID0,
                                                                      brenvik::kDeviceFrame)
                                                   .quaternion(),
                                               provider.GetExtrinsics(brenvik::kDeviceFrame,
                                                                      brenvik::kOpenGlFrame)
                                                   .quaternion(),
                                               s0.I_q_G(), q);

  // Position, biases and the rest are taken over from the first state; only orientation and
  // velocity are replaced by the solution.
  State start = first_state;
  start.pose.head<4>() = q;
  // The first three solved values are a velocity in the IMU's axes, whereas a state holds it in
  // the global frame. The transpose turns IMU to global, as q turns global to IMU.
  start.speed_and_bias.segment<3>(3) = QuaternionToRotationMatrix(q).transpose() * x1.head<3>();
  LOG(INFO) << "Deterministic solution";
  LOG(INFO) << "Local gravity " << g.transpose();
  LOG(INFO) << "Estimated I_q_G " << q.transpose();
  LOG(INFO) << "Gyro bias " << start.gyro_bias().transpose();
  LOG(INFO) << "Global velocity " << start.velocity().transpose();
  LOG(INFO) << "Accel bias " << start.accel_bias().transpose();
  PropagateStates(start, integrator, imu_measurements, states);
  return true;
}

// Triangulates each track on the seeded poses and flags the landmarks that reproject well, then
// prunes them to the allowed number. Returns how many stay flagged. States must be seeded and the
// landmark arrays sized to the temporal map beforehand. Rejected landmarks keep their slot with
// flag 0, so the index into the arrays still follows the map's iteration.
size_t TriangulateLandmarks(const TrackMeasurements& track_measurements,
                            const TemporalLandmarks& temporal_landmarks, Network* network) {
  CHECK_NOTNULL(network);
  CHECK_EQ(track_measurements.size(), network->num_frames());
  const TemporalLandmarks& cameras_by_feature_id = temporal_landmarks;
  CHECK_EQ(cameras_by_feature_id.size(), network->num_points());
  triangulation_toolbox::AlignedVector<Vector7d> I_T_C;
  for (size_t c = 0; c < kMaxCameras; ++c) I_T_C.push_back(ExtrinsicVector(network->I_T_C[c]));

  size_t initialized = 0, uninitialized = 0;
  size_t landmark_index = 0;
  for (const auto& entry : cameras_by_feature_id) {
    const Observations& observations = entry.second;
    triangulation_toolbox::AlignedVector<Eigen::Vector2d> undistorted_measurements, measurements;
    triangulation_toolbox::AlignedVector<Vector7d> poses;
    std::vector<int> camera_indices;
    for (const LandmarkObservation& o : observations) {
      camera_indices.push_back(static_cast<int>(o.camera_index));
      undistorted_measurements.push_back(Undistorted(track_measurements, o));
      measurements.push_back(Keypoint(track_measurements, o));
      poses.push_back(network->states[o.frame_index].pose);
    }
    CHECK_EQ(undistorted_measurements.size(), measurements.size());
    CHECK_EQ(undistorted_measurements.size(), poses.size());
    CHECK_EQ(undistorted_measurements.size(), camera_indices.size());
    CHECK_LT(landmark_index, network->num_points());
    // Cleared up front, so a landmark that leaves early or fails the check below is not left with
    // the initial flag of 1.
    network->landmark_flags[landmark_index] = 0;
    if (observations.size() < 2) {
      ++uninitialized;
      ++landmark_index;
      continue;
    }
    Eigen::Vector4d h;
    double rho = 0.0;
    Eigen::Vector3d& landmark = network->landmarks[landmark_index];
    if (triangulation_toolbox::TriangulateFeatureFromPoses(undistorted_measurements, poses, I_T_C,
                                                           camera_indices, &h, &rho)) {
      landmark << h.x(), h.y(), rho;
      // When only the inverse depth is optimised, the bearing stays as seeded. The first
      // observation's own ray is then taken in place of the triangulated direction.
      if (FLAGS_use_single_inverse_depth_in_VIO_initialization) {
        landmark.head<2>() = undistorted_measurements.front();
      }
    } else {
      landmark << undistorted_measurements.front(), kFailedTriangulationInverseDepth;
    }
    const LandmarkObservation& anchor = observations.front();
    const State& a = network->states[anchor.frame_index];
    bool valid = true;
    // Tests the seed in each view, the anchor's own included, and stops at the first failure: one
    // bad view is enough to drop the landmark.
    for (size_t i = 0; i < observations.size() && valid; ++i) {
      const LandmarkObservation& o = observations[i];
      const State& s = network->states[o.frame_index];
      Eigen::Vector2d normalized;
      const bool in_front = landmark_toolbox::ProjectInverseDepthLandmarkBetweenCameras(
          {s.I_q_G(), s.G_p_I()},
          {network->I_T_C[o.camera_index].quaternion(),
           network->I_T_C[o.camera_index].translation()},
          landmark, {a.I_q_G(), a.G_p_I()},
          {network->I_T_C[anchor.camera_index].quaternion(),
           network->I_T_C[anchor.camera_index].translation()},
          o.frame_index == anchor.frame_index, o.camera_index == anchor.camera_index, &normalized);
      if (!in_front || !normalized.allFinite()) {
        valid = false;
        break;
      }
      // The comparison is made in distorted pixels, like the raw keypoints. The bound is 14 px in
      // distance: an offset of (9, 10) gives 181 and passes, (10, 10) gives 200 and fails.
      const Eigen::Vector2d pixel = projection_toolbox::DistortNormalizedPoint(
          normalized, network->intrinsics[o.camera_index]);
      valid = (pixel - measurements[i]).squaredNorm() <= kMaxSeedReprojectionSquared;
    }
    if (valid) {
      network->landmark_flags[landmark_index] = 1;
      ++initialized;
    } else {
      ++uninitialized;
    }
    ++landmark_index;
  }
  LOG(INFO) << "Num. landmarks before pruning " << initialized;
  LOG(INFO) << "Num. landmarks uninitialized: " << uninitialized;
  if (initialized == 0) return 0;

  // A negative flag value counts as 0; cast directly it would wrap to a huge limit and switch
  // pruning off.
  const size_t max_seed_landmarks = static_cast<size_t>(std::max(FLAGS_ba_max_seed_landmarks, 0));
  if (initialized > max_seed_landmarks) {
    CHECK_EQ(initialized + uninitialized, cameras_by_feature_id.size())
        << "Programmer check failed. Arithmetic for initialized landmarks is larger than "
           "available measurements.";
    CHECK_GT(initialized, 0u) << "No landmarks are initialized to do pruning.";
    std::vector<std::tuple<size_t, size_t, double>> feature_info_vec;  // index, count, angle
    size_t index = 0;
    for (const auto& entry : cameras_by_feature_id) {
      if (network->landmark_flags[index]) {
        feature_info_vec.emplace_back(index, entry.second.size(),
                                      ParallaxAngle(entry.second, network->landmarks[index], *network));
      }
      ++index;
    }
    CHECK_EQ(feature_info_vec.size(), initialized);
    // Weakest first: fewest observations, then smallest angle. A track of 4 views therefore goes
    // before one of 5 even if its parallax is larger.
    std::stable_sort(feature_info_vec.begin(), feature_info_vec.end(),
                     [](const auto& a, const auto& b) {
                       return std::tie(std::get<1>(a), std::get<2>(a)) <
                              std::tie(std::get<1>(b), std::get<2>(b));
                     });
    CHECK_GE(feature_info_vec.size(), max_seed_landmarks);
    const size_t to_remove = initialized - max_seed_landmarks;
    // With 75 good landmarks and a limit of 60 the first 15 lose their flag. Their entries stay in
    // the arrays to keep the indices valid.
    for (size_t i = 0; i < to_remove; ++i) {
      network->landmark_flags[std::get<0>(feature_info_vec[i])] = 0;
    }
    initialized -= to_remove;
    uninitialized += to_remove;
  }
  CHECK_EQ(cameras_by_feature_id.size(), initialized + uninitialized);
  LOG(INFO) << "Num. landmarks initialized after pruning " << initialized;
  LOG(INFO) << "Num. landmarks uninitialized: " << uninitialized;
  return initialized;
}

double MedianTranslationParallax(const TrackMeasurements& track_measurements,
                                 const TemporalLandmarks& temporal_landmarks,
                                 const Network& network) {
  CHECK_EQ(track_measurements.size(), network.num_frames());
  CHECK_EQ(temporal_landmarks.size(), network.num_points());
  std::vector<double> angles;
  size_t j = 0;
  for (const auto& entry : temporal_landmarks) {
    const size_t index = j++;
    if (!network.landmark_flags[index]) continue;
    const LandmarkObservation& first = entry.second.front();
    // The last view in the first view's camera from another keyframe.
    const LandmarkObservation* last = nullptr;
    for (const LandmarkObservation& o : entry.second) {
      // Observations are in keyframe order, so the last match is the latest view and usually the
      // longest baseline. Keeping to one camera leaves the stereo baseline out, which says nothing
      // about the window's own motion.
      if (o.camera_index == first.camera_index && o.frame_index != first.frame_index) last = &o;
    }
    if (last == nullptr) continue;
    const Transformation G_T_Ca =
        GlobalFromImu(network.states[first.frame_index]) * network.I_T_C[first.camera_index];
    const Transformation G_T_Cb =
        GlobalFromImu(network.states[last->frame_index]) * network.I_T_C[last->camera_index];
    const Eigen::Vector2d a = Undistorted(track_measurements, first);
    const Eigen::Vector2d b = Undistorted(track_measurements, *last);
    // Only the rotation part is applied. For a pure turn the two rays then coincide and the angle
    // is zero but for noise; a translation leaves them apart.
    const Eigen::Vector3d b_in_a =
        (G_T_Ca.Inverse() * G_T_Cb).R() * Eigen::Vector3d(b.x(), b.y(), 1.0);
    angles.push_back(geometry_toolbox::AngleBetweenVectors(Eigen::Vector3d(a.x(), a.y(), 1.0), b_in_a));
  }
  if (angles.empty()) return 0.0;
  // For an even count this is the upper of the two middle values: of four angles, the third
  // smallest.
  const auto middle = angles.begin() + static_cast<std::ptrdiff_t>(angles.size() / 2);
  std::nth_element(angles.begin(), middle, angles.end());
  return *middle;
}

// Projects each flagged landmark from its anchor view into the views that see it and appends
// measured minus predicted pixels. The output is not cleared first. The network must come from the
// same temporal map, as flags and landmarks are matched by iteration order.
void ComputeTemporalReprojectionErrors(const TrackMeasurements& track_measurements,
                                       const TemporalLandmarks& temporal_landmarks,
                                       const Network& network, ErrorVector* errors) {
  CHECK(errors);
  CHECK_EQ(track_measurements.size(), network.num_frames());
  const TemporalLandmarks& cameras_by_feature_id = temporal_landmarks;
  CHECK_EQ(cameras_by_feature_id.size(), network.num_points());
  size_t j = 0;
  for (const auto& entry : cameras_by_feature_id) {
    const size_t index = j++;
    if (!network.landmark_flags[index]) continue;
    const LandmarkObservation& anchor = entry.second.front();
    const State& a = network.states[anchor.frame_index];
    const Transformation& I_T_Ca = network.I_T_C[anchor.camera_index];
    for (const LandmarkObservation& o : entry.second) {
      const State& s = network.states[o.frame_index];
      const Transformation& I_T_C = network.I_T_C[o.camera_index];
      const Eigen::Vector2d normalized = landmark_toolbox::ProjectAnchoredInverseDepthLandmark(
          {a.I_q_G(), a.G_p_I()}, {I_T_Ca.quaternion(), I_T_Ca.translation()},
          network.landmarks[index], {s.I_q_G(), s.G_p_I()},
          {I_T_C.quaternion(), I_T_C.translation()});
      errors->push_back(Keypoint(track_measurements, o) -
                        projection_toolbox::DistortNormalizedPoint(
                            normalized, network.intrinsics[o.camera_index]));
    }
  }
}

// The counterpart for known landmarks: their positions are already in the global frame, so no
// anchor is involved, and the errors show how well the solved poses fit the map. A landmark
// without observations adds nothing, so errors stays empty if no map landmark was seen by the
// first camera.
void ComputeMapReprojectionErrors(const TrackMeasurements& track_measurements,
                                  const MapLandmarks& map_landmarks, const Network& network,
                                  ErrorVector* errors) {
  CHECK(errors);
  CHECK_EQ(track_measurements.size(), network.num_frames());
  const Transformation& I_T_C = network.I_T_C[kFirstCamera];
  for (const auto& [feature_id, landmark] : map_landmarks) {
    for (const LandmarkObservation& o : landmark.observations) {
      if (o.camera_index != kFirstCamera) continue;
      const State& s = network.states[o.frame_index];
      const Eigen::Vector2d normalized = landmark_toolbox::ProjectGlobalLandmark(
          {s.I_q_G(), s.G_p_I()}, {I_T_C.quaternion(), I_T_C.translation()}, landmark.position);
      errors->push_back(Keypoint(track_measurements, o) -
                        projection_toolbox::DistortNormalizedPoint(
                            normalized, network.intrinsics[kFirstCamera]));
    }
  }
}

// Accepts a set of errors when enough of them lie within the sane threshold times sigma. An empty
// set fails, since a window without evidence must not pass. The caller hands in a wider sigma for
// map landmarks.
bool CheckReprojectionErrors(const std::string& label, double sigma, const ErrorVector* errors) {
  CHECK(errors);
  if (errors->empty()) {
    LOG(ERROR) << "BA initialization failed: no reprojection errors for " << label << ".";
    return false;
  }
  const double bound = FLAGS_ba_reprojection_sane_threshold * sigma;
  size_t good = 0;
  for (const Eigen::Vector2d& e : *errors) {
    // Each axis is tested by itself, so the accepted region is a square. A NaN fails both
    // comparisons and counts as a bad measurement.
    if (std::abs(e.x()) < bound && std::abs(e.y()) < bound) ++good;
  }
  const size_t n = errors->size();
  LOG(INFO) << "Number of measurements used in BA initialization for " << label << ": " << n;
  LOG(INFO) << "Number of good measurements (i.e., reprojection errors <= " << bound
            << " pixels) in BA initialization "
            << "for " << label << ": " << good;
  // Half of the errors must be good, but never more than 150 are asked for: 40 errors need 20 and
  // 1000 need 150.
  if (good >= std::min<size_t>(n / 2, 150)) return true;
  LOG(ERROR) << "BA initialization failed: large median reprojection errors for " << label << ".";
  return false;
}

namespace {

const Eigen::IOFormat kVectorFormat(4, Eigen::DontAlignCols, " ", " ", "", "", "[", "]");

constexpr double kMaxAccelBiasSquared = 4.0;    // (2 m/s^2)^2
constexpr double kMaxGyroBiasSquared = 0.0225;  // (0.15 rad/s)^2
constexpr double kMaxVelocityChangeSquared = 2.25;  // (1.5 m/s)^2
constexpr double kRadiansToDegrees = 57.29577951308232;
// Below this speed the direction of travel between two keyframes is too weak to be compared, so
// such a keyframe is not counted as unstable.
constexpr double kUnstableMinSpeed = 0.2;        // m/s
constexpr double kUnstableMinAngle = 35.0;       // degrees
constexpr int kMaxUnstableKeyframes = 4;

}  // namespace

// Last gate on the solved window: steps between keyframes, speed, biases, and the change from the
// seed each refuse it on the first violation. Disagreement with the front end's direction of
// motion is instead counted over the window, and a few such keyframes are tolerated. Seed and
// estimate must hold the same keyframes in the same order.
bool CheckStateSanity(const TrackMeasurements& track_measurements, const Network& seed,
                      const Network& estimate) {
  const StateVector& states = estimate.states;
  for (size_t k = 1; k < states.size(); ++k) {
    if ((states[k].G_p_I() - states[k - 1].G_p_I()).norm() >
        FLAGS_ba_position_difference_sane_threshold) {
      LOG(WARNING) << "BA initialization failed: position change too large.";
      return false;
    }
  }
  for (const State& s : states) {
    if (s.velocity().norm() > FLAGS_ba_velocity_sane_threshold) {
      LOG(WARNING) << "BA initialization failed: velocity too large.";
      return false;
    }
  }
  for (const State& s : states) {
    if (s.accel_bias().squaredNorm() > kMaxAccelBiasSquared ||
        s.gyro_bias().squaredNorm() > kMaxGyroBiasSquared) {
      LOG(WARNING) << "BA initialization failed: bias estimates too large.";
      LOG(WARNING) << "Accel bias in m/sec^2 " << s.accel_bias().norm() << ", maximum threshold "
                   << std::sqrt(kMaxAccelBiasSquared);
      LOG(WARNING) << "Gyro bias in rad/sec " << s.gyro_bias().norm() << ", maximum threshold "
                   << std::sqrt(kMaxGyroBiasSquared);
      return false;
    }
  }
  // The velocity change is checked for each keyframe, the first included. The direction test needs
  // a predecessor and starts at the second.
  int unstable = 0;
  for (size_t k = 0; k < states.size(); ++k) {
    const Eigen::Vector3d v_seed = seed.states[k].velocity();
    const Eigen::Vector3d v_estimate = states[k].velocity();
    if ((v_estimate - v_seed).squaredNorm() > kMaxVelocityChangeSquared) {
      LOG(WARNING) << "BA initialization failed: Changes in velocity estimates before and after "
                      "optimization are too large.";
      LOG(WARNING) << "Keyframe index " << k << ", velocity (m/s) before optimization "
                   << v_seed.format(kVectorFormat) << ", after optimization "
                   << v_estimate.format(kVectorFormat) << ", change of norm "
                   << (v_estimate - v_seed).norm();
      return false;
    }
    if (k == 0) continue;
    const auto& motions = track_measurements[k]->statistics.camera_motions;
    // Without the front end's motion there is nothing to compare: never unstable.
    if (motions.empty()) continue;
    const Transformation C_prev_T_C_curr =
        geometry_toolbox::RelativeCameraTransformationFromImuStates<double>(
            states[k - 1].I_q_G(), states[k - 1].G_p_I(), states[k].I_q_G(), states[k].G_p_I(),
            estimate.I_T_C[kFirstCamera].quaternion(), estimate.I_T_C[kFirstCamera].translation());
    const Eigen::Vector3d t_est = C_prev_T_C_curr.translation();
    // Only directions are compared, so the length of the front end's translation does not matter.
    // If either translation is zero there is no direction and the angle stays 0, which counts as
    // agreement.
    const Eigen::Vector3d t_fe = motions.front().translation();
    double angle = 0.0;
    if (t_est.norm() > 0.0 && t_fe.norm() > 0.0) {
      const double c = std::max(-1.0, std::min(1.0, t_fe.normalized().dot(t_est.normalized())));
      angle = std::acos(c) * kRadiansToDegrees;
      // Folded to at most 90 degrees, so opposite directions count as the same line of travel: 170
      // degrees becomes 10.
      angle = std::min(angle, 180.0 - angle);
    }
    if (v_estimate.norm() >= kUnstableMinSpeed && angle >= kUnstableMinAngle) ++unstable;
  }
  // Four unstable keyframes still pass; the fifth refuses the window.
  if (unstable > kMaxUnstableKeyframes) {
    LOG(WARNING) << "Number of unstable keyframes is " << unstable << " larger than the threshold "
                 << kMaxUnstableKeyframes;
    return false;
  }
  return true;
}

}  // namespace small_scale_ba
