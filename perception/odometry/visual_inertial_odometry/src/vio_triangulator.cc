#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_triangulator.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <Eigen/LU>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

using Transformation = VIOTriangulator::Transformation;

constexpr double kMinInitialDepth = 0.05;               // m
constexpr double kCovarianceInflation = 1.25;           // on the pixel Jacobian
constexpr double kMinJacobianSquaredNorm = 1e-10;
constexpr double kMaxOutlierScore = 15.0;
constexpr double kWhitening = 2.0;                      // 1 / 0.5 px
constexpr double kHuberScale = 10.0;
constexpr int kPasses = 3;
constexpr double kMinRhoOrVariance = 1e-10;
constexpr double kMaxPublishedRho = 20.0;
constexpr double kMinPublishedRho = 0.01;
constexpr double kMaxPublishedVariance = 3e-4;
constexpr double kMaxPublishedPixelError = 1.25;
constexpr int kScanAxis = 1;  // image y
constexpr double kMinTimeShift = 1e-6;

// [I_q_G, G_p_I] of a pose integrator as world from IMU.
Transformation FromIntegratorPose(const rolling_shutter_pose_integrator::Pose& pose) {
  return Transformation(geometry_toolbox::QuaternionInverse(Eigen::Vector4d(pose.head<4>())),
                        pose.tail<3>());
}

const rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator* FindIntegrator(
    const std::vector<RollingShutterPoseIntegratorMap>& tables, int camera,
    const generic::UniqueId& keyframe_id) {
  if (camera < 0 || static_cast<size_t>(camera) >= tables.size()) return nullptr;
  const auto it = tables[static_cast<size_t>(camera)].find(keyframe_id);
  return it == tables[static_cast<size_t>(camera)].end() ? nullptr : it->second.get();
}

bool HasPoseTable(const std::vector<RollingShutterPoseIntegratorMap>& tables, int camera) {
  return camera >= 0 && static_cast<size_t>(camera) < tables.size() &&
         !tables[static_cast<size_t>(camera)].empty();
}

// Rows (1/z, 0, -x/z^2) and (0, 1/z, -y/z^2).
Eigen::Matrix<double, 2, 3> ProjectionJacobian(const Eigen::Vector3d& q) {
  Eigen::Matrix<double, 2, 3> J;
  J << 1.0 / q.z(), 0.0, -q.x() / (q.z() * q.z()), 0.0, 1.0 / q.z(), -q.y() / (q.z() * q.z());
  return J;
}

}  // namespace

VIOTriangulator::VIOTriangulator(
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::vector<int>& camera_ids) {
  CHECK(provider);
  BuildCameraModels(*provider, camera_ids, &cameras_);
}

void VIOTriangulator::InitializeDepth(const Transformation& C_T_A,
                                      const Eigen::Vector2d& normalized, int camera,
                                      Track* track) {
  const Transformation A_T_C = C_T_A.Inverse();
  Eigen::Vector3d A_p_f;
  const Eigen::Vector3d a(track->alpha, track->beta, 1.0);
  if (!triangulation_toolbox::TriangulateFromTwoViews(A_T_C.R(), A_T_C.translation(), a.head<2>(),
                                                 normalized, &A_p_f) ||
      !(A_p_f.z() >= kMinInitialDepth)) {
    ++failed_depth_;
    return;
  }
  track->rho = a.norm() / A_p_f.norm();
  // Pixel sensitivity to rho, through the point in the current camera.
  const Eigen::Vector3d C_p_f = C_T_A * Eigen::Vector3d(a / track->rho);
  Eigen::Vector2d pixel;
  Eigen::Matrix2d J_pixel;
  cameras_[static_cast<size_t>(camera)]->Distort(C_p_f.head<2>() / C_p_f.z(), &pixel, &J_pixel);
  const Eigen::Vector3d dp_drho = -C_T_A.R() * a / (track->rho * track->rho);
  const Eigen::Vector2d J = kCovarianceInflation * J_pixel * ProjectionJacobian(C_p_f) * dp_drho;
  if (J.squaredNorm() < kMinJacobianSquaredNorm) {
    ++failed_covariance_;
    return;
  }
  track->rho_variance = 1.0 / J.squaredNorm();
}

