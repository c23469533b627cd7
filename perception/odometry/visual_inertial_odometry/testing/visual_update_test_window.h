/*
 * Builds a noise-free world in which a visual update's input can be computed exactly. The Window
 * constructor fills a VioState with cameras, extrinsics and clones, then picks scene points that
 * pass a visibility test in the ring's five slots. Track and Frames project such points through
 * that state into bundles or per-frame measurements, so both read the window's current clone
 * poses. Projection helpers take a state argument, which lets the same point or bundle be
 * evaluated at a changed copy of the state.
 */
#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_VISUAL_UPDATE_TEST_WINDOW_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_VISUAL_UPDATE_TEST_WINDOW_H_

// Tests and benchmarks of the visual updates: a clone window at the synthetic world's true poses
// with world points on the room's surfaces seen by every clone, exact tracks of them and the
// window's frames of feature measurements.
//
//   test_window::Window window({/*cameras=*/2});
//   auto bundle = window.Track(point, {4, 3, 2, 1, 0}, {0, 1});

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <cmath>
#include <memory>
#include <vector>

#include "base/engine_data/vio_state.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace test_window {

using engine_data::VioState;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;
using Points = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

struct Options {
  int cameras = 1;
  // Also makes the constructor give VioState a nonzero buffer, and through time_interpolation can
  // switch FillPoses from clone poses to interpolated ones.
  bool estimate_time_offset = false;
  double readout_time = 0.0;  // seconds; > 0 is a rolling shutter
  bool use_oc_constraints = false;
  bool extrinsic_calibration = true;
  // The visibility test in the constructor reads slots 0 to 4 whatever this value is, so at least
  // 5 clones are needed to fill them.
  int clones_added = 5;          // more than 5 wraps the ring
  double clone_spacing = 0.1;    // seconds
  double keyframe_sigma = 1e-2;  // rad and m
};

// The ids live in a static list that grows on demand, so clone k has the same frame id in every
// window of the process. A first call with k = 3 generates four ids. The list has no lock, so
// windows should not be built concurrently.
inline generic::UniqueId FrameId(int k) {
  static std::vector<generic::UniqueId> ids;
  while (static_cast<int>(ids.size()) <= k) {
    ids.push_back(generic::UniqueIdGenerator::Instance()->Generate());
  }
  return ids[k];
}

