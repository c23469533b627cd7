/*
 * Builds a seeded synthetic room and renders camera frames of it as noisy sightings whose poses
 * and landmarks are known. The constructor draws the points, normals, descriptors and orientations
 * once and trains the encoders; the methods after it only read them. Session calls MakeFrame for
 * each time step, which takes the pose from CameraPose, projects the points and disturbs pixels,
 * orientations and descriptor bits. Landmark ids encode the point index, and BuildMap relies on
 * this to turn frames back into a map with true positions.
 */
#include "testing/revisit_world.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include "Eigen/Geometry"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/map_data/map_structure/map.h"

namespace testing {
namespace {

namespace trainer = loop_closure::encoder_trainer;

constexpr double kRoom[3] = {8.0, 6.0, 3.0};
// The half extents below follow from this: 400 / 500 = 0.8 and 300 / 500 = 0.6. MakeFrame's
// principal point and BuildMap's camera model repeat the image size as literals, so they must
// change together.
constexpr double kFocal = 500.0;
constexpr double kHalfWidth = 0.8;   // 800 columns at f = 500
constexpr double kHalfHeight = 0.6;  // 600 rows
constexpr int kMaxColumns = 800;

}  // namespace

// Points and orientations come from one generator in a fixed order, so an added or removed draw
// changes everything drawn after it. The descriptors and the training set use seeds of their own
// (seed + 1 and seed + 2).
RevisitWorld::RevisitWorld(const RevisitWorldOptions& options) : options_(options) {
  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = options.num_points;
  points_.resize(3, n);
  normals_.resize(3, n);
  // Walls by their area: x = 0, x = 8, y = 0, y = 6; two points in five stand on furniture
  // between the camera's circle and the walls, facing the centre.
  for (int i = 0; i < n; ++i) {
    if (unit(rng) < 0.4) {
      const double phi = 2.0 * M_PI * unit(rng);
      // With the default radius of 1.5 this gives 2.3 to 3.3 m from the centre, so the points stay
      // outside the camera's circle.
      const double r = options.radius + 0.8 + 1.0 * unit(rng);
      const Eigen::Vector3d d(std::cos(phi), std::sin(phi), 0.0);
      // The limits keep furniture 0.2 m off the walls. At phi = 90 degrees and r = 3.0 the y
      // offset is cut to 2.8, which puts the point at y = 5.8.
      points_.col(i) << kRoom[0] / 2 + std::max(-3.8, std::min(3.8, r * d.x())),
          kRoom[1] / 2 + std::max(-2.8, std::min(2.8, r * d.y())), 0.1 + 2.8 * unit(rng);
      normals_.col(i) = -d;
      continue;
    }
    // A position along the unrolled 28 m perimeter, which makes each wall as likely as its length.
    // For example, 20 falls in the third range (16 to 22) and becomes x = 0, y = 4.
    const double along = unit(rng) * 2.0 * (kRoom[0] + kRoom[1]);
    const double z = 0.1 + 2.8 * unit(rng);
    if (along < kRoom[0]) {
      points_.col(i) << along, 0.0, z;
      normals_.col(i) << 0, 1, 0;
    } else if (along < 2 * kRoom[0]) {
      points_.col(i) << along - kRoom[0], kRoom[1], z;
      normals_.col(i) << 0, -1, 0;
    } else if (along < 2 * kRoom[0] + kRoom[1]) {
      points_.col(i) << 0.0, along - 2 * kRoom[0], z;
      normals_.col(i) << 1, 0, 0;
    } else {
      points_.col(i) << kRoom[0], along - 2 * kRoom[0] - kRoom[1], z;
      normals_.col(i) << -1, 0, 0;
    }
  }
  // The world's descriptors and the training set share these model options, so the encoders fit
  // the descriptors they will project without having been trained on them.
  const trainer::GeneratorOptions model;
  const trainer::DescriptorSet base = trainer::GenerateDescriptors(options.seed + 1, n, model);
  descriptors_ = base.bytes;
  orientations_.resize(n);
  for (int i = 0; i < n; ++i) orientations_[i] = static_cast<float>((unit(rng) * 2.0 - 1.0) * M_PI);
  if (options.repeated_texture) {
    // Points i + 1 to i + 3 take over the look of point i but keep their own places. A remainder
    // stays unique: with n = 10 the groups are 0-3 and 4-7, and points 8 and 9 are left alone.
    for (int i = 0; i + 3 < n; i += 4) {
      for (int j = 1; j < 4; ++j) {
        std::copy(descriptors_.begin() + trainer::kDescriptorBytes * i,
                  descriptors_.begin() + trainer::kDescriptorBytes * (i + 1),
                  descriptors_.begin() + trainer::kDescriptorBytes * (i + j));
        orientations_[i + j] = orientations_[i];
      }
    }
  }
  const trainer::DescriptorSet training =
      trainer::GenerateDescriptors(options.seed + 2, 16384, model);
  encoders_ = trainer::TrainEncoders(training, static_cast<int64_t>(options.seed + 3),
                                     trainer::TrainerOptions());
}

// The low 32 bits hold point + 1 and the second word the seed, so worlds with different seeds do
// not share landmark ids. LandmarkPosition decodes this layout and must change with it.
generic::UniqueId RevisitWorld::LandmarkId(int point) const {
  return generic::UniqueId(0x4c4d000000000000ull | static_cast<uint64_t>(point + 1),
                           options_.seed);
}

// Recovers the index from the low 32 bits, then rebuilds the id and compares, so an id with
// another prefix or another seed yields NaN instead of some unrelated point.
Eigen::Vector3d RevisitWorld::LandmarkPosition(const generic::UniqueId& id) const {
  const int64_t point = static_cast<int64_t>(id.word(0) & 0xffffffffull) - 1;
  if (id != LandmarkId(static_cast<int>(point))) {
    return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  }
  return points_.col(point);
}

generic::UniqueId RevisitWorld::DatasetId(int session) const {
  return generic::UniqueId(0x5345535300000000ull | static_cast<uint64_t>(session + 1),
                           options_.seed);
}

// Frame indices count from the session's start, not from first_lap: with 60 frames a lap, lap 1
// gives indices 60 to 119 and times 30.0 to 59.5 s. Ids and noise depend on the index, so a lap
// comes out the same whether it is asked for alone or with others.
std::vector<RevisitFrame> RevisitWorld::Session(int session, int first_lap, int laps) const {
  const int per_lap = static_cast<int>(std::lround(options_.lap_seconds /
                                                   options_.frame_interval_seconds));
  std::vector<RevisitFrame> frames;
  for (int i = first_lap * per_lap; i < (first_lap + laps) * per_lap; ++i) {
    frames.push_back(MakeFrame(session, i, i * options_.frame_interval_seconds));
  }
  return frames;
}

void RevisitWorld::CameraPose(int session, double time, Eigen::Matrix3d* G_R_C,
                              Eigen::Vector3d* G_p_C) const {
  // Going round facing the walls; the second session is a sixth of a lap ahead.
  const double phase = session == 0 ? 0.0 : M_PI / 3.0;
  const double theta = phase + 2.0 * M_PI * time / options_.lap_seconds;
  const Eigen::Vector3d centre(kRoom[0] / 2, kRoom[1] / 2, 1.5);
  *G_p_C = centre + options_.radius * Eigen::Vector3d(std::cos(theta), std::sin(theta), 0.0) +
           Eigen::Vector3d(0, 0, 0.2 * std::sin(0.7 * time));
  // The camera looks outwards along theta, with a slow sway. With the default lap time the sway,
  // tilt and height do not repeat from lap to lap, so a place is seen again from a slightly
  // different pose.
  const double yaw = theta + 0.3 * std::sin(0.4 * time + session);
  const double tilt = 0.08 * std::sin(0.9 * time);
  const Eigen::Vector3d c_z(std::cos(yaw) * std::cos(tilt), std::sin(yaw) * std::cos(tilt),
                            std::sin(tilt));
  // The image's down axis is world down with its part along the viewing direction removed. The
  // tilt stays within 0.08 rad, so the remainder is never near zero and can be normalized.
  const Eigen::Vector3d c_y = (Eigen::Vector3d(0, 0, -1) - c_z * (-c_z.z())).normalized();
  // This order of the cross product makes the axes right-handed, with x to the right, y down and z
  // forward.
  const Eigen::Vector3d c_x = c_y.cross(c_z);
  *G_R_C << c_x, c_y, c_z;
}

geometry_toolbox::TypedTransformation<double> RevisitWorld::CameraPose(int session,
                                                                      double time) const {
  Eigen::Matrix3d G_R_C;
  Eigen::Vector3d G_p_C;
  CameraPose(session, time, &G_R_C, &G_p_C);
  Eigen::Matrix<double, 3, 4> T;
  T << G_R_C, G_p_C;
  return geometry_toolbox::TypedTransformation<double>(T);
}

// Projects every point without an occlusion test, so furniture does not hide the wall behind it.
RevisitFrame RevisitWorld::MakeFrame(int session, int index, double time) const {
  RevisitFrame frame;
  frame.time = time;
  Eigen::Matrix3d G_R_C;
  Eigen::Vector3d G_p_C;
  CameraPose(session, time, &G_R_C, &G_p_C);
  frame.G_T_C = CameraPose(session, time);

  // Each frame has its own generator, so its noise does not depend on which frames were made
  // before it.
  std::mt19937_64 rng(options_.seed * 1000003ull + static_cast<uint64_t>(session) * 7919ull +
                      static_cast<uint64_t>(index));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Noise is added in normalized coordinates, hence the division: 0.5 pixels become 0.001.
  std::normal_distribution<double> pixel(0.0, options_.pixel_noise / kFocal);
  std::normal_distribution<double> turn(0.0, 0.05);
  std::vector<int> visible;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> xs;
  for (Eigen::Index i = 0; i < points_.cols(); ++i) {
    const Eigen::Vector3d C_p = G_R_C.transpose() * (points_.col(i) - G_p_C);
    // Drops points behind the camera or very close to it, which also keeps the division by depth
    // below well defined.
    if (C_p.z() < 0.3) continue;
    const Eigen::Vector2d x = C_p.head<2>() / C_p.z();
    if (std::abs(x.x()) >= kHalfWidth || std::abs(x.y()) >= kHalfHeight) continue;
    visible.push_back(static_cast<int>(i));
    xs.push_back(x);
  }
  // At most 800 columns: a random subset in point order.
  std::vector<int> keep(visible.size());
  // These are positions in visible and xs, not point indices; column c shows point
  // visible[keep[c]].
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = static_cast<int>(i);
  if (keep.size() > static_cast<size_t>(kMaxColumns)) {
    std::shuffle(keep.begin(), keep.end(), rng);
    keep.resize(kMaxColumns);
    std::sort(keep.begin(), keep.end());
  }
  const int m = static_cast<int>(keep.size());
  loop_closure::ProjectedImage& image = frame.image;
  image.keyframe_id = generic::UniqueId(
      0x4b46000000000000ull | (static_cast<uint64_t>(session) << 32) |
          static_cast<uint64_t>(index + 1),
      options_.seed);
  image.dataset_id = DatasetId(session);
  image.timestamp = time;
  image.camera_index = 0;
  image.C_gravity = G_R_C.transpose() * Eigen::Vector3d(0, 0, -1);
  image.measurements_normalized.resize(2, m);
  image.measurements.resize(2, m);
  image.gravity_rectified_orientations.resize(m);
  image.landmarks.resize(m);
  image.keyframe_feature_indices.resize(m);
  image.feature_ids.resize(m);
  trainer::DescriptorSet sightings;
  sightings.bytes.resize(static_cast<size_t>(trainer::kDescriptorBytes) * m);
  for (int c = 0; c < m; ++c) {
    const int i = visible[keep[c]];
    // The image bounds were checked before this noise, so a measurement can land slightly outside
    // the image.
    const Eigen::Vector2d x = xs[keep[c]] + Eigen::Vector2d(pixel(rng), pixel(rng));
    image.measurements_normalized.col(c) = x;
    image.measurements.col(c) = kFocal * x + Eigen::Vector2d(400.0, 300.0);
    double orientation = orientations_[i] + turn(rng);
    // One turn is enough, as the noise is small: 3.2 becomes about -3.083.
    if (orientation >= M_PI) orientation -= 2 * M_PI;
    if (orientation < -M_PI) orientation += 2 * M_PI;
    image.gravity_rectified_orientations(c) = static_cast<float>(orientation);
    image.landmarks[c] = LandmarkId(i);
    // Source keypoint indices leave gaps, as when detections are dropped.
    image.keyframe_feature_indices[c] = 2 * c + 1;
    image.feature_ids[c] = i;
    const Eigen::Vector3d view = (G_p_C - points_.col(i)).normalized();
    const double angle = std::acos(std::max(-1.0, std::min(1.0, view.dot(normals_.col(i)))));
    // The chance for each bit to flip grows linearly with the viewing angle: 0.02 head-on, 0.07 at
    // 45 degrees and 0.12 at 90 degrees.
    const double flip = 0.02 + 0.10 * angle / (0.5 * M_PI);
    uint8_t* out = sightings.bytes.data() + trainer::kDescriptorBytes * c;
    const uint8_t* in = descriptors_.data() + trainer::kDescriptorBytes * i;
    for (int b = 0; b < trainer::kDescriptorBytes; ++b) {
      uint8_t byte = in[b];
      for (int bit = 0; bit < 8; ++bit) {
        if (unit(rng) < flip) byte ^= static_cast<uint8_t>(1u << bit);
      }
      out[b] = byte;
    }
  }
  image.projected_descriptors =
      encoders_.projection_matrix.projection_matrix.topRows(trainer::kProjectedDimensions) *
      trainer::DescriptorBits(sightings);
  frame.descriptor_bytes = sightings.bytes;
  // The inverse of keyframe_feature_indices, with -1 for the gaps: m = 2 gives -1, 0, -1, 1, -1.
  image.projected_image_indices.assign(2 * m + 1, -1);
  for (int c = 0; c < m; ++c) image.projected_image_indices[2 * c + 1] = c;
  return frame;
}

loop_closure::DescriptorProjectionFunction RevisitWorld::ProjectionFunction() const {
  // The lambda captures this copy by value, so the returned function can outlive the world.
  const Eigen::MatrixXf matrix = encoders_.projection_matrix.projection_matrix;
  return [matrix](const loop_closure::DescriptorRefs& refs, Eigen::MatrixXf* out) {
    loop_closure::ProjectDescriptors(refs, matrix, trainer::kProjectedDimensions, out);
  };
}

// The frames must come from a world with the same seed, otherwise LandmarkPosition gives NaN for
// the new landmarks.
std::shared_ptr<map_structure::Map> RevisitWorld::BuildMap(
    const std::vector<RevisitFrame>& frames) const {
  using map_structure::DPtr;
  auto map = std::make_shared<map_structure::Map>();
  const camera_models::PinholeModel<double> model(800, 600,
                                                  Eigen::Vector4d(kFocal, kFocal, 400, 300));
  const DPtr<map_structure::Camera> camera(
      generic::UniqueId(0x43414d, options_.seed),
      std::make_shared<map_structure::Camera>(model, 0,
                                              geometry_toolbox::TypedTransformation<double>()));
  map->AddCamera(camera);
  const DPtr<imu_toolbox::LinearImuModel> imu(generic::UniqueId(0x494d55, options_.seed),
                                              std::make_shared<imu_toolbox::LinearImuModel>());
  map->AddImu(imu);
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> datasets;
  for (const RevisitFrame& frame : frames) {
    if (datasets.insert(frame.image.dataset_id).second) {
      map->AddDataset(engine_data::DatasetId(frame.image.dataset_id));
    }
  }
  for (const RevisitFrame& frame : frames) {
    const loop_closure::ProjectedImage& image = frame.image;
    const int m = static_cast<int>(image.landmarks.size());
    auto keyframe = std::make_shared<map_structure::Keyframe>();
    keyframe->timestamp = image.timestamp;
    keyframe->G_T_I = frame.G_T_C;
    keyframe->dataset_id = engine_data::DatasetId(image.dataset_id);
    keyframe->imu = DPtr<imu_toolbox::LinearImuModel>(imu.GetId());
    keyframe->AddCamera(DPtr<map_structure::Camera>(camera.GetId()), image.C_gravity);
    // The keypoint orientation before gravity rectification.
    const double gravity_angle = std::atan2(-image.C_gravity.y(), image.C_gravity.x());
    map_structure::KeypointVector keypoints;
    engine_data::BinaryFeatureStore descriptors(trainer::kDescriptorBytes, m);
    descriptors.Resize(m);
    for (int c = 0; c < m; ++c) {
      map_structure::Keypoint keypoint = map_structure::Keypoint::Zero();
      keypoint.head<2>() = image.measurements.col(c).cast<float>();
      keypoint(map_structure::kKeypointOrientation) =
          static_cast<float>(image.gravity_rectified_orientations(c) + gravity_angle);
      keypoints.push_back(keypoint);
      std::copy(frame.descriptor_bytes.begin() + trainer::kDescriptorBytes * c,
                frame.descriptor_bytes.begin() + trainer::kDescriptorBytes * (c + 1),
                descriptors.GetDescriptor(c));
    }
    const DPtr<map_structure::Keyframe> handle(image.keyframe_id, keyframe);
    // The landmark slots start out empty, one per keypoint. They are linked below through
    // AddVisualConstraint, which names the keyframe by id and so comes after AddKeyframe.
    handle->GetVisualConstraints(0) = map_structure::VisualConstraints(
        std::move(keypoints), std::move(descriptors), image.feature_ids,
        std::vector<DPtr<map_structure::PointLandmark>>(m));
    map->AddKeyframe(handle);
    for (int c = 0; c < m; ++c) {
      const generic::UniqueId& id = image.landmarks[c];
      // The first sighting creates the landmark at its true position; later frames only add a
      // constraint to it.
      if (!map->HasPointLandmark(id)) {
        DPtr<map_structure::PointLandmark> landmark(
            id, std::make_shared<map_structure::PointLandmark>());
        landmark->G_point = LandmarkPosition(id);
        landmark->covariance = 1e-4 * Eigen::Matrix3d::Identity();
        landmark->is_valid = true;
        map->AddPointLandmark(landmark);
      }
      map->AddVisualConstraint(image.keyframe_id, 0, static_cast<size_t>(c), id);
    }
  }
  return map;
}

// Not symmetric, as it divides by a's count: if a has 4 landmarks, b has 8 and they share 3, the
// result is 0.75, and 0.375 with the arguments swapped.
double RevisitWorld::Overlap(const loop_closure::ProjectedImage& a,
                             const loop_closure::ProjectedImage& b) {
  if (a.landmarks.empty()) return 0.0;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> seen(b.landmarks.begin(),
                                                                    b.landmarks.end());
  int shared = 0;
  for (const generic::UniqueId& id : a.landmarks) shared += seen.count(id) != 0;
  return static_cast<double>(shared) / static_cast<double>(a.landmarks.size());
}

}  // namespace testing