bool VIOTriangulator::UpdateInverseDepth(const Transformation& C_T_A,
                                         const Eigen::Vector2d& pixel, int camera, Track* track) {
  if (track->outlier_score > kMaxOutlierScore) return false;
  const Eigen::Matrix3d R = C_T_A.R();
  const Eigen::Vector3d t = C_T_A.translation();
  const Eigen::Vector3d a(track->alpha, track->beta, 1.0);
  double pixel_error = 0.0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const Eigen::Vector3d C1_p_fi_w = R * a + track->rho * t;
    CHECK(C1_p_fi_w(2) != 0.);
    Eigen::Vector2d predicted;
    Eigen::Matrix2d J_pixel;
    cameras_[static_cast<size_t>(camera)]->Distort(C1_p_fi_w.head<2>() / C1_p_fi_w.z(), &predicted,
                                                   &J_pixel);
    const Eigen::Vector2d r = pixel - predicted;
    pixel_error = r.norm();
    Eigen::Vector2d w = kWhitening * r;
    Eigen::Vector2d h = kWhitening * J_pixel * ProjectionJacobian(C1_p_fi_w) * t;
    const double B = w.squaredNorm() / kHuberScale;
    if (B > 1.0) {
      track->outlier_score += B;
      if (track->outlier_score > kMaxOutlierScore) {
        track->rho_variance = 0.0;
        track->outlier_score = 0.0;
        ++outliers_;
        return false;
      }
      w /= std::sqrt(B);
      h /= std::sqrt(B);
    } else {
      track->outlier_score = 0.0;
    }
    const Eigen::Matrix2d S =
        track->rho_variance * h * h.transpose() + Eigen::Matrix2d::Identity();
    const Eigen::RowVector2d K = track->rho_variance * h.transpose() * S.inverse();
    track->rho += K * w;
    if (pass == kPasses - 1) track->rho_variance *= 1.0 - K * h;
  }
  if (track->rho < kMinRhoOrVariance || track->rho_variance < kMinRhoOrVariance) {
    track->not_seen = true;
    ++outliers_;
    return false;
  }
  return track->rho < kMaxPublishedRho && track->rho_variance < kMaxPublishedVariance &&
         pixel_error < kMaxPublishedPixelError && track->rho > kMinPublishedRho &&
         track->outlier_score == 0.0;
}

// What every camera's observations of one frame share.
struct VIOTriangulator::Frame {
  const engine_data::VioState& state;
  const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators;
  const engine_data::TransformationVector& I_T_C_vector;
  const engine_data::KeyframeState& newest;
  // The time offset's change since the newest keyframe was stamped (0 when it is not estimated).
  double time_shift;
  // World from IMU at the newest keyframe, moved by time_shift.
  Transformation reference;
  Transformation C0_T_G;
  // A track anchored in the keyframe the next one replaces moves its anchor now.
  generic::UniqueId next_keyframe_id;
  std::vector<engine_data::EstimatedLandmark>* points;
  // points[0, sorted_points) are sorted by id; what Publish adds goes after them.
  size_t sorted_points;
};

// What one camera's tracks share in a frame: without rolling shutter every observation has the
// frame's pose, and a track anchored in a window keyframe without a pose table takes the
// keyframe's pose, so these products are formed once instead of once per track (same floats).
struct VIOTriangulator::CameraPoses {
  bool shared_pose = false;
  Transformation C_T_G;  // valid when shared_pose
  struct Anchor {
    int slot;
    int camera;
    Transformation pose;
    Transformation C_T_A;
  };
  std::vector<Anchor> anchors;  // filled as met, when shared_pose
};

// One valid measurement of a camera in this frame.
struct VIOTriangulator::Observation {
  int camera;
  Eigen::Vector2d m;      // undistorted, normalised
  Eigen::Vector2d pixel;
  double scan;            // the pixel's row
  Transformation pose;    // world from IMU when the row was read
};