// Points and the newest index are computed once, in the constructor. A test that later moves or
// adds clones has to account for that itself, while projections and tracks follow the state as it
// then is.
class Window {
 public:
  explicit Window(const Options& options) : options(options), scene(replay::SyntheticOptions()) {
    const double buffer = options.estimate_time_offset ? 0.02 : 0.0;
    state = std::make_unique<VioState>(options.use_oc_constraints, buffer);
    const replay::CameraCalibration& camera = scene.calibration().cameras[0];
    Eigen::VectorXd intrinsics(7);
    // Track and Frames turn pixels back into normalised coordinates with the first four entries
    // alone, which is exact only because the last three, the distortion terms, are zero.
    intrinsics << camera.params[0], camera.params[1], camera.params[2], camera.params[3], 0.0, 0.0,
        0.0;
    std::vector<Eigen::VectorXd> all_intrinsics(options.cameras, intrinsics);
    std::vector<double> readouts(options.cameras, options.readout_time);
    state->camera_intrinsics = engine_data::VioCameraIntrinsics(
        all_intrinsics, /*mode=*/1, readouts, camera.width, camera.height);
    // A rolling shutter or an estimated time offset gives observations of one clone different
    // times, so either one makes FillPoses interpolate.
    state->time_interpolation =
        state->camera_intrinsics.rolling_shutter || state->estimate_time_offset;
    for (int c = 0; c < options.cameras; ++c) {
      cameras.push_back(geometry_toolbox::MakeDistortionLUT(intrinsics));
    }
    width = camera.width;
    height = camera.height;

    // Camera 1 sits 10 cm to the right of camera 0, turned 2 degrees about its y axis.
    engine_data::CameraImuExtrinsicsState cam0, cam1;
    cam0.orientation = scene.I_T_C().quaternion();
    cam0.position = scene.I_T_C().translation();
    const Eigen::Matrix3d I_R_C0 = QuaternionToRotationMatrix(cam0.orientation);
    const Eigen::Matrix3d C0_R_C1 =
        Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Chaining the rotations gives camera 1 to IMU. The 10 cm offset below is likewise rotated
    // from camera 0's axes into the IMU frame before it is added. Camera 1 is set up even in a
    // one-camera window, because the extrinsics call and Track handle both.
    cam1.orientation = geometry_toolbox::RotationMatrixToQuaternion(I_R_C0 * C0_R_C1);
    cam1.position = cam0.position + I_R_C0 * Eigen::Vector3d(0.1, 0.0, 0.0);
    Eigen::Matrix<double, 6, 1> extrinsic_variance;
    // These are variances: the square roots are about 0.0087 (half a degree in radians) and 0.003.
    extrinsic_variance << Eigen::Vector3d::Constant(7.6e-5), Eigen::Vector3d::Constant(9e-6);
    state->SetCameraImuExtrinsics(cam0, cam1, extrinsic_variance.asDiagonal().toDenseMatrix(), true,
                                  0.005, 0.0017);

    for (int k = 0; k < options.clones_added; ++k) {
      // With the defaults the clones lie at 1.0, 1.1, 1.2, 1.3 and 1.4 s on the trajectory.
      const double t = 1.0 + options.clone_spacing * k;
      const replay::TrajectoryState s = scene.trajectory().At(t);
      engine_data::KeyframeState keyframe;
      keyframe.orientation = s.I_q_G;
      keyframe.position = s.G_p_I;
      // The propagated pose equals the estimate, so the window starts with no correction between
      // the two.
      keyframe.propagated_orientation = s.I_q_G;
      keyframe.propagated_position = s.G_p_I;
      keyframe.velocity = s.G_v_I;
      keyframe.timestamp = t;
      keyframe.frame_id = FrameId(k);
      // Uncorrelated, with the same sigma for rotation and position: the default 1e-2 puts 1e-4 on
      // the diagonal.
      const Eigen::Matrix<double, 6, 6> P =
          options.keyframe_sigma * options.keyframe_sigma * Eigen::Matrix<double, 6, 6>::Identity();
      state->keyframes.AddNewBlock(keyframe, P);
    }
    state->covariance->block<1, 1>(9, 9)(0, 0) = 1e-6;
    state->covariance_propagated = true;
    newest = state->keyframes.newest_index();

    // Points on the room's surfaces through a grid of the newest camera-0 view, kept when every
    // clone's cameras see them well inside the image.
    const double t_newest = state->keyframes[newest].timestamp;
    // The scene is queried in absolute nanoseconds. Rounding instead of truncating keeps a product
    // such as 1.4 * 1e9 from landing one nanosecond short.
    const int64_t t_ns =
        scene.options().start_ns + static_cast<int64_t>(std::llround(t_newest * 1e9));
    for (int v = 0; v < 12; ++v) {
      for (int u = 0; u < 16; ++u) {
        // The 16 by 12 grid spans the image from 10 pixels inside one edge to 10 inside the other,
        // giving at most 192 candidates. For a width of 620 the columns are 40 pixels apart, from
        // 10 to 610.
        const Eigen::Vector2d pixel(10.0 + u * (width - 20.0) / 15.0,
                                    10.0 + v * (height - 20.0) / 11.0);
        const replay::PixelHit hit = scene.PixelQuery(t_ns, pixel);
        if (!hit.hit || hit.depth < 0.5) continue;
        bool visible = true;
        for (int slot = 0; slot < 5 && visible; ++slot) {
          for (int c = 0; c < options.cameras && visible; ++c) {
            Eigen::Vector2d p;
            // The projection must come first in the chain: p is unset when the point lies behind
            // the camera, and the short circuit then skips the bounds.
            visible = ProjectClone(*state, slot, c, hit.G_point, &p) && p.x() > 2 && p.y() > 2 &&
                      p.x() < width - 3 && p.y() < height - 3;
          }
        }
        if (visible) points.push_back(hit.G_point);
      }
    }
  }

