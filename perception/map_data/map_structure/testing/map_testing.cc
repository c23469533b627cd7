/*
 * Checks the two-way links of a map and builds a deterministic map from a known trajectory, so
 * code working on maps can be tested against exact geometry. The builder first projects random
 * world points into two cameras at each keyframe time, then turns the hits into keypoint tables,
 * IMU samples and finally landmarks. Observations are referred to by their position in one list
 * until the tables exist, and then by keyframe, camera and row. Keyframes must be in the map
 * before IMU and visual constraints are added, since those calls name them by id. The checker
 * walks cameras, IMUs, keyframes and landmarks in turn and stops at the first violation.
 */
#include "perception/map_data/map_structure/testing/map_testing.h"

#include <random>
#include <sstream>

#include <Eigen/Geometry>

#include "perception/image_processing/camera_models/fov_models.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "testing/synthetic/trajectory.h"

namespace map_structure {
namespace map_testing {
namespace {

// Returns false so that a check can report and leave in one statement. The error pointer is
// dereferenced without a test, so callers must pass a real string; it is written only on failure.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

std::string Str(const generic::UniqueId& id) { return id.ToString(); }

// The comma initializer fills the 3 x 4 matrix with R in the first three columns and p in the
// last, that is [R | p].
geometry_toolbox::TypedTransformation<double> FromRotationTranslation(
    const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Matrix<double, 3, 4> T;
  T << R, p;
  return geometry_toolbox::TypedTransformation<double>(T);
}

}  // namespace

// Compares object pointers as well as ids, because a handle may carry the right id and still lead
// to another copy of the object. On success the error string is left as it was.
bool CheckMapConsistency(const Map& map, std::string* error) {
  for (const auto& [id, camera] : map.cameras()) {
    if (!camera.IsResident() || camera.GetId() != id) return Fail(error, "camera " + Str(id));
  }
  for (const auto& [id, imu] : map.imus()) {
    if (!imu.IsResident() || imu.GetId() != id) return Fail(error, "imu " + Str(id));
  }
  for (const auto& [id, keyframe] : map.keyframes()) {
    const std::string name = "keyframe " + Str(id);
    if (!keyframe.IsResident() || keyframe.GetId() != id) return Fail(error, name + " handle");
    // Pointer equality: changes made to the map's IMU model must be visible through the keyframe
    // too.
    if (keyframe->imu.Get() != map.GetImu(keyframe->imu.GetId()).Get()) {
      return Fail(error, name + " imu not the map's");
    }
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      const DPtr<Camera>& camera = keyframe->GetCamera(c);
      // The id is looked up first, so GetCamera is only called for an id the map has.
      if (!map.HasCamera(camera.GetId()) ||
          map.GetCamera(camera.GetId()).Get() != camera.Get()) {
        return Fail(error, name + " camera not the map's");
      }
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        const DPtr<PointLandmark>& landmark = observation.GetLandmark();
        // An invalid id marks a keypoint without a landmark, which is a normal state and has no
        // back-reference to check.
        if (!landmark.GetId().IsValid()) continue;
        std::ostringstream where;
        where << name << " camera " << c << " keypoint " << observation.index();
        if (!map.HasPointLandmark(landmark.GetId()) ||
            map.GetPointLandmark(landmark.GetId()).Get() != landmark.Get()) {
          return Fail(error, where.str() + " refers to a landmark not in the map");
        }
        // Counts how often the landmark lists exactly this keyframe, camera and keypoint. A count
        // of 0 means the link is one-sided, 2 means it was recorded twice; both fail.
        int count = 0;
        for (const ConstraintRef& ref : landmark->incoming_visual_constraints) {
          count += ref == ConstraintRef(keyframe, c, observation.index());
        }
        if (count != 1) return Fail(error, where.str() + " not recorded once in its landmark");
      }
    }
    const DPtr<Keyframe>& next = keyframe->imu_constraint.end_keyframe;
    // A keyframe without a successor has an invalid id here and passes. Otherwise the successor
    // must be in the map before it is dereferenced, and must name this keyframe as its
    // predecessor.
    if (next.GetId().IsValid() &&
        (!map.HasKeyframe(next.GetId()) || next->incoming_imu_constraint.GetId() != id)) {
      return Fail(error, name + " IMU link one-sided");
    }
    const DPtr<Keyframe>& previous = keyframe->incoming_imu_constraint;
    // The same link seen from its other end. Both directions are needed: the test above cannot
    // notice a predecessor entry whose source keyframe links elsewhere.
    if (previous.GetId().IsValid() &&
        (!map.HasKeyframe(previous.GetId()) ||
         previous->imu_constraint.end_keyframe.GetId() != id)) {
      return Fail(error, name + " incoming IMU link one-sided");
    }
    if (keyframe->generalized_vi_constraint) {
      const DPtr<Keyframe>& end = keyframe->generalized_vi_constraint->end_keyframe;
      // Unlike the IMU link, a generalized constraint that is present must have an end keyframe,
      // so an invalid id is not let through as "no link".
      if (!map.HasKeyframe(end.GetId()) || end->incoming_generalized_vi_constraint.GetId() != id) {
        return Fail(error, name + " generalized VI link one-sided");
      }
    }
    const DPtr<Keyframe>& gvi_previous = keyframe->incoming_generalized_vi_constraint;
    // The predecessor's constraint is optional, so its presence is tested before its end keyframe
    // is read.
    if (gvi_previous.GetId().IsValid() &&
        (!map.HasKeyframe(gvi_previous.GetId()) || !gvi_previous->generalized_vi_constraint ||
         gvi_previous->generalized_vi_constraint->end_keyframe.GetId() != id)) {
      return Fail(error, name + " incoming generalized VI link one-sided");
    }
  }
  for (const auto& landmark : map.point_landmarks()) {
    const std::string name = "landmark " + Str(landmark.GetId());
    // Must come before the reads through the handle below. This loop yields handles without their
    // keys, so the key is checked by looking the id up again and comparing objects.
    if (!landmark.IsResident()) return Fail(error, name + " not resident");
    if (map.GetPointLandmark(landmark.GetId()).Get() != landmark.Get()) {
      return Fail(error, name + " key differs from id");
    }
    if (landmark->incoming_visual_constraints.empty() &&
        !landmark->is_from_localization_summary_map) {
      return Fail(error, name + " has no observations");
    }
    for (const ConstraintRef& ref : landmark->incoming_visual_constraints) {
      const generic::UniqueId& keyframe_id = ref.GetKeyframe().GetId();
      if (!map.HasKeyframe(keyframe_id)) return Fail(error, name + " observed by a lost keyframe");
      const DPtr<Keyframe> keyframe = map.GetKeyframe(keyframe_id);
      // The reverse of the count made in the keyframe loop: each back-reference must lead to a
      // table row that names this landmark. The order of the conditions matters, as the camera and
      // row indices are bounded before they are used to read the table.
      if (ref.GetKeyframe().Get() != keyframe.Get() ||
          ref.GetCameraIndex() >= keyframe->GetNumCameras() ||
          ref.GetConstraintIndex() >= keyframe->GetVisualConstraints(ref.GetCameraIndex()).Size() ||
          keyframe->GetVisualConstraints(ref.GetCameraIndex())
                  .GetPointLandmark(ref.GetConstraintIndex())
                  .GetId() != landmark.GetId()) {
        return Fail(error, name + " back-reference not in the keyframe's table");
      }
    }
  }
  return true;
}