void VIOTriangulator::Update(
    const engine_data::VioState& state,
    const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators,
    engine_data::EstimatedLandmarks* estimated_landmarks,
    const std::vector<engine_data::FeatureMeasurements>& feature_measurements,
    const engine_data::TransformationVector& I_T_C_vector,
    const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
    const std::vector<const SortedFeatureIds*>& sorted_ids) {
  CHECK(estimated_landmarks != nullptr);
  failed_covariance_ = 0;
  failed_depth_ = 0;
  outliers_ = 0;
  std::vector<engine_data::EstimatedLandmark>& points = estimated_landmarks->landmarks;
  points.reserve(points.size() + tracks_.size());
  std::sort(points.begin(), points.end(),
            [](const engine_data::EstimatedLandmark& x, const engine_data::EstimatedLandmark& y) {
              return x.landmark_id < y.landmark_id;
            });
  const size_t sorted_points = points.size();

  const engine_data::KeyframeState& newest = state.keyframes.newest();
  const double time_shift =
      state.estimate_time_offset ? state.time_offset.t_s - newest.t_s : 0.0;
  Transformation reference = newest.GetTransformation();
  if (const auto* integrator = FindIntegrator(rs_pose_integrators, 0, newest.frame_id)) {
    if (std::abs(time_shift) > kMinTimeShift) {
      reference = FromIntegratorPose(integrator->GetPoseAtTimeOffset(time_shift));
    }
  }
  const Frame frame{state,
                    rs_pose_integrators,
                    I_T_C_vector,
                    newest,
                    time_shift,
                    reference,
                    (reference * I_T_C_vector[0]).Inverse(),
                    state.keyframes[state.keyframes.next_index()].frame_id,
                    &points,
                    sorted_points};

  const size_t num_cameras =
      std::min({feature_measurements.size(), undistorted.size(), I_T_C_vector.size(),
                cameras_.size()});
  for (size_t c = 0; c < num_cameras; ++c) {
    ObserveCamera(frame, static_cast<int>(c), feature_measurements[c], undistorted[c],
                  c < sorted_ids.size() ? sorted_ids[c] : nullptr);
  }
  MergePublished(sorted_points, &points);
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [](const Track& t) { return t.not_seen; }),
                tracks_.end());
  for (Track& track : tracks_) {
    track.not_seen = true;
    track.published = false;
  }
}

void VIOTriangulator::ObserveCamera(const Frame& frame, int camera,
                                    const engine_data::FeatureMeasurements& features,
                                    const engine_data::UndistortedFeatureMeasurements& normalized,
                                    const SortedFeatureIds* sorted_ids) {
  std::vector<std::pair<int, int>> valid;  // (feature id, measurement index)
  const size_t count = std::min<size_t>(
      {features.feature_ids.size(), static_cast<size_t>(features.measurements.cols()),
       static_cast<size_t>(normalized.undistorted_measurements.cols()),
       normalized.valid_undistorted_measurements.size()});
  if (sorted_ids != nullptr && sorted_ids->size() == features.feature_ids.size()) {
    // The valid ones of the sorted pairs are the sorted valid pairs.
    valid.reserve(count);
    for (const auto& [id, index] : *sorted_ids) {
      const size_t i = static_cast<size_t>(index);
      if (i < count && normalized.valid_undistorted_measurements[i]) valid.emplace_back(id, index);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (normalized.valid_undistorted_measurements[i]) {
        valid.emplace_back(features.feature_ids[i], static_cast<int>(i));
      }
    }
    // Ids usually come in increasing order already.
    if (!std::is_sorted(valid.begin(), valid.end())) std::sort(valid.begin(), valid.end());
  }
  const auto* camera_integrator =
      FindIntegrator(frame.rs_pose_integrators, camera, frame.newest.frame_id);
  CameraPoses camera_poses;
  camera_poses.shared_pose =
      !(frame.state.camera_intrinsics.rolling_shutter && camera_integrator != nullptr);
  if (camera_poses.shared_pose) {
    camera_poses.C_T_G =
        (frame.reference * frame.I_T_C_vector[static_cast<size_t>(camera)]).Inverse();
  }
  std::vector<Track> born;
  size_t j = 0;
  for (const auto& [id, index] : valid) {
    Observation observation{camera, normalized.undistorted_measurements.col(index),
                            features.measurements.col(index), 0.0, frame.reference};
    observation.scan = observation.pixel(kScanAxis);
    if (!camera_poses.shared_pose) {
      observation.pose = FromIntegratorPose(
          camera_integrator->GetPoseAtScanLineWithOffset(observation.scan, frame.time_shift));
    }
    while (j < tracks_.size() && tracks_[j].id < id) ++j;
    if (j == tracks_.size() || tracks_[j].id != id) {
      Track track;
      track.id = id;
      AnchorAt(observation, frame.newest.frame_id, &track);
      born.push_back(track);
      continue;
    }
    ObserveTrack(frame, observation, &camera_poses, &tracks_[j]);
  }
  const auto by_id = [](const Track& x, const Track& y) { return x.id < y.id; };
  const auto strictly_increasing = [](const std::vector<Track>& v) {
    return std::adjacent_find(v.begin(), v.end(), [](const Track& x, const Track& y) {
             return x.id >= y.id;
           }) == v.end();
  };
  // The born ids are not among the tracks: with no id twice on either side the merge gives the
  // one order a sort could.
  const bool merge = strictly_increasing(tracks_) && strictly_increasing(born);
  const auto middle = static_cast<std::ptrdiff_t>(tracks_.size());
  tracks_.insert(tracks_.end(), born.begin(), born.end());
  if (merge) {
    std::inplace_merge(tracks_.begin(), tracks_.begin() + middle, tracks_.end(), by_id);
  } else {
    std::sort(tracks_.begin(), tracks_.end(), by_id);
  }
}