  // Slots from the newest backwards, the `skip` newest ones left out, `length` in all.
  std::vector<int> Slots(int skip, int length) const {
    std::vector<int> slots;
    // The index can drop below zero: newest 1, skip 0 and length 3 ask for 1, 0 and -1, which
    // KeyframeSlot has to map to ring slots.
    for (int k = skip; k < skip + length; ++k) slots.push_back(KeyframeSlot(newest - k));
    return slots;
  }

  FilterConfig Config() const {
    FilterConfig config = CreateFilterConfigFromFlags();
    // The state was built with the same option, so a filter update using this config agrees with
    // the window about the constraints.
    config.use_oc_constraints = options.use_oc_constraints;
    config.enable_extrinsic_calibration = options.extrinsic_calibration;
    return config;
  }

  // The world point seen from an IMU pose through camera c; false behind the camera.
  bool ProjectFromPose(const Eigen::Vector4d& q, const Eigen::Vector3d& p, int c,
                       const Eigen::Vector3d& G_point, Eigen::Vector2d* pixel,
                       const VioState* at = nullptr) const {
    // Only the extrinsics come from this state; the clone pose is passed in, and the lens model is
    // the window's own.
    const VioState& s = at != nullptr ? *at : *state;
    const Eigen::Vector3d I_point = QuaternionToRotationMatrix(q) * (G_point - p);
    const Eigen::Vector3d C_point =
        QuaternionToRotationMatrix(s.GetCameraImuOrientation(c)).transpose() *
        (I_point - s.GetCameraImuPosition(c));
    // Checked before the division by depth. The pixel is left untouched on this path, so callers
    // must not read it after false.
    if (C_point.z() <= 0.0) return false;
    cameras[c]->Distort(C_point.head<2>() / C_point.z(), pixel);
    return true;
  }

  bool ProjectClone(const VioState& s, int slot, int c, const Eigen::Vector3d& G_point,
                    Eigen::Vector2d* pixel) const {
    // Uses the clone's pose as stored, without the time shift that InterpolatedPose applies.
    return ProjectFromPose(s.keyframes[slot].orientation, s.keyframes[slot].position, c, G_point,
                           pixel, &s);
  }

  // The pose at an observation shifted by its time from keyframe s, interpolated towards the
  // neighbour keyframe: Exp(x delta) (x) q_s, p_s + x (p_n - p_s).
  static Pose7d InterpolatedPose(const VioState& s, int slot, int c, const Eigen::Vector2d& pixel) {
    const double dt = ObservationTimeShift(s, slot, c, pixel);
    const int n = FilterUpdateBase::NeighbourCloneIndex(s, slot, dt > 0.0 ? 1 : -1);
    // When the neighbour lies on the side of the shift, both differences share a sign and x is
    // positive: a shift of -0.01 s towards a clone 0.1 s earlier gives 0.1. A neighbour on the
    // other side makes x negative, and the same formula extrapolates.
    const double x = dt / (s.keyframes[n].timestamp - s.keyframes[slot].timestamp);
    const Eigen::Vector3d delta = QuaternionToRotationVector(QuaternionMultiplication(
        s.keyframes[n].orientation, QuaternionInverse(s.keyframes[slot].orientation)));
    Pose7d pose;
    // The increment multiplies from the left because delta was formed as q_n times the inverse of
    // q_s; x = 0 returns this clone's pose and x = 1 the neighbour's.
    pose << QuaternionMultiplication(RotationVectorToQuaternion(x * delta),
                                     s.keyframes[slot].orientation),
        s.keyframes[slot].position + x * (s.keyframes[n].position - s.keyframes[slot].position);
    return pose;
  }