// Index 0 gives a camera turned by 0.1 rad about the IMU's z axis; other indices give one turned
// by 90 degrees about y, whose z axis (0, 0, 1) becomes (1, 0, 0) in the IMU frame. The two
// cameras thus face different parts of the point shell.
geometry_toolbox::TypedTransformation<double> SyntheticI_T_C(int camera_index) {
  const Eigen::Matrix3d R =
      camera_index == 0
          ? Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix()
          : Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
  return FromRotationTranslation(
      R, camera_index == 0 ? Eigen::Vector3d(0.05, 0.01, 0.0) : Eigen::Vector3d(-0.02, 0.1, 0.03));
}

// Runs in stages that depend on each other: models and cameras, world points, projections,
// keypoint tables, IMU links, landmarks. Geometry is computed in the synthetic world and moved by
// map_T_world only when stored, so pixels and IMU samples do not depend on the map frame.
SyntheticMap BuildSyntheticMap(const SyntheticMapOptions& options) {
  // Set before the generator is fetched. This is a process-wide flag and it is not restored on
  // return.
  FLAGS_unique_id_use_random_seed = false;
  SyntheticMap out;
  out.map = std::make_shared<Map>();
  Map& map = *out.map;
  generic::UniqueIdGenerator* ids = generic::UniqueIdGenerator::Instance();

  out.imu = DPtr<imu_toolbox::LinearImuModel>(ids->Generate(),
                                              std::make_shared<imu_toolbox::LinearImuModel>());
  map.AddImu(out.imu);
  engine_data::DatasetId dataset_id(ids->Generate());
  map.AddDataset(dataset_id);
  Eigen::Vector4d pinhole(500, 490, 320, 240);
  Eigen::Matrix<double, 5, 1> field_of_view;
  field_of_view << 500, 490, 320, 240, 0.9;
  const camera_models::PinholeModel<double> pinhole_model(640, 480, pinhole);
  const camera_models::CalibuFovModel<double> field_of_view_model(640, 480, field_of_view);
  // The cast gives both branches the common base type, as the two model classes are otherwise
  // unrelated. The reference binds to a local model, so nothing is sliced.
  const camera_models::CameraModel<double>& model =
      options.field_of_view_cameras
          ? static_cast<const camera_models::CameraModel<double>&>(field_of_view_model)
          : pinhole_model;
  for (int c = 0; c < 2; ++c) {
    out.cameras.emplace_back(ids->Generate(), std::make_shared<Camera>(model, c, SyntheticI_T_C(c)));
    map.AddCamera(out.cameras.back());
  }

  const replay::Trajectory trajectory;
  const geometry_toolbox::TypedTransformation<double>& map_T_world = options.map_T_world;
  // Velocities are directions, so they take the rotation alone and not the translation.
  const Eigen::Matrix3d map_R_world = map_T_world.T().topLeftCorner<3, 3>();

  // World points on a shell around the middle of the stretch, seen from every direction.
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_real_distribution<double> radius(2.5, 6.0);
  // With the default options the keyframes lie at 1.0, 1.5, 2.0, 2.5 and 3.0 s, and the middle is
  // 1.0 + 0.5 * 0.5 * 4 = 2.0 s.
  const double middle_time =
      options.points_center_time >= 0.0
          ? options.points_center_time
          : options.first_time + 0.5 * options.keyframe_interval * (options.num_keyframes - 1);
  const Eigen::Vector3d center = trajectory.At(middle_time).G_p_I;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> points;
  while (static_cast<int>(points.size()) < options.num_points) {
    Eigen::Vector3d d(uniform(random), uniform(random), uniform(random));
    // Keeping only draws inside the unit ball makes the directions uniform; normalizing all draws
    // from the cube would favour its corners. Very short vectors are dropped because their
    // direction is poorly defined.
    if (d.norm() < 1e-3 || d.norm() > 1.0) continue;
    points.push_back(center + d.normalized() * radius(random));
  }

  // Projections, then the landmarks seen at least twice.
  struct Observation {
    // The indices refer to out.keyframes, out.cameras and points; the point index later becomes
    // the keypoint's feature id.
    size_t keyframe, camera, point;
    Eigen::Vector2d pixel;
  };
  std::vector<Observation> observations;
  // Counts views over all keyframes and both cameras, so a point seen by the two cameras of a
  // single keyframe already counts twice.
  std::vector<int> seen(points.size(), 0);
  std::vector<double> times;
  for (int k = 0; k < options.num_keyframes; ++k) {
    const double t = options.first_time + k * options.keyframe_interval;
    times.push_back(t);
    const replay::TrajectoryState state = trajectory.At(t);
    auto keyframe = std::make_shared<Keyframe>();
    keyframe->timestamp = t;
    const geometry_toolbox::TypedTransformation<double> world_T_I =
        FromRotationTranslation(state.G_R_I, state.G_p_I);
    keyframe->G_T_I = map_T_world * world_T_I;
    // Elements 3 to 5 hold the velocity, expressed in the map frame.
    keyframe->bw_v_ba.segment<3>(3) = map_R_world * state.G_v_I;
    // Built from the id alone, as are the camera handles below. CheckMapConsistency expects these
    // handles to lead to the map's own objects once the keyframe is in the map.
    keyframe->imu = DPtr<imu_toolbox::LinearImuModel>(out.imu.GetId());
    keyframe->dataset_id = dataset_id;
    for (int c = 0; c < 2; ++c) {
      const geometry_toolbox::TypedTransformation<double> C_T_world =
          (world_T_I * SyntheticI_T_C(c)).Inverse();
      // The second argument is the world's downward direction, -z, expressed in this camera's
      // frame.
      keyframe->AddCamera(DPtr<Camera>(out.cameras[c].GetId()),
                          C_T_world.T().topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, -1));
      for (size_t p = 0; p < points.size(); ++p) {
        Eigen::Vector2d pixel;
        // Points without a valid pixel in this camera leave no observation and are not counted as
        // seen.
        if (out.cameras[c]->ProjectToValidPixel(C_T_world * points[p], &pixel)) {
          observations.push_back({static_cast<size_t>(k), static_cast<size_t>(c), p, pixel});
          ++seen[p];
        }
      }
    }
    out.keyframes.emplace_back(ids->Generate(), keyframe);
  }
  // Tables: one keypoint per observation, in observation order.
  std::vector<std::vector<size_t>> table_rows(options.num_keyframes * 2);
  for (size_t o = 0; o < observations.size(); ++o) {
    // Two consecutive tables per keyframe: keyframe 3, camera 1 uses table 3 * 2 + 1 = 7.
    table_rows[observations[o].keyframe * 2 + observations[o].camera].push_back(o);
  }
  // Maps an observation to its row in its table, which the landmark stage needs to name the
  // keypoint.
  std::vector<size_t> keypoint_index(observations.size());
  for (int k = 0; k < options.num_keyframes; ++k) {
    for (int c = 0; c < 2; ++c) {
      const std::vector<size_t>& rows = table_rows[k * 2 + c];
      KeypointVector keypoints;
      std::vector<int32_t> feature_ids;
      for (size_t r = 0; r < rows.size(); ++r) {
        // Only the pixel is filled in; orientation, scale and the remaining elements stay zero.
        Keypoint keypoint = Keypoint::Zero();
        keypoint.head<2>() = observations[rows[r]].pixel.cast<float>();
        keypoints.push_back(keypoint);
        feature_ids.push_back(static_cast<int32_t>(observations[rows[r]].point));
        keypoint_index[rows[r]] = r;
      }
      // The runtime's descriptor size, so that a real localizer can project them.
      engine_data::BinaryFeatureStore descriptors(64, static_cast<int>(rows.size()));
      // The store's size must equal the number of keypoints, or the VisualConstraints constructor
      // fails its check.
      descriptors.Resize(static_cast<int>(rows.size()));
      out.keyframes[k]->GetVisualConstraints(c) =
          VisualConstraints(std::move(keypoints), std::move(descriptors), std::move(feature_ids),
                            std::vector<DPtr<PointLandmark>>(rows.size()),
                            std::vector<float>(rows.size(), 1.0f));
    }
    map.AddKeyframe(out.keyframes[k]);
  }

  // Exact IMU samples; each constraint covers both of its end times.
  for (int k = 0; k + 1 < options.num_keyframes; ++k) {
    // With n = 5 the link from keyframe 4 is left out, since (4 + 1) % 5 == 0, so keyframe 5
    // starts a new trajectory.
    if (options.keyframes_per_trajectory > 0 && (k + 1) % options.keyframes_per_trajectory == 0) {
      continue;
    }
    engine_data::ImuMeasurementVector samples;
    // Rounds instead of truncating, so a product just below a whole number does not lose a step.
    // By default 0.5 s * 200 Hz gives 100 steps and 101 samples, both ends included.
    const int steps = static_cast<int>(std::lround(options.keyframe_interval * options.imu_rate_hz));
    for (int s = 0; s <= steps; ++s) {
      // The ends carry the keyframes' own times, exactly.
      const double t = s == steps ? times[k + 1] : times[k] + options.keyframe_interval * s / steps;
      const replay::TrajectoryState state = trajectory.At(t);
      engine_data::ImuMeasurement sample;
      sample.timestamp = t;
      sample.accel.timestamp = t;
      sample.gyro.timestamp = t;
      // An accelerometer measures acceleration plus the reaction to gravity, in the body frame. At
      // rest with an identity rotation the sample is (0, 0, 9.81) by default.
      sample.accel.measurement =
          state.G_R_I.transpose() * (state.G_a_I + Eigen::Vector3d(0, 0, options.gravity));
      sample.gyro.measurement = state.I_omega;
      samples.push_back(sample);
    }
    map.AddImuConstraint(out.keyframes[k].GetId(), out.keyframes[k + 1].GetId(), samples);
  }

  std::vector<DPtr<PointLandmark>> landmarks(points.size());
  for (size_t o = 0; o < observations.size(); ++o) {
    const Observation& observation = observations[o];
    // A point seen once gets no landmark; its keypoint stays in the table with an empty landmark
    // handle.
    if (seen[observation.point] < 2) continue;
    DPtr<PointLandmark>& landmark = landmarks[observation.point];
    // The landmark is created at its first observation and added to the map before the constraint
    // below refers to it by id. Later observations reuse the same handle.
    if (!landmark.IsResident()) {
      landmark = Map::NewPointLandmark();
      // Moved by the same transform as the keyframe poses, so projecting it from those poses still
      // gives the stored pixels.
      landmark->G_point = map_T_world * points[observation.point];
      landmark->is_valid = true;
      map.AddPointLandmark(landmark);
    }
    map.AddVisualConstraint(out.keyframes[observation.keyframe].GetId(), observation.camera,
                            keypoint_index[o], landmark.GetId());
  }
  return out;
}

}  // namespace map_testing
}  // namespace map_structure