void VIOTriangulator::AnchorAt(const Observation& observation,
                               const generic::UniqueId& keyframe_id, Track* track) {
  track->anchor_pose = observation.pose;
  track->alpha = observation.m.x();
  track->beta = observation.m.y();
  track->anchor_camera = observation.camera;
  track->anchor_scan_coordinate = observation.scan;
  track->anchor_keyframe_id = keyframe_id;
}

void VIOTriangulator::ObserveTrack(const Frame& frame, const Observation& observation,
                                   CameraPoses* camera_poses, Track* track) {
  track->not_seen = false;
  const Transformation C_T_G =
      camera_poses->shared_pose
          ? camera_poses->C_T_G
          : (observation.pose * frame.I_T_C_vector[static_cast<size_t>(observation.camera)])
                .Inverse();
  // The anchor's pose as the filter now knows it, while its keyframe is in the window.
  const int anchor_slot = frame.state.keyframes.GetIndexOfKeyframe(track->anchor_keyframe_id);
  const auto* anchor_integrator = FindIntegrator(frame.rs_pose_integrators, track->anchor_camera,
                                                 track->anchor_keyframe_id);
  const Transformation& I_T_A = frame.I_T_C_vector[static_cast<size_t>(track->anchor_camera)];
  Transformation C_T_A;
  if (anchor_slot >= 0 && anchor_integrator == nullptr && camera_poses->shared_pose) {
    auto shared = std::find_if(camera_poses->anchors.begin(), camera_poses->anchors.end(),
                               [&](const CameraPoses::Anchor& a) {
                                 return a.slot == anchor_slot && a.camera == track->anchor_camera;
                               });
    if (shared == camera_poses->anchors.end()) {
      const Transformation pose = frame.state.keyframes[anchor_slot].GetTransformation();
      camera_poses->anchors.push_back(
          {anchor_slot, track->anchor_camera, pose, C_T_G * pose * I_T_A});
      shared = camera_poses->anchors.end() - 1;
    }
    track->anchor_pose = shared->pose;
    C_T_A = shared->C_T_A;
  } else {
    if (anchor_slot >= 0) {
      const engine_data::KeyframeState& anchor = frame.state.keyframes[anchor_slot];
      if (anchor_integrator != nullptr) {
        const double anchor_shift =
            frame.state.estimate_time_offset ? frame.state.time_offset.t_s - anchor.t_s : 0.0;
        track->anchor_pose = FromIntegratorPose(anchor_integrator->GetPoseAtScanLineWithOffset(
            track->anchor_scan_coordinate, anchor_shift));
      } else {
        track->anchor_pose = anchor.GetTransformation();
      }
    }
    C_T_A = C_T_G * track->anchor_pose * I_T_A;
  }
  if (track->rho_variance == 0.0) {
    InitializeDepth(C_T_A, observation.m, observation.camera, track);
    return;
  }
  const bool publishable = UpdateInverseDepth(C_T_A, observation.pixel, observation.camera, track);
  // Without pose tables (a global-shutter filter keeps none) the window tells whether the
  // anchor can still be refreshed; re-anchoring at every frame would bake each new
  // measurement's noise into the anchor ray.
  const bool anchor_lost = HasPoseTable(frame.rs_pose_integrators, track->anchor_camera)
                               ? anchor_integrator == nullptr
                               : anchor_slot < 0;
  bool anchor_moved = false;
  if (track->rho_variance > 0.0 && track->rho > 0.0 &&
      (track->anchor_keyframe_id == frame.next_keyframe_id || anchor_lost)) {
    ReAnchor(C_T_A, observation, frame.newest.frame_id, track);
    anchor_moved = true;
  }
  if (publishable && !track->published) {
    // In the first camera without rolling shutter C_T_G is the frame's C0_T_G, formed the same
    // way, so an anchor that stayed put gives C0_T_A = C_T_A.
    const bool same = camera_poses->shared_pose && observation.camera == 0 && !anchor_moved;
    Publish(frame, same ? &C_T_A : nullptr, track);
  }
}