  // Observation poses of a bundle at state s: the clones, or interpolated with time terms.
  static void FillPoses(const VioState& s, ObservationBundle* bundle) {
    // Clearing first lets a bundle be refilled at another state. Poses stay index-aligned with the
    // observations; the landmark is not touched.
    bundle->pose.clear();
    for (size_t j = 0; j < bundle->clone_index.size(); ++j) {
      const int slot = KeyframeSlot(bundle->clone_index[j]);
      if (s.time_interpolation) {
        bundle->pose.push_back(
            InterpolatedPose(s, slot, bundle->camera_index[j], bundle->image_measurement[j]));
      } else {
        Pose7d pose;
        pose << s.keyframes[slot].orientation, s.keyframes[slot].position;
        bundle->pose.push_back(pose);
      }
    }
  }

  // (alpha, beta, rho) of a world point in the camera `camera` of clone `slot` at state s.
  Eigen::Vector3d InverseDepth(const VioState& s, int slot, int camera,
                               const Eigen::Vector3d& G_point) const {
    const Eigen::Vector3d I_point = QuaternionToRotationMatrix(s.keyframes[slot].orientation) *
                                    (G_point - s.keyframes[slot].position);
    const Eigen::Vector3d C_point =
        QuaternionToRotationMatrix(s.GetCameraImuOrientation(camera)).transpose() *
        (I_point - s.GetCameraImuPosition(camera));
    // There is no depth check, so the point must lie in front of the camera. A camera-frame point
    // (1, -0.5, 2) gives (0.5, -0.25, 0.5).
    return Eigen::Vector3d(C_point.x() / C_point.z(), C_point.y() / C_point.z(), 1.0 / C_point.z());
  }

  // An exact track of a world point: for every slot (newest first) every listed camera. The base
  // is the first observation; the landmark is the truth in its camera.
  std::shared_ptr<ObservationBundle> Track(
      const Eigen::Vector3d& G_point, const std::vector<int>& slots,
      const std::vector<int>& camera_list,
      int type = ObservationBundle::kSlidingWindowFeature) const {
    auto bundle = MakeObservationBundle(type);
    for (int slot : slots) {
      for (int c : camera_list) {
        Eigen::Vector2d pixel;
        // The result is ignored and the pixel starts uninitialised, so the point must be in front
        // of every listed camera, as the window's own points are.
        ProjectClone(*state, KeyframeSlot(slot), c, G_point, &pixel);
        bundle->image_measurement.push_back(pixel);
        const Eigen::VectorXd& k = state->camera_intrinsics.camera_intrinsics[c];
        // Inverse pinhole model: with focal length 500 and centre 320, pixel 420 becomes 0.2.
        bundle->track_measurements.push_back(
            Eigen::Vector2d((pixel.x() - k(2)) / k(0), (pixel.y() - k(3)) / k(1)));
        bundle->clone_index.push_back(KeyframeSlot(slot));
        bundle->camera_index.push_back(c);
        bundle->image_record_values.push_back(0);
      }
    }
    // Both lists must be non-empty, since front() on an empty vector is undefined.
    bundle->base_clone_index = bundle->clone_index.front();
    bundle->base_camera_index = bundle->camera_index.front();
    bundle->landmark.alpha_beta_rho =
        InverseDepth(*state, bundle->base_clone_index, bundle->base_camera_index, G_point);
    for (int c = 0; c < 2; ++c) {
      Pose7d extrinsic;
      extrinsic << state->GetCameraImuOrientation(c), state->GetCameraImuPosition(c);
      bundle->camera_poses[c] = extrinsic;
    }
    bundle->landmark.base_orientation = state->keyframes[bundle->base_clone_index].orientation;
    bundle->landmark.base_position = state->keyframes[bundle->base_clone_index].position;
    // This holds the camera index of the base observation, not its clone slot.
    bundle->landmark.anchor_index = bundle->base_camera_index;
    // Derived from the bundle's address, so it changes between runs and is not guaranteed unique;
    // tests should not rely on its value.
    bundle->id = static_cast<int>(reinterpret_cast<uintptr_t>(bundle.get()) % 1000000);
    bundle->use = true;
    // Has to follow the loop above, as it reads the clone, camera and pixel lists filled there.
    FillPoses(*state, bundle.get());
    return bundle;
  }