void VIOTriangulator::ReAnchor(const Transformation& C_T_A, const Observation& observation,
                               const generic::UniqueId& keyframe_id, Track* track) {
  // The depth moves to the current ray, its variance with the first-order change of rho.
  const Eigen::Vector3d a(track->alpha, track->beta, 1.0);
  const Eigen::Vector3d C1_p_f_xyz = C_T_A * Eigen::Vector3d(a / track->rho);
  CHECK(C1_p_f_xyz(2) != 0.);
  const Eigen::Vector3d m1(observation.m.x(), observation.m.y(), 1.0);
  const double new_rho = m1.norm() / C1_p_f_xyz.norm();
  const Eigen::Vector3d dp_drho = -C_T_A.R() * a / (track->rho * track->rho);
  const double dnorm_drho = C1_p_f_xyz.dot(dp_drho) / C1_p_f_xyz.norm();
  const double drho_new_drho = -m1.norm() / C1_p_f_xyz.squaredNorm() * dnorm_drho;
  AnchorAt(observation, keyframe_id, track);
  track->rho = new_rho;
  track->rho_variance *= drho_new_drho * drho_new_drho;
}

void VIOTriangulator::Publish(const Frame& frame, const Transformation* C0_T_A, Track* track) {
  const Eigen::Vector3d a(track->alpha, track->beta, 1.0);
  const Eigen::Vector3d C0_p_f =
      C0_T_A != nullptr
          ? *C0_T_A * Eigen::Vector3d(a / track->rho)
          : frame.C0_T_G * track->anchor_pose *
                frame.I_T_C_vector[static_cast<size_t>(track->anchor_camera)] *
                Eigen::Vector3d(a / track->rho);
  engine_data::EstimatedLandmark point;
  point.position[0] = C0_p_f.x();
  point.position[1] = C0_p_f.y();
  point.position[2] = C0_p_f.z();
  point.quality = track->rho_variance;
  point.landmark_id = track->id;
  std::vector<engine_data::EstimatedLandmark>& points = *frame.points;
  // The last of the sorted points with this id, as an id-to-index table filled in order keeps.
  const auto sorted_end = points.begin() + static_cast<std::ptrdiff_t>(frame.sorted_points);
  const auto after = std::upper_bound(points.begin(), sorted_end, track->id,
                                      [](int id, const engine_data::EstimatedLandmark& p) {
                                        return id < p.landmark_id;
                                      });
  if (after != points.begin() && (after - 1)->landmark_id == track->id) {
    *(after - 1) = point;
  } else {
    points.push_back(point);
  }
  track->published = true;
}

void VIOTriangulator::MergePublished(size_t sorted_points,
                                     std::vector<engine_data::EstimatedLandmark>* points) {
  const auto middle = points->begin() + static_cast<std::ptrdiff_t>(sorted_points);
  const auto by_id = [](const engine_data::EstimatedLandmark& x,
                        const engine_data::EstimatedLandmark& y) {
    return x.landmark_id < y.landmark_id;
  };
  const auto repeats = [](const engine_data::EstimatedLandmark& x,
                          const engine_data::EstimatedLandmark& y) {
    return x.landmark_id >= y.landmark_id;
  };
  const bool published_increasing =
      std::adjacent_find(middle, points->end(), repeats) == points->end();
  if (std::adjacent_find(points->begin(), middle, repeats) != middle) {
    // Sorted points sharing an id: the caller's sort decides their order, so the list stays as
    // an id-to-index table would have left it, an id published twice in its first place with
    // its last value.
    if (published_increasing) return;
    std::unordered_map<int, size_t> first;
    size_t kept = sorted_points;
    for (size_t i = sorted_points; i < points->size(); ++i) {
      const auto [it, inserted] = first.emplace((*points)[i].landmark_id, kept);
      if (inserted) {
        (*points)[kept++] = (*points)[i];
      } else {
        (*points)[it->second] = (*points)[i];
      }
    }
    points->resize(kept);
    return;
  }
  // Every id once among the sorted ones, and no published id is one of them: the list the
  // caller sorts by id has one order, the published points by id, each id with its last value.
  if (!published_increasing) {
    std::stable_sort(middle, points->end(), by_id);
    auto out = middle;
    for (auto it = middle; it != points->end(); ++it) {
      if (it + 1 != points->end() && (it + 1)->landmark_id == it->landmark_id) continue;
      *out++ = *it;
    }
    points->erase(out, points->end());
  }
  std::inplace_merge(points->begin(), points->begin() + static_cast<std::ptrdiff_t>(sorted_points),
                     points->end(), by_id);
}

}  // namespace visual_inertial_odometry