  Options options;
  replay::SyntheticScene scene;
  // Sole ownership makes a Window non-copyable, yet a const Window still gives write access to the
  // state behind the pointer.
  std::unique_ptr<VioState> state;
  CameraModels cameras;
  Points points;
  int newest = 0;
  double width = 0.0;
  double height = 0.0;
};

// A feature seen in one frame of the window.
struct Sighting {
  int id;
  int point;  // index into the window's points
  std::vector<int> cameras;
  // False only clears the flag of the undistorted measurement; the pixel and feature id are still
  // written.
  bool valid = true;
};

// One element per clone, oldest first; element e holds sightings[e].
inline ActiveImageMeasurements Frames(const Window& window,
                                      const std::vector<std::vector<Sighting>>& sightings) {
  ActiveImageMeasurements frames;
  const int elements = static_cast<int>(sightings.size());
  for (int e = 0; e < elements; ++e) {
    // The last element belongs to the newest clone: three elements with newest 4 use indices 2, 3
    // and 4.
    const int slot = KeyframeSlot(window.newest - (elements - 1 - e));
    auto frame =
        std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(window.options.cameras);
    for (int c = 0; c < window.options.cameras; ++c) {
      std::vector<const Sighting*> seen;
      for (const Sighting& s : sightings[e]) {
        for (int camera : s.cameras) {
          // A sighting that lists a camera beyond the window's count is dropped for that camera,
          // and one that lists a camera twice appears twice.
          if (camera == c) seen.push_back(&s);
        }
      }
      engine_data::FeatureMeasurements& m = frame->feature_measurements[c];
      // Carrying the clone's own frame id ties this frame to its keyframe.
      m.id = window.state->keyframes[slot].frame_id;
      m.frame_index = e;
      m.measurements.resize(2, seen.size());
      engine_data::UndistortedFeatureMeasurements u(static_cast<int>(seen.size()));
      const Eigen::VectorXd& k = window.state->camera_intrinsics.camera_intrinsics[c];
      for (size_t i = 0; i < seen.size(); ++i) {
        Eigen::Vector2d pixel;
        window.ProjectClone(*window.state, slot, c, window.points[seen[i]->point], &pixel);
        m.feature_ids.push_back(seen[i]->id);
        m.measurements.col(i) = pixel;
        u.undistorted_measurements.col(i) << (pixel.x() - k(2)) / k(0), (pixel.y() - k(3)) / k(1);
        u.valid_undistorted_measurements[i] = seen[i]->valid ? 1 : 0;
      }
      frame->undistorted_feature_measurements[c] = u;
    }
    frame->statistics.low_parallax = 1;
    AddImageMeasurement(frame, &frames);
  }
  return frames;
}

// Deep copies, so that two updates can consume the same bundles.
inline ObservationVector CopyBundles(const ObservationVector& bundles) {
  ObservationVector copy;
  for (const auto& b : bundles) {
    // The new bundle is created with the source's type, then overwritten member by member, so the
    // copy also keeps the source's id. Null entries are not accepted.
    auto c = MakeObservationBundle(b->type);
    *c = *b;
    copy.push_back(c);
  }
  return copy;
}

}  // namespace test_window
}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_VISUAL_UPDATE_TEST_WINDOW_H_
